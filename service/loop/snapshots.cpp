/*
 * Carries each listing from a queue, through one writer thread, into an unlinked file, and reports
 * its growth through a list and an eventfd. take() queues a job or gives a waiting one a newer
 * source; run() pops it, write_out() fills the file piece by piece, and progress() collects what
 * tell() left. The mutex guards queue and list but is let go while writing, when two atomics
 * holding ids let drop() and stop() reach the job in hand.
 */
#include "loop/snapshots.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "base/thread.h"

namespace veq {

namespace {

constexpr size_t kChunk = 64 * 1024;      // made and written at a time
constexpr off_t kTellEvery = 256 * 1024;  // progress told to the loop this often

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

// The thread is joined first, since its tell() writes to the eventfd closed here.
Snapshots::~Snapshots() {
  stop();
  if (event_fd_ >= 0) close(event_fd_);
}

bool Snapshots::start(std::string* err) {
  event_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (event_fd_ < 0) {
    *err = std::string("eventfd: ") + strerror(errno);
    return false;
  }
  return start_thread(
      thread_, [this] { run(); }, "status thread", err);
}

void Snapshots::stop() {
  if (!thread_.joinable()) return;
  std::deque<Job> left;
  {
    MutexLock lk(mu_);
    stopping_ = true;
    // Cuts the job in hand short at its next piece; with none, this stores 0, which no job has, as
    // ids start at 1.
    dropped_ = writing_.load();
    left.swap(queue_);
    work_.notify_one();
  }
  thread_.join();
  for (Job& j : left) close(j.file);
}

int Snapshots::make_file(std::string* err) const {
  // Unlinked from the start: nothing is left behind, whatever becomes of the service.
  int fd = open(dir_.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    *err = "cannot make a file for a status in " + dir_ + ": " + strerror(errno);
    return -1;
  }
  // A file system without unnamed files: named for a moment.
  std::string name = dir_ + "/.veq-status-XXXXXX";
  fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0 || unlink(name.c_str()) != 0) {
    *err = "cannot make a file for a status in " + dir_ + ": " + strerror(errno);
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

uint64_t Snapshots::take(std::unique_ptr<StatusSource> source, const StatusFilter& filter, bool* joined, int* file,
                         std::string* err) {
  std::unique_ptr<StatusSource> older;  // let go of outside the lock: a read transaction ends
  {
    MutexLock lk(mu_);
    for (Job& j : queue_) {
      if (j.filter.task != filter.task || j.filter.event != filter.event || j.filter.scope != filter.scope) continue;
      // The waiting job keeps its id, file and place in the queue; only its source changes.
      older = std::move(j.source);
      j.source = std::move(source);
      *joined = true;
      *file = -1;
      return j.id;
    }
  }
  *joined = false;
  *file = make_file(err);
  if (*file < 0) return 0;
  // The thread and the caller each close their own descriptor. Both share one file offset, which
  // the thread's writes move, so a reader has to give its own positions.
  int copy = fcntl(*file, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    *err = std::string("cannot make a file for a status: ") + strerror(errno);
    close(*file);
    return 0;
  }
  uint64_t id = next_id_++;
  MutexLock lk(mu_);
  queue_.push_back({id, filter, std::move(source), copy});
  work_.notify_one();
  return id;
}

void Snapshots::drop(uint64_t id) {
  // Declared before the lock, so destroyed after its release: ending a source does not hold up the
  // thread.
  std::unique_ptr<StatusSource> gone;
  MutexLock lk(mu_);
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->id != id) continue;
    gone = std::move(it->source);
    close(it->file);
    queue_.erase(it);
    return;
  }
  // run() pops a job and sets writing_ under one lock, so a live id is either in the queue or
  // here.
  if (writing_.load() == id) dropped_ = id;
}

std::vector<Snapshots::Progress> Snapshots::progress() {
  // Emptied before told_ is taken: a tell() in between leaves the eventfd readable, where the
  // other order could lose its wake.
  uint64_t count;
  (void)!read(event_fd_, &count, sizeof count);
  MutexLock lk(mu_);
  std::vector<Progress> out;
  out.swap(told_);
  return out;
}

void Snapshots::tell(uint64_t id, off_t written, bool done, std::string err) {
  {
    MutexLock lk(mu_);
    told_.push_back({id, written, done, std::move(err)});
  }
  uint64_t one = 1;
  (void)!write(event_fd_, &one, sizeof one);
}

bool Snapshots::write_out(Job& job, std::string* err) {
  std::string buf;
  buf.reserve(kChunk + 4096);
  off_t written = 0, told = 0;
  for (int more = 1; more > 0;) {
    if (dropped_.load() == job.id) return false;
    buf.clear();
    more = job.source->fill(buf, kChunk, err);
    if (more < 0) return false;
    if (!write_all(job.file, buf.data(), buf.size())) {
      *err = std::string("cannot write a status's file: ") + strerror(errno);
      return false;
    }
    written += static_cast<off_t>(buf.size());
    // With pieces of exactly 64 KiB, the fourth is told at 256 KiB and the eighth at 512 KiB; the
    // last piece is left to the final tell.
    if (more > 0 && written - told >= kTellEvery) tell(job.id, told = written, false);
  }
  job.source.reset();  // the read ends before the last of it is sent
  tell(job.id, written, true);
  return true;
}

void Snapshots::run() {
  (void)pthread_setname_np(pthread_self(), "veqd-status");
  MutexLock lk(mu_);
  for (;;) {
    while (!stopping_ && queue_.empty()) work_.wait(mu_);
    if (stopping_) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    writing_ = job.id;
    lk.unlock();
    std::string err;
    // A dropped job's failure goes untold. An empty error would read as success, so a failure
    // without words gets one.
    if (!write_out(job, &err) && dropped_.load() != job.id) tell(job.id, 0, true, err.empty() ? "failed" : err);
    job.source.reset();
    close(job.file);
    writing_ = 0;
    lk.lock();
  }
}

}  // namespace veq
