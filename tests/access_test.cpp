// Access rules: who among the members of the service's group may do what, on which names.
// The rules themselves, read and asked in the process; then the service enforcing them
// for clients of other uids (as root), its bad files, its reloads and its scoped status.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/access_rules.h"
#include "support/process.h"
#include "support/service.h"

namespace {

using veq::AccessRules;
using veq::Touches;
using veqtest::Identity;
using veqtest::Outcome;
using veqtest::Service;
using json = nlohmann::json;
using Lines = std::vector<std::string>;

// Users and groups of the tests' own, not the system's.
AccessRules::Names test_names() {
  // Both maps are static, so the lambdas returned below use them directly and capture only find.
  // As plain locals they would be copied into each closure.
  static const std::map<std::string, uint32_t> users = {{"ann", 1001}, {"bob", 1002}};
  static const std::map<std::string, uint32_t> groups = {{"builders", 2001}, {"ci", 2002}};
  auto find = [](const std::map<std::string, uint32_t>& m, const std::string& n) -> std::optional<uint32_t> {
    auto it = m.find(n);
    // An absent name gives nullopt, not an id of 0, which is root's. The parse errors for carol
    // and ops below depend on this.
    return it == m.end() ? std::nullopt : std::optional<uint32_t>(it->second);
  };
  return {[=](const std::string& n) { return find(users, n); }, [=](const std::string& n) { return find(groups, n); }};
}

// A pattern must take the whole name: exact does not match exactly. A star takes any run of bytes,
// the empty one too, and a question mark takes one byte, no fewer. So a*b*c fails on acb: once b
// is matched, nothing is left for the c.
TEST(AccessRules, PatternsMatchWithStarsAndQuestionMarks) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  const Case cases[] = {
      {"*", "", true},
      {"*", "anything", true},
      {"build.*", "build.", true},
      {"build.*", "build", false},
      {"build.*", "build.42", true},
      {"b?ild", "build", true},
      {"b?ild", "bild", false},
      {"*.log", "a.b.log", true},
      {"*.log", "a.log.x", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "acb", false},
      {"exact", "exact", true},
      {"exact", "exactly", false},
      {"**", "", true},
      {"?", "", false},
      {"[ab]", "[ab]", true},
      {"[ab]", "a", false},  // brackets are bytes like any other
  };
  for (const Case& c : cases) EXPECT_EQ(veq::glob_match(c.pattern, c.name), c.match) << c.pattern << " ~ " << c.name;
}

