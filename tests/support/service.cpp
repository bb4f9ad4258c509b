/*
 * Runs a veqd in a temporary directory and the tools against it. The constructor goes through
 * start(), and each program is run to its end by run(); stop() sends VEQHALT and then watches the
 * lock on the .lock file, from which pid() also reads the number.
 */
#include "service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

namespace veqtest {

Service::Service(std::vector<std::string> extra, int max_files) : max_files_(max_files) {
  socket_ = dir_ / "run/veq.sock";
  data_ = dir_ / "data";
  Outcome o = start(std::move(extra));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
}

Service::~Service() {
  stop();
}

Outcome Service::start(std::vector<std::string> extra) {
  // A --data among the extra arguments moves data_ along, so that log() and status() look in the
  // same place.
  for (size_t i = 0; i + 1 < extra.size(); ++i)
    if (extra[i] == "--data") data_ = extra[i + 1];
  std::vector<std::string> args = {"--socket", socket_, "--data", data_, "--daemon"};
  args.insert(args.end(), extra.begin(), extra.end());
  if (max_files_ == 0) return tool("veqd", args, start_env_);
  // The shell sets its own limit and then becomes veqd, which inherits it; $0 is veqd's path and
  // $@ its arguments.
  args.insert(args.begin(), {"-c", "ulimit -n " + std::to_string(max_files_) + " && exec \"$0\" \"$@\"",
                             std::string(VEQ_BIN_DIR) + "/veqd"});
  std::vector<std::string> argv = {"/bin/sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, {{"VEQ_SOCKET", socket_}});
}

void Service::stop() {
  if (!running()) return;
  tool("VEQHALT");
  // Up to 500 waits of 10 ms, about 5 seconds, for the lock to go.
  for (int i = 0; i < 500 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

bool Service::running() const {
  int fd = open((socket_ + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  // F_GETLK takes no lock: it leaves F_UNLCK in l_type when a write lock could be had.
  bool held = fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  close(fd);
  return held;
}

pid_t Service::pid() const {
  return static_cast<pid_t>(std::stol(read_file(socket_ + ".lock")));
}

Outcome Service::tool(const std::string& name, const std::vector<std::string>& args, EnvChanges env) const {
  std::vector<std::string> argv = {std::string(VEQ_BIN_DIR) + "/" + name};
  argv.insert(argv.end(), args.begin(), args.end());
  // emplace() keeps a value the caller already put in env.
  env.emplace("VEQ_SOCKET", socket_);
  env.emplace("LD_LIBRARY_PATH", std::nullopt);
  return run(argv, env);
}

std::vector<std::string> Service::log_lines(const std::string& kind) const {
  std::vector<std::string> out;
  std::istringstream in(log());
  std::string line;
  while (std::getline(in, line)) {
    size_t sp = line.find(' ');
    if (sp == std::string::npos) continue;
    // Pids differ from run to run; the rest of an entry does not.
    std::string body = line.substr(sp + 1);
    for (size_t at; (at = body.find(" pid=")) != std::string::npos;) {
      size_t end = body.find_first_not_of("0123456789", at + 5);
      body.erase(at, (end == std::string::npos ? body.size() : end) - at);
    }
    if (body.compare(0, kind.size() + 1, kind + " ") == 0 || body == kind) out.push_back(body);
  }
  return out;
}

}  // namespace veqtest
