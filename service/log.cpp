/*
 * Appends text entries to one file through a single descriptor and cuts off what a crash or a full
 * disk left incomplete. A successful open must come before append, take_back or sync, which use
 * the descriptor as it stands. Failures return false with a message in *err, ending in errno's
 * text where a system call was to blame. The time functions share no state with the log and turn
 * wall-clock milliseconds into UTC text.
 */
#include "log.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace veq {

namespace {

bool fail(std::string* err, const std::string& what) {
  *err = what + ": " + strerror(errno);
  return false;
}

int open_append(const std::string& path) {
  // With O_APPEND each write lands at the file's current end, so after a cut the next entry
  // follows the last whole one without a seek.
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

// Cuts an unterminated last line off the file open as fd.
bool drop_torn_tail(int fd, const std::string& path, size_t* dropped, std::string* err) {
  *dropped = 0;
  struct stat st;
  if (fstat(fd, &st) != 0) return fail(err, "cannot examine " + path);
  if (!S_ISREG(st.st_mode)) {
    *err = path + " is not a regular file";
    return false;
  }
  // The descriptor passed in is write-only, so reading the tail takes a second one.
  int rfd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (rfd < 0) return fail(err, "cannot read " + path);
  off_t end = st.st_size, keep = 0;
  char buf[4096];
  bool found = end == 0;
  // Blocks are read from the end backwards: a file of 10000 bytes is read from 5904, then 1808,
  // then 0, stopping at the first line end met. With none at all, keep stays 0 and the whole file
  // is cut.
  for (off_t pos = end; pos > 0 && !found;) {
    off_t start = pos > static_cast<off_t>(sizeof buf) ? pos - static_cast<off_t>(sizeof buf) : 0;
    ssize_t n = pread(rfd, buf, static_cast<size_t>(pos - start), start);
    if (n != pos - start) {
      close(rfd);
      return fail(err, "cannot read " + path);
    }
    for (ssize_t i = n - 1; i >= 0; --i) {
      if (buf[i] == '\n') {
        keep = start + i + 1;
        found = true;
        break;
      }
    }
    pos = start;
  }
  close(rfd);
  if (keep == end || end == 0) return true;
  if (ftruncate(fd, keep) != 0) return fail(err, "cannot repair " + path);
  *dropped = static_cast<size_t>(end - keep);
  return true;
}

}  // namespace

Log::~Log() {
  if (fd_ >= 0) close(fd_);
}

bool Log::open(const std::string& path, size_t* dropped, std::string* err) {
  int fd = open_append(path);
  if (fd < 0) return fail(err, "cannot open " + path);
  if (!drop_torn_tail(fd, path, dropped, err)) {
    close(fd);
    return false;
  }
  // Nothing below can fail, so a reopen that fails earlier leaves the log writing to its old file.
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
  path_ = path;
  return true;
}

bool Log::append(std::string_view entries, std::string* err) {
  if (entries.empty()) return true;
  ssize_t n;
  // EINTR comes with nothing written, so trying again cannot double an entry.
  do {
    n = write(fd_, entries.data(), entries.size());
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(entries.size())) return true;
  if (n < 0) return fail(err, "cannot write " + path_);
  // A short write means the disk filled up part way; errno is not set by it.
  if (!take_back(static_cast<size_t>(n), err)) return false;
  errno = ENOSPC;
  return fail(err, "cannot write " + path_);
}

bool Log::take_back(size_t n, std::string* err) {
  // The service is the log's only writer, so its last n bytes are the ones it wrote.
  struct stat st;
  if (fstat(fd_, &st) != 0 || st.st_size < static_cast<off_t>(n) ||
      ftruncate(fd_, st.st_size - static_cast<off_t>(n)) != 0)
    return fail(err, "cannot take entries back off " + path_);
  return true;
}

bool Log::sync(std::string* err) {
  if (fdatasync(fd_) != 0) return fail(err, "cannot sync " + path_);
  return true;
}

bool Log::reopen(std::string* err) {
  size_t dropped = 0;
  return open(path_, &dropped, err);
}

long long unix_ms_now() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string utc_timestamp(long long unix_ms) {
  time_t secs = static_cast<time_t>(unix_ms / 1000);
  tm t;
  gmtime_r(&secs, &t);
  char buf[64];
  snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900,
           t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
           static_cast<int>((unix_ms % 1000 + 1000) % 1000));
  return buf;
}

std::string utc_timestamp() { return utc_timestamp(unix_ms_now()); }

}  // namespace veq
