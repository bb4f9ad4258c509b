/*
 * Turns the text of an access file into an ordered list of rules and answers from that list
 * whether a request may go ahead. load checks the file and its directory, reads the text whole and
 * hands it to parse, which cuts each line into words and has parse_rule make one rule of them; one
 * bad line refuses the whole file. decide then walks the rules in file order and stops at the
 * first that covers the request, so moving a line can change the answer. Users and groups are held
 * as ids from parsing on, so a request is compared by number.
 */
#include "base/access_rules.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "base/files.h"

namespace veq {

bool glob_match(std::string_view pattern, std::string_view name) {
  // Backtracks to the last '*' only: linear in practice, and names are short.
  size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
  // Pattern a*b against acbb: the star first takes nothing, b fails on c, so the star takes c; b
  // then matches the third byte but a byte is left over, so the star takes one more and the last b
  // ends both.
  while (n < name.size()) {
    // A star in the pattern is kept out of the byte comparison, or a name holding a '*' byte would
    // use it up as a plain byte.
    if (p < pattern.size() && (pattern[p] == '?' || (pattern[p] != '*' && pattern[p] == name[n]))) {
      ++p, ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // With the name used up, what is left of the pattern must have been stars: ab* matches ab, ab?
  // does not.
  return p == pattern.size();
}

namespace {

bool any_match(const std::vector<std::string>& patterns, std::string_view name) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return glob_match(p, name); });
}

// A pattern of stars alone matches every name.
bool matches_every(const std::vector<std::string>& patterns) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [](const std::string& p) { return p.find_first_not_of('*') == std::string::npos; });
}

// Whether a rule's list for one kind of name covers what a request touches of that kind.
bool covers(const std::vector<std::string>& patterns, bool allow, const std::vector<std::string_view>& names,
            bool every) {
  // No list means no limit on this kind of name, for a deny as for an allow, and even when the
  // request reaches every name.
  if (patterns.empty()) return true;
  if (allow) {
    // A list such as a* cannot vouch for a reach to every name, since names outside it would be
    // touched too.
    if (every && !matches_every(patterns)) return false;
    // True when the request gives no name of this kind: an allow with tasks=ci still covers a post
    // that touches no task.
    return std::all_of(names.begin(), names.end(), [&](std::string_view n) { return any_match(patterns, n); });
  }
  // The opposite of the allow on no names: a deny with tasks=ci passes over a request that touches
  // no task, unless it reaches every one.
  return every || std::any_of(names.begin(), names.end(), [&](std::string_view n) { return any_match(patterns, n); });
}

struct OpName {
  const char* name;
  uint16_t op;
};
// A new operation needs its entry here, its bit in kEveryOp and its word in both messages of
// parse_rule that list the operations.
constexpr OpName kOps[] = {
    {"post", kOpPost}, {"reset", kOpReset},   {"wait", kOpWait},     {"peek", kOpPeek},
    {"hold", kOpHold}, {"note", kOpNote},     {"status", kOpStatus}, {"follow", kOpFollow},
    {"halt", kOpHalt}, {"reopen", kOpReopen}, {"forget", kOpForget},
};
// What `*` names: in a deny, every operation; in an allow, all but those that only the
// service's own user and root may make without a rule, which an allow names one by one.
constexpr uint16_t kEveryOp = 0x7FF;
constexpr uint16_t kOwnersOps = kOpHalt | kOpReopen | kOpForget;

constexpr size_t kMaxName = 12;

// The words are views into line, so the text behind it must outlive them.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // Blanks at the end of a line leave start at the line's end, which would otherwise add an
    // empty word.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Empty pieces are kept, so that parse_rule can refuse them: a,,b gives three pieces, and an empty
