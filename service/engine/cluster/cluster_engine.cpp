#include "engine/cluster/cluster_engine.h"

#include <errno.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <set>

#include "veq_codes.h"

namespace veq {

using nlohmann::json;

struct ClusterEngine::Consume {
  int64_t seq;      // the change's number
  uint64_t waiter;  // its order; 0 for a wait that found its event at once
  std::string task, event;
  int64_t order;    // of the change in its group: after the post it takes
  int64_t view;     // the revision of the view in which the event was pending
  std::string q;    // its request key, written when it takes its post
  std::string own;  // the waiter's key, when it is in the line
  int64_t create = 0;
  int result = -1;  // 1 took its post; 0 did not; -1 not known
  int64_t rev = 0;  // the revision it committed at
};

namespace {

json put(const std::string& key, const std::string& value, int64_t lease = 0) {
  json p = {{"key", base64(key)}, {"value", base64(value)}};
  if (lease != 0) {
    p["lease"] = std::to_string(lease);
    p["prev_kv"] = true;  // a put again keeps its create_revision, which the answer tells
  }
  return {{"request_put", std::move(p)}};
}

json del(const std::string& key) { return {{"request_delete_range", {{"key", base64(key)}}}}; }

json compare(const std::string& key, const char* target, const char* result, int64_t value,
             const std::string* range_end = nullptr) {
  static const std::map<std::string, const char*> kField = {
      {"MOD", "mod_revision"}, {"CREATE", "create_revision"}, {"VERSION", "version"}};
  json c = {{"key", base64(key)}, {"target", target}, {"result", result},
            {kField.at(target), std::to_string(value)}};
  if (range_end != nullptr) c["range_end"] = base64(*range_end);
  return c;
}

bool succeeded(const json& j) {
  auto it = j.find("succeeded");
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

int64_t header_rev(const json& j) {
  auto it = j.find("header");
  return it == j.end() ? 0 : json_int(*it, "revision");
}

// A status's listing, made before its reader takes it.
class Listing : public StatusSource {
 public:
  explicit Listing(std::string text) : text_(std::move(text)) {}
  int fill(std::string& out, size_t budget, std::string*) override {
    size_t n = std::min(budget, text_.size() - at_);
    out.append(text_, at_, n);
    at_ += n;
    return at_ < text_.size() ? 1 : 0;
  }

 private:
  std::string text_;
  size_t at_ = 0;
};

// Sleeps up to ms, less when stop is set.
void nap(const std::atomic<bool>& stop, int ms) {
  for (int slept = 0; slept < ms && !stop.load(); slept += 50)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

constexpr int kResolveTries = 20;      // for a consume whose outcome is not known
constexpr int kResolvePauseMs = 250;   // between them
constexpr int kFinishMs = 15000;       // at stop, for groups still being committed

}  // namespace

ClusterEngine::ClusterEngine(Log& log, const ClusterOptions& options)
    : log_(log), options_(options), keys_(options.prefix), endpoints_(options.etcd.endpoints),
      view_(keys_), event_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

ClusterEngine::~ClusterEngine() {
  stop_threads();
  if (event_fd_ >= 0) close(event_fd_);
}

bool ClusterEngine::grant(Etcd& etcd, std::string* err) {
  json out;
  json body = {{"TTL", std::to_string(options_.lease_ttl_s)}};
  if (etcd.call("/v3/lease/grant", body.dump(), &out, err) != Etcd::Result::kOk) {
    *err = "cannot have a lease from the cluster: " + *err;
    return false;
  }
  int64_t id = json_int(out, "ID");
  if (id == 0) {
    *err = "the cluster granted no lease";
    return false;
  }
  lease_ = id;
  lease_lost_ = false;
  return true;
}

bool ClusterEngine::read_all(Etcd& etcd, Seen* seen, std::string* err) {
  json out;
  json body = {{"key", base64(keys_.prefix())}, {"range_end", base64(Keys::range_end(keys_.prefix()))}};
  if (etcd.call("/v3/kv/range", body.dump(), &out, err) != Etcd::Result::kOk) return false;
  seen->snapshot = true;
  seen->rev = header_rev(out);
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

bool ClusterEngine::start(std::string* err) {
  if (event_fd_ < 0) {
    *err = std::string("eventfd: ") + strerror(errno);
    return false;
  }
  Etcd etcd(options_.etcd, endpoints_);
  Seen seen;
  if (!grant(etcd, err)) return false;
  if (!read_all(etcd, &seen, err)) {
    *err = "cannot read the cluster's state: " + *err;
    return false;
  }
  for (const Seen::Kv& kv : seen.kvs) view_.apply(kv.key, kv.value, kv.mod, kv.create, kv.version, false);
  view_.rev = seen.rev;
  watch_from_ = seen.rev + 1;
  try {
    committer_ = std::thread(&ClusterEngine::committer, this);
    watcher_ = std::thread(&ClusterEngine::watcher, this);
    keeper_ = std::thread(&ClusterEngine::keeper, this);
  } catch (const std::exception& e) {
    *err = std::string("cannot start the cluster's threads: ") + e.what();
    stop_threads();
    return false;
  }
  started_ = true;
  return true;
}

void ClusterEngine::stop_threads() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
    rewatch_ = true;  // ends the watch's stream
  }
  work_.notify_all();
  for (std::thread* t : {&committer_, &watcher_, &keeper_})
    if (t->joinable()) t->join();
}

void ClusterEngine::tell() {
  uint64_t one = 1;
  // A full counter already wakes the loop.
  (void)!write(event_fd_, &one, sizeof one);
}

void ClusterEngine::ready(int fd, Sink& sink) {
  uint64_t n;
  (void)!read(fd, &n, sizeof n);
  take(sink, false);
}

void ClusterEngine::poll(Sink& sink) { take(sink, false); }

void ClusterEngine::take(Sink& sink, bool all) {
  std::deque<Seen> seen;
  {
    std::lock_guard<std::mutex> lk(mu_);
    seen.swap(seen_);
    while (!done_.empty()) {
      ready_.push_back(std::move(done_.front()));
      done_.pop_front();
    }
  }
  std::set<std::string> changed;
  for (Seen& s : seen) {
    if (s.snapshot) view_.clear();
    for (const Seen::Kv& kv : s.kvs) {
      if (!view_.apply(kv.key, kv.value, kv.mod, kv.create, kv.version, kv.deleted)) continue;
      const ClusterState::Last& last = view_.last();
      if (last.kind == ClusterState::kPost || last.kind == ClusterState::kWaiter) changed.insert(last.event);
    }
    view_.rev = std::max(view_.rev, s.rev);
  }
  // In the order they were committed, each once the view holds what it wrote: whoever is
  // answered reads its own changes.
  while (!ready_.empty() && (all || ready_.front().wrote <= view_.rev)) {
    Done d = std::move(ready_.front());
    ready_.pop_front();
    if (d.is_status) {
      if (d.code != 0)
        sink.status_ready(d.id, nullptr, d.code);
      else
        sink.status_ready(d.id, std::make_unique<Listing>(std::move(d.listing)), 0);
      continue;
    }
    std::string err;
    if (!d.entries.empty() && !log_.append(d.entries, &err)) sink.report("the log: " + err);
    for (auto [seq, unknown] : d.lost)
      sink.consume_failed(d.id, seq, unknown ? Sink::Failure::kUnknown : Sink::Failure::kTaken);
    --outstanding_;
    sink.completed(d.id, d.outcome, d.why);
  }
  for (const std::string& e : changed) sink.changed(e);
}

void ClusterEngine::commit(Group&& group) {
  for (const Change& c : group.changes) seq_ = std::max(seq_, c.seq);
  {
    std::lock_guard<std::mutex> lk(mu_);
    Job job;
    job.group = std::move(group);
    job.view = view_.rev;
    jobs_.push_back(std::move(job));
    ++outstanding_;
  }
  work_.notify_one();
}

void ClusterEngine::status(uint64_t ticket, const StatusFilter& filter) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    Job job;
    job.is_status = true;
    job.ticket = ticket;
    job.filter = filter;
    jobs_.push_back(std::move(job));
  }
  work_.notify_one();
}