// A table of requests against one set of rules: the first rule that covers a request
// decides, an allow only where every name it touches matches, a deny where any does.
TEST(AccessRules, TheFirstRuleThatCoversARequestDecides) {
  // The numbers at the right are those of the lines in this text, counted from 1 with the comment
  // line included. The expected decisions name rules by them, so a line added or moved here shifts
  // the numbers in the table below.
  const char* text =
      "# a build farm\n"
      "allow group builders post,reset,status events=build.* tasks=build.*\n"  // 2
      "allow user ann wait,peek,hold events=build.*,pub.? tasks=ci.*\n"        // 3
      "deny * reset tasks=prod.*\n"                                            // 4
      "deny uid 1002 post events=secret\n"                                     // 5
      "allow gid 2002 *\n"                                                     // 6
      "allow * note   # notes from everyone\n"                                 // 7
      "allow uid 1003 halt,forget\n";                                          // 8
  AccessRules rules;
  std::string err;
  ASSERT_TRUE(AccessRules::parse(text, "rules", test_names(), &rules, &err)) << err;
  // Rules are counted, not lines: eight lines, less the comment at the top, are seven rules.
  EXPECT_EQ(rules.size(), 7u);
  EXPECT_TRUE(rules.names_groups());
  // The askers in the table hold pointers to these vectors, so they must be declared before it and
  // live as long. An asker with a null pointer has its primary group alone.
  std::vector<gid_t> builders = {2001}, ci = {2002}, both = {2001, 2002};
  struct Case {
    const char* name;
    veq::Asker who;
    Touches what;
    bool allow;
    int line;
  };
  using veq::kOpForget, veq::kOpHalt, veq::kOpHold, veq::kOpNote, veq::kOpPeek, veq::kOpPost, veq::kOpReset,
      veq::kOpWait, veq::kOpReopen;
  const Case cases[] = {
      {"a builder posts its event", {1002, 100, &builders}, {kOpPost, {"build.1"}}, true, 2},
      {"a builder posts another's", {1002, 100, &builders}, {kOpPost, {"deploy"}}, false, 0},
      {"its primary group counts", {1009, 2001, nullptr}, {kOpPost, {"build.1"}}, true, 2},
      {"a pair reset in its names", {1002, 100, &builders}, {kOpReset, {"build.1"}, {"build.t"}}, true, 2},
      {"a reset by task touches every event", {1002, 100, &builders}, {kOpReset, {}, {"build.t"}, true}, false, 0},
      {"a reset by event touches every task, the denied too",
       {1002, 100, &builders},
       {kOpReset, {"build.1"}, {}, false, true},
       false,
       4},
      {"ann waits on several, all hers", {1001, 100, nullptr}, {kOpWait, {"build.1", "pub.a"}, {"ci.x"}}, true, 3},
      {"ann waits on one not hers", {1001, 100, nullptr}, {kOpWait, {"build.1", "pub.ab"}, {"ci.x"}}, false, 0},
      {"ann holds", {1001, 100, nullptr}, {kOpHold, {"build.1"}, {"ci.x"}}, true, 3},
      {"ann peeks for another task", {1001, 100, nullptr}, {kOpPeek, {"build.1"}, {"dev"}}, false, 0},
      {"a deny of tasks meets a reset of every task",
       {1001, 2002, nullptr},
       {kOpReset, {"x"}, {}, false, true},
       false,
       4},
      {"the deny of a task", {1001, 2002, nullptr}, {kOpReset, {"x"}, {"prod.db"}}, false, 4},
      {"past the deny, ci's allow", {1001, 2002, nullptr}, {kOpReset, {"x"}, {"dev"}}, true, 6},
      {"a deny of posts names one event", {1002, 2002, nullptr}, {kOpPost, {"secret"}}, false, 5},
      {"and not another", {1002, 2002, nullptr}, {kOpPost, {"open"}}, true, 6},
      {"a deny of events does not meet a note", {1002, 100, nullptr}, {kOpNote}, true, 7},
      {"* in an allow leaves out halt", {1005, 2002, nullptr}, {kOpHalt}, false, 0},
      {"and reopen", {1005, 2002, &ci}, {kOpReopen}, false, 0},
      {"halt named one by one", {1003, 100, nullptr}, {kOpHalt}, true, 8},
      {"forget, an event for every task", {1003, 100, nullptr}, {kOpForget, {"old"}, {}, false, true}, true, 8},
      {"no rule names a stranger's wait", {1010, 100, nullptr}, {kOpWait, {"e"}, {"t"}}, false, 0},
      {"one of its groups", {1010, 100, &both}, {kOpWait, {"e"}, {"t"}}, true, 6},
  };
  for (const Case& c : cases) {
    AccessRules::Decision d = rules.decide(c.who, c.what);
    EXPECT_EQ(d.allow, c.allow) << c.name;
    EXPECT_EQ(d.line, c.line) << c.name;
  }
  // A status is decided by the first rule naming it for the asker, and shows what it matches.
  AccessRules::Decision status = rules.decide({1002, 100, &builders}, {veq::kOpStatus});
  // These two stop the test on failure, because the lines after them dereference scope.
  ASSERT_TRUE(status.allow);
  ASSERT_NE(status.scope, nullptr);
  EXPECT_TRUE(status.scope->shows_event("build.9"));
  EXPECT_FALSE(status.scope->shows_event("deploy"));
  EXPECT_FALSE(status.scope->shows_task("ops"));
  AccessRules::Decision whole = rules.decide({1002, 2002, nullptr}, {veq::kOpStatus});
  ASSERT_TRUE(whole.allow);
  EXPECT_TRUE(whole.scope->shows_event("deploy") && whole.scope->shows_task("ops"));
  EXPECT_FALSE(rules.decide({1010, 100, nullptr}, {veq::kOpStatus}).allow);
}

