/*
 * Filters a status listing line by line, judging each by its first word and the quoted name after
 * it. A fill takes a part from the wrapped source and appends the lines that pass; whether a
 * task's event lines pass also depends on the last task line read, remembered from one fill to the
 * next.
 */
#include "loop/scoped_listing.h"

#include <string_view>

#include "base/escape.h"

namespace veq {

namespace {

class Scoped : public StatusSource {
 public:
  Scoped(std::unique_ptr<StatusSource> source, std::shared_ptr<const Scope> scope)
      : source_(std::move(source)), scope_(std::move(scope)) {}

  int fill(std::string& out, size_t budget, std::string* err) override {
    size_t start = out.size();
    for (;;) {
      part_.clear();
      int r = source_->fill(part_, budget, err);
      // Nothing was kept from earlier rounds, so a failure leaves out as it came.
      if (r < 0) return -1;
      keep(out);
      // A part left out whole is no part: more is asked until something is kept or all is.
      if (r == 0 || out.size() > start) return r;
    }
  }

 private:
  // Appends the lines of part_ that the scope shows.
  void keep(std::string& out) {
    size_t at = 0;
    while (at < part_.size()) {
      size_t end = part_.find('\n', at);
      // A last line without a newline is judged as a whole one, so parts must end between lines.
      end = end == std::string::npos ? part_.size() : end + 1;
      std::string_view line(part_.data() + at, end - at);
      at = end;
      if (shows(line)) out.append(line);
    }
  }

  bool shows(std::string_view line) {
    size_t space = line.find(' ');
    std::string_view kind = line.substr(0, space);
    bool of_task = kind == "pending" || kind == "delivered" || kind == "retry" || kind == "consumed";
    if (kind != "event" && kind != "task" && !of_task) return true;
    std::string name;
    // A line of these kinds whose name cannot be read is left out, not shown.
    if (space == std::string_view::npos || !quoted(line.substr(space + 1), &name)) return false;
    // Remembered for the event lines that follow, which do not name their task.
    if (kind == "task") return task_shown_ = scope_->shows_task(name);
    if (kind == "event") return scope_->shows_event(name);
    return task_shown_ && scope_->shows_event(name);
  }

  // The name quoted at the start of s.
  static bool quoted(std::string_view s, std::string* out) {
    if (s.empty() || s[0] != '"') return false;
    for (size_t i = 1; i < s.size(); ++i) {
      // An escaped quote does not end the name: "a\"b" 5 gives a\"b to unescape.
      if (s[i] == '\\') {
        ++i;
        continue;
      }
      if (s[i] == '"') return unescape(s.substr(1, i - 1), *out);
    }
    return false;
  }

  std::unique_ptr<StatusSource> source_;
  std::shared_ptr<const Scope> scope_;
  std::string part_;
  bool task_shown_ = false;
};

}  // namespace

std::unique_ptr<StatusSource> scoped_listing(std::unique_ptr<StatusSource> source, std::shared_ptr<const Scope> scope) {
  return std::make_unique<Scoped>(std::move(source), std::move(scope));
}

}  // namespace veq
