// Carrying out one checked request: its effect on the store and its log entry.
#pragma once

#include <string>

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

// True for requests that change events or tasks.
bool changes_state(const wire::Request& req);

// Carries req out for peer inside the batch: appends one entry (what was done, or why it was
// refused) and returns the code to answer with.
int handle_request(RequestContext& ctx, const wire::Request& req, const Peer& peer);

}  // namespace veq
