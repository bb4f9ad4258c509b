/*
 * Writes a status's body as text, one line to a public call: a keyword, then fields set apart by
 * single spaces. Names, paths and free text go through append_quoted, so a quote or newline inside
 * one cannot break the line, while numbers and fixed words stay bare. Nothing is kept between
 * calls, so their order carries meaning: a line that belongs to a task or a waiter must follow it,
 * and end closes the body.
 */
#include "base/status_lines.h"

#include "base/escape.h"

namespace veq::status_line {

namespace {

// key goes in unescaped, so it must be a plain word; task with the name a"b gives task "a\"b".
void quoted_line(std::string& out, const char* key, std::string_view value) {
  out += key;
  out += ' ';
  append_quoted(out, value);
  out += '\n';
}

// " SEQ PID UID", then the host, quoted, where there is one.
void made(std::string& out, const Made& by) {
  // Starts with its own space and adds no newline: it goes straight after a line's last field, and
  // the caller ends the line.
  out += ' ';
  out += std::to_string(by.seq);
  out += ' ';
  out += std::to_string(by.pid);
  out += ' ';
  out += std::to_string(by.uid);
  // With no host the field is left out, not written as "", so the line is one field shorter.
  if (by.host.empty()) return;
  out += ' ';
  append_quoted(out, by.host);
}

}  // namespace

void pid(std::string& out, long pid) {
  out += "pid " + std::to_string(pid) + "\n";
}
void socket(std::string& out, std::string_view path) {
  quoted_line(out, "socket", path);
}
void data(std::string& out, std::string_view path) {
  quoted_line(out, "data", path);
}

void started(std::string& out, long long ms) {
  out += "started " + std::to_string(ms) + "\n";
}
void answered(std::string& out, std::string_view kind, int code, uint64_t count) {
  // kind goes in bare and must be a single word: wait, 0 and 12 give answered wait 0 12.
  out.append("answered ").append(kind).append(" ").append(std::to_string(code)).append(" ");
  out += std::to_string(count) + "\n";
}

void access(std::string& out, std::string_view path, size_t rules) {
  out += "access ";
  append_quoted(out, path);
  out += ' ';
  out += std::to_string(rules);
  out += '\n';
}

void access_refused(std::string& out, std::string_view kind, uint64_t count) {
  out.append("access_refused ").append(kind).append(" ");
  out += std::to_string(count) + "\n";
}

void retry(std::string& out, std::string_view event, long long until_ms) {
  out += "retry ";
  append_quoted(out, event);
  out += ' ';
  out += std::to_string(until_ms);
  out += '\n';
}

void given_up(std::string& out, uint64_t count) {
  out += "given_up ";
  out += std::to_string(count);
  out += '\n';
}

void cluster(std::string& out, std::string_view members, std::string_view prefix, int64_t lease, int lease_ttl_s,
             int64_t rev, bool reachable) {
  out += "cluster ";
  append_quoted(out, members);
  out += ' ';
  append_quoted(out, prefix);
  // Position alone tells these numbers apart: lease 7, length 10 and revision 42 give 7 10 42.
  out += " " + std::to_string(lease) + " " + std::to_string(lease_ttl_s) + " " + std::to_string(rev) +
         (reachable ? " reachable\n" : " unreachable\n");
}

void member(std::string& out, std::string_view url, bool answers, bool leader) {
  out += "member ";
  append_quoted(out, url);
  out += answers ? " answers" : " silent";
  if (leader) out += " leader";
  out += '\n';
}

void event(std::string& out, std::string_view name, bool posted, int64_t posts, long long last_ms, const Made& by) {
  out += "event ";
  append_quoted(out, name);
  out += posted ? " posted " : " cleared ";
  out += std::to_string(posts);
  out += ' ';
  out += std::to_string(last_ms);
  made(out, by);
  out += '\n';
}

void consumed(std::string& out, std::string_view event, long long at_ms, const Made& by) {
  out += "consumed ";
  append_quoted(out, event);
  out += ' ';
  out += std::to_string(at_ms);
  made(out, by);
  out += '\n';
}

void task(std::string& out, std::string_view name) {
  quoted_line(out, "task", name);
}
void pending(std::string& out, std::string_view event) {
  quoted_line(out, "pending", event);
}

void waiter(std::string& out, std::string_view task, std::string_view event, const char* kind, long long since_ms) {
  out += "waiter ";
  append_quoted(out, task);
  out += ' ';
  append_quoted(out, event);
  out += ' ';
  out += kind;
  out += ' ';
  out += std::to_string(since_ms);
  out += '\n';
}

void delivered(std::string& out, std::string_view event, int64_t count) {
  out += "delivered ";
  append_quoted(out, event);
  out += ' ';
  out += std::to_string(count);
  out += '\n';
}

void held(std::string& out, std::string_view task, std::string_view event, int64_t deliveries, long long since_ms) {
  out += "held ";
  append_quoted(out, task);
  out += ' ';
  append_quoted(out, event);
  out += ' ';
  out += std::to_string(deliveries);
  out += ' ';
  out += std::to_string(since_ms);
  out += '\n';
}

void held(std::string& out, std::string_view task, std::string_view event, int64_t deliveries, long long since_ms,
          const Made& by) {
  // The shorter form must end in exactly one newline, which is taken off so that by goes on the
  // same line: held "t" "e" 2 1000 grows to held "t" "e" 2 1000 42 311 1000 "h1".
  held(out, task, event, deliveries, since_ms);
  out.pop_back();
  made(out, by);
  out += '\n';
}

void also(std::string& out, std::string_view event, bool all) {
  out += "also ";
  append_quoted(out, event);
  out += all ? " all\n" : " any\n";
}

void path(std::string& out, std::string_view path) {
  quoted_line(out, "path", path);
}
void error(std::string& out, std::string_view text) {
  quoted_line(out, "error", text);
}
void end(std::string& out) {
  // No other line reads just end, since the rest have a space after their keyword; exchange in
  // cli/ask.cpp takes an answer of code 0 without it as cut short.
  out += "end\n";
}

}  // namespace veq::status_line
