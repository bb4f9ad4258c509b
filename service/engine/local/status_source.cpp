#include "engine/local/status_source.h"

#include <algorithm>

#include "base/status_lines.h"

namespace veq {

std::unique_ptr<LocalStatus> LocalStatus::open(std::unique_ptr<Store> store, Delta delta, const StatusFilter& filter,
                                               std::string* err) {
  // The snapshot has to come before the first query: fill() may run again after another connection
  // has committed, and those rows must not mix with the earlier ones.
  if (!store->begin_read(err)) return nullptr;
  std::unique_ptr<LocalStatus> s(new LocalStatus(std::move(store), std::move(delta), filter));
  const std::string* only = s->filter_.event ? &*s->filter_.event : nullptr;
  if (!s->store_->events(only, &s->cursor_, err)) return nullptr;
  return s;
}

// The lists hold pointers into delta_, so they are taken from the member after the move, not from
// the parameter, and delta_ must not change afterwards.
LocalStatus::LocalStatus(std::unique_ptr<Store> store, Delta delta, const StatusFilter& filter)
    : store_(std::move(store)), delta_(std::move(delta)), filter_(filter) {
  // With a filter, the one name, if the delta has it.
  delta_events_ = delta_.events();
  delta_tasks_ = delta_.tasks();
  if (filter_.event) std::erase_if(delta_events_, [&](const auto* kv) { return kv->first != *filter_.event; });
  if (filter_.task) std::erase_if(delta_tasks_, [&](const auto* kv) { return kv->first != *filter_.task; });
  // Events that the delta leaves posted, after the filter has cut the list. Every task walks this
  // same list, sorted by number to give the order of the last posts.
  for (const auto* kv : delta_events_)
    if (kv->second.posts > 0 && kv->second.posted == 1) posted_in_delta_.emplace_back(kv->second.seq, kv->first);
  std::sort(posted_in_delta_.begin(), posted_in_delta_.end());
}

// Returns 1 when the budget is spent before the end, 0 at the end, -1 with *err. The budget is
// tested between steps only, so output can run past it: with 100 allowed and 90 added, one more
// step still runs.
int LocalStatus::fill(std::string& out, size_t budget, std::string* err) {
  size_t start = out.size();
  while (out.size() - start < budget) {
    int r = 0;
    switch (phase_) {
      case kEvents: r = next_event(out, err); break;
      case kTasks: r = next_task(out, err); break;
      case kStorePending:
      case kDeltaPending: r = next_pending(out, err); break;
      case kConsumed: r = next_consumed(out, err); break;
      case kDone: return 0;
    }
    if (r < 0) return -1;
  }
  return phase_ == kDone ? 0 : 1;
}

// Events: the store's and the delta's, both in the order of their names, merged.
int LocalStatus::next_event(std::string& out, std::string* err) {
  // Once at 0 the cursor is not stepped again: SQLite would start the finished statement over and
  // the rows would be listed twice.
  if (store_row_ == -2 && (store_row_ = cursor_.next(err)) < 0) return -1;
  bool have_delta = delta_event_ < delta_events_.size();
  if (store_row_ == 0 && !have_delta) {
    const std::string* only = filter_.task ? &*filter_.task : nullptr;
    if (!store_->tasks(only, &cursor_, err)) return -1;
    store_row_ = -2;
    phase_ = kTasks;
    return 1;
  }
  std::string name = store_row_ == 1 ? cursor_.name(0) : std::string();
  // Negative takes the store's row alone, 0 joins both as one event, positive takes the delta's
  // alone. With the store at "b" and the delta at "a", "a" is handled now and "b" stays held for
  // the next call.
  int order = store_row_ == 0 ? 1 : !have_delta ? -1 : name.compare(delta_events_[delta_event_]->first);
  EventState base;
  if (order <= 0) {
    base = {name,
            cursor_.number(1) != 0,
            cursor_.number(2),
            cursor_.number(3),
            cursor_.number(4),
            cursor_.number(5),
            cursor_.number(6)};
    store_row_ = -2;
  } else {
    base.name = delta_events_[delta_event_]->first;
  }
  const Delta::Event* d = nullptr;
  if (order >= 0) d = &delta_events_[delta_event_++]->second;
  EventState e = merge(base, d);
  if (e.posts > 0)
    status_line::event(out, e.name, e.posted, e.posts, e.last_post_ms, {e.seq, e.last_pid, e.last_uid, {}});
  return 1;
}

// Tasks: the store's and the delta's, merged by name; each then lists its pending events.
int LocalStatus::next_task(std::string& out, std::string* err) {
  if (store_row_ == -2 && (store_row_ = cursor_.next(err)) < 0) return -1;
  bool have_delta = delta_task_ < delta_tasks_.size();
  if (store_row_ == 0 && !have_delta) {
    phase_ = kDone;
    return 0;
  }
  std::string name = store_row_ == 1 ? cursor_.name(0) : std::string();
  int order = store_row_ == 0 ? 1 : !have_delta ? -1 : name.compare(delta_tasks_[delta_task_]->first);
  task_reset_ = 0;
  if (order <= 0) {
    task_ = name;
    task_reset_ = cursor_.number(1);
    store_row_ = -2;
  } else {
    task_ = delta_tasks_[delta_task_]->first;
  }
  int64_t later = 0;
  if (order >= 0) later = delta_tasks_[delta_task_++]->second.reset_seq;
  merged_reset_ = merge_reset(task_reset_, later);
  status_line::task(out, task_);
  // Asked once for the whole task, so that pending_line() can skip its lookup for each event when
  // no deliveries are recorded.
  if (!store_->any_deliveries(task_, &delivered_, err)) return -1;
  if (const Delta::Task* t = delta_.task(task_))
    for (const auto& [event, h] : t->held) delivered_ = delivered_ || h.count > 0;
  const std::string* only = filter_.event ? &*filter_.event : nullptr;
  if (!store_->pending_of(task_, task_reset_, only, &pending_cursor_, err)) return -1;
  delta_pending_ = 0;
  phase_ = kStorePending;
  return 1;
}

// A task's pending events in the order of their last post: the store's first (the delta's
// changes are later), less those the delta posted again, which come after, with its own.
int LocalStatus::next_pending(std::string& out, std::string* err) {
  if (phase_ == kStorePending) {
    int r = pending_cursor_.next(err);
    if (r < 0) return -1;
    if (r == 0) {
      phase_ = kDeltaPending;
      return 1;
    }
    std::string event = pending_cursor_.name(0);
    const Delta::Event* d = delta_.event(event);
    // An event posted at 5 in the store and again at 12 in the delta is passed over here, and
    // considered at 12 if the delta leaves it posted.
    if (d != nullptr && d->posts > 0) return 1;
    EventState base{event, true, 0, 0, pending_cursor_.number(1)};
    // The store's query has applied its own resets; the delta's come on top.
    if (pending(merge(base, d), merged_reset_, delta_.pair(task_, event))) return pending_line(out, event, err);
    return 1;
  }
  if (delta_pending_ >= posted_in_delta_.size()) {
    // Then its consumes: the store's and the delta's, by name.
    const std::string* only = filter_.event ? &*filter_.event : nullptr;
    if (!store_->consumed_of(task_, only, &consumed_cursor_, err)) return -1;
    consumed_row_ = -2;
    // Cleared even when the delta lacks this task, or the previous task's consumes would be listed
    // again.
    delta_consumed_.clear();
    delta_consumed_at_ = 0;
    if (const Delta::Task* t = delta_.task(task_))
      for (const auto& [event, c] : t->consumed)
        if (!only || *only == event) delta_consumed_.emplace_back(event, c);
    phase_ = kConsumed;
    return 1;
  }
  const auto& [seq, event] = posted_in_delta_[delta_pending_++];
  EventState e;
  e.posted = true;
  e.seq = seq;
  // Whatever the store holds of this task is older than the post.
  if (pending(e, merged_reset_, delta_.pair(task_, event))) return pending_line(out, event, err);
  return 1;
}

int LocalStatus::pending_line(std::string& out, const std::string& event, std::string* err) {
  status_line::pending(out, event);
  if (!delivered_) return 1;
  int64_t count = 0, seq = 0;
  if (!store_->deliveries(task_, event, &count, &seq, err)) return -1;
  if (int64_t n = deliveries_over(count, seq, delta_, task_, event); n > 0) status_line::delivered(out, event, n);
  // A retry delay follows a failed run, a delivery: only a task with deliveries has one.
  int64_t until = 0;
  if (!store_->retry(task_, event, &until, &seq, err)) return -1;
  if (int64_t u = retry_over(until, seq, delta_, task_, event); u > 0) status_line::retry(out, event, u);
  return 1;
}

// A task's last consume of each event: the delta's is the later where both have one.
int LocalStatus::next_consumed(std::string& out, std::string* err) {
  if (consumed_row_ == -2 && (consumed_row_ = consumed_cursor_.next(err)) < 0) return -1;
  bool have_delta = delta_consumed_at_ < delta_consumed_.size();
  if (consumed_row_ == 0 && !have_delta) {
    // cursor_ still stands where next_task() left it, because pending events and consumes are read
    // through cursors of their own.
    phase_ = kTasks;
    return 1;
  }
  std::string name = consumed_row_ == 1 ? consumed_cursor_.name(0) : std::string();
  int order = consumed_row_ == 0 ? 1 : !have_delta ? -1 : name.compare(delta_consumed_[delta_consumed_at_].first);
  Consumed c;
  if (order <= 0) {
    c = {consumed_cursor_.number(1), consumed_cursor_.number(2), consumed_cursor_.number(3),
         consumed_cursor_.number(4)};
    consumed_row_ = -2;
  }
  // At order 0 both blocks run and this one overwrites the store's values, giving one line while
  // both sides move on.
  if (order >= 0) {
    name = delta_consumed_[delta_consumed_at_].first;
    c = delta_consumed_[delta_consumed_at_++].second;
  }
  // The store's, of an event forgotten since, is forgotten with it.
  if (const Delta::Event* d = delta_.event(name); d != nullptr && d->forgot > c.seq) return 1;
  status_line::consumed(out, name, c.at_ms, {c.seq, c.pid, c.uid, {}});
  return 1;
}

}  // namespace veq
