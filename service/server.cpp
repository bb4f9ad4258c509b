#include "server.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "escape.h"
#include "requests.h"
#include "veq_codes.h"

namespace veq {

namespace {

const char* decode_error(wire::Decode d) {
  switch (d) {
    case wire::Decode::kBadMagic: return "bad frame: wrong magic";
    case wire::Decode::kBadVersion: return "bad frame: unsupported version";
    case wire::Decode::kBadOp: return "bad frame: unknown operation";
    default: return "bad frame: malformed field";
  }
}

void reply_and_close(int fd, int code) {
  uint8_t reply[wire::kReplySize];
  wire::encode_reply(code, reply);
  // A fresh connection's send buffer always has room for 12 bytes; a client that has gone
  // away simply misses its answer.
  (void)send(fd, reply, sizeof reply, MSG_NOSIGNAL | MSG_DONTWAIT);
  close(fd);
}

constexpr int kAcceptsPerRound = 256;  // keeps a flood of connections from starving reads
constexpr int kAcceptPauseMs = 100;       // out of descriptors: let some close first

}  // namespace

Server::Server(Listener& listener, DataDir& data, Store& store, Folder& folder, Log& log,
               const ServerOptions& options)
    : listener_(listener), data_(data), store_(store), folder_(folder), log_(log), options_(options),
      waiters_(options.max_waiters) {}

Server::~Server() {
  for (auto& [fd, conn] : conns_) close(fd);
  for (const Waiter& w : waiters_.take_all()) close(w.fd);
  for (auto& [fd, out] : outgoing_) close(fd);
  if (signal_fd_ >= 0) close(signal_fd_);
  if (epoll_fd_ >= 0) close(epoll_fd_);
}

bool Server::init(std::string* err) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  // Signals arrive only through the signalfd, read by the loop: no handler runs mid-request.
  if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0 ||
      (signal_fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC)) < 0) {
    *err = std::string("signalfd: ") + strerror(errno);
    return false;
  }
  signal(SIGPIPE, SIG_IGN);
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) {
    *err = std::string("epoll_create1: ") + strerror(errno);
    return false;
  }
  epoll_event ev = {};
  ev.events = EPOLLIN;
  ev.data.fd = signal_fd_;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, signal_fd_, &ev) != 0) {
    *err = std::string("epoll_ctl: ") + strerror(errno);
    return false;
  }
  ev.data.fd = listener_.fd();
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listener_.fd(), &ev) != 0) {
    *err = std::string("epoll_ctl: ") + strerror(errno);
    return false;
  }
  ev.data.fd = folder_.report_fd();
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, folder_.report_fd(), &ev) != 0) {
    *err = std::string("epoll_ctl: ") + strerror(errno);
    return false;
  }
  return true;
}

void Server::report(const std::string& message) {
  fprintf(stderr, "veqd: %s\n", message.c_str());
  // After a write that could not be cut back the log ends inside an entry: nothing more
  // goes after it, so that the next start cuts that part off.
  if (log_.torn()) return;
  std::string line;
  entry::error(line, utc_timestamp(), message);
  std::string ignored;
  log_.append(line, &ignored);
}

int Server::run() {
  epoll_event events[256];
  while (!stopping_) {
    int n = epoll_wait(epoll_fd_, events, 256, wait_timeout());
    if (n < 0) {
      if (errno == EINTR) continue;
      report(std::string("epoll_wait: ") + strerror(errno));
      return 1;
    }
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == signal_fd_) {
        handle_signals();
      } else if (fd == folder_.report_fd()) {
        for (const std::string& r : folder_.take_reports()) report(r);
      } else if (fd == listener_.fd()) {
        accept_all();
      } else if (waiters_.remove(fd)) {
        // A waiter hears nothing from its client: any event is its hanging up. It
        // consumed nothing and is forgotten.
        close(fd);
      } else if (outgoing_.count(fd) != 0) {
        send_more(fd);
      } else {
        read_from(fd);
      }
    }
    expire();
    Group group = commit_group();
    if (unknown_) break;
    answer_group(group);
    if (!accepting_ && !stopping_ && monotonic_ms() >= resume_at_ms_) resume_accepting();
  }
  if (unknown_) {
    abandon();
    return 1;
  }
  shutdown();
  return 0;
}

