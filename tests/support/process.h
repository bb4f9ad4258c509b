// Runs a program as a child process and captures what it does.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace veqtest {

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or -1 when it did not exit normally
  bool timed_out = false;
};

// Environment changes for a child: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// Another identity for a child process (which needs root): user, primary group (the user's
// number when not given) and supplementary groups.
struct Identity {
  unsigned uid;
  std::optional<unsigned> gid = std::nullopt;
  std::vector<unsigned> groups = {};
};

// Runs argv[0] (a path) with argv, the current environment changed by env, and kills it
// after timeout_ms; as another identity when as is set.
Outcome run(const std::vector<std::string>& argv, const EnvChanges& env = {}, int timeout_ms = 30000,
            std::optional<Identity> as = std::nullopt);

// A program left running while the test goes on, whose standard output is read as it
// comes (for a stream); killed with the object.
class Running {
 public:
  explicit Running(const std::vector<std::string>& argv, const EnvChanges& env = {});
  ~Running();
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  // The whole lines of standard output so far, once there are at least n of them, or it
  // has ended, or timeout_ms passed.
  std::vector<std::string> lines(size_t n, int timeout_ms = 15000);
  // Until it ends by itself, within timeout_ms (then killed): what it wrote, and how it ended.
  Outcome wait(int timeout_ms = 15000);

 private:
  bool read_some(int timeout_ms);  // false once both outputs are closed

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  Outcome got_;
};

// Whether done() comes true within timeout_ms, asked every few milliseconds: for waiting on
// something that happens elsewhere (a file written by the service), never for timing it.
inline bool eventually(const std::function<bool()>& done, int timeout_ms = 15000) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A fresh private directory under the test's temporary area, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Copies of the build's tools and client library where any user can run them: a checkout
// of mode 0700 keeps another user from running them where they were built.
class Staged {
 public:
  Staged();
  std::string tool(const std::string& name) const { return dir_.path() + "/bin/" + name; }
  // Whether uid can run the copies (not when the temporary area itself is private).
  bool reachable_by(unsigned uid) const;

 private:
  TempDir dir_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);

// What Prometheus's own checker (promtool check metrics, Debian: prometheus) says of text;
// nullopt when it is not installed.
std::optional<Outcome> promtool_check(const std::string& text);

}  // namespace veqtest
