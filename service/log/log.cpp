// Contents: the log file: open (a torn tail cut off), append, take back, sync, reopen, the
// second name; its one reader (LogReader); the entries, each written by one function
// (entry::); reading an entry back: its fields, a start, a stop, a change (parse_change).

#include "log/log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "base/clock.h"
#include "base/escape.h"
#include "base/files.h"

namespace veq {

namespace {

// Opens the log for appending, and for reading back its tail. Without blocking: a FIFO in
// its place would otherwise hold the service in open() until someone reads it.
int open_log(int dir, const std::string& name, const std::string& path, std::string* err) {
  // name is looked up in dir, while path serves the messages. O_NOFOLLOW makes the open fail when
  // the name is a symbolic link.
  int fd = openat(dir, name.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    fail(err, "cannot open " + path);
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    fail(err, "cannot examine " + path);
    close(fd);
    return -1;
  }
  // Checked on the descriptor, so the answer is about the file really opened and not about
  // whatever the name points to by now.
  if (!S_ISREG(st.st_mode)) {
    *err = path + " is not a regular file";
    close(fd);
    return -1;
  }
  return fd;
}

// Cuts an unterminated last line off the file open as fd, and reads the whole last entry
// before it (up to LogReader::kLongestEntry bytes of it) into *last.
bool drop_torn_tail(int fd, const std::string& path, size_t* dropped, std::string* last, std::string* err) {
  *dropped = 0;
  last->clear();
  struct stat st;
  if (fstat(fd, &st) != 0) return fail(err, "cannot examine " + path);
  // keep becomes the offset just past the last line end, begin the offset where that last whole
  // entry starts; -1 means not found yet. For "aa\nbbb\ncc" keep is 7 and begin 3, so *last gets
  // "bbb" and the two bytes "cc" are cut.
  off_t end = st.st_size, keep = -1, begin = -1;
  char buf[4096];
  // Backwards to the line end that closes the last whole entry, then to the one before it.
  for (off_t pos = end; pos > 0 && begin < 0;) {
    off_t start = pos > static_cast<off_t>(sizeof buf) ? pos - static_cast<off_t>(sizeof buf) : 0;
    ssize_t n = pread(fd, buf, static_cast<size_t>(pos - start), start);
    if (n != pos - start) return fail(err, "cannot read " + path);
    for (ssize_t i = n - 1; i >= 0 && begin < 0; --i) {
      if (buf[i] != '\n') continue;
      if (keep < 0)
        keep = start + i + 1;
      else
        begin = start + i + 1;
    }
    pos = start;
    // The entry is already longer than may be read, so looking further back for its start is
    // pointless. begin then falls to 0 below, the length test fails and *last stays empty.
    if (keep >= 0 && keep - pos > static_cast<off_t>(LogReader::kLongestEntry)) break;
  }
  // No line end at all means no whole entry, and the file is cut to nothing. A missing begin alone
  // means the last whole entry is also the first, starting at 0.
  if (keep < 0) keep = 0;
  if (begin < 0) begin = 0;
  // The extra 1 allows for the line end, which is counted in keep but not copied. An empty file
  // has keep equal to begin and is passed over, which also keeps the size below from going
  // negative.
  if (keep > begin && keep - begin <= static_cast<off_t>(LogReader::kLongestEntry) + 1) {
    last->resize(static_cast<size_t>(keep - begin - 1));
    if (pread(fd, last->data(), last->size(), begin) != static_cast<ssize_t>(last->size()))
      return fail(err, "cannot read " + path);
  }
  if (keep == end) return true;
  if (ftruncate(fd, keep) != 0) return fail(err, "cannot repair " + path);
  *dropped = static_cast<size_t>(end - keep);
  return true;
}

}  // namespace

Log::~Log() {
  if (fd_ >= 0) close(fd_);
}

// Opens the file in full before touching the descriptor in use, so a failed reopen leaves the log
// writing where it was. *stopped tells whether the last whole entry is a stop, that is, whether
// the log was closed in order.
bool Log::open(const std::string& path, size_t* dropped, bool* stopped, std::string* err, int dir) {
  std::string name = dir == AT_FDCWD ? path : base_of(path);
  int fd = open_log(dir, name, path, err);
  if (fd < 0) return false;
  std::string last;
  if (!drop_torn_tail(fd, path, dropped, &last, err)) {
    close(fd);
    return false;
  }
  *stopped = entry::is_stop(last);
  last_entry_ = last;
  // Measured after the tail was cut: this size starts the count that append adds to and take_back
  // compares with the file.
  struct stat st;
  if (fstat(fd, &st) != 0) {
    fail(err, "cannot examine " + path);
    close(fd);
    return false;
  }
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
  path_ = path;
  dir_ = dir;
  name_ = std::move(name);
  end_ = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), st.st_size};
  return true;
}

