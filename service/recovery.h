// Bringing the store up to date from the log at start, after a crash or a stop.
#pragma once

#include <string>

#include "log.h"
#include "store.h"

namespace veq {

struct Recovered {
  size_t changes = 0;  // entries replayed into the store
  std::string notes;   // error entries to log: what was found amiss
};

// Replays into store the change entries of the log after the store's replay point, in
// transactions of a bounded size, each recording how far it reached. A log that is not the
// file the point names (moved or replaced without SIGHUP), or that is shorter than the
// point (cut by a copying rotation), is replayed from its beginning and reported; so is an
// entry of a change that cannot be read, which is not carried out. stamp dates the notes.
bool recover(const Log& log, Store& store, const std::string& stamp, Recovered* out,
             std::string* err);

}  // namespace veq
