// The least a server on the same socket pattern can do, as the yardstick for veqd: epoll,
// accept, read one 176-byte frame, answer 12 bytes, close. No checks, no log, no state. With
// THREADS, that many threads each serve from an epoll of their own on the one listener. A
// wait that holds is answered as taken and its connection kept for the hold's end, which is
// answered and closed: the floor of a hold and its done.
//
//   minimal SOCKET_PATH [THREADS]     serves until killed

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>
#include <unordered_map>
#include <vector>

#include "veq_wire.h"

namespace {

void serve_from(int lfd) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev = {};
  // Each connection wakes one of the threads.
  ev.events = EPOLLIN | EPOLLEXCLUSIVE;
  ev.data.fd = lfd;
  epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  std::unordered_map<int, size_t> got;
  uint8_t reply[veq::wire::kReplySize], held[veq::wire::kReplySize], buf[veq::wire::kRequestSize];
  veq::wire::encode_reply(0, reply);
  veq::wire::encode_reply(0, held, 1 | 1 << 8);  // the one event taken, delivered once
  auto serve = [&](int fd) {
    size_t& have = got[fd];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf - have, 0);
      if (n > 0 && (have += static_cast<size_t>(n)) < sizeof buf) continue;
      if (n < 0 && have < sizeof buf) return;  // wait for the rest
      bool holds = n > 0 && veq::wire::get16(buf + veq::wire::kOffOp) == veq::wire::kWaitEvents &&
                   (veq::wire::get16(buf + veq::wire::kOffAction) & veq::wire::kWaitHold) != 0;
      if (n > 0) (void)!send(fd, holds ? held : reply, sizeof reply, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (holds) {
        have = 0;  // its end comes on the same connection
        return;
      }
      got.erase(fd);
      close(fd);
      return;
    }
  };
  epoll_event events[256];
  for (;;) {
    int n = epoll_wait(ep, events, 256, -1);
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd != lfd) {
        serve(events[i].data.fd);
        continue;
      }
      for (int fd; (fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
        got[fd] = 0;
        serve(fd);
        if (got.count(fd) != 0) {
          ev.events = EPOLLIN;
          ev.data.fd = fd;
          epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        }
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) return fputs("usage: minimal SOCKET_PATH [THREADS]\n", stderr), 2;
  int threads = argc == 3 ? atoi(argv[2]) : 1;
  if (threads < 1) return fputs("minimal: THREADS must be at least 1\n", stderr), 2;
  int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", argv[1]);
  unlink(a.sun_path);
  if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, SOMAXCONN) != 0)
    return perror("bind"), 1;
  std::vector<std::thread> others;
  for (int i = 1; i < threads; ++i) others.emplace_back(serve_from, lfd);
  serve_from(lfd);
}
