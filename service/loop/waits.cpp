#include "loop/waits.h"

#include <errno.h>
#include <poll.h>

#include <algorithm>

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

Waiter waiter_of(const wire::Request& req, int fd, const Peer& peer, long long since_ms, long long deadline_ms) {
  uint32_t max_age = 0;
  (void)wire::max_age_of(req, &max_age);  // read by the handler already
  auto flags = static_cast<uint16_t>(req.action);
  Waiter w{fd,       peer,       std::string(name_of(req.first)), wait_events(req), (flags & wire::kWaitPeek) != 0,
           since_ms, deadline_ms};
  w.max_age_ms = int64_t{max_age} * 1000;
  w.several = req.op == wire::kWaitEvents;
  w.all = w.several && (flags & wire::kWaitAll) != 0;
  w.hold = w.several && (flags & wire::kWaitHold) != 0;
  w.info = w.hold && (flags & wire::kWaitInfo) != 0;
  return w;
}

bool Waits::begin(Waiter w) {
  if (waiting_.full()) return false;
  // One put back keeps its place in the line, which never saw it leave.
  bool again = w.order != 0;
  const Waiter& in = waiting_.add(std::move(w));
  if (in_line(in) && line_ != nullptr && !again)
    for (size_t i = 0; i < in.events.size(); ++i) line_->begins(in.place(i), in.task, in.events[i], in.peer, !in.hold);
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

bool Waits::pending_for(RequestContext& ctx, const Waiter& w, std::string_view event) {
  bool pending = false;
  std::string err;
  return pending_now(ctx, w.task, event, w.max_age_ms, &pending, &err) && pending;
}

void Waits::wake(RequestContext& ctx, std::string_view event, bool posted, std::vector<Woken>& out) {
  // What each waiter takes: the event, or with all, every one of its events.
  auto takes = [&](const Waiter& w) {
    return w.all ? static_cast<uint16_t>((1u << w.events.size()) - 1) : w.bit(event);
  };
  auto may = [&](const Waiter& w) {
    // Held for another wait of the task: not pending, whatever this group posted.
    if (posted && held_for(ctx, w.task, event)) return false;
    if (!posted && !pending_for(ctx, w, event)) return false;
    uint16_t taking = takes(w);
    for (size_t i = 0; i < w.events.size(); ++i)
      if ((taking & 1u << i) != 0 && w.events[i] != event && !pending_for(ctx, w, w.events[i])) return false;
    if (w.peek) return true;
    // Only the first in the line of every host may take the post; one already gone is
    // passed over (its hanging up is read later), and the post goes to the next in line.
    if (line_ != nullptr)
      for (size_t i = 0; i < w.events.size(); ++i)
        if ((taking & 1u << i) != 0 && !line_->first(in_line(w) ? w.place(i) : 0, w.task, w.events[i])) return false;
    return !client_gone(w.fd);
  };
  for (Waiter& w : waiting_.woken_by(event, may)) {
    uint16_t taking = takes(w);
    if (w.hold) {
      // Held, not consumed: the job it runs decides.
      int code = kOk;
      int64_t most = 0;
      size_t first = ctx.changes.size();
      for (size_t i = 0; i < w.events.size() && code == kOk; ++i) {
        if ((taking & 1u << i) == 0) continue;
        bool pending = false;
        Engine::Post post;
        std::string err;
        if (!pending_now(ctx, w.task, w.events[i], w.max_age_ms, &pending, &err, &post) || !pending) {
          code = kStore;
          break;
        }
        int64_t n = take_held(ctx, w.task, w.events[i], w.peer, post, &err, in_line(w) ? w.place(i) : 0);
        code = n < 0 ? kStore : kOk;
        most = std::max(most, n);
      }
      size_t made = ctx.changes.size() - first;
      if (w.all && code == kOk) together(ctx, first);
      woken_.emplace(w.fd, false);
      woken_orders_.insert(w.order);
      // Its holds are lost as a consume is, where the engine may lose them.
      Woken k{std::move(w), code, made > 0 ? ctx.changes[first].seq : 0};
      k.consumes = made;
      k.taken = hold_flags(taking, most);
      k.holding = std::move(ctx.holding);
      ctx.holding.clear();
      out.push_back(std::move(k));
      continue;
    }
    int code = kOk;
    int64_t seq = 0;
    size_t consumes = 0, first = ctx.changes.size();
    for (size_t i = 0; i < w.events.size() && !w.peek && code == kOk; ++i) {
      if ((taking & 1u << i) == 0) continue;
      code = consume(ctx, w.task, w.events[i], w.peer, in_line(w) ? w.place(i) : 0);
      if (code != kOk) break;
      if (consumes++ == 0) seq = ctx.changes.back().seq;
    }
    if (w.all && code == kOk) together(ctx, first);
    woken_.emplace(w.fd, false);
    woken_orders_.insert(w.order);
    Woken k{std::move(w), code, seq};
    k.taken = taking;
    k.consumes = consumes;
    out.push_back(std::move(k));
  }
}

void Waits::take_hands(RequestContext& ctx, std::vector<Woken>& out) {
  std::vector<Engine::Hand> later;
  for (Engine::Hand& h : hands_) {
    uint64_t order = h.place / Waiter::kPlaces;
    size_t i = h.place % Waiter::kPlaces;
    const Waiter* w = waiting_.find(order);
    if (w == nullptr) {
      if (woken_orders_.count(order) != 0)
        later.push_back(std::move(h));  // its group decides whether it waits again
      else if (line_ != nullptr)
        line_->decline(h);
      continue;
    }
    if (!in_line(*w) || w->hold != (h.count > 0) || i >= w->events.size() || w->events[i] != h.event ||
        w->task != h.task || (w->hold && !holds_now(ctx, *w, h)) || client_gone(w->fd)) {
      // One gone is passed over: its hanging up is read later, and the post is the next's.
      if (line_ != nullptr) line_->decline(h);
      continue;
    }
    Waiter taken = waiting_.take(order);
    bool hold = taken.hold;
    int code = kOk;
    int64_t seq = 0, deliveries = 0;
    if (hold) {
      deliveries = take_handed(ctx, h, taken.peer);
      seq = ctx.changes.back().seq;
    } else if ((code = consume(ctx, h.task, h.event, taken.peer, h.place)) == kOk) {
      ctx.changes.back().hand = h.rev;
      seq = ctx.changes.back().seq;
    }
    woken_.emplace(taken.fd, false);
    woken_orders_.insert(order);
    Woken k{std::move(taken), code, seq};
    k.taken = hold ? hold_flags(k.w.bit(h.event), deliveries) : k.w.bit(h.event);
    k.consumes = seq != 0 ? 1 : 0;
    if (hold) {
      k.holding = std::move(ctx.holding);
      ctx.holding.clear();
    }
    out.push_back(std::move(k));
  }
  hands_.swap(later);
}

bool Waits::holds_now(RequestContext& ctx, const Waiter& w, const Engine::Hand& h) {
  // As the holder would take the post itself: not kept from its task by a failed run's
  // delay, and not older than it asks for.
  int64_t until = 0;
  std::string err;
  if (!ctx.engine.retry_until(w.task, h.event, &until, &err) || until > ctx.now_ms) return false;
  return w.max_age_ms == 0 || h.ms == 0 || ctx.now_ms - h.ms <= w.max_age_ms;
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
  woken_orders_.erase(k.w.order);
  if (!k.holding.empty()) {
    // Kept only while its client is there to run the job.
    bool keep = !gone && k.then == Woken::Then::kAnswer && k.code == kOk;
    conns_.held(k.w, std::move(k.holding), k.taken, keep ? nullptr : gone ? "closed" : "refused");
    if (keep) {
      leave_line(k.w);
      return false;
    }
  }
  if (gone) {
    // One that hung up is closed: what it took stays taken, as for any answer it misses.
    end(k.w, std::nullopt);
    return false;
  }
  if (k.then == Woken::Then::kAnswer) {
    end(k.w, k.code, k.code == kOk && k.w.several ? k.taken : 0);
    return false;
  }
  int fd = k.w.fd;
  waiting_.add(std::move(k.w));
  watch(fd);
  return k.seq != 0;
}

void Waits::end_all(std::optional<int> code) {
  for (const Waiter& w : waiting_.take_all()) code ? conns_.answer_waiter(w.fd, *code, 0) : conns_.drop(w.fd);
}

void Waits::leave_line(const Waiter& w) {
  if (in_line(w) && line_ != nullptr)
    for (size_t i = 0; i < w.events.size(); ++i) line_->ends(w.place(i));
}

void Waits::end(const Waiter& w, std::optional<int> code, uint16_t flags) {
  leave_line(w);
  if (code)
    conns_.answer_waiter(w.fd, *code, flags);
  else
    conns_.drop(w.fd);
}

}  // namespace veq
