// Several hosts of a cluster in one thread: each a real service (its loop, its socket, its
// log) over the real cluster engine, on the etcd model, turned step by step by a seeded
// scheduler: clients' requests, the loops' turns, committers' turns, each host's watch told
// one revision at a time, the clock, the leases' renewals and faults. Once the clients are
// done and every host is idle and caught up, a checker reads etcd's history and the answers:
//   - every post answered 0 is in the history;
//   - every consume follows a post of its event newer than the pair's last consume or reset;
//   - every wait answered 0 has its consume in the history;
//   - no waiter is left waiting while its event is pending for its task (a lost wake);
//   - no transaction was refused for writing one key twice;
//   - without faults, no request is answered an error.
// A seed that fails prints its steps, and VEQ_SIM_SEED=N runs that seed alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/cluster/cluster_engine.h"
#include "log/log.h"
#include "loop/listener.h"
#include "loop/server.h"
#include "support/etcd_model.h"
#include "support/process.h"
#include "support/sockets.h"
#include "veq_wire.h"

namespace {

namespace etcd = veq::etcd;
using Fault = veqtest::EtcdModel::Fault;

const char* const kTasks[] = {"t0", "t1"};
const char* const kEvents[] = {"e0", "e1"};
const std::string kPrefix = "sim";
// A request's deadline is 8 s from when the loop hands it over, less up to 1 s when it shares
// a batch with earlier groups; a cluster back later than this after the request was sent
// leaves it too little time to be carried out (its tries are 250 ms apart).
constexpr int64_t kOutagePastDeadlineMs = 6000;

struct Settings {
  int hosts = 3;
  int requests = 24;      // clients' requests in all
  double fault_rate = 0;  // of each call to the model
  // Now and then no member answers, for up to this long (ms of the model's clock); past a
  // request's deadline (8 s), it may be answered -55 or -72, and only then.
  int64_t outage_ms = 0;
  // Resets of pairs alone (as the first seeds kept below were found with), or of tasks and
  // events too.
  bool pair_resets_only = false;
  // Waits that hold what they take for a job, which ends it done or released later.
  bool holds = false;
  // Waits on both events, for either or for all.
  bool several = false;
  // Waiters of this many tasks of their own ("f0", ...), on the second host, waiting for e0
  // from the start, which a post on the first then hands itself to: a host whose upkeep
  // holds more confirms than one transaction may.
  int fanout = 0;
  bool fanout_holds = false;  // and they hold what they take
};

class Sim {
 public:
  Sim(uint64_t seed, const Settings& settings) : settings_(settings), rng_(seed) {}
  ~Sim() {
    for (Client& c : clients_)
      if (c.fd >= 0) close(c.fd);
    for (auto& h : hosts_) {
      if (h->server) h->server->finish();
    }
  }

  // How many posts were handed: to holders (a hand whose hold counts a delivery) or to
  // plain waiters.
  size_t hands(bool to_holders) const {
    veq::Keys keys(kPrefix);
    size_t n = 0;
    for (const auto& r : model_.history())
      for (const etcd::WatchEvent& e : r.events) {
        veq::Keys::KeyName k;
        if (e.deleted || !keys.name_of(e.kv.key, &k) || k.kind != "h") continue;
        veq::values::Hold h = veq::values::parse_hold(e.kv.value);
        n += h.hand != 0 && (h.count > 0) == to_holders ? 1 : 0;
      }
    return n;
  }

  // Runs the seed to its end; false with why in *failure.
  bool run(std::string* failure) {
    epoch_ = std::chrono::steady_clock::now();
    for (int i = 0; i < settings_.hosts; ++i)
      if (!add_host(i, failure)) return false;
    if (settings_.fault_rate > 0 || settings_.outage_ms > 0)
      model_.set_faults([this](const char*, int64_t now) {
        if (now < down_until_) return Fault::kNotSent;
        if (!faulting_ || std::uniform_real_distribution<>(0, 1)(rng_) >= settings_.fault_rate) return Fault::kNone;
        return static_cast<Fault>(1 + rng_() % 4);
      });
    for (int i = 0; i < settings_.fanout; ++i) {
      tasks_.push_back("f" + std::to_string(i));
      wait_for(1 % hosts_.size(), tasks_.back(), "e0", settings_.fanout_holds);
    }
    if (settings_.fanout > 0) {
      // In line everywhere, then one post; the hosts idle again after each (a host whose
      // upkeep the cluster refuses tries it again at every turn).
      auto settled = [&] {
        for (int round = 0; round < 100; ++round)
          if (!settle()) return true;
        return *failure = "the hosts never went idle after a post to " + std::to_string(settings_.fanout) +
                          " waiters:\n" + news(),
               false;
      };
      if (!settled()) return false;
      post_on(0, "e0");
      if (!settled()) return false;
    }
    faulting_ = true;
    while (made_ < settings_.requests) step();
    // The clients are done; the cluster settles, every host caught up and idle.
    faulting_ = false;
    down_until_ = 0;
    // Holds' jobs end, and any a settling cluster hands a post to, until none runs.
    for (int round = 0; round < 2000; ++round) {
      bool held = std::any_of(clients_.begin(), clients_.end(), [](const Client& c) { return c.holding; });
      end_holds();
      if (!settle() && !held) break;
    }

    return check(failure);
  }

  // What a replay must give again: the steps, and the keys each revision wrote (values
  // carry the wall clock's time).
  std::string replayed() const {
    std::string out;
    for (const std::string& s : trace_) out += s + "\n";
    for (const auto& r : model_.history())
      for (const etcd::WatchEvent& e : r.events) out += std::to_string(r.rev) + " " + e.kv.key + "\n";
    return out;
  }

  // What the hosts' logs say of the cluster, for a failure's message.
  std::string news() const {
    std::string out;
    for (const auto& h : hosts_) {
      std::istringstream lines(veqtest::read_file(h->log.path()));
      for (std::string line; std::getline(lines, line);)
        if (line.find(" cluster ") != std::string::npos) out += h->id + ": " + line + "\n";
    }
    return out;
  }

