// Load generator and measuring helpers for bench/run.
//
//   veqbench load veq|redis signal|reset|note CLIENTS SECONDS [REDIS_SOCKET]
//       CLIENTS processes call in a loop, one connection per call, for SECONDS; prints
//       "requests errors req_per_s p50_us p99_us".
//   veqbench fill signal|note|reset COUNT CLIENTS
//       sends COUNT requests to veqd (signals to COUNT distinct events, notes, or resets by
//       task of COUNT distinct tasks).
//   veqbench rss COMMAND [ARGS...]
//       runs COMMAND and prints its peak resident size in KiB.
//   veqbench wake veq|redis ROUNDS [REDIS_SOCKET]
//       a waiter (VEQWaitEvent, or BLPOP) and a poster (VEQSignalEvent, or RPUSH), each on a
//       new connection per call; prints "rounds p50 p99 call_p50 call_p99", in microseconds,
//       of the time from the post's reply to the waiter's return (negative when the waiter
//       returns first), and from the poster's call to the waiter's return.
//   veqbench hold ROUNDS
//       what holding costs beside consuming: rounds of a post then a wait that takes it at
//       once, alternating with a post then a hold that takes it and its end (done); prints
//       "rounds consume_p50 consume_p99 hold_p50 hold_p99", in microseconds, of the wait's
//       call and of the hold's two calls.
//   veqbench fanout WAITERS
//       WAITERS tasks wait for one event; prints "waiters ms failed": the milliseconds from
//       one post until the last of them has returned.
//   veqbench idle WAITERS SECONDS VEQD_PID
//       as fanout, after holding the waiters idle for SECONDS and printing the CPU time
//       the service used meanwhile.
//   veqbench beside peek|post CLIENTS SECONDS
//       one client posts in a loop for SECONDS beside CLIENTS processes that each, without
//       pause, peek at a pending event (a wait with VEQ_WAIT_PEEK and timeout 0) or post;
//       prints "posts p50_us p99_us" of the one client's posts.
//   veqbench unread WAITERS STATUSES VEQD_PID
//       holds WAITERS waits and STATUSES status requests whose answers are never read, each
//       on a connection of its own, and posts for 3 seconds beside them; prints "base_kib
//       rss_kib p99_us max_us refused": the service's resident size before the statuses and
//       after the posts, the posts' p99 and slowest, and the statuses refused with -74.
//   veqbench disk FILE SECONDS
//       the disk's pace for --sync: appends a group's record (200 bytes) to FILE and waits
//       for its fdatasync, in a loop for SECONDS, then removes FILE; prints "syncs_per_s
//       us_per_sync".
//   veqbench rearm WAITERS SECONDS
//       as beside, while WAITERS tasks wait for an event posted 20 times a second, each
//       waiting again once woken; prints "posts p50_us p99_us wakes".

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "VEQDLL.h"
#include "veq_path.h"
#include "veq_wire.h"

namespace {

double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One request to redis-server on a new connection, as the library does for veqd.
bool redis_call(const char* path, const std::string& cmd) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, path, sizeof a.sun_path - 1);
  bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            send(fd, cmd.data(), cmd.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(cmd.size());
  char buf[64];
  ssize_t n = ok ? read(fd, buf, sizeof buf) : -1;
  ok = n > 0 && buf[0] != '-';
  if (fd >= 0) close(fd);
  return ok;
}

std::string resp(std::initializer_list<std::string> args) {
  // Appended piece by piece: GCC 12 at -O3 warns of overlap in "x" + std::to_string(n).
  std::string out = "*";
  out += std::to_string(args.size());
  out += "\r\n";
  for (const auto& a : args) {
    out += '$';
    out += std::to_string(a.size());
    out += "\r\n";
    out += a;
    out += "\r\n";
  }
  return out;
}

