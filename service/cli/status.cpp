// Contents: the Printer (the status body's lines to text or JSON, as veqd(8) gives their
// schema); asking a running service (print_live); the state a stopped one's next start will
// have (print_stopped); show_status, which picks between them; veqd --reopen.

#include "cli/status.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "base/datadir.h"
#include "base/escape.h"
#include "base/lockfile.h"
#include "cli/ask.h"
#include "cli/json_text.h"
#include "engine/factory.h"
#include "log/log.h"
#include "veq_codes.h"
#include "veq_trust.h"
#include "veq_wire.h"

namespace veq {

namespace {

// The quoted form for text output. JSON output goes through js() and field() instead, so the two
// must not be mixed up when a line is printed in both forms.
std::string q(const std::string& s) {
  std::string out;
  append_quoted(out, s);
  return out;
}

// Turns the lines of a status body into the text or JSON form, printing as it goes.
class Printer {
 public:
  // socket and data are starting values: a running service's own "socket" and "data" lines replace
  // them before the head is printed. An empty note prints nothing.
  Printer(bool json, bool running, std::string socket, std::string data, std::string note)
      : json_(json), running_(running), socket_(std::move(socket)), data_(std::move(data)), note_(std::move(note)) {}

  // One line of the body; false when it is malformed.
  bool line(const std::string& l) {
    std::istringstream in(l);
    std::string key;
    in >> key;
    // A waiter is printed once its other events (also lines) are known.
    if (key != "also") flush_waiter();
    // The lines from here to "member" are just stored. head() prints them when the first section
    // opens, so the body has to give them before its first event, task, waiter or held line; later
    // ones would come too late to be shown.
    if (key == "pid") return static_cast<bool>(in >> pid_);
    if (key == "socket") return quoted_field(in, &socket_);
    if (key == "data") return quoted_field(in, &data_);
    if (key == "access") return quoted_field(in, &access_file_) && static_cast<bool>(in >> access_rules_);
    if (key == "access_refused") {
      std::string kind;
      unsigned long long n;
      if (!(in >> kind >> n)) return false;
      access_refused_.emplace_back(kind, n);
      return true;
    }
    if (key == "cluster") {
      std::string reach;
      if (!quoted_field(in, &members_) || !quoted_field(in, &prefix_) || !(in >> lease_ >> ttl_ >> rev_ >> reach))
        return false;
      cluster_ = true;
      reachable_ = reach == "reachable";
      return true;
    }
    if (key == "member") {
      Member m;
      std::string answers, leader;
      if (!quoted_field(in, &m.url) || !(in >> answers)) return false;
      in >> leader;
      m.answers = answers == "answers";
      m.leader = leader == "leader";
      member_states_.push_back(std::move(m));
      return true;
    }
    if (key == "event") {
      EventState e;
      std::string state;
      if (!quoted_field(in, &e.name) || !(in >> state >> e.posts >> e.last_post_ms)) return false;
      e.posted = state == "posted";
      Made by;
      if (!made(in, &by)) return false;
      // section() runs after the line has parsed and before anything is printed, so a malformed
      // line opens no section. It moves forward and never back, so the body must give its events,
      // tasks, waiters and held posts in that order.
      section("events");
      event(e, by);
      return true;
    }
    if (key == "consumed") {
      std::string name;
      long long at = 0;
      Made by;
      // This line names no task, so it belongs to the last "task" line. Without an open task it is
      // malformed, as are "pending", "delivered" and "retry" below.
      if (!in_task_ || !quoted_field(in, &name) || !(in >> at) || !made(in, &by)) return false;
      consumed(name, at, by);
      return true;
    }
    if (key == "task") {
      std::string name;
      if (!quoted_field(in, &name)) return false;
      section("tasks");
      // Closes the task before this one, whose end is known just now that the next begins. For the
      // first task there is none open and the call does nothing.
      close_task();
      task_begin(name);
      return true;
    }
    if (key == "pending") {
      std::string name;
      if (!in_task_ || !quoted_field(in, &name)) return false;
      pending(name);
      return true;
    }
    if (key == "waiter") {
      std::string task, event, kind;
      long long since = 0;
      if (!quoted_field(in, &task) || !quoted_field(in, &event) || !(in >> kind >> since)) return false;
      section("waiters");
      // The fields follow the order of Waiting: told, task, events, peek, all, since, hold.
      // Nothing is printed yet, as "also" lines may add events. A kind other than "peek" and
      // "hold" leaves both flags false and is shown as "consume" in text.
      waiter_ = {true, task, {event}, kind == "peek", false, since, kind == "hold"};
      return true;
    }
    if (key == "delivered") {
      std::string name;
      long long count = 0;
      if (!in_task_ || !quoted_field(in, &name) || !(in >> count)) return false;
      // In JSON the task's array of pending names is still open, so deliveries are gathered for
      // close_task() to print after it. Text goes out at once behind the name just printed, for
      // example " (2 deliveries)", so this line has to follow its own "pending" line.
      if (json_)
        deliveries_ += (deliveries_.empty() ? "{" : ", {") + field("event", name) +
                       ", \"deliveries\": " + std::to_string(count) + "}";
      else
        printf(" (%lld %s)", count, count == 1 ? "delivery" : "deliveries");
      return true;
    }
    if (key == "retry") {
      std::string name;
      long long until = 0;
      if (!in_task_ || !quoted_field(in, &name) || !(in >> until)) return false;
      // JSON keeps the time even if it has passed, and leaves the comparison to the reader. Text
      // mentions a retry just while it still lies ahead, since after that the delay no longer
      // holds the post back.
      if (json_)
        retries_ +=
            (retries_.empty() ? "{" : ", {") + field("event", name) + ", \"after\": " + js(utc_timestamp(until)) + "}";
      else if (until > unix_ms_now())
        printf(" (retry after %s)", utc_timestamp(until).c_str());
      return true;
    }
    if (key == "held") {
      std::string task, event;
      long long deliveries = 0, since = 0;
      Made by;  // another host's hold says whose it is
      if (!quoted_field(in, &task) || !quoted_field(in, &event) || !(in >> deliveries >> since) || !made(in, &by))
        return false;
      section("held");
      if (json_) {
        item();
        printf("{%s, %s, \"deliveries\": %lld, \"since\": %s%s}", field("task", task).c_str(),
               field("event", event).c_str(), deliveries, js(utc_timestamp(since)).c_str(),
               by.host.empty() ? "" : (", " + field("host", by.host)).c_str());
      } else {
        text_item();
        printf("  %s %s, delivery %lld, since %s%s\n", q(task).c_str(), q(event).c_str(), deliveries,
               utc_timestamp(since).c_str(), by.host.empty() ? "" : (", on host " + q(by.host)).c_str());
      }
      return true;
    }
    if (key == "also") {
      std::string event, how;
      if (!waiter_.told || !quoted_field(in, &event) || !(in >> how)) return false;
      waiter_.events.push_back(event);
      // The word comes with each further event and the last one read decides. It tells whether the
      // wait needs all its events or any one of them.
      waiter_.all = how == "all";
      return true;
    }
    return true;  // lines of other kinds come from a newer service; they are skipped
  }

