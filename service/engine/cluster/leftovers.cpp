#include "engine/cluster/leftovers.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <map>
#include <string_view>

#include "engine/cluster/state.h"
#include "engine/cluster/txn.h"
#include "engine/cluster/values.h"
#include "log/log.h"

namespace veq {

namespace {

// One leftover that committed, as the log would have it.
struct Committed {
  const Leftover* found = nullptr;
  bool wait = false;
  Change change = Change::reset_pair("", "", 0);  // a wait's consume
  std::vector<std::string> stamps;                // of its groups
  std::string logged, unknown;                    // a wait's entry, with its revision or without
  enum { kMissing, kUnknown, kLogged } state = kMissing;
};

bool parse(const Leftover& f, Committed* c) {
  using K = values::Request::Kind;
  values::Request r = values::parse_request(f.value);
  if (r.kind == K::kChanges) {
    if (r.stamps.empty()) return false;
    c->stamps = std::move(r.stamps);
    return true;
  }
  // A consume, a hold, or the end of a hold (with the hold's revision, which it names).
  if (r.kind != K::kWait && r.kind != K::kHold && r.kind != K::kHeld) return false;
  c->wait = true;
  c->change.first = std::move(r.task);
  c->change.second = std::move(r.event);
  c->change.consume = true;
  if (r.kind == K::kHold) c->change.kind = Change::kHold;
  if (r.kind == K::kHeld) c->change.through = r.through;
  c->change.peer = {static_cast<pid_t>(r.pid), static_cast<uid_t>(r.uid)};
  c->stamps = std::move(r.stamps);
  entry::change(c->logged, c->stamps.front(), c->change, "rev", std::to_string(f.rev));
  entry::change(c->unknown, c->stamps.front(), c->change, "rev", "unknown");
  c->logged.pop_back();
  c->unknown.pop_back();
  return true;
}

// Each entry of the log, whole, to fn. False when it cannot be read (*err).
template <typename F>
bool each_entry(int log_fd, const std::string& log_path, std::string* err, F&& fn) {
  struct stat st;
  if (fstat(log_fd, &st) != 0) {
    *err = "cannot read " + log_path + ": " + strerror(errno);
    return false;
  }
  LogReader reader(log_fd, log_path, 0, st.st_size);
  std::string line;
  int64_t at;
  for (int r; (r = reader.next(&line, &at, err)) != 0;) {
    if (r < 0) return false;
    fn(line);
  }
  return true;
}

// The changes that revision rev wrote, as far as state still holds their keys as it wrote
// them, in their order in its transaction: posts and resets (a consume's reset of its pair
// says its order alone, and is the consume's, not a change of its own).
std::vector<Change> written_at(const Keys& keys, const std::vector<Seen::Kv>& state, int64_t rev) {
  std::vector<std::pair<int64_t, Change>> out;
  for (const Seen::Kv& kv : state) {
    Keys::KeyName n;
    if (kv.mod != rev || !keys.name_of(kv.key, &n)) continue;
    values::Ordered o = values::parse_ordered(kv.value);
    Change c = Change::reset_pair(n.a, n.b, o.by.ms);
    if (n.kind == "e") {
      c.kind = Change::kSignal;
    } else if (n.kind == "re") {
      c.kind = Change::kResetEvent;
    } else if (n.kind == "rt") {
      c.kind = Change::kResetTask;
    } else if (n.kind != "rp" || (o.by.ms == 0 && o.by.pid == 0)) {
      continue;
    }
    c.at_ms = o.by.ms;
    c.peer = {static_cast<pid_t>(o.by.pid), static_cast<uid_t>(o.by.uid)};
    out.emplace_back(o.order, std::move(c));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<Change> changes;
  for (auto& [order, c] : out) changes.push_back(std::move(c));
  return changes;
}

}  // namespace

bool hands_answered(const std::vector<HandLeft>& hands, int log_fd, const std::string& log_path,
                    std::vector<bool>* answered, std::string* err) {
  answered->assign(hands.size(), false);
  if (hands.empty()) return true;
  // The end of each consume's entry, from its kind on, and of each hold's, from its task
  // on: who waited is not known here.
  std::multimap<std::string, size_t, std::less<>> by_tail;
  auto tail_of = [](const std::string& line) {
    size_t head = line.find(' ');
    bool hold = head != std::string::npos && line.compare(head, 6, " hold ") == 0;
    size_t at = line.find(hold ? " task=" : " by=");
    return at == std::string::npos ? std::string_view() : std::string_view(line).substr(at);
  };
  for (size_t i = 0; i < hands.size(); ++i) {
    Change c = hands[i].hold ? Change::hold(hands[i].task, hands[i].event, 0)
                             : Change::consume_of(hands[i].task, hands[i].event, 0);
    std::string line;
    entry::change(line, "-", c, "rev", std::to_string(hands[i].rev));
    line.pop_back();
    if (std::string_view tail = tail_of(line); !tail.empty()) by_tail.emplace(tail, i);
  }
  return each_entry(log_fd, log_path, err, [&](const std::string& line) {
    std::string_view tail = tail_of(line);
    if (tail.empty()) return;
    for (auto [it, end] = by_tail.equal_range(tail); it != end; ++it) (*answered)[it->second] = true;
  });
}

bool account_for(const std::vector<Leftover>& found, const Keys& keys, const std::vector<Seen::Kv>& state, int log_fd,
                 const std::string& log_path, const std::string& stamp, std::string* entries, std::string* err) {
  std::vector<Committed> committed;
  std::multimap<std::string, Committed*, std::less<>> by_stamp;
  for (const Leftover& f : found) {
    Committed c;
    c.found = &f;
    if (parse(f, &c)) committed.push_back(std::move(c));
  }
  if (committed.empty()) return true;
  for (Committed& c : committed)
    for (const std::string& s : c.stamps) by_stamp.emplace(s, &c);

  // Only the entries of their groups can be theirs: each begins with its group's stamp.
  bool read = each_entry(log_fd, log_path, err, [&](const std::string& line) {
    std::string_view head(line.data(), std::min(line.find(' '), line.size()));
    for (auto [it, end] = by_stamp.equal_range(head); it != end; ++it) {
      Committed& c = *it->second;
      if (c.state == Committed::kLogged) continue;
      if (c.wait) {
        if (line == c.logged) c.state = Committed::kLogged;
        if (line == c.unknown) c.state = Committed::kUnknown;
      } else if (line.ends_with(" rev=" + std::to_string(c.found->rev))) {
        c.state = Committed::kLogged;
      } else if (line.ends_with(" rev=unknown")) {
        c.state = Committed::kUnknown;
      }
    }
  });
  if (!read) return false;

  for (const Committed& c : committed) {
    if (c.state == Committed::kLogged) continue;
    std::string rev = std::to_string(c.found->rev), made = txn::listed(c.stamps);
    std::string what = c.wait ? std::string(txn::described(txn::consume_kind(c.change))) + " of task \"" +
                                    c.change.first + "\" event \"" + c.change.second + "\""
                              : "changes";
    std::vector<Change> changes;
    std::string which;
    if (!c.wait) {
      changes = written_at(keys, state, c.found->rev);
      which = changes.empty() ? " (none the cluster still holds as it wrote them)" : " (" + txn::named(changes) + ")";
    }
    if (c.state == Committed::kUnknown) {
      entry::cluster(*entries, stamp,
                     what + " logged at " + made + " with rev=unknown committed at revision " + rev + which);
      continue;
    }
    entry::cluster(*entries, stamp,
                   "found at start: " + what + " made at " + made + " committed at revision " + rev +
                       " before this host stopped, and missing from its log" + which +
                       (c.wait || changes.empty() ? "" : ": logged now, as far as the cluster still holds them"));
    if (c.wait) entry::change(*entries, stamp, c.change, "rev", rev);
    for (const Change& ch : changes) entry::change(*entries, stamp, ch, "rev", rev);
  }
  return true;
}

}  // namespace veq
