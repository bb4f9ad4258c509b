#include "loop/holds.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "base/clock.h"
#include "base/escape.h"
#include "base/status_lines.h"
#include "log/log.h"
#include "loop/intake.h"
#include "veq_codes.h"

namespace veq {

void Holds::begin(int fd, const Peer& peer, std::vector<RequestContext::Holding> holding, uint16_t flags, bool info) {
  std::string task = holding.front().task;
  int64_t deliveries = 0, posted_ms = 0;  // of several taken, the most and the latest
  for (const RequestContext::Holding& i : holding) {
    deliveries = std::max(deliveries, i.deliveries);
    posted_ms = std::max(posted_ms, i.posted_ms);
  }
  uint8_t reply[wire::kReplySize + wire::kInfoSize];
  wire::encode_reply(kOk, reply, flags);
  wire::encode_info(static_cast<uint32_t>(std::min<int64_t>(deliveries, UINT32_MAX)), posted_ms,
                    reply + wire::kReplySize);
  // A fresh connection's send buffer has room for these few bytes; one whose client went
  // away lets the hold go when its hanging up is read.
  (void)send(fd, reply, info ? sizeof reply : wire::kReplySize, MSG_NOSIGNAL | MSG_DONTWAIT);
  Hold& h = holds_[fd];
  h = Hold{peer, std::move(task), std::move(holding), deliveries, unix_ms_now()};
  if (!poller_.watch(fd, EPOLLIN | EPOLLRDHUP)) {
    let_go(peer, h.items, "closed");
    holds_.erase(fd);
    close(fd);
  }
}

void Holds::let_go(const Peer& peer, const std::vector<RequestContext::Holding>& holding, const char* why) {
  std::string stamp = utc_timestamp();
  for (const RequestContext::Holding& i : holding) {
    held_.erase(held_key(i.task, i.event));
    entry::release(entries_, stamp, peer, i.task, i.event, i.deliveries, why);
    engine_.released(i.task, i.event);
    waits_.changed(i.event);
  }
}

namespace {

// What an end of a hold asks, besides how it ends (*how): the least and most time before the
// post is given to the task again (a release or a give-up), and a dead letter (a give-up);
// false when it asks what its kind cannot.
bool end_asks(const wire::Request& req, int16_t* how, int64_t* retry_ms, int64_t* retry_max_ms,
              std::string* dead_letter, bool* has_dead_letter) {
  *how = static_cast<int16_t>(req.action & ~wire::kHoldDeadLetter);
  *has_dead_letter = (req.action & wire::kHoldDeadLetter) != 0;
  if (*how < wire::kHoldDone || *how > wire::kHoldGiveUp) return false;
  *retry_ms = req.reserved;
  uint64_t most = 0;
  for (const char* s = req.text; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9' || most > UINT32_MAX) return false;
    most = most * 10 + static_cast<uint64_t>(*s - '0');
  }
  if (most > UINT32_MAX) return false;
  *retry_max_ms = most != 0 ? static_cast<int64_t>(most) : *retry_ms;
  if ((*retry_ms != 0 || most != 0) && (*how == wire::kHoldDone || *retry_max_ms < *retry_ms)) return false;
  if (*has_dead_letter && *how != wire::kHoldGiveUp) return false;
  *dead_letter = *has_dead_letter ? std::string(name_of(req.first)) : std::string();
  return true;
}

}  // namespace

void Holds::read(int fd) {
  Hold& h = holds_.at(fd);
  if (h.ending) return;
  for (;;) {
    ssize_t n = recv(fd, h.buf + h.got, wire::kRequestSize - h.got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n > 0) {
      h.got += static_cast<size_t>(n);
      if (h.got < wire::kRequestSize) continue;
      h.got = 0;
      wire::Request req;
      bool frame = wire::decode_request(h.buf, &req) == wire::Decode::kOk && req.op == wire::kHoldEnd;
      if (frame && req.action == wire::kHoldBeat) {
        // The holder is alive: its lease begins again.
        h.lease_ms = static_cast<long long>(req.reserved) * 1000;
        h.deadline = monotonic_ms() + h.lease_ms;
        continue;
      }
      End e{fd, wire::kHoldRelease, kBadRequest};
      int16_t how = 0;
      bool ok = frame && end_asks(req, &how, &e.retry_ms, &e.retry_max_ms, &e.dead_letter, &e.has_dead_letter);
      if (ok) {
        e.how = how;
        e.code = kOk;
      } else {
        entry::refused(entries_, utc_timestamp(), h.peer, kBadRequest, "not the end of a hold", "hold");
        e.retry_ms = e.retry_max_ms = 0;
        e.has_dead_letter = false;
      }
      ends_.push_back(std::move(e));
    } else {
      // Gone before it said how its job went: the post is pending again.
      ends_.push_back({fd, 0, -1});
    }
    h.ending = true;
    poller_.unwatch(fd);
    return;
  }
}

void Holds::end(RequestContext& ctx, std::vector<Answer>& out) {
  std::vector<End> ends;
  ends.swap(ends_);
  for (const End& e : ends) {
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
    const char* why = e.how == 0 ? "closed" : e.how == kSilent ? "silent" : e.how == kLost ? "lost" : "asked";
    if (consume && !ctx.writable) {
      entry::refused(ctx.entries, ctx.stamp, h.peer, kStore, "database not available", "hold");
      consume = false, code = kStore, why = "refused";
    }
    int64_t first = ctx.next_seq;  // of its consume, if it makes one
    if (consume) {
      consume_held(ctx, h.items, h.peer);
      if (e.how == wire::kHoldGiveUp) {
        ++given_up_;
        for (const RequestContext::Holding& i : h.items) {
          std::string what = "gave up ";
          append_quoted(what, i.event);
          what += " for task ";
          append_quoted(what, i.task);
          entry::error(ctx.entries, ctx.stamp,
                       what + " after " + std::to_string(h.deliveries) + " deliveries: consumed without success");
        }
        // Its dead letter, in the same group: whoever waits on it hears of the give-up.
        if (e.has_dead_letter) {
          post_in(ctx, e.dead_letter, h.peer);
          waits_.changed(e.dead_letter);
        }
      }
    } else {
      for (const RequestContext::Holding& i : h.items) {
        entry::release(ctx.entries, ctx.stamp, h.peer, i.task, i.event, h.deliveries, why);
        if (e.retry_ms == 0 || !ctx.writable) engine_.released(i.task, i.event);
        // The holder's retry delay: the least, doubled with each delivery, up to the most.
        if (e.retry_ms > 0 && ctx.writable) {
          int64_t delay = e.retry_ms;
          for (int64_t d = 1; d < i.deliveries && delay < e.retry_max_ms; ++d) delay *= 2;
          keep_from(ctx, i.task, i.event, ctx.now_ms + std::min(delay, e.retry_max_ms), h.peer);
        }
      }
    }
    // A post made while the job ran, or the one let go, is for the next waiter.
    for (const std::string& ev : events) waits_.changed(ev);
    // Closed by its client, or answered already by the service ending it: no answer now.
    bool answered = e.how == 0 || e.how == kSilent || e.how == kLost;
    out.push_back({e.fd, answered ? kUnanswered : code, consume, std::move(events), h.task, h.peer, h.deliveries,
                   consume ? first : 0, !consume && e.retry_ms > 0 && ctx.writable});
  }
}

void Holds::end_here(int fd, int16_t how, int code) {
  Hold& h = holds_.at(fd);
  if (h.ending) return;
  // The word is sent now, the connection closed with the group: the holder ends its job.
  uint8_t reply[wire::kReplySize];
  wire::encode_reply(code, reply);
  (void)send(fd, reply, sizeof reply, MSG_NOSIGNAL | MSG_DONTWAIT);
  h.ending = true;
  poller_.unwatch(fd);
  ends_.push_back({fd, how, code});
}

void Holds::expire(long long now) {
  std::vector<int> silent;
  for (const auto& [fd, h] : holds_)
    if (h.lease_ms > 0 && !h.ending && h.deadline <= now) silent.push_back(fd);
  for (int fd : silent) end_here(fd, kSilent, kTimedOut);
}

long long Holds::next_deadline() const {
  long long next = -1;
  for (const auto& [fd, h] : holds_)
    if (h.lease_ms > 0 && !h.ending && (next < 0 || h.deadline < next)) next = h.deadline;
  return next;
}

void Holds::gone(std::string_view task, std::string_view event) {
  for (auto& [fd, h] : holds_) {
    if (h.ending) continue;
    for (const RequestContext::Holding& i : h.items)
      if (i.task == task && i.event == event) {
        end_here(fd, kLost, kStore);
        return;
      }
  }
}

void Holds::not_held(std::vector<RequestContext::Holding>& holding) {
  for (const RequestContext::Holding& h : holding) held_.erase(held_key(h.task, h.event));
  holding.clear();
}

void Holds::lost_end(Answer& h, Engine::Completion::Failure why) {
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

void Holds::answer(const std::vector<Answer>& answers, std::vector<std::string>& again) {
  for (const Answer& h : answers) {
    if (h.release_after)
      for (const std::string& e : h.events) engine_.released(h.task, e);
    holds_.erase(h.fd);
    if (h.code == kStore && h.consumes)
      for (const std::string& e : h.events) again.push_back(e);  // the post is pending still
    if (h.code == kUnanswered) {
      close(h.fd);
    } else {
      answered_.count(wire::kHoldEnd, h.code);
      reply_and_close(h.fd, h.code);
    }
  }
}

void Holds::list(std::string& out, const StatusFilter& f) const {
  for (const auto& [fd, h] : holds_)
    for (const RequestContext::Holding& i : h.items)
      if (f.shows_task(i.task) && f.shows_event(i.event))
        status_line::held(out, i.task, i.event, h.deliveries, h.since_ms);
}

void Holds::stop() {
  // A job still running when the service stops: its client hears -73 when it ends the
  // hold, and the post is pending again at the next start.
  for (auto& [fd, h] : holds_) {
    for (const RequestContext::Holding& i : h.items)
      entry::release(entries_, utc_timestamp(), h.peer, i.task, i.event, h.deliveries, "stopping");
    reply_and_close(fd, kStopping);
  }
  holds_.clear();
}

void Holds::close_all() {
  for (auto& [fd, h] : holds_) close(fd);
  holds_.clear();
}

}  // namespace veq
