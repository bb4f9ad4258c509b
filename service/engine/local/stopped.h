// The state that the next start of a local service on a data directory will have, read
// while none runs: the store with the log's tail after its replay point laid over it, read
// only, changing nothing on disk.
#pragma once

#include <memory>
#include <string>

#include "engine/engine.h"

namespace veq {

// The listing of that state, filtered; *from_log says whether the log holds changes that
// the store does not yet. Null when the store or the log cannot be read (*err).
std::unique_ptr<StatusSource> stopped_state(const std::string& data, const StatusFilter& filter, bool* from_log,
                                            std::string* err);

}  // namespace veq