bool call(bool redis, char op, const char* redis_path, int client, long i) {
  char name[32], task[32], text[64];  // names stay within 12 bytes: e, 2 digits, _, 4 digits
  snprintf(name, sizeof name, "e%02d_%04ld", client % 100, i % 1000);
  snprintf(task, sizeof task, "t%02d", client % 100);
  snprintf(text, sizeof text, "bench note from client %d, number %ld", client, i);
  if (!redis) {
    APIRET rc = op == 's' ? VEQSignalEvent(name, 0) : op == 'r' ? VEQResetEvent(6, task, name, 0) : VEQAddToLog(text);
    return rc == 0;
  }
  return redis_call(redis_path, op == 's'   ? resp({"SET", name, "1"})
                                : op == 'r' ? resp({"SET", name, "0"})
                                            : resp({"APPEND", "log", text}));
}

constexpr size_t kMaxSamples = 4'000'000;

int load(bool redis, char op, int clients, double seconds, const char* redis_path) {
  // Each client writes its latencies (in microseconds) into its slice of a shared map.
  size_t per = kMaxSamples / static_cast<size_t>(clients);
  size_t bytes = sizeof(float) * kMaxSamples + sizeof(long) * 2 * static_cast<size_t>(clients);
  void* mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return perror("mmap"), 1;
  float* lat = static_cast<float*>(mem);
  long* counts = reinterpret_cast<long*>(lat + kMaxSamples);
  double start = now_s() + 0.05, end = start + seconds;
  for (int c = 0; c < clients; ++c) {
    pid_t pid = fork();
    if (pid < 0) return perror("fork"), 1;
    if (pid > 0) continue;
    while (now_s() < start) {
    }
    long n = 0, errors = 0;
    for (double t = now_s(); t < end && static_cast<size_t>(n) < per; ++n) {
      if (!call(redis, op, redis_path, c, n)) ++errors;
      double t2 = now_s();
      lat[static_cast<size_t>(c) * per + static_cast<size_t>(n)] = static_cast<float>((t2 - t) * 1e6);
      t = t2;
    }
    counts[2 * c] = n;
    counts[2 * c + 1] = errors;
    _exit(0);
  }
  while (wait(nullptr) > 0 || errno == EINTR) {
  }
  std::vector<float> all;
  long errors = 0;
  for (int c = 0; c < clients; ++c) {
    all.insert(all.end(), lat + static_cast<size_t>(c) * per,
               lat + static_cast<size_t>(c) * per + static_cast<size_t>(counts[2 * c]));
    errors += counts[2 * c + 1];
  }
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    return all.empty() ? 0.0 : all[static_cast<size_t>(p * static_cast<double>(all.size() - 1))];
  };
  printf("%zu %ld %.0f %.1f %.1f\n", all.size(), errors, static_cast<double>(all.size()) / seconds, pct(0.50),
         pct(0.99));
  return 0;
}

int fill(char kind, long count, int clients) {
  for (int c = 0; c < clients; ++c) {
    if (fork() != 0) continue;
    long failed = 0;
    for (long i = c; i < count; i += clients) {
      char name[32], text[64];  // at most 12 bytes for counts below 10^11
      snprintf(name, sizeof name, "f%ld", i);
      snprintf(text, sizeof text, "memory note %ld", i);
      APIRET rc = kind == 's'   ? VEQSignalEvent(name, 0)
                  : kind == 'r' ? VEQResetEvent(4, name, "            ", 0)
                                : VEQAddToLog(text);
      if (rc != 0) ++failed;
    }
    _exit(failed == 0 ? 0 : 1);
  }
  int status, bad = 0;
  while (wait(&status) > 0)
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++bad;
  return bad == 0 ? 0 : 1;
}

int rss(char** argv) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execv(argv[0], argv);
    _exit(127);
  }
  int status;
  rusage ru;
  if (wait4(pid, &status, 0, &ru) < 0) return perror("wait4"), 1;
  printf("%ld\n", ru.ru_maxrss);
  return 0;
}

