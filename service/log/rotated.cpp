#include "log/rotated.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/files.h"

namespace veq {

namespace {

constexpr int64_t kLookBack = 65536;  // the first stretch before a point read for its change

// Closes its descriptor on every way out of a loop pass, the continue statements included. A copy
// would close the same descriptor twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

int64_t first_seq(int fd, const std::string& path, int64_t from, int64_t end) {
  LogReader reader(fd, path, from, end);
  std::string line, ignored;
  int64_t at = 0;
  while (reader.next(&line, &at, &ignored) == 1) {
    Change c;
    if (entry::parse_change(line, &c) == 1) return c.seq;
  }
  return 0;
}

int64_t seq_before(int fd, const std::string& path, int64_t at, int64_t* others) {
  for (int64_t stretch = kLookBack;; stretch *= 2) {
    int64_t from = std::max<int64_t>(0, at - stretch);
    LogReader reader(fd, path, from, at);
    std::string line, ignored;
    int64_t line_at = 0, seq = 0, after = 0;
    bool found = false;
    while (reader.next(&line, &line_at, &ignored) == 1) {
      Change c;
      if (entry::parse_change(line, &c) == 1) {
        seq = c.seq;
        found = true;
        after = 0;
      } else if (entry::is_entry(line)) {
        ++after;
      }
    }
    // A change of format 1 has no number, and neither has any before it: nothing further
    // back can tell more (a log of an older version costs one stretch, not the whole file).
    if (found || from == 0) {
      if (others != nullptr) *others = after;
      return seq;
    }
  }
}

std::vector<RotatedFile> rotated_files(int dir, const std::string& log_path, const ReplayPoint& end, int64_t held,
                                       int64_t before, const ReplayPoint& point, bool* found) {
  std::vector<RotatedFile> out;
  std::string dir_path = dir_of(log_path), base = base_of(log_path);
  std::string held_name = Log::held_path(base);
  // A descriptor of its own, because closedir closes the one given to fdopendir; the caller's dir
  // stays open.
  int listed = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = listed < 0 ? nullptr : fdopendir(listed);
  if (d == nullptr) {
    if (listed >= 0) close(listed);
    return out;
  }
  for (dirent* e; (e = readdir(d)) != nullptr;) {
    std::string name = e->d_name;
    // With base veq.log, veq.log.1 and veq.log-old pass, while veq.log itself and veq.logs do not.
    if (name != held_name && (name.size() <= base.size() || name.compare(0, base.size(), base) != 0 ||
                              (name[base.size()] != '.' && name[base.size()] != '-')))
      continue;
    bool compressed = false;
    for (const char* ext : {".gz", ".xz", ".bz2", ".zst", ".lz4", ".Z"}) {
      std::string x = ext;
      compressed = compressed || (name.size() > x.size() && name.compare(name.size() - x.size(), x.size(), x) == 0);
    }
    if (compressed) continue;
    std::string path = dir_path + "/" + name;
    // O_NONBLOCK keeps a FIFO from holding up the open, and O_NOFOLLOW refuses a link. The type is
    // then checked on the opened file, not on its name.
    Fd f{openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
    struct stat st;
    if (f.fd < 0 || fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) continue;
    ReplayPoint at{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), 0};
    // Tested before the filters below, so a file that is then left out still counts. It is only
    // ever set to true: the caller must clear it first.
    if (at.dev == point.dev && at.ino == point.ino) *found = true;
    if (at.dev == end.dev && at.ino == end.ino) continue;  // the log itself, by its other name
    // Its last change tells whether it holds any the store lacks; its first, its place.
    int64_t last = seq_before(f.fd, path, st.st_size);
    int64_t first = first_seq(f.fd, path, 0, st.st_size);
    // With held = 50, a file holding changes 20 to 60 is kept and one holding 20 to 50 is not.
    // With before = 61, one that starts at 61 is left out.
    if (last <= held || first == 0 || (before > 0 && first >= before)) continue;
    out.push_back({name, path, first, at.dev, at.ino});
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace veq
