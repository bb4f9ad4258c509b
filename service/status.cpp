/*
 * Builds the status report from two sources: the running service, asked over its Unix socket, and
 * the database, read directly. The service is asked first because its answer decides which data
 * directory is opened. Its reply is gathered until the peer closes the connection; then the
 * fixed-size head is decoded and the rest parsed line by line. Printer writes rows as they arrive,
 * so each section needs begin, its rows and end in that order, after one call of head.
 */
#include "status.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "escape.h"
#include "log.h"
#include "store.h"
#include "veq_wire.h"

namespace veq {

namespace {

constexpr int kStatusTimeoutMs = 10000;

// since_ms is formatted by utc_timestamp like an event's last post, so it is Unix time, unlike the
// monotonic clock that limits the wait for the reply.
struct WaiterInfo {
  std::string task, event;
  bool peek;
  long long since_ms;
};

// What the running service tells of itself.
struct Live {
  long long pid = 0;
  std::string socket, data;
  std::vector<WaiterInfo> waiters;
};

// Reads one quoted field ("..." with the log's escapes) from in.
bool quoted_field(std::istringstream& in, std::string* out) {
  std::string raw;
  in >> std::ws;
  if (in.get() != '"') return false;
  for (int c; (c = in.get()) != EOF;) {
    if (c == '"') {
      out->clear();
      return unescape(raw, *out);
    }
    raw += static_cast<char>(c);
    // The backslash and the character after it are copied as a pair, so an escaped quote does not
    // end the field. Given "a\"b", raw becomes a\"b and only the last quote closes it; unescape
    // decodes the whole afterwards.
    if (c == '\\') {
      if ((c = in.get()) == EOF) return false;
      raw += static_cast<char>(c);
    }
  }
  return false;
}

bool parse_live(const std::string& body, Live* live) {
  std::istringstream lines(body);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::string key;
    in >> key;
    // This line proves that the answer is complete. Without it, a connection closed early would
    // pass for a service with fewer waiters.
    if (key == "end") return true;
    if (key == "pid") {
      if (!(in >> live->pid)) return false;
    } else if (key == "socket" || key == "data") {
      if (!quoted_field(in, key == "socket" ? &live->socket : &live->data)) return false;
    } else if (key == "waiter") {
      WaiterInfo w;
      std::string kind;
      // The order is fixed: task, event, kind, time. A line such as waiter "a" "b" peek 5000 gives
      // peek true and since_ms 5000; a missing part fails the whole parse.
      if (!quoted_field(in, &w.task) || !quoted_field(in, &w.event) || !(in >> kind >> w.since_ms))
        return false;
      w.peek = kind == "peek";
      live->waiters.push_back(std::move(w));
    }
    // Lines of other kinds come from a newer service; they are skipped.
  }
  return false;  // cut short
}

// Asks the service on path. Returns 1 with *live filled when it answers, 0 when no
// service answers there, -1 (with *err) when one answered but the exchange failed.
int ask_service(const std::string& path, Live* live, std::string* err) {
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // The >= keeps room for the terminating null, which the copy below includes.
  if (path.size() >= sizeof addr.sun_path) return 0;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *err = std::string("socket: ") + strerror(errno);
    return -1;
  }
  // Closes the socket on every return below, the successful one too.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
  // Only a service of this user or root is believed, as the client library does.
  ucred cred;
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
      (cred.uid != geteuid() && cred.uid != 0)) {
    *err = "the process answering on " + path + " runs as another user";
    return -1;
  }
  wire::Request req;
  req.op = wire::kStatus;
  uint8_t frame[wire::kRequestSize];
  wire::encode_request(req, frame);
  (void)!send(fd, frame, sizeof frame, MSG_NOSIGNAL);

  std::string got;
  // The deadline is set once for the whole reply. If the first piece takes 4000 ms, the next poll
  // waits at most 6000.
  long long deadline = monotonic_ms() + kStatusTimeoutMs;
  for (;;) {
    long long left = deadline - monotonic_ms();
    pollfd p = {fd, POLLIN, 0};
    // left is tested first because poll takes a negative timeout as no limit.
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) == 0) {
      *err = "no answer from the service on " + path;
      return -1;
    }
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = "cannot read the service's answer: " + std::string(strerror(errno));
      return -1;
    }
    // The peer's close marks the end of the reply; no length is read from it.
    if (n == 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  uint32_t code = 0;
  // The size is tested first, so that decode_reply is not handed fewer bytes than a reply head.
  if (got.size() < wire::kReplySize ||
      !wire::decode_reply(reinterpret_cast<const uint8_t*>(got.data()), &code)) {
    *err = "the service on " + path + " gave no status";
    return -1;
  }
  // The code is unsigned on arrival and shown as signed: 4294967295 reads as -1.
  if (code != 0) {
    *err = "the service on " + path + " refused the status with code " +
           std::to_string(static_cast<int32_t>(code));
    return -1;
  }
  if (!parse_live(got.substr(wire::kReplySize), live)) {
    *err = "the service's status was cut short";
    return -1;
  }
  return 1;
}

