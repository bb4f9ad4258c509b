// The request and reply frames exchanged over the service's socket (doc/protocol.md).
// Plain inline code with no run-time library needs: the client library uses it too.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace veq::wire {

inline constexpr uint8_t kRequestMagic[4] = {'V', 'E', 'Q', 'q'};
inline constexpr uint8_t kReplyMagic[4] = {'V', 'E', 'Q', 'r'};
inline constexpr uint16_t kVersion = 1;

enum Op : uint16_t {
  kReset = 1,
  kSignal = 2,
  kNote = 3,
  kHalt = 4,
  kWait = 5,
  kStatus = 6,
  kReopen = 7,
  kForget = 8,
  kWaitEvents = 9,
  kHoldEnd = 10,
};
inline constexpr uint16_t kLastOp = kHoldEnd;

// For a reset, the action: by task (first names the task), by event (first names the event),
// or by task and event (first and second).
inline constexpr int16_t kResetTask = 4;
inline constexpr int16_t kResetEvent = 5;
inline constexpr int16_t kResetPair = 6;

// For a wait, the action field carries these flags and the reserved field the timeout.
// With kWaitFresh, the text holds the most a post it takes may be old, in whole seconds
// written in decimal (1 to kMaxAgeSeconds): an older post is not pending for it.
inline constexpr uint16_t kWaitPeek = 1;
inline constexpr uint16_t kWaitFresh = 2;
inline constexpr uint32_t kWaitForever = 0xFFFFFFFFu;
inline constexpr uint32_t kMaxAgeSeconds = 315360000;  // ten years

// A wait on several events (kWaitEvents) names its task in first; with kWaitFresh, its max
// age is in second, as a wait's is in its text; its text holds the events: their number
// (1 to kMaxEvents) in the first byte, then each name with its NUL. kWaitAll waits until
// every one is pending and takes them together; without it, the wait takes the first posted
// of those pending. Its reply's flags field has bit i set for each event i it took (or,
// peeking, found).
inline constexpr uint16_t kWaitAll = 4;
inline constexpr size_t kMaxEvents = 8;

// kWaitHold (kWaitEvents only): the wait holds what it takes instead of consuming it, and
// keeps its connection: while held, no other wait of the task takes it. The reply's flags
// then also carry, in their high byte, the deliveries of what it took (this one counted, at
// most 255). On the same connection the client later sends a kHoldEnd request whose action
// says how the hold ends: done (the post held is consumed, later ones stay pending),
// released (it is pending again), or given up (consumed, and said so in the log); it is
// answered with a reply frame. A connection that closes first releases the hold.
inline constexpr uint16_t kWaitHold = 8;
inline constexpr int16_t kHoldDone = 1;
inline constexpr int16_t kHoldRelease = 2;
inline constexpr int16_t kHoldGiveUp = 3;

// For a keeper of the job (with kWaitHold):
// - kWaitInfo: the hold's reply frame is followed by kInfoSize bytes: the deliveries of what
//   it took, whole (32 bits), 4 bytes of 0, and the post's time in Unix milliseconds (64
//   bits; of several taken, the latest; 0 when not known).
// - kHoldBeat (a kHoldEnd request's action, answered nothing): the holder is alive; reserved
//   is its lease in seconds (0: none). A hold with a lease is the holder's only while it
//   beats at least that often: one silent for longer (frozen) loses it.
// - The service's word on a hold's connection, while the job runs: a reply frame, then the
//   close, when the hold ends on its side: -72 lost (a cluster host's lease ended), -73 the
//   service stops, -75 the holder's lease passed. A kHoldEnd request sent after it is
//   answered by that frame.
// - An end that releases or gives up may carry, in reserved, the least time in milliseconds
//   before the task is given the post again, doubling with each delivery, and in text the
//   most, in decimal milliseconds (empty: no more than the least); a give-up with
//   kHoldDeadLetter in its action names, in first, an event to post in the same group (a
//   dead letter). An end with none says 0.
inline constexpr uint16_t kWaitInfo = 16;
inline constexpr int16_t kHoldBeat = 4;
inline constexpr int16_t kHoldDeadLetter = 256;  // with kHoldGiveUp: first names the dead letter
inline constexpr size_t kInfoSize = 16;

