/*
 * Gathers submitted groups of changes in a queue and writes them to the store in batches on a
 * thread of its own, so that submitters don't wait for the database. submit queues a group, run
 * decides when a batch is due, hands it to Store::apply and later checkpoints, and sync and
 * on_thread make the thread act at once and wait for it. The queue, the counters and the single
 * job slot are shared under mu_, which run lets go of around store work. Failures of the thread's
 * own folds and checkpoints become messages, signalled through an eventfd and collected by
 * take_reports.
 */
#include "folder.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "log.h"

namespace veq {

namespace {

constexpr long long kCheckpointRetryMs = 10000;  // after a failed checkpoint (a full disk)

}  // namespace

// The store is used by reference and must outlive this object. A failed eventfd leaves report_fd_
// at -1, which start turns into an error.
Folder::Folder(Store& store, const FolderOptions& options)
    : store_(store), options_(options), report_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

// stop joins the thread before the descriptors are closed, since the thread writes to one and
// syncs the other.
Folder::~Folder() {
  std::string ignored;
  stop(&ignored);
  if (report_fd_ >= 0) close(report_fd_);
  if (log_fd_ >= 0) close(log_fd_);
}

// Keeps a duplicate of fd, so the caller may close its own at any time.
void Folder::watch_log(int fd) {
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  std::lock_guard<std::mutex> lk(mu_);
  if (log_fd_ >= 0) {
    // What the old file holds may already be folded: it goes to the disk first.
    (void)fdatasync(log_fd_);
    close(log_fd_);
  }
  log_fd_ = copy;
}

bool Folder::start(std::string* err) {
  if (report_fd_ < 0) {
    *err = std::string("eventfd: ") + strerror(errno);
    return false;
  }
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    *err = std::string("cannot start the fold thread: ") + e.what();
    return false;
  }
  return true;
}

void Folder::submit(std::vector<Change>&& changes, const ReplayPoint& point) {
  long long now = monotonic_ms();
  std::lock_guard<std::mutex> lk(mu_);
  if (queue_.empty()) first_at_ = now;
  last_at_ = now;
  queue_.push_back({std::move(changes), point});
  ++submitted_;
  // Once it has work the thread wakes by its own timer; only the first group after a quiet
  // spell wakes it, rather than a system call for every group.
  if (idle_) wake_.notify_one();
}

// Needs mu_ held. With idle_ms 50 and max_delay_ms 200, groups arriving every 40 ms from time 0
// keep putting off the idle limit, and the batch is due at 200. A waiting caller or a stop
// overrides both limits and the pause after a failure.
bool Folder::fold_now(long long now) const {
  if (queue_.empty()) return false;
  if (barriers_ > 0 || stopping_) return true;
  if (now < retry_at_) return false;
  return now - last_at_ >= options_.idle_ms || now - first_at_ >= options_.max_delay_ms;
}

