/*
 * Asks a running service for its status and turns the reply's lines into Prometheus gauges and
 * counters on standard output. show_metrics hands the lines to Figures::line, which parses and
 * totals them, and print writes the result once the exchange has ended well. Nothing is printed
 * while lines come in, so a failed or refused request yields veq_up 0 from down() and no half set
 * of figures. The order of lines matters: an event has to come before the pending lines that name
 * it, since a pending post's age is looked up from its event.
 */
#include "cli/metrics.h"

#include <stdio.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <vector>

#include "base/clock.h"
#include "cli/ask.h"
#include "veq_codes.h"
#include "veq_wire.h"

namespace veq {

namespace {

// A label's value as the text format has it.
std::string label(const std::string& v) {
  std::string out;
  for (char c : v) {
    // Backslash, quote and newline are the three characters the format escapes inside a label's
    // quotes. The newline becomes a backslash and an n, and the continue keeps the raw one out,
    // which would end the sample's line early.
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

// Milliseconds as seconds with three decimals, done in integers so that nothing is rounded: 1234
// gives 1.234 and 5 gives 0.005. It is meant for values of zero or more; age in print() clamps its
// difference for that reason.
std::string seconds(long long ms) {
  char buf[32];
  snprintf(buf, sizeof buf, "%lld.%03lld", ms / 1000, ms % 1000);
  return buf;
}

// The figures, gathered from the status's lines.
struct Figures {
  long long started_ms = 0;
  // Keyed by kind and code together, so one kind has a sample for each code it was answered with.
  // The map's order also keeps the output in the same order from one run to the next.
  std::map<std::pair<std::string, int>, unsigned long long> answered;
  std::map<std::string, long long> last_post_ms;  // by event
  size_t pending = 0;
  long long oldest_pending_ms = 0;  // the time of the oldest post pending for a task; 0: none
  size_t waiters = 0;
  long long oldest_waiter_ms = 0;   // since when the longest waiter waits; 0: none
  size_t held = 0;                  // posts held while their jobs run
  long long oldest_hold_ms = 0;     // since when the longest hold is held; 0: none
  unsigned long long given_up = 0;  // posts given up since the start
  bool access = false;              // access rules are in force
  std::string access_file;
  unsigned long long access_rules = 0;
  std::map<std::string, unsigned long long> access_refused;  // by kind
  long long retried = 0;                                     // deliveries of pending posts that no job consumed
  bool cluster = false, reachable = false;
  std::string members, prefix;
  long long lease = 0, ttl = 0, rev = 0;
  struct Member {
    std::string url;
    bool answers, leader;
  };
  std::vector<Member> member_states;

  // Takes one line of the status and returns false when a known line lacks a field it needs. The
  // first word picks the case; the fields must then be read in the order the service writes them,
  // even those not kept, as each read starts where the last one ended.
  bool line(const std::string& l) {
    std::istringstream in(l);
    std::string key, a, b;
    in >> key;
    if (key == "started") return static_cast<bool>(in >> started_ms);
    if (key == "answered") {
      int code;
      unsigned long long n;
      if (!(in >> a >> code >> n)) return false;
      answered[{a, code}] = n;
      return true;
    }
    if (key == "cluster") {
      cluster = true;
      // The line's last word lands in a and is compared below, so a word other than "reachable"
      // counts as not reachable and does not make the line malformed.
      if (!quoted_field(in, &members) || !quoted_field(in, &prefix) || !(in >> lease >> ttl >> rev >> a)) return false;
      reachable = a == "reachable";
      return true;
    }
    if (key == "member") {
      if (!quoted_field(in, &a) || !(in >> b)) return false;
      // The leader word is optional: when the line ends before it, the string stays empty and the
      // member is taken as not leading, without failing the line.
      std::string leader;
      in >> leader;
      member_states.push_back({a, b == "answers", leader == "leader"});
      return true;
    }
    if (key == "event") {
      long long posts, ms;
      // The state and the number of posts are read just to get to the time of the last post, the
      // one figure kept. The map's size later serves as the number of events.
      if (!quoted_field(in, &a) || !(in >> b >> posts >> ms)) return false;
      last_post_ms[a] = ms;
      return true;
    }
    if (key == "pending") {
      if (!quoted_field(in, &a)) return false;
      ++pending;
      // The pending line has no time of its own, so the event's last post stands in for it. With
      // pending events last posted at 5000 and 3000 the oldest becomes 3000. A pair whose event is
      // not known still counts in pending but leaves the age alone.
      auto it = last_post_ms.find(a);
      if (it != last_post_ms.end() && (oldest_pending_ms == 0 || it->second < oldest_pending_ms))
        oldest_pending_ms = it->second;
      return true;
    }
    if (key == "waiter") {
      long long since;
      // The waiter's kind is read into key, which is no longer needed, to reach the time. A
      // waiter's further events come as "also" lines, which fall through to the end, so a wait on
      // several events counts once.
      if (!quoted_field(in, &a) || !quoted_field(in, &b) || !(in >> key >> since)) return false;
      ++waiters;
      if (oldest_waiter_ms == 0 || since < oldest_waiter_ms) oldest_waiter_ms = since;
      return true;
    }
    if (key == "held") {
      long long n, since;
      if (!quoted_field(in, &a) || !quoted_field(in, &b) || !(in >> n >> since)) return false;
      // Another host's hold (who holds it follows) is counted by that host's metrics.
      if (std::string whose; in >> whose) return true;
      ++held;
      if (oldest_hold_ms == 0 || since < oldest_hold_ms) oldest_hold_ms = since;
      return true;
    }
    if (key == "given_up") return static_cast<bool>(in >> given_up);
    // The assignment is meant: an access line by itself says that rules are in force, and print()
    // shows the two access families on that flag, even with a count of 0 rules.
    if (key == "access")
      return (access = true) && quoted_field(in, &access_file) && static_cast<bool>(in >> access_rules);
    if (key == "access_refused") {
      unsigned long long n;
      if (!(in >> a >> n)) return false;
      access_refused[a] = n;
      return true;
    }
    if (key == "delivered") {
      long long n;
      if (!quoted_field(in, &a) || !(in >> n)) return false;
      // Added up over the events and tasks, unlike the counters above, which the service sends as
      // totals: lines with 2 and 3 deliveries make 5.
      retried += n;
      return true;
    }
    return true;  // the rest tells nothing counted here
  }
};

// Writes the two lines that introduce a metric. They have to come before its samples, so each
// family() call below stands right ahead of the printf calls for the same name.
void family(const char* name, const char* type, const char* help) {
  printf("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

void print(const Figures& f) {
  long long now = unix_ms_now();
  // A start time of 0 means there is none and gives "0", not the time since 1970. A time later
  // than now, as after the clock was set back, is clamped to 0. With now at 10500 and since at
  // 8000 the result is 2.500.
  auto age = [&](long long since) { return since == 0 ? std::string("0") : seconds(std::max(0LL, now - since)); };
  family("veq_up", "gauge", "Whether the service answered (1) or not (0).");
  printf("veq_up 1\n");
  family("veq_start_time_seconds", "gauge", "When the service started, in seconds since the Unix epoch.");
  printf("veq_start_time_seconds %s\n", seconds(f.started_ms).c_str());
  family("veq_requests_total", "counter",
         "Requests answered since the service started, by kind and code (kind unread: refused before one was read).");
  for (const auto& [what, n] : f.answered)
    printf("veq_requests_total{kind=\"%s\",code=\"%d\"} %llu\n", label(what.first).c_str(), what.second, n);
  family("veq_waits_timed_out_total", "counter", "Waits whose time passed (-75) since the service started.");
  // The same count also appears in veq_requests_total under its kind and code. Here it is printed
  // as 0 when no wait has timed out yet, so the series exists from the start.
  auto timed_out = f.answered.find({"wait", kTimedOut});
  printf("veq_waits_timed_out_total %llu\n", timed_out == f.answered.end() ? 0ULL : timed_out->second);
  family("veq_events", "gauge", "Events the service keeps.");
  printf("veq_events %zu\n", f.last_post_ms.size());
  family("veq_pending_pairs", "gauge", "Pairs of a task and an event posted for it and not yet cleared.");
  printf("veq_pending_pairs %zu\n", f.pending);
  family("veq_oldest_pending_post_age_seconds", "gauge",
         "How old the last post of the longest pending pair is (0: none pending).");
  printf("veq_oldest_pending_post_age_seconds %s\n", age(f.oldest_pending_ms).c_str());
  family("veq_waiters", "gauge", "Waits waiting now.");
  printf("veq_waiters %zu\n", f.waiters);
  family("veq_oldest_waiter_age_seconds", "gauge", "How long the longest waiting wait has waited (0: none).");
  printf("veq_oldest_waiter_age_seconds %s\n", age(f.oldest_waiter_ms).c_str());
  family("veq_held", "gauge", "Posts held for a task while its job runs (VEQWAIT ... -- command).");
  printf("veq_held %zu\n", f.held);
  family("veq_oldest_hold_seconds", "gauge", "How long the longest hold has been held, its job running (0: none).");
  printf("veq_oldest_hold_seconds %s\n", age(f.oldest_hold_ms).c_str());
  family("veq_posts_given_up_total", "counter",
         "Posts given up since the service started: their jobs failed as often as they were allowed.");
  printf("veq_posts_given_up_total %llu\n", f.given_up);
  family("veq_pending_deliveries", "gauge",
         "Deliveries by holds of the posts still pending: runs that failed, and runs still going.");
  printf("veq_pending_deliveries %lld\n", f.retried);
  if (f.access) {
    family("veq_access_rules", "gauge", "The access rules in force: how many, and their file.");
    printf("veq_access_rules{file=\"%s\"} %llu\n", label(f.access_file).c_str(), f.access_rules);
    family("veq_access_refused_total", "counter",
           "Requests the access rules refused since the service started (-71), by kind.");
    for (const auto& [kind, n] : f.access_refused)
      printf("veq_access_refused_total{kind=\"%s\"} %llu\n", label(kind).c_str(), n);
  }
  // A service without a cluster line ends here, so the cluster families are absent rather than
  // zero.
  if (!f.cluster) return;
  family("veq_cluster_info", "gauge", "A cluster host's members, prefix and lease (hex).");
  char lease[24];
  // The lease is printed in hex, for which %llx wants an unsigned value. Its 64 bits take at most
  // 16 digits, so 24 bytes hold them and the terminator.
  snprintf(lease, sizeof lease, "%llx", static_cast<unsigned long long>(f.lease));
  printf("veq_cluster_info{members=\"%s\",prefix=\"%s\",lease=\"%s\"} 1\n", label(f.members).c_str(),
         label(f.prefix).c_str(), lease);
  family("veq_cluster_reachable", "gauge", "Whether the cluster answered the status (1) or not (0).");
  printf("veq_cluster_reachable %d\n", f.reachable ? 1 : 0);
  family("veq_cluster_revision", "gauge", "The cluster's revision the status reached.");
  printf("veq_cluster_revision %lld\n", f.rev);
  family("veq_cluster_lease_ttl_seconds", "gauge",
         "How long the host's waiters keep their places once it stops answering.");
  printf("veq_cluster_lease_ttl_seconds %lld\n", f.ttl);
  family("veq_cluster_members_answering", "gauge", "Members that answered the host.");
  printf("veq_cluster_members_answering %zu\n",
         static_cast<size_t>(std::count_if(f.member_states.begin(), f.member_states.end(),
                                           [](const Figures::Member& m) { return m.answers; })));
  family("veq_cluster_member_up", "gauge", "Whether each member answered the host (1) or not (0).");
  for (const Figures::Member& m : f.member_states)
    printf("veq_cluster_member_up{member=\"%s\"} %d\n", label(m.url).c_str(), m.answers ? 1 : 0);
  family("veq_cluster_member_leader", "gauge", "Whether each member is the leader, as the members answered.");
  for (const Figures::Member& m : f.member_states)
    printf("veq_cluster_member_leader{member=\"%s\"} %d\n", label(m.url).c_str(), m.leader ? 1 : 0);
}

// The whole output when there are no figures to show. The family line repeats the one in print(),
// so veq_up keeps the same type and help whether it is 1 or 0.
void down() {
  family("veq_up", "gauge", "Whether the service answered (1) or not (0).");
  printf("veq_up 0\n");
}

}  // namespace

int show_metrics(const std::string& socket) {
  wire::Request req;
  req.op = wire::kStatus;
  Figures f;
  int code = 0;
  std::string err;
  int asked = ask_status(
      socket, req, &code, [&](const std::string& l) { return f.line(l); }, &err);
  // An exchange that went through may still carry a refusal in code. It is turned into a failure
  // here, so that the branch below treats it like a service that could not be asked.
  if (asked == 1 && code != 0) {
    err = "the service on " + socket + " refused the status with code " + std::to_string(code);
    asked = -1;
  }
  if (asked != 1) {
    down();
    // Nothing answering is itself a valid result for a monitor, so it returns 0 and writes no
    // error. A negative value is a real failure and goes on to the message and exit code 1.
    if (asked == 0) return 0;
    fprintf(stderr, "veqd: %s\n", err.c_str());
    return 1;
  }
  print(f);
  return 0;
}

}  // namespace veq
