// A mutex that clang's -Wthread-safety can follow: fields say which lock guards them
// (GUARDED_BY), and the compiler checks every access.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define VEQ_TSA(x) __attribute__((x))
#else
#define VEQ_TSA(x)
#endif

#define CAPABILITY(x) VEQ_TSA(capability(x))
#define SCOPED_CAPABILITY VEQ_TSA(scoped_lockable)
#define GUARDED_BY(x) VEQ_TSA(guarded_by(x))
#define REQUIRES(...) VEQ_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) VEQ_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) VEQ_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VEQ_TSA(release_capability(__VA_ARGS__))

namespace veq {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// Holds mu for its scope; unlock() and lock() let go of it for a while inside.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  void unlock() RELEASE() {
    held_ = false;
    mu_.unlock();
  }
  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
  bool held_ = true;
};

// Waits on a Mutex that the caller holds (through a MutexLock).
class CondVar {
 public:
  void wait(Mutex& mu) REQUIRES(mu) { cv_.wait(mu); }
  template <typename Duration>
  void wait_for(Mutex& mu, Duration d) REQUIRES(mu) {
    cv_.wait_for(mu, d);
  }
  template <typename TimePoint>
  void wait_until(Mutex& mu, TimePoint t) REQUIRES(mu) {
    cv_.wait_until(mu, t);
  }
  void notify_one() { cv_.notify_one(); }
  void notify_all() { cv_.notify_all(); }

 private:
  std::condition_variable_any cv_;
};

}  // namespace veq