void Folder::run() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    long long now = monotonic_ms();
    if (fold_now(now)) {
      std::vector<Batch> batches;
      // Taking the whole queue lets submit go on filling an empty one while the lock is released
      // for the transaction.
      batches.swap(queue_);
      uint64_t through = folded_ + batches.size();
      lk.unlock();
      std::vector<Change> all;
      size_t n = 0;
      for (const Batch& b : batches) n += b.changes.size();
      all.reserve(n);
      for (Batch& b : batches)
        for (Change& c : b.changes) all.push_back(std::move(c));
      std::string err;
      // One transaction covers all the batches, so only the last one's point is recorded: it
      // reaches past the changes of the earlier ones.
      bool ok = store_.apply(all, batches.back().point, &err);
      lk.lock();
      if (ok) {
        folded_ = through;
        folded_at_ = monotonic_ms();
      } else {
        // Put them back in front of whatever came meanwhile, as one batch, and try later.
        std::vector<Batch> again;
        again.push_back({std::move(all), batches.back().point});
        for (Batch& b : queue_) again.push_back(std::move(b));
        queue_.swap(again);
        ++failures_;
        last_error_ = err;
        retry_at_ = monotonic_ms() + options_.retry_ms;
        report(err + "; the changes are in the log, and folding them in is tried again");
      }
      done_.notify_all();
      continue;
    }
    // A job waits for an empty queue, so it sees the groups submitted before it. Clearing job_
    // before running makes it run once.
    if (job_ != nullptr && queue_.empty()) {
      const auto* job = job_;
      job_ = nullptr;
      lk.unlock();
      std::string err;
      bool ok = (*job)(&err);
      lk.lock();
      job_ok_ = ok;
      job_err_ = err;
      ++jobs_done_;
      done_.notify_all();
      continue;
    }
    if (stopping_ && queue_.empty()) break;
    // Checkpoint when the WAL is long, or once folding has been idle a while.
    int frames = store_.wal_frames();
    if (frames > 0 && now >= checkpoint_retry_at_ &&
        (frames >= options_.checkpoint_frames || now - folded_at_ >= options_.checkpoint_idle_ms)) {
      int log_fd = log_fd_;
      lk.unlock();
      std::string err;
      bool ok = true;
      // The log goes to disk before the database file does. Otherwise a power loss could leave the
      // database holding changes, and a replay point, that the log has lost. A failed sync
      // therefore skips the checkpoint.
      if (log_fd >= 0 && fdatasync(log_fd) != 0) {
        err = std::string("cannot sync the log before a checkpoint: ") + strerror(errno);
        ok = false;
      }
      ok = ok && store_.checkpoint(&err);
      lk.lock();
      if (!ok) {
        checkpoint_retry_at_ = monotonic_ms() + kCheckpointRetryMs;
        report(err + "; trying again in " + std::to_string(kCheckpointRetryMs / 1000) + " s");
      }
      continue;
    }
    // The nearest deadline, or -1 for none. With a first group at 1000, the last at 1180 and
    // limits of 50 and 200 ms, that is min(1230, 1200) = 1200, unless retry_at_ is later.
    long long next = -1;
    if (!queue_.empty())
      next = std::max(retry_at_, std::min(last_at_ + options_.idle_ms, first_at_ + options_.max_delay_ms));
    if (frames > 0) {
      long long at = std::max(folded_at_ + options_.checkpoint_idle_ms, checkpoint_retry_at_);
      if (next < 0 || at < next) next = at;
    }
    if (next < 0) {
      idle_ = true;
      wake_.wait(lk);
      idle_ = false;
    } else {
      wake_.wait_for(lk, std::chrono::milliseconds(std::max(0LL, next - now)));
    }
  }
}

bool Folder::sync(std::string* err) {
  std::unique_lock<std::mutex> lk(mu_);
  if (!thread_.joinable()) return true;
  uint64_t target = submitted_, failures = failures_;
  // A count rather than a flag, so that overlapping waiters each keep folding urgent until they
  // leave.
  ++barriers_;
  wake_.notify_one();
  done_.wait(lk, [&] { return folded_ >= target || failures_ != failures; });
  --barriers_;
  if (folded_ >= target) return true;
  *err = last_error_;
  return false;
}

// Blocks until job has run, which keeps the pointer in job_ and whatever job captures by reference
// valid. There is one slot for the job and its result, so calls must not overlap, and a job must
// not call this itself: the thread would wait for its own end.
bool Folder::on_thread(const std::function<bool(std::string*)>& job, std::string* err) {
  if (!sync(err)) return false;
  std::unique_lock<std::mutex> lk(mu_);
  uint64_t done = jobs_done_;
  job_ = &job;
  ++barriers_;
  wake_.notify_one();
  done_.wait(lk, [&] { return jobs_done_ != done; });
  --barriers_;
  if (!job_ok_) *err = job_err_;
  return job_ok_;
}

// Without a running thread the store is asked directly; otherwise the lookup takes its turn on the
// fold thread and never runs during a fold.
bool Folder::pending(std::string_view task, std::string_view event, bool* out, std::string* err) {
  if (!thread_.joinable()) return store_.pending(task, event, out, err);
  return on_thread([&](std::string* e) { return store_.pending(task, event, out, e); }, err);
}

// A second call finds no thread to join and returns true, so the destructor may follow an explicit
// stop.
bool Folder::stop(std::string* err) {
  if (!thread_.joinable()) return true;
  bool ok = sync(err);
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
  if (ok) {
    // A last checkpoint, so that the database file holds everything.
    if (log_fd_ >= 0) (void)fdatasync(log_fd_);
    ok = store_.checkpoint(err);
  }
  return ok;
}

// Needs mu_ held, as reports_ is changed here without locking.
void Folder::report(const std::string& message) {
  reports_.push_back(message);
  uint64_t one = 1;
  (void)!write(report_fd_, &one, sizeof one);
}

std::vector<std::string> Folder::take_reports() {
  // Reading resets the eventfd and comes before the swap. A report arriving in between is taken
  // now and causes one empty wake-up later; in the other order its signal would be cleared while
  // it stayed in the list.
  uint64_t count;
  (void)!read(report_fd_, &count, sizeof count);
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<std::string> out;
  out.swap(reports_);
  return out;
}

}  // namespace veq
