// One change to events and tasks, as a request carried out makes it and as its log entry
// records it, and what changes do to the state: the one definition, used by a group being
// carried out, by an engine's view of what its store does not hold yet, by the fold into the
// store and by the status of a stopped service.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/peer.h"

namespace veq {

struct Change {
  enum Kind : uint8_t {
    kSignal,      // first: the event; at_ms: when (and when a consume took a post)
    kResetEvent,  // first: the event, cleared for every task
    kResetTask,   // first: the task, which clears every event pending for it
    kResetPair,   // first: the task, second: the event, cleared for that task
    kForget,      // first: the event, forgotten with its history, as if never posted
    // first: the task, second: the event, held for it by a wait that runs a job before it
    // consumes: one more delivery of the post to the task, counted until the task next
    // consumes the event or is reset for it. Nothing else changes.
    kHold,
    // first: the task, second: the event, kept from the task until at_ms (Unix ms): a job's
    // run failed, and the post is given to the task again only after a while (a retry
    // delay), by any waiter of it. Until the task next consumes the event or is reset for it.
    kRetry,
  };
  Kind kind;
  std::string first, second;
  int64_t at_ms = 0;
  int64_t seq = 0;  // orders every change: later changes have greater numbers
  // A reset by task and event made by a wait taking the post it found pending: where other
  // hosts share the state, only if it is still pending and the waiter first in line.
  bool consume = false;
  uint64_t waiter = 0;    // the waiter's place in its line; 0 for a wait that found its event at once
  Peer peer = {};         // who made it, for its entry
  bool retained = false;  // a forget the service made itself, of an event idle for longer than it keeps them
  // A consume made together with others, all or none (a wait for every one of several
  // events): the number of the first of them; 0 for one alone.
  int64_t with = 0;
  // A consume that ends a hold clears the posts up to the one held (its number), not later
  // ones: a post made while the job ran stays pending. 0: every post up to this change.
  int64_t through = 0;
  // A consume whose post the poster handed to its waiter (shared engines): made already, in
  // the post's transaction, at this revision. 0: the consume is still to be made.
  int64_t hand = 0;

  // The changes by what they are: each sets what its kind reads, and nothing else.
  static Change post(std::string event, int64_t at_ms, const Peer& by = {}) {
    return make(kSignal, std::move(event), {}, at_ms, by);
  }
  static Change reset_event(std::string event, int64_t at_ms, const Peer& by = {}) {
    return make(kResetEvent, std::move(event), {}, at_ms, by);
  }
  static Change reset_task(std::string task, int64_t at_ms, const Peer& by = {}) {
    return make(kResetTask, std::move(task), {}, at_ms, by);
  }
  static Change reset_pair(std::string task, std::string event, int64_t at_ms, const Peer& by = {}) {
    return make(kResetPair, std::move(task), std::move(event), at_ms, by);
  }
  // A wait's taking of its post: the waiter's place in its line, 0 for a wait that found it at once.
  static Change consume_of(std::string task, std::string event, int64_t at_ms, const Peer& by = {},
                           uint64_t waiter = 0) {
    Change c = make(kResetPair, std::move(task), std::move(event), at_ms, by);
    c.consume = true;
    c.waiter = waiter;
    return c;
  }
  // The consume that ends a hold whose job succeeded: the posts up to the one held (through).
  static Change done(std::string task, std::string event, int64_t through, int64_t at_ms, const Peer& by = {}) {
    Change c = consume_of(std::move(task), std::move(event), at_ms, by);
    c.through = through;
    return c;
  }
  static Change hold(std::string task, std::string event, int64_t at_ms, const Peer& by = {}, uint64_t waiter = 0) {
    Change c = consume_of(std::move(task), std::move(event), at_ms, by, waiter);
    c.kind = kHold;
    return c;
  }
  static Change retry(std::string task, std::string event, int64_t until_ms, const Peer& by = {}) {
    return make(kRetry, std::move(task), std::move(event), until_ms, by);
  }
  static Change forget(std::string event, int64_t at_ms, const Peer& by = {}, bool retained = false) {
    Change c = make(kForget, std::move(event), {}, at_ms, by);
    c.retained = retained;
    return c;
  }

