/*
 * Starts programs as child processes, with a pipe on each of their two outputs, and gathers what
 * they write and how they end. run() takes a child from start to end in one call, while Running
 * keeps its pid, pipes and output so far between calls. Both begin in spawn() and poll the two
 * pipes together, so a child that fills one while the other is quiet does not block. The promtool
 * check combines a temporary directory with run().
 */
#include "process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace veqtest {

namespace {

long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

std::vector<std::string> child_environment(const EnvChanges& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    // Names in changes are left out here, and those with a value come back below, so the child
    // does not see two of them. With A=0 inherited, A set to 1 yields just A=1, and A set to
    // nullopt yields no A.
    if (changes.count(kv.substr(0, kv.find('='))) == 0) env.push_back(kv);
  }
  for (const auto& [k, v] : changes)
    if (v) env.push_back(k + "=" + *v);
  return env;
}

// Starts argv[0] with argv and the current environment changed by env, as another identity
// when as is set, its standard input /dev/null; *out and *err are its standard output and
// error, to read.
pid_t spawn(const std::vector<std::string>& argv, const EnvChanges& env, const std::optional<Identity>& as, int* out,
            int* err) {
  std::vector<std::string> envs = child_environment(env);
  std::vector<char*> cargv, cenv;
  // cargv and cenv only point into argv and envs, which must stay unchanged until the child has
  // called execve().
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  int o[2], e[2];
  // Close-on-exec drops these pipe ends in the child at execve(); the dup2() copies on 1 and 2 do
  // not inherit the flag and stay open.
  if (pipe2(o, O_CLOEXEC) != 0 || pipe2(e, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(o[1], 1);
    dup2(e[1], 2);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    if (as) {
      std::vector<gid_t> groups(as->groups.begin(), as->groups.end());
      // Groups first, then gid, then uid: once setuid() has given up root, the other two would be
      // refused.
      if (setgroups(groups.size(), groups.data()) != 0 || setgid(as->gid.value_or(as->uid)) != 0 ||
          setuid(as->uid) != 0)
        _exit(126);
    }
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  // If the parent kept a write end, its reads would not reach end of file once the child is gone.
  close(o[1]);
  close(e[1]);
  *out = o[0];
  *err = e[0];
  return pid;
}

}  // namespace

Outcome run(const std::vector<std::string>& argv, const EnvChanges& env, int timeout_ms, std::optional<Identity> as) {
  int out = -1, err = -1;
  pid_t pid = spawn(argv, env, as, &out, &err);

  Outcome o;
  long deadline = now_ms() + timeout_ms;
  pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  int open_fds = 2;
  while (open_fds > 0) {
    // The timeout covers the whole run: each poll() gets only what is left of it, however often
    // output arrives.
    long left = deadline - now_ms();
    if (left <= 0) {
      o.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left)) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      // poll() passes over a negative fd and reports no events for it, so a closed pipe keeps its
      // slot.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

Running::Running(const std::vector<std::string>& argv, const EnvChanges& env) {
  pid_ = spawn(argv, env, std::nullopt, &out_, &err_);
}

Running::~Running() {
  if (pid_ > 0) {
    // wait() sets pid_ to -1 after reaping, so this does not signal a number the system may have
    // given to another process.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : {out_, err_})
    if (fd >= 0) close(fd);
}

bool Running::read_some(int timeout_ms) {
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  if (out_ < 0 && err_ < 0) return false;
  // A timeout or an interrupting signal is not the end: the callers look at the clock and come
  // back.
  if (poll(fds, 2, timeout_ms) <= 0) return true;
  int* ends[2] = {&out_, &err_};
  std::string* sinks[2] = {&got_.out, &got_.err};
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    char buf[4096];
    ssize_t n = read(fds[i].fd, buf, sizeof buf);
    if (n > 0) {
      sinks[i]->append(buf, static_cast<size_t>(n));
    } else {
      close(fds[i].fd);
      *ends[i] = -1;
    }
  }
  return true;
}

std::vector<std::string> Running::lines(size_t n, int timeout_ms) {
  long deadline = now_ms() + timeout_ms;
  // Whole lines only: the last may still be on its way.
  auto split = [this] {
    // With a, b and half of a third line received, this gives a and b; the half stays in got_.out
    // until its newline comes.
    std::vector<std::string> out;
    for (size_t at = 0, nl; (nl = got_.out.find('\n', at)) != std::string::npos; at = nl + 1)
      out.push_back(got_.out.substr(at, nl - at));
    return out;
  };
  // The clock may pass the deadline between the check and the subtraction; at least 1 ms keeps the
  // timeout from going negative, which poll() takes as no limit.
  while (split().size() < n && now_ms() < deadline && read_some(static_cast<int>(std::max(1L, deadline - now_ms())))) {
  }
  return split();
}

Outcome Running::wait(int timeout_ms) {
  long deadline = now_ms() + timeout_ms;
  while (now_ms() < deadline && read_some(static_cast<int>(std::max(1L, deadline - now_ms())))) {
  }
  if (out_ >= 0 || err_ >= 0) {
    got_.timed_out = true;
    kill(pid_, SIGKILL);
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  got_.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return got_;
}

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/veqt.XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

Staged::Staged() {
  namespace fs = std::filesystem;
  fs::path root = dir_.path(), from = VEQ_BIN_DIR, lib = root / VEQ_LIBDIR;
  fs::create_directories(root / "bin");
  fs::create_directories(lib);
  for (const char* t : {"VEQCLEAR", "VEQPOST", "VEQNOTE", "VEQHALT", "VEQWAIT", "veqd"})
    fs::copy_file(from / t, root / "bin" / t);
  // The tools find the library at $ORIGIN/../LIBDIR, as in the build tree.
  fs::copy_file(fs::canonical(from / ".." / VEQ_LIBDIR / "libVEQ.so.1"), lib / "libVEQ.so.1");
  // mkdtemp() makes the directory 0700, so each level needs opening to 0755 for other users to
  // pass. This loop stops below root, which is done next.
  for (fs::path p = lib; p != root; p = p.parent_path())
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  for (const fs::path& p : {root, root / "bin"})
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
}

bool Staged::reachable_by(unsigned uid) const {
  pid_t pid = fork();
  if (pid == 0) _exit(setgid(uid) == 0 && setuid(uid) == 0 && access(tool("VEQPOST").c_str(), X_OK) == 0 ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  // A file that cannot be opened gives an empty string, not an error.
  s << f.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

}  // namespace veqtest

namespace veqtest {

std::optional<Outcome> promtool_check(const std::string& text) {
  const char* promtool = "/usr/bin/promtool";
  if (access(promtool, X_OK) != 0) return std::nullopt;
  TempDir dir;
  write_file(dir / "metrics", text);
  // The path goes in as $0, so the shell does not parse it as part of the script.
  return run({"/bin/sh", "-c", std::string(promtool) + " check metrics < \"$0\"", dir / "metrics"});
}

}  // namespace veqtest
