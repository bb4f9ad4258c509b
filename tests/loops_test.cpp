// The cases where a request read by one socket loop meets one read by another, each run on
// one loop and on several, with the same outcome: a waiter woken by a post another loop
// read, a halt while the loops hold requests, a client that hangs up while its request is
// in a group.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "VEQDLL.h"
#include "support/process.h"
#include "support/service.h"
#include "support/sockets.h"
#include "veq_wire.h"

using nlohmann::json;
using veqtest::Service;
using namespace std::chrono_literals;

namespace {

int32_t s32(APIRET rc) {
  return static_cast<int32_t>(rc);
}

class Loops : public testing::TestWithParam<int> {
 protected:
  Loops() : s_({"--loops", std::to_string(GetParam())}) {
    setenv("VEQ_SOCKET", s_.socket().c_str(), 1);
    setenv("VEQ_TIMEOUT_MS", "10000", 1);
  }
  size_t waiters() {
    veqtest::Outcome o = s_.tool("veqd", {"--status", "--json", "--socket", s_.socket(), "--data", s_.data()});
    return json::parse(o.out)["waiters"].size();
  }
  void await_waiters(size_t n) {
    for (int i = 0; i < 500 && waiters() != n; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(waiters(), n);
  }
  // The lines of the log of one kind that name the event.
  size_t logged(const std::string& kind, const std::string& event) {
    size_t n = 0;
    for (const std::string& l : s_.log_lines(kind))
      if (l.find("event=\"" + event + "\"") != std::string::npos) ++n;
    return n;
  }

  Service s_;
};

// Waiters on many connections, woken by posts on many others: whichever loop read each, every
// waiter gets its own post once, and those of one task in the order they began.
TEST_P(Loops, AWaiterIsWokenByAPostAnotherLoopRead) {
  constexpr int kTasks = 16;
  // Queued while the service is stopped, they come at once: the first few accepted by its
  // own thread, which then hands the accepting to the loops.
  ASSERT_EQ(kill(s_.pid(), SIGSTOP), 0);
  std::vector<std::future<int32_t>> own;
  for (int i = 0; i < kTasks; ++i) {
    std::string task = "t" + std::to_string(i), event = "e" + std::to_string(i);
    own.push_back(std::async(std::launch::async,
                             [=] { return s32(VEQWaitEvent(task.c_str(), event.c_str(), VEQ_WAIT_FOREVER, 0)); }));
  }
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(kill(s_.pid(), SIGCONT), 0);
  await_waiters(kTasks);
  // Three waiters of one task, one after another; three posts: taken in that order.
  std::vector<std::future<int32_t>> line;
  for (int i = 0; i < 3; ++i) {
    line.push_back(std::async(std::launch::async, [] { return s32(VEQWaitEvent("fifo", "f", 10000, 0)); }));
    await_waiters(kTasks + static_cast<size_t>(i) + 1);
  }
  std::vector<std::future<int32_t>> posts;
  for (int i = 0; i < kTasks; ++i) {
    std::string event = "e" + std::to_string(i);
    posts.push_back(std::async(std::launch::async, [=] { return s32(VEQSignalEvent(event.c_str(), 0)); }));
  }
  for (auto& p : posts) EXPECT_EQ(p.get(), 0);
  for (auto& w : own) EXPECT_EQ(w.get(), 0);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(s32(VEQSignalEvent("f", 0)), 0);
    EXPECT_EQ(line[static_cast<size_t>(i)].wait_for(5s), std::future_status::ready) << "waiter " << i;
    for (size_t j = static_cast<size_t>(i) + 1; j < line.size(); ++j)
      EXPECT_EQ(line[j].wait_for(0ms), std::future_status::timeout) << "waiter " << j << " before " << i;
  }
  for (auto& w : line) EXPECT_EQ(w.get(), 0);
  EXPECT_EQ(waiters(), 0u);
  for (int i = 0; i < kTasks; ++i) EXPECT_EQ(logged("reset", "e" + std::to_string(i)), 1u) << i;
}

// A halt among posters on every loop: each poster hears 0 only for posts in the log, every
// other post is answered that the service stops, or finds it gone (a connection still in
// the listening socket's queue when it closes is reset), and none hangs.
TEST_P(Loops, AHaltWhileTheLoopsHoldRequests) {
  constexpr int kPosters = 8;
  std::atomic<bool> halted{false};
  std::vector<std::future<std::map<int32_t, int>>> posters;
  for (int i = 0; i < kPosters; ++i) {
    std::string event = "p" + std::to_string(i);
    posters.push_back(std::async(std::launch::async, [&halted, event] {
      std::map<int32_t, int> codes;
      // On until the halt, then as many again: those come after it.
      for (int after = 0; after < 20;) {
        ++codes[s32(VEQSignalEvent(event.c_str(), 0))];
        if (halted.load()) ++after;
      }
      return codes;
    }));
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(s32(VEQHalt()), 0);
  halted = true;
  for (int i = 0; i < kPosters; ++i) {
    ASSERT_EQ(posters[static_cast<size_t>(i)].wait_for(30s), std::future_status::ready) << "a poster hangs";
    std::map<int32_t, int> codes = posters[static_cast<size_t>(i)].get();
    EXPECT_GT(codes[0], 0);
    for (const auto& [code, n] : codes)
      EXPECT_TRUE(code == 0 || code == -73 || code == -53 || code == -55 || code == -57)
          << "poster " << i << ": " << n << " answered " << code;
    EXPECT_EQ(logged("signal", "p" + std::to_string(i)), static_cast<size_t>(codes[0])) << "poster " << i;
  }
  EXPECT_FALSE(s_.running());
}

// Clients that hang up after sending their request, while the service is stopped: their
// posts are made, their consuming waits take nothing, and the service serves on.
TEST_P(Loops, AClientThatHangsUpMidGroup) {
  auto frame = [](uint16_t op, const char* first, const char* second) {
    veq::wire::Request r;
    r.op = op;
    strcpy(r.first, first);
    strcpy(r.second, second);
    uint8_t buf[veq::wire::kRequestSize];
    veq::wire::encode_request(r, buf);
    return std::string(reinterpret_cast<char*>(buf), sizeof buf);
  };
  ASSERT_EQ(s32(VEQSignalEvent("e", 0)), 0);
  ASSERT_EQ(kill(s_.pid(), SIGSTOP), 0);
  bool sent = true;
  for (int i = 0; i < 8; ++i) {
    // Each a wait that would take the post, and a post of another event, both gone at once.
    for (const std::string& bytes : {frame(veq::wire::kWait, "t", "e"), frame(veq::wire::kSignal, "gone", "")}) {
      int fd = veqtest::connect_unix(s_.socket());
      sent = sent && fd >= 0 && write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
      if (fd >= 0) close(fd);
    }
  }
  ASSERT_EQ(kill(s_.pid(), SIGCONT), 0);
  ASSERT_TRUE(sent);
  // The post is still there for the task: no gone wait took it.
  EXPECT_EQ(s32(VEQWaitEvent("t", "e", 5000, 0)), 0);
  EXPECT_EQ(logged("reset", "e"), 1u);
  for (int i = 0; i < 100 && logged("signal", "gone") < 8; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(logged("signal", "gone"), 8u);
  EXPECT_EQ(s32(VEQSignalEvent("after", 0)), 0);
}

// The threads a --loops asks for, named so that top -H tells them apart: none beside the
// committing thread for one.
TEST_P(Loops, RunsTheLoopsAskedFor) {
  size_t named = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(s_.pid()) + "/task"))
    if (veqtest::read_file(task.path().string() + "/comm") == "veqd-loop\n") ++named;
  EXPECT_EQ(named, GetParam() == 1 ? 0u : static_cast<size_t>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(OneAndSeveral, Loops, testing::Values(1, 4),
                         [](const testing::TestParamInfo<int>& i) { return std::to_string(i.param) + "Loops"; });

}  // namespace
