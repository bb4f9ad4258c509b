/*
 * Takes a whole-file write lock and leaves the holder's pid, and an optional second line, in the
 * file. The lock alone decides who holds it: lock_holder asks the kernel for the pid and reads the
 * file just for the second line. The lock lasts while the returned descriptor stays open, so the
 * caller must keep it.
 */
#include "base/lockfile.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "base/files.h"

namespace veq {

namespace {

int open_in(int dir, const std::string& path, int flags) {
  if (dir < 0) return ::open(path.c_str(), flags, 0600);
  return openat(dir, base_of(path).c_str(), flags, 0600);
}

}  // namespace

int take_lock_file(const std::string& path, pid_t* holder, std::string* err, const std::string& about, int dir) {
  *holder = 0;
  int fd = open_in(dir, path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    *err = "cannot open " + path + ": " + strerror(errno);
    return -1;
  }
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (fcntl(fd, F_SETLK, &fl) != 0) {
    // close may change errno.
    int saved = errno;
    close(fd);
    if (saved != EACCES && saved != EAGAIN) {
      *err = "cannot lock " + path + ": " + strerror(saved);
      return -1;
    }
    *holder = lock_holder(path, nullptr, dir);
    err->clear();
    return -1;
  }
  std::string pid = std::to_string(getpid()) + "\n";
  if (!about.empty()) pid += about + "\n";
  // Emptied first, so that a shorter text leaves no tail of an earlier holder's.
  if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) < 0) {
    *err = "cannot write " + path + ": " + strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

// Not for the process that holds the lock: F_GETLK does not report its own locks, and closing the
// descriptor here would drop them.
pid_t lock_holder(const std::string& path, std::string* about, int dir) {
  int fd = open_in(dir, path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return 0;
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  pid_t pid = 0;
  if (fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK) pid = fl.l_pid;
  if (pid > 0 && about != nullptr) {
    char buf[4096];
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    std::string text(buf, n > 0 ? static_cast<size_t>(n) : 0);
    size_t nl = text.find('\n');
    // "123\nabc\n" gives "abc"; without the second newline *about ends up empty.
    size_t end = nl == std::string::npos ? std::string::npos : text.find('\n', nl + 1);
    about->clear();
    if (end != std::string::npos) *about = text.substr(nl + 1, end - nl - 1);
  }
  close(fd);
  return pid;
}

std::string other_service(pid_t pid) {
  return "another veqd" + (pid > 0 ? " (pid " + std::to_string(pid) + ")" : std::string());
}

}  // namespace veq