// How many waiters for event (of task, if given) the service holds: a status of that name
// alone, which stays cheap however much else the store holds.
long waiters_held(const char* event, const char* task = nullptr) {
  sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  if (!veq::socket_path(a.sun_path, sizeof a.sun_path)) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  veq::wire::Request req;
  req.op = veq::wire::kStatus;
  req.action = static_cast<int16_t>(veq::wire::kStatusEvent);
  snprintf(req.second, sizeof req.second, "%s", event);
  if (task != nullptr) {
    req.action = static_cast<int16_t>(req.action | veq::wire::kStatusTask);
    snprintf(req.first, sizeof req.first, "%s", task);
  }
  uint8_t frame[veq::wire::kRequestSize];
  veq::wire::encode_request(req, frame);
  (void)!send(fd, frame, sizeof frame, MSG_NOSIGNAL);
  std::string got;
  char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fd);
  long count = 0;
  for (size_t at = 0; (at = got.find("\nwaiter ", at)) != std::string::npos; ++at) ++count;
  return count;
}

// How many clients redis-server holds blocked (INFO clients).
long redis_blocked(const char* path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, path, sizeof a.sun_path - 1);
  std::string cmd = resp({"INFO", "clients"});
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      send(fd, cmd.data(), cmd.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(cmd.size()))
    return -1;
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  const char* at = strstr(buf, "blocked_clients:");
  return at == nullptr ? -1 : atol(at + strlen("blocked_clients:"));
}

// What the poster and the waiter of wake() share.
struct WakeShared {
  std::atomic<long> waiting;   // the round whose wait the waiter is about to begin
  std::atomic<long> returned;  // the last round whose wait has returned
  double returned_at[100000];
};

// A BLPOP on a new connection, as VEQWaitEvent makes one per call.
bool redis_blpop(const char* path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, path, sizeof a.sun_path - 1);
  std::string cmd = resp({"BLPOP", "wakeq", "0"});
  bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            send(fd, cmd.data(), cmd.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(cmd.size());
  char buf[128];
  ssize_t n = ok ? read(fd, buf, sizeof buf) : -1;
  if (fd >= 0) close(fd);
  return n > 0 && buf[0] == '*';
}

