// An engine's listing for a status that the access rules scope: only the events and tasks
// the asker may see, whichever engine made it (the lines are the engines' own, named in
// base/status_lines.h).
#pragma once

#include <memory>

#include "base/access_rules.h"
#include "engine/engine.h"

namespace veq {

// Lists what source does, less each event line whose event scope does not show, each task
// scope does not show with all its lines, and each line of a task's event (pending,
// delivered, retry, consumed) scope does not show; every other line stays.
std::unique_ptr<StatusSource> scoped_listing(std::unique_ptr<StatusSource> source, std::shared_ptr<const Scope> scope);

}  // namespace veq