// A forget's reply flags: kForgotNothing when the event was never posted (or was forgotten
// already): nothing was done, and nothing logged.
inline constexpr uint16_t kForgotNothing = 1;

// For a status, the action field says which names limit it: first the task, second the event.
inline constexpr uint16_t kStatusTask = 1;
inline constexpr uint16_t kStatusEvent = 2;

inline constexpr size_t kMaxName = 12;
inline constexpr size_t kMaxText = 112;
inline constexpr size_t kNameField = 16;
inline constexpr size_t kTextField = 128;

inline constexpr size_t kOffVersion = 4;
inline constexpr size_t kOffOp = 6;
inline constexpr size_t kOffAction = 8;
inline constexpr size_t kOffFlags = 10;
inline constexpr size_t kOffReserved = 12;
inline constexpr size_t kOffFirst = 16;
inline constexpr size_t kOffSecond = kOffFirst + kNameField;
inline constexpr size_t kOffText = kOffSecond + kNameField;
inline constexpr size_t kRequestSize = kOffText + kTextField;  // 176
inline constexpr size_t kOffReplyFlags = 6;
inline constexpr size_t kOffReplyCode = 8;
inline constexpr size_t kReplySize = 12;

struct Request {
  uint16_t op = 0;
  int16_t action = 0;
  uint32_t reserved = 0;
  char first[kNameField] = {};  // NUL-terminated within kMaxName + 1 bytes
  char second[kNameField] = {};
  char text[kTextField] = {};  // NUL-terminated within kMaxText + 1 bytes
};

enum class Decode { kOk, kBadMagic, kBadVersion, kBadOp, kBadField };

inline void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}
inline uint16_t get16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
inline uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(get16(p)) << 16 | get16(p + 2);
}

// A hold's info block (kWaitInfo).
inline void encode_info(uint32_t deliveries, int64_t posted_ms, uint8_t out[kInfoSize]) {
  put32(out, deliveries);
  put32(out + 4, 0);
  put32(out + 8, static_cast<uint32_t>(static_cast<uint64_t>(posted_ms) >> 32));
  put32(out + 12, static_cast<uint32_t>(static_cast<uint64_t>(posted_ms)));
}
inline void decode_info(const uint8_t in[kInfoSize], uint32_t* deliveries, int64_t* posted_ms) {
  *deliveries = get32(in);
  *posted_ms = static_cast<int64_t>(static_cast<uint64_t>(get32(in + 8)) << 32 | get32(in + 12));
}

// Copies a NUL-terminated string of at most max bytes into a zeroed field.
// Returns false when s is NULL or longer than max (the field is then not to be used).
inline bool put_string(char* field, const char* s, size_t max) {
  if (s == nullptr) return false;
  for (size_t i = 0; s[i] != '\0'; ++i) {
    if (i == max) return false;
    field[i] = s[i];
  }
  return true;
}

// Writes seconds into a wait's text, as kWaitFresh reads it.
inline void put_max_age(Request* r, uint32_t seconds) {
  char digits[12];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + seconds % 10);
    seconds /= 10;
  } while (seconds != 0);
  for (int i = 0; i < n; ++i) r->text[i] = digits[n - 1 - i];
  r->text[n] = '\0';
  r->action = static_cast<int16_t>(static_cast<uint16_t>(r->action) | kWaitFresh);
}

// A wait's max age in seconds (0 without kWaitFresh); false when its field is not one.
inline bool max_age_of(const Request& r, uint32_t* seconds) {
  *seconds = 0;
  if ((static_cast<uint16_t>(r.action) & kWaitFresh) == 0) return true;
  uint64_t v = 0;
  const char* s = r.op == kWaitEvents ? r.second : r.text;
  if (*s == '\0') return false;
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9' || v > kMaxAgeSeconds) return false;
    v = v * 10 + static_cast<uint64_t>(*s - '0');
  }
  if (v < 1 || v > kMaxAgeSeconds) return false;
  *seconds = static_cast<uint32_t>(v);
  return true;
}

