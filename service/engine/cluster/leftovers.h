// What a host's last run left in the cluster: the request keys of what it committed, or made
// void, and had not yet deleted. A host killed after a commit and before its log entry was
// written finds them at its next start; the changes its log lacks, or holds with
// rev=unknown, are then logged, and the keys deleted once that is written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/cluster/state.h"

namespace veq {

struct Leftover {
  std::string key, value;  // a request key of this host, and what it says
  int64_t rev = 0;         // the revision that wrote it
};

// A hand found at start for a waiter of this host's last run.
struct HandLeft {
  std::string task, event;
  int64_t rev = 0;    // the hand's
  bool hold = false;  // for a waiter that holds
};
// Whether the log (as for account_for) holds each hand's consume (or a holder's hold): its
// waiter was answered on it, and the hand is to be confirmed (let go); one it lacks was
// never answered.
bool hands_answered(const std::vector<HandLeft>& hands, int log_fd, const std::string& log_path,
                    std::vector<bool>* answered, std::string* err);

// Reads the host's log (open as log_fd, named log_path in messages) and appends to *entries,
// stamped stamp, what it lacks of found: a missing consume as its change entry, preceded by a
// cluster entry saying so; a consume or changes logged with rev=unknown, or changes missing,
// as a cluster entry with their revision, naming each group and each change; and missing
// changes as their entries, as far as state (the cluster's keys, read at start) still holds
// the keys their revision wrote. False when the log cannot be read (*err).
bool account_for(const std::vector<Leftover>& found, const Keys& keys, const std::vector<Seen::Kv>& state, int log_fd,
                 const std::string& log_path, const std::string& stamp, std::string* entries, std::string* err);

}  // namespace veq