bool ClusterEngine::pending(std::string_view task, std::string_view event, bool* out, std::string*) {
  *out = view_.pending(task, event);
  return true;
}

void ClusterEngine::wait_begins(uint64_t order, std::string_view task, std::string_view event) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    WaiterKey& w = waiters_[order];
    w.task = task;
    w.event = event;
  }
  work_.notify_one();
}

void ClusterEngine::wait_ends(uint64_t order) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = waiters_.find(order);
    if (it == waiters_.end()) return;
    if (it->second.state == WaiterKey::kNew) {
      waiters_.erase(it);
      return;
    }
    it->second.ended = true;
  }
  work_.notify_one();
}

bool ClusterEngine::may_consume(uint64_t order, std::string_view task, std::string_view event) {
  int64_t first = view_.first_in_line(task, event);
  if (first == 0) return true;
  std::lock_guard<std::mutex> lk(mu_);
  auto it = waiters_.find(order);
  return it != waiters_.end() && it->second.state == WaiterKey::kLive && it->second.create <= first;
}

void ClusterEngine::committer() {
  Etcd etcd(options_.etcd, endpoints_);
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lk(mu_);
      auto upkeep_due = [&] {
        if (lease_lost_ || !spent_.empty()) return true;
        for (const auto& [order, w] : waiters_)
          if (w.state == WaiterKey::kNew || w.state == WaiterKey::kDoubt ||
              (w.ended && w.state == WaiterKey::kLive))
            return true;
        return false;
      };
      work_.wait_for(lk, std::chrono::milliseconds(500),
                     [&] { return stopping_ || !jobs_.empty() || upkeep_due(); });
      if (jobs_.empty()) {
        if (stopping_) return;
        bool due = upkeep_due();
        lk.unlock();
        if (due) {
          upkeep(etcd);
          // After a failure, not again at once.
          std::unique_lock<std::mutex> again(mu_);
          if (upkeep_due()) work_.wait_for(again, std::chrono::milliseconds(200), [&] { return stopping_.load(); });
        }
        continue;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    Done done;
    carry_out(job, etcd, &done);
    {
      std::lock_guard<std::mutex> lk(mu_);
      done_.push_back(std::move(done));
    }
    tell();
  }
}

