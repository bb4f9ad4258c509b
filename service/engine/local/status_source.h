// A status's listing of events and tasks from the store, with a delta laid over it (the
// changes a stopped service's store lacks, as the log's tail holds them), streamed.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/change.h"
#include "engine/engine.h"
#include "engine/local/store.h"

namespace veq {

class LocalStatus : public StatusSource {
 public:
  // Reads from store, a connection of its own, inside one read transaction that it begins.
  static std::unique_ptr<LocalStatus> open(std::unique_ptr<Store> store, Delta delta, const StatusFilter& filter,
                                           std::string* err);

  int fill(std::string& out, size_t budget, std::string* err) override;

 private:
  LocalStatus(std::unique_ptr<Store> store, Delta delta, const StatusFilter& filter);
  // Each appends at most one item and says whether its phase goes on.
  int next_event(std::string& out, std::string* err);
  int next_task(std::string& out, std::string* err);
  int next_pending(std::string& out, std::string* err);
  // A pending event's line, and its deliveries by holds when there were some.
  int pending_line(std::string& out, const std::string& event, std::string* err);
  bool delivered_ = false;  // holds delivered something to the current task
  int next_consumed(std::string& out, std::string* err);

  enum Phase { kEvents, kTasks, kStorePending, kDeltaPending, kConsumed, kDone };

  std::unique_ptr<Store> store_;
  Delta delta_;
  StatusFilter filter_;
  Phase phase_ = kEvents;
  Store::Cursor cursor_, pending_cursor_, consumed_cursor_;
  int store_row_ = -2;  // the cursor's current row: 1 held, 0 at its end, -2 not read yet
  // The delta's names in order (with a filter, only its one), and the next of each.
  std::vector<const Delta::ByName<Delta::Event>::value_type*> delta_events_;
  std::vector<const Delta::ByName<Delta::Task>::value_type*> delta_tasks_;
  size_t delta_event_ = 0, delta_task_ = 0;
  // The current task: its name and its last reset of all events, in the store and after.
  std::string task_;
  int64_t task_reset_ = 0, merged_reset_ = 0;
  std::vector<std::pair<int64_t, std::string>> posted_in_delta_;  // by number
  size_t delta_pending_ = 0;
  // The current task's consumes: the store's row (as store_row_), the delta's in order.
  int consumed_row_ = -2;
  std::vector<std::pair<std::string, Consumed>> delta_consumed_;
  size_t delta_consumed_at_ = 0;
};

}  // namespace veq