// Each message is compared whole, so a change of wording in the parser, or a new operation in its
// lists, must be made here too.
TEST(AccessRules, ABadLineIsRefusedWithItsNumberAndWhatIsWrong) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"permit * post", "f line 1: a rule begins with allow or deny, not 'permit'"},
      {"\n# fine\nallow", "f line 3: who the rule is for is missing (user NAME, group NAME, uid N, gid N or *)"},
      {"allow someone post",
       "f line 1: who the rule is for is user NAME, group NAME, uid N, gid N or *, not 'someone'"},
      {"allow user", "f line 1: user needs a name"},
      {"allow user carol post", "f line 1: no user is named 'carol'"},
      {"allow group ops post", "f line 1: no group is named 'ops'"},
      {"allow uid x post", "f line 1: uid takes a whole number, not 'x'"},
      {"allow uid -1 post", "f line 1: uid takes a whole number, not '-1'"},
      {"allow gid 4294967295 post", "f line 1: gid takes a whole number, not '4294967295'"},
      {"allow *",
       "f line 1: the operations are missing (a comma list of post, reset, wait, peek, hold, note, status, "
       "follow, halt, reopen, forget; or *)"},
      {"allow * post,signal",
       "f line 1: no operation is named 'signal' (post, reset, wait, peek, hold, note, status, follow, halt, reopen, "
       "forget; or *)"},
      {"allow * post,",
       "f line 1: no operation is named '' (post, reset, wait, peek, hold, note, status, follow, "
       "halt, reopen, forget; or *)"},
      {"allow * post event=a", "f line 1: after the operations come events=PATTERNS and tasks=PATTERNS, not 'event=a'"},
      {"allow * post events=a events=b", "f line 1: events= is given twice"},
      {"allow * post events=a,,b", "f line 1: an empty pattern in 'events=a,,b'"},
      {"allow * post tasks=", "f line 1: an empty pattern in 'tasks='"},
      {"allow * post events=abcdefghijklm*",
       "f line 1: the pattern 'abcdefghijklm*' matches no name (names are at most 12 bytes)"},
      {std::string_view("allow * post\0", 13).data(), nullptr},  // checked below, with its NUL
  };
  for (const Case& c : cases) {
    // The row without an error is skipped because its text is a plain C string here, which ends at
    // the NUL and would parse as a good rule.
    if (c.error == nullptr) continue;
    AccessRules rules;
    std::string err;
    EXPECT_FALSE(AccessRules::parse(c.text, "f", test_names(), &rules, &err)) << c.text;
    EXPECT_EQ(err, c.error) << c.text;
  }
  AccessRules rules;
  std::string err;
  // The length is given by hand, since a string_view made from the literal alone would stop at the
  // NUL. It counts 12 bytes of rule, the NUL, the x and the newline: 15.
  EXPECT_FALSE(AccessRules::parse(std::string_view("allow * post\0x\n", 15), "f", test_names(), &rules, &err));
  EXPECT_EQ(err, "f line 1: a NUL byte");
  // Blank lines, comments, tabs and a CRLF line end are no rules and no errors.
  ASSERT_TRUE(AccessRules::parse("\n  \t\n# all\r\nallow\t*  note\r\n", "f", test_names(), &rules, &err)) << err;
  // Of the four lines only the last holds a rule. Its carriage return must not become part of the
  // word note, or the operation would be unknown.
  EXPECT_EQ(rules.size(), 1u);
}

// Rules come only from a file that no one but root or the service's user may change.
TEST(AccessRules, AFileOthersMayWriteIsRefused) {
  // One file is put through all the modes, then the path is tried missing, as a directory and, for
  // root, with another owner.
  veqtest::TempDir dir;
  std::string file = dir / "access", sub = dir / "open";
  veqtest::write_file(file, "allow * note\n");
  struct Case {
    const char* name;
    mode_t file_mode, dir_mode;
    std::string error;  // empty: loaded
  };
  // The message about the file ends with its mode and owner. The one about the directory, in the
  // last row, has neither.
  const std::string mode_words =
      " must be owned by root or the service's user and written by no one else (they are mode ";
  // The last row has a file with good modes in a directory open to all. It is refused because
  // write permission on a directory is enough to put another file in the place of one in it.
  const Case cases[] = {
      {"0644", 0644, 0700, ""},
      {"0600", 0600, 0700, ""},
      {"group-writable", 0664, 0700,
       "the access rules " + file + mode_words + "0664, owner uid " + std::to_string(geteuid()) + ")"},
      {"world-writable", 0646, 0700,
       "the access rules " + file + mode_words + "0646, owner uid " + std::to_string(geteuid()) + ")"},
      {"in a directory others may write", 0644, 0777,
       "the access rules' directory " + dir.path() +
           " must be owned by root or the service's user and written by "
           "no one else"},
  };
  for (const Case& c : cases) {
    // The modes are set by chmod, which ignores the umask; a mode given when a file is created
    // would be cut down by it.
    ASSERT_EQ(chmod(file.c_str(), c.file_mode), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), c.dir_mode), 0);
    std::string err;
    // A refusal is a null pointer with the reason in err. The string is new for each row, so an
    // accepted file must also leave it empty.
    auto rules = AccessRules::load(file, geteuid(), test_names(), &err);
    EXPECT_EQ(rules != nullptr, c.error.empty()) << c.name;
    EXPECT_EQ(err, c.error) << c.name;
  }
  // The last row left the directory at 0777, which is a reason for refusal by itself. Without this
  // the loads below could fail for that and not for what they test.
  ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
  std::string err;
  EXPECT_EQ(AccessRules::load(dir / "missing", geteuid(), test_names(), &err), nullptr);
  EXPECT_EQ(err, "cannot read the access rules " + dir / "missing" + ": No such file or directory");
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  EXPECT_EQ(AccessRules::load(sub, geteuid(), test_names(), &err), nullptr);
  EXPECT_EQ(err, "the access rules " + sub + " are not a regular file");
  // Owned by someone else (as root: another uid), though written by no one else.
  if (geteuid() == 0) {
    // Only root may give a file away. The mode stays at 0644 and the service's user is passed as
    // 0, so the owner 4242 is all that is left to object to.
    ASSERT_EQ(chown(file.c_str(), 4242, 0), 0);
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    EXPECT_EQ(AccessRules::load(file, 0, test_names(), &err), nullptr);
    EXPECT_EQ(err, "the access rules " + file + mode_words + "0644, owner uid 4242)");
  }
}

