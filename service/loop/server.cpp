#include "loop/server.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <set>

#include "base/escape.h"
#include "base/status_lines.h"
#include "log/log.h"
#include "loop/requests.h"
#include "veq_codes.h"

namespace veq {

namespace {

// A kind of request as the status's answered lines name it.
const char* kind_name(uint16_t op) {
  switch (op) {
    case wire::kReset: return "reset";
    case wire::kSignal: return "signal";
    case wire::kNote: return "note";
    case wire::kHalt: return "halt";
    case wire::kWait:
    case wire::kWaitEvents: return "wait";
    case wire::kStatus: return "status";
    case wire::kReopen: return "reopen";
    case wire::kForget: return "forget";
    case wire::kHoldEnd: return "hold";
    default: return "unread";  // refused before a request was read whole and admitted
  }
}

bool is_wait(const wire::Request& req) {
  return req.op == wire::kWait || req.op == wire::kWaitEvents;
}

constexpr int kRecheckMs = 1000;  // after a consume the cluster refused
// The last change number a group may begin after: far more than any group makes below it.
constexpr int64_t kLastSeq = INT64_MAX - (int64_t{1} << 32);

// When a wait asked at now_ms (monotonic) ends. One more millisecond: the clock is read in
// whole ones, and a wait must never end before its time.
long long wait_deadline(const wire::Request& req, long long now_ms) {
  return req.reserved == wire::kWaitForever ? Waiter::kNoDeadline : now_ms + static_cast<long long>(req.reserved) + 1;
}

constexpr int kAcceptsPerRound = 256;  // keeps a flood of connections from starving reads
// Connections waiting at once that tell more clients than this thread serves as fast alone as
// with the loops (measured: four clients are served faster by it alone, eight by the loops).
constexpr int kBurst = 5;

}  // namespace

Server::Server(Listener& listener, Engine& engine, const ServerOptions& options)
    : listener_(listener), engine_(engine), options_(options), waits_(options.max_waiters, engine.line(), *this) {}

Server::~Server() {
  stop_loops(std::nullopt);
  for (auto& [fd, conn] : conns_) close(fd);
  conns_.clear();
  waits_.end_all(std::nullopt);
  for (auto& [fd, out] : outgoing_) close(fd);
  for (auto& [ticket, s] : statuses_) close(s.fd);
  for (auto& [fd, h] : holds_) close(fd);
  if (signal_fd_ >= 0) close(signal_fd_);
  if (epoll_fd_ >= 0) close(epoll_fd_);
}

bool Server::init(std::string* err) {
  started_ms_ = unix_ms_now();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  // Signals arrive only through the signalfd, read by the loop: no handler runs mid-request.
  if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0 || (signal_fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC)) < 0) {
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
  if (options_.loops > 1) {
    // This thread hears of the requests the loops read, once many clients make it hand
    // the accepting to them.
    loops_ = std::make_unique<SocketLoops>(listener_, options_.access, options_.request_deadline_ms,
                                           options_.max_connections);
    if (!loops_->start(options_.loops, err)) return false;
    ev.data.fd = loops_->fd();
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, loops_->fd(), &ev) != 0) {
      *err = std::string("epoll_ctl: ") + strerror(errno);
      return false;
    }
  }
  for (int fd : engine_.fds()) {
    ev.data.fd = fd;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      *err = std::string("epoll_ctl: ") + strerror(errno);
      return false;
    }
    engine_fds_.push_back(fd);
  }
  return true;
}

void Server::report(const std::string& message) {
  fprintf(stderr, "veqd: %s\n", message.c_str());
  // Into the log with the next group: every entry goes through the one write of a turn.
  entry::error(entries_, utc_timestamp(), message);
}

int Server::run() {
  epoll_event events[256];
  while (!stopping_) {
    long long before = monotonic_ns();
    int n = epoll_wait(epoll_fd_, events, 256, wait_timeout());
    // A wait that returned at once found its events already there; one that slept was woken
    // by what arrived meanwhile.
    bool slept = monotonic_ns() - before >= kSleptNs;
    if (n < 0) {
      if (errno == EINTR) continue;
      report(std::string("epoll_wait: ") + strerror(errno));
      stop_reason_ = "error";
      return shutdown(), 1;
    }
    for (int i = 0; i < n && !unknown_; ++i) {
      int fd = events[i].data.fd;
      if (fd == signal_fd_) {
        handle_signals();
      } else if (std::find(engine_fds_.begin(), engine_fds_.end(), fd) != engine_fds_.end()) {
        engine_.ready(fd, *this);
      } else if (loops_ != nullptr && fd == loops_->fd()) {
        take_handed();
      } else if (fd == listener_.fd()) {
        accept_all(slept);
      } else if (waits_.hung_up(fd)) {
        // A waiter hears nothing from its client: any event is its hanging up.
      } else if (holds_.count(fd) != 0) {
        read_hold(fd);
      } else if (outgoing_.count(fd) != 0) {
        send_more(fd);
      } else {
        read_from(fd);
      }
    }
    if (unknown_) break;
    expire();
    commit_group();
    // The local engine has its outcome at once; others tell later, through their fd.
    engine_.poll(*this);
    if (unknown_) break;
    if (loops_ != nullptr && loops_->running()) {
      loops_->set_server_connections(conns_.size());
      loops_->flush();
      // Now and then this thread tries serving alone again: it keeps doing so while its
      // clients come one at a time.
      if (spread_ && monotonic_ms() >= spread_until_ms_) spread(false);
    }
    if (!accepting_ && !stopping_ && monotonic_ms() >= resume_at_ms_) resume_accepting();
  }
  if (unknown_) {
    abandon();
    return 1;
  }
  if (listener_.fd() >= 0) exit_ = shutdown();
  return exit_;
}

