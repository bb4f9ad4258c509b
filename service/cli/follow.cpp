#include "cli/follow.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "cli/json_text.h"
#include "engine/factory.h"
#include "log/log.h"
#include "log/rotated.h"

namespace veq {

namespace {

constexpr char kLogName[] = "veq.log";

void say(const std::string& what) {
  fprintf(stderr, "veqd: %s\n", what.c_str());
}

bool whole_number(std::string_view s, int64_t* out) {
  if (s.empty() || s[0] < '0' || s[0] > '9') return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

// A value an entry writes bare that is a number (a pid, a code such as -55).
bool bare_number(const entry::Field& f) {
  int64_t n = 0;
  std::string_view v = f.value;
  if (!v.empty() && v[0] == '-') v.remove_prefix(1);
  return !f.quoted && whole_number(v, &n);
}

// An entry as one JSON object: its place in the stream first ("seq", its change's number;
// or "after" and "n" for an entry that is not a change), then its time, kind and fields in
// their order but the field number (which "seq" gives). A value the entry writes bare as
// a number is a number, any other a string; a key that repeats gives an array. "" for a
// line that is not an entry.
std::string json_entry(std::string_view line, const char* number, int64_t seq, int64_t after, int64_t n) {
  std::string_view kind;
  std::vector<entry::Field> fields;
  if (!entry::fields(line, &kind, &fields)) return {};
  std::string out = "{";
  if (seq > 0)
    out += "\"seq\": " + std::to_string(seq);
  else
    out += "\"after\": " + std::to_string(after) + ", \"n\": " + std::to_string(n);
  out += ", \"time\": " + js(std::string(line.substr(0, 24))) + ", \"kind\": " + js(std::string(kind));
  std::vector<bool> done(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    if (done[i] || fields[i].key == number) continue;
    std::vector<const entry::Field*> same;
    for (size_t j = i; j < fields.size(); ++j)
      if (fields[j].key == fields[i].key) same.push_back(&fields[j]), done[j] = true;
    out += ", ";
    if (same.size() == 1 && bare_number(fields[i])) {
      out += js(fields[i].key) + ": " + fields[i].value;
    } else if (same.size() == 1) {
      out += field(fields[i].key.c_str(), fields[i].value);
    } else {
      out += js(fields[i].key) + ": [";
      for (size_t k = 0; k < same.size(); ++k) out += (k > 0 ? ", " : "") + js(same[k]->value);
      out += "]";
    }
  }
  return out + "}";
}

// Writes one line of the stream; its failure shows at the flush.
void put_line(const std::string& line) {
  fwrite(line.data(), 1, line.size(), stdout);
  fputc('\n', stdout);
}

bool flushed() {
  if (fflush(stdout) == 0) return true;
  say(std::string("cannot write the stream: ") + strerror(errno));
  return false;
}

class LogFollower {
 public:
  LogFollower(std::string data, bool json, const FollowFrom& from)
      : data_(std::move(data)),
        log_path_(data_ + "/" + kLogName),
        json_(json),
        from_(from),
        found_(!from.given || from.after == 0),
        skip_(from.given ? from.n : 0) {}
  ~LogFollower() {
    for (int fd : {fd_, notify_, dir_})
      if (fd >= 0) close(fd);
  }
  LogFollower(const LogFollower&) = delete;
  LogFollower& operator=(const LogFollower&) = delete;

  int run() {
    dir_ = open(data_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_ < 0) {
      say("cannot open the data directory " + data_ + ": " + strerror(errno));
      return kFollowFailed;
    }
    // Told of every write to a file in the directory and of files made and moved in it;
    // without it, a look every 200 ms.
    notify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (notify_ >= 0 && inotify_add_watch(notify_, data_.c_str(),
                                          IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE) < 0) {
      close(notify_);
      notify_ = -1;
    }
    if (!from_.given) {
      if (open_file(kLogName, log_path_) < 0) return kFollowFailed;
      place_at_end();
    } else {
      ReplayPoint end = log_identity();
      bool ignored = false;
      std::vector<RotatedFile> rotated =
          rotated_files(dir_, log_path_, end, from_.after - 1, 0, ReplayPoint{}, &ignored);
      int opened = rotated.empty() ? open_file(kLogName, log_path_) : open_file(rotated[0].name, rotated[0].path);
      if (opened < 0) return kFollowFailed;
    }
    for (;;) {
      if (fd_ < 0 && open_file(kLogName, log_path_) < 0) return kFollowFailed;
      if (int rc = read_on(); rc != 0) return rc;
      if (!flushed()) return kFollowFailed;
      if (fd_ >= 0 && moved_on()) {
        // The log is another file now: what was written to this one before is all there is
        // (the service writes to one file at a time); then on to the next.
        if (int rc = read_on(); rc != 0) return rc;
        if (!flushed()) return kFollowFailed;
        if (next_file() < 0) return kFollowFailed;
        continue;
      }
      if (!found_) {
        say("--since " + std::to_string(from_.after) + ": there is no such change yet; the log's last is " +
            std::to_string(last_));
        return kFollowFailed;
      }
      wait_for_more();
    }
  }

 private:
  // The log's device and inode, or none when it is not there.
  ReplayPoint log_identity() const {
    struct stat st;
    if (fstatat(dir_, kLogName, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return {};
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), st.st_size};
  }
  // Whether the log is another file than the one read: while there is none (moved away,
  // not reopened yet), the service still writes to the one it had.
  bool moved_on() const {
    ReplayPoint p = log_identity();
    return p.ino != 0 && (p.dev != dev_ || p.ino != ino_);
  }

  // Goes on in file name of the directory: 1 when it is open, 0 when it is not there (yet),
  // -1 when it cannot be read.
  int open_file(const std::string& name, const std::string& path) {
    int fd = openat(dir_, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat st;
    if (fd < 0 && errno == ENOENT) return 0;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      say("cannot read " + path + ": " + (fd < 0 || errno != 0 ? strerror(errno) : "not a regular file"));
      if (fd >= 0) close(fd);
      return -1;
    }
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
    path_ = path;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    pos_ = 0;
    return 1;
  }

  // After the file read to its end: the rotated file that holds the next changes, else
  // the log.
  int next_file() {
    ReplayPoint end = log_identity();
    bool ignored = false;
    for (const RotatedFile& r : rotated_files(dir_, log_path_, end, last_, 0, ReplayPoint{}, &ignored))
      if (r.first > last_ && !(r.dev == dev_ && r.ino == ino_)) return open_file(r.name, r.path);
    if (end.ino == 0) {
      // Moved away, and no log in its place yet: the next start or reopen makes one.
      if (fd_ >= 0) close(fd_);
      fd_ = -1;
      dev_ = ino_ = 0;
      return 0;
    }
    return open_file(kLogName, log_path_);
  }

  // Where the stream stands at the end of the log: its last change and the entries since.
  void place_at_end() {
    last_ = n_ = 0;
    if (fd_ >= 0) {
      struct stat st;
      pos_ = fstat(fd_, &st) == 0 ? st.st_size : 0;
      last_ = seq_before(fd_, path_, pos_, &n_);
    }
    if (last_ != 0) return;
    // No change in the log yet: the last one is in the newest rotated file.
    bool ignored = false;
    std::vector<RotatedFile> rotated = rotated_files(dir_, log_path_, log_identity(), 0, 0, ReplayPoint{}, &ignored);
    if (rotated.empty()) return;
    int fd = openat(dir_, rotated.back().name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat st;
    if (fd < 0) return;
    int64_t others = 0;
    if (fstat(fd, &st) == 0) last_ = seq_before(fd, rotated.back().path, st.st_size, &others);
    n_ += others;
    close(fd);
  }

  // Reads the file from where it was left to its end.
  int read_on() {
    if (fd_ < 0) return 0;
    struct stat st;
    if (fstat(fd_, &st) != 0) {
      say("cannot read " + path_ + ": " + strerror(errno));
      return kFollowFailed;
    }
    if (st.st_size < pos_) {
      say(path_ + " was cut shorter while it was read (copytruncate?): reading it again from its start");
      pos_ = 0;
    }
    if (pos_ == 0 && !found_ && first_seq(fd_, path_, 0, st.st_size) == from_.after + 1) {
      // The file that held change N is gone (compressed or deleted), and this one goes on
      // from the next: nothing after N is missing but what followed it in that file.
      found_ = true;
      last_ = from_.after;
      n_ = 0;
      if (skip_ > 0)
        say("change " + std::to_string(from_.after) + " is in a file no longer beside the log (compressed or " +
            "deleted): the entries after it are shown from the start of " + path_);
      skip_ = 0;
    }
    if (pos_ == 0 && found_) {
      // A file begun: what it shows first must follow what was shown last, or the entries
      // before its first change would be shown in a place they do not have.
      int64_t first = first_seq(fd_, path_, 0, st.st_size);
      if (first != 0 && first != last_ + 1) return gone(last_, first);
    }
    LogReader reader(fd_, path_, pos_, st.st_size);
    std::string line, err;
    int64_t at = 0;
    int r;
    while ((r = reader.next(&line, &at, &err)) == 1)
      if (int rc = take(line); rc != 0) return rc;
    if (r < 0) {
      say(err);
      return kFollowFailed;
    }
    pos_ = reader.pos();
    return 0;
  }

  // One entry of the log: shown once the place the follow begins at is passed; a change
  // whose number does not follow the last one's means that changes are gone.
  int take(const std::string& line) {
    if (!entry::is_entry(line)) return 0;
    Change c;
    if (entry::parse_change(line, &c) == 1 && c.seq > 0) {
      if (!found_) {
        if (c.seq > from_.after) return gone(from_.after, c.seq);
        last_ = c.seq;
        found_ = c.seq == from_.after;
        return 0;
      }
      if (c.seq != last_ + 1) return gone(last_, c.seq);
      last_ = c.seq;
      n_ = skip_ = 0;
      show(line, c.seq);
      return 0;
    }
    if (!found_) return 0;
    if (++n_ <= skip_) return 0;
    show(line, 0);
    return 0;
  }

  void show(const std::string& line, int64_t seq) {
    if (!json_) {
      put_line(line);
      return;
    }
    std::string j = json_entry(line, "seq", seq, last_, n_);
    if (!j.empty()) put_line(j);
  }

  int gone(int64_t last, int64_t seq) {
    (void)flushed();
    if (seq <= last)
      say("the log's numbering begins again at change " + std::to_string(seq) + " after change " +
          std::to_string(last) + " in " + path_ + " (the log of another store?): the follow stops here");
    else if (seq == last + 2)
      say("change " + std::to_string(last + 1) +
          " is not in the log nor in a plain rotated file beside it (deleted, or compressed): the follow stops here");
    else
      say("changes " + std::to_string(last + 1) + " to " + std::to_string(seq - 1) +
          " are not in the log nor in a plain rotated file beside it (deleted, or compressed): the follow stops "
          "here");
    return kFollowGone;
  }

  void wait_for_more() {
    if (notify_ < 0) {
      poll(nullptr, 0, 200);
      return;
    }
    // A second at most: what inotify does not tell (a directory replaced) is found anyway.
    pollfd p{notify_, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) return;
    alignas(inotify_event) char buf[4096];
    while (read(notify_, buf, sizeof buf) > 0) {
    }
  }

  const std::string data_, log_path_;
  const bool json_;
  const FollowFrom from_;
  int dir_ = -1, notify_ = -1;
  int fd_ = -1;  // the file read now; -1 while there is none
  std::string path_;
  uint64_t dev_ = 0, ino_ = 0;
  int64_t pos_ = 0;
  int64_t last_ = 0;  // the last change read
  int64_t n_ = 0;     // the entries read since it that are not changes
  bool found_;        // the place the follow begins at is passed
  int64_t skip_;      // of the entries after last_, those not to show (--since N.K)
};

}  // namespace

bool parse_since(std::string_view text, FollowFrom* out) {
  size_t dot = text.find('.');
  *out = FollowFrom{};
  out->given = true;
  if (!whole_number(text.substr(0, dot), &out->after)) return false;
  if (dot == std::string_view::npos) return true;
  out->has_n = true;
  return whole_number(text.substr(dot + 1), &out->n);
}

int follow_log(const std::string& data, bool json, const FollowFrom& from) {
  static char buffer[1 << 16];
  setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  LogFollower follower(data, json, from);
  return follower.run();
}

int follow_cluster(const EngineSettings& settings, bool json, const FollowFrom& from) {
  static char buffer[1 << 16];
  setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  at_rest::FollowEnd end = at_rest::follow_cluster(
      settings, from.given ? std::optional<int64_t>(from.after) : std::nullopt,
      [json](const std::string& line, int64_t rev) { put_line(json ? json_entry(line, "rev", rev, 0, 0) : line); },
      flushed, say);
  return end == at_rest::FollowEnd::kCompacted ? kFollowGone : kFollowFailed;
}

}  // namespace veq