 private:
  static Change make(Kind kind, std::string first, std::string second, int64_t at_ms, const Peer& by) {
    Change c{kind, std::move(first), std::move(second), at_ms};
    c.peer = by;
    return c;
  }
};

// An event as the state holds it.
struct EventState {
  std::string name;
  bool posted = false;
  int64_t posts = 0;
  int64_t last_post_ms = 0;            // Unix time in milliseconds
  int64_t seq = 0;                     // of its last post
  int64_t last_pid = 0, last_uid = 0;  // who made it (0: not known)
};

// When a task last took a post of an event by a wait, and who waited.
struct Consumed {
  int64_t at_ms = 0, seq = 0, pid = 0, uid = 0;
};

// Pending: posted, and posted after the task last reset all its events and that one event.
inline bool pending(const EventState& e, int64_t task_reset, int64_t pair_reset) {
  return e.posted && e.seq > task_reset && e.seq > pair_reset;
}

// The effect of a run of changes, coalesced by name: what applying them in turn to any
// state leaves. Later than whatever state it is laid over (its numbers are greater).
class Delta {
 public:
  struct Event {
    int64_t posts = 0;                               // posts made, added to the state's count
    int64_t last_ms = 0, seq = 0, pid = 0, uid = 0;  // of the last of them, when posts > 0
    int posted = -1;                                 // whether the last change left it posted; -1 unchanged
    int64_t touched = 0;                             // seq of the last change to it
    int64_t forgot = 0;  // seq of its last forget: the state's row beneath is gone, and what it says of the event
    int64_t reset = 0;   // seq of its last reset for every task
  };
  // The deliveries of a pair made by holds since the run's last reset of it (cleared: the
  // seq of that reset, or of its consume; 0 when none).
  struct Held {
    int64_t count = 0, seq = 0, cleared = 0;  // seq: of the last hold
    // The numbers of those holds that the state beneath may not hold: a delta trimmed
    // (forget_through) after a fold part way keeps a task changed since, with holds that
    // the state beneath counts already.
    std::vector<int64_t> each;
  };
  // A pair kept from its task until a time (kRetry), by the change numbered seq.
  struct Retry {
    int64_t until_ms = 0, seq = 0;
  };
  struct Task {
    int64_t reset_seq = 0;                              // its last reset of every event, 0 when none
    std::map<std::string, int64_t, std::less<>> pairs;  // its resets of one event since then
    std::map<std::string, Retry, std::less<>> retries;  // by event: kept from it since its last reset
    // Its last consume of each event: history, which no reset clears.
    std::map<std::string, Consumed, std::less<>> consumed;
    std::map<std::string, Held, std::less<>> held;  // by event
    int64_t touched = 0;
  };

  // Looked up by any string_view without making a string of it.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Hashed, not ordered: a group's changes are applied on the loop's every turn, and are
  // put in order only for the rarer fold and status.
  template <class V>
  using ByName = std::unordered_map<std::string, V, NameHash, std::equal_to<>>;

  void apply(const Change& c);
  bool empty() const { return events_.empty() && tasks_.empty(); }
  void clear();
  // Forgets every name whose last change is numbered seq or lower (the state beneath now
  // holds them); what is kept is still exact for pending() and deliveries, not for posts
  // counts.
  void forget_through(int64_t seq);

  const Event* event(std::string_view name) const;
  const Task* task(std::string_view name) const;
  // The task's last reset of event in this run, 0 when none.
  int64_t pair(std::string_view task, std::string_view event) const;
  // The deliveries of a pair in this run; cleared is its last reset of the pair in any way
  // (by task, by event, a forget), before which the state beneath counted them.
  Held held(std::string_view task, std::string_view event) const;
  // Until when a pair is kept from its task by this run (0: not by this run), and the number
  // of its last reset in any way (past which the state beneath's retry is of no weight).
  Retry retry(std::string_view task, std::string_view event, int64_t* cleared) const;

  // In the order of their names' bytes; valid while the delta is not changed.
  std::vector<const ByName<Event>::value_type*> events() const;
  std::vector<const ByName<Task>::value_type*> tasks() const;

 private:
  ByName<Event> events_;
  ByName<Task> tasks_;
};

// The deliveries of a pair after d, given those of the state beneath (count, made up to
// the hold numbered seq).
inline int64_t deliveries_over(int64_t count, int64_t seq, const Delta& d, std::string_view task,
                               std::string_view event) {
  Delta::Held h = d.held(task, event);
  // Only the holds past the state's own last one are d's to add.
  int64_t later = 0;
  for (int64_t at : h.each) later += at > seq ? 1 : 0;
  return (seq > h.cleared ? count : 0) + later;
}

// Until when a pair is kept from its task after d, given the state beneath's (until, made by
// the change numbered seq): d's own, or the state's when no reset of d's came after it; 0
// when it is not kept.
inline int64_t retry_over(int64_t until, int64_t seq, const Delta& d, std::string_view task, std::string_view event) {
  int64_t cleared = 0;
  Delta::Retry r = d.retry(task, event, &cleared);
  if (r.seq != 0) return r.until_ms;
  return seq > cleared ? until : 0;
}

// What an event of state base is after the changes d (nullptr: none) made to it.
EventState merge(EventState base, const Delta::Event* d);
// A task's last reset of all its events after d: resets only move forwards.
inline int64_t merge_reset(int64_t base, int64_t later) {
  return later > base ? later : base;
}

// Whether event is pending for task in a state (given by the event's row and the task's two
// resets) with delta laid over it; *posted_ms (when not null) the time of its last post.
// *posted_seq the number of its last post.
bool pending_over(const EventState& base, int64_t task_reset, int64_t pair_reset, const Delta& d, std::string_view task,
                  std::string_view event, int64_t* posted_ms = nullptr, int64_t* posted_seq = nullptr);

}  // namespace veq
