// The event loop: one thread, epoll, requests served in turn and committed in groups.
//
// Each turn of the loop reads what is ready (new connections, requests, signals, the
// engine's completions), then drops connections past their deadline, then carries out the
// turn's whole requests as one group and hands it to the engine, and answers each group
// once the engine tells its outcome: at once for the local engine, later for others. The
// loop never touches the state; the engine never touches a connection.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/engine.h"
#include "loop/intake.h"
#include "loop/listener.h"
#include "loop/requests.h"
#include "loop/socket_loops.h"
#include "loop/waits.h"
#include "veq_wire.h"

namespace veq {

struct ServerOptions {
  Access access;
  int request_deadline_ms = 5000;  // for a connection to deliver its whole request
  size_t max_connections = 1024;
  // Threads that carry the sockets (accept, read, answer) beside the one that commits; at 1,
  // that one thread does it all.
  size_t loops = 1;
  size_t max_waiters = 65536;
  size_t max_status_readers = 64;  // statuses being sent at once
  size_t status_budget = 16384;    // bytes of a status made ahead of its reader
  int status_deadline_ms = 10000;  // for a status's reader to take each part of its answer
  // How long a status's listing is made as its reader takes it, from the engine's one view
  // (a read transaction, which keeps the database's WAL from being checkpointed past it);
  // then the rest is made at once, and kept in memory for the reader.
  int status_snapshot_ms = 1000;
  std::string socket, data;  // as the status tells them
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

 private:
  // A connection that must deliver its whole request by when_ms; id tells a later
  // connection on the same descriptor apart.
  struct Deadline {
    long long when_ms;
    int fd;
    uint64_t id;
  };
  struct Conn {
    uint64_t id;
    Intake in;
  };
  struct Ready {
    int fd;
    uint64_t conn;  // the connection's id: a waiter's may end (and fd be another's) before its group's answer
    Peer peer;
    wire::Request req;
  };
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
    bool has(int64_t seq) const {
      return consumed != 0 && seq >= consumed && seq < consumed + static_cast<int64_t>(consumes);
    }
  };
  // The requests of one loop turn, carried out, waiting for the engine's outcome of their group.
  struct Turn {
    uint64_t id;
    std::vector<Ready> batch;
    std::vector<Reply> replies;  // one for each request of the batch
    bool halt = false;           // a halt among them was carried out
    std::vector<Woken> woken;    // waiters a post woke
    // Holds ended in the group, answered with it (code; kUnanswered: closed unanswered,
    // its client gone).
    static constexpr int kUnanswered = 1;  // no code a client is sent
    struct HoldAnswer {
      int fd;
      int code;
      bool consumes;  // its post's consume is in the group
      std::vector<std::string> events;
      std::string task = {};
      Peer peer = {};
      int64_t deliveries = 0;
      int64_t seq = 0;  // of its (first) consume; numbered on, one for each event
      bool has(int64_t s) const {
        return consumes && seq != 0 && s >= seq && s < seq + static_cast<int64_t>(events.size());
      }
    };
    std::vector<HoldAnswer> hold_answers = {};
  };
  // A connection whose wait holds what it took while its client runs a job, until the
  // client says how the job went (a kHoldEnd request on it) or goes away.
  struct Hold {
    Peer peer;
    std::string task;
    std::vector<RequestContext::Holding> items;
    int64_t deliveries;
    long long since_ms;
    size_t got = 0;
    uint8_t buf[wire::kRequestSize] = {};
    bool ending = false;  // its end is in the next group
  };
  // How a hold ends: asked (action), or its connection closed (0); code answers it.
  struct HoldEnd {
    int fd;
    int16_t how;
    int code;
  };
  // An answer longer than a reply frame (a status, a reopen), made and sent as the client
  // takes it, within a budget of bytes made ahead.
  struct Outgoing {
    std::string data;
    size_t sent = 0;
    long long deadline_ms;                 // for the reader to take the next part
    std::unique_ptr<StatusSource> source;  // events and tasks still to list
    long long whole_at_ms = 0;             // when what source has left is made at once
    StatusFilter filter;
    uint64_t waiter_after = 0;  // waiters listed so far: those that began before this one
    bool waiters_done = true;
  };

  // Engine::Sink
  void completed(const Engine::Completion& done) override;
  void status_ready(uint64_t ticket, std::unique_ptr<StatusSource> source, int code) override;
  void report(const std::string& message) override;
  void changed(const std::string& event) override { waits_.changed(event); }
  void handed(const Engine::Hand& hand) override { waits_.handed(hand); }

  // WaiterConns
  void answer_waiter(int fd, int code, uint16_t flags) override {
    count(wire::kWait, code);
    answer(fd, code, flags);
  }
  void drop(int fd) override;
  bool keep_waiting(int fd) override;
  void unwatch(int fd) override;
  void held(const Waiter& w, std::vector<RequestContext::Holding> holding, uint16_t flags, const char* why) override;

