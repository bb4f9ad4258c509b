// VEQWAIT [options] task event [event...] [-- command [args...]]: waits until an event (or,
// with --all, every one) is pending for the task, and consumes it; with a command, holds it
// while the command runs and consumes it only if the command succeeds. VEQWAIT task event
// seconds keeps its old meaning.

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "VEQDLL.h"

#ifndef VEQ_VERSION
#define VEQ_VERSION "0"
#endif

namespace {

const char kUsage[] =
    "usage: VEQWAIT [options] task event [event...]\n"
    "       VEQWAIT task event seconds\n"
    "Waits until an event is pending for the task, and consumes it.\n"
    "  -t, --timeout SECONDS   wait at most this long (0: check once)\n"
    "  --all                   wait until every event is pending, and consume them together\n"
    "  --peek                  return when it is pending, consuming nothing\n"
    "  --max-age SECONDS       take only a post made within this many seconds\n"
    "  --max-deliveries N      with a command: after N failed runs, consume the post anyway\n"
    "  --help, --version\n"
    "With several events, the one taken is printed as event=NAME.\n"
    "With -- command [args...], the post is held while the command runs, and consumed\n"
    "only if it exits 0; otherwise it is pending again, and VEQWAIT exits as the command did.\n";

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

// Whether argv[*at] is the option name, given as "NAME VALUE" or "NAME=VALUE" (only "NAME
// VALUE" for a short one); *value then points to its value ("" when missing), and *at is past it.
bool option(int argc, char* argv[], int* at, const char* name, const char** value) {
  const char* a = argv[*at];
  size_t len = strlen(name);
  if (strncmp(a, name, len) != 0) return false;
  if (a[len] == '=' && name[1] == '-') {
    *value = a + len + 1;
    *at += 1;
    return true;
  }
  if (a[len] != '\0') return false;
  *value = *at + 1 < argc ? argv[*at + 1] : "";
  *at += 2;
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  char task[13];
  char names[VEQ_MAX_EVENTS][13];
  const char* events[VEQ_MAX_EVENTS];
  uint32_t timeout = VEQ_WAIT_FOREVER;
  uint32_t max_age = 0;
  uint32_t flags = 0;
  uint32_t taken = 0;
  uint32_t max_deliveries = 0;  // 0: without limit
  uint32_t deliveries = 0;
  int32_t hold = -1;
  char** command = nullptr;  // after --
  APIRET rc;
  char msg[32];

  static const struct {
    int32_t code;
    const char* text;
  } words[] = {
      {-53, "VEQ Not Active."},     {-54, "Error Testing for VEQ."}, {-55, "Error Transacting with VEQ."},
      {-56, "Error Closing Pipe."}, {-57, "Error Opening Pipe."},    {-73, "VEQ Stopping."},
      {-75, "Wait Timed Out."},
  };

  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("VEQWAIT %s\n", VEQ_VERSION);
    return 0;
  }

  // Options come before the names, each only as its exact word: any other first word is
  // the task, as it always was.
  int at = 1;
  bool timed = false;  // -t given: every name after the task is an event
  for (const char* value; at < argc;) {
    if (option(argc, argv, &at, "--max-age", &value)) {
      // Whole seconds, from 1 to ten years.
      if (!whole(value, VEQ_MAX_AGE_LIMIT, &max_age) || max_age < 1) {
        fputs("Invalid Max Age.", stdout);
        return -64;
      }
    } else if (option(argc, argv, &at, "-t", &value) || option(argc, argv, &at, "--timeout", &value)) {
      // Whole seconds, at most 4294967: in milliseconds that still fits below the value
      // that means "without limit".
      if (!whole(value, 4294967, &timeout)) {
        fputs("Invalid Wait Time.", stdout);
        return -62;
      }
      timeout *= 1000;
      timed = true;
    } else if (option(argc, argv, &at, "--max-deliveries", &value)) {
      // The service tells a hold's deliveries up to 255.
      if (!whole(value, 255, &max_deliveries) || max_deliveries < 1) {
        fputs("Invalid Max Deliveries.", stdout);
        return -67;
      }
    } else if (strcmp(argv[at], "--all") == 0) {
      flags |= VEQ_WAIT_ALL;
      ++at;
    } else if (strcmp(argv[at], "--peek") == 0) {
      flags |= VEQ_WAIT_PEEK;
      ++at;
    } else {
      break;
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
  // The old form: a third word of digits is the time to wait, and later words are ignored.
  int count = n - 1;
  if (!timed && command == nullptr && (flags & VEQ_WAIT_ALL) == 0 && n > 2 && a[2][0] >= '0' && a[2][0] <= '9') {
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

  if (command != nullptr) {
    rc = VEQHoldEvents(task, events, static_cast<uint32_t>(count), timeout, flags, max_age, &taken, &deliveries, &hold);
    if (rc == 0) {
      for (int i = 0; i < count; ++i)
        if ((taken & 1u << i) != 0 && count > 1) printf("event=%s\n", events[i]);
      fflush(stdout);
      // The command's own terminal signals are its own: this waits to hear how it ended.
      struct sigaction ignore = {}, old_int = {}, old_quit = {};
      ignore.sa_handler = SIG_IGN;
      sigaction(SIGINT, &ignore, &old_int);
      sigaction(SIGQUIT, &ignore, &old_quit);
      posix_spawnattr_t attr;
      sigset_t defaults;
      sigemptyset(&defaults);
      sigaddset(&defaults, SIGINT);
      sigaddset(&defaults, SIGQUIT);
      posix_spawnattr_init(&attr);
      posix_spawnattr_setsigdefault(&attr, &defaults);
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
      pid_t pid;
      int err = posix_spawnp(&pid, command[0], nullptr, &attr, command, environ);
      posix_spawnattr_destroy(&attr);
      int status = 0, code;
      const char* failed = nullptr;
      if (err != 0) {
        // As a shell says it: not found 127, found but not to be run 126.
        code = err == ENOENT ? 127 : 126;
        failed = err == ENOENT ? "Command Not Found." : "Command Not Executable.";
      } else {
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1;
        if (code != 0) failed = "Command Failed.";
      }
      sigaction(SIGINT, &old_int, nullptr);
      sigaction(SIGQUIT, &old_quit, nullptr);
      bool give_up = failed != nullptr && max_deliveries != 0 && deliveries >= max_deliveries;
      rc = VEQEndHold(hold, failed == nullptr ? VEQ_HOLD_DONE : give_up ? VEQ_HOLD_GIVE_UP : VEQ_HOLD_RELEASE);
      if (failed != nullptr) {
        // The command's status is the tool's: a loop around it runs the job again.
        printf("%s\n%sVEQWait RC: %d\n", failed, give_up ? "Post Given Up.\n" : "", code);
        return code;
      }
      taken = 0;  // told already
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
      if (w.code == static_cast<int32_t>(rc)) text = w.text;
    memcpy(msg, text, strlen(text) + 1);
    printf("%s\n", msg);
  }
  for (int i = 0; i < count; ++i)
    if ((taken & 1u << i) != 0) printf("event=%s\n", events[i]);
  printf("VEQWait RC: %ld\n", static_cast<long>(static_cast<int32_t>(rc)));
  // The shell sees the low 8 bits; a failure whose low 8 bits are zero must not read as 0.
  return rc != 0 && (rc & 0xFF) == 0 ? 1 : static_cast<int>(rc);
}