void Server::abandon() {
  // What the disk holds of the last group is not known (its write could not be cut back,
  // or waiting for the disk failed). It is neither answered 0 nor refused: every client
  // sees the connection close without an answer, and the next start takes what the log
  // holds, as recovery after a crash does.
  report("the outcome of the last group of " + std::to_string(batch_.size()) +
         " requests is not known; stopping without answering so that the next start "
         "recovers from what the disk holds");
  listener_.close_and_unlink();
  for (const Ready& r : batch_) conns_.erase(r.fd), close(r.fd);
  batch_.clear();
  for (auto& [fd, conn] : conns_) close(fd);
  conns_.clear();
  for (const Waiter& w : waiters_.take_all()) close(w.fd);
  for (auto& [fd, out] : outgoing_) close(fd);
  outgoing_.clear();
  // The groups before this one were answered and are in the log: into the store with them
  // before the lock is let go, or a service started at once would replay them as well.
  std::string err;
  if (!folder_.stop(&err)) fprintf(stderr, "veqd: %s\n", err.c_str());
  // The data's lock first: whoever sees the socket's let go may start a service at once.
  data_.release_lock();
  listener_.release_lock();
}

void Server::shutdown() {
  if (listener_.fd() < 0) return;
  listener_.close_and_unlink();
  // Connections that had not finished their request when the service stopped, and waiters.
  while (!conns_.empty()) answer(conns_.begin()->first, kStopping);
  for (const Waiter& w : waiters_.take_all()) reply_and_close(w.fd, kStopping);
  for (auto& [fd, out] : outgoing_) close(fd);
  outgoing_.clear();
  std::string line, err;
  // Everything into the store before the stop: the next start then has nothing to replay.
  if (!folder_.stop(&err)) report(err + "; the next start brings the database up to date from the log");
  entry::stop(line, utc_timestamp(), getpid());
  if (!log_.append(line, &err) || (options_.sync && !log_.sync(&err)))
    fprintf(stderr, "veqd: %s\n", err.c_str());
  // The data's lock first: whoever sees the socket's let go may start a service at once.
  data_.release_lock();
  listener_.release_lock();
}

int Server::wait_timeout() const {
  long long now = monotonic_ms(), next = -1;
  for (const Deadline& d : deadlines_) {
    auto it = conns_.find(d.fd);
    if (it != conns_.end() && it->second.id == d.id) {
      next = d.when_ms;
      break;
    }
  }
  if (!accepting_ && (next < 0 || resume_at_ms_ < next)) next = resume_at_ms_;
  long long waiter = waiters_.next_deadline();
  if (waiter != Waiter::kNoDeadline && (next < 0 || waiter < next)) next = waiter;
  for (const auto& [fd, out] : outgoing_)
    if (next < 0 || out.deadline_ms < next) next = out.deadline_ms;
  if (next < 0) return -1;
  return next <= now ? 0 : static_cast<int>(next - now);
}

void Server::accept_all() {
  std::string stamp;
  for (int i = 0; i < kAcceptsPerRound && accepting_; ++i) {
    int fd = listener_.accept_one();
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        report(std::string("accept: ") + strerror(errno) + "; pausing for " +
               std::to_string(kAcceptPauseMs) + " ms");
        pause_accepting();
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR &&
                 errno != ECONNABORTED) {
        report(std::string("accept: ") + strerror(errno));
      }
      return;
    }
    Peer peer;
    bool allowed = false;
    if (!peer_of(fd, options_.access, &peer, &allowed)) {
      close(fd);
      continue;
    }
    if (!allowed) {
      if (stamp.empty()) stamp = utc_timestamp();
      entry::refused(entries_, stamp, peer, kDenied, "not permitted to use this service");
      answer(fd, kDenied);
      continue;
    }
    if (conns_.size() >= options_.max_connections) {
      answer(fd, kBusy);
      continue;
    }
    uint64_t id = next_id_++;
    conns_.emplace(fd, Conn{id, peer, 0, {}});
    // The request has usually arrived with the connection: read it without another wait,
    // and watch the connection only when it has not.
    read_from(fd);
    auto it = conns_.find(fd);
    if (it == conns_.end() || it->second.got == wire::kRequestSize) continue;
    deadlines_.push_back({monotonic_ms() + options_.request_deadline_ms, fd, id});
    epoll_event ev = {};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      report(std::string("epoll_ctl: ") + strerror(errno));
      drop(fd);
    }
  }
}

