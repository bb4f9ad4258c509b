#include "engine/local/folder.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "base/thread.h"

namespace veq {

namespace {

constexpr long long kCheckpointRetryMs = 10000;  // after a failed checkpoint (a full disk)

}  // namespace

Folder::Folder(Store& store, const FolderOptions& options)
    : store_(store), options_(options), report_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  MutexLock lk(mu_);
  progress_.seq = store.last_seq();
}

Folder::~Folder() {
  std::string ignored;
  stop(&ignored);
  if (checker_.joinable()) checker_.join();
  if (report_fd_ >= 0) close(report_fd_);
  MutexLock lk(mu_);
  if (log_fd_ >= 0) close(log_fd_);
  for (int fd : old_logs_) close(fd);
}

bool Folder::sync_logs(std::string* err) {
  if (log_unsynced_) {
    *err = "the log could not be put on the disk";
    return false;
  }
  // The files to sync, as they are now: a reopen meanwhile adds the next one for the sync
  // after this.
  std::vector<int> fds, old;
  old.swap(old_logs_);
  int current = log_fd_ >= 0 ? fcntl(log_fd_, F_DUPFD_CLOEXEC, 0) : -1;
  if (log_fd_ >= 0 && current < 0) {
    *err = std::string("cannot sync the log: ") + strerror(errno);
    old_logs_.insert(old_logs_.begin(), old.begin(), old.end());
    return false;
  }
  mu_.unlock();
  int failed = 0;
  for (int fd : old)
    if (failed == 0 && fdatasync(fd) != 0) failed = errno;
  if (current >= 0 && failed == 0 && fdatasync(current) != 0) failed = errno;
  for (int fd : old) close(fd);
  if (current >= 0) close(current);
  mu_.lock();
  if (failed == 0) return true;
  *err = std::string("cannot sync the log: ") + strerror(failed) +
         "; the database is checkpointed no more while the service runs";
  // What the disk holds of the log is not known: the store's disk copy must not get ahead
  // of it, so it stays as the last good checkpoint made it.
  log_unsynced_ = true;
  return false;
}

void Folder::watch_log(int fd) {
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  MutexLock lk(mu_);
  // What the old file holds may already be folded: it goes to the disk before the next
  // checkpoint, with the new one.
  if (log_fd_ >= 0) old_logs_.push_back(log_fd_);
  log_fd_ = copy;
}

bool Folder::start(std::string* err, std::string check_pages) {
  if (report_fd_ < 0) {
    *err = std::string("eventfd: ") + strerror(errno);
    return false;
  }
  if (!check_pages.empty()) {
    {
      MutexLock lk(mu_);
      checking_ = true;
    }
    if (!start_thread(
            checker_, [this, path = std::move(check_pages)] { this->check_pages(path); }, "fold thread", err))
      return false;
  }
  return start_thread(
      thread_, [this] { run(); }, "fold thread", err);
}

uint64_t Folder::submit(std::vector<Change>&& changes, const ReplayPoint& point) {
  long long now = monotonic_ms();
  MutexLock lk(mu_);
  if (queue_.empty()) first_at_ = now;
  last_at_ = now;
  queue_.push_back({std::move(changes), point, 1});
  // Once it has work the thread wakes by its own timer; only the first group after a quiet
  // spell wakes it, rather than a system call for every group.
  if (idle_) wake_.notify_one();
  return ++submitted_;
}

Folder::Progress Folder::progress() {
  MutexLock lk(mu_);
  return progress_;
}

void Folder::hurry() {
  MutexLock lk(mu_);
  if (queue_.empty()) {
    lk.unlock();
    signal_loop();  // nothing to wait for: tell at once
    return;
  }
  ++hurry_;
  wake_.notify_one();
}

bool Folder::fold_now(long long now) const {
  if (queue_.empty()) return false;
  if (hurry_ > 0 || stopping_) return true;
  if (now < retry_at_) return false;
  return now - last_at_ >= options_.idle_ms || now - first_at_ >= options_.max_delay_ms;
}

void Folder::fold() {
  std::vector<Batch> batches;
  batches.swap(queue_);
  mu_.unlock();  // the store is the thread's own: no lock for it
  Batch all{{}, batches.back().point, 0};
  size_t n = 0;
  for (const Batch& b : batches) n += b.changes.size();
  all.changes.reserve(n);
  for (Batch& b : batches) {
    all.groups += b.groups;
    for (Change& c : b.changes) all.changes.push_back(std::move(c));
  }
  std::string err;
  bool ok = store_.apply(all.changes, all.point, &err);
  mu_.lock();
  if (ok) {
    progress_.groups += all.groups;
    progress_.seq = store_.last_seq();
    folded_at_ = monotonic_ms();
    if (queue_.empty()) hurry_ = 0;
  } else {
    // Back in front of whatever came meanwhile, as one batch that counts for every group
    // it holds, and tried again later.
    std::vector<Batch> again;
    again.reserve(queue_.size() + 1);
    again.push_back(std::move(all));
    for (Batch& b : queue_) again.push_back(std::move(b));
    queue_.swap(again);
    ++progress_.failures;
    last_error_ = err;
    retry_at_ = monotonic_ms() + options_.retry_ms;
    hurry_ = 0;  // whoever hurried hears of the failure, and may ask again
    report(err + "; the changes are in the log, and folding them in is tried again");
  }
  done_.notify_all();
  signal_loop();
}

