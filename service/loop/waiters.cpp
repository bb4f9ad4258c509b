#include "loop/waiters.h"

#include <unordered_set>

namespace veq {

void Waiters::add(Waiter w) {
  w.order = next_order_++;
  by_event_[w.event].insert(w.order);
  by_fd_[w.fd] = w.order;
  if (w.deadline_ms != Waiter::kNoDeadline) by_deadline_.insert({w.deadline_ms, w.order});
  by_order_.emplace(w.order, std::move(w));
}

Waiter Waiters::take(uint64_t order) {
  auto it = by_order_.find(order);
  Waiter w = std::move(it->second);
  by_order_.erase(it);
  auto ev = by_event_.find(w.event);
  ev->second.erase(order);
  if (ev->second.empty()) by_event_.erase(ev);
  by_fd_.erase(w.fd);
  if (w.deadline_ms != Waiter::kNoDeadline) by_deadline_.erase({w.deadline_ms, order});
  return w;
}

std::vector<Waiter> Waiters::woken_by(std::string_view event) {
  std::vector<Waiter> out;
  auto ev = by_event_.find(std::string(event));
  if (ev == by_event_.end()) return out;
  std::vector<uint64_t> chosen;
  std::unordered_set<std::string_view> consumed;  // tasks whose one consuming waiter woke
  for (uint64_t order : ev->second) {
    const Waiter& w = by_order_.at(order);
    if (w.peek || consumed.insert(w.task).second) chosen.push_back(order);
  }
  out.reserve(chosen.size());
  for (uint64_t order : chosen) out.push_back(take(order));
  return out;
}

bool Waiters::remove(int fd) {
  auto it = by_fd_.find(fd);
  if (it == by_fd_.end()) return false;
  take(it->second);
  return true;
}

std::vector<Waiter> Waiters::expired(long long now_ms) {
  std::vector<Waiter> out;
  while (!by_deadline_.empty() && by_deadline_.begin()->first <= now_ms)
    out.push_back(take(by_deadline_.begin()->second));
  return out;
}

long long Waiters::next_deadline() const {
  return by_deadline_.empty() ? Waiter::kNoDeadline : by_deadline_.begin()->first;
}

std::vector<Waiter> Waiters::take_all() {
  std::vector<Waiter> out;
  while (!by_order_.empty()) out.push_back(take(by_order_.begin()->first));
  return out;
}

}  // namespace veq
