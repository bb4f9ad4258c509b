#include "loop/listener.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "base/files.h"
#include "base/lockfile.h"

namespace veq {

namespace {

bool address_of(const std::string& path, sockaddr_un* addr, std::string* err) {
  *addr = {};
  addr->sun_family = AF_UNIX;
  // The closing NUL needs a place too: with the 108 bytes of sun_path on Linux, a path of 107 fits
  // and one of 108 is refused.
  if (path.size() >= sizeof addr->sun_path) {
    *err = "socket path too long (" + std::to_string(path.size()) + " bytes, at most " +
           std::to_string(sizeof addr->sun_path - 1) + "): " + path;
    return false;
  }
  memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// The socket directory is examined as it is, not through a link: one planted by another
// user could later be pointed elsewhere. It must be the service's user's own, and no one
// else may write to it (with a group, a member could otherwise remove the live socket).
bool check_directory(const std::string& dir, const Access& access, std::string* err) {
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) return fail(err, "cannot examine " + dir);
  if (S_ISLNK(st.st_mode)) {
    *err = "socket directory " + dir + " is a symbolic link";
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *err = dir + " is not a directory";
    return false;
  }
  if (st.st_uid != access.owner) {
    *err = "socket directory " + dir + " belongs to uid " + std::to_string(st.st_uid) + ", not to this user";
    return false;
  }
  // Mode 0750 passes; 0770 is refused for the group's write bit.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *err = "socket directory " + dir + " can be written by others (mode " + mode_text(st.st_mode) + ")";
    return false;
  }
  return true;
}

}  // namespace

// Closing the lock descriptor gives up the lock, but the socket file stays on disk unless
// close_and_unlink was called first.
Listener::~Listener() {
  if (fd_ >= 0) close(fd_);
  if (lock_fd_ >= 0) close(lock_fd_);
}

pid_t Listener::holder(const std::string& path) {
  return lock_holder(path + ".lock");
}

// Each && runs the next step only if the one before succeeded. Descriptors opened before a failure
// stay in the object until the destructor closes them.
bool Listener::open(const std::string& path, const Access& access, std::string* err) {
  sockaddr_un addr;
  return address_of(path, &addr, err) && make_socket_dir(dir_of(path), access, err) && take_lock(path, err) &&
         replace_stale(path, addr, err) && bind_private(path, addr, access, err);
}

bool Listener::make_socket_dir(const std::string& dir, const Access& access, std::string* err) {
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) {
    // Only a missing directory is created; any other error leaves its state unknown, so nothing is
    // made.
    if (errno != ENOENT) return fail(err, "cannot examine " + dir);
    if (!make_dirs(dir_of(dir), 0755, err)) return false;
    // Set the mode outright: the service's umask would take the group's search right away.
    mode_t mode = access.group ? 0750 : 0700;
    // EEXIST is accepted because another process may create the directory after the lstat above;
    // check_directory still judges the result.
    if ((mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) || chmod(dir.c_str(), mode) != 0)
      return fail(err, "cannot create " + dir);
    // An owner of -1 leaves the owner as it is and changes only the group.
    if (access.group && chown(dir.c_str(), static_cast<uid_t>(-1), *access.group) != 0)
      return fail(err, "cannot give " + dir + " to its group");
  }
  // Runs for a directory just made as well as for one found, so both meet the same rules.
  return check_directory(dir, access, err);
}

bool Listener::take_lock(const std::string& path, std::string* err) {
  pid_t pid = 0;
  lock_fd_ = take_lock_file(path + ".lock", &pid, err);
  if (lock_fd_ >= 0) return true;
  // An empty err here is read as the lock being held by pid. The caller must therefore pass err in
  // empty, or old text would hide this message.
  if (err->empty()) *err = other_service(pid) + " is serving " + path;
  return false;
}

