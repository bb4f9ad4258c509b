#include "loop/outgoing.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "base/status_lines.h"
#include "loop/intake.h"
#include "loop/scoped_listing.h"
#include "veq_codes.h"

namespace veq {

namespace {

// At most this much of a file sent to one reader per turn of the loop: a reader that takes
// everything at once must not keep the loop from everyone else for the length of a long answer.
constexpr size_t kFilePart = 256 * 1024;

constexpr uint32_t kRoomFor = EPOLLOUT | EPOLLRDHUP;  // it has room for more: send it
constexpr uint32_t kAwaitingFile = EPOLLRDHUP;        // the listing's file has nothing more yet

}  // namespace

bool Outgoing::start(long long started_unix_ms, std::string* err) {
  started_ms_ = started_unix_ms;
  return snapshots_.start(err);
}

void Outgoing::begin_status(int fd, const wire::Request& req, std::shared_ptr<const Scope> scope) {
  if (out_.size() + asked_.size() >= options_.max_readers) {
    answered_.count(wire::kStatus, kBusy);
    reply_and_close(fd, kBusy);
    return;
  }
  StatusFilter filter;
  if ((req.action & wire::kStatusTask) != 0) filter.task = std::string(name_of(req.first));
  if ((req.action & wire::kStatusEvent) != 0) filter.event = std::string(name_of(req.second));
  filter.scope = std::move(scope);
  uint64_t ticket = next_ticket_++;
  asked_.emplace(ticket, Asked{fd, filter});
  // Its hanging up is noticed once it is a reader.
  engine_.status(ticket, filter);
}

void Outgoing::status_ready(uint64_t ticket, std::unique_ptr<StatusSource> source, int code) {
  auto it = asked_.find(ticket);
  if (it == asked_.end()) return;
  Asked asked = std::move(it->second);
  asked_.erase(it);
  Out out;
  if (source != nullptr) {
    if (asked.filter.scope) source = scoped_listing(std::move(source), asked.filter.scope);
    std::string err;
    bool joined = false;
    int file = -1;
    out.snapshot = snapshots_.take(std::move(source), asked.filter, &joined, &file, &err);
    if (out.snapshot == 0) {
      report_(err);
      code = kStore;
    } else if (!joined) {
      files_.emplace(out.snapshot, File{file, 0, false, {}, 0});
    }
  }
  answered_.count(wire::kStatus, out.snapshot == 0 ? code : kOk);
  if (out.snapshot == 0) {
    reply_and_close(asked.fd, code);
    return;
  }
  ++files_.at(out.snapshot).readers;
  // The reply frame, then the service's own part, then the engine's listing, then the
  // waiters and holds (doc/protocol.md).
  out.data.assign(wire::kReplySize, '\0');
  wire::encode_reply(kOk, reinterpret_cast<uint8_t*>(out.data.data()));
  std::string& d = out.data;
  status_line::pid(d, getpid());
  status_line::socket(d, options_.socket);
  status_line::data(d, options_.data);
  status_line::started(d, started_ms_);
  answered_.each([&](const char* kind, int c, uint64_t n) { status_line::answered(d, kind, c, n); });
  status_line::given_up(d, holds_.given_up());
  if (access_.rules) {
    status_line::access(d, access_.rules->path(), access_.rules->size());
    for (uint16_t op = 0; op <= wire::kLastOp; ++op)
      if (access_.refused[op] != 0) status_line::access_refused(d, request_kind(op).name, access_.refused[op]);
  }
  out.filter = std::move(asked.filter);
  out.waiters_done = false;
  start_out(asked.fd, std::move(out));
}

void Outgoing::start(int fd, std::string data) {
  Out out;
  out.data = std::move(data);
  start_out(fd, std::move(out));
}

void Outgoing::start_out(int fd, Out out) {
  out_.emplace(fd, std::move(out));
  send_more(fd);
}

bool Outgoing::watch(int fd, Out& out, uint32_t events) {
  if (out.watching == events) return true;
  if (!poller_.watch(fd, events)) return false;
  out.watching = events;
  return true;
}

void Outgoing::ready(int fd, uint32_t events) {
  // A reader that hangs up, or shuts its side, is gone: nothing it is sent would be read.
  if ((events & (EPOLLHUP | EPOLLERR | EPOLLRDHUP)) != 0) {
    end(fd);
    return;
  }
  send_more(fd);
}

void Outgoing::progressed() {
  for (const Snapshots::Progress& p : snapshots_.progress()) {
    auto f = files_.find(p.id);
    if (f == files_.end()) continue;
    f->second.written = std::max(f->second.written, p.written);
    f->second.done = p.done;
    f->second.err = p.err;
  }
  // Readers waiting for more of a file are sent it; others are watched for room already.
  std::vector<int> waiting;
  for (const auto& [fd, out] : out_)
    if (out.snapshot != 0 && out.watching == kAwaitingFile) waiting.push_back(fd);
  for (int fd : waiting) send_more(fd);
}

bool Outgoing::refill(Out& out) {
  out.data.clear();
  out.sent = 0;
  if (out.waiters_done) return false;
  // Waiters are listed from where the last part ended, in the order they began: one that
  // began meanwhile is listed too, one that ended is not.
  const StatusFilter& f = out.filter;
  bool more = waits_.each_after(out.waiter_after, [&](const Waiter& w) {
    out.waiter_after = w.order;
    if ((f.task && *f.task != w.task) || (f.event && w.bit(*f.event) == 0)) return true;
    // A waiter is shown where its task and every one of its events are.
    if (f.scope && (!f.scope->shows_task(w.task) || !std::all_of(w.events.begin(), w.events.end(), [&](const auto& e) {
          return f.scope->shows_event(e);
        })))
      return true;
    status_line::waiter(out.data, w.task, w.events[0], w.peek ? "peek" : w.hold ? "hold" : "consume", w.since_ms);
    for (size_t i = 1; i < w.events.size(); ++i) status_line::also(out.data, w.events[i], w.all);
    return out.data.size() < options_.budget;
  });
  if (!more) {
    // Then the holds: few, each a job running.
    holds_.list(out.data, f);
    engine_.other_holds(out.data, f);
    status_line::end(out.data);
    out.waiters_done = true;
  }
  return true;
}

void Outgoing::send_more(int fd) {
  auto it = out_.find(fd);
  if (it == out_.end()) return;
  Out& out = it->second;
  // At most one part per turn of the loop, of memory or of the file.
  bool made = false;
  for (;;) {
    if (out.sent < out.data.size()) {
      ssize_t n = send(fd, out.data.data() + out.sent, out.data.size() - out.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        out.sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!watch(fd, out, kRoomFor)) end(fd);
        return;
      }
      break;  // the reader went away
    }
    if (out.snapshot != 0) {
      File& f = files_.at(out.snapshot);
      if (out.offset < f.written) {
        if (made) {
          if (!watch(fd, out, kRoomFor)) end(fd);
          return;
        }
        size_t want = std::min(kFilePart, static_cast<size_t>(f.written - out.offset));
        ssize_t n = sendfile(fd, f.fd, &out.offset, want);
        if (n > 0) {
          made = true;
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          if (!watch(fd, out, kRoomFor)) end(fd);
          return;
        }
        if (n < 0) report_(std::string("a status was cut short: ") + strerror(errno));
        break;  // the reader went away, or the file cannot be read
      }
      if (!f.done) {
        // The rest is still being written: its progress sends it.
        if (!watch(fd, out, kAwaitingFile)) end(fd);
        return;
      }
      if (!f.err.empty()) {
        // The reader sees the answer cut short (no end line).
        report_("a status was cut short: " + f.err);
        break;
      }
      leave(out);
      continue;
    }
    if (made) {
      if (!watch(fd, out, kRoomFor)) end(fd);
      return;
    }
    if (!refill(out)) break;  // all sent
    made = true;
  }
  end(fd);
}

void Outgoing::leave(Out& out) {
  if (out.snapshot == 0) return;
  auto f = files_.find(out.snapshot);
  if (f != files_.end() && --f->second.readers == 0) {
    if (!f->second.done) snapshots_.drop(out.snapshot);
    close(f->second.fd);
    files_.erase(f);
  }
  out.snapshot = 0;
}

void Outgoing::end(int fd) {
  auto it = out_.find(fd);
  if (it == out_.end()) return;
  leave(it->second);
  out_.erase(it);
  close(fd);
}

void Outgoing::stop() {
  while (!out_.empty()) end(out_.begin()->first);
  for (auto& [ticket, s] : asked_) reply_and_close(s.fd, kStopping);
  asked_.clear();
  snapshots_.stop();
}

void Outgoing::close_all() {
  while (!out_.empty()) end(out_.begin()->first);
  for (auto& [ticket, s] : asked_) close(s.fd);
  asked_.clear();
  snapshots_.stop();
}

}  // namespace veq
