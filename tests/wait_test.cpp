// Waiting for events against a real veqd: VEQWaitEvent and VEQWAIT, and the state that
// veqd --status --json shows meanwhile.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <iomanip>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "VEQDLL.h"
#include "support/process.h"
#include "support/service.h"

using nlohmann::json;
using veqtest::Service;
using namespace std::chrono_literals;

namespace {

int32_t s32(APIRET rc) {
  return static_cast<int32_t>(rc);
}

// The parent of process pid, from /proc; 0 when it cannot be read.
pid_t parent_of(pid_t pid) {
  std::istringstream stat(veqtest::read_file("/proc/" + std::to_string(pid) + "/stat"));
  std::string skip;
  pid_t parent = 0;
  stat >> skip >> skip >> skip >> parent;
  return parent;
}

class Wait : public testing::Test {
 protected:
  void SetUp() override { use(s_); }
  void use(const Service& s) {
    setenv("VEQ_SOCKET", s.socket().c_str(), 1);
    setenv("VEQ_TIMEOUT_MS", "5000", 1);
  }

  json status() {
    veqtest::Outcome o = s_.tool("veqd", {"--status", "--json", "--socket", s_.socket(), "--data", s_.data()});
    EXPECT_EQ(o.err, "");
    return json::parse(o.out);
  }
  // Until the service holds n waiters.
  void await_waiters(size_t n) {
    for (int i = 0; i < 500 && status()["waiters"].size() != n; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(status()["waiters"].size(), n);
  }
  // A wait on a thread of its own.
  std::future<int32_t> begin(const char* task, const char* event, uint32_t ms = VEQ_WAIT_FOREVER, uint32_t flags = 0) {
    return std::async(std::launch::async, [=] { return s32(VEQWaitEvent(task, event, ms, flags)); });
  }
  std::vector<std::string> pending(const std::string& task) {
    json j = status();
    for (const auto& t : j["tasks"])
      if (t["name"] == task) return t["pending"].get<std::vector<std::string>>();
    return {"(no such task)"};
  }

  Service s_;
};

TEST_F(Wait, TimesOutConsumingNothing) {
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(s32(VEQWaitEvent("t", "e", 200, 0)), -75);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
  EXPECT_EQ(s32(VEQWaitEvent("t", "e", 0, 0)), -75);  // checks once
  EXPECT_EQ(status()["waiters"].size(), 0u);
  EXPECT_EQ(s_.log_lines("reset").size(), 0u);
}

// A wait asked again reads what it read before only until a fold writes the changes made
// since: after it, the store's rows answer, whichever changes came in between.
TEST_F(Wait, AWaitAskedAgainAcrossFoldsSeesEveryChange) {
  const struct {
    const char* name;
    std::function<APIRET()> change;
    int32_t after;
  } steps[] = {
      {"posted", [] { return VEQSignalEvent("E", 0); }, 0},
      {"reset for the pair", [] { return VEQResetEvent(6, "t", "E", 0); }, -75},
      {"posted again", [] { return VEQSignalEvent("E", 0); }, 0},
      {"reset for the task", [] { return VEQResetEvent(4, "t", "", 0); }, -75},
      {"posted once more", [] { return VEQSignalEvent("E", 0); }, 0},
      {"reset for every task", [] { return VEQResetEvent(5, "E", "", 0); }, -75},
  };
  for (const auto& s : steps) {
    ASSERT_EQ(s.change(), 0u) << s.name;
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(s32(VEQWaitEvent("t", "E", 0, VEQ_WAIT_PEEK)), s.after) << s.name << ", round " << round;
      status();  // waits until every change so far is folded into the store
    }
  }
}

TEST_F(Wait, SatisfiedAtOnceConsumesDurablyAndPeekDoesNot) {
  ASSERT_EQ(VEQSignalEvent("e", 0), 0u);
  EXPECT_EQ(s32(VEQWaitEvent("t", "e", 0, VEQ_WAIT_PEEK)), 0);
  EXPECT_EQ(s32(VEQWaitEvent("t", "e", 0, VEQ_WAIT_PEEK)), 0);
  EXPECT_EQ(s32(VEQWaitEvent("t", "e", 0, 0)), 0);
  EXPECT_EQ(s32(VEQWaitEvent("t", "e", 0, 0)), -75);
  EXPECT_EQ(s32(VEQWaitEvent("t", "e", 0, VEQ_WAIT_PEEK)), -75);
  // Another task still sees the post.
  EXPECT_EQ(s32(VEQWaitEvent("u", "e", 0, 0)), 0);
  EXPECT_EQ(s_.log_lines("reset"),
            (std::vector<std::string>{
                "reset uid=" + std::to_string(geteuid()) + " by=task+event task=\"t\" event=\"e\" via=wait seq=2",
                "reset uid=" + std::to_string(geteuid()) + " by=task+event task=\"u\" event=\"e\" via=wait seq=3"}));
  // Consumed stays consumed across a restart.
  s_.stop();
  ASSERT_EQ(s_.start().status, 0);
  EXPECT_EQ(s32(VEQWaitEvent("t", "e", 0, 0)), -75);
  EXPECT_EQ(pending("t"), std::vector<std::string>{});
}

TEST_F(Wait, ALaterPostWakesOneConsumerPerPostInTheOrderTheyBegan) {
  auto first = begin("t", "e");
  await_waiters(1);
  auto second = begin("t", "e");
  await_waiters(2);
  auto peek = begin("t", "e", VEQ_WAIT_FOREVER, VEQ_WAIT_PEEK);
  await_waiters(3);
  ASSERT_EQ(VEQSignalEvent("e", 0), 0u);
  // The post's answer and its waiters' go out together.
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(first.get(), 0);
  ASSERT_EQ(peek.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(peek.get(), 0);
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(pending("t"), std::vector<std::string>{});  // consumed by the first
  ASSERT_EQ(VEQSignalEvent("e", 0), 0u);
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(second.get(), 0);
  EXPECT_EQ(status()["waiters"].size(), 0u);
}

TEST_F(Wait, OnePostWakesEveryTaskThatWaits) {
  constexpr int kTasks = 40;
  std::vector<std::string> names;
  std::vector<std::future<int32_t>> waits;
  for (int i = 0; i < kTasks; ++i) names.push_back("task" + std::to_string(i));
  for (const auto& n : names) waits.push_back(begin(n.c_str(), "go"));
  await_waiters(kTasks);
  ASSERT_EQ(VEQSignalEvent("go", 0), 0u);
  for (auto& w : waits) {
    ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(w.get(), 0);
  }
  EXPECT_EQ(s_.log_lines("reset").size(), static_cast<size_t>(kTasks));
  EXPECT_EQ(pending("task7"), std::vector<std::string>{});
}

TEST_F(Wait, AKilledWaiterIsForgottenAndConsumesNothing) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execl((std::string(VEQ_BIN_DIR) + "/VEQWAIT").c_str(), "VEQWAIT", "t", "e", nullptr);
    _exit(127);
  }
  await_waiters(1);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  await_waiters(0);
  ASSERT_EQ(VEQSignalEvent("e", 0), 0u);
  EXPECT_EQ(s_.log_lines("reset").size(), 0u);
  EXPECT_EQ(s32(VEQWaitEvent("t", "e", 0, VEQ_WAIT_PEEK)), 0);  // still pending for t
}

