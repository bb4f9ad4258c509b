#include "loop/connections.h"

#include <errno.h>
#include <string.h>
#include <sys/epoll.h>
#include <unistd.h>

#include "base/clock.h"
#include "log/log.h"
#include "veq_codes.h"

namespace veq {

namespace {

constexpr int kAcceptsPerRound = 256;  // keeps a flood of connections from starving reads
// Connections waiting at once that tell more clients than this thread serves as fast alone as
// with the loops (measured: four clients are served faster by it alone, eight by the loops).
constexpr int kBurst = 5;

}  // namespace

Connections::~Connections() {
  stop_loops(std::nullopt);
  end_all(std::nullopt);
}

bool Connections::init(std::string* err) {
  if (!poller_.add(listener_.fd(), EPOLLIN, err)) return false;
  if (options_.loops <= 1) return true;
  // This thread hears of the requests the loops read, once many clients make it hand the
  // accepting to them.
  loops_ = std::make_unique<SocketLoops>(listener_, options_.access, options_.request_deadline_ms,
                                         options_.max_connections, shares_);
  return loops_->start(options_.loops, err) && poller_.add(loops_->fd(), EPOLLIN, err);
}

void Connections::accept_all(bool slept, std::vector<Ready>& batch) {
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
        report_(std::string("accept: ") + strerror(errno) + "; pausing for " + std::to_string(kAcceptPauseMs) + " ms");
        pause_accepting();
      } else if (f == AcceptFailed::kReport) {
        report_(std::string("accept: ") + strerror(errno));
      }
      return;
    }
    ++accepted;
    if (conns_.size() + (loops_ != nullptr ? loops_->reading() : 0) >= options_.max_connections) {
      answered_.count(0, kBusy);
      answer(fd, kBusy);
      continue;
    }
    uint64_t id = next_id_++;
    conns_.emplace(fd, Conn{id, {}});
    // The request has usually arrived with the connection: read it without another wait,
    // and watch the connection only when it has not.
    read_from(fd, batch);
    auto it = conns_.find(fd);
    if (it == conns_.end() || it->second.in.whole()) continue;
    // Its request is to come: it takes a place in its user's share of those being read.
    Intake& in = it->second.in;
    Peer who;
    if (!in.sender_of(fd, &who) || !shares_.take(who.uid)) {
      entry::refused(entries_, utc_timestamp(), in.known ? in.peer : Peer{}, kBusy, ReadingShares::words(who.uid));
      answered_.count(0, kBusy);
      answer(fd, kBusy);
      continue;
    }
    in.shared = true;
    deadlines_.push_back({monotonic_ms() + options_.request_deadline_ms, fd, id});
    if (!poller_.add(fd, EPOLLIN | EPOLLRDHUP)) drop(fd);
  }
}

void Connections::take_handed(std::vector<Ready>& batch) {
  SocketLoops::Handed handed;
  loops_->take(&handed, kAcceptsPerRound);
  entries_ += handed.entries;
  for (int code : handed.refused) answered_.count(0, code);
  for (const SocketLoops::Taken& t : handed.requests) {
    uint64_t id = next_id_++;
    Conn& c = conns_.emplace(t.fd, Conn{id, {}}).first->second;
    c.in.peer = t.peer, c.in.admitted = true, c.in.got = wire::kRequestSize;
    batch.push_back({t.fd, id, t.peer, t.req});
  }
}

void Connections::read_from(int fd, std::vector<Ready>& batch) {
  auto it = conns_.find(fd);
  if (it == conns_.end()) return;
  Conn& c = it->second;
  if (c.in.whole()) return;  // waiting in the batch
  wire::Request req;
  int code = 0;
  std::string why;
  switch (c.in.read(fd, options_.access, &req, &code, &why)) {
    case Intake::Read::kMore: return;
    case Intake::Read::kWhole:
      // Read: it leaves its user's share of those being read.
      if (c.in.shared) shares_.give(c.in.peer.uid), c.in.shared = false;
      batch.push_back({fd, c.id, c.in.peer, req});
      return;
    case Intake::Read::kRefused:
      entry::refused(entries_, utc_timestamp(), c.in.peer, code, why);
      answered_.count(0, code);
      answer(fd, code);
      return;
    case Intake::Read::kGone:
      if (!why.empty()) entry::refused(entries_, utc_timestamp(), c.in.peer, kBadRequest, why);
      drop(fd);
      return;
  }
}

