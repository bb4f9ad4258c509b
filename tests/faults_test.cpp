// The service under load, killed mid-flood, on a full disk and with too many clients.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "VEQDLL.h"
#include "support/service.h"
#include "support/sockets.h"

using veqtest::Outcome;
using veqtest::Service;

namespace {

int32_t s32(APIRET rc) { return static_cast<int32_t>(rc); }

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
    for (const auto& e : list)
      EXPECT_NE(status.find("  \"" + e + "\" posted, 1 post"), std::string::npos) << e;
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
      while (f.write(block.data(), static_cast<std::streamsize>(block.size()))) {}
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
      std::string name = "during" + std::to_string(n);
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
      EXPECT_NE(log.find("event=\"" + e + "\"\n"), std::string::npos) << e;
    }
    for (const auto& e : not_posted) {
      EXPECT_EQ(status.find("\"" + e + "\""), std::string::npos) << e;
      EXPECT_EQ(log.find("event=\"" + e + "\"\n"), std::string::npos) << e;
    }
  }
}

TEST_F(Faults, TooManyClientsGetAClearCode) {
  Service s({}, 100);  // 100 descriptors: room for 36 connections
  use(s);
  std::vector<int> held;
  for (int i = 0; i < 80; ++i) held.push_back(veqtest::connect_unix(s.socket()));
  for (int fd : held) ASSERT_GE(fd, 0);

  auto t0 = std::chrono::steady_clock::now();
  Outcome o = s.tool("VEQPOST", {"crowded"});
  EXPECT_EQ(o.out, "VEQSignalEvent RC: -74\n");
  EXPECT_EQ(o.status, 182);
  o = s.tool("VEQCLEAR", {"E", "crowded"});
  EXPECT_EQ(o.out, "Unexpected Error.\nVEQReset RC: -74\n");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));

  for (int fd : held) close(fd);
  bool served = false;
  for (int i = 0; i < 200 && !served; ++i) {
    served = s.tool("VEQPOST", {"room"}).status == 0;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(served);
}

}  // namespace