// Killed while its request waited to be read (the service busy, here stopped): the post
// it would have consumed stays for the next wait.
TEST_F(Wait, AWaiterKilledBeforeItsRequestIsReadTakesNothing) {
  ASSERT_EQ(VEQSignalEvent("e", 0), 0u);
  ASSERT_EQ(kill(s_.pid(), SIGSTOP), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execl((std::string(VEQ_BIN_DIR) + "/VEQWAIT").c_str(), "VEQWAIT", "t", "e", nullptr);
    _exit(127);
  }
  std::this_thread::sleep_for(200ms);  // connected, its request sent
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_EQ(kill(s_.pid(), SIGCONT), 0);
  EXPECT_EQ(s32(VEQWaitEvent("t", "e", 0, 0)), 0);
  EXPECT_EQ(s_.log_lines("reset").size(), 1u);
  EXPECT_EQ(s_.log().find(" pid=" + std::to_string(child) + " "), std::string::npos) << s_.log();
}

TEST_F(Wait, HaltAnswersEveryWaiter) {
  auto a = begin("t", "e");
  auto b = begin("u", "e", 60000, VEQ_WAIT_PEEK);
  await_waiters(2);
  // The tool, as a script sees it.
  auto tool = std::async(std::launch::async, [&] { return s_.tool("VEQWAIT", {"v", "e"}); });
  await_waiters(3);
  ASSERT_EQ(VEQHalt(), 0u);
  EXPECT_EQ(a.get(), -73);
  EXPECT_EQ(b.get(), -73);
  veqtest::Outcome o = tool.get();
  EXPECT_EQ(o.out, "VEQ Stopping.\nVEQWait RC: -73\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.status, 183);
}

TEST_F(Wait, ToolLoopNeverMissesAPostNorWakesTwiceForOne) {
  // while VEQWAIT loader DataReady 5; do load; done, with posts made while "load" runs.
  std::atomic<int> loads{0};
  std::thread loop([&] {
    while (s_.tool("VEQWAIT", {"loader", "DataReady", "2"}).status == 0) {
      ++loads;
      if (loads == 1) {
        EXPECT_EQ(VEQSignalEvent("DataReady", 0), 0u);  // during the load
      }
    }
  });
  await_waiters(1);
  ASSERT_EQ(VEQSignalEvent("DataReady", 0), 0u);
  loop.join();  // ends when a wait times out
  EXPECT_EQ(loads, 2);
}

// The status tells who made each event's last post and each task's last consume, and when,
// whether it is read from the running service, from the store after a clean stop, or from the
// log after a kill; no reset clears a consume's history.
TEST_F(Wait, HistoryTellsWhoPostedAndWhoConsumed) {
  ASSERT_EQ(VEQSignalEvent("H1", 0), 0u);            // 1
  ASSERT_EQ(s32(VEQWaitEvent("T", "H1", 0, 0)), 0);  // 2: consumed
  ASSERT_EQ(VEQSignalEvent("H1", 0), 0u);            // 3
  ASSERT_EQ(VEQResetEvent(4, "T", "", 0), 0u);       // 4: by task
  const json kEvent = {{"seq", 3}, {"last_pid", getpid()}, {"last_uid", geteuid()}};
  const json kConsumed = {{"event", "H1"}, {"seq", 2}, {"pid", getpid()}, {"uid", geteuid()}};
  auto check = [&](const char* when) {
    json j = status();
    ASSERT_EQ(j["events"].size(), 1u) << when;
    for (const auto& [k, v] : kEvent.items()) EXPECT_EQ(j["events"][0][k], v) << when << ": " << k;
    EXPECT_EQ(j["events"][0]["posts"], 2) << when;
    ASSERT_EQ(j["tasks"].size(), 1u) << when;
    EXPECT_EQ(j["tasks"][0]["pending"], json::array()) << when;
    ASSERT_EQ(j["tasks"][0]["consumed"].size(), 1u) << when << ": " << j["tasks"][0];
    const json& c = j["tasks"][0]["consumed"][0];
    for (const auto& [k, v] : kConsumed.items()) EXPECT_EQ(c[k], v) << when << ": " << k;
    EXPECT_EQ(c["at"].get<std::string>().size(), 24u) << when;
  };
  check("running");
  s_.stop();
  check("stopped");
  ASSERT_EQ(s_.start().status, 0);
  check("from the store");
  ASSERT_EQ(kill(s_.pid(), SIGKILL), 0);
  for (int i = 0; i < 500 && s_.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::filesystem::remove(s_.data() + "/veq.db");
  std::filesystem::remove(s_.data() + "/veq.db-wal");
  ASSERT_EQ(s_.start().status, 0);
  check("from the log alone");
}

// A wait with a max age takes only a post made within it: an older pending post neither
// answers it nor is consumed by it, before a restart's replay and after (which keeps each
// post's own time), and a later post wakes it. Other waits still take the old post.
TEST_F(Wait, AMaxAgeTakesOnlyAPostMadeWithinIt) {
  ASSERT_EQ(s32(VEQSignalEvent("old", 0)), 0);
  std::this_thread::sleep_for(1200ms);
  for (bool replayed : {false, true}) {
    if (replayed) {
      ASSERT_EQ(kill(s_.pid(), SIGKILL), 0);
      for (int i = 0; i < 500 && s_.running(); ++i) std::this_thread::sleep_for(10ms);
      ASSERT_EQ(s_.start().status, 0);
    }
    EXPECT_EQ(s32(VEQWaitEventFresh("t", "old", 0, 0, 1)), -75) << "replayed: " << replayed;
    EXPECT_EQ(s32(VEQWaitEventFresh("t", "old", 0, VEQ_WAIT_PEEK, 1)), -75);
    EXPECT_EQ(s32(VEQWaitEventFresh("t", "old", 0, VEQ_WAIT_PEEK, 60)), 0);
    EXPECT_EQ(s32(VEQWaitEvent("t", "old", 0, VEQ_WAIT_PEEK)), 0) << "still pending";
  }
  // Waiting through the old post, woken by a new one; then nothing is left.
  auto w = begin("t", "old", 10000);
  std::future<int32_t> fresh =
      std::async(std::launch::async, [] { return s32(VEQWaitEventFresh("t", "old", 10000, 0, 1)); });
  await_waiters(1);
  ASSERT_EQ(s32(VEQSignalEvent("old", 0)), 0);
  EXPECT_EQ(fresh.get(), 0);
  EXPECT_EQ(s32(VEQWaitEvent("t", "old", 0, VEQ_WAIT_PEEK)), -75) << "both posts taken";
  // One without a max age took the old post at once: it never waited.
  EXPECT_EQ(w.get(), 0);

  // Out of range: refused by the library, and by the service from a client that sends it.
  EXPECT_EQ(s32(VEQWaitEventFresh("t", "old", 0, 0, 0)), -70);
  EXPECT_EQ(s32(VEQWaitEventFresh("t", "old", 0, 0, VEQ_MAX_AGE_LIMIT + 1)), -70);
  veqtest::Outcome tool = s_.tool("VEQWAIT", {"--max-age", "1", "t", "old", "0"});
  EXPECT_EQ(tool.out, "Wait Timed Out.\nVEQWait RC: -75\n");
  EXPECT_EQ(tool.status, 181);
}

// A follow reader that stops reading holds up no one: the service answers every request
// while the reader's pipe is full, and the reader, once it reads again, misses nothing.
TEST_F(Wait, AFollowReaderThatStopsReadingHoldsUpNoOneAndMissesNothing) {
  veqtest::Running reader(
      {std::string(VEQ_BIN_DIR) + "/veqd", "--follow", "--json", "--since", "0", "--data", s_.data()});
  const std::string pad(90, '.');
  const int kNotes = 2000;  // some 400 KB of entries: far more than a pipe holds
  for (int i = 0; i < kNotes; ++i) ASSERT_EQ(s32(VEQAddToLog((std::to_string(i) + pad).c_str())), 0) << i;
  std::vector<std::string> lines = reader.lines(kNotes + 1, 60000);
  int next = 0;
  for (const std::string& l : lines) {
    json j = json::parse(l, nullptr, false);
    if (!j.is_object() || j.value("kind", "") != "note") continue;
    EXPECT_EQ(j["text"], std::to_string(next) + pad);
    EXPECT_EQ(j["after"], 0);
    EXPECT_EQ(j["n"], next + 2);  // after the start entry
    ++next;
  }
  EXPECT_EQ(next, kNotes);
}

TEST_F(Wait, StatusAsJsonWhileRunningAndAfter) {
  ASSERT_EQ(VEQSignalEvent("E1", 0), 0u);
  ASSERT_EQ(VEQSignalEvent("E\xff", 0), 0u);  // not UTF-8
  ASSERT_EQ(VEQResetEvent(6, "T1", "E1", 0), 0u);
  auto w = begin("T2", "E2", 60000, VEQ_WAIT_PEEK);
  await_waiters(1);
  json j = status();
  EXPECT_EQ(j["running"], true);
  EXPECT_EQ(j["pid"], s_.pid());
  EXPECT_EQ(j["socket"], s_.socket());
  EXPECT_EQ(j["data"], s_.data());
  ASSERT_EQ(j["events"].size(), 2u);
  EXPECT_EQ(j["events"][0]["name"], "E1");
  EXPECT_EQ(j["events"][0]["posted"], true);
  EXPECT_EQ(j["events"][0]["posts"], 1);
  EXPECT_EQ(j["events"][0]["last_post"].get<std::string>().size(), 24u);
  EXPECT_EQ(j["events"][1]["name"], "E\xef\xbf\xbd");                      // U+FFFD in place of the byte,
  EXPECT_EQ(j["events"][1]["name_bytes"], (std::vector<int>{'E', 0xff}));  // and the bytes beside
  EXPECT_EQ(j["tasks"], json::parse(R"([{"name": "T1", "pending": [{"name": "E\ufffd", "name_bytes": [69, 255]}],
                                          "consumed": []}])"));
  ASSERT_EQ(j["waiters"].size(), 1u);
  EXPECT_EQ(j["waiters"][0]["task"], "T2");
  EXPECT_EQ(j["waiters"][0]["event"], "E2");
  EXPECT_EQ(j["waiters"][0]["peek"], true);
  // Only one task, one event.
  veqtest::Outcome one = s_.tool(
      "veqd", {"--status", "--json", "--task", "T1", "--event", "E1", "--socket", s_.socket(), "--data", s_.data()});
  json k = json::parse(one.out);
  EXPECT_EQ(k["events"].size(), 1u);
  EXPECT_EQ(k["tasks"], json::parse(R"([{"name": "T1", "pending": [], "consumed": []}])"));
  EXPECT_EQ(k["waiters"].size(), 0u);

  ASSERT_EQ(VEQHalt(), 0u);
  EXPECT_EQ(w.get(), -73);
  veqtest::Outcome o = s_.tool("veqd", {"--status", "--json", "--socket", s_.socket(), "--data", s_.data()});
  EXPECT_EQ(o.status, 3);
  json after = json::parse(o.out);
  EXPECT_EQ(after["running"], false);
  EXPECT_TRUE(after["pid"].is_null());
  EXPECT_EQ(after["events"], j["events"]);
  EXPECT_EQ(after["tasks"], j["tasks"]);
  EXPECT_EQ(after["waiters"].size(), 0u);
}

}  // namespace

