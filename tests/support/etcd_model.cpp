/*
 * Imitates an etcd cluster in memory: a sorted map of live keys, a history of revisions, and
 * leases that run on a clock moved by advance(). Clients forward their calls to the model, which
 * takes its lock and asks the fault policy before doing the work. A transaction is checked in full
 * and its branches are chosen before anything is written. Puts and deletes gather in writing_, and
 * seal() turns them into one revision, adds it to the history and wakes the watches. The helpers
 * that touch this state without locking expect the caller to hold the lock.
 */
#include "support/etcd_model.h"

#include <algorithm>
#include <chrono>
#include <set>

namespace veqtest {

namespace etcd = veq::etcd;
using Result = etcd::Client::Result;

namespace {

// One thread's client: the model's calls, under the model's lock.
class ModelClient : public etcd::Client {
 public:
  explicit ModelClient(EtcdModel& m) : m_(m) {}
  // The long argument is ignored here and in the calls below: a time-out comes from the fault
  // policy, not from time passing.
  Result txn(const etcd::Txn& t, etcd::TxnResponse* out, std::string* err, long) override {
    return m_.txn(t, out, err);
  }
  Result range(const etcd::Range& r, etcd::RangeResponse* out, std::string* err, long) override {
    return m_.range(r, out, err);
  }
  Result grant(int64_t ttl_s, int64_t* id, std::string* err) override { return m_.grant(ttl_s, id, err); }
  Result keepalive(int64_t id, int64_t* ttl, std::string* err, long) override { return m_.keepalive(id, ttl, err); }
  Result revoke(int64_t id, std::string* err) override { return m_.revoke(id, err); }
  void watch(const std::string& key, const std::string& range_end, int64_t from,
             const std::function<bool(const etcd::WatchResponse&)>& on_message, const std::atomic<bool>& stop,
             std::string* err) override {
    m_.watch(key, range_end, from, on_message, stop, err);
  }
  // Ids start at 1, so index 0 is the member reported as leader.
  bool member_state(size_t i, long, uint64_t* id, uint64_t* leader) override {
    *id = i + 1;
    *leader = 1;
    return true;
  }

