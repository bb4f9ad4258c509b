// Contents: the start (the lease, the state read once, what the last run left) and the
// threads' stop; the loop's side: ready/poll/deliver (what the threads did), commit, the
// hands of a post and those seen, pending and the line; the committers' side: their turn,
// the upkeep, a status read from the cluster, a batch carried out; reopen, finish, stop.

#include "engine/cluster/cluster_engine.h"

#include <errno.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <optional>
#include <set>

#include "base/status_lines.h"
#include "engine/cluster/leftovers.h"
#include "engine/cluster/watcher.h"

namespace veq {

namespace {

using txn::kMaxOps;

// A status's listing, made before its reader takes it.
class Listing : public StatusSource {
 public:
  explicit Listing(std::string text) : text_(std::move(text)) {}
  int fill(std::string& out, size_t budget, std::string*) override {
    size_t n = std::min(budget, text_.size() - at_);
    out.append(text_, at_, n);
    at_ += n;
    return at_ < text_.size() ? 1 : 0;
  }

 private:
  std::string text_;
  size_t at_ = 0;
};

// This machine's name, which the host's changes carry ("" when it has none).
std::string host_name() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

constexpr int kMemberStateMs = 500;  // for each member to say what it is, in a status
constexpr int kFinishMs = 15000;     // at stop, for groups still being committed
// Transactions under way at once, each on a connection of its own: while one waits for its
// quorum, the next carries what came meanwhile. They may commit in another order than they
// were handed over, and that is sound: groups in flight together were all made before any
// of them was answered, so no client can have seen one's outcome before making another's
// request, and any order of their commits is one the clients could have seen. A consume is
// a compare-and-swap that holds in any order. What clients see stays in order: outcomes are
// told to the loop in the order the groups were handed over (deliver()).
constexpr int kCommitters = 4;
// Groups handed over within this long of the first of a batch may share its deadline.
constexpr int kBatchSpreadMs = 1000;

}  // namespace

ClusterEngine::ClusterEngine(Log& log, const ClusterOptions& options)
    : log_(log),
      options_(options),
      keys_(options.prefix, options.host, host_name()),
      endpoints_(options.etcd.endpoints),
      view_(keys_),
      event_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      session_([this] { return client(); }, options_.lease_ttl_s),
      line_(keys_),
      committer_(keys_, session_, line_, endpoints_, stopping_, options.time) {
  own_client_ = !options_.client;
  if (own_client_)
    options_.client = [this]() -> std::unique_ptr<etcd::Client> {
      return std::make_unique<Etcd>(options_.etcd, endpoints_);
    };
}

std::set<int64_t> ClusterEngine::last_leases(const Seen& seen) const {
  // Its waiters' keys say this host's id; its request keys are named with its lease.
  auto lease_at = [](std::string_view tail) {
    return static_cast<int64_t>(strtoull(std::string(tail.substr(0, tail.find('/'))).c_str(), nullptr, 16));
  };
  std::set<int64_t> out;
  const std::string mine = keys_.requests();
  for (const Seen::Kv& kv : seen.kvs) {
    int64_t lease = 0;
    Keys::KeyName n;
    if (kv.key.compare(0, mine.size(), mine) == 0)
      lease = lease_at(std::string_view(kv.key).substr(mine.size()));
    else if (keys_.name_of(kv.key, &n) && n.kind == "w" && values::parse_waiter(kv.value).host_id == options_.host)
      lease = lease_at(std::string_view(kv.key).substr(keys_.line(n.a, n.b).size()));
    if (lease != 0 && lease != session_.lease()) out.insert(lease);
  }
  return out;
}

ClusterEngine::~ClusterEngine() {
  stop_threads();
  if (event_fd_ >= 0) close(event_fd_);
}

bool ClusterEngine::start(std::string* entries, std::string* err) {
  if (event_fd_ < 0) {
    *err = std::string("eventfd: ") + strerror(errno);
    return false;
  }
  std::unique_ptr<etcd::Client> etcd = client();
  Seen seen;
  if (!session_.grant(*etcd, err)) return false;
  if (!read_all(*etcd, keys_, &seen, err)) {
    *err = "cannot read the cluster's state: " + *err;
    return false;
  }
  std::vector<Leftover> leftovers;
  std::vector<HandLeft> hands;
  std::vector<const ClusterState::Hold*> hand_keys;
  const std::string mine = keys_.requests();
  for (const Seen::Kv& kv : seen.kvs) {
    view_.apply(kv.key, kv.value, kv.mod, kv.create, kv.version, false);
    if (kv.key.compare(0, mine.size(), mine) == 0) leftovers.push_back({kv.key, kv.value, kv.mod});
    const ClusterState::Last& last = view_.last();
    if (last.kind != ClusterState::kHold) continue;
    const ClusterState::Hold* h = view_.hold(last.task, last.event);
    if (h != nullptr && h->hand != 0 && h->hand_to == options_.host) {
      hands.push_back({last.task, last.event, h->create, h->deliveries > 0});
      hand_keys.push_back(h);
    }
  }
  view_.rev = seen.rev;
  std::string stamp = utc_timestamp();
  if (!account_for(leftovers, keys_, seen.kvs, log_.fd(), log_.path(), stamp, entries, err)) return false;
  // Hands to the last run's waiters: confirmed if the log says the waiter was answered on it,
  // else given back at once, rather than when that run's lease ends.
  std::vector<bool> answered;
  if (!hands_answered(hands, log_.fd(), log_.path(), &answered, err)) return false;
  bool unconfirmed = false;  // a hand answered on, whose confirm waits for the cluster
  for (size_t i = 0; i < hands.size(); ++i) {
    const HandLeft& h = hands[i];
    const ClusterState::Hold& key = *hand_keys[i];
    std::string what = "the post handed at revision " + std::to_string(h.rev) + " to task \"" + h.task + "\" event \"" +
                       h.event + "\" before this host stopped";
    if (h.hold) {
      // A hold's job ended with the run that held it: the post is pending again, its
      // delivery counted if the holder was answered on it, else as it was before the hand.
      // Now, before the last run's lease (the hand's) is revoked below.
      etcd::Txn t;
      t.success = {answered[i] ? txn::release_op(keys_.hold(h.task, h.event), h.rev)
                               : txn::give_back_op(keys_, h.task, h.event, h.rev, key.deliveries - 1)};
      etcd::TxnResponse out;
      std::string why;
      if (etcd->txn(t, &out, &why) != etcd::Client::Result::kOk) {
        if (answered[i])
          line_.release(keys_.hold(h.task, h.event), h.rev);
        else
          give_back(h.task, h.event, h.rev, key.deliveries);
      }
      entry::cluster(*entries, stamp,
                     "found at start: " + what + ", whose holder " +
                         (answered[i] ? "was answered on it: let go, its delivery counted"
                                      : "was not answered: given back, its delivery not counted"));
      continue;
    }
    if (answered[i]) {
      Change c = Change::consume_of(h.task, h.event, unix_ms_now(),
                                    {static_cast<pid_t>(key.by.pid), static_cast<uid_t>(key.by.uid)});
      txn::Confirm confirm{h.task, h.event, h.rev, key.at, txn::made_value(keys_, c)};
      // Now, before the last run's lease (the hand's) is revoked below.
      etcd::Txn t;
      t.success = {txn::confirm_op(keys_, confirm)};
      etcd::TxnResponse out;
      std::string why;
      if (etcd->txn(t, &out, &why) == etcd::Client::Result::kOk && out.responses.size() == 1) {
        txn::Confirmed r = txn::confirmed(out.responses[0], confirm);
        entry::cluster(*entries, stamp,
                       "found at start: " + what + ", whose waiter was answered on it: confirmed now" +
                           (r == txn::Confirmed::kNo      ? "; but its hand had lapsed, and the post was taken again "
                                                            "since, and was delivered twice"
                            : r == txn::Confirmed::kReset ? "; but its hand had lapsed, and the pair was reset since"
                                                          : ""));
      } else {
        line_.confirm(std::move(confirm));
        unconfirmed = true;
        entry::cluster(
            *entries, stamp,
            "found at start: " + what + ", whose waiter was answered on it: confirmed once the cluster answers");
      }
    } else {
      line_.release(keys_.hold(h.task, h.event), h.rev);
      entry::cluster(*entries, stamp, "found at start: " + what + ", whose waiter was not answered: given back");
    }
  }
  for (Leftover& l : leftovers) found_keys_.push_back(std::move(l.key));
  // The last run's waiters' keys are still in their lines, under its lease, and would hold
  // every other host's waiters back until it ran out: it is revoked before this run joins
  // any line (unless a hand answered on is still to be confirmed, which it would take).
  if (!unconfirmed)
    for (int64_t old : last_leases(seen)) {
      std::string why;  // one gone already is no news
      if (etcd->revoke(old, &why) == etcd::Client::Result::kOk)
        entry::cluster(*entries, stamp,
                       "the last run's lease " + std::to_string(old) + " is revoked: its waiters leave their lines");
    }
  if (!options_.threads) {
    started_ = true;
    if (!found_keys_.empty()) wake_loop();
    return true;
  }
  try {
    for (int i = 0; i < kCommitters; ++i) committers_.emplace_back(&ClusterEngine::committer, this);
    if (own_client_) {
      async_ = std::make_unique<AsyncTxns>(options_.etcd, endpoints_);
      // One for each batch that may be under way: a batch whose answer needs more calls
      // (another transaction, a try again, settling) holds back no other's answer.
      for (int i = 0; i < kCommitters; ++i) answerers_.emplace_back(&ClusterEngine::answerer, this);
    }
    watcher_ = std::thread([this, from = seen.rev + 1] {
      // A host that cannot follow the others gives up its waiters' places after as long as
      // the others would wait for a host that died, rather than hold their waiters back.
      Watcher([this] { return client(); }, endpoints_, keys_)
          .run(
              from, stopping_, rewatch_, [this](Seen s) { this->seen(std::move(s)); },
              static_cast<long>(options_.lease_ttl_s) * 1000, [this](bool watching) { watch_state(watching); });
    });
    keeper_ = std::thread([this] { session_.keep(stopping_, rewatch_, [this] { wake_committers(); }); });
  } catch (const std::exception& e) {
    *err = std::string("cannot start the cluster's threads: ") + e.what();
    stop_threads();
    return false;
  }
  started_ = true;
  if (!found_keys_.empty()) wake_loop();  // whose first turn has them deleted
  return true;
}

void ClusterEngine::stop_threads() {
  {
    MutexLock lk(mu_);
    stopping_ = true;
    rewatch_ = true;  // ends the watch's stream
  }
  work_.notify_all();
  // What is under way ends first (its answers may leave work for the answerers), then the
  // answerers, once that is done.
  if (async_ != nullptr) async_->shutdown();
  {
    MutexLock lk(mu_);
    answerers_stop_ = true;
  }
  slow_work_.notify_all();
  for (std::vector<std::thread>* threads : {&answerers_, &committers_}) {
    for (std::thread& t : *threads)
      if (t.joinable()) t.join();
    threads->clear();
  }
  async_.reset();
  for (std::thread* t : {&watcher_, &keeper_})
    if (t->joinable()) t->join();
}

void ClusterEngine::watch_state(bool watching) {
  size_t n = watching ? line_.come_back() : line_.leave();
  std::string waiters = std::to_string(n) + (n == 1 ? " waiter" : " waiters");
  endpoints_.say(watching ? "the host follows the cluster again: its " + waiters + " join their lines again, at the end"
                          : "the host cannot follow the cluster (its watch cannot be made again): its " + waiters +
                                " leave their lines, so as to hold no other host's waiters back, and wait here");
  wake_committers();
  wake_loop();  // which writes what was said to the log
}

void ClusterEngine::wake_committers() {
  // Under the lock, so that a committer about to wait cannot miss it.
  MutexLock lk(mu_);
  work_.notify_one();
}

void ClusterEngine::wake_loop() {
  uint64_t one = 1;
  // A full counter already wakes the loop.
  (void)!write(event_fd_, &one, sizeof one);
}

void ClusterEngine::ready(int fd, Sink& sink) {
  uint64_t n;
  (void)!read(fd, &n, sizeof n);
  deliver(sink);
}

void ClusterEngine::poll(Sink& sink) {
  deliver(sink);
}

std::string ClusterEngine::news_entries() {
  std::string entries, stamp = utc_timestamp();
  for (const std::string& n : endpoints_.news()) entry::cluster(entries, stamp, n);
  for (const std::string& n : line_.news()) entry::cluster(entries, stamp, n);
  return entries;
}

void ClusterEngine::deliver(Sink& sink) {
  for (std::string& key : found_keys_) line_.spent(std::move(key));
  found_keys_.clear();
  std::deque<Seen> seen;
  {
    MutexLock lk(mu_);
    seen.swap(seen_);
    while (!done_.empty()) {
      uint64_t serial = done_.front().serial;
      ready_.emplace(serial, std::move(done_.front()));
      done_.pop_front();
    }
  }
  std::set<std::string> changed;
  std::vector<Hand> hands;
  std::vector<std::pair<std::string, std::string>> holds_gone;
  for (Seen& s : seen) {
    if (s.snapshot) view_.clear();
    for (const Seen::Kv& kv : s.kvs) {
      if (!view_.apply(kv.key, kv.value, kv.mod, kv.create, kv.version, kv.deleted)) continue;
      const ClusterState::Last& last = view_.last();
      if (last.kind == ClusterState::kHold) {
        // A hand the loop took as a job's hold goes as a hold does.
        bool held = last.hand && held_hands_.count({last.task, last.event}) != 0;
        hand_seen(last, hands);
        // A hold that went: if this host holds the pair, its lease ended under the job.
        if (last.deleted && (!last.hand || held)) holds_gone.emplace_back(last.task, last.event);
      }
      // A hold that goes lets its post go to the next waiter.
      if (last.kind == ClusterState::kPost || last.kind == ClusterState::kWaiter || last.kind == ClusterState::kHold)
        changed.insert(last.event);
    }
    view_.rev = std::max(view_.rev, s.rev);
  }
  // Outcomes in the order the groups were handed over, though several transactions may be
  // under way at once; but a group that changes nothing (notes alone) and a status need not
  // wait for those before them, whose transactions may take long when the cluster cannot
  // be reached. What a group wrote goes into the view at once (the watch tells it again
  // later): whoever is answered reads its own changes.
  while (!ready_.empty()) {
    auto it = ready_.begin();
    if (it->first != next_told_)
      while (it != ready_.end() && !it->second.independent) ++it;
    if (it == ready_.end()) break;
    Done d = std::move(it->second);
    if (it->first == next_told_) {
      ++next_told_;
      while (told_early_.erase(next_told_) != 0) ++next_told_;
    } else {
      told_early_.insert(it->first);
    }
    ready_.erase(it);
    // What the watch told already (it tells every revision up to view_.rev, in order) is
    // not applied again: a key it told gone since would come back.
    for (const Seen::Kv& kv : d.written)
      if (kv.mod > view_.rev) view_.apply(kv.key, kv.value, kv.mod, kv.create, kv.version, kv.deleted);
    if (d.is_status) {
      if (d.unreachable) d.listing = cluster_line(view_.rev, false) + view_.listing(d.filter);
      if (d.code != 0)
        sink.status_ready(d.id, nullptr, d.code);
      else
        sink.status_ready(d.id, std::make_unique<Listing>(std::move(d.listing)), 0);
      continue;
    }
    std::string err;
    if (!d.entries.empty() && !log_.append(d.entries, &err))
      sink.report("the log: " + err);  // its request keys are kept: the next start logs them
    else
      for (std::string& key : d.spent) line_.spent(std::move(key));
    --outstanding_;
    sink.completed({d.id, d.outcome, std::move(d.why), std::move(d.lost)});
    // Its waiters are answered: their hands are confirmed, off the answer's path.
    for (txn::Confirm& c : d.confirms) line_.confirm(std::move(c));
    if (!d.confirms.empty()) wake_committers();
  }
  for (const Hand& h : hands) sink.handed(h);
  // A hold gone from the view ended a job of this host only if the host holds the pair no
  // more: the key that went may be an earlier holder's, and this host's new hold, told
  // just now, the one its job runs on.
  for (const auto& [task, event] : holds_gone) {
    const ClusterState::Hold* now = view_.hold(task, event);
    if (now == nullptr || !holds_for_job(task, event, *now)) sink.hold_gone(task, event);
  }
  // A waiter that may have found itself not first for want of its key's revision looks
  // again, if there is a post for it to take: not every waiter of the event for each key.
  for (auto& [task, event] : line_.take_placed())
    if (view_.pending(task, event)) changed.insert(std::move(event));
  for (const std::string& e : changed) sink.changed(e);
  // What happened to the members, the lease and the watch, as it happened.
  std::string said = news_entries(), err;
  if (!said.empty() && !log_.append(said, &err)) sink.report("the log: " + err);
}

void ClusterEngine::hands_of(const Group& group, Job& job) {
  std::optional<Delta> made;  // the group's changes, for a holder's count: only when one is handed to
  for (const Change& c : group.changes) {
    if (c.kind != Change::kSignal) continue;
    std::vector<txn::Hand> hands;
    view_.first_waiters(c.first, [&](const std::string& task, int64_t create, const ClusterState::InLine& w) {
      // This host's own first waiter takes the post in this group, and a held pair is no one's.
      if ((!w.takes && !w.keeps) || w.lease == 0 || w.lease == session_.lease() || view_.hold(task, c.first) != nullptr)
        return;
      int64_t count = 0;
      if (w.keeps) {
        if (!made) {
          made.emplace();
          for (const Change& m : group.changes) made->apply(m);
        }
        // A pair kept from its task by a failed run's delay is not pending for it: its
        // waiter takes the post itself once it is.
        int64_t kept = view_.retry_until(task, c.first);
        if (retry_over(kept, kept != 0 ? 1 : 0, *made, task, c.first) > c.at_ms) return;
        int64_t was = view_.deliveries(task, c.first);
        count = deliveries_over(was, was > 0 ? 1 : 0, *made, task, c.first) + 1;
      }
      txn::Hand h;
      h.count = count;
      h.view = view_.rev;
      h.task = task;
      h.event = c.first;
      h.waiter = w.key;
      h.create = create;
      h.lease = w.lease;
      h.place = w.place;
      h.host = w.host;
      h.by = w.by;
      h.ms = c.at_ms;
      hands.push_back(std::move(h));
    });
    if (!hands.empty()) job.hands[c.seq] = std::move(hands);
  }
}

bool ClusterEngine::handed_only(Group& group) {
  if (group.changes.empty()) return false;
  for (const Change& c : group.changes)
    if (!c.consume || c.hand == 0) return false;
  // Its consumes and holds were made in the posts' transactions: its entries say so, with
  // their revisions.
  txn::Planned planned{&group, view_.rev};
  txn::Plan plan = txn::plan({planned}, keys_, session_.lease(), 0);
  txn::Result r = txn::read(group, plan, {}, keys_);
  Done d;
  d.id = group.id;
  d.serial = next_serial_++;
  d.independent = true;
  d.entries = std::move(r.entries);
  for (const Change& c : group.changes) {
    if (c.kind == Change::kHold) {
      // The hand is the job's hold from now on: it ends as a hold this host took does.
      held_hands_[{c.first, c.second}] = c.hand;
      continue;
    }
    auto it = offered_.find({c.first, c.second});
    // The hand's place; without it, every post of its revision.
    Stamp at = it != offered_.end() && it->second.rev == c.hand ? it->second.at
                                                                : Stamp{c.hand, std::numeric_limits<int64_t>::max()};
    d.confirms.push_back({c.first, c.second, c.hand, at, txn::made_value(keys_, c)});
  }
  ready_.emplace(d.serial, std::move(d));
  ++outstanding_;
  return true;
}

void ClusterEngine::commit(Group&& group) {
  for (const Change& c : group.changes) seq_ = std::max(seq_, c.seq);
  if (handed_only(group)) return;
  Job job;
  hands_of(group, job);
  bool now = false;
  {
    MutexLock lk(mu_);
    // The group's changes up to each hold, for its count: only a group that holds pays for it.
    bool holds = std::any_of(group.changes.begin(), group.changes.end(),
                             [](const Change& c) { return c.kind == Change::kHold; });
    Delta made;
    for (const Change& c : group.changes) {
      if (holds) made.apply(c);
      if (c.kind == Change::kForget) job.forgets[c.seq] = view_.forgotten_keys(c.first);
      if (c.kind == Change::kHold) {
        int64_t count = view_.deliveries(c.first, c.second);
        job.holds[c.seq].count = deliveries_over(count, count > 0 ? 1 : 0, made, c.first, c.second);
      } else if (txn::ends_hold(c)) {
        // Its hold, if it is still this host's as the view has it (a lease lost took it; a
        // hand to one of this host's waiters under the new lease is no job's hold).
        const ClusterState::Hold* h = view_.hold(c.first, c.second);
        bool mine = h != nullptr && holds_for_job(c.first, c.second, *h);
        job.holds[c.seq] = {0, mine ? h->create : -1, mine ? h->at : Stamp{}};
      }
    }
    job.group = std::move(group);
    job.view = view_.rev;
    job.serial = next_serial_++;
    job.handed = committer_.now();
    ++outstanding_;
    // Nothing waiting, and room for one more under way: it goes now, from here.
    now = async_ != nullptr && jobs_.empty() && busy_ < kCommitters;
    if (now)
      ++busy_;
    else
      jobs_.push_back(std::move(job));
  }
  if (!now) {
    work_.notify_one();
    return;
  }
  std::vector<Job> jobs;
  jobs.push_back(std::move(job));
  fly(std::move(jobs));
}

std::vector<ClusterEngine::Done> ClusterEngine::places(const std::vector<Job>& jobs) {
  std::vector<Done> done(jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) {
    done[i].serial = jobs[i].serial;
    done[i].independent = jobs[i].is_status || jobs[i].group.changes.empty();
  }
  return done;
}

Committer::BatchPtr ClusterEngine::begin(const std::vector<Job>& jobs) {
  std::vector<txn::Planned> groups;
  for (const Job& j : jobs) groups.push_back({&j.group, j.view, &j.forgets, &j.holds, &j.hands});
  // The first handed over answers first: its time is the batch's.
  return committer_.begin(std::move(groups), jobs.front().handed + std::chrono::milliseconds(Committer::kDeadlineMs));
}

void ClusterEngine::fly(std::vector<Job> jobs) {
  auto f = std::make_unique<Flight>();
  f->jobs = std::move(jobs);
  f->done = places(f->jobs);
  f->batch = begin(f->jobs);
  if (const etcd::Txn* body = committer_.next(*f->batch); body != nullptr) return send_next(f.release(), *body);
  // Entries alone: nothing for etcd to do.
  Committer::Carried carried = committer_.end(*f->batch, nullptr);
  told(f->jobs, carried, f->done);
  finished(f->done, false);  // the loop polls once it has committed
}

void ClusterEngine::send_next(Flight* f, const etcd::Txn& body) {
  async_->send(body, committer_.budget(*f->batch), [this, f](AsyncTxns::Answer& a) { landed(f, a); });
}

void ClusterEngine::landed(Flight* flight, AsyncTxns::Answer& a) {
  std::unique_ptr<Flight> f(flight);
  Committer::Batch& b = *f->batch;
  if (!committer_.read_answer(b, a)) {
    // To try again, or to settle: waits, so not on this thread.
    {
      MutexLock lk(mu_);
      slow_.push_back({std::move(f), std::move(a)});
    }
    slow_work_.notify_one();
    return;
  }
  if (const etcd::Txn* body = committer_.next(b); body != nullptr) return send_next(f.release(), *body);
  Committer::Carried carried = committer_.end(b, nullptr);  // none unknown: every transaction was done
  told(f->jobs, carried, f->done);
  finished(f->done);
}

void ClusterEngine::answerer() {
  std::unique_ptr<etcd::Client> client = this->client();
  for (;;) {
    Slow slow;
    {
      MutexLock lk(mu_);
      while (slow_.empty() && !answerers_stop_) slow_work_.wait(mu_);
      if (slow_.empty()) return;
      slow = std::move(slow_.front());
      slow_.pop_front();
    }
    if (slow.answer.login) {
      std::string err;
      async_->login(&err);
    }
    Committer::Batch& b = *slow.flight->batch;
    committer_.answered(b, *client, &slow.answer);
    Committer::Carried carried = committer_.carry_out(b, *client);
    told(slow.flight->jobs, carried, slow.flight->done);
    finished(slow.flight->done);
  }
}

void ClusterEngine::finished(std::vector<Done>& done, bool wake) {
  std::vector<Job> next;
  {
    MutexLock lk(mu_);
    for (Done& d : done) done_.push_back(std::move(d));
    --busy_;
    // What waited for the place goes now, from here; a status, by a committer.
    if (async_ != nullptr && !stopping_ && !jobs_.empty() && !jobs_.front().is_status) {
      take_batch(next);
      ++busy_;
    } else if (!jobs_.empty()) {
      work_.notify_one();
    }
  }
  if (wake) wake_loop();
  if (!next.empty()) fly(std::move(next));
}

void ClusterEngine::status(uint64_t ticket, const StatusFilter& filter) {
  {
    MutexLock lk(mu_);
    Job job;
    job.is_status = true;
    job.ticket = ticket;
    job.serial = next_serial_++;
    job.filter = filter;
    jobs_.push_back(std::move(job));
  }
  work_.notify_one();
}

bool ClusterEngine::pending(std::string_view task, std::string_view event, bool* out, Post* post, std::string*) {
  *out = view_.pending(task, event);
  if (post != nullptr) {
    post->ms = view_.posted_ms(event);
    post->order = view_.post_order(event);
  }
  return true;
}

bool ClusterEngine::deliveries(std::string_view task, std::string_view event, int64_t* count, int64_t* seq,
                               std::string*) {
  // Older than any change of a group (numbered from 1): a reset in the group clears it.
  *count = view_.deliveries(task, event);
  *seq = *count > 0 ? 1 : 0;
  return true;
}

void ClusterEngine::released(std::string_view task, std::string_view event) {
  const ClusterState::Hold* h = view_.hold(task, event);
  if (h == nullptr || h->lease != session_.lease()) return;  // gone already, with its lease
  line_.release(keys_.hold(task, event), h->create);
  wake_committers();
}

void ClusterEngine::other_holds(std::string& out, const StatusFilter& filter) const {
  // A hand is a post on its way to a waiter, not a job's hold.
  view_.each_hold([&](const std::string& task, const std::string& event, const ClusterState::Hold& h) {
    // A hand for a holder is its hold already.
    if ((h.hand != 0 && h.deliveries == 0) || h.lease == session_.lease() || !filter.shows_task(task) ||
        !filter.shows_event(event))
      return;
    status_line::held(out, task, event, h.deliveries, h.by.ms, {h.at.rev, h.by.pid, h.by.uid, h.by.host});
  });
}

bool ClusterEngine::idle_events(int64_t before_ms, std::optional<std::string>* after, size_t max,
                                std::vector<std::string>* out, std::string*) {
  view_.idle_events(before_ms, after, max, out);
  return true;
}

void ClusterEngine::begins(uint64_t order, std::string_view task, std::string_view event, const Peer& peer,
                           bool takes) {
  line_.begins(order, task, event,
               values::waiter({takes, !takes, options_.host, peer.pid, peer.uid, keys_.host_name()}));
  wake_committers();
}

void ClusterEngine::decline(const Hand& hand) {
  if (auto it = offered_.find({hand.task, hand.event}); it != offered_.end() && it->second.rev == hand.rev)
    offered_.erase(it);
  give_back(hand.task, hand.event, hand.rev, hand.count);
  wake_committers();
}

void ClusterEngine::give_back(const std::string& task, const std::string& event, int64_t rev, int64_t count) {
  // A holder's hand counted a delivery that never was.
  if (count > 0)
    line_.give_back({task, event, rev, count - 1});
  else
    line_.release(keys_.hold(task, event), rev);
}

bool ClusterEngine::holds_for_job(const std::string& task, const std::string& event,
                                  const ClusterState::Hold& h) const {
  if (h.lease != session_.lease()) return false;
  if (h.hand == 0) return true;
  auto it = held_hands_.find({task, event});
  return it != held_hands_.end() && it->second == h.create;
}

void ClusterEngine::hand_seen(const ClusterState::Last& last, std::vector<Hand>& out) {
  const ClusterState::Hold* h = view_.hold(last.task, last.event);
  if (auto it = held_hands_.find({last.task, last.event});
      it != held_hands_.end() && (h == nullptr || h->create != it->second))
    held_hands_.erase(it);  // its job's hold ended, or lapsed
  if (h == nullptr) {
    // Gone: confirmed, declined, lapsed, or its holder's job ended.
    offered_.erase({last.task, last.event});
    return;
  }
  if (h->hand == 0) return;
  if (h->lease == session_.lease()) {
    // Once: a snapshot read again shows it again.
    if (auto [it, fresh] = offered_.try_emplace({last.task, last.event}, Offered{h->create, h->at});
        fresh || it->second.rev != h->create) {
      it->second = {h->create, h->at};
      out.push_back({last.task, last.event, h->hand, h->create, h->deliveries, h->by.ms});
    }
  } else if (h->hand_to == options_.host) {
    // For a waiter of this host's last run, or of a lease it lost: no one here takes it.
    give_back(last.task, last.event, h->create, h->deliveries);
    wake_committers();
  }
}

void ClusterEngine::ends(uint64_t order) {
  line_.ends(order);
  wake_committers();
}

bool ClusterEngine::first(uint64_t order, std::string_view task, std::string_view event) {
  int64_t first = view_.first_in_line(task, event);
  // A line the view does not show yet may hold this host's own waiters: none may be passed.
  return first == 0 ? !line_.ahead(order, task, event) : line_.first(order, first);
}

void ClusterEngine::committer() {
  std::unique_ptr<etcd::Client> client = this->client();
  for (;;) {
    {
      MutexLock lk(mu_);
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
      while (!stopping_ && (jobs_.empty() || busy_ >= kCommitters) && !line_.dirty() && !session_.lost() &&
             std::chrono::steady_clock::now() < until)
        work_.wait_until(mu_, until);
      if (stopping_ && jobs_.empty()) return;
    }
    if (committer_turn(*client) == Turned::kFailed) {
      // After a failure, not again at once.
      MutexLock again(mu_);
      auto later = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
      while (!stopping_ && jobs_.empty() && std::chrono::steady_clock::now() < later) work_.wait_until(mu_, later);
    }
  }
}

ClusterEngine::Turned ClusterEngine::committer_turn(etcd::Client& etcd) {
  std::vector<Job> batch;
  {
    MutexLock lk(mu_);
    // As many batches under way as there are committers; what comes meanwhile waits.
    bool room = !options_.threads || busy_ < kCommitters;
    if (jobs_.empty() || !room) {
      // Idle: request keys that waited for a transaction of changes go alone.
      bool due = line_.take_dirty() || session_.lost() || committer_.due() || line_.has_spent();
      lk.unlock();
      if (!due) return Turned::kIdle;
      bool ok = upkeep(etcd);
      if (line_.placed()) wake_loop();  // its waiters look again
      return ok ? Turned::kDone : Turned::kFailed;
    }
    take_batch(batch);
    ++busy_;
  }
  std::vector<Done> done = places(batch);
  if (batch[0].is_status) {
    read_status(batch[0], etcd, &done[0]);
  } else {
    Committer::Carried carried = committer_.carry_out(*begin(batch), etcd);
    told(batch, carried, done);
  }
  finished(done);
  return Turned::kDone;
}

void ClusterEngine::take_batch(std::vector<Job>& batch) {
  // Every group waiting, up to what one transaction may hold, goes in one: a post's
  // cost is shared by the posts made meanwhile. A status goes alone, in its turn.
  size_t ops = 0;
  while (!jobs_.empty()) {
    Job& next = jobs_.front();
    // A forget goes alone too: its compares must not hold back another group's changes.
    auto alone = [](const Job& j) { return j.is_status || !j.forgets.empty(); };
    if (alone(next) ? !batch.empty()
                    : !batch.empty() && (alone(batch.back()) || ops + next.group.changes.size() > kMaxOps))
      break;
    // The batch's deadline is its first group's: one handed over much later (groups queued
    // while the cluster did not answer) goes in a batch of its own, with its own time.
    if (!batch.empty() && !batch.front().is_status && !next.is_status &&
        next.handed - batch.front().handed > std::chrono::milliseconds(kBatchSpreadMs))
      break;
    ops += next.group.changes.size();
    batch.push_back(std::move(next));
    jobs_.pop_front();
  }
}

bool ClusterEngine::turn_committer(etcd::Client& etcd) {
  return committer_turn(etcd) != Turned::kIdle;
}

void ClusterEngine::seen(Seen s) {
  {
    MutexLock lk(mu_);
    seen_.push_back(std::move(s));
  }
  wake_loop();
}

bool ClusterEngine::renew(etcd::Client& etcd) {
  return session_.renew(etcd, 1000, [this] { wake_committers(); });
}

bool ClusterEngine::upkeep(etcd::Client& etcd) {
  return committer_.regrant(etcd) && committer_.upkeep(etcd);
}

void ClusterEngine::read_status(const Job& job, etcd::Client& etcd, Done* done) {
  done->is_status = true;
  done->id = job.ticket;
  Seen seen;
  std::string err;
  if (!read_all(etcd, keys_, &seen, &err)) {
    // The loop answers it from what this host last saw, and says so.
    done->unreachable = true;
    done->filter = job.filter;
    return;
  }
  ClusterState state(keys_);
  for (const Seen::Kv& kv : seen.kvs) state.apply(kv.key, kv.value, kv.mod, kv.create, kv.version, false);
  done->listing = cluster_line(seen.rev, true) + member_lines(etcd) + state.listing(job.filter);
}

std::string ClusterEngine::member_lines(etcd::Client& etcd) const {
  // Each member asked of itself, briefly: one that does not answer at once is shown so,
  // rather than holding the status.
  std::vector<uint64_t> ids(endpoints_.size(), 0);
  std::vector<bool> answers(endpoints_.size(), false);
  uint64_t leader = 0;
  for (size_t i = 0; i < endpoints_.size(); ++i) {
    uint64_t follows = 0;
    answers[i] = etcd.member_state(i, kMemberStateMs, &ids[i], &follows);
    if (answers[i] && follows != 0) leader = follows;
  }
  std::string lines;
  for (size_t i = 0; i < endpoints_.size(); ++i)
    status_line::member(lines, endpoints_.url(i), answers[i], answers[i] && ids[i] == leader);
  return lines;
}

std::string ClusterEngine::cluster_line(int64_t rev, bool reachable) const {
  std::string line, members;
  for (size_t i = 0; i < endpoints_.size(); ++i) members.append(i ? "," : "").append(endpoints_.url(i));
  status_line::cluster(line, members, options_.prefix, session_.lease(), options_.lease_ttl_s, rev, reachable);
  return line;
}

void ClusterEngine::told(std::vector<Job>& jobs, Committer::Carried& carried, std::vector<Done>& done) {
  // The batch's groups are told together, in order, but for those that change nothing: the
  // request keys are deleted once the last group with changes is logged.
  size_t last = 0;
  for (size_t j = 0; j < jobs.size(); ++j)
    if (!jobs[j].group.changes.empty()) last = j;
  for (size_t j = 0; j < jobs.size(); ++j) {
    Done& d = done[j];
    d.id = jobs[j].group.id;
    if (j == 0) d.written = std::move(carried.written);
    if (j == last) d.spent = std::move(carried.spent);
    // The loop logs d.why when it tells the outcome.
    txn::Result& r = carried.results[j];
    d.outcome = r.outcome;
    d.why = std::move(r.why);
    d.lost = std::move(r.lost);
    d.entries = std::move(r.entries);
  }
}

bool ClusterEngine::reopen(std::string_view why, std::string* path, std::string* err) {
  if (!log_.reopen(err)) return false;
  std::string line;
  entry::reopened(line, utc_timestamp(), why);
  *path = log_.path();
  return log_.append(line, err);
}

void ClusterEngine::finish(Sink& sink) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFinishMs);
  while (outstanding_ > 0 && std::chrono::steady_clock::now() < until) {
    deliver(sink);
    if (outstanding_ == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool ClusterEngine::stop(const std::string& entries, std::string* err) {
  stop_threads();
  if (started_) {
    // The request keys of what is logged go now; then the host's waiters leave every line
    // at once, rather than when the lease runs out.
    std::unique_ptr<etcd::Client> etcd = client();
    committer_.upkeep(*etcd);
    session_.revoke(*etcd, session_.lease());
  }
  // What was said since the loop last wrote it (doubts settled just now, say) goes before
  // the stop.
  return log_.append(news_entries() + entries, err) && log_.sync(err);
}

void ClusterEngine::abandon() {
  stop_threads();
}

}  // namespace veq