void ClusterEngine::upkeep(Etcd& etcd) {
  if (lease_lost_) {
    std::string err;
    if (!grant(etcd, &err)) return;
    // The old lease took the host's keys with it: the line is joined again, at its end.
    std::lock_guard<std::mutex> lk(mu_);
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if (it->second.ended) {
        it = waiters_.erase(it);
        continue;
      }
      it->second.state = WaiterKey::kNew;
      it->second.create = 0;
      ++it;
    }
  }
  std::vector<Consume> none;
  Done ignored;
  bool refused = false, unknown = false;
  int64_t rev = 0;
  transact(etcd, {}, none, &ignored, &refused, &unknown, &rev);
}

void ClusterEngine::transact(Etcd& etcd, const std::vector<std::pair<std::string, std::string>>& puts,
                             std::vector<Consume>& consumes, Done* done, bool* refused, bool* unknown,
                             int64_t* rev) {
  *refused = *unknown = false;
  *rev = 0;
  enum Kind { kPut, kWaiterPut, kWaiterDelete, kSpentDelete, kConsume };
  struct Op {
    Kind kind;
    uint64_t order = 0;
    size_t index = 0;
    WaiterKey::State before = WaiterKey::kNew;
    std::string key;
  };
  std::vector<Op> ops;
  json success = json::array();
  for (const auto& [key, value] : puts) {
    success.push_back(put(key, value));
    ops.push_back({kPut, 0, 0, WaiterKey::kNew, {}});
  }
  int64_t lease = lease_;
  {
    std::lock_guard<std::mutex> lk(mu_);
    std::set<uint64_t> consuming;
    for (Consume& c : consumes) {
      consuming.insert(c.waiter);
      auto it = c.waiter == 0 ? waiters_.end() : waiters_.find(c.waiter);
      if (it != waiters_.end() && it->second.state == WaiterKey::kLive && !it->second.ended) {
        c.own = it->second.key;
        c.create = it->second.create;
      }
    }
    for (auto& [order, w] : waiters_) {
      if (w.ended && (w.state == WaiterKey::kLive || w.state == WaiterKey::kDoubt)) {
        success.push_back(del(w.key));
        ops.push_back({kWaiterDelete, order, 0, w.state, w.key});
        w.state = WaiterKey::kDeleting;
      } else if (!w.ended && (w.state == WaiterKey::kNew || w.state == WaiterKey::kDoubt) &&
                 consuming.count(order) == 0) {
        // In doubt, put again under the same name: a key that exists keeps its place.
        if (w.state == WaiterKey::kNew) w.key = keys_.waiter(w.task, w.event, lease, order);
        success.push_back(put(w.key, "", lease));
        ops.push_back({kWaiterPut, order, 0, w.state, w.key});
        w.state = WaiterKey::kPutting;
      }
    }
    for (std::string& q : spent_) {
      success.push_back(del(q));
      ops.push_back({kSpentDelete, 0, 0, WaiterKey::kNew, std::move(q)});
    }
    spent_.clear();
  }
  for (size_t i = 0; i < consumes.size(); ++i) {
    Consume& c = consumes[i];
    // Still pending as the view saw it: no reset of it since; first in line; and never
    // carried out before (a transaction sent again).
    json cmp = json::array();
    int64_t after = c.view + 1;
    cmp.push_back(compare(keys_.task_reset(c.task), "MOD", "LESS", after));
    cmp.push_back(compare(keys_.event_reset(c.event), "MOD", "LESS", after));
    cmp.push_back(compare(keys_.pair_reset(c.task, c.event), "MOD", "LESS", after));
    std::string line = keys_.line(c.task, c.event), end = Keys::range_end(line);
    if (c.create != 0) {
      cmp.push_back(compare(c.own, "CREATE", "EQUAL", c.create));
      cmp.push_back(compare(line, "CREATE", "GREATER", c.create - 1, &end));
    } else {
      cmp.push_back(compare(line, "VERSION", "EQUAL", 0, &end));
    }
    cmp.push_back(compare(c.q, "VERSION", "EQUAL", 0));
    json then = json::array({put(keys_.pair_reset(c.task, c.event), std::to_string(c.order)), put(c.q, "done")});
    if (c.create != 0) then.push_back(del(c.own));
    success.push_back({{"request_txn", {{"compare", cmp}, {"success", then}, {"failure", json::array()}}}});
    ops.push_back({kConsume, c.waiter, i, WaiterKey::kNew, {}});
  }
  if (ops.empty()) return;

  json body = {{"success", std::move(success)}};
  json out;
  std::string err;
  Etcd::Result r = etcd.call("/v3/kv/txn", body.dump(), &out, &err);
  if (r != Etcd::Result::kOk && err.find("lease not found") != std::string::npos) lease_lost_ = true;
  std::lock_guard<std::mutex> lk(mu_);
  if (r != Etcd::Result::kOk) {
    *refused = r == Etcd::Result::kNotSent;
    *unknown = !*refused;
    done->why = err;
    for (Op& op : ops) {
      if (op.kind == kWaiterPut || op.kind == kWaiterDelete) {
        auto it = waiters_.find(op.order);
        if (it == waiters_.end()) continue;
        // A delete is tried again; a put in doubt is put again, or deleted if it ended.
        it->second.state = op.kind == kWaiterDelete ? op.before : *unknown ? WaiterKey::kDoubt : op.before;
      } else if (op.kind == kSpentDelete) {
        spent_.push_back(std::move(op.key));
      } else if (op.kind == kConsume) {
        consumes[op.index].result = *refused ? 0 : -1;
      }
    }
    return;
  }
  *rev = header_rev(out);
  const json& responses = out.contains("responses") ? out["responses"] : json::array();
  bool wrote = !puts.empty();
  for (size_t i = 0; i < ops.size(); ++i) {
    Op& op = ops[i];
    const json& resp = i < responses.size() ? responses[i] : json::object();
    if (op.kind == kWaiterPut) {
      wrote = true;
      auto it = waiters_.find(op.order);
      if (it == waiters_.end()) continue;
      const json& p = resp.contains("response_put") ? resp["response_put"] : json::object();
      int64_t create = p.contains("prev_kv") ? json_int(p["prev_kv"], "create_revision") : 0;
      it->second.create = create != 0 ? create : *rev;
      it->second.state = WaiterKey::kLive;
    } else if (op.kind == kWaiterDelete) {
      if (resp.contains("response_delete_range") && json_int(resp["response_delete_range"], "deleted") > 0)
        wrote = true;
      waiters_.erase(op.order);
    } else if (op.kind == kSpentDelete) {
      wrote = true;
    } else if (op.kind == kConsume) {
      Consume& c = consumes[op.index];
      c.result = resp.contains("response_txn") && succeeded(resp["response_txn"]) ? 1 : 0;
      if (c.result == 1) {
        wrote = true;
        c.rev = *rev;
        spent_.push_back(c.q);
        if (c.waiter != 0) waiters_.erase(c.waiter);
      }
    }
  }
  if (wrote) done->wrote = std::max(done->wrote, *rev);
}

