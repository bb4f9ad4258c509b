// The cluster engine (veqd --cluster): events and tasks kept in etcd, shared by the veqd of
// every host, each its host's only client of the cluster; the log stays on each host.
//
// Threads of its own, so that the loop never waits for the network: the committers carry
// out groups, those handed over meanwhile together in one transaction (its posts and resets, the consumes of woken
// waiters, the keys of the line of waiters) and reads statuses; the watcher follows every
// change under the prefix into the loop's view of the state; the keeper holds the lease
// that the host's waiters are bound to. What they tell reaches the loop through an eventfd.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "engine/cluster/committer.h"
#include "engine/cluster/etcd.h"
#include "engine/cluster/line.h"
#include "engine/cluster/session.h"
#include "engine/cluster/state.h"
#include "engine/cluster/txn.h"
#include "engine/engine.h"
#include "log/log.h"

namespace veq {

struct ClusterOptions {
  EtcdOptions etcd;
  // Makes each thread's client of the cluster; none: etcd's gRPC API at etcd's endpoints.
  etcd::ClientMaker client;
  std::string prefix = "veq";
  int lease_ttl_s = 5;     // a host that stops answering loses its waiters after this long
  std::string host = "0";  // the host's id, from its data directory
  // False: the engine starts no thread of its own, and a simulation turns it instead, one
  // step at a time (turn_committer, seen, renew), on its own clock.
  bool threads = true;
  Committer::Time time = Committer::Time::real();
};

class ClusterEngine : public Engine, private Engine::Line {
 public:
  ClusterEngine(Log& log, const ClusterOptions& options);
  ~ClusterEngine() override;

  // Reaches the cluster (a lease, and the state read once), then starts the threads, with
  // the signal mask of the caller. False when no member answers (*err). What the last run
  // committed and did not log is appended to *entries, for the start to write; its request
  // keys are deleted once the loop runs, that written.
  bool start(std::string* entries, std::string* err);

  std::vector<int> fds() const override { return {event_fd_}; }
  void ready(int fd, Sink& sink) override;
  void poll(Sink& sink) override;
  int64_t last_seq() const override { return seq_; }
  bool writable(std::string*) override { return true; }  // the cluster decides, per group
  void commit(Group&& group) override;
  bool pending(std::string_view task, std::string_view event, bool* out, Post* post, std::string* err) override;
  bool retry_until(std::string_view task, std::string_view event, int64_t* until, std::string*) override {
    *until = view_.retry_until(task, event);
    return true;
  }
  bool posted_ever(std::string_view event, bool* out, std::string*) override {
    *out = view_.post_order(event) != 0;
    return true;
  }
  bool deliveries(std::string_view task, std::string_view event, int64_t* count, int64_t* seq,
                  std::string* err) override;
  bool holds() const override { return true; }
  void released(std::string_view task, std::string_view event) override;
  void other_holds(std::string& out, const StatusFilter& filter) const override;
  bool idle_events(int64_t before_ms, std::optional<std::string>* after, size_t max, std::vector<std::string>* out,
                   std::string* err) override;
  void status(uint64_t ticket, const StatusFilter& filter) override;
  bool reopen(std::string_view why, std::string* path, std::string* err) override;
  void finish(Sink& sink) override;
  bool stop(const std::string& entries, std::string* err) override;
  void abandon() override;

  Engine::Line* line() override { return this; }

  // A simulation's steps, in place of the threads (ClusterOptions::threads false). One turn
  // of a committer: the groups waiting carried out together, or else the upkeep when it is
  // due; false when there was nothing to do.
  bool turn_committer(etcd::Client& etcd);
  // What the watch saw, for the loop.
  void seen(Seen s);
  // One renewal of the lease, as the keeper makes it; false when it was not answered.
  bool renew(etcd::Client& etcd);

