// Putting the log on the disk behind its writes (--sync).
//
// A group is durable once an fdatasync of the log begun after its write has ended. A loop
// with more to do asks the syncer's thread for a sync covering what it wrote and goes on
// gathering and writing the next groups meanwhile, which the thread syncs at once after,
// all in one; a loop with nothing else to do syncs on its own thread, sparing two thread
// wake-ups. Its descriptor (an eventfd) is readable when the thread's sync has ended.
#pragma once

#include <cstdint>
#include <string>
#include <thread>

#include "base/mutex.h"

namespace veq {

class Syncer {
 public:
  Syncer();
  ~Syncer();
  Syncer(const Syncer&) = delete;
  Syncer& operator=(const Syncer&) = delete;

  // Starts the thread (it takes the caller's signal mask).
  bool start(std::string* err);

  // What has been written to the log (open as fd) so far is to go to the disk: the number of
  // this ask, which a sync covers once it has ended (the first is 1). The descriptor stays
  // open until the asks are drained.
  uint64_t ask(int fd) EXCLUDES(mu_);
  // Syncs what has been written to fd so far on the caller's thread, as ask *asked, unless
  // the thread runs a sync: false then, having asked nothing.
  bool sync_here(int fd, uint64_t* asked) EXCLUDES(mu_);

  // Where the syncs have come: every ask up to through is on the disk; once a sync has
  // failed (why), what the disk holds of any later ask is not known, and stays so.
  struct Done {
    uint64_t through = 0;
    bool failed = false;
    std::string why;
  };
  // As it is now; take() clears the descriptor's readiness too.
  Done now() EXCLUDES(mu_);
  Done take() EXCLUDES(mu_);
  // Once every ask made so far has been synced or failed: before the log's descriptor
  // is closed (a reopen), and at the stop.
  Done drain() EXCLUDES(mu_);

  int fd() const { return ready_fd_; }

  // Ends the thread; asks not yet synced stay unsynced.
  void stop() EXCLUDES(mu_);

 private:
  void run() EXCLUDES(mu_);
  // Runs one sync of fd covering ask, with the lock let go meanwhile.
  void sync(int fd, uint64_t ask) REQUIRES(mu_);

  const int ready_fd_;
  std::thread thread_;
  Mutex mu_;
  CondVar wake_;                     // the thread waits on it for asks
  CondVar done_;                     // drain() waits on it
  int log_fd_ GUARDED_BY(mu_) = -1;  // of the last ask
  uint64_t asked_ GUARDED_BY(mu_) = 0;
  uint64_t synced_ GUARDED_BY(mu_) = 0;
  uint64_t syncing_ GUARDED_BY(mu_) = 0;  // the ask the running sync covers (0: none runs)
  bool failed_ GUARDED_BY(mu_) = false;
  std::string why_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace veq
