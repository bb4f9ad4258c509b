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

// Splits s at '/' into at most n parts; false when it has another number of them.
bool split(std::string_view s, size_t n, std::string_view* parts) {
  // The last part must hold no further '/', so the count is exact. With n 2, "61/62" gives "61"
  // and "62", while "61" and "61/62/63" fail. An empty part passes here and is left to unhex. The
  // parts are views into the caller's string.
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

}  // namespace

// Lease 31 and n 10 give the tail "000000000000001f/a". Both numbers are hex, and apply() reads
// them back as such, so the two must change together. The longest tail is 33 characters, which
// fits the buffer.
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

// The prefix ends in '/', so a key under a longer sibling prefix does not match. On false, out may
// be half filled and its kind is not set.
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
    // The lease and the number must be there, but are not decoded here: apply() reads them from
    // the key's tail.
    if (!split(rest, 4, parts) || !unhex(parts[0], &out->a) || !unhex(parts[1], &out->b)) return false;
  } else if (kind != "q") {
    return false;
  }
  // kind is a view into key, not a copy, so out must not outlive the string that key points to.
  out->kind = kind;
  return true;
}

// The end is exclusive: for "P/w/61/62/" it is "P/w/61/620", as '0' follows '/', and every key
// that begins with the former sorts before it. key must not be empty.
std::string Keys::range_end(std::string key) {
  // Keys here end in a character below 0xff ('/' or a hex digit).
  key.back() = static_cast<char>(key.back() + 1);
  return key;
}

// Empties the view before a whole state is applied to it again; a map added to the class must be
// cleared here too. last_ can stay, as apply() resets it first.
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

