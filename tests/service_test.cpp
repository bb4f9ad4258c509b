// The tools end to end against a real veqd, each test with its own socket and data.

#include "support/service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/sockets.h"
#include "veq_wire.h"

using veqtest::Outcome;
using veqtest::Service;
using Lines = std::vector<std::string>;

namespace {

const std::string kUid = "uid=" + std::to_string(geteuid());

void expect_tool(const Outcome& o, const std::string& out, int status) {
  EXPECT_EQ(o.out, out);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.status, status);
}

std::string section(const std::string& status, const std::string& heading) {
  size_t at = status.find(heading + ":");
  if (at == std::string::npos) return "";
  size_t end = status.find("\n", at);
  size_t next = end;
  while (next + 1 < status.size() && status[next + 1] == ' ') next = status.find("\n", next + 1);
  return status.substr(end + 1, next - end);
}

bool wait_until(const std::function<bool()>& done, int ms = 5000) {
  for (int i = 0; i < ms / 10; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST(Service, EachToolEndToEnd) {
  Service s;
  expect_tool(s.tool("VEQPOST", {"E1"}), "VEQSignalEvent RC: 0\n", 0);
  expect_tool(s.tool("VEQNOTE", {"hello there"}), "VEQAddToLog RC: 0\n", 0);
  expect_tool(s.tool("VEQCLEAR", {"B", "T1", "E1"}), "VEQReset RC: 0\n", 0);
  expect_tool(s.tool("VEQCLEAR", {"T", "T2"}), "VEQReset RC: 0\n", 0);
  expect_tool(s.tool("VEQCLEAR", {"E", "E1"}), "VEQReset RC: 0\n", 0);

  Outcome st = s.status();
  EXPECT_EQ(st.status, 0);
  EXPECT_NE(st.out.find("veqd is running (pid " + std::to_string(s.pid()) + ") on " + s.socket() + "\n"),
            std::string::npos)
      << st.out;
  EXPECT_EQ(section(st.out, "tasks"), "  \"T1\" pending: none\n  \"T2\" pending: none\n");
  EXPECT_NE(section(st.out, "events").find("  \"E1\" not posted, 1 post, last 20"), std::string::npos);

  // Every change carries its number, in the order the changes were made.
  EXPECT_EQ(s.log_lines("signal"), Lines{"signal " + kUid + " event=\"E1\" seq=1"});
  EXPECT_EQ(s.log_lines("note"), Lines{"note " + kUid + " text=\"hello there\""});
  EXPECT_EQ(s.log_lines("reset"),
            (Lines{"reset " + kUid + " by=task+event task=\"T1\" event=\"E1\" seq=2",
                   "reset " + kUid + " by=task task=\"T2\" seq=3", "reset " + kUid + " by=event event=\"E1\" seq=4"}));

  expect_tool(s.tool("VEQHALT"), "VEQHalt RC: 0\n", 0);
  // The halt is answered only once the socket is gone and the lock let go.
  EXPECT_FALSE(s.running());
  struct stat sb;
  EXPECT_NE(lstat(s.socket().c_str(), &sb), 0);
  EXPECT_EQ(s.log_lines("halt"), Lines{"halt " + kUid});
  ASSERT_EQ(s.log_lines("stop").size(), 1u);
  // It says what stopped it: here the halt, by its sender.
  EXPECT_EQ(s.log_lines("stop")[0].rfind("stop reason=\"halt by pid ", 0), 0u) << s.log_lines("stop")[0];
  EXPECT_NE(s.log_lines("stop")[0].find(", uid " + std::to_string(geteuid()) + "\""), std::string::npos);

  expect_tool(s.tool("VEQPOST", {"E1"}), "VEQSignalEvent RC: -53\n", 203);
  expect_tool(s.tool("VEQNOTE", {"x"}), "VEQAddToLog RC: -53\n", 203);
  expect_tool(s.tool("VEQCLEAR", {"T", "T1"}), "VEQ Not Active.\nVEQReset RC: -53\n", 203);
  expect_tool(s.tool("VEQHALT"), "VEQHalt RC: -53\n", 203);
  st = s.status();
  EXPECT_EQ(st.status, 3);
  EXPECT_EQ(st.out.substr(0, st.out.find('\n')), "veqd is not running on " + s.socket());
}

TEST(Service, RestartKeepsEventsTasksAndLog) {
  Service s;
  s.tool("VEQPOST", {"E1"});
  s.tool("VEQPOST", {"E1"});
  s.tool("VEQCLEAR", {"B", "T1", "E1"});
  s.tool("VEQNOTE", {"before"});
  std::string before = s.status().out;
  s.stop();
  ASSERT_EQ(s.start().status, 0);
  s.tool("VEQNOTE", {"after"});
  std::string after = s.status().out;
  EXPECT_EQ(section(after, "events"), section(before, "events"));
  EXPECT_EQ(section(after, "tasks"), "  \"T1\" pending: none\n");
  EXPECT_EQ(s.log_lines("note"), (Lines{"note " + kUid + " text=\"before\"", "note " + kUid + " text=\"after\""}));
  EXPECT_EQ(s.log_lines("start").size(), 2u);
  // A post after the restart is pending again for the task.
  s.tool("VEQPOST", {"E1"});
  EXPECT_EQ(section(s.status().out, "tasks"), "  \"T1\" pending: \"E1\"\n");
}

// What a status shows of a stopped service is the state its next start has: after a kill
// (the store lags the log), and after a clean stop. Nothing is written by the looking.
TEST(Service, StatusOfAStoppedServiceIsTheStateOfItsNextStart) {
  Service s;
  for (const char* e : {"a", "b", "c"}) s.tool("VEQPOST", {e});
  s.tool("VEQCLEAR", {"B", "T1", "a"});
  s.tool("VEQPOST", {"b"});
  s.tool("VEQCLEAR", {"T", "T2"});
  s.tool("VEQPOST", {"a"});
  s.tool("VEQCLEAR", {"E", "c"});
  ASSERT_EQ(kill(s.pid(), SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return !s.running(); }));
  std::string log_before = s.log(), db_before = veqtest::read_file(s.data() + "/veq.db");
  Outcome stopped = s.status(),
          json = s.tool("veqd", {"--status", "--json", "--socket", s.socket(), "--data", s.data()});
  EXPECT_EQ(stopped.status, 3) << stopped.err;
  EXPECT_EQ(stopped.err, "");
  EXPECT_NE(stopped.out.find("the state the next start will have"), std::string::npos) << stopped.out;
  EXPECT_EQ(s.log(), log_before);
  EXPECT_EQ(veqtest::read_file(s.data() + "/veq.db"), db_before);
  ASSERT_EQ(s.start().status, 0);
  Outcome running = s.status();
  for (const char* sec : {"events", "tasks"})
    EXPECT_EQ(section(stopped.out, sec), section(running.out, sec)) << sec << "\n" << stopped.out;
  EXPECT_EQ(section(running.out, "tasks"), "  \"T1\" pending: \"b\" \"a\"\n  \"T2\" pending: \"a\"\n");
  nlohmann::json j = nlohmann::json::parse(json.out);
  EXPECT_FALSE(j["running"]);
  EXPECT_EQ(j["events"].size(), 3u);
  s.stop();
  EXPECT_EQ(section(s.status().out, "tasks"), section(running.out, "tasks"));
}

// Without veq.log (moved away, and the service killed before its reopen) the start makes a
// new one and reads the rotated file beside it: so does the status of the stopped service.
TEST(Service, StatusOfAStoppedServiceReadsTheRotatedFilesToo) {
  Service s;
  for (const char* e : {"a", "b"}) s.tool("VEQPOST", {e});
  ASSERT_EQ(rename((s.data() + "/veq.log").c_str(), (s.data() + "/veq.log.1").c_str()), 0);
  for (const char* e : {"c", "d"}) s.tool("VEQPOST", {e});
  ASSERT_EQ(kill(s.pid(), SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return !s.running(); }));
  Outcome stopped = s.status();
  EXPECT_EQ(stopped.status, 3) << stopped.err;
  ASSERT_EQ(s.start().status, 0);
  Outcome running = s.status();
  EXPECT_EQ(section(stopped.out, "events"), section(running.out, "events")) << stopped.out;
  EXPECT_NE(section(running.out, "events").find("\"d\""), std::string::npos) << running.out;
}

// A line of the follow stream in short: its kind, its place (#SEQ for a change, @AFTER.N
// for another entry) and its name or text.
std::string follow_shape(const std::string& line) {
  nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object()) return "not json: " + line;
  std::string place =
      j.contains("seq") ? "#" + std::to_string(j["seq"].get<int64_t>())
                        : "@" + std::to_string(j["after"].get<int64_t>()) + "." + std::to_string(j["n"].get<int64_t>());
  std::string what = j["kind"] == "stop" ? "" : j.value("event", j.value("text", j.value("reason", "")));
  return j["kind"].get<std::string>() + " " + place + (what.empty() ? "" : " " + what);
}

std::vector<std::string> follow_shapes(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines) out.push_back(follow_shape(l));
  return out;
}

std::vector<std::string> follow(const Service& s, std::vector<std::string> args) {
  args.insert(args.begin(), {std::string(VEQ_BIN_DIR) + "/veqd", "--follow", "--data", s.data()});
  return args;
}

void rotate(const Service& s, const std::string& to) {
  ASSERT_EQ(rename((s.data() + "/veq.log").c_str(), (s.data() + "/" + to).c_str()), 0);
  ASSERT_EQ(s.tool("veqd", {"--reopen", "--socket", s.socket()}).status, 0);
}

