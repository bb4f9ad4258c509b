// The socket path that the library and the service agree on.
#pragma once

#include <stddef.h>
#include <stdlib.h>
#include <unistd.h>

namespace veq {

// Writes the socket path into buf: $VEQ_SOCKET when set and not empty, else
// $XDG_RUNTIME_DIR/veq/veq.sock when that is set and not empty, else /tmp/veq-UID/veq.sock.
// Returns false when the path does not fit in size bytes.
//
// Built by hand rather than with snprintf: each C library function the client library uses
// is one more symbol for the dynamic loader to look up in every tool that starts.
inline bool socket_path(char* buf, size_t size) {
  size_t len = 0;
  auto add = [&](const char* s) {
    for (; *s != '\0'; ++s) {
      if (len + 1 >= size) return false;
      buf[len++] = *s;
    }
    buf[len] = '\0';
    return true;
  };
  if (size == 0) return false;
  buf[0] = '\0';
  const char* env = getenv("VEQ_SOCKET");
  if (env != nullptr && *env != '\0') return add(env);
  env = getenv("XDG_RUNTIME_DIR");
  if (env != nullptr && *env != '\0') return add(env) && add("/veq/veq.sock");
  char uid[16];
  char* p = uid + sizeof uid;
  *--p = '\0';
  unsigned v = static_cast<unsigned>(geteuid());
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return add("/tmp/veq-") && add(p) && add("/veq.sock");
}

}  // namespace veq
