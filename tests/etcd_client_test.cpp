// The engine's etcd client against a real member: what it says of each way a call can fail
// (never sent, so safe to send elsewhere, or perhaps carried out), and its two streams, the
// lease's renewals and the watch, through a member's restart.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine/cluster/etcd.h"
#include "support/etcd_members.h"

namespace {

namespace etcd = veq::etcd;
using etcd::Op;
using Result = etcd::Client::Result;

std::string nobody() {
  return "http://127.0.0.1:" + std::to_string(veqtest::free_port());
}

class EtcdClient : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(veqtest::kEtcd, X_OK) != 0) GTEST_SKIP() << "etcd is not installed (Debian: etcd-server)";
    members_ = std::make_unique<veqtest::Members>(1);
    ASSERT_TRUE(members_->ready()) << "the etcd member did not come up";
  }
  void TearDown() override {
    if (members_ != nullptr) members_->kill_member(0, SIGCONT);
  }
  std::unique_ptr<veqtest::Members> members_;
};

TEST_F(EtcdClient, SaysWhetherAFailedCallMayHaveBeenCarriedOut) {
  struct Row {
    const char* what;
    std::vector<std::string> endpoints;
    Result want;
    size_t member_after;  // the member in use after the call
  };
  const std::string live = members_->url(0);
  const Row rows[] = {
      {"no member listens", {nobody()}, Result::kNotSent, 1},
      {"the first listens not, the second does", {nobody(), live}, Result::kOk, 1},
      {"a member that answers", {live}, Result::kOk, 0},
  };
  for (const Row& row : rows) {
    veq::EtcdOptions options;
    options.endpoints = row.endpoints;
    veq::Endpoints endpoints(options.endpoints);
    veq::Etcd client(options, endpoints);
    etcd::TxnResponse out;
    std::string err;
    EXPECT_EQ(client.txn({{}, {Op::put("k", "v")}, {}}, &out, &err), row.want) << row.what << ": " << err;
    EXPECT_EQ(endpoints.current(), row.member_after) << row.what;
    if (row.want == Result::kOk) {
      EXPECT_GT(out.revision, 1) << row.what;
    }
  }

  veq::EtcdOptions options;
  options.endpoints = {live};
  options.timeout_ms = 300;
  veq::Endpoints endpoints(options.endpoints);
  veq::Etcd client(options, endpoints);
  etcd::TxnResponse out;
  std::string err;
  EXPECT_EQ(client.txn({{}, {Op::put("k", "1"), Op::put("k", "2")}, {}}, &out, &err), Result::kNotSent)
      << "etcd refuses a key written twice before proposing it";
  EXPECT_NE(err.find("duplicate key"), std::string::npos) << err;
  members_->kill_member(0, SIGSTOP);
  EXPECT_EQ(client.txn({{}, {Op::put("k", "3")}, {}}, &out, &err), Result::kUnknown)
      << "a member that took the call and did not answer in time may have carried it out";
  members_->kill_member(0, SIGCONT);
  etcd::RangeResponse got;
  EXPECT_EQ(client.range({"k", ""}, &got, &err), Result::kOk) << "the member answers again: " << err;
}

