#include "loop/upkeep.h"

#include "base/clock.h"

namespace veq {

// A few events at a time, so that a store of many costs the loop no long pause; a whole
// walk each hour.
bool Upkeep::walk(long long now, std::vector<std::string>* idle, std::string* err) {
  constexpr size_t kStep = 256;
  constexpr long long kStepMs = 1000, kWalkMs = 3600 * 1000;
  long long before = unix_ms_now() - static_cast<long long>(retain_days_) * 24 * 3600 * 1000;
  if (!engine_.idle_events(before, &retain_after_, kStep, idle, err)) {
    retain_at_ms_ = now + kWalkMs;
    return false;
  }
  retain_at_ms_ = now + (retain_after_ ? kStepMs : kWalkMs);
  return true;
}

}  // namespace veq
