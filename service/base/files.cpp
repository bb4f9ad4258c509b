/*
 * Puts errno and mode bits into words for messages, and makes a directory chain from the top down
 * by recursion.
 */
#include "base/files.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

namespace veq {

bool fail(std::string* err, const std::string& what) {
  *err = what + ": " + strerror(errno);
  return false;
}

std::string mode_text(mode_t mode) {
  char b[8];
  snprintf(b, sizeof b, "%04o", static_cast<unsigned>(mode & 07777));
  return b;
}

bool make_dirs(const std::string& path, mode_t mode, std::string* err) {
  struct stat st;
  if (path.empty() || stat(path.c_str(), &st) == 0) return true;
  std::string parent = dir_of(path);
  // dir_of gives "/" for "/" and "." for ".", which ends the recursion.
  if (parent != path && !make_dirs(parent, mode, err)) return false;
  // Another process may have made it since the stat above.
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return fail(err, "cannot create " + path);
  return true;
}

}  // namespace veq
