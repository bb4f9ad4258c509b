#include "engine/cluster/session.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace veq {

void sleep_unless(const std::atomic<bool>& stop, int ms) {
  for (int slept = 0; slept < ms && !stop.load(); slept += 50)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

bool Session::grant(etcd::Client& etcd, std::string* err) {
  int64_t id = 0;
  if (etcd.grant(ttl_s_, &id, err) != etcd::Client::Result::kOk) {
    *err = "cannot have a lease from the cluster: " + *err;
    return false;
  }
  if (id == 0) {
    *err = "the cluster granted no lease";
    return false;
  }
  lease_ = id;
  lost_ = false;
  return true;
}

void Session::revoke(etcd::Client& etcd, int64_t lease) {
  std::string ignored;
  etcd.revoke(lease, &ignored);
}

bool Session::renew(etcd::Client& etcd, long timeout_ms, const std::function<void()>& on_lost) {
  std::string err;
  int64_t lease = lease_, ttl = 0;
  if (etcd.keepalive(lease, &ttl, &err, timeout_ms) != etcd::Client::Result::kOk) return false;
  if (ttl <= 0) {
    lost(lease);
    on_lost();
  }
  return true;
}

void Session::keep(const std::atomic<bool>& stopping, std::atomic<bool>& rewatch,
                   const std::function<void()>& on_lost) {
  std::unique_ptr<etcd::Client> etcd = make_();
  // Renewed every third of the lease, each try bounded by a quarter, and after a failure
  // tried again at once on the next member until one answers: one stalled member costs a
  // quarter, well inside the lease.
  const int ttl_ms = std::max(1, ttl_s_) * 1000;
  const long try_ms = std::max(500, ttl_ms / 4);
  while (!stopping) {
    sleep_unless(stopping, ttl_ms / 3);
    while (!stopping && !renew(*etcd, try_ms, on_lost)) {
      // The member may be gone or cut off: the watch moves on with the requests.
      rewatch = true;
      sleep_unless(stopping, 50);
    }
  }
}

}  // namespace veq