  // Has to be called once after the last line. It prints the waiter still kept back, then the
  // sections not reached, and in JSON the closing brackets. For a body with no section lines it
  // also prints the head.
  void finish() {
    flush_waiter();
    section(nullptr);
  }

 private:
  // Who made a change, as a line's last fields tell (a service that does not tell: none).
  struct Made {
    bool told = false;
    long long seq = 0, pid = 0, uid = 0;
    std::string host;
  };
  // Reads the optional tail of a line. No seq at all is accepted and leaves told false; a seq
  // without both pid and uid is malformed; the host may be missing. The peek tells a line that
  // ends after uid from one with a host, which must then be properly quoted.
  static bool made(std::istringstream& in, Made* by) {
    if (!(in >> by->seq)) return true;  // an older service's line ends before
    if (!(in >> by->pid >> by->uid)) return false;
    by->told = true;
    in >> std::ws;
    return in.peek() == EOF || quoted_field(in, &by->host);
  }
  // The prefix goes on pid, uid and host but not on seq: with "last_" an event gets "seq",
  // "last_pid" and "last_uid". The text starts with a comma, so it can be added after a field
  // already printed.
  std::string made_json(const Made& by, const char* prefix) const {
    std::string p(prefix);
    std::string out = ", \"seq\": " + std::to_string(by.seq) + ", \"" + p + "pid\": " + std::to_string(by.pid) +
                      ", \"" + p + "uid\": " + std::to_string(by.uid);
    if (!by.host.empty()) out += ", \"" + p + "host\": " + js(by.host);
    return out;
  }
  static std::string made_text(const Made& by) {
    std::string out = " (seq " + std::to_string(by.seq);
    // A pid of 0 stands for none told, so pid and uid are both left out and just the seq is shown.
    if (by.pid != 0) out += ", pid " + std::to_string(by.pid) + ", uid " + std::to_string(by.uid);
    if (!by.host.empty()) out += ", host " + q(by.host);
    return out + ")";
  }
  // Moves on to section (nullptr: past the last), printing the head and empty sections.
  void section(const char* name) {
    static const char* const kOrder[] = {"events", "tasks", "waiters", "held"};
    if (!headed_) {
      head();
      headed_ = true;
    }
    // Starts at 4, past the last section, which is what nullptr asks for; a name found in kOrder
    // lowers it to that index.
    int want = 4;
    for (int i = 0; i < 4; ++i)
      if (name != nullptr && strcmp(kOrder[i], name) == 0) want = i;
    // Opens and closes the sections in between, so that empty ones show too. From the start, at_
    // is -1 and section("waiters") has want 2: it begins events, ends it, begins tasks, ends it,
    // and begins waiters. When at_ already equals want, nothing happens and items go on in the
    // open section.
    while (at_ < want) {
      if (at_ >= 0) end();
      ++at_;
      if (at_ < 4) begin(kOrder[at_]);
    }
  }

