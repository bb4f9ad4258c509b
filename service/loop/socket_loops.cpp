// Contents: the loop's own state (Loop); start, listen and stop from the server's thread;
// take (the hand-off of whole requests) and answer/flush (the plain answers back); a loop's
// turn (run), its accepting, reading, handing on, refusing and deadlines.

#include "loop/socket_loops.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <system_error>
#include <unordered_map>

#include "base/clock.h"
#include "log/log.h"
#include "veq_codes.h"

namespace veq {

namespace {

constexpr int kAcceptsPerRound = 64;      // keeps a flood of connections from starving reads
constexpr uint64_t kListenerTag = ~0ULL;  // the epoll data of the listener and the wake fd
constexpr uint64_t kWakeTag = ~0ULL - 1;

void wake(int fd) {
  uint64_t one = 1;
  // Fails only when the counter is full, and then a wake is already due.
  while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void drain(int fd) {
  uint64_t n;
  while (read(fd, &n, sizeof n) < 0 && errno == EINTR) {
  }
}

}  // namespace

// A connection whose request is not whole yet.
struct SocketLoops::Conn {
  uint64_t id;  // tells a later connection on the same descriptor apart
  bool watched = false;
  Intake in;
};

struct SocketLoops::Loop {
  struct Deadline {
    long long when_ms;
    int fd;
    uint64_t id;
  };
  int epoll_fd = -1;
  int wake_fd = -1;
  std::thread thread;
  Mutex mu;
  std::vector<Answer> answers GUARDED_BY(mu);
  bool stopping GUARDED_BY(mu) = false;
  std::optional<int> stop_code GUARDED_BY(mu);
  std::vector<Answer> queued;  // the server's, until flush()
  // The loop's own.
  std::unordered_map<int, Conn> conns;  // those kept for more bytes
  uint64_t next_id = 1;
  std::deque<Deadline> deadlines;
  std::string entries;
  std::vector<int> refused;
  bool accepting = true;
  bool lone = true;
  long long resume_at_ms = 0;

