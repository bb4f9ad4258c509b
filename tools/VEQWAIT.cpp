// VEQWAIT [options] task event [event...] [-- command [args...]]: waits until an event (or,
// with --all, every one) is pending for the task, and consumes it; with a command, holds it
// while the command runs and consumes it only if the command succeeds. VEQWAIT task event
// seconds keeps its old meaning.
//
// With a command it is the job's keeper: the job runs in a process group of its own, the
// signals the keeper gets go to that group, and the hold is let go only once the job has
// ended, so that two copies of it never run at once where the service can know it.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "VEQDLL.h"

#ifndef VEQ_VERSION
#define VEQ_VERSION "0"
#endif

namespace {

const char kUsage[] =
    "usage: VEQWAIT [options] task event [event...]\n"
    "       VEQWAIT [options] task event [event...] -- command [args...]\n"
    "       VEQWAIT task event seconds\n"
    "Waits until an event is pending for the task, and consumes it.\n"
    "  -t, --timeout SECONDS   wait at most this long (0: check once)\n"
    "  --all                   wait until every event is pending, and consume them together\n"
    "  --peek                  return when it is pending, consuming nothing\n"
    "  --max-age SECONDS       take only a post made within this many seconds\n"
    "With -- command [args...], the post is held while the command runs, and consumed\n"
    "only if it exits 0; otherwise it is pending again, and VEQWAIT exits as the command did:\n"
    "  --max-deliveries N      after N failed runs, consume the post anyway\n"
    "  --hold-timeout SECONDS  end a command that runs longer, as a failed run\n"
    "  --kill-after SECONDS    kill a command this long after it was told to end (10)\n"
    "  --retry-delay S[,MAX]   after a failed run, give the post to the task again only\n"
    "                          after S seconds, doubled with each run, up to MAX\n"
    "  --dead-letter EVENT     post EVENT when a post is given up\n"
    "  --help, --version\n"
    "With several events, the one taken is printed as event=NAME.\n";

// The job's keeper, for its signal handlers: the job's process group, the signal the keeper
// got last, and whether the job has ended (SIGCHLD).
volatile sig_atomic_t job_group = 0;
volatile sig_atomic_t forwarded = 0;

// Passes the signal on to the job's group at once, from the handler itself: the job is told
// even while the keeper waits for the service.
void forward(int sig) {
  forwarded = sig;
  if (job_group > 0) kill(-job_group, sig);
}

void child_ended(int) {}

// The job's guardian: the keeper's death ends the hold, and no part of the job may outlive
// it. A process that shares the keeper's memory (its start copies nothing) and runs on a
// stack of its own, it names the job's group (its pid), keeps no descriptor but the reading
// end of a pipe that only the keeper writes to, deaf to every signal it may be, and once
// that pipe ends (the keeper is gone, however it went) kills the group. Plain system calls
// only: it shares the keeper's errno and the runtime's state, so nothing else is safe here.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VEQ_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define VEQ_THREAD_SANITIZER 1
#endif
#if defined(__has_attribute) && __has_attribute(disable_sanitizer_instrumentation)
#define VEQ_UNINSTRUMENTED __attribute__((disable_sanitizer_instrumentation))
#else
#define VEQ_UNINSTRUMENTED __attribute__((no_sanitize("address", "thread", "undefined")))
#endif
VEQ_UNINSTRUMENTED int guard(void* arg) {
  const long fd = reinterpret_cast<intptr_t>(arg);
  syscall(SYS_close_range, 0u, static_cast<unsigned>(fd) - 1, 0u);
  syscall(SYS_close_range, static_cast<unsigned>(fd) + 1, ~0u, 0u);
  char byte;
  while (syscall(SYS_read, fd, &byte, 1) != 0) {
  }
  syscall(SYS_kill, -syscall(SYS_getpid), SIGKILL);
  return 0;
}
#if !VEQ_THREAD_SANITIZER
alignas(64) char guard_stack[16384];
#endif

// Ends the guardian, once the job's group is empty or was never made, and reaps it: a
// guardian left to outlive the keeper would be a zombie where no init reaps.
void dismiss(pid_t guardian, int keeper_alive) {
  if (guardian <= 0) return;
  close(keeper_alive);
  while (waitpid(guardian, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// A whole number from 0 to max, in s.
bool whole(const char* s, uint32_t max, uint32_t* out) {
  uint32_t v = 0;
  if (*s == '\0') return false;
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9' || v > max / 10 || (v == max / 10 && static_cast<uint32_t>(*s - '0') > max % 10))
      return false;
    v = v * 10 + static_cast<uint32_t>(*s - '0');
  }
  *out = v;
  return true;
}

// Whether s is meant for a number: it begins with a digit, or with - and a digit.
bool number_like(const char* s) {
  if (*s == '-') ++s;
  return *s >= '0' && *s <= '9';
}

long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Copies "NAME=" and value into buf (of size n), as an entry of an environment.
void env_entry(char* buf, size_t n, const char* name, const char* value) {
  snprintf(buf, n, "%s=%s", name, value);
}

}  // namespace

int main(int argc, char* argv[]) {
  char task[13];
  char names[VEQ_MAX_EVENTS][13];
  const char* events[VEQ_MAX_EVENTS];
  char dead_letter[13] = "";
  uint32_t timeout = VEQ_WAIT_FOREVER;
  uint32_t max_age = 0;
  uint32_t flags = 0;
  uint32_t taken = 0;
  uint32_t max_deliveries = 0;        // 0: without limit
  uint32_t hold_timeout = 0;          // seconds; 0: without limit
  uint32_t kill_after = 10;           // seconds
  uint32_t retry = 0, retry_max = 0;  // seconds
  bool has_dead_letter = false;
  int32_t hold = -1;
  char** command = nullptr;  // after --
  APIRET rc;
  char msg[32];
  // The job's environment: the keeper's own, less what it sets, and what it sets.
  char env_task[24], env_event[16 + VEQ_MAX_EVENTS * 13], env_delivery[32], env_posted[64];
  char* env[1024];

  static const struct {
    int32_t code;
    const char* text;
  } words[] = {
      {-53, "VEQ Not Active."},     {-54, "Error Testing for VEQ."}, {-55, "Error Transacting with VEQ."},
      {-56, "Error Closing Pipe."}, {-57, "Error Opening Pipe."},    {-72, "Hold Lost."},
      {-73, "VEQ Stopping."},       {-75, "Wait Timed Out."},
  };

  // The options, one row each: its words, whether it takes a value, and for a value its
  // range, unit and the message and code of one out of it.
  enum Kind { kFlag, kSeconds, kDelay, kEvent, kHelp, kVersion };
  struct Option {
    const char* name;
    const char* alias;  // a short name, given as "-t VALUE" only
    Kind kind;
    uint32_t lo, hi;  // for kSeconds
    uint32_t* value;  // for kSeconds
    uint32_t bit;     // for kFlag
    const char* message;
    int code;
  };
  const Option options[] = {
      // At most 4294967 s: in milliseconds that still fits below the value that means
      // "without limit".
      {"--timeout", "-t", kSeconds, 0, 4294967, &timeout, 0, "Invalid Wait Time.", -62},
      {"--all", nullptr, kFlag, 0, 0, nullptr, VEQ_WAIT_ALL, nullptr, 0},
      {"--peek", nullptr, kFlag, 0, 0, nullptr, VEQ_WAIT_PEEK, nullptr, 0},
      {"--max-age", nullptr, kSeconds, 1, VEQ_MAX_AGE_LIMIT, &max_age, 0, "Invalid Max Age.", -64},
      // The service tells a hold's deliveries up to 255 in the reply older calls read.
      {"--max-deliveries", nullptr, kSeconds, 1, 255, &max_deliveries, 0, "Invalid Max Deliveries.", -67},
      {"--kill-after", nullptr, kSeconds, 0, 86400, &kill_after, 0, "Invalid Kill After.", -76},
      {"--hold-timeout", nullptr, kSeconds, 1, 4294967, &hold_timeout, 0, "Invalid Hold Timeout.", -77},
      {"--retry-delay", nullptr, kDelay, 1, 2592000, nullptr, 0, "Invalid Retry Delay.", -78},
      {"--dead-letter", nullptr, kEvent, 0, 0, nullptr, 0, nullptr, 0},
      {"--help", nullptr, kHelp, 0, 0, nullptr, 0, nullptr, 0},
      {"--version", nullptr, kVersion, 0, 0, nullptr, 0, nullptr, 0},
  };

  // Options come before the task: each word there that begins with - is one, given as
  // "NAME VALUE" or "NAME=VALUE" (a short one "-t VALUE" only); the first that does not, or
  // "--", ends them.
  int at = 1;
  bool timed = false;  // -t given: every name after the task is an event
  while (at < argc && argv[at][0] == '-' && strcmp(argv[at], "--") != 0) {
    const char* word = argv[at];
    const Option* o = nullptr;
    const char* value = nullptr;
    for (const Option& c : options) {
      size_t len = strlen(c.name);
      if (strcmp(word, c.name) == 0 || (c.alias != nullptr && strcmp(word, c.alias) == 0)) {
        o = &c;
      } else if (c.kind != kFlag && c.kind < kHelp && strncmp(word, c.name, len) == 0 && word[len] == '=') {
        o = &c;
        value = word + len + 1;
      }
      if (o != nullptr) break;
    }
    if (o == nullptr) {
      fputs("Invalid Option.", stdout);
      return -58;
    }
    ++at;
    if (o->kind == kHelp) {
      fputs(kUsage, stdout);
      return 0;
    }
    if (o->kind == kVersion) {
      printf("VEQWAIT %s\n", VEQ_VERSION);
      return 0;
    }
    if (o->kind == kFlag) {
      flags |= o->bit;
      continue;
    }
    if (value == nullptr) value = at < argc ? argv[at++] : "";
    if (o->kind == kEvent) {
      if (*value == '\0' && strchr(word, '=') == nullptr && at > argc) {
        fputs("Event Name Missing.", stdout);
        return -51;
      }
      if (strlen(value) > 12) {
        fputs("Event Name Too Long.", stdout);
        return -52;
      }
      memcpy(dead_letter, value, strlen(value) + 1);
      has_dead_letter = true;
      continue;
    }
    if (o->kind == kDelay) {
      // S or S,MAX: whole seconds, MAX no less than S.
      char first[16];
      const char* comma = strchr(value, ',');
      size_t len = comma != nullptr ? static_cast<size_t>(comma - value) : strlen(value);
      bool ok = len < sizeof first;
      if (ok) {
        memcpy(first, value, len);
        first[len] = '\0';
        ok = whole(first, o->hi, &retry) && retry >= o->lo;
      }
      retry_max = retry;
      if (ok && comma != nullptr) ok = whole(comma + 1, o->hi, &retry_max) && retry_max >= retry;
      if (!ok) {
        fputs(o->message, stdout);
        return o->code;
      }
      continue;
    }
    if (!whole(value, o->hi, o->value) || *o->value < o->lo) {
      fputs(o->message, stdout);
      return o->code;
    }
    if (o->value == &timeout) {
      timeout *= 1000;
      timed = true;
    }
  }
  int n = argc - at;  // the task and the events (or the old form's event and seconds)
  char** a = argv + at;
  // -- ends the names, and what follows is the command to run.
  for (int i = 0; i < n; ++i)
    if (strcmp(a[i], "--") == 0) {
      command = a + i + 1;
      n = i;
      break;
    }

  if (n < 1) {
    fputs("Task Name Missing.", stdout);
    return -59;
  }
  if (n < 2) {
    fputs("Event Name Missing.", stdout);
    return -51;
  }
  // A task name that is too long shares the event's message; only the code differs.
  if (strlen(a[0]) > 12) {
    fputs("Event Name Too Long.", stdout);
    return -60;
  }
  // The old form: without -t or a command, a third word that begins with a digit (or - and a
  // digit) is the time to wait, whatever other options there are, and later words are
  // ignored.
  int count = n - 1;
  if (!timed && command == nullptr && n > 2 && number_like(a[2])) {
    if (!whole(a[2], 4294967, &timeout)) {
      fputs("Invalid Wait Time.", stdout);
      return -62;
    }
    timeout *= 1000;
    count = 1;
  }
  for (int i = 1; i <= count; ++i)
    if (strlen(a[i]) > 12) {
      fputs("Event Name Too Long.", stdout);
      return -52;
    }
  if (count > VEQ_MAX_EVENTS) {
    fputs("Too Many Events.", stdout);
    return -65;
  }
  for (int i = 0; i < count; ++i) {
    memcpy(names[i], a[i + 1], strlen(a[i + 1]) + 1);
    events[i] = names[i];
    for (int j = 0; j < i; ++j)
      if (strcmp(names[i], names[j]) == 0) {
        fputs("Event Named Twice.", stdout);
        return -66;
      }
  }
  memcpy(task, a[0], strlen(a[0]) + 1);
  if (command != nullptr && command[0] == nullptr) {
    fputs("Command Missing.", stdout);
    return -68;
  }
  if (command != nullptr && (flags & VEQ_WAIT_PEEK) != 0) {
    fputs("Peek Cannot Hold.", stdout);
    return -69;
  }
  // A post given up that posts one of its own events would come back to the same task.
  for (int i = 0; has_dead_letter && i < count; ++i)
    if (strcmp(dead_letter, names[i]) == 0) {
      fputs("Dead Letter Is Waited On.", stdout);
      return -79;
    }

  if (command != nullptr) {
    // The job's guardian, started before the wait so that its start costs the hold nothing;
    // its signals are all blocked from its first instruction on.
    int keeper_alive[2];
    pid_t guardian = -1;
    int guardian_err = pipe2(keeper_alive, O_CLOEXEC) != 0 ? errno : 0;
    if (guardian_err == 0) {
      sigset_t all, mask;
      sigfillset(&all);
      sigprocmask(SIG_SETMASK, &all, &mask);
      void* arg = reinterpret_cast<void*>(static_cast<intptr_t>(keeper_alive[0]));
#if VEQ_THREAD_SANITIZER
      // ThreadSanitizer takes every clone for a fork; a copy guards as well, only slower.
      guardian = fork();
      if (guardian == 0) _exit(guard(arg));
#else
      guardian = clone(guard, guard_stack + sizeof guard_stack, CLONE_VM | SIGCHLD, arg);
#endif
      if (guardian < 0) guardian_err = errno;
      sigprocmask(SIG_SETMASK, &mask, nullptr);
      close(keeper_alive[0]);  // the write end stays open for as long as the keeper lives
    }
    VEQHoldInfo info;
    rc = VEQHoldEventsInfo(task, events, static_cast<uint32_t>(count), timeout, flags, max_age, &taken, &info, &hold);
    if (rc == 0) {
      for (int i = 0; i < count; ++i)
        if ((taken & 1u << i) != 0 && count > 1) printf("event=%s\n", events[i]);
      fflush(stdout);

      // What the job is told of its post.
      size_t used = 0;
      env_event[0] = '\0';
      for (int i = 0; i < count; ++i) {
        if ((taken & 1u << i) == 0) continue;
        used += static_cast<size_t>(
            snprintf(env_event + used, sizeof env_event - used, "%s%s", used == 0 ? "VEQ_EVENT=" : " ", events[i]));
      }
      env_entry(env_task, sizeof env_task, "VEQ_TASK", task);
      snprintf(env_delivery, sizeof env_delivery, "VEQ_DELIVERY=%u", info.deliveries);
      env_posted[0] = '\0';
      if (info.posted_ms > 0) {
        time_t secs = static_cast<time_t>(info.posted_ms / 1000);
        tm utc;
        gmtime_r(&secs, &utc);
        // Not strftime: it reads the local zone, which UTC needs not.
        snprintf(env_posted, sizeof env_posted, "VEQ_POSTED=%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                 utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                 static_cast<int>(info.posted_ms % 1000));
      }
      size_t e = 0;
      for (char** v = environ; *v != nullptr && e + 5 < sizeof env / sizeof env[0]; ++v)
        if (strncmp(*v, "VEQ_TASK=", 9) != 0 && strncmp(*v, "VEQ_EVENT=", 10) != 0 &&
            strncmp(*v, "VEQ_DELIVERY=", 13) != 0 && strncmp(*v, "VEQ_POSTED=", 11) != 0)
          env[e++] = *v;
      env[e++] = env_task;
      env[e++] = env_event;
      env[e++] = env_delivery;
      if (env_posted[0] != '\0') env[e++] = env_posted;
      env[e] = nullptr;

      // The keeper's signals: those it passes on, and the job's end, which wakes its waits.
      struct sigaction pass = {}, ended = {}, old[5] = {};
      const int passed[4] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
      pass.sa_handler = forward;
      ended.sa_handler = child_ended;
      sigemptyset(&pass.sa_mask);
      sigemptyset(&ended.sa_mask);
      for (int i = 0; i < 4; ++i) sigaction(passed[i], &pass, &old[i]);
      sigaction(SIGCHLD, &ended, &old[4]);

      // The job in a group of its own, named by the guardian (which lives as long as the
      // keeper, so the name is never another's), and the keeper its parent and the reaper of
      // what it leaves: the hold is let go only once nothing of the group is left.
      int status = 0, code = 0;
      const char* failed = nullptr;
      int err = guardian < 0 ? guardian_err : 0;
      pid_t job = -1;
      if (err == 0) err = prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 ? errno : 0;
      if (err == 0 && setpgid(guardian, guardian) != 0) err = errno;
      if (err == 0) {
        // Its signals as they were before the keeper's.
        posix_spawnattr_t attr;
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int i = 0; i < 4; ++i) sigaddset(&defaults, passed[i]);
        posix_spawnattr_init(&attr);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setpgroup(&attr, guardian);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
        err = posix_spawnp(&job, command[0], nullptr, &attr, command, env);
        posix_spawnattr_destroy(&attr);
        // The guardian back in the keeper's group: the group is the job's alone.
        (void)setpgid(guardian, getpgrp());
        if (err == 0) {
          job_group = guardian;
          // A signal that came before the group was known goes to it now.
          if (forwarded != 0) kill(-job_group, forwarded);
        }
      }
      int32_t lost = 0;  // the service's word while the job ran
      bool timed_out = false;
      if (err != 0) {
        // As a shell says it: not found 127, found but not to be run 126.
        code = err == ENOENT ? 127 : 126;
        failed = err == ENOENT ? "Command Not Found." : "Command Not Executable.";
      } else {
        // Beats a lease well inside its time when there is a hold timeout: a keeper that
        // cannot beat (frozen) loses the hold, not the job's other keeper.
        const uint32_t lease = hold_timeout == 0 ? 0 : hold_timeout < 2 ? 2 : hold_timeout > 10 ? 10 : hold_timeout;
        const long long began = now_ms();
        long long kill_at = -1;
        int told = 0;            // the signal the job was told to end with
        bool job_ended = false;  // what it left is then told to end
        // SIGCHLD comes only inside the wait below, so that no end is missed before it.
        sigset_t chld, waiting;
        sigemptyset(&chld);
        sigaddset(&chld, SIGCHLD);
        sigprocmask(SIG_BLOCK, &chld, &waiting);
        sigdelset(&waiting, SIGCHLD);
        int word_fd = -1;
        if (VEQHoldFd(hold, &word_fd) != 0) word_fd = -1;
        for (;;) {
          int st = 0;
          pid_t r;
          while ((r = waitpid(-job_group, &st, WNOHANG)) > 0)
            if (r == job) status = st, job_ended = true;
          if (r < 0) break;  // nothing of the group is left
          // The beat (the first at once: the lease holds from it), and the service's word.
          int32_t said = static_cast<int32_t>(VEQHoldBeat(hold, lease, 0));
          if (said != 0 && lost == 0) lost = said;
          long long now = now_ms();
          if (job_ended && kill_at < 0) {
            kill(-job_group, SIGTERM);
            kill_at = now + static_cast<long long>(kill_after) * 1000;
          }
          if (told == 0 && forwarded != 0) told = forwarded;
          const long long timeout_at = began + static_cast<long long>(hold_timeout) * 1000;
          if (told == 0 && hold_timeout != 0 && !job_ended && now >= timeout_at) {
            timed_out = true;
            told = SIGTERM;
            kill(-job_group, SIGTERM);
          }
          if (told == 0 && lost != 0 && !job_ended) {
            // The hold ended on the service's side: the job must not run on without it.
            told = SIGTERM;
            kill(-job_group, SIGTERM);
          }
          if (told != 0 && kill_at < 0) kill_at = now + static_cast<long long>(kill_after) * 1000;
          if (kill_at >= 0 && now >= kill_at) kill(-job_group, SIGKILL);
          // Woken by an end in the group, the service's word, a signal, or the next thing due:
          // a beat, the hold timeout, the kill (without a descriptor for the word, a look
          // for it each second).
          long long due = lease != 0 ? now + lease * 250 : word_fd < 0 ? now + 1000 : -1;
          if (told == 0 && hold_timeout != 0 && !job_ended && (due < 0 || timeout_at < due)) due = timeout_at;
          if (kill_at > now && (due < 0 || kill_at < due)) due = kill_at;
          timespec in = {static_cast<time_t>((due - now) / 1000), static_cast<long>((due - now) % 1000) * 1000000};
          pollfd word = {lost == 0 ? word_fd : -1, POLLIN, 0};
          (void)ppoll(&word, 1, due < 0 ? nullptr : &in, &waiting);
        }
        sigprocmask(SIG_UNBLOCK, &chld, nullptr);
        code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1;
        if (code != 0) failed = timed_out ? "Command Timed Out." : "Command Failed.";
      }
      (void)prctl(PR_SET_CHILD_SUBREAPER, 0);
      job_group = 0;
      for (int i = 0; i < 4; ++i) sigaction(passed[i], &old[i], nullptr);
      sigaction(SIGCHLD, &old[4], nullptr);

      int signalled = forwarded;
      bool give_up = failed != nullptr && signalled == 0 && max_deliveries != 0 && info.deliveries >= max_deliveries;
      uint32_t outcome = failed == nullptr ? VEQ_HOLD_DONE : give_up ? VEQ_HOLD_GIVE_UP : VEQ_HOLD_RELEASE;
      rc = VEQEndHoldWith(hold, outcome, outcome == VEQ_HOLD_DONE ? 0 : retry * 1000,
                          outcome == VEQ_HOLD_DONE ? 0 : retry_max * 1000,
                          give_up && has_dead_letter ? dead_letter : nullptr);
      dismiss(guardian, keeper_alive[1]);
      if (lost != 0 || (rc != 0 && failed == nullptr && signalled == 0)) {
        // The hold was gone, or its end could not be told: the run counts for nothing here.
        const char* text = "Unexpected Error.";
        for (const auto& w : words)
          if (w.code == static_cast<int32_t>(rc)) text = w.text;
        // The service's word ended the job: its lease passed, or the cluster took the hold.
        if (lost != 0 && (static_cast<int32_t>(rc) == -72 || static_cast<int32_t>(rc) == -75)) text = "Hold Lost.";
        memcpy(msg, text, strlen(text) + 1);
        printf("%s\nVEQWait RC: %ld\n", msg, static_cast<long>(static_cast<int32_t>(rc)));
        return rc != 0 && (rc & 0xFF) == 0 ? 1 : static_cast<int>(rc);
      }
      if (signalled != 0) {
        // Told to stop: once the job has ended, as a process ended by that signal would.
        printf("Stopped By Signal.\nVEQWait RC: %d\n", 128 + signalled);
        return 128 + signalled;
      }
      if (failed != nullptr) {
        // The command's status is the tool's: a loop around it runs the job again.
        printf("%s\n%sVEQWait RC: %d\n", failed, give_up ? "Post Given Up.\n" : "", code);
        return code;
      }
      taken = 0;  // told already
    } else {
      dismiss(guardian, keeper_alive[1]);
    }
  } else if (count > 1)  // one event: the calls that an older service knows as well
    rc = VEQWaitEvents(task, events, static_cast<uint32_t>(count), timeout, flags, max_age, &taken);
  else if (max_age != 0)
    rc = VEQWaitEventFresh(task, events[0], timeout, flags & VEQ_WAIT_PEEK, max_age);
  else
    rc = VEQWaitEvent(task, events[0], timeout, flags & VEQ_WAIT_PEEK);

  if (rc != 0) {
    const char* text = "Unexpected Error.";
    for (const auto& w : words)
      if (w.code == static_cast<int32_t>(rc) && w.code != -72) text = w.text;
    memcpy(msg, text, strlen(text) + 1);
    printf("%s\n", msg);
  }
  for (int i = 0; i < count; ++i)
    if ((taken & 1u << i) != 0) printf("event=%s\n", events[i]);
  printf("VEQWait RC: %ld\n", static_cast<long>(static_cast<int32_t>(rc)));
  // The shell sees the low 8 bits; a failure whose low 8 bits are zero must not read as 0.
  return rc != 0 && (rc & 0xFF) == 0 ? 1 : static_cast<int>(rc);
}
