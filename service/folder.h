// Bringing the store up to date from the log, off the request path.
//
// A group's changes are durable once its entries are in the log; the store (SQLite) is
// brought up to date from them afterwards, on a thread of its own that alone uses the
// store: in large transactions, once the service has been idle a moment or every few
// hundred milliseconds under load, and at once when something is about to read the store
// (a wait, a status, a rotation, the stop).
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "change.h"
#include "store.h"

namespace veq {

struct FolderOptions {
  int idle_ms = 5;            // fold once nothing new has come for this long
  int max_delay_ms = 250;     // and at the latest this long after a change came
  int retry_ms = 1000;        // after a failed fold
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
  // mask of the caller: block the signals the service reads first.
  bool start(std::string* err);

  // Hands over a group's changes, whose entries the log holds up to point.
  void submit(std::vector<Change>&& changes, const ReplayPoint& point);

  // Waits until everything handed over is in the store. False, with *err, when a fold
  // fails (it is tried again later; nothing handed over is dropped).
  bool sync(std::string* err);

  // sync, then whether event is pending for task in the store.
  bool pending(std::string_view task, std::string_view event, bool* out, std::string* err);

  // The log file the changes come from (the folder keeps a copy of the descriptor). Before
  // each checkpoint, which makes the store durable, the log is made durable too: the store
  // never holds on disk a change that the log's disk copy lacks.
  void watch_log(int fd);

  // Folds what is left, checkpoints, and ends the thread.
  bool stop(std::string* err);

  // Readable (an eventfd) when the thread has trouble to report; take_reports() takes it.
  int report_fd() const { return report_fd_; }
  std::vector<std::string> take_reports();

 private:
  struct Batch {
    std::vector<Change> changes;
    ReplayPoint point;
  };
  void run();
  bool fold_now(long long now) const;
  void report(const std::string& message);
  // Runs job on the thread, once everything handed over is folded.
  bool on_thread(const std::function<bool(std::string*)>& job, std::string* err);

  Store& store_;
  FolderOptions options_;
  std::thread thread_;
  int report_fd_ = -1;

  std::mutex mu_;
  std::condition_variable wake_;  // the thread waits on it
  std::condition_variable done_;  // callers of sync and on_thread wait on it
  std::vector<Batch> queue_;
  uint64_t submitted_ = 0, folded_ = 0;  // batches handed over, and folded
  uint64_t failures_ = 0;                // folds that failed, all told
  std::string last_error_;
  long long first_at_ = 0, last_at_ = 0, retry_at_ = 0, folded_at_ = 0, checkpoint_retry_at_ = 0;
  int barriers_ = 0;
  bool stopping_ = false;
  bool idle_ = false;  // the thread sleeps until notified
  const std::function<bool(std::string*)>* job_ = nullptr;
  bool job_ok_ = false;
  std::string job_err_;
  uint64_t jobs_done_ = 0;
  std::vector<std::string> reports_;
  int log_fd_ = -1;  // a copy of the log's descriptor
};

}  // namespace veq
