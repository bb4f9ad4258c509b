// The service under load, killed mid-flood, on a full disk and with too many clients.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "VEQDLL.h"
#include "support/service.h"
#include "support/sockets.h"
#include "veq_wire.h"

using veqtest::Outcome;
using veqtest::Service;

namespace {

// prefix followed by n: appended, as GCC 12 at -O3 warns of overlap in "x" + to_string(n).
std::string named(const char* prefix, long n) {
  std::string out = prefix;
  out += std::to_string(n);
  return out;
}

int32_t s32(APIRET rc) {
  return static_cast<int32_t>(rc);
}

// Whether line is one whole entry: a UTC time, a kind, then key=value fields whose values
// are bare words or quoted strings with escapes.
bool is_entry(const std::string& line) {
  const std::string shape = "dddd-dd-ddTdd:dd:dd.dddZ ";
  if (line.size() <= shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i)
    if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i]) return false;
  size_t i = shape.size();
  while (i < line.size() && islower(static_cast<unsigned char>(line[i]))) ++i;
  if (i == shape.size()) return false;
  while (i < line.size()) {
    if (line[i++] != ' ') return false;
    size_t key = i;
    while (i < line.size() && (islower(static_cast<unsigned char>(line[i])) || line[i] == '+')) ++i;
    if (i == key || i == line.size() || line[i++] != '=') return false;
    if (i < line.size() && line[i] == '"') {
      for (++i; i < line.size() && line[i] != '"'; ++i)
        if (line[i] == '\\') ++i;
      if (i++ >= line.size()) return false;
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '"') ++i;
    }
  }
  return true;
}

// How many times each note text appears in the log; fails on any line that is not an entry.
std::map<std::string, int> notes_in(const std::string& log) {
  std::map<std::string, int> seen;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    EXPECT_TRUE(is_entry(line)) << "not a whole entry: " << line;
    size_t text = line.find(" text=\"");
    if (line.find(" note pid=") != std::string::npos && text != std::string::npos)
      ++seen[line.substr(text + 7, line.size() - text - 8)];
  }
  EXPECT_TRUE(log.empty() || log.back() == '\n') << "the log ends inside an entry";
  return seen;
}

class Faults : public testing::Test {
 protected:
  void use(const Service& s) {
    setenv("VEQ_SOCKET", s.socket().c_str(), 1);
    setenv("VEQ_TIMEOUT_MS", "5000", 1);
  }
};

