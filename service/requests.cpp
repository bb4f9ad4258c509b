/*
 * Turns each decoded request into an answer code, log entries and pending changes, none of which
 * reach the disk here. The server calls handle_request for a batch in order, and a table indexed
 * by operation picks the function to run. Those functions append to the entries and changes shared
 * through RequestContext, so a later request in the batch sees what earlier ones did. The server
 * then writes the entries and submits the changes, and turns kOk into kStore if the write fails.
 */
#include "requests.h"

#include <string.h>

#include <iterator>
#include <string_view>

#include "folder.h"
#include "log.h"
#include "veq_codes.h"

namespace veq {

// The view borrows the request's bytes, so it must not outlive them. A field filled to kMaxName
// with no NUL gives all its bytes, and nothing beyond is read.
std::string_view name_of(const char* field) {
  return std::string_view(field, strnlen(field, wire::kMaxName));
}

namespace {

const char* op_name(uint16_t op) {
  switch (op) {
    case wire::kReset: return "reset";
    case wire::kSignal: return "signal";
    case wire::kNote: return "note";
    case wire::kWait: return "wait";
    case wire::kStatus: return "status";
    default: return "halt";
  }
}

// Hands code back so that a caller can log and return in one statement. It adds no change.
int refuse(RequestContext& ctx, const wire::Request& req, const Peer& peer, int code,
           const std::string& reason) {
  entry::refused(ctx.entries, ctx.stamp, peer, code, reason, op_name(req.op));
  return code;
}

int reset(RequestContext& ctx, const wire::Request& req, const Peer& peer) {
  if (req.action < 4 || req.action > 6)
    return refuse(ctx, req, peer, kBadRequest, "unknown action " + std::to_string(req.action));
  if (req.reserved != 0) return refuse(ctx, req, peer, kBadRequest, "reserved argument not 0");
  if (!ctx.store_ready) return refuse(ctx, req, peer, kStore, "database not available");
  std::string_view first = name_of(req.first), second = name_of(req.second);
  // Action 4 takes a task, 5 an event, and 6 a task and an event. For 4 and 5 the change's second
  // name is left empty.
  Change::Kind kind = req.action == 4   ? Change::kResetTask
                      : req.action == 5 ? Change::kResetEvent
                                        : Change::kResetPair;
  ctx.changes.push_back({kind, std::string(first), std::string(req.action == 6 ? second : ""), 0});
  entry::reset(ctx.entries, ctx.stamp, peer, req.action, first, second);
  return kOk;
}

int signal(RequestContext& ctx, const wire::Request& req, const Peer& peer) {
  if (req.reserved != 0) return refuse(ctx, req, peer, kBadRequest, "reserved argument not 0");
  if (!ctx.store_ready) return refuse(ctx, req, peer, kStore, "database not available");
  std::string_view event = name_of(req.first);
  // The change carries the batch's time, while resets carry 0. On kOk the server goes on to wake
  // the event's waiters within the same group.
  ctx.changes.push_back({Change::kSignal, std::string(event), "", ctx.now_ms});
  entry::signal(ctx.entries, ctx.stamp, peer, event);
  return kOk;
}

int note(RequestContext& ctx, const wire::Request& req, const Peer& peer) {
  entry::note(ctx.entries, ctx.stamp, peer,
              std::string_view(req.text, strnlen(req.text, wire::kMaxText)));
  return kOk;
}

int halt(RequestContext& ctx, const wire::Request& req, const Peer& peer) {
  if (!peer.admin)
    return refuse(ctx, req, peer, kDenied, "only the service's own user or root may halt it");
  entry::halt(ctx.entries, ctx.stamp, peer);
  // Only a mark: the server stops after the group is written, and drops the halt if the write
  // fails.
  ctx.halt = true;
  return kOk;
}

// Whether event is pending for task after the changes of this batch so far: the store (which
// the folder first brings up to date with every earlier group), then this batch's own
// changes in their order.
bool pending_now(RequestContext& ctx, std::string_view task, std::string_view event, bool* out,
                 std::string* err) {
  if (!ctx.folder.pending(task, event, out, err)) return false;
  // Order decides, as the last matching change wins: a signal of an event followed by its reset
  // leaves it not pending, and the reverse leaves it pending.
  for (const Change& c : ctx.changes) {
    switch (c.kind) {
      case Change::kSignal:
        if (c.first == event) *out = true;
        break;
      case Change::kResetEvent:
        if (c.first == event) *out = false;
        break;
      case Change::kResetTask:
        if (c.first == task) *out = false;
        break;
      case Change::kResetPair:
        if (c.first == task && c.second == event) *out = false;
        break;
    }
  }
  return true;
}

int wait(RequestContext& ctx, const wire::Request& req, const Peer& peer) {
  if ((static_cast<uint16_t>(req.action) & ~wire::kWaitPeek) != 0)
    return refuse(ctx, req, peer, kBadRequest, "unknown wait flags " + std::to_string(req.action));
  if (!ctx.store_ready) return refuse(ctx, req, peer, kStore, "database not available");
  std::string_view task = name_of(req.first), event = name_of(req.second);
  bool pending = false;
  std::string err;
  if (!pending_now(ctx, task, event, &pending, &err)) return refuse(ctx, req, peer, kStore, err);
  // A peek leaves the event pending and logs nothing; otherwise consume adds the reset and its
  // entry.
  if (pending) return (req.action & wire::kWaitPeek) != 0 ? kOk : consume(ctx, task, event, peer);
  // With reserved 0 the wait ends at once; any other value makes the server keep the client as a
  // waiter. Neither case logs an entry.
  return req.reserved == 0 ? kTimedOut : kWaiting;
}

// Answered by the server, which knows its waiters; nothing here to carry out or log.
int status(RequestContext&, const wire::Request&, const Peer&) { return kOk; }

struct Handler {
  bool changes_state;
  int (*run)(RequestContext&, const wire::Request&, const Peer&);
};

// Indexed by operation; the decoder has already refused any other.
const Handler kHandlers[] = {
    {false, nullptr}, {true, reset}, {true, signal}, {false, note}, {false, halt},
    {true, wait},     {false, status},
};
// Adding an operation without a row here fails to compile. The order of the rows is not checked,
// and must follow the operation numbers.
static_assert(std::size(kHandlers) == wire::kLastOp + 1u);

}  // namespace

bool changes_state(const wire::Request& req) { return kHandlers[req.op].changes_state; }

int handle_request(RequestContext& ctx, const wire::Request& req, const Peer& peer) {
  return kHandlers[req.op].run(ctx, req, peer);
}

int consume(RequestContext& ctx, std::string_view task, std::string_view event, const Peer& peer) {
  if (!ctx.store_ready) {
    entry::refused(ctx.entries, ctx.stamp, peer, kStore, "database not available", "wait");
    return kStore;
  }
  // Recorded at once, so a second wait for the same pair later in the batch finds the event
  // already consumed.
  ctx.changes.push_back({Change::kResetPair, std::string(task), std::string(event), 0});
  entry::reset(ctx.entries, ctx.stamp, peer, 6, task, event, "wait");
  return kOk;
}

}  // namespace veq