  // The steps taken, then etcd's history.
  std::string steps() const {
    std::string out;
    for (const std::string& s : trace_) out += "  " + s + "\n";
    out += "the history:\n";
    for (const auto& r : model_.history())
      for (const etcd::WatchEvent& e : r.events)
        out += "  " + std::to_string(r.rev) + (e.deleted ? " delete " : " put ") + e.kv.key + " = " + e.kv.value + "\n";
    for (const auto& h : hosts_) out += h->id + "'s log:\n" + veqtest::read_file(h->log.path());
    return out;
  }

 private:
  struct Host {
    std::string id, socket;
    veq::Log log;
    std::unique_ptr<veq::ClusterEngine> engine;
    veq::Listener listener;
    std::unique_ptr<veq::Server> server;
    std::unique_ptr<etcd::Client> etcd;  // its committer's and its keeper's
    int64_t watched = 0;                 // the revision its watch told up to
    int64_t renewed = 0;                 // when it last renewed its lease (model ms)
  };
  struct Client {
    int fd = -1;
    size_t host = 0;
    uint16_t op = 0;
    int16_t action = 0;
    std::string task, event;
    bool answered = false;
    int code = 0;
    int64_t sent_at = 0;   // the cluster's revision when it was sent
    int64_t sent_ms = 0;   // and the model's clock
    bool several = false;  // a wait on both events (event empty), for all when all
    bool all = false;
    uint16_t taken = 0;    // its reply's events taken, bit i for kEvents[i]
    bool holding = false;  // a hold answered 0, whose job runs: its end is still to be sent
    int16_t end = 0;       // how its hold ended: kHoldDone or kHoldRelease (0: not yet)
  };

  bool add_host(int i, std::string* failure) {
    auto h = std::make_unique<Host>();
    h->id = std::string("h") + std::to_string(i);
    std::string dir = dir_.path() + "/" + h->id;
    mkdir(dir.c_str(), 0700);
    h->socket = dir + "/veq.sock";
    size_t dropped = 0;
    bool clean = false;
    std::string err, entries;
    if (!h->log.open(dir + "/veq.log", &dropped, &clean, &err)) return *failure = err, false;
    veq::ClusterOptions o;
    o.etcd.endpoints = {"model://" + h->id};
    o.client = [this] { return model_.client(); };
    o.prefix = kPrefix;
    o.host = h->id;
    o.threads = false;
    o.time = {[this] { return epoch_ + std::chrono::milliseconds(model_.now()); },
              [this](int ms) { model_.advance(ms); }};
    h->engine = std::make_unique<veq::ClusterEngine>(h->log, o);
    veq::ServerOptions so;
    so.access.owner = geteuid();
    so.socket = h->socket;
    so.data = dir;
    if (!h->listener.open(h->socket, so.access, &err)) return *failure = err, false;
    h->server = std::make_unique<veq::Server>(h->listener, *h->engine, so);
    if (!h->server->init(&err) || !h->engine->start(&entries, &err)) return *failure = h->id + ": " + err, false;
    h->etcd = model_.client();
    h->watched = model_.revision();
    h->renewed = model_.now();
    hosts_.push_back(std::move(h));
    return true;
  }

  template <typename T>
  const T& pick(const T* items, size_t n) {
    return items[rng_() % n];
  }

  // One step, chosen by the seed.
  void step() {
    size_t hi = rng_() % hosts_.size();
    Host& h = *hosts_[hi];
    switch (rng_() % 8) {
      case 0:
      case 1: request(hi); break;
      case 2:
        say("turn " + h.id);
        h.server->turn(0);
        break;
      case 3:
        if (h.engine->turn_committer(*h.etcd)) say("commit " + h.id);
        break;
      case 4:
      case 5: tell(h); break;
      case 6: {
        int64_t ms = static_cast<int64_t>(rng_() % 400);
        // Through outages, as the committers' threads do, a committer of each host takes
        // what was handed to it before time goes on: a request's deadline is measured
        // against the cluster's absence, not against a scheduler that left it waiting.
        if (settings_.outage_ms > 0)
          for (auto& o : hosts_)
            if (o->engine->turn_committer(*o->etcd)) say("commit " + o->id);
        model_.advance(ms);
        say("clock +" + std::to_string(ms) + " ms");
        break;
      }
      case 7:
        if (h.engine->renew(*h.etcd)) h.renewed = model_.now();
        say("renew " + h.id);
        break;
    }
    if (settings_.holds && rng_() % 6 == 0) {
      std::vector<size_t> holding;
      for (size_t i = 0; i < clients_.size(); ++i)
        if (clients_[i].holding) holding.push_back(i);
      if (!holding.empty())
        end_hold(holding[rng_() % holding.size()], rng_() % 2 == 0 ? veq::wire::kHoldDone : veq::wire::kHoldRelease);
    }
    // One at a time, far enough apart that no request's deadline spans two.
    if (settings_.outage_ms > 0 && rng_() % 40 == 0 && model_.now() >= down_until_ + 10000) {
      int64_t ms = 1 + static_cast<int64_t>(rng_() % static_cast<uint64_t>(settings_.outage_ms));
      down_until_ = model_.now() + ms;
      outages_.push_back({model_.now(), down_until_});
      say("no member answers for " + std::to_string(ms) + " ms");
    }
    // A host renews well inside its lease, as its keeper would.
    for (auto& o : hosts_)
      if (model_.now() - o->renewed > 1500 && o->engine->renew(*o->etcd)) o->renewed = model_.now();
    read_answers();
  }

  // The next revision the host's watch has not told, told.
  bool tell(Host& h) {
    std::vector<veqtest::EtcdModel::Revision> next = model_.history(h.watched);
    if (next.empty()) return false;
    veq::Seen seen;
    seen.rev = next.front().rev;
    for (const etcd::WatchEvent& e : next.front().events)
      seen.kvs.push_back({e.kv.key, e.kv.value, e.kv.mod, e.kv.create, e.kv.version, e.deleted});
    h.watched = seen.rev;
    h.engine->seen(std::move(seen));
    say("watch " + h.id + " rev " + std::to_string(h.watched));
    return true;
  }