  // Keeps fd open as a hold, answered 0 with flags.
  void begin_hold(int fd, const Peer& peer, std::vector<RequestContext::Holding> holding, uint16_t flags);
  // Lets what a hold held go at once, without a group: pending again.
  void let_go(const Peer& peer, const std::vector<RequestContext::Holding>& holding, int64_t deliveries,
              const char* why);
  void read_hold(int fd);
  // Holds whose take was lost (another host's waiter took the post, or the cluster did not
  // take the change): out of held_, without a release.
  void not_held(std::vector<RequestContext::Holding>& holding);
  // The consume that ended a hold whose job succeeded was not made (why): said in the log,
  // answered, and the hold let go where it is still this host's.
  void lost_hold_end(Turn::HoldAnswer& h, Engine::Completion::Failure why);
  // The holds ended since the last group, carried out in this one.
  void end_holds(RequestContext& ctx, Turn& group);

  void answer(int fd, int code, uint16_t flags = 0);
  // One more answer of a request of kind op (0: none read) with code, for the metrics.
  void count(uint16_t op, int code) { ++answered_[{op == wire::kWaitEvents ? uint16_t{wire::kWait} : op, code}]; }

  // Accepts the connections waiting, reading the request each brings. slept: the loop's
  // wait for events slept before the listener woke it.
  void accept_all(bool slept);
  void read_from(int fd);
  // Takes the requests the socket loops read, in the order they were read whole.
  void take_handed();
  // Stops the socket loops: their connections still reading are answered code (or closed
  // unanswered), and so are the requests they read that the server has not taken.
  void stop_loops(std::optional<int> code);
  void expire();
  void step_retention(long long now);  // looks for events kept too long, to forget them
  // A group of the service's own, apart from the turn's requests: fill makes its changes
  // (and the waiters it answers); committed when it made any.
  template <typename Fill>
  void commit_apart(Fill&& fill);
  void commit_forgets();
  void commit_hands();  // the waiters handed posts by other hosts, in a group of their own
  void commit_group();
  void answer_turn(Turn& turn);
  // The consumes of a group that did not take their post: their waiters wait again.
  void lost(Turn& turn, const std::vector<Engine::Completion::Lost>& lost);
  // Watches fd for events, whether or not it was watched before; false (reported) if not.
  bool watch(int fd, uint32_t events);
  void begin_status(int fd, const wire::Request& req);
  // Reopens the log (why: for its reopen entry), and reports what went wrong on the way.
  bool reopen_log(const std::string& why, std::string* path, std::string* err);
  void answer_reopen(int fd);
  void start_outgoing(int fd, Outgoing out);
  bool refill(Outgoing& out);
  void send_more(int fd);
  void handle_signals();
  int wait_timeout() const;
  int shutdown();
  void abandon();
  // Hands the accepting to the loops, or takes it back.
  void spread(bool on);
  void pause_accepting();
  void resume_accepting();

  Listener& listener_;
  Engine& engine_;
  ServerOptions options_;
  std::unique_ptr<SocketLoops> loops_;  // none when this thread carries the sockets
  // The loops accept (many clients come at once), until when; otherwise this thread does.
  bool spread_ = false;
  long long spread_until_ms_ = 0;
  int epoll_fd_ = -1;
  std::vector<int> engine_fds_;
  int signal_fd_ = -1;
  bool stopping_ = false;
  int exit_ = 0;             // the exit status, once the service has stopped
  std::string stop_reason_;  // what stopped it, for the stop entry
  bool unknown_ = false;     // the outcome of a group is not known: stop unanswered
  bool accepting_ = true;
  // The last round that accepted until none was left found one at most: a lone client, whose
  // next connection, arriving while the loop sleeps, is accepted without the accept that
  // would find nothing more.
  bool lone_ = true;
  long long resume_at_ms_ = 0;
  // The walk through the events for those kept too long: when its next step is due
  // (monotonic), where it goes on, and what the step found, forgotten in the next group.
  long long retain_at_ms_ = 0;
  std::optional<std::string> retain_after_;
  std::vector<std::string> to_forget_;
  uint64_t next_id_ = 1;     // of connections
  uint64_t next_group_ = 1;  // of groups and statuses
  std::unordered_map<int, Conn> conns_;
  std::deque<Deadline> deadlines_;  // in accept order
  std::vector<Ready> batch_;        // whole requests of this turn
  std::deque<Turn> in_flight_;      // handed to the engine, in order
  Waits waits_;
  // Statuses asked of the engine: ticket, descriptor and what they list.
  struct StatusAsked {
    int fd;
    StatusFilter filter;
  };
  std::unordered_map<uint64_t, StatusAsked> statuses_;
  std::unordered_map<int, Hold> holds_;      // by descriptor
  std::set<std::string, std::less<>> held_;  // the pairs they hold (held_key)
  std::vector<HoldEnd> hold_ends_;           // for the next group
  std::unordered_map<int, Outgoing> outgoing_;
  std::string entries_;       // log entries waiting for the next group, such as refusals and reports
  long long started_ms_ = 0;  // Unix milliseconds
  std::map<std::pair<uint16_t, int>, uint64_t> answered_;  // by kind and code, since the start
};

}  // namespace veq
