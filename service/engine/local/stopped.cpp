/*
 * Works out the state a start would reach without performing one. The store is opened read-only,
 * the changes it lacks are gathered from the log and its rotated files into a delta in memory, and
 * both are handed to LocalStatus, which owns them from then on. A missing store or log counts as
 * empty; other failures end in null with *err.
 */
#include "engine/local/stopped.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/local/recovery.h"
#include "engine/local/status_source.h"
#include "engine/local/store.h"

namespace veq {

std::unique_ptr<StatusSource> stopped_state(const std::string& data, const StatusFilter& filter, bool* from_log,
                                            std::string* err) {
  const std::string db = data + "/veq.db", log_path = data + "/veq.log";
  auto fail = [&](const std::string& message) -> std::unique_ptr<StatusSource> {
    *err = message;
    return nullptr;
  };
  struct stat st;
  if (stat(data.c_str(), &st) != 0 && errno != ENOENT) return fail("cannot examine " + data + ": " + strerror(errno));
  auto store = std::make_unique<Store>();
  bool missing = false;
  bool have_store = store->open_readonly(db, &missing, err);
  if (!have_store && !missing) return nullptr;

  Delta tail;
  // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular file check below then
  // refuses; O_NOFOLLOW makes a symbolic link an error.
  int fd = ::open(log_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0 && errno != ENOENT) return fail("cannot open " + log_path + ": " + strerror(errno));
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) close(fd);
    }
  } log{fd};
  {
    // Without a log the start makes an empty one, and still reads the rotated files beside it.
    ReplayPoint point, end;
    if (log.fd >= 0) {
      struct stat ls;
      if (fstat(log.fd, &ls) != 0) return fail("cannot examine " + log_path + ": " + strerror(errno));
      if (!S_ISREG(ls.st_mode)) return fail(log_path + " is not a regular file");
      end = {static_cast<uint64_t>(ls.st_dev), static_cast<uint64_t>(ls.st_ino), ls.st_size};
    }
    if (have_store && !store->replay_point(&point, err)) return nullptr;
    Recovered seen;
    // With no store, the held number and id are 0 and the store counts as new, so changes are
    // wanted from the first one on.
    if (!read_missing(
            log.fd, AT_FDCWD, log_path, end, point, have_store ? store->last_seq() : 0, have_store ? store->id() : 0,
            !have_store || store->fresh(), "", &seen,
            [&](Change&& c, int64_t) {
              tail.apply(c);
              return true;
            },
            err))
      return nullptr;
  }
  *from_log = !tail.empty();
  if (!have_store) {
    // No store yet: whatever there is, is in the log, laid over an empty store in memory.
    store = std::make_unique<Store>();
    // Opening it in memory creates the full schema, so LocalStatus runs its usual queries and
    // finds no rows.
    if (!store->open(":memory:", false, Store::Check::kStructure, err)) return nullptr;
  }
  return LocalStatus::open(std::move(store), std::move(tail), filter, err);
}

}  // namespace veq