 private:
  // Not owned: the model must outlive the clients made from it.
  EtcdModel& m_;
};

// What a fault leaves the caller: its result, and *err.
Result said(EtcdModel::Fault f, std::string* err) {
  // The first two faults tell the caller that nothing was done. A lost reply and a time-out give
  // the same result and the same text, so the caller cannot tell whether the call took effect.
  // With kNone, *err is left as it was.
  switch (f) {
    case EtcdModel::Fault::kNotSent: *err = "model: connection refused"; return Result::kNotSent;
    case EtcdModel::Fault::kRefused: *err = "model: etcdserver: too many requests"; return Result::kNotSent;
    case EtcdModel::Fault::kLostReply:
    case EtcdModel::Fault::kTimedOut: *err = "model: no answer within the time"; return Result::kUnknown;
    case EtcdModel::Fault::kNone: break;
  }
  return Result::kOk;
}

// A transaction in brief: its compares' keys, each branch's operations.
std::string describe(const etcd::Txn& t) {
  // A compare on a, a put of b and otherwise a range of c read as "{if a then put b else range
  // c}". Nested transactions are written the same way, in place.
  std::string out = "{if";
  for (const etcd::Compare& c : t.compare) out += " " + c.key;
  for (const auto* branch : {&t.success, &t.failure}) {
    out += branch == &t.success ? " then" : " else";
    for (const etcd::Op& op : *branch) {
      switch (op.kind) {
        case etcd::Op::Kind::kPut: out += " put " + op.key; break;
        case etcd::Op::Kind::kDelete: out += " del " + op.key; break;
        case etcd::Op::Kind::kRange: out += " range " + op.key; break;
        case etcd::Op::Kind::kTxn: out += " " + describe(*op.txn); break;
      }
    }
  }
  return out + "}";
}

}  // namespace

std::unique_ptr<etcd::Client> EtcdModel::client() {
  return std::make_unique<ModelClient>(*this);
}

// Leases lapse under the same lock that moves the clock, so no other call sees the new time with
// an expired lease still in place.
void EtcdModel::advance(int64_t ms) {
  std::lock_guard lk(mu_);
  now_ += ms;
  lapse();
}

int64_t EtcdModel::now() const {
  std::lock_guard lk(mu_);
  return now_;
}

void EtcdModel::compact(int64_t rev) {
  std::lock_guard lk(mu_);
  // Never goes back and never passes the current revision: with rev_ 10 and compacted_ 4,
  // compact(50) gives 10, while compact(2) leaves 4. history_ itself is not trimmed; watch()
  // compares against this number instead.
  compacted_ = std::max(compacted_, std::min(rev, rev_));
  changed_.notify_all();
}

void EtcdModel::set_faults(FaultPolicy policy) {
  std::lock_guard lk(mu_);
  faults_ = std::move(policy);
}

void EtcdModel::set_down(bool down) {
  std::lock_guard lk(mu_);
  down_ = down;
  // Wakes the waiting watches so that they see the change and end at once.
  changed_.notify_all();
}

int64_t EtcdModel::revision() const {
  std::lock_guard lk(mu_);
  return rev_;
}

std::vector<EtcdModel::Revision> EtcdModel::history(int64_t from) const {
  std::lock_guard lk(mu_);
  std::vector<Revision> out;
  // Strictly after from, unlike watch(), which starts at from itself.
  for (const Revision& r : history_)
    if (r.rev > from) out.push_back(r);
  return out;
}

std::unique_ptr<etcd::KeyValue> EtcdModel::get(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = store_.find(key);
  return it == store_.end() ? nullptr : std::make_unique<etcd::KeyValue>(it->second);
}

std::vector<etcd::KeyValue> EtcdModel::all() const {
  std::lock_guard lk(mu_);
  std::vector<etcd::KeyValue> out;
  for (const auto& [k, kv] : store_) out.push_back(kv);
  return out;
}

std::vector<int64_t> EtcdModel::leases() const {
  std::lock_guard lk(mu_);
  std::vector<int64_t> out;
  for (const auto& [id, l] : leases_) out.push_back(id);
  return out;
}

size_t EtcdModel::duplicates() const {
  std::lock_guard lk(mu_);
  return duplicates_;
}

std::string EtcdModel::first_duplicate() const {
  std::lock_guard lk(mu_);
  return first_duplicate_;
}

EtcdModel::Fault EtcdModel::fault(const char* call) {
  // Being down wins over the policy, which is then not asked. Otherwise the policy runs with the
  // model's lock held, so other callers wait for it.
  if (down_) return Fault::kNotSent;
  return faults_ ? faults_(call, now_) : Fault::kNone;
}

bool EtcdModel::in(const std::string& key, const std::string& from, const std::string& end) {
  // An empty end means the single key, one zero byte means every key from the first on, and
  // anything else is a half-open range: from a to c takes in b but not c. The zero byte is built
  // with a length because the literal "\0" would convert to an empty string, the single-key form.
  if (end.empty()) return key == from;
  if (end == std::string(1, '\0')) return key >= from;
  return key >= from && key < end;
}

bool EtcdModel::holds(const etcd::Compare& c) const {
  auto one = [&c](const etcd::KeyValue& kv) {
    // A target other than mod or create is read as the version. A compare of create equal to 0 is
    // thus a test that the key is absent, since put() gives a stored key a create of rev_ + 1.
    int64_t v = c.target == etcd::Compare::Target::kMod      ? kv.mod
                : c.target == etcd::Compare::Target::kCreate ? kv.create
                                                             : kv.version;
    switch (c.result) {
      case etcd::Compare::Result::kEqual: return v == c.value;
      case etcd::Compare::Result::kLess: return v < c.value;
      case etcd::Compare::Result::kGreater: return v > c.value;
    }
    return false;
  };
  // As etcd: a compare of keys that are not there is one of a key with every number 0;
  // of a range, every key in it must hold.
  bool any = false;
  for (auto it = store_.lower_bound(c.key); it != store_.end() && in(it->first, c.key, c.range_end); ++it) {
    any = true;
    if (!one(it->second)) return false;
  }
  return any || one(etcd::KeyValue{});
}

void EtcdModel::path(const etcd::Txn& t, std::vector<bool>& taken) const {
  // Compares are settled for the whole tree before any write, so a nested compare does not see a
  // put made earlier in the same transaction. The choices are stored depth first: an outer success
  // holding a nested failure gives {true, false}. leases_known() and run() must walk in this same
  // order. With no compares, the success branch is taken.
  bool ok = std::all_of(t.compare.begin(), t.compare.end(), [this](const etcd::Compare& c) { return holds(c); });
  taken.push_back(ok);
  for (const etcd::Op& op : ok ? t.success : t.failure)
    if (op.kind == etcd::Op::Kind::kTxn) path(*op.txn, taken);
}

namespace {

// etcd's check of one branch (its checkIntervals): the keys it puts, the ranges it deletes.
struct Writes {
  std::set<std::string> puts;
  std::vector<std::pair<std::string, std::string>> dels;
  // Reads the end of a range by the same three forms as in().
  bool deletes(const std::string& k) const {
    for (const auto& [from, end] : dels)
      if (end.empty() ? k == from : end == std::string(1, '\0') ? k >= from : k >= from && k < end) return true;
    return false;
  }
};

bool check(const std::vector<etcd::Op>& ops, Writes* w, std::string* dup) {
  // Direct deletes are gathered first, so a put and a delete of one key clash whichever is listed
  // first. Nested transactions follow, and direct puts come last, to be held against all of it.
  for (const etcd::Op& op : ops)
    if (op.kind == etcd::Op::Kind::kDelete) w->dels.emplace_back(op.key, op.range_end);
  for (const etcd::Op& op : ops) {
    if (op.kind != etcd::Op::Kind::kTxn) continue;
    Writes then, other;
    if (!check(op.txn->success, &then, dup) || !check(op.txn->failure, &other, dup)) return false;
    for (const std::string& k : then.puts) {
      if (w->puts.count(k) != 0 || w->deletes(k)) return *dup = k, false;
      w->puts.insert(k);
    }
    // By now w->puts also holds the keys of then, so a key found there is a clash only if then did
    // not bring it. Had an earlier operation put it as well, the loop above would already have
    // failed.
    for (const std::string& k : other.puts) {
      // The two branches of one transaction never both run.
      if ((w->puts.count(k) != 0 && then.puts.count(k) == 0) || w->deletes(k)) return *dup = k, false;
      w->puts.insert(k);
    }
    // Merged after both branches are checked, so a put in one branch is not held against a delete
    // in the other. The direct puts below are held against both, as either branch may run.
    w->dels.insert(w->dels.end(), then.dels.begin(), then.dels.end());
    w->dels.insert(w->dels.end(), other.dels.begin(), other.dels.end());
  }
  for (const etcd::Op& op : ops) {
    if (op.kind != etcd::Op::Kind::kPut) continue;
    if (w->puts.count(op.key) != 0 || w->deletes(op.key)) return *dup = op.key, false;
    w->puts.insert(op.key);
  }
  return true;
}

}  // namespace

bool EtcdModel::duplicate(const std::vector<etcd::Op>& ops, std::string* dup) {
  // Starts from an empty record, so the two outer branches, checked by separate calls, are not
  // compared with each other.
  Writes w;
  return !check(ops, &w, dup);
}

bool EtcdModel::leases_known(const etcd::Txn& t, const std::vector<bool>& taken, size_t& at) const {
  // As etcd: only the puts on the path the compares chose.
  for (const etcd::Op& op : taken[at++] ? t.success : t.failure) {
    if (op.kind == etcd::Op::Kind::kPut && op.lease != 0 && leases_.count(op.lease) == 0) return false;
    if (op.kind == etcd::Op::Kind::kTxn && !leases_known(*op.txn, taken, at)) return false;
  }
  return true;
}

void EtcdModel::put(const std::string& key, const std::string& value, int64_t lease, etcd::OpResponse* r) {
  // The number seal() will give, shared by all writes of one transaction. With rev_ 7, a new key
  // gets create 8, mod 8 and version 1; a put in the next revision keeps create 8 and gives mod 9
  // and version 2.
  int64_t rev = rev_ + 1;
  auto [it, fresh] = store_.try_emplace(key);
  etcd::KeyValue& kv = it->second;
  // Copied before the value is overwritten. run() drops it again when the operation did not ask
  // for it.
  if (!fresh && r->kind == etcd::Op::Kind::kPut) r->prev_kv = kv;
  if (fresh) kv.key = key, kv.create = rev, kv.version = 0;
  kv.value = value;
  kv.mod = rev;
  ++kv.version;
  kv.lease = lease;
  writing_.events.push_back({false, kv});
}

int64_t EtcdModel::del(const std::string& key, const std::string& end) {
  int64_t n = 0;
  for (auto it = store_.lower_bound(key); it != store_.end() && in(it->first, key, end);) {
    // A delete event carries the key and the revision of the delete, not the old value. Because
    // the entry is erased, a later put of the key starts again at version 1.
    etcd::KeyValue gone;
    gone.key = it->first;
    gone.mod = rev_ + 1;
    writing_.events.push_back({true, gone});
    it = store_.erase(it);
    ++n;
  }
  return n;
}

void EtcdModel::run(const etcd::Txn& t, const std::vector<bool>& taken, size_t& at, etcd::TxnResponse* out) {
  // at is a reference, so a nested transaction moves the position on for whatever follows it.
  // Responses are added in the order of the operations, one for each.
  bool ok = taken[at++];
  out->succeeded = ok;
  for (const etcd::Op& op : ok ? t.success : t.failure) {
    etcd::OpResponse r;
    r.kind = op.kind;
    switch (op.kind) {
      case etcd::Op::Kind::kPut:
        put(op.key, op.value, op.lease, &r);
        if (!op.prev_kv) r.prev_kv.reset();
        break;
      case etcd::Op::Kind::kDelete: r.deleted = del(op.key, op.range_end); break;
      case etcd::Op::Kind::kRange:
        // A range in a transaction sees what the transaction wrote before it.
        for (auto it = store_.lower_bound(op.key); it != store_.end() && in(it->first, op.key, op.range_end); ++it)
          r.kvs.push_back(it->second);
        break;
      case etcd::Op::Kind::kTxn: {
        auto nested = std::make_shared<etcd::TxnResponse>();
        run(*op.txn, taken, at, nested.get());
        r.txn = std::move(nested);
        break;
      }
    }
    out->responses.push_back(std::move(r));
  }
}

void EtcdModel::seal() {
  // A transaction that only read, or whose deletes matched nothing, takes no revision. Appending
  // with ++rev_ keeps history_ in ascending order, which the binary search in watch() needs.
  if (writing_.events.empty()) return;
  writing_.rev = ++rev_;
  history_.push_back(std::move(writing_));
  writing_ = {};
  changed_.notify_all();
}

Result EtcdModel::txn(const etcd::Txn& t, etcd::TxnResponse* out, std::string* err) {
  std::lock_guard lk(mu_);
  *out = {};
  Fault f = fault("txn");
  // These faults end the call before the store is touched. A lost reply is left out because it
  // must still apply the writes.
  if (f == Fault::kNotSent || f == Fault::kRefused || f == Fault::kTimedOut) return said(f, err);
  std::string dup;
  if (duplicate(t.success, &dup) || duplicate(t.failure, &dup)) {
    // Counted across all clients, with the first one kept in words for a test to report.
    if (duplicates_++ == 0) first_duplicate_ = dup + " in " + describe(t);
    *err = "etcdserver: duplicate key given in txn request";
    return Result::kNotSent;
  }
  if (etcd::need(t) > 128) {
    *err = "etcdserver: too many operations in txn request";
    return Result::kNotSent;
  }
  // The order matters: the lease check needs the path, and both must be done before run() starts
  // writing, as there is no undo.
  std::vector<bool> taken;
  path(t, taken);
  // A lease that a put on the path taken names must exist.
  size_t path_at = 0;
  if (!leases_known(t, taken, path_at)) {
    *err = "etcdserver: requested lease not found";
    return Result::kNotSent;
  }
  size_t at = 0;
  run(t, taken, at, out);
  seal();
  // Read after seal(), so it includes this transaction's own revision; without writes it is the
  // current one.
  out->revision = rev_;
  // With a lost reply the writes stand although the caller gets kUnknown, so a caller that tries
  // again meets its own earlier write.
  return f == Fault::kLostReply ? said(f, err) : Result::kOk;
}

Result EtcdModel::range(const etcd::Range& r, etcd::RangeResponse* out, std::string* err) {
  std::lock_guard lk(mu_);
  *out = {};
  Fault f = fault("range");
  // A read leaves nothing behind, so a lost reply is treated as a time-out.
  if (f != Fault::kNone) return said(f == Fault::kLostReply ? Fault::kTimedOut : f, err);
  out->revision = rev_;
  for (auto it = store_.lower_bound(r.key); it != store_.end() && in(it->first, r.key, r.range_end); ++it) {
    // Counts the matches even when the keys themselves are not wanted.
    ++out->count;
    if (!r.count_only) out->kvs.push_back(it->second);
  }
  return Result::kOk;
}

Result EtcdModel::grant(int64_t ttl_s, int64_t* id, std::string* err) {
  std::lock_guard lk(mu_);
  Fault f = fault("grant");
  if (f == Fault::kNotSent || f == Fault::kRefused || f == Fault::kTimedOut) return said(f, err);
  *id = ++next_lease_;
  // A grant of 5 seconds at time 2000 is stored as 5000 with a deadline of 7000. On a lost reply
  // the lease still exists and runs until it is revoked or lapses.
  leases_[*id] = {ttl_s * 1000, now_ + ttl_s * 1000};
  return said(f, err);
}

Result EtcdModel::keepalive(int64_t id, int64_t* ttl, std::string* err) {
  std::lock_guard lk(mu_);
  Fault f = fault("keepalive");
  if (f == Fault::kNotSent || f == Fault::kRefused || f == Fault::kTimedOut) return said(f, err);
  auto it = leases_.find(id);
  *ttl = 0;
  // An unknown or lapsed lease is no error here: the call succeeds with a ttl of 0, which the
  // caller must check. A known one gets its full time again, counted from now.
  if (it != leases_.end()) {
    it->second.deadline = now_ + it->second.ttl_ms;
    *ttl = it->second.ttl_ms / 1000;
  }
  return said(f, err);
}

Result EtcdModel::revoke(int64_t id, std::string* err) {
  std::lock_guard lk(mu_);
  Fault f = fault("revoke");
  if (f == Fault::kNotSent || f == Fault::kRefused || f == Fault::kTimedOut) return said(f, err);
  // The lease goes first, then its keys, all under one lock, so no other call sees keys whose
  // lease is gone.
  if (leases_.erase(id) == 0) {
    *err = "etcdserver: requested lease not found";
    return Result::kNotSent;
  }
  drop(id);
  return said(f, err);
}

void EtcdModel::drop(int64_t lease) {
  for (auto it = store_.begin(); it != store_.end();) {
    if (it->second.lease != lease) {
      ++it;
      continue;
    }
    etcd::KeyValue gone;
    gone.key = it->first;
    gone.mod = rev_ + 1;
    writing_.events.push_back({true, gone});
    it = store_.erase(it);
  }
  // The keys of one lease go in a single revision, and a lease that held none takes no revision.
  seal();
}

void EtcdModel::lapse() {
  for (auto it = leases_.begin(); it != leases_.end();) {
    // A lease whose deadline equals the current time has lapsed: one due at 7000 goes when the
    // clock reads 7000. Leases that lapse together still get a revision each, through drop().
    if (it->second.deadline > now_) {
      ++it;
      continue;
    }
    int64_t id = it->first;
    it = leases_.erase(it);
    drop(id);
  }
}

void EtcdModel::watch(const std::string& key, const std::string& range_end, int64_t from,
                      const std::function<bool(const etcd::WatchResponse&)>& on_message, const std::atomic<bool>& stop,
                      std::string* err) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (down_) {
      *err = "model: the member is gone";
      return;
    }
    // Tested on each turn, so a watch that falls behind a compaction ends too. With compacted_ 10,
    // a watch from 9 gets one message naming revision 10 and ends, while one from 10 goes on.
    if (from < compacted_) {
      etcd::WatchResponse r;
      r.compact_revision = compacted_;
      lk.unlock();
      on_message(r);
      return;
    }
    // Each revision's changes as one message, in order; the lock is let go for each.
    auto it = std::lower_bound(history_.begin(), history_.end(), from,
                               [](const Revision& r, int64_t rev) { return r.rev < rev; });
    // Looked up by number on each turn, since history_ may have grown while the lock was let go.
    if (it != history_.end()) {
      etcd::WatchResponse r;
      for (const etcd::WatchEvent& e : it->events)
        if (in(e.kv.key, key, range_end)) r.events.push_back(e);
      // Moves on even when no key matched, or the loop would find the same revision again. It is
      // set, and the events are copied, before the lock is released, so nothing read afterwards
      // depends on the iterator.
      from = it->rev + 1;
      if (!r.events.empty()) {
        lk.unlock();
        bool more = on_message(r);
        lk.lock();
        if (!more) return;
      }
      continue;
    }
    // Reached when the history is used up, so waiting revisions are delivered before stop is
    // looked at. A callback that returns false ends the watch sooner.
    if (stop) return;
    // The short limit is there for stop, a plain atomic that can be set without a notify on
    // changed_.
    changed_.wait_for(lk, std::chrono::milliseconds(20));
    if (stop) return;
  }
}

}  // namespace veqtest
