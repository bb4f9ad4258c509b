// veqd --status: whether the service runs, and its events, tasks and waiters, as text for
// people or as JSON for scripts.
#pragma once

#include <optional>
#include <string>

namespace veq {

struct StatusOptions {
  std::string socket, data;  // where to ask, and the data to read when no service answers
  bool json = false;
  std::optional<std::string> task, event;  // show only this task, this event
};

// Asks the service on the socket for its part of the state (its pid, data directory and
// waiters), then reads the events and tasks from that data directory, or from
// options.data when no service answers. Prints as it reads. Returns 0 when the service
// runs, 3 when it does not, 1 on failure.
int show_status(const StatusOptions& options);

}  // namespace veq
