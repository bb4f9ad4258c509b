// The committers over a scripted etcd client: each call answers as the test says (carried
// out, the compare failed, not sent, or no answer), and settling a consume in doubt finds
// it done or voids it; each group's outcome, its lost consumes and its log lines follow.
#include "engine/cluster/committer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <optional>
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
  return {
      {"header", {{"revision", "9"}}},
      {"responses", json::array({{{"response_put", json::object()}}, {{"response_txn", {{"succeeded", consumed}}}}})}};
}
json found(const char* value) {
  return {{"succeeded", false},
          {"responses",
           json::array({{{"response_range",
                          {{"kvs", json::array({{{"value", veq::base64(value)}, {"mod_revision", "9"}}})}}}}})}};
}

struct Case {
  const char* name;
  EtcdClient::Result sent;     // the group's transaction
  bool consumed;               // when carried out: whether the consume's compares held
  std::optional<json> settle;  // the answer to settling the consume, when it is in doubt
  Outcome outcome;
  std::optional<Failure> lost;
  const char* signal;  // how the post's log line ends, "" when it has none
  const char* reset;   // the consume's
};

const Case kCases[] = {
    {"carried_out", EtcdClient::Result::kOk, true, {}, Outcome::kWritten, {}, "rev=9", "rev=9"},
    {"compare_failed", EtcdClient::Result::kOk, false, {}, Outcome::kWritten, Failure::kTaken, "rev=9", ""},
    {"not_sent", EtcdClient::Result::kNotSent, false, {}, Outcome::kChangesRefused, Failure::kRefused, "", ""},
    {"unknown_then_found_done",
     EtcdClient::Result::kUnknown,
     false,
     found("done"),
     Outcome::kWritten,
     {},
     "rev=9",
     "rev=9"},
    {"unknown_then_voided", EtcdClient::Result::kUnknown, false, json{{"succeeded", true}}, Outcome::kChangesUnknown,
     Failure::kTaken, "rev=unknown", ""},
};

class Committers : public testing::TestWithParam<Case> {
 protected:
  veq::Keys keys_{"veq"};
  veq::EtcdOptions options_;
  veq::Endpoints endpoints_{{"http://127.0.0.1:1"}};
  veq::Session session_{options_, endpoints_, 5};
  veq::WaiterLine line_{keys_};
  std::atomic<bool> stopping_{false};
  veq::Committer committer_{keys_, session_, line_, stopping_};
};

TEST_P(Committers, APostAndAConsumeInOneTransaction) {
  const Case& c = GetParam();
  veq::Engine::Group g = veqtest::post_and_consume();

  ScriptedEtcd etcd;
  etcd.script.push_back({c.sent, c.sent == EtcdClient::Result::kOk ? carried_out(c.consumed) : json::object()});
  if (c.settle) etcd.script.push_back({EtcdClient::Result::kOk, *c.settle});
  veq::Committer::Carried carried = committer_.carry_out({{&g, 3}}, etcd);
  EXPECT_TRUE(etcd.script.empty()) << "a call the script expected was not made";
  EXPECT_EQ(etcd.bodies.size(), c.settle ? 2u : 1u);

  ASSERT_EQ(carried.results.size(), 1u);
  const veq::txn::Result& r = carried.results[0];
  EXPECT_EQ(r.outcome, c.outcome);
  veqtest::expect_lost(r.lost, c.lost);
  veqtest::expect_entry(r.entries, " signal ", c.signal);
  veqtest::expect_entry(r.entries, " reset ", c.reset);

  // A consume known done leaves its request key to be deleted by the next upkeep.
  bool done = c.outcome == Outcome::kWritten && !c.lost;
  if (done) {
    EXPECT_TRUE(line_.dirty());
    etcd.script.push_back({EtcdClient::Result::kOk, {{"header", {{"revision", "10"}}}}});
    EXPECT_TRUE(committer_.upkeep(etcd));
    EXPECT_NE(etcd.bodies.back().find("request_delete_range"), std::string::npos) << etcd.bodies.back();
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, Committers, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