 private:
  // Engine::Line: each waiter's key in etcd.
  void begins(uint64_t order, std::string_view task, std::string_view event, const Peer& peer, bool takes) override;
  void decline(const Hand& hand) override;
  void ends(uint64_t order) override;
  bool first(uint64_t order, std::string_view task, std::string_view event) override;
  bool waited_on(std::string_view event) const override { return view_.waited_on(event); }

  struct Job {
    bool is_status = false;
    Group group;
    int64_t view = 0;                                     // the revision the loop's view held when the group was made
    std::map<int64_t, std::vector<std::string>> forgets;  // the keys each forget deletes, by its number
    std::map<int64_t, txn::HoldSeen> holds;               // what each hold and end of a hold found
    std::map<int64_t, std::vector<txn::Hand>> hands;      // each post's first waiters on other hosts
    uint64_t ticket = 0;
    StatusFilter filter;
    uint64_t serial = 0;  // the order in which jobs were handed over
    Committer::Clock::time_point handed;
  };
  struct Done {
    bool is_status = false;
    uint64_t id = 0;
    uint64_t serial = 0;
    bool independent = false;  // changes nothing: may be told before those handed over earlier
    Outcome outcome = Outcome::kWritten;
    std::string why, entries;
    std::vector<Completion::Lost> lost;  // consumes that failed
    std::string listing;
    int code = 0;
    bool unreachable = false;  // a status the cluster did not answer: the host's view tells it
    StatusFilter filter;
    std::vector<Seen::Kv> written;       // what its transactions put, for the view at once
    std::vector<std::string> spent;      // request keys to delete once its entries are logged
    std::vector<txn::Confirm> confirms;  // hands its waiters were answered on, once they are
  };
  // A hand given to the loop for one of this host's waiters, until it is declined or its
  // waiter's group is told.
  struct Offered {
    int64_t rev = 0;  // the hand's
    Stamp at;
  };

  void committer();
  // A batch sent without waiting, from the loop or from the thread that took the answer to
  // the one before: its jobs, and the batch under way.
  struct Flight {
    std::vector<Job> jobs;
    std::vector<Done> done;
    Committer::BatchPtr batch;
  };
  // Where a batch's outcomes go, in the order of its jobs.
  static std::vector<Done> places(const std::vector<Job>& jobs);
  // A batch of jobs begun: planned, with its deadline.
  Committer::BatchPtr begin(const std::vector<Job>& jobs);
  // Begins a batch of jobs and sends its first transaction (or tells it at once: entries
  // alone); never waits.
  void fly(std::vector<Job> jobs);
  void send_next(Flight* f, const etcd::Txn& body);
  // A flight's answer, on the thread that read it: the next transaction sent, or its
  // outcome told; or, when it is to be tried again or settled (which waits), handed to an
  // answerer.
  void landed(Flight* f, AsyncTxns::Answer& a);
  // Carries the flights handed to it to their end, waiting for what they need.
  void answerer();
  struct Slow {
    std::unique_ptr<Flight> flight;
    AsyncTxns::Answer answer;
  };
  // Takes from jobs_ the groups that go together in the next batch.
  void take_batch(std::vector<Job>& batch) REQUIRES(mu_);
  // What a batch's groups, carried out one after another together, did: for the loop (in
  // done), from what was carried out.
  void told(std::vector<Job>& jobs, Committer::Carried& carried, std::vector<Done>& done);
  // A batch carried out: its outcomes for the loop, a place freed for what waits, sent
  // from here. wake: the loop is to be woken (it is not the caller).
  void finished(std::vector<Done>& done, bool wake = true) EXCLUDES(mu_);
  // The leases of this host's last run that its keys in seen name (its waiters', its
  // request keys').
  std::set<int64_t> last_leases(const Seen& seen) const;
  enum class Turned { kIdle, kDone, kFailed };  // kFailed: the upkeep could not reach the cluster
  Turned committer_turn(etcd::Client& etcd);
  void read_status(const Job& job, etcd::Client& etcd, Done* done);
  // The line's keys, the spent request keys and the lease, between groups; false when the
  // cluster could not be reached.
  bool upkeep(etcd::Client& etcd);
  // A status's first line: the members, the prefix, the lease, the revision its listing
  // reaches, and whether the cluster answered it.
  std::string cluster_line(int64_t rev, bool reachable) const;
  // A status's member lines: whether each member answers, and which one leads.
  std::string member_lines(etcd::Client& etcd) const;
  void wake_loop();  // wakes the loop
  void wake_committers();
  // The watch could not be made again for a while (watching false), or is again.
  void watch_state(bool watching);
  void stop_threads();
  void deliver(Sink& sink);  // tells the loop what the threads have done
  // What happened to the members, the lease and the watch since last asked, as log entries.
  std::string news_entries();
  // The first waiters on other hosts of each post of group, for its hands.
  void hands_of(const Group& group, Job& job);
  // A group whose every change is a consume handed to its waiter: nothing to carry out.
  bool handed_only(Group& group);
  // A hold key the view just took (as apply() left last): a hand for this host's waiter is
  // given to the loop (into out); one for a waiter of this host's last run goes back.
  void hand_seen(const ClusterState::Last& last, std::vector<Hand>& out);