std::string Log::held_path(const std::string& path) {
  // The held name sits beside the log as a dot file: "data/veq.log" gives "data/.veq.log.open".
  std::string base = base_of(path);
  return path.substr(0, path.size() - base.size()) + "." + base + ".open";
}

// Gives the open file a second name, so that it can still be found after the log's own name is
// moved or removed. It reports no failure: where the link cannot be made, the earlier held name
// stays as it was.
void Log::hold_name() {
  // Linked from the descriptor, not the path, which may already name another file; made
  // under a temporary name and renamed over the last one, so there is always one.
  std::string held = held_path(name_), tmp = held + ".new";
  struct stat now, named;
  if (fstat(fd_, &now) == 0 && fstatat(dir_, held.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      now.st_dev == named.st_dev && now.st_ino == named.st_ino)
    return;  // it has it already (a reopen of the same file)
  char self[64];
  // The entry under /proc is itself a symbolic link to the open file; AT_SYMLINK_FOLLOW makes
  // linkat link that file and not the link.
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd_);
  // A temporary name left by an interrupted call would make linkat fail, as it does not replace an
  // existing name.
  unlinkat(dir_, tmp.c_str(), 0);
  if (linkat(AT_FDCWD, self, dir_, tmp.c_str(), AT_SYMLINK_FOLLOW) != 0) return;
  // A rename between two names of one file does nothing: the temporary one goes either way.
  renameat(dir_, tmp.c_str(), dir_, held.c_str());
  unlinkat(dir_, tmp.c_str(), 0);
}

bool Log::append(std::string_view entries, std::string* err) {
  if (entries.empty()) return true;
  ssize_t n;
  do {
    n = write(fd_, entries.data(), entries.size());
  } while (n < 0 && errno == EINTR);
  // Counts a partial write too, because take_back wants the count to match the file. With 1000
  // bytes before and 120 of 300 written, the count is 1120, and taking back 120 returns both to
  // 1000.
  if (n > 0) end_.offset += n;
  if (n == static_cast<ssize_t>(entries.size())) return true;
  if (n < 0) return fail(err, "cannot write " + path_);
  // A short write means the disk filled up part way; errno is not set by it.
  if (!take_back(static_cast<size_t>(n), err)) {
    // The partial entry could not be removed, so the file may now end in the middle of a line.
    torn_ = true;
    return false;
  }
  // Set by hand so that the message gives the full disk as the reason; take_back's calls may have
  // left errno at something else.
  errno = ENOSPC;
  return fail(err, "cannot write " + path_);
}

bool Log::take_back(size_t n, std::string* err) {
  // The last n bytes are the ones the service wrote only while the file ends where the
  // service's own count says: after another's append (or a copy-and-truncate) the cut
  // would remove entries already answered, or extend the file, so nothing is cut and the
  // outcome is not known. (Measuring before every write would cost each group a call.)
  struct stat st;
  if (fstat(fd_, &st) != 0) return fail(err, "cannot take entries back off " + path_);
  if (st.st_size != end_.offset || end_.offset < static_cast<int64_t>(n)) {
    *err = "cannot take entries back off " + path_ + ": it is " + std::to_string(st.st_size) + " bytes long, not the " +
           std::to_string(end_.offset) +
           " the service wrote (another wrote to it,"
           " or cut it)";
    return false;
  }
  if (ftruncate(fd_, end_.offset - static_cast<off_t>(n)) != 0)
    return fail(err, "cannot take entries back off " + path_);
  // Lowered only after the cut succeeded; a failed ftruncate leaves the count as it was, still
  // matching the file.
  end_.offset -= static_cast<int64_t>(n);
  return true;
}

