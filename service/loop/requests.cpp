#include "loop/requests.h"

#include <string.h>

#include <algorithm>
#include <iterator>
#include <string_view>

#include "base/escape.h"
#include "log/log.h"
#include "loop/waiters.h"
#include "veq_codes.h"

namespace veq {

std::string held_key(std::string_view task, std::string_view event) {
  std::string k(task);
  k += '\0';
  k += event;
  return k;
}

bool held_for(const RequestContext& ctx, std::string_view task, std::string_view event) {
  return ctx.held != nullptr && !ctx.held->empty() && ctx.held->count(held_key(task, event)) != 0;
}

bool held_event(const std::set<std::string, std::less<>>* held, std::string_view event) {
  if (held == nullptr) return false;
  for (const std::string& k : *held)
    if (std::string_view(k).substr(k.find('\0') + 1) == event) return true;
  return false;
}

std::string_view name_of(const char* field) {
  return std::string_view(field, strnlen(field, wire::kMaxName));
}

namespace {

int refuse(RequestContext& ctx, const wire::Request& req, const Peer& peer, int code, const std::string& reason) {
  entry::refused(ctx.entries, ctx.stamp, peer, code, reason, request_kind(req.op).name);
  return code;
}

// Makes a change of the group, and its entry from it.
void add_change(RequestContext& ctx, Change c) {
  c.seq = ctx.next_seq++;
  size_t at = ctx.entries.size();
  entry::change(ctx.entries, ctx.stamp, c, "seq", std::to_string(c.seq));
  ctx.spans.push_back({at, ctx.entries.size() - at});
  ctx.changes.push_back(std::move(c));
}

int reset(RequestContext& ctx, const wire::Request& req, const Peer& peer) {
  if (req.action < wire::kResetTask || req.action > wire::kResetPair)
    return refuse(ctx, req, peer, kBadRequest, "unknown action " + std::to_string(req.action));
  if (req.reserved != 0) return refuse(ctx, req, peer, kBadRequest, "reserved argument not 0");
  if (!ctx.writable) return refuse(ctx, req, peer, kStore, "database not available");
  std::string_view first = name_of(req.first), second = name_of(req.second);
  std::string name(first);
  add_change(ctx, req.action == wire::kResetTask ? Change::reset_task(std::move(name), ctx.now_ms, peer)
                  : req.action == wire::kResetEvent
                      ? Change::reset_event(std::move(name), ctx.now_ms, peer)
                      : Change::reset_pair(std::move(name), std::string(second), ctx.now_ms, peer));
  return kOk;
}

int signal(RequestContext& ctx, const wire::Request& req, const Peer& peer) {
  if (req.reserved != 0) return refuse(ctx, req, peer, kBadRequest, "reserved argument not 0");
  if (!ctx.writable) return refuse(ctx, req, peer, kStore, "database not available");
  std::string_view event = name_of(req.first);
  add_change(ctx, Change::post(std::string(event), ctx.now_ms, peer));
  return kOk;
}

int note(RequestContext& ctx, const wire::Request& req, const Peer& peer) {
  entry::note(ctx.entries, ctx.stamp, peer, std::string_view(req.text, strnlen(req.text, wire::kMaxText)));
  return kOk;
}

int halt(RequestContext& ctx, const wire::Request&, const Peer& peer) {
  entry::halt(ctx.entries, ctx.stamp, peer);
  ctx.halt = true;
  return kOk;
}

}  // namespace

namespace {

// Whether a pending pair is kept from its task for now by a failed run's retry delay, as the
// engine sees it with the group's changes laid over: if so, its event is looked at again then.
bool kept_now(RequestContext& ctx, std::string_view task, std::string_view event, std::string* err, bool* kept) {
  *kept = false;
  int64_t until = 0;
  if (!ctx.engine.retry_until(task, event, &until, err)) return false;
  if (!ctx.changes.empty()) {
    for (; ctx.laid_over < ctx.changes.size(); ++ctx.laid_over) ctx.laid.apply(ctx.changes[ctx.laid_over]);
    // The engine's retry is older than any change of the group.
    until = retry_over(until, until != 0 ? 1 : 0, ctx.laid, task, event);
  }
  if (until <= ctx.now_ms) return true;
  *kept = true;
  ctx.kept.emplace_back(until, std::string(event));
  return true;
}

}  // namespace

bool pending_now(RequestContext& ctx, std::string_view task, std::string_view event, int64_t max_age_ms, bool* out,
                 std::string* err, Engine::Post* post) {
  if (!pending_seen(ctx, task, event, max_age_ms, out, err, post)) return false;
  bool kept = false;
  if (*out && !kept_now(ctx, task, event, err, &kept)) return false;
  if (kept) *out = false;
  return true;
}

bool pending_seen(RequestContext& ctx, std::string_view task, std::string_view event, int64_t max_age_ms, bool* out,
                  std::string* err, Engine::Post* post) {
  Engine::Post last;
  if (held_for(ctx, task, event)) {
    *out = false;  // held by another wait of the task, whatever was posted since
    return true;
  }
  if (!ctx.engine.pending(task, event, out, &last, err)) return false;
  int64_t& posted_ms = last.ms;
  if (post != nullptr) *post = last;
  // A post whose time is not known (an older host's) is as old as can be.
  auto fresh = [&] { return max_age_ms == 0 || posted_ms >= ctx.now_ms - max_age_ms; };
  if (ctx.changes.empty()) {
    *out = *out && fresh();
    return true;
  }
  // Only the changes since the group's last wait: a group of many waits and changes costs
  // each change once.
  for (; ctx.laid_over < ctx.changes.size(); ++ctx.laid_over) ctx.laid.apply(ctx.changes[ctx.laid_over]);
  // The engine's answer stands for the state beneath: an event pending there has a post
  // older than any change of this group (by its own number, where the engine tells it: a
  // consume that ends a hold clears only up to the post it held).
  EventState base;
  base.posted = *out;
  base.seq = !*out ? 0 : last.seq > 0 ? last.seq : 1;
  base.last_post_ms = posted_ms;
  int64_t seq = base.seq;
  *out = pending_over(base, 0, 0, ctx.laid, task, event, &posted_ms, &seq) && fresh();
  // A post of this group is later than any the engine knows.
  if (post != nullptr)
    *post = seq != base.seq ? Engine::Post{posted_ms, (INT64_MAX / 2) + seq, seq}
                            : Engine::Post{posted_ms, last.order, last.seq};
  return true;
}

int64_t take_held(RequestContext& ctx, std::string_view task, std::string_view event, const Peer& peer,
                  const Engine::Post& post, std::string* err, uint64_t waiter) {
  // Read first: a hold whose count cannot be read is not taken.
  int64_t count = 0, seq = 0;
  if (!ctx.engine.deliveries(task, event, &count, &seq, err)) return -1;
  // Taken as a consume takes its post: where hosts share the state, it may be lost.
  add_change(ctx, Change::hold(std::string(task), std::string(event), ctx.now_ms, peer, waiter));
  if (ctx.held != nullptr) ctx.held->insert(held_key(task, event));
  for (; ctx.laid_over < ctx.changes.size(); ++ctx.laid_over) ctx.laid.apply(ctx.changes[ctx.laid_over]);
  int64_t n = deliveries_over(count, seq, ctx.laid, task, event);
  // An engine that numbers no posts (a cluster) finds the hold's place itself: any number
  // below the group's own changes names it here.
  ctx.holding.push_back({std::string(task), std::string(event), std::max<int64_t>(post.seq, 1), n, post.ms});
  return n;
}

int64_t take_handed(RequestContext& ctx, const Engine::Hand& hand, const Peer& peer) {
  add_change(ctx, Change::hold(hand.task, hand.event, ctx.now_ms, peer, hand.place));
  ctx.changes.back().hand = hand.rev;
  if (ctx.held != nullptr) ctx.held->insert(held_key(hand.task, hand.event));
  for (; ctx.laid_over < ctx.changes.size(); ++ctx.laid_over) ctx.laid.apply(ctx.changes[ctx.laid_over]);
  ctx.holding.push_back({hand.task, hand.event, 1, hand.count, hand.ms});
  return hand.count;
}

void keep_from(RequestContext& ctx, std::string_view task, std::string_view event, int64_t until_ms, const Peer& peer) {
  add_change(ctx, Change::retry(std::string(task), std::string(event), until_ms, peer));
}

void post_in(RequestContext& ctx, std::string_view event, const Peer& peer) {
  add_change(ctx, Change::post(std::string(event), ctx.now_ms, peer));
}

void consume_held(RequestContext& ctx, const std::vector<RequestContext::Holding>& held, const Peer& peer) {
  size_t first = ctx.changes.size();
  for (const RequestContext::Holding& h : held) {
    add_change(ctx, Change::done(h.task, h.event, h.through, ctx.now_ms, peer));
  }
  together(ctx, first);
}

uint16_t hold_flags(uint16_t taken, int64_t deliveries) {
  return static_cast<uint16_t>(taken | std::min<int64_t>(std::max<int64_t>(deliveries, 1), 255) << 8);
}

std::vector<std::string> wait_events(const wire::Request& req) {
  if (req.op != wire::kWaitEvents) return {std::string(name_of(req.second))};
  const char* names[wire::kMaxEvents];
  uint32_t n = wire::events_of(req, names);
  std::vector<std::string> out;
  out.reserve(n);
  for (uint32_t i = 0; i < n; ++i) out.emplace_back(names[i]);
  return out;
}

namespace {

int wait(RequestContext& ctx, const wire::Request& req, const Peer& peer) {
  if ((static_cast<uint16_t>(req.action) & ~(wire::kWaitPeek | wire::kWaitFresh)) != 0)
    return refuse(ctx, req, peer, kBadRequest, "unknown wait flags " + std::to_string(req.action));
  uint32_t max_age = 0;
  if (!wire::max_age_of(req, &max_age))
    return refuse(ctx, req, peer, kBadRequest,
                  "a wait's max age is a whole number of seconds from 1 to " + std::to_string(wire::kMaxAgeSeconds));
  if (!ctx.writable) return refuse(ctx, req, peer, kStore, "database not available");
  std::string_view task = name_of(req.first), event = name_of(req.second);
  bool pending = false;
  std::string err;
  if (!pending_now(ctx, task, event, int64_t{max_age} * 1000, &pending, &err))
    return refuse(ctx, req, peer, kStore, err);
  if (pending) return (req.action & wire::kWaitPeek) != 0 ? kOk : consume(ctx, task, event, peer);
  return req.reserved == 0 ? kTimedOut : kWaiting;
}

// A wait on several events: takes the first posted of those pending, or with kWaitAll, once
// every one is, all of them.
int wait_several(RequestContext& ctx, const wire::Request& req, const Peer& peer) {
  auto flags = static_cast<uint16_t>(req.action);
  if ((flags & ~(wire::kWaitPeek | wire::kWaitFresh | wire::kWaitAll | wire::kWaitHold | wire::kWaitInfo)) != 0)
    return refuse(ctx, req, peer, kBadRequest, "unknown wait flags " + std::to_string(req.action));
  bool hold = (flags & wire::kWaitHold) != 0;
  if ((flags & wire::kWaitInfo) != 0 && !hold)
    return refuse(ctx, req, peer, kBadRequest, "a hold's info goes with a hold alone");
  if (hold && (flags & wire::kWaitPeek) != 0)
    return refuse(ctx, req, peer, kBadRequest, "a wait that holds what it takes cannot peek");
  if (hold && !ctx.engine.holds()) return refuse(ctx, req, peer, kBadRequest, "this service keeps no holds");
  uint32_t max_age = 0;
  if (!wire::max_age_of(req, &max_age))
    return refuse(ctx, req, peer, kBadRequest,
                  "a wait's max age is a whole number of seconds from 1 to " + std::to_string(wire::kMaxAgeSeconds));
  std::vector<std::string> events = wait_events(req);
  if (events.empty())
    return refuse(ctx, req, peer, kBadRequest,
                  "a wait names 1 to " + std::to_string(wire::kMaxEvents) + " events of at most 12 bytes");
  for (size_t i = 0; i < events.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (events[i] == events[j]) {
        std::string name;
        append_quoted(name, events[i]);
        return refuse(ctx, req, peer, kBadRequest, "a wait names the event " + name + " twice");
      }
  if (!ctx.writable) return refuse(ctx, req, peer, kStore, "database not available");
  std::string_view task = name_of(req.first);
  bool all = (flags & wire::kWaitAll) != 0;
  uint16_t found = 0;
  int64_t first_order = 0;
  std::vector<Engine::Post> posts(events.size());
  for (size_t i = 0; i < events.size(); ++i) {
    bool pending = false;
    Engine::Post& post = posts[i];
    std::string err;
    if (!pending_now(ctx, task, events[i], int64_t{max_age} * 1000, &pending, &err, &post))
      return refuse(ctx, req, peer, kStore, err);
    if (!pending) {
      if (all) return req.reserved == 0 ? kTimedOut : kWaiting;
      continue;
    }
    // Of several pending, the one posted first.
    if (all || found == 0 || post.order < first_order) {
      found = static_cast<uint16_t>(all ? found | 1u << i : 1u << i);
      first_order = post.order;
    }
  }
  if (found == 0) return req.reserved == 0 ? kTimedOut : kWaiting;
  ctx.reply_flags = found;
  if (hold) {
    int64_t most = 0;
    std::string err;
    size_t first = ctx.changes.size();
    for (size_t i = 0; i < events.size(); ++i) {
      if ((found & 1u << i) == 0) continue;
      int64_t n = take_held(ctx, task, events[i], peer, posts[i], &err);
      if (n < 0) return refuse(ctx, req, peer, kStore, err);
      most = std::max(most, n);
    }
    if (all) together(ctx, first);  // held together, or not at all
    ctx.reply_flags = hold_flags(found, most);
  } else if ((flags & wire::kWaitPeek) == 0) {
    size_t first = ctx.changes.size();
    for (size_t i = 0; i < events.size(); ++i)
      if ((found & 1u << i) != 0) consume(ctx, task, events[i], peer);
    if (all) together(ctx, first);
  }
  return kOk;
}

// The end of a hold comes on the hold's own connection, which the server reads: on any
// other, there is no hold to end.
int hold_end(RequestContext& ctx, const wire::Request& req, const Peer& peer) {
  return refuse(ctx, req, peer, kBadRequest, "no hold to end on this connection");
}

// Answered by the server once the group is written; nothing here to carry out or log.
int status(RequestContext& ctx, const wire::Request& req, const Peer& peer) {
  if ((static_cast<uint16_t>(req.action) & ~(wire::kStatusTask | wire::kStatusEvent)) != 0)
    return refuse(ctx, req, peer, kBadRequest, "unknown status flags " + std::to_string(req.action));
  return kOk;
}

int forget(RequestContext& ctx, const wire::Request& req, const Peer& peer) {
  if (req.action != 0 || req.reserved != 0) return refuse(ctx, req, peer, kBadRequest, "reserved argument not 0");
  if (!ctx.writable) return refuse(ctx, req, peer, kStore, "database not available");
  std::string_view event = name_of(req.first);
  // A waiter would find the event gone from under it: it is forgotten once no one waits.
  const Engine::Line* line = ctx.engine.line();
  std::string name;
  append_quoted(name, event);
  if (held_event(ctx.held, event))
    return refuse(ctx, req, peer, kBadRequest,
                  name + " is held by a job: an event is forgotten only while no one holds or waits on it");
  if ((ctx.waiters != nullptr && ctx.waiters->waits_on(event)) || (line != nullptr && line->waited_on(event)))
    return refuse(ctx, req, peer, kBadRequest,
                  name + " has waiters: an event is forgotten only while no one waits on it");
  // A name never posted (or forgotten already) has nothing to forget: nothing is done, and
  // the answer says so.
  bool ever = false;
  std::string err;
  if (!ctx.engine.posted_ever(event, &ever, &err)) return refuse(ctx, req, peer, kStore, err);
  for (; ctx.laid_over < ctx.changes.size(); ++ctx.laid_over) ctx.laid.apply(ctx.changes[ctx.laid_over]);
  if (const Delta::Event* d = ctx.laid.event(event)) ever = d->posts > 0 || (d->forgot == 0 && ever);
  if (!ever) {
    ctx.reply_flags = wire::kForgotNothing;
    return kOk;
  }
  add_change(ctx, Change::forget(std::string(event), ctx.now_ms, peer));
  return kOk;
}

// Answered by the server once the group is written.
int reopen(RequestContext&, const wire::Request&, const Peer&) {
  return kOk;
}

// Indexed by operation; the decoder has already refused any other.
constexpr RequestKind kKinds[] = {
    {"unread", false, nullptr, nullptr},
    {"reset", true, nullptr, reset},
    {"signal", true, nullptr, signal},
    {"note", false, nullptr, note},
    {"halt", false, "halt it", halt},
    {"wait", true, nullptr, wait},
    {"status", false, nullptr, status},
    {"reopen", false, "reopen its log", reopen},
    {"forget", true, "forget an event", forget},
    {"wait", true, nullptr, wait_several},
    {"hold", false, nullptr, hold_end},
};
static_assert(std::size(kKinds) == wire::kLastOp + 1u);

}  // namespace

const RequestKind& request_kind(uint16_t op) {
  return kKinds[op <= wire::kLastOp ? op : 0];
}

namespace {

// What req asks to do, and on which names (events holds the names a wait on several gives).
Touches touches_of(const wire::Request& req, std::vector<std::string>& events) {
  std::string_view first = name_of(req.first), second = name_of(req.second);
  auto flagged = [&](uint16_t flags) {
    return (flags & wire::kWaitHold) != 0 ? kOpHold : (flags & wire::kWaitPeek) != 0 ? kOpPeek : kOpWait;
  };
  switch (req.op) {
    case wire::kReset:
      if (req.action == wire::kResetTask) return {kOpReset, {}, {first}, true, false};
      if (req.action == wire::kResetEvent) return {kOpReset, {first}, {}, false, true};
      if (req.action == wire::kResetPair) return {kOpReset, {second}, {first}};
      return {kOpReset};  // refused as malformed once allowed
    case wire::kSignal: return {kOpPost, {first}, {}};
    case wire::kNote: return {kOpNote};
    case wire::kHalt: return {kOpHalt};
    case wire::kWait: return {flagged(static_cast<uint16_t>(req.action)), {second}, {first}};
    case wire::kStatus: return {kOpStatus};
    case wire::kReopen: return {kOpReopen};
    case wire::kForget: return {kOpForget, {first}, {}, false, true};
    default: {
      events = wait_events(req);
      Touches t{flagged(static_cast<uint16_t>(req.action)), {}, {first}};
      for (const std::string& e : events) t.events.emplace_back(e);
      return t;
    }
  }
}

// Whether the rules let peer make req; if not, its refusal is written and counted. An
// allowed status takes the rule's scope.
bool allowed(RequestContext& ctx, const wire::Request& req, const Peer& peer) {
  std::vector<std::string> events;
  Touches what = touches_of(req, events);
  AccessRules::Decision d = ctx.rules->decide({peer.uid, peer.gid, peer.groups.get()}, what);
  if (d.allow) {
    ctx.scope = d.scope;
    return true;
  }
  if (ctx.refused_by_rules != nullptr) ++ctx.refused_by_rules[req.op <= wire::kLastOp ? req.op : 0];
  refuse(ctx, req, peer, kDenied,
         d.line != 0 ? "denied by " + ctx.rules->path() + " line " + std::to_string(d.line)
                     : "no rule of " + ctx.rules->path() + " allows it");
  return false;
}

}  // namespace

int handle_request(RequestContext& ctx, const wire::Request& req, const Peer& peer) {
  ctx.reply_flags = 0;
  ctx.holding.clear();
  ctx.scope.reset();
  const RequestKind& kind = request_kind(req.op);
  // A hold's end is asked on the hold's connection alone, whose wait the rules allowed.
  if (!peer.admin && ctx.rules != nullptr && req.op != wire::kHoldEnd) {
    if (!allowed(ctx, req, peer)) return kDenied;
  } else if (kind.admin_only != nullptr && !peer.admin) {
    return refuse(ctx, req, peer, kDenied, std::string("only the service's own user or root may ") + kind.admin_only);
  }
  return kind.run(ctx, req, peer);
}

void forget_retained(RequestContext& ctx, std::string_view event, const Peer& self) {
  add_change(ctx, Change::forget(std::string(event), ctx.now_ms, self, true));
}

void together(RequestContext& ctx, size_t first) {
  if (ctx.changes.size() - first < 2) return;
  for (size_t i = first; i < ctx.changes.size(); ++i) ctx.changes[i].with = ctx.changes[first].seq;
}

int consume(RequestContext& ctx, std::string_view task, std::string_view event, const Peer& peer, uint64_t waiter) {
  if (!ctx.writable) {
    entry::refused(ctx.entries, ctx.stamp, peer, kStore, "database not available", "wait");
    return kStore;
  }
  add_change(ctx, Change::consume_of(std::string(task), std::string(event), ctx.now_ms, peer, waiter));
  return kOk;
}

}  // namespace veq