// The follow reads the log and the plain files rotated beside it, from any change on, and
// then what is written as it is written: across a rotation and a restart, without a gap or
// a repeat, or it says which changes are gone.
TEST(Service, FollowReadsTheLogFromAnyChangeOnAndAsItIsWritten) {
  Service s;
  s.tool("VEQPOST", {"a"});
  s.tool("VEQNOTE", {"n1"});
  s.tool("VEQPOST", {"b"});
  rotate(s, "veq.log.1");
  s.tool("VEQNOTE", {"n2"});
  s.tool("VEQPOST", {"c"});
  const std::vector<std::string> all = {
      "start @0.1",   "signal #1 a", "note @1.1 n1", "signal #2 b", "reopen @2.1 veqd --reopen",
      "note @2.2 n2", "signal #3 c"};
  struct Case {
    const char* since;
    size_t from;  // the lines of all it shows
  } cases[] = {{"0", 0}, {"1", 2}, {"1.1", 3}, {"2", 4}, {"2.1", 5}, {"3", 7}};
  for (const Case& c : cases) {
    veqtest::Running f(follow(s, {"--json", "--since", c.since}));
    std::vector<std::string> want(all.begin() + static_cast<long>(c.from), all.end());
    EXPECT_EQ(follow_shapes(f.lines(want.size())), want) << "--since " << c.since;
    EXPECT_EQ(f.lines(want.size() + 1, 300).size(), want.size()) << "--since " << c.since;
  }
  // The text form: the entries as the files hold them, in order.
  veqtest::Running text(follow(s, {"--since", "0"}));
  std::string files = veqtest::read_file(s.data() + "/veq.log.1") + s.log(), shown;
  for (const std::string& l : text.lines(all.size())) shown += l + "\n";
  EXPECT_EQ(shown, files);

  Outcome beyond = veqtest::run(follow(s, {"--since", "9"}));
  EXPECT_EQ(beyond.err, "veqd: --since 9: there is no such change yet; the log's last is 3\n");
  EXPECT_EQ(beyond.out, "");
  EXPECT_EQ(beyond.status, 1);

  // From the end, as it is written: through another rotation and a restart. Notes until
  // the follow shows one tell that it has found the end.
  veqtest::Running live(follow(s, {"--json"}));
  for (int i = 0; i < 100 && live.lines(1, 100).empty(); ++i) s.tool("VEQNOTE", {"ready"});
  ASSERT_FALSE(live.lines(1).empty());
  EXPECT_EQ(follow_shape(live.lines(1)[0]), "note @3.1 ready");
  s.tool("VEQPOST", {"d"});
  rotate(s, "veq.log.2");
  s.tool("VEQPOST", {"e"});
  s.stop();
  ASSERT_EQ(s.start().status, 0);
  s.tool("VEQPOST", {"f"});
  const std::vector<std::string> later = {
      "signal #4 d", "reopen @4.1 veqd --reopen", "signal #5 e", "halt @5.1", "stop @5.2", "start @5.3", "signal #6 f"};
  auto without_notes = [](veqtest::Running& f, size_t n) {
    std::vector<std::string> got;
    for (int i = 0; i < 100 && got.size() < n; ++i) {
      got.clear();
      for (const std::string& shape : follow_shapes(f.lines(n, 100)))
        if (shape.find(" ready") == std::string::npos) got.push_back(shape);
    }
    return got;
  };
  EXPECT_EQ(without_notes(live, later.size()), later);

  // Changes whose file is deleted are gone: said, with its own status, and nothing shown.
  ASSERT_EQ(unlink((s.data() + "/veq.log.1").c_str()), 0);
  Outcome gone = veqtest::run(follow(s, {"--since", "0"}));
  EXPECT_EQ(gone.err,
            "veqd: changes 1 to 2 are not in the log nor in a plain rotated file beside it (deleted, or "
            "compressed): the follow stops here\n");
  EXPECT_EQ(gone.out, "");
  EXPECT_EQ(gone.status, 3);
  veqtest::Running after(follow(s, {"--json", "--since", "3"}));
  EXPECT_EQ(without_notes(after, later.size()), later);
  // From the last change of the file deleted: nothing after it is missing, and the follow
  // goes on from the next file's start. Before: "changes 3 to 2 are not in the log".
  veqtest::Running resumed(follow(s, {"--json", "--since", "2"}));
  std::vector<std::string> from2 = {"reopen @2.1 veqd --reopen", "note @2.2 n2", "signal #3 c"};
  from2.insert(from2.end(), later.begin(), later.end());
  EXPECT_EQ(without_notes(resumed, from2.size()), from2);
}

// A post left pending for more than a day is flagged as stale, in the status of a stopped
// service and of a running one (whose replay keeps the post's own time); a new one is not.
TEST(Service, StatusFlagsPostsOlderThanADay) {
  Service s;
  s.stop();
  for (const char* f : {"veq.db", "veq.db-wal", "veq.db-shm", "veq.log"}) unlink((s.data() + "/" + f).c_str());
  veqtest::write_file(s.data() + "/veq.log", "2020-01-01T00:00:00.000Z signal pid=1 uid=0 event=\"old\" seq=1\n");
  auto stale = [&](bool running) {
    Outcome o = s.tool("veqd", {"--status", "--json", "--socket", s.socket(), "--data", s.data()});
    EXPECT_EQ(o.status, running ? 0 : 3) << o.err;
    std::map<std::string, bool> out;
    nlohmann::json j = nlohmann::json::parse(o.out, nullptr, false);
    if (j.is_object())
      for (const auto& e : j["events"]) out[e["name"]] = e["stale"];
    return out;
  };
  EXPECT_EQ(stale(false), (std::map<std::string, bool>{{"old", true}}));
  ASSERT_EQ(s.start().status, 0);
  s.tool("VEQPOST", {"new"});
  EXPECT_EQ(stale(true), (std::map<std::string, bool>{{"new", false}, {"old", true}}));
  EXPECT_NE(s.status().out.find("  \"old\" posted, 1 post, last 2020-01-01T00:00:00.000Z (seq 1, pid 1, uid 0), stale "
                                "(posted more than a day ago)\n"),
            std::string::npos)
      << s.status().out;
  // Reset for every task, it is no longer pending for anyone: nothing to flag.
  s.tool("VEQCLEAR", {"E", "old"});
  EXPECT_EQ(stale(true), (std::map<std::string, bool>{{"new", false}, {"old", false}}));
}

// An event is forgotten with its history, by --forget or by --retain once idle that long,
// as a change of the log: a replay agrees, and a later post is a first post. One that is
// waited on is not forgotten.
TEST(Service, ForgottenEventsGoWithTheirHistoryAndAReplayAgrees) {
  Service s;
  s.stop();
  for (const char* f : {"veq.db", "veq.db-wal", "veq.db-shm", "veq.log"}) unlink((s.data() + "/" + f).c_str());
  // "used" was posted long ago and consumed lately: not idle.
  char now[32];
  time_t t = time(nullptr);
  strftime(now, sizeof now, "%Y-%m-%dT%H:%M:%S.000Z", gmtime(&t));
  veqtest::write_file(
      s.data() + "/veq.log",
      "2020-01-01T00:00:00.000Z signal pid=1 uid=0 event=\"old\" seq=1\n"
      "2020-01-01T00:00:01.000Z reset pid=1 uid=0 by=task+event task=\"t\" event=\"old\" via=wait seq=2\n"
      "2020-01-01T00:00:02.000Z signal pid=1 uid=0 event=\"used\" seq=3\n" +
          std::string(now) + " reset pid=1 uid=0 by=task+event task=\"u\" event=\"used\" via=wait seq=4\n");
  ASSERT_EQ(s.start({"--retain", "1"}).status, 0);
  for (const char* e : {"x", "y"}) s.tool("VEQPOST", {e});
  ASSERT_EQ(s.tool("VEQWAIT", {"t", "x", "0"}).status, 0);
  auto w = std::async(std::launch::async, [&] { return s.tool("VEQWAIT", {"t", "w", "10"}); });
  ASSERT_TRUE(wait_until([&] { return s.status().out.find("waiters:\n") != std::string::npos; }));

  Outcome forgot = s.tool("veqd", {"--forget", "x", "--socket", s.socket()});
  EXPECT_EQ(forgot.out, "forgot \"x\"\n");
  EXPECT_EQ(forgot.err, "");
  EXPECT_EQ(forgot.status, 0);
  Outcome waited = s.tool("veqd", {"--forget", "w", "--socket", s.socket()});
  EXPECT_EQ(waited.err, "veqd: \"w\" has waiters: it is forgotten only while no one waits on it (veqd --status)\n");
  EXPECT_EQ(waited.status, 1);
  s.tool("VEQPOST", {"w"});
  EXPECT_EQ(w.get().status, 0);
  // A name never posted, or one forgotten already: nothing to forget, and nothing logged.
  for (const char* never : {"never", "x"}) {
    Outcome none = s.tool("veqd", {"--forget", never, "--socket", s.socket()});
    EXPECT_EQ(none.out,
              std::string("\"") + never + "\" was never posted (or is forgotten already): nothing to forget\n");
    EXPECT_EQ(none.status, 0);
  }
  // One held by a job says so.
  s.tool("VEQPOST", {"job"});
  veqtest::Running job({std::string(VEQ_BIN_DIR) + "/VEQWAIT", "t", "job", "--", "sleep", "30"},
                       {{"VEQ_SOCKET", s.socket()}});
  ASSERT_TRUE(wait_until([&] { return s.status().out.find("held:\n") != std::string::npos; })) << s.status().out;
  Outcome held = s.tool("veqd", {"--forget", "job", "--socket", s.socket()});
  EXPECT_EQ(held.err, "veqd: \"job\" is held by a job: it is forgotten only once no one holds it (veqd --status)\n");
  EXPECT_EQ(held.status, 1);

  std::string status = s.status().out, events = section(status, "events");
  for (const char* gone : {"\"old\"", "\"x\""}) {
    EXPECT_EQ(events.find(gone), std::string::npos) << gone << " listed:\n" << status;
    EXPECT_EQ(status.find(std::string(gone) + " consumed"), std::string::npos) << gone << ":\n" << status;
  }
  EXPECT_NE(events.find("\"used\" posted"), std::string::npos) << status;
  EXPECT_NE(status.find("\"used\" consumed"), std::string::npos) << status;
  EXPECT_NE(events.find("\"y\" posted"), std::string::npos) << status;
  EXPECT_EQ(s.log_lines("forget"), (std::vector<std::string>{"forget " + kUid + " event=\"old\" via=retain seq=5",
                                                             "forget " + kUid + " event=\"x\" seq=9"}));

  // A replay from the log alone comes to the same state; a post then is a first post.
  ASSERT_EQ(kill(s.pid(), SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return !s.running(); }));
  for (const char* f : {"veq.db", "veq.db-wal", "veq.db-shm"}) unlink((s.data() + "/" + f).c_str());
  ASSERT_EQ(s.start().status, 0);
  EXPECT_EQ(section(s.status().out, "events"), section(status, "events"));
  s.tool("VEQPOST", {"x"});
  EXPECT_NE(s.status().out.find("\"x\" posted, 1 post,"), std::string::npos) << s.status().out;
}