void Folder::checkpoint() {
  std::string err;
  bool ok = sync_logs(&err);
  mu_.unlock();  // the store is the thread's own: no lock for it
  ok = ok && store_.checkpoint(&err);
  mu_.lock();
  if (!ok) {
    checkpoint_retry_at_ = monotonic_ms() + kCheckpointRetryMs;
    report(log_unsynced_ ? err : err + "; trying again in " + std::to_string(kCheckpointRetryMs / 1000) + " s");
  }
}

bool Folder::damaged() {
  MutexLock lk(mu_);
  return damaged_;
}

void Folder::check_pages(std::string path) {
  (void)pthread_setname_np(pthread_self(), "veqd-check");
  // A connection of its own, reading: the fold thread writes meanwhile, into the WAL alone
  // until the check is done.
  Store reader;
  bool missing = false;
  std::string err;
  bool ok = reader.open_readonly(path, &missing, &err, true) && reader.check_pages(path, &err);
  MutexLock lk(mu_);
  checking_ = false;
  if (!ok) {
    damaged_ = true;
    report(err +
           "; it is checkpointed no more while the service runs (every change is in the log), and the next start "
           "checks it again");
  }
  wake_.notify_one();
}

void Folder::run() {
  (void)pthread_setname_np(pthread_self(), "veqd-fold");
  MutexLock lk(mu_);
  for (;;) {
    // stop() has folded everything, or found that it cannot: either way, no more.
    if (stopping_) break;
    long long now = monotonic_ms();
    if (fold_now(now)) {
      fold();
      continue;
    }
    // Checkpoint when the WAL is long, or once folding has been idle a while.
    int frames = store_.wal_frames();
    if (frames > 0 && now >= checkpoint_retry_at_ && !log_unsynced_ && !damaged_ && !checking_ &&
        (frames >= options_.checkpoint_frames || now - folded_at_ >= options_.checkpoint_idle_ms)) {
      checkpoint();
      continue;
    }
    long long next = -1;
    if (!queue_.empty())
      next = std::max(retry_at_, std::min(last_at_ + options_.idle_ms, first_at_ + options_.max_delay_ms));
    if (frames > 0 && !log_unsynced_ && !damaged_ && !checking_) {
      long long at = std::max(folded_at_ + options_.checkpoint_idle_ms, checkpoint_retry_at_);
      if (next < 0 || at < next) next = at;
    }
    if (next < 0) {
      idle_ = true;
      wake_.wait(mu_);
      idle_ = false;
    } else {
      wake_.wait_for(mu_, std::chrono::milliseconds(std::max(0LL, next - now)));
    }
  }
}

bool Folder::sync(std::string* err) {
  MutexLock lk(mu_);
  if (!thread_.joinable()) return true;
  uint64_t target = submitted_, failures = progress_.failures;
  if (progress_.groups >= target) return true;
  ++hurry_;
  wake_.notify_one();
  while (progress_.groups < target && progress_.failures == failures) done_.wait(mu_);
  if (progress_.groups >= target) return true;
  *err = last_error_;
  return false;
}

bool Folder::stop(std::string* err) {
  if (!thread_.joinable()) return true;
  bool ok = sync(err);
  {
    MutexLock lk(mu_);
    stopping_ = true;
    wake_.notify_one();
  }
  thread_.join();
  // The page check, when it still runs, is waited for: a store not known good is not
  // checkpointed.
  if (checker_.joinable()) checker_.join();
  // The thread has ended: the store is this caller's now. A last checkpoint, so that the
  // database file holds everything; not if the log could not be put on the disk first, and
  // then not even the one SQLite makes when the database is closed.
  MutexLock lk(mu_);
  if (damaged_) {
    // The damaged file stays as it was found, for whoever looks at it.
    store_.stop_checkpoints();
    return ok;
  }
  std::string sync_err;
  bool synced = sync_logs(&sync_err);
  if (!synced) {
    store_.stop_checkpoints();
    if (ok) *err = sync_err;
    return false;
  }
  lk.unlock();
  return ok && store_.checkpoint(err);
}

void Folder::signal_loop() {
  uint64_t one = 1;
  (void)!write(report_fd_, &one, sizeof one);
}

void Folder::report(const std::string& message) {
  reports_.push_back(message);
}

std::vector<std::string> Folder::take_reports() {
  uint64_t count;
  (void)!read(report_fd_, &count, sizeof count);
  MutexLock lk(mu_);
  std::vector<std::string> out;
  out.swap(reports_);
  return out;
}

}  // namespace veq
