// veqd: the VEQ service. Keeps events, tasks and a log, and serves the client library.

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "escape.h"
#include "listener.h"
#include "log.h"
#include "server.h"
#include "store.h"
#include "veq_path.h"

#ifndef VEQ_VERSION
#define VEQ_VERSION "0"
#endif

namespace {

const char kUsage[] =
    "usage: veqd [--socket PATH] [--data DIR] [--group NAME] [--daemon] [--sync]\n"
    "       veqd --status [--socket PATH] [--data DIR]\n"
    "       veqd --help | --version\n"
    "\n"
    "Runs the VEQ service in the foreground, or detached with --daemon.\n"
    "\n"
    "  --socket PATH  listen on PATH (default: $VEQ_SOCKET, else\n"
    "                 $XDG_RUNTIME_DIR/veq/veq.sock, else /tmp/veq-UID/veq.sock)\n"
    "  --data DIR     keep veq.db and veq.log in DIR (default: $XDG_STATE_HOME/veq,\n"
    "                 else ~/.local/state/veq)\n"
    "  --group NAME   also serve members of group NAME (socket mode 0660)\n"
    "  --daemon       detach; return once the service accepts requests\n"
    "  --sync         answer each request only once it is on disk\n"
    "  --status       show whether the service runs, its events and its tasks\n"
    "  --help         show this help\n"
    "  --version      show the version\n";

struct Options {
  std::string socket;
  std::string data;
  std::string group;
  bool daemon = false;
  bool sync = false;
  bool status = false;
};

int usage_error(const std::string& message) {
  fprintf(stderr, "veqd: %s\nTry 'veqd --help'.\n", message.c_str());
  return 2;
}

std::string absolute(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

std::string default_data_dir() {
  const char* state = getenv("XDG_STATE_HOME");
  if (state != nullptr && *state != '\0') return std::string(state) + "/veq";
  const char* home = getenv("HOME");
  if (home == nullptr || *home == '\0') {
    passwd* pw = getpwuid(geteuid());
    home = pw != nullptr ? pw->pw_dir : "/";
  }
  return std::string(home) + "/.local/state/veq";
}

// Parses argv into opts; returns -1 to go on, else the exit status.
int parse(int argc, char** argv, Options* opts) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string value;
    auto take = [&](std::string_view name, std::string* out) {
      if (arg == name) {
        if (i + 1 >= argc) return -2;
        *out = argv[++i];
        return 1;
      }
      if (arg.size() > name.size() && arg.substr(0, name.size()) == name &&
          arg[name.size()] == '=') {
        *out = std::string(arg.substr(name.size() + 1));
        return 1;
      }
      return 0;
    };
    int got = 0;
    for (auto [name, out] : {std::pair{"--socket", &opts->socket}, {"--data", &opts->data},
                             {"--group", &opts->group}}) {
      got = take(name, out);
      if (got == -2) return usage_error(std::string("option '") + name + "' needs a value");
      if (got == 1) {
        if (out->empty()) return usage_error(std::string("option '") + name + "' needs a value");
        break;
      }
    }
    if (got == 1) continue;
    if (arg == "--daemon") {
      opts->daemon = true;
    } else if (arg == "--sync") {
      opts->sync = true;
    } else if (arg == "--status") {
      opts->status = true;
    } else if (arg == "--help") {
      fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--version") {
      printf("veqd %s\n", VEQ_VERSION);
      return 0;
    } else {
      return usage_error("unknown option '" + std::string(arg) + "'");
    }
  }
  if (opts->status && (opts->daemon || opts->sync || !opts->group.empty()))
    return usage_error("--status takes only --socket and --data");
  return -1;
}

std::string quoted(std::string_view s) {
  std::string out;
  veq::append_quoted(out, s);
  return out;
}

int status(const Options& opts) {
  pid_t pid = veq::Listener::holder(opts.socket);
  if (pid > 0)
    printf("veqd is running (pid %d) on %s\n", static_cast<int>(pid), opts.socket.c_str());
  else
    printf("veqd is not running on %s\n", opts.socket.c_str());
  printf("data: %s\n", opts.data.c_str());

  veq::Store store;
  std::string err;
  std::vector<veq::EventState> events;
  std::vector<veq::TaskState> tasks;
  if (store.open_readonly(opts.data + "/veq.db", &err)) {
    if (!store.events(&events, &err) || !store.tasks(&tasks, &err)) {
      fprintf(stderr, "veqd: %s\n", err.c_str());
      return 1;
    }
  } else if (!err.empty()) {
    fprintf(stderr, "veqd: %s\n", err.c_str());
    return 1;
  }
  printf("events:%s\n", events.empty() ? " none" : "");
  for (const auto& e : events)
    printf("  %s %s, %lld post%s, last %s\n", quoted(e.name).c_str(),
           e.posted ? "posted" : "not posted", static_cast<long long>(e.posts),
           e.posts == 1 ? "" : "s", veq::utc_timestamp(e.last_post_ms).c_str());
  printf("tasks:%s\n", tasks.empty() ? " none" : "");
  for (const auto& t : tasks) {
    std::string pending;
    for (const auto& p : t.pending) {
      pending += ' ';
      pending += quoted(p);
    }
    printf("  %s pending:%s\n", quoted(t.name).c_str(), pending.empty() ? " none" : pending.c_str());
  }
  return pid > 0 ? 0 : 3;
}