// A first start (no veq.db) killed at any moment of its replay leaves a store the next
// start completes: no change of the log is lost, and numbering goes on after the last.
TEST(Service, AFirstStartKilledAtAnyMomentLosesNothing) {
  const int kChanges = 40000;
  std::string log;
  for (int i = 1; i <= kChanges; ++i)
    log += "2026-12-22T00:00:00.000Z signal pid=1 uid=0 event=\"e" + std::to_string(i % 1000) +
           "\" seq=" + std::to_string(i) + "\n";
  veqtest::TempDir dir;
  const std::string data = dir / "data", sock = dir / "veq.sock";
  ASSERT_EQ(mkdir(data.c_str(), 0700), 0);
  const std::vector<std::string> veqd = {VEQ_BIN_DIR "/veqd", "--socket", sock, "--data", data};
  for (int ms : {1, 3, 10, 30, 100}) {
    SCOPED_TRACE(ms);
    for (const char* f : {"/veq.db", "/veq.db-wal", "/veq.db-shm"}) unlink((data + f).c_str());
    veqtest::write_file(data + "/veq.log", log);
    // Killed after ms (or served by then, and killed all the same).
    veqtest::run(veqd, {}, ms);
    std::vector<std::string> daemon = veqd;
    daemon.push_back("--daemon");
    Outcome started = veqtest::run(daemon);
    ASSERT_EQ(started.status, 0) << started.err;
    Outcome json = veqtest::run({VEQ_BIN_DIR "/veqd", "--status", "--json", "--socket", sock});
    Outcome post = veqtest::run({VEQ_BIN_DIR "/VEQPOST", "after"}, {{"VEQ_SOCKET", sock}});
    veqtest::run({VEQ_BIN_DIR "/VEQHALT"}, {{"VEQ_SOCKET", sock}});
    ASSERT_EQ(json.status, 0) << json.err;
    int64_t posts = 0;
    nlohmann::json j = nlohmann::json::parse(json.out);
    for (const auto& e : j["events"]) posts += e["posts"].get<int64_t>();
    EXPECT_EQ(posts, kChanges);
    EXPECT_EQ(post.out, "VEQSignalEvent RC: 0\n");
    std::string text = veqtest::read_file(data + "/veq.log");
    EXPECT_NE(text.find("event=\"after\" seq=" + std::to_string(kChanges + 1) + "\n"), std::string::npos);
    EXPECT_EQ(access((data + "/veq.db.new").c_str(), F_OK), -1);
  }
}

// Names that are not valid UTF-8 carry their exact bytes in the JSON, so that no two print
// alike; valid ones are plain strings.
TEST(Service, JsonKeepsTheBytesOfNamesThatAreNotUtf8) {
  Service s;
  s.tool("VEQCLEAR", {"T", "t"});  // the task first, so that the posts are pending for it
  for (const char* e : {"\xff\xfe", "\xfe\xff", "caf\xc3\xa9"}) s.tool("VEQPOST", {e});
  Outcome o = s.tool("veqd", {"--status", "--json", "--socket", s.socket(), "--data", s.data()});
  ASSERT_EQ(o.status, 0) << o.err;
  nlohmann::json j = nlohmann::json::parse(o.out);
  std::set<std::vector<int>> bytes;
  for (const auto& e : j["events"]) {
    if (e.contains("name_bytes"))
      bytes.insert(e["name_bytes"].get<std::vector<int>>());
    else
      EXPECT_EQ(e["name"], "caf\xc3\xa9");
  }
  EXPECT_EQ(bytes, (std::set<std::vector<int>>{{0xfe, 0xff}, {0xff, 0xfe}}));
  const auto& pending = j["tasks"][0]["pending"];
  ASSERT_EQ(pending.size(), 3u);
  EXPECT_EQ(pending[0]["name_bytes"], (std::vector<int>{0xff, 0xfe}));
  EXPECT_EQ(pending[2], "caf\xc3\xa9");
}

// A data directory in use by a service on another socket is that service's; a store that
// cannot be read is an error, never an empty success.
TEST(Service, StatusAnswersForTheDataDirectory) {
  Service s;
  s.tool("VEQPOST", {"held"});
  std::string other = s.dir() / "other.sock";
  Outcome o = s.tool("veqd", {"--status", "--socket", other, "--data", s.data()});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out.substr(0, o.out.find('\n')),
            "veqd is running (pid " + std::to_string(s.pid()) + ") on " + s.socket());
  EXPECT_NE(o.out.find("nothing answers on " + other), std::string::npos) << o.out;
  EXPECT_NE(section(o.out, "events").find("\"held\""), std::string::npos) << o.out;
  s.stop();

  const std::string db = s.data() + "/veq.db";
  // The stopped service folds its write-ahead file into the database as it closes.
  ASSERT_TRUE(wait_until([&] { return !std::filesystem::exists(db + "-wal"); }));
  std::string kept = veqtest::read_file(db);
  veqtest::write_file(db, kept.substr(0, kept.size() / 2));
  o = s.status();
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err.rfind("veqd: " + db + " is damaged", 0), 0u) << o.err;
  veqtest::write_file(db, kept);
  if (geteuid() != 0) {
    ASSERT_EQ(chmod(db.c_str(), 0), 0);
    o = s.status();
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find(db), std::string::npos) << o.err;
  }
}

// veqd --reopen: the service reopens its log where it stands, and says which file.
TEST(Service, ReopenOverTheSocket) {
  Service s;
  s.tool("VEQPOST", {"old"});
  const std::string log = s.data() + "/veq.log";
  ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
  Outcome o = s.tool("veqd", {"--reopen", "--socket", s.socket()});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, log + "\n");
  EXPECT_EQ(s.log_lines("reopen"), Lines{"reopen reason=\"veqd --reopen\""});
  s.tool("VEQPOST", {"new"});
  EXPECT_EQ(s.log_lines("signal"), Lines{"signal uid=" + std::to_string(geteuid()) + " event=\"new\" seq=2"});
  s.stop();
  o = s.tool("veqd", {"--reopen", "--socket", s.socket()});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "veqd: no service answers on " + s.socket() + "\n");
}

// The data directory swapped for a link by whoever may write its parent: the service keeps
// writing where its data is, at a reopen too, and nothing goes where the link leads.
TEST(Service, ADataDirectorySwappedForALinkIsNotFollowed) {
  Service s;
  s.tool("VEQPOST", {"before"});
  const std::string moved = s.dir() / "moved", elsewhere = s.dir() / "elsewhere";
  ASSERT_EQ(rename(s.data().c_str(), moved.c_str()), 0);
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), s.data().c_str()), 0);
  Outcome o = s.tool("veqd", {"--reopen", "--socket", s.socket()});
  EXPECT_EQ(o.status, 0) << o.err;
  ASSERT_EQ(unlink((moved + "/veq.log").c_str()), 0);  // deleted: made again at the next write
  expect_tool(s.tool("VEQPOST", {"after"}), "VEQSignalEvent RC: 0\n", 0);
  EXPECT_EQ(std::filesystem::directory_iterator(elsewhere), std::filesystem::directory_iterator());
  std::string log = veqtest::read_file(moved + "/veq.log");
  EXPECT_NE(log.find("event=\"after\""), std::string::npos) << log;
  ASSERT_EQ(unlink(s.data().c_str()), 0);
  ASSERT_EQ(rename(moved.c_str(), s.data().c_str()), 0);
}

// A start after a clean stop checks the store's structure; veqd --check reads every page.
// Posts events E0 to E(n-1), one tool each.
void post_events(const Service& s, int n) {
  for (int i = 0; i < n; ++i) {
    std::string name = "E";  // appended: GCC 12 at -O3 warns of overlap in "E" + to_string
    name += std::to_string(i);
    s.tool("VEQPOST", {name});
  }
}

TEST(Service, CheckReadsEveryPage) {
  Service s;
  post_events(s, 40);
  Outcome o = s.tool("veqd", {"--check", "--data", s.data()});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("stop it first"), std::string::npos) << o.err;
  s.stop();
  const std::string db = s.data() + "/veq.db";
  ASSERT_TRUE(wait_until([&] { return !std::filesystem::exists(db + "-wal"); }));
  o = s.tool("veqd", {"--check", "--data", s.data()});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, db + ": ok\n");
  std::string damaged = veqtest::read_file(db);
  std::fill(damaged.begin() + 1024, damaged.end(), '\0');
  veqtest::write_file(db, damaged);
  o = s.tool("veqd", {"--check", "--data", s.data()});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.rfind("veqd: " + db + " is damaged (", 0), 0u) << o.err;
}

