/*
 * Gathers a connection's fixed-size request across as many readable events as it takes, and lets
 * its sender in before a byte is decoded. The bytes and the sender's identity stay in the Intake
 * between calls, so one Intake serves one descriptor. Beside it stand the count of slow
 * connections per user, kept under a mutex, and the helpers that answer a descriptor or sort
 * accept errors.
 */
#include "loop/intake.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include "loop/listener.h"
#include "veq_codes.h"

namespace veq {

namespace {

const char* decode_error(wire::Decode d) {
  switch (d) {
    case wire::Decode::kBadMagic: return "bad frame: wrong magic";
    case wire::Decode::kBadVersion: return "bad frame: unsupported version";
    case wire::Decode::kBadOp: return "bad frame: unknown operation";
    default: return "bad frame: malformed field";
  }
}

}  // namespace

Intake::Read Intake::read(int fd, const Access& access, wire::Request* req, int* code, std::string* why) {
  for (;;) {
    // Asks only for what the frame still lacks, so got never passes kRequestSize. After kWhole
    // nothing is lacking: a further call would receive zero bytes and take that for a hang-up.
    ssize_t n = recv(fd, buf + got, wire::kRequestSize - got, 0);
    if (n > 0 && !admitted) {
      // Who connected, as the kernel saw it then: the effective uid and gid, and the
      // groups. Nothing the client sent is used before they admit it.
      ucred cred;
      socklen_t len = sizeof cred;
      if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return Read::kGone;
      if (!admit(fd, cred, access, &peer)) {
        *code = kDenied;
        *why = "not permitted to use this service";
        return Read::kRefused;
      }
      admitted = known = true;
    }
    if (n > 0) {
      got += static_cast<size_t>(n);
      if (got < wire::kRequestSize) continue;
      wire::Decode d = wire::decode_request(buf, req);
      if (d == wire::Decode::kOk) return Read::kWhole;
      *code = kBadRequest;
      *why = decode_error(d);
      return Read::kRefused;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Read::kMore;
    // The client hung up (or failed) before sending a whole request.
    if (got > 0) *why = incomplete();
    return Read::kGone;
  }
}

// Fills in pid, uid and gid but leaves admitted unset, so a later read still runs admit, which
// also settles admin and groups.
bool Intake::sender_of(int fd, Peer* out) {
  if (!known) {
    ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
    peer.pid = cred.pid, peer.uid = cred.uid, peer.gid = cred.gid;
    known = true;
  }
  *out = peer;
  return true;
}

bool ReadingShares::take(uid_t uid) {
  MutexLock lk(mu_);
  size_t& n = held_[uid];
  if (n >= cap_) return false;
  ++n;
  return true;
}

// Pairs with one take that returned true. The entry goes when its count reaches 0, so users
// without counted connections take no room; an unknown uid changes nothing.
void ReadingShares::give(uid_t uid) {
  MutexLock lk(mu_);
  auto it = held_.find(uid);
  if (it != held_.end() && --it->second == 0) held_.erase(it);
}

std::string ReadingShares::words(uid_t uid) {
  return "too many connections of uid " + std::to_string(uid) + " send their request slowly or not at all";
}

std::string Intake::incomplete(int after_ms) const {
  std::string s = "incomplete request (" + std::to_string(got) + " bytes)";
  if (after_ms > 0) s += " after " + std::to_string(after_ms) + " ms";
  return s;
}

// The descriptor is closed whether or not the send worked, so the caller must not use it again.
// MSG_NOSIGNAL keeps a vanished client from raising SIGPIPE here.
void reply_and_close(int fd, int code, uint16_t flags) {
  uint8_t reply[wire::kReplySize];
  wire::encode_reply(code, reply, flags);
  (void)send(fd, reply, sizeof reply, MSG_NOSIGNAL | MSG_DONTWAIT);
  close(fd);
}

AcceptFailed accept_failed(int err) {
  if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) return AcceptFailed::kEmpty;
  // The shortage outlasts the call, so trying again at once would most likely fail the same way.
  if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) return AcceptFailed::kPause;
  return AcceptFailed::kReport;
}

}  // namespace veq
