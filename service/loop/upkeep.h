// The service's upkeep of its own, between the turns' requests: the walk through the events
// for those kept too long (--retain), a few at a time, whose forgets the loop commits in a
// group of their own.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace veq {

class Upkeep {
 public:
  // retain_days: events neither posted nor consumed for this many days, and waited on by no
  // one, are forgotten (0: none is).
  Upkeep(Engine& engine, int retain_days) : engine_(engine), retain_days_(retain_days) {}

  // The next time (monotonic) a step is due; -1 when none ever is.
  long long next_due() const { return retain_days_ > 0 ? retain_at_ms_ : -1; }
  // Takes the step due at now_ms, if one is: the events it finds idle that kept(event) does
  // not keep (waited on, held) are forgotten in the next group. report: what went wrong.
  template <typename Kept, typename Report>
  void step(long long now_ms, Kept&& kept, Report&& report) {
    if (retain_days_ <= 0 || now_ms < retain_at_ms_) return;
    std::vector<std::string> idle;
    std::string err;
    if (!walk(now_ms, &idle, &err)) {
      report("the events kept too long could not be looked for: " + err);
      return;
    }
    for (std::string& e : idle)
      if (!kept(e)) to_forget_.push_back(std::move(e));
  }
  bool has_forgets() const { return !to_forget_.empty(); }
  std::vector<std::string> take_forgets() {
    std::vector<std::string> out;
    out.swap(to_forget_);
    return out;
  }

 private:
  // One step of the walk: the idle events of a few, into *idle.
  bool walk(long long now_ms, std::vector<std::string>* idle, std::string* err);

  Engine& engine_;
  const int retain_days_;
  // When the walk's next step is due (monotonic), and where it goes on.
  long long retain_at_ms_ = 0;
  std::optional<std::string> retain_after_;
  std::vector<std::string> to_forget_;  // in the next group
};

}  // namespace veq