int bind_socket(const std::string& path, bool keep_listening) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a = veqtest::unix_address(path);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  if (keep_listening) {
    listen(fd, 4);
    return fd;
  }
  close(fd);
  return -1;
}

TEST(Service, OneServicePerSocket) {
  Service s;
  Outcome second = s.start();
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "veqd: another veqd (pid " + std::to_string(s.pid()) + ") is serving " + s.socket() + "\n");
  expect_tool(s.tool("VEQPOST", {"still"}), "VEQSignalEvent RC: 0\n", 0);
  s.stop();

  // A socket left by a service that died is replaced.
  bind_socket(s.socket(), false);
  Outcome restarted = s.start();
  ASSERT_EQ(restarted.status, 0) << restarted.err;
  expect_tool(s.tool("VEQPOST", {"again"}), "VEQSignalEvent RC: 0\n", 0);
  s.stop();

  // One that something else answers on is never taken over.
  int live = bind_socket(s.socket(), true);
  Outcome o = s.start();
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "veqd: another process answers on " + s.socket() + "\n");
  close(live);
}

struct Scenario {
  const char* name;
  std::vector<std::vector<std::string>> steps;  // VEQCLEAR/VEQPOST arguments; "P x" posts x
  std::string tasks;                            // the tasks section of --status
};

void PrintTo(const Scenario& s, std::ostream* os) {
  *os << s.name;
}

const Scenario kScenarios[] = {
    {"posts_pend_for_every_task",
     {{"P", "E1"}, {"P", "E2"}},
     "  \"T1\" pending: \"E1\" \"E2\"\n  \"T2\" pending: \"E1\" \"E2\"\n"},
    {"by_task_clears_only_that_task",
     {{"P", "E1"}, {"P", "E2"}, {"T", "T1"}},
     "  \"T1\" pending: none\n  \"T2\" pending: \"E1\" \"E2\"\n"},
    {"by_event_clears_for_everyone",
     {{"P", "E1"}, {"P", "E2"}, {"E", "E1"}},
     "  \"T1\" pending: \"E2\"\n  \"T2\" pending: \"E2\"\n"},
    {"by_task_and_event_clears_one_pair",
     {{"P", "E1"}, {"P", "E2"}, {"B", "T1", "E2"}},
     "  \"T1\" pending: \"E1\"\n  \"T2\" pending: \"E1\" \"E2\"\n"},
    {"post_after_task_reset_pends_again",
     {{"P", "E1"}, {"T", "T1"}, {"P", "E1"}},
     "  \"T1\" pending: \"E1\"\n  \"T2\" pending: \"E1\"\n"},
    {"post_after_pair_reset_pends_again",
     {{"P", "E1"}, {"B", "T1", "E1"}, {"P", "E1"}},
     "  \"T1\" pending: \"E1\"\n  \"T2\" pending: \"E1\"\n"},
    {"post_after_event_reset_pends_again",
     {{"P", "E1"}, {"E", "E1"}, {"P", "E1"}},
     "  \"T1\" pending: \"E1\"\n  \"T2\" pending: \"E1\"\n"},
    {"task_reset_covers_earlier_pair_reset",
     {{"P", "E1"}, {"P", "E2"}, {"B", "T1", "E1"}, {"P", "E1"}, {"T", "T1"}, {"P", "E2"}},
     "  \"T1\" pending: \"E2\"\n  \"T2\" pending: \"E1\" \"E2\"\n"},
    {"resets_finding_nothing_succeed",
     {{"E", "none"}, {"B", "T1", "none"}, {"T", "T2"}},
     "  \"T1\" pending: none\n  \"T2\" pending: none\n"},
    {"empty_and_spaced_names_are_names",
     {{"P", ""}, {"P", "a b"}, {"B", "T1", ""}},
     "  \"T1\" pending: \"a b\"\n  \"T2\" pending: \"\" \"a b\"\n"},
};

class Resets : public testing::TestWithParam<Scenario> {};

TEST_P(Resets, PendingEventsPerTask) {
  Service s;
  // Both tasks exist, with nothing pending, before the scenario.
  s.tool("VEQCLEAR", {"T", "T1"});
  s.tool("VEQCLEAR", {"T", "T2"});
  for (const auto& step : GetParam().steps) {
    std::vector<std::string> args(step.begin() + (step[0] == "P" ? 1 : 0), step.end());
    Outcome o = s.tool(step[0] == "P" ? "VEQPOST" : "VEQCLEAR", args);
    ASSERT_EQ(o.status, 0) << o.out;
  }
  EXPECT_EQ(section(s.status().out, "tasks"), GetParam().tasks);
}

INSTANTIATE_TEST_SUITE_P(Service, Resets, testing::ValuesIn(kScenarios),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Service, NotesStayOneLineWithoutControlCharacters) {
  Service s;
  expect_tool(s.tool("VEQNOTE", {"line one\nforged 2026 note\r\x1b[2J\x07 \"q\" \\ \xc3\xa9 \xff"}),
              "VEQAddToLog RC: 0\n", 0);
  EXPECT_EQ(
      s.log_lines("note"),
      Lines{"note " + kUid + " text=\"line one\\nforged 2026 note\\r\\x1b[2J\\x07 \\\"q\\\" \\\\ \xc3\xa9 \\xff\""});
  for (char c : s.log()) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << static_cast<int>(c);
  EXPECT_EQ(s.log_lines("forged").size(), 0u);
}

// A raw client: connects, sends bytes, and returns the reply code, or a note of what happened.
std::string raw_exchange(const std::string& path, const std::string& bytes, bool hang_up = false) {
  int fd = veqtest::connect_unix(path);
  if (fd < 0) return "no connect";
  (void)!write(fd, bytes.data(), bytes.size());
  if (hang_up) shutdown(fd, SHUT_WR);
  timeval tv = {8, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  uint8_t reply[veq::wire::kReplySize];
  size_t got = 0;
  ssize_t n;
  while (got < sizeof reply && (n = read(fd, reply + got, sizeof reply - got)) > 0) got += static_cast<size_t>(n);
  close(fd);
  uint32_t code;
  if (got == 0) return "closed";
  if (got < sizeof reply || !veq::wire::decode_reply(reply, &code)) return "bad reply";
  return std::to_string(static_cast<int32_t>(code));
}

std::string frame(void (*edit)(uint8_t*)) {
  veq::wire::Request r;
  r.op = veq::wire::kSignal;
  strcpy(r.first, "raw");
  uint8_t buf[veq::wire::kRequestSize];
  veq::wire::encode_request(r, buf);
  edit(buf);
  return std::string(reinterpret_cast<char*>(buf), sizeof buf);
}

// Requests queued while the service is stopped are read in one turn: each one's wait sees
// what those before it in the turn changed, however many waits and changes it holds. One
// loop reads them in the order they connected; several, in the order each is read whole.
TEST(Service, RequestsOfOneTurnSeeEachOthersChanges) {
  Service s({"--loops", "1"});
  auto req = [](uint16_t op, int16_t action, const char* first, const char* second) {
    veq::wire::Request r;
    r.op = op;
    r.action = action;
    strcpy(r.first, first);
    strcpy(r.second, second);
    uint8_t buf[veq::wire::kRequestSize];
    veq::wire::encode_request(r, buf);
    return std::string(reinterpret_cast<char*>(buf), sizeof buf);
  };
  using veq::wire::kReset, veq::wire::kSignal, veq::wire::kWait;
  const std::pair<std::string, std::string> turn[] = {
      {req(kWait, 0, "t1", "e"), "-75"},                                   // nothing posted yet; a wait of 0 ms
      {req(kSignal, 0, "e", ""), "0"},   {req(kWait, 0, "t1", "e"), "0"},  // takes the post
      {req(kWait, 0, "t1", "e"), "-75"},                                   // taken just before, in this turn
      {req(kWait, 0, "t2", "e"), "0"},                                     // another task's own
      {req(kReset, 5, "e", ""), "0"},                                      // the event, for every task
      {req(kWait, 0, "t3", "e"), "-75"}, {req(kSignal, 0, "e", ""), "0"},
      {req(kWait, 0, "t3", "e"), "0"},   {req(kWait, 0, "t2", "e"), "0"},
  };
  ASSERT_EQ(kill(s.pid(), SIGSTOP), 0);
  std::vector<int> fds;
  for (const auto& [bytes, code] : turn) {
    int fd = veqtest::connect_unix(s.socket());
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) break;
    fds.push_back(fd);
  }
  // Going on before any check: a failed one must not leave the service stopped.
  ASSERT_EQ(kill(s.pid(), SIGCONT), 0);
  ASSERT_EQ(fds.size(), std::size(turn)) << "a request could not be sent";
  for (size_t i = 0; i < fds.size(); ++i) {
    uint8_t reply[veq::wire::kReplySize];
    uint32_t code = 0;
    ASSERT_EQ(recv(fds[i], reply, sizeof reply, MSG_WAITALL), static_cast<ssize_t>(sizeof reply));
    ASSERT_TRUE(veq::wire::decode_reply(reply, &code));
    EXPECT_EQ(std::to_string(static_cast<int32_t>(code)), turn[i].second) << "request " << i;
    close(fds[i]);
  }
}

