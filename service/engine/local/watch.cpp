#include "engine/local/watch.h"

#include <errno.h>
#include <string.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>

namespace veq {

Watch::~Watch() {
  if (fd_ >= 0) close(fd_);
}

bool Watch::open(std::string* err) {
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ >= 0) return true;
  *err = std::string("inotify_init1: ") + strerror(errno);
  return false;
}

int Watch::add(const std::string& path, std::string* err) {
  // IN_ATTRIB comes with every change of the link count: an unlink while the file is open.
  int wd = inotify_add_watch(fd_, path.c_str(), IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF | IN_DONT_FOLLOW);
  if (wd < 0) *err = "cannot watch " + path + ": " + strerror(errno);
  return wd;
}

void Watch::remove(int wd) {
  if (wd >= 0) (void)inotify_rm_watch(fd_, wd);
}

std::vector<int> Watch::happened() {
  std::vector<int> out;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      // A full queue tells of nothing in particular: every file is looked at again.
      int wd = (e->mask & IN_Q_OVERFLOW) != 0 ? -1 : e->wd;
      if (std::find(out.begin(), out.end(), wd) == out.end()) out.push_back(wd);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  return out;
}

}  // namespace veq