bool Log::sync(std::string* err) {
  if (fdatasync(fd_) != 0) return fail(err, "cannot sync " + path_);
  return true;
}

bool Log::reopen(std::string* err) {
  size_t dropped = 0;
  bool stopped = false;
  // Goes through the same directory and path as before, and so picks up a new file when the old
  // one was renamed. What was cut and whether the file ended in a stop are not passed on.
  return open(path_, &dropped, &stopped, err, dir_);
}

// Reads the bytes from from up to end. Entries appended past end while reading are not seen, since
// end_ is never raised.
LogReader::LogReader(int fd, std::string path, int64_t from, int64_t end)
    : fd_(fd), path_(std::move(path)), end_(end), read_to_(from), line_start_(from) {}

bool LogReader::fill(std::string* err) {
  // Lets go of the lines already handed out, so the buffer keeps just the unfinished line and the
  // new chunk joins onto it.
  buf_.erase(0, buf_pos_);
  buf_pos_ = 0;
  char chunk[65536];
  ssize_t n;
  do {
    n = pread(fd_, chunk, static_cast<size_t>(std::min<int64_t>(sizeof chunk, end_ - read_to_)), read_to_);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(err, "cannot read " + path_);
  if (n == 0) end_ = read_to_;  // shorter than when it was measured: it ends here
  buf_.append(chunk, static_cast<size_t>(n));
  read_to_ += n;
  return true;
}

// Returns 1 with a line, without its line end, and its file offset in *at; 0 at the end; -1 with
// *err set on failure. Lines are handed out unchecked, so whether one is an entry is for the
// caller to find out.
int LogReader::next(std::string* line, int64_t* at, std::string* err) {
  if (!started_) {
    started_ = true;
    // A start inside an entry (it should not be) begins at the next whole one.
    if (line_start_ > 0) {
      char before;
      ssize_t n = pread(fd_, &before, 1, line_start_ - 1);
      if (n != 1) return fail(err, "cannot read " + path_), -1;
      // A line end just before the start means the start is on a boundary and nothing is skipped;
      // otherwise the rest of the broken line is read and dropped.
      skipping_ = before != '\n';
    }
  }
  for (;;) {
    size_t nl = buf_.find('\n', buf_pos_);
    if (nl == std::string::npos) {
      if (read_to_ >= end_) return 0;  // what is left has no line end: not an entry
      // A line longer than any entry: its start is kept, the rest let go as it comes, so
      // that memory stays bounded whatever the file holds.
      if (buf_.size() - buf_pos_ > kLongestEntry) {
        // One byte more than the limit is kept, so the caller can tell from the length that the
        // line was too long. Later pieces of the same line find overlong_ filled and are merely
        // counted.
        if (overlong_.empty()) overlong_ = buf_.substr(buf_pos_, kLongestEntry + 1);
        // These bytes leave the buffer but still belong to the line; without the count, the
        // offsets of all lines after it would be too low.
        let_go_ += static_cast<int64_t>(buf_.size() - buf_pos_);
        buf_pos_ = buf_.size();
      }
      if (!fill(err)) return -1;
      continue;
    }
    size_t len = nl - buf_pos_;
    int64_t start = line_start_;
    bool skip = skipping_;
    if (!skip) {
      if (!overlong_.empty())
        line->swap(overlong_);
      else
        line->assign(buf_, buf_pos_, std::min(len, kLongestEntry + 1));
    }
    overlong_.clear();
    buf_pos_ = nl + 1;
    // For a line starting at 1000 with 70000 bytes let go and 200 left before the line end, the
    // next starts at 1000 + 70000 + 200 + 1 = 71201.
    line_start_ = start + let_go_ + static_cast<int64_t>(len) + 1;
    let_go_ = 0;
    skipping_ = false;
    // The broken line has now moved the offsets on and cleared the overlong state, so the next
    // round starts clean at a whole line.
    if (skip) continue;
    *at = start;
    return 1;
  }
}

// Gives the log's present end as device, inode and size, taken from the file itself and not from
// the log's own count. The inode lets a position be matched to its file after a rename.
bool Log::end(ReplayPoint* point, bool* unlinked, std::string* err) const {
  struct stat st;
  if (fstat(fd_, &st) != 0) return fail(err, "cannot examine " + path_);
  point->dev = static_cast<uint64_t>(st.st_dev);
  point->ino = static_cast<uint64_t>(st.st_ino);
  point->offset = st.st_size;
  // The name the service keeps for it does not count: the log's own is gone without it.
  nlink_t names = st.st_nlink;
  struct stat held;
  // After the log's own name is removed, the held one leaves a link count of 1, which drops to 0
  // here and sets *unlinked. The test for names above 0 comes first because nlink_t is unsigned
  // and must not wrap.
  if (names > 0 && fstatat(dir_, held_path(name_).c_str(), &held, AT_SYMLINK_NOFOLLOW) == 0 &&
      held.st_dev == st.st_dev && held.st_ino == st.st_ino)
    --names;
  *unlinked = names == 0;
  return true;
}

namespace entry {

namespace {

// Ends without a space, because each field brings its own in front; next_field insists on finding
// it there.
void head(std::string& out, const std::string& stamp, const char* kind) {
  out += stamp;
  out += ' ';
  out += kind;
}

void sender(std::string& out, const Peer& peer) {
  // In every entry a client causes: without the temporaries of to_string.
  char pid[24], uid[24];
  char* pid_end = std::to_chars(pid, pid + sizeof pid, peer.pid).ptr;
  char* uid_end = std::to_chars(uid, uid + sizeof uid, peer.uid).ptr;
  out += " pid=";
  out.append(pid, pid_end);
  out += " uid=";
  out.append(uid, uid_end);
}

// Writes the value bare, so it must hold no space and not begin with a quote: next_field would end
// it early or read it as quoted. Free text belongs in quoted.
void word(std::string& out, const char* key, std::string_view value) {
  out += ' ';
  out += key;
  out += '=';
  out += value;
}

void quoted(std::string& out, const char* key, std::string_view value) {
  out += ' ';
  out += key;
  out += '=';
  append_quoted(out, value);
}

}  // namespace

void start(std::string& out, const std::string& stamp, const StartInfo& info) {
  head(out, stamp, "start");
  word(out, "pid", std::to_string(info.pid));
  word(out, "uid", std::to_string(info.uid));
  word(out, "version", info.version);
  word(out, "format", std::to_string(kFormat));
  quoted(out, "socket", info.socket);
  quoted(out, "data", info.data);
  word(out, "sync", info.sync ? "on" : "off");
  // Left out when 0, which is also what is_start gives for an entry without the field, so both
  // ends agree that 0 means no number.
  if (info.store != 0) word(out, "store", std::to_string(info.store));
  if (!info.cluster.empty()) quoted(out, "cluster", info.cluster);
  if (!info.prefix.empty()) quoted(out, "prefix", info.prefix);
  out += '\n';
}

void reopened(std::string& out, const std::string& stamp, std::string_view why) {
  head(out, stamp, "reopen");
  quoted(out, "reason", why);
  out += '\n';
}

void access(std::string& out, const std::string& stamp, std::string_view file, size_t rules, std::string_view why) {
  head(out, stamp, "access");
  quoted(out, "file", file);
  word(out, "rules", std::to_string(rules));
  quoted(out, "reason", why);
  out += '\n';
}

void stop(std::string& out, const std::string& stamp, pid_t pid, std::string_view reason) {
  head(out, stamp, "stop");
  word(out, "pid", std::to_string(pid));
  quoted(out, "reason", reason);
  out += '\n';
}

// The file key may appear several times in one entry. fields() returns them all in order, while
// field_of would find just the first.
void replayed(std::string& out, const std::string& stamp, size_t changes, bool new_store,
              const std::vector<std::string>& files) {
  head(out, stamp, "replayed");
  word(out, "changes", std::to_string(changes));
  if (new_store) word(out, "store", "new");
  for (const std::string& f : files) quoted(out, "file", f);
  out += '\n';
}

void error(std::string& out, const std::string& stamp, std::string_view text) {
  head(out, stamp, "error");
  quoted(out, "text", text);
  out += '\n';
}

void cluster(std::string& out, const std::string& stamp, std::string_view text) {
  head(out, stamp, "cluster");
  quoted(out, "text", text);
  out += '\n';
}

void note(std::string& out, const std::string& stamp, const Peer& peer, std::string_view text) {
  head(out, stamp, "note");
  sender(out, peer);
  quoted(out, "text", text);
  out += '\n';
}

void release(std::string& out, const std::string& stamp, const Peer& peer, std::string_view task,
             std::string_view event, int64_t deliveries, const char* why) {
  head(out, stamp, "release");
  sender(out, peer);
  quoted(out, "task", task);
  quoted(out, "event", event);
  word(out, "deliveries", std::to_string(deliveries));
  word(out, "why", why);
  out += '\n';
}

namespace {

// mark and value form the last field: signal() passes "seq" and the change's number, change()
// whatever its caller chose. An entry with another mark reads back with seq 0.
void signal_with(std::string& out, const std::string& stamp, const Peer& peer, std::string_view event, const char* mark,
                 std::string_view value, std::string_view host = {}) {
  head(out, stamp, "signal");
  sender(out, peer);
  quoted(out, "event", event);
  if (!host.empty()) quoted(out, "host", host);
  word(out, mark, value);
  out += '\n';
}

// kind decides the keys: first is written as the event for kResetEvent and as the task otherwise,
// and second counts for kResetPair alone. A pair of "a" and "b" gives by=task+event task="a"
// event="b", which parse_change reads back by the same rule.
void reset_with(std::string& out, const std::string& stamp, const Peer& peer, Change::Kind kind, std::string_view first,
                std::string_view second, const char* via, const char* mark, std::string_view value,
                std::string_view host = {}, int64_t through = 0) {
  head(out, stamp, "reset");
  sender(out, peer);
  word(out, "by", kind == Change::kResetTask ? "task" : kind == Change::kResetEvent ? "event" : "task+event");
  quoted(out, kind == Change::kResetEvent ? "event" : "task", first);
  if (kind == Change::kResetPair) quoted(out, "event", second);
  if (via != nullptr) word(out, "via", via);
  if (through != 0) word(out, "through", std::to_string(through));
  if (!host.empty()) quoted(out, "host", host);
  word(out, mark, value);
  out += '\n';
}

}  // namespace

void signal(std::string& out, const std::string& stamp, const Peer& peer, std::string_view event, int64_t seq) {
  signal_with(out, stamp, peer, event, "seq", std::to_string(seq));
}

void reset(std::string& out, const std::string& stamp, const Peer& peer, Change::Kind kind, std::string_view first,
           std::string_view second, int64_t seq, const char* via) {
  reset_with(out, stamp, peer, kind, first, second, via, "seq", std::to_string(seq));
}

void change(std::string& out, const std::string& stamp, const Change& c, const char* mark, std::string_view value,
            std::string_view host) {
  if (c.kind == Change::kForget) {
    head(out, stamp, "forget");
    sender(out, c.peer);
    quoted(out, "event", c.first);
    if (c.retained) word(out, "via", "retain");
    if (!host.empty()) quoted(out, "host", host);
    word(out, mark, value);
    out += '\n';
  } else if (c.kind == Change::kHold || c.kind == Change::kRetry) {
    head(out, stamp, c.kind == Change::kHold ? "hold" : "retry");
    sender(out, c.peer);
    quoted(out, "task", c.first);
    quoted(out, "event", c.second);
    if (c.kind == Change::kRetry) word(out, "until", std::to_string(c.at_ms));
    if (!host.empty()) quoted(out, "host", host);
    word(out, mark, value);
    out += '\n';
  } else if (c.kind == Change::kSignal) {
    signal_with(out, stamp, c.peer, c.first, mark, value, host);
  } else {
    const char* via = !c.consume ? nullptr : c.through != 0 ? "hold" : "wait";
    reset_with(out, stamp, c.peer, c.kind, c.first, c.second, via, mark, value, host, c.through);
  }
}

void mark_group(std::string& entries, const std::vector<size_t>& ends, int64_t last) {
  if (ends.size() < 2) return;
  const std::string mark = " upto=" + std::to_string(last);
  std::string out;
  out.reserve(entries.size() + ends.size() * mark.size());
  size_t from = 0;
  for (size_t end : ends) {
    out.append(entries, from, end - from);
    out += mark;
    from = end;
  }
  out.append(entries, from, std::string::npos);
  entries.swap(out);
}

void halt(std::string& out, const std::string& stamp, const Peer& peer) {
  head(out, stamp, "halt");
  sender(out, peer);
  out += '\n';
}

void refused(std::string& out, const std::string& stamp, const Peer& peer, int code, std::string_view reason,
             const char* op) {
  head(out, stamp, "refused");
  sender(out, peer);
  if (op != nullptr) word(out, "op", op);
  word(out, "code", std::to_string(code));
  quoted(out, "reason", reason);
  out += '\n';
}

namespace {

// Unix milliseconds of a stamp as utc_timestamp writes it, or -1.
long long parse_stamp(std::string_view s) {
  if (s.size() != 24 || s[4] != '-' || s[10] != 'T' || s[19] != '.' || s[23] != 'Z') return -1;
  // Returns -1 at the first character that is not a digit. Taking 1900 or 1 off keeps that
  // negative, so the single test below catches a bad number in any of the fields.
  auto num = [&](size_t at, size_t len) {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  tm t = {};
  t.tm_year = num(0, 4) - 1900;
  t.tm_mon = num(5, 2) - 1;
  t.tm_mday = num(8, 2);
  t.tm_hour = num(11, 2);
  t.tm_min = num(14, 2);
  t.tm_sec = num(17, 2);
  int ms = num(20, 3);
  if (t.tm_year < 0 || t.tm_mon < 0 || t.tm_mday < 0 || t.tm_hour < 0 || t.tm_min < 0 || t.tm_sec < 0 || ms < 0)
    return -1;
  // timegm takes the fields as UTC, where mktime would apply the local time zone.
  // "1970-01-01T00:00:01.500Z" gives 1 * 1000 + 500 = 1500.
  return static_cast<long long>(timegm(&t)) * 1000 + ms;
}

// Reads the next field of fields (" key=value ...") from *i on: its key, its value as
// written (between the quotes, when quoted) and whether it was quoted. False at the end or
// where the fields cannot be read.
bool next_field(std::string_view fields, size_t* i, std::string_view* key, std::string_view* raw, bool* quoted) {
  // Steps over the space in front of the field. The last call left *i at that space or at the end,
  // so anything else there, such as text right after a closing quote, stops the reading.
  if (*i >= fields.size() || fields[(*i)++] != ' ') return false;
  size_t eq = fields.find('=', *i);
  if (eq == std::string_view::npos) return false;
  *key = fields.substr(*i, eq - *i);
  *i = eq + 1;
  *quoted = *i < fields.size() && fields[*i] == '"';
  if (*quoted) {
    size_t j = *i + 1;
    while (j < fields.size() && fields[j] != '"') j += fields[j] == '\\' ? 2u : 1u;
    // The loop steps over a backslash together with the character after it, so an escaped quote
    // does not end the value. Running off the end means the closing quote is missing.
    if (j >= fields.size()) return false;
    *raw = fields.substr(*i + 1, j - *i - 1);
    *i = j + 1;
  } else {
    size_t j = fields.find(' ', *i);
    if (j == std::string_view::npos) j = fields.size();
    *raw = fields.substr(*i, j - *i);
    *i = j;
  }
  return true;
}

// The value of field key in the fields of an entry (" key=value ..."), unquoted.
bool field_of(std::string_view fields, std::string_view key, std::string* out) {
  // Walks the fields in order and does not search the text, so a key inside a quoted value is not
  // mistaken for a field: event="a seq=9" seq=7 gives 7 for seq. The first match wins, and what
  // follows it is not looked at.
  size_t i = 0;
  std::string_view k, raw;
  bool quoted = false;
  while (next_field(fields, &i, &k, &raw, &quoted)) {
    if (k == key) {
      out->clear();
      return quoted ? unescape(raw, *out) : (out->assign(raw), true);
    }
  }
  return false;
}

}  // namespace

bool is_stop(std::string_view line) {
  // The kind starts at 25, after the stamp and its space, and "stop" ends at 29. What follows must
  // be a space or the end of the line, or a longer word beginning with "stop" would match.
  return line.size() >= 29 && line[24] == ' ' && line.substr(25, 4) == "stop" && (line.size() == 29 || line[29] == ' ');
}

bool is_entry(std::string_view line) {
  if (line.size() < 26 || line[24] != ' ' || parse_stamp(line.substr(0, 24)) < 0) return false;
  size_t i = 25;
  while (i < line.size() && line[i] >= 'a' && line[i] <= 'z') ++i;
  // Needs at least one lower-case letter, ended by a space or the line's end. The fields after it
  // are not examined; fields() does that.
  return i > 25 && (i == line.size() || line[i] == ' ');
}

bool is_start(std::string_view line, uint64_t* store, std::string* data) {
  if (line.size() < 30 || line[24] != ' ' || line.substr(25, 5) != "start" || (line.size() > 30 && line[30] != ' '))
    return false;
  std::string_view fields = line.substr(30);
  std::string id;
  *store = 0;
  if (field_of(fields, "store", &id)) {
    auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), *store);
    // from_chars stores the digits it read even when other characters follow, so "12x" would leave
    // 12; such a number is set back to 0, the same as none.
    if (ec != std::errc() || end != id.data() + id.size()) *store = 0;
  }
  if (!field_of(fields, "data", data)) data->clear();
  return true;
}

// Stricter than field_of: one unreadable field or bad escape refuses the whole line, and *out may
// then hold the fields before it. *kind points into line and lives no longer than it.
bool fields(std::string_view line, std::string_view* kind, std::vector<Field>* out) {
  if (!is_entry(line)) return false;
  std::string_view rest = line.substr(25);
  size_t sp = std::min(rest.find(' '), rest.size());
  *kind = rest.substr(0, sp);
  rest.remove_prefix(sp);
  out->clear();
  size_t i = 0;
  std::string_view key, raw;
  bool quoted = false;
  while (i < rest.size()) {
    if (!next_field(rest, &i, &key, &raw, &quoted)) return false;
    Field f{std::string(key), {}, quoted};
    if (!quoted)
      f.value.assign(raw);
    else if (!unescape(raw, f.value))
      return false;
    out->push_back(std::move(f));
  }
  return true;
}

namespace {

// The change's number, when the entry carries one (format 2); 0 when it has none.
bool seq_of(std::string_view fields, int64_t* seq) {
  // A missing number is accepted and gives 0; one that is present must be whole, in range and
  // above 0, or the entry is refused.
  std::string v;
  *seq = 0;
  if (!field_of(fields, "seq", &v)) return true;
  // Any number the writer can write: every positive int64_t.
  int64_t n = 0;
  // from_chars would accept a leading minus, so the first character has to be a digit.
  if (v.empty() || v[0] < '0' || v[0] > '9') return false;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return false;
  *seq = n;
  return n > 0;
}

}  // namespace

namespace {

// Who made a change, as its entry says (entries of old logs may not say).
void sender_of(std::string_view fields, Peer* peer) {
  // A field that is missing or unreadable leaves the peer's value as it was; it never makes the
  // change itself unreadable.
  std::string v;
  long long n = 0;
  if (field_of(fields, "pid", &v) && std::from_chars(v.data(), v.data() + v.size(), n).ec == std::errc())
    peer->pid = static_cast<pid_t>(n);
  if (field_of(fields, "uid", &v) && std::from_chars(v.data(), v.data() + v.size(), n).ec == std::errc())
    peer->uid = static_cast<uid_t>(n);
}

}  // namespace

int parse_change(std::string_view line, Change* out, int64_t* upto) {
  if (line.size() < 25 || line[24] != ' ') return 0;
  std::string_view rest = line.substr(25);
  size_t sp = rest.find(' ');
  std::string_view kind = rest.substr(0, sp);
  std::string_view fields = sp == std::string_view::npos ? std::string_view() : rest.substr(sp);
  if (kind != "signal" && kind != "reset" && kind != "forget" && kind != "hold" && kind != "retry") return 0;
  *out = Change{};
  if (upto != nullptr) {
    std::string v;
    *upto = 0;
    if (field_of(fields, "upto", &v)) {
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), *upto);
      if (ec != std::errc() || end != v.data() + v.size() || *upto <= 0) return -1;
    }
  }
  long long at = parse_stamp(line.substr(0, 24));
  sender_of(fields, &out->peer);
  if (kind == "forget") {
    std::string via;
    out->kind = Change::kForget;
    out->at_ms = at < 0 ? 0 : at;
    out->retained = field_of(fields, "via", &via) && via == "retain";
    if (!field_of(fields, "event", &out->first) || !seq_of(fields, &out->seq)) return -1;
    return out->first.size() <= 12 ? 1 : -1;
  }
  if (kind == "retry") {
    std::string until;
    out->kind = Change::kRetry;
    if (!field_of(fields, "task", &out->first) || !field_of(fields, "event", &out->second) ||
        !field_of(fields, "until", &until) || !seq_of(fields, &out->seq))
      return -1;
    auto [end, ec] = std::from_chars(until.data(), until.data() + until.size(), out->at_ms);
    if (ec != std::errc() || end != until.data() + until.size() || out->at_ms < 0) return -1;
    return out->first.size() <= 12 && out->second.size() <= 12 ? 1 : -1;
  }
  if (kind == "hold") {
    out->kind = Change::kHold;
    out->at_ms = at < 0 ? 0 : at;
    if (!field_of(fields, "task", &out->first) || !field_of(fields, "event", &out->second) ||
        !seq_of(fields, &out->seq))
      return -1;
    return out->first.size() <= 12 && out->second.size() <= 12 ? 1 : -1;
  }
  if (kind == "signal") {
    if (at < 0 || !field_of(fields, "event", &out->first) || !seq_of(fields, &out->seq)) return -1;
    out->kind = Change::kSignal;
    out->at_ms = at;
    return out->first.size() <= 12 ? 1 : -1;
  }
  out->at_ms = at < 0 ? 0 : at;
  std::string via, through;
  out->consume = field_of(fields, "via", &via) && (via == "wait" || via == "hold");
  if (!seq_of(fields, &out->seq)) return -1;
  if (field_of(fields, "through", &through)) {
    auto [end, ec] = std::from_chars(through.data(), through.data() + through.size(), out->through);
    if (ec != std::errc() || end != through.data() + through.size() || out->through <= 0 || out->through >= out->seq)
      return -1;
  }
  std::string by;
  if (!field_of(fields, "by", &by)) return -1;
  bool ok;
  if (by == "task") {
    out->kind = Change::kResetTask;
    ok = field_of(fields, "task", &out->first);
  } else if (by == "event") {
    out->kind = Change::kResetEvent;
    ok = field_of(fields, "event", &out->first);
  } else if (by == "task+event") {
    out->kind = Change::kResetPair;
    ok = field_of(fields, "task", &out->first) && field_of(fields, "event", &out->second);
  } else {
    return -1;
  }
  return ok && out->first.size() <= 12 && out->second.size() <= 12 ? 1 : -1;
}

}  // namespace entry

}  // namespace veq