TEST(Service, BadInputAtTheSocket) {
  Service s;
  // A silent client holds its connection open all along: the others are served regardless.
  int silent = veqtest::connect_unix(s.socket());
  ASSERT_GE(silent, 0);

  struct {
    const char* name;
    std::string bytes;
    std::string reply;
  } cases[] = {
      {"valid", frame([](uint8_t*) {}), "0"},
      {"wrong_magic", frame([](uint8_t* b) { b[0] = 'X'; }), "-70"},
      {"wrong_version", frame([](uint8_t* b) { b[5] = 2; }), "-70"},
      {"unknown_op", frame([](uint8_t* b) { b[7] = 9; }), "-70"},
      {"flags_set", frame([](uint8_t* b) { b[11] = 1; }), "-70"},
      {"unterminated_first", frame([](uint8_t* b) { memset(b + 16, 'A', 16); }), "-70"},
      {"name_of_13", frame([](uint8_t* b) { memset(b + 16, 'A', 13); }), "-70"},
      {"unterminated_text", frame([](uint8_t* b) { memset(b + 48, 'A', 128); }), "-70"},
      {"bad_action", frame([](uint8_t* b) {
         b[7] = 1;
         b[9] = 9;
       }),
       "-70"},
      {"reserved_set", frame([](uint8_t* b) { b[15] = 1; }), "-70"},
      {"long_garbage", std::string(400, '\xee'), "-70"},
      {"valid_then_more", frame([](uint8_t*) {}) + "trailing bytes", "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(raw_exchange(s.socket(), c.bytes), c.reply) << c.name;
  // Short requests: the service waits for the rest, then gives up on the connection.
  EXPECT_EQ(raw_exchange(s.socket(), "VEQq", true), "closed");
  EXPECT_EQ(raw_exchange(s.socket(), "", true), "closed");

  expect_tool(s.tool("VEQPOST", {"after"}), "VEQSignalEvent RC: 0\n", 0);
  // Eleven bad frames and the short one were refused and logged.
  EXPECT_EQ(s.log_lines("refused").size(), 11u) << s.log();
  EXPECT_EQ(s.log_lines("signal").size(), 3u);

  // The silent client is cut off after its deadline.
  timeval tv = {8, 0};
  setsockopt(silent, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char x;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(read(silent, &x, 1), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(7));
  close(silent);
}

// The figures for monitoring count the answers by kind and code and tell the state; a
// service that does not answer is down, and says no more.
TEST(Service, MetricsCountTheAnswersAndTellTheState) {
  Service s;
  expect_tool(s.tool("VEQPOST", {"e1"}), "VEQSignalEvent RC: 0\n", 0);
  expect_tool(s.tool("VEQPOST", {"e2"}), "VEQSignalEvent RC: 0\n", 0);
  EXPECT_EQ(s.tool("VEQWAIT", {"t", "e1", "1"}).status, 0);
  EXPECT_EQ(s.tool("VEQWAIT", {"t", "e9", "1"}).status, 256 - 75);
  EXPECT_EQ(raw_exchange(s.socket(), std::string(400, '\xee')), "-70");
  auto waiting = std::async(std::launch::async, [&] { return s.tool("VEQWAIT", {"w", "e3", "30"}); });
  ASSERT_TRUE(wait_until([&] { return s.status().out.find("\"w\" \"e3\" consume") != std::string::npos; }));

  Outcome m = s.tool("veqd", {"--metrics", "--socket", s.socket()});
  EXPECT_EQ(m.status, 0);
  EXPECT_EQ(m.err, "");
  std::map<std::string, std::string> got;  // each sample's value, by its name and labels
  std::istringstream in(m.out);
  for (std::string l; std::getline(in, l);)
    if (l[0] != '#') got[l.substr(0, l.rfind(' '))] = l.substr(l.rfind(' ') + 1);
  const std::pair<const char*, const char*> kWant[] = {
      {"veq_up", "1"},
      {"veq_requests_total{kind=\"signal\",code=\"0\"}", "2"},
      {"veq_requests_total{kind=\"wait\",code=\"0\"}", "1"},
      {"veq_requests_total{kind=\"wait\",code=\"-75\"}", "1"},
      {"veq_requests_total{kind=\"unread\",code=\"-70\"}", "1"},
      {"veq_waits_timed_out_total", "1"},
      {"veq_events", "2"},
      {"veq_pending_pairs", "1"},  // e2 for t
      {"veq_waiters", "1"},
  };
  for (const auto& [name, value] : kWant) EXPECT_EQ(got[name], value) << name << " in\n" << m.out;
  // The statuses that looked for the waiter; the ages, which vary.
  EXPECT_GE(std::stoi(got["veq_requests_total{kind=\"status\",code=\"0\"}"]), 1);
  EXPECT_GT(std::stod(got["veq_oldest_waiter_age_seconds"]), 0.0);
  EXPECT_GT(std::stod(got["veq_oldest_pending_post_age_seconds"]), 0.0);
  EXPECT_EQ(m.out.find("veq_cluster"), std::string::npos);
  if (std::optional<Outcome> checked = veqtest::promtool_check(m.out)) {
    EXPECT_EQ(checked->status, 0) << checked->out << checked->err;
  } else {
    std::cout << "promtool is not installed (Debian: prometheus): the format's own check is skipped\n";
  }

  s.stop();
  EXPECT_EQ(waiting.get().status, 256 - 73);
  Outcome down = s.tool("veqd", {"--metrics", "--socket", s.socket()});
  expect_tool(down, "# HELP veq_up Whether the service answered (1) or not (0).\n# TYPE veq_up gauge\nveq_up 0\n", 0);
}

TEST(Service, SignalsStopAndReopen) {
  Service s;
  s.tool("VEQNOTE", {"one"});
  // SIGHUP: the log is reopened, so a rotated file is let go and a new one begun.
  ASSERT_EQ(rename((s.data() + "/veq.log").c_str(), (s.data() + "/veq.log.1").c_str()), 0);
  kill(s.pid(), SIGHUP);
  EXPECT_TRUE(wait_until([&] {
    s.tool("VEQNOTE", {"two"});
    return s.log_lines("note").size() > 0;
  }));
  EXPECT_NE(veqtest::read_file(s.data() + "/veq.log.1").find("text=\"one\""), std::string::npos);
  // The new file says where it came from.
  EXPECT_EQ(s.log().substr(25, s.log().find('\n') - 25), "reopen reason=\"SIGHUP\"");

  for (int sig : {SIGTERM, SIGINT}) {
    kill(s.pid(), sig);
    EXPECT_TRUE(wait_until([&] { return !s.running(); })) << sig;
    struct stat sb;
    EXPECT_NE(lstat(s.socket().c_str(), &sb), 0);
    ASSERT_EQ(s.log_lines("stop").size(), sig == SIGTERM ? 1u : 2u);
    EXPECT_EQ(s.log_lines("stop").back(),
              std::string("stop reason=\"") + (sig == SIGTERM ? "SIGTERM" : "SIGINT") + "\"");
    ASSERT_EQ(s.start().status, 0);
  }
}

TEST(Service, SocketAndFilesArePrivate) {
  Service s;
  struct stat st;
  ASSERT_EQ(stat(s.socket().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((s.dir() / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* f : {"veq.log", "veq.db"}) {
    ASSERT_EQ(stat((s.data() + "/" + f).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u) << f;
  }
  s.stop();

  // Socket directories the service refuses, each set up in place of run/.
  std::string run = s.dir() / "run", elsewhere = s.dir() / "elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  ASSERT_EQ(rename(run.c_str(), (s.dir() / "run.kept").c_str()), 0);
  const bool root = geteuid() == 0;
  struct {
    const char* name;
    std::function<void()> setup;
    std::vector<std::string> extra;
    std::string err;
    bool needs_root;
  } cases[] = {
      {"others_write",
       [&] {
         mkdir(run.c_str(), 0777);
         chmod(run.c_str(), 0777);
       },
       {},
       "socket directory " + run + " can be written by others (mode 0777)",
       false},
      {"group_writes",
       [&] {
         mkdir(run.c_str(), 0770);
         chmod(run.c_str(), 0770);
       },
       {},
       "socket directory " + run + " can be written by others (mode 0770)",
       false},
      // With a group, a member who could write the directory could remove the live socket.
      {"group_writes_with_group",
       [&] {
         mkdir(run.c_str(), 0770);
         chmod(run.c_str(), 0770);
         EXPECT_EQ(chown(run.c_str(), 0, 65534), 0);
       },
       {"--group", "nogroup"},
       "socket directory " + run + " can be written by others (mode 0770)",
       true},
      // A link is refused even to a good directory: whoever owns it could repoint it.
      {"own_symlink",
       [&] { EXPECT_EQ(symlink(elsewhere.c_str(), run.c_str()), 0); },
       {},
       "socket directory " + run + " is a symbolic link",
       false},
      {"other_users_symlink",
       [&] {
         EXPECT_EQ(symlink(elsewhere.c_str(), run.c_str()), 0);
         EXPECT_EQ(lchown(run.c_str(), 65534, 65534), 0);
       },
       {},
       "socket directory " + run + " is a symbolic link",
       true},
      {"other_users_directory",
       [&] {
         mkdir(run.c_str(), 0700);
         EXPECT_EQ(chown(run.c_str(), 65534, 65534), 0);
       },
       {},
       "socket directory " + run + " belongs to uid 65534, not to this user",
       true},
  };
  for (const auto& c : cases) {
    if (c.needs_root && !root) {
      std::cout << "skipped " << c.name << ": needs root to give files to another user\n";
      continue;
    }
    c.setup();
    Outcome o = s.start(c.extra);
    EXPECT_EQ(o.status, 1) << c.name;
    EXPECT_EQ(o.err, "veqd: " + c.err + "\n") << c.name;
    EXPECT_FALSE(s.running()) << c.name;
    std::filesystem::remove(run);
  }
}

TEST(Service, AnotherUserIsRefusedWithoutEffect) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as nobody";
  veqtest::Staged staged;
  if (!staged.reachable_by(65534)) GTEST_SKIP() << "nobody cannot reach the temporary directory";
  Service s;
  // Open the way to the socket for the other user, so that only the service's own check stands.
  ASSERT_EQ(chmod((s.dir() / "run").c_str(), 0711), 0);
  ASSERT_EQ(chmod(s.dir().path().c_str(), 0711), 0);
  ASSERT_EQ(chmod(s.socket().c_str(), 0666), 0);
  std::vector<std::string> argv = {staged.tool("VEQPOST"), "intruder"};
  Outcome o = veqtest::run(argv, {{"VEQ_SOCKET", s.socket()}}, 30000, veqtest::Identity{65534});
  EXPECT_EQ(o.out, "VEQSignalEvent RC: -71\n");
  EXPECT_EQ(o.status, 185);
  argv = {staged.tool("VEQHALT")};
  EXPECT_EQ(veqtest::run(argv, {{"VEQ_SOCKET", s.socket()}}, 30000, veqtest::Identity{65534}).out, "VEQHalt RC: -71\n");
  EXPECT_TRUE(s.running());
  EXPECT_EQ(section(s.status().out, "events"), "");
  EXPECT_EQ(s.log_lines("refused"), (Lines{"refused uid=65534 code=-71 reason=\"not permitted to use this service\"",
                                           "refused uid=65534 code=-71 reason=\"not permitted to use this service\""}));
}

TEST(Service, UsageErrors) {
  Service s;
  struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--bogus"}, "veqd: unknown option '--bogus'\nTry 'veqd --help'.\n"},
      {{"--socket"}, "veqd: option '--socket' needs a value\nTry 'veqd --help'.\n"},
      {{"--data="}, "veqd: option '--data' needs a value\nTry 'veqd --help'.\n"},
      {{"--status", "--sync"},
       "veqd: --status takes only --json, --task, --event, --socket and --data\nTry 'veqd --help'.\n"},
      {{"--json"}, "veqd: --json goes with --status or --follow\nTry 'veqd --help'.\n"},
      {{"--since", "3"}, "veqd: --since goes with --follow\nTry 'veqd --help'.\n"},
      {{"--retain", "0"}, "veqd: --retain: a whole number of days from 1 to 36500\nTry 'veqd --help'.\n"},
      {{"--retain", "36501"}, "veqd: --retain: a whole number of days from 1 to 36500\nTry 'veqd --help'.\n"},
      {{"--status", "--retain", "3"}, "veqd: --retain goes with running the service\nTry 'veqd --help'.\n"},
      {{"--loops", "0"}, "veqd: --loops: a whole number from 1 to 64\nTry 'veqd --help'.\n"},
      {{"--loops", "2x"}, "veqd: --loops: a whole number from 1 to 64\nTry 'veqd --help'.\n"},
      {{"--metrics", "--loops", "2"}, "veqd: --loops goes with running the service\nTry 'veqd --help'.\n"},
      {{"--forget", "e", "--data", "/x"}, "veqd: --forget takes only --socket\nTry 'veqd --help'.\n"},
      {{"--forget", "ABCDEFGHIJKLM"}, "veqd: option '--forget': a name is at most 12 bytes\nTry 'veqd --help'.\n"},
      {{"--follow", "--since", "3x"},
       "veqd: --since: a change's number N, or N.K for the K entries after it as well\nTry 'veqd --help'.\n"},
      {{"--follow", "--since", "-1"},
       "veqd: --since: a change's number N, or N.K for the K entries after it as well\nTry 'veqd --help'.\n"},
      {{"--follow", "--socket", "/x"},
       "veqd: --follow takes only --json, --since, --data and the --cluster options\nTry 'veqd --help'.\n"},
      {{"--follow", "--cluster", "http://h:1", "--since", "3.1"},
       "veqd: --since: the cluster's changes are numbered by revision alone (N, not N.K)\nTry 'veqd --help'.\n"},
      {{"--status", "--task", "ABCDEFGHIJKLM"},
       "veqd: option '--task': a name is at most 12 bytes\nTry 'veqd --help'.\n"},
  };
  for (const auto& c : cases) {
    Outcome o = s.tool("veqd", c.args);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.status, 2);
  }
  Outcome help = s.tool("veqd", {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: veqd", 0), 0u);
  EXPECT_EQ(s.tool("veqd", {"--version"}).out, "veqd 1.0.0\n");
}

}  // namespace

namespace {

TEST(Service, SharedWithAGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients as other users";
  veqtest::Staged staged;
  if (!staged.reachable_by(65534)) GTEST_SKIP() << "nobody cannot reach the temporary directory";
  // nobody (65534) is in group nogroup (65534); uid 4242 is in no group of the service.
  Service s({"--group", "nogroup"});
  struct stat st;
  ASSERT_EQ(stat(s.socket().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_gid, 65534u);
  ASSERT_EQ(stat((s.dir() / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(chmod(s.dir().path().c_str(), 0711), 0);

  auto as = [&](veqtest::Identity who, const std::string& tool, std::vector<std::string> args) {
    std::vector<std::string> argv = {staged.tool(tool)};
    argv.insert(argv.end(), args.begin(), args.end());
    return veqtest::run(argv, {{"VEQ_SOCKET", s.socket()}, {"LD_LIBRARY_PATH", std::nullopt}}, 30000, who);
  };
  EXPECT_EQ(as({65534}, "VEQPOST", {"shared"}).out, "VEQSignalEvent RC: 0\n");
  // A member through a supplementary group, behind 70 others.
  std::vector<unsigned> many;
  for (unsigned g = 5000; g < 5070; ++g) many.push_back(g);
  many.push_back(65534);
  EXPECT_EQ(as({4343, 4343, many}, "VEQPOST", {"supplement"}).out, "VEQSignalEvent RC: 0\n");
  EXPECT_EQ(as({65534}, "VEQNOTE", {"from a member"}).out, "VEQAddToLog RC: 0\n");
  EXPECT_EQ(as({65534}, "VEQCLEAR", {"B", "T", "shared"}).out, "VEQReset RC: 0\n");
  EXPECT_EQ(as({65534}, "VEQHALT", {}).out, "VEQHalt RC: -71\n");
  // A member sees what the owner sees, from the service itself: the data directory is closed
  // to it. It may not rotate the log.
  ASSERT_EQ(as({65534}, "VEQWAIT", {"T", "never", "0"}).status, 181);
  for (const char* form : {"--status", "--json"}) {
    std::vector<std::string> args = {"--status", "--socket", s.socket()};
    if (std::string(form) == "--json") args.push_back("--json");
    Outcome member = as({65534}, "veqd", args), owner = s.tool("veqd", args);
    EXPECT_EQ(member.status, 0) << member.err;
    EXPECT_EQ(member.out, owner.out);
    EXPECT_NE(owner.out.find("shared"), std::string::npos) << owner.out;
  }
  Outcome reopen = as({65534}, "veqd", {"--reopen", "--socket", s.socket()});
  EXPECT_EQ(reopen.status, 1);
  EXPECT_EQ(reopen.err, "veqd: only the service's own user or root may reopen its log (the service on " + s.socket() +
                            " refused with code -71)\n");
  // An outsider is kept out by the directory's mode (the path cannot even be examined), and
  // by the service itself once the modes are opened.
  EXPECT_EQ(as({4242}, "VEQPOST", {"outsider"}).out, "VEQSignalEvent RC: -54\n");
  ASSERT_EQ(chmod(s.socket().c_str(), 0666), 0);
  ASSERT_EQ(chmod((s.dir() / "run").c_str(), 0755), 0);
  EXPECT_EQ(as({4242}, "VEQPOST", {"outsider"}).out, "VEQSignalEvent RC: -71\n");

  EXPECT_TRUE(s.running());
  EXPECT_EQ(s.log_lines("signal"),
            (Lines{"signal uid=65534 event=\"shared\" seq=1", "signal uid=4343 event=\"supplement\" seq=2"}));
  EXPECT_EQ(
      s.log_lines("refused"),
      (Lines{"refused uid=65534 op=halt code=-71 reason=\"only the service's own user or root may halt it\"",
             "refused uid=65534 op=reopen code=-71 reason=\"only the service's own user or root may reopen its log\"",
             "refused uid=4242 code=-71 reason=\"not permitted to use this service\""}));
  expect_tool(s.tool("VEQHALT"), "VEQHalt RC: 0\n", 0);
}

// The credentials a request is judged by come from the kernel: a client may not pass off
// another user's or group's, and one not let in is refused with nothing carried out.
// Lets other users reach the service's socket, so that the service itself decides.
void open_to_others(const Service& s) {
  ASSERT_EQ(chmod(s.dir().path().c_str(), 0711), 0);
  ASSERT_EQ(chmod((s.dir() / "run").c_str(), 0755), 0);
  ASSERT_EQ(chmod(s.socket().c_str(), 0666), 0);
}

TEST(Service, ACallerCannotPassOffAnotherUser) {
  // As root the client runs as nobody, whom the service does not let in; otherwise as this
  // user, whom it does. Either way, claiming root's uid or gid is refused by the kernel.
  const bool as_root = geteuid() == 0;
  if (!as_root && getgid() == 0) GTEST_SKIP() << "runs in group 0, which it could claim";
  Service s;
  open_to_others(s);
  pid_t child = fork();
  if (child == 0) {
    if (as_root && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(10);
    auto attempt = [&](bool forge_uid, bool forge_gid) {
      int fd = veqtest::connect_unix(s.socket());
      if (fd < 0) return -100;
      veq::wire::Request req;
      req.op = veq::wire::kSignal;
      memcpy(req.first, "forged", 6);
      uint8_t frame[veq::wire::kRequestSize];
      veq::wire::encode_request(req, frame);
      iovec iov = {frame, sizeof frame};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
      msghdr m = {};
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      if (forge_uid || forge_gid) {
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        cmsghdr* h = CMSG_FIRSTHDR(&m);
        h->cmsg_level = SOL_SOCKET;
        h->cmsg_type = SCM_CREDENTIALS;
        h->cmsg_len = CMSG_LEN(sizeof(ucred));
        ucred cred = {getpid(), forge_uid ? 0u : getuid(), forge_gid ? 0u : getgid()};
        memcpy(CMSG_DATA(h), &cred, sizeof cred);
      }
      int result = sendmsg(fd, &m, MSG_NOSIGNAL) < 0 ? -errno : 0;
      if (result == 0) {
        uint8_t reply[veq::wire::kReplySize];
        uint32_t code = 0;
        result = recv(fd, reply, sizeof reply, MSG_WAITALL) == sizeof reply && veq::wire::decode_reply(reply, &code)
                     ? static_cast<int32_t>(code)
                     : -101;
      }
      close(fd);
      return result;
    };
    // The kernel refuses the forged ones; the service refuses nobody's own.
    bool ok = attempt(true, false) == -EPERM && attempt(false, true) == -EPERM &&
              attempt(false, false) == (as_root ? -71 : 0);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  if (as_root) {
    EXPECT_EQ(s.log().find("forged"), std::string::npos) << s.log();
    EXPECT_EQ(s.log_lines("refused"), Lines{"refused uid=65534 code=-71 reason=\"not permitted to use this service\""});
  } else {
    EXPECT_EQ(s.log_lines("signal"), Lines{"signal " + kUid + " event=\"forged\" seq=1"});
  }
}

// Admission goes by the effective uid, the one a process acts as: root's real uid under
// another effective one is that other user, and may not halt.
TEST(Service, AdmissionGoesByTheEffectiveUid) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take another effective uid";
  Service s;
  open_to_others(s);
  pid_t child = fork();
  if (child == 0) {
    if (setresuid(0, 12346, 0) != 0) _exit(10);
    int fd = veqtest::connect_unix(s.socket());
    if (fd < 0) _exit(11);
    veq::wire::Request req;
    req.op = veq::wire::kHalt;
    uint8_t frame[veq::wire::kRequestSize], reply[veq::wire::kReplySize];
    veq::wire::encode_request(req, frame);
    uint32_t code = 0;
    if (send(fd, frame, sizeof frame, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof frame) ||
        recv(fd, reply, sizeof reply, MSG_WAITALL) != static_cast<ssize_t>(sizeof reply) ||
        !veq::wire::decode_reply(reply, &code))
      _exit(12);
    _exit(static_cast<int32_t>(code) == -71 ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(s.running());
  EXPECT_EQ(s.log_lines("refused"), Lines{"refused uid=12346 code=-71 reason=\"not permitted to use this service\""});
  EXPECT_TRUE(s.log_lines("halt").empty());
}

// A shared service of its own system user (as the system unit runs it) is believed by a
// member of its group only where no one but that user and root could have put its socket:
// a directory of the service's own inside one only root may write (/run/veq in /run).
TEST(Service, AServiceOfASystemUserIsBelievedWhereOnlyItCouldListen) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the service and a client as other users";
  veqtest::Staged staged;
  if (!staged.reachable_by(65534)) GTEST_SKIP() << "nobody cannot reach the temporary directory";
  veqtest::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
  struct Place {
    std::string parent;
    mode_t parent_mode;
    std::string expected;
  } places[] = {
      {dir / "run", 0755, "VEQSignalEvent RC: 0\n"},
      {dir / "tmp", 01777, "VEQSignalEvent RC: -57\n"},  // anyone could have made veq/ here
  };
  for (const Place& p : places) {
    ASSERT_EQ(mkdir(p.parent.c_str(), 0700), 0);
    ASSERT_EQ(chmod(p.parent.c_str(), p.parent_mode), 0);
    std::string sock_dir = p.parent + "/veq", data = p.parent + "/data";
    ASSERT_EQ(mkdir(sock_dir.c_str(), 0750), 0);
    ASSERT_EQ(mkdir(data.c_str(), 0700), 0);
    ASSERT_EQ(chown(sock_dir.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(data.c_str(), 65534, 65534), 0);
    std::string sock = sock_dir + "/veq.sock";
    Outcome started =
        veqtest::run({staged.tool("veqd"), "--socket", sock, "--data", data, "--group", "nogroup", "--daemon"},
                     {{"LD_LIBRARY_PATH", std::nullopt}}, 30000, veqtest::Identity{65534, 65534});
    ASSERT_EQ(started.status, 0) << started.err;
    Outcome member =
        veqtest::run({staged.tool("VEQPOST"), "shared"}, {{"VEQ_SOCKET", sock}, {"LD_LIBRARY_PATH", std::nullopt}},
                     30000, veqtest::Identity{4343, 4343, {65534}});
    EXPECT_EQ(member.out, p.expected) << p.parent;
    // Root believes it on the same terms, and may halt it; where it is not believed, it is
    // stopped by its pid.
    Outcome halt = veqtest::run({VEQ_BIN_DIR "/VEQHALT"}, {{"VEQ_SOCKET", sock}});
    EXPECT_EQ(halt.out, p.parent_mode == 0755 ? "VEQHalt RC: 0\n" : "VEQHalt RC: -57\n");
    if (p.parent_mode != 0755) kill(std::stoi(veqtest::read_file(sock + ".lock")), SIGTERM);
  }
}

TEST(Service, TellsTheServiceManagerWhenReady) {
  veqtest::TempDir dir;
  std::string notify = dir / "notify";
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a = veqtest::unix_address(notify);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv = {10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  // In the foreground, as a service manager runs it.
  std::string sock = dir / "run/veq.sock";
  std::thread service([&] {
    Outcome o = veqtest::run({std::string(VEQ_BIN_DIR) + "/veqd", "--socket", sock, "--data", dir / "data"},
                             {{"NOTIFY_SOCKET", notify}});
    EXPECT_EQ(o.status, 0) << o.err;
  });
  char buf[256];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  std::string ready(buf, static_cast<size_t>(n));
  EXPECT_EQ(ready.rfind("READY=1\nMAINPID=", 0), 0u) << ready;
  pid_t pid = std::stoi(ready.substr(ready.find('=', 8) + 1));
  // Ready means ready: a request right away is served.
  EXPECT_EQ(veqtest::run({std::string(VEQ_BIN_DIR) + "/VEQPOST", "now"}, {{"VEQ_SOCKET", sock}}).out,
            "VEQSignalEvent RC: 0\n");
  kill(pid, SIGTERM);
  n = recv(fd, buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n > 0 ? n : 0)), "STOPPING=1");
  service.join();
  close(fd);
}

}  // namespace

namespace {

std::string bytes_of(const std::string& path) {
  return veqtest::read_file(path);
}

TEST(Service, DataDirectoryProblemsAreRefusedAndLeftAlone) {
  Service s;
  post_events(s, 40);
  s.stop();
  const std::string d = s.data(), db = d + "/veq.db", log = d + "/veq.log";
  // The stopped service folds its write-ahead file into the database as it closes.
  ASSERT_TRUE(wait_until([&] { return !std::filesystem::exists(db + "-wal"); }));
  const std::string kept = bytes_of(db);
  ASSERT_GE(kept.size(), 2048u);
  const std::string advice = "; it is left as it is: move it away to start with an empty store";
  struct {
    const char* name;
    std::function<void()> setup;
    std::string err;
  } cases[] = {
      // A FIFO would hold the service in open() (and --daemon would never return).
      {"log_is_a_fifo",
       [&] {
         unlink(log.c_str());
         mkfifo(log.c_str(), 0600);
       },
       log + " is not a regular file\n"},
      {"log_is_a_directory",
       [&] {
         unlink(log.c_str());
         mkdir(log.c_str(), 0700);
       },
       "cannot open " + log + ": Is a directory\n"},
      {"db_is_empty", [&] { veqtest::write_file(db, ""); }, db + " is empty (0 bytes), not a database" + advice + "\n"},
      {"others_may_write_the_data", [&] { chmod(d.c_str(), 0777); },
       "data directory " + d + " can be written by others (mode 0777)\n"},
  };
  for (const auto& c : cases) {
    c.setup();
    std::string db_before = bytes_of(db);
    Outcome o = s.start();
    EXPECT_FALSE(o.timed_out) << c.name;
    EXPECT_EQ(o.status, 1) << c.name;
    // One line, which begins with the message (the damage found varies with the page).
    EXPECT_EQ(o.err.substr(0, c.err.size() + 6), "veqd: " + c.err) << c.name;
    EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << c.name;
    EXPECT_FALSE(s.running()) << c.name;
    struct stat st;
    EXPECT_NE(lstat(s.socket().c_str(), &st), 0) << c.name << ": a socket was left behind";
    EXPECT_EQ(bytes_of(db), db_before) << c.name << ": the database was touched";
    // Put things right for the next case.
    std::filesystem::remove(log);
    veqtest::write_file(db, kept);
    chmod(d.c_str(), 0700);
  }
  ASSERT_EQ(s.start().status, 0);
  EXPECT_NE(section(s.status().out, "events").find("\"E39\""), std::string::npos);
}

// After a stop that was not clean, every page of the database is checked while the
// service already serves. Pages found damaged are said in the log, and the file is left as
// it was (no checkpoint): the stop then ends the log so that the next start checks before
// it serves, and refuses the file, saying what to do.
TEST(Service, DamagedPagesFoundAfterAnUncleanStopAreSaidAndTheNextStartRefusesThem) {
  Service s;
  post_events(s, 40);
  s.stop();
  const std::string d = s.data(), db = d + "/veq.db", log = d + "/veq.log";
  ASSERT_TRUE(wait_until([&] { return !std::filesystem::exists(db + "-wal"); }));
  // A page of the events' table zeroed: the service can start, and the check finds it.
  std::string damaged = bytes_of(db);
  size_t at = damaged.find("E25");
  ASSERT_NE(at, std::string::npos);
  std::fill(damaged.begin() + static_cast<long>(at / 1024 * 1024),
            damaged.begin() + static_cast<long>(at / 1024 * 1024 + 1024), '\0');
  veqtest::write_file(db, damaged);
  // A log without its stop entry: the start is one after a crash.
  std::string kept_log = veqtest::read_file(log);
  veqtest::write_file(log, kept_log.substr(0, kept_log.rfind(" stop pid=") - 24));

  Outcome started = s.start();
  ASSERT_EQ(started.status, 0) << started.err;
  expect_tool(s.tool("VEQNOTE", {"served"}), "VEQAddToLog RC: 0\n", 0);
  std::string found;
  ASSERT_TRUE(wait_until([&] {
    for (const std::string& e : s.log_lines("error"))
      if (e.find(db + " is damaged (") != std::string::npos) found = e;
    return !found.empty();
  })) << s.log();
  EXPECT_NE(found.find("it is checkpointed no more while the service runs"), std::string::npos) << found;
  expect_tool(s.tool("VEQPOST", {"after"}), "VEQSignalEvent RC: 0\n", 0);
  s.stop();
  EXPECT_EQ(bytes_of(db), damaged) << "the damaged file was written";
  std::vector<std::string> errors = s.log_lines("error");
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors.back().find("was found damaged: the next start checks it again"), std::string::npos)
      << errors.back();

  Outcome o = s.start();
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.rfind("veqd: " + db + " is damaged (", 0), 0u) << o.err;
  EXPECT_EQ(bytes_of(db), damaged);
  // Moved away with its WAL, as the messages say: the log brings everything back.
  for (const char* ext : {"", "-wal", "-shm"}) {
    if (!std::filesystem::exists(db + ext)) continue;
    ASSERT_EQ(rename((db + ext).c_str(), (db + ext + ".damaged").c_str()), 0);
  }
  Outcome again = s.start();
  ASSERT_EQ(again.status, 0) << again.err;
  Outcome st = s.status();
  EXPECT_NE(section(st.out, "events").find("\"after\""), std::string::npos) << st.out;
  EXPECT_NE(section(st.out, "events").find("\"E39\""), std::string::npos) << st.out;
}

// A database its user may not write is refused by name before SQLite makes anything beside
// it (a -shm made then would keep its mode and refuse every later start); once it may, the
// next start goes ahead. As root, who may write anything, the service runs as nobody.
TEST(Service, AStoreItsUserCannotWriteIsRefusedByNameAndLeavesNothing) {
  const bool as_root = geteuid() == 0;
  veqtest::Staged staged;
  if (as_root && !staged.reachable_by(65534)) GTEST_SKIP() << "nobody cannot reach the temporary directory";
  veqtest::TempDir dir;
  const std::string data = dir / "data", run_dir = dir / "run", sock = run_dir + "/veq.sock";
  const std::string db = data + "/veq.db";
  for (const std::string& d : {data, run_dir}) {
    ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    if (as_root) {
      ASSERT_EQ(chown(d.c_str(), 65534, 65534), 0);
    }
  }
  ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
  auto as_user = [&](const std::string& tool, std::vector<std::string> args) {
    args.insert(args.begin(), as_root ? staged.tool(tool) : std::string(VEQ_BIN_DIR) + "/" + tool);
    return veqtest::run(args, {{"VEQ_SOCKET", sock}, {"LD_LIBRARY_PATH", std::nullopt}}, 30000,
                        as_root ? std::optional(veqtest::Identity{65534}) : std::nullopt);
  };
  const std::vector<std::string> start = {"--socket", sock, "--data", data, "--daemon"};
  ASSERT_EQ(as_user("veqd", start).status, 0);
  ASSERT_EQ(as_user("VEQPOST", {"kept"}).status, 0);
  ASSERT_EQ(as_user("VEQHALT", {}).status, 0);
  ASSERT_TRUE(wait_until([&] { return !std::filesystem::exists(db + "-wal"); }));
  ASSERT_EQ(chmod(db.c_str(), 0400), 0);
  Outcome o = as_user("veqd", start);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "veqd: cannot write " + db + ": Permission denied; the service must be able to read and write it\n");
  EXPECT_FALSE(std::filesystem::exists(db + "-shm"));
  EXPECT_FALSE(std::filesystem::exists(db + "-wal"));
  ASSERT_EQ(chmod(db.c_str(), 0600), 0);
  o = as_user("veqd", start);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(as_user("VEQPOST", {"after"}).out, "VEQSignalEvent RC: 0\n");
  EXPECT_EQ(as_user("VEQHALT", {}).status, 0);
}

TEST(Service, DataBehindALinkAndOneServicePerDataDirectory) {
  veqtest::TempDir dir;
  std::string real = dir / "real", link = dir / "link";
  ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  Service s({"--data", link});
  expect_tool(s.tool("VEQPOST", {"linked"}), "VEQSignalEvent RC: 0\n", 0);
  EXPECT_NE(veqtest::read_file(real + "/veq.log").find("event=\"linked\""), std::string::npos);
  EXPECT_NE(s.status().out.find("data: " + real + "\n"), std::string::npos) << s.status().out;

  // A second service on another socket but the same data (through the link or not).
  for (const std::string& data : {link, real}) {
    std::string other = dir / "other.sock";
    Outcome o = s.tool("veqd", {"--socket", other, "--data", data, "--daemon"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err,
              "veqd: another veqd (pid " + std::to_string(s.pid()) + ") is using the data directory " + real + "\n");
    struct stat st;
    EXPECT_NE(lstat(other.c_str(), &st), 0) << "a socket was left behind";
  }
  expect_tool(s.tool("VEQPOST", {"still"}), "VEQSignalEvent RC: 0\n", 0);
}

TEST(Service, FilesDeletedWhileRunning) {
  Service s;
  const std::string log = s.data() + "/veq.log";
  // The log: made again, and no note answered 0 is lost.
  ASSERT_EQ(unlink(log.c_str()), 0);
  expect_tool(s.tool("VEQNOTE", {"after the log went"}), "VEQAddToLog RC: 0\n", 0);
  EXPECT_EQ(s.log_lines("reopen"), Lines{"reopen reason=\"the log was deleted while in use\""});
  EXPECT_EQ(s.log_lines("note"), Lines{"note " + kUid + " text=\"after the log went\""});

  // The database: changes are refused, notes still taken.
  ASSERT_EQ(unlink((s.data() + "/veq.db").c_str()), 0);
  expect_tool(s.tool("VEQPOST", {"lost"}), "VEQSignalEvent RC: -72\n", 184);
  expect_tool(s.tool("VEQNOTE", {"still noted"}), "VEQAddToLog RC: 0\n", 0);
  EXPECT_NE(s.log().find("veq.db was deleted while in use"), std::string::npos) << s.log();

  // The whole data directory: nothing can be written, nothing is answered 0.
  std::filesystem::remove_all(s.data());
  expect_tool(s.tool("VEQNOTE", {"nowhere"}), "VEQAddToLog RC: -72\n", 184);
  EXPECT_TRUE(s.running());
  // Not even a halt can be written down now, so it is refused too; SIGTERM still stops it.
  expect_tool(s.tool("VEQHALT"), "VEQHalt RC: -72\n", 184);
  kill(s.pid(), SIGTERM);
  EXPECT_TRUE(wait_until([&] { return !s.running(); }));
}

TEST(Service, AFifoInPlaceOfTheLogAtSighupDoesNotHang) {
  Service s;
  const std::string log = s.data() + "/veq.log", old = s.data() + "/veq.log.1";
  ASSERT_EQ(rename(log.c_str(), old.c_str()), 0);
  ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
  kill(s.pid(), SIGHUP);
  expect_tool(s.tool("VEQNOTE", {"served"}), "VEQAddToLog RC: 0\n", 0);
  std::string kept = veqtest::read_file(old);
  EXPECT_NE(kept.find(log + " is not a regular file; still writing to the old log"), std::string::npos) << kept;
  EXPECT_NE(kept.find("text=\"served\""), std::string::npos);
}

TEST(Service, TheDaemonKeepsNoInheritedDescriptor) {
  veqtest::TempDir dir;
  std::string sock = dir / "run/veq.sock";
  // Descriptor 7 open when veqd starts: the daemon must not hold it.
  Outcome o =
      veqtest::run({"/bin/sh", "-c", "exec 7>\"$0/held\"; exec \"$1\" --socket \"$2\" --data \"$0/data\" --daemon",
                    dir.path(), std::string(VEQ_BIN_DIR) + "/veqd", sock});
  ASSERT_EQ(o.status, 0) << o.err;
  pid_t pid = static_cast<pid_t>(std::stol(veqtest::read_file(sock + ".lock")));
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    EXPECT_NE(std::filesystem::read_symlink(fd.path(), ec).string(), dir / "held") << fd.path();
  }
  veqtest::run({std::string(VEQ_BIN_DIR) + "/VEQHALT"}, {{"VEQ_SOCKET", sock}});
}

}  // namespace
