// The host's part of the lines of waiters: each consuming waiter's key in etcd, under the
// host's lease, in the line of its task and event, and the states it goes through (to be
// put, being put, live, in doubt after a put whose outcome is not known, being deleted).
// Its upkeep rides in the committers' transactions; the request keys of consumes that are
// done with are deleted the same way. Safe to use from the loop and every committer.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "engine/cluster/etcd_api.h"
#include "engine/cluster/state.h"
#include "engine/cluster/txn.h"

namespace veq {

class WaiterLine {
 public:
  explicit WaiterLine(const Keys& keys) : keys_(keys) {}

  // A consuming waiter, numbered order, joins the line of task for event, its key saying
  // value (values::waiter); it leaves.
  void begins(uint64_t order, std::string_view task, std::string_view event, std::string value = {}) EXCLUDES(mu_);
  void ends(uint64_t order) EXCLUDES(mu_);
  // Whether the waiter's key is live and no later than first, the create revision of the
  // first key in its line as the host's view has it, and no other waiter of this host is
  // ahead of it.
  bool first(uint64_t order, int64_t first) EXCLUDES(mu_);
  // Whether another waiter of this host is ahead of the one numbered order (0: a wait that
  // found its event at once, which every waiter of its task and event is ahead of) in the
  // line of task for event.
  bool ahead(uint64_t order, std::string_view task, std::string_view event) EXCLUDES(mu_);
  // The waiter took its post: its key is gone with the consume, which deleted the key
  // deleted (empty: none), or goes now.
  void took(uint64_t order, const std::string& deleted) EXCLUDES(mu_);
  // The old lease took the host's keys with it: every waiter joins its line again, at its
  // end. Returns how many.
  size_t rejoin() EXCLUDES(mu_);
  // The host cannot follow the cluster (it cannot watch): its waiters leave their lines,
  // so that they hold no other host's waiters back, and keep waiting here. come_back() when
  // it can again: they join their lines again, at the end. Each returns how many.
  size_t leave() EXCLUDES(mu_);
  size_t come_back() EXCLUDES(mu_);
  // A request key that is done with, to delete: it rides in the transactions of changes,
  // which have room, rather than costing one of its own; a few wait while the host is busy.
  void spent(std::string key) EXCLUDES(mu_);
  // A hold this host let go: its key (of create revision create) is deleted the same way,
  // but at once, and only if it is still the one this host took.
  void release(std::string key, int64_t create) EXCLUDES(mu_);
  // A hand for a waiter that holds, given back unanswered: deleted the same way, and the
  // pair's deliveries put back to count (txn::give_back_op).
  struct GiveBack {
    std::string task, event;
    int64_t create = 0, count = 0;
  };
  void give_back(GiveBack g) EXCLUDES(mu_);
  // A hand this host answered its waiter on: confirmed the same way, at once.
  void confirm(txn::Confirm c) EXCLUDES(mu_);
  // What became of confirms since last asked, for the log: those that found the post taken
  // again (their hand had lapsed), and those confirmed late.
  std::vector<std::string> news() EXCLUDES(mu_);
  // Whether request keys wait to be deleted, for upkeep once the host is idle.
  bool has_spent() EXCLUDES(mu_);
  // Whether keys wait for upkeep; take_dirty() clears it.
  bool dirty() EXCLUDES(mu_);
  bool take_dirty() EXCLUDES(mu_);
  // The pairs of the waiters whose keys were put since last asked (placed(): whether any):
  // a waiter is first in its line only once its key's revision is known here.
  std::vector<std::pair<std::string, std::string>> take_placed() EXCLUDES(mu_);
  bool placed() EXCLUDES(mu_);

  // One put or delete of the line's upkeep, in a transaction.
  struct KeyOp {
    enum Kind { kPut, kDelete, kSpent, kRelease, kConfirm, kGiveBack } kind;
    uint64_t order = 0;  // a release: the create revision of its key
    int state_before = 0;
    std::string key;
    txn::Confirm confirm = {};  // a confirm's
    GiveBack given = {};        // a give-back's
  };
  // Adds to a transaction (success) up to room operations of upkeep, under lease; and tells
  // each consume of a waiter with a live key its key, for its compares.
  void prepare(std::vector<txn::Consume>& consumes, size_t room, int64_t lease, std::vector<etcd::Op>& success,
               std::vector<KeyOp>& ops) EXCLUDES(mu_);
  // The transaction was certainly not carried out (refused), or may not have been.
  void failed(std::vector<KeyOp>& ops, bool refused) EXCLUDES(mu_);
  // It was, at rev; answers[i] is the answer to ops[i].
  void done(const std::vector<KeyOp>& ops, const std::vector<const etcd::OpResponse*>& answers, int64_t rev)
      EXCLUDES(mu_);

 private:
  struct WaiterKey {
    std::string task, event;
    std::string key;     // as last put (or to be put)
    std::string value;   // what it says
    int64_t create = 0;  // its create_revision, once known
    enum State { kNew, kPutting, kLive, kDoubt, kDeleting } state = kNew;
    bool ended = false;  // the waiter left: the key is to go
    bool out = false;    // out of its line while the host cannot watch: the key is to go
  };

  const Keys& keys_;
  Mutex mu_;
  bool ahead_of(uint64_t order, std::string_view task, std::string_view event) REQUIRES(mu_);
  // Takes a waiter out of waiting_.
  void unlist(uint64_t order, const WaiterKey& w) REQUIRES(mu_);

  std::map<uint64_t, WaiterKey> waiters_ GUARDED_BY(mu_);  // by the waiter's order
  // The waiters that have not ended, by their task and event.
  std::map<std::pair<std::string, std::string>, std::set<uint64_t>> waiting_ GUARDED_BY(mu_);
  std::set<uint64_t> todo_ GUARDED_BY(mu_);         // waiters whose keys wait for a put or a delete
  std::vector<std::string> spent_ GUARDED_BY(mu_);  // request keys to delete
  std::vector<std::pair<std::string, int64_t>> releases_ GUARDED_BY(mu_);  // holds let go: key, create
  std::vector<txn::Confirm> confirms_ GUARDED_BY(mu_);                     // hands answered on, to confirm
  std::vector<GiveBack> give_backs_ GUARDED_BY(mu_);                       // hands for holders, unanswered
  std::vector<std::string> news_ GUARDED_BY(mu_);
  bool dirty_ GUARDED_BY(mu_) = false;                                       // keys wait for upkeep
  std::vector<std::pair<std::string, std::string>> placed_ GUARDED_BY(mu_);  // keys put since last asked
};

}  // namespace veq