int ClusterEngine::resolve(Etcd& etcd, const std::string& q, int64_t* rev) {
  // Either the consume's key is there, or this makes sure it never will be: a transaction
  // sent earlier and carried out later finds it and does nothing.
  json body = {{"compare", json::array({compare(q, "VERSION", "EQUAL", 0)})},
               {"success", json::array({put(q, "void")})},
               {"failure", json::array({{{"request_range", {{"key", base64(q)}}}}})}};
  json out;
  std::string err;
  if (etcd.call("/v3/kv/txn", body.dump(), &out, &err) != Etcd::Result::kOk) return -1;
  {
    std::lock_guard<std::mutex> lk(mu_);
    spent_.push_back(q);
  }
  if (succeeded(out)) return 0;
  const json& responses = out.value("responses", json::array());
  if (responses.empty() || !responses[0].contains("response_range")) return -1;
  const json kvs = responses[0]["response_range"].value("kvs", json::array());
  if (kvs.empty()) return -1;
  std::string value;
  if (!unbase64(kvs[0].value("value", ""), &value)) return -1;
  *rev = json_int(kvs[0], "mod_revision");
  return value == "done" ? 1 : 0;
}

void ClusterEngine::carry_out(Job& job, Etcd& etcd, Done* done) {
  if (job.is_status) {
    done->is_status = true;
    done->id = job.ticket;
    Seen seen;
    std::string err;
    if (!read_all(etcd, &seen, &err)) {
      done->code = kExchange;
      return;
    }
    ClusterState state(keys_);
    for (const Seen::Kv& kv : seen.kvs) state.apply(kv.key, kv.value, kv.mod, kv.create, kv.version, false);
    done->listing = state.listing(job.filter);
    return;
  }
  const Group& g = job.group;
  done->id = g.id;
  // One put for each key: the last change to it in the group stands, numbered by its place.
  std::map<std::string, std::string> puts;
  std::vector<Consume> first, later;  // later: consumes whose key the first transaction puts
  std::set<std::string> taken;
  int64_t lease = lease_;
  for (size_t i = 0; i < g.changes.size(); ++i) {
    const Change& c = g.changes[i];
    std::string order = std::to_string(i + 1);
    switch (c.kind) {
      case Change::kSignal: puts[keys_.event(c.first)] = order + " " + std::to_string(c.at_ms); break;
      case Change::kResetEvent: puts[keys_.event_reset(c.first)] = order; break;
      case Change::kResetTask: puts[keys_.task_reset(c.first)] = order; break;
      case Change::kResetPair:
        if (!c.consume) {
          puts[keys_.pair_reset(c.first, c.second)] = order;
          break;
        }
        uint64_t n;
        {
          std::lock_guard<std::mutex> lk(mu_);
          n = next_request_++;
        }
        Consume k{c.seq, c.waiter, c.first, c.second, static_cast<int64_t>(i + 1), job.view,
                  keys_.request(lease, n), {}, 0, -1, 0};
        (taken.insert(keys_.pair_reset(c.first, c.second)).second ? first : later).push_back(std::move(k));
        break;
    }
  }
  for (auto it = first.begin(); it != first.end();) {
    if (puts.count(keys_.pair_reset(it->task, it->event)) != 0) {
      later.push_back(std::move(*it));
      it = first.erase(it);
    } else {
      ++it;
    }
  }
  std::vector<std::pair<std::string, std::string>> plain(puts.begin(), puts.end());
  bool refused = false, unknown = false;
  int64_t rev = 0;
  transact(etcd, plain, first, done, &refused, &unknown, &rev);
  if (!refused && !unknown && !later.empty()) {
    bool r2, u2;
    int64_t rev2;
    transact(etcd, {}, later, done, &r2, &u2, &rev2);
  }
  // Consumes whose transaction's outcome is not known are found out, as far as can be.
  bool committed = false;
  int64_t committed_rev = 0;
  for (std::vector<Consume>* batch : {&first, &later}) {
    for (Consume& c : *batch) {
      if (c.result != -1) continue;
      for (int i = 0; i < kResolveTries && c.result == -1 && !stopping_; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(kResolvePauseMs));
        c.result = resolve(etcd, c.q, &c.rev);
      }
      if (c.result == 1) {
        done->wrote = std::max(done->wrote, c.rev);
        std::lock_guard<std::mutex> lk(mu_);
        if (c.waiter != 0) waiters_.erase(c.waiter);
        if (batch == &first) committed = true, committed_rev = c.rev;
      }
    }
  }
  if (unknown && committed) {
    // A consume of the same transaction committed: so did the whole of it.
    unknown = false;
    rev = committed_rev;
  }
  for (std::vector<Consume>* batch : {&first, &later})
    for (const Consume& c : *batch)
      if (c.result != 1) done->lost.push_back({c.seq, c.result == -1});
  bool changes = !puts.empty();
  if (changes && refused) {
    done->outcome = Outcome::kChangesRefused;
    done->why = "the cluster did not take the changes: " + done->why;
  } else if (changes && unknown) {
    done->outcome = Outcome::kChangesUnknown;
    done->why = "whether the cluster took the changes is not known: " + done->why;
  }
  // Which consumes took their posts, by number, for the entries.
  std::map<int64_t, const Consume*> by_seq;
  for (std::vector<Consume>* batch : {&first, &later})
    for (const Consume& c : *batch) by_seq[c.seq] = &c;
  std::string out;
  size_t start = 0;
  const std::string& in = g.entries;
  while (start < in.size()) {
    size_t nl = in.find('\n', start);
    if (nl == std::string::npos) nl = in.size() - 1;
    std::string_view line(in.data() + start, nl - start);
    start = nl + 1;
    Change c;
    size_t at = line.rfind(" seq=");
    if (entry::parse_change(line, &c) != 1 || c.seq == 0 || at == std::string_view::npos) {
      out.append(line);
      out += '\n';
      continue;
    }
    std::string mark;
    auto k = by_seq.find(c.seq);
    if (k != by_seq.end()) {
      // A consume that did not take its post made no change.
      if (k->second->result == 0) continue;
      mark = k->second->result == 1 ? std::to_string(k->second->rev) : "unknown";
    } else if (refused) {
      continue;
    } else {
      mark = unknown ? "unknown" : std::to_string(rev);
    }
    out.append(line.substr(0, at));
    out += " rev=" + mark + "\n";
  }
  if (changes && (refused || unknown))
    entry::error(out, utc_timestamp(), done->why);
  done->entries = std::move(out);
}

