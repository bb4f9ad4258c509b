// A connection's request as it comes in: its bytes so far, and who sent it, checked at the
// first of them. Read the same way by the server's own thread and by the socket loops.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <unordered_map>

#include "base/mutex.h"
#include "base/peer.h"
#include "veq_wire.h"

namespace veq {

struct Intake {
  enum class Read {
    kMore,     // the rest is still to come
    kWhole,    // the request, read and decoded
    kRefused,  // to be answered code (not admitted, or a bad frame), why for the log
    kGone,     // no one to answer: the client hung up, or its credentials could not be read;
               // why, when it left an incomplete request, for the log
  };

  // Reads what fd has sent: a request whole or not yet, or why it ends here.
  Read read(int fd, const Access& access, wire::Request* req, int* code, std::string* why);

  // The log's words for a request cut short, after_ms (0: as its client hung up).
  std::string incomplete(int after_ms = 0) const;

  bool whole() const { return got == wire::kRequestSize; }

  // Who connected on fd, as the kernel recorded it (asked once, and only when needed: a
  // connection that has sent nothing is not admitted yet). False when it cannot be read.
  bool sender_of(int fd, Peer* out);

  Peer peer;              // once admitted, or asked by sender_of
  bool admitted = false;  // its credentials, which came with its first bytes, let it in
  bool known = false;     // peer's pid and uid are the sender's
  bool shared = false;    // it counts in its user's share of the connections being read
  size_t got = 0;
  uint8_t buf[wire::kRequestSize] = {};
};

// Each user's share of the connections being read (accepted, their request not whole yet),
// counted across every thread that reads them: one user may hold at most cap of them at
// once, so that its connections that send nothing (or little) never fill the limit for
// every other user. A request that comes whole with its connection is never counted: a
// user's many quick clients are not held back.
class ReadingShares {
 public:
  explicit ReadingShares(size_t cap) : cap_(cap) {}
  // One more of uid's, unless it holds its share already.
  bool take(uid_t uid) EXCLUDES(mu_);
  void give(uid_t uid) EXCLUDES(mu_);
  // The words of a refusal past the share, for the log.
  static std::string words(uid_t uid);

 private:
  const size_t cap_;
  Mutex mu_;
  std::unordered_map<uid_t, size_t> held_ GUARDED_BY(mu_);
};

// Sends a reply frame and closes fd: a fresh connection's send buffer always has room for
// it, and a client that has gone away simply misses its answer.
void reply_and_close(int fd, int code, uint16_t flags = 0);

// What a failed accept4 (errno err) asks of the loop that called it.
enum class AcceptFailed {
  kEmpty,   // none waits (or one went away meanwhile): go on
  kPause,   // out of descriptors or memory: stop accepting for kAcceptPauseMs
  kReport,  // anything else: say so, and go on
};
AcceptFailed accept_failed(int err);
constexpr int kAcceptPauseMs = 100;  // out of descriptors: let some close first
// A wait for events that took this long slept: a system call that finds its events at once
// takes a microsecond or two.
constexpr long long kSleptNs = 5000;

}  // namespace veq
