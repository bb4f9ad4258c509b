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
#include "engine/cluster/line.h"
#include "support/cluster_groups.h"
#include "support/etcd_model.h"

namespace {

using veq::Change;
using veq::Engine;
using Failure = Engine::Completion::Failure;
using veq::etcd::Compare;
using veq::etcd::Op;
using veq::txn::Taken;
using veq::txn::Transaction;

const veq::Keys kKeys("veq");

struct ReadCase {
  const char* name;
  Transaction::State puts;  // the transaction of the post
  Taken consume;            // the consume's result
  bool refused;             // it did not because the cluster took nothing
  Engine::Outcome outcome;
  std::optional<Failure> lost;
  const char* signal;  // the post's log line ends so, or "" when it has none
  const char* reset;   // the consume's
};

const ReadCase kReads[] = {
    {"all_made", Transaction::kDone, Taken::kYes, false, Engine::Outcome::kWritten, {}, "rev=7", "rev=7"},
    {"consume_taken_first", Transaction::kDone, Taken::kNo, false, Engine::Outcome::kWritten, Failure::kTaken, "rev=7",
     ""},
    {"consume_refused", Transaction::kDone, Taken::kNo, true, Engine::Outcome::kWritten, Failure::kRefused, "rev=7",
     ""},
    {"consume_unknown", Transaction::kDone, Taken::kUnknown, false, Engine::Outcome::kWritten, Failure::kUnknown,
     "rev=7", "rev=unknown"},
    {"post_refused", Transaction::kRefused, Taken::kNo, true, Engine::Outcome::kChangesRefused, Failure::kRefused, "",
     ""},
    {"post_unknown", Transaction::kUnknown, Taken::kUnknown, false, Engine::Outcome::kChangesUnknown, Failure::kUnknown,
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
  k.rev = c.consume == Taken::kYes ? 7 : 0;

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

// etcd counts a transaction against its limit (128 by default) as its own operations or
// compares, the more, plus what its costliest nested transaction counts so: these shapes
// were tried against a member (etcd 3.4), and the first of each pair was the largest taken.
TEST(Plan, WhatEtcdCountsOfANestedTransaction) {
  auto nested = [](size_t compares, size_t puts) {
    veq::etcd::Txn t;
    for (size_t i = 0; i < compares; ++i)
      t.compare.push_back(Compare::version("c" + std::to_string(i), Compare::Result::kEqual, 0));
    for (size_t i = 0; i < puts; ++i) t.success.push_back(Op::put("p" + std::to_string(i), "x"));
    return Op::nested(std::move(t));
  };
  auto body = [&](size_t puts, size_t nested_ops, size_t nested_compares) {
    veq::etcd::Txn t;
    for (size_t i = 0; i < puts; ++i) t.success.push_back(Op::put("q" + std::to_string(i), "x"));
    for (size_t i = 0; i < nested_ops; ++i) t.success.push_back(nested(nested_compares, 3));
    return t;
  };
  // 118 puts and a consume of 9 compares go; 119 do not.
  EXPECT_EQ(veq::etcd::need(body(118, 1, 9)), 128u);
  EXPECT_EQ(veq::etcd::need(body(119, 1, 9)), 129u);
  EXPECT_EQ(veq::etcd::need(body(127, 0, 0)), 127u);
  // 8 groups of 16 nested transactions of one compare and one put go; 64 of 64 do not.
  auto groups = [&](size_t n, size_t each) {
    veq::etcd::Txn t;
    for (size_t i = 0; i < n; ++i) {
      veq::etcd::Txn inner;
      for (size_t j = 0; j < each; ++j) inner.success.push_back(nested(1, 1));
      t.success.push_back(Op::nested(std::move(inner)));
    }
    return t;
  };
  EXPECT_EQ(veq::etcd::need(groups(8, 16)), 25u);
  EXPECT_EQ(veq::etcd::need(groups(64, 63)), 128u);
  EXPECT_EQ(veq::etcd::need(groups(64, 64)), 129u);
}

// Every transaction of a plan, with its request key, is one etcd takes.
void expect_within_limit(const veq::txn::Plan& plan) {
  for (size_t k = 0; k < plan.consume_transactions.size(); ++k) {
    veq::etcd::Txn t;
    if (k < plan.put_transactions.size())
      for (const auto& [key, value] : plan.put_transactions[k]) t.success.push_back(Op::put(key, value));
    if (k < plan.hands.size())
      for (size_t i = 0; i < plan.hands[k].size(); i += veq::txn::kHandsInGroup)
        t.success.push_back(veq::txn::hands_op(kKeys, plan.hands[k], i, veq::txn::kHandsInGroup));
    for (size_t i = 0; i < plan.consume_transactions[k].size();) {
      std::vector<const veq::txn::Consume*> together = {&plan.consumes[plan.consume_transactions[k][i++]]};
      while (i < plan.consume_transactions[k].size() && together[0]->with != 0 &&
             plan.consumes[plan.consume_transactions[k][i]].with == together[0]->with)
        together.push_back(&plan.consumes[plan.consume_transactions[k][i++]]);
      t.success.push_back(veq::txn::consume_op(kKeys, together, 42));
    }
    t.success.push_back(Op::put("marker", "done"));
    EXPECT_LE(veq::etcd::need(t), veq::txn::kMaxOps) << "transaction " << k;
  }
}

// A host that answered many waiters on hands confirms them in its upkeep: a transaction of
// nothing but upkeep, as full as its room lets it be, is one etcd takes. (Counting a
// confirm as less than it is made every such transaction refused, so that the confirms,
// and the consumes that carry upkeep, never went through.)
TEST(Upkeep, AFullRoomOfConfirmsIsOneTransactionEtcdTakes) {
  veq::txn::Confirm c{"T", "E", 5, {5, 1}, ""};
  EXPECT_EQ(veq::etcd::need(veq::txn::confirm_op(kKeys, c)), veq::txn::kUpkeepNeed);
  veq::WaiterLine line(kKeys);
  for (int i = 0; i < 500; ++i) line.confirm({"t" + std::to_string(i), "E", 5, {5, 1}, ""});
  std::vector<veq::txn::Consume> none;
  veq::etcd::Txn t;
  std::vector<veq::WaiterLine::KeyOp> ops;
  line.prepare(none, veq::txn::upkeep_room(0, 0), 42, t.success, ops);
  ASSERT_GT(ops.size(), 100u);
  EXPECT_LE(veq::etcd::need(t), veq::txn::kMaxOps);
}

TEST(Plan, ABatchIsCutWhereATransactionIsFullOrWritesAKeyTwice) {
  // 200 posts of distinct events, a reset of T's E and a consume of T's E: the posts fill
  // one transaction (beside its request key) and part of a second; the consume may not share
  // the reset's.
  Engine::Group g;
  int64_t seq = 0;
  for (int i = 0; i < 200; ++i) g.changes.push_back({Change::kSignal, "E" + std::to_string(i), "", 0, ++seq});
  g.changes.push_back({Change::kResetPair, "T", "E", 0, ++seq});
  g.changes.push_back({Change::kResetPair, "T", "E", 0, ++seq});
  g.changes.back().consume = true;
  veq::txn::Plan plan = veq::txn::plan({{&g, 0}}, kKeys, 42, 1);
  ASSERT_EQ(plan.put_transactions.size(), 2u);
  EXPECT_EQ(plan.put_transactions[0].size(), veq::txn::kMaxOps - 1);
  EXPECT_EQ(plan.put_transactions[1].size(), 201 - (veq::txn::kMaxOps - 1));
  ASSERT_EQ(plan.consume_transactions.size(), 3u);
  EXPECT_EQ(plan.consume_transactions[2], std::vector<size_t>{0});
  // Its order is its place in the batch: after the reset it follows.
  EXPECT_EQ(plan.consumes[0].order, 202);
  // A reset's value is its ORDER, then who made it and when, as a post's.
  EXPECT_EQ(plan.puts.at(kKeys.pair_reset("T", "E")).substr(0, 4), "201 ");
  expect_within_limit(plan);
}

// The changes, numbered in order, planned as one group: the transaction of each consume.
std::vector<size_t> transactions_of(std::vector<Change> changes) {
  Engine::Group g;
  int64_t seq = 0;
  for (Change& c : changes) {
    c.seq = ++seq;
    g.changes.push_back(std::move(c));
  }
  veq::txn::Plan plan = veq::txn::plan({{&g, 0}}, kKeys, 42, 1);
  std::vector<size_t> in(plan.consumes.size());
  for (size_t k = 0; k < plan.consume_transactions.size(); ++k)
    for (size_t i : plan.consume_transactions[k]) in[i] = k;
  return in;
}

// A batch is a sequence: a consume after a change of its pair goes in a later transaction,
// whose compares see that change; one before it shares its transaction.
TEST(Plan, AConsumeAfterAChangeOfItsPairSeesIt) {
  auto change = [](Change::Kind kind, const char* first, const char* second, bool consume = false) {
    Change c{kind, first, second, 0, 0};
    c.consume = consume;
    return c;
  };
  const Change take = change(Change::kResetPair, "T", "E", true);
  Change hold = change(Change::kHold, "T", "E", true);
  struct Row {
    const char* what;
    std::vector<Change> changes;
    std::vector<size_t> transaction;  // of each consume
  } rows[] = {
      {"a reset of the task, then a take", {change(Change::kResetTask, "T", ""), take}, {1}},
      {"a reset of the event, then a take", {change(Change::kResetEvent, "E", ""), take}, {1}},
      {"a reset of another task, then a take", {change(Change::kResetTask, "U", ""), take}, {0}},
      {"a take, then a reset of the task", {take, change(Change::kResetTask, "T", "")}, {0}},
      {"a take, then a hold of the pair", {take, hold}, {0, 1}},
      {"a hold, then a take of the pair", {hold, take}, {0, 1}},
      {"a forget, then a take", {change(Change::kForget, "E", ""), take}, {1}},
  };
  for (const Row& row : rows) EXPECT_EQ(transactions_of(row.changes), row.transaction) << row.what;
}

// A confirm of a hand, on the model of etcd: as handed, after its hand lapsed, after the
// post was taken since, and sent again after a copy of it committed (its answer lost).
// An etcd model of the test's own, whose transactions must each be carried out.
struct Model {
  explicit Model(std::string row) : what(std::move(row)) {}
  void run(const veq::etcd::Txn& t) {
    EXPECT_EQ(client->txn(t, &out, &err), veq::etcd::Client::Result::kOk) << what << ": " << err;
  }
  std::string what;
  veqtest::EtcdModel model;
  std::unique_ptr<veq::etcd::Client> client = model.client();
  std::string err;
  veq::etcd::TxnResponse out;
};

TEST(Confirm, SaysWhatBecameOfTheHand) {
  using veq::txn::Confirmed;
  struct Row {
    const char* what;
    bool lapse, reset_since, taken_since, held_since, twice;
    Confirmed said;
  } rows[] = {
      {"as handed", false, false, false, false, false, Confirmed::kYes},
      {"lapsed, and nothing since", true, false, false, false, false, Confirmed::kLate},
      {"lapsed, and reset since", true, true, false, false, false, Confirmed::kReset},
      {"lapsed, and taken since", true, true, true, false, false, Confirmed::kNo},
      {"lapsed, and held by another since", true, false, false, true, false, Confirmed::kNo},
      {"sent again after it committed", false, false, false, false, true, Confirmed::kYes},
  };
  for (const Row& row : rows) {
    Model m(row.what);
    // The post's transaction handed it (a hold key at revision 2).
    m.run({{}, {Op::put(kKeys.event("E"), "1"), Op::put(kKeys.hold("T", "E"), "2 0 0 0 0 0 68 hand 8 6869")}, {}});
    int64_t hand = m.out.revision;
    if (row.lapse) m.run({{}, {Op::del(kKeys.hold("T", "E"))}, {}});
    if (row.reset_since) m.run({{}, {Op::put(kKeys.pair_reset("T", "E"), "1")}, {}});
    if (row.taken_since) m.run({{}, {Op::put(kKeys.consumed("T", "E"), "1 2 3 68")}, {}});
    if (row.held_since)
      m.run({{}, {Op::put(kKeys.hold("T", "E"), "1 1 0 0 0 0 68"), Op::put(kKeys.deliveries("T", "E"), "1 1")}, {}});
    veq::txn::Confirm confirm{"T", "E", hand, {hand, 2}, "1 2 3 68"};
    veq::etcd::Txn t;
    t.success = {veq::txn::confirm_op(kKeys, confirm)};
    m.run(t);
    if (row.twice) m.run(t);
    ASSERT_EQ(m.out.responses.size(), 1u);
    EXPECT_EQ(veq::txn::confirmed(m.out.responses[0], confirm), row.said) << row.what;
  }
}

// A hand for a holder given back unanswered puts the pair's deliveries back as they were
// before it, unless the pair was reset or counted again since.
TEST(GiveBack, PutsTheDeliveriesBackAsTheyWereBeforeTheHand) {
  struct Row {
    const char* what;
    int64_t before;  // the count before the hand
    bool reset_since, counted_since, lapsed;
    const char* deliveries;  // P/d after ("": none)
  } rows[] = {
      {"a first delivery", 0, false, false, false, ""},
      {"a third", 2, false, false, false, "2 0"},
      {"the pair reset since", 2, true, false, false, "3 9"},  // past the reset already
      {"counted again since", 2, false, true, false, "4 1"},
      {"the hand lapsed and another host holds", 2, false, false, true, "3 9"},
  };
  for (const Row& row : rows) {
    Model m(row.what);
    const std::string d = kKeys.deliveries("T", "E"), h = kKeys.hold("T", "E");
    m.run(
        {{},
         {Op::put(kKeys.event("E"), "9"), Op::put(h, "9 " + std::to_string(row.before + 1) + " 0 0 0 0 68 hand 8 6869"),
          Op::put(d, std::to_string(row.before + 1) + " 9")},
         {}});
    int64_t hand = m.out.revision;
    if (row.reset_since) m.run({{}, {Op::put(kKeys.pair_reset("T", "E"), "1")}, {}});
    if (row.counted_since) m.run({{}, {Op::put(d, "4 1")}, {}});
    if (row.lapsed) m.run({{}, {Op::del(h)}, {}}), m.run({{}, {Op::put(h, "1 3 0 0 0 0 68")}, {}});
    veq::etcd::Txn t;
    t.success = {veq::txn::give_back_op(kKeys, "T", "E", hand, row.before)};
    m.run(t);
    veq::etcd::RangeResponse got;
    ASSERT_EQ(m.client->range({d, {}, false}, &got, &m.err), veq::etcd::Client::Result::kOk);
    EXPECT_EQ(got.kvs.empty() ? "" : got.kvs[0].value, row.deliveries) << row.what;
    // The hand goes; a hold another took after it lapsed stays.
    ASSERT_EQ(m.client->range({h, {}, false}, &got, &m.err), veq::etcd::Client::Result::kOk);
    EXPECT_EQ(got.kvs.size(), row.lapsed ? 1u : 0u) << row.what;
  }
}

// Consumes made together go where every one of them may: after a reset of any of their
// pairs, and after another consume of any of them.
TEST(Plan, ConsumesMadeTogetherGoWhereEachOfThemMay) {
  auto consume = [](const char* event, int64_t with) {
    Change c{Change::kResetPair, "T", event, 0, 0};
    c.consume = true;
    c.with = with;
    return c;
  };
  struct Row {
    const char* what;
    std::vector<Change> changes;
    std::vector<size_t> transaction;
  } rows[] = {
      {"a reset of one of their pairs first",
       {Change{Change::kResetPair, "T", "E", 0, 0}, consume("D", 2), consume("E", 2)},
       {1, 1}},
      {"a take of one of their pairs first", {consume("E", 0), consume("D", 2), consume("E", 2)}, {0, 1, 1}},
      {"nothing of theirs first",
       {Change{Change::kResetPair, "T", "F", 0, 0}, consume("D", 2), consume("E", 2)},
       {0, 0}},
  };
  for (const Row& row : rows) EXPECT_EQ(transactions_of(row.changes), row.transaction) << row.what;
}

TEST(Plan, ConsumesMadeTogetherGoInOneTransactionAsOneOperation) {
  // Beside 100 posts there is room for one nested transaction of two consumes made
  // together; beside 110, there is not, and both go to the next transaction.
  for (auto [posts, in] : {std::pair{100, 0u}, std::pair{110, 1u}}) {
    Engine::Group g;
    int64_t seq = 0;
    for (int i = 0; i < posts; ++i) g.changes.push_back({Change::kSignal, "E" + std::to_string(i), "", 0, ++seq});
    for (const char* e : {"a", "b"}) {
      g.changes.push_back({Change::kResetPair, "T", e, 0, ++seq});
      g.changes.back().consume = true;
      g.changes.back().with = posts + 1;
    }
    veq::txn::Plan plan = veq::txn::plan({{&g, 0}}, kKeys, 42, 1);
    ASSERT_EQ(plan.consume_transactions.size(), in + 1) << posts;
    EXPECT_EQ(plan.consume_transactions[in], (std::vector<size_t>{0, 1})) << posts;
    expect_within_limit(plan);
  }
  Engine::Group g;
  for (const char* e : {"a", "b"}) {
    g.changes.push_back({Change::kResetPair, "T", e, 0, e[0] == 'a' ? 1 : 2});
    g.changes.back().consume = true;
    g.changes.back().with = 1;
  }
  veq::txn::Plan plan = veq::txn::plan({{&g, 0}}, kKeys, 42, 1);
  // One nested transaction: every compare and every operation of both, all or none.
  Op op = veq::txn::consume_op(kKeys, {&plan.consumes[0], &plan.consumes[1]}, 42);
  Op one = veq::txn::consume_op(kKeys, plan.consumes[0], 42);
  EXPECT_EQ(op.txn->compare.size(), 2 * one.txn->compare.size());
  EXPECT_EQ(op.txn->success.size(), 2 * one.txn->success.size());
}

// A post hands itself, in its own transaction, to the first waiter of each task on other
// hosts: as many as the transaction holds, in nested groups; not to a pair that a later
// change of the batch clears or consumes; only the last post of an event in the batch.
TEST(Plan, APostHandsItselfInItsOwnTransaction) {
  auto hands_for = [](const std::string& event, int n, const std::string& prefix = "T") {
    std::vector<veq::txn::Hand> hands;
    for (int i = 0; i < n; ++i) {
      veq::txn::Hand h;
      h.task = prefix + std::to_string(i);
      h.event = event;
      h.waiter = kKeys.waiter(h.task, event, 77, 8);
      h.create = 10 + i;
      h.lease = 77;
      h.place = 8;
      h.host = "b";
      hands.push_back(std::move(h));
    }
    return hands;
  };
  Engine::Group g;
  g.changes.push_back({Change::kSignal, "E", "", 0, 1});
  g.changes.push_back({Change::kResetPair, "T1", "E", 0, 2});  // after the post: T1 is not handed
  g.changes.push_back({Change::kResetPair, "T2", "E", 0, 3});  // a consume of T2: nor is T2
  g.changes.back().consume = true;
  g.changes.push_back({Change::kSignal, "F", "", 0, 4});
  g.changes.push_back({Change::kSignal, "F", "", 0, 5});  // F's last post: its hands stand
  std::map<int64_t, std::vector<veq::txn::Hand>> hands = {
      {1, hands_for("E", 1000)}, {4, hands_for("F", 3, "old")}, {5, hands_for("F", 2)}};
  veq::txn::Plan plan = veq::txn::plan({{&g, 0, nullptr, nullptr, &hands}}, kKeys, 42, 1);
  ASSERT_EQ(plan.hands.size(), 1u);
  std::map<std::string, std::vector<std::string>> by_event;
  for (const veq::txn::Hand& h : plan.hands[0]) {
    by_event[h.event].push_back(h.task);
    EXPECT_EQ(h.order, h.event == "E" ? 1 : 5) << "the post's own order: " << h.task;
  }
  EXPECT_EQ(by_event["F"], (std::vector<std::string>{"T0", "T1"}));
  const std::vector<std::string>& e = by_event["E"];
  EXPECT_EQ(std::count(e.begin(), e.end(), "T1"), 0);
  EXPECT_EQ(std::count(e.begin(), e.end(), "T2"), 0);
  // A thousand first waiters in one commit, beside the batch's puts.
  EXPECT_EQ(e.size(), 998u);
  expect_within_limit(plan);

  // More than one transaction holds: those left over take the post themselves.
  Engine::Group many;
  many.changes.push_back({Change::kSignal, "E", "", 0, 1});
  hands = {{1, hands_for("E", 5000)}};
  plan = veq::txn::plan({{&many, 0, nullptr, nullptr, &hands}}, kKeys, 42, 1);
  EXPECT_GT(plan.hands[0].size(), 3000u);
  EXPECT_LT(plan.hands[0].size(), 5000u);
  expect_within_limit(plan);

  // What a hand says: the post's order, no deliveries, the waiting host's lease, when, who
  // waits, and that it is a hand for the waiter at place 8 of host "b".
  veq::txn::Hand h = hands_for("E", 1)[0];
  h.order = 3;
  h.ms = 1000;
  h.by = {0, 12, 34, "box"};
  EXPECT_EQ(veq::txn::hand_value(h), "3 0 77 1000 12 34 626f78 hand 8 62");
  veq::ClusterState view(kKeys);
  ASSERT_TRUE(view.apply(kKeys.hold("T0", "E"), veq::txn::hand_value(h), 50, 50, 1, false));
  const veq::ClusterState::Hold* seen = view.hold("T0", "E");
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->hand, 8u);
  EXPECT_EQ(seen->hand_to, "b");
  EXPECT_EQ(seen->lease, 77);
  EXPECT_EQ(seen->by.pid, 12);
  EXPECT_EQ(seen->at.rev, 50);
  EXPECT_EQ(seen->at.order, 3);

  // A holder's hand carries the pair's deliveries; a reset of the pair earlier in the batch
  // restarts them, and a retry delay given in the batch keeps the post from the holder.
  struct Row {
    const char* what;
    std::vector<Change> before;  // a group ahead of the post's in the batch
    int64_t count;               // the hand's (0: none)
  } rows[] = {
      {"alone", {}, 3},
      {"after a reset of the pair", {{Change::kResetPair, "T0", "E", 0, 1}}, 1},
      {"after a reset of the task", {{Change::kResetTask, "T0", "", 0, 1}}, 1},
      {"after a retry delay", {{Change::kRetry, "T0", "E", 0, 1}}, 0},
  };
  for (const Row& row : rows) {
    Engine::Group first, post;
    first.changes = row.before;
    post.changes.push_back({Change::kSignal, "E", "", 0, 2});
    std::vector<veq::txn::Hand> held = hands_for("E", 1);
    held[0].count = 3;
    std::map<int64_t, std::vector<veq::txn::Hand>> to = {{2, held}};
    plan = veq::txn::plan({{&first, 0, nullptr, nullptr, nullptr}, {&post, 0, nullptr, nullptr, &to}}, kKeys, 42, 1);
    ASSERT_EQ(plan.hands.size(), 1u) << row.what;
    EXPECT_EQ(plan.hands[0].empty() ? 0 : plan.hands[0][0].count, row.count) << row.what;
  }
  // A full room of holders' hands, each of four compares, is within etcd's limit.
  std::vector<veq::txn::Hand> holders = hands_for("E", 5000);
  for (veq::txn::Hand& x : holders) x.count = 1;
  hands = {{1, holders}};
  plan = veq::txn::plan({{&many, 0, nullptr, nullptr, &hands}}, kKeys, 42, 1);
  EXPECT_GT(plan.hands[0].size(), 3000u);
  expect_within_limit(plan);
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
  auto compared = [](const veq::etcd::Txn& t) {
    std::vector<std::string> out;
    for (const Compare& c : t.compare) out.push_back(c.key);
    return out;
  };
  auto put_keys = [](const veq::etcd::Txn& t) {
    std::vector<std::string> out;
    for (const Op& o : t.success)
      if (o.kind == Op::Kind::kPut) out.push_back(o.key);
    return out;
  };
  const Op hold_op = veq::txn::consume_op(kKeys, hold, 42);
  const veq::etcd::Txn& h = *hold_op.txn;
  std::vector<std::string> keys = compared(h);
  EXPECT_NE(std::find(keys.begin(), keys.end(), kKeys.hold("T", "E")), keys.end());
  EXPECT_NE(std::find(keys.begin(), keys.end(), kKeys.deliveries("T", "E")), keys.end());
  EXPECT_EQ(h.success[0].lease, 42);
  EXPECT_EQ(h.success[0].value.substr(0, 8), "1 2 42 0") << "its order, its count, the lease";
  EXPECT_EQ(put_keys(h), (std::vector<std::string>{kKeys.hold("T", "E"), hold.q, kKeys.deliveries("T", "E")}));

  const Op end_op = veq::txn::consume_op(kKeys, end, 42);
  const veq::etcd::Txn& e = *end_op.txn;
  EXPECT_EQ(compared(e), (std::vector<std::string>{kKeys.hold("T", "F"), end.q}));
  EXPECT_EQ(e.compare[0].target, Compare::Target::kCreate);
  EXPECT_EQ(e.compare[0].value, 40);
  EXPECT_EQ(e.success[0].value, "38 5");
  // An end whose hold the host no longer has compares what no key has, not a missing key's 0.
  veq::txn::Consume lost = end;
  lost.hold = 0;
  EXPECT_EQ(veq::txn::consume_op(kKeys, lost, 42).txn->compare[0].value, -1);
}

}  // namespace