void Server::read_from(int fd) {
  auto it = conns_.find(fd);
  if (it == conns_.end()) return;
  Conn& c = it->second;
  if (c.got == wire::kRequestSize) return;  // whole, waiting in the batch
  for (;;) {
    ssize_t n = recv(fd, c.buf + c.got, wire::kRequestSize - c.got, 0);
    if (n > 0) {
      c.got += static_cast<size_t>(n);
      if (c.got < wire::kRequestSize) continue;
      Ready r{fd, c.peer, {}};
      wire::Decode d = wire::decode_request(c.buf, &r.req);
      if (d != wire::Decode::kOk) {
        entry::refused(entries_, utc_timestamp(), c.peer, kBadRequest, decode_error(d));
        answer(fd, kBadRequest);
        return;
      }
      batch_.push_back(r);
      return;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // The client hung up (or failed) before sending a whole request.
    if (c.got > 0)
      entry::refused(entries_, utc_timestamp(), c.peer, kBadRequest,
                     "incomplete request (" + std::to_string(c.got) + " bytes)");
    drop(fd);
    return;
  }
}

Server::Group Server::commit_group() {
  Group group;
  std::string err;
  if (batch_.empty()) {
    // Refusals and the like, with no request to answer.
    ReplayPoint point;
    bool unknown = false;
    if (!write_entries(&point, &unknown, &err)) {
      fprintf(stderr, "veqd: %s\n", err.c_str());
      // A part left in the log would join the next group's first entry: stop instead.
      if (unknown || log_.torn()) unknown_ = true;
    }
    entries_.clear();
    return group;
  }
  long long now = unix_ms_now();
  std::string stamp = utc_timestamp(now);
  last_request_ms_ = monotonic_ms();
  bool txn = false;
  for (const Ready& r : batch_) txn = txn || changes_state(r.req);
  if (txn && store_.unlinked()) {
    // Changes folded into a deleted database would be gone at the next start.
    if (!store_lost_) report("veq.db was deleted while in use; changes are refused until the service starts again");
    store_lost_ = true;
  }

  changes_.clear();
  RequestContext ctx{folder_, !store_lost_, stamp, now, entries_, changes_};
  group.codes.reserve(batch_.size());
  for (const Ready& r : batch_) {
    int code = handle_request(ctx, r.req, r.peer);
    if (code == kWaiting) {
      if (waiters_.full()) {
        code = kBusy;
      } else {
        // One more millisecond: the clock is read in whole ones, and a wait must never end
        // before its time.
        long long deadline = r.req.reserved == wire::kWaitForever
                                 ? Waiter::kNoDeadline
                                 : last_request_ms_ + static_cast<long long>(r.req.reserved) + 1;
        waiters_.add({r.fd, r.peer, std::string(name_of(r.req.first)),
                      std::string(name_of(r.req.second)), (r.req.action & wire::kWaitPeek) != 0,
                      now, deadline});
      }
    } else if (r.req.op == wire::kSignal && code == kOk) {
      // Its waiters' resets join this group, after the post: they are written together.
      wake(ctx, name_of(r.req.first), group);
    }
    group.codes.push_back(code);
  }
  group.halt = ctx.halt;

  // The group's one durable record is its entries in the log: once they are written (and,
  // with --sync, on the disk) the group is carried out, and is answered. The store is
  // brought up to date from them afterwards. A group whose entries cannot be written is
  // refused whole: nothing of it happened.
  ReplayPoint point;
  bool unknown = false;
  bool written = write_entries(&point, &unknown, &err);
  if (unknown) {
    report(err);
    unknown_ = true;  // written, but where the log ends is not known
    return group;
  }
  if (written && options_.sync && !log_.sync(&err)) {
    report(err);
    unknown_ = true;  // the entries may or may not be on the disk
    return group;
  }
  if (!written && log_.torn()) {
    report(err);
    unknown_ = true;  // some of the entries may be left in the log
    return group;
  }
  if (written) {
    folder_.submit(std::move(changes_), point);
  } else {
    report(err + "; " + std::to_string(batch_.size()) + " requests refused");
    for (int& code : group.codes)
      if (code == kOk) code = kStore;
    for (auto& [fd, code] : group.woken) code = kStore;
    group.halt = false;
  }
  changes_.clear();
  entries_.clear();
  return group;
}

bool Server::write_entries(ReplayPoint* point, bool* unknown, std::string* err) {
  *unknown = false;
  bool gone = false;
  if (!log_.append(entries_, err)) return false;
  if (!log_.end(point, &gone, err)) return *unknown = true, false;
  if (!gone) return true;
  // The file was deleted (or replaced) under the service: what was just written has no
  // name. Make the log again, as a reopen would, and write it there.
  std::string line;
  if (!log_.reopen(err)) {
    *err = log_.path() + " was deleted and cannot be made again: " + *err;
    return false;
  }
  folder_.watch_log(log_.fd());
  entry::reopened(line, utc_timestamp(), "the log was deleted while in use");
  fprintf(stderr, "veqd: %s was deleted while in use; made it again\n", log_.path().c_str());
  if (!log_.append(line + entries_, err)) return false;
  if (!log_.end(point, &gone, err)) return *unknown = true, false;
  return true;
}

void Server::answer_group(const Group& group) {
  // Waiters first: their wait is what a post is for; the post's own answer only confirms it.
  for (auto [fd, code] : group.woken) reply_and_close(fd, code);
  // A halt is answered only once the service has let go of its socket and lock, so that
  // whoever it tells may start a new service at once.
  std::vector<int> halted;
  for (size_t i = 0; i < batch_.size(); ++i) {
    int fd = batch_[i].fd, code = group.codes[i];
    if (group.halt && batch_[i].req.op == wire::kHalt && code == kOk) {
      halted.push_back(fd);
      conns_.erase(fd);
    } else if (code == kWaiting) {
      conns_.erase(fd);
      // A waiter that a later post of the same group woke has been answered above.
      if (waiters_.has(fd)) keep_waiting(fd);
    } else if (batch_[i].req.op == wire::kStatus && code == kOk) {
      conns_.erase(fd);
      // The reader takes events and tasks from the store: bring it up to date first.
      std::string err;
      if (folder_.sync(&err)) {
        answer_status(fd);
      } else {
        report(err + "; a status was refused");
        reply_and_close(fd, kStore);
      }
    } else {
      answer(fd, code);
    }
  }
  batch_.clear();
  if (group.halt) {
    stopping_ = true;
    shutdown();
  }
  for (int fd : halted) reply_and_close(fd, kOk);
}

void Server::wake(RequestContext& ctx, std::string_view event, Group& group) {
  for (const Waiter& w : waiters_.woken_by(event))
    group.woken.push_back({w.fd, w.peek ? kOk : consume(ctx, w.task, w.event, w.peer)});
}

bool Server::watch(int fd, uint32_t events) {
  // A connection whose request came with it was never added: add it now.
  epoll_event ev = {};
  ev.events = events;
  ev.data.fd = fd;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev) == 0 ||
      (errno == ENOENT && epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0))
    return true;
  report(std::string("epoll_ctl: ") + strerror(errno));
  return false;
}