// With --daemon, the write end of the pipe on which the starting command waits.
int g_ready_fd = -1;

int start_failed(const std::string& message) {
  std::string line = "veqd: " + message + "\n";
  if (g_ready_fd >= 0) {
    (void)!write(g_ready_fd, line.data(), line.size());
  } else {
    fputs(line.c_str(), stderr);
  }
  return 1;
}

// Detaches; the parent returns from here only to exit with the child's start result.
int detach() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return start_failed(std::string("pipe: ") + strerror(errno));
  pid_t pid = fork();
  if (pid < 0) return start_failed(std::string("fork: ") + strerror(errno));
  if (pid > 0) {
    close(fds[1]);
    std::string got;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) != 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    if (!got.empty() && got[0] == '\0') _exit(0);
    fputs(got.empty() ? "veqd: the service exited while starting\n" : got.c_str(), stderr);
    _exit(1);
  }
  close(fds[0]);
  g_ready_fd = fds[1];
  if (setsid() < 0) return start_failed(std::string("setsid: ") + strerror(errno));
  // Paths are absolute by now; keep no directory busy.
  if (chdir("/") != 0) return start_failed(std::string("chdir /: ") + strerror(errno));
  return -1;
}

void ready() {
  if (g_ready_fd >= 0) {
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      if (null > 2) close(null);
    }
    (void)!write(g_ready_fd, "", 1);
    close(g_ready_fd);
    g_ready_fd = -1;
  }
}

// Tells a service manager how the service is doing ($NOTIFY_SOCKET), if one asked.
void notify(const std::string& state) {
  const char* path = getenv("NOTIFY_SOCKET");
  if (path == nullptr || (path[0] != '/' && path[0] != '@')) return;
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  size_t len = strlen(path);
  if (len >= sizeof addr.sun_path) return;
  memcpy(addr.sun_path, path, len);
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  (void)sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
               static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len));
  close(fd);
}

size_t connection_bound() {
  // Raise the soft limit on descriptors as far as allowed, and keep room for our own files.
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 64;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max > 4096 ? 4096 : rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  size_t room = rl.rlim_cur > 96 ? static_cast<size_t>(rl.rlim_cur) - 64 : 32;
  return room < 1024 ? room : 1024;
}

int serve(const Options& opts) {
  if (opts.daemon) {
    int rc = detach();
    if (rc >= 0) return rc;
  }
  umask(077);

  veq::ServerOptions so;
  so.access.owner = geteuid();
  so.sync = opts.sync;
  so.max_connections = connection_bound();
  if (!opts.group.empty()) {
    group* g = getgrnam(opts.group.c_str());
    if (g == nullptr) return start_failed("unknown group '" + opts.group + "'");
    so.access.group = g->gr_gid;
  }

  std::string err;
  veq::Listener listener;
  if (!listener.open(opts.socket, so.access, &err)) return start_failed(err);
  if (!veq::make_dirs(opts.data, 0700, &err)) return start_failed(err);

  veq::Log log;
  size_t dropped = 0;
  if (!log.open(opts.data + "/veq.log", &dropped, &err)) return start_failed(err);
  veq::Store store;
  if (!store.open(opts.data + "/veq.db", opts.sync, &err)) return start_failed(err);

  veq::Server server(listener, store, log, so);
  if (!server.init(&err)) return start_failed(err);
  std::string entry = veq::utc_timestamp() + " start pid=" + std::to_string(getpid()) +
                      " uid=" + std::to_string(so.access.owner) + " version=" VEQ_VERSION +
                      " socket=" + quoted(opts.socket) + " data=" + quoted(opts.data) +
                      (opts.sync ? " sync=on" : " sync=off") + "\n";
  if (!log.append(entry, &err)) return start_failed(err);
  if (dropped > 0)
    server.report("cut off " + std::to_string(dropped) +
                  " bytes of a last entry left half written");
  if (opts.sync && !log.sync(&err)) return start_failed(err);

  if (!opts.daemon) fprintf(stderr, "veqd: serving on %s (data in %s)\n", opts.socket.c_str(), opts.data.c_str());
  ready();
  notify("READY=1\nMAINPID=" + std::to_string(getpid()));

  int rc = server.run();
  notify("STOPPING=1");
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  int rc = parse(argc, argv, &opts);
  if (rc >= 0) return rc;

  if (opts.socket.empty()) {
    char path[sizeof(sockaddr_un::sun_path) + 64];
    if (!veq::socket_path(path, sizeof path)) return usage_error("socket path too long");
    opts.socket = path;
  }
  opts.socket = absolute(opts.socket);
  opts.data = absolute(opts.data.empty() ? default_data_dir() : opts.data);

  if (opts.status) return status(opts);
  return serve(opts);
}
