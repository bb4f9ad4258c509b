// The data directory: where veq.db and veq.log live, held by one service at a time.
#pragma once

#include <string>

namespace veq {

// What a cluster host records in its data directory, veq.cluster: the members it was last
// started with, its prefix, and the host's id (made at its first start), which names its
// request keys in the cluster. A local start refuses such a directory, a cluster start one
// of another prefix, and the status of a stopped host does not show its log as the state.
struct ClusterRecord {
  std::string members, prefix, host;
};

// A new host id: 16 hex digits from the kernel's random source; empty when it has none (*err).
std::string new_host_id(std::string* err);

// Reads the record of the directory at path (through dir, its descriptor, when not -1):
// 1 when there is one, 0 when there is none, -1 when it cannot be read (*err).
int read_cluster_record(int dir, const std::string& path, ClusterRecord* out, std::string* err);
// Writes it whole (made beside, then renamed into place), synced.
bool write_cluster_record(int dir, const std::string& path, const ClusterRecord& record, std::string* err);

class DataDir {
 public:
  DataDir() = default;
  ~DataDir();
  DataDir(const DataDir&) = delete;
  DataDir& operator=(const DataDir&) = delete;

  // Makes the directory (0700) if missing, resolves it once to its real path (the data may
  // be kept behind a link), refuses one that is not a directory or that others can write
  // to, and takes its lock (veq.lock inside) for the service's life: a second service on
  // the same data fails here, naming the first one's pid. The lock names socket, where
  // the service holding it answers.
  bool open(const std::string& path, const std::string& socket, std::string* err);

  // The resolved path; the files inside it are opened without following links.
  const std::string& path() const { return path_; }
  std::string file(const char* name) const { return path_ + "/" + name; }
  // The directory itself, open for the service's life: the lock and the log inside it are
  // reached through it (openat), so that a link swapped in for its path later (by whoever
  // may write its parent) leads nowhere.
  int fd() const { return fd_; }

  // Lets another service start on this data (the service has written its last entry).
  void release_lock();

 private:
  std::string path_;
  int fd_ = -1;
  int lock_fd_ = -1;
};

}  // namespace veq
