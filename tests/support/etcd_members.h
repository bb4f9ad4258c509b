// Real etcd members for tests: n processes on loopback ports, each in a temporary
// directory, stopped by pid; etcdctl to ask them.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace veqtest {

inline const char kEtcd[] = "/usr/bin/etcd";
inline const char kEtcdctl[] = "/usr/bin/etcdctl";

// Leaves the port at 0 in the zeroed address, so that bind lets the kernel choose a free one, and
// reads the choice back with getsockname. Returns -1 when either call fails.
inline int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// Three etcd members, each its own process, stopped by pid.
class Members {
 public:
  // tls: a directory holding ca.crt, server.crt and server.key: the members then serve
  // https and ask every client for a certificate signed by ca.crt.
  explicit Members(size_t n = 3, std::string tls = "", std::vector<std::string> flags = {})
      : n_(n), tls_(std::move(tls)), flags_(std::move(flags)) {
    // Ports for the whole cluster are chosen before anything starts, because each member is given
    // the full list of peers on its command line.
    for (size_t i = 0; i < n_; ++i) client_.push_back(free_port()), peer_.push_back(free_port());
    for (size_t i = 0; i < n_; ++i)
      initial_.append(i ? "," : "").append(name(i)).append("=http://127.0.0.1:").append(std::to_string(peer_[i]));
    for (size_t i = 0; i < n_; ++i) pid_.push_back(spawn(i));
  }
  ~Members() {
    // Runs before the fields are destroyed, so dir_ is still there until the processes using it
    // have been reaped.
    for (size_t i = 0; i < n_; ++i) kill_member(i, SIGKILL);
  }

  std::string url(size_t i) const {
    return (tls_.empty() ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(client_[i]);
  }
  std::string urls() const {
    std::string all;
    for (size_t i = 0; i < n_; ++i) all.append(i ? "," : "").append(url(i));
    return all;
  }

  // Waits until a write is committed by a quorum.
  bool ready(int within_ms = 20000) const {
    // The limit counts the sleeps alone: 20000 allows up to 200 tries, and the time spent inside
    // etcdctl comes on top.
    for (int waited = 0; waited < within_ms; waited += 100) {
      if (ctl({"put", "veq-test-ready", "1"}).status == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  veqtest::Outcome ctl(std::vector<std::string> args) const {
    // Names all the members as endpoints, so a command does not depend on one chosen member being
    // up.
    std::vector<std::string> argv = {kEtcdctl, "--endpoints", urls(), "--command-timeout=2s"};
    if (!user_.empty()) argv.push_back("--user=" + user_);
    if (!tls_.empty())
      argv.insert(argv.end(),
                  {"--cacert=" + tls_ + "/ca.crt", "--cert=" + tls_ + "/client.crt", "--key=" + tls_ + "/client.key"});
    argv.insert(argv.end(), args.begin(), args.end());
    return veqtest::run(argv, {{"ETCDCTL_API", "3"}}, 10000);
  }

  // The member that leads now, or -1.
  int leader() const {
    veqtest::Outcome o = ctl({"endpoint", "status", "-w", "json"});
    // With exceptions turned off, output that is not JSON parses to a discarded value, which is no
    // array and so gives -1.
    nlohmann::json j = nlohmann::json::parse(o.out, nullptr, false);
    if (!j.is_array()) return -1;
    for (const nlohmann::json& m : j) {
      const nlohmann::json& s = m["Status"];
      // A member leads when its own id equals the leader id it reports. Its endpoint is then
      // matched as text, so url() must give the same string that ctl() passed.
      if (s["header"]["member_id"] == s["leader"]) {
        std::string ep = m["Endpoint"];
        for (size_t i = 0; i < 3; ++i)
          if (ep == url(i)) return static_cast<int>(i);
      }
    }
    return -1;
  }

  void kill_member(size_t i, int sig) {
    // A pid of -1 marks a member already reaped, or a fork that failed. It must not reach kill(),
    // where -1 addresses every process the caller may signal.
    if (pid_[i] <= 0) return;
    kill(pid_[i], sig);
    // A signal that ends the process is followed by a wait, so no zombie is left and the ports and
    // data directory are free for restart(). Other signals, such as SIGSTOP, keep the pid so that
    // the member can be signalled again.
    if (sig == SIGKILL || sig == SIGTERM) {
      if (sig == SIGKILL) kill(pid_[i], SIGCONT);
      waitpid(pid_[i], nullptr, 0);
      pid_[i] = -1;
    }
  }
  // Uses the same name, ports and data directory, so the member comes back with what it had
  // stored. Kill it first: the old pid is overwritten here.
  void restart(size_t i) { pid_[i] = spawn(i); }
  // Later etcdctl calls log in as "name:password".
  void login(std::string user) { user_ = std::move(user); }
  // Turns login on, with root's password: every client must log in from now on.
  bool require_login(const std::string& password) {
    // The root user comes first, since etcd refuses to enable authentication without one. The
    // login is recorded after both commands succeed, and ctl() then adds it to later calls.
    if (ctl({"user", "add", "root", "--new-user-password=" + password, "--interactive=false"}).status != 0 ||
        ctl({"auth", "enable"}).status != 0)
      return false;
    login("root:" + password);
    return true;
  }

 private:
  static std::string name(size_t i) { return std::string("m").append(std::to_string(i)); }
  pid_t spawn(size_t i) {
    std::string dir = dir_ / name(i), log = dir_ / (name(i) + ".log");
    std::vector<std::string> args = {kEtcd,
                                     "--name",
                                     name(i),
                                     "--data-dir",
                                     dir,
                                     "--listen-client-urls",
                                     url(i),
                                     "--advertise-client-urls",
                                     url(i),
                                     "--listen-peer-urls",
                                     "http://127.0.0.1:" + std::to_string(peer_[i]),
                                     "--initial-advertise-peer-urls",
                                     "http://127.0.0.1:" + std::to_string(peer_[i]),
                                     "--initial-cluster",
                                     initial_,
                                     "--initial-cluster-state",
                                     "new",
                                     "--initial-cluster-token",
                                     "veq-test"};
    args.insert(args.end(), flags_.begin(), flags_.end());
    if (!tls_.empty())
      args.insert(args.end(), {"--cert-file", tls_ + "/server.crt", "--key-file", tls_ + "/server.key",
                               "--trusted-ca-file", tls_ + "/ca.crt", "--client-cert-auth"});
    pid_t pid = fork();
    if (pid == 0) {
      // Opened for appending, so the output from before a restart stays in the log. The copies
      // that dup2 makes on 1 and 2 do not inherit close-on-exec and survive execv.
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(kEtcd, argv.data());
      // Reached when execv fails. _exit skips the exit handlers and stdio buffers that the child
      // copied from the test process.
      _exit(127);
    }
    return pid;
  }

  size_t n_;
  std::string tls_, user_;
  std::vector<std::string> flags_;  // more for each member
  veqtest::TempDir dir_;
  std::vector<int> client_, peer_;
  std::vector<pid_t> pid_;
  std::string initial_;
};

}  // namespace veqtest
