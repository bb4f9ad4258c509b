// A veqd of the test's own: its own socket and data directory, stopped with the object.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "process.h"

namespace veqtest {

class Service {
 public:
  // Starts veqd --daemon with the extra arguments, limited to max_files open descriptors
  // when that is not 0; the test fails if it does not start.
  explicit Service(std::vector<std::string> extra = {}, int max_files = 0);
  ~Service();

  Outcome start(std::vector<std::string> extra = {});  // another start on the same paths
  // The environment of later starts, changed by env (to load a fault injector, say).
  void start_with(EnvChanges env) { start_env_ = std::move(env); }
  void stop();  // halts, waits until it let go

  // Runs a tool (or veqd) from the build, against this service.
  Outcome tool(const std::string& name, const std::vector<std::string>& args = {}, EnvChanges env = {}) const;
  Outcome status() const { return tool("veqd", {"--status", "--socket", socket_, "--data", data_}); }
  std::string log() const { return read_file(data_ + "/veq.log"); }
  // The entries of one kind, without their time and pids.
  std::vector<std::string> log_lines(const std::string& kind) const;
  bool running() const;  // someone holds the socket's lock
  pid_t pid() const;     // the running service's, from its lock file

  const std::string& socket() const { return socket_; }
  const std::string& data() const { return data_; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::string socket_, data_;
  int max_files_;
  EnvChanges start_env_;
};

}  // namespace veqtest