  // Printed once, ahead of the first section. The JSON form opens the outer object and leaves it
  // open; end() closes it after "held", so each field here ends in a comma.
  void head() {
    if (json_) {
      printf("{\"running\": %s, \"pid\": %s, \"socket\": %s, \"data\": %s,\n", running_ ? "true" : "false",
             running_ ? std::to_string(pid_).c_str() : "null", js(socket_).c_str(), js(data_).c_str());
      if (!note_.empty()) printf(" \"note\": %s,\n", js(note_).c_str());
      if (!access_file_.empty()) {
        printf(" \"access\": {\"file\": %s, \"rules\": %zu, \"refused\": {", js(access_file_).c_str(), access_rules_);
        for (size_t i = 0; i < access_refused_.size(); ++i)
          printf("%s%s: %llu", i ? ", " : "", js(access_refused_[i].first).c_str(), access_refused_[i].second);
        printf("}},\n");
      }
      if (cluster_) {
        // The lease is a decimal string here, while the text form shows it in hex. Many JSON
        // readers keep numbers as doubles, which are exact just up to 2^53, and a 64-bit lease can
        // be larger.
        printf(
            " \"cluster\": {\"members\": %s, \"prefix\": %s, \"lease\": \"%lld\", \"lease_ttl\": %lld, "
            "\"revision\": %lld, \"reachable\": %s",
            js(members_).c_str(), js(prefix_).c_str(), lease_, ttl_, rev_, reachable_ ? "true" : "false");
        if (!member_states_.empty()) {
          printf(", \"member_states\": [");
          for (size_t i = 0; i < member_states_.size(); ++i)
            printf("%s{\"url\": %s, \"answers\": %s, \"leader\": %s}", i ? ", " : "", js(member_states_[i].url).c_str(),
                   member_states_[i].answers ? "true" : "false", member_states_[i].leader ? "true" : "false");
          printf("]");
        }
        printf("},\n");
      }
    } else {
      if (running_)
        printf("veqd is running (pid %lld) on %s\n", pid_, socket_.c_str());
      else
        printf("veqd is not running on %s\n", socket_.c_str());
      if (!note_.empty()) printf("%s\n", note_.c_str());
      printf("data: %s\n", data_.c_str());
      if (!access_file_.empty()) {
        // Text gives one sum over the kinds, where JSON lists them: 2 refusals of one kind and 1
        // of another read "3 requests refused".
        unsigned long long refused = 0;
        for (const auto& [kind, n] : access_refused_) refused += n;
        printf("access: %s (%zu rule%s), %llu request%s refused by them\n", access_file_.c_str(), access_rules_,
               access_rules_ == 1 ? "" : "s", refused, refused == 1 ? "" : "s");
      }
      if (cluster_) {
        printf("cluster: %s, prefix %s, lease %llx (%lld s), revision %lld\n", members_.c_str(), prefix_.c_str(),
               static_cast<unsigned long long>(lease_), ttl_, rev_);
        if (!reachable_) printf("the cluster cannot be reached: events and tasks as this host last saw them\n");
        for (const Member& m : member_states_)
          printf("member %s: %s\n", m.url.c_str(),
                 !m.answers ? "does not answer"
                 : m.leader ? "answers, the leader"
                            : "answers");
      }
    }
  }

