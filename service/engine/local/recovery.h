// Bringing the store up to date from the log at start, after a crash or a stop.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "engine/local/store.h"
#include "log/log.h"

namespace veq {

struct Recovered {
  size_t changes = 0;              // entries replayed into the store
  std::vector<std::string> files;  // rotated files (beside the log) that some came from
  std::string notes;               // error entries to log: what was found amiss
  int64_t skip_to = 0;             // numbering goes on after this one (the store's log file was lost)
};

// Replays into store the change entries of the log that it does not hold yet, in their
// order and in transactions of a bounded size, each recording how far it reached.
//
// An entry carries its change's number: one the store already holds is skipped, so a log
// read twice (restored, rewritten, moved without SIGHUP) changes nothing. The log is read
// from the store's replay point when the point names this file, lies within it and follows
// the last change the store holds; else from its beginning. A fresh store (whose first
// replay has not finished) takes every file from its first change. When the log does not begin with the next change the
// store lacks, the plain rotated files beside it (veq.log.1, veq.log-DATE, ...; not compressed ones) are read first, in
// the order of the changes they hold. A gap in the numbers (changes rotated away, or cut out) and an entry of a change
// that cannot be read are reported in *out's notes; so is a log shorter than the point (cut while in use). Entries of
// format 1, without numbers, are numbered as they are replayed. The changes of a group marked as one (upto=N) are taken
// whole or not at all: a group whose last change is not in the log (its write cut short by a crash) is not, and
// numbering goes on past it.
bool recover(const Log& log, Store& store, const std::string& stamp, Recovered* out, std::string* err);

// What recover() reads, for a reader that only looks (the status of a stopped service):
// from the log open as fd (named path, ending at end; fd -1 and end all 0 for a log that
// is missing, which the start would make empty) and the rotated files beside it in dir
// (the directory's descriptor; AT_FDCWD: the one path names),
// every change that a store holding changes up to held, brought up to point, lacks, in
// order (none logged by the service of another store than store, when that is not 0). take gets each with how far into
// the log it has been read (-1 while a rotated file is read; kInGroup for a change whose group goes on after it, so
// that no transaction ends inside a group); false from take stops, with *err. What is amiss goes to out's notes.
inline constexpr int64_t kInGroup = -2;
bool read_missing(int fd, int dir, const std::string& path, const ReplayPoint& end, const ReplayPoint& point,
                  int64_t held, uint64_t store, bool store_is_new, const std::string& stamp, Recovered* out,
                  const std::function<bool(Change&&, int64_t)>& take, std::string* err);

}  // namespace veq
