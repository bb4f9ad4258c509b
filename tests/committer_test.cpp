// The committers over a scripted etcd client: each call answers as the test says (carried
// out, the compare failed, not sent, or no answer), and settling a consume in doubt finds
// it done or voids it; each group's outcome, its lost consumes and its log lines follow.
#include "engine/cluster/committer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/cluster_groups.h"

namespace {

using veq::etcd::Compare;
using veq::etcd::Op;
using veq::etcd::OpResponse;
using veq::etcd::TxnResponse;
using Client = veq::etcd::Client;
using Outcome = veq::Engine::Outcome;
using Failure = veq::Engine::Completion::Failure;

// Answers each transaction as the script says; other calls are not the committers'.
class ScriptedEtcd : public Client {
 public:
  struct Answer {
    Result result;
    TxnResponse out;
  };
  std::deque<Answer> script;
  std::vector<veq::etcd::Txn> sent;  // every transaction, in order

  Result txn(const veq::etcd::Txn& t, TxnResponse* out, std::string* err, long) override {
    sent.push_back(t);
    if (script.empty()) {
      *err = "the script has no answer left";
      return Result::kNotSent;
    }
    Answer a = script.front();
    script.pop_front();
    *out = a.out;
    if (a.result != Result::kOk) *err = "as scripted";
    return a.result;
  }
  Result range(const veq::etcd::Range&, veq::etcd::RangeResponse*, std::string*, long) override {
    return Result::kNotSent;
  }
  Result grant(int64_t, int64_t*, std::string*) override { return Result::kNotSent; }
  Result keepalive(int64_t, int64_t*, std::string*, long) override { return Result::kNotSent; }
  Result revoke(int64_t, std::string*) override { return Result::kNotSent; }
  void watch(const std::string&, const std::string&, int64_t,
             const std::function<bool(const veq::etcd::WatchResponse&)>&, const std::atomic<bool>&,
             std::string*) override {}
  bool member_state(size_t, long, uint64_t*, uint64_t*) override { return false; }
};

OpResponse put_answer() {
  return {};
}
OpResponse nested_answer(bool succeeded) {
  OpResponse r;
  r.kind = Op::Kind::kTxn;
  auto t = std::make_shared<TxnResponse>();
  t->succeeded = succeeded;
  r.txn = t;
  return r;
}
TxnResponse carried_out(bool consumed) {
  return {9, true, {put_answer(), nested_answer(consumed), put_answer()}};
}
// Settling a request key: found saying value, or made void now.
TxnResponse found(const char* value) {
  OpResponse range;
  range.kind = Op::Kind::kRange;
  range.kvs = {{"q", value, 0, 9, 1, 0}};
  return {0, false, {range}};
}
const TxnResponse kVoided = {0, true, {}};

using Step = ScriptedEtcd::Answer;
const Step kCarriedOut{Client::Result::kOk, carried_out(true)};
const Step kCompareFailed{Client::Result::kOk, carried_out(false)};
const Step kNotSent{Client::Result::kNotSent, {}};
const Step kNoAnswer{Client::Result::kUnknown, {}};
const Step kFoundDone{Client::Result::kOk, found("done")};
const Step kMadeVoid{Client::Result::kOk, kVoided};

struct Case {
  const char* name;
  std::vector<Step> script;  // the group's transaction, then what settling and sending again meet
  int deadline_ms;           // from now
  Outcome outcome;
  std::optional<Failure> lost;
  const char* signal;  // how the post's log line ends, "" when it has none
  const char* reset;   // the consume's
  size_t spent;        // request keys to delete once logged: the transaction's, the consume's
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

const Case kCases[] = {
    {"carried_out", {kCarriedOut}, 8000, Outcome::kWritten, {}, "rev=9", "rev=9", 2},
    {"compare_failed", {kCompareFailed}, 8000, Outcome::kWritten, Failure::kTaken, "rev=9", "", 1},
    // Refused: sent again while there is time, with a request key of its own.
    {"refused_then_carried_out", {kNotSent, kNotSent, kCarriedOut}, 8000, Outcome::kWritten, {}, "rev=9", "rev=9", 2},
    {"refused_past_the_deadline", {kNotSent}, 0, Outcome::kChangesRefused, Failure::kRefused, "", "", 0},
    // No answer: the transaction's key tells whether it committed, the consume's whether it took.
    {"unknown_then_done", {kNoAnswer, kFoundDone, kFoundDone}, 8000, Outcome::kWritten, {}, "rev=9", "rev=9", 2},
    {"unknown_then_done_without_the_consume",
     {kNoAnswer, kFoundDone, kMadeVoid},
     8000,
     Outcome::kWritten,
     Failure::kTaken,
     "rev=9",
     "",
     1},
    {"unknown_then_void_then_sent_again",
     {kNoAnswer, kMadeVoid, kCarriedOut},
     8000,
     Outcome::kWritten,
     {},
     "rev=9",
     "rev=9",
     2},
    {"unknown_past_the_deadline",
     {kNoAnswer, kNoAnswer},
     0,
     Outcome::kChangesUnknown,
     Failure::kUnknown,
     "rev=unknown",
     "rev=unknown",
     0},
};

class Committers : public testing::TestWithParam<Case> {
 protected:
  veq::Keys keys_{"veq"};
  veq::Endpoints endpoints_{{"http://127.0.0.1:1"}};
  veq::Session session_{[] { return std::make_unique<ScriptedEtcd>(); }, 5};
  veq::WaiterLine line_{keys_};
  std::atomic<bool> stopping_{false};
  veq::Committer committer_{keys_, session_, line_, endpoints_, stopping_};
};

// The request key a transaction writes last, when it has one.
std::string marker_of(const veq::etcd::Txn& t) {
  return t.compare.empty() ? "" : t.compare[0].key;
}

// Whether a transaction carries a consume (a nested transaction), not a settling.
bool carries(const veq::etcd::Txn& t) {
  return std::any_of(t.success.begin(), t.success.end(), [](const Op& o) { return o.kind == Op::Kind::kTxn; });
}

TEST_P(Committers, APostAndAConsumeInOneTransaction) {
  const Case& c = GetParam();
  veq::Engine::Group g = veqtest::post_and_consume();

  ScriptedEtcd etcd;
  etcd.script.assign(c.script.begin(), c.script.end());
  auto deadline = veq::Committer::Clock::now() + std::chrono::milliseconds(c.deadline_ms);
  veq::Committer::Carried carried = committer_.carry_out({{&g, 3}}, etcd, deadline);
  EXPECT_TRUE(etcd.script.empty()) << "a call the script expected was not made";
  EXPECT_EQ(etcd.sent.size(), c.script.size());

  ASSERT_EQ(carried.results.size(), 1u);
  const veq::txn::Result& r = carried.results[0];
  EXPECT_EQ(r.outcome, c.outcome);
  veqtest::expect_lost(r.lost, c.lost);
  veqtest::expect_entry(r.entries, " signal ", c.signal);
  veqtest::expect_entry(r.entries, " reset ", c.reset);
  // What committed keeps its request keys until the engine has logged it.
  EXPECT_EQ(carried.spent.size(), c.spent);

  // Each sending has a request key never used before.
  std::set<std::string> markers;
  size_t sent = 0;
  for (const veq::etcd::Txn& t : etcd.sent)
    if (carries(t)) ++sent, markers.insert(marker_of(t));
  EXPECT_EQ(markers.size(), sent);
}

INSTANTIATE_TEST_SUITE_P(Answers, Committers, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// What is still in doubt past the deadline is settled between groups, and said.
TEST_F(Committers, ADoubtIsSettledLaterAndSaid) {
  veq::Engine::Group g = veqtest::post_and_consume();
  ScriptedEtcd etcd;
  etcd.script = {kNoAnswer, kNoAnswer};  // the consume is not asked of a cluster that does not answer
  committer_.carry_out({{&g, 3}}, etcd, veq::Committer::Clock::now());
  EXPECT_TRUE(committer_.due());

  etcd.script = {kNoAnswer};  // still not known: kept
  committer_.upkeep(etcd);
  EXPECT_TRUE(committer_.due());
  EXPECT_TRUE(endpoints_.news().empty());

  etcd.script = {kFoundDone, kMadeVoid, {Client::Result::kOk, {10, true, {}}}};
  EXPECT_TRUE(committer_.upkeep(etcd));
  EXPECT_FALSE(committer_.due());
  std::vector<std::string> news = endpoints_.news();
  ASSERT_EQ(news.size(), 2u);
  EXPECT_EQ(news[0], "the changes logged at " + g.stamp + " with rev=unknown (post \"E\") committed at revision 9");
  EXPECT_EQ(news[1], "the consume of task \"T\" event \"E\" logged at " + g.stamp + " with rev=unknown did not commit");
  // The key that committed is deleted in the same upkeep; the one made void is kept a while.
  const veq::etcd::Txn& last = etcd.sent.back();
  EXPECT_EQ(
      std::count_if(last.success.begin(), last.success.end(), [](const Op& o) { return o.kind == Op::Kind::kDelete; }),
      1);
}

// A forget deletes every key of the event the view knew, in a transaction that compares
// the event's post unchanged since the view; a post made meanwhile refuses it once, and it
// is not sent again (it would meet the same post), nor logged.
TEST_F(Committers, AForgetDeletesItsKeysUnlessAPostCameMeanwhile) {
  veq::Engine::Group g;
  g.id = 1;
  g.stamp = veq::utc_timestamp(0);
  veqtest::add_change(g, {veq::Change::kForget, "E", "", 0, 0}, 1);
  const std::map<int64_t, std::vector<std::string>> forgets = {
      {1, {keys_.event("E"), keys_.event_reset("E"), keys_.pair_reset("T", "E"), keys_.consumed("T", "E")}}};
  OpResponse empty_range;
  empty_range.kind = Op::Kind::kRange;
  const TxnResponse no_marker = {0, false, {empty_range}};
  for (bool meanwhile : {false, true}) {
    ScriptedEtcd etcd;
    etcd.script = {meanwhile ? Step{Client::Result::kOk, no_marker} : kCarriedOut};
    auto deadline = veq::Committer::Clock::now() + std::chrono::milliseconds(8000);
    veq::Committer::Carried carried = committer_.carry_out({{&g, 3, &forgets}}, etcd, deadline);
    ASSERT_EQ(etcd.sent.size(), 1u) << "sent once: " << meanwhile;
    const veq::etcd::Txn& body = etcd.sent[0];
    std::set<std::string> deleted;
    for (const Op& op : body.success)
      if (op.kind == Op::Kind::kDelete) deleted.insert(op.key);
    EXPECT_EQ(deleted, std::set<std::string>(forgets.at(1).begin(), forgets.at(1).end()));
    bool compared = false;
    for (const Compare& cmp : body.compare)
      compared = compared || (cmp.key == keys_.event("E") && cmp.target == Compare::Target::kMod &&
                              cmp.result == Compare::Result::kLess && cmp.value == 4);
    EXPECT_TRUE(compared);
    ASSERT_EQ(carried.results.size(), 1u);
    EXPECT_EQ(carried.results[0].outcome, meanwhile ? Outcome::kChangesRefused : Outcome::kWritten);
    veqtest::expect_entry(carried.results[0].entries, " forget ", meanwhile ? "" : "rev=9");
  }
}

}  // namespace
