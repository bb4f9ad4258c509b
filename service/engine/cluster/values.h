// What each key of the cluster holds (state.h names the keys): one way to write each value
// and one way to read it, so that every host, the view, the log's account of a start and
// veqd --follow read the same words. Readers take what older hosts wrote (fewer fields) and
// ignore what newer ones add after the fields known here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veq {

// Names go into keys, and into values, hex-encoded.
std::string hex(std::string_view bytes);
bool unhex(std::string_view text, std::string* out);

namespace values {

// Who made a change: when (Unix ms), the client's pid and uid, the host's name.
struct Made {
  int64_t ms = 0, pid = 0, uid = 0;
  std::string host = {};
  bool operator==(const Made&) const = default;
};
// "MS PID UID HOST", the host's name hex; what an older host left out reads as 0.
std::string made(const Made& m);
Made parse_made(std::string_view v);

// A post (P/e), a reset (P/re, P/rt, P/rp) or a retry delay (P/rd, whose MS is until when
// the post is kept): "ORDER MS PID UID HOST". A consume's reset of its pair says ORDER alone.
struct Ordered {
  int64_t order = 0;
  Made by = {};
  bool operator==(const Ordered&) const = default;
};
std::string ordered(const Ordered& o);
std::string ordered(int64_t order);  // ORDER alone
Ordered parse_ordered(std::string_view v);

// A task's last consume of an event (P/c): "MS PID UID HOST", then REV for a consume a
// hand made, the hand's revision.
struct Consumed {
  Made by = {};
  int64_t rev = 0;  // 0: the key's own revision
  bool operator==(const Consumed&) const = default;
};
std::string consumed(const Consumed& c);
Consumed parse_consumed(std::string_view v);

// A hold (P/h): "ORDER COUNT LEASE MS PID UID HOST", and for a hand, " hand PLACE ID":
// the place of the waiter it is for and its host's id (hex).
struct Hold {
  int64_t order = 0, count = 0, lease = 0;
  Made by = {};
  uint64_t hand = 0;         // a hand's waiter's place (0: a hold)
  std::string hand_to = {};  // a hand's waiter's host's id
  bool operator==(const Hold&) const = default;
};
std::string hold(const Hold& h);
Hold parse_hold(std::string_view v);

// Two numbers: the deliveries of a pair (P/d, "COUNT ORDER") and a hold's success (P/rh,
// "REV ORDER", the hold's place).
struct Pair {
  int64_t first = 0, second = 0;
  bool operator==(const Pair&) const = default;
};
std::string pair(const Pair& p);
Pair parse_pair(std::string_view v);

// A waiter in a line (P/w): "take ID PID UID HOST" for one a poster may hand its post to
// (its host's id, who waits, the host's name, hex), "keep ID ..." for one that holds what it
// takes and may be handed a post to hold, "hold ID ..." for a holder of a host that takes no
// hands for holds; an older host's hold says nothing.
struct Waiter {
  bool takes = false;
  bool keeps = false;  // it holds what it takes (a "keep" when it has a host id)
  std::string host_id = {};
  int64_t pid = 0, uid = 0;
  std::string host_name = {};
  bool operator==(const Waiter&) const = default;
};
std::string waiter(const Waiter& w);
Waiter parse_waiter(std::string_view v);

// A request key (P/q): "void"; "done changes STAMP..." for a transaction of changes, the
// stamps of the groups it carries; "done wait|hold|held TASK EVENT PID UID STAMP" for a
// consume, a hold or a hold's end (names hex), the end with the hold's REV after.
struct Request {
  enum class Kind { kVoid, kChanges, kWait, kHold, kHeld, kOther } kind = Kind::kVoid;
  std::vector<std::string> stamps = {};  // changes: its groups'; a consume: its group's, alone
  std::string task = {}, event = {};
  int64_t pid = 0, uid = 0;
  int64_t through = 0;  // a hold's end: the hold's revision
  bool done = false;    // it says "done": its transaction committed, whatever the rest says
  bool operator==(const Request&) const = default;
};
std::string request(const Request& r);
// kOther for what is none of these (a newer host's words, or damage); done tells whether it
// said "done" all the same.
Request parse_request(std::string_view v);

}  // namespace values

}  // namespace veq
