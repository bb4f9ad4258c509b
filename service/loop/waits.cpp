#include "loop/waits.h"

#include <errno.h>
#include <poll.h>

#include "veq_codes.h"

namespace veq {

bool client_gone(int fd) {
  pollfd p = {fd, POLLRDHUP, 0};
  int n;
  do {
    n = poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool Waits::begin(Waiter w) {
  if (waiting_.full()) return false;
  // One put back keeps its place in the line, which never saw it leave.
  bool again = w.order != 0;
  const Waiter& in = waiting_.add(std::move(w));
  if (!in.peek && line_ != nullptr && !again) line_->begins(in.order, in.task, in.event);
  return true;
}

void Waits::watch(int fd) {
  if (!waiting_.has(fd) || conns_.keep_waiting(fd)) return;
  Waiter w;
  waiting_.remove(fd, &w);
  end(w, kBusy);
}

bool Waits::hung_up(int fd) {
  if (Waiter w; waiting_.remove(fd, &w)) {
    // It consumed nothing and is forgotten.
    end(w, std::nullopt);
    return true;
  }
  auto it = woken_.find(fd);
  if (it == woken_.end()) return false;
  // Its answer waits for its group: it is closed then.
  conns_.unwatch(fd);
  it->second = true;
  return true;
}

void Waits::expire(long long now_ms) {
  for (const Waiter& w : waiting_.expired(now_ms)) end(w, kTimedOut);
  for (auto it = recheck_.begin(); it != recheck_.end();) {
    if (it->first > now_ms) {
      ++it;
      continue;
    }
    changed(it->second);
    it = recheck_.erase(it);
  }
}

long long Waits::next_deadline() const {
  long long next = waiting_.next_deadline();
  for (const auto& [when, event] : recheck_)
    if (next == Waiter::kNoDeadline || when < next) next = when;
  return next;
}

void Waits::changed(const std::string& event) {
  for (const std::string& e : changed_)
    if (e == event) return;
  changed_.push_back(event);
}

void Waits::wake(RequestContext& ctx, std::string_view event, bool posted, std::vector<Woken>& out) {
  auto may = [&](const Waiter& w) {
    if (!posted) {
      bool pending = false;
      std::string err;
      if (!pending_now(ctx, w.task, event, w.max_age_ms, &pending, &err) || !pending) return false;
    }
    if (w.peek) return true;
    // Only the first in the line of every host may take the post; one already gone is
    // passed over (its hanging up is read later), and the post goes to the next in line.
    return (line_ == nullptr || line_->first(w.order, w.task, w.event)) && !client_gone(w.fd);
  };
  for (Waiter& w : waiting_.woken_by(event, may)) {
    int code = w.peek ? kOk : consume(ctx, w.task, w.event, w.peer, w.order);
    int64_t seq = !w.peek && code == kOk ? ctx.changes.back().seq : 0;
    woken_.emplace(w.fd, false);
    out.push_back({std::move(w), code, seq});
  }
}

void Waits::wake_changed(RequestContext& ctx, std::vector<Woken>& out) {
  if (changed_.empty()) return;
  std::vector<std::string> events;
  events.swap(changed_);
  for (const std::string& event : events) wake(ctx, event, false, out);
}

bool Waits::settle(Woken& k) {
  auto it = woken_.find(k.w.fd);
  bool gone = it != woken_.end() && it->second;
  if (it != woken_.end()) woken_.erase(it);
  if (gone) {
    // One that hung up is closed: what it took stays taken, as for any answer it misses.
    end(k.w, std::nullopt);
    return false;
  }
  if (k.then == Woken::Then::kAnswer) {
    end(k.w, k.code);
    return false;
  }
  int fd = k.w.fd;
  waiting_.add(std::move(k.w));
  watch(fd);
  return k.seq != 0;
}

void Waits::end_all(std::optional<int> code) {
  for (const Waiter& w : waiting_.take_all()) code ? conns_.answer_waiter(w.fd, *code) : conns_.drop(w.fd);
}

void Waits::end(const Waiter& w, std::optional<int> code) {
  if (!w.peek && line_ != nullptr) line_->ends(w.order);
  if (code)
    conns_.answer_waiter(w.fd, *code);
  else
    conns_.drop(w.fd);
}

}  // namespace veq
