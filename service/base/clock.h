// The two clocks of the service: UTC for the stamps of entries, monotonic for deadlines.
#pragma once

#include <string>

namespace veq {

// The current UTC time as ISO 8601 with milliseconds, e.g. 2026-12-22T00:44:50.123Z.
std::string utc_timestamp();
std::string utc_timestamp(long long unix_ms);
long long unix_ms_now();
// Milliseconds of the monotonic clock, for deadlines.
long long monotonic_ms();
// Nanoseconds of the monotonic clock (no system call: the vDSO), for how long a wait took.
long long monotonic_ns();

}  // namespace veq
