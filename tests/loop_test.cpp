// The loop over an engine that completes each group as the test says: what the poster and
// the woken waiter are answered, whether the waiter goes back to its place in line, and what
// the log is told, for every outcome a group and its consume may have.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "VEQDLL.h"
#include "loop/listener.h"
#include "loop/server.h"
#include "support/fake_engine.h"
#include "support/process.h"
#include "veq_codes.h"

using namespace std::chrono_literals;
using Outcome = veq::Engine::Outcome;
using Failure = veq::Engine::Completion::Failure;

namespace {

int32_t s32(APIRET rc) {
  return static_cast<int32_t>(rc);
}

// The answer a waiter gets, or that it waits on in its place.
constexpr int kBackInLine = 1;

struct LoopCase {
  const char* name;
  Outcome outcome;
  std::optional<Failure> lost;  // what became of the woken waiter's consume
  int poster, waiter;
  bool written;  // the group's entries reached the log
  bool error;    // the loop logs why (an error entry)
};

const LoopCase kCases[] = {
    {"written", Outcome::kWritten, {}, veq::kOk, veq::kOk, true, false},
    {"consume_taken_by_another", Outcome::kWritten, Failure::kTaken, veq::kOk, kBackInLine, true, false},
    {"consume_refused", Outcome::kWritten, Failure::kRefused, veq::kOk, kBackInLine, true, false},
    {"consume_unknown", Outcome::kWritten, Failure::kUnknown, veq::kOk, veq::kExchange, true, false},
    {"refused", Outcome::kRefused, {}, veq::kStore, veq::kStore, false, true},
    {"changes_refused", Outcome::kChangesRefused, {}, veq::kStore, kBackInLine, true, true},
    {"changes_unknown", Outcome::kChangesUnknown, {}, veq::kExchange, veq::kOk, true, true},
    {"changes_and_consume_unknown", Outcome::kChangesUnknown, Failure::kUnknown, veq::kExchange, veq::kExchange, true,
     true},
    // The service stops unanswered: every client sees its connection close.
    {"unknown", Outcome::kUnknown, {}, veq::kExchange, veq::kExchange, false, false},
};

class Loop : public testing::TestWithParam<LoopCase> {
 protected:
  void SetUp() override {
    socket_ = dir_ / "veq.sock";
    setenv("VEQ_SOCKET", socket_.c_str(), 1);
    setenv("VEQ_TIMEOUT_MS", "5000", 1);
    veq::ServerOptions so;
    so.access.owner = geteuid();
    so.socket = socket_;
    std::string err;
    ASSERT_TRUE(listener_.open(socket_, so.access, &err)) << err;
    server_ = std::make_unique<veq::Server>(listener_, engine_, so);
    std::promise<bool> up;
    std::future<bool> is_up = up.get_future();
    thread_ = std::thread([&] {
      std::string why;
      bool ok = server_->init(&why);  // blocks the signals on this thread alone
      up.set_value(ok);
      if (ok) rc_ = server_->run();
    });
    ASSERT_TRUE(is_up.get());
  }
  void TearDown() override {
    if (thread_.joinable()) thread_.join();
  }
  std::future<int32_t> wait(const char* task, const char* event) {
    return std::async(std::launch::async, [=] { return s32(VEQWaitEvent(task, event, VEQ_WAIT_FOREVER, 0)); });
  }
  std::future<int32_t> post(const char* event) {
    return std::async(std::launch::async, [=] { return s32(VEQSignalEvent(event, 0)); });
  }

  veqtest::TempDir dir_;
  std::string socket_;
  veqtest::FakeEngine engine_;
  veq::Listener listener_;
  std::unique_ptr<veq::Server> server_;
  std::thread thread_;
  int rc_ = -1;
};

TEST_P(Loop, APostAndTheConsumeItWakes) {
  const LoopCase& c = GetParam();
  std::future<int32_t> first = wait("loader", "Ready");
  ASSERT_TRUE(engine_.await_begun(1));
  std::future<int32_t> second = wait("loader", "Ready");
  ASSERT_TRUE(engine_.await_begun(2));

  engine_.hold_consumes();
  std::future<int32_t> poster = post("Ready");
  ASSERT_TRUE(engine_.complete(c.outcome, c.lost));
  EXPECT_EQ(poster.get(), c.poster);
  if (c.waiter == kBackInLine) {
    // Back in its own place, ahead of the one that began after it: the next post is its.
    EXPECT_EQ(first.wait_for(200ms), std::future_status::timeout);
    EXPECT_EQ(post("Ready").get(), veq::kOk);
    EXPECT_EQ(first.get(), veq::kOk);
  } else {
    EXPECT_EQ(first.get(), c.waiter);
  }

  if (c.outcome == Outcome::kUnknown) {
    EXPECT_EQ(second.get(), veq::kExchange);
    thread_.join();
    EXPECT_EQ(rc_, 1);
  } else {
    EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout) << "one post woke two waiters of a task";
    EXPECT_EQ(s32(VEQHalt()), veq::kOk);
    EXPECT_EQ(second.get(), veq::kStopping);
    thread_.join();
    EXPECT_EQ(rc_, 0);
  }
  std::string log = engine_.entries();
  EXPECT_EQ(log.find(" signal ") != std::string::npos, c.written) << log;
  EXPECT_EQ(log.find(" error ") != std::string::npos, c.error) << log;
}

INSTANTIATE_TEST_SUITE_P(Outcomes, Loop, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<LoopCase>& i) { return std::string(i.param.name); });

}  // namespace
