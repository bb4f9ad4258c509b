// Carrying out one checked request inside the group of a loop turn: its change, its log
// entry and its code.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/access_rules.h"
#include "base/change.h"
#include "base/peer.h"
#include "engine/engine.h"
#include "veq_wire.h"

namespace veq {

class Waiters;

// The access rules in force (--access; null: none) and the requests they refused since
// the start, by operation.
struct AccessState {
  std::shared_ptr<const AccessRules> rules;
  uint64_t refused[wire::kLastOp + 1] = {};
};

struct RequestContext {
  Engine& engine;            // for what a wait must read
  bool writable;             // state may change
  const std::string& stamp;  // the group's timestamp, for every entry
  long long now_ms;
  std::string& entries;                     // log entries of the group, appended to
  std::vector<Change>& changes;             // the group's changes, in the order of their entries
  std::vector<Engine::Group::Span>& spans;  // where each change's entry is in entries
  int64_t next_seq;                         // the number of the group's next change
  bool halt = false;                        // set by a halt that was carried out
  // The group's changes as one delta, brought up to date when a wait reads it: the first
  // laid_over changes are in it.
  Delta laid = {};
  size_t laid_over = 0;
  const Waiters* waiters = nullptr;  // the service's, for a forget
  uint16_t reply_flags = 0;          // of the last request's reply: the events a wait on several took
  // The pairs held (held_key), which no other wait of their task takes; a hold taken in the
  // group joins them. Null: none are kept.
  std::set<std::string, std::less<>>* held = nullptr;
  // What the last request held: for each event, the post it held and the deliveries of
  // the pair with this one (the whole count: its reply carries at most 255).
  struct Holding {
    std::string task, event;
    int64_t through = 0;
    int64_t deliveries = 0;
    int64_t posted_ms = 0;  // when the post held was made (0: not known)
  };
  std::vector<Holding> holding = {};
  // Pairs found kept from their task by a retry delay: until when (Unix ms), and the event,
  // for its waiters to be looked at again then.
  std::vector<std::pair<int64_t, std::string>> kept = {};
  // The access rules in force (--access), which decide for every peer but the service's own
  // user and root; null: members may do all but what only those two may. Refusals by the
  // rules are counted by operation in refused_by_rules (kLastOp + 1 counts).
  const AccessRules* rules = nullptr;
  uint64_t* refused_by_rules = nullptr;
  // What the last request, a status the rules allowed, may show (null: all).
  std::shared_ptr<const Scope> scope = {};
};

// The key of a held pair: names hold no NUL.
std::string held_key(std::string_view task, std::string_view event);
// Whether a hold (of another wait of task) keeps event from every other wait of it.
bool held_for(const RequestContext& ctx, std::string_view task, std::string_view event);
// Whether any task holds event.
bool held_event(const std::set<std::string, std::less<>>* held, std::string_view event);

// One kind of request, all that the service knows of it in one row: a new request is a new
// row here (and its handler), and the loop, the log, the status and the metrics follow.
struct RequestKind {
  // Its name in the log's refusals, in the status's answered lines and in the metrics'
  // kinds; operation 0 ("unread") for a connection refused before a request was read.
  const char* name;
  bool changes_state;  // it changes events or tasks (a wait: it may)
  // Only the service's own user and root may make it: what the refusal says they alone
  // may do ("halt it"). Null: any admitted peer may.
  const char* admin_only;
  // Carries it out in a group (doc/internals.md, one turn of the loop); null for op 0.
  int (*run)(RequestContext&, const wire::Request&, const Peer&);
};
// The row of op: 0 to wire::kLastOp, which the decoder has checked.
const RequestKind& request_kind(uint16_t op);

// True for requests that change events or tasks (or, for a wait, may).
inline bool changes_state(const wire::Request& req) {
  return request_kind(req.op).changes_state;
}

// The requests answered since the start, by kind and code, for the status and the metrics.
class Answered {
 public:
  // One more answer of a request of kind op (0: none read) with code.
  void count(uint16_t op, int code) { ++n_[{op == wire::kWaitEvents ? uint16_t{wire::kWait} : op, code}]; }
  // fn(name, code, count), by kind then code.
  template <typename F>
  void each(F&& fn) const {
    for (const auto& [what, n] : n_) fn(request_kind(what.first).name, what.second, n);
  }