int wake(bool redis, long rounds, const char* redis_path) {
  rounds = std::min(rounds, 100000L);
  auto* sh = static_cast<WakeShared*>(
      mmap(nullptr, sizeof(WakeShared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (sh == MAP_FAILED) return perror("mmap"), 1;
  sh->waiting = -1;
  sh->returned = -1;
  pid_t pid = fork();
  if (pid == 0) {
    for (long i = 0; i < rounds; ++i) {
      sh->waiting = i;
      bool ok = redis ? redis_blpop(redis_path) : VEQWaitEvent("waker", "wake", VEQ_WAIT_FOREVER, 0) == 0;
      sh->returned_at[i] = now_s();
      sh->returned = i;
      if (!ok) _exit(1);
    }
    _exit(0);
  }
  std::vector<double> lat, from_call;
  for (long i = 0; i < rounds; ++i) {
    // Post only once the service holds the waiter, so that the figure is the wake alone.
    while (sh->waiting < i || (redis ? redis_blocked(redis_path) : waiters_held("wake", "waker")) < 1) sched_yield();
    double called = now_s();
    bool ok = redis ? redis_call(redis_path, resp({"RPUSH", "wakeq", "x"})) : VEQSignalEvent("wake", 0) == 0;
    double replied = now_s();
    if (!ok) return fprintf(stderr, "post failed\n"), 1;
    // Yield rather than spin: on a machine with few cores a spinning poster delays the
    // waiter's own wake-up, which is what is measured.
    while (sh->returned < i) sched_yield();
    lat.push_back((sh->returned_at[i] - replied) * 1e6);
    from_call.push_back((sh->returned_at[i] - called) * 1e6);
  }
  waitpid(pid, nullptr, 0);
  std::sort(lat.begin(), lat.end());
  std::sort(from_call.begin(), from_call.end());
  auto pct = [](const std::vector<double>& v, double p) {
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
  };
  printf("%zu %.1f %.1f %.1f %.1f\n", lat.size(), pct(lat, 0.50), pct(lat, 0.99), pct(from_call, 0.50),
         pct(from_call, 0.99));
  return 0;
}

// The CPU time (user and system, in clock ticks) that process pid has used.
long cpu_ticks(pid_t pid) {
  char path[64], buf[1024];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  const char* p = strrchr(buf, ')');  // fields after the command name
  long utime = 0, stime = 0;
  if (p == nullptr || sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &utime, &stime) != 2)
    return -1;
  return utime + stime;
}

// waiters tasks wait for one event; once the service holds them all, idle_s seconds pass
// (the service's CPU time over them is printed, when pid is given), then one post.
int hold(long rounds) {
  std::vector<double> consume, held;
  const char* events[] = {"held"};
  for (long i = 0; i < rounds; ++i) {
    for (bool holding : {false, true}) {
      if (VEQSignalEvent("held", 0) != 0) return fprintf(stderr, "post failed\n"), 1;
      double t0 = now_s();
      if (holding) {
        uint32_t taken = 0, deliveries = 0;
        int32_t h = -1;
        if (VEQHoldEvents("holder", events, 1, 0, 0, 0, &taken, &deliveries, &h) != 0 ||
            VEQEndHold(h, VEQ_HOLD_DONE) != 0)
          return fprintf(stderr, "hold failed\n"), 1;
      } else if (VEQWaitEvent("holder", "held", 0, 0) != 0) {
        return fprintf(stderr, "wait failed\n"), 1;
      }
      (holding ? held : consume).push_back((now_s() - t0) * 1e6);
    }
  }
  std::sort(consume.begin(), consume.end());
  std::sort(held.begin(), held.end());
  auto pct = [](const std::vector<double>& v, double p) {
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
  };
  printf("%zu %.1f %.1f %.1f %.1f\n", consume.size(), pct(consume, 0.50), pct(consume, 0.99), pct(held, 0.50),
         pct(held, 0.99));
  return 0;
}

int fanout(int waiters, double idle_s = 0, pid_t pid = 0) {
  std::vector<std::thread> threads;
  std::atomic<int> done{0}, failed{0};
  std::vector<std::string> tasks;
  for (int i = 0; i < waiters; ++i) tasks.push_back("fan" + std::to_string(i));
  for (int i = 0; i < waiters; ++i)
    threads.emplace_back([&, i] {
      if (VEQWaitEvent(tasks[static_cast<size_t>(i)].c_str(), "fanout", 60000, 0) != 0) ++failed;
      ++done;
    });
  while (waiters_held("fanout") < waiters) usleep(10000);
  if (idle_s > 0) {
    long before = cpu_ticks(pid);
    usleep(static_cast<useconds_t>(idle_s * 1e6));
    printf("idle %d waiters for %.0f s: the service used %ld clock ticks of CPU\n", waiters, idle_s,
           cpu_ticks(pid) - before);
  }
  double t0 = now_s();
  if (VEQSignalEvent("fanout", 0) != 0) return fprintf(stderr, "post failed\n"), 1;
  while (done < waiters) {
  }
  double ms = (now_s() - t0) * 1e3;
  for (auto& t : threads) t.join();
  printf("%d %.1f %d\n", waiters, ms, failed.load());
  return 0;
}

// One client's posts in a loop for seconds: their latencies, sorted, in microseconds.
std::vector<double> measured_posts(double seconds) {
  std::vector<double> lat;
  double end = now_s() + seconds;
  for (double t = now_s(); t < end;) {
    if (VEQSignalEvent("measured", 0) != 0) fprintf(stderr, "a measured post failed\n");
    double t2 = now_s();
    lat.push_back((t2 - t) * 1e6);
    t = t2;
  }
  std::sort(lat.begin(), lat.end());
  return lat;
}

void print_posts(const std::vector<double>& lat, const std::string& extra = "") {
  auto pct = [&](double p) { return lat[static_cast<size_t>(p * static_cast<double>(lat.size() - 1))]; };
  printf("%zu %.1f %.1f%s\n", lat.size(), pct(0.50), pct(0.99), extra.c_str());
}

int beside(bool peek, int clients, double seconds) {
  if (peek && VEQSignalEvent("hot", 0) != 0) return fprintf(stderr, "post failed\n"), 1;
  std::vector<pid_t> others;
  for (int c = 0; c < clients; ++c) {
    pid_t pid = fork();
    if (pid < 0) return perror("fork"), 1;
    if (pid == 0) {
      char name[16];
      snprintf(name, sizeof name, "other%d", c);
      for (;;) (void)(peek ? VEQWaitEvent("peeker", "hot", 0, VEQ_WAIT_PEEK) : VEQSignalEvent(name, 0));
    }
    others.push_back(pid);
  }
  usleep(200000);  // the others at full speed first
  std::vector<double> lat = measured_posts(seconds);
  for (pid_t pid : others) kill(pid, SIGKILL);
  while (wait(nullptr) > 0 || errno == EINTR) {
  }
  print_posts(lat);
  return 0;
}

int rearm(int waiters, double seconds) {
  std::atomic<bool> stop{false};
  std::atomic<long> wakes{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < waiters; ++i)
    threads.emplace_back([&, i] {
      std::string task = "rearm" + std::to_string(i);
      while (!stop)
        if (VEQWaitEvent(task.c_str(), "tick", 1000, 0) == 0) ++wakes;
    });
  std::thread ticker([&] {
    while (!stop) {
      (void)VEQSignalEvent("tick", 0);
      usleep(50000);
    }
  });
  usleep(500000);
  long before = wakes;
  std::vector<double> lat = measured_posts(seconds);
  long woken = wakes - before;
  stop = true;
  ticker.join();
  for (auto& t : threads) t.join();
  std::string extra = " ";
  extra += std::to_string(woken);
  print_posts(lat, extra);
  return 0;
}

// A connection to the service with one request sent on it.
int send_raw(const veq::wire::Request& req) {
  sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  if (!veq::socket_path(a.sun_path, sizeof a.sun_path)) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  uint8_t frame[veq::wire::kRequestSize];
  veq::wire::encode_request(req, frame);
  if (send(fd, frame, sizeof frame, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof frame)) return -1;
  return fd;
}

long rss_of(pid_t pid) {
  char path[64], line[256];
  snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  FILE* f = fopen(path, "r");
  long kib = -1;
  while (f != nullptr && fgets(line, sizeof line, f) != nullptr)
    if (sscanf(line, "VmRSS: %ld", &kib) == 1) break;
  if (f != nullptr) fclose(f);
  return kib;
}

int unread(int waiters, int statuses, pid_t pid) {
  rlimit rl{static_cast<rlim_t>(waiters + statuses + 100), static_cast<rlim_t>(waiters + statuses + 100)};
  setrlimit(RLIMIT_NOFILE, &rl);
  std::vector<int> fds;
  for (int i = 0; i < waiters; ++i) {
    veq::wire::Request req;
    req.op = veq::wire::kWait;
    req.reserved = veq::wire::kWaitForever;
    snprintf(req.first, sizeof req.first, "u%d", i);
    snprintf(req.second, sizeof req.second, "never");
    fds.push_back(send_raw(req));
  }
  while (waiters_held("never") < waiters) usleep(10000);
  long base = rss_of(pid);
  std::vector<int> status_fds;
  for (int i = 0; i < statuses; ++i) {
    veq::wire::Request req;
    req.op = veq::wire::kStatus;
    status_fds.push_back(send_raw(req));
  }
  std::vector<double> lat;
  bool ok = true;
  for (double until = now_s() + 3; now_s() < until;) {
    double t0 = now_s();
    ok = VEQSignalEvent("beside", 0) == 0 && ok;
    lat.push_back((now_s() - t0) * 1e6);
  }
  std::sort(lat.begin(), lat.end());
  double p99 = lat[static_cast<size_t>(0.99 * static_cast<double>(lat.size() - 1))], slowest = lat.back();
  // A refused status has its answer (the reply frame alone) and its connection closed.
  int refused = 0;
  for (int fd : status_fds) {
    uint8_t reply[veq::wire::kReplySize];
    pollfd p = {fd, POLLIN, 0};
    uint32_t code = 0;
    if (fd >= 0 && poll(&p, 1, 0) == 1 && recv(fd, reply, sizeof reply, MSG_PEEK) == sizeof reply &&
        veq::wire::decode_reply(reply, &code) && static_cast<int32_t>(code) == -74) {
      char rest[64];
      if (recv(fd, reply, sizeof reply, 0) > 0 && recv(fd, rest, sizeof rest, MSG_DONTWAIT) == 0) ++refused;
    }
  }
  printf("%ld %ld %.0f %.0f %d%s\n", base, rss_of(pid), p99, slowest, refused, ok ? "" : " (a post failed)");

  for (int fd : fds) close(fd);
  for (int fd : status_fds) close(fd);
  return 0;
}

int disk(const char* path, double secs) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return perror(path), 1;
  char record[200];
  memset(record, 'x', sizeof record);
  record[sizeof record - 1] = '\n';
  long syncs = 0;
  double start = now_s(), end = start + secs, t = start;
  for (; t < end; t = now_s(), ++syncs) {
    if (write(fd, record, sizeof record) != static_cast<ssize_t>(sizeof record) || fdatasync(fd) != 0) {
      perror(path);
      break;
    }
  }
  close(fd);
  unlink(path);
  if (syncs == 0) return 1;
  printf("%.0f %.1f\n", static_cast<double>(syncs) / (t - start), (t - start) * 1e6 / static_cast<double>(syncs));
  return 0;
}

int usage() {
  fputs(
      "usage: veqbench load veq|redis signal|reset|note CLIENTS SECONDS [REDIS_SOCKET]\n"
      "       veqbench fill signal|note|reset COUNT CLIENTS\n"
      "       veqbench rss COMMAND [ARGS...]\n"
      "       veqbench wake veq|redis ROUNDS [REDIS_SOCKET]\n"
      "       veqbench fanout WAITERS\n"
      "       veqbench idle WAITERS SECONDS VEQD_PID\n"
      "       veqbench beside peek|post CLIENTS SECONDS\n"
      "       veqbench disk FILE SECONDS\n"
      "       veqbench rearm WAITERS SECONDS\n"
      "       veqbench unread WAITERS STATUSES VEQD_PID\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 6 && strcmp(argv[1], "load") == 0)
    return load(strcmp(argv[2], "redis") == 0, argv[3][0], atoi(argv[4]), atof(argv[5]), argc > 6 ? argv[6] : "");
  if (argc == 5 && strcmp(argv[1], "fill") == 0) return fill(argv[2][0], atol(argv[3]), atoi(argv[4]));
  if (argc >= 3 && strcmp(argv[1], "rss") == 0) return rss(argv + 2);
  if (argc >= 4 && strcmp(argv[1], "wake") == 0)
    return wake(strcmp(argv[2], "redis") == 0, atol(argv[3]), argc > 4 ? argv[4] : "");
  if (argc == 3 && strcmp(argv[1], "fanout") == 0) return fanout(atoi(argv[2]));
  if (argc == 3 && strcmp(argv[1], "hold") == 0) return hold(atol(argv[2]));
  if (argc == 5 && strcmp(argv[1], "beside") == 0)
    return beside(strcmp(argv[2], "peek") == 0, atoi(argv[3]), atof(argv[4]));
  if (argc == 4 && strcmp(argv[1], "disk") == 0) return disk(argv[2], atof(argv[3]));
  if (argc == 4 && strcmp(argv[1], "rearm") == 0) return rearm(atoi(argv[2]), atof(argv[3]));
  if (argc == 5 && strcmp(argv[1], "unread") == 0)
    return unread(atoi(argv[2]), atoi(argv[3]), static_cast<pid_t>(atoi(argv[4])));
  if (argc == 5 && strcmp(argv[1], "idle") == 0)
    return fanout(atoi(argv[2]), atof(argv[3]), static_cast<pid_t>(atoi(argv[4])));
  return usage();
}