void ClusterEngine::watcher() {
  Etcd etcd(options_.etcd, endpoints_);
  struct Ctx {
    ClusterEngine* self;
    bool compacted = false;
  } ctx{this};
  auto on_line = [](void* p, const std::string& text) -> bool {
    Ctx* c = static_cast<Ctx*>(p);
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.contains("result")) return false;
    const json& r = j["result"];
    if (json_int(r, "compact_revision") > 0) {
      c->compacted = true;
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
      k.deleted = ev.value("type", "PUT") == "DELETE";
      seen.rev = std::max(seen.rev, k.mod);
      seen.kvs.push_back(std::move(k));
    }
    if (seen.kvs.empty()) return true;
    c->self->watch_from_ = seen.rev + 1;
    {
      std::lock_guard<std::mutex> lk(c->self->mu_);
      c->self->seen_.push_back(std::move(seen));
    }
    c->self->tell();
    return true;
  };
  while (!stopping_) {
    rewatch_ = false;
    ctx.compacted = false;
    json body = {{"create_request",
                  {{"key", base64(keys_.prefix())},
                   {"range_end", base64(Keys::range_end(keys_.prefix()))},
                   {"start_revision", std::to_string(watch_from_)}}}};
    std::string err;
    etcd.stream("/v3/watch", body.dump(), on_line, &ctx, rewatch_, &err);
    if (stopping_) break;
    if (ctx.compacted) {
      // What it missed is gone from the history: the whole state again, then on from there.
      Seen seen;
      if (read_all(etcd, &seen, &err)) {
        watch_from_ = seen.rev + 1;
        {
          std::lock_guard<std::mutex> lk(mu_);
          seen_.push_back(std::move(seen));
        }
        tell();
        continue;
      }
    }
    nap(stopping_, 200);
  }
}

