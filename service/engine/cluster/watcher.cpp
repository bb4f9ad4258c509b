/*
 * Reads the state under the prefix and follows its changes. run() keeps one watch going at a time:
 * on_message turns responses into batches and moves from past them, and once the watch returns the
 * loop stops, reads everything again or retries after a pause. Both halves share from, compacted,
 * lost and gave_up.
 */
#include "engine/cluster/watcher.h"

#include <algorithm>
#include <chrono>

#include "engine/cluster/session.h"
#include "engine/cluster/txn.h"

namespace veq {

bool read_all(etcd::Client& etcd, const Keys& keys, Seen* seen, std::string* err) {
  etcd::RangeResponse out;
  if (etcd.range({keys.prefix(), Keys::range_end(keys.prefix())}, &out, err) != etcd::Client::Result::kOk) return false;
  seen->snapshot = true;
  // The revision of the whole read, not the highest mod among the keys, so a watch from rev + 1
  // follows on without a gap.
  seen->rev = out.revision;
  seen->kvs.clear();
  for (etcd::KeyValue& kv : out.kvs)
    seen->kvs.push_back({std::move(kv.key), std::move(kv.value), kv.mod, kv.create, kv.version, false});
  return true;
}

void Watcher::run(int64_t from, const std::atomic<bool>& stopping, std::atomic<bool>& rewatch,
                  const std::function<void(Seen)>& deliver, long give_up_ms,
                  const std::function<void(bool)>& watching) {
  std::unique_ptr<etcd::Client> etcd = make_();
  int64_t compacted = 0;  // the history begins at this revision, past the watch's start
  bool lost = false;      // the watch ended, and has not been made again since
  bool gave_up = false;   // and watching(false) was called
  auto on_message = [&](const etcd::WatchResponse& r) -> bool {
    if (lost && !r.canceled) {
      lost = false;
      endpoints_.say("the watch of changes is made again from revision " + std::to_string(from));
      if (gave_up) {
        gave_up = false;
        watching(true);
      }
    }
    // Tested before canceled, since a response may carry both and the revision would otherwise be
    // lost.
    if (r.compact_revision > 0) {
      compacted = r.compact_revision;
      return false;
    }
    if (r.canceled) return false;
    Seen seen;
    for (const etcd::WatchEvent& ev : r.events) {
      seen.rev = std::max(seen.rev, ev.kv.mod);
      seen.kvs.push_back({ev.kv.key, ev.kv.value, ev.kv.mod, ev.kv.create, ev.kv.version, ev.deleted});
    }
    // A message without events brings no revision to move from on to.
    if (seen.kvs.empty()) return true;
    from = seen.rev + 1;
    deliver(std::move(seen));
    return true;
  };
  std::chrono::steady_clock::time_point lost_at;
  while (!stopping) {
    // Left set, it would end the new stream at once.
    rewatch = false;
    compacted = 0;
    std::string err;
    etcd->watch(keys_.prefix(), Keys::range_end(keys_.prefix()), from, on_message, rewatch, &err);
    if (stopping) break;
    if (compacted != 0 && compacted_ != nullptr) {
      *compacted_ = compacted;
      return;
    }
    // Only the first failure sets lost_at, so give_up_ms spans the whole outage, not one try.
    if (!lost) {
      lost = true;
      lost_at = std::chrono::steady_clock::now();
      endpoints_.say("the watch of changes ended" + (err.empty() ? std::string() : ": " + err) +
                     "; other hosts' changes are heard again once it is made again");
    }
    if (compacted != 0) {
      // What it missed is gone from the history: the whole state again, then on from there.
      Seen seen;
      // If this read fails too, from is unchanged and the next watch starts from the same revision
      // after the pause.
      if (read_all(*etcd, keys_, &seen, &err)) {
        from = seen.rev + 1;
        deliver(std::move(seen));
        continue;
      }
    }
    if (!gave_up && std::chrono::steady_clock::now() - lost_at >= std::chrono::milliseconds(give_up_ms)) {
      gave_up = true;
      watching(false);
    }
    sleep_unless(stopping, 200);
  }
}

}  // namespace veq
