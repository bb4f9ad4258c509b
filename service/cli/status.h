// veqd --status: whether the service runs, and its events, tasks and waiters, as text for
// people or as JSON for scripts; veqd --reopen, which asks the running service to reopen
// its log.
#pragma once

#include <optional>
#include <string>

namespace veq {

struct StatusOptions {
  std::string socket, data;  // where to ask, and the data to read when no service answers
  bool json = false;
  std::optional<std::string> task, event;  // show only this task, this event
};

// Asks the service on the socket, which streams its whole status. When none answers
// there, the data directory tells: a service that holds it on another socket is asked
// instead; else the state the next start will have is read from the store and the log's
// tail, read only. Prints as it reads. Returns 0 when a service runs, 3 when none does, 1
// on failure (a store that cannot be read among them).
int show_status(const StatusOptions& options);

// Asks the service on socket to reopen its log and prints the new file's path. Returns 0,
// or 1 with the reason on standard error.
int reopen_log(const std::string& socket);

}  // namespace veq