  void request(size_t host) {
    Client c;
    c.host = host;
    veq::wire::Request r;
    uint64_t kind = rng_() % (5u + (settings_.holds ? 1u : 0u) + (settings_.several ? 1u : 0u));
    if (kind == 5 && settings_.several) {
      // A wait on both events, for either or for all.
      c.op = r.op = veq::wire::kWaitEvents;
      c.several = true;
      c.all = rng_() % 2 == 0;
      r.action = c.all ? static_cast<int16_t>(veq::wire::kWaitAll) : 0;
      c.task = pick(kTasks, 2);
      r.reserved = veq::wire::kWaitForever;
      veq::wire::put_events(&r, kEvents, 2);
    } else if (kind >= 5) {
      // A wait that holds its post for a job.
      c.op = r.op = veq::wire::kWaitEvents;
      r.action = veq::wire::kWaitHold;
      c.task = pick(kTasks, 2);
      c.event = pick(kEvents, 2);
      r.reserved = veq::wire::kWaitForever;
      const char* events[] = {c.event.c_str()};
      veq::wire::put_events(&r, events, 1);
    } else if (kind <= 1) {
      c.op = r.op = veq::wire::kSignal;
      c.event = pick(kEvents, 2);
    } else if (kind <= 3) {
      c.op = r.op = veq::wire::kWait;
      c.task = pick(kTasks, 2);
      c.event = pick(kEvents, 2);
      r.reserved = veq::wire::kWaitForever;
    } else {
      // A reset of one pair, of a task's every event, or of an event for every task.
      c.op = r.op = veq::wire::kReset;
      static const int16_t kResets[] = {veq::wire::kResetPair, veq::wire::kResetTask, veq::wire::kResetEvent};
      c.action = r.action = settings_.pair_resets_only ? veq::wire::kResetPair : pick(kResets, 3);
      if (c.action != veq::wire::kResetEvent) c.task = pick(kTasks, 2);
      if (c.action != veq::wire::kResetTask) c.event = pick(kEvents, 2);
    }
    if (c.op == veq::wire::kWaitEvents) {
      veq::wire::put_string(r.first, c.task.c_str(), veq::wire::kMaxName);
    } else if (c.op == veq::wire::kSignal || c.action == veq::wire::kResetEvent) {
      veq::wire::put_string(r.first, c.event.c_str(), veq::wire::kMaxName);
    } else if (c.action == veq::wire::kResetTask) {
      veq::wire::put_string(r.first, c.task.c_str(), veq::wire::kMaxName);
    } else {
      veq::wire::put_string(r.first, c.task.c_str(), veq::wire::kMaxName);
      veq::wire::put_string(r.second, c.event.c_str(), veq::wire::kMaxName);
    }
    if (send(host, std::move(c), r)) ++made_;
  }

  // A wait (one that holds, with hold), and a post, chosen by the test rather than the seed.
  void wait_for(size_t host, const std::string& task, const std::string& event, bool hold) {
    Client c;
    veq::wire::Request r;
    c.op = r.op = hold ? veq::wire::kWaitEvents : veq::wire::kWait;
    c.task = task;
    c.event = event;
    r.reserved = veq::wire::kWaitForever;
    veq::wire::put_string(r.first, task.c_str(), veq::wire::kMaxName);
    if (hold) {
      r.action = veq::wire::kWaitHold;
      const char* events[] = {event.c_str()};
      veq::wire::put_events(&r, events, 1);
    } else {
      veq::wire::put_string(r.second, event.c_str(), veq::wire::kMaxName);
    }
    send(host, std::move(c), r);
  }
  void post_on(size_t host, const std::string& event) {
    Client c;
    veq::wire::Request r;
    c.op = r.op = veq::wire::kSignal;
    c.event = event;
    veq::wire::put_string(r.first, event.c_str(), veq::wire::kMaxName);
    send(host, std::move(c), r);
  }

  bool send(size_t host, Client c, const veq::wire::Request& r) {
    c.host = host;
    uint8_t frame[veq::wire::kRequestSize];
    veq::wire::encode_request(r, frame);
    c.fd = veqtest::connect_unix(hosts_[host]->socket);
    if (c.fd < 0 || write(c.fd, frame, sizeof frame) != static_cast<ssize_t>(sizeof frame)) {
      say("a client could not reach " + hosts_[host]->id);
      if (c.fd >= 0) close(c.fd);
      return false;
    }
    fcntl(c.fd, F_SETFL, O_NONBLOCK);
    c.sent_at = model_.revision();
    c.sent_ms = model_.now();
    say("client " + std::to_string(clients_.size()) + ": " + describe(c));
    clients_.push_back(std::move(c));
    return true;
  }

  // The job of a hold ends: done (its post consumed) or released (pending again).
  void end_hold(size_t i, int16_t how) {
    Client& c = clients_[i];
    veq::wire::Request r;
    r.op = veq::wire::kHoldEnd;
    r.action = how;
    uint8_t frame[veq::wire::kRequestSize];
    veq::wire::encode_request(r, frame);
    c.holding = false;
    c.end = how;
    if (write(c.fd, frame, sizeof frame) != static_cast<ssize_t>(sizeof frame)) say("a hold's end was not sent");
    say("client " + std::to_string(i) + " ends its hold " + (how == veq::wire::kHoldDone ? "done" : "released"));
  }

  // Each hold's job, still running, ends now.
  void end_holds() {
    for (size_t i = 0; i < clients_.size(); ++i)
      if (clients_[i].holding) end_hold(i, rng_() % 2 == 0 ? veq::wire::kHoldDone : veq::wire::kHoldRelease);
  }