// True means that the key is one of ours, even when its change is too old to be taken in. rev is
// not moved here: that is left to the caller, who knows when all the changes of a revision are
// applied.
bool ClusterState::apply(std::string_view key, std::string_view value, int64_t mod, int64_t create, int64_t version,
                         bool deleted) {
  last_ = {};
  Keys::KeyName name;
  if (!keys_.name_of(key, &name)) return false;
  const std::string_view kind = name.kind;
  const std::string &a = name.a, &b = name.b;
  Pair pair{a, b};
  // Whether the key is put: false for a delete, or for a change older than the one the view
  // holds (a change this service made is in the view before the watch tells it; an older
  // one told later must not undo it); a delete erases what the view holds.
  auto put = [&](auto& m, const auto& k) {
    // Only a strictly older change is turned away: with 120 in the view, 118 is ignored and 120 is
    // written again, which lets the watch complete what was applied early. written_at picks the
    // write's revision for each type of entry, which for a Written is mod and not its stamp.
    auto at = m.find(k);
    if (at != m.end() && written_at(at->second) > mod) return false;
    if (deleted && at != m.end()) m.erase(at);
    return !deleted;
  };
  if (kind == "e") {
    auto at = events_.find(a);
    // Returning before last_ is set leaves it kNone, so a stale post is not reported as a new one.
    if (at != events_.end() && at->second.post.rev > mod) return true;
    last_ = {kPost, {}, a};
    if (deleted) {
      if (at != events_.end()) events_.erase(at);
      return true;
    }
    values::Ordered o = values::parse_ordered(value);
    Event& e = events_[a];
    e.post = {mod, o.order};
    // With 4 posts in the view, a change applied with version 0 makes 5. When the watch tells the
    // same revision with version 5, the count is set, not raised again.
    e.posts = version != 0 ? version : e.posts + 1;  // 0: not told yet
    e.by = o.by;
    e.ms = e.by.ms;
    return true;
  }
  if (kind == "re" || kind == "rt") {
    auto& m = kind == "re" ? event_resets_ : task_resets_;
    // put() makes the same test, but it also returns false for a delete. Testing first tells the
    // two apart: a stale change reports nothing, a delete still reports a reset.
    if (auto at = m.find(a); at != m.end() && at->second.rev > mod) return true;
    if (put(m, a)) m[a] = {mod, values::parse_ordered(value).order};
    // The name left empty is the side the reset does not narrow: no task for "re", no event for
    // "rt".
    last_ = {kReset, kind == "rt" ? a : std::string(), kind == "re" ? a : std::string()};
    return true;
  }
  if (kind == "rp") {
    if (auto at = pair_resets_.find(pair); at != pair_resets_.end() && at->second.rev > mod) return true;
    if (put(pair_resets_, pair)) pair_resets_[pair] = {mod, values::parse_ordered(value).order};
    last_ = {kReset, a, b};
    return true;
  }
  if (kind == "w") {
    last_ = {kWaiter, a, b};
    std::string k(key);
    if (deleted) {
      // The place in the line comes from waiter_keys_, as recorded at the put, so a delete needs
      // nothing but the key. The names are swapped on the way: waiter_keys_ has task then event,
      // lines_ has event then task.
      auto it = waiter_keys_.find(k);
      if (it == waiter_keys_.end()) return true;
      auto line = lines_.find({it->second.first.second, it->second.first.first});
      if (line != lines_.end()) {
        line->second.erase(it->second.second);
        if (line->second.empty()) lines_.erase(line);
      }
      waiter_keys_.erase(it);
      return true;
    }
    // A waiter told twice keeps its first place and value, so reading the same key again changes
    // nothing.
    if (waiter_keys_.count(k) != 0) return true;
    InLine w;
    // ".../L/N", hex
    std::string_view tail = key.substr(keys_.line(a, b).size());
    // A tail "000000000000001f/a" gives lease 31 and place 10.
    size_t slash = tail.find('/');
    if (slash != std::string_view::npos) {
      w.lease = static_cast<int64_t>(strtoull(std::string(tail.substr(0, slash)).c_str(), nullptr, 16));
      w.place = strtoull(std::string(tail.substr(slash + 1)).c_str(), nullptr, 16);
    }
    values::Waiter v = values::parse_waiter(value);
    w.takes = v.takes;
    w.keeps = v.keeps;
    w.host = v.host_id;
    w.by = {0, v.pid, v.uid, v.host_name};
    LinePlace at{create, w.place};
    waiter_keys_.emplace(k, std::make_pair(std::make_pair(a, b), at));
    // k is moved only now, after waiter_keys_ has taken its copy; moved earlier, it would leave an
    // empty key there and no delete would find the waiter.
    w.key = std::move(k);
    lines_[{b, a}].emplace(at, std::move(w));
    return true;
  }
  if (kind == "c") {
    // last_ stays kNone: a consume is history, and pending() weighs only posts, resets and holds.
    auto at = consumed_.find(pair);
    if (at != consumed_.end() && at->second.first > mod) return true;
    if (deleted) {
      if (at != consumed_.end()) consumed_.erase(at);
      return true;
    }
    // A consume made by a hand was taken at the hand's revision.
    values::Consumed c = values::parse_consumed(value);
    consumed_[pair] = {c.rev > 0 ? c.rev : mod, c.by};
    return true;
  }
  if (kind == "h") {
    // Looked up before put(), which may erase the entry: whether it was a hand must be read while
    // it is still there.
    auto was = holds_.find(pair);
    // A hold that goes lets the post go to the next waiter.
    last_ = {kHold, a, b, deleted, was != holds_.end() && was->second.hand != 0};
    if (!put(holds_, pair)) return true;
    values::Hold v = values::parse_hold(value);
    // A create of 0 means it was not told; mod stands in for it, as a key's first put has the same
    // create and mod revision.
    holds_[pair] = {{mod, v.order}, create != 0 ? create : mod, v.lease, v.count, v.by, v.hand, v.hand_to};
    return true;
  }
  if (kind == "d") {
    if (!put(deliveries_, pair)) return true;
    values::Pair v = values::parse_pair(value);  // COUNT ORDER
    // "3 1" at revision 200 is kept as count 3 at stamp {200, 1}, the stamp that deliveries()
    // weighs against the pair's resets.
    deliveries_[pair] = {{mod, v.second}, mod, v.first};
    return true;
  }
  if (kind == "rd") {
    last_ = {kReset, a, b};  // its end lets its waiters look again
    if (!put(retries_, pair)) return true;
    values::Ordered v = values::parse_ordered(value);  // ORDER UNTIL ...
    // The count field holds the time until which the retry waits, in Unix ms, not a number of
    // tries.
    retries_[pair] = {{mod, v.order}, mod, v.by.ms};
    return true;
  }
  if (kind == "rh") {
    last_ = {kReset, a, b};
    if (!put(hold_resets_, pair)) return true;
    values::Pair v = values::parse_pair(value);  // REV ORDER: the hold's place
    // The stamp is the hold's place, and mod is when this key was written. For a hold at 100, a
    // post at 105 and a success written at 110, the reset counts as 100, so the post at 105 is
    // still pending. Stamping it 110 would lose that post.
    hold_resets_[pair] = {{v.first, v.second}, mod, 0};
    return true;
  }
  if (kind == "q") {
    last_ = {kRequest, {}, {}};
    return true;
  }
  // Not reached for a key that name_of() accepts: each kind it lets through has its branch above.
  // A new kind needs both.
  return false;
}

// No reset gives {0, 0}, which is before any post, since etcd's revisions are above 0.
Stamp ClusterState::reset_of(const std::map<std::string, Stamp, std::less<>>& m, std::string_view name) const {
  auto it = m.find(name);
  return it == m.end() ? Stamp{} : it->second;
}

// The latest of the four wins: an event reset at {50, 0} and a pair reset at {70, 2} give {70, 2}.
Stamp ClusterState::reset_of_pair(std::string_view task, std::string_view event) const {
  Stamp last = std::max(reset_of(event_resets_, event), reset_of(task_resets_, task));
  Pair pair{std::string(task), std::string(event)};
  if (auto p = pair_resets_.find(pair); p != pair_resets_.end()) last = std::max(last, p->second);
  if (auto h = hold_resets_.find(pair); h != hold_resets_.end()) last = std::max(last, h->second.at);
  return last;
}

