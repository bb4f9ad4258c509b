// Bringing the store up to date from the log at start, after a crash or a stop.
#pragma once

#include <functional>
#include <string>

#include "engine/local/store.h"
#include "log/log.h"

namespace veq {

struct Recovered {
  size_t changes = 0;  // entries replayed into the store
  std::string notes;   // error entries to log: what was found amiss
};

// Replays into store the change entries of the log that it does not hold yet, in their
// order and in transactions of a bounded size, each recording how far it reached.
//
// An entry carries its change's number: one the store already holds is skipped, so a log
// read twice (restored, rewritten, moved without SIGHUP) changes nothing. The log is read
// from the store's replay point when the point names this file and lies within it, else
// from its beginning; a store that was just made takes the whole log. A gap in the numbers
// (changes rotated away, or cut out) and an entry of a change that cannot be read are
// reported in *out's notes; a log shorter than the point (cut while in use) is reported
// too. Entries of format 1, without numbers, are numbered as they are replayed.
bool recover(const Log& log, Store& store, bool store_is_new, const std::string& stamp,
             Recovered* out, std::string* err);

// The two steps of recover(), for a reader that only looks (the status of a stopped
// service). Where to read the log (named path, ending at end) from, given the store's
// replay point; what is amiss goes to notes.
int64_t replay_from(const ReplayPoint& point, const ReplayPoint& end, bool store_is_new,
                    const std::string& path, const std::string& stamp, std::string* notes);
// Reads the change entries that a store holding changes up to held lacks, in order, and
// gives each to take (false from take stops, with *err).
bool read_changes(LogReader& reader, int64_t held, const std::string& path, const std::string& stamp,
                  std::string* notes, const std::function<bool(Change&&)>& take, std::string* err);

}  // namespace veq
