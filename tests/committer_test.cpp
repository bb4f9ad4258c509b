// The committers over a scripted etcd client: each call answers as the test says (carried
// out, the compare failed, not sent, or no answer), and settling a consume in doubt finds
// it done or voids it; each group's outcome, its lost consumes and its log lines follow.
#include "engine/cluster/committer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/cluster_groups.h"

namespace {

using nlohmann::json;
using veq::EtcdClient;
using Outcome = veq::Engine::Outcome;
using Failure = veq::Engine::Completion::Failure;

class ScriptedEtcd : public EtcdClient {
 public:
  struct Answer {
    Result result;
    json out;
  };
  std::deque<Answer> script;
  std::vector<std::string> bodies;  // of every call, in order

  Result call(const char*, const std::string& body, json* out, std::string* err, long) override {
    bodies.push_back(body);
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
};

json carried_out(bool consumed) {
  return {{"header", {{"revision", "9"}}},
          {"succeeded", true},
          {"responses", json::array({{{"response_put", json::object()}},
                                     {{"response_txn", {{"succeeded", consumed}}}},
                                     {{"response_put", json::object()}}})}};
}
// Settling a request key: found saying value, or made void now.
json found(const char* value) {
  return {{"succeeded", false},
          {"responses",
           json::array({{{"response_range",
                          {{"kvs", json::array({{{"value", veq::base64(value)}, {"mod_revision", "9"}}})}}}}})}};
}
const json kVoided = {{"succeeded", true}};

using Step = ScriptedEtcd::Answer;
const Step kCarriedOut{EtcdClient::Result::kOk, carried_out(true)};
const Step kCompareFailed{EtcdClient::Result::kOk, carried_out(false)};
const Step kNotSent{EtcdClient::Result::kNotSent, json::object()};
const Step kNoAnswer{EtcdClient::Result::kUnknown, json::object()};
const Step kFoundDone{EtcdClient::Result::kOk, found("done")};
const Step kMadeVoid{EtcdClient::Result::kOk, kVoided};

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
  veq::EtcdOptions options_;
  veq::Endpoints endpoints_{{"http://127.0.0.1:1"}};
  veq::Session session_{options_, endpoints_, 5};
  veq::WaiterLine line_{keys_};
  std::atomic<bool> stopping_{false};
  veq::Committer committer_{keys_, session_, line_, endpoints_, stopping_};
};

// The request key a transaction body writes last, when it has one.
std::string marker_of(const std::string& body) {
  json j = json::parse(body);
  if (!j.contains("compare")) return "";
  std::string key;
  EXPECT_TRUE(veq::unbase64(j["compare"][0]["key"].get<std::string>(), &key));
  return key;
}

TEST_P(Committers, APostAndAConsumeInOneTransaction) {
  const Case& c = GetParam();
  veq::Engine::Group g = veqtest::post_and_consume();

  ScriptedEtcd etcd;
  etcd.script.assign(c.script.begin(), c.script.end());
  auto deadline = veq::Committer::Clock::now() + std::chrono::milliseconds(c.deadline_ms);
  veq::Committer::Carried carried = committer_.carry_out({{&g, 3}}, etcd, deadline);
  EXPECT_TRUE(etcd.script.empty()) << "a call the script expected was not made";
  EXPECT_EQ(etcd.bodies.size(), c.script.size());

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
  for (const std::string& body : etcd.bodies)
    if (body.find("request_txn") != std::string::npos) ++sent, markers.insert(marker_of(body));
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

  etcd.script = {kFoundDone, kMadeVoid, {EtcdClient::Result::kOk, {{"header", {{"revision", "10"}}}}}};
  EXPECT_TRUE(committer_.upkeep(etcd));
  EXPECT_FALSE(committer_.due());
  std::vector<std::string> news = endpoints_.news();
  ASSERT_EQ(news.size(), 2u);
  EXPECT_EQ(news[0], "the changes logged at " + g.stamp + " with rev=unknown committed at revision 9");
  EXPECT_EQ(news[1], "the consume of task \"T\" event \"E\" logged at " + g.stamp + " with rev=unknown did not commit");
  // The key that committed is deleted in the same upkeep; the one made void is kept a while.
  EXPECT_EQ(etcd.bodies.back().find("request_delete_range"), etcd.bodies.back().rfind("request_delete_range"))
      << etcd.bodies.back();
  EXPECT_NE(etcd.bodies.back().find("request_delete_range"), std::string::npos) << etcd.bodies.back();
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
  json no_marker = {{"succeeded", false}, {"responses", json::array({{{"response_range", json::object()}}})}};
  for (bool meanwhile : {false, true}) {
    ScriptedEtcd etcd;
    etcd.script = {meanwhile ? Step{EtcdClient::Result::kOk, no_marker} : kCarriedOut};
    auto deadline = veq::Committer::Clock::now() + std::chrono::milliseconds(8000);
    veq::Committer::Carried carried = committer_.carry_out({{&g, 3, &forgets}}, etcd, deadline);
    ASSERT_EQ(etcd.bodies.size(), 1u) << "sent once: " << meanwhile;
    json body = json::parse(etcd.bodies[0]);
    std::set<std::string> deleted;
    for (const json& op : body["success"])
      if (op.contains("request_delete_range")) {
        std::string key;
        EXPECT_TRUE(veq::unbase64(op["request_delete_range"]["key"].get<std::string>(), &key));
        deleted.insert(key);
      }
    EXPECT_EQ(deleted, std::set<std::string>(forgets.at(1).begin(), forgets.at(1).end()));
    bool compared = false;
    for (const json& cmp : body["compare"]) {
      std::string key;
      EXPECT_TRUE(veq::unbase64(cmp["key"].get<std::string>(), &key));
      compared = compared || (key == keys_.event("E") && cmp["target"] == "MOD" && cmp["result"] == "LESS" &&
                              cmp["mod_revision"] == "4");
    }
    EXPECT_TRUE(compared) << body["compare"];
    ASSERT_EQ(carried.results.size(), 1u);
    EXPECT_EQ(carried.results[0].outcome, meanwhile ? Outcome::kChangesRefused : Outcome::kWritten);
    veqtest::expect_entry(carried.results[0].entries, " forget ", meanwhile ? "" : "rev=9");
  }
}

}  // namespace
