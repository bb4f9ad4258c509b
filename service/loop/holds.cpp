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

void Holds::begin(int fd, const Peer& peer, std::vector<RequestContext::Holding> holding, uint16_t flags) {
  uint8_t reply[wire::kReplySize];
  wire::encode_reply(kOk, reply, flags);
  // A fresh connection's send buffer has room for 12 bytes; one whose client went away lets
  // the hold go when its hanging up is read.
  (void)send(fd, reply, sizeof reply, MSG_NOSIGNAL | MSG_DONTWAIT);
  std::string task = holding.front().task;
  int64_t deliveries = 0;  // of several taken, the most
  for (const RequestContext::Holding& i : holding) deliveries = std::max(deliveries, i.deliveries);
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
      wire::Request req;
      bool ok = wire::decode_request(h.buf, &req) == wire::Decode::kOk && req.op == wire::kHoldEnd &&
                req.action >= wire::kHoldDone && req.action <= wire::kHoldGiveUp && req.reserved == 0;
      if (!ok) entry::refused(entries_, utc_timestamp(), h.peer, kBadRequest, "not the end of a hold", "hold");
      ends_.push_back({fd, ok ? req.action : int16_t{wire::kHoldRelease}, ok ? kOk : kBadRequest});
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
    out.push_back({e.fd, e.how == 0 ? kUnanswered : code, consume, std::move(events), h.task, h.peer, h.deliveries,
                   consume ? first : 0});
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
      if ((!f.task || *f.task == i.task) && (!f.event || *f.event == i.event))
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
