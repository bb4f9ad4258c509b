// VEQWAIT [--max-age SECONDS] task event [seconds]: waits until the event is pending for the
// task, and consumes it.

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "VEQDLL.h"

int main(int argc, char* argv[]) {
  char task[13];
  char event[13];
  uint32_t timeout = VEQ_WAIT_FOREVER;
  uint32_t max_age = 0;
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

  // --max-age SECONDS (or --max-age=SECONDS) before the names: only a post made within
  // that many seconds is taken. Any other first word is the task, as always.
  int at = 1;
  if (argc > 1 && strncmp(argv[1], "--max-age", 9) == 0 && (argv[1][9] == '\0' || argv[1][9] == '=')) {
    const char* s = argv[1][9] == '=' ? argv[1] + 10 : (argc > 2 ? argv[2] : "");
    at = argv[1][9] == '=' ? 2 : 3;
    // Whole seconds, from 1 to ten years.
    uint32_t secs = 0;
    bool ok = *s != '\0';
    for (; ok && *s != '\0'; ++s) {
      ok = *s >= '0' && *s <= '9' && secs <= VEQ_MAX_AGE_LIMIT / 10;
      secs = secs * 10 + static_cast<uint32_t>(*s - '0');
    }
    if (!ok || secs < 1 || secs > VEQ_MAX_AGE_LIMIT) {
      fputs("Invalid Max Age.", stdout);
      return -64;
    }
    max_age = secs;
  }
  int n = argc - at;  // the task, the event and the seconds
  char** a = argv + at;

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
  if (strlen(a[1]) > 12) {
    fputs("Event Name Too Long.", stdout);
    return -52;
  }
  if (n > 2) {
    // Whole seconds, at most 4294967: in milliseconds that still fits below the value
    // that means "without limit".
    const char* s = a[2];
    uint32_t secs = 0;
    if (*s == '\0') {
      fputs("Invalid Wait Time.", stdout);
      return -62;
    }
    for (; *s != '\0'; ++s) {
      if (*s < '0' || *s > '9' || secs > 429496 || (secs == 429496 && *s > '7')) {
        fputs("Invalid Wait Time.", stdout);
        return -62;
      }
      secs = secs * 10 + static_cast<uint32_t>(*s - '0');
    }
    timeout = secs * 1000;
  }

  memcpy(task, a[0], strlen(a[0]) + 1);
  memcpy(event, a[1], strlen(a[1]) + 1);

  rc = max_age != 0 ? VEQWaitEventFresh(task, event, timeout, 0, max_age) : VEQWaitEvent(task, event, timeout, 0);

  if (rc != 0) {
    const char* text = "Unexpected Error.";
    for (const auto& w : words)
      if (w.code == static_cast<int32_t>(rc)) text = w.text;
    memcpy(msg, text, strlen(text) + 1);
    printf("%s\n", msg);
  }
  printf("VEQWait RC: %ld\n", static_cast<long>(static_cast<int32_t>(rc)));
  // The shell sees the low 8 bits; a failure whose low 8 bits are zero must not read as 0.
  return rc != 0 && (rc & 0xFF) == 0 ? 1 : static_cast<int>(rc);
}