  static bool consuming(const Client& c) { return c.op == veq::wire::kWait || c.op == veq::wire::kWaitEvents; }

  static std::string describe(const Client& c) {
    if (c.several) return std::string(c.all ? "wait for all of " : "wait for one of ") + c.task + " e0 e1";
    if (c.op == veq::wire::kWaitEvents) return "hold " + c.task + " " + c.event;
    const char* what = c.op == veq::wire::kSignal ? "post" : c.op == veq::wire::kWait ? "wait" : "reset";
    return std::string(what) + " " + (c.task.empty() ? "" : c.task + " ") + c.event;
  }

  void read_answers() {
    for (size_t i = 0; i < clients_.size(); ++i) {
      Client& c = clients_[i];
      if (c.answered || c.fd < 0 || c.holding) continue;
      uint8_t reply[veq::wire::kReplySize];
      ssize_t n = read(c.fd, reply, sizeof reply);
      if (n < 0) continue;
      uint32_t code = 0;
      int got = n == static_cast<ssize_t>(sizeof reply) && veq::wire::decode_reply(reply, &code, &c.taken)
                    ? static_cast<int32_t>(code)
                    : 1000;  // closed without an answer
      if (c.op == veq::wire::kWaitEvents && !c.several && c.end == 0 && got == 0) {
        // Held: its job runs, and ends at a later step.
        c.holding = true;
        say("client " + std::to_string(i) + " holds (" + describe(c) + " on " + hosts_[c.host]->id + ")");
        continue;
      }
      c.answered = true;
      c.code = got;
      close(c.fd);
      c.fd = -1;
      say("client " + std::to_string(i) + " answered " + std::to_string(c.code) + " (" + describe(c) + " on " +
          hosts_[c.host]->id + ")");
    }
  }

  // One round of every host's steps; true while any did something.
  bool settle() {
    bool any = false;
    for (auto& h : hosts_) {
      h->server->turn(0);
      // Bounded: a host whose every upkeep the cluster refuses would turn for ever.
      for (int i = 0; i < 100 && h->engine->turn_committer(*h->etcd); ++i) any = true;
      while (tell(*h)) any = true;
      h->server->turn(0);
      if (model_.now() - h->renewed > 1500 && h->engine->renew(*h->etcd)) h->renewed = model_.now();
    }
    read_answers();
    return any;
  }

  // Each consume in etcd's history follows a post newer than the pair's last consume or
  // reset, by revision and order inside it. A key keeps only its transaction's last post of
  // an event: a consume in the revision of a post may have taken one before it.
  bool stamps_hold(const std::vector<veqtest::EtcdModel::Revision>& history, const veq::Keys& keys,
                   std::string* failure) {
    using veq::Stamp;
    std::map<std::string, std::vector<Stamp>> posts, resets;  // by event; by key
    std::map<std::pair<std::string, std::string>, std::vector<Stamp>> consumes;
    for (const auto& r : history) {
      std::map<std::string, int64_t> order;
      for (const etcd::WatchEvent& e : r.events)
        if (!e.deleted) order[e.kv.key] = veq::values::parse_ordered(e.kv.value).order;
      for (const etcd::WatchEvent& e : r.events) {
        veq::Keys::KeyName n;
        if (e.deleted || !keys.name_of(e.kv.key, &n)) continue;
        if (n.kind == "e") posts[n.a].push_back({r.rev, order[e.kv.key]});
        if (n.kind == "rp" || n.kind == "rt" || n.kind == "re") resets[e.kv.key].push_back({r.rev, order[e.kv.key]});
        if (n.kind != "c") continue;
        int64_t hand = veq::values::parse_consumed(e.kv.value).rev;
        auto reset = order.find(keys.pair_reset(n.a, n.b));
        // A hold's success consumes at the hold's place, which its P/rh says.
        std::optional<Stamp> held;
        for (const etcd::WatchEvent& x : r.events)
          if (!x.deleted && x.kv.key == keys.hold_reset(n.a, n.b) && hand == 0) {
            veq::values::Pair at = veq::values::parse_pair(x.kv.value);
            held = Stamp{at.first, at.second};
          }
        consumes[{n.a, n.b}].push_back(hand != 0              ? Stamp{hand, INT64_MAX}
                                       : held                 ? *held
                                       : reset != order.end() ? Stamp{r.rev, reset->second}
                                                              : Stamp{r.rev, INT64_MAX});
      }
    }
    auto last_before = [](const std::vector<Stamp>& stamps, Stamp at) {
      Stamp last;
      for (const Stamp& s : stamps)
        if (s < at && last < s) last = s;
      return last;
    };
    for (const auto& [pair, stamps] : consumes) {
      const auto& [task, event] = pair;
      for (const Stamp& at : stamps) {
        Stamp since = std::max({last_before(stamps, at), last_before(resets[keys.pair_reset(task, event)], at),
                                last_before(resets[keys.task_reset(task)], at),
                                last_before(resets[keys.event_reset(event)], at)});
        if (std::none_of(posts[event].begin(), posts[event].end(),
                         [&](const Stamp& p) { return (since < p && p < at) || (p.rev == at.rev && since < p); }))
          return *failure = "task " + task + " consumed " + event + " at revision " + std::to_string(at.rev) +
                            " with no post of it since revision " + std::to_string(since.rev),
                 false;
      }
    }
    return true;
  }

