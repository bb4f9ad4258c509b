/*
 * Keeps the net effect of a run of changes, by event and by task, and lays it over a state held
 * elsewhere. apply takes the changes in the order of their numbers, since each case counts itself
 * later than what is already there; the same numbers then decide whether a post outlives a reset.
 * merge and pending_over combine the result with the state's own values, and held and retry give
 * what the header's inline functions need to do the same. Once the state has taken in the changes
 * up to some number, forget_through drops what is no longer needed.
 */
#include "base/change.h"

#include <algorithm>

namespace veq {

namespace {

// Sorts pointers to the map's own entries, so no entry is copied.
template <class Map>
std::vector<const typename Map::value_type*> by_name(const Map& m) {
  std::vector<const typename Map::value_type*> out;
  out.reserve(m.size());
  for (const auto& kv : m) out.push_back(&kv);
  std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->first < b->first; });
  return out;
}

}  // namespace

void Delta::apply(const Change& c) {
  switch (c.kind) {
    case Change::kSignal: {
      Event& e = events_[c.first];
      ++e.posts;
      e.last_ms = c.at_ms;
      e.seq = c.seq;
      e.pid = c.peer.pid;
      e.uid = c.peer.uid;
      e.posted = 1;
      e.touched = c.seq;
      break;
    }
    case Change::kResetEvent: {
      Event& e = events_[c.first];
      // The count and the number of the last post stay: after three posts and a reset, merge still
      // adds three posts but shows the event as not posted.
      e.posted = 0;
      e.reset = e.touched = c.seq;
      // Tasks' resets and consumes of the event can stay, as a later post has a greater number
      // than they do.
      for (auto& [name, t] : tasks_) t.held.erase(c.first), t.retries.erase(c.first);
      break;
    }
    case Change::kResetTask: {
      Task& t = tasks_[c.first];
      t.reset_seq = c.seq;
      t.pairs.clear();  // older than the reset of all, so of no more weight
      t.held.clear();
      t.retries.clear();
      t.touched = c.seq;
      break;
    }
    case Change::kResetPair: {
      Task& t = tasks_[c.first];
      // Resets only move forwards: one that ends a hold clears no more than the post held.
      int64_t& pair = t.pairs[c.second];
      // If post 5 is held, post 8 arrives during the job and the consume is change 9 with through
      // 5, the pair moves to 5 and post 8 stays pending; moving it to 9 would lose that post.
      pair = std::max(pair, c.through != 0 ? c.through : c.seq);
      // A plain reset leaves the last consume as it was.
      if (c.consume) t.consumed[c.second] = {c.at_ms, c.seq, c.peer.pid, c.peer.uid};
      // Uses this change's own number even when through is set, so deliveries are counted anew
      // from here.
      t.held[c.second] = {0, 0, c.seq, {}};
      t.retries.erase(c.second);
      t.touched = c.seq;
      break;
    }
    case Change::kRetry: {
      Task& t = tasks_[c.first];
      t.retries[c.second] = {c.at_ms, c.seq};
      t.touched = c.seq;
      break;
    }
    case Change::kHold: {
      Task& t = tasks_[c.first];
      Held& h = t.held[c.second];
      ++h.count;
      h.seq = c.seq;
      h.each.push_back(c.seq);
      t.touched = c.seq;
      break;
    }
    case Change::kForget: {
      Event& e = events_[c.first];
      // Drops the run's own posts too. A post after this starts again at 1, and since forgot stays
      // set, merge does not add it to the old count.
      e = Event{};
      e.posted = 0;
      e.forgot = e.touched = c.seq;
      // What the run said of it before is forgotten with it (a rare change: a walk of the tasks).
      for (auto& [name, t] : tasks_) {
        t.pairs.erase(c.first);
        t.consumed.erase(c.first);
        t.held.erase(c.first);
        t.retries.erase(c.first);
      }
      break;
    }
  }
}

void Delta::clear() {
  events_.clear();
  tasks_.clear();
}

