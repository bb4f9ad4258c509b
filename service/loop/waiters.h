// Connections waiting for an event to be pending for their task (wait requests).
//
// A waiter costs the service nothing while it waits: no timer and no polling. The loop
// wakes it when a post names its event, when the earliest deadline of all passes, or when
// its connection hangs up.
#pragma once

#include <cstdint>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/peer.h"

namespace veq {

struct Waiter {
  int fd;
  Peer peer;
  std::string task;
  std::vector<std::string> events;  // distinct; one but for a wait on several
  bool peek;
  long long since_ms;      // Unix time it began, for the status
  long long deadline_ms;   // monotonic; kNoDeadline when it waits without limit
  uint64_t order = 0;      // set by Waiters::add: the order in which waiters began
  int64_t max_age_ms = 0;  // a post older than this does not wake it (0: any post)
  bool all = false;        // waits until every one of events is pending, and takes them together
  bool several = false;    // a wait on several events: its answer says which it took
  bool hold = false;       // holds what it takes, for a job run before it is consumed
  bool info = false;       // a hold whose reply carries its info block (a keeper of the job)

  static constexpr long long kNoDeadline = -1;
  // The waiter's place in the line of its task and each of its events (a shared engine's
  // line knows one place by one number).
  static constexpr uint64_t kPlaces = 8;
  uint64_t place(size_t i) const { return order * kPlaces + i; }
  // The bit of events[i], as a reply's flags give it; 0 when it is not one of them.
  uint16_t bit(std::string_view event) const {
    for (size_t i = 0; i < events.size(); ++i)
      if (events[i] == event) return static_cast<uint16_t>(1u << i);
    return 0;
  }
};

class Waiters {
 public:
  explicit Waiters(size_t bound) : bound_(bound) {}

  bool full() const { return by_order_.size() >= bound_; }
  size_t size() const { return by_order_.size(); }
  bool has(int fd) const { return by_fd_.count(fd) != 0; }
  // Whether any waiter waits on event (one of several among them).
  bool waits_on(std::string_view event) const {
    auto ev = by_event_.find(std::string(event));
    return ev != by_event_.end() && !ev->second.empty();
  }

  // Adds w, numbered anew, or by w.order when it has one (a waiter put back in its place);
  // returns it as kept.
  const Waiter& add(Waiter w);

  // Takes out the waiters that a post of event wakes, in the order they began: of the ones
  // that may(waiter) lets go, the first consuming waiter of each task, and every peeking
  // one. (Where other hosts share the line, its order decides who is first, and may() says;
  // it says too whether a waiter on several events has what it waits for.)
  template <typename May>
  std::vector<Waiter> woken_by(std::string_view event, May&& may) {
    std::vector<Waiter> out;
    auto ev = by_event_.find(std::string(event));
    if (ev == by_event_.end()) return out;
    std::vector<uint64_t> chosen;
    std::unordered_set<std::string_view> taken;  // tasks whose one consuming waiter was chosen
    for (uint64_t order : ev->second) {
      const Waiter& w = by_order_.at(order);
      if (!w.peek && taken.count(w.task) != 0) continue;
      if (!may(w)) continue;
      if (!w.peek) taken.insert(w.task);
      chosen.push_back(order);
    }
    out.reserve(chosen.size());
    for (uint64_t order : chosen) out.push_back(extract(order));
    return out;
  }
  std::vector<Waiter> woken_by(std::string_view event) {
    return woken_by(event, [](const Waiter&) { return true; });
  }

  // The waiter numbered order, or null.
  const Waiter* find(uint64_t order) const {
    auto it = by_order_.find(order);
    return it == by_order_.end() ? nullptr : &it->second;
  }
  // Takes it out (it was there).
  Waiter take(uint64_t order) { return extract(order); }

  // Takes out the waiter on fd (its client hung up); false when there is none.
  bool remove(int fd, Waiter* out = nullptr);

  // Takes out the waiters whose deadline is at or before now_ms.
  std::vector<Waiter> expired(long long now_ms);

  // The earliest deadline, or Waiter::kNoDeadline.
  long long next_deadline() const;

  // Takes out every waiter (the service is stopping).
  std::vector<Waiter> take_all();

  // The waiters that began after the one numbered order (0: all), in the order they began,
  // while fn returns true. Returns whether any is left after the last fn was given.
  template <typename F>
  bool each_after(uint64_t order, F&& fn) const {
    for (auto it = by_order_.upper_bound(order); it != by_order_.end(); ++it)
      if (!fn(it->second)) return std::next(it) != by_order_.end();
    return false;
  }

 private:
  Waiter extract(uint64_t order);

  size_t bound_;
  uint64_t next_order_ = 1;
  std::map<uint64_t, Waiter> by_order_;
  std::unordered_map<std::string, std::set<uint64_t>> by_event_;
  std::unordered_map<int, uint64_t> by_fd_;
  std::set<std::pair<long long, uint64_t>> by_deadline_;
};

}  // namespace veq