void Connections::expire(long long now) {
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
}

long long Connections::next_deadline() const {
  long long next = -1;
  // In accept order, all as long: the first still open is the earliest.
  for (const Deadline& d : deadlines_) {
    auto it = conns_.find(d.fd);
    if (it != conns_.end() && it->second.id == d.id) {
      next = d.when_ms;
      break;
    }
  }
  if (!accepting_ && (next < 0 || resume_at_ms_ < next)) next = resume_at_ms_;
  return next;
}

void Connections::after_turn(bool stopping) {
  if (loops_ != nullptr && loops_->running()) {
    loops_->set_server_connections(conns_.size());
    loops_->flush();
    // Now and then this thread tries serving alone again: it keeps doing so while its
    // clients come one at a time.
    if (spread_ && monotonic_ms() >= spread_until_ms_) spread(false);
  }
  if (!accepting_ && !stopping && monotonic_ms() >= resume_at_ms_) resume_accepting();
}

bool Connections::release(int fd, uint64_t id) {
  auto it = conns_.find(fd);
  if (it == conns_.end() || it->second.id != id) return false;
  erase(fd);
  return true;
}

void Connections::erase(int fd) {
  auto it = conns_.find(fd);
  if (it == conns_.end()) return;
  if (it->second.in.shared) shares_.give(it->second.in.peer.uid);
  conns_.erase(it);
}

void Connections::drop(int fd) {
  erase(fd);
  close(fd);
}

void Connections::answer(int fd, int code, uint16_t flags) {
  erase(fd);
  // Sending the answer wakes its client, which costs the sender: the loops do it while
  // they carry the many.
  if (spread_ && loops_->running())
    loops_->answer(fd, code, flags);
  else
    reply_and_close(fd, code, flags);
}

void Connections::stop_loops(std::optional<int> code) {
  if (loops_ == nullptr || !loops_->running()) return;
  SocketLoops::Handed rest;
  loops_->stop(code, &rest);
  entries_ += rest.entries;
  for (int c : rest.refused) answered_.count(0, c);
  for (const SocketLoops::Taken& t : rest.requests) {
    if (code)
      reply_and_close(t.fd, *code);
    else
      close(t.fd);
  }
}

void Connections::end_all(std::optional<int> code) {
  while (!conns_.empty()) {
    int fd = conns_.begin()->first;
    if (code)
      answer(fd, *code);
    else
      drop(fd);
  }
}

void Connections::spread(bool on) {
  constexpr long long kSpreadMs = 100;
  if (on == spread_) return;
  spread_ = on;
  spread_until_ms_ = monotonic_ms() + kSpreadMs;
  if (on) {
    if (accepting_) poller_.unwatch(listener_.fd());
    loops_->listen(true);
    return;
  }
  loops_->listen(false);
  // Paused for want of descriptors: resumed in time.
  if (accepting_ && !poller_.add(listener_.fd(), EPOLLIN)) {
    spread_ = true;
    loops_->listen(true);
  }
}

void Connections::pause_accepting() {
  accepting_ = false;
  resume_at_ms_ = monotonic_ms() + kAcceptPauseMs;
  poller_.unwatch(listener_.fd());
}

void Connections::resume_accepting() {
  if (spread_) {
    accepting_ = true;  // the loops accept, and this thread once it takes the accepting back
    return;
  }
  std::string err;
  if (poller_.add(listener_.fd(), EPOLLIN, &err))
    accepting_ = true;
  else
    resume_at_ms_ = monotonic_ms() + kAcceptPauseMs;
}

}  // namespace veq
