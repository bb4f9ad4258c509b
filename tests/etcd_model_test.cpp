// The simulations' etcd against a real one: one script of transactions, ranges and leases
// run on a real member (through the engine's own client) and on the model, whose answers,
// revisions and watched history must be the same, revisions counted from the start.
#include "support/etcd_model.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/cluster/etcd.h"
#include "engine/cluster/state.h"
#include "support/etcd_members.h"

namespace {

namespace etcd = veq::etcd;
using etcd::Compare;
using etcd::Op;
using etcd::Txn;
using R = Compare::Result;
using Result = etcd::Client::Result;

// Everything an answer says, revisions less base, as one text to compare.
class Said {
 public:
  explicit Said(int64_t base) : base_(base) {}
  std::string text() const { return out_.str(); }
  void result(Result r, const std::string& err) {
    out_ << "result " << static_cast<int>(r);
    // The words that matter of a refusal, whoever said it.
    for (const char* w : {"duplicate key", "lease not found", "too many operations"})
      if (err.find(w) != std::string::npos) out_ << " (" << w << ")";
    out_ << "\n";
  }
  void kv(const etcd::KeyValue& kv) {
    out_ << "  kv " << kv.key << "=" << kv.value << " c" << rel(kv.create) << " m" << rel(kv.mod) << " v" << kv.version
         << (kv.lease != 0 ? " leased" : "") << "\n";
  }
  void txn(const etcd::TxnResponse& t) {
    out_ << " rev " << rel(t.revision) << (t.succeeded ? " then" : " else") << "\n";
    for (const etcd::OpResponse& r : t.responses) {
      out_ << " op " << static_cast<int>(r.kind) << " deleted " << r.deleted << "\n";
      if (r.prev_kv) kv(*r.prev_kv);
      for (const etcd::KeyValue& k : r.kvs) kv(k);
      if (r.txn) txn(*r.txn);
    }
  }
  void range(const etcd::RangeResponse& r) {
    out_ << " range rev " << rel(r.revision) << " count " << r.count << "\n";
    for (const etcd::KeyValue& k : r.kvs) kv(k);
  }
  void event(const etcd::WatchEvent& e) {
    out_ << "watch " << (e.deleted ? "delete " : "put ");
    kv(e.kv);
  }

