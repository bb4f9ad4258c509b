// The numbers of the changes a log file holds, and the files rotated beside the log: for the
// replay at start, the status of a stopped service and the follow of the log.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "log/log.h"

namespace veq {

// The number of the first change entry from byte from up to byte end (0 when there is
// none, or it is of format 1, which has none).
int64_t first_seq(int fd, const std::string& path, int64_t from, int64_t end);

// The number of the last change entry that ends at byte at; 0 when there is none before it
// (or it is of format 1). Read backwards in stretches that double, so that a long run of
// other entries (notes) before the point still finds the change ahead of them. *others,
// when not null, gets how many entries that are not changes follow it up to at.
int64_t seq_before(int fd, const std::string& path, int64_t at, int64_t* others = nullptr);

struct RotatedFile {
  std::string name, path;  // in the log's directory; and for messages
  int64_t first;           // its first change
  uint64_t dev, ino;
  bool operator<(const RotatedFile& o) const { return first < o.first; }
};

// The plain rotated files beside the log at log_path in dir (veq.log.1, veq.log-DATE, ...;
// not compressed ones), and the second name of the file in use when it is not the log's,
// that hold changes numbered after held and before before (0: any), in the order of their
// first change; the file end names (the log itself, by another name) is not one of them.
// *found tells whether one of them is the file point names.
std::vector<RotatedFile> rotated_files(int dir, const std::string& log_path, const ReplayPoint& end, int64_t held,
                                       int64_t before, const ReplayPoint& point, bool* found);

}  // namespace veq
