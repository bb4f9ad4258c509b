// Statuses' listings written off the loop: a thread of its own takes each engine listing
// (a StatusSource, which for the local engine holds a read transaction while it lasts) and
// writes it whole into an unlinked file of the data directory, as fast as the disk takes
// it, so that the read ends within the time the listing takes to write, whatever its
// readers' pace. The loop then sends each reader the file at that reader's pace, and keeps
// no listing in memory. Statuses of the same names asked while an earlier one still waits
// for the thread share one file, of the newest listing: a burst of them costs one.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "engine/engine.h"

namespace veq {

class Snapshots {
 public:
  // What a snapshot has come to, for the loop: the bytes written so far, and whether it is
  // done (whole, or failed with err).
  struct Progress {
    uint64_t id;
    off_t written;
    bool done;
    std::string err;  // not empty: it failed, and its readers get it cut short
  };

  // dir: the data directory, where the files are made.
  explicit Snapshots(std::string dir) : dir_(std::move(dir)) {}
  ~Snapshots();
  Snapshots(const Snapshots&) = delete;
  Snapshots& operator=(const Snapshots&) = delete;

  // Starts the thread, which takes none of the signals the caller blocked.
  bool start(std::string* err);
  // Readable (an eventfd) when there is progress to take.
  int fd() const { return event_fd_; }

  // A snapshot of source for filter. It joins the one of the same filter that still waits
  // for the thread, which then writes this newer source (*joined), or is queued anew, in an
  // unlinked file made now. *file: the snapshot's file, which the caller reads and closes
  // (a joined one's: the one it has already). Returns its id; 0 (*err) when no file could
  // be made.
  uint64_t take(std::unique_ptr<StatusSource> source, const StatusFilter& filter, bool* joined, int* file,
                std::string* err);
  // No reader wants snapshot id any more: the thread writes no more of it.
  void drop(uint64_t id);
  // What has progressed since the last call.
  std::vector<Progress> progress();

  // Ends the thread (what it writes is dropped).
  void stop();

 private:
  struct Job {
    uint64_t id;
    StatusFilter filter;
    std::unique_ptr<StatusSource> source;
    int file;  // the thread's copy of the file
  };

  void run();
  // Makes an unlinked file in the data directory; -1 (*err) when it cannot.
  int make_file(std::string* err) const;
  // Writes job's listing; false (*err) when it cannot, or it was dropped.
  bool write_out(Job& job, std::string* err);
  void tell(uint64_t id, off_t written, bool done, std::string err = {});

  const std::string dir_;
  int event_fd_ = -1;
  std::thread thread_;
  Mutex mu_;
  CondVar work_;
  std::deque<Job> queue_ GUARDED_BY(mu_);
  std::vector<Progress> told_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  uint64_t next_id_ = 1;              // the loop's
  std::atomic<uint64_t> writing_{0};  // the id the thread writes now
  std::atomic<uint64_t> dropped_{0};  // the last id dropped while the thread wrote it
};

}  // namespace veq
