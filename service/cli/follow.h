// veqd --follow: every entry of a service's log as it is written, read from the log files
// themselves (rotated ones too); or, for a cluster, every change as etcd's watch tells it.
// Either way the reader never reaches the service: a reader that stops reading holds up no
// one but itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/factory.h"

namespace veq {

// Where a follow begins. Without --since: at the end, with what is written from now on.
// With --since N: after change N; with N.K, also after the K entries that followed it and
// are not changes (notes, starts, stops...), which have no number of their own.
struct FollowFrom {
  bool given = false;
  int64_t after = 0;
  int64_t n = 0;
  bool has_n = false;  // written N.K
};

// Reads "N" or "N.K" (whole numbers); false for anything else.
bool parse_since(std::string_view text, FollowFrom* out);

// The exit statuses of a follow, which otherwise runs until it is interrupted.
inline constexpr int kFollowFailed = 1;  // cannot read the log or reach the cluster; --since beyond the end
inline constexpr int kFollowGone = 3;    // the history it must go through is gone

// Follows the log in the data directory data.
int follow_log(const std::string& data, bool json, const FollowFrom& from);

// Follows the changes of the cluster that settings name.
int follow_cluster(const EngineSettings& settings, bool json, const FollowFrom& from);

}  // namespace veq
