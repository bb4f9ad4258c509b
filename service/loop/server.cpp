// Contents: making the rooms and the epoll (init); the turn (run, dispatch, expire); the
// stop (shutdown, and abandon when a group's outcome is not known); the groups: the turn's
// (commit_group, carry_out) and the service's own (commit_apart: forgets, hands); their
// outcomes (completed, lost) and answers (answer_turn); the reopen; the signals.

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

}  // namespace

Server::Server(Listener& listener, Engine& engine, const ServerOptions& options)
    : listener_(listener),
      engine_(engine),
      options_(options),
      access_{options.rules, {}},
      poller_([this](const std::string& m) { report(m); }),
      conns_(listener, poller_, answered_, entries_,
             {options.access, options.request_deadline_ms, options.max_connections, options.loops},
             [this](const std::string& m) { report(m); }),
      waits_(options.max_waiters, engine.line(), *this),
      holds_(engine, waits_, poller_, answered_, entries_),
      outgoing_(engine, poller_, answered_, access_, waits_, holds_,
                {options.max_status_readers, options.status_budget, options.socket, options.data},
                [this](const std::string& m) { report(m); }),
      upkeep_(engine, options.retain_days) {}

Server::~Server() {
  conns_.stop_loops(std::nullopt);
  conns_.end_all(std::nullopt);
  waits_.end_all(std::nullopt);
  outgoing_.close_all();
  holds_.close_all();
  if (signal_fd_ >= 0) close(signal_fd_);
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
  // The threads made from here on take none of the signals the loop reads.
  if (!poller_.init(err) || !poller_.add(signal_fd_, EPOLLIN, err) || !conns_.init(err) ||
      !outgoing_.start(started_ms_, err) || !poller_.add(outgoing_.fd(), EPOLLIN, err))
    return false;
  for (int fd : engine_.fds()) {
    if (!poller_.add(fd, EPOLLIN, err)) return false;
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
  while (turn(wait_timeout())) {
  }
  return finish();
}

bool Server::turn(int timeout_ms) {
  if (stopping_ || unknown_ || failed_) return false;
  epoll_event events[256];
  long long before = monotonic_ns();
  int n = -1;
  if (engine_.deferred()) {
    // Nothing ready: the engine's put-off work is done here at once and told first.
    n = epoll_wait(poller_.fd(), events, 256, 0);
    engine_.run_deferred(n == 0);
    if (n == 0) {
      engine_.poll(*this);
      if (unknown_) return false;
      conns_.after_turn(stopping_);
      if (stopping_) return false;
      n = -1;
      before = monotonic_ns();
    }
  }
  if (n < 0) n = epoll_wait(poller_.fd(), events, 256, timeout_ms);
  // A wait that returned at once found its events already there; one that slept was woken
  // by what arrived meanwhile. One that was not to wait did not sleep, however long it took.
  bool slept = timeout_ms != 0 && monotonic_ns() - before >= kSleptNs;
  if (n < 0) {
    if (errno == EINTR) return true;
    report(std::string("epoll_wait: ") + strerror(errno));
    stop_reason_ = "error";
    failed_ = true;
    return false;
  }
  for (int i = 0; i < n && !unknown_; ++i) dispatch(events[i].data.fd, events[i].events, slept);
  if (unknown_) return false;
  expire();
  commit_group();
  // The local engine has its outcome at once; others tell later, through their fd.
  engine_.poll(*this);
  if (unknown_) return false;
  conns_.after_turn(stopping_);
  return !stopping_;
}

int Server::finish() {
  if (failed_) return shutdown(), 1;
  if (unknown_) {
    abandon();
    return 1;
  }
  if (listener_.fd() >= 0) exit_ = shutdown();
  return exit_;
}

void Server::dispatch(int fd, uint32_t events, bool slept) {
  if (fd == signal_fd_) {
    handle_signals();
  } else if (fd == outgoing_.fd()) {
    outgoing_.progressed();
  } else if (std::find(engine_fds_.begin(), engine_fds_.end(), fd) != engine_fds_.end()) {
    engine_.ready(fd, *this);
  } else if (conns_.is_loops(fd)) {
    conns_.take_handed(batch_);
  } else if (conns_.is_listener(fd)) {
    conns_.accept_all(slept, batch_);
  } else if (waits_.hung_up(fd)) {
    // A waiter hears nothing from its client: any event is its hanging up.
  } else if (holds_.owns(fd)) {
    holds_.read(fd);
  } else if (outgoing_.owns(fd)) {
    outgoing_.ready(fd, events);
  } else {
    conns_.read_from(fd, batch_);
  }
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
  conns_.stop_loops(std::nullopt);
  listener_.close_and_unlink();
  // Each connection closed once: a waiting waiter's by the waiters, one that ended meanwhile
  // not at all (its number may be another's). A waiter woken by a later group's post may
  // still be in the batch of the group that made its wait.
  std::set<int> closing;
  for (const Turn& g : in_flight_) {
    for (const Ready& r : g.batch)
      if (conns_.release(r.fd, r.conn) && !waits_.waiting(r.fd)) closing.insert(r.fd);
    for (const Woken& k : g.woken) closing.insert(k.w.fd);
  }
  for (int fd : closing) close(fd);
  in_flight_.clear();
  for (const Ready& r : batch_) conns_.drop(r.fd);
  batch_.clear();
  conns_.end_all(std::nullopt);
  waits_.end_all(std::nullopt);
  outgoing_.close_all();
  holds_.close_all();
  engine_.abandon();
  // The data's lock first: whoever sees the socket's let go may start a service at once.
  if (options_.release_data) options_.release_data();
  listener_.release_lock();
}

int Server::shutdown() {
  if (listener_.fd() < 0) return 0;
  conns_.stop_loops(kStopping);
  listener_.close_and_unlink();
  // Groups still being committed elsewhere are answered as their outcome comes.
  if (!in_flight_.empty()) engine_.finish(*this);
  // Connections that had not finished their request when the service stopped, and waiters.
  conns_.end_all(kStopping);
  waits_.end_all(kStopping);
  outgoing_.stop();
  holds_.stop();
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
  for (long long t : {conns_.next_deadline(), upkeep_.next_due(), holds_.next_deadline()})
    if (t >= 0 && (next < 0 || t < next)) next = t;
  long long waiter = waits_.next_deadline();
  if (waiter != Waiter::kNoDeadline && (next < 0 || waiter < next)) next = waiter;
  if (next < 0) return -1;
  return next <= now ? 0 : static_cast<int>(next - now);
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
  std::vector<std::string> events = upkeep_.take_forgets();
  std::string why;
  if (!engine_.writable(&why) || engine_.last_seq() > kLastSeq) return;
  commit_apart([&](RequestContext& ctx, Turn&) {
    for (const std::string& e : events)
      if (!waits_.waiters().waits_on(e) && !holds_.holds_event(e))
        forget_retained(ctx, e, {getpid(), geteuid(), getegid(), true});
  });
}

void Server::commit_hands() {
  // A group of their own: the posts are taken already, so their answers wait for nothing
  // that this turn's other requests wait for.
  commit_apart([&](RequestContext& ctx, Turn& group) { waits_.take_hands(ctx, group.woken); });
}

void Server::commit_group() {
  if (upkeep_.has_forgets()) commit_forgets();
  if (waits_.has_hands()) commit_hands();
  if (batch_.empty() && entries_.empty() && !waits_.has_changed() && !holds_.ending()) return;
  Turn group{next_group_++, {}, {}, false, {}};
  group.batch.swap(batch_);
  Engine::Group eg;
  eg.id = group.id;
  long long now = unix_ms_now();
  eg.stamp = utc_timestamp(now);
  long long now_mono = monotonic_ms();
  bool changes = waits_.has_changed() || holds_.ending();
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
  ctx.held = holds_.held();
  ctx.rules = access_.rules.get();
  ctx.refused_by_rules = access_.refused;
  // Holds that ended let their posts go, or consume them; then waiters that changes
  // elsewhere woke: they waited before this turn's waits.
  holds_.end(ctx, group.hold_answers);
  waits_.wake_changed(ctx, group.woken);

  carry_out(ctx, group, now, now_mono);
  // Pairs kept from their task by a retry delay: their waiters are looked at again then.
  for (const auto& [until, event] : ctx.kept) waits_.recheck(now_mono + (until - now) + 1, event);
  group.halt = ctx.halt;
  // The group's entries (refusals and reports of the turn among them) go to the engine as
  // one record; the group is answered once the engine tells that it is written.
  eg.entries.swap(entries_);
  in_flight_.push_back(std::move(group));
  engine_.commit(std::move(eg));
}

void Server::carry_out(RequestContext& ctx, Turn& group, long long now, long long now_mono) {
  std::vector<Change>& changes = ctx.changes;
  group.replies.reserve(group.batch.size());
  for (const Ready& r : group.batch) {
    size_t made = changes.size();
    Reply reply;
    reply.code = handle_request(ctx, r.req, r.peer);
    reply.flags = ctx.reply_flags;
    reply.holding = std::move(ctx.holding);
    ctx.holding.clear();
    reply.scope = std::move(ctx.scope);
    if (is_wait(r.req) && reply.code == kOk && changes.size() > made) {
      reply.consumed = changes[made].seq;
      reply.consumes = changes.size() - made;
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
    for (Holds::Answer& h : group.hold_answers)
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
      holds_.not_held(k.holding);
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
    for (Holds::Answer& h : turn.hold_answers)
      if (h.has(l.seq) && h.code == kOk) holds_.lost_end(h, l.why);
    for (size_t i = 0; i < turn.batch.size(); ++i) {
      Reply& r = turn.replies[i];
      if (!r.has(l.seq)) continue;
      holds_.not_held(r.holding);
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
      answered_.count(wire::kHalt, kOk);
      conns_.forget(fd);
    } else if (reply.then == Reply::Then::kWait) {
      // Its waiter may have ended while the group was with the engine (timed out, hung
      // up, woken and answered), and fd be another connection's now: nothing to do then.
      if (!conns_.release(fd, r.conn)) continue;
      // A waiter that a later post of the same group woke is answered with its turn.
      waits_.watch(fd);
    } else if (reply.then == Reply::Then::kWaitAgain) {
      conns_.forget(fd);
      Waiter w = waiter_of(r.req, fd, r.peer, unix_ms_now(), wait_deadline(r.req, monotonic_ms()));
      std::vector<std::string> events = w.events;
      if (!waits_.begin(std::move(w))) {
        answered_.count(wire::kWait, kBusy);
        reply_and_close(fd, kBusy);
        continue;
      }
      waits_.watch(fd);
      for (std::string& e : events) again.push_back(std::move(e));
    } else if (!reply.holding.empty() && reply.code == kOk) {
      conns_.forget(fd);
      answered_.count(wire::kWait, kOk);
      holds_.begin(fd, r.peer, std::move(turn.replies[i].holding), reply.flags,
                   (static_cast<uint16_t>(r.req.action) & wire::kWaitInfo) != 0);
    } else if (r.req.op == wire::kStatus && reply.code == kOk) {
      conns_.forget(fd);
      outgoing_.begin_status(fd, r.req, std::move(turn.replies[i].scope));
    } else if (r.req.op == wire::kReopen && reply.code == kOk) {
      conns_.forget(fd);
      answer_reopen(fd);
    } else {
      // A hold its group could not write lets go of what it took, which counted no delivery.
      for (RequestContext::Holding& h : turn.replies[i].holding) h.deliveries = 0;
      if (!reply.holding.empty()) holds_.let_go(r.peer, reply.holding, "refused");
      answered_.count(r.req.op, reply.code);
      conns_.answer(fd, reply.code, reply.code == kOk ? reply.flags : 0);
    }
  }
  holds_.answer(turn.hold_answers, again);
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
    holds_.let_go(w.peer, holding, why);
    return;
  }
  answered_.count(wire::kWait, kOk);
  holds_.begin(w.fd, w.peer, std::move(holding), flags, w.info);
}

bool Server::keep_waiting(int fd) {
  // Only its hanging up: bytes it sends after its request are ignored.
  return poller_.watch(fd, EPOLLRDHUP);
}

bool Server::reopen_log(const std::string& why, std::string* path, std::string* err) {
  bool ok = engine_.reopen(why, path, err);
  if (!ok) *err += "; still writing to the old log";
  // Reopened, but with trouble on the way (a fold that failed) that the log should tell.
  if (!err->empty()) report(*err);
  return ok;
}

bool Server::reload_rules(const std::string& why, std::string* err) {
  if (options_.access_file.empty()) return true;
  std::shared_ptr<const AccessRules> rules =
      AccessRules::load(options_.access_file, options_.access.owner, AccessRules::Names::system(), err);
  if (rules == nullptr) {
    *err += "; the access rules in force stay";
    report(*err);
    return false;
  }
  access_.rules = std::move(rules);
  entry::access(entries_, utc_timestamp(), access_.rules->path(), access_.rules->size(), why);
  return true;
}

void Server::answer_reopen(int fd) {
  std::string path, err, rules_err;
  bool reopened = reopen_log("veqd --reopen", &path, &err);
  // The rules are read again even when the log could not be reopened: the two are apart.
  bool rules_ok = reload_rules("veqd --reopen", &rules_err);
  bool ok = reopened && rules_ok;
  answered_.count(wire::kReopen, ok ? kOk : kStore);
  std::string out(wire::kReplySize, '\0');
  wire::encode_reply(ok ? kOk : kStore, reinterpret_cast<uint8_t*>(out.data()));
  if (reopened) status_line::path(out, path);
  if (!reopened) status_line::error(out, err);
  if (!rules_ok) status_line::error(out, rules_err);
  status_line::end(out);
  outgoing_.start(fd, std::move(out));
}

void Server::expire() {
  long long now = monotonic_ms();
  if (!stopping_)
    upkeep_.step(
        now, [&](const std::string& e) { return waits_.waiters().waits_on(e) || holds_.holds_event(e); },
        [&](const std::string& m) { report(m); });
  conns_.expire(now);
  waits_.expire(now);
  holds_.expire(now);
}

void Server::handle_signals() {
  signalfd_siginfo si;
  while (read(signal_fd_, &si, sizeof si) == sizeof si) {
    if (si.ssi_signo == SIGHUP) {
      std::string path, err, rules_err;
      reopen_log("SIGHUP", &path, &err);
      reload_rules("SIGHUP", &rules_err);
    } else {
      stopping_ = true;
      if (stop_reason_.empty()) stop_reason_ = si.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM";
    }
  }
}

}  // namespace veq