// Strictly later: in one transaction at revision 80, a post of order 1 after a reset of order 0 is
// pending, and a post of order 0 before a reset of order 1 is not.
bool ClusterState::posted_for(std::string_view task, std::string_view event) const {
  auto e = events_.find(event);
  return e != events_.end() && reset_of_pair(task, event) < e->second.post;
}

// The test for no holds at all spares building the pair's strings for the lookup.
bool ClusterState::pending(std::string_view task, std::string_view event) const {
  return posted_for(task, event) && (holds_.empty() || hold(task, event) == nullptr);
}

// The pointer is into the map: it holds until that hold is erased or the view cleared, and a later
// put of the key changes what it points to.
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

// Like a delivery count, a delay from before the pair's last reset is void. The clock is not read
// here, so a time already past is returned as it is and the caller compares it.
int64_t ClusterState::retry_until(std::string_view task, std::string_view event) const {
  if (retries_.empty()) return 0;
  auto r = retries_.find({std::string(task), std::string(event)});
  return r == retries_.end() || !(reset_of_pair(task, event) < r->second.at) ? 0 : r->second.count;
}

// The task's own reset is not among the keys, since it covers the task's other events too. The
// maps are ordered by task first, so each is walked whole to find one event.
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

// Works in steps: max bounds the events looked at, not those found, and *after carries the last
// one seen. With events a to e and max 2, the calls see a b, then c d, then e, and the last resets
// *after. A step may therefore add nothing and still not be the end.
void ClusterState::idle_events(int64_t before_ms, std::optional<std::string>* after, size_t max,
                               std::vector<std::string>* out) const {
  // upper_bound needs only the name, so the walk goes on rightly even if that event was deleted
  // between two steps.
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
  // Appended in name order; what out already held is kept.
  out->insert(out->end(), candidates.begin(), candidates.end());
}

bool ClusterState::waited_on(std::string_view event) const {
  // Lines are keyed by event first, and an empty task sorts before every other, so this starts at
  // the event's first line.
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

// Revision 3 and order 2 give 3 * 65536 + 2 = 196610, above every post of revision 2, so plain
// numbers compare as the stamps do.
int64_t ClusterState::post_order(std::string_view event) const {
  auto e = events_.find(event);
  // Changes that one transaction makes are far fewer than this.
  return e == events_.end() ? 0 : e->second.post.rev * 65536 + e->second.post.order;
}

int64_t ClusterState::first_in_line(std::string_view task, std::string_view event) const {
  auto it = lines_.find({std::string(event), std::string(task)});
  return it == lines_.end() || it->second.empty() ? 0 : it->second.begin()->first.create;
}

std::string ClusterState::listing(const StatusFilter& filter) const {
  std::string out;
  for (const auto& [name, e] : events_) {
    if (filter.event && *filter.event != name) continue;
    // Only the event's own reset is weighed here, as the line speaks for no single task; resets by
    // task or pair show in the tasks' pending lines below.
    status_line::event(out, name, reset_of(event_resets_, name) < e.post, e.posts, e.ms,
                       {e.post.rev, e.by.pid, e.by.uid, e.by.host});
  }
  // Tasks have no key of their own, so they are gathered from the keys that name them; the set
  // lists each once, in name order.
  std::set<std::string> tasks;
  for (const auto& [name, s] : task_resets_) tasks.insert(name);
  for (const auto& [pair, s] : pair_resets_) tasks.insert(pair.first);
  for (const auto& [pair, c] : consumed_) tasks.insert(pair.first);
  for (const auto& [pair, h] : holds_) tasks.insert(pair.first);
  for (const auto& [pair, d] : deliveries_) tasks.insert(pair.first);
  for (const std::string& task : tasks) {
    if (filter.task && *filter.task != task) continue;
    status_line::task(out, task);
    // The names are pointers into events_, which stays unchanged during this const call.
    std::vector<std::pair<Stamp, const std::string*>> pending_events;
    for (const auto& [name, e] : events_)
      if ((!filter.event || *filter.event == name) && posted_for(task, name)) pending_events.push_back({e.post, &name});
    // Sorted by stamp, so a task's pending events come in the order they were posted, not by name.
    std::sort(pending_events.begin(), pending_events.end(),
              [](const auto& x, const auto& y) { return x.first < y.first; });
    // A held post is listed as pending, as the hold's own line is: its job has not consumed it.
    for (const auto& [stamp, name] : pending_events) {
      status_line::pending(out, *name);
      if (int64_t n = deliveries(task, *name); n > 0) status_line::delivered(out, *name, n);
      if (int64_t until = retry_until(task, *name); until > 0) status_line::retry(out, *name, until);
    }
    // The pairs are ordered by task first, so the task's consumes stand together and the walk ends
    // at the next task.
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