  // Each line serves its waiters in order, across hosts: a consume takes the post for the
  // first waiter in its line (its key goes with it; one with no key finds the line empty),
  // and a hand names the first.
  bool first_come_first_served(const std::vector<veqtest::EtcdModel::Revision>& history, const veq::Keys& keys,
                               std::string* failure) {
    using Place = std::pair<int64_t, uint64_t>;  // create revision, place on its host
    std::map<std::pair<std::string, std::string>, std::map<std::string, Place>> lines;
    auto place_of = [&](const std::string& key, const std::string& task, const std::string& event) {
      std::string tail = key.substr(keys.line(task, event).size());
      return static_cast<uint64_t>(strtoull(tail.substr(tail.find('/') + 1).c_str(), nullptr, 16));
    };
    auto first_of = [](const std::map<std::string, Place>& line) {
      const std::pair<const std::string, Place>* first = nullptr;
      for (const auto& w : line)
        if (first == nullptr || w.second < first->second) first = &w;
      return first;
    };
    for (const auto& r : history) {
      // Against the lines as they were before this revision.
      for (const etcd::WatchEvent& e : r.events) {
        veq::Keys::KeyName n;
        if (e.deleted || !keys.name_of(e.kv.key, &n)) continue;
        const auto& line = lines[{n.a, n.b}];
        const auto* first = first_of(line);
        if (n.kind == "h") {
          veq::values::Hold h = veq::values::parse_hold(e.kv.value);
          if (h.hand != 0) {
            if (first == nullptr || first->second.second != h.hand || line.at(first->first).first == 0)
              return *failure = "a post of " + n.b + " was handed at revision " + std::to_string(r.rev) + " to task " +
                                n.a + "'s waiter " + std::to_string(h.hand) + ", not the first in its line",
                     false;
            continue;
          }
        }
        bool hold = n.kind == "h";  // a hold that is no hand: it takes its waiter's place
        bool end = n.kind == "c" && std::any_of(r.events.begin(), r.events.end(), [&](const etcd::WatchEvent& x) {
                     return !x.deleted && x.kv.key == keys.hold_reset(n.a, n.b);
                   });
        if (!hold && (n.kind != "c" || end || veq::values::parse_consumed(e.kv.value).rev != 0)) continue;
        // The consumer's key goes with its consume (and others of the line may go in the same
        // transaction: waiters that ended): the first's must be among them.
        const std::string prefix = keys.line(n.a, n.b);
        std::string own;
        bool first_went = false;
        for (const etcd::WatchEvent& d : r.events)
          if (d.deleted && d.kv.key.compare(0, prefix.size(), prefix) == 0 && line.count(d.kv.key) != 0) {
            own = d.kv.key;
            first_went = first_went || (first != nullptr && d.kv.key == first->first);
          }
        if (first != nullptr && !first_went)
          return *failure = "task " + n.a + " consumed " + n.b + " at revision " + std::to_string(r.rev) + " by " +
                            (own.empty() ? std::string("a waiter with no place") : own) + ", while " + first->first +
                            " was first in its line",
                 false;
      }
      for (const etcd::WatchEvent& e : r.events) {
        veq::Keys::KeyName n;
        if (!keys.name_of(e.kv.key, &n) || n.kind != "w") continue;
        auto& line = lines[{n.a, n.b}];
        if (e.deleted)
          line.erase(e.kv.key);
        else if (line.count(e.kv.key) == 0)
          line[e.kv.key] = {e.kv.create, place_of(e.kv.key, n.a, n.b)};
      }
    }
    return true;
  }

