#include "requests.h"

#include <string.h>

#include <string_view>

#include "log.h"
#include "veq_codes.h"

namespace veq {

namespace {

std::string_view name_of(const char* field) {
  return std::string_view(field, strnlen(field, wire::kMaxName));
}

const char* op_name(uint16_t op) {
  switch (op) {
    case wire::kReset: return "reset";
    case wire::kSignal: return "signal";
    case wire::kNote: return "note";
    default: return "halt";
  }
}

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
  std::string err;
  bool ok = req.action == 4   ? ctx.store.reset_task(first, &err)
            : req.action == 5 ? ctx.store.reset_event(first, &err)
                              : ctx.store.reset_task_event(first, second, &err);
  if (!ok) return refuse(ctx, req, peer, kStore, err);
  entry::reset(ctx.entries, ctx.stamp, peer, req.action, first, second);
  return kOk;
}

int signal(RequestContext& ctx, const wire::Request& req, const Peer& peer) {
  if (req.reserved != 0) return refuse(ctx, req, peer, kBadRequest, "reserved argument not 0");
  if (!ctx.store_ready) return refuse(ctx, req, peer, kStore, "database not available");
  std::string err;
  std::string_view event = name_of(req.first);
  if (!ctx.store.signal(event, ctx.now_ms, &err)) return refuse(ctx, req, peer, kStore, err);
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
  ctx.halt = true;
  return kOk;
}

struct Handler {
  bool changes_state;
  int (*run)(RequestContext&, const wire::Request&, const Peer&);
};

// Indexed by operation; the decoder has already refused any other.
const Handler kHandlers[] = {
    {false, nullptr}, {true, reset}, {true, signal}, {false, note}, {false, halt},
};

}  // namespace

bool changes_state(const wire::Request& req) { return kHandlers[req.op].changes_state; }

int handle_request(RequestContext& ctx, const wire::Request& req, const Peer& peer) {
  return kHandlers[req.op].run(ctx, req, peer);
}

}  // namespace veq