// The file the package installs lets every member do what members could before rules.
TEST(AccessRules, TheShippedFileKeepsWhatMembersMayDo) {
  AccessRules rules;
  std::string err;
  // The file is read with the names of test_names, so a user or group named in it must be one of
  // those four or the parse fails.
  ASSERT_TRUE(
      AccessRules::parse(veqtest::read_file(VEQ_SOURCE_DIR "/packaging/access"), "access", test_names(), &rules, &err))
      << err;
  // Neither 4000 is an id in test_names, so a rule for a named user or group cannot be what allows
  // this member.
  veq::Asker member{4000, 4000, nullptr};
  // Both flags are set, so the request reaches every event and every task. An allow narrowed by
  // patterns such as build.* would not cover it.
  for (auto op : {veq::kOpPost, veq::kOpReset, veq::kOpWait, veq::kOpPeek, veq::kOpHold, veq::kOpNote, veq::kOpStatus})
    EXPECT_TRUE(rules.decide(member, {op, {"any"}, {"task"}, true, true}).allow) << op;
  for (auto op : {veq::kOpHalt, veq::kOpReopen, veq::kOpForget})
    EXPECT_FALSE(rules.decide(member, {op, {"any"}, {}, false, true}).allow) << op;
}

// The service with rules, and clients of other uids: members of group nogroup (65534).
class Access : public testing::Test {
 protected:
  // A skip here also keeps the test body from running, so s_ is not used while it is still null.
  // Root is needed for taking on the uids of the clients, and uid 65534 must be able to reach the
  // staged tools.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients as other users";
    if (!staged_.reachable_by(65534)) GTEST_SKIP() << "nobody cannot reach the temporary directory";
    ASSERT_EQ(chmod(rules_dir_.path().c_str(), 0755), 0);
  }

  // Starts the service with rules (of this file, at this path); clients can reach it.
  void start(const std::string& rules) {
    // The mode is set apart from the write so that the umask has no say in it: the service refuses
    // a file that its group or others may write. An ASSERT that fails in this helper leaves only
    // the helper, and the test goes on.
    veqtest::write_file(file_, rules);
    ASSERT_EQ(chmod(file_.c_str(), 0644), 0);
    s_ = std::make_unique<Service>(std::vector<std::string>{"--group", "nogroup", "--access", file_});
    // 0711 lets the other uids pass through the directory to what is in it by name, without
    // listing it.
    ASSERT_EQ(chmod(s_->dir().path().c_str(), 0711), 0);
  }

  // The new text is written beside the file and renamed over it, so a reload at any moment reads
  // the old rules or the new ones in whole, not a part. The mode is set before the rename, or a
  // reload might find the file with a mode it refuses.
  void rewrite(const std::string& rules) {
    std::string next = file_ + ".new";
    veqtest::write_file(next, rules);
    ASSERT_EQ(chmod(next.c_str(), 0644), 0);
    ASSERT_EQ(rename(next.c_str(), file_.c_str()), 0);
  }

  // Runs the staged copy of a tool under another identity and waits for its outcome. It changes
  // nothing in the fixture, which lets a second thread call it during reloads.
  Outcome as(const Identity& who, const std::string& tool, const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {staged_.tool(tool)};
    argv.insert(argv.end(), args.begin(), args.end());
    return veqtest::run(argv, {{"VEQ_SOCKET", s_->socket()}, {"LD_LIBRARY_PATH", std::nullopt}}, 30000, who);
  }

  // The refused entries since the last call, without their time and pids.
  Lines refusals() {
    // Each call uses up what it returns: seen_ moves to the end of the list, so with two entries
    // seen and a third logged, the next call gives the third alone. The min keeps the start within
    // the list should it be shorter than before.
    Lines all = s_->log_lines("refused");
    Lines out(all.begin() + static_cast<long>(std::min(seen_, all.size())), all.end());
    seen_ = all.size();
    return out;
  }

  // The order of these members matters. file_ is built from rules_dir_, which must come first, and
  // as members are destroyed in reverse, the service goes before the directory that holds its
  // rules.
  veqtest::Staged staged_;
  veqtest::TempDir rules_dir_;
  std::string file_ = rules_dir_ / "access";
  std::unique_ptr<Service> s_;
  size_t seen_ = 0;
};