void ClusterEngine::keeper() {
  Etcd etcd(options_.etcd, endpoints_);
  int every_ms = std::max(1, options_.lease_ttl_s) * 1000 / 3;
  while (!stopping_) {
    nap(stopping_, every_ms);
    if (stopping_) break;
    json out;
    std::string err;
    json body = {{"ID", std::to_string(lease_.load())}};
    if (etcd.call("/v3/lease/keepalive", body.dump(), &out, &err) != Etcd::Result::kOk) {
      // The member may be gone or cut off: the watch moves on with the requests.
      rewatch_ = true;
      continue;
    }
    const json& r = out.contains("result") ? out["result"] : out;
    if (json_int(r, "TTL") <= 0) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        lease_lost_ = true;
      }
      work_.notify_one();
    }
  }
}

bool ClusterEngine::reopen(std::string_view why, std::string* path, std::string* err) {
  if (!log_.reopen(err)) return false;
  std::string line;
  entry::reopened(line, utc_timestamp(), why);
  *path = log_.path();
  return log_.append(line, err);
}

void ClusterEngine::finish(Sink& sink) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFinishMs);
  while (outstanding_ > 0 && std::chrono::steady_clock::now() < until) {
    take(sink, true);
    if (outstanding_ == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool ClusterEngine::stop(const std::string& entries, std::string* err) {
  stop_threads();
  if (started_) {
    // The host's waiters leave every line at once, rather than when the lease runs out.
    Etcd etcd(options_.etcd, endpoints_);
    json out;
    std::string ignored;
    etcd.call("/v3/lease/revoke", json{{"ID", std::to_string(lease_.load())}}.dump(), &out, &ignored);
  }
  return log_.append(entries, err) && log_.sync(err);
}

void ClusterEngine::abandon() { stop_threads(); }

}  // namespace veq