void Delta::forget_through(int64_t seq) {
  // An entry changed later is kept whole: with holds 4 and 9 and seq 6, the task stays with a
  // count of 2, but each is cut down to 9, and deliveries_over goes by each.
  std::erase_if(events_, [&](const auto& kv) { return kv.second.touched <= seq; });
  std::erase_if(tasks_, [&](const auto& kv) { return kv.second.touched <= seq; });
  // The holds the state beneath now counts need not be kept one by one.
  for (auto& [name, t] : tasks_)
    for (auto& [event, h] : t.held) std::erase_if(h.each, [&](int64_t at) { return at <= seq; });
}

std::vector<const Delta::ByName<Delta::Event>::value_type*> Delta::events() const {
  return by_name(events_);
}

std::vector<const Delta::ByName<Delta::Task>::value_type*> Delta::tasks() const {
  return by_name(tasks_);
}

const Delta::Event* Delta::event(std::string_view name) const {
  auto it = events_.find(name);
  return it == events_.end() ? nullptr : &it->second;
}

const Delta::Task* Delta::task(std::string_view name) const {
  auto it = tasks_.find(name);
  return it == tasks_.end() ? nullptr : &it->second;
}

int64_t Delta::pair(std::string_view task, std::string_view event) const {
  const Task* t = this->task(task);
  // 0 is below any real change number, so it gives way to whatever reset the state holds.
  if (t == nullptr) return 0;
  auto it = t->pairs.find(event);
  return it == t->pairs.end() ? 0 : it->second;
}

Delta::Retry Delta::retry(std::string_view task, std::string_view event, int64_t* cleared) const {
  Retry r;
  *cleared = pair(task, event);
  if (const Task* t = this->task(task)) {
    // With no retry in this run r.seq stays 0, which tells retry_over to fall back on the state's
    // own.
    if (auto it = t->retries.find(event); it != t->retries.end()) r = it->second;
    *cleared = std::max(*cleared, t->reset_seq);
  }
  // Resets for every task and forgets are recorded on the event alone, so they must count here
  // even when the run has no entry for the task.
  if (const Event* e = this->event(event)) *cleared = std::max({*cleared, e->reset, e->forgot});
  return r;
}

Delta::Held Delta::held(std::string_view task, std::string_view event) const {
  Held h;
  if (const Task* t = this->task(task)) {
    if (auto it = t->held.find(event); it != t->held.end()) h = it->second;
    h.cleared = std::max(h.cleared, t->reset_seq);
  }
  // If the state counted 2 deliveries up to hold 10, and this run resets the event at 12 and holds
  // it at 15, cleared is 12: deliveries_over drops the 2 and gives 1.
  if (const Event* e = this->event(event)) h.cleared = std::max({h.cleared, e->reset, e->forgot});
  return h;
}

EventState merge(EventState base, const Delta::Event* d) {
  if (d == nullptr) return base;
  // Must come before the posts are added, so that those made after the forget land on an empty
  // row.
  if (d->forgot > 0) base = EventState{base.name};
  // Without a post in the run, the state's last post keeps its time, number and maker.
  if (d->posts > 0) {
    base.posts += d->posts;
    base.last_post_ms = d->last_ms;
    base.seq = d->seq;
    base.last_pid = d->pid;
    base.last_uid = d->uid;
  }
  // Apart from the posts, since a reset changes the flag without one; -1 leaves the state's own.
  if (d->posted >= 0) base.posted = d->posted == 1;
  return base;
}

bool pending_over(const EventState& base, int64_t task_reset, int64_t pair_reset, const Delta& d, std::string_view task,
                  std::string_view event, int64_t* posted_ms, int64_t* posted_seq) {
  const Delta::Task* t = d.task(task);
  EventState e = merge(base, d.event(event));
  // Both are filled in whether or not the event turns out to be pending.
  if (posted_ms != nullptr) *posted_ms = e.last_post_ms;
  if (posted_seq != nullptr) *posted_seq = e.seq;
  // For each reset the later of the state's and the run's counts: a post numbered 10 in the state
  // is no longer pending after a pair reset at 12, and a post at 14 makes it so again.
  return pending(e, merge_reset(task_reset, t ? t->reset_seq : 0), merge_reset(pair_reset, d.pair(task, event)));
}

}  // namespace veq
