// libVEQ.so.1: one connection, one request, one reply per call.
//
// Built without the C++ run-time library: no exceptions, no allocation, nothing from std
// beyond the C library, so a tool that loads it loads nothing else, and imports as few C
// library symbols as it can.

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "VEQDLL.h"
#include "veq_codes.h"
#include "veq_path.h"
#include "veq_trust.h"
#include "veq_wire.h"

#define VEQ_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The system calls of one exchange, made through the C library's one syscall() entry.
// Every C library function a tool's library imports is one more symbol the dynamic loader
// looks up each time a tool starts, which here costs more than the calls themselves.
// geteuid (which the socket path needs anyway) and clock_gettime (answered in user space
// by the vDSO, where syscall() would enter the kernel) come from the C library.
namespace sys {
inline int socket(int domain, int type, int protocol) {
  return static_cast<int>(syscall(SYS_socket, domain, type, protocol));
}
inline int connect(int fd, const sockaddr* addr, socklen_t len) {
  return static_cast<int>(syscall(SYS_connect, fd, addr, len));
}
inline int setsockopt(int fd, int level, int name, const void* value, socklen_t len) {
  return static_cast<int>(syscall(SYS_setsockopt, fd, level, name, value, len));
}
inline int getsockopt(int fd, int level, int name, void* value, socklen_t* len) {
  return static_cast<int>(syscall(SYS_getsockopt, fd, level, name, value, len));
}
inline ssize_t send(int fd, const void* buf, size_t len, int flags) {
  return syscall(SYS_sendto, fd, buf, len, flags, nullptr, 0);
}
inline ssize_t recv(int fd, void* buf, size_t len, int flags) {
  return syscall(SYS_recvfrom, fd, buf, len, flags, nullptr, nullptr);
}
inline int close(int fd) {
  return static_cast<int>(syscall(SYS_close, fd));
}
// Waits up to ms (-1: without limit) for fd to have something to read.
inline int poll_in(int fd, int ms) {
  pollfd p = {fd, POLLIN, 0};
  timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  return static_cast<int>(syscall(SYS_ppoll, &p, 1, ms < 0 ? nullptr : &ts, nullptr, 0));
}
inline int stat(const char* path, struct stat* st) {
  return static_cast<int>(syscall(SYS_newfstatat, AT_FDCWD, path, st, 0));
}
}  // namespace sys

constexpr long kDefaultTimeoutMs = 10000;

long timeout_ms() {
  const char* s = getenv("VEQ_TIMEOUT_MS");
  if (s == nullptr || *s == '\0') return kDefaultTimeoutMs;
  long v = 0;
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9' || v > (LONG_MAX - 9) / 10) return kDefaultTimeoutMs;
    v = v * 10 + (*s - '0');
  }
  return v > 0 ? v : kDefaultTimeoutMs;
}

