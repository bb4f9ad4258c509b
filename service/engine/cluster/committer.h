// Carrying out a batch of groups in the cluster: its plan's transactions, with the line's
// upkeep in the room they leave; each transaction that carries changes writes a request key,
// so that one whose outcome is not known is settled (done, or made void) and one that did
// not commit is sent again, until the batch's deadline; then each group's outcome is read
// from the answers. What is still in doubt past the deadline is settled later, between
// groups, and said in the log. One for the engine, used by every committer thread at once:
// what they share (the session, the line, the request numbers, the doubts) is safe to share.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "engine/cluster/etcd.h"
#include "engine/cluster/line.h"
#include "engine/cluster/session.h"
#include "engine/cluster/state.h"
#include "engine/cluster/txn.h"

namespace veq {

class Committer {
 public:
  using Clock = std::chrono::steady_clock;
  // A batch's outcome is known by its deadline, within the clients' own 10 seconds.
  static constexpr int kDeadlineMs = 8000;

  // What the committers take the time from, and how they wait between tries: the steady
  // clock and a sleep, or a simulation's clock.
  struct Time {
    std::function<Clock::time_point()> now;
    std::function<void(int ms)> pause;
    static Time real();
  };

  using Puts = std::vector<std::pair<std::string, std::string>>;

  Committer(const Keys& keys, Session& session, WaiterLine& line, Endpoints& endpoints,
            const std::atomic<bool>& stopping, Time time = Time::real())
      : keys_(keys),
        session_(session),
        line_(line),
        endpoints_(endpoints),
        stopping_(stopping),
        time_(std::move(time)) {}

  Clock::time_point now() const { return time_.now(); }

  struct Carried {
    std::vector<Seen::Kv> written;     // what its transactions put, for the view at once
    std::vector<txn::Result> results;  // one for each group, in order
    // Request keys of what committed, to delete once the groups' entries are in the log.
    std::vector<std::string> spent;
  };
  // A batch carried out in steps, so that the first try of its first transaction may be sent
  // by one thread without waiting (the loop's) and its answer read by another:
  //   begin() plans the batch;
  //   next() gives the first try of its next transaction that carries something, to send
  //   (null when none is left);
  //   read_answer() reads its answer without waiting for anything, true when that ends the
  //   transaction; else (or in its place) answered() reads it (null, or one that says to
  //   send it again: sent through etcd here), then tries it again or settles it through
  //   etcd, as long as that takes;
  //   end() finds out what is still unknown (through etcd; none: left to upkeep) and reads
  //   each group's outcome.
  struct Batch;
  struct Ended {
    void operator()(Batch* b) const;
  };
  using BatchPtr = std::unique_ptr<Batch, Ended>;
  BatchPtr begin(std::vector<txn::Planned> groups, Clock::time_point deadline);
  const etcd::Txn* next(Batch& batch);
  // The bound of the call next() gave.
  long budget(const Batch& batch) const;
  bool read_answer(Batch& batch, AsyncTxns::Answer& answer);
  void answered(Batch& batch, etcd::Client& etcd, AsyncTxns::Answer* first);
  Carried end(Batch& batch, etcd::Client* etcd);
  // The rest of a batch begun, carried out here through etcd, as long as it takes: its next
  // transactions, then end(); or a whole batch.
  Carried carry_out(Batch& batch, etcd::Client& etcd);
  Carried carry_out(const std::vector<txn::Planned>& groups, etcd::Client& etcd, Clock::time_point deadline) {
    return carry_out(*begin(groups, deadline), etcd);
  }

  // Between groups: settles what is still in doubt (said through the endpoints' news), then
  // one transaction of the line's upkeep alone; false when the cluster did not carry it out.
  bool upkeep(etcd::Client& etcd) EXCLUDES(mu_);
  // A lease the cluster said is gone is granted anew (by one committer at a time), the
  // host's waiters joining their lines again at the end, and said; false when no member
  // granted it.
  bool regrant(etcd::Client& etcd) EXCLUDES(mu_);
  // Whether upkeep has something to do for the committer: a doubt to settle, a void
  // request key old enough to delete.
  bool due() EXCLUDES(mu_);

 private:
  long ms_until(Clock::time_point t) const;
  // The bound of one call made with deadline before it (the client shortens it to its own).
  long budget(Clock::time_point deadline) const;
  // One transaction made to send: puts, consumes, as much upkeep of keys as there is room
  // for, and its request key (marker, saying done) when it has one; and what reading its
  // answer needs.
  struct Prepared {
    etcd::Txn body;
    bool empty = false;  // nothing to send
    const Puts* puts = nullptr;
    std::vector<txn::Consume>* consumes = nullptr;
    std::vector<txn::Hand>* hands = nullptr;
    bool marked = false;
    int64_t lease = 0;
    std::vector<std::pair<size_t, size_t>> hand_groups;  // a nested transaction's hands: from, how many
    std::vector<size_t> op_of;                           // each consume's operation
    std::vector<WaiterLine::KeyOp> key_ops;
  };
  Prepared prepare(const Puts& puts, std::vector<txn::Consume>& consumes, const std::string& marker,
                   const std::string& done, const std::vector<std::pair<std::string, int64_t>>* unchanged,
                   std::vector<txn::Hand>* hands);
  // The next try of the batch's transaction under way (of puts), with a request key of its own.
  void prepare_try(Batch& batch, const Puts& puts);
  // The batch's transaction under way is over: on to the next.
  void close(Batch& batch);
  // Its answer (r, out, err) into *transaction and its consumes.
  void read(Prepared& p, etcd::Client::Result r, const etcd::TxnResponse& out, std::string err,
            txn::Transaction* transaction);
  // Prepares, runs and reads one transaction.
  void transact(etcd::Client& etcd, const Puts& puts, std::vector<txn::Consume>& consumes, const std::string& marker,
                const std::string& done, long timeout_ms, txn::Transaction* transaction,
                const std::vector<std::pair<std::string, int64_t>>* unchanged = nullptr,
                std::vector<txn::Hand>* hands = nullptr);
  // Tries to learn, until deadline (once at least), whether the request of key q committed.
  txn::Settled resolve(etcd::Client& etcd, const std::string& q, Clock::time_point deadline, int64_t* rev);
  // A consume took its post (at c.rev, by transaction, under lease): what it wrote, for the
  // view at once, and its waiter out of the line.
  void took(const txn::Consume& c, txn::Transaction* transaction, int64_t lease);
  // What is still in doubt past a deadline, for upkeep to settle; for a hold or the end of
  // one, the hold to let go once it is settled (the loop took neither for made).
  void doubt(std::string key, std::string what, const txn::Consume* hold = nullptr) EXCLUDES(mu_);
  // A request key made void: kept a while, so that a copy of its transaction still on its
  // way (held in a member's queue) finds it and does nothing, then deleted.
  void voided(std::string key) EXCLUDES(mu_);

  const Keys& keys_;
  Session& session_;
  WaiterLine& line_;
  Endpoints& endpoints_;
  const std::atomic<bool>& stopping_;
  Time time_;
  std::atomic<uint64_t> next_request_{1};  // the number of the next request key
  struct Doubt {
    std::string key, what;
    // A hold that committed (at its revision), or the end of one that did not: the key of
    // the hold to let go, and which outcome lets it go (and with what create revision).
    std::string hold = {};
    bool if_committed = false;
    int64_t create = 0;
  };
  Mutex mu_;
  std::vector<Doubt> doubts_ GUARDED_BY(mu_);
  std::deque<std::pair<Clock::time_point, std::string>> voided_ GUARDED_BY(mu_);
};

}  // namespace veq