// An identity is uid, gid and further groups. These four all carry 65534, the group given to the
// service, so that their requests are decided by the rules.
const Identity kBuilder{4001, 65534};            // in nogroup by its primary group
const Identity kOps{4002, 4002, {5001, 65534}};  // in nogroup and gid 5001 beside it
const Identity kReader{4004, 65534};             // status of pub.* only
const Identity kStopper{4003, 4003, {65534}};    // may halt

const char* kRules =
    "allow uid 4001 post,wait,peek,status events=build.* tasks=build.*\n"  // 1
    "deny gid 5001 reset tasks=prod.*\n"                                   // 2
    "allow gid 5001 reset,note\n"                                          // 3
    "allow uid 4003 halt\n"                                                // 4
    "deny uid 4003 status\n"                                               // 5
    "allow * status events=pub.*\n";                                       // 6

// Each request is decided by the rules, the refused ones answered -71 with the tools' own
// words and logged with the rule that refused them.
TEST_F(Access, EachRequestOfAMemberIsDecidedByTheFirstRuleThatCoversIt) {
  start(kRules);
  // The refused field is the entire log entry as refusals() returns it, and is empty where the
  // request is allowed.
  struct Case {
    const char* name;
    Identity who;
    const char* tool;
    std::vector<std::string> args;
    std::string out;
    std::string refused;  // its entry, if it was refused
  };
  // The reason when no rule covers a request. One refused by a deny names the line of that rule
  // instead.
  const std::string none = "reason=\"no rule of " + file_ + " allows it\"";
  const Case cases[] = {
      {"its event", kBuilder, "VEQPOST", {"build.1"}, "VEQSignalEvent RC: 0\n", ""},
      {"another event",
       kBuilder,
       "VEQPOST",
       {"deploy"},
       "VEQSignalEvent RC: -71\n",
       "refused uid=4001 op=signal code=-71 " + none},
      {"its wait", kBuilder, "VEQWAIT", {"build.t", "build.1", "0"}, "VEQWait RC: 0\n", ""},
      {"a wait of another task",
       kBuilder,
       "VEQWAIT",
       {"ops", "build.1", "0"},
       "Unexpected Error.\nVEQWait RC: -71\n",
       "refused uid=4001 op=wait code=-71 " + none},
      {"a reset, not among its operations",
       kBuilder,
       "VEQCLEAR",
       {"B", "build.t", "build.1"},
       "Unexpected Error.\nVEQReset RC: -71\n",
       "refused uid=4001 op=reset code=-71 " + none},
      {"a reset of a task denied",
       kOps,
       "VEQCLEAR",
       {"T", "prod.db"},
       "Unexpected Error.\nVEQReset RC: -71\n",
       "refused uid=4002 op=reset code=-71 reason=\"denied by " + file_ + " line 2\""},
      {"a reset by event reaches the denied tasks",
       kOps,
       "VEQCLEAR",
       {"E", "build.1"},
       "Unexpected Error.\nVEQReset RC: -71\n",
       "refused uid=4002 op=reset code=-71 reason=\"denied by " + file_ + " line 2\""},
      {"a reset of another task", kOps, "VEQCLEAR", {"T", "dev"}, "VEQReset RC: 0\n", ""},
      {"a note", kOps, "VEQNOTE", {"from ops"}, "VEQAddToLog RC: 0\n", ""},
      {"a post it has no rule for",
       kOps,
       "VEQPOST",
       {"build.2"},
       "VEQSignalEvent RC: -71\n",
       "refused uid=4002 op=signal code=-71 " + none},
      {"a halt no rule allows",
       kBuilder,
       "VEQHALT",
       {},
       "VEQHalt RC: -71\n",
       "refused uid=4001 op=halt code=-71 " + none},
  };
  for (const Case& c : cases) {
    Outcome o = as(c.who, c.tool, c.args);
    EXPECT_EQ(o.out, c.out) << c.name;
    EXPECT_EQ(o.err, "") << c.name;
    // Called in each round, allowed or not, so that an entry is compared with the request that
    // caused it. An allowed request must leave none.
    EXPECT_EQ(refusals(), c.refused.empty() ? Lines{} : Lines{c.refused}) << c.name;
  }
  // The service's own user is not theirs to decide.
  EXPECT_EQ(s_->tool("VEQPOST", {"deploy"}).out, "VEQSignalEvent RC: 0\n");
  // Refusals are counted by kind.
  std::string metrics = s_->tool("veqd", {"--metrics", "--socket", s_->socket()}).out;
  // One for each line of kRules, all six of which are rules.
  EXPECT_NE(metrics.find("veq_access_rules{file=\"" + file_ + "\"} 6\n"), std::string::npos) << metrics;
  // The counts are those of the table: two posts (deploy, build.2), one wait, three resets and one
  // halt. The newline in each text keeps a count of 2 from matching 20.
  for (const char* line :
       {"veq_access_refused_total{kind=\"signal\"} 2\n", "veq_access_refused_total{kind=\"wait\"} 1\n",
        "veq_access_refused_total{kind=\"reset\"} 3\n", "veq_access_refused_total{kind=\"halt\"} 1\n"})
    EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
  // The check is made only when the helper returns an outcome; without one the test goes on.
  if (std::optional<Outcome> check = veqtest::promtool_check(metrics)) {
    EXPECT_EQ(check->status, 0) << check->err;
  }
  // A halt its rule allows.
  EXPECT_EQ(as(kStopper, "VEQHALT", {}).out, "VEQHalt RC: 0\n");
  EXPECT_EQ(s_->log_lines("halt"), Lines{"halt uid=4003"});
}

