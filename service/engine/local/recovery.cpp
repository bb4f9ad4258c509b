#include "engine/local/recovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "base/files.h"
#include "engine/local/folder.h"
#include "log/rotated.h"

namespace veq {

namespace {

constexpr size_t kChangesPerTransaction = 50000;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

int64_t replay_from(const ReplayPoint& point, const ReplayPoint& end, bool store_is_new, const std::string& path,
                    const std::string& stamp, std::string* notes) {
  if (store_is_new) return 0;
  // A database from before the replay point was kept: its tables hold the whole log.
  if (point.ino == 0) return end.offset;
  // Moved or replaced without SIGHUP, restored from a copy, rewritten: read it whole; what
  // the store holds is skipped by its number.
  if (point.dev != end.dev || point.ino != end.ino) return 0;
  if (point.offset > end.offset) {
    entry::error(*notes, stamp,
                 path + " is shorter (" + std::to_string(end.offset) +
                     " bytes) than the point the database was brought up to (" + std::to_string(point.offset) +
                     " bytes): it was cut while the service ran "
                     "(copytruncate?); changes logged before the cut and after that point, if any, "
                     "are only in the copy, and were not replayed");
    return 0;
  }
  return point.offset;
}

// Takes each change after *last that reader finds (whole: a change of a group marked as one
// is taken with the rest of it, once its last is read; the last of them says so); *saw_held
// is set when it finds the one numbered *last was when it began. With store (not 0), the
// changes after a start entry that names another store are another service's, and are not
// taken. *past: numbering must go on past a group found cut short.
bool read_changes(LogReader& reader, int64_t* last, const std::string& path, const std::string& stamp, uint64_t store,
                  std::string* notes, bool* saw_held, int64_t* past,
                  const std::function<bool(Change&&, bool last_of_group)>& take, std::string* err) {
  const int64_t held = *last;
  // The changes of the group being read, until its last; where it began.
  std::vector<Change> group;
  int64_t group_upto = 0, group_at = 0;
  auto cut_group = [&](const char* where) {
    entry::error(*notes, stamp,
                 "changes " + std::to_string(group.front().seq) + " to " + std::to_string(group.back().seq) +
                     " from byte " + std::to_string(group_at) + " of " + path + " are of a group whose write was cut " +
                     "short (its change " + std::to_string(group_upto) + " is not " + where +
                     "): none of them is in effect");
    *past = std::max(*past, group_upto);
    *last = std::max(*last, group_upto);
    group.clear();
    group_upto = 0;
  };
  std::string line, data;
  int64_t line_at = 0;
  // A run of lines that are not entries (NUL bytes, another program's text), said once.
  int64_t odd_from = -1, odd_to = 0, odd_lines = 0;
  auto say_odd = [&] {
    if (odd_from < 0) return;
    entry::error(*notes, stamp,
                 "bytes " + std::to_string(odd_from) + " to " + std::to_string(odd_to) + " of " + path + " (" +
                     std::to_string(odd_lines) + (odd_lines == 1 ? " line" : " lines") +
                     ") are not log entries (NUL bytes, or another program's text): they were skipped");
    odd_from = -1;
    odd_lines = 0;
  };
  // After a start entry that names another store: what it would take is said once, then
  // not taken (what this store holds already is no matter).
  bool foreign = false;
  std::string foreign_note;
  int got;
  while ((got = reader.next(&line, &line_at, err)) > 0) {
    if (!entry::is_entry(line)) {
      if (odd_from < 0) odd_from = line_at;
      odd_to = line_at + static_cast<int64_t>(line.size()) + 1;
      ++odd_lines;
      continue;
    }
    say_odd();
    uint64_t named = 0;
    if (store != 0 && entry::is_start(line, &named, &data)) {
      foreign = named != 0 && named != store;
      if (foreign)
        foreign_note = "the start entry at byte " + std::to_string(line_at) + " of " + path +
                       " is of a service that kept another database (store " + std::to_string(named) + ", data \"" +
                       data + "\"): the changes logged after it were not carried out here";
      continue;
    }
    Change c;
    int64_t upto = 0;
    int kind = entry::parse_change(line, &c, &upto);
    if (kind > 0 && upto != 0 && upto < c.seq) kind = -1;
    if (kind < 0) {
      entry::error(
          *notes, stamp,
          "the entry at byte " + std::to_string(line_at) + " of " + path + " cannot be read: it was not carried out");
      continue;
    }
    if (kind == 0) continue;
    if (foreign) {
      if (c.seq > *last && !foreign_note.empty()) entry::error(*notes, stamp, foreign_note);
      if (c.seq > *last) foreign_note.clear();
      continue;
    }
    if (c.seq == 0) {
      c.seq = *last + 1;  // format 1: numbered in the order of the log
    } else if (c.seq <= held) {
      *saw_held = *saw_held || c.seq == held;
      continue;  // the store holds it, or it was taken from another file
    } else if (c.seq <= *last) {
      entry::error(*notes, stamp,
                   "the entry at byte " + std::to_string(line_at) + " of " + path + " repeats change " +
                       std::to_string(c.seq) + ": it was not carried out again");
      continue;
    } else if (c.seq > *last + 1) {
      entry::error(*notes, stamp,
                   "changes " + std::to_string(*last + 1) +
                       (c.seq - 1 > *last + 1 ? " to " + std::to_string(c.seq - 1) : std::string()) + " are not in " +
                       path + " before its change " + std::to_string(c.seq) + " at byte " + std::to_string(line_at) +
                       ", nor in a rotated file beside it (rotated away, or cut out): they are not in effect");
    }
    // A change that is not the next of the group being read: that group never ended.
    if (group_upto != 0 && upto != group_upto) cut_group("where the next change is");
    *last = c.seq;
    if (upto == 0) {
      if (!take(std::move(c), true)) return false;
      continue;
    }
    if (group.empty()) group_at = line_at;
    group_upto = upto;
    group.push_back(std::move(c));
    if (group.back().seq != upto) continue;
    for (size_t i = 0; i < group.size(); ++i)
      if (!take(std::move(group[i]), i + 1 == group.size())) return false;
    group.clear();
    group_upto = 0;
  }
  say_odd();
  if (got == 0 && group_upto != 0) cut_group("in the file");
  return got == 0;
}

}  // namespace

bool read_missing(int fd, int dir, const std::string& path, const ReplayPoint& end, const ReplayPoint& point,
                  int64_t held, uint64_t store, bool store_is_new, const std::string& stamp, Recovered* out,
                  const std::function<bool(Change&&, int64_t)>& take, std::string* err) {
  int64_t from = replay_from(point, end, store_is_new, path, stamp, &out->notes);
  // The point must follow the store's last change: after a copying rotation the same file
  // may have grown past it again with other entries.
  if (from > 0 && from < end.offset) {
    int64_t before = seq_before(fd, path, from);
    if (before != 0 && before != held) from = 0;
  }
  int64_t last = held, first_taken = 0;
  bool saw_held = false;
  auto replay = [&](int f, const std::string& p, int64_t start, int64_t stop, bool is_log) {
    LogReader reader(f, p, start, stop);
    return read_changes(
        reader, &last, p, stamp, store_is_new ? 0 : store, &out->notes, &saw_held, &out->skip_to,
        [&](Change&& c, bool last_of_group) {
          if (first_taken == 0) first_taken = c.seq;
          return take(std::move(c), !last_of_group ? kInGroup : is_log ? reader.pos() : -1);
        },
        err);
  };
  // Changes the log should begin with but does not may be in files rotated beside it (a
  // stop between the move and the reopen, say).
  int64_t first = first_seq(fd, path, from, end.offset);
  bool point_found = point.ino == 0 || (point.dev == end.dev && point.ino == end.ino);
  if (first != held + 1 && (first != 0 || point.ino != end.ino || store_is_new)) {
    // The directory the log was opened through, or the one its path names.
    Fd by_path;
    if (dir == AT_FDCWD) {
      by_path.fd = ::open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dir = by_path.fd;
    }
    for (const RotatedFile& r : rotated_files(dir, path, end, held, first, point, &point_found)) {
      Fd f{openat(dir, r.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
      struct stat st;
      if (f.fd < 0 || fstat(f.fd, &st) != 0) continue;
      int64_t before = last;
      if (!replay(f.fd, r.path, 0, st.st_size, false)) return false;
      if (last > before) out->files.push_back(r.path);
    }
  }
  if (!replay(fd, path, from, end.offset, true)) return false;
  // The file the store was brought up to is nowhere to be found (not even as a copy that
  // holds the store's last change), and nothing continues where the store ends: what was
  // logged in it after the point is gone. When nothing was logged after it either, the
  // numbers it used are not known: fewer than kLostNumbers changes can have waited for the
  // fold, so numbering goes on above all of them.
  if (!store_is_new && !point_found && !(held > 0 && saw_held) && first_taken != held + 1) {
    std::string text = "the log file the database was brought up to (device " + std::to_string(point.dev) + ", inode " +
                       std::to_string(point.ino) + ", byte " + std::to_string(point.offset) + ") is neither " + path +
                       " nor a file beside it (moved elsewhere, renamed or "
                       "compressed before a reopen): changes logged in it after change " +
                       std::to_string(held) + ", if any, are lost";
    if (first_taken == 0) {
      out->skip_to = std::max(out->skip_to, held + kLostNumbers);
      text += "; numbering goes on from " + std::to_string(out->skip_to + 1) + " so that none is given twice";
    }
    entry::error(out->notes, stamp, text);
  }
  return true;
}

bool recover(const Log& log, Store& store, const std::string& stamp, Recovered* out, std::string* err) {
  const bool store_is_new = store.fresh();
  ReplayPoint point, end;
  bool unlinked = false;
  if (!store.replay_point(&point, err) || !log.end(&end, &unlinked, err)) return false;
  std::vector<Change> changes;
  ReplayPoint at = point;  // until the log itself is read, the old point stands
  // A fresh store's first replay ends with the last transaction, once every file is read.
  auto flush = [&](int64_t offset, bool done) {
    if (offset >= 0) at = {end.dev, end.ino, offset};
    if (!store.apply(changes, at, err, done)) return false;
    out->changes += changes.size();
    changes.clear();
    return true;
  };
  if (!read_missing(
          log.fd(), log.dir(), log.path(), end, point, store.last_seq(), store.id(), store_is_new, stamp, out,
          [&](Change&& c, int64_t pos) {
            changes.push_back(std::move(c));
            return pos == kInGroup || changes.size() < kChangesPerTransaction || flush(pos, false);
          },
          err))
    return false;
  if (out->skip_to > store.last_seq() && !store.skip_to(out->skip_to, err)) return false;
  // Even with nothing to replay, the point now names this file and its end (a torn last
  // line was cut off when the log was opened).
  return flush(end.offset, true);
}

}  // namespace veq