// list gives one empty piece.
std::vector<std::string_view> split(std::string_view list) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    out.push_back(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

bool whole_number(std::string_view s, uint32_t* out) {
  // The largest 32-bit number has 10 digits, so anything longer is refused before it is read.
  if (s.empty() || s.size() > 10) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  // The end must be reached, so 12a fails; 4294967296 fails as out of range. UINT32_MAX is refused
  // because it is -1 as a uid or gid, which system calls take to mean no id. *out may have been
  // written even when this is false.
  return ec == std::errc() && end == s.data() + s.size() && *out != UINT32_MAX;
}

// One line's rule; false with *why when it is not one.
bool parse_rule(const std::vector<std::string_view>& w, const AccessRules::Names& names, AccessRules::Rule* r,
                std::string* why) {
  // There is at least one word here, since parse skips lines without any. From here on i is the
  // next word not yet used, and is checked against the end before each part that must be there.
  size_t i = 0;
  if (w[i] != "allow" && w[i] != "deny") {
    *why = "a rule begins with allow or deny, not '" + std::string(w[i]) + "'";
    return false;
  }
  r->allow = w[i++] == "allow";
  if (i == w.size()) {
    *why = "who the rule is for is missing (user NAME, group NAME, uid N, gid N or *)";
    return false;
  }
  if (w[i] == "*") {
    // The id stays unset for this kind; decide compares ids only for kUid and kGid.
    r->who = AccessRules::Rule::Who::kAny;
    ++i;
  } else {
    std::string_view kind = w[i++];
    if (kind != "user" && kind != "group" && kind != "uid" && kind != "gid") {
      *why = "who the rule is for is user NAME, group NAME, uid N, gid N or *, not '" + std::string(kind) + "'";
      return false;
    }
    if (i == w.size()) {
      *why = std::string(kind) + " needs a " + (kind == "uid" || kind == "gid" ? "number" : "name");
      return false;
    }
    std::string value(w[i++]);
    r->who = kind == "user" || kind == "uid" ? AccessRules::Rule::Who::kUid : AccessRules::Rule::Who::kGid;
    if (kind == "uid" || kind == "gid") {
      if (!whole_number(value, &r->id)) {
        *why = std::string(kind) + " takes a whole number, not '" + value + "'";
        return false;
      }
    } else {
      // Names are looked up once, here. A user or group given another id later is seen when the
      // rules are next parsed.
      std::optional<uint32_t> id = kind == "user" ? names.user(value) : names.group(value);
      if (!id) {
        *why = "no " + std::string(kind) + " is named '" + value + "'";
        return false;
      }
      r->id = *id;
    }
  }
  if (i == w.size()) {
    *why =
        "the operations are missing (a comma list of post, reset, wait, peek, hold, note, status, follow, halt, "
        "reopen, forget; or *)";
    return false;
  }
  r->ops = 0;
  if (w[i] == "*") {
    // For an allow this is 0x7FF without 0x700, so 0x0FF: post up to follow. A star counts only as
    // the whole word; in post,* it is looked up as an operation and refused.
    r->ops = r->allow ? kEveryOp & ~kOwnersOps : kEveryOp;
  } else {
    for (std::string_view op : split(w[i])) {
      auto known = std::find_if(std::begin(kOps), std::end(kOps), [&](const OpName& o) { return op == o.name; });
      if (known == std::end(kOps)) {
        *why = "no operation is named '" + std::string(op) +
               "' (post, reset, wait, peek, hold, note, status, follow, halt, reopen, forget; or *)";
        return false;
      }
      r->ops |= known->op;
    }
  }
  ++i;
  bool have_events = false, have_tasks = false;
  // Both lists may be left out and may come in either order, each at most once.
  for (; i < w.size(); ++i) {
    std::string_view word = w[i];
    bool events = word.starts_with("events="), tasks = word.starts_with("tasks=");
    if (!events && !tasks) {
      *why = "after the operations come events=PATTERNS and tasks=PATTERNS, not '" + std::string(word) + "'";
      return false;
    }
    bool& seen = events ? have_events : have_tasks;
    if (seen) {
      *why = std::string(events ? "events=" : "tasks=") + " is given twice";
      return false;
    }
    seen = true;
    std::vector<std::string>& into = events ? r->events : r->tasks;
    // 7 and 6 are the lengths of the prefixes events= and tasks=.
    for (std::string_view p : split(word.substr(events ? 7 : 6))) {
      // Refusing empty patterns keeps an empty vector to one meaning, that the list was not given
      // and any name will do. Without this, events= with nothing after it would pass as a list
      // that matches no real name.
      if (p.empty()) {
        *why = std::string("an empty pattern in '") + std::string(word) + "'";
        return false;
      }
      // A star can stand for nothing, while '?' and every other byte need one byte of the name:
      // build-*-done has 11 such bytes and passes, 13 question marks do not.
      size_t fixed = p.size() - static_cast<size_t>(std::count(p.begin(), p.end(), '*'));
      if (fixed > kMaxName) {
        *why = "the pattern '" + std::string(p) + "' matches no name (names are at most 12 bytes)";
        return false;
      }
      into.emplace_back(p);
    }
  }
  // A copy held by shared pointer, so that a status already decided can go on using its scope
  // after the rules it came from are gone.
  auto scope = std::make_shared<Scope>();
  scope->events = r->events;
  scope->tasks = r->tasks;
  r->scope = std::move(scope);
  return true;
}

std::optional<uint32_t> system_user(const std::string& name) {
  passwd pw, *found = nullptr;
  char buf[4096];
  // For an unknown name getpwnam_r returns 0 and leaves found null, so both are tested.
  if (getpwnam_r(name.c_str(), &pw, buf, sizeof buf, &found) != 0 || found == nullptr) return std::nullopt;
  return pw.pw_uid;
}

std::optional<uint32_t> system_group(const std::string& name) {
  // A group of many members needs more room than a user's entry.
  std::vector<char> buf(16384);
  for (;;) {
    group gr, *found = nullptr;
    int rc = getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found);
    // Grows from 16 KiB by fours, at most five times, up to 16 MiB; an entry that does not fit
    // then counts as not found.
    if (rc == ERANGE && buf.size() < (1u << 24)) {
      buf.resize(buf.size() * 4);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    return gr.gr_gid;
  }
}

// A file or directory the service may take rules from: no one but root or the service's
// user owns it or may write to it.
bool trusted(const struct stat& st, uid_t owner_uid) {
  // 022 is the write bit of the group and of others: mode 0644 passes, 0664 does not.
  return (st.st_uid == 0 || st.st_uid == owner_uid) && (st.st_mode & 022) == 0;
}

}  // namespace