// A status shows a member what its status rule's patterns match: the events, the tasks and
// their lines, the waiters and the holds; the service's own user sees everything.
TEST_F(Access, AStatusShowsWhatItsRuleLetsItSee) {
  start(kRules);
  // Posted as the service's own user, whom the rules do not limit: no rule allows anyone to post
  // pub.a or secret.
  for (const char* e : {"build.1", "pub.a", "secret"}) ASSERT_EQ(s_->tool("VEQPOST", {e}).status, 0);
  // The two waits find their events posted and return at once. They make both tasks known and
  // leave each with one consumed event: secret for build.t, pub.a for ops.
  ASSERT_EQ(s_->tool("VEQWAIT", {"build.t", "secret", "0"}).status, 0);
  ASSERT_EQ(s_->tool("VEQWAIT", {"ops", "pub.a", "0"}).status, 0);
  // This waiter and the next wait for events that are not posted in this test, so they are still
  // waiting when the statuses are taken.
  veqtest::Running waiter({staged_.tool("VEQWAIT"), "build.t", "build.2", "30"},
                          {{"VEQ_SOCKET", s_->socket()}, {"LD_LIBRARY_PATH", std::nullopt}});
  veqtest::Running other({staged_.tool("VEQWAIT"), "ops", "later", "30"},
                         {{"VEQ_SOCKET", s_->socket()}, {"LD_LIBRARY_PATH", std::nullopt}});
  // Without an identity the status is asked as the service's own user. The last argument of parse
  // makes bad JSON a discarded value where it would otherwise throw.
  auto status = [&](const std::optional<Identity>& who) {
    std::vector<std::string> args = {"--status", "--json", "--socket", s_->socket()};
    Outcome o = who ? as(*who, "veqd", args) : s_->tool("veqd", args);
    EXPECT_EQ(o.status, 0) << o.err;
    return json::parse(o.out, nullptr, false);
  };
  // Keeps the order of the list, so the comparisons below check the order as well as the names.
  auto names = [](const json& list, const char* key) {
    Lines out;
    for (const json& x : list) out.push_back(x[key]);
    return out;
  };
  // The waiters are processes of their own and reach the service in their own time. The lists are
  // compared only once both are registered.
  ASSERT_TRUE(veqtest::eventually([&] { return status(std::nullopt)["waiters"].size() == 2; }));
  json owner = status(std::nullopt);
  EXPECT_EQ(names(owner["events"], "name"), (Lines{"build.1", "pub.a", "secret"}));
  EXPECT_EQ(names(owner["tasks"], "name"), (Lines{"build.t", "ops"}));
  // The builder: build.* events and tasks.
  json builder = status(kBuilder);
  EXPECT_EQ(names(builder["events"], "name"), (Lines{"build.1"}));
  // Stops the test on a mismatch, since the next lines index the first task.
  ASSERT_EQ(names(builder["tasks"], "name"), (Lines{"build.t"}));
  // For build.t both build.1 and pub.a are pending, as it has consumed only secret. The builder is
  // shown the one that matches build.*.
  EXPECT_EQ(builder["tasks"][0]["pending"], json::parse(R"(["build.1"])"));
  EXPECT_EQ(builder["tasks"][0]["consumed"].size(), 0u) << "its consume of secret is not its to see";
  EXPECT_EQ(names(builder["waiters"], "task"), (Lines{"build.t"}));
  // The reader: pub.* events, in every task.
  json reader = status(kReader);
  EXPECT_EQ(names(reader["events"], "name"), (Lines{"pub.a"}));
  EXPECT_EQ(names(reader["tasks"], "name"), (Lines{"build.t", "ops"}));
  EXPECT_EQ(reader["tasks"][0]["pending"], json::parse(R"(["pub.a"])"));
  EXPECT_EQ(reader["tasks"][1]["consumed"][0]["event"], "pub.a");
  // The waiters wait for build.2 and later. Neither matches pub.*, so both are left out although
  // their tasks are shown.
  EXPECT_EQ(reader["waiters"].size(), 0u);
  // One whose rule denies it a status.
  Outcome refused = as(kStopper, "veqd", {"--status", "--socket", s_->socket()});
  // A refused status is a failure, 1, and not 3, which would say that the service does not run.
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "veqd: the service on " + s_->socket() + " refused the status with code -71\n");
  EXPECT_EQ(refusals().back(), "refused uid=4003 op=status code=-71 reason=\"denied by " + file_ + " line 5\"");
}

