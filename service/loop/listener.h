// The service's socket: its directory, the one-service-per-socket lock, bind and accept.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <string>

#include "base/peer.h"

namespace veq {

class Listener {
 public:
  Listener() = default;
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Makes the socket directory (0700, or 0750 with a group) if needed and checks it, takes
  // the lock beside the socket, replaces a stale socket and binds a new one (0600, or 0660
  // owned by the group). Fails if another service holds the lock or answers on the path.
  bool open(const std::string& path, const Access& access, std::string* err);

  int fd() const { return fd_; }

  // Accepts one connection (non-blocking, close-on-exec); -1 with errno as accept4 sets it.
  int accept_one();

  // Stops listening and removes the socket, if the path still names the one bound here.
  void close_and_unlink();

  // Lets another service start on this socket.
  void release_lock();

  // The pid of the service holding the lock for path, or 0 when none runs.
  static pid_t holder(const std::string& path);

 private:
  // The steps of open(), in order.
  bool make_socket_dir(const std::string& dir, const Access& access, std::string* err);
  bool take_lock(const std::string& path, std::string* err);
  bool replace_stale(const std::string& path, const sockaddr_un& addr, std::string* err);
  bool bind_private(const std::string& path, const sockaddr_un& addr, const Access& access, std::string* err);

  int fd_ = -1;
  int lock_fd_ = -1;
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// Whether the process that connected on fd, with the credentials the kernel recorded then
// (SO_PEERCRED: its effective uid and gid; its groups are asked here), may use the
// service; *peer says who it is.
bool admit(int fd, const ucred& cred, const Access& access, Peer* peer);

}  // namespace veq