void Server::abandon() {
  // What the disk holds of a group is not known (its write could not be cut back, or
  // waiting for the disk failed). It is neither answered 0 nor refused: every client sees
  // the connection close without an answer, and the next start takes what the log holds,
  // as recovery after a crash does.
  size_t requests = batch_.size();
  for (const Turn& g : in_flight_) requests += g.batch.size();
  fprintf(stderr,
          "veqd: the outcome of the last group of %zu requests is not known; stopping without "
          "answering so that the next start recovers from what the disk holds\n",
          requests);
  stop_loops(std::nullopt);
  listener_.close_and_unlink();
  // Each connection closed once: a waiting waiter's by the waiters, one that ended meanwhile
  // not at all (its number may be another's). A waiter woken by a later group's post may
  // still be in the batch of the group that made its wait.
  std::set<int> closing;
  for (const Turn& g : in_flight_) {
    for (const Ready& r : g.batch) {
      auto it = conns_.find(r.fd);
      if (it == conns_.end() || it->second.id != r.conn) continue;
      conns_.erase(it);
      if (!waits_.waiting(r.fd)) closing.insert(r.fd);
    }
    for (const Woken& k : g.woken) closing.insert(k.w.fd);
  }
  for (int fd : closing) close(fd);
  in_flight_.clear();
  for (const Ready& r : batch_) conns_.erase(r.fd), close(r.fd);
  batch_.clear();
  for (auto& [fd, conn] : conns_) close(fd);
  conns_.clear();
  waits_.end_all(std::nullopt);
  for (auto& [fd, out] : outgoing_) close(fd);
  outgoing_.clear();
  for (auto& [ticket, s] : statuses_) close(s.fd);
  statuses_.clear();
  for (auto& [fd, h] : holds_) close(fd);
  holds_.clear();
  engine_.abandon();
  // The data's lock first: whoever sees the socket's let go may start a service at once.
  if (options_.release_data) options_.release_data();
  listener_.release_lock();
}

int Server::shutdown() {
  if (listener_.fd() < 0) return 0;
  stop_loops(kStopping);
  listener_.close_and_unlink();
  // Groups still being committed elsewhere are answered as their outcome comes.
  if (!in_flight_.empty()) engine_.finish(*this);
  // Connections that had not finished their request when the service stopped, and waiters.
  while (!conns_.empty()) answer(conns_.begin()->first, kStopping);
  waits_.end_all(kStopping);
  for (auto& [fd, out] : outgoing_) close(fd);
  outgoing_.clear();
  for (auto& [ticket, s] : statuses_) reply_and_close(s.fd, kStopping);
  statuses_.clear();
  // A job still running when the service stops: its client hears -73 when it ends the
  // hold, and the post is pending again at the next start.
  for (auto& [fd, h] : holds_) {
    for (const RequestContext::Holding& i : h.items)
      entry::release(entries_, utc_timestamp(), h.peer, i.task, i.event, h.deliveries, "stopping");
    reply_and_close(fd, kStopping);
  }
  holds_.clear();
  std::string err;
  entry::stop(entries_, utc_timestamp(), getpid(), stop_reason_);
  bool ok = engine_.stop(entries_, &err);
  if (!ok) fprintf(stderr, "veqd: %s\n", err.c_str());
  entries_.clear();
  // The data's lock first: whoever sees the socket's let go may start a service at once.
  if (options_.release_data) options_.release_data();
  listener_.release_lock();
  return ok ? 0 : 1;
}

int Server::wait_timeout() const {
  // Waiters that a change elsewhere woke are served in the next group, at once.
  if (waits_.has_changed()) return 0;
  long long now = monotonic_ms(), next = -1;
  for (const Deadline& d : deadlines_) {
    auto it = conns_.find(d.fd);
    if (it != conns_.end() && it->second.id == d.id) {
      next = d.when_ms;
      break;
    }
  }
  if (!accepting_ && (next < 0 || resume_at_ms_ < next)) next = resume_at_ms_;
  if (options_.retain_days > 0 && (next < 0 || retain_at_ms_ < next)) next = retain_at_ms_;
  long long waiter = waits_.next_deadline();
  if (waiter != Waiter::kNoDeadline && (next < 0 || waiter < next)) next = waiter;
  for (const auto& [fd, out] : outgoing_) {
    if (next < 0 || out.deadline_ms < next) next = out.deadline_ms;
    if (out.source != nullptr && out.whole_at_ms < next) next = out.whole_at_ms;
  }
  if (next < 0) return -1;
  return next <= now ? 0 : static_cast<int>(next - now);
}