// A JSON string: names are bytes, and a byte that is not part of valid UTF-8 shows as
// U+FFFD (the text form shows every byte exactly).
std::string js(const std::string& s) {
  // The replace handler matters: by default dump throws on invalid UTF-8. The -1 keeps the value
  // on one line.
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string q(const std::string& s) {
  std::string out;
  append_quoted(out, s);
  return out;
}

// Prints as it reads; one of the two forms.
class Printer {
 public:
  explicit Printer(bool json) : json_(json) {}

  // The JSON object opened here is closed by end(true).
  void head(bool running, long long pid, const std::string& socket, const std::string& data) {
    if (json_) {
      printf("{\"running\": %s, \"pid\": %s, \"socket\": %s, \"data\": %s,\n", running ? "true" : "false",
             running ? std::to_string(pid).c_str() : "null", js(socket).c_str(), js(data).c_str());
    } else {
      if (running)
        printf("veqd is running (pid %lld) on %s\n", pid, socket.c_str());
      else
        printf("veqd is not running on %s\n", socket.c_str());
      printf("data: %s\n", data.c_str());
    }
  }

  // The pointer is kept, not copied, so the name must outlive the section. Text prints no heading
  // yet, since an empty section becomes a single "none" line in end.
  void begin(const char* section) {
    count_ = 0;
    section_ = section;
    if (json_) printf(" \"%s\": [", section);
  }

  void event(const EventState& e) {
    if (json_) {
      item();
      printf("{\"name\": %s, \"posted\": %s, \"posts\": %lld, \"last_post\": %s}", js(e.name).c_str(),
             e.posted ? "true" : "false", static_cast<long long>(e.posts),
             js(utc_timestamp(e.last_post_ms)).c_str());
    } else {
      text_item();
      printf("  %s %s, %lld post%s, last %s\n", q(e.name).c_str(), e.posted ? "posted" : "not posted",
             static_cast<long long>(e.posts), e.posts == 1 ? "" : "s",
             utc_timestamp(e.last_post_ms).c_str());
    }
  }

  // pending_ counts names within one task, apart from count_, which counts the section's rows.
  void task_begin(const std::string& name) {
    pending_ = 0;
    if (json_) {
      item();
      printf("{\"name\": %s, \"pending\": [", js(name).c_str());
    } else {
      text_item();
      printf("  %s pending:", q(name).c_str());
    }
  }
  void pending(const std::string& name) {
    if (json_)
      printf("%s%s", pending_++ > 0 ? ", " : "", js(name).c_str());
    else
      printf(" %s", q(name).c_str()), ++pending_;
  }
  void task_end() {
    if (json_)
      printf("]}");
    else
      printf("%s\n", pending_ == 0 ? " none" : "");
  }

  void waiter(const WaiterInfo& w) {
    if (json_) {
      item();
      printf("{\"task\": %s, \"event\": %s, \"peek\": %s, \"since\": %s}", js(w.task).c_str(),
             js(w.event).c_str(), w.peek ? "true" : "false", js(utc_timestamp(w.since_ms)).c_str());
    } else {
      text_item();
      printf("  %s %s %s, since %s\n", q(w.task).c_str(), q(w.event).c_str(),
             w.peek ? "peek" : "consume", utc_timestamp(w.since_ms).c_str());
    }
  }

  void end(bool last) {
    if (json_)
      printf("%s]%s\n", count_ > 0 ? "\n " : "", last ? "}" : ",");
    else if (count_ == 0)
      printf("%s: none\n", section_);
  }

 private:
  // The comma goes before each row but the first, since a row cannot tell whether another follows.
  void item() { printf("%s\n  ", count_++ > 0 ? "," : ""); }
  void text_item() {
    if (count_++ == 0) printf("%s:\n", section_);
  }

  bool json_;
  const char* section_ = "";
  size_t count_ = 0, pending_ = 0;
};

}  // namespace

int show_status(const StatusOptions& options) {
  Live live;
  std::string err;
  int asked = ask_service(options.socket, &live, &err);
  if (asked < 0) {
    fprintf(stderr, "veqd: %s\n", err.c_str());
    return 1;
  }
  bool running = asked == 1;
  // The service's own directory wins over the option, so the tables shown are those it reports
  // using.
  std::string data = running ? live.data : options.data;
  std::string socket = running ? live.socket : options.socket;

  Store store;
  bool have_store = store.open_readonly(data + "/veq.db", &err);
  // An empty err means there is no database yet: the sections then print as empty instead of
  // failing.
  if (!have_store && !err.empty()) {
    fprintf(stderr, "veqd: %s\n", err.c_str());
    return 1;
  }
  Printer out(options.json);
  out.head(running, live.pid, socket, data);

  out.begin("events");
  if (have_store && !store.each_event(options.event, [&](const EventState& e) {
        out.event(e);
        return true;
      }, &err))
    return fprintf(stderr, "veqd: %s\n", err.c_str()), 1;
  out.end(false);

  out.begin("tasks");
  // Errors of the nested listing need their own string. When each_pending fails, the callback
  // returns false, which each_task takes as a request to stop and answers with true; only inner
  // then tells of the failure.
  std::string inner;
  if (have_store && !store.each_task(options.task, [&](const std::string& name, int64_t reset_seq) {
        out.task_begin(name);
        bool ok = store.each_pending(name, reset_seq, options.event, [&](const std::string& e) {
          out.pending(e);
          return true;
        }, &inner);
        // Called even after a failure, so the task's row is closed before the listing stops.
        out.task_end();
        return ok;
      }, &err))
    return fprintf(stderr, "veqd: %s\n", err.c_str()), 1;
  if (!inner.empty()) return fprintf(stderr, "veqd: %s\n", inner.c_str()), 1;
  out.end(false);

  out.begin("waiters");
  // Events and tasks are filtered by their queries, but the service sends its waiters unfiltered
  // by these options, so they are matched here. With no service the list is empty.
  for (const WaiterInfo& w : live.waiters)
    if ((!options.task || *options.task == w.task) && (!options.event || *options.event == w.event))
      out.waiter(w);
  out.end(true);
  return running ? 0 : 3;
}

}  // namespace veq