  // Resets the count that item() and text_item() use to tell a section's first entry from the
  // rest.
  void begin(const char* section) {
    count_ = 0;
    section_ = section;
    if (json_) printf(" \"%s\": [", section);
  }

  void end() {
    // The last task is still open when the tasks section ends, as no further "task" line came to
    // close it. In the other sections this does nothing.
    close_task();
    bool last = section_ == std::string("held");
    // With entries, the bracket goes on a line of its own; without, it closes directly as [].
    // After "held" the outer object is closed as well, and a comma follows the others.
    if (json_)
      printf("%s]%s\n", count_ > 0 ? "\n " : "", last ? "}" : ",");
    else if (count_ == 0 && !last)  // holds are told only when there are some
      printf("%s: none\n", section_);
  }

  void event(const EventState& e, const Made& by) {
    // A post left pending that long is likely to wake someone long after it meant anything.
    bool stale = e.posted && e.last_post_ms < now_ms_ - kStaleMs;
    if (json_) {
      item();
      printf("{%s, \"posted\": %s, \"posts\": %lld, \"last_post\": %s%s, \"stale\": %s}", field("name", e.name).c_str(),
             e.posted ? "true" : "false", static_cast<long long>(e.posts), js(utc_timestamp(e.last_post_ms)).c_str(),
             by.told ? made_json(by, "last_").c_str() : "", stale ? "true" : "false");
    } else {
      text_item();
      printf("  %s %s, %lld post%s, last %s%s%s\n", q(e.name).c_str(), e.posted ? "posted" : "not posted",
             static_cast<long long>(e.posts), e.posts == 1 ? "" : "s", utc_timestamp(e.last_post_ms).c_str(),
             by.told ? made_text(by).c_str() : "", stale ? ", stale (posted more than a day ago)" : "");
    }
  }

  // Said once the task's pending events are: they come first.
  void consumed(const std::string& event, long long at, const Made& by) {
    // Kept as finished pieces of output. JSON pieces are joined by commas for the "consumed"
    // array; text pieces are whole lines, which close_task() prints after the newline that ends
    // the task's own line.
    if (json_)
      consumed_ += std::string(consumed_.empty() ? "" : ", ") + "{" + field("event", event) +
                   ", \"at\": " + js(utc_timestamp(at)) + made_json(by, "") + "}";
    else
      consumed_ += "    " + q(event) + " consumed " + utc_timestamp(at) + made_text(by) + "\n";
  }

