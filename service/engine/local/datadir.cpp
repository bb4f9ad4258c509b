/*
 * Turns a path into an open, locked data directory: it is created if need be, resolved, opened,
 * checked for its mode and only then locked, each step relying on the one before.
 */
#include "engine/local/datadir.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "loop/listener.h"
#include "lockfile.h"

namespace veq {

// Also closes what an open() that failed halfway left behind.
DataDir::~DataDir() {
  if (lock_fd_ >= 0) close(lock_fd_);
  if (fd_ >= 0) close(fd_);
}

// The -1 keeps the destructor from closing the number again, when it may belong to another file;
// the directory itself stays open.
void DataDir::release_lock() {
  if (lock_fd_ >= 0) close(lock_fd_);
  lock_fd_ = -1;
}

bool DataDir::open(const std::string& path, const std::string& socket, std::string* err) {
  if (!make_dirs(path, 0700, err)) return false;
  char real[PATH_MAX];
  if (realpath(path.c_str(), real) == nullptr) {
    *err = "cannot resolve " + path + ": " + strerror(errno);
    return false;
  }
  path_ = real;
  // Opened once, and examined as opened: what the path names later does not matter.
  fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd_ < 0) {
    *err = (errno == ENOTDIR ? path + " is not a directory" : "cannot open " + path_ + ": " + strerror(errno));
    return false;
  }
  struct stat st;
  if (fstat(fd_, &st) != 0) {
    *err = "cannot examine " + path_ + ": " + strerror(errno);
    return false;
  }
  // Mode 0775 leaves 0020 here and is refused; 0755 leaves 0 and passes.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *err = "data directory " + path_ + " can be written by others (mode " + mode_text(st.st_mode) + ")";
    return false;
  }
  pid_t pid = 0;
  lock_fd_ = take_lock_file(file("veq.lock"), &pid, err, socket, fd_);
  if (lock_fd_ >= 0) return true;
  // An empty *err here is taken to mean that another process, pid, holds the lock.
  if (err->empty()) *err = other_service(pid) + " is using the data directory " + path_;
  return false;
}

}  // namespace veq
