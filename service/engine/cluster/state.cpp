// Contents: the key values' words (made_of, waiter_value); names hex-encoded into keys
// (Keys); the view (ClusterState): apply, a key at a time as the watch tells it; the resets
// and holds that make a pair pending or not; what a forget deletes; the line's first
// waiter; the status's listing.

#include "engine/cluster/state.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "base/status_lines.h"

namespace veq {

namespace {

const char kHex[] = "0123456789abcdef";

// Splits s at '/' into at most n parts; false when it has another number of them.
bool split(std::string_view s, size_t n, std::string_view* parts) {
  for (size_t i = 0; i < n; ++i) {
    size_t slash = s.find('/');
    if (i + 1 == n) {
      if (slash != std::string_view::npos) return false;
      parts[i] = s;
      return true;
    }
    if (slash == std::string_view::npos) return false;
    parts[i] = s.substr(0, slash);
    s.remove_prefix(slash + 1);
  }
  return false;
}

int64_t number(std::string_view s) {
  std::string copy(s);
  return strtoll(copy.c_str(), nullptr, 10);
}

}  // namespace

ClusterState::Made made_of(std::string_view value) {
  ClusterState::Made m;
  std::string_view f[4];
  for (size_t i = 0; i < 4 && !value.empty(); ++i) {
    size_t space = value.find(' ');
    f[i] = value.substr(0, space);
    value.remove_prefix(space == std::string_view::npos ? value.size() : space + 1);
  }
  m.ms = number(f[0]);
  m.pid = number(f[1]);
  m.uid = number(f[2]);
  if (!unhex(f[3], &m.host)) m.host.clear();
  return m;
}

std::string waiter_value(std::string_view id, const Peer& peer, std::string_view host_name) {
  return "take " + hex(id) + " " + std::to_string(peer.pid) + " " + std::to_string(peer.uid) + " " + hex(host_name);
}

std::string hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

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

std::string Keys::waiter(std::string_view t, std::string_view e, int64_t lease, uint64_t n) const {
  char tail[48];
  snprintf(tail, sizeof tail, "%016llx/%llx", static_cast<unsigned long long>(lease),
           static_cast<unsigned long long>(n));
  return line(t, e) + tail;
}

std::string Keys::request(int64_t lease, uint64_t n) const {
  char tail[48];
  snprintf(tail, sizeof tail, "%016llx/%llx", static_cast<unsigned long long>(lease),
           static_cast<unsigned long long>(n));
  return requests() + tail;
}

bool Keys::name_of(std::string_view key, KeyName* out) const {
  if (key.substr(0, p_.size()) != p_) return false;
  key.remove_prefix(p_.size());
  size_t slash = key.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view kind = key.substr(0, slash), rest = key.substr(slash + 1);
  std::string_view parts[4];
  out->a.clear();
  out->b.clear();
  if (kind == "e" || kind == "re" || kind == "rt") {
    if (!split(rest, 1, parts) || !unhex(parts[0], &out->a)) return false;
  } else if (kind == "rp" || kind == "c" || kind == "h" || kind == "d" || kind == "rh" || kind == "rd") {
    if (!split(rest, 2, parts) || !unhex(parts[0], &out->a) || !unhex(parts[1], &out->b)) return false;
  } else if (kind == "w") {
    if (!split(rest, 4, parts) || !unhex(parts[0], &out->a) || !unhex(parts[1], &out->b)) return false;
  } else if (kind != "q") {
    return false;
  }
  out->kind = kind;
  return true;
}

std::string Keys::range_end(std::string key) {
  // Keys here end in a character below 0xff ('/' or a hex digit).
  key.back() = static_cast<char>(key.back() + 1);
  return key;
}

void ClusterState::clear() {
  events_.clear();
  event_resets_.clear();
  task_resets_.clear();
  pair_resets_.clear();
  consumed_.clear();
  hold_resets_.clear();
  deliveries_.clear();
  retries_.clear();
  holds_.clear();
  lines_.clear();
  waiter_keys_.clear();
  rev = 0;
}

bool ClusterState::apply(std::string_view key, std::string_view value, int64_t mod, int64_t create, int64_t version,
                         bool deleted) {
  last_ = {};
  Keys::KeyName name;
  if (!keys_.name_of(key, &name)) return false;
  const std::string_view kind = name.kind;
  const std::string &a = name.a, &b = name.b;
  Stamp stamp{mod, 0};
  if (kind == "e" || kind == "re" || kind == "rt") {
    if (kind == "e") {
      // "ORDER MS"
      size_t space = value.find(' ');
      stamp.order = number(value.substr(0, space));
      Event& e = events_[a];
      // A change this service made is in the view before the watch tells it; an older one
      // (a put, or a forget's delete) told later must not undo it.
      if (e.post.rev > mod) return true;
      if (deleted) {
        events_.erase(a);
      } else {
        e.post = stamp;
        e.posts = version != 0 ? version : e.posts + 1;  // 0: not told yet
        e.by = space == std::string_view::npos ? Made{} : made_of(value.substr(space + 1));
        e.ms = e.by.ms;
      }
      last_ = {kPost, {}, a};
    } else {
      stamp.order = number(value);
      auto& m = kind == "re" ? event_resets_ : task_resets_;
      auto at = m.find(a);
      if (at != m.end() && at->second.rev > mod) return true;
      if (deleted)
        m.erase(a);
      else
        m[a] = stamp;
      last_ = {kReset, kind == "rt" ? a : std::string(), kind == "re" ? a : std::string()};
    }
    return true;
  }
  if (kind == "rp") {
    stamp.order = number(value);
    auto at = pair_resets_.find({a, b});
    if (at != pair_resets_.end() && at->second.rev > mod) return true;
    if (!deleted)
      pair_resets_[{a, b}] = stamp;
    else if (at != pair_resets_.end())
      pair_resets_.erase(at);
    last_ = {kReset, a, b};
    return true;
  }
  if (kind == "w") {
    std::string k(key);
    if (deleted) {
      auto it = waiter_keys_.find(k);
      if (it != waiter_keys_.end()) {
        auto line = lines_.find({it->second.first.second, it->second.first.first});
        if (line != lines_.end()) {
          line->second.erase(it->second.second);
          if (line->second.empty()) lines_.erase(line);
        }
        waiter_keys_.erase(it);
      }
    } else if (waiter_keys_.emplace(k, std::make_pair(std::make_pair(a, b), create)).second) {
      InLine w;
      // ".../L/N", hex; then what it says
      std::string_view tail = key.substr(keys_.line(a, b).size());
      size_t slash = tail.find('/');
      if (slash != std::string_view::npos) {
        w.lease = static_cast<int64_t>(strtoull(std::string(tail.substr(0, slash)).c_str(), nullptr, 16));
        w.place = strtoull(std::string(tail.substr(slash + 1)).c_str(), nullptr, 16);
      }
      if (value.starts_with("take ")) {
        std::string_view f[5];
        std::string_view v = value;
        for (size_t i = 0; i < 5; ++i) {
          size_t space = v.find(' ');
          f[i] = v.substr(0, space);
          v.remove_prefix(space == std::string_view::npos ? v.size() : space + 1);
        }
        w.takes = unhex(f[1], &w.host) && !w.host.empty();
        w.by = {0, number(f[2]), number(f[3]), {}};
        if (!unhex(f[4], &w.by.host)) w.by.host.clear();
      }
      w.key = std::move(k);
      lines_[{b, a}].emplace(create, std::move(w));
    }
    last_ = {kWaiter, a, b};
    return true;
  }
  if (kind == "c") {
    auto at = consumed_.find({a, b});
    if (at != consumed_.end() && at->second.first > mod) return true;
    if (deleted) {
      if (at != consumed_.end()) consumed_.erase(at);
    } else {
      // "MS PID UID HOST REV": a consume made by a hand, at the hand's revision
      int64_t taken = mod;
      size_t spaces = 0, i = 0;
      for (; i < value.size() && spaces < 4; ++i) spaces += value[i] == ' ';
      if (spaces == 4 && i < value.size()) taken = number(value.substr(i));
      consumed_[{a, b}] = {taken > 0 ? taken : mod, made_of(value)};
    }
    return true;
  }
  if (kind == "h" || kind == "d" || kind == "rh" || kind == "rd") {
    // The first words of the value, as numbers; the rest after them.
    auto words = [&](size_t n, int64_t* out) {
      std::string_view v = value;
      for (size_t i = 0; i < n; ++i) {
        size_t space = v.find(' ');
        out[i] = number(v.substr(0, space));
        v.remove_prefix(space == std::string_view::npos ? v.size() : space + 1);
      }
      return v;
    };
    Pair pair{a, b};
    // Whether the key is put: false for a delete, or for a change older than the one the
    // view holds (told late); a delete erases what the view holds.
    auto put = [&](auto& m) {
      auto at = m.find(pair);
      if (at != m.end() && written_at(at->second) > mod) return false;
      if (deleted && at != m.end()) m.erase(at);
      return !deleted;
    };
    int64_t w[3] = {};
    if (kind == "h") {
      auto was = holds_.find(pair);
      // A hold that goes lets the post go to the next waiter.
      last_ = {kHold, a, b, deleted, was != holds_.end() && was->second.hand != 0};
      if (put(holds_)) {
        std::string_view rest = words(3, w);
        Hold& h = holds_[pair] = {{mod, w[0]}, create != 0 ? create : mod, w[2], w[1], made_of(rest), 0, {}};
        // "MS PID UID HOST hand PLACE ID": a hand
        if (size_t at = rest.find(" hand "); at != std::string_view::npos) {
          std::string_view hand = rest.substr(at + 6);
          size_t space = hand.find(' ');
          h.hand = static_cast<uint64_t>(number(hand.substr(0, space)));
          if (space == std::string_view::npos || !unhex(hand.substr(space + 1), &h.hand_to)) h.hand = 0;
        }
      }
    } else if (kind == "d") {
      if (put(deliveries_)) {
        words(2, w);
        deliveries_[pair] = {{mod, w[1]}, mod, w[0]};
      }
    } else if (kind == "rd") {
      last_ = {kReset, a, b};  // its end lets its waiters look again
      if (put(retries_)) {
        words(2, w);
        retries_[pair] = {{mod, w[0]}, mod, w[1]};
      }
    } else {
      last_ = {kReset, a, b};
      if (put(hold_resets_)) {
        words(2, w);
        hold_resets_[pair] = {{w[0], w[1]}, mod, 0};
      }
    }
    return true;
  }
  if (kind == "q") {
    last_ = {kRequest, {}, {}};
    return true;
  }
  return false;
}

Stamp ClusterState::reset_of(const std::map<std::string, Stamp, std::less<>>& m, std::string_view name) const {
  auto it = m.find(name);
  return it == m.end() ? Stamp{} : it->second;
}

Stamp ClusterState::reset_of_pair(std::string_view task, std::string_view event) const {
  Stamp last = std::max(reset_of(event_resets_, event), reset_of(task_resets_, task));
  Pair pair{std::string(task), std::string(event)};
  if (auto p = pair_resets_.find(pair); p != pair_resets_.end()) last = std::max(last, p->second);
  if (auto h = hold_resets_.find(pair); h != hold_resets_.end()) last = std::max(last, h->second.at);
  return last;
}

bool ClusterState::posted_for(std::string_view task, std::string_view event) const {
  auto e = events_.find(event);
  return e != events_.end() && reset_of_pair(task, event) < e->second.post;
}

bool ClusterState::pending(std::string_view task, std::string_view event) const {
  return posted_for(task, event) && (holds_.empty() || hold(task, event) == nullptr);
}

const ClusterState::Hold* ClusterState::hold(std::string_view task, std::string_view event) const {
  auto h = holds_.find({std::string(task), std::string(event)});
  return h == holds_.end() ? nullptr : &h->second;
}

int64_t ClusterState::deliveries(std::string_view task, std::string_view event) const {
  if (deliveries_.empty()) return 0;
  auto d = deliveries_.find({std::string(task), std::string(event)});
  // A count older than a reset of the pair began again with it.
  return d == deliveries_.end() || !(reset_of_pair(task, event) < d->second.at) ? 0 : d->second.count;
}

int64_t ClusterState::retry_until(std::string_view task, std::string_view event) const {
  if (retries_.empty()) return 0;
  auto r = retries_.find({std::string(task), std::string(event)});
  return r == retries_.end() || !(reset_of_pair(task, event) < r->second.at) ? 0 : r->second.count;
}

std::vector<std::string> ClusterState::forgotten_keys(std::string_view event) const {
  std::vector<std::string> out = {keys_.event(event), keys_.event_reset(event)};
  for (const auto& [pair, stamp] : pair_resets_)
    if (pair.second == event) out.push_back(keys_.pair_reset(pair.first, event));
  for (const auto& [pair, made] : consumed_)
    if (pair.second == event) out.push_back(keys_.consumed(pair.first, event));
  // A hold is its holder's to end; what holds left of the event goes.
  for (const auto& [pair, w] : hold_resets_)
    if (pair.second == event) out.push_back(keys_.hold_reset(pair.first, event));
  for (const auto& [pair, w] : deliveries_)
    if (pair.second == event) out.push_back(keys_.deliveries(pair.first, event));
  for (const auto& [pair, w] : retries_)
    if (pair.second == event) out.push_back(keys_.retry(pair.first, event));
  return out;
}

void ClusterState::idle_events(int64_t before_ms, std::optional<std::string>* after, size_t max,
                               std::vector<std::string>* out) const {
  auto it = *after ? events_.upper_bound(**after) : events_.begin();
  std::set<std::string, std::less<>> candidates;
  size_t seen = 0;
  for (; it != events_.end() && seen < max; ++it, ++seen) {
    *after = it->first;
    if (it->second.ms < before_ms && !waited_on(it->first)) candidates.insert(it->first);
  }
  if (it == events_.end()) after->reset();
  // Consumed since: one walk of the consumes for the whole step.
  for (const auto& [pair, consume] : consumed_)
    if (consume.second.ms >= before_ms) candidates.erase(pair.second);
  out->insert(out->end(), candidates.begin(), candidates.end());
}

bool ClusterState::waited_on(std::string_view event) const {
  for (auto it = lines_.lower_bound({std::string(event), std::string()});
       it != lines_.end() && it->first.first == event; ++it)
    if (!it->second.empty()) return true;
  // A job that holds it is waiting to consume it.
  for (const auto& [pair, h] : holds_)
    if (pair.second == event) return true;
  return false;
}

int64_t ClusterState::posted_ms(std::string_view event) const {
  auto e = events_.find(event);
  return e == events_.end() ? 0 : e->second.ms;
}

int64_t ClusterState::post_order(std::string_view event) const {
  auto e = events_.find(event);
  // Changes that one transaction makes are far fewer than this.
  return e == events_.end() ? 0 : e->second.post.rev * 65536 + e->second.post.order;
}

int64_t ClusterState::first_in_line(std::string_view task, std::string_view event) const {
  auto it = lines_.find({std::string(event), std::string(task)});
  return it == lines_.end() || it->second.empty() ? 0 : it->second.begin()->first;
}

std::string ClusterState::listing(const StatusFilter& filter) const {
  std::string out;
  for (const auto& [name, e] : events_) {
    if (filter.event && *filter.event != name) continue;
    status_line::event(out, name, reset_of(event_resets_, name) < e.post, e.posts, e.ms,
                       {e.post.rev, e.by.pid, e.by.uid, e.by.host});
  }
  std::set<std::string> tasks;
  for (const auto& [name, s] : task_resets_) tasks.insert(name);
  for (const auto& [pair, s] : pair_resets_) tasks.insert(pair.first);
  for (const auto& [pair, c] : consumed_) tasks.insert(pair.first);
  for (const auto& [pair, h] : holds_) tasks.insert(pair.first);
  for (const auto& [pair, d] : deliveries_) tasks.insert(pair.first);
  for (const std::string& task : tasks) {
    if (filter.task && *filter.task != task) continue;
    status_line::task(out, task);
    std::vector<std::pair<Stamp, const std::string*>> pending_events;
    for (const auto& [name, e] : events_)
      if ((!filter.event || *filter.event == name) && posted_for(task, name)) pending_events.push_back({e.post, &name});
    std::sort(pending_events.begin(), pending_events.end(),
              [](const auto& x, const auto& y) { return x.first < y.first; });
    // A held post is listed as pending, as the hold's own line is: its job has not consumed it.
    for (const auto& [stamp, name] : pending_events) {
      status_line::pending(out, *name);
      if (int64_t n = deliveries(task, *name); n > 0) status_line::delivered(out, *name, n);
      if (int64_t until = retry_until(task, *name); until > 0) status_line::retry(out, *name, until);
    }
    for (auto it = consumed_.lower_bound({task, std::string()}); it != consumed_.end() && it->first.first == task;
         ++it) {
      if (filter.event && *filter.event != it->first.second) continue;
      const auto& [at, by] = it->second;
      status_line::consumed(out, it->first.second, by.ms, {at, by.pid, by.uid, by.host});
    }
  }
  return out;
}

}  // namespace veq