  // Clears what the last task gathered, then prints the start of the new one and leaves it open:
  // in JSON an object with its "pending" array, in text a line without its newline. close_task()
  // completes both.
  void task_begin(const std::string& name) {
    pending_ = 0;
    in_task_ = true;
    consumed_.clear();
    deliveries_.clear();
    retries_.clear();
    if (json_) {
      item();
      printf("{%s, \"pending\": [", field("name", name).c_str());
    } else {
      text_item();
      printf("  %s pending:", q(name).c_str());
    }
  }
  void pending(const std::string& name) {
    if (json_)
      printf("%s%s", pending_++ > 0 ? ", " : "",
             valid_utf8(name) ? js(name).c_str() : ("{" + field("name", name) + "}").c_str());
    else
      printf(" %s", q(name).c_str()), ++pending_;
  }
  void close_task() {
    // May be called with no task open, as end() does for sections other than tasks. Clearing
    // in_task_ makes a second call harmless and makes task lines that follow without a new "task"
    // malformed.
    if (!in_task_) return;
    in_task_ = false;
    if (json_)
      printf("], \"consumed\": [%s]%s%s}", consumed_.c_str(),
             deliveries_.empty() ? "" : (", \"deliveries\": [" + deliveries_ + "]").c_str(),
             retries_.empty() ? "" : (", \"retries\": [" + retries_ + "]").c_str());
    else
      printf("%s\n%s", pending_ == 0 ? " none" : "", consumed_.c_str());
  }

  // A waiter, told by its line and the lines of its other events.
  struct Waiting {
    bool told = false;
    std::string task;
    // The first comes from the "waiter" line and further ones from "also" lines, so events[0]
    // exists whenever told is true.
    std::vector<std::string> events;
    bool peek = false, all = false;
    long long since = 0;
    bool hold = false;
  };

  // Prints the waiter kept back, if any. line() calls it before a new line is handled, and so
  // before section() can move on; otherwise the last waiter would end up under "held".
  void flush_waiter() {
    if (!waiter_.told) return;
    const Waiting& w = waiter_;
    if (json_) {
      item();
      printf("{%s, %s, \"peek\": %s, \"since\": %s", field("task", w.task).c_str(), field("event", w.events[0]).c_str(),
             w.peek ? "true" : "false", js(utc_timestamp(w.since)).c_str());
      // "event" above holds the first event for a reader that expects one. The full list, the
      // first included, and "all" are added when there are several.
      if (w.events.size() > 1) {
        printf(", \"events\": [");
        for (size_t i = 0; i < w.events.size(); ++i) printf("%s%s", i ? ", " : "", js(w.events[i]).c_str());
        printf("], \"all\": %s", w.all ? "true" : "false");
      }
      if (w.hold) printf(", \"hold\": true");
      printf("}");
    } else {
      text_item();
      std::string events = q(w.events[0]);
      // Joins the names as the wait treats them: events a, b and c read "a and b and c" when all
      // are needed, otherwise "a or b or c".
      for (size_t i = 1; i < w.events.size(); ++i) events += (w.all ? " and " : " or ") + q(w.events[i]);
      printf("  %s %s %s, since %s\n", q(w.task).c_str(), events.c_str(),
             w.peek   ? "peek"
             : w.hold ? "hold"
                      : "consume",
             utc_timestamp(w.since).c_str());
    }
    // Has to come last, because w refers to waiter_ itself. It sets told to false, so the same
    // waiter is not printed twice.
    waiter_ = {};
  }

  void item() { printf("%s\n  ", count_++ > 0 ? "," : ""); }
  // The heading waits for the first entry, so that a section left empty can still become "events:
  // none" in end(), or stay unmentioned as "held" does.
  void text_item() {
    if (count_++ == 0) printf("%s:\n", section_);
  }