void Server::accept_all(bool slept) {
  // A lone client's connection woke the loop: accept it alone. Should others have come
  // with it, the listener is still readable, the next wait returns at once, and that round
  // accepts them all. No other round can know that none is left without asking.
  const int limit = lone_ && slept ? 1 : kAcceptsPerRound;
  int accepted = 0;
  for (int i = 0; i < limit && accepting_ && !spread_; ++i) {
    int fd = listener_.accept_one();
    // Connections queue up faster than this thread takes them: many clients, for the loops.
    if (fd >= 0 && loops_ != nullptr && accepted + 1 >= kBurst) spread(true);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) lone_ = accepted <= 1;
      AcceptFailed f = accept_failed(errno);
      if (f == AcceptFailed::kPause) {
        report(std::string("accept: ") + strerror(errno) + "; pausing for " + std::to_string(kAcceptPauseMs) + " ms");
        pause_accepting();
      } else if (f == AcceptFailed::kReport) {
        report(std::string("accept: ") + strerror(errno));
      }
      return;
    }
    ++accepted;
    if (conns_.size() + (loops_ != nullptr ? loops_->reading() : 0) >= options_.max_connections) {
      count(0, kBusy);
      answer(fd, kBusy);
      continue;
    }
    uint64_t id = next_id_++;
    conns_.emplace(fd, Conn{id, {}});
    // The request has usually arrived with the connection: read it without another wait,
    // and watch the connection only when it has not.
    read_from(fd);
    auto it = conns_.find(fd);
    if (it == conns_.end() || it->second.in.whole()) continue;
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

void Server::take_handed() {
  SocketLoops::Handed handed;
  loops_->take(&handed, kAcceptsPerRound);
  entries_ += handed.entries;
  for (int code : handed.refused) count(0, code);
  for (const SocketLoops::Taken& t : handed.requests) {
    uint64_t id = next_id_++;
    Conn& c = conns_.emplace(t.fd, Conn{id, {}}).first->second;
    c.in.peer = t.peer, c.in.admitted = true, c.in.got = wire::kRequestSize;
    batch_.push_back({t.fd, id, t.peer, t.req});
  }
}

void Server::stop_loops(std::optional<int> code) {
  if (loops_ == nullptr || !loops_->running()) return;
  SocketLoops::Handed rest;
  loops_->stop(code, &rest);
  entries_ += rest.entries;
  for (int c : rest.refused) count(0, c);
  for (const SocketLoops::Taken& t : rest.requests) {
    if (code)
      reply_and_close(t.fd, *code);
    else
      close(t.fd);
  }
}

void Server::read_from(int fd) {
  auto it = conns_.find(fd);
  if (it == conns_.end()) return;
  Conn& c = it->second;
  if (c.in.whole()) return;  // waiting in the batch
  wire::Request req;
  int code = 0;
  std::string why;
  switch (c.in.read(fd, options_.access, &req, &code, &why)) {
    case Intake::Read::kMore: return;
    case Intake::Read::kWhole: batch_.push_back({fd, c.id, c.in.peer, req}); return;
    case Intake::Read::kRefused:
      entry::refused(entries_, utc_timestamp(), c.in.peer, code, why);
      count(0, code);
      answer(fd, code);
      return;
    case Intake::Read::kGone:
      if (!why.empty()) entry::refused(entries_, utc_timestamp(), c.in.peer, kBadRequest, why);
      drop(fd);
      return;
  }
}

// One step of the walk through the events: a few at a time, so that a store of many costs
// the loop no long pause; a whole walk each hour.
void Server::step_retention(long long now) {
  constexpr size_t kStep = 256;
  constexpr long long kStepMs = 1000, kWalkMs = 3600 * 1000;
  std::string err;
  long long before = unix_ms_now() - static_cast<long long>(options_.retain_days) * 24 * 3600 * 1000;
  std::vector<std::string> idle;
  if (!engine_.idle_events(before, &retain_after_, kStep, &idle, &err)) {
    report("the events kept too long could not be looked for: " + err);
    retain_at_ms_ = now + kWalkMs;
    return;
  }
  for (std::string& e : idle)
    if (!waits_.waiters().waits_on(e) && !held_event(&held_, e)) to_forget_.push_back(std::move(e));
  retain_at_ms_ = now + (retain_after_ ? kStepMs : kWalkMs);
}

template <typename Fill>
void Server::commit_apart(Fill&& fill) {
  Turn group{next_group_++, {}, {}, false, {}};
  Engine::Group eg;
  eg.id = group.id;
  long long now = unix_ms_now();
  eg.stamp = utc_timestamp(now);
  RequestContext ctx{engine_, true, eg.stamp, now, eg.entries, eg.changes, eg.spans, engine_.last_seq() + 1};
  fill(ctx, group);
  if (eg.changes.empty()) return;
  in_flight_.push_back(std::move(group));
  engine_.commit(std::move(eg));
}

