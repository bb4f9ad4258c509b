// Whether the service that answers on a socket may be believed: the rule the library and
// veqd --status share. Plain inline code with no run-time library needs.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace veq {

// The process answering on the socket at path runs as peer_uid. Believed when that is the
// caller's own user or root; or, for a service of a system user shared with a group, when
// nobody but that user and root could have put the socket there: the socket and its
// directory belong to peer_uid, no one else may write the directory, and the directory
// above it belongs to root and only root may write it (as /run/veq in /run, never a
// directory of /tmp).
inline bool service_is_trusted(const char* path, uid_t peer_uid) {
  if (peer_uid == geteuid() || peer_uid == 0) return true;
  // By hand, not with the C library's string functions: each is one more symbol for the
  // loader to look up in every tool that starts.
  char dir[4096];
  size_t len = 0;
  for (; path[len] != '\0'; ++len) {
    if (len + 1 >= sizeof dir) return false;
    dir[len] = path[len];
  }
  if (len == 0) return false;
  dir[len] = '\0';
  auto last_slash = [&]() -> char* {
    char* at = nullptr;
    for (char* p = dir; *p != '\0'; ++p)
      if (*p == '/') at = p;
    return at;
  };
  auto owned = [](const char* p, uid_t uid, bool want_dir) {
    struct stat st;
    if (syscall(SYS_newfstatat, AT_FDCWD, p, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (st.st_uid != uid || (want_dir && !S_ISDIR(st.st_mode))) return false;
    return !want_dir || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  };
  if (!owned(dir, peer_uid, false)) return false;
  for (int level = 0; level < 2; ++level) {
    char* slash = last_slash();
    if (slash == nullptr) return false;
    if (slash == dir)
      slash[1] = '\0';  // the root directory
    else
      *slash = '\0';
    if (!owned(dir, level == 0 ? peer_uid : 0, true)) return false;
    if (slash == dir) return level == 1;
  }
  return true;
}

}  // namespace veq