// Waits on several events: which is taken, when, and what is left pending, for posts made
// before the wait and while it waits.
TEST_F(Wait, SeveralEventsAnyOrAllTakeWhatTheySay) {
  struct Case {
    const char* name;
    std::vector<std::string> events;
    uint32_t flags;
    std::vector<std::string> before, during;  // posts before the wait, and while it waits
    int32_t rc;
    std::vector<std::string> taken, left;  // taken (or found, peeking), and pending after
  };
  const Case cases[] = {
      {"none posted", {"a", "b"}, 0, {}, {}, -75, {}, {}},
      {"the first posted of two wins", {"a", "b"}, 0, {"b", "a"}, {}, 0, {"b"}, {"a"}},
      {"whatever the order named", {"a", "b"}, 0, {"a", "b"}, {}, 0, {"a"}, {"b"}},
      {"one posted while waiting", {"a", "b", "c"}, 0, {}, {"x", "c"}, 0, {"c"}, {}},
      {"all: one of two is not enough", {"a", "b"}, VEQ_WAIT_ALL, {"a"}, {}, -75, {}, {"a"}},
      {"all: both, taken together", {"a", "b"}, VEQ_WAIT_ALL, {"b", "a"}, {}, 0, {"a", "b"}, {}},
      {"all: the last comes while waiting", {"a", "b"}, VEQ_WAIT_ALL, {"a"}, {"b"}, 0, {"a", "b"}, {}},
      {"peek takes nothing", {"a", "b"}, VEQ_WAIT_PEEK, {"b", "a"}, {}, 0, {"b"}, {"b", "a"}},
      {"peek all", {"a", "b"}, VEQ_WAIT_PEEK | VEQ_WAIT_ALL, {"a", "b"}, {}, 0, {"a", "b"}, {"a", "b"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Names of the case's own: what others posted is not pending for it.
    std::string task = "t", p = std::to_string(n++) + "_";
    auto own = [&](const std::vector<std::string>& v) {
      std::vector<std::string> out;
      for (const std::string& e : v) out.push_back(p + e);
      return out;
    };
    std::vector<std::string> events = own(c.events);
    for (const std::string& e : own(c.before)) ASSERT_EQ(VEQSignalEvent(e.c_str(), 0), 0u);
    std::vector<const char*> names;
    for (const std::string& e : events) names.push_back(e.c_str());
    uint32_t taken = 0;
    uint32_t ms = c.during.empty() ? 0 : 10000;
    auto w = std::async(std::launch::async, [&] {
      return s32(
          VEQWaitEvents(task.c_str(), names.data(), static_cast<uint32_t>(names.size()), ms, c.flags, 0, &taken));
    });
    if (!c.during.empty()) {
      await_waiters(1);
      for (const std::string& e : own(c.during)) ASSERT_EQ(VEQSignalEvent(e.c_str(), 0), 0u);
    }
    ASSERT_EQ(w.wait_for(5s), std::future_status::ready) << c.name;
    EXPECT_EQ(w.get(), c.rc) << c.name;
    std::vector<std::string> got;
    for (size_t i = 0; i < c.events.size(); ++i)
      if ((taken & 1u << i) != 0) got.push_back(c.events[i]);
    EXPECT_EQ(got, c.taken) << c.name;
    std::vector<std::string> left;
    for (const std::string& e : pending(task))
      if (e.rfind(p, 0) == 0 && e != p + "x") left.push_back(e.substr(p.size()));
    EXPECT_EQ(left, c.left) << c.name;
  }
}

// A post wakes the first waiter of its task that it makes ready: a wait for all of several
// that still lacks one keeps no place in the line, and a wait on several keeps its own.
TEST_F(Wait, ASeveralWaitTakesItsTurnInTheLines) {
  const char* ab[] = {"a", "b"};
  auto all =
      std::async(std::launch::async, [&] { return s32(VEQWaitEvents("t", ab, 2, 10000, VEQ_WAIT_ALL, 0, nullptr)); });
  await_waiters(1);
  uint32_t taken = 0;
  auto any = std::async(std::launch::async, [&] { return s32(VEQWaitEvents("t", ab, 2, 10000, 0, 0, &taken)); });
  await_waiters(2);
  auto plain = begin("t", "a", 10000);
  await_waiters(3);
  // a: the wait for all lacks b; the wait on any began before the plain one.
  ASSERT_EQ(VEQSignalEvent("a", 0), 0u);
  EXPECT_EQ(any.get(), 0);
  EXPECT_EQ(taken, 1u);
  EXPECT_EQ(plain.wait_for(300ms), std::future_status::timeout);
  // a again, then b: the wait for all began first and now has both.
  ASSERT_EQ(VEQSignalEvent("a", 0), 0u);
  EXPECT_EQ(plain.get(), 0) << "a, with no b yet, goes to the next in line";
  ASSERT_EQ(VEQSignalEvent("a", 0), 0u);
  ASSERT_EQ(VEQSignalEvent("b", 0), 0u);
  EXPECT_EQ(all.get(), 0);
  EXPECT_EQ(pending("t"), std::vector<std::string>{});
  json w = status()["waiters"];
  EXPECT_EQ(w.size(), 0u);

  // The status tells a wait on several by its events.
  auto later =
      std::async(std::launch::async, [&] { return s32(VEQWaitEvents("t", ab, 2, 10000, VEQ_WAIT_ALL, 0, nullptr)); });
  await_waiters(1);
  w = status()["waiters"];
  EXPECT_EQ(w[0]["events"], json({"a", "b"}));
  EXPECT_EQ(w[0]["all"], true);
  ASSERT_EQ(VEQSignalEvent("a", 0), 0u);
  ASSERT_EQ(VEQSignalEvent("b", 0), 0u);
  EXPECT_EQ(later.get(), 0);
}

TEST_F(Wait, SeveralEventsRefusedWhenMalformed) {
  const char* nine[] = {"1", "2", "3", "4", "5", "6", "7", "8", "9"};
  const char* twice[] = {"a", "b", "a"};
  const char* null_name[] = {"a", nullptr};
  const char* long_name[] = {"a", "thirteen-byte"};
  uint32_t taken = 7;
  EXPECT_EQ(s32(VEQWaitEvents("t", nine, 0, 0, 0, 0, &taken)), -70);
  EXPECT_EQ(taken, 0u);
  EXPECT_EQ(s32(VEQWaitEvents("t", nine, 9, 0, 0, 0, nullptr)), -70);
  EXPECT_EQ(s32(VEQWaitEvents("t", nine, 8, 0, 0, 0, nullptr)), -75) << "eight is the most";
  EXPECT_EQ(s32(VEQWaitEvents("t", twice, 3, 0, 0, 0, nullptr)), -70);
  EXPECT_EQ(s32(VEQWaitEvents("t", null_name, 2, 0, 0, 0, nullptr)), -70);
  EXPECT_EQ(s32(VEQWaitEvents("t", long_name, 2, 0, 0, 0, nullptr)), -70);
  EXPECT_EQ(s32(VEQWaitEvents(nullptr, twice, 2, 0, 0, 0, nullptr)), -70);
  EXPECT_EQ(s32(VEQWaitEvents("t", twice, 2, 0, 8, 0, nullptr)), -70) << "unknown flag";
  EXPECT_EQ(s32(VEQWaitEvents("t", twice, 2, 0, 0, VEQ_MAX_AGE_LIMIT + 1, nullptr)), -70);
  // A max age counts as for one event.
  ASSERT_EQ(VEQSignalEvent("a", 0), 0u);
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(s32(VEQWaitEvents("t", twice, 2, 0, 0, 1, nullptr)), -75);
  EXPECT_EQ(s32(VEQWaitEvents("t", twice, 2, 0, 0, 60, &taken)), 0);
  EXPECT_EQ(taken, 1u);
}

// A post held while a command runs: consumed only when it succeeds, pending again (and one
// more delivery counted) when it fails, is killed, or its VEQWAIT or the service dies.
TEST_F(Wait, AHeldPostIsConsumedOnlyWhenItsCommandSucceeds) {
  enum Fault { kNone, kToolKilled, kServiceKilled };
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string script;  // run by sh, after it wrote its pid and VEQWAIT's
    Fault fault;
    int status;  // of VEQWAIT; -1: killed
    std::string out;
    bool pending;        // after
    int64_t deliveries;  // of the next hold, that one counted
    const char* logged;  // a line of the log has it
  };
  std::string post = std::string(VEQ_BIN_DIR) + "/VEQPOST";
  const Case cases[] = {
      {"success", {}, "exit 0", kNone, 0, "VEQWait RC: 0\n", false, 1, "via=hold through="},
      {"failure", {}, "exit 3", kNone, 3, "Command Failed.\nVEQWait RC: 3\n", true, 2, "deliveries=1 why=asked"},
      {"signal", {}, "kill -TERM $$", kNone, 143, "Command Failed.\nVEQWait RC: 143\n", true, 2, "why=asked"},
      {"posted while it ran", {}, post + " E >/dev/null", kNone, 0, "VEQWait RC: 0\n", true, 1, "via=hold"},
      {"given up",
       {"--max-deliveries", "1"},
       "exit 4",
       kNone,
       4,
       "Command Failed.\nPost Given Up.\nVEQWait RC: 4\n",
       false,
       1,
       "after 1 deliveries"},
      {"tool killed", {}, "sleep 30", kToolKilled, -1, "", true, 2, "why=closed"},
      {"service killed",
       {},
       "sleep 1",
       kServiceKilled,
       201,
       "Error Transacting with VEQ.\nVEQWait RC: -55\n",
       true,
       2,
       "hold "},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string task = "t" + std::to_string(n++), pids = s_.dir() / (task + ".pids");
    ASSERT_EQ(VEQSignalEvent("E", 0), 0u);
    std::vector<std::string> argv = {std::string(VEQ_BIN_DIR) + "/VEQWAIT"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    for (std::string a : {task, std::string("E"), std::string("--"), std::string("sh"), std::string("-c")})
      argv.push_back(a);
    argv.push_back("echo $$ $PPID > " + pids + ".new && mv " + pids + ".new " + pids + "; " + c.script);
    veqtest::Running tool(argv);
    if (c.fault != kNone) {
      for (int i = 0; i < 500 && !std::filesystem::exists(pids); ++i) std::this_thread::sleep_for(10ms);
      pid_t sh = 0, waiter = 0;
      std::istringstream(veqtest::read_file(pids)) >> sh >> waiter;
      ASSERT_GT(waiter, 0) << c.name;
      if (c.fault == kToolKilled) {
        ASSERT_EQ(kill(waiter, SIGKILL), 0);
        kill(sh, SIGKILL);
      } else {
        pid_t service = s_.pid();
        ASSERT_EQ(kill(service, SIGKILL), 0);
        for (int i = 0; i < 500 && s_.running(); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(s_.start().status, 0);
      }
    }
    veqtest::Outcome o = tool.wait();
    EXPECT_EQ(o.status, c.status) << c.name;
    if (c.status >= 0) {
      EXPECT_EQ(o.out, c.out) << c.name;
    }
    EXPECT_EQ(o.err, "") << c.name;
    // A hold its VEQWAIT left is let go once the service reads that it is gone.
    int32_t peek = -75;
    for (int i = 0; i < 200 && (peek = s32(VEQWaitEvent(task.c_str(), "E", 0, VEQ_WAIT_PEEK))) != 0 && c.pending; ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(peek, c.pending ? 0 : -75) << c.name;
    if (!c.pending) {
      ASSERT_EQ(VEQSignalEvent("E", 0), 0u);
    }
    // A post retried is told with its deliveries so far.
    json retried, now = status();
    for (const auto& t : now["tasks"])
      if (t["name"] == task && t.contains("deliveries")) retried = t["deliveries"];
    if (c.deliveries > 1) {
      EXPECT_EQ(retried, json::parse(R"([{"event": "E", "deliveries": )" + std::to_string(c.deliveries - 1) + "}]"))
          << c.name;
    } else {
      EXPECT_TRUE(retried.is_null()) << c.name << retried;
    }
    const char* e[] = {"E"};
    uint32_t taken = 0, deliveries = 0;
    int32_t hold = -1;
    ASSERT_EQ(s32(VEQHoldEvents(task.c_str(), e, 1, 0, 0, 0, &taken, &deliveries, &hold)), 0) << c.name;
    EXPECT_EQ(taken, 1u);
    EXPECT_EQ(deliveries, static_cast<uint32_t>(c.deliveries)) << c.name;
    EXPECT_EQ(s32(VEQEndHold(hold, VEQ_HOLD_DONE)), 0);
    EXPECT_NE(s_.log().find(c.logged), std::string::npos) << c.name << "\n" << s_.log();
  }
}

// While held, no other wait of the task takes the post (another task does), the status
// tells the hold, and its end says what became of it.
// The keeper: the job runs in a group of its own; what befalls the keeper or the hold ends
// the job first, and the hold is let go only once the job has ended, so that a second job
// of the task (a keeper waiting meanwhile) never starts before the first has ended.
TEST_F(Wait, TheKeeperEndsTheJobBeforeItLetsGo) {
  enum Fault { kTermToKeeper, kJobIgnoresTerm, kHoldTimeout, kServiceStopped, kKeeperKilled, kKeeperFrozen };
  struct Case {
    const char* name;
    Fault fault;
    std::vector<std::string> options;
    int status;          // of the first keeper
    std::string word;    // its line before the result line
    const char* logged;  // a release entry has it
    bool overlap;        // the second job may start before the first ended
    int rc;              // its result line's code, when not its status (0)
  };
  const Case cases[] = {
      {"term_to_keeper", kTermToKeeper, {}, 143, "Stopped By Signal.", "why=asked", false, 0},
      {"job_ignores_term", kJobIgnoresTerm, {"--kill-after", "1"}, 143, "Stopped By Signal.", "why=asked", false, 0},
      {"hold_timeout", kHoldTimeout, {"--hold-timeout", "1"}, 143, "Command Timed Out.", "why=asked", false, 0},
      {"service_stopped", kServiceStopped, {}, 183, "VEQ Stopping.", "why=stopping", false, -73},
      {"keeper_killed", kKeeperKilled, {}, -1, "", "why=closed", false, 0},
      // A keeper frozen cannot end its job: its hold goes once it stops beating, and the
      // second job may then start beside the first (the manual says so).
      {"keeper_frozen", kKeeperFrozen, {"--hold-timeout", "2"}, 181, "Hold Lost.", "why=silent", true, -75},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string task = "k" + std::to_string(n++), jobs = s_.dir() / (task + ".jobs");
    ASSERT_EQ(VEQSignalEvent("E", 0), 0u);
    // Each job writes its start and end (or its pid, for the end that a kill makes).
    std::string trap =
        c.fault == kJobIgnoresTerm ? "trap '' TERM; " : "trap 'echo end $$ >> " + jobs + "; exit 143' TERM; ";
    std::vector<std::string> first = {std::string(VEQ_BIN_DIR) + "/VEQWAIT"};
    first.insert(first.end(), c.options.begin(), c.options.end());
    for (std::string a : {task, std::string("E"), std::string("--"), std::string("sh"), std::string("-c")})
      first.push_back(a);
    first.push_back(trap + "echo start $$ >> " + jobs + "; sleep 30 & wait");
    veqtest::Running one(first);
    ASSERT_TRUE(veqtest::eventually([&] { return veqtest::read_file(jobs).find("start") != std::string::npos; }));
    pid_t job = 0;
    std::istringstream(veqtest::read_file(jobs).substr(6)) >> job;
    // The second keeper, which waits for the post the first holds.
    veqtest::Running two(
        {std::string(VEQ_BIN_DIR) + "/VEQWAIT", task, "E", "--", "sh", "-c", "echo second $$ >> " + jobs});
    ASSERT_TRUE(veqtest::eventually([&] { return status()["waiters"].size() == 1; }));
    // The job's parent is its keeper.
    pid_t keeper = parent_of(job);
    ASSERT_GT(keeper, 0);
    pid_t group = getpgid(job);
    ASSERT_GT(group, 0);
    switch (c.fault) {
      case kTermToKeeper:
      case kJobIgnoresTerm: ASSERT_EQ(kill(keeper, SIGTERM), 0); break;
      case kHoldTimeout: break;
      case kServiceStopped:
        ASSERT_EQ(VEQHalt(), 0u);
        ASSERT_TRUE(veqtest::eventually([&] { return !s_.running(); }));
        break;
      case kKeeperKilled: ASSERT_EQ(kill(keeper, SIGKILL), 0); break;
      case kKeeperFrozen: ASSERT_EQ(kill(keeper, SIGSTOP), 0); break;
    }
    if (c.fault == kKeeperFrozen) {
      // Its hold goes once it is silent past its lease; the second job runs.
      ASSERT_TRUE(veqtest::eventually([&] { return veqtest::read_file(jobs).find("second") != std::string::npos; }))
          << s_.log() << status().dump();
      ASSERT_EQ(kill(keeper, SIGCONT), 0);
    }
    veqtest::Outcome o = one.wait(20000);
    EXPECT_EQ(o.status, c.status);
    if (c.status >= 0) {
      EXPECT_EQ(o.out, c.word + "\nVEQWait RC: " + std::to_string(c.rc != 0 ? c.rc : c.status) + "\n");
    }
    EXPECT_EQ(o.err, "");
    // The first job has ended, and all of its group with it (its group was told, or killed
    // with the keeper); a keeper that ended leaves no process of its own behind.
    EXPECT_TRUE(veqtest::eventually([&] { return kill(-group, 0) != 0; })) << "the job outlived its keeper";
    EXPECT_NE(kill(job, 0), 0);
    if (c.fault != kKeeperKilled) {
      EXPECT_NE(kill(group, 0), 0) << "the keeper left a process behind";
    }
    if (c.fault == kServiceStopped) {
      ASSERT_EQ(s_.start().status, 0);
    }
    veqtest::Outcome second = two.wait(20000);
    std::string log = veqtest::read_file(jobs);
    if (!c.overlap) {
      // The second job starts only after the first has ended (its end line, or its death).
      EXPECT_EQ(log.find("second"), log.rfind("second")) << log;
      size_t end = log.find("end");
      if (end != std::string::npos) {
        EXPECT_LT(end, log.find("second")) << log;
      }
    }
    std::vector<std::string> released = s_.log_lines("release");
    EXPECT_TRUE(std::any_of(released.begin(), released.end(), [&](const std::string& l) {
      return l.find("task=\"" + task + "\"") != std::string::npos && l.find(c.logged) != std::string::npos;
    })) << s_.log();
  }
}

// The job is told what it got: its task, the events taken, which delivery this is, and when
// the post was made; and a post given up posts its dead letter in the same group.
TEST_F(Wait, TheJobIsToldWhatItGotAndAGiveUpPostsItsDeadLetter) {
  std::string seen = s_.dir() / "env";
  ASSERT_EQ(VEQSignalEvent("a", 0), 0u);
  ASSERT_EQ(VEQSignalEvent("b", 0), 0u);
  std::string posted_b = status()["events"][1]["last_post"];
  auto keeper = [&](std::vector<std::string> opts, const std::string& script) {
    std::vector<std::string> argv = {std::string(VEQ_BIN_DIR) + "/VEQWAIT"};
    argv.insert(argv.end(), opts.begin(), opts.end());
    for (const char* w : {"t", "a", "b", "--", "sh", "-c"}) argv.push_back(w);
    argv.push_back(script);
    return veqtest::run(argv, {{"VEQ_TASK", "not this"}});
  };
  const std::string tell =
      "printf '%s|%s|%s|%s\\n' \"$VEQ_TASK\" \"$VEQ_EVENT\" \"$VEQ_DELIVERY\" \"$VEQ_POSTED\" >> " + seen;
  veqtest::Outcome o = keeper({"--all", "--max-deliveries", "2", "--dead-letter", "failed"}, tell + "; exit 3");
  EXPECT_EQ(o.status, 3) << o.out;
  // Its dead letter wakes whoever waits for it, once the second run gives the post up.
  auto alert = begin("alerts", "failed", 10000);
  await_waiters(1);
  o = keeper({"--all", "--max-deliveries", "2", "--dead-letter", "failed"}, tell + "; exit 3");
  EXPECT_EQ(o.out, "event=a\nevent=b\nCommand Failed.\nPost Given Up.\nVEQWait RC: 3\n");
  EXPECT_EQ(alert.get(), 0);
  EXPECT_EQ(veqtest::read_file(seen), "t|a b|1|" + posted_b + "\nt|a b|2|" + posted_b + "\n");
  // The give-up and its post are one group: the post's number follows the consumes'.
  std::vector<std::string> posts = s_.log_lines("signal");
  ASSERT_FALSE(posts.empty());
  EXPECT_NE(posts.back().find("event=\"failed\""), std::string::npos) << s_.log();
  std::string metrics = s_.tool("veqd", {"--metrics", "--socket", s_.socket()}).out;
  EXPECT_NE(metrics.find("\nveq_posts_given_up_total 1\n"), std::string::npos) << metrics;
}

// A failed run's retry delay keeps the post from its task, from every waiter of it, for the
// least delay doubled with each delivery up to the most; durably; a reset of the pair ends
// it. The delays are read exactly from the log (each retry entry's until less its time).
TEST_F(Wait, ARetryDelayKeepsAFailedPostFromTheTask) {
  const char* e[] = {"e"};
  ASSERT_EQ(VEQSignalEvent("e", 0), 0u);
  auto delays = [&](const std::string& task) {
    std::vector<long long> out;
    std::istringstream in(s_.log());
    for (std::string line; std::getline(in, line);) {
      if (line.find(" retry ") == std::string::npos || line.find("task=\"" + task + "\"") == std::string::npos)
        continue;
      std::tm tm = {};
      std::istringstream(line.substr(0, 19)) >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
      long long at = static_cast<long long>(timegm(&tm)) * 1000 + std::stoll(line.substr(20, 3));
      out.push_back(std::stoll(line.substr(line.find("until=") + 6)) - at);
    }
    return out;
  };
  // Four failed runs, least 100 ms, most 400: 100, 200, 400, 400.
  for (int run = 0; run < 4; ++run) {
    uint32_t taken = 0;
    VEQHoldInfo info;
    int32_t hold = -1;
    ASSERT_EQ(s32(VEQHoldEventsInfo("t", e, 1, 10000, 0, 0, &taken, &info, &hold)), 0) << run;
    EXPECT_EQ(info.deliveries, static_cast<uint32_t>(run + 1));
    ASSERT_EQ(s32(VEQEndHoldWith(hold, VEQ_HOLD_RELEASE, 100, 400, nullptr)), 0);
  }
  EXPECT_EQ(delays("t"), (std::vector<long long>{100, 200, 400, 400}));

  // Kept: from this process and another, through a kill of the service; told by the status.
  ASSERT_EQ(VEQSignalEvent("f", 0), 0u);
  veqtest::Outcome failed = s_.tool("VEQWAIT", {"--retry-delay", "600", "u", "f", "--", "false"});
  ASSERT_EQ(failed.status, 1) << failed.out;
  EXPECT_EQ(delays("u"), (std::vector<long long>{600000}));
  EXPECT_EQ(s32(VEQWaitEvent("u", "f", 0, VEQ_WAIT_PEEK)), -75);
  EXPECT_EQ(s_.tool("VEQWAIT", {"-t", "1", "u", "f"}).status, 181);
  json tasks = status()["tasks"];
  auto u = std::find_if(tasks.begin(), tasks.end(), [](const json& t) { return t["name"] == "u"; });
  ASSERT_NE(u, tasks.end()) << tasks;
  EXPECT_EQ((*u)["retries"][0]["event"], "f") << *u;
  ASSERT_EQ(kill(s_.pid(), SIGKILL), 0);
  ASSERT_TRUE(veqtest::eventually([&] { return !s_.running(); }));
  ASSERT_EQ(s_.start().status, 0);
  EXPECT_EQ(s32(VEQWaitEvent("u", "f", 0, VEQ_WAIT_PEEK)), -75) << "the delay did not outlive the service";
  // A reset of the pair ends it: the next post is the task's at once.
  ASSERT_EQ(VEQResetEvent(6, "u", "f", 0), 0u);
  ASSERT_EQ(VEQSignalEvent("f", 0), 0u);
  EXPECT_EQ(s32(VEQWaitEvent("u", "f", 0, VEQ_WAIT_PEEK)), 0);
  // A waiter kept waiting by a delay is woken once it passes.
  ASSERT_EQ(VEQSignalEvent("g", 0), 0u);
  uint32_t taken = 0;
  VEQHoldInfo info;
  int32_t hold = -1;
  const char* g[] = {"g"};
  ASSERT_EQ(s32(VEQHoldEventsInfo("w", g, 1, 10000, 0, 0, &taken, &info, &hold)), 0);
  ASSERT_EQ(s32(VEQEndHoldWith(hold, VEQ_HOLD_RELEASE, 300, 0, nullptr)), 0);
  EXPECT_EQ(s32(VEQWaitEvent("w", "g", 10000, 0)), 0);
  EXPECT_EQ(delays("w"), (std::vector<long long>{300}));
}

// Past 255 deliveries the reply tells 255 (all its byte holds), while the service counts on
// whole: in the status and in each release entry. Before, the release entry said 255 too.
TEST_F(Wait, DeliveriesPast255AreCountedWhole) {
  const char* e[] = {"e"};
  ASSERT_EQ(VEQSignalEvent("e", 0), 0u);
  uint32_t taken = 0, deliveries = 0;
  for (uint32_t n = 1; n <= 257; ++n) {
    int32_t hold = -1;
    ASSERT_EQ(s32(VEQHoldEvents("t", e, 1, 5000, 0, 0, &taken, &deliveries, &hold)), 0) << n;
    EXPECT_EQ(deliveries, std::min(n, 255u));
    ASSERT_EQ(s32(VEQEndHold(hold, VEQ_HOLD_RELEASE)), 0) << n;
  }
  std::vector<std::string> released = s_.log_lines("release");
  ASSERT_FALSE(released.empty());
  EXPECT_NE(released.back().find("deliveries=257 "), std::string::npos) << released.back();
  json tasks = status()["tasks"];
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]["deliveries"], json::parse(R"([{"deliveries": 257, "event": "e"}])")) << tasks;
}

// An end is taken only for a live hold of this library: one ended already, an old handle
// whose descriptor a newer hold took, or a file's descriptor are refused, and nothing is
// closed. Before, the handle was the descriptor itself: an end given twice ended whichever
// hold (or file) had that descriptor by then.
TEST_F(Wait, AnEndIsTakenOnlyForALiveHold) {
  const char* e[] = {"e"};
  auto open_fd = [](int fd) { return fcntl(fd, F_GETFD) != -1; };
  auto hold = [&]() {
    EXPECT_EQ(VEQSignalEvent("e", 0), 0u);
    uint32_t taken = 0, deliveries = 0;
    int32_t h = -1;
    EXPECT_EQ(s32(VEQHoldEvents("t", e, 1, 5000, 0, 0, &taken, &deliveries, &h)), 0);
    return h;
  };
  // A live hold: ended, its connection closed.
  int32_t first = hold();
  EXPECT_EQ(s32(VEQEndHold(first, VEQ_HOLD_DONE)), 0);
  // Ended already, while a file has its descriptor now: refused, the file left open.
  int file = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  EXPECT_EQ(s32(VEQEndHold(first, VEQ_HOLD_RELEASE)), -70);
  EXPECT_TRUE(open_fd(file));
  // A file's descriptor given as a handle: refused, left open.
  EXPECT_EQ(s32(VEQEndHold(file, VEQ_HOLD_RELEASE)), -70);
  EXPECT_TRUE(open_fd(file));
  close(file);
  // An old handle, while a newer hold has its descriptor: refused, the newer hold kept.
  int32_t second = hold();
  EXPECT_EQ(s32(VEQEndHold(first, VEQ_HOLD_RELEASE)), -70);
  EXPECT_EQ(status()["held"].size(), 1u);
  int fd = -1;
  EXPECT_EQ(s32(VEQHoldFd(first, &fd)), -70) << "an old handle names the newer hold's descriptor";
  EXPECT_EQ(s32(VEQEndHold(second, VEQ_HOLD_DONE)), 0) << "the newer hold was ended by the old handle";
  EXPECT_EQ(status()["held"].size(), 0u);
  EXPECT_EQ(s32(VEQHoldFd(second, &fd)), -70);
}

// A keeper that waits on more than the service polls the hold's descriptor: quiet while the
// hold is the holder's, readable once the service has ended it, and the word still there.
TEST_F(Wait, AHoldsDescriptorWakesItsKeeperOnTheServicesWord) {
  const char* e[] = {"e"};
  ASSERT_EQ(VEQSignalEvent("e", 0), 0u);
  uint32_t taken = 0, deliveries = 0;
  int32_t hold = -1;
  ASSERT_EQ(s32(VEQHoldEvents("t", e, 1, 5000, 0, 0, &taken, &deliveries, &hold)), 0);
  int fd = -1;
  ASSERT_EQ(s32(VEQHoldFd(hold, &fd)), 0);
  pollfd word = {fd, POLLIN, 0};
  EXPECT_EQ(poll(&word, 1, 0), 0);
  EXPECT_EQ(s32(VEQHoldBeat(hold, 5, 0)), 0);
  EXPECT_EQ(poll(&word, 1, 0), 0) << "a beat has no answer";
  ASSERT_EQ(VEQHalt(), 0u);
  EXPECT_EQ(poll(&word, 1, 5000), 1);
  EXPECT_EQ(s32(VEQHoldBeat(hold, 0, 0)), -73);
  EXPECT_EQ(s32(VEQEndHold(hold, VEQ_HOLD_DONE)), -73);
}

TEST_F(Wait, AHoldKeepsItsPostFromItsOwnTaskAlone) {
  const char* ab[] = {"a", "b"};
  ASSERT_EQ(VEQSignalEvent("b", 0), 0u);
  uint32_t taken = 0, deliveries = 0;
  int32_t hold = -1;
  ASSERT_EQ(s32(VEQHoldEvents("t", ab, 2, 0, 0, 0, &taken, &deliveries, &hold)), 0);
  EXPECT_EQ(taken, 2u);
  EXPECT_EQ(deliveries, 1u);
  EXPECT_EQ(s32(VEQWaitEvent("t", "b", 0, 0)), -75) << "held for the task";
  EXPECT_EQ(s32(VEQWaitEvent("t", "b", 0, VEQ_WAIT_PEEK)), -75);
  auto later = begin("t", "b", 10000);
  await_waiters(1);
  ASSERT_EQ(VEQSignalEvent("b", 0), 0u);  // posted while held: for after the hold
  EXPECT_EQ(later.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(s32(VEQWaitEvent("u", "b", 0, 0)), 0) << "another task is not held back";
  json held = status()["held"];
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0]["task"], "t");
  EXPECT_EQ(held[0]["event"], "b");
  EXPECT_EQ(held[0]["deliveries"], 1);
  std::string metrics = s_.tool("veqd", {"--metrics", "--socket", s_.socket()}).out;
  EXPECT_NE(metrics.find("\nveq_held 1\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("\nveq_pending_deliveries 1\n"), std::string::npos) << metrics;
  EXPECT_EQ(s32(VEQWaitEvent("t", "b", 0, VEQ_WAIT_PEEK)), -75);
  // Done: the post held is consumed; the one made since wakes the waiter at once.
  EXPECT_EQ(s32(VEQEndHold(hold, VEQ_HOLD_DONE)), 0);
  EXPECT_EQ(later.get(), 0);
  EXPECT_EQ(status()["held"].size(), 0u);

  // Bad input: a hold that peeks, a bad end, an end on a connection that holds nothing.
  EXPECT_EQ(s32(VEQHoldEvents("t", ab, 2, 0, VEQ_WAIT_PEEK, 0, &taken, &deliveries, &hold)), -70);
  EXPECT_EQ(s32(VEQHoldEvents("t", ab, 2, 0, 0, 0, &taken, &deliveries, nullptr)), -70);
  EXPECT_EQ(s32(VEQEndHold(-1, VEQ_HOLD_DONE)), -70);
  ASSERT_EQ(VEQSignalEvent("a", 0), 0u);
  ASSERT_EQ(s32(VEQHoldEvents("t", ab, 2, 0, 0, 0, &taken, &deliveries, &hold)), 0);
  EXPECT_EQ(s32(VEQEndHold(hold, 9)), -70);  // closed all the same: released
  for (int i = 0; i < 200 && s32(VEQWaitEvent("t", "a", 0, VEQ_WAIT_PEEK)) != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s32(VEQWaitEvent("t", "a", 0, 0)), 0) << "released";

  // With all of several: held together, let go together, consumed together.
  ASSERT_EQ(VEQSignalEvent("a", 0), 0u);
  ASSERT_EQ(VEQSignalEvent("b", 0), 0u);
  ASSERT_EQ(s32(VEQHoldEvents("v", ab, 2, 0, VEQ_WAIT_ALL, 0, &taken, &deliveries, &hold)), 0);
  EXPECT_EQ(taken, 3u);
  EXPECT_EQ(deliveries, 1u);
  EXPECT_EQ(status()["held"].size(), 2u);
  EXPECT_EQ(s32(VEQEndHold(hold, VEQ_HOLD_RELEASE)), 0);
  EXPECT_EQ(pending("v"), (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(s32(VEQHoldEvents("v", ab, 2, 0, VEQ_WAIT_ALL, 0, &taken, &deliveries, &hold)), 0);
  EXPECT_EQ(deliveries, 2u);
  EXPECT_EQ(s32(VEQEndHold(hold, VEQ_HOLD_DONE)), 0);
  EXPECT_EQ(pending("v"), std::vector<std::string>{});
}