// A start with a bad file is refused, naming what is wrong; a reload with one keeps the
// rules in force and says why; a good one takes the new rules, by a reopen or SIGHUP.
TEST_F(Access, ABadFileNeverOpensTheDoor) {
  // The failing starts get a socket and data directory of their own, apart from those of the
  // service started further down.
  veqtest::TempDir run;
  ASSERT_EQ(chmod(run.path().c_str(), 0700), 0);
  // Runs veqd itself, not through Service, because its exit status and messages are what is
  // tested. The run returns since each of these starts fails.
  auto start_with = [&](const std::string& file) {
    return veqtest::run({std::string(VEQ_BIN_DIR) + "/veqd", "--socket", run / "veq.sock", "--data", run / "data",
                         "--group", "nogroup", "--access", file});
  };
  struct Case {
    const char* name;
    std::string text;
    mode_t mode;
    std::string error;
  };
  const Case cases[] = {
      {"a syntax error", "allow * post\npermit * wait\n", 0644,
       file_ + " line 2: a rule begins with allow or deny, not 'permit'"},
      {"an unknown user", "allow user no-such-user-here post\n", 0644,
       file_ + " line 1: no user is named 'no-such-user-here'"},
      {"an unknown group", "allow group no-such-group-here post\n", 0644,
       file_ + " line 1: no group is named 'no-such-group-here'"},
      {"others may write it", "allow * post\n", 0666,
       "the access rules " + file_ +
           " must be owned by root or the service's user and written by no one else (they "
           "are mode 0666, owner uid 0)"},
  };
  for (const Case& c : cases) {
    veqtest::write_file(file_, c.text);
    // Set for each row, because the file is the same one throughout and would keep the mode of the
    // row before.
    ASSERT_EQ(chmod(file_.c_str(), c.mode), 0);
    Outcome o = start_with(file_);
    EXPECT_EQ(o.status, 1) << c.name;
    EXPECT_EQ(o.err, "veqd: " + c.error + "\n") << c.name;
    EXPECT_EQ(o.out, "") << c.name;
  }
  Outcome missing = start_with(rules_dir_ / "missing");
  EXPECT_EQ(missing.err,
            "veqd: cannot read the access rules " + rules_dir_ / "missing" + ": No such file or directory\n");
  Outcome without = veqtest::run({std::string(VEQ_BIN_DIR) + "/veqd", "--access", file_});
  // Status 2 is for options that do not go together, 1 for a file that is refused. The file still
  // has mode 0666 from the last row, yet the message is about the options.
  EXPECT_EQ(without.status, 2);
  EXPECT_EQ(without.err,
            "veqd: --access decides for the members of --group: it goes with --group\nTry 'veqd --help'.\n");

  start("allow * post events=old\n");
  EXPECT_EQ(as(kBuilder, "VEQPOST", {"old"}).out, "VEQSignalEvent RC: 0\n");
  // The first line is a good rule and the second is not. The file must be refused as a whole: had
  // its first line been taken, the post of new below would succeed.
  rewrite("allow * post events=new\nallow * wait typo\n");
  Outcome reload = s_->tool("veqd", {"--reopen", "--socket", s_->socket()});
  // The reload fails for its rules only; the message says that the log was reopened all the same.
  EXPECT_EQ(reload.status, 1);
  const std::string why = file_ + " line 2: after the operations come events=PATTERNS and tasks=PATTERNS, not 'typo'";
  EXPECT_EQ(reload.err, "veqd: the log was reopened (" + s_->data() + "/veq.log), but " + why +
                            "; the access rules in force stay\n");
  EXPECT_EQ(as(kBuilder, "VEQPOST", {"old"}).out, "VEQSignalEvent RC: 0\n") << "the old rules stay";
  EXPECT_EQ(as(kBuilder, "VEQPOST", {"new"}).out, "VEQSignalEvent RC: -71\n");
  EXPECT_NE(s_->log().find("error text=\"" + why + "; the access rules in force stay\""), std::string::npos);
  rewrite("allow * post events=new\n");
  ASSERT_EQ(kill(s_->pid(), SIGHUP), 0);
  // A signal has no answer to wait for, so the log is polled. Two entries are the start and this
  // reload, as the refused one wrote an error entry and no access entry.
  ASSERT_TRUE(veqtest::eventually([&] { return s_->log_lines("access").size() == 2; })) << s_->log();
  EXPECT_EQ(as(kBuilder, "VEQPOST", {"new"}).out, "VEQSignalEvent RC: 0\n");
  EXPECT_EQ(as(kBuilder, "VEQPOST", {"old"}).out, "VEQSignalEvent RC: -71\n");
  // The file has not changed since the SIGHUP, but a reopen reads it again and logs a third entry.
  EXPECT_EQ(s_->tool("veqd", {"--reopen", "--socket", s_->socket()}).status, 0);
  EXPECT_EQ(s_->log_lines("access"), (Lines{"access file=\"" + file_ + "\" rules=1 reason=\"start\"",
                                            "access file=\"" + file_ + "\" rules=1 reason=\"SIGHUP\"",
                                            "access file=\"" + file_ + "\" rules=1 reason=\"veqd --reopen\""}));
}

