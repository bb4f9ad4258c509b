#include "loop/outgoing.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "base/clock.h"
#include "base/status_lines.h"
#include "loop/intake.h"
#include "veq_codes.h"

namespace veq {

void Outgoing::begin_status(int fd, const wire::Request& req) {
  if (out_.size() + asked_.size() >= options_.max_readers) {
    answered_.count(wire::kStatus, kBusy);
    reply_and_close(fd, kBusy);
    return;
  }
  StatusFilter filter;
  if ((req.action & wire::kStatusTask) != 0) filter.task = std::string(name_of(req.first));
  if ((req.action & wire::kStatusEvent) != 0) filter.event = std::string(name_of(req.second));
  uint64_t ticket = next_ticket_++;
  asked_.emplace(ticket, Asked{fd, filter});
  // Its hanging up is noticed while the engine makes the listing ready.
  engine_.status(ticket, filter);
}

void Outgoing::status_ready(uint64_t ticket, std::unique_ptr<StatusSource> source, int code) {
  auto it = asked_.find(ticket);
  if (it == asked_.end()) return;
  Asked asked = std::move(it->second);
  asked_.erase(it);
  answered_.count(wire::kStatus, source == nullptr ? code : kOk);
  if (source == nullptr) {
    reply_and_close(asked.fd, code);
    return;
  }
  // The reply frame, then the service's own part, then the engine's listing, then the
  // waiters (doc/protocol.md), each made as the reader takes what came before.
  Out out{std::string(wire::kReplySize, '\0'), 0, 0, std::move(source), 0, std::move(asked.filter), 0, false};
  wire::encode_reply(kOk, reinterpret_cast<uint8_t*>(out.data.data()));
  std::string& d = out.data;
  status_line::pid(d, getpid());
  status_line::socket(d, options_.socket);
  status_line::data(d, options_.data);
  status_line::started(d, started_ms_);
  answered_.each([&](const char* kind, int c, uint64_t n) { status_line::answered(d, kind, c, n); });
  start_out(asked.fd, std::move(out));
}

void Outgoing::start(int fd, std::string data) {
  start_out(fd, Out{std::move(data), 0, 0, nullptr, 0, {}, 0, true});
}

void Outgoing::start_out(int fd, Out out) {
  long long now = monotonic_ms();
  out.deadline_ms = now + options_.deadline_ms;
  if (out.source != nullptr) out.whole_at_ms = now + options_.snapshot_ms;
  out_.emplace(fd, std::move(out));
  send_more(fd);
  auto it = out_.find(fd);
  if (it == out_.end() || poller_.watch(fd, EPOLLOUT | EPOLLRDHUP)) return;
  out_.erase(it);
  close(fd);
}

bool Outgoing::refill(Out& out) {
  out.data.clear();
  out.sent = 0;
  if (out.source != nullptr) {
    std::string err;
    int r = out.source->fill(out.data, options_.budget, &err);
    if (r < 0) {
      // The reader sees the answer cut short (no end line).
      report_("a status was cut short: " + err);
      out.source.reset();
      out.waiters_done = true;
      return !out.data.empty();
    }
    if (r == 0) out.source.reset();
    if (!out.data.empty()) return true;
  }
  if (!out.waiters_done) {
    // Waiters are listed from where the last part ended, in the order they began: one that
    // began meanwhile is listed too, one that ended is not.
    const StatusFilter& f = out.filter;
    bool more = waits_.each_after(out.waiter_after, [&](const Waiter& w) {
      out.waiter_after = w.order;
      if ((f.task && *f.task != w.task) || (f.event && w.bit(*f.event) == 0)) return true;
      status_line::waiter(out.data, w.task, w.events[0], w.peek ? "peek" : w.hold ? "hold" : "consume", w.since_ms);
      for (size_t i = 1; i < w.events.size(); ++i) status_line::also(out.data, w.events[i], w.all);
      return out.data.size() < options_.budget;
    });
    if (!more) {
      // Then the holds: few, each a job running.
      holds_.list(out.data, f);
      status_line::end(out.data);
      out.waiters_done = true;
    }
    return true;
  }
  return false;
}

void Outgoing::send_more(int fd) {
  auto it = out_.find(fd);
  Out& out = it->second;
  // At most one part made per turn of the loop: a reader that takes everything at once
  // must not keep the loop from everyone else for the length of a long answer.
  bool made = false;
  for (;;) {
    if (out.sent == out.data.size()) {
      if (made) {
        // Still watched for room: the next turn goes on, and the reader took its part.
        out.deadline_ms = monotonic_ms() + options_.deadline_ms;
        return;
      }
      if (!refill(out)) break;
      made = true;
    }
    ssize_t n = send(fd, out.data.data() + out.sent, out.data.size() - out.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      out.sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The reader has this long for each part it takes, however long the whole.
      out.deadline_ms = monotonic_ms() + options_.deadline_ms;
      return;
    }
    break;  // the reader went away
  }
  out_.erase(it);
  close(fd);
}

void Outgoing::expire(long long now) {
  for (auto it = out_.begin(); it != out_.end();) {
    Out& out = it->second;
    if (out.deadline_ms <= now) {
      close(it->first);
      it = out_.erase(it);
      continue;
    }
    // A slow reader: the rest of its listing now, so that the engine's view is let go.
    if (out.source != nullptr && out.whole_at_ms <= now) {
      std::string err;
      if (out.source->fill(out.data, SIZE_MAX, &err) < 0) {
        report_("a status was cut short: " + err);
        out.waiters_done = true;
      }
      out.source.reset();
    }
    ++it;
  }
}

long long Outgoing::next_deadline() const {
  long long next = -1;
  for (const auto& [fd, out] : out_) {
    if (next < 0 || out.deadline_ms < next) next = out.deadline_ms;
    if (out.source != nullptr && out.whole_at_ms < next) next = out.whole_at_ms;
  }
  return next;
}

void Outgoing::stop() {
  for (auto& [fd, out] : out_) close(fd);
  out_.clear();
  for (auto& [ticket, s] : asked_) reply_and_close(s.fd, kStopping);
  asked_.clear();
}

void Outgoing::close_all() {
  for (auto& [fd, out] : out_) close(fd);
  out_.clear();
  for (auto& [ticket, s] : asked_) close(s.fd);
  asked_.clear();
}

}  // namespace veq