 private:
  std::map<std::pair<uint16_t, int>, uint64_t> n_;
};

// What handle_request returns for a wait that must wait: not a code, it is never sent.
inline constexpr int kWaiting = 1;

// Carries req out for peer inside the group: appends one entry (what was done, or why it was
// refused) and returns the code to answer with, or kWaiting. A wait that finds its event
// pending consumes it here (unless it peeks); a status and a reopen are answered by the
// server once the group is written.
int handle_request(RequestContext& ctx, const wire::Request& req, const Peer& peer);

// Consumes event for a consuming waiter of task that a post woke (waiter: its order; 0 for a
// wait that found its event pending at once): the reset a wait makes, with its entry.
// Returns the code to answer the waiter with.
int consume(RequestContext& ctx, std::string_view task, std::string_view event, const Peer& peer, uint64_t waiter = 0);

// Marks the group's consumes from the one at first on as made together: all or none.
void together(RequestContext& ctx, size_t first);

// Holds event for a waiter of task that found it pending (post: its post; waiter: its place
// in the line, as for consume), in place of a consume: the hold's change and entry, the pair
// among those held, and ctx.holding. Returns the deliveries of the pair with this one, or -1
// when they cannot be read (*err).
int64_t take_held(RequestContext& ctx, std::string_view task, std::string_view event, const Peer& peer,
                  const Engine::Post& post, std::string* err, uint64_t waiter = 0);
// Holds what another host handed to a waiter that holds (Engine::Sink::handed), as take_held
// does: the hold was made with the hand, and counted by its poster. Returns the deliveries.
int64_t take_handed(RequestContext& ctx, const Engine::Hand& hand, const Peer& peer);
// Posts event in the group, as a signal would (a dead letter, say): its change and entry.
void post_in(RequestContext& ctx, std::string_view event, const Peer& peer);
// Keeps a pair from its task until until_ms (a failed run's retry delay): the change and its entry.
void keep_from(RequestContext& ctx, std::string_view task, std::string_view event, int64_t until_ms, const Peer& peer);
// Consumes what a hold held: clears the pairs up to the posts held, made together.
void consume_held(RequestContext& ctx, const std::vector<RequestContext::Holding>& held, const Peer& peer);
// The reply flags of a hold: the events taken, then the deliveries (at most 255).
uint16_t hold_flags(uint16_t taken, int64_t deliveries);

// Whether event is pending for task after the changes of the group so far: the engine's
// view of every earlier group, with the group's own changes laid over it. With max_age_ms
// (not 0), a post older than that is not pending. *post (when not null): its last post,
// whose order puts one of the group's own after every earlier one.
// A pair kept from its task by a failed run's retry delay is not pending until then (its
// event goes into ctx.kept, to be looked at again).
bool pending_now(RequestContext& ctx, std::string_view task, std::string_view event, int64_t max_age_ms, bool* out,
                 std::string* err, Engine::Post* post = nullptr);
// The same, but for a retry delay.
bool pending_seen(RequestContext& ctx, std::string_view task, std::string_view event, int64_t max_age_ms, bool* out,
                  std::string* err, Engine::Post* post = nullptr);

// The events of a wait request (checked): its one, or those of a wait on several.
std::vector<std::string> wait_events(const wire::Request& req);

// Forgets event, idle for longer than the service keeps one, as the service's own change
// (self: the service itself).
void forget_retained(RequestContext& ctx, std::string_view event, const Peer& self);

// Names as they appear in a request's fields: the bytes up to the NUL.
std::string_view name_of(const char* field);

}  // namespace veq
