/*
 * Writes each value as words joined by single spaces and reads it back by taking words off the
 * front of a view. Names are hex, so they never bring a space of their own. Writer and reader must
 * keep the same word order, since position tells what a word is. A missing or bad word gives 0 or
 * an empty string, but parse_request takes a consume whole or calls it kOther.
 */
#include "engine/cluster/values.h"

#include <charconv>

namespace veq {

namespace {

const char kHex[] = "0123456789abcdef";

}  // namespace

std::string hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    // A plain char may be signed, and a byte above 127 would then index before the table.
    auto c = static_cast<unsigned char>(ch);
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Takes lower-case digits only. An odd length fails before out is touched, but a bad digit leaves
// the bytes decoded so far in it. "6a" gives 6 << 4 | 10, which is 106.
bool unhex(std::string_view text, std::string* out) {
  if (text.size() % 2 != 0) return false;
  out->clear();
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    *out += static_cast<char>(hi << 4 | lo);
  }
  return true;
}

namespace values {

namespace {

// The next word of v (up to a space), taken off it.
std::string_view word(std::string_view* v) {
  size_t space = v->find(' ');
  std::string_view w = v->substr(0, space);
  // With no space left the whole rest is the word and v becomes empty, so further calls give empty
  // words.
  v->remove_prefix(space == std::string_view::npos ? v->size() : space + 1);
  return w;
}

// A number as its leading digits (and sign) read: 0 for none.
int64_t number(std::string_view s) {
  int64_t v = 0;
  // from_chars leaves v alone when there are no digits or the number overflows, so both read as 0;
  // "12x" reads as 12.
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

std::string unhexed(std::string_view s) {
  std::string out;
  if (!unhex(s, &out)) out.clear();
  return out;
}

}  // namespace

std::string made(const Made& m) {
  return std::to_string(m.ms) + " " + std::to_string(m.pid) + " " + std::to_string(m.uid) + " " + hex(m.host);
}

Made parse_made(std::string_view v) {
  Made m;
  m.ms = number(word(&v));
  m.pid = number(word(&v));
  m.uid = number(word(&v));
  m.host = unhexed(word(&v));
  return m;
}

std::string ordered(const Ordered& o) {
  return std::to_string(o.order) + " " + made(o.by);
}

std::string ordered(int64_t order) {
  return std::to_string(order);
}

Ordered parse_ordered(std::string_view v) {
  Ordered o;
  o.order = number(word(&v));
  o.by = parse_made(v);
  return o;
}

std::string consumed(const Consumed& c) {
  std::string v = made(c.by);
  if (c.rev != 0) v += " " + std::to_string(c.rev);
  return v;
}

Consumed parse_consumed(std::string_view v) {
  Consumed c;
  c.by = parse_made(v);
  // parse_made worked on its own copy of the view, so its four words are still at the front. An
  // empty host counts as one: "5 6 7  9" splits into 5, 6, 7, an empty word and 9, the rev.
  for (int i = 0; i < 4; ++i) word(&v);
  c.rev = number(word(&v));
  return c;
}

std::string hold(const Hold& h) {
  std::string v =
      std::to_string(h.order) + " " + std::to_string(h.count) + " " + std::to_string(h.lease) + " " + made(h.by);
  if (h.hand != 0) v += " hand " + std::to_string(h.hand) + " " + hex(h.hand_to);
  return v;
}

Hold parse_hold(std::string_view v) {
  Hold h;
  h.order = number(word(&v));
  h.count = number(word(&v));
  h.lease = number(word(&v));
  h.by = parse_made(v);
  // Hex has neither spaces nor an h, so the marker cannot turn up inside the host's name.
  if (size_t at = v.find(" hand "); at != std::string_view::npos) {
    std::string_view hand = v.substr(at + 6);
    h.hand = static_cast<uint64_t>(number(word(&hand)));
    // An id that does not decode drops the place too, and the value reads as a plain hold.
    if (!unhex(word(&hand), &h.hand_to)) h.hand = 0, h.hand_to.clear();
  }
  return h;
}

std::string pair(const Pair& p) {
  return std::to_string(p.first) + " " + std::to_string(p.second);
}

Pair parse_pair(std::string_view v) {
  Pair p;
  p.first = number(word(&v));
  p.second = number(word(&v));
  return p;
}

std::string waiter(const Waiter& w) {
  if (w.host_id.empty()) return {};
  return (w.takes   ? "take "
          : w.keeps ? "keep "
                    : "hold ") +
         hex(w.host_id) + " " + std::to_string(w.pid) + " " + std::to_string(w.uid) + " " + hex(w.host_name);
}

Waiter parse_waiter(std::string_view v) {
  Waiter w;
  std::string_view kind = word(&v);
  if (kind != "take" && kind != "keep" && kind != "hold") return w;
  w.host_id = unhexed(word(&v));
  // Either flag needs a host id that decoded, whatever the first word says.
  w.takes = kind == "take" && !w.host_id.empty();
  w.keeps = kind == "keep" && !w.host_id.empty();
  w.pid = number(word(&v));
  w.uid = number(word(&v));
  w.host_name = unhexed(word(&v));
  return w;
}

std::string request(const Request& r) {
  using K = Request::Kind;
  if (r.kind == K::kVoid) return "void";
  if (r.kind == K::kChanges) {
    std::string v = "done changes";
    for (const std::string& s : r.stamps) v.append(" ").append(s);
    return v;
  }
  const char* what = r.kind == K::kHold ? "hold" : r.kind == K::kHeld ? "held" : "wait";
  std::string v = std::string("done ") + what + " " + hex(r.task) + " " + hex(r.event) + " " + std::to_string(r.pid) +
                  " " + std::to_string(r.uid) + " " + (r.stamps.empty() ? std::string() : r.stamps.front());
  if (r.kind == K::kHeld) v += " " + std::to_string(r.through);
  return v;
}

Request parse_request(std::string_view v) {
  using K = Request::Kind;
  Request r;
  std::string_view first = word(&v);
  if (first == "void" && v.empty()) return r;
  r.kind = K::kOther;
  if (first != "done") return r;
  r.done = true;
  std::string_view what = word(&v);
  if (what == "changes") {
    r.kind = K::kChanges;
    while (!v.empty()) {
      std::string_view s = word(&v);
      if (!s.empty()) r.stamps.emplace_back(s);
    }
    return r;
  }
  K kind = what == "wait" ? K::kWait : what == "hold" ? K::kHold : what == "held" ? K::kHeld : K::kOther;
  std::string_view task = word(&v), event = word(&v), pid = word(&v), uid = word(&v), stamp = word(&v);
  std::string_view through = kind == K::kHeld ? word(&v) : std::string_view();
  auto whole = [](std::string_view s, int64_t* out) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
    return !s.empty() && ec == std::errc() && end == s.data() + s.size();
  };
  // A consume's words whole, or not one: a done of some kind all the same.
  r.kind = K::kOther;
  // Stricter than number(): "12x", a missing stamp or a word too many makes it kOther. done stays
  // true and fields decoded before the failure stay set, so they count only when kind is not
  // kOther.
  if (kind == K::kOther || !unhex(task, &r.task) || !unhex(event, &r.event) || !whole(pid, &r.pid) ||
      !whole(uid, &r.uid) || stamp.empty() || !v.empty() ||
      (kind == K::kHeld && (!whole(through, &r.through) || r.through <= 0)))
    return r;
  r.kind = kind;
  r.stamps = {std::string(stamp)};
  return r;
}

}  // namespace values

}  // namespace veq