  static constexpr long long kStaleMs = 24LL * 3600 * 1000;
  bool json_, running_;
  // Taken once when the Printer is made, so the events of one output are judged stale against the
  // same moment.
  long long now_ms_ = unix_ms_now();
  std::string socket_, data_, note_;
  long long pid_ = 0;
  std::string access_file_;  // the access rules in force, if any
  size_t access_rules_ = 0;
  std::vector<std::pair<std::string, unsigned long long>> access_refused_;  // by kind
  bool cluster_ = false, reachable_ = false;                                // a cluster host's, as its first line tells
  struct Member {
    std::string url;
    bool answers = false, leader = false;
  };
  std::vector<Member> member_states_;  // as the status asked each member
  std::string members_, prefix_;
  long long lease_ = 0, ttl_ = 0, rev_ = 0;
  bool headed_ = false, in_task_ = false;
  Waiting waiter_;
  int at_ = -1;  // the section being printed: 0 events, 1 tasks, 2 waiters, 3 held, 4 done
  const char* section_ = "";
  size_t count_ = 0, pending_ = 0;
  std::string consumed_;    // the current task's consumes, as printed after its pending events
  std::string deliveries_;  // the current task's deliveries of its pending events, for JSON
  std::string retries_;     // and their retry delays
};

// Turns the options into a request. The two filters set separate flags in action, so they can be
// used alone or together; with neither, no filter flag is set and the names are left as they were.
wire::Request status_request(const StatusOptions& o) {
  wire::Request req;
  req.op = wire::kStatus;
  if (o.task) {
    req.action |= wire::kStatusTask;
    memcpy(req.first, o.task->data(), o.task->size());
  }
  if (o.event) {
    req.action |= static_cast<int16_t>(wire::kStatusEvent);
    memcpy(req.second, o.event->data(), o.event->size());
  }
  return req;
}

// Asks the service on socket for the status and prints it. As exchange().
int print_live(const StatusOptions& o, const std::string& socket, const std::string& note) {
  Printer out(o.json, true, socket, o.data, note);
  int code = 0;
  std::string err;
  // Lines are printed as they arrive, so part of the output may already be out when the exchange
  // fails. The return value, not the output, tells whether the status is whole.
  int asked = ask_status(
      socket, status_request(o), &code, [&](const std::string& l) { return out.line(l); }, &err);
  if (asked == 1 && code != 0) {
    fprintf(stderr, "veqd: the service on %s refused the status with code %d\n", socket.c_str(), code);
    return -1;
  }
  if (asked < 0) fprintf(stderr, "veqd: %s\n", err.c_str());
  // Just an answered status is finished. When nothing answers, finish() would print a head saying
  // that the service is running.
  if (asked == 1) out.finish();
  return asked;
}

// The state that the next start of a service on data will have: the store with the log's
// tail laid over it, read only. Returns 3, or 1 on failure.
int print_stopped(const StatusOptions& o) {
  std::string err;
  auto fail = [&](const std::string& message) {
    fprintf(stderr, "veqd: %s\n", message.c_str());
    return 1;
  };
  bool from_log = false;
  // The same task and event filters apply as for a running service. The source yields the same
  // kind of lines, so one Printer serves both cases.
  std::unique_ptr<StatusSource> source = at_rest::stopped_state(o.data, StatusFilter{o.task, o.event}, &from_log, &err);
  if (source == nullptr) return fail(err);
  std::string note = "the state the next start will have";
  if (from_log) note += " (the store and the log's last changes)";
  Printer out(o.json, false, o.socket, o.data, note);
  std::string body;
  int r;
  do {
    // Each round starts with an empty body, and text after its last newline is not carried over,
    // so the loop counts on fill() to end every round with a whole line.
    body.clear();
    r = source->fill(body, 65536, &err);
    if (r < 0) return fail(err);
    size_t at = 0;
    // Cuts the body at its newlines and passes each line on without one: "ab\ncd\n" gives "ab"
    // from 0 to 2, then "cd" from 3 to 5, and the next find ends the loop.
    for (size_t nl; (nl = body.find('\n', at)) != std::string::npos; at = nl + 1)
      if (!out.line(body.substr(at, nl - at))) return fail("a malformed status line");
  } while (r > 0);
  out.finish();
  return 3;
}

}  // namespace

// Tries the given socket, then the socket named by the holder of the data directory, and reads the
// directory itself last. Returns 0 when a service answered, 3 when none runs and 1 on failure.
int show_status(const StatusOptions& options) {
  int asked = print_live(options, options.socket, "");
  if (asked < 0) return 1;
  if (asked == 1) return 0;
  // None on this socket: the data directory may be held by a service on another one.
  std::string socket;
  // Must come before the stored state is read: while a service holds the directory, what is on
  // disk may lag behind it, so a held directory leads to that service or to an error, never to
  // print_stopped().
  pid_t holder = lock_holder(options.data + "/veq.lock", &socket);
  if (holder > 0) {
    std::string note = "nothing answers on " + options.socket + "; the data directory is held by veqd (pid " +
                       std::to_string(holder) + ") on " + (socket.empty() ? "a socket it does not name" : socket);
    // Asks again just if the holder names a different socket, as the given one has already failed
    // to answer. The note goes into the head, so the user sees why the output is about another
    // socket.
    if (!socket.empty() && socket != options.socket) {
      asked = print_live(options, socket, note);
      if (asked < 0) return 1;
      if (asked == 1) return 0;
    }
    // Reached when the holder names no socket, names the one already tried, or does not answer on
    // its own.
    fprintf(stderr, "veqd: %s\n", note.c_str());
    return 1;
  }
  // A stopped cluster host's log is not the state: that is in the cluster.
  ClusterRecord record;
  std::string err;
  int cluster = read_cluster_record(-1, options.data, &record, &err);
  if (cluster < 0) {
    fprintf(stderr, "veqd: %s\n", err.c_str());
    return 1;
  }
  if (cluster == 1) {
    fprintf(stderr,
            "veqd: no service answers on %s, and %s is the data directory of a host of the cluster at %s "
            "(prefix %s): its events and tasks are in the cluster, which only a running host reads\n",
            options.socket.c_str(), options.data.c_str(), record.members.c_str(), record.prefix.c_str());
    // The same code print_stopped() gives, as in both cases no service is running. Here the output
    // goes to standard error and standard output stays empty.
    return 3;
  }
  return print_stopped(options);
}

// Asks the service to reopen its log and prints the path it reports. The reply can hold a path,
// errors or both, and these are gathered first, because what they mean depends on the code that
// comes with them. Returns 0 on success and 1 otherwise.
int reopen_log(const std::string& socket) {
  wire::Request req;
  req.op = wire::kReopen;
  int code = 0;
  std::string err, path, problem;
  int asked = exchange(
      socket, req, &code,
      [&](const std::string& l) {
        std::istringstream in(l);
        std::string key;
        in >> key;
        if (key == "path") return quoted_field(in, &path);
        if (key == "error") {
          std::string one;
          if (!quoted_field(in, &one)) return false;
          // Several errors become one message, such as "first; second", so none is lost when the
          // reply has more than one.
          problem = problem.empty() ? one : problem + "; " + one;
          return true;
        }
        return true;
      },
      &err);
  if (asked == 0) err = "no service answers on " + socket;
  // The order of the tests matters. Errors along with a path mean the log was reopened but
  // something else went wrong; errors alone mean it was not. Just a refusal without errors is
  // explained by its code. A failed exchange skips this and keeps the message exchange() left in
  // err.
  if (asked == 1 && code != 0)
    err = !problem.empty() && !path.empty() ? "the log was reopened (" + path + "), but " + problem
          : !problem.empty()                ? "the log was not reopened: " + problem
          : code == -71 ? "only the service's own user or root may reopen its log (the service on " + socket +
                              " refused with code -71)"
                        : "the service on " + socket + " refused with code " + std::to_string(code);
  if (asked != 1 || code != 0) {
    fprintf(stderr, "veqd: %s\n", err.c_str());
    return 1;
  }
  printf("%s\n", path.c_str());
  return 0;
}

}  // namespace veq
