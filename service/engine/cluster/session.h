// The host's session with the cluster: one lease, granted at start, kept alive by the
// keeper, granted anew when the cluster says it is gone. The host's waiter keys are bound
// to it, so that a host that stops answering leaves every line when its lease runs out.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "engine/cluster/etcd_api.h"

namespace veq {

class Session {
 public:
  // make: a client for the keeper's thread.
  Session(etcd::ClientMaker make, int ttl_s) : make_(std::move(make)), ttl_s_(ttl_s) {}

  int64_t lease() const { return lease_.load(); }
  int ttl_s() const { return ttl_s_; }
  // The cluster said the lease in use is gone: a new one is to be granted.
  bool lost() const { return lost_.load(); }

  // Grants a new lease, which is then the one in use; false (*err) when no member grants.
  bool grant(etcd::Client& etcd, std::string* err);
  // The cluster says lease is gone. Only the lease in use counts: an answer about one
  // already replaced would grant a second new one, and leave the keys made under the first.
  void lost(int64_t lease) {
    if (lease_ == lease) lost_ = true;
  }
  // One committer at a time grants anew; the others go on meanwhile. False when another is.
  bool begin_regrant() {
    bool expected = false;
    return lost_ && granting_.compare_exchange_strong(expected, true);
  }
  void end_regrant() { granting_ = false; }
  // Revokes lease (one replaced, or the one in use at stop), as far as the cluster answers.
  void revoke(etcd::Client& etcd, int64_t lease);

  // The keeper: renews the lease until stopping. A member that does not answer moves the
  // watch on too (rewatch); a lease the cluster says is gone calls on_lost.
  void keep(const std::atomic<bool>& stopping, std::atomic<bool>& rewatch, const std::function<void()>& on_lost);
  // One renewal, as the keeper makes it: false when no member answered it.
  bool renew(etcd::Client& etcd, long timeout_ms, const std::function<void()>& on_lost);

 private:
  etcd::ClientMaker make_;
  int ttl_s_;
  std::atomic<int64_t> lease_{0};
  std::atomic<bool> lost_{false};
  std::atomic<bool> granting_{false};
};

// Sleeps up to ms, less when stop is set.
void sleep_unless(const std::atomic<bool>& stop, int ms);

}  // namespace veq