TEST_F(Faults, SixteenClientsAtOnceLoseNoNote) {
  Service s;
  use(s);
  constexpr int kClients = 16, kNotes = 150;
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([c, &failures] {
      for (int n = 0; n < kNotes; ++n) {
        std::string text = "load client " + std::to_string(c) + " note " + std::to_string(n);
        if (VEQAddToLog(text.c_str()) != 0) ++failures;
      }
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures, 0);
  auto seen = notes_in(s.log());
  EXPECT_EQ(seen.size(), static_cast<size_t>(kClients * kNotes));
  for (const auto& [text, count] : seen) EXPECT_EQ(count, 1) << text;
}

TEST_F(Faults, KilledMidFloodLosesNothingAnswered) {
  Service s;
  use(s);
  std::atomic<bool> stop{false};
  constexpr int kClients = 8;
  std::vector<std::vector<std::string>> notes(kClients), events(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      char name[16];
      for (int n = 0; !stop; ++n) {
        snprintf(name, sizeof name, "k%02d%06d", c, n);
        if (n % 2 == 0) {
          if (VEQAddToLog(name) == 0) notes[static_cast<size_t>(c)].push_back(name);
        } else if (VEQSignalEvent(name, 0) == 0) {
          events[static_cast<size_t>(c)].push_back(name);
        }
      }
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ASSERT_EQ(kill(s.pid(), SIGKILL), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop = true;
  for (auto& t : clients) t.join();

  auto seen = notes_in(s.log());
  size_t answered = 0;
  for (const auto& list : notes)
    for (const auto& n : list) {
      EXPECT_EQ(seen[n], 1) << n;
      ++answered;
    }
  EXPECT_GT(answered, 0u);

  // It starts again on the same data, and every signal answered 0 is in its state.
  Outcome o = s.start();
  ASSERT_EQ(o.status, 0) << o.err;
  std::string status = s.status().out;
  for (const auto& list : events)
    for (const auto& e : list) EXPECT_NE(status.find("  \"" + e + "\" posted, 1 post"), std::string::npos) << e;
}

TEST_F(Faults, FullDiskRefusesAndRecovers) {
  Service probe;  // only for its directory
  probe.stop();
  std::string data = probe.dir() / "small";
  ASSERT_EQ(mkdir(data.c_str(), 0700), 0);
  if (mount("tmpfs", data.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << strerror(errno) << ")";
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{data};

  {
    Service s({"--data", data});
    use(s);
    ASSERT_EQ(VEQSignalEvent("before", 0), 0u);
    // Fill the disk.
    std::string filler = data + "/filler";
    {
      std::ofstream f(filler, std::ios::binary);
      std::string block(4096, 'f');
      while (f.write(block.data(), static_cast<std::streamsize>(block.size()))) {
      }
    }
    std::vector<std::string> answered, refused;
    for (int n = 0; n < 400 && refused.size() < 5; ++n) {
      std::string text = "full " + std::to_string(n) + " " + std::string(60, 'x');
      int32_t rc = s32(VEQAddToLog(text.c_str()));
      ASSERT_TRUE(rc == 0 || rc == -72) << rc;
      (rc == 0 ? answered : refused).push_back(text);
    }
    ASSERT_FALSE(refused.empty()) << "the disk never filled up";
    // Signals too: a page may still fit where the disk has room left in a block.
    std::vector<std::string> posted, not_posted;
    for (int n = 0; n < 400 && not_posted.size() < 3; ++n) {
      std::string name = named("during", n);
      int32_t rc = s32(VEQSignalEvent(name.c_str(), 0));
      ASSERT_TRUE(rc == 0 || rc == -72) << rc;
      (rc == 0 ? posted : not_posted).push_back(name);
    }
    ASSERT_FALSE(not_posted.empty()) << "no signal was refused";
    // Space returns: the same service serves again.
    ASSERT_EQ(unlink(filler.c_str()), 0);
    EXPECT_EQ(s32(VEQAddToLog("after")), 0);
    EXPECT_EQ(s32(VEQSignalEvent("after", 0)), 0);

    // Answered 0: logged once and carried out. Refused: neither.
    std::string log = s.log();
    auto seen = notes_in(log);
    for (const auto& n : answered) EXPECT_EQ(seen[n], 1) << n;
    for (const auto& n : refused) EXPECT_EQ(seen.count(n), 0u) << n;
    EXPECT_EQ(seen["after"], 1);
    std::string status = s.status().out;
    EXPECT_NE(status.find("\"before\" posted"), std::string::npos);
    EXPECT_NE(status.find("\"after\" posted"), std::string::npos);
    for (const auto& e : posted) {
      EXPECT_NE(status.find("\"" + e + "\" posted"), std::string::npos) << e;
      EXPECT_NE(log.find("event=\"" + e + "\" seq="), std::string::npos) << e;
    }
    for (const auto& e : not_posted) {
      EXPECT_EQ(status.find("\"" + e + "\""), std::string::npos) << e;
      EXPECT_EQ(log.find("event=\"" + e + "\" seq="), std::string::npos) << e;
    }
  }
}

// ---- The log as the record of every change, through faults and kills.

// A request and how its entry ends in the log (kind, then the end of the line).
struct Op {
  std::string kind, tail;
  int32_t code = 1;  // as answered; 1 while unanswered
};

Op signal_op(const std::string& e) {
  return {"signal", " event=\"" + e + "\""};
}
Op note_op(const std::string& t) {
  return {"note", " text=\"" + t + "\""};
}
Op reset_event_op(const std::string& e) {
  return {"reset", " by=event event=\"" + e + "\""};
}
Op reset_task_op(const std::string& t) {
  return {"reset", " by=task task=\"" + t + "\""};
}
Op reset_pair_op(const std::string& t, const std::string& e) {
  return {"reset", " by=task+event task=\"" + t + "\" event=\"" + e + "\""};
}

int32_t carry_out(const Op& op) {
  auto value = [&](const std::string& key) {
    size_t at = op.tail.find(" " + key + "=\"") + key.size() + 3;
    return op.tail.substr(at, op.tail.find('"', at) - at);
  };
  if (op.kind == "signal") return s32(VEQSignalEvent(value("event").c_str(), 0));
  if (op.kind == "note") return s32(VEQAddToLog(value("text").c_str()));
  if (op.tail.find("by=event") != std::string::npos)
    return s32(VEQResetEvent(5, value("event").c_str(), "            ", 0));
  if (op.tail.find("by=task ") != std::string::npos)
    return s32(VEQResetEvent(4, value("task").c_str(), "            ", 0));
  return s32(VEQResetEvent(6, value("task").c_str(), value("event").c_str(), 0));
}

// How many times each entry appears in log, by its kind and what follows its sender, less
// its change's number. The numbers themselves go up by one from change to change.
std::map<std::string, int> entries_of(const std::string& log) {
  std::map<std::string, int> seen;
  std::istringstream in(log);
  std::string line;
  long long last_seq = 0;
  while (std::getline(in, line)) {
    if (line.size() < 26) continue;
    std::string body = line.substr(25);
    size_t seq = body.rfind(" seq=");
    if (seq != std::string::npos) {
      long long n = std::stoll(body.substr(seq + 5));
      EXPECT_EQ(n, last_seq + 1) << line;
      last_seq = n;
      body.erase(seq);
    }
    std::string kind = body.substr(0, body.find(' '));
    size_t uid = body.find(" uid=");
    if (uid == std::string::npos) continue;
    size_t rest = body.find(' ', uid + 1);
    ++seen[kind + (rest == std::string::npos ? "" : body.substr(rest))];
  }
  return seen;
}

// The state that the log's entries, taken in turn, make: each event's posts and whether it
// is posted, and each task's pending events. Read here by a reading of the tests' own.
struct State {
  std::map<std::string, std::pair<int64_t, bool>> events;
  std::map<std::string, std::set<std::string>> pending;
  bool operator==(const State&) const = default;
};

void PrintTo(const State& st, std::ostream* os) {
  for (const auto& [e, v] : st.events) *os << e << ":" << v.first << (v.second ? "+" : "-") << " ";
  for (const auto& [t, p] : st.pending) {
    *os << t << "[";
    for (const auto& e : p) *os << e << " ";
    *os << "] ";
  }
}

State state_from_log(const std::string& log) {
  struct Event {
    int64_t posts = 0, seq = 0;
    bool posted = false;
  };
  std::map<std::string, Event> events;
  std::map<std::string, int64_t> tasks;
  std::map<std::pair<std::string, std::string>, int64_t> pairs;
  int64_t seq = 0;
  auto value = [](const std::string& line, const std::string& key) {
    size_t at = line.find(" " + key + "=\"");
    if (at == std::string::npos) return std::string();
    at += key.size() + 3;
    return line.substr(at, line.find('"', at) - at);
  };
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() < 26) continue;
    std::string body = line.substr(25);
    if (body.rfind("signal ", 0) == 0) {
      if (line.find(" event=\"") == std::string::npos) continue;  // not a whole entry
      Event& e = events[value(line, "event")];
      ++e.posts;
      e.posted = true;
      e.seq = ++seq;
    } else if (body.rfind("reset ", 0) == 0) {
      if (line.find(" by=event ") != std::string::npos) {
        auto it = events.find(value(line, "event"));
        if (it != events.end()) it->second.posted = false;
      } else if (line.find(" by=task ") != std::string::npos) {
        std::string t = value(line, "task");
        tasks[t] = ++seq;
        for (auto it = pairs.begin(); it != pairs.end();) it = it->first.first == t ? pairs.erase(it) : std::next(it);
      } else {
        std::string t = value(line, "task");
        tasks.emplace(t, 0);
        pairs[{t, value(line, "event")}] = ++seq;
      }
    }
  }
  State st;
  for (const auto& [name, e] : events) st.events[name] = {e.posts, e.posted};
  for (const auto& [t, reset] : tasks) {
    auto& p = st.pending[t];
    for (const auto& [name, e] : events) {
      auto pr = pairs.find({t, name});
      if (e.posted && e.seq > reset && (pr == pairs.end() || e.seq > pr->second)) p.insert(name);
    }
  }
  return st;
}

State state_from_service(const Service& s) {
  Outcome o = s.tool("veqd", {"--status", "--json", "--socket", s.socket(), "--data", s.data()});
  EXPECT_EQ(o.err, "");
  State st;
  nlohmann::json j = nlohmann::json::parse(o.out);
  for (const auto& e : j["events"]) st.events[e["name"]] = {e["posts"].get<int64_t>(), e["posted"].get<bool>()};
  for (const auto& t : j["tasks"]) {
    auto& p = st.pending[t["name"]];
    for (const auto& e : t["pending"]) p.insert(e.get<std::string>());
  }
  return st;
}

// What must hold after any fault, once the service has started again: every request
// answered 0 is logged once and in effect; a refused one is neither; and the state is
// exactly what the log's entries make, so that no change is in effect without its entry
// and no entry stands for a change that is not. Requests alike in every field are counted
// together: as many entries as were answered 0, and at most one more for each that got no
// answer (-55: killed, or stopped on an unknown outcome).
void expect_truth(const Service& s, const std::vector<Op>& ops, const std::string& context) {
  std::string log = s.log();
  std::map<std::string, int> seen = entries_of(log);
  std::map<std::string, std::pair<int, int>> asked;  // answered 0, not answered
  for (const Op& op : ops) {
    auto& [zero, unknown] = asked[op.kind + op.tail];
    if (op.code == 0) ++zero;
    if (op.code == 1 || op.code == -55) ++unknown;
  }
  for (const auto& [key, counts] : asked) {
    auto it = seen.find(key);
    int n = it == seen.end() ? 0 : it->second;
    EXPECT_GE(n, counts.first) << context << ": answered 0 " << counts.first << " times, logged " << n << ": " << key;
    EXPECT_LE(n, counts.first + counts.second)
        << context << ": logged " << n << " times, answered 0 " << counts.first << ": " << key;
  }
  EXPECT_EQ(state_from_service(s), state_from_log(log)) << context;
}

// Starts s again with the fault injector loaded and faults given, matched only once the file
// it returns exists (write it to arm the faults).
std::string restart_with_faults(Service& s, const std::string& faults, const std::vector<std::string>& extra = {}) {
  std::string arm = s.dir() / "arm";
  s.stop();
  s.start_with({{"LD_PRELOAD", VEQ_FAULT_SHIM},
                {"VEQ_FAULTS", faults},
                {"VEQ_FAULT_ARM", arm},
                {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
  EXPECT_EQ(s.start(extra).status, 0);
  return arm;
}

struct FaultCase {
  const char* name;
  std::string faults;              // VEQ_FAULTS for the service
  std::vector<std::string> extra;  // more options for it
  int32_t faulted_code;            // what the faulted request is answered
  bool stops;                      // the service stops of itself
  bool another_writer = false;     // someone else appends to the log first
};

TEST_F(Faults, TheLogStaysTrueThroughFaults) {
  const FaultCase cases[] = {
      // Killed right after the group's one record is written, before anything else.
      {"kill_after_record_write", "write:/veq.log:0:1:kill", {}, -55, true},
      {"record_write_fails", "write:/veq.log:0:1:eio", {}, -72, false},
      {"record_write_is_short", "write:/veq.log:0:1:short", {}, -72, false},
      // Whether the record reached the disk is not known: neither 0 nor "nothing done".
      {"sync_fails", "fdatasync:/veq.log:0:1:eio", {"--sync"}, -55, true},
      // Folding into SQLite fails for a while: answers do not wait for it.
      {"fold_fails", "pwrite:/veq.db-wal:0:20:eio", {}, 0, false},
      // A short write whose bytes cannot be taken back: the outcome is not known.
      {"short_write_then_truncate_fails", "write:/veq.log:0:1:short;ftruncate:/veq.log:0:1:eio", {}, -55, true},
      // Bytes of another writer's before the answered ones: a cut by the service's own
      // count would remove answered entries, so it does not cut and the outcome is not known.
      {"short_write_after_another_writer", "write:/veq.log:0:1:short", {}, -55, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service s(c.extra);
    use(s);
    std::string arm = restart_with_faults(s, c.faults, c.extra);
    ASSERT_TRUE(s.running());
    if (c.another_writer) {
      std::ofstream(s.data() + "/veq.log", std::ios::app)
          << "2026-12-22T00:00:00.000Z note pid=1 uid=0 text=\"by another writer\"\n";
    }
    std::vector<Op> ops = {signal_op("before"), reset_pair_op("T", "before"), note_op("before")};
    for (Op& op : ops) op.code = carry_out(op);
    veqtest::write_file(arm, "");
    Op faulted = signal_op("faulted");
    faulted.code = carry_out(faulted);
    EXPECT_EQ(faulted.code, c.faulted_code);
    ops.push_back(faulted);
    if (!c.stops) {
      // The service goes on serving.
      Op after = signal_op("after");
      after.code = carry_out(after);
      EXPECT_EQ(after.code, 0);
      ops.push_back(after);
      kill(s.pid(), SIGKILL);
    }
    for (int i = 0; i < 500 && s.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(s.running());
    s.start_with({});
    Outcome o = s.start(c.extra);
    ASSERT_EQ(o.status, 0) << o.err;
    expect_truth(s, ops, c.name);
  }
}

// A fold of two groups fails once: nothing waits on it. Waits are answered from the
// service's view, a status once the retry succeeds, and SIGTERM stops the service.
TEST_F(Faults, AFailedFoldOfTwoGroupsStallsNothing) {
  Service s;
  use(s);
  std::string arm = restart_with_faults(s, "pwrite:/veq.db-wal:0:1:eio");
  ASSERT_TRUE(s.running());
  veqtest::write_file(arm, "");
  std::vector<Op> ops = {signal_op("one"), signal_op("two")};
  for (Op& op : ops) op.code = carry_out(op);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the fold has failed
  EXPECT_EQ(s32(VEQWaitEvent("t", "two", 0, VEQ_WAIT_PEEK)), 0);
  Outcome st = s.status();
  EXPECT_EQ(st.status, 0) << st.err;
  EXPECT_NE(st.out.find("\"one\" posted"), std::string::npos) << st.out;
  Op after = signal_op("after");
  after.code = carry_out(after);
  ops.push_back(after);
  EXPECT_EQ(after.code, 0);
  ASSERT_EQ(kill(s.pid(), SIGTERM), 0);
  for (int i = 0; i < 500 && s.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(s.running());
  EXPECT_FALSE(s.log_lines("error").empty());
  s.start_with({});
  ASSERT_EQ(s.start().status, 0);
  expect_truth(s, ops, "after the failed fold");
}

// A flood while a few percent of the store's writes fail for want of space: every client
// is answered, and what was answered 0 is in effect.
TEST_F(Faults, AFloodWithFoldsFailingAtRandom) {
  Service s;
  use(s);
  std::string arm = restart_with_faults(s, "pwrite:/veq.db-wal:0:-1:enospc:5");
  ASSERT_TRUE(s.running());
  veqtest::write_file(arm, "");
  std::vector<std::vector<Op>> done(4);
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c)
    clients.emplace_back([&, c] {
      for (int i = 0; i < 150; ++i) {
        std::string e = named("c", c) + named("_", i % 20);
        Op op = i % 3 == 0 ? reset_pair_op(named("T", c), e) : signal_op(e);
        op.code = carry_out(op);
        done[static_cast<size_t>(c)].push_back(op);
        // Just posted: pending for a task that never resets it, whatever the folds do.
        if (i % 3 != 0) {
          EXPECT_EQ(s32(VEQWaitEvent("w", e.c_str(), 0, VEQ_WAIT_PEEK)), 0);
        }
      }
    });
  for (auto& t : clients) t.join();
  std::vector<Op> all;
  for (auto& d : done) all.insert(all.end(), d.begin(), d.end());
  for (const Op& op : all) EXPECT_EQ(op.code, 0);
  // A status waits for the store, through a few failed folds; past them it is refused, and
  // never left hanging.
  Outcome st = s.status();
  EXPECT_FALSE(st.timed_out);
  if (st.status != 0) {
    EXPECT_NE(st.err.find("refused the status with code -72"), std::string::npos) << st.err;
  }
  s.stop();
  s.start_with({});
  ASSERT_EQ(s.start().status, 0);
  expect_truth(s, all, "after the flood");
}

// Folds that never succeed: what waits for them is bounded, so past the bound changes are
// refused with -72 and said once in the log, while notes go on. Nothing answered
// 0 is lost: the next start replays exactly those.
TEST_F(Faults, FoldsThatNeverSucceedRefuseChangesPastABound) {
  Service s;
  use(s);
  std::string arm = restart_with_faults(s, "pwrite:/veq.db-wal:0:-1:eio");
  ASSERT_TRUE(s.running());
  veqtest::write_file(arm, "");
  std::atomic<long> answered{0}, refused{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c)
    clients.emplace_back([&, c] {
      // Bounded in case the bound does not hold: well past it, the test fails.
      for (int i = 0; !stop && answered < 400000; ++i) {
        APIRET rc = VEQSignalEvent(named("b", (c * 7 + i) % 64).c_str(), 0);
        if (rc == 0) {
          ++answered;
        } else {
          EXPECT_EQ(s32(rc), -72);
          ++refused;
          stop = true;
        }
      }
    });
  for (auto& t : clients) t.join();
  ASSERT_GT(refused, 0) << answered << " changes waited for the fold, and more were taken";
  EXPECT_GE(answered, 200000);
  EXPECT_EQ(s32(VEQSignalEvent("over", 0)), -72);
  EXPECT_EQ(s32(VEQAddToLog("still taken")), 0);
  size_t said = 0;
  for (const std::string& e : s.log_lines("error")) said += e.find("wait to be folded") != std::string::npos;
  EXPECT_EQ(said, 1u);
  ASSERT_EQ(kill(s.pid(), SIGKILL), 0);
  for (int i = 0; i < 500 && s.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  s.start_with({});
  ASSERT_EQ(s.start().status, 0);
  std::vector<std::string> replayed = s.log_lines("replayed");
  ASSERT_FALSE(replayed.empty());
  size_t at = replayed.back().find(" changes=");
  ASSERT_NE(at, std::string::npos) << replayed.back();
  EXPECT_EQ(std::stol(replayed.back().substr(at + 9)), answered.load()) << replayed.back();
}

// A status request on a connection of its own, answered as its reader takes it.
int ask_status(const std::string& socket) {
  int fd = veqtest::connect_unix(socket);
  if (fd < 0) return -1;
  veq::wire::Request req;
  req.op = veq::wire::kStatus;
  uint8_t frame[veq::wire::kRequestSize];
  veq::wire::encode_request(req, frame);
  if (send(fd, frame, sizeof frame, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof frame)) {
    close(fd);
    return -1;
  }
  return fd;
}

// What a status reader got: the reply's code, the body's lines, whether it ended with "end".
struct StatusRead {
  int32_t code = 1;
  size_t events = 0;  // lines of the events named "listed..."
  bool ended = false;
  std::string body;
};
StatusRead parse_status(const std::string& got) {
  StatusRead r;
  if (got.size() < veq::wire::kReplySize) return r;
  uint32_t code = 0;
  if (!veq::wire::decode_reply(reinterpret_cast<const uint8_t*>(got.data()), &code)) return r;
  r.code = static_cast<int32_t>(code);
  r.body = got.substr(veq::wire::kReplySize);
  std::istringstream in(r.body);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("event \"listed", 0) == 0) ++r.events;
    r.ended = line == "end";
  }
  return r;
}

// Reads fd to its end: nothing for pause_ms first, then at most bytes_per_s (0: at once);
// between() is called every 300 ms meanwhile.
std::string read_slowly(int fd, int pause_ms, size_t bytes_per_s, const std::function<void()>& between) {
  std::string got;
  auto tick = std::chrono::steady_clock::now();
  for (int waited = 0; waited < pause_ms; waited += 300) {
    between();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  char buf[65536];
  for (;;) {
    size_t want = bytes_per_s == 0 ? sizeof buf : std::min(sizeof buf, bytes_per_s * 3 / 10);
    ssize_t n = recv(fd, buf, want, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    if (bytes_per_s == 0) continue;
    tick += std::chrono::milliseconds(300);
    between();
    std::this_thread::sleep_until(tick);
  }
  close(fd);
  return got;
}

// Slow status readers are answered whole, at their pace, however slow, with no read
// transaction kept open for them: the WAL begins again while they read. (Before, a reader
// that took nothing for 10 s was cut off, and one that was slow after its first second had
// the rest of its listing made at once and kept in the service's memory.)
TEST_F(Faults, SlowStatusReadersGetTheWholeListing) {
  struct Case {
    const char* name;
    int events;
    int readers;
    int pause_ms;  // before reading at all
    size_t bytes_per_s;
  };
  const Case cases[] = {
      {"past_the_old_deadline", 2000, 1, 11000, 0},
      {"thirty_two_kib_a_second", 5000, 1, 0, 32768},
      {"many_that_wait_then_read", 10000, 64, 2000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service s;
    use(s);
    for (int i = 0; i < c.events; ++i) ASSERT_EQ(VEQSignalEvent(named("listed", i).c_str(), 0), 0u);
    // The WAL header's checkpoint sequence: one more each time the WAL begins again.
    auto restarts = [&] {
      unsigned char h[16] = {};
      FILE* f = fopen((s.data() + "/veq.db-wal").c_str(), "rb");
      size_t n = f != nullptr ? fread(h, 1, sizeof h, f) : 0;
      if (f != nullptr) fclose(f);
      return n == sizeof h ? uint32_t{h[12]} << 24 | uint32_t{h[13]} << 16 | uint32_t{h[14]} << 8 | h[15] : 0u;
    };
    // One more than the readers at once that the service takes, when they are many: one of
    // them is refused at once.
    int asked = c.readers == 64 ? 65 : c.readers;
    std::vector<int> fds;
    for (int i = 0; i < asked; ++i) fds.push_back(ask_status(s.socket()));
    for (int fd : fds) ASSERT_GE(fd, 0);
    // Posts beside them, of the same pages each time: longer apart than the fold's idle
    // time before a checkpoint.
    uint32_t early = restarts();
    auto post = [&] {
      for (int i = 0; i < 100; ++i) EXPECT_EQ(VEQSignalEvent(named("again", i).c_str(), 0), 0u);
    };
    std::vector<std::string> got(fds.size());
    got[0] = read_slowly(fds[0], c.pause_ms, c.bytes_per_s, post);
    uint32_t late = restarts();
    for (size_t i = 1; i < fds.size(); ++i) got[i] = read_slowly(fds[i], 0, 0, [] {});
    int refused = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      StatusRead r = parse_status(got[i]);
      if (r.code == -74 && asked > c.readers && refused++ == 0) continue;
      EXPECT_EQ(r.code, 0) << "reader " << i;
      EXPECT_EQ(r.events, static_cast<size_t>(c.events)) << "reader " << i;
      EXPECT_TRUE(r.ended) << "reader " << i << " was cut off";
    }
    EXPECT_EQ(refused, asked - c.readers);
    EXPECT_GT(late, early) << "the WAL never began again while the status was read";
  }
}

// A group's write cut short by a crash (half of it reached the file, then the service was
// killed): the next start takes the group whole or not at all, and says which changes it did
// not take. Before, it took those whose lines were whole: a wait for all of three events, or
// a hold's done of three, came back with one of them consumed and two pending.
TEST_F(Faults, ATornGroupIsTakenWholeOrNotAtAll) {
  struct Case {
    const char* name;
    const char* text;                     // what the group's write holds, which no earlier write does
    std::vector<std::string> faulted;     // the request whose group is torn: a tool and its arguments
    std::vector<std::string> pending;     // for task T, after the restart
    std::vector<std::string> not_posted;  // events that are not posted after the restart
  };
  const Case cases[] = {
      {"wait_for_all", "via=wait", {"VEQWAIT", "--all", "-t", "0", "T", "A", "B", "C"}, {"A", "B", "C"}, {}},
      {"hold_done_of_all", "via=hold", {"VEQWAIT", "--all", "T", "A", "B", "C", "--", "true"}, {"A", "B", "C"}, {}},
      // A post and the consumes of the two waiters it wakes, in one group.
      {"post_and_its_consumes", "event=\"Z\"", {"VEQPOST", "Z"}, {}, {"Z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service s;
    use(s);
    for (const char* e : {"A", "B", "C"}) ASSERT_EQ(VEQSignalEvent(e, 0), 0u);
    s.stop();
    s.start_with({{"LD_PRELOAD", VEQ_FAULT_SHIM},
                  {"VEQ_FAULTS", "write:/veq.log:0:1:torn"},
                  {"VEQ_FAULT_TEXT", c.text},
                  {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
    ASSERT_EQ(s.start().status, 0);
    std::vector<std::unique_ptr<veqtest::Running>> waiters;
    if (c.not_posted.size() > 0) {
      for (const char* t : {"T1", "T2"})
        waiters.push_back(
            std::make_unique<veqtest::Running>(std::vector<std::string>{VEQ_BIN_DIR "/VEQWAIT", t, "Z", "30"},
                                               veqtest::EnvChanges{{"VEQ_SOCKET", s.socket()}}));
      ASSERT_TRUE(veqtest::eventually([&] { return s.status().out.find("waiters: none") == std::string::npos; }));
    }
    veqtest::Outcome o = s.tool(c.faulted[0], std::vector<std::string>(c.faulted.begin() + 1, c.faulted.end()));
    EXPECT_NE(o.status, 0) << o.out;  // killed before it answered
    ASSERT_TRUE(veqtest::eventually([&] { return !s.running(); }));
    s.start_with({});
    ASSERT_EQ(s.start().status, 0);
    for (const std::string& e : c.pending)
      EXPECT_EQ(s.tool("VEQWAIT", {"--peek", "-t", "0", "T", e}).status, 0) << e << " is not pending for T";
    for (const std::string& e : c.not_posted)
      EXPECT_EQ(s.status().out.find("\"" + e + "\""), std::string::npos) << e << " is posted: " << s.status().out;
    std::vector<std::string> errors = s.log_lines("error");
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](const std::string& l) {
      return l.find("whose write was cut short") != std::string::npos;
    })) << s.log();
  }
}

// veqd --status held up by its own output (a pager left open) longer than it waits for the
// service: it still prints the whole status and exits 0. Before, it gave up with "no answer
// from the service" once it read again.
TEST_F(Faults, AStatusReaderHeldUpByItsOutputIsNotCutOff) {
  Service s;
  use(s);
  constexpr int kEvents = 3000;  // more than a pipe holds
  for (int i = 0; i < kEvents; ++i) ASSERT_EQ(VEQSignalEvent(named("listed", i).c_str(), 0), 0u);
  veqtest::Outcome o = veqtest::run({"/bin/bash", "-o", "pipefail", "-c",
                                     std::string(VEQ_BIN_DIR) + "/veqd --status --socket '" + s.socket() +
                                         "' | { sleep 11; grep -c '^  \"listed'; }"},
                                    {}, 60000);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, std::to_string(kEvents) + "\n") << o.err;
  EXPECT_EQ(o.err, "");
}

// Moved for rotation, then killed before the reopen: the next start finds the changes the
// store lacked in the moved file.
TEST_F(Faults, KilledBetweenTheMoveAndTheReopen) {
  Service s;
  use(s);
  const std::string log = s.data() + "/veq.log";
  std::vector<Op> ops;
  for (int i = 0; i < 20; ++i) {
    Op op = signal_op(named("r", i));
    op.code = carry_out(op);
    ops.push_back(op);
  }
  ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
  ASSERT_EQ(kill(s.pid(), SIGKILL), 0);
  for (int i = 0; i < 500 && s.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Outcome o = s.start();
  ASSERT_EQ(o.status, 0) << o.err;
  State st = state_from_service(s);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(st.events[named("r", i)], (std::pair<int64_t, bool>{1, true})) << i;
  }
  EXPECT_EQ(s.log_lines("error").size(), 0u) << s.log();
}

// With --sync, groups are written while the one before them is being synced. Power lost in
// the middle of a sync leaves the log as the last good sync put it on the disk: every post
// answered 0 is there after the next start.
TEST_F(Faults, PowerLostUnderLoadLosesNothingAnswered) {
  Service s({"--sync"});
  use(s);
  const std::string arm = s.dir() / "arm", lost = s.dir() / "lost";
  std::vector<Op> ops;
  // Each round loses the power at another sync: an answer given early shows only when the
  // power goes between it and its sync.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    s.stop();
    std::filesystem::remove(arm);
    std::filesystem::remove(lost);
    // The fold thread's own syncs of the log put it on the disk too, but are not the ones
    // that answers wait for.
    s.start_with({{"LD_PRELOAD", VEQ_FAULT_SHIM},
                  {"VEQ_FAULTS", "fdatasync:/veq.log:" + std::to_string(30 + 7 * round) + ":1:lose"},
                  {"VEQ_FAULT_ARM", arm},
                  {"VEQ_FAULT_LOST", lost},
                  {"VEQ_FAULT_SPARE", "veqd-fold"},
                  {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
    ASSERT_EQ(s.start({"--sync"}).status, 0);
    veqtest::write_file(arm, "");
    constexpr size_t kPosters = 8;
    std::vector<std::vector<Op>> done(kPosters);
    std::vector<std::thread> posters;
    for (size_t p = 0; p < kPosters; ++p) {
      std::string prefix = "r";
      prefix.append(std::to_string(round)).append("p").append(std::to_string(p)).append("-");
      posters.emplace_back([&, p, prefix] {
        for (int i = 0; i < 5000; ++i) {
          Op op = signal_op(named(prefix.c_str(), i));
          op.code = carry_out(op);
          done[p].push_back(op);
          if (op.code != 0) return;
        }
      });
    }
    for (std::thread& t : posters) t.join();
    for (int i = 0; i < 500 && s.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(s.running()) << "the power was not lost";
    ASSERT_TRUE(std::filesystem::exists(lost));
    std::filesystem::resize_file(s.data() + "/veq.log", std::stoull(veqtest::read_file(lost)));
    size_t answered = 0;
    for (const std::vector<Op>& d : done) {
      for (const Op& op : d) answered += op.code == 0;
      ops.insert(ops.end(), d.begin(), d.end());
    }
    EXPECT_GE(answered, static_cast<size_t>(30 + 7 * round));  // a group for each good sync, at least
    s.start_with({});
    ASSERT_EQ(s.start({"--sync"}).status, 0);
    expect_truth(s, ops, "after the power loss");
  }
}

// Once syncing the log before a checkpoint has failed, the store is never made durable
// ahead of it: no more checkpoints, and the stop says so in the log and leaves the store as
// the last good checkpoint made it.
TEST_F(Faults, NoCheckpointAfterAFailedLogSync) {
  Service s;
  use(s);
  std::string arm = restart_with_faults(s, "fdatasync:/veq.log:0:-1:eio");
  ASSERT_TRUE(s.running());
  const std::string db = s.data() + "/veq.db";
  veqtest::write_file(arm, "");
  Op first = signal_op("first");
  first.code = carry_out(first);
  // Past the first checkpoint's time: it failed, and the database file stays as it is now.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  std::string before = veqtest::read_file(db);
  std::vector<Op> ops = {first};
  for (int i = 0; i < 30; ++i) {
    Op op = signal_op(named("s", i));
    op.code = carry_out(op);
    EXPECT_EQ(op.code, 0);
    ops.push_back(op);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // past the idle checkpoint
  s.stop();
  EXPECT_EQ(veqtest::read_file(db), before) << "the database was checkpointed";
  std::vector<std::string> errors = s.log_lines("error");
  ASSERT_FALSE(errors.empty()) << s.log();
  EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](const std::string& e) {
    return e.find("left as the last good fold made it") != std::string::npos;
  })) << s.log();
  s.start_with({});
  ASSERT_EQ(s.start().status, 0);
  expect_truth(s, ops, "after the failed sync");
}

// The log's sync before a checkpoint is the fold thread's alone: with it stalled (a disk
// that never finishes), the loop still writes and answers every group. Before, the sync held
// the folder's lock, which the loop takes for every group, and each post waited for it.
TEST_F(Faults, AStalledLogSyncHoldsNoPostBack) {
  Service s;
  use(s);
  const std::string stalled = s.dir() / "stalled", release = s.dir() / "release";
  s.stop();
  s.start_with({{"LD_PRELOAD", VEQ_FAULT_SHIM},
                {"VEQ_FAULTS", "fdatasync:/veq.log:0:1:stall"},
                {"VEQ_FAULT_STALLED", stalled},
                {"VEQ_FAULT_RELEASE", release},
                {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
  ASSERT_EQ(s.start().status, 0);
  std::vector<Op> ops = {signal_op("first")};
  ops[0].code = carry_out(ops[0]);
  // The checkpoint after that fold begins with the log's sync, which stalls.
  ASSERT_TRUE(veqtest::eventually([&] { return std::filesystem::exists(stalled); })) << "no sync began";
  for (int i = 0; i < 40; ++i) {
    Op op = i % 2 == 0 ? signal_op(named("p", i)) : note_op(named("n", i));
    op.code = carry_out(op);
    EXPECT_EQ(op.code, 0) << i;
    ops.push_back(op);
  }
  veqtest::write_file(release, "");
  s.stop();
  s.start_with({});
  ASSERT_EQ(s.start().status, 0);
  expect_truth(s, ops, "after the stalled sync");
}

// A data directory restored with cp -a (every file a new inode), and a log rewritten with
// the same bytes: a start counts no change twice.
TEST_F(Faults, ARestoredCopyCountsNothingTwice) {
  Service s;
  use(s);
  std::vector<Op> ops;
  for (int i = 0; i < 20; ++i) {
    Op op = signal_op(named("k", i));
    op.code = carry_out(op);
    ops.push_back(op);
  }
  s.stop();
  std::string copy = s.dir() / "copy";
  ASSERT_EQ(system(("cp -a '" + s.data() + "' '" + copy + "' && rm -rf '" + s.data() + "' && mv '" + copy + "' '" +
                    s.data() + "'")
                       .c_str()),
            0);
  const std::string log = s.data() + "/veq.log";
  std::string text = veqtest::read_file(log);
  ASSERT_EQ(unlink(log.c_str()), 0);
  veqtest::write_file(log, text);
  ASSERT_EQ(s.start().status, 0);
  State st = state_from_service(s);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(st.events[named("k", i)], (std::pair<int64_t, bool>{1, true})) << i;
  }
  EXPECT_EQ(s.log_lines("error").size(), 0u) << s.log();
  expect_truth(s, ops, "restored");
}

// Mixed floods killed at random: after each start, the log and the state still agree.
TEST_F(Faults, KilledAtRandomTheLogAndStateAgree) {
  const char* env = getenv("VEQ_KILL_ROUNDS");
  int rounds = env != nullptr ? atoi(env) : 3;
  Service s;
  use(s);
  std::vector<Op> all;
  std::mt19937 rng(12345);
  for (int round = 0; round < rounds; ++round) {
    constexpr int kClients = 6;
    std::atomic<bool> stop{false};
    std::vector<std::vector<Op>> done(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
      clients.emplace_back([&, c] {
        for (int n = 0; !stop; ++n) {
          char e[16], t[16], prev[16];
          snprintf(e, sizeof e, "e%d%d%05d", round % 10, c, n);
          snprintf(t, sizeof t, "t%d", (c + n) % 4);  // a few tasks, shared by all
          snprintf(prev, sizeof prev, "e%d%d%05d", round % 10, c, n > 2 ? n - 2 : 0);
          Op op = n % 5 == 0   ? signal_op(e)
                  : n % 5 == 1 ? reset_pair_op(t, prev)
                  : n % 5 == 2 ? reset_event_op(prev)
                  : n % 5 == 3 ? reset_task_op(t)
                               : note_op(std::string("n") + e);
          op.code = carry_out(op);
          done[static_cast<size_t>(c)].push_back(op);
        }
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 300));
    ASSERT_EQ(kill(s.pid(), SIGKILL), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
    for (auto& t : clients) t.join();
    for (auto& d : done) all.insert(all.end(), d.begin(), d.end());
    Outcome o = s.start();
    ASSERT_EQ(o.status, 0) << o.err;
    expect_truth(s, all, "round " + std::to_string(round));
  }
}

TEST_F(Faults, RotationKeepsEveryChangeAndACutLogIsReported) {
  Service s;
  use(s);
  const std::string log = s.data() + "/veq.log";
  // Renamed, then SIGHUP: the old file is folded in before the new one begins.
  ASSERT_EQ(VEQSignalEvent("old", 0), 0u);
  ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
  kill(s.pid(), SIGHUP);
  for (int i = 0; i < 500 && !std::filesystem::exists(log); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(VEQSignalEvent("new", 0), 0u);
  kill(s.pid(), SIGKILL);
  for (int i = 0; i < 500 && s.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(s.start().status, 0);
  State st = state_from_service(s);
  EXPECT_EQ(st.events["old"], (std::pair<int64_t, bool>{1, true}));
  EXPECT_EQ(st.events["new"], (std::pair<int64_t, bool>{1, true}));
  EXPECT_EQ(s.log_lines("error").size(), 0u) << s.log();

  // Copied, then cut while the service runs (copytruncate): found at the next start, and said.
  ASSERT_EQ(VEQSignalEvent("before", 0), 0u);
  ASSERT_EQ(s.status().status, 0);  // the store now reaches the end of the log
  ASSERT_EQ(truncate(log.c_str(), 0), 0);
  kill(s.pid(), SIGKILL);
  for (int i = 0; i < 500 && s.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Outcome o = s.start();
  ASSERT_EQ(o.status, 0);
  EXPECT_NE(o.err.find("is shorter"), std::string::npos) << o.err;
  std::vector<std::string> errors = s.log_lines("error");
  ASSERT_EQ(errors.size(), 1u) << s.log();
  EXPECT_NE(errors[0].find("copytruncate"), std::string::npos);
  EXPECT_EQ(state_from_service(s).events["before"], (std::pair<int64_t, bool>{1, true}));
}

TEST_F(Faults, TooManyClientsGetAClearCode) {
  Service s({}, 100);  // 100 descriptors: room for 18 connections, 9 of one user being read
  use(s);
  std::vector<int> held;
  for (int i = 0; i < 80; ++i) held.push_back(veqtest::connect_unix(s.socket()));
  for (int fd : held) ASSERT_GE(fd, 0);
  // Past its share, each is answered -74 at once and closed; the rest wait for their request.
  size_t refused = 0;
  std::vector<bool> seen(held.size());
  ASSERT_TRUE(veqtest::eventually([&] {
    for (size_t i = 0; i < held.size(); ++i) {
      pollfd p = {held[i], POLLIN, 0};
      uint8_t reply[veq::wire::kReplySize];
      uint32_t code = 0;
      if (seen[i] || poll(&p, 1, 0) != 1) continue;
      seen[i] = true;
      if (recv(held[i], reply, sizeof reply, MSG_WAITALL) == sizeof reply && veq::wire::decode_reply(reply, &code) &&
          static_cast<int32_t>(code) == -74)
        ++refused;
    }
    return refused >= held.size() - 18;
  }));
  // Its requests that come whole are served all the same: one sent while the service is
  // stopped is there whole when it is accepted.
  ASSERT_EQ(kill(s.pid(), SIGSTOP), 0);
  int crowded = veqtest::connect_unix(s.socket());
  veq::wire::Request req;
  req.op = veq::wire::kSignal;
  strcpy(req.first, "crowded");
  uint8_t frame[veq::wire::kRequestSize];
  veq::wire::encode_request(req, frame);
  bool sent = crowded >= 0 && send(crowded, frame, sizeof frame, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof frame);
  ASSERT_EQ(kill(s.pid(), SIGCONT), 0);
  ASSERT_TRUE(sent);
  uint8_t reply[veq::wire::kReplySize];
  uint32_t code = 1;
  EXPECT_EQ(recv(crowded, reply, sizeof reply, MSG_WAITALL), static_cast<ssize_t>(sizeof reply));
  EXPECT_TRUE(veq::wire::decode_reply(reply, &code));
  EXPECT_EQ(code, 0u);
  close(crowded);
  for (int fd : held) close(fd);
  bool served = false;
  for (int i = 0; i < 200 && !served; ++i) {
    served = s.tool("VEQPOST", {"room"}).status == 0;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(served);
}

// One user's connections that send nothing never keep another user out: a user may hold at
// most half the connections being read at once; past that its new ones that bring no
// request are refused -74 (and said in the log), while requests that come whole with their
// connection, its own and others', are still served. Before, every other user got -74 until
// the silent ones were cut at their deadline, which their user could renew.
TEST_F(Faults, OneUsersSilentConnectionsKeepNoOtherUserOut) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  veqtest::Staged staged;
  if (!staged.reachable_by(65534)) GTEST_SKIP() << "nobody cannot reach the temporary directory";
  for (const char* loops : {"1", "4"}) {
    SCOPED_TRACE(std::string("--loops ") + loops);
    // nobody (65534) is in group nogroup; 100 descriptors: room for 18 connections.
    Service s({"--group", "nogroup", "--loops", loops}, 100);
    use(s);
    ASSERT_EQ(chmod(s.dir().path().c_str(), 0711), 0);
    std::vector<int> held;
    for (int i = 0; i < 80; ++i) held.push_back(veqtest::connect_unix(s.socket()));
    for (int fd : held) ASSERT_GE(fd, 0);
    // The user's own request is served when it comes whole with its connection; one that the
    // service accepts before its bytes arrive (a busy machine) finds the user's share full
    // and is answered -74, as documented: tried again, it comes whole.
    std::string own;
    for (int i = 0; i < 50 && (own = s.tool("VEQPOST", {"own"}).out) != "VEQSignalEvent RC: 0\n"; ++i)
      EXPECT_EQ(own, "VEQSignalEvent RC: -74\n");
    EXPECT_EQ(own, "VEQSignalEvent RC: 0\n");
    Outcome other =
        veqtest::run({staged.tool("VEQPOST"), "shared"},
                     {{"VEQ_SOCKET", s.socket()}, {"LD_LIBRARY_PATH", std::nullopt}}, 30000, veqtest::Identity{65534});
    EXPECT_EQ(other.out, "VEQSignalEvent RC: 0\n");
    std::vector<std::string> refused = s.log_lines("refused");
    EXPECT_TRUE(std::any_of(refused.begin(), refused.end(), [](const std::string& l) {
      return l.find("too many connections of uid 0 send their request slowly or not at all") != std::string::npos;
    })) << s.log();
    for (int fd : held) close(fd);
  }
}

}  // namespace
