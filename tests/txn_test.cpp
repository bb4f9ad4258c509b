// The cluster's transactions as data: a batch of groups planned into transactions, and the
// answers read back into each group's outcome, its lost consumes and its log lines.
#include "engine/cluster/txn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/cluster/etcd.h"
#include "support/cluster_groups.h"

namespace {

using veq::Change;
using veq::Engine;
using Failure = Engine::Completion::Failure;
using veq::txn::Transaction;

const veq::Keys kKeys("veq");

struct ReadCase {
  const char* name;
  Transaction::State puts;  // the transaction of the post
  int consume;              // the consume's result: 1 took, 0 did not, -1 not known
  bool refused;             // it did not because the cluster took nothing
  Engine::Outcome outcome;
  std::optional<Failure> lost;
  const char* signal;  // the post's log line ends so, or "" when it has none
  const char* reset;   // the consume's
};

const ReadCase kReads[] = {
    {"all_made", Transaction::kDone, 1, false, Engine::Outcome::kWritten, {}, "rev=7", "rev=7"},
    {"consume_taken_first", Transaction::kDone, 0, false, Engine::Outcome::kWritten, Failure::kTaken, "rev=7", ""},
    {"consume_refused", Transaction::kDone, 0, true, Engine::Outcome::kWritten, Failure::kRefused, "rev=7", ""},
    {"consume_unknown", Transaction::kDone, -1, false, Engine::Outcome::kWritten, Failure::kUnknown, "rev=7",
     "rev=unknown"},
    {"post_refused", Transaction::kRefused, 0, true, Engine::Outcome::kChangesRefused, Failure::kRefused, "", ""},
    {"post_unknown", Transaction::kUnknown, -1, false, Engine::Outcome::kChangesUnknown, Failure::kUnknown,
     "rev=unknown", "rev=unknown"},
};

class Read : public testing::TestWithParam<ReadCase> {};

TEST_P(Read, TheAnswersOfABatchBecomeItsGroupsOutcome) {
  const ReadCase& c = GetParam();
  Engine::Group g = veqtest::post_and_consume();
  veq::txn::Plan plan = veq::txn::plan({{&g, 3}}, kKeys, 42, 1);
  ASSERT_EQ(plan.consumes.size(), 1u);
  // The post and its own consume write different keys: one transaction carries both.
  ASSERT_EQ(plan.consume_transactions.size(), 1u);
  std::vector<Transaction> transactions(1);
  transactions[0].state = c.puts;
  transactions[0].rev = c.puts == Transaction::kDone ? 7 : 0;
  transactions[0].why = "no member answered";
  veq::txn::Consume& k = plan.consumes[0];
  k.result = c.consume;
  k.refused = c.refused;
  k.rev = c.consume == 1 ? 7 : 0;

  veq::txn::Result r = veq::txn::read(g, plan, transactions, kKeys);
  EXPECT_EQ(r.outcome, c.outcome);
  veqtest::expect_lost(r.lost, c.lost);
  EXPECT_NE(r.entries.find("text=\"before\""), std::string::npos) << "an entry that changes nothing is always kept";
  EXPECT_NE(r.entries.find("text=\"after\""), std::string::npos) << r.entries;
  veqtest::expect_entry(r.entries, " signal ", c.signal);
  veqtest::expect_entry(r.entries, " reset ", c.reset);
  EXPECT_EQ(r.entries.find("seq="), std::string::npos) << "the cluster's revision takes the number's place";
}

INSTANTIATE_TEST_SUITE_P(Answers, Read, testing::ValuesIn(kReads),
                         [](const testing::TestParamInfo<ReadCase>& i) { return std::string(i.param.name); });

TEST(Plan, ABatchIsCutWhereATransactionIsFullOrWritesAKeyTwice) {
  // 200 posts of distinct events, a reset of T's E and a consume of T's E: the posts fill
  // one transaction and part of a second; the consume may not share the reset's.
  Engine::Group g;
  int64_t seq = 0;
  for (int i = 0; i < 200; ++i) g.changes.push_back({Change::kSignal, "E" + std::to_string(i), "", 0, ++seq});
  g.changes.push_back({Change::kResetPair, "T", "E", 0, ++seq});
  g.changes.push_back({Change::kResetPair, "T", "E", 0, ++seq});
  g.changes.back().consume = true;
  veq::txn::Plan plan = veq::txn::plan({{&g, 0}}, kKeys, 42, 1);
  ASSERT_EQ(plan.put_transactions.size(), 2u);
  EXPECT_EQ(plan.put_transactions[0].size(), veq::txn::kMaxOps);
  EXPECT_EQ(plan.put_transactions[1].size(), 201 - veq::txn::kMaxOps);
  ASSERT_EQ(plan.consume_transactions.size(), 3u);
  EXPECT_EQ(plan.consume_transactions[2], std::vector<size_t>{0});
  // Its order is its place in the batch: after the reset it follows.
  EXPECT_EQ(plan.consumes[0].order, 202);
  // A reset's value is its ORDER, then who made it and when, as a post's.
  EXPECT_EQ(plan.puts.at(kKeys.pair_reset("T", "E")).substr(0, 4), "201 ");
}

TEST(Plan, ConsumesMadeTogetherGoInOneTransactionAsOneOperation) {
  // 127 posts leave room for one more operation: the first of two consumes made together
  // takes it, and the second goes with it rather than into a later transaction.
  Engine::Group g;
  int64_t seq = 0;
  for (int i = 0; i < 127; ++i) g.changes.push_back({Change::kSignal, "E" + std::to_string(i), "", 0, ++seq});
  for (const char* e : {"a", "b"}) {
    g.changes.push_back({Change::kResetPair, "T", e, 0, ++seq});
    g.changes.back().consume = true;
    g.changes.back().with = 128;
  }
  veq::txn::Plan plan = veq::txn::plan({{&g, 0}}, kKeys, 42, 1);
  ASSERT_EQ(plan.consume_transactions.size(), 1u);
  EXPECT_EQ(plan.consume_transactions[0], (std::vector<size_t>{0, 1}));
  // One nested transaction: every compare and every operation of both, all or none.
  veq::txn::json op = veq::txn::consume_op(kKeys, {&plan.consumes[0], &plan.consumes[1]}, 42);
  veq::txn::json one = veq::txn::consume_op(kKeys, plan.consumes[0], 42);
  EXPECT_EQ(op["request_txn"]["compare"].size(), 2 * one["request_txn"]["compare"].size());
  EXPECT_EQ(op["request_txn"]["success"].size(), 2 * one["request_txn"]["success"].size());
}

// A hold takes its post as a consume does and puts the hold under the host's lease with its
// count; its end compares only that the hold is still the one the host took, and clears up
// to the hold's own place, which the view knew when the end was made.
TEST(Plan, AHoldAndItsEndAreConsumesOfTheirOwnKeys) {
  Engine::Group g;
  g.changes.push_back({Change::kHold, "T", "E", 0, 1, true, 3});
  g.changes.push_back({Change::kResetPair, "T", "F", 0, 2, true});
  g.changes.back().through = 1;
  std::map<int64_t, veq::txn::HoldSeen> holds = {{1, {2, 0, {}}}, {2, {0, 40, {38, 5}}}};
  veq::txn::Plan plan = veq::txn::plan({{&g, 9, nullptr, &holds}}, kKeys, 42, 1);
  ASSERT_EQ(plan.consumes.size(), 2u);
  const veq::txn::Consume &hold = plan.consumes[0], &end = plan.consumes[1];
  EXPECT_EQ(hold.kind, veq::txn::Consume::kHold);
  EXPECT_EQ(end.kind, veq::txn::Consume::kDone);
  auto keys_of = [](const veq::txn::json& ops, const char* what) {
    std::vector<std::string> out;
    for (const auto& op : ops) {
      const auto& o = op.contains(what) ? op[what] : op;
      std::string key;
      if (o.contains("key") && veq::unbase64(o["key"].get<std::string>(), &key)) out.push_back(key);
    }
    return out;
  };
  veq::txn::json h = veq::txn::consume_op(kKeys, hold, 42)["request_txn"];
  std::vector<std::string> compared = keys_of(h["compare"], "");
  EXPECT_NE(std::find(compared.begin(), compared.end(), kKeys.hold("T", "E")), compared.end());
  EXPECT_NE(std::find(compared.begin(), compared.end(), kKeys.deliveries("T", "E")), compared.end());
  EXPECT_EQ(h["success"][0]["request_put"]["lease"], "42");
  std::string value;
  ASSERT_TRUE(veq::unbase64(h["success"][0]["request_put"]["value"].get<std::string>(), &value));
  EXPECT_EQ(value.substr(0, 8), "1 2 42 0") << "its order, its count, the lease";
  EXPECT_EQ(keys_of(h["success"], "request_put"),
            (std::vector<std::string>{kKeys.hold("T", "E"), hold.q, kKeys.deliveries("T", "E")}));

  veq::txn::json e = veq::txn::consume_op(kKeys, end, 42)["request_txn"];
  EXPECT_EQ(keys_of(e["compare"], ""), (std::vector<std::string>{kKeys.hold("T", "F"), end.q}));
  EXPECT_EQ(e["compare"][0]["create_revision"], "40");
  ASSERT_TRUE(veq::unbase64(e["success"][0]["request_put"]["value"].get<std::string>(), &value));
  EXPECT_EQ(value, "38 5");
  // An end whose hold the host no longer has compares what no key has, not a missing key's 0.
  veq::txn::Consume lost = end;
  lost.hold = 0;
  EXPECT_EQ(veq::txn::consume_op(kKeys, lost, 42)["request_txn"]["compare"][0]["create_revision"], "-1");
}

}  // namespace
