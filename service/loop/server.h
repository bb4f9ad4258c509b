// The event loop: one thread, epoll, requests served in turn and committed in groups.
//
// Each turn of the loop reads what is ready (new connections, requests, signals, the
// engine's completions), then drops connections past their deadline, then carries out the
// turn's whole requests as one group and hands it to the engine, and answers each group
// once the engine tells its outcome: at once for the local engine, later for others. The
// loop never touches the state; the engine never touches a connection. Its rooms: the
// connections until their request is carried out (connections.h), the waiters (waits.h),
// the holds (holds.h), the answers streamed to their readers (outgoing.h) and its own
// upkeep (upkeep.h); this file keeps the turn.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "loop/connections.h"
#include "loop/holds.h"
#include "loop/listener.h"
#include "loop/outgoing.h"
#include "loop/poller.h"
#include "loop/requests.h"
#include "loop/upkeep.h"
#include "loop/waits.h"
#include "veq_wire.h"

namespace veq {

struct ServerOptions {
  Access access;
  // The access rules read at start from access_file, read again on a reopen and on SIGHUP
  // (a file that fails keeps the rules in force); none without the file.
  std::string access_file;
  std::shared_ptr<const AccessRules> rules;
  int request_deadline_ms = 5000;  // for a connection to deliver its whole request
  size_t max_connections = 1024;
  // Threads that carry the sockets (accept, read, answer) beside the one that commits; at 1,
  // that one thread does it all.
  size_t loops = 1;
  size_t max_waiters = 65536;
  size_t max_status_readers = 64;  // statuses being made or sent at once
  size_t status_budget = 16384;    // bytes of the loop's own part of a status made ahead of its reader
  std::string socket, data;        // as the status tells them; data also holds the statuses' files
  // Events neither posted nor consumed for this many days, and waited on by no one, are
  // forgotten (0: none is).
  int retain_days = 0;
  // Lets go of the data's lock, once the service has written its last entry: the loop knows
  // nothing of the data directory, only when it may be given up.
  std::function<void()> release_data;
};

class Server : private Engine::Sink, private WaiterConns {
 public:
  Server(Listener& listener, Engine& engine, const ServerOptions& options);
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Sets up epoll and the signals (SIGTERM, SIGINT stop; SIGHUP reopens the log).
  bool init(std::string* err);

  // Serves until halted or signalled; returns the exit status.
  int run();
  // Or turn by turn, as a simulation drives several services in one thread: one turn of
  // the loop, waiting up to timeout_ms for something to do; false once it is to stop, when
  // finish() stops it and returns the exit status.
  bool turn(int timeout_ms);
  int finish();

 private:
  using Ready = Connections::Ready;
  // What a request of a group is answered with, once the group's outcome is known.
  struct Reply {
    int code = 0;
    enum class Then {
      kAnswer,     // code
      kWait,       // its wait waits (it joined the waiters in the group)
      kWaitAgain,  // its wait found a post that another took first: it waits after all
    } then = Then::kAnswer;
    int64_t consumed = 0;                               // its wait's (first) consume at once; 0 when none
    size_t consumes = 0;                                // numbered on from consumed: one for each event it took
    uint16_t flags = 0;                                 // of its reply: a wait on several, the events it took
    std::vector<RequestContext::Holding> holding = {};  // what its wait holds
    std::shared_ptr<const Scope> scope = {};            // what its status may show (null: all)
    bool has(int64_t seq) const {
      return consumed != 0 && seq >= consumed && seq < consumed + static_cast<int64_t>(consumes);
    }
  };
  // The requests of one loop turn, carried out, waiting for the engine's outcome of their group.
  struct Turn {
    uint64_t id;
    std::vector<Ready> batch;
    std::vector<Reply> replies;                    // one for each request of the batch
    bool halt = false;                             // a halt among them was carried out
    std::vector<Woken> woken;                      // waiters a post woke
    std::vector<Holds::Answer> hold_answers = {};  // holds ended in the group, answered with it
  };

  // Engine::Sink
  void completed(const Engine::Completion& done) override;
  void status_ready(uint64_t ticket, std::unique_ptr<StatusSource> source, int code) override {
    outgoing_.status_ready(ticket, std::move(source), code);
  }
  void report(const std::string& message) override;
  void changed(const std::string& event) override { waits_.changed(event); }
  void handed(const Engine::Hand& hand) override { waits_.handed(hand); }
  void hold_gone(const std::string& task, const std::string& event) override { holds_.gone(task, event); }

  // WaiterConns
  void answer_waiter(int fd, int code, uint16_t flags) override {
    answered_.count(wire::kWait, code);
    conns_.answer(fd, code, flags);
  }
  void drop(int fd) override { conns_.drop(fd); }
  bool keep_waiting(int fd) override;
  void unwatch(int fd) override { poller_.unwatch(fd); }
  void held(const Waiter& w, std::vector<RequestContext::Holding> holding, uint16_t flags, const char* why) override;

  // One turn's reading of a descriptor epoll found ready (events).
  void dispatch(int fd, uint32_t events, bool slept);
  void expire();
  // A group of the service's own, apart from the turn's requests: fill makes its changes
  // (and the waiters it answers); committed when it made any.
  template <typename Fill>
  void commit_apart(Fill&& fill);
  void commit_forgets();
  void commit_hands();  // the waiters handed posts by other hosts, in a group of their own
  void commit_group();
  // The group's requests carried out, each with its reply.
  void carry_out(RequestContext& ctx, Turn& group, long long now, long long now_mono);
  void answer_turn(Turn& turn);
  // The consumes of a group that did not take their post: their waiters wait again.
  void lost(Turn& turn, const std::vector<Engine::Completion::Lost>& lost);
  // Reopens the log (why: for its reopen entry), and reports what went wrong on the way.
  bool reopen_log(const std::string& why, std::string* path, std::string* err);
  // Reads the access rules again (why: for their entry); a file that fails keeps the rules in
  // force, and is reported (*err).
  bool reload_rules(const std::string& why, std::string* err);
  void answer_reopen(int fd);
  void handle_signals();
  int wait_timeout() const;
  int shutdown();
  void abandon();

  Listener& listener_;
  Engine& engine_;
  ServerOptions options_;
  int signal_fd_ = -1;
  std::vector<int> engine_fds_;
  bool stopping_ = false;
  int exit_ = 0;             // the exit status, once the service has stopped
  std::string stop_reason_;  // what stopped it, for the stop entry
  bool unknown_ = false;     // the outcome of a group is not known: stop unanswered
  bool failed_ = false;      // the loop itself failed (epoll_wait): stop at once
  uint64_t next_group_ = 1;
  std::string entries_;       // log entries waiting for the next group, such as refusals and reports
  long long started_ms_ = 0;  // Unix milliseconds
  Answered answered_;         // by kind and code, since the start
  AccessState access_;
  Poller poller_;
  // The rooms, each owning its connections; declared in the order they are made.
  Connections conns_;
  Waits waits_;
  Holds holds_;
  Outgoing outgoing_;
  Upkeep upkeep_;
  std::vector<Ready> batch_;    // whole requests of this turn
  std::deque<Turn> in_flight_;  // handed to the engine, in order
};

}  // namespace veq