  ~Loop() {
    if (epoll_fd >= 0) close(epoll_fd);
    if (wake_fd >= 0) close(wake_fd);
  }
};

SocketLoops::SocketLoops(Listener& listener, const Access& access, int request_deadline_ms, size_t max_connections,
                         ReadingShares& shares)
    : listener_(listener),
      access_(access),
      request_deadline_ms_(request_deadline_ms),
      max_connections_(max_connections),
      shares_(shares) {}

SocketLoops::~SocketLoops() {
  if (running()) {
    Handed rest;
    stop(std::nullopt, &rest);
    for (const Taken& t : rest.requests) close(t.fd);
  }
  if (handed_fd_ >= 0) close(handed_fd_);
}

bool SocketLoops::start(size_t n, std::string* err) {
  handed_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (handed_fd_ < 0) {
    *err = std::string("eventfd: ") + strerror(errno);
    return false;
  }
  for (size_t i = 0; i < n; ++i) {
    auto loop = std::make_unique<Loop>();
    loop->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    loop->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (loop->epoll_fd < 0 || loop->wake_fd < 0) {
      *err = std::string("loop: ") + strerror(errno);
      return false;
    }
    epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeTag;
    if (epoll_ctl(loop->epoll_fd, EPOLL_CTL_ADD, loop->wake_fd, &ev) != 0) {
      *err = std::string("epoll_ctl: ") + strerror(errno);
      return false;
    }
    loops_.push_back(std::move(loop));
  }
  for (auto& loop : loops_) {
    try {
      loop->thread = std::thread([this, l = loop.get()] { run(*l); });
    } catch (const std::system_error& e) {
      *err = std::string("cannot start a socket loop: ") + e.what();
      // Those started are stopped by the destructor.
      std::erase_if(loops_, [](const std::unique_ptr<Loop>& l) { return !l->thread.joinable(); });
      return false;
    }
  }
  return true;
}

bool SocketLoops::watch_listener(Loop& loop) {
  // One loop is woken for each connection, not all of them.
  epoll_event ev = {};
  ev.events = EPOLLIN | EPOLLEXCLUSIVE;
  ev.data.u64 = kListenerTag;
  return epoll_ctl(loop.epoll_fd, EPOLL_CTL_ADD, listener_.fd(), &ev) == 0 || errno == EEXIST;
}

void SocketLoops::listen(bool on) {
  // A loop that paused its accepting meanwhile has no watch to remove, and takes up the one
  // asked when it resumes. Should that race this call, a loop keeps accepting beside the
  // server's thread until the next: each connection is still accepted by one of them.
  listening_.store(on, std::memory_order_relaxed);
  for (auto& loop : loops_) {
    if (on)
      (void)watch_listener(*loop);
    else
      epoll_ctl(loop->epoll_fd, EPOLL_CTL_DEL, listener_.fd(), nullptr);
  }
}

void SocketLoops::take(Handed* out, size_t most) {
  drain(handed_fd_);
  MutexLock lock(mu_);
  size_t n = std::min(most, requests_.size());
  out->requests.assign(requests_.begin(), requests_.begin() + static_cast<std::ptrdiff_t>(n));
  requests_.erase(requests_.begin(), requests_.begin() + static_cast<std::ptrdiff_t>(n));
  out->entries.swap(entries_);
  entries_.clear();
  out->refused.swap(refused_);
  refused_.clear();
  // The rest in the next turn, which this wake makes come at once.
  if (!requests_.empty()) wake(handed_fd_);
}

void SocketLoops::answer(int fd, int code, uint16_t flags) {
  loops_[static_cast<size_t>(fd) % loops_.size()]->queued.push_back({fd, code, flags});
}

void SocketLoops::flush() {
  for (auto& loop : loops_) {
    if (loop->queued.empty()) continue;
    bool idle;
    {
      MutexLock lock(loop->mu);
      idle = loop->answers.empty();
      if (idle)
        loop->answers.swap(loop->queued);
      else
        loop->answers.insert(loop->answers.end(), loop->queued.begin(), loop->queued.end());
    }
    loop->queued.clear();
    // A loop with answers still to send has a wake due already.
    if (idle) wake(loop->wake_fd);
  }
}

void SocketLoops::stop(std::optional<int> code, Handed* out) {
  flush();
  for (auto& loop : loops_) {
    {
      MutexLock lock(loop->mu);
      loop->stopping = true;
      loop->stop_code = code;
    }
    wake(loop->wake_fd);
  }
  for (auto& loop : loops_)
    if (loop->thread.joinable()) loop->thread.join();
  loops_.clear();
  take(out, SIZE_MAX);
}

bool SocketLoops::full() const {
  return reading_.load(std::memory_order_relaxed) + server_conns_.load(std::memory_order_relaxed) >= max_connections_;
}

void SocketLoops::run(Loop& loop) {
  // As top -H and ps -L show it.
  (void)pthread_setname_np(pthread_self(), "veqd-loop");
  epoll_event events[64];
  for (;;) {
    int timeout = -1;
    long long now = monotonic_ms();
    if (!loop.deadlines.empty()) timeout = static_cast<int>(std::max(0LL, loop.deadlines.front().when_ms - now));
    if (!loop.accepting) {
      int resume = static_cast<int>(std::max(0LL, loop.resume_at_ms - now));
      timeout = timeout < 0 ? resume : std::min(timeout, resume);
    }
    long long before = monotonic_ns();
    int n = epoll_wait(loop.epoll_fd, events, 64, timeout);
    bool slept = monotonic_ns() - before >= kSleptNs;
    if (n < 0 && errno != EINTR) {
      // Not for a valid epoll and buffer; said, and tried again after a pause rather than
      // in a spin.
      entry::error(loop.entries, utc_timestamp(), std::string("a socket loop's epoll_wait: ") + strerror(errno));
      usleep(kAcceptPauseMs * 1000);
      n = 0;
    }
    for (int i = 0; i < n; ++i) {
      uint64_t tag = events[i].data.u64;
      if (tag == kWakeTag) {
        drain(loop.wake_fd);
        send_answers(loop);
      } else if (tag == kListenerTag && !loop.accepting) {
        epoll_ctl(loop.epoll_fd, EPOLL_CTL_DEL, listener_.fd(), nullptr);  // watched again as it resumes
      } else if (tag == kListenerTag) {
        accept_all(loop, slept);
      } else {
        read_from(loop, static_cast<int>(tag));
      }
    }
    expire(loop);
    if (!loop.accepting && monotonic_ms() >= loop.resume_at_ms) {
      if (!listening_.load(std::memory_order_relaxed) || watch_listener(loop))
        loop.accepting = true;
      else
        loop.resume_at_ms = monotonic_ms() + kAcceptPauseMs;
    }
    // What this round refused, said with the server's next group.
    if (!loop.entries.empty() || !loop.refused.empty()) {
      bool idle;
      {
        MutexLock lock(mu_);
        idle = requests_.empty() && entries_.empty() && refused_.empty();
        entries_ += loop.entries;
        refused_.insert(refused_.end(), loop.refused.begin(), loop.refused.end());
      }
      loop.entries.clear();
      loop.refused.clear();
      if (idle) wake(handed_fd_);
    }
    MutexLock lock(loop.mu);
    if (loop.stopping) break;
  }
  send_answers(loop);
  std::optional<int> code;
  {
    MutexLock lock(loop.mu);
    code = loop.stop_code;
  }
  for (auto& [fd, c] : loop.conns) {
    if (code)
      reply_and_close(fd, *code);
    else
      close(fd);
    reading_.fetch_sub(1, std::memory_order_relaxed);
  }
  loop.conns.clear();
  if (!loop.entries.empty()) {
    MutexLock lock(mu_);
    entries_ += loop.entries;
  }
}

void SocketLoops::send_answers(Loop& loop) {
  std::vector<Answer> answers;
  {
    MutexLock lock(loop.mu);
    answers.swap(loop.answers);
  }
  for (const Answer& a : answers) reply_and_close(a.fd, a.code, a.flags);
}

void SocketLoops::accept_all(Loop& loop, bool slept) {
  // As the server's own loop does: a lone client's connection is accepted alone, without
  // the accept that would find nothing more.
  const int limit = loop.lone && slept ? 1 : kAcceptsPerRound;
  int accepted = 0;
  for (int i = 0; i < limit && loop.accepting; ++i) {
    int fd = listener_.accept_one();
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) loop.lone = accepted <= 1;
      AcceptFailed f = accept_failed(errno);
      if (f == AcceptFailed::kPause) {
        entry::error(
            loop.entries, utc_timestamp(),
            std::string("accept: ") + strerror(errno) + "; pausing for " + std::to_string(kAcceptPauseMs) + " ms");
        loop.accepting = false;
        loop.resume_at_ms = monotonic_ms() + kAcceptPauseMs;
        epoll_ctl(loop.epoll_fd, EPOLL_CTL_DEL, listener_.fd(), nullptr);
      } else if (f == AcceptFailed::kReport) {
        entry::error(loop.entries, utc_timestamp(), std::string("accept: ") + strerror(errno));
      }
      return;
    }
    ++accepted;
    if (full()) {
      loop.refused.push_back(kBusy);
      reply_and_close(fd, kBusy);
      continue;
    }
    reading_.fetch_add(1, std::memory_order_relaxed);
    // The request has usually arrived with the connection: read it without another wait,
    // and keep and watch the connection only when it has not.
    Conn c{loop.next_id++, false, {}};
    if (read(loop, fd, c)) continue;
    // Its request is to come: it takes a place in its user's share of those being read.
    Peer who;
    if (!c.in.sender_of(fd, &who) || !shares_.take(who.uid)) {
      refuse(loop, fd, c, kBusy, ReadingShares::words(who.uid));
      continue;
    }
    c.in.shared = true;
    epoll_event ev = {};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = static_cast<uint64_t>(fd);
    if (epoll_ctl(loop.epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
      entry::error(loop.entries, utc_timestamp(), std::string("epoll_ctl: ") + strerror(errno));
      done(loop, fd, c);
      close(fd);
      continue;
    }
    c.watched = true;
    loop.deadlines.push_back({monotonic_ms() + request_deadline_ms_, fd, c.id});
    loop.conns.emplace(fd, c);
  }
}

void SocketLoops::read_from(Loop& loop, int fd) {
  auto it = loop.conns.find(fd);
  if (it == loop.conns.end()) return;  // news of a connection handed on or closed since
  if (read(loop, fd, it->second)) loop.conns.erase(it);
}

bool SocketLoops::read(Loop& loop, int fd, Conn& c) {
  wire::Request req;
  int code = 0;
  std::string why;
  switch (c.in.read(fd, access_, &req, &code, &why)) {
    case Intake::Read::kMore: return false;
    case Intake::Read::kWhole: hand(loop, fd, c, req); return true;
    case Intake::Read::kRefused: refuse(loop, fd, c, code, why); return true;
    case Intake::Read::kGone:
      if (!why.empty()) entry::refused(loop.entries, utc_timestamp(), c.in.peer, kBadRequest, why);
      done(loop, fd, c);
      close(fd);
      return true;
  }
  return true;
}

void SocketLoops::hand(Loop& loop, int fd, const Conn& c, const wire::Request& req) {
  // The server's from now on: the loop hears nothing more of it. A whole request counts
  // against the limit no more: the limit is for connections that hold a descriptor without
  // saying what they want, and a flood of whole ones is taken as fast as the server commits.
  done(loop, fd, c);
  bool idle;
  {
    MutexLock lock(mu_);
    idle = requests_.empty() && entries_.empty() && refused_.empty();
    requests_.push_back({fd, c.in.peer, req});
  }
  // A server with something handed already has a wake due.
  if (idle) wake(handed_fd_);
}

void SocketLoops::refuse(Loop& loop, int fd, const Conn& c, int code, const std::string& why) {
  entry::refused(loop.entries, utc_timestamp(), c.in.peer, code, why);
  loop.refused.push_back(code);
  done(loop, fd, c);
  reply_and_close(fd, code);
}

void SocketLoops::done(Loop& loop, int fd, const Conn& c) {
  if (c.watched) epoll_ctl(loop.epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
  if (c.in.shared) shares_.give(c.in.peer.uid);
  reading_.fetch_sub(1, std::memory_order_relaxed);
}

void SocketLoops::expire(Loop& loop) {
  long long now = monotonic_ms();
  while (!loop.deadlines.empty()) {
    Loop::Deadline d = loop.deadlines.front();
    auto it = loop.conns.find(d.fd);
    if (it == loop.conns.end() || it->second.id != d.id) {
      loop.deadlines.pop_front();
      continue;
    }
    if (d.when_ms > now) break;
    loop.deadlines.pop_front();
    const Conn& c = it->second;
    if (c.in.got > 0)
      entry::refused(loop.entries, utc_timestamp(), c.in.peer, kBadRequest, c.in.incomplete(request_deadline_ms_));
    done(loop, d.fd, c);
    loop.conns.erase(it);
    close(d.fd);
  }
}

}  // namespace veq