// What the service forgets of itself goes in a group of its own: in a cluster, a post made
// elsewhere meanwhile keeps the event, and that refuses only this group. When changes
// cannot be made, the next walk finds them again.
void Server::commit_forgets() {
  std::vector<std::string> events;
  events.swap(to_forget_);
  std::string why;
  if (!engine_.writable(&why) || engine_.last_seq() > kLastSeq) return;
  commit_apart([&](RequestContext& ctx, Turn&) {
    for (const std::string& e : events)
      if (!waits_.waiters().waits_on(e) && !held_event(&held_, e))
        forget_retained(ctx, e, {getpid(), geteuid(), getegid(), true});
  });
}

void Server::commit_hands() {
  // A group of their own: the posts are taken already, so their answers wait for nothing
  // that this turn's other requests wait for.
  commit_apart([&](RequestContext& ctx, Turn& group) { waits_.take_hands(ctx, group.woken); });
}

void Server::commit_group() {
  if (!to_forget_.empty()) commit_forgets();
  if (waits_.has_hands()) commit_hands();
  if (batch_.empty() && entries_.empty() && !waits_.has_changed() && hold_ends_.empty()) return;
  Turn group{next_group_++, {}, {}, false, {}};
  group.batch.swap(batch_);
  Engine::Group eg;
  eg.id = group.id;
  long long now = unix_ms_now();
  eg.stamp = utc_timestamp(now);
  long long now_mono = monotonic_ms();
  bool changes = waits_.has_changed() || !hold_ends_.empty();
  for (const Ready& r : group.batch) changes = changes || changes_state(r.req);
  std::string why;
  bool writable = !changes || engine_.writable(&why);
  // Numbers near the end of the counter are never given (nor can a group overflow it), so
  // that every number written is one the log's reader takes back.
  if (writable && changes && engine_.last_seq() > kLastSeq) {
    writable = false;
    why = "the change counter is at its end (" + std::to_string(engine_.last_seq()) + "); changes are refused";
  }
  if (!why.empty()) report(why);

  // A consuming wait whose client is already gone (killed while its request waited to be
  // read) is forgotten unanswered, having taken nothing.
  std::erase_if(group.batch, [&](const Ready& r) {
    if (!is_wait(r.req) || (r.req.action & wire::kWaitPeek) != 0 || !client_gone(r.fd)) return false;
    drop(r.fd);
    return true;
  });
  RequestContext ctx{engine_, writable, eg.stamp, now, entries_, eg.changes, eg.spans, engine_.last_seq() + 1};
  ctx.waiters = &waits_.waiters();
  ctx.held = &held_;
  // Holds that ended let their posts go, or consume them; then waiters that changes
  // elsewhere woke: they waited before this turn's waits.
  end_holds(ctx, group);
  waits_.wake_changed(ctx, group.woken);

  group.replies.reserve(group.batch.size());
  for (const Ready& r : group.batch) {
    size_t made = eg.changes.size();
    Reply reply;
    reply.code = handle_request(ctx, r.req, r.peer);
    reply.flags = ctx.reply_flags;
    reply.holding = std::move(ctx.holding);
    ctx.holding.clear();
    if (is_wait(r.req) && reply.code == kOk && eg.changes.size() > made) {
      reply.consumed = eg.changes[made].seq;
      reply.consumes = eg.changes.size() - made;
    }
    if (reply.code == kWaiting) {
      if (waits_.begin(waiter_of(r.req, r.fd, r.peer, now, wait_deadline(r.req, now_mono))))
        reply.then = Reply::Then::kWait;
      else
        reply.code = kBusy;
    } else if (r.req.op == wire::kSignal && reply.code == kOk) {
      // Its waiters' resets join this group, after the post: they are written together.
      waits_.wake(ctx, name_of(r.req.first), true, group.woken);
    }
    group.replies.push_back(reply);
  }
  group.halt = ctx.halt;
  // The group's entries (refusals and reports of the turn among them) go to the engine as
  // one record; the group is answered once the engine tells that it is written.
  eg.entries.swap(entries_);
  in_flight_.push_back(std::move(group));
  engine_.commit(std::move(eg));
}