  bool check(std::string* failure) {
    auto fail = [&](const std::string& why) { return *failure = why, false; };
    if (model_.duplicates() != 0) return fail("a transaction wrote one key twice (" + model_.first_duplicate() + ")");
    // What the hosts logged, with the revision of each change: the record of every post,
    // reset and consume in the order each transaction made them (etcd's keys keep only a
    // transaction's last post of an event).
    struct Logged {
      veq::Change c;
      size_t host;
      int64_t rev;
    };
    std::map<int64_t, std::vector<Logged>> logged;  // by revision
    for (size_t h = 0; h < hosts_.size(); ++h) {
      std::istringstream lines(veqtest::read_file(hosts_[h]->log.path()));
      for (std::string line; std::getline(lines, line);) {
        veq::Change c;
        size_t at = line.rfind(" rev=");
        if (veq::entry::parse_change(line, &c) != 1) continue;
        if (at == std::string::npos || line.compare(at, 13, " rev=unknown") == 0) {
          // An outcome not known when it was logged, settled later: the history decides.
          if (settings_.fault_rate > 0 || settings_.outage_ms > 0) continue;
          return fail(hosts_[h]->id + " logged a change without its revision: " + line);
        }
        logged[std::stoll(line.substr(at + 5))].push_back({c, h, 0});
      }
    }
    veq::Keys keys(kPrefix);
    std::vector<veqtest::EtcdModel::Revision> history = model_.history();
    std::map<std::string, std::set<int64_t>> posted;                         // each event's revisions with a post of it
    std::map<std::pair<std::string, std::string>, std::set<int64_t>> taken;  // each pair's consumes
    std::map<int64_t, std::string> owner;  // the host whose transaction each revision was
    for (const auto& r : history)
      for (const etcd::WatchEvent& e : r.events) {
        veq::Keys::KeyName n;
        if (e.deleted || !keys.name_of(e.kv.key, &n)) continue;
        if (n.kind == "e") posted[n.a].insert(r.rev);
        if (n.kind == "q")
          owner[r.rev] =
              e.kv.key.substr(kPrefix.size() + 3, e.kv.key.find('/', kPrefix.size() + 3) - kPrefix.size() - 3);
        if (n.kind == "c") {
          int64_t hand = veq::values::parse_consumed(e.kv.value).rev;
          taken[{n.a, n.b}].insert(hand != 0 ? hand : r.rev);
        }
      }
    // With faults, a change logged before its outcome was known says rev=unknown: the
    // history alone is the record then.
    // (A hold's release is logged without a revision: with holds too, the history decides.)
    if (settings_.fault_rate == 0 && settings_.outage_ms == 0 && !settings_.holds) {
      // Walked in order: within a revision, the changes of the host whose transaction it was
      // (as it logged them), then the consumes of hands it made, logged by their hosts.
      std::set<std::pair<std::string, std::string>> pending;
      std::map<std::pair<std::string, std::string>, size_t> consumed;
      for (auto& [rev, entries] : logged) {
        if (!std::any_of(history.begin(), history.end(), [rev = rev](const auto& r) { return r.rev == rev; }))
          return fail("a change logged at revision " + std::to_string(rev) + ", which committed nothing");
        std::stable_partition(entries.begin(), entries.end(),
                              [&, rev = rev](const Logged& l) { return hosts_[l.host]->id == owner[rev]; });
        for (const Logged& l : entries) {
          const veq::Change& c = l.c;
          if (c.kind == veq::Change::kSignal) {
            if (posted[c.first].count(rev) == 0)
              return fail(hosts_[l.host]->id + " logged a post of " + c.first + " at revision " + std::to_string(rev) +
                          ", which did not write it");
            for (const std::string& t : tasks_) pending.insert({t, c.first});
          } else if (c.kind == veq::Change::kResetPair && c.consume) {
            if (pending.erase({c.first, c.second}) == 0)
              return fail(hosts_[l.host]->id + ": task " + c.first + " consumed " + c.second + " at revision " +
                          std::to_string(rev) + " with no post of it since its last consume or reset");
            if (taken[{c.first, c.second}].count(rev) == 0)
              return fail(hosts_[l.host]->id + " logged a consume at revision " + std::to_string(rev) +
                          " that etcd does not hold");
            ++consumed[{c.first, c.second}];
          } else if (c.kind == veq::Change::kResetPair) {
            pending.erase({c.first, c.second});
          } else if (c.kind == veq::Change::kResetTask) {
            for (const char* e : kEvents) pending.erase({c.first, e});
          } else if (c.kind == veq::Change::kResetEvent) {
            for (const std::string& t : tasks_) pending.erase({t, c.first});
          }
        }
      }
      for (const auto& [pair, revs] : taken)
        if (consumed[pair] != revs.size())
          return fail("etcd holds " + std::to_string(revs.size()) + " consumes of " + pair.second + " by " +
                      pair.first + ", the logs " + std::to_string(consumed[pair]));
    }
    if (!stamps_hold(history, keys, failure) || !first_come_first_served(history, keys, failure)) return false;
    // What a host logged before its outcome was known, it settles later, naming its group.
    for (const auto& h : hosts_) {
      std::istringstream lines(veqtest::read_file(h->log.path()));
      std::vector<std::string> all;
      for (std::string line; std::getline(lines, line);) all.push_back(line);
      for (const std::string& line : all) {
        if (!line.ends_with(" rev=unknown")) continue;
        std::string stamp = line.substr(0, line.find(' '));
        bool settled = std::any_of(all.begin(), all.end(), [&](const std::string& l) {
          return l.find(" cluster ") != std::string::npos && l.find(stamp, stamp.size()) != std::string::npos &&
                 (l.find(" committed at revision ") != std::string::npos ||
                  l.find(" did not commit") != std::string::npos);
        });
        if (!settled) return fail(h->id + " never settled what it logged with rev=unknown: " + line);
      }
    }
    // A post delivered twice, as a host says: only when its waiter's hand lapsed with its
    // host's lease (the window the manual names), and then counted.
    std::map<std::pair<std::string, std::string>, size_t> twice;
    for (const auto& h : hosts_) {
      std::string log = veqtest::read_file(h->log.path());
      // Found lost when the host next asked, which may be after the confirm.
      bool lost_lease = log.find(" was lost; the host holds lease ") != std::string::npos;
      std::istringstream lines(log);
      for (std::string line; std::getline(lines, line);) {
        if (line.find("delivered twice") == std::string::npos) continue;
        if (!lost_lease) return fail(h->id + " logged a false alarm: " + line);
        for (const std::string& t : tasks_)
          for (const char* e : kEvents)
            if (line.find(std::string("task \\\"") + t + "\\\" event \\\"" + e + "\\\"") != std::string::npos)
              ++twice[{t, e}];
      }
    }
    std::map<std::string, std::vector<int64_t>> posts;
    for (const auto& [event, revs] : posted) posts[event].assign(revs.begin(), revs.end());
    std::map<std::pair<std::string, std::string>, size_t> answered_waits;
    for (const Client& c : clients_) {
      if (!c.answered && !consuming(c)) return fail(describe(c) + " on " + hosts_[c.host]->id + " was never answered");
      // Only a cluster that stayed away until its request's deadline was near may cost it its
      // answer (the deadline runs from when the loop handed the request over, at or after
      // it was sent).
      bool excused = std::any_of(outages_.begin(), outages_.end(),
                                 [&c](const auto& o) { return o.second > c.sent_ms + kOutagePastDeadlineMs; });
      // A hold is lost, and its end answered -72, when its host's lease ends under its job.
      if (c.op == veq::wire::kWaitEvents && c.code == -72 &&
          veqtest::read_file(hosts_[c.host]->log.path()).find(" was lost; the host holds lease ") != std::string::npos)
        excused = true;
      if (c.answered && c.code != 0 && !(excused && (c.code == -55 || c.code == -72)))
        return fail(describe(c) + " on " + hosts_[c.host]->id + " answered " + std::to_string(c.code) +
                    " with no fault");
      if (c.answered && c.code == 0 && c.op == veq::wire::kSignal &&
          std::none_of(posts[c.event].begin(), posts[c.event].end(), [&c](int64_t p) { return p > c.sent_at; }))
        return fail("post " + c.event + " on " + hosts_[c.host]->id + " answered 0, and is not in the history");
      if (c.answered && c.code == 0 && (c.op == veq::wire::kWait || c.end == veq::wire::kHoldDone))
        ++answered_waits[{c.task, c.event}];
      if (c.answered && c.code == 0 && c.several)
        for (size_t i = 0; i < 2; ++i)
          if ((c.taken & 1u << i) != 0) ++answered_waits[{c.task, kEvents[i]}];
    }
    for (const auto& [pair, n] : answered_waits)
      if (taken[pair].size() + twice[pair] < n)
        return fail(std::to_string(n) + " waits of " + pair.first + " for " + pair.second + " answered 0, " +
                    std::to_string(taken[pair].size()) + " consumes in the history");
    // No one left waiting for what is there for it.
    veq::ClusterState state(keys);
    for (const etcd::KeyValue& kv : model_.all()) state.apply(kv.key, kv.value, kv.mod, kv.create, kv.version, false);
    // And what the watch told, change by change, is what a read of the whole state gives.
    veq::ClusterState watched(keys);
    for (const auto& r : history)
      for (const etcd::WatchEvent& e : r.events)
        watched.apply(e.kv.key, e.kv.value, e.kv.mod, e.kv.create, e.kv.version, e.deleted);
    for (const std::string& t : tasks_)
      for (const char* e : kEvents)
        if (watched.pending(t, e) != state.pending(t, e))
          return fail(std::string("the view the watch made has ") + e + (watched.pending(t, e) ? "" : " not") +
                      " pending for " + t + ", the whole state" + (state.pending(t, e) ? "" : " not"));
    for (size_t i = 0; i < clients_.size(); ++i) {
      const Client& c = clients_[i];
      bool ready = c.several ? (c.all ? state.pending(c.task, kEvents[0]) && state.pending(c.task, kEvents[1])
                                      : state.pending(c.task, kEvents[0]) || state.pending(c.task, kEvents[1]))
                             : state.pending(c.task, c.event);
      if (consuming(c) && !c.answered && c.end == 0 && c.fd >= 0 && ready)
        return fail("client " + std::to_string(i) + " (" + describe(c) + " on " + hosts_[c.host]->id +
                    ") waits while its event is pending for its task: a lost wake");
    }
    return true;
  }

