// veqd --cluster against real etcd: three members on loopback ports, each in a temporary
// directory and stopped by pid, and two veqd as two hosts, each on a different member.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/etcd_members.h"
#include "support/process.h"
#include "support/service.h"

using nlohmann::json;
using veqtest::free_port;
using veqtest::kEtcd;
using veqtest::kEtcdctl;
using veqtest::Members;
using veqtest::Outcome;
using veqtest::Service;
using veqtest::TempDir;
using namespace std::chrono_literals;

namespace {

const char kDigits64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string hex(const std::string& s) {
  static const char d[] = "0123456789abcdef";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    out += d[c >> 4], out += d[c & 15];
  }
  return out;
}

// What etcd's JSON gives a value as.
std::string unbase64(const std::string& in) {
  std::string out;
  int bits = 0, acc = 0;
  for (char ch : in) {
    const char* at = strchr(kDigits64, ch);
    if (ch == '=' || at == nullptr || ch == 0) break;
    acc = acc << 6 | static_cast<int>(at - kDigits64);
    if ((bits += 6) >= 8) out += static_cast<char>(acc >> (bits -= 8) & 0xff);
  }
  return out;
}

// A file only its owner may read, as a password's must be.
void write_private(const std::string& path, const std::string& text) {
  veqtest::write_file(path, text);
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
}

// The revision an entry ends with (" rev=N"), or 0.
int64_t rev_of(const std::string& entry) {
  size_t at = entry.rfind(" rev=");
  if (at == std::string::npos || entry.find_first_not_of("0123456789", at + 5) != std::string::npos) return 0;
  return std::stoll(entry.substr(at + 5));
}

