// Bringing the store up to date from the log, off the request path.
//
// A group's changes are durable once its entries are in the log; the store (SQLite) is
// brought up to date from them afterwards, on a thread of its own that alone uses the
// store's writing connection: in large transactions, once the service has been idle a
// moment or every few hundred milliseconds under load, and at once when asked (a status,
// a rotation, the stop). The loop never waits for it, but for a rotation and the stop.
#pragma once

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/change.h"
#include "base/mutex.h"
#include "engine/local/store.h"

namespace veq {

// Changes that may wait for the fold at once: past them, changes are refused until folds
// succeed again. It bounds the memory they take, and how many numbers a log file lost
// before its fold can have used (kLostNumbers, with room for one more group).
inline constexpr int64_t kMaxUnfolded = 200000;
inline constexpr int64_t kLostNumbers = 1000000;

struct FolderOptions {
  int idle_ms = 5;                // fold once nothing new has come for this long
  int max_delay_ms = 250;         // and at the latest this long after a change came
  int retry_ms = 1000;            // after a failed fold
  int checkpoint_frames = 16384;  // checkpoint at once when the WAL is this long
  int checkpoint_idle_ms = 200;   // otherwise once folding has been idle this long
};

class Folder {
 public:
  Folder(Store& store, const FolderOptions& options);
  ~Folder();
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // Starts the thread; from then on only it uses the store. The thread takes the signal
  // mask of the caller: block the signals the service reads first. With check_pages (the
  // store's path), a thread of its own checks every page of the store through a reading
  // connection, as a start after an unclean stop must, while the service already serves
  // and folds go on (into the WAL); nothing is checkpointed into the file before the check
  // has found it good. A store found damaged is reported and checkpointed no more (its file
  // stays as it was; the log holds every change).
  bool start(std::string* err, std::string check_pages = {});
  // The page check found the store damaged.
  bool damaged() EXCLUDES(mu_);

  // Hands over a group's changes, whose entries the log holds up to point. Returns the
  // number of groups handed over so far, this one included.
  uint64_t submit(std::vector<Change>&& changes, const ReplayPoint& point) EXCLUDES(mu_);

  // Progress, as the report descriptor tells of it: groups folded so far, the number of the
  // last change folded, and folds failed so far.
  struct Progress {
    uint64_t groups = 0;
    int64_t seq = 0;
    uint64_t failures = 0;
  };
  Progress progress() EXCLUDES(mu_);

  // Folds what has been handed over as soon as it can, without waiting for it; the report
  // descriptor tells when it is done (or failed).
  void hurry() EXCLUDES(mu_);

  // Waits until everything handed over is in the store. False, with *err, when a fold
  // fails (it is tried again later; nothing handed over is dropped).
  bool sync(std::string* err) EXCLUDES(mu_);

  // The log file the changes come from (the folder keeps a copy of the descriptor, and of
  // the files it replaces until their next sync). Before each checkpoint, which makes the
  // store durable, the log is made durable too: the store never holds on disk a change that
  // the log's disk copy lacks. The syncs are the thread's, with no lock held: a slow disk
  // holds up no caller. Once syncing the log has failed, nothing more is checkpointed.
  void watch_log(int fd) EXCLUDES(mu_);

  // Folds what is left, checkpoints (unless the log could not be synced), and ends the
  // thread. False, with *err, when something was left out.
  bool stop(std::string* err) EXCLUDES(mu_);

  // Readable (an eventfd) after a fold and when the thread has trouble to report;
  // take_reports() takes the trouble and clears it.
  int report_fd() const { return report_fd_; }
  std::vector<std::string> take_reports() EXCLUDES(mu_);

 private:
  struct Batch {
    std::vector<Change> changes;
    ReplayPoint point;
    uint64_t groups;  // how many handed-over groups it holds
  };
  void run() EXCLUDES(mu_);
  bool fold_now(long long now) const REQUIRES(mu_);
  // Each lets go of the lock while it uses the store.
  void fold() REQUIRES(mu_);
  void checkpoint() REQUIRES(mu_);
  void check_pages(std::string path) EXCLUDES(mu_);
  // Puts the log's files on the disk, with the lock let go meanwhile: false (*err) when
  // that failed (no more checkpoints then) or could not be tried.
  bool sync_logs(std::string* err) REQUIRES(mu_);
  void report(const std::string& message) REQUIRES(mu_);
  void signal_loop();

  Store& store_;  // used by the thread alone once it runs
  const FolderOptions options_;
  std::thread thread_;
  const int report_fd_;

  Mutex mu_;
  CondVar wake_;  // the thread waits on it
  CondVar done_;  // callers of sync wait on it
  std::vector<Batch> queue_ GUARDED_BY(mu_);
  uint64_t submitted_ GUARDED_BY(mu_) = 0;
  Progress progress_ GUARDED_BY(mu_);
  std::string last_error_ GUARDED_BY(mu_);
  // When the queue's first and last groups came, when to try a failed fold again, when the
  // last fold ended and when to try a failed checkpoint again (monotonic ms).
  long long first_at_ GUARDED_BY(mu_) = 0, last_at_ GUARDED_BY(mu_) = 0, retry_at_ GUARDED_BY(mu_) = 0,
                      folded_at_ GUARDED_BY(mu_) = 0, checkpoint_retry_at_ GUARDED_BY(mu_) = 0;
  int hurry_ GUARDED_BY(mu_) = 0;  // callers that want the queue folded at once
  bool stopping_ GUARDED_BY(mu_) = false;
  bool idle_ GUARDED_BY(mu_) = false;          // the thread sleeps until notified
  bool log_unsynced_ GUARDED_BY(mu_) = false;  // syncing the log failed: no more checkpoints
  std::thread checker_;                        // checks the pages after an unclean stop
  bool checking_ GUARDED_BY(mu_) = false;      // it has not found them good yet: no checkpoint
  bool damaged_ GUARDED_BY(mu_) = false;       // they were found damaged: no more checkpoints
  std::vector<std::string> reports_ GUARDED_BY(mu_);
  int log_fd_ GUARDED_BY(mu_) = -1;  // a copy of the log's descriptor
  // Copies of the descriptors of files the log was reopened away from, which the next
  // sync puts on the disk (what they hold may be folded already) and closes.
  std::vector<int> old_logs_ GUARDED_BY(mu_);
};

}  // namespace veq