  // A client of the cluster, for the thread that asks.
  std::unique_ptr<etcd::Client> client() { return options_.client(); }

  Log& log_;
  ClusterOptions options_;
  Keys keys_;
  Endpoints endpoints_;
  ClusterState view_;  // the loop's, from what the watcher saw
  int event_fd_ = -1;
  int64_t seq_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> rewatch_{false};  // the keeper found the member failing
  Session session_;
  WaiterLine line_;
  Committer committer_;

  // Shared by the loop and the threads: what is handed over, what is done, and the keys of
  // the line. Held only for moments, never across a call to the cluster.
  Mutex mu_;
  CondVar work_;  // jobs, keys or a lost lease for the committers
  std::deque<Job> jobs_ GUARDED_BY(mu_);
  std::deque<Done> done_ GUARDED_BY(mu_);
  std::deque<Seen> seen_ GUARDED_BY(mu_);
  // Batches under way, by the committers or sent by the loop: never more than kCommitters,
  // so that what comes meanwhile waits, and goes together.
  size_t busy_ GUARDED_BY(mu_) = 0;
  CondVar slow_work_;  // flights for the answerers
  std::deque<Slow> slow_ GUARDED_BY(mu_);
  bool answerers_stop_ GUARDED_BY(mu_) = false;

  // The loop's alone (its thread: commit, poll, ready, pending), never the committers'.
  std::map<uint64_t, Done> ready_;  // taken from done_, by serial, until their turn
  uint64_t next_serial_ = 0, next_told_ = 0;
  std::set<uint64_t> told_early_;                                   // serials past next_told_ already told
  std::vector<std::string> found_keys_;                             // the last run's request keys, found at start
  std::map<std::pair<std::string, std::string>, Offered> offered_;  // hands given to the loop, by pair
  // Hands for holders that the loop took as their holds, by pair: the hand's revision. Such
  // a hand is this host's job's hold until its key goes.
  std::map<std::pair<std::string, std::string>, int64_t> held_hands_;
  // Whether h, the pair's hold in the view, is a job's of this host: a hold it took, or a
  // hand the loop took as one.
  bool holds_for_job(const std::string& task, const std::string& event, const ClusterState::Hold& h) const;
  // A hand for a waiter here that no one here takes, of revision rev and (for a holder) count
  // deliveries with it: given back, the delivery it counted with it.
  void give_back(const std::string& task, const std::string& event, int64_t rev, int64_t count);
  size_t outstanding_ = 0;  // groups handed over whose outcome is not told yet
  std::vector<std::thread> committers_;
  // Transactions the loop sends without waiting (none in a simulation), and the threads
  // that take their answers.
  std::unique_ptr<AsyncTxns> async_;
  bool own_client_ = false;  // etcd's gRPC client, not one the options made
  std::vector<std::thread> answerers_;
  std::thread watcher_, keeper_;
  bool started_ = false;
};

}  // namespace veq