// Writes the events of a kWaitEvents request into its text; false for none, more than
// kMaxEvents, or a NULL or too long name.
inline bool put_events(Request* r, const char* const* events, uint32_t n) {
  if (events == nullptr || n < 1 || n > kMaxEvents) return false;
  size_t at = 1;
  r->text[0] = static_cast<char>(n);
  for (uint32_t i = 0; i < n; ++i) {
    if (!put_string(r->text + at, events[i], kMaxName)) return false;
    while (r->text[at] != '\0') ++at;
    ++at;
  }
  return true;
}

// The events of a kWaitEvents request: their number, 0 when its text does not hold them.
// names[i] points into r's text.
inline uint32_t events_of(const Request& r, const char* names[kMaxEvents]) {
  auto n = static_cast<uint8_t>(r.text[0]);
  if (n < 1 || n > kMaxEvents) return 0;
  size_t at = 1;
  for (uint32_t i = 0; i < n; ++i) {
    const char* end = static_cast<const char*>(memchr(r.text + at, 0, kTextField - 1 - at));
    if (end == nullptr || end - (r.text + at) > static_cast<ptrdiff_t>(kMaxName)) return 0;
    names[i] = r.text + at;
    at = static_cast<size_t>(end - r.text) + 1;
    if (i + 1 < n && at >= kTextField - 1) return 0;
  }
  return n;
}

inline void encode_request(const Request& r, uint8_t out[kRequestSize]) {
  memset(out, 0, kRequestSize);
  memcpy(out, kRequestMagic, 4);
  put16(out + kOffVersion, kVersion);
  put16(out + kOffOp, r.op);
  put16(out + kOffAction, static_cast<uint16_t>(r.action));
  put32(out + kOffReserved, r.reserved);
  memcpy(out + kOffFirst, r.first, kNameField);
  memcpy(out + kOffSecond, r.second, kNameField);
  memcpy(out + kOffText, r.text, kTextField);
}

// Checks a whole frame before anything in it is used: magic, version, operation, the
// zero flags, and that each name and the text end with a NUL inside their limits.
inline Decode decode_request(const uint8_t in[kRequestSize], Request* r) {
  if (memcmp(in, kRequestMagic, 4) != 0) return Decode::kBadMagic;
  if (get16(in + kOffVersion) != kVersion) return Decode::kBadVersion;
  uint16_t op = get16(in + kOffOp);
  if (op < kReset || op > kLastOp) return Decode::kBadOp;
  if (get16(in + kOffFlags) != 0) return Decode::kBadField;
  if (memchr(in + kOffFirst, 0, kMaxName + 1) == nullptr || memchr(in + kOffSecond, 0, kMaxName + 1) == nullptr ||
      memchr(in + kOffText, 0, kMaxText + 1) == nullptr)
    return Decode::kBadField;
  r->op = op;
  r->action = static_cast<int16_t>(get16(in + kOffAction));
  r->reserved = get32(in + kOffReserved);
  memcpy(r->first, in + kOffFirst, kNameField);
  memcpy(r->second, in + kOffSecond, kNameField);
  memcpy(r->text, in + kOffText, kTextField);
  r->first[kNameField - 1] = r->second[kNameField - 1] = r->text[kTextField - 1] = 0;
  return Decode::kOk;
}

// flags: 0 but for the answer of a kWaitEvents request.
inline void encode_reply(int32_t code, uint8_t out[kReplySize], uint16_t flags = 0) {
  memcpy(out, kReplyMagic, 4);
  put16(out + kOffVersion, kVersion);
  put16(out + kOffReplyFlags, flags);
  put32(out + kOffReplyCode, static_cast<uint32_t>(code));
}

// Returns false for a frame that is not a reply of this version.
inline bool decode_reply(const uint8_t in[kReplySize], uint32_t* code, uint16_t* flags = nullptr) {
  if (memcmp(in, kReplyMagic, 4) != 0 || get16(in + kOffVersion) != kVersion) return false;
  *code = get32(in + kOffReplyCode);
  if (flags != nullptr) *flags = get16(in + kOffReplyFlags);
  return true;
}

}  // namespace veq::wire
