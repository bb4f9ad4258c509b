// veqd: the VEQ service. Keeps events, tasks and a log, and serves the client library.
//
// Contents: the usage; the options as a table (kOptions) and their parsing (parse: the table,
// then what goes with what); the limits a start sets (descriptors, loops); the secrets' files
// (TLS, the password); serve (the engine, the socket, the data, the loop); main.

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

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/access_rules.h"
#include "base/datadir.h"
#include "base/files.h"
#include "base/lockfile.h"
#include "cli/ask.h"
#include "cli/check.h"
#include "cli/follow.h"
#include "cli/metrics.h"
#include "cli/status.h"
#include "engine/factory.h"
#include "log/log.h"
#include "loop/daemon.h"
#include "loop/listener.h"
#include "loop/server.h"
#include "veq_path.h"
#include "veq_wire.h"

#ifndef VEQ_VERSION
// The fallback for a build that defines no version; --version prints it and the start entry
// carries it.
#define VEQ_VERSION "0"
#endif

namespace {

const char kUsage[] =
    "usage: veqd [--socket PATH] [--data DIR] [--group NAME [--access FILE]] [--daemon]\n"
    "            [--sync] [--retain DAYS] [--loops N]\n"
    "       veqd --cluster URL[,URL...] [--cluster-prefix NAME] [--cluster-ca FILE]\n"
    "            [--cluster-cert FILE --cluster-key FILE]\n"
    "            [--cluster-user NAME --cluster-password-file FILE]\n"
    "            [--cluster-lease SECONDS] [other options]\n"
    "       veqd --status [--json] [--task NAME] [--event NAME] [--socket PATH]\n"
    "            [--data DIR]\n"
    "       veqd --metrics [--socket PATH]\n"
    "       veqd --follow [--json] [--since N] [--data DIR | --cluster URL[,URL...]\n"
    "            [--cluster-prefix NAME] [the other --cluster-* options]]\n"
    "       veqd --reopen [--socket PATH]\n"
    "       veqd --forget EVENT [--socket PATH]\n"
    "       veqd --check [--data DIR]\n"
    "       veqd --help | --version\n"
    "\n"
    "Runs the VEQ service in the foreground, or detached with --daemon.\n"
    "\n"
    "  --socket PATH  listen on PATH (default: $VEQ_SOCKET, else\n"
    "                 $XDG_RUNTIME_DIR/veq/veq.sock, else /tmp/veq-UID/veq.sock)\n"
    "  --data DIR     keep veq.db and veq.log in DIR (default: $XDG_STATE_HOME/veq,\n"
    "                 else ~/.local/state/veq)\n"
    "  --group NAME   also serve members of group NAME (socket mode 0660)\n"
    "  --access FILE  decide by the rules of FILE what each member of that group may\n"
    "                 do, on which events and tasks (read again by --reopen)\n"
    "  --daemon       detach; return once the service accepts requests\n"
    "  --sync         answer each request only once it is on disk\n"
    "  --retain DAYS  forget the events neither posted nor consumed for DAYS days,\n"
    "                 and waited on by no one\n"
    "  --loops N      carry the connections on N threads beside the one that\n"
    "                 commits (1: that one alone; default: from the cores)\n"
    "  --cluster URL[,URL...]\n"
    "                 keep events and tasks in etcd at these members, shared with\n"
    "                 every host whose veqd names the same cluster and prefix\n"
    "  --cluster-prefix NAME\n"
    "                 the cluster's keys begin NAME/ (default: veq)\n"
    "  --cluster-ca FILE\n"
    "                 trust the members' certificates signed by FILE\n"
    "  --cluster-cert FILE, --cluster-key FILE\n"
    "                 this host's client certificate and key\n"
    "  --cluster-user NAME, --cluster-password-file FILE\n"
    "                 log in to etcd as NAME, with the password on the first line\n"
    "                 of FILE\n"
    "  --cluster-lease SECONDS\n"
    "                 a host that stops answering leaves the lines of waiters after\n"
    "                 this long (default: 5)\n"
    "  --status       show whether the service runs, its events, tasks and waiters\n"
    "  --json         with --status: as one JSON object\n"
    "  --task NAME    with --status: only this task (and its waiters)\n"
    "  --event NAME   with --status: only this event (in the events and each task)\n"
    "  --metrics      print the running service's figures for monitoring\n"
    "                 (the Prometheus text format)\n"
    "  --follow       print each entry of the log as it is written, until interrupted\n"
    "                 (with --cluster: each change of the cluster, from its watch)\n"
    "  --json         with --follow: each as one JSON object\n"
    "  --since N      with --follow: from after change N (N.K: and the K entries\n"
    "                 after it); in the cluster, after revision N\n"
    "  --reopen       ask the running service to reopen its log (rotation)\n"
    "  --forget EVENT ask the running service to forget EVENT and its history\n"
    "  --check        check every page of a stopped service's database\n"
    "  --help         show this help\n"
    "  --version      show the version\n";

struct Options {
  std::string socket;
  std::string data;
  std::string group;
  std::string access;  // the access rules' file
  bool daemon = false;
  bool sync = false;
  bool status = false;
  bool metrics = false;
  bool reopen = false;
  bool check = false;
  bool follow = false;
  std::optional<std::string> forget;
  int retain_days = 0;
  int loops = 0;  // 0: from the cores
  bool json = false;
  std::optional<veq::FollowFrom> since;
  std::optional<std::string> task, event;
  std::string cluster, prefix = "veq", ca, cert, key, user, password_file;
  int lease_s = 0;  // 0: the default
};

// Returns the exit status 2, so a caller can print and leave in one statement, and a wrong command
// line can be told from the 1 and 3 of a follow.
int usage_error(const std::string& message) {
  fprintf(stderr, "veqd: %s\nTry 'veqd --help'.\n", message.c_str());
  return 2;
}

// Only joins, without resolving '..' or links: in /srv, "data" becomes "/srv/data". An empty path
// stays empty, which keeps "not given" recognisable for the TLS and password files. When getcwd
// fails, the path comes back relative, as it was given.
std::string absolute(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

// A variable that is set but empty counts as unset. Without HOME, the home directory comes from
// the password database for the effective user, so a service started with a bare environment still
// finds its place; a user with no entry there gets a path under the root directory.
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

// Whether s is a whole number from lo to hi, in decimal digits alone (into *out).
bool whole_in(const char* s, long lo, long hi, int* out) {
  char* end = nullptr;
  long v = strtol(s, &end, 10);
  // The test on the first character refuses what strtol would let through: leading blanks, a sign,
  // the empty string. *end refuses trailing text, so "7d" fails. A number too large for long comes
  // back as LONG_MAX, above the limits that parse passes, so errno need not be looked at. hi must
  // fit an int for the cast below.
  if (*s < '0' || *s > '9' || *end != '\0' || v < lo || v > hi) return false;
  *out = static_cast<int>(v);
  return true;
}

// The options, one row each: its name, what it takes, where it goes, and for a number its
// range and the words for one out of it. getopt_long reads them; each row is applied one way.
struct OptionRow {
  const char* name;
  enum Kind {
    kFlag,    // no value: sets flag
    kText,    // a value: into text
    kName,    // a name of at most 12 bytes (empty too, as in a request): into name
    kNumber,  // a whole number from lo to hi: into number
    kSince,   // --since's N or N.K
    kHelp,
    kVersion,
  } kind;
  bool Options::*flag = nullptr;
  std::string Options::*text = nullptr;
  std::optional<std::string> Options::*named = nullptr;
  int Options::*number = nullptr;
  long lo = 0, hi = 0;
  const char* range = nullptr;  // what the value must be
};

const OptionRow kOptions[] = {
    {"socket", OptionRow::kText, nullptr, &Options::socket},
    {"data", OptionRow::kText, nullptr, &Options::data},
    {"group", OptionRow::kText, nullptr, &Options::group},
    {"access", OptionRow::kText, nullptr, &Options::access},
    {"daemon", OptionRow::kFlag, &Options::daemon},
    {"sync", OptionRow::kFlag, &Options::sync},
    {"status", OptionRow::kFlag, &Options::status},
    {"metrics", OptionRow::kFlag, &Options::metrics},
    {"json", OptionRow::kFlag, &Options::json},
    {"task", OptionRow::kName, nullptr, nullptr, &Options::task},
    {"event", OptionRow::kName, nullptr, nullptr, &Options::event},
    {"reopen", OptionRow::kFlag, &Options::reopen},
    {"check", OptionRow::kFlag, &Options::check},
    {"follow", OptionRow::kFlag, &Options::follow},
    {"since", OptionRow::kSince},
    {"forget", OptionRow::kName, nullptr, nullptr, &Options::forget},
    {"retain", OptionRow::kNumber, nullptr, nullptr, nullptr, &Options::retain_days, 1, 36500,
     "a whole number of days from 1 to 36500"},
    {"cluster", OptionRow::kText, nullptr, &Options::cluster},
    {"cluster-prefix", OptionRow::kText, nullptr, &Options::prefix},
    {"cluster-ca", OptionRow::kText, nullptr, &Options::ca},
    {"cluster-cert", OptionRow::kText, nullptr, &Options::cert},
    {"cluster-key", OptionRow::kText, nullptr, &Options::key},
    {"cluster-user", OptionRow::kText, nullptr, &Options::user},
    {"cluster-password-file", OptionRow::kText, nullptr, &Options::password_file},
    {"cluster-lease", OptionRow::kNumber, nullptr, nullptr, nullptr, &Options::lease_s, 2, 3600,
     "a number of seconds from 2 to 3600"},
    {"loops", OptionRow::kNumber, nullptr, nullptr, nullptr, &Options::loops, 1, 64, "a whole number from 1 to 64"},
    {"help", OptionRow::kHelp},
    {"version", OptionRow::kVersion},
};
constexpr size_t kOptionCount = std::size(kOptions);

// Applies one option's value (null: none taken) to opts; returns -1 to go on, else the exit status.
int apply(const OptionRow& row, const char* value, Options* opts) {
  const std::string name = std::string("--") + row.name;
  switch (row.kind) {
    case OptionRow::kFlag: opts->*row.flag = true; return -1;
    case OptionRow::kHelp: fputs(kUsage, stdout); return 0;
    case OptionRow::kVersion: printf("veqd %s\n", VEQ_VERSION); return 0;
    case OptionRow::kName:
      if (strlen(value) > veq::wire::kMaxName) return usage_error("option '" + name + "': a name is at most 12 bytes");
      opts->*row.named = value;
      return -1;
    case OptionRow::kText:
      if (*value == '\0') return usage_error("option '" + name + "' needs a value");
      opts->*row.text = value;
      return -1;
    case OptionRow::kNumber:
      if (!whole_in(value, row.lo, row.hi, &(opts->*row.number))) return usage_error(name + ": " + row.range);
      return -1;
    default:
      if (!veq::parse_since(value, &opts->since.emplace()))
        return usage_error("--since: a change's number N, or N.K for the K entries after it as well");
      return -1;
  }
}

// Parses argv into opts; returns -1 to go on, else the exit status.
int parse(int argc, char** argv, Options* opts) {
  option longs[kOptionCount + 1] = {};
  for (size_t i = 0; i < kOptionCount; ++i) {
    bool takes = kOptions[i].kind != OptionRow::kFlag && kOptions[i].kind != OptionRow::kHelp &&
                 kOptions[i].kind != OptionRow::kVersion;
    longs[i] = {kOptions[i].name, takes ? required_argument : no_argument, nullptr, static_cast<int>(i) + 1};
  }
  opterr = 0;  // the messages are ours
  optind = 1;
  int c;
  // "+:" : stop at the first word that is not an option, and tell a missing value apart.
  while ((c = getopt_long(argc, argv, "+:", longs, nullptr)) != -1) {
    std::string given = argv[optind - 1];
    if (c == ':') return usage_error("option '" + given.substr(0, given.find('=')) + "' needs a value");
    if (c < 1 || static_cast<size_t>(c) > kOptionCount) return usage_error("unknown option '" + given + "'");
    int rc = apply(kOptions[c - 1], optarg, opts);
    if (rc >= 0) return rc;
  }
  if (optind < argc) return usage_error("unknown option '" + std::string(argv[optind]) + "'");
  bool forget = opts->forget.has_value();
  if (opts->status + opts->metrics + opts->reopen + opts->check + opts->follow + forget > 1)
    return usage_error("--status, --metrics, --reopen, --check, --follow and --forget go alone");
  if (forget && (opts->daemon || opts->sync || !opts->group.empty() || !opts->data.empty() || opts->json ||
                 opts->retain_days != 0 || !opts->cluster.empty()))
    return usage_error("--forget takes only --socket");
  if (opts->retain_days != 0 && (opts->status || opts->metrics || opts->reopen || opts->check || opts->follow))
    return usage_error("--retain goes with running the service");
  if (opts->loops != 0 && (opts->status || opts->metrics || opts->reopen || opts->check || opts->follow || forget))
    return usage_error("--loops goes with running the service");
  if (opts->follow &&
      (opts->daemon || opts->sync || !opts->group.empty() || !opts->socket.empty() || opts->task || opts->event))
    return usage_error("--follow takes only --json, --since, --data and the --cluster options");
  if (opts->since && !opts->follow) return usage_error("--since goes with --follow");
  if (!opts->access.empty() && opts->group.empty())
    return usage_error("--access decides for the members of --group: it goes with --group");
  if (opts->follow && !opts->cluster.empty() && !opts->data.empty())
    return usage_error("--follow reads the log of --data or the changes of --cluster, not both");
  if (opts->follow && !opts->cluster.empty() && opts->since && opts->since->has_n)
    return usage_error("--since: the cluster's changes are numbered by revision alone (N, not N.K)");
  if (opts->status && (opts->daemon || opts->sync || !opts->group.empty()))
    return usage_error("--status takes only --json, --task, --event, --socket and --data");
  if (opts->reopen && (opts->daemon || opts->sync || !opts->group.empty() || !opts->data.empty()))
    return usage_error("--reopen takes only --socket");
  if (opts->metrics && (opts->daemon || opts->sync || !opts->group.empty() || !opts->data.empty()))
    return usage_error("--metrics takes only --socket");
  if (opts->check && (opts->daemon || opts->sync || !opts->group.empty() || !opts->socket.empty()))
    return usage_error("--check takes only --data");
  if (!opts->status && !opts->follow && opts->json) return usage_error("--json goes with --status or --follow");
  if (!opts->status && (opts->task || opts->event)) return usage_error("--task and --event go with --status");
  bool cluster_options = opts->prefix != "veq" || !opts->ca.empty() || !opts->cert.empty() || !opts->key.empty() ||
                         !opts->user.empty() || !opts->password_file.empty() || opts->lease_s != 0;
  if (opts->cluster.empty() && cluster_options) return usage_error("the --cluster-* options go with --cluster");
  if (!opts->cluster.empty()) {
    if (opts->status || opts->metrics || opts->reopen || opts->check)
      return usage_error("--cluster goes with running the service or --follow only");
    if (opts->sync) return usage_error("--sync goes without --cluster: the cluster's answers wait for a quorum");
    for (std::string_view rest = opts->cluster; !rest.empty();) {
      std::string_view url = rest.substr(0, rest.find(','));
      rest.remove_prefix(std::min(rest.size(), url.size() + 1));
      if (url.substr(0, 7) != "http://" && url.substr(0, 8) != "https://")
        return usage_error("--cluster: '" + std::string(url) + "' is not an http:// or https:// URL");
    }
    if (opts->prefix.empty() || opts->prefix.size() > 64 ||
        opts->prefix.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") !=
            std::string::npos)
      return usage_error("--cluster-prefix: at most 64 letters, digits, '.', '_' or '-'");
    if (opts->cert.empty() != opts->key.empty()) return usage_error("--cluster-cert and --cluster-key go together");
    if (opts->user.empty() != opts->password_file.empty())
      return usage_error("--cluster-user and --cluster-password-file go together");
  }
  return -1;
}

// Ceilings for descriptor_bounds, which hold however many descriptors the system allows.
constexpr size_t kMaxConnections = 1024;
constexpr size_t kMaxWaiters = 65536;
constexpr size_t kOwnFiles = 64;  // the service's own descriptors, with room to spare

// Raises the soft limit on descriptors to the hard one, and shares what it allows between
// connections that are delivering a request (first) and waiters (the rest).
void descriptor_bounds(size_t* connections, size_t* waiters) {
  rlimit rl;
  // Assumed when the limit cannot be read; it works out as 96 connections and 96 waiters.
  size_t files = 256;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    if (rl.rlim_cur < rl.rlim_max) {
      rlimit want = rl;
      want.rlim_cur = rl.rlim_max;
      // The new limit counts only if the system granted it; otherwise the bounds follow the old
      // soft limit.
      if (setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
    }
    files = rl.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<size_t>(rl.rlim_cur);
  }
  // With 1024 descriptors, 64 are set aside and the other 960 split into 480 and 480. With 4096,
  // connections stop at 1024 and waiters get the remaining 3008. At 128 or fewer, the subtraction
  // would leave too little or wrap below zero, so a fixed 32 is shared out, 16 each.
  size_t room = files > 2 * kOwnFiles ? files - kOwnFiles : kOwnFiles / 2;
  *connections = std::min(room / 2, kMaxConnections);
  *waiters = std::min(room - *connections, kMaxWaiters);
}

// Socket loops for this machine: none beside the committing thread on a small one, where
// the hand-offs between threads cost more than they share out.
size_t default_loops() {
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  // A failed sysconf gives -1 and ends here too. Above that, 4 cores give 2 loops, 8 give 3, and
  // 12 or more give 4.
  if (cores < 4) return 1;
  return std::min<size_t>(4, static_cast<size_t>(cores) / 4 + 1);
}

// Descriptors inherited from whoever started the service are none of its business, and a
// daemon holding them would keep pipes and files open for as long as it runs.
void close_inherited() {
  // Closes everything from 3 up in one call and leaves standard input, output and error alone.
  // Where the kernel lacks close_range, the loop below does it one by one, up to the system's
  // limit or 1024 if that is unknown. It would close the service's own files as well, so it has to
  // run before any is opened.
  if (close_range(3, ~0U, 0) == 0) return;
  long max = sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < (max > 0 ? max : 1024); ++fd) close(fd);
}

// The password for the cluster, from a file only the service's user may read: never on the
// command line, where every user sees it.
// A secret's file (the password, the TLS key) as the service may keep it: its own and
// private (0600), or root's and readable by its group at most (0640), as a service user
// in that group reads it.
bool private_file(const std::string& path, const struct stat& st, std::string* err) {
  // The mask 077 allows no bit for group or others; 027 allows the group to read but not write or
  // execute, and others nothing. So root's 0640 passes and its 0660 or 0644 does not, while the
  // service user's own file fails at 0640. A stricter mode such as 0400 passes in both cases.
  bool ok = S_ISREG(st.st_mode) &&
            ((st.st_uid == geteuid() && (st.st_mode & 077) == 0) || (st.st_uid == 0 && (st.st_mode & 027) == 0));
  if (!ok)
    *err = path +
           " must be a regular file that only its owner may read, or its group too when root owns it"
           " (mode 0600 or 0640), and no one else write; it is " +
           (S_ISREG(st.st_mode) ? "mode " + veq::mode_text(st.st_mode) : std::string("not a regular file"));
  return ok;
}

// The TLS files, read at start rather than at the first request: each is there and can
// be read; the key is private.
bool check_tls_file(const std::string& path, bool secret, std::string* err) {
  // No path means that the option was not given, which is fine: engine_settings calls this for all
  // three files without asking first.
  if (path.empty()) return true;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  char byte;
  ssize_t n = -1;
  // Reading one byte proves more than opening does: a directory opens but fails here, and a count
  // of 0 marks an empty file for the check further down.
  bool ok = fd >= 0 && fstat(fd, &st) == 0 && (n = read(fd, &byte, 1)) >= 0;
  // Kept before close, which may overwrite errno; it is used only when one of the three calls
  // failed.
  int saved = errno;
  if (fd >= 0) close(fd);
  if (!ok) {
    *err = "cannot read " + path + ": " + strerror(saved);
    return false;
  }
  // st is filled in by now, since a failed fstat has already returned. Only the key is held to the
  // strict modes; certificates are public and may be readable by everyone.
  if (secret && !private_file(path, st, err)) return false;
  if (!S_ISREG(st.st_mode) || n == 0) {
    *err = path + " is " + (S_ISREG(st.st_mode) ? "empty" : "not a regular file");
    return false;
  }
  return true;
}

bool read_password(const std::string& path, std::string* out, std::string* err) {
  // O_NOFOLLOW refuses a path whose last part is a symbolic link. The owner and mode are then
  // taken from the open descriptor, so the file that is judged is the one that is read, even if
  // the path is replaced in between.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    *err = "cannot read " + path + ": " + strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  if (!private_file(path, st, err)) {
    close(fd);
    return false;
  }
  // A single read of at most 1024 bytes is all that is looked at, so the password's line has to
  // fit in it.
  char buf[1024];
  ssize_t n;
  // A signal can interrupt the read before any byte has arrived; that is no failure, so it is
  // tried again.
  do {
    n = read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n < 0) {
    *err = "cannot read " + path + ": " + strerror(errno);
    return false;
  }
  // The first line, without its line end.
  out->assign(buf, static_cast<size_t>(n));
  // Without a line end, find gives npos, which erase would throw on; min turns it into the size,
  // where erase removes nothing. "abc\r\n" becomes "abc\r" here and "abc" on the next line.
  out->erase(std::min(out->find('\n'), out->size()));
  if (!out->empty() && out->back() == '\r') out->pop_back();
  // An empty first line is refused even if text follows it, since only that line counts.
  if (out->empty()) {
    *err = path + " holds no password";
    return false;
  }
  return true;
}

