// Carrying out one checked request: its effect on the store and its log entry.
#pragma once

#include <string>
#include <string_view>

#include "listener.h"
#include "store.h"
#include "veq_wire.h"

namespace veq {

struct RequestContext {
  Store& store;
  bool store_ready;          // a transaction is open for state changes
  const std::string& stamp;  // the batch's timestamp, for every entry
  long long now_ms;
  std::string& entries;      // log entries of the batch, appended to
  bool halt = false;         // set by a halt that was carried out
};

// What handle_request returns for a wait that must wait: not a code, it is never sent.
inline constexpr int kWaiting = 1;

// True for requests that change events or tasks (or, for a wait, may).
bool changes_state(const wire::Request& req);

// Carries req out for peer inside the batch: appends one entry (what was done, or why it was
// refused) and returns the code to answer with, or kWaiting. A wait that finds its event
// pending consumes it here (unless it peeks); a status request is answered by the server.
int handle_request(RequestContext& ctx, const wire::Request& req, const Peer& peer);

// Consumes event for a consuming waiter of task that a post woke: the reset a wait makes,
// with its entry. Returns the code to answer the waiter with.
int consume(RequestContext& ctx, std::string_view task, std::string_view event, const Peer& peer);

// Names as they appear in a request's fields: the bytes up to the NUL.
std::string_view name_of(const char* field);

}  // namespace veq
