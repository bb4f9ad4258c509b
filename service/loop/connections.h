// Connections from their accept until their request is whole and its group answered: the
// listener (accepted by this thread while clients come one at a time, by the socket loops
// while many come at once), each request read with its sender's credentials, the deadline
// for a whole request, the limit of connections, and the plain answers (a reply frame, then
// the close). A connection whose request becomes a waiter, a hold or a streamed answer is
// forgotten here and owned by that room.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/peer.h"
#include "loop/intake.h"
#include "loop/listener.h"
#include "loop/poller.h"
#include "loop/requests.h"
#include "loop/socket_loops.h"
#include "veq_wire.h"

namespace veq {

class Connections {
 public:
  // A whole request of this turn, admitted and decoded.
  struct Ready {
    int fd;
    uint64_t conn;  // the connection's id: a waiter's may end (and fd be another's) before its group's answer
    Peer peer;
    wire::Request req;
  };
  struct Options {
    Access access;
    int request_deadline_ms = 5000;  // for a connection to deliver its whole request
    size_t max_connections = 1024;
    // Threads that carry the sockets (accept, read, answer) beside the one that commits; at
    // 1, that one thread does it all.
    size_t loops = 1;
  };

  // entries: the log entries waiting for the next group, which refusals join.
  Connections(Listener& listener, Poller& poller, Answered& answered, std::string& entries, Options options,
              std::function<void(const std::string&)> report)
      : listener_(listener),
        poller_(poller),
        answered_(answered),
        entries_(entries),
        options_(options),
        report_(std::move(report)),
        shares_(std::max<size_t>(1, options.max_connections / 2)) {}
  ~Connections();
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // Watches the listener, and starts the socket loops when there are to be any.
  bool init(std::string* err);

  // Which of the loop's ready descriptors are this room's.
  bool is_listener(int fd) const { return fd == listener_.fd(); }
  bool is_loops(int fd) const { return loops_ != nullptr && fd == loops_->fd(); }
  bool owns(int fd) const { return conns_.count(fd) != 0; }

  // Accepts the connections waiting, reading the request each brings into batch. slept: the
  // loop's wait for events slept before the listener woke it.
  void accept_all(bool slept, std::vector<Ready>& batch);
  // Reads what fd has sent: its request, once whole, into batch.
  void read_from(int fd, std::vector<Ready>& batch);
  // Takes the requests the socket loops read, in the order they were read whole.
  void take_handed(std::vector<Ready>& batch);
  // Drops the connections past their deadline that have not sent a whole request.
  void expire(long long now_ms);
  // The earliest time expire() or the accepting has work; -1 when none.
  long long next_deadline() const;
  // Once per turn, after its commit: the loops hear of what this thread holds and send the
  // answers queued; the accepting comes back here or resumes when its time has come.
  void after_turn(bool stopping);

  // Whether fd is still the connection numbered id; if so, it is forgotten here (the
  // caller owns it now).
  bool release(int fd, uint64_t id);
  // fd is forgotten here, whatever its number.
  void forget(int fd) { erase(fd); }
  // Closes fd unanswered.
  void drop(int fd);
  // Answers fd with code (and flags) and closes it: from a socket loop while they carry the many.
  void answer(int fd, int code, uint16_t flags = 0);
  size_t size() const { return conns_.size(); }

  // Stops the socket loops: their connections still reading are answered code (or closed
  // unanswered), and so are the requests they read that were not taken.
  void stop_loops(std::optional<int> code);
  // Every connection left is answered code (or closed unanswered when none).
  void end_all(std::optional<int> code);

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

  // fd is no longer one of this room's (closed or handed on): its share is given back.
  void erase(int fd);
  // Hands the accepting to the loops, or takes it back.
  void spread(bool on);
  void pause_accepting();
  void resume_accepting();

  Listener& listener_;
  Poller& poller_;
  Answered& answered_;
  std::string& entries_;
  const Options options_;
  std::function<void(const std::string&)> report_;
  // A user's share of the connections being read, here and in the loops: half the limit.
  ReadingShares shares_;
  std::unique_ptr<SocketLoops> loops_;  // none when this thread carries the sockets
  // The loops accept (many clients come at once), until when; otherwise this thread does.
  bool spread_ = false;
  long long spread_until_ms_ = 0;
  bool accepting_ = true;
  long long resume_at_ms_ = 0;
  // The last round that accepted until none was left found one at most: a lone client, whose
  // next connection, arriving while the loop sleeps, is accepted without the accept that
  // would find nothing more.
  bool lone_ = true;
  uint64_t next_id_ = 1;
  std::unordered_map<int, Conn> conns_;
  std::deque<Deadline> deadlines_;  // in accept order
};

}  // namespace veq
