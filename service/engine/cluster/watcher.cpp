/*
 * Reads the cluster's whole state under the key prefix, and follows its later changes over etcd's
 * watch stream, giving both out in the same shape. A revision ties the two together: each delivery
 * moves the watch's start past what it held, so a stream that ended is taken up again without a
 * gap. When that part of the history is compacted away, either a fresh snapshot stands in for it,
 * or the loop ends and leaves the compaction revision to its caller.
 */
#include "engine/cluster/watcher.h"

#include <algorithm>
#include <chrono>

#include "engine/cluster/session.h"
#include "engine/cluster/txn.h"

namespace veq {

using nlohmann::json;

// On a failed call *seen stays as it was. A pair that does not decode is skipped and does not fail
// the read.
bool read_all(Etcd& etcd, const Keys& keys, Seen* seen, std::string* err) {
  json out;
  json body = {{"key", base64(keys.prefix())}, {"range_end", base64(Keys::range_end(keys.prefix()))}};
  if (etcd.call("/v3/kv/range", body.dump(), &out, err) != Etcd::Result::kOk) return false;
  seen->snapshot = true;
  // The header's revision, not the highest among the keys: a deletion leaves no key to show its
  // own, and the watch goes on from rev + 1.
  seen->rev = txn::header_rev(out);
  seen->kvs.clear();
  for (const json& kv : out.value("kvs", json::array())) {
    Seen::Kv k;
    if (!unbase64(kv.value("key", ""), &k.key) || !unbase64(kv.value("value", ""), &k.value)) continue;
    k.mod = json_int(kv, "mod_revision");
    k.create = json_int(kv, "create_revision");
    k.version = json_int(kv, "version");
    k.deleted = false;
    seen->kvs.push_back(std::move(k));
  }
  return true;
}

void Watcher::run(int64_t from, const std::atomic<bool>& stopping, std::atomic<bool>& rewatch,
                  const std::function<void(Seen)>& deliver, long give_up_ms,
                  const std::function<void(bool)>& watching) {
  Etcd etcd(etcd_, endpoints_);
  struct Ctx {
    Endpoints& endpoints;
    const std::function<void(Seen)>& deliver;
    const std::function<void(bool)>& watching;
    int64_t from;
    int64_t compacted = 0;  // the history begins at this revision, past the watch's start
    bool lost = false;      // the watch ended, and has not been made again since
    bool gave_up = false;   // and watching(false) was called
  } ctx{endpoints_, deliver, watching, from};
  auto on_line = [](void* p, const std::string& text) -> bool {
    Ctx* c = static_cast<Ctx*>(p);
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.contains("result")) return false;
    // The first answer that is not a cancel proves the new watch stands, even before it carries an
    // event.
    if (c->lost && !j["result"].value("canceled", false)) {
      c->lost = false;
      c->endpoints.say("the watch of changes is made again from revision " + std::to_string(c->from));
      if (c->gave_up) {
        c->gave_up = false;
        c->watching(true);
      }
    }
    const json& r = j["result"];
    // Looked at before the cancel, since etcd cancels a compacted watch in the same answer that
    // names the revision.
    if (json_int(r, "compact_revision") > 0) {
      c->compacted = json_int(r, "compact_revision");
      return false;
    }
    if (r.value("canceled", false)) return false;
    Seen seen;
    for (const json& ev : r.value("events", json::array())) {
      const json& kv = ev.value("kv", json::object());
      Seen::Kv k;
      if (!unbase64(kv.value("key", ""), &k.key) || !unbase64(kv.value("value", ""), &k.value)) continue;
      k.mod = json_int(kv, "mod_revision");
      k.create = json_int(kv, "create_revision");
      k.version = json_int(kv, "version");
      // etcd's JSON leaves the type out for a put, its default.
      k.deleted = ev.value("type", "PUT") == "DELETE";
      seen.rev = std::max(seen.rev, k.mod);
      seen.kvs.push_back(std::move(k));
    }
    if (seen.kvs.empty()) return true;
    // Events at 41 and 42 make the next watch start at 43.
    c->from = seen.rev + 1;
    c->deliver(std::move(seen));
    return true;
  };
  std::chrono::steady_clock::time_point lost_at;
  while (!stopping) {
    rewatch = false;
    ctx.compacted = 0;
    json body = {{"create_request",
                  {{"key", base64(keys_.prefix())},
                   {"range_end", base64(Keys::range_end(keys_.prefix()))},
                   {"start_revision", std::to_string(ctx.from)}}}};
    std::string err;
    etcd.stream("/v3/watch", body.dump(), on_line, &ctx, rewatch, &err);
    if (stopping) break;
    if (ctx.compacted != 0 && compacted_ != nullptr) {
      *compacted_ = ctx.compacted;
      return;
    }
    // Only the first failure sets lost_at, so give_up_ms measures the whole outage, not the latest
    // try.
    if (!ctx.lost) {
      ctx.lost = true;
      lost_at = std::chrono::steady_clock::now();
      endpoints_.say("the watch of changes ended" + (err.empty() ? std::string() : ": " + err) +
                     "; other hosts' changes are heard again once it is made again");
    }
    if (ctx.compacted != 0) {
      // What it missed is gone from the history: the whole state again, then on from there.
      Seen seen;
      if (read_all(etcd, keys_, &seen, &err)) {
        // lost stays set until the new watch answers. If the read fails instead, from is unchanged
        // and the next round meets the compaction again.
        ctx.from = seen.rev + 1;
        deliver(std::move(seen));
        continue;
      }
    }
    if (!ctx.gave_up && std::chrono::steady_clock::now() - lost_at >= std::chrono::milliseconds(give_up_ms)) {
      ctx.gave_up = true;
      watching(false);
    }
    sleep_unless(stopping, 200);
  }
}

}  // namespace veq
