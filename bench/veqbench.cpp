// Load generator and measuring helpers for bench/run.
//
//   veqbench load veq|redis signal|note CLIENTS SECONDS [REDIS_SOCKET]
//       CLIENTS processes call in a loop, one connection per call, for SECONDS; prints
//       "requests errors req_per_s p50_us p99_us".
//   veqbench fill signal|note COUNT CLIENTS
//       sends COUNT requests to veqd (signals to COUNT distinct events, or notes).
//   veqbench rss COMMAND [ARGS...]
//       runs COMMAND and prints its peak resident size in KiB.

#include <errno.h>
#include <fcntl.h>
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
#include <string>
#include <vector>

#include "VEQDLL.h"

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
  std::string out = "*" + std::to_string(args.size()) + "\r\n";
  for (const auto& a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
  return out;
}

bool call(bool redis, bool signal, const char* redis_path, int client, long i) {
  char name[32], text[64];  // names stay within 12 bytes: e, 2 digits, _, 4 digits
  snprintf(name, sizeof name, "e%02d_%04ld", client % 100, i % 1000);
  snprintf(text, sizeof text, "bench note from client %d, number %ld", client, i);
  if (!redis) return (signal ? VEQSignalEvent(name, 0) : VEQAddToLog(text)) == 0;
  return redis_call(redis_path, signal ? resp({"SET", name, "1"}) : resp({"RPUSH", "log", text}));
}

constexpr size_t kMaxSamples = 4'000'000;

int load(bool redis, bool signal, int clients, double seconds, const char* redis_path) {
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
    while (now_s() < start) {}
    long n = 0, errors = 0;
    for (double t = now_s(); t < end && static_cast<size_t>(n) < per; ++n) {
      if (!call(redis, signal, redis_path, c, n)) ++errors;
      double t2 = now_s();
      lat[static_cast<size_t>(c) * per + static_cast<size_t>(n)] = static_cast<float>((t2 - t) * 1e6);
      t = t2;
    }
    counts[2 * c] = n;
    counts[2 * c + 1] = errors;
    _exit(0);
  }
  while (wait(nullptr) > 0 || errno == EINTR) {}
  std::vector<float> all;
  long errors = 0;
  for (int c = 0; c < clients; ++c) {
    all.insert(all.end(), lat + static_cast<size_t>(c) * per,
               lat + static_cast<size_t>(c) * per + static_cast<size_t>(counts[2 * c]));
    errors += counts[2 * c + 1];
  }
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) { return all.empty() ? 0.0 : all[static_cast<size_t>(p * static_cast<double>(all.size() - 1))]; };
  printf("%zu %ld %.0f %.1f %.1f\n", all.size(), errors, static_cast<double>(all.size()) / seconds,
         pct(0.50), pct(0.99));
  return 0;
}

int fill(bool signal, long count, int clients) {
  for (int c = 0; c < clients; ++c) {
    if (fork() != 0) continue;
    long failed = 0;
    for (long i = c; i < count; i += clients) {
      char name[32], text[64];  // at most 12 bytes for counts below 10^11
      snprintf(name, sizeof name, "f%ld", i);
      snprintf(text, sizeof text, "memory note %ld", i);
      if ((signal ? VEQSignalEvent(name, 0) : VEQAddToLog(text)) != 0) ++failed;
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

int usage() {
  fputs("usage: veqbench load veq|redis signal|note CLIENTS SECONDS [REDIS_SOCKET]\n"
        "       veqbench fill signal|note COUNT CLIENTS\n"
        "       veqbench rss COMMAND [ARGS...]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 6 && strcmp(argv[1], "load") == 0)
    return load(strcmp(argv[2], "redis") == 0, strcmp(argv[3], "signal") == 0, atoi(argv[4]),
                atof(argv[5]), argc > 6 ? argv[6] : "");
  if (argc == 5 && strcmp(argv[1], "fill") == 0)
    return fill(strcmp(argv[2], "signal") == 0, atol(argv[3]), atoi(argv[4]));
  if (argc >= 3 && strcmp(argv[1], "rss") == 0) return rss(argv + 2);
  return usage();
}