  void say(std::string s) { trace_.push_back(std::move(s)); }

  Settings settings_;
  std::mt19937_64 rng_;
  veqtest::TempDir dir_;
  veqtest::EtcdModel model_;
  std::chrono::steady_clock::time_point epoch_;
  std::vector<std::unique_ptr<Host>> hosts_;
  std::vector<Client> clients_;
  std::vector<std::string> tasks_ = {kTasks[0], kTasks[1]};  // the seed picks from the first two
  int made_ = 0;
  bool faulting_ = false;
  int64_t down_until_ = -10000;                       // no member answers before this (model ms)
  std::vector<std::pair<int64_t, int64_t>> outages_;  // from, until (model ms)
  std::vector<std::string> trace_;
};

// The seeds to run: VEQ_SIM_SEED alone, or count from first; a longer search sets
// VEQ_SIM_FIRST and VEQ_SIM_COUNT (bench/simsearch).
std::vector<uint64_t> seeds(uint64_t first, uint64_t count) {
  std::vector<uint64_t> out;
  if (const char* one = getenv("VEQ_SIM_SEED"); one != nullptr && *one != '\0') return {std::stoull(one)};
  if (const char* f = getenv("VEQ_SIM_FIRST"); f != nullptr && *f != '\0') first = std::stoull(f);
  if (const char* n = getenv("VEQ_SIM_COUNT"); n != nullptr && *n != '\0') count = std::stoull(n);
  for (uint64_t i = 0; i < count; ++i) out.push_back(first + i);
  return out;
}

// Returns how many posts were handed in all: to holders, or else to plain waiters.
size_t run_seeds(const Settings& settings, const std::vector<uint64_t>& which, bool to_holders = true) {
  size_t failed = 0, handed = 0;
  for (uint64_t seed : which) {
    Sim sim(seed, settings);
    std::string why;
    bool ok = sim.run(&why);
    handed += sim.hands(to_holders);
    if (ok) continue;
    ADD_FAILURE() << "seed " << seed << ": " << why << "\n(VEQ_SIM_SEED=" << seed << " replays it)\n"
                  << (++failed <= 1 ? sim.steps() : std::string());
    if (failed >= 5) break;
  }
  return handed;
}

// The seeds that found faults, each kept: they fail on the code before the mend.
TEST(ClusterSim, TheSeedsThatFoundFaults) {
  struct Row {
    uint64_t seed;
    const char* fault;
    double fault_rate = 0;
    bool pair_resets_only = true;
    int64_t outage_ms = 0;
    bool holds = false;
    bool several = false;
  } rows[] = {
      // A hand's confirm and a consume of the same pair went in one transaction, which
      // etcd refused ("duplicate key given in txn request"): its posts and consumes were
      // sent again and again until the deadline, and answered -72.
      {34, "a duplicate key"},
      // Two waiters of one host whose keys one transaction put share a create revision;
      // the view's line kept one, and lost both when that one left: the other host's view
      // had its waiter first, whose consume the cluster refused each time, while the post
      // stayed pending (a lost wake).
      {274, "two waiters of one revision"},
      // A host's post handed its event to another host's waiter; the watch told the hand's
      // hold, and its confirm deleting it, before the loop took the post's outcome, whose
      // writes (the hold) the view took again: the pair stayed held in that view, and its
      // waiter never took the next post (a lost wake).
      {8303, "a hold the view took back"},
      // A waiter's consume went in a transaction whose answer was lost; the next, before
      // the consume was found committed, put the waiter's key, which the consume had not
      // deleted: a key of no waiter first in its line, for as long as its host lived.
      {406, "a key left behind", 0.25},
      // A reset of a task, then a wait of the task in the next group, which found its event
      // pending in the view: both went in one transaction, whose compares etcd reads before
      // any change, and the wait took the post the reset had just cleared.
      {31, "a take after a reset", 0, false},
      // A hand's confirm whose answer was lost was sent again, found the hold gone (its
      // first copy had deleted it) and said the post may have been delivered twice.
      {100481, "a false alarm", 0.25, false},
      // No member answered for 4.9 s: the host's lease lapsed meanwhile, and its batch, which
      // put a waiter's key under it, was refused ("requested lease not found") until its
      // deadline, as the lease was granted anew only between batches: -72, though the cluster
      // was back well within the deadline.
      {76, "a lease lost inside a batch", 0.05, false, 5000},
      // A consume went in a later transaction than the post it took (a reset of its event
      // came before it in the batch); the post's transaction was refused, the consume's
      // committed: a post taken that was never made.
      {54, "a consume of a post never made", 0, false, 15000},
      // A hold of a pair, then a reset of it, then a post of its event handed to another
      // host's waiter of the task, in one batch: the reset's mark hid the hold's, and the
      // hand and the hold both put the pair's hold key ("duplicate key given in txn request").
      {385, "a hand beside a hold", 0, false, 0, true},
      // A host's view was told of an earlier holder's hold going, and of this host's new
      // hold of the pair, together: the loop ended the new job as if its hold were lost.
      {80, "a hold lost to an earlier holder's", 0, false, 0, true},
      // A wait for all of two events, beside a consume of one of their pairs by another
      // waiter in the batch: the consumes made together went where the first of them could,
      // the second beside the other's ("duplicate key given in txn request").
      {182, "consumes made together beside another of their pair", 0, false, 0, false, true},
      // A hand lapsed with its host's lease, another host held the post meanwhile, and the
      // hand's late confirm, seeing no consume since, said no other waiter took it and
      // recorded its own: the held post's end then looked like a second consume of it.
      {11000001516, "a late confirm blind to a hold", 0.1, false, 9000, true},
      // A hold lost with its host's lease, whose job then succeeded: the host's new lease
      // held a hand of the pair for another of its waiters, which the view took for the
      // job's hold; the end consumed the hand's post and was answered 0.
      {2000002640, "a hold's end taken for a hand", 0.1, false, 9000, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault);
    Settings s;
    s.fault_rate = row.fault_rate;
    s.pair_resets_only = row.pair_resets_only;
    s.outage_ms = row.outage_ms;
    s.holds = row.holds;
    s.several = row.several;
    run_seeds(s, {row.seed});
  }
}

// A seed gives the same interleaving each time it runs.
TEST(ClusterSim, ASeedReplaysExactly) {
  Settings faults;
  faults.fault_rate = 0.25;
  faults.outage_ms = 9000;
  for (uint64_t seed : {3ull, 406ull, 8303ull}) {
    std::string first, again, why;
    {
      Sim sim(seed, faults);
      sim.run(&why);
      first = sim.replayed();
    }
    Sim sim(seed, faults);
    sim.run(&why);
    again = sim.replayed();
    EXPECT_EQ(first, again) << "seed " << seed;
  }
}

// Without faults, a fixed block of seeds (CI runs every block), each its own interleaving.
class Seeds : public testing::TestWithParam<uint64_t> {};

TEST_P(Seeds, HostsWithoutFaultsKeepEveryPromise) {
  constexpr uint64_t kBlock = 2500;
  run_seeds({}, seeds(1 + GetParam() * kBlock, kBlock));
}

INSTANTIATE_TEST_SUITE_P(ClusterSim, Seeds, testing::Range<uint64_t>(0, 4));

// With faults: calls not sent, refused, committed with their answer lost, or timed out.
TEST(ClusterSim, HostsUnderFaultsKeepEveryPromise) {
  Settings faults;
  faults.fault_rate = 0.25;
  run_seeds(faults, seeds(1, 2000));
}

// Members gone a while: for less than a request's deadline, every request rides it out.
TEST(ClusterSim, HostsRideOutAShortOutage) {
  Settings s;
  s.fault_rate = 0.05;
  s.outage_ms = 5000;
  run_seeds(s, seeds(1, 2000));
}

// And longer: -55 or -72 for what outlasts its deadline, nothing worse. (Groups queued
// meanwhile share no batch with those handed over a second or more before them, whose
// deadline would be theirs.)
TEST(ClusterSim, HostsThroughALongOutage) {
  Settings s;
  s.outage_ms = 15000;
  run_seeds(s, seeds(1, 1000));
}

// Waits that hold their posts for jobs, which end done or released.
TEST(ClusterSim, HoldsKeepEveryPromise) {
  Settings s;
  s.holds = true;
  std::vector<uint64_t> which = seeds(1, 2000);
  size_t handed = run_seeds(s, which);
  // The seeds make holders wait on other hosts' posts: many are handed theirs.
  if (which.size() > 1) {
    EXPECT_GT(handed, 0u) << "no post was handed to a holder";
  }
}

// And under faults and outages.
TEST(ClusterSim, HoldsUnderFaultsKeepEveryPromise) {
  Settings s;
  s.holds = true;
  s.fault_rate = 0.1;
  s.outage_ms = 9000;
  run_seeds(s, seeds(1, 2000));
}

// One post handed to the waiters of 300 tasks on one host: their confirms fill more than a
// transaction of its upkeep, which must still be one etcd takes (it once counted a confirm
// below what etcd does, and every such transaction was refused).
TEST(ClusterSim, APostHandedToManyTasksIsConfirmedWhole) {
  Settings s;
  s.fanout = 300;
  std::vector<uint64_t> which = seeds(1, 10);
  EXPECT_GE(run_seeds(s, which, false), 300 * which.size());
  // And to as many holders, each hand with its count: 4 compares a hand.
  s.fanout_holds = s.holds = true;
  EXPECT_GE(run_seeds(s, which, true), 300 * which.size());
}

// Waits on several events, for one or for all.
TEST(ClusterSim, WaitsOnSeveralEventsKeepEveryPromise) {
  Settings s;
  s.several = true;
  run_seeds(s, seeds(1, 2000));
}

// Everything at once: holds, waits on several events, faults and outages.
TEST(ClusterSim, EverythingAtOnceKeepsEveryPromise) {
  Settings s;
  s.holds = true;
  s.several = true;
  s.fault_rate = 0.1;
  s.outage_ms = 9000;
  run_seeds(s, seeds(1, 2000));
}

// And a fresh batch each run, whose first seed is said.
TEST(ClusterSim, AFreshBatchOfSeeds) {
  uint64_t first = std::random_device()();
  std::cout << "seeds from " << first << "\n";
  run_seeds({}, seeds(first, 500));
}

}  // namespace
