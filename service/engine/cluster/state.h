// The cluster's events and tasks as etcd holds them under one prefix, and the keys that
// hold them. One change is one key, so that every change is one put:
//
//   P/e/EVENT             a post; its mod_revision orders it, its version counts posts,
//                         its value is "ORDER MS PID UID HOST" (MS: when, in Unix
//                         milliseconds; who posted, and the host's name, hex; older hosts
//                         wrote "ORDER MS")
//   P/re/EVENT            the event's last reset for every task
//   P/rt/TASK             the task's last reset of all its events
//   P/rp/TASK/EVENT       the task's last reset of one event (a consuming wait writes it)
//   P/c/TASK/EVENT        the task's last consume of the event: "MS PID UID HOST", written
//                         with it; history, which no reset clears. A hand's confirm adds REV,
//                         the hand's revision, at which the post was taken
//   P/h/TASK/EVENT        a hold: a wait of a host took the task's post to run a job before
//                         it consumes; bound to the holding host's lease, so that a host
//                         that dies lets it go. "ORDER COUNT LEASE MS PID UID HOST": its
//                         order in its transaction, the deliveries with it, the lease. While
//                         it is there, no wait of the task takes the event. A hand is a hold
//                         that the poster wrote, in its post's transaction, for the first
//                         waiter in line on another host, under that host's lease:
//                         "... HOST hand PLACE ID", the waiter's place and its host's id;
//                         COUNT is 0, but for a hand to a waiter that holds: its deliveries
//   P/d/TASK/EVENT        the deliveries of the pair by holds: "COUNT ORDER", written with
//                         the hold (or the hand for a holder); counted while it is later
//                         than the pair's resets
//   P/rh/TASK/EVENT       the pair's last consume by a hold whose job succeeded: "REV ORDER",
//                         the hold's own place, so that posts made while the job ran stay
//                         pending
//   P/w/TASK/EVENT/L/N    a consuming waiter of host L (its lease), the Nth it began; bound
//                         to the lease, ordered by create_revision (then N): the line of
//                         waiters. "take ID PID UID HOST" for one that a poster may hand its
//                         post to (its host's id, who waits, the host's name hex); "keep ID
//                         ..." for a hold a poster may hand its post to, "hold ID ..." for
//                         one of a host that takes no such hand (an older host's says nothing)
//   P/q/H/L/N             request key N of host H under its lease L, written by a consume
//                         or by a transaction of changes, to learn whether it committed; not
//                         bound to the lease, so that a host killed meanwhile finds it at
//                         its next start: "done ..." (what it did) or "void"
//
// Names are hex-encoded, so that no byte of a name can reach outside its place. Changes
// that one transaction makes share its revision; ORDER (the value of a reset) orders them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/cluster/values.h"
#include "engine/engine.h"

