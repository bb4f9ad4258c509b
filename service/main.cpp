// veqd: the VEQ service. Keeps events, tasks and a log, and serves the client library.

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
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

#include "daemon.h"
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

// An empty string means the option was not given, which is why parse refuses empty values. main
// fills in socket and data and makes them absolute before status or serve sees them.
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

// Puts the working directory in front without tidying the result: "../x" in /a gives "/a/../x". An
// empty path, or a relative one when getcwd fails, comes back unchanged. main calls it before
// serve detaches, so relative paths refer to the directory veqd was started in.
std::string absolute(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

// A variable that is set but empty counts as unset. Without HOME, the effective user's password
// entry gives the home directory, or "/" when there is no entry.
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
  // Runs from 1 to 8, clear of what getopt_long itself returns: -1 at the end, ':' for a missing
  // value and '?' for an unknown option.
  enum { kSocket = 1, kData, kGroup, kDaemon, kSync, kStatus, kHelp, kVersion };
  static const option kLong[] = {
      {"socket", required_argument, nullptr, kSocket}, {"data", required_argument, nullptr, kData},
      {"group", required_argument, nullptr, kGroup},   {"daemon", no_argument, nullptr, kDaemon},
      {"sync", no_argument, nullptr, kSync},           {"status", no_argument, nullptr, kStatus},
      {"help", no_argument, nullptr, kHelp},           {"version", no_argument, nullptr, kVersion},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;  // the messages are ours
  optind = 1;
  int c;
  // "+:" : stop at the first word that is not an option, and tell a missing value apart.
  while ((c = getopt_long(argc, argv, "+:", kLong, nullptr)) != -1) {
    std::string given = argv[optind - 1];
    std::string name = given.substr(0, given.find('='));
    switch (c) {
      case kSocket: opts->socket = optarg; break;
      case kData: opts->data = optarg; break;
      case kGroup: opts->group = optarg; break;
      case kDaemon: opts->daemon = true; break;
      case kSync: opts->sync = true; break;
      case kStatus: opts->status = true; break;
      case kHelp: fputs(kUsage, stdout); return 0;
      case kVersion: printf("veqd %s\n", VEQ_VERSION); return 0;
      case ':': return usage_error("option '" + name + "' needs a value");
      default: return usage_error("unknown option '" + given + "'");
    }
    // getopt_long takes "--data=" as having a value. Let through, the empty string would look like
    // an option not given, and the default would be used without a word.
    if (optarg != nullptr && *optarg == '\0') return usage_error("option '" + name + "' needs a value");
  }
  if (optind < argc) return usage_error("unknown option '" + std::string(argv[optind]) + "'");
  // Tested after the loop, so the order of the options does not matter.
  if (opts->status && (opts->daemon || opts->sync || !opts->group.empty()))
    return usage_error("--status takes only --socket and --data");
  return -1;
}

std::string quoted(std::string_view s) {
  std::string out;
  veq::append_quoted(out, s);
  return out;
}

// Reads the database itself instead of asking the service, so events and tasks are listed even
// when none runs. Returns 0 when a process holds the socket, 3 when none does, and 1 when the
// database cannot be read, running or not.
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
  // A false return that leaves err empty is no error here: both lists stay empty and print as
  // "none".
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

// The result lies between 32 and 1024. A limit of 1024 that cannot be raised leaves 1024 - 64 =
// 960; one raised to 4096 leaves 4032, cut to 1024; one of 96 or less gives 32.
size_t connection_bound() {
  // Raise the soft limit on descriptors as far as allowed, and keep room for our own files.
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 64;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max > 4096 ? 4096 : rl.rlim_max;
    // rl changes only when the new limit was accepted, so the bound is computed from the limit in
    // force.
    if (setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  size_t room = rl.rlim_cur > 96 ? static_cast<size_t>(rl.rlim_cur) - 64 : 32;
  return room < 1024 ? room : 1024;
}

// Whatever can stop the start comes before ready(), so a caller of --daemon is not told of success
// too early. The socket is taken before the data directory is touched: a start that fails on the
// socket leaves the log and the database unopened.
int serve(const Options& opts) {
  using veq::daemon::start_failed;
  if (opts.daemon && !veq::daemon::detach()) return 1;
  // From here on, files and directories are created without any group or other permissions,
  // whatever mode is asked for.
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

  // Declared after the listener, store and log it is given, so it is destroyed before them.
  veq::Server server(listener, store, log, so);
  if (!server.init(&err)) return start_failed(err);
  std::string stamp = veq::utc_timestamp(), entries;
  veq::entry::start(entries, stamp,
                    {getpid(), so.access.owner, VEQ_VERSION, opts.socket, opts.data, opts.sync});
  if (dropped > 0) {
    std::string repair =
        "cut off " + std::to_string(dropped) + " bytes of a last entry left half written";
    fprintf(stderr, "veqd: %s\n", repair.c_str());
    veq::entry::error(entries, stamp, repair);
  }
  // The start entry, and the repair if there was one, go out in one append. With --sync they must
  // be on disk before the service reports ready.
  if (!log.append(entries, &err) || (opts.sync && !log.sync(&err))) return start_failed(err);

  if (!opts.daemon) fprintf(stderr, "veqd: serving on %s (data in %s)\n", opts.socket.c_str(), opts.data.c_str());
  veq::daemon::ready();
  // The form of systemd's notify protocol; MAINPID names this process, which after detaching need
  // not be the one that was started.
  veq::daemon::notify("READY=1\nMAINPID=" + std::to_string(getpid()));

  int rc = server.run();
  veq::daemon::notify("STOPPING=1");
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