void Server::keep_waiting(int fd) {
  // Only its hanging up: bytes it sends after its request are ignored.
  if (watch(fd, EPOLLRDHUP)) return;
  waiters_.remove(fd);
  reply_and_close(fd, kBusy);
}

void Server::answer_status(int fd) {
  // The reply frame, then the service's own part of the state as lines of quoted fields
  // (doc/protocol.md); the reader takes events and tasks from the database it names.
  Outgoing out{std::string(wire::kReplySize, '\0'), 0,
               monotonic_ms() + options_.status_deadline_ms};
  wire::encode_reply(kOk, reinterpret_cast<uint8_t*>(out.data.data()));
  std::string& d = out.data;
  d += "pid " + std::to_string(getpid()) + "\nsocket ";
  append_quoted(d, options_.socket);
  d += "\ndata ";
  append_quoted(d, options_.data);
  d += "\n";
  waiters_.each([&](const Waiter& w) {
    d += "waiter ";
    append_quoted(d, w.task);
    d += ' ';
    append_quoted(d, w.event);
    d += w.peek ? " peek " : " consume ";
    d += std::to_string(w.since_ms) + "\n";
  });
  d += "end\n";
  outgoing_.emplace(fd, std::move(out));
  send_more(fd);
  auto it = outgoing_.find(fd);
  if (it == outgoing_.end() || watch(fd, EPOLLOUT | EPOLLRDHUP)) return;
  outgoing_.erase(it);
  close(fd);
}