// What each way of failing answers when the transaction is sent without waiting: every
// transaction given is answered once, a stop included.
TEST_F(EtcdClient, ATransactionSentWithoutWaitingIsAnsweredOnceWhateverBecomesOfIt) {
  using Answer = veq::AsyncTxns::Answer;
  struct Got {
    std::promise<Answer> answer;
    std::atomic<int> times{0};
  };
  auto send = [](veq::AsyncTxns& txns, const etcd::Txn& txn, long timeout_ms, Got& got) {
    txns.send(txn, timeout_ms, [&got](Answer& a) {
      if (got.times++ == 0) got.answer.set_value(a);
    });
    return got.answer.get_future();
  };
  const std::string live = members_->url(0);
  struct Row {
    const char* what;
    std::vector<std::string> endpoints;
    etcd::Txn txn;
    Result want;
    bool again;  // never sent: to be sent again elsewhere
  };
  const Row rows[] = {
      {"a member that answers", {live}, {{}, {Op::put("k", "v")}, {}}, Result::kOk, false},
      {"no member listens", {nobody()}, {{}, {Op::put("k", "v")}, {}}, Result::kNotSent, true},
      {"a key written twice", {live}, {{}, {Op::put("k", "1"), Op::put("k", "2")}, {}}, Result::kNotSent, false},
  };
  for (const Row& row : rows) {
    veq::EtcdOptions options;
    options.endpoints = row.endpoints;
    veq::Endpoints endpoints(options.endpoints);
    veq::AsyncTxns txns(options, endpoints);
    Got got;
    Answer a = send(txns, row.txn, 0, got).get();
    EXPECT_EQ(a.result, row.want) << row.what << ": " << a.err;
    EXPECT_EQ(a.again, row.again) << row.what << ": " << a.err;
    if (row.want == Result::kOk) {
      EXPECT_GT(a.out.revision, 1) << row.what;
    }
    txns.shutdown();
    EXPECT_EQ(got.times.load(), 1) << row.what;
  }

  veq::EtcdOptions options;
  options.endpoints = {live};
  veq::Endpoints endpoints(options.endpoints);
  veq::AsyncTxns txns(options, endpoints);
  members_->kill_member(0, SIGSTOP);
  Got late, cut, after;
  Answer a = send(txns, {{}, {Op::put("k", "3")}, {}}, 300, late).get();
  EXPECT_EQ(a.result, Result::kUnknown) << "a member that took it and did not answer in time may have carried it out";
  EXPECT_FALSE(a.again);
  // Under way at the stop: answered before the stop returns, as not known.
  std::future<Answer> under_way = send(txns, {{}, {Op::put("k", "4")}, {}}, 60000, cut);
  txns.shutdown();
  ASSERT_EQ(under_way.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(under_way.get().result, Result::kUnknown);
  Answer refused = send(txns, {{}, {Op::put("k", "5")}, {}}, 0, after).get();
  EXPECT_TRUE(refused.again) << "sent after the stop: answered at once, not sent";
  EXPECT_EQ(late.times.load() + cut.times.load() + after.times.load(), 3);
}

TEST_F(EtcdClient, RenewalsAndTheWatchGoOnAfterTheMemberRestarts) {
  veq::EtcdOptions options;
  options.endpoints = {members_->url(0)};
  veq::Endpoints endpoints(options.endpoints);
  veq::Etcd client(options, endpoints), watching(options, endpoints);
  std::string err;
  int64_t lease = 0, ttl = 0;
  ASSERT_EQ(client.grant(30, &lease, &err), Result::kOk) << err;
  ASSERT_EQ(client.keepalive(lease, &ttl, &err), Result::kOk) << err;
  EXPECT_EQ(ttl, 30);

  std::atomic<bool> stop{false};
  std::atomic<int> heard{0};
  std::string why;
  std::thread watch([&] {
    watching.watch(
        "w", "", 1,
        [&](const etcd::WatchResponse& r) {
          heard += static_cast<int>(r.events.size());
          return heard < 2;  // the second put ends it
        },
        stop, &why);
  });
  etcd::TxnResponse out;
  ASSERT_EQ(client.txn({{}, {Op::put("w", "1")}, {}}, &out, &err), Result::kOk) << err;

  members_->kill_member(0, SIGKILL);
  members_->restart(0);
  ASSERT_TRUE(members_->ready());
  // The first renewal after the restart may find its stream broken; the next makes one anew.
  Result r = client.keepalive(lease, &ttl, &err);
  if (r != Result::kOk) r = client.keepalive(lease, &ttl, &err);
  ASSERT_EQ(r, Result::kOk) << err;
  EXPECT_GT(ttl, 0) << "the lease outlived the member's restart";
  ASSERT_EQ(client.revoke(lease, &err), Result::kOk) << err;
  ASSERT_EQ(client.keepalive(lease, &ttl, &err), Result::kOk) << err;
  EXPECT_LE(ttl, 0) << "a revoked lease is gone";

  // The watch ended with the member; one made again from its start hears both puts.
  watch.join();
  ASSERT_EQ(client.txn({{}, {Op::put("w", "2")}, {}}, &out, &err), Result::kOk) << err;
  heard = 0;
  why.clear();
  watching.watch(
      "w", "", 1,
      [&](const etcd::WatchResponse& m) {
        heard += static_cast<int>(m.events.size());
        return heard < 2;
      },
      stop, &why);
  EXPECT_EQ(heard, 2) << why;

  // A watch with nothing to hear ends when told to.
  std::thread quiet([&] {
    watching.watch(
        "nothing", "", 0, [](const etcd::WatchResponse&) { return true; }, stop, &why);
  });
  stop = true;
  quiet.join();
}

}  // namespace