namespace veq {

class Keys {
 public:
  // host: the host's id (veq.cluster), which names its request keys; name: the host's own
  // name, which its changes carry for the status of every host.
  explicit Keys(std::string prefix, std::string host = "0", std::string name = {})
      : p_(std::move(prefix) + "/"), host_(std::move(host)), name_(std::move(name)) {}
  const std::string& host_name() const { return name_; }
  const std::string& prefix() const { return p_; }
  std::string event(std::string_view e) const { return p_ + "e/" + hex(e); }
  std::string event_reset(std::string_view e) const { return p_ + "re/" + hex(e); }
  std::string task_reset(std::string_view t) const { return p_ + "rt/" + hex(t); }
  std::string pair_reset(std::string_view t, std::string_view e) const { return p_ + "rp/" + hex(t) + "/" + hex(e); }
  std::string consumed(std::string_view t, std::string_view e) const { return p_ + "c/" + hex(t) + "/" + hex(e); }
  std::string hold(std::string_view t, std::string_view e) const { return p_ + "h/" + hex(t) + "/" + hex(e); }
  std::string deliveries(std::string_view t, std::string_view e) const { return p_ + "d/" + hex(t) + "/" + hex(e); }
  std::string hold_reset(std::string_view t, std::string_view e) const { return p_ + "rh/" + hex(t) + "/" + hex(e); }
  // A failed run's retry delay: "ORDER UNTIL PID UID HOST", weighed while later than every
  // reset of the pair.
  std::string retry(std::string_view t, std::string_view e) const { return p_ + "rd/" + hex(t) + "/" + hex(e); }
  // The line of waiters of task for event: every key in it begins with this.
  std::string line(std::string_view t, std::string_view e) const { return p_ + "w/" + hex(t) + "/" + hex(e) + "/"; }
  std::string waiter(std::string_view t, std::string_view e, int64_t lease, uint64_t n) const;
  std::string request(int64_t lease, uint64_t n) const;
  // Every request key of this host begins with this.
  std::string requests() const { return p_ + "q/" + host_ + "/"; }
  // What key under the prefix names: its kind ("e", "re", "rt", "rp", "c", "h", "d", "rh",
  // "w", "q") and
  // the names in it (a: the event, or the task; b: the event after a task). False for a key
  // that is not one of ours.
  struct KeyName {
    std::string_view kind;
    std::string a, b;
  };
  bool name_of(std::string_view key, KeyName* out) const;
  // The end of the range of keys that begin with key.
  static std::string range_end(std::string key);

 private:
  std::string p_, host_, name_;
};

// What the watcher saw: changes in order, or the whole state read again.
struct Seen {
  bool snapshot = false;
  int64_t rev = 0;
  struct Kv {
    std::string key, value;
    int64_t mod, create, version;
    bool deleted;
  };
  std::vector<Kv> kvs;
};

// A revision with the order of a change inside its transaction.
struct Stamp {
  int64_t rev = 0;
  int64_t order = 0;
  bool operator<(const Stamp& o) const { return rev != o.rev ? rev < o.rev : order < o.order; }
};

class ClusterState {
 public:
  // Who made a change: when, the client, the host's name.
  using Made = values::Made;

  explicit ClusterState(const Keys& keys) : keys_(keys) {}

  // Applies one key's change (a put, or a delete when deleted) as a range or a watch gives
  // it. False for a key under the prefix that is not one of ours (ignored).
  bool apply(std::string_view key, std::string_view value, int64_t mod, int64_t create, int64_t version, bool deleted);
  void clear();

  int64_t rev = 0;  // every change up to this revision is applied

  // Pending: posted after every reset of the pair, and not held.
  bool pending(std::string_view task, std::string_view event) const;
  // Posted after every reset of the pair, held or not.
  bool posted_for(std::string_view task, std::string_view event) const;
  // A hold of the pair, as its key says.
  struct Hold {
    Stamp at;            // its revision and order: the posts it consumes, should its job succeed
    int64_t create = 0;  // of its key
    int64_t lease = 0;   // of the host that holds it
    int64_t deliveries = 0;
    Made by;
    uint64_t hand = 0;    // a hand: the place of the waiter it is for (0: a hold)
    std::string hand_to;  // a hand: the id of the waiter's host
  };
  const Hold* hold(std::string_view task, std::string_view event) const;
  // The deliveries of the pair by holds since it was last consumed or reset.
  int64_t deliveries(std::string_view task, std::string_view event) const;
  // Until when (Unix ms) the pair is kept from its task by a failed run's retry delay; 0 when not.
  int64_t retry_until(std::string_view task, std::string_view event) const;
  // The keys a forget of event deletes: its post, its reset by event, and each task's reset
  // and last consume of it.
  std::vector<std::string> forgotten_keys(std::string_view event) const;
  // As Engine::idle_events, from this view: waiters of every host are in it.
  void idle_events(int64_t before_ms, std::optional<std::string>* after, size_t max,
                   std::vector<std::string>* out) const;
  // Whether a waiter of any host is in a line for event.
  bool waited_on(std::string_view event) const;
  // When event was last posted (Unix milliseconds; 0 when not known).
  int64_t posted_ms(std::string_view event) const;
  // A number that orders event's last post among all posts (0: never posted).
  int64_t post_order(std::string_view event) const;
  // The create_revision of the first waiter in the line of task for event, 0 when none.
  int64_t first_in_line(std::string_view task, std::string_view event) const;
  // A waiter in a line, as its key says.
  struct InLine {
    std::string key;
    int64_t lease = 0;
    uint64_t place = 0;
    bool takes = false;  // a poster may hand it its post
    bool keeps = false;  // a poster may hand it its post to hold
    std::string host;    // its host's id
    Made by;
  };
  // fn(task, create, waiter) for the first waiter of each task in the lines of event.
  template <typename F>
  void first_waiters(std::string_view event, F&& fn) const {
    for (auto it = lines_.lower_bound({std::string(event), std::string()});
         it != lines_.end() && it->first.first == event; ++it)
      if (!it->second.empty()) fn(it->first.second, it->second.begin()->first.create, it->second.begin()->second);
  }

