/*
 * Numbers each request to sync the log and tracks how far the finished syncs reach. ask() leaves
 * the work to the thread in run(), while sync_here() does it on the caller's; both go through
 * sync(), one at a time, with syncing_ marking the one under way. The first failure is kept and
 * ends further syncs.
 */
#include "engine/local/syncer.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "base/thread.h"

namespace veq {

Syncer::Syncer() : ready_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Syncer::~Syncer() {
  // The thread writes to ready_fd_, so it must have ended before the close.
  stop();
  if (ready_fd_ >= 0) close(ready_fd_);
}

bool Syncer::start(std::string* err) {
  if (ready_fd_ < 0) {
    *err = std::string("eventfd: ") + strerror(errno);
    return false;
  }
  return start_thread(
      thread_, [this] { run(); }, "sync thread", err);
}

uint64_t Syncer::ask(int fd) {
  MutexLock lk(mu_);
  log_fd_ = fd;
  // A sync that is running may have begun before the write: the thread syncs again after it.
  if (syncing_ == 0) wake_.notify_one();
  // The woken thread needs mu_ to look, so it sees the new number.
  return ++asked_;
}

bool Syncer::sync_here(int fd, uint64_t* asked) {
  MutexLock lk(mu_);
  if (syncing_ != 0) return false;
  *asked = ++asked_;
  // After an earlier failure this still returns true; now() tells the caller of it.
  if (!failed_) sync(fd, *asked);
  return true;
}

// If ask 4 arrives while ask 3 is syncing, synced_ becomes 3 and 4 waits for another sync.
void Syncer::sync(int fd, uint64_t ask) {
  syncing_ = ask;
  mu_.unlock();
  int failed = fdatasync(fd) == 0 ? 0 : errno;
  mu_.lock();
  if (failed == 0) {
    synced_ = std::max(synced_, ask);
  } else if (!failed_) {
    failed_ = true;
    why_ = std::string("cannot sync the log: ") + strerror(failed);
  }
  syncing_ = 0;
  done_.notify_all();
}

Syncer::Done Syncer::now() {
  MutexLock lk(mu_);
  return {synced_, failed_, why_};
}

// The eventfd is emptied before the state is read, so a sync ending in between makes it readable
// again.
Syncer::Done Syncer::take() {
  uint64_t count;
  (void)!read(ready_fd_, &count, sizeof count);
  return now();
}

Syncer::Done Syncer::drain() {
  MutexLock lk(mu_);
  while (!failed_ && !stopping_ && synced_ < asked_ && thread_.joinable()) done_.wait(mu_);
  return {synced_, failed_ || synced_ < asked_, failed_ ? why_ : "the log's syncs have stopped"};
}

void Syncer::stop() {
  {
    MutexLock lk(mu_);
    stopping_ = true;
    wake_.notify_one();
  }
  // Joined with mu_ released, as the thread needs it to leave run().
  if (thread_.joinable()) thread_.join();
}

void Syncer::run() {
  (void)pthread_setname_np(pthread_self(), "veqd-sync");
  MutexLock lk(mu_);
  for (;;) {
    while (!stopping_ && (failed_ || synced_ == asked_ || syncing_ != 0)) wake_.wait(mu_);
    if (stopping_) break;
    // Everything asked so far was written before this sync begins: one sync covers it all.
    sync(log_fd_, asked_);
    uint64_t one = 1;
    (void)!write(ready_fd_, &one, sizeof one);
  }
  // Wakes a drain() that would otherwise wait for syncs no longer coming.
  done_.notify_all();
}

}  // namespace veq