void Server::completed(const Engine::Completion& done) {
  // Outcomes come in the order groups were committed, but that a group that changes
  // nothing may come before those ahead of it.
  auto at = std::find_if(in_flight_.begin(), in_flight_.end(), [&](const Turn& g) { return g.id == done.group; });
  if (at == in_flight_.end()) return;
  Turn group = std::move(*at);
  in_flight_.erase(at);
  const std::string& why = done.why;
  if (done.outcome == Engine::Outcome::kUnknown) {
    fprintf(stderr, "veqd: %s\n", why.c_str());
    // Put back: abandon() closes its connections unanswered.
    in_flight_.push_front(std::move(group));
    unknown_ = true;
    return;
  }
  if (!done.lost.empty()) lost(group, done.lost);
  if (done.outcome == Engine::Outcome::kRefused && group.batch.empty() && group.woken.empty()) {
    // Entries alone (refusals, reports): saying so in the log would fail the same way.
    fprintf(stderr, "veqd: %s\n", why.c_str());
    return;
  }
  if (done.outcome == Engine::Outcome::kRefused) {
    // Nothing of it happened: refused whole.
    report(why + "; " + std::to_string(group.batch.size()) + " requests refused");
    for (Reply& r : group.replies)
      if (r.code == kOk && r.then != Reply::Then::kWait) r.code = kStore, r.then = Reply::Then::kAnswer;
    for (Woken& k : group.woken) k.code = kStore, k.then = Woken::Then::kAnswer;
    for (Turn::HoldAnswer& h : group.hold_answers)
      if (h.consumes && h.code == kOk) h.code = kStore;
    group.halt = false;
  }
  if (done.outcome == Engine::Outcome::kChangesRefused || done.outcome == Engine::Outcome::kChangesUnknown) {
    // Its entries are written; only what changes the state shares the outcome.
    bool refused = done.outcome == Engine::Outcome::kChangesRefused;
    report(why);
    for (size_t i = 0; i < group.batch.size(); ++i) {
      // A wait's consume has its own outcome, told in done.lost when it failed.
      Reply& r = group.replies[i];
      if (r.code == kOk && r.then == Reply::Then::kAnswer && changes_state(group.batch[i].req) && r.consumed == 0)
        r.code = refused ? kStore : kExchange;
    }
    long long later = monotonic_ms() + kRecheckMs;
    for (Woken& k : group.woken) {
      // A post that was not made woke no one; a consume not made leaves its waiter waiting.
      if (k.code != kOk || k.then != Woken::Then::kAnswer) continue;
      if (refused) {
        k.then = Woken::Then::kBackInLine;
        for (const std::string& e : k.w.events) waits_.recheck(later, e);
      } else if (k.seq == 0) {
        k.code = kExchange;  // whether the post that woke it was made is not known
      }
    }
  }
  answer_turn(group);
}

void Server::lost(Turn& turn, const std::vector<Engine::Completion::Lost>& lost) {
  using Failure = Engine::Completion::Failure;
  for (const Engine::Completion::Lost& l : lost) {
    bool unknown = l.why == Failure::kUnknown;
    for (Woken& k : turn.woken) {
      if (!k.consumed(l.seq)) continue;
      not_held(k.holding);
      if (unknown)
        k.code = kExchange;
      else
        k.then = Woken::Then::kBackInLine;
      // Taken by another: look again at once. Refused: the cluster is in trouble; later.
      if (l.why == Failure::kRefused) {
        k.seq = 0;
        for (const std::string& e : k.w.events) waits_.recheck(monotonic_ms() + kRecheckMs, e);
      }
    }
    for (Turn::HoldAnswer& h : turn.hold_answers) {
      if (!h.has(l.seq) || h.code != kOk) continue;
      lost_hold_end(h, l.why);
    }
    for (size_t i = 0; i < turn.batch.size(); ++i) {
      Reply& r = turn.replies[i];
      if (!r.has(l.seq)) continue;
      not_held(r.holding);
      // The post it found was taken first: it waits like any other wait that finds none.
      if (unknown)
        r.code = kExchange;
      else if (l.why == Failure::kRefused)
        r.code = kStore;
      else if (turn.batch[i].req.reserved == 0)
        r.code = kTimedOut;
      else
        r.then = Reply::Then::kWaitAgain;
    }
  }
}

void Server::not_held(std::vector<RequestContext::Holding>& holding) {
  // A hold not taken holds nothing: no release to say.
  for (const RequestContext::Holding& h : holding) held_.erase(held_key(h.task, h.event));
  holding.clear();
}

void Server::lost_hold_end(Turn::HoldAnswer& h, Engine::Completion::Failure why) {
  using Failure = Engine::Completion::Failure;
  std::string stamp = utc_timestamp();
  for (const std::string& event : h.events) {
    std::string what;
    append_quoted(what, event);
    what += " for task ";
    append_quoted(what, h.task);
    if (why == Failure::kUnknown) {
      // The engine settles it: a hold whose consume did not commit is let go then.
      entry::error(entries_, stamp, "whether the job's success consumed " + what + " is not known");
    } else if (why == Failure::kRefused) {
      entry::release(entries_, stamp, h.peer, h.task, event, h.deliveries, "refused");
      engine_.released(h.task, event);
    } else {
      // Its host lost the hold (its lease ended) while the job ran: the post was pending
      // again meanwhile, for any waiter.
      entry::error(entries_, stamp, "the hold of " + what + " was lost before its job succeeded: not consumed here");
      engine_.released(h.task, event);
    }
  }
  h.code = why == Failure::kUnknown ? kExchange : kStore;
}

