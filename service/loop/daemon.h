// Starting as a daemon: detaching, telling the starting command and a service manager
// whether the service came up.
#pragma once

#include <string>

namespace veq::daemon {

// Forks; the parent waits for the child's start result and exits with it, never returning.
// In the child, returns true once detached (new session, working directory /); on failure
// reports through start_failed and returns false.
bool detach();

// Reports a failure to start: to the waiting parent when detached, else to standard
// error. Returns the exit status to end with, 1.
int start_failed(const std::string& message);

// The service accepts requests: a detached service lets its parent return 0 and leaves
// standard input, output and error on /dev/null.
void ready();

// Tells a service manager ($NOTIFY_SOCKET, when it set one) how the service is doing,
// e.g. "READY=1".
void notify(const std::string& state);

}  // namespace veq::daemon
