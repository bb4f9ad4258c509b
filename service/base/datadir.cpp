/*
 * Claims a data directory for one process and keeps the small text record that ties the directory
 * to a cluster. Opening goes in a fixed order: create, resolve, open a descriptor, check the
 * permissions through it, and only then take the lock. The record functions need no DataDir
 * object; they work on the descriptor and path they are given, and put the reason for a failure in
 * err.
 */
#include "base/datadir.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/lockfile.h"

namespace veq {

namespace {

constexpr char kClusterRecord[] = "veq.cluster";

}  // namespace

int read_cluster_record(int dir, const std::string& path, ClusterRecord* out, std::string* err) {
  const std::string file = path + "/" + kClusterRecord;
  int fd = dir >= 0 ? openat(dir, kClusterRecord, O_RDONLY | O_CLOEXEC | O_NOFOLLOW)
                    : ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  // Only a missing file means no record. Other failures, such as a link in its place, go on with n
  // at -1 and are reported.
  if (fd < 0 && errno == ENOENT) return 0;
  char buf[8192];
  ssize_t n = fd < 0 ? -1 : read(fd, buf, sizeof buf);
  // Saved because close may change errno before the message is built.
  int saved = errno;
  if (fd >= 0) close(fd);
  if (n < 0) {
    *err = "cannot read " + file + ": " + strerror(saved);
    return -1;
  }
  *out = {};
  std::string text(buf, static_cast<size_t>(n));
  // Only lines ended by a newline count, so a cut-off last line is ignored. When a key is
  // repeated, the last one wins.
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::string line = text.substr(at, nl - at);
    if (line.rfind("members ", 0) == 0) out->members = line.substr(8);
    if (line.rfind("prefix ", 0) == 0) out->prefix = line.substr(7);
    if (line.rfind("host ", 0) == 0) out->host = line.substr(5);
  }
  // The prefix is the one field that must be there; members and host may come back empty.
  if (out->prefix.empty()) {
    *err = file + " does not say which cluster prefix this directory's host used";
    return -1;
  }
  return 1;
}

std::string new_host_id(std::string* err) {
  unsigned char bytes[8];
  ssize_t n;
  do n = getrandom(bytes, sizeof bytes, 0);
  while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof bytes)) {
    *err = std::string("cannot make the host's id: getrandom: ") + (n < 0 ? strerror(errno) : "too few bytes");
    return {};
  }
  static const char kDigits[] = "0123456789abcdef";
  std::string id;
  // The high half goes first and zeros are kept: byte 0x0a gives "0a", so eight bytes always make
  // 16 digits.
  for (unsigned char b : bytes) id += kDigits[b >> 4], id += kDigits[b & 15];
  return id;
}

bool write_cluster_record(int dir, const std::string& path, const ClusterRecord& record, std::string* err) {
  const std::string file = path + "/" + kClusterRecord, tmp = std::string(kClusterRecord) + ".new";
  std::string text = "members " + record.members + "\nprefix " + record.prefix + "\nhost " + record.host + "\n";
  int fd = openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
  int saved = errno;
  if (fd >= 0) close(fd);
  // The data is synced before the rename, so the final name never points to a half-written record;
  // syncing the directory afterwards makes the rename itself last.
  if (ok && renameat(dir, tmp.c_str(), dir, kClusterRecord) == 0 && fsync(dir) == 0) return true;
  // When the write went well, the error is that of the rename or the directory sync.
  if (ok) saved = errno;
  unlinkat(dir, tmp.c_str(), 0);
  *err = "cannot write " + file + ": " + strerror(saved);
  return false;
}

DataDir::~DataDir() {
  if (lock_fd_ >= 0) close(lock_fd_);
  if (fd_ >= 0) close(fd_);
}

void DataDir::release_lock() {
  if (lock_fd_ >= 0) close(lock_fd_);
  // Marks the lock as gone, so that the destructor does not close a descriptor number that may
  // since have been reused.
  lock_fd_ = -1;
}

// On failure, descriptors already opened stay in the object until its destructor closes them.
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
  // Mode 0755 passes and 0775 is refused; read access for others is not checked.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *err = "data directory " + path_ + " can be written by others (mode " + mode_text(st.st_mode) + ")";
    return false;
  }
  pid_t pid = 0;
  lock_fd_ = take_lock_file(file("veq.lock"), &pid, err, socket, fd_);
  if (lock_fd_ >= 0) return true;
  // No descriptor and no message is taken as the lock being held elsewhere; a message already set
  // is kept.
  if (err->empty()) *err = other_service(pid) + " is using the data directory " + path_;
  return false;
}

}  // namespace veq
