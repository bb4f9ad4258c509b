// A waiter's life, in one home: it begins waiting in line for its task and event; a post,
// made here or on another host, wakes it; it is answered with the group that consumed for it,
// or goes back to its place in line when that consume did not take the post; it ends
// answered, timed out or gone. The loop owns the connections and says what happens to them;
// this owns which connections are waiters and in which state, and tells a shared engine's
// line (Engine::Line) of every waiter that joins or leaves it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "loop/requests.h"
#include "loop/waiters.h"

namespace veq {

// Whether the client on fd has hung up (or its connection failed), as the kernel knows now:
// asked before a wait consumes on its behalf, so that a dead waiter takes nothing.
bool client_gone(int fd);

// What the loop does for a waiter's connection.
class WaiterConns {
 public:
  virtual ~WaiterConns() = default;
  virtual void answer_waiter(int fd, int code, uint16_t flags) = 0;
  virtual void drop(int fd) = 0;  // closes it unanswered
  // Watches it for its hanging up only; false (answered -74 and closed) if it cannot be.
  virtual bool keep_waiting(int fd) = 0;
  virtual void unwatch(int fd) = 0;
  // A waiter that holds what it took: answered (flags) and kept while its job runs; or,
  // with why (it hung up: "closed", its group was refused: "refused"), what it took is let
  // go at once.
  virtual void held(const Waiter& w, std::vector<RequestContext::Holding> holding, uint16_t flags, const char* why) = 0;
};

// A waiter woken in a group: answered with it, or back in line when its consume failed.
struct Woken {
  enum class Then { kAnswer, kBackInLine };
  Waiter w;
  int code;
  int64_t seq;  // of its (first) consume; 0 when it made none
  Then then = Then::kAnswer;
  uint16_t taken = 0;   // its reply's flags: the events it took (and, holding, the deliveries)
  size_t consumes = 0;  // numbered on from seq: one for each event taken
  std::vector<RequestContext::Holding> holding = {};  // what it holds, when it holds
  bool consumed(int64_t s) const { return seq != 0 && s >= seq && s < seq + static_cast<int64_t>(consumes); }
};

// The waiter of a wait request that waits (checked), on fd for peer.
Waiter waiter_of(const wire::Request& req, int fd, const Peer& peer, long long since_ms, long long deadline_ms);

class Waits {
 public:
  Waits(size_t bound, Engine::Line* line, WaiterConns& conns) : waiting_(bound), line_(line), conns_(conns) {}

  bool full() const { return waiting_.full(); }
  // Whether the waiter on fd waits (not woken).
  bool waiting(int fd) const { return waiting_.has(fd); }
  const Waiters& waiters() const { return waiting_; }

  // A wait begins (or begins again, keeping w.order); false when too many wait already.
  bool begin(Waiter w);
  // Watches a waiting waiter's connection for its hanging up; one that cannot be watched
  // ends, answered -74.
  void watch(int fd);

  // The client on fd hung up. A waiting waiter ends, having taken nothing; a woken one is
  // closed once its group is answered. False when fd is no waiter's.
  bool hung_up(int fd);

  // Ends the waiters whose time has passed (answered -75), and brings back events to look
  // at again whose time has come.
  void expire(long long now_ms);
  // The earliest time expire() has work, or Waiter::kNoDeadline.
  long long next_deadline() const;

  // The state of event changed elsewhere (a shared engine's news): its waiters are woken
  // at the start of the next group, through wake(), before the waits of that turn.
  void changed(const std::string& event);
  // Looks at event again at when_ms (monotonic): a consume the cluster refused.
  void recheck(long long when_ms, std::string event) { recheck_.push_back({when_ms, std::move(event)}); }
  bool has_changed() const { return !changed_.empty(); }

  // The one wake path. Wakes the waiters of event that the group's view finds it pending
  // for (for a post of this group, every task), in the order they began: the first live
  // consuming waiter of each task, who consumes inside the group, and every peeking one.
  // They are answered with the group.
  void wake(RequestContext& ctx, std::string_view event, bool posted, std::vector<Woken>& out);
  // wake() for every event changed elsewhere since the last group.
  void wake_changed(RequestContext& ctx, std::vector<Woken>& out);

  // Another host's post was handed to a waiter here (Engine::Sink::handed).
  void handed(Engine::Hand hand) { hands_.push_back(std::move(hand)); }
  bool has_hands() const { return !hands_.empty(); }
  // The waiters handed a post take it, with a consume (for a holder, a hold) the poster made
  // already: answered with the group, as woken ones. A hand whose waiter is gone, or took
  // another post, or (a holder) would not take it now, is declined; one whose waiter's group
  // is still out waits for its outcome.
  void take_hands(RequestContext& ctx, std::vector<Woken>& out);

  // The group of a woken waiter has its outcome: answers it, or puts it back in its place.
  // Returns whether it went back in line having lost its consume to another.
  bool settle(Woken& k);

  // Every waiting waiter is answered code (the service is stopping), or closed unanswered
  // without one. (A woken one is answered with its group.)
  void end_all(std::optional<int> code);

  // The waiters that began after the one numbered order, for the status (Waiters::each_after).
  template <typename F>
  bool each_after(uint64_t order, F&& fn) const {
    return waiting_.each_after(order, std::forward<F>(fn));
  }

 private:
  // A waiter leaves for good: answered code (with the reply's flags), or closed unanswered
  // without one.
  void end(const Waiter& w, std::optional<int> code, uint16_t flags = 0);
  // Whether w keeps a place in the lines of a shared engine. One that waits for all of
  // several events does not: it would keep every other host's waiter of one of them waiting
  // while it lacks another. It takes them only once no one waits in their lines.
  static bool in_line(const Waiter& w) { return !w.peek && !w.all; }
  void leave_line(const Waiter& w);
  // Whether a holder takes the hold it was handed, as it would take the post itself.
  static bool holds_now(RequestContext& ctx, const Waiter& w, const Engine::Hand& h);
  // Whether event is pending for w's task now, as w takes a post.
  bool pending_for(RequestContext& ctx, const Waiter& w, std::string_view event);

  Waiters waiting_;
  Engine::Line* line_;  // null: the engine keeps no line of its own
  WaiterConns& conns_;
  std::unordered_map<int, bool> woken_;        // by descriptor: whether its client has hung up
  std::unordered_set<uint64_t> woken_orders_;  // the orders of those in woken_
  std::vector<Engine::Hand> hands_;
  std::vector<std::string> changed_;
  std::vector<std::pair<long long, std::string>> recheck_;
};

}  // namespace veq
