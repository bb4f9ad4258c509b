#include "engine/local/recovery.h"

#include <vector>

namespace veq {

namespace {

constexpr size_t kChangesPerTransaction = 50000;

}  // namespace

int64_t replay_from(const ReplayPoint& point, const ReplayPoint& end, bool store_is_new,
                    const std::string& path, const std::string& stamp, std::string* notes) {
  if (store_is_new) return 0;
  // A database from before the replay point was kept: its tables hold the whole log.
  if (point.ino == 0) return end.offset;
  // Moved or replaced without SIGHUP, restored from a copy, rewritten: read it whole; what
  // the store holds is skipped by its number.
  if (point.dev != end.dev || point.ino != end.ino) return 0;
  if (point.offset > end.offset) {
    entry::error(*notes, stamp,
                 path + " is shorter (" + std::to_string(end.offset) +
                     " bytes) than the point the database was brought up to (" +
                     std::to_string(point.offset) + " bytes): it was cut while the service ran "
                     "(copytruncate?); changes logged before the cut and after that point, if any, "
                     "are only in the copy, and were not replayed");
    return 0;
  }
  return point.offset;
}

bool read_changes(LogReader& reader, int64_t held, const std::string& path, const std::string& stamp,
                  std::string* notes, const std::function<bool(Change&&)>& take, std::string* err) {
  int64_t last = held;  // the number of the last change taken
  std::string line;
  int64_t line_at = 0;
  int got;
  while ((got = reader.next(&line, &line_at, err)) > 0) {
    Change c;
    int kind = entry::parse_change(line, &c);
    if (kind < 0) {
      entry::error(*notes, stamp,
                   "the entry at byte " + std::to_string(line_at) + " of " + path +
                       " cannot be read: it was not carried out");
      continue;
    }
    if (kind == 0) continue;
    if (c.seq == 0) {
      c.seq = last + 1;  // format 1: numbered in the order of the log
    } else if (c.seq <= held) {
      continue;  // the store holds it
    } else if (c.seq <= last) {
      entry::error(*notes, stamp,
                   "the entry at byte " + std::to_string(line_at) + " of " + path +
                       " repeats change " + std::to_string(c.seq) + ": it was not carried out again");
      continue;
    } else if (c.seq > last + 1) {
      entry::error(*notes, stamp,
                   "changes " + std::to_string(last + 1) +
                       (c.seq - 1 > last + 1 ? " to " + std::to_string(c.seq - 1) : std::string()) +
                       " are not in " + path + " (rotated away, or cut out): they are not in effect");
    }
    last = c.seq;
    if (!take(std::move(c))) return false;
  }
  return got == 0;
}

bool recover(const Log& log, Store& store, bool store_is_new, const std::string& stamp,
             Recovered* out, std::string* err) {
  ReplayPoint point, end;
  bool unlinked = false;
  if (!store.replay_point(&point, err) || !log.end(&end, &unlinked, err)) return false;
  int64_t from = replay_from(point, end, store_is_new, log.path(), stamp, &out->notes);
  std::vector<Change> changes;
  ReplayPoint at = end;
  LogReader reader(log.fd(), log.path(), from, end.offset);
  auto flush = [&] {
    at.offset = reader.pos();
    if (!store.apply(changes, at, err)) return false;
    out->changes += changes.size();
    changes.clear();
    return true;
  };
  if (!read_changes(reader, store.last_seq(), log.path(), stamp, &out->notes,
                    [&](Change&& c) {
                      changes.push_back(std::move(c));
                      return changes.size() < kChangesPerTransaction || flush();
                    },
                    err))
    return false;
  // Even with nothing to replay, the point now names this file and its end.
  return flush();
}

}  // namespace veq