// A tool's answer: its exit status as the code it stands for (VEQWAIT's -75 exits 181).
// Until the service on s holds n waiters, as its status tells.
bool await_waiting(const Service& s, size_t n) {
  for (int i = 0; i < 200; ++i) {
    Outcome st = s.tool("veqd", {"--status", "--json", "--socket", s.socket(), "--data", s.data()});
    json j = json::parse(st.out, nullptr, false);
    if (!j.is_discarded() && j.contains("waiters") && j["waiters"].size() >= n) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

int code_of(const Outcome& o) {
  return o.status > 127 ? o.status - 256 : o.status;
}

// Posts event on s until one is answered 0, for a minute at most (the cluster coming back:
// each try may take the service's own 8 seconds), and returns the last answer.
Outcome post_until_taken(const Service& s, const std::string& event) {
  auto until = std::chrono::steady_clock::now() + 60s;
  Outcome o;
  while ((o = s.tool("VEQPOST", {event})).status != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(250ms);
  return o;
}

class Cluster : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (access(kEtcd, X_OK) != 0 || access(kEtcdctl, X_OK) != 0) return;
    members_ = new Members;
    if (!members_->ready()) {
      delete members_;
      members_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete members_;
    members_ = nullptr;
  }
  void SetUp() override {
    if (access(kEtcd, X_OK) != 0) GTEST_SKIP() << "etcd is not installed (Debian: etcd-server, etcd-client)";
    ASSERT_NE(members_, nullptr) << "the etcd members did not come up";
    prefix_ = std::string("t").append(std::to_string(getpid())).append("-").append(std::to_string(next_++));
    // Each host on its own member first; the others for when it fails.
    a_ = std::make_unique<Service>(host(0));
    b_ = std::make_unique<Service>(host(1));
  }
  std::vector<std::string> host(size_t first) {
    std::string urls = members_->url(first);
    for (size_t i = 0; i < 3; ++i)
      if (i != first) urls.append(",").append(members_->url(i));
    return {"--cluster", urls, "--cluster-prefix", prefix_};
  }
  static Outcome post(const Service& s, const std::string& event) { return s.tool("VEQPOST", {event}); }
  static std::future<Outcome> wait(const Service& s, const std::string& task, const std::string& event, int seconds) {
    return std::async(std::launch::async, [&s, task, event, seconds] {
      return s.tool("VEQWAIT", {task, event, std::to_string(seconds)});
    });
  }
  // Until n waiters' keys are in the cluster, whose order is the order of the line.
  bool await_waiters(int64_t n) {
    for (int i = 0; i < 200; ++i) {
      Outcome o = members_->ctl({"get", prefix_ + "/w/", "--prefix", "--keys-only"});
      std::istringstream keys(o.out);
      int64_t count = 0;
      for (std::string k; std::getline(keys, k);) count += !k.empty();
      if (o.status == 0 && count >= n) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Every write of key under this test's prefix, from etcd's history: its revision and value.
  std::vector<std::pair<int64_t, std::string>> writes(const std::string& rest) {
    std::vector<std::pair<int64_t, std::string>> out;
    auto at = [&](const std::string& rev, int64_t* mod, int64_t* version) {
      std::vector<std::string> args = {"get", prefix_ + "/" + rest, "-w", "json"};
      if (!rev.empty()) args.push_back("--rev=" + rev);
      json k = json::parse(members_->ctl(args).out, nullptr, false);
      if (!k.contains("kvs")) return false;
      *mod = k["kvs"][0]["mod_revision"];
      *version = k["kvs"][0]["version"];
      std::string value = k["kvs"][0].value("value", "");
      out.emplace_back(*mod, unbase64(value));
      return true;
    };
    int64_t mod = 0, version = 0;
    // Back through the versions: each older one is the key as it was before a revision.
    for (bool more = at("", &mod, &version); more && version > 1 && mod > 1;)
      more = at(std::to_string(mod - 1), &mod, &version);
    std::reverse(out.begin(), out.end());
    return out;
  }
  // The revisions of every write of key.
  std::vector<int64_t> history(const std::string& rest) {
    std::vector<int64_t> revs;
    for (const auto& [rev, value] : writes(rest)) revs.push_back(rev);
    return revs;
  }
  // The revisions at which task took event, from the history of its last consume: one made
  // by a hand names the hand's revision, after its consumer's.
  std::vector<int64_t> taken_at(const std::string& task, const std::string& event) {
    std::vector<int64_t> revs;
    for (const auto& [rev, value] : writes("c/" + hex(task) + "/" + hex(event))) {
      std::istringstream words(value);
      std::string ms, pid, uid, host;
      int64_t hand = 0;
      words >> ms >> pid >> uid >> host >> hand;
      revs.push_back(hand > 0 ? hand : rev);
    }
    return revs;
  }

  // Ends a host's lease under it, as the cluster would once it stopped hearing from it.
  void revoke_lease(const Service& s) {
    json st = json::parse(s.tool("veqd", {"--status", "--json", "--socket", s.socket(), "--data", s.data()}).out);
    std::ostringstream lease;
    lease << std::hex << std::stoull(st["cluster"]["lease"].get<std::string>());
    ASSERT_EQ(members_->ctl({"lease", "revoke", lease.str()}).status, 0);
  }

  // What a host's status says of task's deliveries by holds (null: none).
  static json deliveries_on(const Service& s, const std::string& task) {
    json st = json::parse(s.tool("veqd", {"--status", "--json", "--socket", s.socket(), "--data", s.data()}).out);
    json out;
    for (const json& t : st["tasks"])
      if (t["name"] == task && t.contains("deliveries")) out = t["deliveries"];
    return out;
  }

  static std::vector<std::string> lines(const Service& s, const std::string& kind, const std::string& has) {
    std::vector<std::string> out;
    for (const std::string& l : s.log_lines(kind))
      if (l.find(has) != std::string::npos) out.push_back(l);
    return out;
  }

  static Members* members_;
  static int next_;
  std::string prefix_;
  std::unique_ptr<Service> a_, b_;
};

Members* Cluster::members_ = nullptr;
int Cluster::next_ = 0;

TEST_F(Cluster, APostOnOneHostWakesAWaitOnAnotherAndEachLogCarriesTheRevision) {
  auto w = wait(*b_, "job", "ready", 10);
  ASSERT_TRUE(await_waiters(1));
  Outcome p = post(*a_, "ready");
  EXPECT_EQ(p.out, "VEQSignalEvent RC: 0\n");
  EXPECT_EQ(p.status, 0);
  Outcome o = w.get();
  EXPECT_EQ(o.out, "VEQWait RC: 0\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.status, 0);

  // One commit for the wake: the post handed itself to the waiter in its own transaction,
  // and the waiter's host logs its consume at the post's revision.
  std::vector<std::string> signals = lines(*a_, "signal", "event=\"ready\"");
  std::vector<std::string> resets = lines(*b_, "reset", "via=wait");
  ASSERT_EQ(signals.size(), 1u);
  ASSERT_EQ(resets.size(), 1u);
  int64_t posted = rev_of(signals[0]), taken = rev_of(resets[0]);
  ASSERT_GT(posted, 0) << signals[0];
  EXPECT_EQ(taken, posted) << resets[0];
  EXPECT_EQ(history("e/" + hex("ready")), std::vector<int64_t>{posted});
  // Confirmed by the waiting host off the answer's path: the hand goes, the consume stays.
  for (int i = 0; i < 100 && !members_->ctl({"get", prefix_ + "/h/", "--prefix", "--keys-only"}).out.empty(); ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(members_->ctl({"get", prefix_ + "/h/", "--prefix", "--keys-only"}).out, "");
  EXPECT_EQ(taken_at("job", "ready"), std::vector<int64_t>{posted});

  // Taken: neither host finds it pending any more; a status on either reads the cluster.
  EXPECT_EQ(code_of(a_->tool("VEQWAIT", {"job", "ready", "0"})), -75);
  Outcome st = b_->tool("veqd", {"--status", "--json", "--socket", b_->socket(), "--data", b_->data()});
  json s = json::parse(st.out);
  ASSERT_EQ(s["events"].size(), 1u);
  EXPECT_EQ(s["events"][0]["name"], "ready");
  EXPECT_EQ(s["events"][0]["posts"], 1);
  // Who posted, from which host, and who consumed: the same on every host.
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  for (const Service* h : {a_.get(), b_.get()}) {
    json v = json::parse(h->tool("veqd", {"--status", "--json", "--socket", h->socket(), "--data", h->data()}).out);
    EXPECT_EQ(v["events"][0]["seq"], posted);
    EXPECT_EQ(v["events"][0]["last_host"], host);
    EXPECT_EQ(v["events"][0]["last_uid"], geteuid());
    EXPECT_GT(v["events"][0]["last_pid"].get<int64_t>(), 0);
    ASSERT_EQ(v["tasks"].size(), 1u) << v;
    ASSERT_EQ(v["tasks"][0]["consumed"].size(), 1u) << v;
    const json& c = v["tasks"][0]["consumed"][0];
    EXPECT_EQ(c["event"], "ready");
    EXPECT_EQ(c["seq"], taken);
    EXPECT_EQ(c["host"], host);
    EXPECT_EQ(c["uid"], geteuid());
  }
}

// Each host decides by its own access rules what its members may ask of it; what a host
// let in is everyone's once it is in the cluster.
TEST_F(Cluster, EachHostEnforcesItsOwnAccessRules) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients as other users";
  veqtest::Staged staged;
  if (!staged.reachable_by(65534)) GTEST_SKIP() << "nobody cannot reach the temporary directory";
  veqtest::TempDir rules;
  ASSERT_EQ(chmod(rules.path().c_str(), 0755), 0);
  veqtest::write_file(rules / "access", "allow * post events=open\n");
  ASSERT_EQ(chmod((rules / "access").c_str(), 0644), 0);
  std::vector<std::string> args = host(2);
  for (std::string a : {std::string("--group"), std::string("nogroup"), std::string("--access"), rules / "access"})
    args.push_back(a);
  Service c(args);
  ASSERT_EQ(chmod(c.dir().path().c_str(), 0711), 0);
  auto member = [&](const std::string& event) {
    return veqtest::run({staged.tool("VEQPOST"), event},
                        {{"VEQ_SOCKET", c.socket()}, {"LD_LIBRARY_PATH", std::nullopt}}, 30000,
                        veqtest::Identity{65534})
        .out;
  };
  EXPECT_EQ(member("open"), "VEQSignalEvent RC: 0\n");
  EXPECT_EQ(member("closed"), "VEQSignalEvent RC: -71\n");
  EXPECT_EQ(c.log_lines("refused"),
            std::vector<std::string>{"refused uid=65534 op=signal code=-71 reason=\"no rule of " + rules / "access" +
                                     " allows it\""});
  // The host's own user is not its rules' to decide; the other hosts see what it let in.
  EXPECT_EQ(post(c, "closed").status, 0);
  EXPECT_EQ(a_->tool("VEQWAIT", {"t", "open", "5"}).out, "VEQWait RC: 0\n");
  EXPECT_EQ(a_->tool("VEQWAIT", {"t", "closed", "5"}).out, "VEQWait RC: 0\n");
}

TEST_F(Cluster, WaitersOfOneTaskOnTwoHostsTakeEachPostOnceFirstInLineFirst) {
  auto first = wait(*b_, "job", "go", 10);
  ASSERT_TRUE(await_waiters(1));
  auto second = wait(*a_, "job", "go", 10);
  ASSERT_TRUE(await_waiters(2));
  ASSERT_EQ(post(*a_, "go").status, 0);
  // The first in line, on the other host, takes it, though the post was made beside the second.
  EXPECT_EQ(first.get().out, "VEQWait RC: 0\n");
  EXPECT_EQ(second.wait_for(1s), std::future_status::timeout);
  ASSERT_EQ(post(*b_, "go").status, 0);
  EXPECT_EQ(second.get().out, "VEQWait RC: 0\n");

  // Many at once: every post taken once, never twice, by four waiters on two hosts.
  std::vector<std::future<Outcome>> waits;
  for (int i = 0; i < 4; ++i) waits.push_back(wait(i % 2 ? *a_ : *b_, "many", "burst", 8));
  ASSERT_TRUE(await_waiters(4));
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(post(i % 2 ? *b_ : *a_, "burst").status, 0);
    std::this_thread::sleep_for(200ms);  // posts pending at once are one: let each be taken
  }
  int woken = 0, timed_out = 0;
  for (auto& w : waits) {
    Outcome o = w.get();
    woken += o.status == 0;
    timed_out += code_of(o) == -75;
  }
  EXPECT_EQ(woken, 3) << a_->log() << b_->log() << members_->ctl({"get", "--prefix", prefix_ + "/", "--keys-only"}).out;
  EXPECT_EQ(timed_out, 1);
  EXPECT_EQ(taken_at("many", "burst").size(), 3u);
}

// Waits on several events across hosts: each takes its place in the line of every event it
// names; one for all of them takes them in one transaction, and lacking one keeps no place.
TEST_F(Cluster, AWaitOnSeveralEventsTakesItsTurnOnEveryHost) {
  auto several = [](const Service& s, std::vector<std::string> args) {
    return std::async(std::launch::async, [&s, args] { return s.tool("VEQWAIT", args); });
  };
  // One for all of them keeps no place in the lines: the host's status tells it waits.
  auto waiting = [](const Service& s) {
    for (int i = 0; i < 200; ++i) {
      Outcome st = s.tool("veqd", {"--status", "--json", "--socket", s.socket(), "--data", s.data()});
      if (json::parse(st.out, nullptr, false)["waiters"].size() == 1) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  auto all = several(*b_, {"--all", "-t", "10", "job", "a", "b"});
  ASSERT_TRUE(waiting(*b_));
  auto plain = wait(*a_, "job", "a", 10);
  ASSERT_TRUE(await_waiters(1));
  ASSERT_EQ(post(*a_, "a").status, 0);
  EXPECT_EQ(plain.get().out, "VEQWait RC: 0\n") << "a without b goes to the next in line";
  ASSERT_EQ(post(*a_, "a").status, 0);
  EXPECT_EQ(all.wait_for(500ms), std::future_status::timeout);
  ASSERT_EQ(post(*a_, "b").status, 0);
  EXPECT_EQ(all.get().out, "event=a\nevent=b\nVEQWait RC: 0\n");
  std::vector<int64_t> a = history("rp/" + hex("job") + "/" + hex("a")),
                       b = history("rp/" + hex("job") + "/" + hex("b"));
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a[1], b[0]) << "taken together, in one transaction";

  auto any = several(*b_, {"-t", "10", "job", "x", "y"});
  ASSERT_TRUE(await_waiters(2));
  ASSERT_EQ(post(*a_, "y").status, 0);
  EXPECT_EQ(any.get().out, "event=y\nVEQWait RC: 0\n");
  EXPECT_EQ(code_of(b_->tool("VEQWAIT", {"-t", "0", "job", "x", "y"})), -75);

  // Two posts at once, each handed to the one waiter on either: it takes one, and gives the
  // other back, pending for the task's next wait.
  auto either = several(*b_, {"-t", "10", "job", "p", "q"});
  ASSERT_TRUE(await_waiters(2));
  auto p = std::async(std::launch::async, [&] { return post(*a_, "p"); });
  auto q = std::async(std::launch::async, [&] { return post(*a_, "q"); });
  ASSERT_EQ(p.get().status, 0);
  ASSERT_EQ(q.get().status, 0);
  Outcome took = either.get();
  ASSERT_TRUE(took.out == "event=p\nVEQWait RC: 0\n" || took.out == "event=q\nVEQWait RC: 0\n") << took.out;
  std::string other = took.out == "event=p\nVEQWait RC: 0\n" ? "q" : "p";
  EXPECT_EQ(b_->tool("VEQWAIT", {"job", other, "5"}).out, "VEQWait RC: 0\n");
  // The hand's consume is confirmed off its waiter's answer: soon, not before the answer.
  EXPECT_TRUE(veqtest::eventually([&] { return taken_at("job", "p").size() + taken_at("job", "q").size() == 2u; }))
      << "each post taken once";
}

// A post held on one host for a command: no host's wait of the task takes it while the
// command runs; consumed once when it succeeds; pending again on every host, with one more
// delivery, when it fails, its VEQWAIT is killed, its host's veqd is killed (once that
// host's lease ends), or its host's lease ends while the command runs.
TEST_F(Cluster, AHeldPostIsConsumedOnlyWhenItsCommandSucceedsOnAnyHost) {
  enum Fault { kNone, kToolKilled, kServiceKilled, kLeaseLost };
  struct Case {
    const char* name;
    std::string script;  // run by sh once the test says go
    Fault fault;
    int status;  // of VEQWAIT; -1: killed
    std::string out;
    bool pending;        // after, on the other host
    int64_t deliveries;  // counted after, on either host
    const char* logged;  // a line of the holding host's log has it
  };
  const std::string post_on_a = "VEQ_SOCKET=" + a_->socket() + " " + std::string(VEQ_BIN_DIR) + "/VEQPOST E >/dev/null";
  const Case cases[] = {
      {"success", "exit 0", kNone, 0, "VEQWait RC: 0\n", false, 0, "via=hold through="},
      {"failure", "exit 3", kNone, 3, "Command Failed.\nVEQWait RC: 3\n", true, 1, "deliveries=1 why=asked"},
      {"signal", "kill -TERM $$", kNone, 143, "Command Failed.\nVEQWait RC: 143\n", true, 1, "why=asked"},
      {"posted on another host while it ran", post_on_a, kNone, 0, "VEQWait RC: 0\n", true, 0, "via=hold"},
      {"tool killed", "sleep 30", kToolKilled, -1, "", true, 1, "why=closed"},
      {"host's veqd killed", "exit 0", kServiceKilled, 201, "Error Transacting with VEQ.\nVEQWait RC: -55\n", true, 1,
       "hold "},
      // The post was pending for every host once the lease ended: the keeper is told at once,
      // and ends its job.
      {"host's lease lost", "exit 0", kLeaseLost, 184, "Hold Lost.\nVEQWait RC: -72\n", true, 1, "why=lost"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string task = "t" + std::to_string(n++), pids = b_->dir() / (task + ".pids"), go = b_->dir() / (task + ".go");
    ASSERT_EQ(post(*a_, "E").status, 0);
    size_t logged = b_->log().size();
    std::string script = "echo $$ $PPID > " + pids + ".new && mv " + pids + ".new " + pids + "; while [ ! -e " + go +
                         " ]; do sleep 0.01; done; " + c.script;
    veqtest::Running tool({std::string(VEQ_BIN_DIR) + "/VEQWAIT", "-t", "10", task, "E", "--", "sh", "-c", script},
                          {{"VEQ_SOCKET", b_->socket()}, {"LD_LIBRARY_PATH", std::nullopt}});
    for (int i = 0; i < 1000 && !std::filesystem::exists(pids); ++i) std::this_thread::sleep_for(10ms);
    pid_t sh = 0, waiter = 0;
    std::istringstream(veqtest::read_file(pids)) >> sh >> waiter;
    ASSERT_GT(waiter, 0) << c.name;
    // Held: no other host's wait of the task takes it; another task's does.
    EXPECT_EQ(code_of(a_->tool("VEQWAIT", {task, "E", "0"})), -75) << c.name;
    EXPECT_EQ(code_of(a_->tool("VEQWAIT", {"other" + task, "E", "0"})), 0) << c.name;
    if (c.fault == kToolKilled) {
      ASSERT_EQ(kill(waiter, SIGKILL), 0);
      kill(sh, SIGKILL);
    } else if (c.fault == kServiceKilled) {
      ASSERT_EQ(kill(b_->pid(), SIGKILL), 0);
      for (int i = 0; i < 500 && b_->running(); ++i) std::this_thread::sleep_for(10ms);
    } else if (c.fault == kLeaseLost) {
      revoke_lease(*b_);
      for (int i = 0; i < 300 && code_of(a_->tool("VEQWAIT", {"--peek", "-t", "0", task, "E"})) != 0; ++i)
        std::this_thread::sleep_for(10ms);
    }
    write_private(go, "");
    veqtest::Outcome o = tool.wait(30000);
    EXPECT_EQ(o.status, c.status) << c.name << "\n" << b_->log();
    if (c.status >= 0) {
      EXPECT_EQ(o.out, c.out) << c.name;
    }
    EXPECT_EQ(o.err, "") << c.name;
    // A hold let go is pending for the other host once the cluster tells it (a killed host's
    // once its lease ends).
    int peek = -75;
    for (int i = 0;
         i < 300 && c.pending && (peek = code_of(a_->tool("VEQWAIT", {"--peek", "-t", "0", task, "E"}))) != 0; ++i)
      std::this_thread::sleep_for(50ms);
    if (!c.pending) peek = code_of(a_->tool("VEQWAIT", {"--peek", "-t", "0", task, "E"}));
    EXPECT_EQ(peek, c.pending ? 0 : -75) << c.name << "\n" << b_->log();
    if (c.fault == kServiceKilled) {
      ASSERT_EQ(b_->start(host(1)).status, 0);
    }
    json counted = c.deliveries == 0
                       ? json()
                       : json::parse(R"([{"event": "E", "deliveries": )" + std::to_string(c.deliveries) + "}]");
    EXPECT_EQ(deliveries_on(*a_, task), counted) << c.name;
    EXPECT_EQ(deliveries_on(*b_, task), counted) << c.name;
    EXPECT_NE(b_->log().find(c.logged, logged), std::string::npos) << c.name << "\n" << b_->log();
    // The next hold, on the other host, counts on and consumes what is pending.
    if (!c.pending) {
      ASSERT_EQ(post(*a_, "E").status, 0);
    }
    EXPECT_EQ(a_->tool("VEQWAIT", {"-t", "5", task, "E", "--", "true"}).out, "VEQWait RC: 0\n") << c.name;
    EXPECT_EQ(deliveries_on(*a_, task), json()) << c.name;
  }
  // Nothing left held, and each success consumed its post once, in etcd's history.
  EXPECT_EQ(members_->ctl({"get", prefix_ + "/h/", "--prefix", "--keys-only"}).out, "");

  // A failed run's retry delay on one host keeps the post from the task on every host, until
  // a reset of the pair.
  ASSERT_EQ(post(*a_, "R").status, 0);
  EXPECT_EQ(b_->tool("VEQWAIT", {"--retry-delay", "600", "-t", "5", "late", "R", "--", "false"}).status, 1);
  for (Service* s : {a_.get(), b_.get()})
    EXPECT_EQ(code_of(s->tool("VEQWAIT", {"--peek", "-t", "0", "late", "R"})), -75) << s->socket();
  EXPECT_NE(a_->tool("veqd", {"--status", "--socket", a_->socket(), "--data", a_->data()}).out.find("(retry after "),
            std::string::npos);
  ASSERT_EQ(a_->tool("VEQCLEAR", {"B", "late", "R"}).status, 0);
  ASSERT_EQ(post(*a_, "R").status, 0);
  EXPECT_EQ(code_of(b_->tool("VEQWAIT", {"-t", "5", "late", "R"})), 0);
  EXPECT_EQ(history("rh/" + hex("t0") + "/" + hex("E")).size(), 2u);

  // With all of several, across hosts: held together, consumed together in one transaction.
  ASSERT_EQ(post(*a_, "x").status, 0);
  ASSERT_EQ(post(*b_, "y").status, 0);
  EXPECT_EQ(b_->tool("VEQWAIT", {"--all", "-t", "5", "job", "x", "y", "--", "true"}).out,
            "event=x\nevent=y\nVEQWait RC: 0\n");
  std::vector<int64_t> x = history("rh/" + hex("job") + "/" + hex("x")),
                       y = history("rh/" + hex("job") + "/" + hex("y"));
  ASSERT_EQ(x.size(), 1u);
  EXPECT_EQ(x, y);
  EXPECT_EQ(code_of(a_->tool("VEQWAIT", {"-t", "0", "job", "x", "y"})), -75);
}

TEST_F(Cluster, ALeaderKilledMidFloodLosesNoAcknowledgedPostAndWakesNoOneTwice) {
  // Long waiters for a final post, a consumer that takes the flood's posts one by one,
  // and four posters on a host whose first member is the leader; the leader is killed in
  // the middle and started again.
  int leader = members_->leader();
  ASSERT_GE(leader, 0);
  a_->stop();
  ASSERT_EQ(a_->start(host(static_cast<size_t>(leader))).status, 0);
  std::vector<std::future<Outcome>> finals;
  for (size_t i = 0; i < 3; ++i) finals.push_back(wait(*b_, "final" + std::to_string(i), "end", 60));
  std::atomic<bool> flooding{true};
  std::atomic<int> consumed{0}, consume_unknown{0};
  std::thread consumer([&] {
    while (flooding) {
      int c = code_of(b_->tool("VEQWAIT", {"eater", "flood", "2"}));
      consumed += c == 0;
      consume_unknown += c == -55;
    }
  });
  std::atomic<int> ok{0}, unknown{0}, refused{0}, other{0};
  std::atomic<bool> posting{true};
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t)
    posters.emplace_back([&] {
      while (posting) {
        int c = code_of(post(*a_, "flood"));
        (c == 0 ? ok : c == -55 ? unknown : c == -72 ? refused : other)++;
      }
    });
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(members_->leader(), leader);
  members_->kill_member(static_cast<size_t>(leader), SIGKILL);
  std::this_thread::sleep_for(1500ms);
  members_->restart(static_cast<size_t>(leader));
  std::this_thread::sleep_for(1000ms);
  posting = false;
  for (auto& p : posters) p.join();
  flooding = false;
  consumer.join();
  ASSERT_TRUE(members_->ready());
  EXPECT_EQ(other, 0);
  // The cluster rode through the election, and so does every request.
  EXPECT_EQ(unknown, 0);
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(consume_unknown, 0);

  // Every post answered 0 is in the key's history, at the revision its host logged.
  std::vector<int64_t> posts = history("e/" + hex("flood"));
  std::set<int64_t> in_history(posts.begin(), posts.end());
  std::vector<std::string> logged = lines(*a_, "signal", "event=\"flood\"");
  int numbered = 0, unnumbered = 0;
  for (const std::string& l : logged) {
    size_t at = l.rfind(" rev=");
    ASSERT_NE(at, std::string::npos) << l;
    std::string rev = l.substr(at + 5);
    if (rev == "unknown") {
      ++unnumbered;
      continue;
    }
    ++numbered;
    EXPECT_EQ(in_history.count(std::stoll(rev)), 1u) << l;
  }
  EXPECT_EQ(numbered, ok.load());
  EXPECT_EQ(unnumbered, unknown.load());  // every -55 is logged as such
  // Posts of one event that one host makes in one turn are one write: history may hold fewer.
  EXPECT_LE(posts.size(), static_cast<size_t>(ok + unknown));

  // Taken once each: between two consumes of the task there is a post of its own.
  std::vector<int64_t> takes = taken_at("eater", "flood");
  EXPECT_GE(static_cast<int>(takes.size()), consumed.load());
  EXPECT_EQ(std::set<int64_t>(takes.begin(), takes.end()).size(), takes.size()) << "no post taken twice";
  int64_t prev = 0;
  for (int64_t take : takes) {
    bool between = false;
    for (int64_t p : posts) between = between || (p > prev && p <= take);
    EXPECT_TRUE(between) << "a consume at " << take << " took no post after " << prev;
    prev = take;
  }

  // The cluster whole again, one final post wakes every long waiter.
  Outcome end = post_until_taken(*a_, "end");
  EXPECT_EQ(end.status, 0) << end.out;
  for (auto& f : finals)
    EXPECT_EQ(f.get().out, "VEQWait RC: 0\n") << members_->ctl({"get", "--prefix", prefix_ + "/"}).out;
  RecordProperty("acknowledged", ok.load());
  RecordProperty("unknown", unknown.load());
  RecordProperty("refused", refused.load());
  printf("flood: %d acknowledged, %d unknown (-55), %d refused (-72); %d consumed, %d consumes unknown\n", ok.load(),
         unknown.load(), refused.load(), consumed.load(), consume_unknown.load());
}

// A host's figures name its members, which answer and which leads, its prefix and lease,
// and the revision it reached, in the format monitoring systems read.
TEST_F(Cluster, AHostsMetricsNameItsMembersAndTheLeader) {
  EXPECT_EQ(post(*a_, "seen").status, 0);
  Outcome m;
  std::map<std::string, std::string> got;
  int up = 0, leaders = 0;
  // Each member has half a second to say what it is: a loaded machine may need another go.
  for (int attempt = 0; attempt < 5 && (up != 3 || leaders != 1); ++attempt) {
    m = a_->tool("veqd", {"--metrics", "--socket", a_->socket()});
    ASSERT_EQ(m.status, 0) << m.err;
    got.clear();
    up = leaders = 0;
    std::istringstream in(m.out);
    for (std::string l; std::getline(in, l);) {
      if (l[0] == '#') continue;
      std::string name = l.substr(0, l.rfind(' ')), value = l.substr(l.rfind(' ') + 1);
      got[name] = value;
      up += name.starts_with("veq_cluster_member_up{") && value == "1";
      leaders += name.starts_with("veq_cluster_member_leader{") && value == "1";
    }
  }
  EXPECT_EQ(up, 3) << m.out;
  EXPECT_EQ(leaders, 1) << m.out;
  EXPECT_EQ(got["veq_cluster_members_answering"], "3");
  EXPECT_EQ(got["veq_cluster_reachable"], "1");
  EXPECT_GE(std::stoll(got["veq_cluster_revision"]), history("e/" + hex("seen")).at(0));
  EXPECT_EQ(got["veq_events"], "1");
  bool info = false;
  for (const auto& [name, value] : got) info = info || name.find("prefix=\"" + prefix_ + "\"") != std::string::npos;
  EXPECT_TRUE(info) << m.out;
  if (std::optional<Outcome> checked = veqtest::promtool_check(m.out)) {
    EXPECT_EQ(checked->status, 0) << checked->err;
  }
}

#if defined(__SANITIZE_THREAD__)
#define VEQ_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VEQ_UNDER_TSAN 1
#endif
#endif
#ifndef VEQ_UNDER_TSAN
#define VEQ_UNDER_TSAN 0
#endif

// Hosts killed after their changes committed and before they logged them (the log's write
// never made) find them at their next start, from their request keys, and log them: the
// poster says which changes its log lacks, the waiters' host logs each consume.
TEST_F(Cluster, HostsKilledBeforeTheyLogTheirChangesLogThemAtTheirNextStart) {
#if VEQ_UNDER_TSAN
  GTEST_SKIP() << "under ThreadSanitizer the poster dies before its post reaches the cluster (not yet understood); "
                  "the plain and AddressSanitizer builds run this";
#endif
  std::string arm = a_->dir() / "arm";
  // Each dies at the write of its entries of the changes, and at no other.
  auto faults = [&](const char* entries) -> veqtest::EnvChanges {
    return {{"LD_PRELOAD", VEQ_FAULT_SHIM},
            {"VEQ_FAULTS", "write:/veq.log:0:-1:die"},
            {"VEQ_FAULT_ARM", arm},
            {"VEQ_FAULT_TEXT", entries},
            {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
  };
  const veqtest::EnvChanges none = {{"LD_PRELOAD", std::nullopt},
                                    {"VEQ_FAULTS", std::nullopt},
                                    {"VEQ_FAULT_ARM", std::nullopt},
                                    {"VEQ_FAULT_TEXT", std::nullopt}};
  for (auto [s, first, entries] : {std::tuple{a_.get(), 0, " signal "}, std::tuple{b_.get(), 1, " via=wait "}}) {
    s->stop();
    s->start_with(faults(entries));
    ASSERT_EQ(s->start(host(static_cast<size_t>(first))).status, 0);
  }
  // The poster's own waiters consume in its post's transaction; the other host's are
  // handed the post in it.
  const std::vector<std::string> here = {"t0", "t1"}, there = {"t2", "t3"};
  std::vector<std::future<Outcome>> waits;
  for (const std::string& t : here) waits.push_back(wait(*a_, t, "go", 30));
  for (const std::string& t : there) waits.push_back(wait(*b_, t, "go", 30));
  ASSERT_TRUE(await_waiters(4));
  veqtest::write_file(arm, "");
  EXPECT_NE(post(*a_, "go").status, 0);                  // its host died before it answered
  for (auto& w : waits) EXPECT_NE(code_of(w.get()), 0);  // and so did theirs
  for (Service* s : {a_.get(), b_.get()}) {
    for (int i = 0; i < 200 && s->running(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(s->running()) << (s == a_.get() ? "a" : "b") << "\n" << s->log();
  }
  EXPECT_TRUE(lines(*a_, "signal", "event=\"go\"").empty()) << a_->log();
  EXPECT_TRUE(lines(*a_, "reset", "via=wait").empty()) << a_->log();
  EXPECT_TRUE(lines(*b_, "reset", "via=wait").empty()) << b_->log();
  std::vector<int64_t> posted = history("e/" + hex("go"));
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(members_->ctl({"get", prefix_ + "/h/", "--prefix", "--keys-only"}).out.empty(), false);

  for (auto [s, first] : {std::pair{a_.get(), 0}, std::pair{b_.get(), 1}}) {
    ASSERT_FALSE(s->running());
    s->start_with(none);
    ASSERT_EQ(s->start(host(static_cast<size_t>(first))).status, 0);
  }
  std::vector<std::string> said = lines(*a_, "cluster", "found at start: changes made at ");
  ASSERT_EQ(said.size(), 1u) << a_->log();
  EXPECT_NE(said[0].find(" committed at revision " + std::to_string(posted[0]) + " "), std::string::npos) << said[0];
  // The post itself is logged now, with its revision, and named.
  EXPECT_NE(said[0].find("(post \\\"go\\\")"), std::string::npos) << said[0];
  std::vector<std::string> post_entries = lines(*a_, "signal", "event=\"go\"");
  ASSERT_EQ(post_entries.size(), 1u) << a_->log();
  EXPECT_TRUE(post_entries[0].ends_with(" rev=" + std::to_string(posted[0]))) << post_entries[0];
  // Each consume that etcd's history holds is logged once, with its revision.
  std::vector<std::string> found = lines(*a_, "cluster", "found at start: the consume of task");
  std::vector<std::string> resets = lines(*a_, "reset", "via=wait");
  EXPECT_EQ(found.size(), here.size()) << a_->log();
  ASSERT_EQ(resets.size(), here.size()) << a_->log();
  for (const std::string& t : here) {
    std::vector<int64_t> taken = taken_at(t, "go");
    ASSERT_EQ(taken, posted) << t;
    std::string entry = "by=task+event task=\"" + t + "\" event=\"go\" via=wait rev=" + std::to_string(taken[0]);
    EXPECT_EQ(std::count_if(resets.begin(), resets.end(), [&](const std::string& r) { return r.ends_with(entry); }), 1)
        << entry << "\n"
        << a_->log();
  }
  // A hand whose waiter was never answered goes back at the start: pending again.
  std::vector<std::string> given = lines(*b_, "cluster", "whose waiter was not answered: given back");
  EXPECT_EQ(given.size(), there.size()) << b_->log();
  for (const std::string& t : there) {
    // (Behind the last run's waiter, until its lease ends.)
    EXPECT_EQ(b_->tool("VEQWAIT", {t, "go", "20"}).out, "VEQWait RC: 0\n") << t;
    EXPECT_EQ(taken_at(t, "go").size(), 1u) << t;
  }
  // The request keys are deleted once logged, the hands once given back; a start after a
  // clean stop finds none.
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    Outcome q = members_->ctl({"get", prefix_ + "/q/", "--prefix", "--keys-only"});
    Outcome h = members_->ctl({"get", prefix_ + "/h/", "--prefix", "--keys-only"});
    gone = q.status == 0 && q.out.find_first_not_of('\n') == std::string::npos && h.status == 0 &&
           h.out.find_first_not_of('\n') == std::string::npos;
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone) << members_->ctl({"get", prefix_ + "/", "--prefix", "--keys-only"}).out;
  for (auto [s, first] : {std::pair{a_.get(), 0}, std::pair{b_.get(), 1}}) {
    size_t before = lines(*s, "cluster", "found at start").size();
    s->stop();
    ASSERT_EQ(s->start(host(static_cast<size_t>(first))).status, 0);
    EXPECT_EQ(lines(*s, "cluster", "found at start").size(), before) << s->log();
  }
}

// A post handed to the first waiter of a task on another host, through what can befall that
// host: who gets the post, whether once, and what each host logs. Host b waits first, c
// after it for the same task, a posts.
struct HandCase {
  const char* name;
  enum Fault { kNone, kKilledWaiting, kDiesAtItsEntry, kKilledAfterItsAnswer } fault;
  int lease_s;           // b's
  int restart_after_ms;  // b started again this long after it died; -1: not
  bool b_answered, c_answered;
  const char* b_says;  // what b's start says of the hand, or nothing
};

const HandCase kHandCases[] = {
    {"alive", HandCase::kNone, 5, -1, true, false, ""},
    {"killed_before_the_hand", HandCase::kKilledWaiting, 2, -1, false, true, ""},
    {"killed_after_the_hand_before_its_answer", HandCase::kDiesAtItsEntry, 2, -1, false, true, ""},
    {"the_same_restarted_within_the_lease", HandCase::kDiesAtItsEntry, 10, 0, false, true,
     "whose waiter was not answered: given back"},
    {"killed_after_its_answer_restarted_within_the_lease", HandCase::kKilledAfterItsAnswer, 10, 0, true, false,
     "whose waiter was answered on it: confirmed now"},
    // The one window: the post is offered again, and the waiter told of it died with b.
    {"killed_after_its_answer_restarted_after_the_lease", HandCase::kKilledAfterItsAnswer, 2, 4000, true, true, ""},
};

TEST_F(Cluster, AHandedPostThroughWhatBefallsTheWaitingHost) {
  const veqtest::EnvChanges none = {{"LD_PRELOAD", std::nullopt},
                                    {"VEQ_FAULTS", std::nullopt},
                                    {"VEQ_FAULT_ARM", std::nullopt},
                                    {"VEQ_FAULT_TEXT", std::nullopt}};
  const std::string base = prefix_;
  for (const HandCase& row : kHandCases) {
    SCOPED_TRACE(row.name);
#if VEQ_UNDER_TSAN
    // The fault injector's rows are left to the plain and AddressSanitizer builds, as for
    // the other tests that load it into a host.
    if (row.fault == HandCase::kDiesAtItsEntry || row.fault == HandCase::kKilledAfterItsAnswer) {
      printf("%s: left to the plain and AddressSanitizer builds\n", row.name);
      continue;
    }
#endif
    prefix_ = base + "-" + row.name;
    // Hosts of the row's own prefix (a data directory keeps to its prefix).
    Service a(host(0)), c(host(2));
    std::vector<std::string> b_args = host(1);
    b_args.insert(b_args.end(), {"--cluster-lease", std::to_string(row.lease_s)});
    auto waiting = std::make_unique<Service>(b_args);
    Service& b = *waiting;
    std::string arm = b.dir() / "arm";
    b.stop();
    if (row.fault == HandCase::kDiesAtItsEntry || row.fault == HandCase::kKilledAfterItsAnswer)
      b.start_with(
          {{"LD_PRELOAD", VEQ_FAULT_SHIM},
           {"VEQ_FAULTS", row.fault == HandCase::kDiesAtItsEntry ? "write:/veq.log:0:-1:die" : "send:]:0:1:kill"},
           {"VEQ_FAULT_ARM", arm},
           {"VEQ_FAULT_TEXT", row.fault == HandCase::kDiesAtItsEntry ? " via=wait " : "VEQr"},
           {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
    else
      b.start_with(none);
    ASSERT_EQ(b.start(b_args).status, 0);

    auto wb = wait(b, "job", "go", 20);
    ASSERT_TRUE(await_waiters(1));
    auto wc = wait(c, "job", "go", row.c_answered ? 20 : 4);
    ASSERT_TRUE(await_waiters(2));
    if (row.fault == HandCase::kKilledWaiting) {
      ASSERT_EQ(kill(b.pid(), SIGKILL), 0);
      for (int i = 0; i < 200 && b.running(); ++i) std::this_thread::sleep_for(10ms);
    }
    veqtest::write_file(arm, "");
    ASSERT_EQ(post(a, "go").status, 0);
    if (row.fault != HandCase::kNone)
      for (int i = 0; i < 300 && b.running(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(b.running(), row.fault == HandCase::kNone);
    if (row.restart_after_ms >= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(row.restart_after_ms));
      b.start_with(none);
      ASSERT_EQ(b.start(b_args).status, 0);
    }
    Outcome ob = wb.get(), oc = wc.get();
    EXPECT_EQ(ob.status == 0, row.b_answered) << ob.out << b.log();
    EXPECT_EQ(oc.status == 0, row.c_answered) << oc.out << c.log();
    if (!row.c_answered) {
      EXPECT_EQ(code_of(oc), -75);
    }

    std::vector<int64_t> posted = history("e/" + hex("go"));
    ASSERT_EQ(posted.size(), 1u);
    // Each host that answered a waiter logged its consume, at the post's revision when the
    // post was handed to it.
    std::vector<std::string> on_b = lines(b, "reset", "via=wait"), on_c = lines(c, "reset", "via=wait");
    EXPECT_EQ(on_b.size(), row.b_answered ? 1u : 0u) << b.log();
    EXPECT_EQ(on_c.size(), row.c_answered ? 1u : 0u) << c.log();
    if (row.b_answered && !on_b.empty()) {
      EXPECT_EQ(rev_of(on_b[0]), posted[0]) << on_b[0];
    }
    // The cluster's record holds one consume of the post, whoever took it last.
    std::vector<int64_t> taken;
    for (int i = 0; i < 100 && (taken = taken_at("job", "go")).empty(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(taken.size(), 1u);
    std::vector<std::string> said = lines(b, "cluster", "found at start: the post handed at revision");
    if (*row.b_says == '\0') {
      EXPECT_TRUE(said.empty()) << b.log();
    } else {
      ASSERT_EQ(said.size(), 1u) << b.log();
      EXPECT_NE(said[0].find(row.b_says), std::string::npos) << said[0];
    }
    // Nothing is left held: no one's post waits on a host that is gone.
    bool clear = false;
    for (int i = 0; i < 100 && !clear; ++i) {
      clear = members_->ctl({"get", prefix_ + "/h/", "--prefix", "--keys-only"}).out.find_first_not_of('\n') ==
              std::string::npos;
      if (!clear) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(clear);
  }
}

// A waiter of the task on another host, or on the holding host itself, waits while the
// post is held and takes it as soon as the hold lets it go, failed or lapsed.
// A holder on one host is handed another host's post as its hold, in the post's own
// transaction, with the pair's deliveries; a hand whose holder was gone before it was told
// gives its delivery back, whether its host goes on or starts again.
TEST_F(Cluster, AHolderIsHandedAPostAsItsHoldWithItsDeliveries) {
  const std::string runs = b_->dir() / "runs", pid_file = b_->dir() / "holder.pid";
  auto holder = [&](const std::string& script, const std::string& options = "") {
    std::remove(pid_file.c_str());
    auto r = std::make_unique<veqtest::Running>(
        std::vector<std::string>{"/bin/sh", "-c",
                                 "echo $$ > " + pid_file + ".new && mv " + pid_file + ".new " + pid_file + " && exec " +
                                     VEQ_BIN_DIR + "/VEQWAIT -t 20 " + options + "job E -- sh -c '" + script + "'"},
        veqtest::EnvChanges{{"VEQ_SOCKET", b_->socket()}, {"LD_LIBRARY_PATH", std::nullopt}});
    EXPECT_TRUE(veqtest::eventually([&] { return std::filesystem::exists(pid_file); }));
    return r;
  };
  auto line_empty = [&] {
    return veqtest::eventually([&] {
      return members_->ctl({"get", prefix_ + "/w/", "--prefix", "--keys-only"}).out.empty();
    });
  };
  auto counted = [](int64_t n) {
    return n == 0 ? json() : json::parse(R"([{"event": "E", "deliveries": )" + std::to_string(n) + "}]");
  };
  // The hold is made in the post's transaction: b logs it at the post's revision.
  auto held_at_post = [&] {
    std::vector<std::string> held = lines(*b_, "hold", "task=\"job\"");
    std::vector<int64_t> posted = history("e/" + hex("E"));
    return !held.empty() && !posted.empty() && rev_of(held.back()) == posted.back();
  };

  // Two failed runs: each hand counts one more delivery, which the job sees. A failed run
  // leaves the post pending, which the next holder would take itself: it takes only posts
  // made within a second, and the post left is let age past that first. The second run is
  // the last its holder allows: it gives the post up, to a dead letter.
  for (int round = 1; round <= 2; ++round) {
    ASSERT_TRUE(line_empty());
    if (round > 1) {
      auto posted_ms = [&] {
        std::istringstream v(writes("e/" + hex("E")).back().second);
        int64_t order = 0, ms = 0;
        v >> order >> ms;
        return ms;
      }();
      ASSERT_TRUE(veqtest::eventually(
          [&] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count() > posted_ms + 1500;
          },
          5000));
    }
    auto job = holder("echo $VEQ_DELIVERY >> " + runs + "; exit 3",
                      round > 1 ? "--max-age 1 --max-deliveries 2 --dead-letter Dead " : "");
    ASSERT_TRUE(await_waiters(1));
    ASSERT_EQ(post(*a_, "E").status, 0);
    veqtest::Outcome o = job->wait(30000);
    EXPECT_EQ(o.out,
              round > 1 ? "Command Failed.\nPost Given Up.\nVEQWait RC: 3\n" : "Command Failed.\nVEQWait RC: 3\n")
        << b_->log();
    EXPECT_TRUE(held_at_post()) << b_->log();
    EXPECT_EQ(deliveries_on(*a_, "job"), counted(round > 1 ? 0 : 1));
  }
  EXPECT_EQ(veqtest::read_file(runs), "1\n2\n");
  EXPECT_EQ(code_of(a_->tool("VEQWAIT", {"-t", "0", "job", "E"})), -75);
  EXPECT_EQ(code_of(a_->tool("VEQWAIT", {"-t", "5", "job", "Dead"})), 0);

  // A hand made while b was stopped, for a holder that went meanwhile: b, going on or
  // started again, gives it back, and the pair's deliveries are as before it.
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restarted" : "going on");
    ASSERT_TRUE(line_empty());
    auto job = holder("true");
    ASSERT_TRUE(await_waiters(1));
    pid_t holder_pid = 0;
    std::ifstream(pid_file) >> holder_pid;
    ASSERT_GT(holder_pid, 0);
    ASSERT_EQ(kill(b_->pid(), SIGSTOP), 0);
    ASSERT_EQ(kill(holder_pid, SIGKILL), 0);
    (void)job->wait(5000);
    ASSERT_EQ(post(*a_, "E").status, 0);
    EXPECT_NE(
        members_->ctl({"get", prefix_ + "/h/" + hex("job") + "/" + hex("E"), "--print-value-only"}).out.find(" hand "),
        std::string::npos);
    EXPECT_EQ(deliveries_on(*a_, "job"), counted(1));
    if (restart) {
      ASSERT_EQ(kill(b_->pid(), SIGKILL), 0);
      ASSERT_TRUE(veqtest::eventually([&] { return !b_->running(); }));
      ASSERT_EQ(b_->start(host(1)).status, 0);
      EXPECT_EQ(lines(*b_, "cluster", "whose holder was not answered: given back, its delivery not counted").size(), 1u)
          << b_->log();
    } else {
      ASSERT_EQ(kill(b_->pid(), SIGCONT), 0);
    }
    EXPECT_TRUE(veqtest::eventually([&] {
      return code_of(a_->tool("VEQWAIT", {"--peek", "-t", "0", "job", "E"})) == 0;
    })) << b_->log();
    EXPECT_EQ(deliveries_on(*a_, "job"), counted(0));
    EXPECT_EQ(deliveries_on(*b_, "job"), counted(0));
    ASSERT_EQ(b_->tool("VEQWAIT", {"-t", "5", "job", "E", "--", "true"}).status, 0);
  }

  // A run that succeeds consumes the post up to the hand's place.
  ASSERT_TRUE(line_empty());
  auto job = holder("true");
  ASSERT_TRUE(await_waiters(1));
  ASSERT_EQ(post(*a_, "E").status, 0);
  EXPECT_EQ(job->wait(30000).out, "VEQWait RC: 0\n") << b_->log();
  EXPECT_TRUE(held_at_post()) << b_->log();
  EXPECT_EQ(code_of(a_->tool("VEQWAIT", {"-t", "0", "job", "E"})), -75);
  EXPECT_EQ(deliveries_on(*a_, "job"), counted(0));
  EXPECT_EQ(members_->ctl({"get", prefix_ + "/h/", "--prefix", "--keys-only"}).out, "");

  // The holding host's lease lost under the job ends it, as for a hold the host took itself,
  // and the post is pending again, its delivery counted.
  ASSERT_TRUE(line_empty());
  const std::string go = b_->dir() / "go";
  job = holder("while [ ! -e " + go + " ]; do sleep 0.01; done");
  ASSERT_TRUE(await_waiters(1));
  ASSERT_EQ(post(*a_, "E").status, 0);
  ASSERT_TRUE(veqtest::eventually(held_at_post)) << b_->log();
  revoke_lease(*b_);
  veqtest::Outcome o = job->wait(30000);
  write_private(go, "");
  EXPECT_EQ(o.out, "Hold Lost.\nVEQWait RC: -72\n") << b_->log();
  EXPECT_TRUE(veqtest::eventually([&] {
    return code_of(a_->tool("VEQWAIT", {"--peek", "-t", "0", "job", "E"})) == 0;
  })) << b_->log();
  EXPECT_EQ(deliveries_on(*a_, "job"), counted(1));
}

TEST_F(Cluster, AWaiterTakesAPostAHoldLetGoOnAnyHost) {
  for (bool same_host : {false, true}) {
    std::string task = same_host ? "here" : "there", go = b_->dir() / (task + ".go");
    ASSERT_EQ(post(*a_, "E").status, 0);
    veqtest::Running hold({std::string(VEQ_BIN_DIR) + "/VEQWAIT", "-t", "10", task, "E", "--", "sh", "-c",
                           "while [ ! -e " + go + " ]; do sleep 0.01; done; exit 1"},
                          {{"VEQ_SOCKET", b_->socket()}, {"LD_LIBRARY_PATH", std::nullopt}});
    for (int i = 0; i < 500 && members_->ctl({"get", prefix_ + "/h/", "--prefix", "--keys-only"}).out.empty(); ++i)
      std::this_thread::sleep_for(10ms);
    auto waiter = wait(same_host ? *b_ : *a_, task, "E", 15);
    ASSERT_TRUE(await_waiters(1));
    EXPECT_EQ(waiter.wait_for(300ms), std::future_status::timeout) << "held";
    write_private(go, "");
    EXPECT_EQ(hold.wait().status, 1);
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready) << (same_host ? "same host" : "other host");
    EXPECT_EQ(waiter.get().out, "VEQWait RC: 0\n");
  }
}

// A host killed before it logged a hold, or the consume of its command's success, logs it
// at its next start with the revision that made it, as for any consume.
TEST_F(Cluster, AHoldAndItsSuccessThatAHostDidNotLogAreLoggedAtItsNextStart) {
#if VEQ_UNDER_TSAN
  GTEST_SKIP() << "under ThreadSanitizer the host dies before its change reaches the cluster, as above";
#endif
  std::string arm = b_->dir() / "arm";
  struct Case {
    const char* entry;  // the host dies at the write of the entry that has this
    const char* found;  // what its next start says it found
    std::string key;    // what etcd's history holds of it
    bool arm_first;     // armed before the wait, or by the command
  } cases[] = {
      {" hold ", "found at start: the hold of task", "d/" + hex("t0") + "/" + hex("E"), true},
      {" via=hold ", "found at start: the end of the hold of task", "rh/" + hex("t1") + "/" + hex("E"), false},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string task = "t" + std::to_string(n++);
    b_->stop();
    b_->start_with({{"LD_PRELOAD", VEQ_FAULT_SHIM},
                    {"VEQ_FAULTS", "write:/veq.log:0:-1:die"},
                    {"VEQ_FAULT_ARM", arm},
                    {"VEQ_FAULT_TEXT", c.entry},
                    {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
    ASSERT_EQ(b_->start(host(1)).status, 0);
    ASSERT_EQ(post(*a_, "E").status, 0);
    if (c.arm_first) veqtest::write_file(arm, "");
    Outcome o = b_->tool("VEQWAIT", {"-t", "5", task, "E", "--", "touch", arm});
    EXPECT_EQ(code_of(o), -55) << c.entry << "\n" << b_->log();
    for (int i = 0; i < 200 && b_->running(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(b_->running()) << b_->log();
    std::filesystem::remove(arm);
    b_->start_with({{"LD_PRELOAD", std::nullopt}, {"VEQ_FAULTS", std::nullopt}});
    ASSERT_EQ(b_->start(host(1)).status, 0);
    std::vector<int64_t> made = history(c.key);
    ASSERT_EQ(made.size(), 1u) << c.entry;
    std::vector<std::string> said = lines(*b_, "cluster", c.found);
    ASSERT_EQ(said.size(), 1u) << b_->log();
    EXPECT_NE(said[0].find(" committed at revision " + std::to_string(made[0]) + " "), std::string::npos) << said[0];
    std::istringstream log(b_->log());
    int entries = 0;
    for (std::string l; std::getline(log, l);) entries += l.ends_with(" rev=" + std::to_string(made[0]));
    EXPECT_EQ(entries, 1) << "the entry itself, with its revision\n" << b_->log();
  }
}

TEST_F(Cluster, AMajorityStoppedGivesTimeoutsOrUnknownsNeverAFalseZero) {
  // Both members that host a's first choice is not on are stopped: a has no quorum.
  members_->kill_member(1, SIGSTOP);
  members_->kill_member(2, SIGSTOP);
  std::vector<int> codes;
  for (size_t i = 0; i < 3; ++i) codes.push_back(code_of(post(*a_, "cut")));
  Outcome w = a_->tool("VEQWAIT", {"job", "cut", "1"});
  // Notes are the host's own: written while the cluster cannot be reached.
  Outcome note = a_->tool("VEQNOTE", {"while cut off"});
  // The status answers from what the host last saw, and says so.
  Outcome st = a_->status();
  EXPECT_EQ(st.status, 0) << st.err;
  EXPECT_NE(st.out.find("the cluster cannot be reached: events and tasks as this host last saw them\n"),
            std::string::npos)
      << st.out;
  members_->kill_member(1, SIGCONT);
  members_->kill_member(2, SIGCONT);
  for (int c : codes) EXPECT_TRUE(c == -55 || c == -72) << c;
  EXPECT_EQ(note.out, "VEQAddToLog RC: 0\n");
  // Nothing was taken, whatever the wait was told.
  EXPECT_NE(code_of(w), 0);
  ASSERT_TRUE(members_->ready());
  // A post that got -55 may have been committed after all: the history tells, and the
  // log says which outcome was not known.
  std::vector<std::string> logged = lines(*a_, "signal", "event=\"cut\"");
  EXPECT_EQ(logged.size(), static_cast<size_t>(std::count(codes.begin(), codes.end(), -55)));
  Outcome again = post_until_taken(*a_, "cut");
  EXPECT_EQ(again.out, "VEQSignalEvent RC: 0\n");
}

// A job that holds a post on one host is in every host's status, with the host it runs on;
// its own host lists it once.
TEST_F(Cluster, EveryHostsStatusShowsEveryHostsHolds) {
  std::string go = a_->dir() / "go";
  ASSERT_EQ(post(*b_, "E").status, 0);
  veqtest::Running job({std::string(VEQ_BIN_DIR) + "/VEQWAIT", "-t", "20", "T", "E", "--", "sh", "-c",
                        "while [ ! -e " + go + " ]; do sleep 0.01; done"},
                       {{"VEQ_SOCKET", a_->socket()}, {"LD_LIBRARY_PATH", std::nullopt}});
  auto held = [](const Service& s) {
    json st = json::parse(s.tool("veqd", {"--status", "--json", "--socket", s.socket(), "--data", s.data()}).out,
                          nullptr, false);
    return st.is_object() && st.contains("held") ? st["held"] : json::array();
  };
  json there;
  for (int i = 0; i < 500 && (there = held(*b_)).empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(there.size(), 1u) << there.dump();
  EXPECT_EQ(there[0]["task"], "T");
  EXPECT_EQ(there[0]["event"], "E");
  EXPECT_EQ(there[0]["deliveries"], 1);
  EXPECT_TRUE(there[0].contains("host")) << there.dump();
  json here = held(*a_);
  ASSERT_EQ(here.size(), 1u) << here.dump();
  EXPECT_FALSE(here[0].contains("host")) << "its own host's hold, listed once";
  EXPECT_NE(b_->status().out.find("\"T\" \"E\", delivery 1, since "), std::string::npos) << b_->status().out;
  write_private(go, "");
  EXPECT_EQ(job.wait(30000).status, 0);
}

// A host killed while its waiter is first in line, and started again within its lease: the
// new run revokes the last run's lease before it serves, so its old waiter holds no other
// host's waiter back for the rest of that lease.
TEST_F(Cluster, ARestartedHostsLastRunLeavesEveryLineAtOnce) {
  std::future<Outcome> first = wait(*a_, "T", "E", 30);
  ASSERT_TRUE(await_waiters(1));
  ASSERT_EQ(kill(a_->pid(), SIGKILL), 0);
  for (int i = 0; i < 500 && a_->running(); ++i) std::this_thread::sleep_for(10ms);
  first.get();
  ASSERT_EQ(a_->start(host(0)).status, 0);
  // Started: the old key is gone already, not once its lease runs out.
  Outcome keys = members_->ctl({"get", prefix_ + "/w/", "--prefix", "--keys-only"});
  EXPECT_EQ(keys.out, "") << a_->log();
  EXPECT_EQ(lines(*a_, "cluster", "the last run's lease ").size(), 1u) << a_->log();
  std::future<Outcome> other = wait(*b_, "T", "E", 20);
  ASSERT_TRUE(await_waiters(1));
  ASSERT_EQ(post(*a_, "E").status, 0);
  EXPECT_EQ(other.get().status, 0);
}

// A wait that times out while its group is still with the cluster ends its connection; the
// next connection, which may get the same descriptor's number, is read and answered all the
// same, and nothing is left open.
TEST_F(Cluster, AWaitThatTimesOutWhileItsGroupIsWithTheClusterLeavesLaterClientsAlone) {
  // The service's sockets on its own path: the listener and its clients' connections.
  auto open_fds = [&] {
    std::set<std::string> unix_sockets;
    std::istringstream table(veqtest::read_file("/proc/net/unix"));
    for (std::string line; std::getline(table, line);) {
      std::istringstream fields(line);
      std::string f, inode, path;
      for (int i = 0; i < 7 && fields >> f; ++i) inode = f;
      if (fields >> path && path == a_->socket()) unix_sockets.insert("socket:[" + inode + "]");
    }
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(a_->pid()) + "/fd")) {
      std::error_code ec;
      n += unix_sockets.count(std::filesystem::read_symlink(e.path(), ec).string());
    }
    return n;
  };
  size_t before = open_fds();
  members_->kill_member(1, SIGSTOP);
  members_->kill_member(2, SIGSTOP);
  // A post and a wait read in one turn: one group, which the post holds at the cluster.
  ASSERT_EQ(kill(a_->pid(), SIGSTOP), 0);
  auto p = std::async(std::launch::async, [&] { return post(*a_, "stalled"); });
  auto w = wait(*a_, "job", "other", 1);
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(kill(a_->pid(), SIGCONT), 0);
  EXPECT_EQ(w.get().out, "Wait Timed Out.\nVEQWait RC: -75\n");
  Outcome note = a_->tool("VEQNOTE", {"after the wait"});
  members_->kill_member(1, SIGCONT);
  members_->kill_member(2, SIGCONT);
  EXPECT_EQ(note.out, "VEQAddToLog RC: 0\n");
  EXPECT_FALSE(note.timed_out);
  int posted = code_of(p.get());
  EXPECT_TRUE(posted == -55 || posted == -72 || posted == 0) << posted;
  ASSERT_TRUE(members_->ready());
  // Once the stalled group's answer has come, the service holds what it held before.
  size_t after = before + 1;
  for (int i = 0; i < 100 && (after = open_fds()) > before; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(after, before);
}

// The member a host renews its lease through is stopped for longer than the lease while
// the others keep a quorum: the lease lives, so the host's waiter, first in line, takes the
// next post, not a later waiter on another host.
TEST_F(Cluster, AStalledMemberCostsNoHostItsPlaceInLine) {
  // A follower: stopping the leader adds an election, a fault of its own.
  size_t stalled = members_->leader() == 0 ? 1 : 0;
  Service c(host(stalled));
  auto first = wait(c, "job", "slow", 30);
  ASSERT_TRUE(await_waiters(1));
  auto second = wait(*b_, "job", "slow", 12);
  ASSERT_TRUE(await_waiters(2));
  members_->kill_member(stalled, SIGSTOP);  // c's first choice
  auto until = std::chrono::steady_clock::now() + 7s;
  std::this_thread::sleep_for(1s);
  // The status tells which members answer, and which one leads: asked of the host whose
  // first member is not the stalled one.
  const Service& asked = stalled == 0 ? *b_ : *a_;
  json st =
      json::parse(asked.tool("veqd", {"--status", "--json", "--socket", asked.socket(), "--data", asked.data()}).out,
                  nullptr, false);
  ASSERT_TRUE(st.contains("cluster")) << st.dump();
  ASSERT_EQ(st["cluster"]["member_states"].size(), 3u) << st.dump();
  int leaders = 0;
  for (const json& m : st["cluster"]["member_states"]) {
    EXPECT_EQ(m["answers"], m["url"] != members_->url(stalled)) << m.dump();
    leaders += m["leader"].get<bool>();
  }
  EXPECT_EQ(leaders, 1) << st.dump();
  std::this_thread::sleep_until(until);
  members_->kill_member(stalled, SIGCONT);
  Outcome p = post_until_taken(*b_, "slow");
  EXPECT_EQ(p.out, "VEQSignalEvent RC: 0\n");
  EXPECT_EQ(first.get().out, "VEQWait RC: 0\n");
  EXPECT_EQ(code_of(second.get()), -75);
  // The log tells what happened to the member.
  EXPECT_FALSE(lines(c, "cluster", members_->url(stalled) + " stopped answering").empty()) << c.log();
}

// A lease that the cluster drops (revoked here, as when it expires) is replaced once, said
// in the log, and the host's waiter joins the line again and takes the next post.
TEST_F(Cluster, ALostLeaseIsReplacedOnceAndSaid) {
  auto w = wait(*a_, "job", "again", 20);
  ASSERT_TRUE(await_waiters(1));
  json leases = json::parse(members_->ctl({"lease", "list", "-w", "json"}).out, nullptr, false);
  ASSERT_TRUE(leases.contains("leases")) << leases.dump();
  for (const json& l : leases["leases"]) {
    std::ostringstream hex;
    hex << std::hex << l["id"].get<uint64_t>();
    EXPECT_EQ(members_->ctl({"lease", "revoke", hex.str()}).status, 0);
  }
  for (int i = 0; i < 100 && lines(*a_, "cluster", "was lost").empty(); ++i) std::this_thread::sleep_for(100ms);
  std::vector<std::string> said = lines(*a_, "cluster", "was lost");
  ASSERT_EQ(said.size(), 1u) << a_->log();
  EXPECT_NE(said[0].find("its 1 waiter joins its line again"), std::string::npos) << said[0];
  ASSERT_TRUE(await_waiters(1));
  EXPECT_EQ(post(*b_, "again").out, "VEQSignalEvent RC: 0\n");
  EXPECT_EQ(w.get().out, "VEQWait RC: 0\n");
}

TEST_F(Cluster, AHostThatMissedCompactedChangesReadsTheStateAgain) {
  // b is frozen while its member dies, a posts and the history is compacted past it: when b
  // comes back, its watch cannot resume from where it was.
  pid_t pid = b_->pid();
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  members_->kill_member(1, SIGKILL);
  // Through an election, if the leader was the member killed.
  Outcome p = post_until_taken(*a_, "missed");
  json got = json::parse(members_->ctl({"get", "x", "-w", "json"}).out, nullptr, false);
  std::string rev = got.is_object() ? std::to_string(got["header"]["revision"].get<int64_t>()) : "0";
  Outcome compacted = members_->ctl({"compact", rev});
  members_->restart(1);
  kill(pid, SIGCONT);
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(compacted.status, 0) << compacted.err;
  ASSERT_TRUE(members_->ready());
  // b's view has the post again, from the state read anew: a wait finds it at once.
  int code = -75;
  for (int i = 0; i < 50 && code != 0; ++i) {
    code = code_of(b_->tool("VEQWAIT", {"job", "missed", "0"}));
    if (code != 0) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(code, 0);
}

// A max age goes by the time the posting host gave its post: another host's wait with a
// max age passes over an older post, and the next post wakes it.
TEST_F(Cluster, AMaxAgeOnOneHostPassesOverAnOlderPostFromAnother) {
  ASSERT_EQ(post(*a_, "old").status, 0);
  std::this_thread::sleep_for(1200ms);
  Outcome peek = b_->tool("VEQWAIT", {"--max-age", "60", "other", "old", "0"});
  for (int i = 0; i < 50 && code_of(peek) != 0; ++i) {
    std::this_thread::sleep_for(100ms);  // until b's watch has the post
    peek = b_->tool("VEQWAIT", {"--max-age", "60", "other", "old", "0"});
  }
  EXPECT_EQ(code_of(peek), 0);
  EXPECT_EQ(code_of(b_->tool("VEQWAIT", {"--max-age", "1", "t", "old", "0"})), -75);
  auto w = std::async(std::launch::async, [&] { return b_->tool("VEQWAIT", {"--max-age", "1", "t", "old", "10"}); });
  ASSERT_TRUE(await_waiters(1));
  ASSERT_EQ(post(*a_, "old").status, 0);
  Outcome o = w.get();
  EXPECT_EQ(o.out, "VEQWait RC: 0\n");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(code_of(a_->tool("VEQWAIT", {"t", "old", "0"})), -75) << "the new post was taken, and the old with it";
}

// A forget on one host deletes every key of the event, whoever wrote them, and the other
// host's view lets it go; a host that keeps events a day forgets one posted years ago.
TEST_F(Cluster, AForgetDeletesEveryKeyOfTheEventAndRetentionForgetsOldOnes) {
  ASSERT_EQ(post(*b_, "gone").status, 0);
  // A wait on a takes b's post once a's view has it.
  int took = -75;
  for (int i = 0; i < 50 && (took = code_of(a_->tool("VEQWAIT", {"t", "gone", "0"}))) != 0; ++i)
    std::this_thread::sleep_for(100ms);
  ASSERT_EQ(took, 0);
  ASSERT_EQ(b_->tool("VEQCLEAR", {"E", "gone"}).status, 0);
  auto keys_of = [&](const std::string& name) {
    Outcome o = members_->ctl({"get", prefix_ + "/", "--prefix", "--keys-only"});
    std::vector<std::string> out;
    std::istringstream in(o.out);
    for (std::string k; std::getline(in, k);)
      if (!k.empty() && k.find(hex(name)) != std::string::npos) out.push_back(k.substr(prefix_.size() + 1));
    return out;
  };
  EXPECT_EQ(keys_of("gone"), (std::vector<std::string>{"c/" + hex("t") + "/" + hex("gone"), "e/" + hex("gone"),
                                                       "re/" + hex("gone"), "rp/" + hex("t") + "/" + hex("gone")}));
  Outcome forgot = a_->tool("veqd", {"--forget", "gone", "--socket", a_->socket()});
  EXPECT_EQ(forgot.out, "forgot \"gone\"\n");
  EXPECT_EQ(forgot.err, "");
  EXPECT_EQ(forgot.status, 0);
  EXPECT_EQ(keys_of("gone"), std::vector<std::string>{});
  EXPECT_EQ(lines(*a_, "forget", "\"gone\"").size(), 1u);
  bool left = false;
  for (int i = 0; i < 50 && !(left = b_->status().out.find("\"gone\"") == std::string::npos); ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(left) << b_->status().out;

  // A waiter on another host keeps an event from being forgotten.
  auto w = wait(*b_, "t", "busy", 10);
  ASSERT_TRUE(await_waiters(1));
  // (Until a's watch has told it of b's waiter: a forget before that finds nothing to forget.)
  Outcome waited;
  for (int i = 0; i < 50 && (waited = a_->tool("veqd", {"--forget", "busy", "--socket", a_->socket()})).status == 0;
       ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(waited.err, "veqd: \"busy\" has waiters: it is forgotten only while no one waits on it (veqd --status)\n");
  EXPECT_EQ(waited.status, 1);
  ASSERT_EQ(post(*a_, "busy").status, 0);
  EXPECT_EQ(w.get().status, 0);

  // A post written years ago (by an older host: ORDER MS PID UID), and a host that keeps a day.
  ASSERT_EQ(members_->ctl({"put", prefix_ + "/e/" + hex("old"), "1 1577836800000 1 0"}).status, 0);
  ASSERT_EQ(post(*a_, "new").status, 0);
  b_->stop();
  std::vector<std::string> keeping = host(1);
  keeping.insert(keeping.end(), {"--retain", "1"});
  Outcome started = b_->start(keeping);
  ASSERT_EQ(started.status, 0) << started.err;
  for (int i = 0; i < 100 && !keys_of("old").empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(keys_of("old"), std::vector<std::string>{});
  EXPECT_EQ(keys_of("new"), std::vector<std::string>{"e/" + hex("new")});
  EXPECT_EQ(lines(*b_, "forget", "via=retain").size(), 1u) << b_->log();
}

// The follow of the cluster tells every host's changes by revision, each with who made it
// and where; from any revision on, as they are made, and says when a compaction took the
// revisions it must go through.
TEST_F(Cluster, TheFollowTellsEveryHostsChangesByRevision) {
  std::vector<std::string> follow = {std::string(VEQ_BIN_DIR) + "/veqd",
                                     "--follow",
                                     "--json",
                                     "--cluster",
                                     members_->url(0),
                                     "--cluster-prefix",
                                     prefix_};
  auto shapes = [](const std::vector<std::string>& lines, std::vector<int64_t>* revs) {
    std::vector<std::string> out;
    for (const std::string& l : lines) {
      json j = json::parse(l, nullptr, false);
      if (!j.is_object()) return std::vector<std::string>{"not json: " + l};
      revs->push_back(j.value("seq", int64_t{0}));
      std::string what = j["kind"].get<std::string>() + " " + j.value("by", "post") + " " + j.value("task", "") + "/" +
                         j.value("event", "") + (j.contains("via") ? " via " + j["via"].get<std::string>() : "");
      EXPECT_TRUE(j.contains("pid") && j.contains("uid") && j.value("host", "") != "") << l;
      out.push_back(what);
    }
    return out;
  };
  // From the end: posts until it shows one tell that it has found it.
  veqtest::Running live(follow);
  for (int i = 0; i < 100 && live.lines(1, 100).empty(); ++i) ASSERT_EQ(post(*a_, "mark").status, 0);
  ASSERT_FALSE(live.lines(1).empty());
  auto w = wait(*b_, "job", "ready", 10);
  ASSERT_TRUE(await_waiters(1));
  ASSERT_EQ(post(*a_, "ready").status, 0);
  EXPECT_EQ(w.get().status, 0);
  EXPECT_EQ(b_->tool("VEQCLEAR", {"E", "ready"}).status, 0);
  EXPECT_EQ(a_->tool("VEQCLEAR", {"T", "job"}).status, 0);
  const std::vector<std::string> want = {"signal post /ready", "reset task+event job/ready via wait",
                                         "reset event /ready", "reset task job/"};
  std::vector<std::string> lines;
  for (int i = 0; i < 100 && lines.size() < want.size(); ++i) {
    lines.clear();
    for (const std::string& l : live.lines(want.size(), 100))
      if (l.find("\"mark\"") == std::string::npos) lines.push_back(l);
  }
  std::vector<int64_t> revs;
  EXPECT_EQ(shapes(lines, &revs), want);
  ASSERT_EQ(revs.size(), want.size());
  EXPECT_TRUE(std::is_sorted(revs.begin(), revs.end()) && revs[0] > 0);

  // From a revision on: the same changes again, in the same places.
  std::vector<std::string> since = follow;
  since.insert(since.end(), {"--since", std::to_string(revs[0] - 1)});
  veqtest::Running again(since);
  std::vector<int64_t> revs_again;
  EXPECT_EQ(shapes(again.lines(want.size()), &revs_again), want);
  EXPECT_EQ(revs_again, revs);

  // Beyond the end, and past a compaction: said, each with its own status.
  since.back() = "999999999";
  Outcome beyond = veqtest::run(since);
  EXPECT_EQ(beyond.err.rfind("veqd: --since 999999999: the cluster's last revision is ", 0), 0u) << beyond.err;
  EXPECT_EQ(beyond.status, 1);
  Outcome compacted = members_->ctl({"compact", std::to_string(revs.back())});
  ASSERT_EQ(compacted.status, 0) << compacted.err;
  since.back() = std::to_string(revs[0] - 1);
  Outcome gone = veqtest::run(since);
  EXPECT_EQ(gone.err, "veqd: the cluster's history before revision " + std::to_string(revs.back()) +
                          " is compacted: the changes after revision " + std::to_string(revs[0] - 1) +
                          " can no longer be read; the follow stops here\n");
  EXPECT_EQ(gone.out, "");
  EXPECT_EQ(gone.status, 3);
}

// A data directory serves the engine it was made for: a cluster host's is refused to a
// local start (which would build a second state from its log) and to another prefix, and a
// local one to a cluster start; the status of a stopped host does not show its log as the
// state.
TEST_F(Cluster, ADataDirectoryKeepsToItsEngine) {
  ASSERT_EQ(post(*a_, "here").status, 0);
  EXPECT_EQ(lines(*a_, "start", " prefix=\"" + prefix_ + "\"").size(), 1u) << a_->log();
  // The status names the members, the prefix, the lease and the revision it reaches.
  Outcome live = a_->tool("veqd", {"--status", "--json", "--socket", a_->socket(), "--data", a_->data()});
  json j = json::parse(live.out, nullptr, false);
  ASSERT_TRUE(j.contains("cluster")) << live.out;
  EXPECT_EQ(j["cluster"]["members"], host(0)[1]);
  EXPECT_EQ(j["cluster"]["prefix"], prefix_);
  EXPECT_EQ(j["cluster"]["lease_ttl"], 5);
  EXPECT_GT(j["cluster"]["revision"].get<int64_t>(), 0);
  EXPECT_EQ(j["cluster"]["reachable"], true);
  // Each member as it answers for itself: all of them, one the leader.
  ASSERT_EQ(j["cluster"]["member_states"].size(), 3u) << live.out;
  int leaders = 0;
  for (const json& m : j["cluster"]["member_states"]) {
    EXPECT_EQ(m["answers"], true) << m.dump();
    leaders += m["leader"].get<bool>();
  }
  EXPECT_EQ(leaders, 1) << live.out;
  EXPECT_EQ(j["cluster"]["member_states"][0]["url"], members_->url(0));
  EXPECT_EQ(j["events"][0]["name"], "here");
  Outcome text = a_->status();
  EXPECT_NE(text.out.find("member " + members_->url(0) + ": answers"), std::string::npos) << text.out;
  a_->stop();
  const std::string data = a_->data();
  Outcome local = a_->start();
  EXPECT_EQ(local.status, 1);
  EXPECT_EQ(local.err, "veqd: " + data + " is the data directory of a host of the cluster at " + host(0)[1] +
                           " (prefix " + prefix_ +
                           "), whose events and tasks are in the cluster: start it with"
                           " --cluster " +
                           host(0)[1] + " --cluster-prefix " + prefix_ + ", or give another --data\n");
  EXPECT_FALSE(std::filesystem::exists(data + "/veq.db"));
  Outcome other = a_->start({"--cluster", host(0)[1], "--cluster-prefix", prefix_ + "x"});
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.err.find("is the data directory of a host of the cluster prefix " + prefix_ + ", not"),
            std::string::npos)
      << other.err;
  Outcome st = a_->status();
  EXPECT_EQ(st.status, 3);
  EXPECT_EQ(st.out, "");
  EXPECT_NE(st.err.find("its events and tasks are in the cluster"), std::string::npos) << st.err;
  // Members may change; the prefix may not.
  ASSERT_EQ(a_->start(host(1)).status, 0);
  EXPECT_EQ(code_of(a_->tool("VEQWAIT", {"job", "here", "0"})), 0);
  a_->stop();

  Service plain;
  plain.stop();
  Outcome cluster = plain.start(host(0));
  EXPECT_EQ(cluster.status, 1);
  EXPECT_EQ(cluster.err, "veqd: " + plain.data() +
                             " holds a local store (veq.db) that a host of a cluster would"
                             " not use: give another --data, or start it without --cluster\n");
}

TEST(ClusterOptions, BadOptionsAreRefusedAtOnce) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--cluster", "127.0.0.1:2379"}, "veqd: --cluster: '127.0.0.1:2379' is not an http:// or https:// URL\n"},
      {{"--cluster-prefix", "x"}, "veqd: the --cluster-* options go with --cluster\n"},
      {{"--cluster", "http://a", "--cluster-prefix", "a/b"},
       "veqd: --cluster-prefix: at most 64 letters, digits, '.', '_' or '-'\n"},
      {{"--cluster", "http://a", "--sync"},
       "veqd: --sync goes without --cluster: the cluster's answers wait for a quorum\n"},
      {{"--cluster", "http://a", "--cluster-lease", "1"},
       "veqd: --cluster-lease: a number of seconds from 2 to 3600\n"},
      {{"--cluster-lease", "10"}, "veqd: the --cluster-* options go with --cluster\n"},
      {{"--cluster", "http://a", "--cluster-user", "u"},
       "veqd: --cluster-user and --cluster-password-file go together\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {std::string(VEQ_BIN_DIR) + "/veqd"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Outcome o = veqtest::run(argv);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, c.err + "Try 'veqd --help'.\n");
  }
  // No member to reach: the start fails and says so, leaving no socket behind.
  TempDir dir;
  Outcome o = veqtest::run({std::string(VEQ_BIN_DIR) + "/veqd", "--socket", dir / "s", "--data", dir / "d", "--cluster",
                            "http://127.0.0.1:" + std::to_string(free_port())});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("cannot have a lease from the cluster"), std::string::npos) << o.err;
  EXPECT_NE(access((dir / "s").c_str(), F_OK), 0);
}

}  // namespace

namespace {

// The files the cluster options name are found at start, from the directory veqd was
// started in even with --daemon, and the key is private.
TEST(ClusterOptions, TheirFilesAreCheckedAtStartFromWhereItWasStarted) {
  TempDir dir;
  veqtest::write_file(dir / "ca.pem", "-----BEGIN CERTIFICATE-----\n");
  veqtest::write_file(dir / "key.pem", "-----BEGIN PRIVATE KEY-----\n");
  chmod((dir / "key.pem").c_str(), 0644);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  const std::string cluster = "http://127.0.0.1:" + std::to_string(free_port());
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--cluster-ca", "missing.pem"}, "veqd: cannot read " + dir / "missing.pem" + ": No such file or directory\n"},
      {{"--cluster-ca", "ca.pem", "--cluster-cert", "ca.pem", "--cluster-key", "key.pem"},
       "veqd: " + dir / "key.pem" +
           " must be a regular file that only its owner may read, or its group too when"
           " root owns it (mode 0600 or 0640), and no one else write; it is mode 0644\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {
        std::string(VEQ_BIN_DIR) + "/veqd", "--socket", "s", "--data", "d", "--cluster", cluster, "--daemon"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Outcome o = veqtest::run(argv);
    EXPECT_EQ(o.status, 1) << c.args[1];
    EXPECT_EQ(o.err, c.err);
  }
  ASSERT_EQ(chdir(cwd), 0);
}

TEST(ClusterLogin, AUserWhosePasswordIsInAFileAndNowhereElse) {
  if (access(kEtcd, X_OK) != 0 || access(kEtcdctl, X_OK) != 0)
    GTEST_SKIP() << "etcd is not installed (Debian: etcd-server, etcd-client)";
  Members member(1);
  ASSERT_TRUE(member.ready());
  ASSERT_TRUE(member.require_login("s3cret-pw"));
  TempDir dir;
  write_private(dir / "password", "s3cret-pw\n");
  write_private(dir / "wrong", "not-it\n");
  for (const auto& [name, mode] : {std::pair{"open", 0644}, {"group_writes", 0660}}) {
    veqtest::write_file(dir / name, "s3cret-pw\n");
    chmod((dir / name).c_str(), static_cast<mode_t>(mode));
  }

  // A wrong password, or a file that others may read, and the service does not start.
  std::vector<std::string> base = {std::string(VEQ_BIN_DIR) + "/veqd",
                                   "--socket",
                                   dir / "s",
                                   "--data",
                                   dir / "d",
                                   "--cluster",
                                   member.url(0),
                                   "--cluster-user",
                                   "root"};
  auto with = [&](const std::string& file) {
    std::vector<std::string> argv = base;
    argv.insert(argv.end(), {"--cluster-password-file", dir / file});
    return veqtest::run(argv);
  };
  Outcome wrong = with("wrong");
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.err.find("authentication as root failed"), std::string::npos) << wrong.err;
  for (const char* name : {"open", "group_writes"}) {
    Outcome open = with(name);
    EXPECT_EQ(open.status, 1);
    EXPECT_NE(open.err.find(dir / name + " must be a regular file that only its owner may read"), std::string::npos)
        << open.err;
  }

  // The right one: posts, waits and statuses work, and the password is in no log.
  Service s({"--cluster", member.url(0), "--cluster-user", "root", "--cluster-password-file", dir / "password"});
  auto w = std::async(std::launch::async, [&] { return s.tool("VEQWAIT", {"job", "go", "10"}); });
  ASSERT_TRUE(await_waiting(s, 1));
  EXPECT_EQ(s.tool("VEQPOST", {"go"}).out, "VEQSignalEvent RC: 0\n");
  EXPECT_EQ(w.get().out, "VEQWait RC: 0\n");
  Outcome st = s.status();
  EXPECT_NE(st.out.find("\"go\" posted, 1 post"), std::string::npos) << st.out;
  EXPECT_NE(st.out.find("\"job\" pending: none"), std::string::npos) << st.out;
  s.stop();
  EXPECT_EQ(s.log().find("s3cret"), std::string::npos);
  EXPECT_EQ(veqtest::read_file(dir / "d/veq.log").find("s3cret"), std::string::npos);
}

}  // namespace

namespace {

// A CA, a certificate for 127.0.0.1 and one for a client, made with openssl into dir.
bool make_certificates(const std::string& dir) {
  const std::string sh = R"(set -e; cd "$0"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
      -subj /CN=veq-test-ca -keyout ca.key -out ca.crt
    for who in server client; do
      openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=veq-$who \
        -keyout $who.key -out $who.csr
      printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth,clientAuth\n' > $who.ext
      openssl x509 -req -in $who.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 1 \
        -extfile $who.ext -out $who.crt
    done)";
  return veqtest::run({"/bin/sh", "-c", sh, dir}).status == 0;
}

// Tokens that expire (after 2 s here; etcd's default is 300 s), then the member a host
// watches through dies: the watch made again logs in again, and the host still hears
// another host's post.
TEST(ClusterLogin, AWatchMadeAgainAfterItsTokenExpiredStillHearsOtherHosts) {
  if (access(kEtcd, X_OK) != 0 || access(kEtcdctl, X_OK) != 0)
    GTEST_SKIP() << "etcd is not installed (Debian: etcd-server, etcd-client)";
  Members members(3, "", {"--auth-token-ttl", "2"});
  ASSERT_TRUE(members.ready());
  ASSERT_TRUE(members.require_login("s3cret-pw"));
  TempDir dir;
  write_private(dir / "password", "s3cret-pw\n");
  auto host = [&](size_t first) {
    std::string urls = members.url(first);
    for (size_t i = 0; i < 3; ++i)
      if (i != first) urls.append(",").append(members.url(i));
    return std::vector<std::string>{"--cluster",     urls, "--cluster-user", "root", "--cluster-password-file",
                                    dir / "password"};
  };
  Service a(host(0)), b(host(1));
  std::this_thread::sleep_for(3s);  // the tokens of both have expired
  members.kill_member(0, SIGKILL);
  ASSERT_TRUE(members.ready());
  auto w = std::async(std::launch::async, [&] { return a.tool("VEQWAIT", {"job", "go", "20"}); });
  std::this_thread::sleep_for(1s);
  Outcome p = post_until_taken(b, "go");
  EXPECT_EQ(p.out, "VEQSignalEvent RC: 0\n");
  EXPECT_EQ(w.get().out, "VEQWait RC: 0\n");
}

// A host that cannot follow the cluster (here: its user may no longer read, so its watch
// cannot be made again once its member dies) gives up its waiters' places rather than hold
// the other hosts' waiters back, and takes them again, at the end, once it can.
TEST(ClusterLogin, AHostThatCannotWatchLeavesTheLinesUntilItCan) {
  if (access(kEtcd, X_OK) != 0 || access(kEtcdctl, X_OK) != 0)
    GTEST_SKIP() << "etcd is not installed (Debian: etcd-server, etcd-client)";
  Members members(3);
  ASSERT_TRUE(members.ready());
  for (std::vector<std::string> c : std::vector<std::vector<std::string>>{
           {"role", "add", "host"},
           {"role", "grant-permission", "host", "--prefix=true", "readwrite", "veq/"},
           {"user", "add", "host", "--new-user-password=host-pw", "--interactive=false"},
           {"user", "grant-role", "host", "host"}})
    ASSERT_EQ(members.ctl(c).status, 0) << c[0] << " " << c[1];
  ASSERT_TRUE(members.require_login("s3cret-pw"));
  TempDir dir;
  write_private(dir / "host", "host-pw\n");
  write_private(dir / "root", "s3cret-pw\n");
  auto host = [&](size_t first, const char* user) {
    std::string urls = members.url(first);
    for (size_t i = 0; i < 3; ++i)
      if (i != first) urls.append(",").append(members.url(i));
    return std::vector<std::string>{
        "--cluster", urls, "--cluster-user", user, "--cluster-password-file", dir / user, "--cluster-lease", "2"};
  };
  auto waiter_keys = [&] {
    Outcome o = members.ctl({"get", "veq/w/", "--prefix", "--keys-only"});
    std::istringstream keys(o.out);
    int n = 0;
    for (std::string k; std::getline(keys, k);) n += !k.empty();
    return o.status == 0 ? n : -1;
  };
  auto await_keys = [&](int n) {
    for (int i = 0; i < 300 && waiter_keys() != n; ++i) std::this_thread::sleep_for(50ms);
    return waiter_keys() == n;
  };
  Service c(host(0, "host")), b(host(1, "root"));
  auto said = [&](const std::string& what) {
    for (const std::string& l : c.log_lines("cluster"))
      if (l.find(what) != std::string::npos) return true;
    return false;
  };
  auto cw = std::async(std::launch::async, [&] { return c.tool("VEQWAIT", {"job", "go", "60"}); });
  ASSERT_TRUE(await_keys(1));
  auto bw = std::async(std::launch::async, [&] { return b.tool("VEQWAIT", {"job", "go", "60"}); });
  ASSERT_TRUE(await_keys(2));

  // c may write but no longer read; its member dies, and its watch is refused elsewhere.
  ASSERT_EQ(members.ctl({"role", "revoke-permission", "host", "veq/", "--prefix=true"}).status, 0);
  ASSERT_EQ(members.ctl({"role", "grant-permission", "host", "--prefix=true", "write", "veq/"}).status, 0);
  members.kill_member(0, SIGKILL);
  ASSERT_TRUE(await_keys(1)) << c.log();
  for (int i = 0; i < 100 && !said("cannot follow the cluster"); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(said("cannot follow the cluster")) << c.log();
  // b's waiter, first in line now, takes the next post; c's waits on.
  Outcome p = post_until_taken(b, "go");
  EXPECT_EQ(p.out, "VEQSignalEvent RC: 0\n");
  EXPECT_EQ(bw.get().out, "VEQWait RC: 0\n");
  EXPECT_EQ(cw.wait_for(300ms), std::future_status::timeout);

  // It may read again: it follows the cluster, its waiter joins the line, and takes a post.
  ASSERT_EQ(members.ctl({"role", "grant-permission", "host", "--prefix=true", "readwrite", "veq/"}).status, 0);
  members.restart(0);
  ASSERT_TRUE(await_keys(1));
  for (int i = 0; i < 100 && !said("follows the cluster again"); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(said("follows the cluster again")) << c.log();
  p = post_until_taken(b, "go");
  EXPECT_EQ(p.out, "VEQSignalEvent RC: 0\n");
  EXPECT_EQ(cw.get().out, "VEQWait RC: 0\n");
}

TEST(ClusterTls, MembersThatAskForAClientCertificate) {
  if (access(kEtcd, X_OK) != 0 || access(kEtcdctl, X_OK) != 0)
    GTEST_SKIP() << "etcd is not installed (Debian: etcd-server, etcd-client)";
  if (access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "openssl is not installed, to make certificates";
  TempDir tls;
  ASSERT_TRUE(make_certificates(tls.path()));
  Members member(1, tls.path());
  ASSERT_TRUE(member.ready());

  // Without its certificate the host is turned away at start; with it, it serves.
  TempDir dir;
  Outcome bare = veqtest::run({std::string(VEQ_BIN_DIR) + "/veqd", "--socket", dir / "s", "--data", dir / "d",
                               "--cluster", member.url(0), "--cluster-ca", tls / "ca.crt"});
  EXPECT_EQ(bare.status, 1);
  EXPECT_NE(bare.err.find("cannot have a lease from the cluster"), std::string::npos) << bare.err;
  Service s({"--cluster", member.url(0), "--cluster-ca", tls / "ca.crt", "--cluster-cert", tls / "client.crt",
             "--cluster-key", tls / "client.key"});
  auto w = std::async(std::launch::async, [&] { return s.tool("VEQWAIT", {"job", "go", "10"}); });
  ASSERT_TRUE(await_waiting(s, 1));
  EXPECT_EQ(s.tool("VEQPOST", {"go"}).out, "VEQSignalEvent RC: 0\n");
  EXPECT_EQ(w.get().out, "VEQWait RC: 0\n");
}

}  // namespace