 private:
  int64_t rel(int64_t rev) const { return rev == 0 ? 0 : rev - base_; }
  int64_t base_;
  std::ostringstream out_;
};

// The script, under prefix p, on one client; base is the revision before it.
std::string script(etcd::Client& c, const std::string& p, int64_t base) {
  Said said(base);
  std::string err;
  auto txn = [&](const Txn& t) {
    etcd::TxnResponse out;
    err.clear();
    Result r = c.txn(t, &out, &err);
    said.result(r, err);
    if (r == Result::kOk) said.txn(out);
  };
  auto range = [&](const std::string& key, const std::string& end) {
    etcd::RangeResponse out;
    Result r = c.range({key, end}, &out, &err);
    said.result(r, err);
    if (r == Result::kOk) said.range(out);
  };
  const std::string a = p + "a", b = p + "b", x = p + "x";
  const std::string all = p, all_end = veq::Keys::range_end(p);

  txn({{}, {Op::put(a, "1")}, {}});
  txn({{}, {Op::put(a, "2"), Op::put(b, "1")}, {}});
  // Compares of every target; a key that is not there has every number 0.
  txn({{Compare::version(a, R::kEqual, 2), Compare::create(p + "none", R::kEqual, 0)},
       {Op::put(b, "then")},
       {Op::put(b, "else")}});
  txn({{Compare::mod(a, R::kLess, base + 2)}, {Op::put(b, "then")}, {Op::put(b, "else")}});
  txn({{Compare::create(a, R::kGreater, base)}, {}, {}});  // reads nothing, writes nothing: no revision
  // Every compare, nested ones too, is read before any operation: x is not there yet.
  Txn inner{
      {Compare::version(x, R::kEqual, 0)}, {Op::put(p + "y", "x was not there")}, {Op::put(p + "z", "x was there")}};
  txn({{}, {Op::put(x, "1"), Op::nested(inner)}, {}});
  // A range after a put in one transaction sees it.
  txn({{}, {Op::put(p + "r", "1"), Op::range(p + "r")}, {}});
  // A compare of a range holds for every key in it.
  Compare versions = Compare::version(all, R::kGreater, 0);
  versions.range_end = all_end;
  txn({{versions}, {Op::put(b, "all there")}, {}});
  versions.value = 1;
  txn({{versions}, {Op::put(b, "all twice")}, {Op::put(b, "not all twice")}});
  // One key written twice in one transaction is refused, nested or not; the two branches
  // of one nested transaction may each write it.
  txn({{}, {Op::put(a, "3"), Op::put(a, "4")}, {}});
  txn({{}, {Op::put(a, "3"), Op::nested({{}, {Op::put(a, "4")}, {}})}, {}});
  txn({{}, {Op::del(a), Op::put(a, "4")}, {}});
  Op whole = Op::del(p);
  whole.range_end = all_end;
  txn({{}, {whole, Op::nested({{}, {Op::put(b, "in a deleted range")}, {}})}, {}});
  txn({{}, {Op::nested({{Compare::version(a, R::kEqual, 0)}, {Op::put(a, "then")}, {Op::put(a, "else")}})}, {}});
  // Deletes, and what they count.
  Op some = Op::del(p + "r");
  some.range_end = p + "z";
  txn({{}, {Op::del(p + "none"), some}, {}});
  range(all, all_end);

  // Leases: a key bound to one goes when it is revoked; an unknown lease is refused.
  int64_t lease = 0, ttl = 0;
  said.result(c.grant(30, &lease, &err), err);
  txn({{}, {Op::put(p + "leased", "1", lease)}, {}});
  txn({{}, {Op::put(p + "leased", "2", lease)}, {}});
  said.result(c.keepalive(lease, &ttl, &err), err);
  said.result(c.revoke(lease, &err), err);
  txn({{}, {Op::put(p + "leased", "3", lease)}, {}});
  said.result(c.keepalive(lease, &ttl, &err), err);
  if (ttl > 0) said.result(Result::kUnknown, "a revoked lease renewed");
  // Only a put on the path the compares take needs its lease.
  txn({{}, {Op::nested({{Compare::version(p + "none", R::kEqual, 1)}, {Op::put(p + "l2", "1", lease)}, {}})}, {}});
  txn({{}, {Op::nested({{Compare::version(p + "none", R::kEqual, 0)}, {Op::put(p + "l2", "1", lease)}, {}})}, {}});
  range(all, all_end);

  // The history, as a watch from the start tells it.
  std::atomic<bool> stop{false};
  int64_t last = 0;
  {
    etcd::RangeResponse now;
    c.range({all, all_end, true}, &now, &err);
    last = now.revision;
  }
  c.watch(
      all, all_end, base + 1,
      [&](const etcd::WatchResponse& r) {
        for (const etcd::WatchEvent& e : r.events) {
          said.event(e);
          if (e.kv.mod >= last) return false;
        }
        return true;
      },
      stop, &err);
  return said.text();
}

TEST(EtcdModel, AnswersAsARealMemberDoes) {
  if (access(veqtest::kEtcd, X_OK) != 0 || access(veqtest::kEtcdctl, X_OK) != 0)
    GTEST_SKIP() << "etcd is not installed (Debian: etcd-server, etcd-client)";
  veqtest::Members members(1);
  ASSERT_TRUE(members.ready()) << "the etcd member did not come up";
  std::string err;
  veq::EtcdOptions options;
  options.endpoints = {members.url(0)};
  veq::Endpoints endpoints(options.endpoints);
  veq::Etcd real(options, endpoints);
  const std::string p = "model/";
  etcd::RangeResponse before;
  ASSERT_EQ(real.range({"model/", veq::Keys::range_end("model/"), true}, &before, &err), Result::kOk) << err;
  std::string theirs = script(real, p, before.revision);

  veqtest::EtcdModel model;
  std::unique_ptr<etcd::Client> mine = model.client();
  std::string ours = script(*mine, p, model.revision());
  EXPECT_EQ(ours, theirs);
  EXPECT_NE(theirs.find("watch delete"), std::string::npos) << "the script reached its end:\n" << theirs;
}

// What a real member cannot be made to do on cue: lapse a lease, forget its history, fail.
TEST(EtcdModel, LeasesLapseHistoryIsCompactedAndFaultsAreChosen) {
  veqtest::EtcdModel model;
  std::unique_ptr<etcd::Client> c = model.client();
  std::string err;
  int64_t lease = 0, ttl = 0;
  ASSERT_EQ(c->grant(2, &lease, &err), Result::kOk);
  etcd::TxnResponse out;
  ASSERT_EQ(c->txn({{}, {Op::put("k", "v", lease), Op::put("kept", "v")}, {}}, &out, &err), Result::kOk);
  model.advance(1500);
  ASSERT_EQ(c->keepalive(lease, &ttl, &err), Result::kOk);
  EXPECT_EQ(ttl, 2);
  model.advance(1999);
  EXPECT_NE(model.get("k"), nullptr) << "renewed 1999 ms ago: alive";
  model.advance(1);
  EXPECT_EQ(model.get("k"), nullptr);
  EXPECT_NE(model.get("kept"), nullptr);
  ASSERT_EQ(model.history().size(), 2u) << "the lapse is a revision of its own";
  EXPECT_TRUE(model.history().back().events.at(0).deleted);

  model.compact(model.revision());
  std::atomic<bool> stop{false};
  int64_t compacted = 0;
  c->watch(
      "", std::string(1, '\0'), 1, [&](const etcd::WatchResponse& r) { return compacted = r.compact_revision, false; },
      stop, &err);
  EXPECT_EQ(compacted, model.revision());

  using F = veqtest::EtcdModel::Fault;
  struct Row {
    F fault;
    Result result;
    bool committed;
  } rows[] = {{F::kNotSent, Result::kNotSent, false},
              {F::kRefused, Result::kNotSent, false},
              {F::kLostReply, Result::kUnknown, true},
              {F::kTimedOut, Result::kUnknown, false}};
  for (const Row& row : rows) {
    model.set_faults([&row](const char* call, int64_t) { return std::string(call) == "txn" ? row.fault : F::kNone; });
    int64_t before = model.revision();
    EXPECT_EQ(c->txn({{}, {Op::put("f", "v")}, {}}, &out, &err), row.result);
    EXPECT_EQ(model.revision(), before + (row.committed ? 1 : 0)) << static_cast<int>(row.fault);
  }
  model.set_faults({});
  model.set_down(true);
  etcd::RangeResponse none;
  EXPECT_EQ(c->range({"f", ""}, &none, &err), Result::kNotSent);
}

}  // namespace