void Server::answer_turn(Turn& turn) {
  // Waiters first: their wait is what a post is for; the post's own answer only confirms it.
  std::vector<std::string> again;  // events whose waiters lost a consume: look again now
  for (Woken& k : turn.woken) {
    std::vector<std::string> events = k.w.events;
    if (waits_.settle(k)) again.insert(again.end(), events.begin(), events.end());
  }
  // A halt is answered only once the service has let go of its socket and lock, so that
  // whoever it tells may start a new service at once.
  std::vector<int> halted;
  for (size_t i = 0; i < turn.batch.size(); ++i) {
    const Ready& r = turn.batch[i];
    const Reply& reply = turn.replies[i];
    int fd = r.fd;
    if (turn.halt && r.req.op == wire::kHalt && reply.code == kOk) {
      if (stop_reason_.empty())
        stop_reason_ = "halt by pid " + std::to_string(r.peer.pid) + ", uid " + std::to_string(r.peer.uid);
      halted.push_back(fd);
      count(wire::kHalt, kOk);
      conns_.erase(fd);
    } else if (reply.then == Reply::Then::kWait) {
      // Its waiter may have ended while the group was with the engine (timed out, hung
      // up, woken and answered), and fd be another connection's now: nothing to do then.
      auto it = conns_.find(fd);
      if (it == conns_.end() || it->second.id != r.conn) continue;
      conns_.erase(it);
      // A waiter that a later post of the same group woke is answered with its turn.
      waits_.watch(fd);
    } else if (reply.then == Reply::Then::kWaitAgain) {
      conns_.erase(fd);
      Waiter w = waiter_of(r.req, fd, r.peer, unix_ms_now(), wait_deadline(r.req, monotonic_ms()));
      std::vector<std::string> events = w.events;
      if (!waits_.begin(std::move(w))) {
        count(wire::kWait, kBusy);
        reply_and_close(fd, kBusy);
        continue;
      }
      waits_.watch(fd);
      for (std::string& e : events) again.push_back(std::move(e));
    } else if (!reply.holding.empty() && reply.code == kOk) {
      conns_.erase(fd);
      count(wire::kWait, kOk);
      begin_hold(fd, r.peer, std::move(turn.replies[i].holding), reply.flags);
    } else if (r.req.op == wire::kStatus && reply.code == kOk) {
      conns_.erase(fd);
      begin_status(fd, r.req);
    } else if (r.req.op == wire::kReopen && reply.code == kOk) {
      conns_.erase(fd);
      answer_reopen(fd);
    } else {
      // A hold its group could not write lets go of what it took.
      if (!reply.holding.empty()) let_go(r.peer, reply.holding, 0, "refused");
      count(r.req.op, reply.code);
      answer(fd, reply.code, reply.code == kOk ? reply.flags : 0);
    }
  }
  for (const Turn::HoldAnswer& h : turn.hold_answers) {
    holds_.erase(h.fd);
    if (h.code == kStore && h.consumes)
      for (const std::string& e : h.events) again.push_back(e);  // the post is pending still
    if (h.code == Turn::kUnanswered) {
      close(h.fd);
    } else {
      count(wire::kHoldEnd, h.code);
      reply_and_close(h.fd, h.code);
    }
  }
  if (turn.halt) {
    stopping_ = true;
    exit_ = shutdown();
  }
  for (int fd : halted) reply_and_close(fd, kOk);
  // A consume lost to a view that was behind: the view may have caught up meanwhile.
  if (!stopping_)
    for (const std::string& event : again) waits_.changed(event);
}

void Server::held(const Waiter& w, std::vector<RequestContext::Holding> holding, uint16_t flags, const char* why) {
  if (why != nullptr) {
    let_go(w.peer, holding, flags >> 8, why);
    return;
  }
  count(wire::kWait, kOk);
  begin_hold(w.fd, w.peer, std::move(holding), flags);
}

void Server::begin_hold(int fd, const Peer& peer, std::vector<RequestContext::Holding> holding, uint16_t flags) {
  uint8_t reply[wire::kReplySize];
  wire::encode_reply(kOk, reply, flags);
  // A fresh connection's send buffer has room for 12 bytes; one whose client went away lets
  // the hold go when its hanging up is read.
  (void)send(fd, reply, sizeof reply, MSG_NOSIGNAL | MSG_DONTWAIT);
  std::string task = holding.front().task;
  Hold& h = holds_[fd];
  h = Hold{peer, std::move(task), std::move(holding), flags >> 8, unix_ms_now()};
  if (!watch(fd, EPOLLIN | EPOLLRDHUP)) {
    let_go(peer, h.items, h.deliveries, "closed");
    holds_.erase(fd);
    close(fd);
  }
}

void Server::let_go(const Peer& peer, const std::vector<RequestContext::Holding>& holding, int64_t deliveries,
                    const char* why) {
  std::string stamp = utc_timestamp();
  for (const RequestContext::Holding& i : holding) {
    held_.erase(held_key(i.task, i.event));
    entry::release(entries_, stamp, peer, i.task, i.event, deliveries, why);
    engine_.released(i.task, i.event);
    waits_.changed(i.event);
  }
}

void Server::read_hold(int fd) {
  Hold& h = holds_.at(fd);
  if (h.ending) return;
  for (;;) {
    ssize_t n = recv(fd, h.buf + h.got, wire::kRequestSize - h.got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n > 0) {
      h.got += static_cast<size_t>(n);
      if (h.got < wire::kRequestSize) continue;
      wire::Request req;
      bool ok = wire::decode_request(h.buf, &req) == wire::Decode::kOk && req.op == wire::kHoldEnd &&
                req.action >= wire::kHoldDone && req.action <= wire::kHoldGiveUp && req.reserved == 0;
      if (!ok) entry::refused(entries_, utc_timestamp(), h.peer, kBadRequest, "not the end of a hold", "hold");
      hold_ends_.push_back({fd, ok ? req.action : int16_t{wire::kHoldRelease}, ok ? kOk : kBadRequest});
    } else {
      // Gone before it said how its job went: the post is pending again.
      hold_ends_.push_back({fd, 0, -1});
    }
    h.ending = true;
    unwatch(fd);
    return;
  }
}

