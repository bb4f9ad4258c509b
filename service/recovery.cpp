/*
 * Brings the store up to date with the log by replaying the changes logged after the point the
 * store last recorded. That point is compared with the log's present end to choose where to start;
 * the log is then read in chunks, joined into lines and applied in batches. Each batch is handed
 * over with the offset it reaches, so a later run goes on from there. Unreadable entries and a
 * point that does not fit the file are noted in out->notes and passed over, while a failed read or
 * apply ends the run.
 */
#include "recovery.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <vector>

namespace veq {

namespace {

// Tested after each line, which adds at most one change, so a batch never exceeds this.
constexpr size_t kChangesPerTransaction = 50000;
constexpr size_t kLongestEntry = 4096;  // well above any the service writes

}  // namespace

bool recover(const Log& log, Store& store, const std::string& stamp, Recovered* out,
             std::string* err) {
  ReplayPoint point, end;
  bool unlinked = false;
  if (!store.replay_point(&point, err) || !log.end(&end, &unlinked, err)) return false;
  int64_t from = point.offset;
  if (point.ino == 0) {
    // A database from before the replay point was kept: its tables hold the whole log.
    from = end.offset;
  } else if (point.dev != end.dev || point.ino != end.ino) {
    entry::error(out->notes, stamp,
                 log.path() + " is not the file the database was last brought up to date from"
                 " (it was moved or replaced without SIGHUP); changes logged in that file after byte " +
                 std::to_string(point.offset) + ", if any, were not replayed");
    from = 0;
  } else if (point.offset > end.offset) {
    entry::error(out->notes, stamp,
                 log.path() + " is shorter (" + std::to_string(end.offset) +
                 " bytes) than the point the database was brought up to (" +
                 std::to_string(point.offset) + " bytes): it was cut while the service ran "
                 "(copytruncate?); changes logged before the cut and after that point, if any, "
                 "are only in the copy, and were not replayed");
    from = 0;
  }

  std::vector<Change> changes;
  // Keeps the device and inode of the present log; flush changes only the offset.
  ReplayPoint at = end;
  // upto must be the start of a line, or the next run would begin inside an entry and skip the
  // rest of it.
  auto flush = [&](int64_t upto) {
    at.offset = upto;
    if (!store.apply(changes, at, err)) return false;
    out->changes += changes.size();
    changes.clear();
    return true;
  };
  std::string buf, line;
  char chunk[65536];
  int64_t pos = from, line_start = from;
  // A point inside a line (it should not be) starts at the next whole one.
  bool skipping = false;
  if (from > 0) {
    char before;
    if (pread(log.fd(), &before, 1, from - 1) != 1) return *err = "cannot read " + log.path(), false;
    skipping = before != '\n';
  }
  while (pos < end.offset) {
    ssize_t n = pread(log.fd(), chunk, sizeof chunk, pos);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *err = "cannot read " + log.path() + ": " + (n < 0 ? strerror(errno) : "cut short");
      return false;
    }
    for (ssize_t i = 0; i < n; ++i) {
      if (chunk[i] != '\n') {
        // An overlong line stops growing at 4097 bytes, so a stretch without newlines cannot fill
        // memory.
        if (!skipping && line.size() <= kLongestEntry) line += chunk[i];
        continue;
      }
      // The byte after the newline: with pos 100 and the newline at i = 2, the next line starts at
      // 103.
      int64_t next = pos + i + 1;
      if (!skipping) {
        Change c;
        int got = entry::parse_change(line, &c);
        if (got > 0) {
          changes.push_back(std::move(c));
        } else if (got < 0) {
          entry::error(out->notes, stamp,
                       "the entry at byte " + std::to_string(line_start) + " of " + log.path() +
                           " cannot be read: it was not carried out");
        }
      }
      skipping = false;
      line.clear();
      line_start = next;
      if (changes.size() >= kChangesPerTransaction && !flush(next)) return false;
    }
    pos += n;
  }
  // Even with nothing to replay, the point now names this file and its end.
  return flush(line_start);
}

}  // namespace veq