void Server::send_more(int fd) {
  auto it = outgoing_.find(fd);
  Outgoing& out = it->second;
  while (out.sent < out.data.size()) {
    ssize_t n = send(fd, out.data.data() + out.sent, out.data.size() - out.sent,
                     MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      out.sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    break;  // the reader went away
  }
  outgoing_.erase(it);
  close(fd);
}

void Server::expire() {
  long long now = monotonic_ms();
  while (!deadlines_.empty()) {
    Deadline d = deadlines_.front();
    auto it = conns_.find(d.fd);
    if (it == conns_.end() || it->second.id != d.id) {
      deadlines_.pop_front();
      continue;
    }
    if (d.when_ms > now) break;
    deadlines_.pop_front();
    // A whole request waits in this turn's group, and is answered with it.
    if (it->second.got == wire::kRequestSize) continue;
    if (it->second.got > 0)
      entry::refused(entries_, utc_timestamp(), it->second.peer, kBadRequest,
                     "incomplete request (" + std::to_string(it->second.got) + " bytes) after " +
                         std::to_string(options_.request_deadline_ms) + " ms");
    drop(d.fd);
  }
  for (const Waiter& w : waiters_.expired(now)) reply_and_close(w.fd, kTimedOut);
  for (auto it = outgoing_.begin(); it != outgoing_.end();) {
    if (it->second.deadline_ms > now) {
      ++it;
      continue;
    }
    close(it->first);
    it = outgoing_.erase(it);
  }
}

void Server::handle_signals() {
  signalfd_siginfo si;
  while (read(signal_fd_, &si, sizeof si) == sizeof si) {
    if (si.ssi_signo == SIGHUP) {
      std::string err, line;
      // Everything written to the old file goes into the store first: from now on the store
      // is brought up to date from the new file only.
      if (!folder_.sync(&err)) report(err + "; reopening the log all the same");
      if (!log_.reopen(&err)) {
        report(err + "; still writing to the old log");
        continue;
      }
      entry::reopened(line, utc_timestamp(), "SIGHUP");
      ReplayPoint point;
      bool gone = false;
      if (!log_.append(line, &err) || !log_.end(&point, &gone, &err)) {
        fprintf(stderr, "veqd: %s\n", err.c_str());
        continue;
      }
      // The store names the new file at once: a crash from here on replays only it.
      folder_.watch_log(log_.fd());
      folder_.submit({}, point);
      if (!folder_.sync(&err)) report(err);
    } else {
      stopping_ = true;
    }
  }
}

void Server::drop(int fd) {
  conns_.erase(fd);
  close(fd);
}

void Server::answer(int fd, int code) {
  conns_.erase(fd);
  reply_and_close(fd, code);
}

void Server::pause_accepting() {
  accepting_ = false;
  resume_at_ms_ = monotonic_ms() + kAcceptPauseMs;
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listener_.fd(), nullptr);
}

void Server::resume_accepting() {
  epoll_event ev = {};
  ev.events = EPOLLIN;
  ev.data.fd = listener_.fd();
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listener_.fd(), &ev) == 0) {
    accepting_ = true;
  } else {
    resume_at_ms_ = monotonic_ms() + kAcceptPauseMs;
  }
}

}  // namespace veq