  // fn(task, event, hold) for every hold the view holds.
  template <typename F>
  void each_hold(F&& fn) const {
    for (const auto& [pair, h] : holds_) fn(pair.first, pair.second, h);
  }

  // The status's events and tasks (doc/protocol.md), filtered.
  std::string listing(const StatusFilter& filter) const;

  // What apply() last found: the kind of key, and its names.
  enum Kind { kNone, kPost, kReset, kWaiter, kRequest, kHold };
  struct Last {
    Kind kind = kNone;
    std::string task, event;
    bool deleted = false;  // a hold's key deleted (the hold went), and whether it was a hand
    bool hand = false;
  };
  const Last& last() const { return last_; }

 private:
  struct Event {
    Stamp post;
    int64_t posts = 0, ms = 0;
    Made by;
  };
  Stamp reset_of(const std::map<std::string, Stamp, std::less<>>& m, std::string_view name) const;

  const Keys& keys_;
  std::map<std::string, Event, std::less<>> events_;
  std::map<std::string, Stamp, std::less<>> event_resets_, task_resets_;
  using Pair = std::pair<std::string, std::string>;
  // A key's stamp, with the revision that last wrote it (for a watch that tells it late).
  struct Written {
    Stamp at;
    int64_t mod = 0;
    int64_t count = 0;  // of a deliveries key
  };
  // The revision that last wrote a pair's key, as the view holds it.
  static int64_t written_at(const Stamp& s) { return s.rev; }
  static int64_t written_at(const Hold& h) { return h.at.rev; }
  static int64_t written_at(const Written& w) { return w.mod; }
  // The pair's latest reset of any kind: by task, by event, by pair, by a hold's success.
  Stamp reset_of_pair(std::string_view task, std::string_view event) const;

  std::map<Pair, Stamp> pair_resets_;
  std::map<Pair, Written> hold_resets_;  // at: the hold's place
  std::map<Pair, Written> deliveries_;   // at: the hold that wrote it
  std::map<Pair, Written> retries_;      // count: until when (Unix ms)
  std::map<Pair, Hold> holds_;
  std::map<std::pair<std::string, std::string>, std::pair<int64_t, Made>> consumed_;  // revision, who
  // A waiter's place in its line: its key's create revision, then its place on its host,
  // for the keys of one host that one transaction put share a revision (those of two hosts
  // never do).
  struct LinePlace {
    int64_t create = 0;
    uint64_t place = 0;
    bool operator<(const LinePlace& o) const { return create != o.create ? create < o.create : place < o.place; }
  };
  // The lines, by event and task, each in its order.
  std::map<std::pair<std::string, std::string>, std::map<LinePlace, InLine>> lines_;
  std::map<std::string, std::pair<std::pair<std::string, std::string>, LinePlace>> waiter_keys_;
  Last last_;
};

}  // namespace veq
