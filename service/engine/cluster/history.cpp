/*
 * Prints a cluster's changes from etcd without taking part in it. follow_history reads the current
 * revision, checks the starting point against it, then runs a Watcher whose batches it cuts into
 * runs of equal revision. show_revision turns each run into log lines: it decodes the keys, joins
 * a consume's two keys into one change, sorts by the order stored in the values and hands each
 * line to show. The follow ends when told() returns false or when the watch returns on compacted
 * revisions.
 */
#include "engine/cluster/history.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "engine/cluster/state.h"
#include "engine/cluster/values.h"
#include "engine/cluster/watcher.h"
#include "log/log.h"

namespace veq {

namespace {

// The changes of one revision of the cluster, as entries in the order they were made.
void show_revision(const std::vector<Seen::Kv>& kvs, size_t from, size_t to, const Keys& keys,
                   const std::function<void(const std::string&, int64_t)>& show) {
  struct Told {
    int64_t order;
    Change change;
    values::Made made;
  };
  std::vector<Told> told;
  // Who consumed each pair in this revision, by task and event; a pair found here without its
  // reset key adds no line of its own.
  std::map<std::pair<std::string, std::string>, values::Made> consumed;
  for (size_t i = from; i < to; ++i) {
    const Seen::Kv& kv = kvs[i];
    Keys::KeyName name;
    if (!keys.name_of(kv.key, &name)) continue;
    if (kv.deleted) {
      // An event's post deleted: it was forgotten (with the rest of its keys, not told again).
      if (name.kind == "e") told.push_back({0, Change::forget(name.a, 0), {}});
      continue;
    }
    if (name.kind == "c") {
      consumed[{name.a, name.b}] = values::parse_consumed(kv.value).by;
      continue;
    }
    if (name.kind == "h") {
      // A hand: the post taken by the waiter it names, in the post's own revision.
      values::Hold h = values::parse_hold(kv.value);
      // A hold with hand 0 was not given by a post, so it adds no entry.
      if (h.hand == 0) continue;
      told.push_back({h.order, Change::consume_of(name.a, name.b, 0), h.by});
      continue;
    }
    Change c{};
    if (name.kind == "e")
      c.kind = Change::kSignal;
    else if (name.kind == "re")
      c.kind = Change::kResetEvent;
    else if (name.kind == "rt")
      c.kind = Change::kResetTask;
    else if (name.kind == "rp")
      c.kind = Change::kResetPair;
    else
      continue;
    c.first = name.a;
    c.second = name.b;
    // A reset of an older host has its ORDER alone.
    values::Ordered o = values::parse_ordered(kv.value);
    told.push_back({o.order, std::move(c), o.by});
  }
  // Done after all keys are read, since a pair's "c" key may come later in the run than its "rp"
  // key. The reset then becomes a consume, with the consumer as its maker.
  for (Told& t : told) {
    auto it = t.change.kind == Change::kResetPair ? consumed.find({t.change.first, t.change.second}) : consumed.end();
    if (it == consumed.end()) continue;
    t.change.consume = true;
    t.made = it->second;
  }
  // Orders 2, 0, 1 come out as 0, 1, 2, so forgotten events, given order 0, lead; equal orders
  // keep the order of the batch.
  std::stable_sort(told.begin(), told.end(), [](const Told& a, const Told& b) { return a.order < b.order; });
  const int64_t rev = kvs[from].mod;
  for (Told& t : told) {
    t.change.peer.pid = static_cast<pid_t>(t.made.pid);
    t.change.peer.uid = static_cast<uid_t>(t.made.uid);
    std::string line;
    // A change with no time of its own, such as a forgotten event, is stamped with the time it is
    // shown.
    entry::change(line, utc_timestamp(t.made.ms != 0 ? t.made.ms : unix_ms_now()), t.change, "rev", std::to_string(rev),
                  t.made.host);
    line.pop_back();
    show(line, rev);
  }
}

}  // namespace

HistoryEnd follow_history(const EtcdOptions& options, const std::string& prefix, std::optional<int64_t> after,
                          const std::function<void(const std::string& line, int64_t rev)>& show,
                          const std::function<bool()>& told, const std::function<void(const std::string&)>& say) {
  std::string err;
  Endpoints endpoints(options.endpoints);
  Keys keys(prefix);
  int64_t rev = 0;
  {
    Etcd etcd(options, endpoints);
    etcd::RangeResponse out;
    if (etcd.range({keys.prefix(), Keys::range_end(keys.prefix()), true}, &out, &err) != etcd::Client::Result::kOk) {
      say("the cluster does not answer: " + err);
      return HistoryEnd::kFailed;
    }
    rev = out.revision;
  }
  // An after equal to the last revision is accepted: with both at 40, the watch starts at 41.
  if (after && *after > rev) {
    say("--since " + std::to_string(*after) + ": the cluster's last revision is " + std::to_string(rev));
    return HistoryEnd::kFailed;
  }
  Watcher watcher([&] { return std::make_unique<Etcd>(options, endpoints); }, endpoints, keys);
  int64_t compacted = 0;
  watcher.end_when_compacted(&compacted);
  std::atomic<bool> stopping{false}, rewatch{false};
  bool failed = false;
  int64_t seen = after.value_or(rev);  // every change up to this revision is shown
  auto news = [&endpoints, &say] {
    for (const std::string& n : endpoints.news()) say(n);
  };
  watcher.run(
      seen + 1, stopping, rewatch,
      [&](Seen batch) {
        news();
        // Revisions 7, 7, 9 give the runs [0, 2) and [2, 3); keys of one revision must be
        // adjacent, or it would be shown in pieces.
        for (size_t i = 0; i < batch.kvs.size();) {
          size_t j = i;
          while (j < batch.kvs.size() && batch.kvs[j].mod == batch.kvs[i].mod) ++j;
          show_revision(batch.kvs, i, j, keys, show);
          i = j;
        }
        seen = std::max(seen, batch.rev);
        // Asked only once the whole batch is shown, and not again after it has returned false.
        if (!failed && !told()) failed = stopping = rewatch = true;
      },
      10000, [&](bool) { news(); });
  news();
  if (failed) return HistoryEnd::kFailed;
  say("the cluster's history before revision " + std::to_string(compacted) +
      " is compacted: the changes after revision " + std::to_string(seen) +
      " can no longer be read; the follow stops here");
  return HistoryEnd::kCompacted;
}

}  // namespace veq