void Server::end_holds(RequestContext& ctx, Turn& group) {
  std::vector<HoldEnd> ends;
  ends.swap(hold_ends_);
  for (const HoldEnd& e : ends) {
    auto it = holds_.find(e.fd);
    if (it == holds_.end()) continue;
    const Hold& h = it->second;
    std::vector<std::string> events;
    for (const RequestContext::Holding& i : h.items) {
      held_.erase(held_key(i.task, i.event));
      events.push_back(i.event);
    }
    bool consume = e.how == wire::kHoldDone || e.how == wire::kHoldGiveUp;
    int code = e.code;
    const char* why = e.how == 0 ? "closed" : "asked";
    if (consume && !ctx.writable) {
      entry::refused(ctx.entries, ctx.stamp, h.peer, kStore, "database not available", "hold");
      consume = false, code = kStore, why = "refused";
    }
    int64_t first = ctx.next_seq;  // of its consume, if it makes one
    if (consume) {
      consume_held(ctx, h.items, h.peer);
      if (e.how == wire::kHoldGiveUp)
        for (const RequestContext::Holding& i : h.items) {
          std::string what = "gave up ";
          append_quoted(what, i.event);
          what += " for task ";
          append_quoted(what, i.task);
          entry::error(ctx.entries, ctx.stamp,
                       what + " after " + std::to_string(h.deliveries) + " deliveries: consumed without success");
        }
    } else {
      for (const RequestContext::Holding& i : h.items) {
        entry::release(ctx.entries, ctx.stamp, h.peer, i.task, i.event, h.deliveries, why);
        engine_.released(i.task, i.event);
      }
    }
    // A post made while the job ran, or the one let go, is for the next waiter.
    for (const std::string& ev : events) waits_.changed(ev);
    group.hold_answers.push_back({e.fd, e.how == 0 ? Turn::kUnanswered : code, consume, std::move(events), h.task,
                                  h.peer, h.deliveries, consume ? first : 0});
  }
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

bool Server::keep_waiting(int fd) {
  // Only its hanging up: bytes it sends after its request are ignored.
  return watch(fd, EPOLLRDHUP);
}

void Server::unwatch(int fd) {
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
}

void Server::begin_status(int fd, const wire::Request& req) {
  if (outgoing_.size() + statuses_.size() >= options_.max_status_readers) {
    count(wire::kStatus, kBusy);
    reply_and_close(fd, kBusy);
    return;
  }
  StatusFilter filter;
  if ((req.action & wire::kStatusTask) != 0) filter.task = std::string(name_of(req.first));
  if ((req.action & wire::kStatusEvent) != 0) filter.event = std::string(name_of(req.second));
  uint64_t ticket = next_group_++;
  statuses_.emplace(ticket, StatusAsked{fd, filter});
  // Its hanging up is noticed while the engine makes the listing ready.
  engine_.status(ticket, filter);
}

void Server::status_ready(uint64_t ticket, std::unique_ptr<StatusSource> source, int code) {
  auto it = statuses_.find(ticket);
  if (it == statuses_.end()) return;
  StatusAsked asked = std::move(it->second);
  statuses_.erase(it);
  count(wire::kStatus, source == nullptr ? code : kOk);
  if (source == nullptr) {
    reply_and_close(asked.fd, code);
    return;
  }
  // The reply frame, then the service's own part, then the engine's listing, then the
  // waiters (doc/protocol.md), each made as the reader takes what came before.
  Outgoing out{std::string(wire::kReplySize, '\0'), 0, 0, std::move(source), 0, std::move(asked.filter), 0, false};
  wire::encode_reply(kOk, reinterpret_cast<uint8_t*>(out.data.data()));
  std::string& d = out.data;
  status_line::pid(d, getpid());
  status_line::socket(d, options_.socket);
  status_line::data(d, options_.data);
  status_line::started(d, started_ms_);
  for (const auto& [what, n] : answered_) status_line::answered(d, kind_name(what.first), what.second, n);
  start_outgoing(asked.fd, std::move(out));
}

bool Server::reopen_log(const std::string& why, std::string* path, std::string* err) {
  bool ok = engine_.reopen(why, path, err);
  if (!ok) *err += "; still writing to the old log";
  // Reopened, but with trouble on the way (a fold that failed) that the log should tell.
  if (!err->empty()) report(*err);
  return ok;
}

void Server::answer_reopen(int fd) {
  std::string path, err;
  bool ok = reopen_log("veqd --reopen", &path, &err);
  count(wire::kReopen, ok ? kOk : kStore);
  Outgoing out{std::string(wire::kReplySize, '\0'), 0, 0, nullptr, 0, {}, 0, true};
  wire::encode_reply(ok ? kOk : kStore, reinterpret_cast<uint8_t*>(out.data.data()));
  if (ok)
    status_line::path(out.data, path);
  else
    status_line::error(out.data, err);
  status_line::end(out.data);
  start_outgoing(fd, std::move(out));
}

void Server::start_outgoing(int fd, Outgoing out) {
  long long now = monotonic_ms();
  out.deadline_ms = now + options_.status_deadline_ms;
  if (out.source != nullptr) out.whole_at_ms = now + options_.status_snapshot_ms;
  outgoing_.emplace(fd, std::move(out));
  send_more(fd);
  auto it = outgoing_.find(fd);
  if (it == outgoing_.end() || watch(fd, EPOLLOUT | EPOLLRDHUP)) return;
  outgoing_.erase(it);
  close(fd);
}

// Makes the next part of an answer; false when there is nothing more to make.
bool Server::refill(Outgoing& out) {
  out.data.clear();
  out.sent = 0;
  if (out.source != nullptr) {
    std::string err;
    int r = out.source->fill(out.data, options_.status_budget, &err);
    if (r < 0) {
      // The reader sees the answer cut short (no end line).
      report("a status was cut short: " + err);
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
      return out.data.size() < options_.status_budget;
    });
    if (!more) {
      // Then the holds: few, each a job running.
      for (const auto& [fd, h] : holds_)
        for (const RequestContext::Holding& i : h.items)
          if ((!f.task || *f.task == i.task) && (!f.event || *f.event == i.event))
            status_line::held(out.data, i.task, i.event, h.deliveries, h.since_ms);
      status_line::end(out.data);
      out.waiters_done = true;
    }
    return true;
  }
  return false;
}

