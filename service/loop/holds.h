// A hold's life, in one home: it begins when a wait that holds takes its post (answered 0,
// its connection kept), lasts while the client's job runs, and ends when the client says how
// the job went, goes away, or the service stops. Its end (a consume, a give-up or a release)
// joins the next group, and its client is answered with that group. While it lasts the pair
// is held: no other wait of the task takes it. The loop reads a hold's connection only
// through this; the engine hears of a hold let go without a consume (Engine::released).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/engine.h"
#include "loop/poller.h"
#include "loop/requests.h"
#include "loop/waits.h"
#include "veq_wire.h"

namespace veq {

class Holds {
 public:
  // A hold ended in a group, answered once the group's outcome is known.
  struct Answer {
    int fd;
    int code;       // kUnanswered: closed unanswered, its client gone
    bool consumes;  // its post's consume is in the group
    std::vector<std::string> events;
    std::string task = {};
    Peer peer = {};
    int64_t deliveries = 0;
    int64_t seq = 0;  // of its (first) consume; numbered on, one for each event
    // Let go where other hosts see it only once the group is written: its retry delay is in
    // the group, and must be there before the post is pending again for them.
    bool release_after = false;
    bool has(int64_t s) const {
      return consumes && seq != 0 && s >= seq && s < seq + static_cast<int64_t>(events.size());
    }
  };
  static constexpr int kUnanswered = 1;  // no code a client is sent

  // entries: the log entries waiting for the next group, which a hold's release joins.
  Holds(Engine& engine, Waits& waits, Poller& poller, Answered& answered, std::string& entries)
      : engine_(engine), waits_(waits), poller_(poller), answered_(answered), entries_(entries) {}
  Holds(const Holds&) = delete;
  Holds& operator=(const Holds&) = delete;

  bool owns(int fd) const { return holds_.count(fd) != 0; }
  // The pairs held (held_key), for a group's RequestContext::held.
  std::set<std::string, std::less<>>* held() { return &held_; }
  bool holds_event(std::string_view event) const { return held_event(&held_, event); }
  // Whether holds ended since the last group: the next one carries their ends.
  bool ending() const { return !ends_.empty(); }

  // Keeps fd open as a hold of what its wait took, answered 0 with flags (and with info, the
  // hold's info block: its whole deliveries and the post's time).
  void begin(int fd, const Peer& peer, std::vector<RequestContext::Holding> holding, uint16_t flags, bool info);
  // Lets what a hold took go at once, without a group: pending again (why: for the release
  // entry, which gives each pair's deliveries).
  void let_go(const Peer& peer, const std::vector<RequestContext::Holding>& holding, const char* why);
  // Reads the hold's connection: its holder's beats, its end, or its hanging up, for the next
  // group.
  void read(int fd);
  // Holds whose holder stopped beating for longer than its lease: they end, answered -75.
  void expire(long long now_ms);
  // The earliest lease to end (monotonic); -1 when none.
  long long next_deadline() const;
  // The pair's hold ended elsewhere (a cluster host's lease ended): its holder is told -72
  // at once, so that its job is ended, and the hold ends here too.
  void gone(std::string_view task, std::string_view event);
  // Posts given up since the start, for the status.
  uint64_t given_up() const { return given_up_; }
  // The holds ended since the last group, carried out in this one: their consumes (done,
  // given up) or releases, and their answers into out.
  void end(RequestContext& ctx, std::vector<Answer>& out);
  // A hold whose take was lost (another host's waiter took the post, or the cluster did not
  // take the change) holds nothing: out of the pairs held, with no release to say.
  void not_held(std::vector<RequestContext::Holding>& holding);
  // The consume that ended a hold whose job succeeded was not made (why): said in the log,
  // and the hold let go where it is still this host's; h is then answered so.
  void lost_end(Answer& h, Engine::Completion::Failure why);
  // The group that ended them has its outcome: each is answered, and the events of a post
  // still pending (its consume refused) go into again, to be looked at again.
  void answer(const std::vector<Answer>& answers, std::vector<std::string>& again);

  // The status's lines of the holds, as filtered.
  void list(std::string& out, const StatusFilter& filter) const;
  // The service stops: every hold is released, its client answered -73 when it ends it.
  void stop();
  // The service stops unanswered: every hold's connection closed.
  void close_all();

 private:
  struct Hold {
    Peer peer;
    std::string task;
    std::vector<RequestContext::Holding> items;
    int64_t deliveries;
    long long since_ms;
    size_t got = 0;
    uint8_t buf[wire::kRequestSize] = {};
    bool ending = false;     // its end is in the next group
    long long lease_ms = 0;  // its holder beats at least this often (0: no lease)
    long long deadline = 0;  // monotonic: past it, without a beat, the hold ends
  };
  // How a hold ends: asked (action), or its connection closed (0), or the service ended it
  // (kSilent: its lease passed; kLost: taken elsewhere); code answers it. A release or a
  // give-up may keep the post from the task for a while (retry_ms, doubled with each
  // delivery up to retry_max_ms) and a give-up post a dead letter.
  static constexpr int16_t kSilent = -1, kLost = -2;
  struct End {
    int fd;
    int16_t how;
    int code;
    int64_t retry_ms = 0, retry_max_ms = 0;
    std::string dead_letter = {};
    bool has_dead_letter = false;
  };
  // The service ends fd's hold (how: kSilent, kLost), its holder answered code at once.
  void end_here(int fd, int16_t how, int code);

  Engine& engine_;
  Waits& waits_;
  Poller& poller_;
  Answered& answered_;
  std::string& entries_;
  std::unordered_map<int, Hold> holds_;      // by descriptor
  std::set<std::string, std::less<>> held_;  // the pairs they hold (held_key)
  std::vector<End> ends_;                    // for the next group
  uint64_t given_up_ = 0;
};

}  // namespace veq