long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Milliseconds left before the deadline, 0 once it has passed.
int left_ms(long deadline) {
  long left = deadline - now_ms();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Bounds the next blocking send or receive (SO_SNDTIMEO, SO_RCVTIMEO) by the deadline.
bool limit(int fd, int option, long deadline) {
  int left = left_ms(deadline);
  if (left == 0) return false;
  timeval tv = {left / 1000, (left % 1000) * 1000};
  return sys::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

int connect_within(int fd, const sockaddr_un& addr, long deadline) {
  // A blocking connect waits for room in the service's backlog; SO_SNDTIMEO bounds it.
  for (;;) {
    if (!limit(fd, SO_SNDTIMEO, deadline)) return veq::kExchange;
    if (sys::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return veq::kOk;
    switch (errno) {
      case EINTR: continue;
      case ECONNREFUSED:
      case ENOENT: return veq::kNotActive;
      case EAGAIN:
      case EINPROGRESS: return veq::kExchange;
      default: return veq::kOpen;
    }
  }
}

bool peer_is_trusted(int fd, const char* path) {
  ucred cred;
  socklen_t len = sizeof cred;
  if (sys::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  return veq::service_is_trusted(path, cred.uid);
}

// The send is bounded by the SO_SNDTIMEO that connect_within left in place.
int send_all(int fd, const uint8_t* buf, size_t len) {
  while (len > 0) {
    ssize_t n = sys::send(fd, buf, len, MSG_NOSIGNAL);
    if (n > 0) {
      buf += n;
      len -= static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return veq::kExchange;  // failed, or timed out
    }
  }
  return veq::kOk;
}

// A deadline of kNoDeadline waits as long as it takes.
constexpr long kNoDeadline = -1;

// Reads n bytes into buf by the deadline (kNoDeadline: as long as it takes).
int receive_exact(int fd, long deadline, uint8_t* buf, size_t n);

// Waits for the reply with poll, then reads what has come without blocking: the client
// sleeps once, until the answer is there, and is not woken by its request being read.
int receive_reply(int fd, long deadline, uint32_t* code, uint16_t* flags) {
  uint8_t buf[veq::wire::kReplySize];
  int rc = receive_exact(fd, deadline, buf, sizeof buf);
  if (rc != veq::kOk) return rc;
  return veq::wire::decode_reply(buf, code, flags) ? veq::kOk : veq::kExchange;
}

int receive_exact(int fd, long deadline, uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    int wait = -1;
    if (deadline != kNoDeadline && (wait = left_ms(deadline)) == 0) return veq::kExchange;
    int ready = sys::poll_in(fd, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return veq::kExchange;  // the deadline, or a failed poll
    ssize_t r = sys::recv(fd, buf + got, n - got, MSG_DONTWAIT);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      continue;
    } else {
      return veq::kExchange;  // closed before a whole reply, or a receive error
    }
  }
  return veq::kOk;
}

// wait_ms: how much longer than the library's own deadline the reply may take (a wait's
// timeout), or kNoDeadline to wait for it without limit.
// *flags (when not null) gets the reply's flags. With keep, a connection answered 0 stays
// open, in *keep; with info too, the info block after its reply is read into info.
APIRET exchange(const veq::wire::Request& req, long wait_ms = 0, uint16_t* flags = nullptr, int* keep = nullptr,
                uint8_t* info = nullptr) {
  long timeout = timeout_ms();
  long deadline = now_ms() + timeout;
  long reply_deadline = wait_ms == kNoDeadline ? kNoDeadline : deadline + wait_ms;

  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (!veq::socket_path(addr.sun_path, sizeof addr.sun_path)) return static_cast<APIRET>(veq::kOpen);

  struct stat st;
  if (sys::stat(addr.sun_path, &st) != 0)
    return static_cast<APIRET>(errno == ENOENT ? veq::kNotActive : veq::kTestFailed);
  if (!S_ISSOCK(st.st_mode)) return static_cast<APIRET>(veq::kTestFailed);

  int fd = sys::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return static_cast<APIRET>(veq::kOpen);

  uint8_t frame[veq::wire::kRequestSize];
  veq::wire::encode_request(req, frame);
  uint32_t code = 0;
  int rc = connect_within(fd, addr, deadline);
  if (rc == veq::kOk && !peer_is_trusted(fd, addr.sun_path)) rc = veq::kOpen;
  if (rc == veq::kOk) {
    // A service that refuses the connection answers at once and closes without reading,
    // which can make the send fail; its answer is still there to read.
    int sent = send_all(fd, frame, sizeof frame);
    rc = receive_reply(fd, reply_deadline, &code, flags);
    if (rc != veq::kOk && sent != veq::kOk) rc = sent;
    // The info comes with the reply: the library's own deadline bounds it.
    if (rc == veq::kOk && code == 0 && info != nullptr)
      rc = receive_exact(fd, now_ms() + timeout, info, veq::wire::kInfoSize);
  }

  if (keep != nullptr && rc == veq::kOk && code == 0) {
    *keep = fd;
    return 0;
  }
  // close() is not retried on EINTR: on Linux the descriptor is gone either way.
  if (sys::close(fd) != 0 && rc == veq::kOk) rc = veq::kClose;
  return rc == veq::kOk ? code : static_cast<APIRET>(rc);
}

bool same_name(const char* a, const char* b) {
  for (; *a == *b; ++a, ++b)
    if (*a == '\0') return true;
  return false;
}

APIRET bad_request() {
  return static_cast<APIRET>(veq::kBadRequest);
}

}  // namespace

VEQ_EXPORT APIRET VEQResetEvent(int16_t action, const char* first, const char* second, uint32_t reserved) {
  veq::wire::Request req;
  req.op = veq::wire::kReset;
  req.action = action;
  req.reserved = reserved;
  if (!veq::wire::put_string(req.first, first, veq::wire::kMaxName)) return bad_request();
  // Resets by task or by event do not use the second name; the caller passes a blank one.
  if (action == veq::wire::kResetPair && !veq::wire::put_string(req.second, second, veq::wire::kMaxName))
    return bad_request();
  return exchange(req);
}

VEQ_EXPORT APIRET VEQSignalEvent(const char* event, uint32_t reserved) {
  veq::wire::Request req;
  req.op = veq::wire::kSignal;
  req.reserved = reserved;
  if (!veq::wire::put_string(req.first, event, veq::wire::kMaxName)) return bad_request();
  return exchange(req);
}

VEQ_EXPORT APIRET VEQAddToLog(const char* text) {
  veq::wire::Request req;
  req.op = veq::wire::kNote;
  if (!veq::wire::put_string(req.text, text, veq::wire::kMaxText)) return bad_request();
  return exchange(req);
}

VEQ_EXPORT APIRET VEQHalt(void) {
  veq::wire::Request req;
  req.op = veq::wire::kHalt;
  return exchange(req);
}

VEQ_EXPORT APIRET VEQWaitEvent(const char* task, const char* event, uint32_t timeout_ms, uint32_t flags) {
  veq::wire::Request req;
  req.op = veq::wire::kWait;
  if ((flags & ~static_cast<uint32_t>(VEQ_WAIT_PEEK)) != 0) return bad_request();
  req.action = static_cast<int16_t>(flags);
  req.reserved = timeout_ms;
  if (!veq::wire::put_string(req.first, task, veq::wire::kMaxName) ||
      !veq::wire::put_string(req.second, event, veq::wire::kMaxName))
    return bad_request();
  return exchange(req, timeout_ms == VEQ_WAIT_FOREVER ? kNoDeadline : static_cast<long>(timeout_ms));
}

static_assert(VEQ_MAX_AGE_LIMIT == veq::wire::kMaxAgeSeconds);

VEQ_EXPORT APIRET VEQWaitEventFresh(const char* task, const char* event, uint32_t timeout_ms, uint32_t flags,
                                    uint32_t max_age_s) {
  veq::wire::Request req;
  req.op = veq::wire::kWait;
  if ((flags & ~static_cast<uint32_t>(VEQ_WAIT_PEEK)) != 0 || max_age_s < 1 || max_age_s > VEQ_MAX_AGE_LIMIT)
    return bad_request();
  req.action = static_cast<int16_t>(flags);
  req.reserved = timeout_ms;
  veq::wire::put_max_age(&req, max_age_s);
  if (!veq::wire::put_string(req.first, task, veq::wire::kMaxName) ||
      !veq::wire::put_string(req.second, event, veq::wire::kMaxName))
    return bad_request();
  return exchange(req, timeout_ms == VEQ_WAIT_FOREVER ? kNoDeadline : static_cast<long>(timeout_ms));
}

static_assert(VEQ_MAX_EVENTS == veq::wire::kMaxEvents && VEQ_WAIT_ALL == veq::wire::kWaitAll);
static_assert(VEQ_HOLD_DONE == veq::wire::kHoldDone && VEQ_HOLD_RELEASE == veq::wire::kHoldRelease &&
              VEQ_HOLD_GIVE_UP == veq::wire::kHoldGiveUp);

namespace {

// The holds this library gave out that have not ended, each as its handle: its descriptor in
// the low kFdBits, a number of its own above (1 to 2047, in turn), so that an end given a
// handle twice, or an old one whose descriptor a newer hold took, or any other descriptor,
// finds none and leaves every descriptor alone. 0 is a free place. A process holds few at
// once; past kLive, a hold is let go and refused as busy.
constexpr int kFdBits = 20;
constexpr size_t kLive = 256;
int32_t live_holds[kLive];
uint32_t hold_number;

// Takes a place for the hold on fd; its handle, or -1 when none is free (or fd is too large).
int32_t add_hold(int fd) {
  if (fd < 0 || fd >= (1 << kFdBits)) return -1;
  uint32_t n = __atomic_add_fetch(&hold_number, 1, __ATOMIC_RELAXED) % 2047 + 1;
  int32_t handle = static_cast<int32_t>(n << kFdBits | static_cast<uint32_t>(fd));
  for (int32_t& slot : live_holds) {
    int32_t free_slot = 0;
    if (__atomic_compare_exchange_n(&slot, &free_slot, handle, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
      return handle;
  }
  return -1;
}

// Gives up the place of handle, once: its descriptor, or -1 when it is no live hold of this library.
int take_hold(int32_t handle) {
  if (handle <= 0) return -1;
  for (int32_t& slot : live_holds) {
    int32_t expected = handle;
    if (__atomic_compare_exchange_n(&slot, &expected, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
      return handle & ((1 << kFdBits) - 1);
  }
  return -1;
}

// A wait on several events; with hold, one that holds what it takes, on a connection kept in
// *hold; with info too, the hold's info block read into it.
APIRET wait_events(const char* task, const char* const* events, uint32_t count, uint32_t timeout_ms, uint32_t flags,
                   uint32_t max_age_s, uint32_t* taken, uint32_t* deliveries, int32_t* hold,
                   VEQHoldInfo* info = nullptr) {
  if (taken != nullptr) *taken = 0;
  if (deliveries != nullptr) *deliveries = 0;
  veq::wire::Request req;
  req.op = veq::wire::kWaitEvents;
  if ((flags & ~static_cast<uint32_t>(VEQ_WAIT_PEEK | VEQ_WAIT_ALL)) != 0 || max_age_s > VEQ_MAX_AGE_LIMIT)
    return bad_request();
  req.action = static_cast<int16_t>(flags);
  req.reserved = timeout_ms;
  if (max_age_s != 0) {
    // As a single wait's, but in the second field: the text holds the events.
    veq::wire::Request age;
    veq::wire::put_max_age(&age, max_age_s);
    memcpy(req.second, age.text, sizeof req.second);
    req.action = static_cast<int16_t>(static_cast<uint16_t>(req.action) | veq::wire::kWaitFresh);
  }
  if (!veq::wire::put_string(req.first, task, veq::wire::kMaxName) || !veq::wire::put_events(&req, events, count))
    return bad_request();
  // Distinct names: a wait takes each event once.
  for (uint32_t i = 0; i < count; ++i)
    for (uint32_t j = 0; j < i; ++j)
      if (same_name(events[i], events[j])) return bad_request();
  if (hold != nullptr) {
    if ((flags & VEQ_WAIT_PEEK) != 0) return bad_request();
    uint16_t more = veq::wire::kWaitHold | (info != nullptr ? veq::wire::kWaitInfo : 0);
    req.action = static_cast<int16_t>(static_cast<uint16_t>(req.action) | more);
  }
  uint16_t got = 0;
  int fd = -1;
  uint8_t block[veq::wire::kInfoSize];
  APIRET rc = exchange(req, timeout_ms == VEQ_WAIT_FOREVER ? kNoDeadline : static_cast<long>(timeout_ms), &got,
                       hold != nullptr ? &fd : nullptr, info != nullptr ? block : nullptr);
  if (rc != 0) return rc;
  if (info != nullptr) {
    info->reserved = 0;
    veq::wire::decode_info(block, &info->deliveries, &info->posted_ms);
  }
  if (hold != nullptr) {
    *hold = add_hold(fd);
    if (*hold < 0) {
      sys::close(fd);  // the service lets the hold go
      return static_cast<APIRET>(veq::kBusy);
    }
    if (deliveries != nullptr) *deliveries = got >> 8;
  }
  if (taken != nullptr) *taken = hold != nullptr ? got & 0xFFu : got;
  return 0;
}

}  // namespace

VEQ_EXPORT APIRET VEQWaitEvents(const char* task, const char* const* events, uint32_t count, uint32_t timeout_ms,
                                uint32_t flags, uint32_t max_age_s, uint32_t* taken) {
  return wait_events(task, events, count, timeout_ms, flags, max_age_s, taken, nullptr, nullptr);
}

VEQ_EXPORT APIRET VEQHoldEvents(const char* task, const char* const* events, uint32_t count, uint32_t timeout_ms,
                                uint32_t flags, uint32_t max_age_s, uint32_t* taken, uint32_t* deliveries,
                                int32_t* hold) {
  if (hold == nullptr) return bad_request();
  *hold = -1;
  return wait_events(task, events, count, timeout_ms, flags, max_age_s, taken, deliveries, hold);
}

VEQ_EXPORT APIRET VEQHoldEventsInfo(const char* task, const char* const* events, uint32_t count, uint32_t timeout_ms,
                                    uint32_t flags, uint32_t max_age_s, uint32_t* taken, VEQHoldInfo* info,
                                    int32_t* hold) {
  if (hold == nullptr || info == nullptr) return bad_request();
  *hold = -1;
  *info = VEQHoldInfo{};
  return wait_events(task, events, count, timeout_ms, flags, max_age_s, taken, nullptr, hold, info);
}

namespace {

// The descriptor of a live hold, which stays live; -1 when handle is none.
int hold_fd(int32_t handle) {
  if (handle <= 0) return -1;
  for (int32_t& slot : live_holds)
    if (__atomic_load_n(&slot, __ATOMIC_ACQUIRE) == handle) return handle & ((1 << kFdBits) - 1);
  return -1;
}

// Ends the hold on fd (given up by the table already): the request, its answer, the close.
APIRET end_hold(int hold, uint32_t outcome, uint32_t retry_ms, uint32_t retry_max_ms, const char* dead_letter) {
  veq::wire::Request req;
  req.op = veq::wire::kHoldEnd;
  req.action = static_cast<int16_t>(outcome);
  req.reserved = retry_ms;
  if (retry_max_ms != 0) {
    veq::wire::Request digits;
    veq::wire::put_max_age(&digits, retry_max_ms);
    memcpy(req.text, digits.text, sizeof req.text);
  }
  int rc = veq::kOk;
  if (dead_letter != nullptr) {
    req.action = static_cast<int16_t>(req.action | veq::wire::kHoldDeadLetter);
    if (!veq::wire::put_string(req.first, dead_letter, veq::wire::kMaxName))
      rc = veq::kBadRequest;  // closed all the same: the hold is released
  }
  uint32_t code = 0;
  if (outcome < VEQ_HOLD_DONE || outcome > VEQ_HOLD_GIVE_UP) {
    rc = veq::kBadRequest;  // closed all the same: the hold is released
  } else if (rc == veq::kOk) {
    uint8_t frame[veq::wire::kRequestSize];
    veq::wire::encode_request(req, frame);
    long deadline = now_ms() + timeout_ms();
    // A service that stopped meanwhile answered -73 and closed, which can make the send fail;
    // its answer is still there to read.
    int sent = limit(hold, SO_SNDTIMEO, deadline) ? send_all(hold, frame, sizeof frame) : veq::kExchange;
    rc = receive_reply(hold, deadline, &code, nullptr);
    if (rc != veq::kOk && sent != veq::kOk) rc = sent;
  }
  if (sys::close(hold) != 0 && rc == veq::kOk) rc = veq::kClose;
  return rc == veq::kOk ? code : static_cast<APIRET>(rc);
}

}  // namespace

VEQ_EXPORT APIRET VEQEndHold(int32_t handle, uint32_t outcome) {
  int hold = take_hold(handle);
  if (hold < 0) return bad_request();  // no hold of this library's: nothing is closed
  return end_hold(hold, outcome, 0, 0, nullptr);
}

VEQ_EXPORT APIRET VEQEndHoldWith(int32_t handle, uint32_t outcome, uint32_t retry_ms, uint32_t retry_max_ms,
                                 const char* dead_letter) {
  if ((retry_max_ms != 0 && retry_max_ms < retry_ms) || (dead_letter != nullptr && outcome != VEQ_HOLD_GIVE_UP) ||
      ((retry_ms != 0 || retry_max_ms != 0) && outcome == VEQ_HOLD_DONE))
    return bad_request();
  int hold = take_hold(handle);
  if (hold < 0) return bad_request();
  return end_hold(hold, outcome, retry_ms, retry_max_ms, dead_letter);
}

VEQ_EXPORT APIRET VEQHoldFd(int32_t handle, int* fd) {
  int hold = hold_fd(handle);
  if (hold < 0 || fd == nullptr) return bad_request();
  *fd = hold;
  return 0;
}

VEQ_EXPORT APIRET VEQHoldBeat(int32_t handle, uint32_t lease_s, uint32_t wait_ms) {
  int fd = hold_fd(handle);
  if (fd < 0) return bad_request();
  if (lease_s != 0) {
    veq::wire::Request req;
    req.op = veq::wire::kHoldEnd;
    req.action = veq::wire::kHoldBeat;
    req.reserved = lease_s;
    uint8_t frame[veq::wire::kRequestSize];
    veq::wire::encode_request(req, frame);
    // A beat that finds no room, or a closed connection, is no matter: the service's word,
    // if any, is there to read.
    (void)sys::send(fd, frame, sizeof frame, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  // The service says something on a hold's connection only when the hold ends on its side:
  // its answer is left there for VEQEndHold to read.
  int ready = sys::poll_in(fd, wait_ms > INT_MAX ? INT_MAX : static_cast<int>(wait_ms));
  if (ready <= 0) return 0;  // the time passed, or a signal came
  uint8_t buf[veq::wire::kReplySize];
  ssize_t n = sys::recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
  uint32_t code = 0;
  if (n == static_cast<ssize_t>(sizeof buf) && veq::wire::decode_reply(buf, &code)) return code;
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
  return n > 0 ? 0 : static_cast<APIRET>(veq::kExchange);  // part of it, or closed without a word
}