// Rules read again while a member posts without pause: a post both sets allow is never
// refused, and one both refuse is never carried out.
TEST_F(Access, AReloadUnderLoadNeverAdmitsWhatBothSetsRefuse) {
  // The event neither is refused by both sets in different ways: the first has no rule that covers
  // it, the second denies it. The event both is allowed by each, so whichever set is in force, the
  // two answers expected by the poster are the same.
  const std::string first = "allow * post events=both,first\n",
                    second = "deny * post events=neither\nallow * post events=both,second\n";
  start(first);
  // Shared by the two threads, hence atomic: the poster counts, and this thread reads rounds while
  // it reloads and sets done at the end.
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0}, rounds{0};
  std::thread poster([&] {
    while (!done) {
      if (as(kBuilder, "VEQPOST", {"both"}).out != "VEQSignalEvent RC: 0\n") ++wrong;
      if (as(kBuilder, "VEQPOST", {"neither"}).out != "VEQSignalEvent RC: -71\n") ++wrong;
      ++rounds;
    }
  });
  // Reloads until the poster has made its rounds among them.
  for (int i = 0; i < 20 || (rounds < 30 && i < 5000); ++i) {
    // The service starts with the first set, so the even rounds bring in the second and each
    // reload changes the rules. There are at least 20 reloads, then more until the poster has made
    // 30 rounds, up to 5000 in all.
    rewrite(i % 2 == 0 ? second : first);
    // An EXPECT and not an ASSERT: leaving the test here would destroy a thread not yet joined,
    // which ends the whole program.
    EXPECT_EQ(s_->tool("veqd", {"--reopen", "--socket", s_->socket()}).status, 0);
  }
  // Must come before the join, as the poster loops until it sees it.
  done = true;
  poster.join();
  EXPECT_EQ(wrong, 0);
  // Refused posts are logged as refused, so a signal entry that names neither would be a post that
  // was carried out, whatever the client was told.
  for (const std::string& l : s_->log_lines("signal")) EXPECT_EQ(l.find("neither"), std::string::npos) << l;
}

}  // namespace
