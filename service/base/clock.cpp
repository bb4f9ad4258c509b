#include "base/clock.h"

#include <stdio.h>
#include <time.h>

#include <algorithm>

namespace veq {

long long unix_ms_now() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

long long monotonic_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

long long monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::string utc_timestamp(long long unix_ms) {
  // Breaking down and printing the date costs more than the rest of a group's entries: the
  // part up to the second is kept from the last call on this thread.
  thread_local struct {
    bool valid = false;
    time_t secs = 0;
    char text[64];
    int len = 0;  // up to and with the '.'
  } last;
  time_t secs = static_cast<time_t>(unix_ms / 1000);
  if (!last.valid || last.secs != secs) {
    tm t;
    gmtime_r(&secs, &t);
    int n = snprintf(last.text, sizeof last.text - 5, "%04d-%02d-%02dT%02d:%02d:%02d.", t.tm_year + 1900, t.tm_mon + 1,
                     t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    last.len = std::clamp(n, 0, static_cast<int>(sizeof last.text) - 6);
    last.secs = secs;
    last.valid = true;
  }
  int ms = static_cast<int>((unix_ms % 1000 + 1000) % 1000);
  std::string out(last.text, static_cast<size_t>(last.len));
  out += static_cast<char>('0' + ms / 100);
  out += static_cast<char>('0' + ms / 10 % 10);
  out += static_cast<char>('0' + ms % 10);
  out += 'Z';
  return out;
}

std::string utc_timestamp() {
  return utc_timestamp(unix_ms_now());
}

}  // namespace veq
