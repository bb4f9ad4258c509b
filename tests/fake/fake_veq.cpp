// A recording stand-in for libVEQ.so.1, with the same soname, put first by LD_LIBRARY_PATH.
// Built a second time without VEQSignalEvent (VEQ_FAKE_WITHOUT_SIGNAL): a library that
// lacks a tool's function.
// Each call appends one line to $VEQ_FAKE_LOG naming the function and its arguments (each
// name as its bytes up to the NUL, in brackets) and returns $VEQ_FAKE_RC (default 0).

#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "VEQDLL.h"

namespace {

void record(const char* line) {
  const char* path = getenv("VEQ_FAKE_LOG");
  if (path == nullptr) return;
  FILE* f = fopen(path, "a");
  if (f == nullptr) return;
  fputs(line, f);
  fputc('\n', f);
  fclose(f);
}

APIRET chosen_code() {
  const char* rc = getenv("VEQ_FAKE_RC");
  return rc == nullptr ? 0 : static_cast<APIRET>(strtoll(rc, nullptr, 10));
}

// A wait on several events: its line, and what it takes (every event with VEQ_WAIT_ALL,
// else the last one named).
APIRET record_events(const char* fn, const char* task, const char* const* events, uint32_t count, uint32_t timeout_ms,
                     uint32_t flags, uint32_t max_age_s, uint32_t* taken) {
  char line[256];
  int n = snprintf(line, sizeof line, "%s [%s]", fn, task);
  for (uint32_t i = 0; i < count && n < 200; ++i)
    n += snprintf(line + n, sizeof line - static_cast<size_t>(n), " [%s]", events[i]);
  snprintf(line + n, sizeof line - static_cast<size_t>(n), " %u %u %u", timeout_ms, flags, max_age_s);
  record(line);
  APIRET rc = chosen_code();
  if (taken != nullptr) *taken = rc != 0 ? 0 : (flags & VEQ_WAIT_ALL) != 0 ? (1u << count) - 1 : 1u << (count - 1);
  return rc;
}

}  // namespace

extern "C" APIRET VEQResetEvent(int16_t action, const char* first, const char* second, uint32_t reserved) {
  char line[128];
  snprintf(line, sizeof line, "VEQResetEvent %d [%s] [%s] %u", action, first, second, reserved);
  record(line);
  return chosen_code();
}

#ifndef VEQ_FAKE_WITHOUT_SIGNAL
extern "C" APIRET VEQSignalEvent(const char* event, uint32_t reserved) {
  char line[64];
  snprintf(line, sizeof line, "VEQSignalEvent [%s] %u", event, reserved);
  record(line);
  return chosen_code();
}
#endif

extern "C" APIRET VEQAddToLog(const char* text) {
  char line[160];
  snprintf(line, sizeof line, "VEQAddToLog [%s]", text);
  record(line);
  return chosen_code();
}

extern "C" APIRET VEQHalt(void) {
  record("VEQHalt");
  return chosen_code();
}

extern "C" APIRET VEQWaitEvent(const char* task, const char* event, uint32_t timeout_ms, uint32_t flags) {
  char line[96];
  snprintf(line, sizeof line, "VEQWaitEvent [%s] [%s] %u %u", task, event, timeout_ms, flags);
  record(line);
  return chosen_code();
}

extern "C" APIRET VEQWaitEvents(const char* task, const char* const* events, uint32_t count, uint32_t timeout_ms,
                                uint32_t flags, uint32_t max_age_s, uint32_t* taken) {
  return record_events("VEQWaitEvents", task, events, count, timeout_ms, flags, max_age_s, taken);
}

// The hold's descriptor is a number of no meaning.
extern "C" APIRET VEQHoldEvents(const char* task, const char* const* events, uint32_t count, uint32_t timeout_ms,
                                uint32_t flags, uint32_t max_age_s, uint32_t* taken, uint32_t* deliveries,
                                int32_t* hold) {
  *deliveries = 3;
  *hold = 99;
  return record_events("VEQHoldEvents", task, events, count, timeout_ms, flags, max_age_s, taken);
}

extern "C" APIRET VEQEndHold(int32_t hold, uint32_t outcome) {
  char line[64];
  snprintf(line, sizeof line, "VEQEndHold %d %u", hold, outcome);
  record(line);
  return 0;
}

// A keeper's calls: the hold's info is 3 deliveries of a post made at 2027-01-02T03:04:05.006Z;
// a beat finds the hold still the holder's.
extern "C" APIRET VEQHoldEventsInfo(const char* task, const char* const* events, uint32_t count, uint32_t timeout_ms,
                                    uint32_t flags, uint32_t max_age_s, uint32_t* taken, VEQHoldInfo* info,
                                    int32_t* hold) {
  *info = {3, 0, 1798859045006};
  *hold = 99;
  return record_events("VEQHoldEventsInfo", task, events, count, timeout_ms, flags, max_age_s, taken);
}

extern "C" APIRET VEQHoldBeat(int32_t, uint32_t, uint32_t wait_ms) {
  struct timespec ts = {static_cast<time_t>(wait_ms / 1000), static_cast<long>(wait_ms % 1000) * 1000000};
  nanosleep(&ts, nullptr);  // as the real call waits; a signal ends it early
  return 0;
}

// The word's descriptor: a pipe that never becomes readable, as a hold's that stays.
extern "C" APIRET VEQHoldFd(int32_t, int* fd) {
  static int quiet[2] = {-1, -1};
  if (quiet[0] < 0 && pipe(quiet) != 0) return static_cast<APIRET>(-55);
  *fd = quiet[0];
  return 0;
}

extern "C" APIRET VEQEndHoldWith(int32_t hold, uint32_t outcome, uint32_t retry_ms, uint32_t retry_max_ms,
                                 const char* dead_letter) {
  char line[96];
  snprintf(line, sizeof line, "VEQEndHoldWith %d %u %u %u [%s]", hold, outcome, retry_ms, retry_max_ms,
           dead_letter != nullptr ? dead_letter : "-");
  record(line);
  return 0;
}

extern "C" APIRET VEQWaitEventFresh(const char* task, const char* event, uint32_t timeout_ms, uint32_t flags,
                                    uint32_t max_age_s) {
  char line[112];
  snprintf(line, sizeof line, "VEQWaitEventFresh [%s] [%s] %u %u %u", task, event, timeout_ms, flags, max_age_s);
  record(line);
  return chosen_code();
}
