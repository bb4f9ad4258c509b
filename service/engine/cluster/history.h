// The cluster's changes as they are made, read from etcd's watch with no host running: each
// revision's changes as the log entries a host writes of them, marked with the revision.
// What veqd --follow --cluster prints; it never reaches a host.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "engine/cluster/etcd.h"

namespace veq {

enum class HistoryEnd {
  kFailed,     // the cluster could not be reached, after is beyond its last revision, or told() said stop
  kCompacted,  // the revisions it must go through are compacted away
};

// Tells show each change under prefix made after revision after (none: from now on), in
// order: the entry's line (without its line end) and its revision; then told() once for
// each message of the watch, false to stop. say tells the user what happens on the way
// (members that stop answering, why it ends). Runs until it ends so.
HistoryEnd follow_history(const EtcdOptions& options, const std::string& prefix, std::optional<int64_t> after,
                          const std::function<void(const std::string& line, int64_t rev)>& show,
                          const std::function<bool()>& told, const std::function<void(const std::string&)>& say);

}  // namespace veq
