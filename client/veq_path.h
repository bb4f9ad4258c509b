// The socket path that the library and the service agree on.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace veq {

// Writes the socket path into buf: $VEQ_SOCKET when set and not empty, else
// $XDG_RUNTIME_DIR/veq/veq.sock when that is set and not empty, else /tmp/veq-UID/veq.sock.
// Returns false when the path does not fit in size bytes.
inline bool socket_path(char* buf, size_t size) {
  const char* env = getenv("VEQ_SOCKET");
  int n;
  if (env != nullptr && *env != '\0') {
    n = snprintf(buf, size, "%s", env);
  } else if ((env = getenv("XDG_RUNTIME_DIR")) != nullptr && *env != '\0') {
    n = snprintf(buf, size, "%s/veq/veq.sock", env);
  } else {
    n = snprintf(buf, size, "/tmp/veq-%u/veq.sock", static_cast<unsigned>(geteuid()));
  }
  return n >= 0 && static_cast<size_t>(n) < size;
}

}  // namespace veq