// Tells whoever started the service that it serves (saying where unless detached), and
// serves until it stops.
int serve_until_stopped(veq::Server& server, const Options& opts, const std::string& where) {
  if (!opts.daemon) fprintf(stderr, "veqd: serving on %s\n", where.c_str());
  veq::daemon::ready();
  // The readiness message of systemd's notify protocol. MAINPID names the process that serves,
  // which after --daemon need not be the one that systemd started.
  veq::daemon::notify("READY=1\nMAINPID=" + std::to_string(getpid()));
  int rc = server.run();
  // Sent as soon as the loop has ended, before serve's objects are torn down, so the manager knows
  // that the stop is under way.
  veq::daemon::notify("STOPPING=1");
  return rc;
}

// What the engine takes from the command line: for a cluster host, its members, prefix,
// lease, TLS files and login, each file checked now rather than at the first request.
bool engine_settings(const Options& opts, veq::EngineSettings* s, std::string* err) {
  s->sync = opts.sync;
  if (opts.cluster.empty()) return true;
  s->members = opts.cluster;
  for (std::string_view rest = opts.cluster; !rest.empty();) {
    std::string_view url = rest.substr(0, rest.find(','));
    rest.remove_prefix(std::min(rest.size(), url.size() + 1));
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    s->urls.emplace_back(url);
  }
  s->prefix = opts.prefix;
  s->lease_s = opts.lease_s;
  s->ca = opts.ca;
  s->cert = opts.cert;
  s->key = opts.key;
  s->user = opts.user;
  return check_tls_file(opts.ca, false, err) && check_tls_file(opts.cert, false, err) &&
         check_tls_file(opts.key, true, err) &&
         (opts.password_file.empty() || read_password(opts.password_file, &s->password, err));
}

