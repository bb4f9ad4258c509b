/*
 * Keeps each waiter in one owning table, by order, with indexes by event, descriptor and deadline
 * that hold only its order number. Adding fills them together, and every removal goes through
 * extract(), which clears them together.
 */
#include "loop/waiters.h"

namespace veq {

const Waiter& Waiters::add(Waiter w) {
  // A nonzero order is kept, so a waiter put back keeps its number.
  if (w.order == 0) w.order = next_order_++;
  uint64_t order = w.order;
  for (const std::string& e : w.events) by_event_[e].insert(w.order);
  by_fd_[w.fd] = w.order;
  if (w.deadline_ms != Waiter::kNoDeadline) by_deadline_.insert({w.deadline_ms, w.order});
  return by_order_.emplace(order, std::move(w)).first->second;
}

// The order must be present: the lookup is not checked.
Waiter Waiters::extract(uint64_t order) {
  auto it = by_order_.find(order);
  Waiter w = std::move(it->second);
  by_order_.erase(it);
  for (const std::string& e : w.events) {
    auto ev = by_event_.find(e);
    // An event listed twice was indexed once, so its second pass may find the entry gone.
    if (ev == by_event_.end()) continue;
    ev->second.erase(order);
    if (ev->second.empty()) by_event_.erase(ev);
  }
  by_fd_.erase(w.fd);
  if (w.deadline_ms != Waiter::kNoDeadline) by_deadline_.erase({w.deadline_ms, order});
  return w;
}

bool Waiters::remove(int fd, Waiter* out) {
  auto it = by_fd_.find(fd);
  if (it == by_fd_.end()) return false;
  Waiter w = extract(it->second);
  if (out != nullptr) *out = std::move(w);
  return true;
}

std::vector<Waiter> Waiters::expired(long long now_ms) {
  std::vector<Waiter> out;
  // Inclusive: a deadline of 500 expires at now_ms 500.
  while (!by_deadline_.empty() && by_deadline_.begin()->first <= now_ms)
    out.push_back(extract(by_deadline_.begin()->second));
  return out;
}

long long Waiters::next_deadline() const {
  return by_deadline_.empty() ? Waiter::kNoDeadline : by_deadline_.begin()->first;
}

std::vector<Waiter> Waiters::take_all() {
  std::vector<Waiter> out;
  while (!by_order_.empty()) out.push_back(extract(by_order_.begin()->first));
  return out;
}

}  // namespace veq
