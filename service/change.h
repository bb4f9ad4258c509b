// One change to events and tasks, as a request carried out makes it and as its log entry
// records it: what the store folds in, and what a start replays from the log.
#pragma once

#include <cstdint>
#include <string>

namespace veq {

struct Change {
  enum Kind : uint8_t {
    kSignal,      // first: the event; at_ms: when
    kResetEvent,  // first: the event, cleared for every task
    kResetTask,   // first: the task, which clears every event pending for it
    kResetPair,   // first: the task, second: the event, cleared for that task
  };
  Kind kind;
  std::string first, second;
  int64_t at_ms = 0;
};

}  // namespace veq
