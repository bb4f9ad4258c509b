// Carrying out one checked request: its effect on the store and its log entry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "listener.h"
#include "change.h"
#include "store.h"
#include "veq_wire.h"

namespace veq {

class Folder;

struct RequestContext {
  Folder& folder;            // the store, through its thread, for what a wait must read
  bool store_ready;          // state may change (the database is in place)
  const std::string& stamp;  // the batch's timestamp, for every entry
  long long now_ms;
  std::string& entries;      // log entries of the batch, appended to
  std::vector<Change>& changes;  // the batch's changes, in the order of their entries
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