bool Scope::shows_event(std::string_view name) const {
  return events.empty() || any_match(events, name);
}

bool Scope::shows_task(std::string_view name) const {
  return tasks.empty() || any_match(tasks, name);
}

AccessRules::Names AccessRules::Names::system() {
  return {system_user, system_group};
}

// On false, out still holds the rules read before the bad line, so a caller must drop it, as load
// does.
bool AccessRules::parse(std::string_view text, const std::string& path, const Names& names, AccessRules* out,
                        std::string* err) {
  out->path_ = path;
  out->rules_.clear();
  int number = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() : end + 1;
    // Blank and comment lines are counted too, so the number is the one an editor shows. It starts
    // at 1, which leaves 0 in a Decision to mean that no rule matched.
    ++number;
    // A '#' ends the rule wherever it stands, even inside a pattern. With none, find gives npos
    // and the whole line is kept.
    line = line.substr(0, line.find('#'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find('\0') != std::string_view::npos) {
      *err = path + " line " + std::to_string(number) + ": a NUL byte";
      return false;
    }
    std::vector<std::string_view> w = words_of(line);
    if (w.empty()) continue;
    Rule r;
    r.line = number;
    std::string why;
    if (!parse_rule(w, names, &r, &why)) {
      *err = path + " line " + std::to_string(number) + ": " + why;
      return false;
    }
    out->rules_.push_back(std::move(r));
  }
  return true;
}

std::shared_ptr<const AccessRules> AccessRules::load(const std::string& path, uid_t owner_uid, const Names& names,
                                                     std::string* err) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    fail(err, "cannot read the access rules " + path);
    return nullptr;
  }
  // The directory is checked as well as the file, since whoever may write to it can put another
  // file at the same path.
  struct stat st, dir;
  std::string text;
  // Asks about the open descriptor, not the path, so the owner and mode checked are those of the
  // very file that is read below.
  bool ok = fstat(fd, &st) == 0;
  if (!ok) {
    fail(err, "cannot read the access rules " + path);
  } else if (!S_ISREG(st.st_mode)) {
    *err = "the access rules " + path + " are not a regular file";
    ok = false;
  } else if (!trusted(st, owner_uid)) {
    *err = "the access rules " + path + " must be owned by root or the service's user and written by no one else" +
           " (they are mode " + mode_text(st.st_mode) + ", owner uid " + std::to_string(st.st_uid) + ")";
    ok = false;
  } else if (stat(dir_of(path).c_str(), &dir) != 0 || !trusted(dir, owner_uid)) {
    *err = "the access rules' directory " + dir_of(path) +
           " must be owned by root or the service's user and written by no one else";
    ok = false;
  } else if (st.st_size > (1 << 20)) {
    *err = "the access rules " + path + " are over 1 MiB";
    ok = false;
  } else {
    char buf[65536];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = fail(err, "cannot read the access rules " + path);
        break;
      }
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
      // Checked again while reading, because the file may have grown since its size was taken.
      if (text.size() > (1u << 20)) {
        *err = "the access rules " + path + " are over 1 MiB";
        ok = false;
        break;
      }
    }
  }
  close(fd);
  if (!ok) return nullptr;
  auto rules = std::make_shared<AccessRules>();
  if (!parse(text, path, names, rules.get(), err)) return nullptr;
  return rules;
}

AccessRules::Decision AccessRules::decide(const Asker& who, const Touches& what) const {
  // With deny * post events=rel* above allow * post, a post of release is refused by the first
  // rule, while a post of build is not covered there and is allowed by the second.
  for (const Rule& r : rules_) {
    bool named = r.who == Rule::Who::kAny || (r.who == Rule::Who::kUid && r.id == who.uid) ||
                 (r.who == Rule::Who::kGid &&
                  (r.id == who.gid || (who.groups != nullptr &&
                                       std::find(who.groups->begin(), who.groups->end(), r.id) != who.groups->end())));
    if (!named || (r.ops & what.op) == 0) continue;
    // Comes before the patterns are looked at: a status is not refused for its names but narrowed
    // by the scope. A deny refuses it whole, even one with patterns.
    if (what.op == kOpStatus) return {r.allow, r.line, r.allow ? r.scope : nullptr};
    if (!covers(r.events, r.allow, what.events, what.every_event) ||
        !covers(r.tasks, r.allow, what.tasks, what.every_task))
      continue;
    return {r.allow, r.line, nullptr};
  }
  return {};
}

bool AccessRules::names_groups() const {
  return std::any_of(rules_.begin(), rules_.end(), [](const Rule& r) { return r.who == Rule::Who::kGid; });
}

}  // namespace veq
