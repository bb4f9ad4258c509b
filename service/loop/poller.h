// The loop's epoll, as each room of the loop (connections, waits, holds, outgoing answers)
// watches the descriptors it owns: one place that adds, changes and drops a watch, and
// says when that fails.
#pragma once

#include <errno.h>
#include <string.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>

namespace veq {

class Poller {
 public:
  // report: how a failed watch is said (the loop's log and standard error).
  explicit Poller(std::function<void(const std::string&)> report) : report_(std::move(report)) {}
  ~Poller() {
    if (fd_ >= 0) close(fd_);
  }
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  bool init(std::string* err) {
    fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (fd_ < 0) *err = std::string("epoll_create1: ") + strerror(errno);
    return fd_ >= 0;
  }
  int fd() const { return fd_; }

  // Adds fd, watched for events; false (*err) if it cannot be.
  bool add(int fd, uint32_t events, std::string* err) {
    epoll_event ev = {};
    ev.events = events;
    ev.data.fd = fd;
    if (epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &ev) == 0) return true;
    *err = std::string("epoll_ctl: ") + strerror(errno);
    return false;
  }
  // Adds fd, saying so when it cannot be.
  bool add(int fd, uint32_t events) {
    std::string err;
    if (add(fd, events, &err)) return true;
    report_(err);
    return false;
  }
  // Watches fd for events, whether or not it was watched before; false (reported) if not.
  bool watch(int fd, uint32_t events) {
    // Most connections came with their request and were never added: an add first costs
    // them one call, and the others (added to be read) two.
    epoll_event ev = {};
    ev.events = events;
    ev.data.fd = fd;
    if (epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &ev) == 0 || (errno == EEXIST && epoll_ctl(fd_, EPOLL_CTL_MOD, fd, &ev) == 0))
      return true;
    report_(std::string("epoll_ctl: ") + strerror(errno));
    return false;
  }
  void unwatch(int fd) { epoll_ctl(fd_, EPOLL_CTL_DEL, fd, nullptr); }

 private:
  std::function<void(const std::string&)> report_;
  int fd_ = -1;
};

}  // namespace veq
