/*
 * Puts one request to the service over its Unix socket, on a new connection each time, and reads
 * back a fixed-size reply and, where asked for, the text lines after it up to end. exchange does
 * this and hands each line to a callback; the status and forget calls are built on it. It returns
 * 1 for an answer, 0 when no service could be reached (*err untouched) and -1 for a failure.
 */
#include "cli/ask.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/clock.h"
#include "base/escape.h"
#include "veq_trust.h"

namespace veq {

namespace {

constexpr int kAnswerTimeoutMs = 10000;

struct Closer {
  int fd;
  ~Closer() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

int exchange(const std::string& path, const wire::Request& req, int* code,
             const std::function<bool(const std::string&)>& line, std::string* err, bool body, uint16_t* flags) {
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // A path that does not fit sun_path with its closing NUL cannot be connected to, so it counts as
  // no service there.
  if (path.size() >= sizeof addr.sun_path) return 0;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  Closer c{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (c.fd < 0) {
    *err = std::string("socket: ") + strerror(errno);
    return -1;
  }
  if (connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
  // Only a service the client library would believe is believed here.
  ucred cred;
  // Asked before the request is sent, so a process that service_is_trusted turns down never
  // receives it.
  socklen_t len = sizeof cred;
  if (getsockopt(c.fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || !service_is_trusted(path.c_str(), cred.uid)) {
    *err = "the process answering on " + path + " runs as another user";
    return -1;
  }
  uint8_t frame[wire::kRequestSize];
  wire::encode_request(req, frame);
  (void)!send(c.fd, frame, sizeof frame, MSG_NOSIGNAL);

  // The send's result is not looked at: a service that has replied and closed already makes it
  // fail, yet that reply can still be read here.
  std::string got;
  bool have_reply = false, ended = false;
  for (;;) {
    // The service has this long for each part, counted while this waits for it: a reader
    // held up by its own output (a pager) is not the service's lateness.
    pollfd p = {c.fd, POLLIN, 0};
    int ready = poll(&p, 1, kAnswerTimeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      *err = "no answer from the service on " + path;
      return -1;
    }
    char buf[65536];
    ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = "cannot read the service's answer: " + std::string(strerror(errno));
      return -1;
    }
    if (n == 0) break;
    got.append(buf, static_cast<size_t>(n));
    size_t at = 0;
    if (!have_reply) {
      if (got.size() < wire::kReplySize) continue;
      // The code travels unsigned and is cast back to signed: 0xFFFFFFBA is -70.
      uint32_t raw = 0;
      if (!wire::decode_reply(reinterpret_cast<const uint8_t*>(got.data()), &raw, flags)) {
        *err = "the service on " + path + " gave no answer";
        return -1;
      }
      *code = static_cast<int32_t>(raw);
      have_reply = true;
      at = wire::kReplySize;
      if (!body) return 1;
    }
    // Only whole lines are handed on; an unfinished one stays in got for the next read. With "pid
    // 7\nda" received, pid 7 goes to line and da waits for its rest. When line returns false, *err
    // is the callback's to set.
    for (size_t nl; !ended && (nl = got.find('\n', at)) != std::string::npos; at = nl + 1) {
      std::string l = got.substr(at, nl - at);
      if (l == "end")
        ended = true;
      else if (!line(l))
        return -1;
    }
    got.erase(0, at);
  }
  if (!have_reply) {
    *err = "the service on " + path + " gave no answer";
    return -1;
  }
  // Only code 0 needs a closing end. The lines read so far have already gone to line, so a caller
  // must not take them as complete before this returns 1.
  if (*code == 0 && !ended) {
    *err = "the service's answer was cut short";
    return -1;
  }
  return 1;
}

int ask_status(const std::string& path, const wire::Request& req, int* code,
               const std::function<bool(const std::string&)>& line, std::string* err) {
  return exchange(
      path, req, code,
      [&](const std::string& l) {
        if (line(l)) return true;
        *err = "the service's status has a malformed line";
        return false;
      },
      err);
}

namespace {

// Whether a job holds event, as the service's status of it tells.
bool held(const std::string& path, const std::string& event) {
  wire::Request req;
  req.op = wire::kStatus;
  req.action = wire::kStatusEvent;
  (void)wire::put_string(req.second, event.c_str(), wire::kMaxName);
  int code = 0;
  bool any = false;
  std::string err;
  // The result is not checked: if the exchange fails, false means only that no held line was seen.
  exchange(
      path, req, &code,
      [&](const std::string& l) {
        any = any || l.rfind("held ", 0) == 0;
        return true;
      },
      &err);
  return any;
}

}  // namespace

// Returns an exit status: 0 when forgotten or nothing was there to forget, 1 when refused or not
// answered, 2 for a name that does not fit.
int forget_event(const std::string& path, const std::string& event) {
  wire::Request req;
  req.op = wire::kForget;
  std::string name, err;
  append_quoted(name, event);
  if (!wire::put_string(req.first, event.c_str(), wire::kMaxName)) {
    fprintf(stderr, "veqd: --forget: a name is at most 12 bytes\n");
    return 2;
  }
  int code = 0;
  uint16_t flags = 0;
  int asked = exchange(
      path, req, &code, [](const std::string&) { return true; }, &err, false, &flags);
  if (asked == 0) err = "no service answers on " + path;
  if (asked == 1) {
    switch (code) {
      case 0:
        if ((flags & wire::kForgotNothing) != 0)
          printf("%s was never posted (or is forgotten already): nothing to forget\n", name.c_str());
        else
          printf("forgot %s\n", name.c_str());
        return 0;
      case -70:
        // A second request, made after the refusal, picks the wording only; things may have
        // changed in between.
        err = name +
              (held(path, event) ? " is held by a job: it is forgotten only once no one holds it"
                                 : " has waiters: it is forgotten only while no one waits on it") +
              " (veqd --status)";
        break;
      case -71: err = "only the service's own user or root may forget an event"; break;
      case -72:
        err = name + " was not forgotten: it was posted meanwhile, or the store or the cluster did not take it";
        break;
      default: err = "the service on " + path + " refused with code " + std::to_string(code);
    }
  }
  fprintf(stderr, "veqd: %s\n", err.c_str());
  return 1;
}

// Reads one field written by append_quoted and leaves in just past its closing quote. A backslash
// is taken together with the character after it, so \" does not end the field: "a\"b" gives a"b.
// False when the opening or closing quote is missing or an escape is malformed.
bool quoted_field(std::istringstream& in, std::string* out) {
  std::string raw;
  in >> std::ws;
  if (in.get() != '"') return false;
  for (int c; (c = in.get()) != EOF;) {
    if (c == '"') {
      // unescape appends, so what out held before has to go first.
      out->clear();
      return unescape(raw, *out);
    }
    raw += static_cast<char>(c);
    if (c == '\\') {
      if ((c = in.get()) == EOF) return false;
      raw += static_cast<char>(c);
    }
  }
  return false;
}

}  // namespace veq