void Server::send_more(int fd) {
  auto it = outgoing_.find(fd);
  Outgoing& out = it->second;
  // At most one part made per turn of the loop: a reader that takes everything at once
  // must not keep the loop from everyone else for the length of a long answer.
  bool made = false;
  for (;;) {
    if (out.sent == out.data.size()) {
      if (made) {
        // Still watched for room: the next turn goes on, and the reader took its part.
        out.deadline_ms = monotonic_ms() + options_.status_deadline_ms;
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
      out.deadline_ms = monotonic_ms() + options_.status_deadline_ms;
      return;
    }
    break;  // the reader went away
  }
  outgoing_.erase(it);
  close(fd);
}

void Server::expire() {
  long long now = monotonic_ms();
  if (options_.retain_days > 0 && now >= retain_at_ms_ && !stopping_) step_retention(now);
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
    const Intake& in = it->second.in;
    if (in.whole()) continue;
    if (in.got > 0)
      entry::refused(entries_, utc_timestamp(), in.peer, kBadRequest, in.incomplete(options_.request_deadline_ms));
    drop(d.fd);
  }
  waits_.expire(now);
  for (auto it = outgoing_.begin(); it != outgoing_.end();) {
    Outgoing& out = it->second;
    if (out.deadline_ms <= now) {
      close(it->first);
      it = outgoing_.erase(it);
      continue;
    }
    // A slow reader: the rest of its listing now, so that the engine's view is let go.
    if (out.source != nullptr && out.whole_at_ms <= now) {
      std::string err;
      if (out.source->fill(out.data, SIZE_MAX, &err) < 0) {
        report("a status was cut short: " + err);
        out.waiters_done = true;
      }
      out.source.reset();
    }
    ++it;
  }
}

void Server::handle_signals() {
  signalfd_siginfo si;
  while (read(signal_fd_, &si, sizeof si) == sizeof si) {
    if (si.ssi_signo == SIGHUP) {
      std::string path, err;
      reopen_log("SIGHUP", &path, &err);
    } else {
      stopping_ = true;
      if (stop_reason_.empty()) stop_reason_ = si.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM";
    }
  }
}

void Server::drop(int fd) {
  conns_.erase(fd);
  close(fd);
}

void Server::answer(int fd, int code, uint16_t flags) {
  conns_.erase(fd);
  // Sending the answer wakes its client, which costs the sender: the loops do it while
  // they carry the many.
  if (spread_ && loops_->running())
    loops_->answer(fd, code, flags);
  else
    reply_and_close(fd, code, flags);
}

void Server::spread(bool on) {
  constexpr long long kSpreadMs = 100;
  if (on == spread_) return;
  spread_ = on;
  spread_until_ms_ = monotonic_ms() + kSpreadMs;
  if (on) {
    if (accepting_) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listener_.fd(), nullptr);
    loops_->listen(true);
    return;
  }
  loops_->listen(false);
  epoll_event ev = {};
  ev.events = EPOLLIN;
  ev.data.fd = listener_.fd();
  // Paused for want of descriptors: resumed in time.
  if (accepting_ && epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listener_.fd(), &ev) != 0) {
    report(std::string("epoll_ctl: ") + strerror(errno));
    spread_ = true;
    loops_->listen(true);
  }
}

void Server::pause_accepting() {
  accepting_ = false;
  resume_at_ms_ = monotonic_ms() + kAcceptPauseMs;
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listener_.fd(), nullptr);
}

void Server::resume_accepting() {
  if (spread_) {
    accepting_ = true;  // the loops accept, and this thread once it takes the accepting back
    return;
  }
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