int serve(const Options& opts) {
  using veq::daemon::start_failed;
  close_inherited();
  if (opts.daemon && !veq::daemon::detach()) return 1;
  umask(077);

  veq::ServerOptions so;
  so.access.owner = geteuid();
  descriptor_bounds(&so.max_connections, &so.max_waiters);
  so.socket = opts.socket;
  so.retain_days = opts.retain_days;
  so.loops = opts.loops != 0 ? static_cast<size_t>(opts.loops) : default_loops();
  if (!opts.group.empty()) {
    group* g = getgrnam(opts.group.c_str());
    if (g == nullptr) return start_failed("unknown group '" + opts.group + "'");
    so.access.group = g->gr_gid;
  }
  if (!opts.access.empty()) {
    std::string why;
    so.rules = veq::AccessRules::load(opts.access, so.access.owner, veq::AccessRules::Names::system(), &why);
    if (so.rules == nullptr) return start_failed(why);
    so.access_file = opts.access;
    so.access.peer_groups = true;
  }

  std::string err;
  veq::EngineSettings settings;
  if (!engine_settings(opts, &settings, &err)) return start_failed(err);
  std::unique_ptr<veq::ServedEngine> served = veq::make_engine(settings, &err);
  if (served == nullptr) return start_failed(err);
  veq::Listener listener;
  if (!listener.open(opts.socket, so.access, &err)) return start_failed(err);
  veq::DataDir data;
  std::string stamp = veq::utc_timestamp(), entries;
  veq::entry::StartInfo info{getpid(), so.access.owner, VEQ_VERSION, opts.socket, {}, false};
  if (!data.open(opts.data, opts.socket, &err) || !served->open(data, stamp, &entries, &info, &err)) {
    // Leave no socket behind for clients to find.
    listener.close_and_unlink();
    return start_failed(err);
  }
  so.data = data.path();
  so.release_data = [&data] { data.release_lock(); };
  veq::Server server(listener, served->engine(), so);
  // init blocks the signals that the loop reads, which the engine's threads must not take.
  if (!server.init(&err) || !served->start(&entries, &err)) return listener.close_and_unlink(), start_failed(err);
  std::string start;
  info.data = so.data;
  veq::entry::start(start, stamp, info);
  if (so.rules) veq::entry::access(start, stamp, so.rules->path(), so.rules->size(), "start");
  veq::Log& log = served->log();
  if (!log.append(start + entries, &err) || (opts.sync && !log.sync(&err))) return start_failed(err);
  return serve_until_stopped(server, opts, opts.socket + " " + served->where(data));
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
  // Resolved before --daemon leaves the directory it was started in.
  opts.socket = absolute(opts.socket);
  opts.data = absolute(opts.data.empty() ? default_data_dir() : opts.data);
  for (std::string* file : {&opts.ca, &opts.cert, &opts.key, &opts.password_file, &opts.access})
    *file = absolute(*file);

  if (opts.metrics) return veq::show_metrics(opts.socket);
  if (opts.status) return veq::show_status({opts.socket, opts.data, opts.json, opts.task, opts.event});
  if (opts.reopen) return veq::reopen_log(opts.socket);
  if (opts.check) return veq::check(opts.data);
  if (opts.forget) return veq::forget_event(opts.socket, *opts.forget);
  if (opts.follow && opts.cluster.empty())
    return veq::follow_log(opts.data, opts.json, opts.since.value_or(veq::FollowFrom{}));
  if (opts.follow) {
    veq::EngineSettings settings;
    std::string err;
    if (!engine_settings(opts, &settings, &err)) {
      fprintf(stderr, "veqd: %s\n", err.c_str());
      return veq::kFollowFailed;
    }
    return veq::follow_cluster(settings, opts.json, opts.since.value_or(veq::FollowFrom{}));
  }
  return serve(opts);
}