bool Listener::replace_stale(const std::string& path, const sockaddr_un& addr, std::string* err) {
  // Holding the lock, any socket at the path is a leftover, unless something else
  // (not a veqd) answers on it.
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    return fail(err, "cannot examine " + path);
  }
  if (!S_ISSOCK(st.st_mode)) {
    *err = path + " exists and is not a socket";
    return false;
  }
  // A connection attempt tells a live socket from a leftover. Success means someone is listening,
  // and ECONNREFUSED that the file has no listener and may go. Any other error settles nothing, so
  // the file is left alone.
  int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return fail(err, "socket");
  int rc = connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  // Kept because close may change errno before it is examined.
  int saved = errno;
  close(probe);
  if (rc == 0) {
    *err = "another process answers on " + path;
    return false;
  }
  if (saved != ECONNREFUSED) {
    errno = saved;
    return fail(err, "cannot check the old socket " + path);
  }
  if (unlink(path.c_str()) != 0) return fail(err, "cannot remove the stale socket " + path);
  return true;
}

bool Listener::bind_private(const std::string& path, const sockaddr_un& addr, const Access& access, std::string* err) {
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return fail(err, "socket");
  // The socket file must never exist with a wider mode, not even for a moment.
  mode_t old = umask(0177);
  // The umask of 0177 leaves 0600 of the 0777 that bind would give. It applies to the whole
  // process, so it is put back at once, before the result is looked at.
  int rc = bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  umask(old);
  if (rc != 0) return fail(err, "cannot bind " + path);
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return fail(err, "cannot examine " + path);
  // Device and inode identify this very socket file, so that close_and_unlink can tell it from a
  // later one at the same path.
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  path_ = path;
  // The group is changed before the mode is widened, so that write permission never goes to the
  // group the file was created with. Until listen below, connections are refused anyway.
  if (access.group &&
      (chown(path.c_str(), static_cast<uid_t>(-1), *access.group) != 0 || chmod(path.c_str(), 0660) != 0))
    return fail(err, "cannot open " + path + " to its group");
  if (listen(fd_, SOMAXCONN) != 0) return fail(err, "cannot listen on " + path);
  return true;
}

int Listener::accept_one() {
  // Linux does not pass the listener's flags on to accepted sockets, so they are asked for here.
  // Intake::read relies on the non-blocking one to return kMore instead of waiting.
  return accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

void Listener::close_and_unlink() {
  // A second call does nothing, as fd_ is -1 after the first.
  if (fd_ < 0) return;
  close(fd_);
  fd_ = -1;
  struct stat st;
  // If the path has since been given to another file, its device or inode differs and it is left
  // in place.
  if (lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) unlink(path_.c_str());
}

void Listener::release_lock() {
  if (lock_fd_ >= 0) close(lock_fd_);
  // Keeps the destructor from closing the same number again, which could by then belong to another
  // file.
  lock_fd_ = -1;
}

bool admit(int fd, const ucred& cred, const Access& access, Peer* peer) {
  peer->pid = cred.pid;
  peer->uid = cred.uid;
  peer->gid = cred.gid;
  peer->admin = cred.uid == access.owner || cred.uid == 0;
  if (peer->admin) return true;
  if (!access.group) return false;
  if (cred.gid == *access.group && !access.peer_groups) return true;
  // The peer's supplementary groups; ERANGE tells how many there are when 64 is short.
  std::vector<gid_t> groups(64);
  socklen_t glen = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
  int rc = getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen);
  if (rc != 0 && errno == ERANGE) {
    groups.resize(glen / sizeof(gid_t));
    rc = getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen);
  }
  // Rules that name groups cannot decide for a peer whose groups are not known.
  if (rc != 0) return false;
  groups.resize(glen / sizeof(gid_t));
  bool member = cred.gid == *access.group || std::find(groups.begin(), groups.end(), *access.group) != groups.end();
  if (member && access.peer_groups) peer->groups = std::make_shared<const std::vector<gid_t>>(std::move(groups));
  return member;
}

}  // namespace veq
