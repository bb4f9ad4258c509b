// Loops that carry the sockets beside the server's own thread, which commits.
//
// Each loop is a thread with its own epoll on the one listening socket, while many clients
// come at once (the server's thread accepts a lone client's connections itself): it accepts, reads
// each connection's request, checks the credentials that came with it and decodes it, and
// hands the whole request to the server. From then on the connection is the server's, until
// the server gives it back with a plain answer (a reply frame and the close), which the
// loop sends. Waiters, holds and statuses stay with the server throughout: they are few, and
// what they wait on is the server's. A loop never touches the state, the log or the engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/peer.h"
#include "loop/intake.h"
#include "loop/listener.h"
#include "veq_wire.h"

namespace veq {

class SocketLoops {
 public:
  // A whole request, read and admitted by a loop.
  struct Taken {
    int fd;
    Peer peer;
    wire::Request req;
  };
  // What the loops hand the server: requests in the order they were read whole, and what
  // the log and the metrics say of the connections they refused themselves.
  struct Handed {
    std::vector<Taken> requests;
    std::string entries;
    std::vector<int> refused;  // the code of each refusal
  };

  // shares: each user's share of the connections being read, shared with the server's thread.
  SocketLoops(Listener& listener, const Access& access, int request_deadline_ms, size_t max_connections,
              ReadingShares& shares);
  ~SocketLoops();
  SocketLoops(const SocketLoops&) = delete;
  SocketLoops& operator=(const SocketLoops&) = delete;

  // Starts n loops (threads that take none of the signals the caller blocked).
  bool start(size_t n, std::string* err);

  // Whether the loops accept the listener's connections (from the start: not). The server's
  // own thread accepts when they do not: a lone client is served without a hand-off.
  void listen(bool on);

  // Readable when the loops have handed something.
  int fd() const { return handed_fd_; }

  // Takes what the loops have handed since the last call: at most `most` requests, so that a
  // flood makes groups no larger than one thread reading it would; the rest is readable again.
  void take(Handed* out, size_t most);

  // Sends code (and flags) on fd and closes it, from a loop, once flush() is called.
  void answer(int fd, int code, uint16_t flags);
  // Wakes the loops that have answers to send: once per turn of the server.
  void flush();

  // The connections the server holds that have not been answered or made waiters: with the
  // loops' own, they count against the limit of connections.
  void set_server_connections(size_t n) { server_conns_.store(n, std::memory_order_relaxed); }
  // The loops' own: accepted, their request not whole yet.
  size_t reading() const { return reading_.load(std::memory_order_relaxed); }

  // Stops the loops and waits for them. Every answer given is sent first; connections that
  // have not delivered their whole request are answered code, or closed unanswered when
  // none. What they handed and the server did not take yet is in out.
  void stop(std::optional<int> code, Handed* out);

  bool running() const { return !loops_.empty(); }

 private:
  struct Answer {
    int fd;
    int code;
    uint16_t flags;
  };
  struct Conn;
  struct Loop;

  void run(Loop& loop);
  void accept_all(Loop& loop, bool slept);
  void read_from(Loop& loop, int fd);
  // Reads what c has sent; true when it is done with (handed on, refused or closed), false
  // when more is to come.
  bool read(Loop& loop, int fd, Conn& c);
  void expire(Loop& loop);
  void hand(Loop& loop, int fd, const Conn& c, const wire::Request& req);
  void refuse(Loop& loop, int fd, const Conn& c, int code, const std::string& why);
  // The loop has done with c: no longer watched or counted (the caller forgets or closes it).
  void done(Loop& loop, int fd, const Conn& c);
  void send_answers(Loop& loop);
  bool watch_listener(Loop& loop);
  bool full() const;

  Listener& listener_;
  const Access access_;
  const int request_deadline_ms_;
  const size_t max_connections_;
  ReadingShares& shares_;
  std::vector<std::unique_ptr<Loop>> loops_;
  int handed_fd_ = -1;  // an eventfd
  // Connections a loop accepted whose request is not whole yet, and those the server holds
  // (whose group is not yet answered).
  std::atomic<size_t> reading_{0}, server_conns_{0};
  std::atomic<bool> listening_{false};
  Mutex mu_;
  // What is handed, until taken.
  std::deque<Taken> requests_ GUARDED_BY(mu_);
  std::string entries_ GUARDED_BY(mu_);
  std::vector<int> refused_ GUARDED_BY(mu_);
};

}  // namespace veq
