/*
 * Moves the service into the background and passes the outcome of its start to the command that
 * launched it. detach forks and leaves the parent reading a pipe whose write end the child keeps
 * in g_ready_fd. The child then answers through ready, with a single NUL byte, or through
 * start_failed, with a line of text; a pipe that closes with nothing in it counts as a failure
 * too. notify stands apart from this and sends a datagram to a service manager.
 */
#include "loop/daemon.h"

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace veq::daemon {

namespace {

// When detached, the write end of the pipe on which the starting command waits.
int g_ready_fd = -1;

[[noreturn]] void wait_for_child(int fd) {
  std::string got;
  char buf[512];
  ssize_t n;
  // Reads to the end of the pipe, not just the first piece, so the parent is released only when
  // the write end is closed, by ready or by the child's exit.
  while ((n = read(fd, buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  // A single NUL byte means ready; anything else is the child's message.
  if (!got.empty() && got[0] == '\0') _exit(0);
  fputs(got.empty() ? "veqd: the service exited while starting\n" : got.c_str(), stderr);
  _exit(1);
}

}  // namespace

int start_failed(const std::string& message) {
  std::string line = "veqd: " + message + "\n";
  if (g_ready_fd >= 0) {
    (void)!write(g_ready_fd, line.data(), line.size());
  } else {
    fputs(line.c_str(), stderr);
  }
  return 1;
}

bool detach() {
  int fds[2];
  // Close-on-exec keeps a program run by the child from holding the write end open and the parent
  // waiting. The comma reports the failure, then returns false.
  if (pipe2(fds, O_CLOEXEC) != 0) return start_failed(std::string("pipe: ") + strerror(errno)), false;
  pid_t pid = fork();
  if (pid < 0) return start_failed(std::string("fork: ") + strerror(errno)), false;
  if (pid > 0) {
    // The parent's own copy of the write end would keep read from ever seeing the end of the pipe.
    close(fds[1]);
    wait_for_child(fds[0]);
  }
  close(fds[0]);
  // Set before the steps below, so that their failures reach the parent through the pipe.
  g_ready_fd = fds[1];
  if (setsid() < 0) return start_failed(std::string("setsid: ") + strerror(errno)), false;
  // Paths are absolute by now; keep no directory busy.
  if (chdir("/") != 0) return start_failed(std::string("chdir /: ") + strerror(errno)), false;
  return true;
}

void ready() {
  if (g_ready_fd < 0) return;
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    // If one of the standard descriptors was closed, open may have returned 0, 1 or 2, which must
    // then stay open.
    if (null > 2) close(null);
  }
  (void)!write(g_ready_fd, "", 1);
  close(g_ready_fd);
  g_ready_fd = -1;
}

void notify(const std::string& state) {
  const char* path = getenv("NOTIFY_SOCKET");
  if (path == nullptr || (path[0] != '/' && path[0] != '@')) return;
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // The address length covers the name without a closing NUL, because in the abstract namespace
  // every byte counted is part of the name.
  size_t len = strlen(path);
  if (len >= sizeof addr.sun_path) return;
  memcpy(addr.sun_path, path, len);
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  (void)sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
               static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len));
  close(fd);
}

}  // namespace veq::daemon
