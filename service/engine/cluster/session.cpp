#include "engine/cluster/session.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace veq {

using nlohmann::json;

void sleep_unless(const std::atomic<bool>& stop, int ms) {
  for (int slept = 0; slept < ms && !stop.load(); slept += 50)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

bool Session::grant(Etcd& etcd, std::string* err) {
  json out;
  json body = {{"TTL", std::to_string(ttl_s_)}};
  if (etcd.call("/v3/lease/grant", body.dump(), &out, err) != Etcd::Result::kOk) {
    *err = "cannot have a lease from the cluster: " + *err;
    return false;
  }
  int64_t id = json_int(out, "ID");
  if (id == 0) {
    *err = "the cluster granted no lease";
    return false;
  }
  lease_ = id;
  lost_ = false;
  return true;
}

void Session::revoke(Etcd& etcd, int64_t lease) {
  json out;
  std::string ignored;
  etcd.call("/v3/lease/revoke", json{{"ID", std::to_string(lease)}}.dump(), &out, &ignored);
}

void Session::keep(const std::atomic<bool>& stopping, std::atomic<bool>& rewatch,
                   const std::function<void()>& on_lost) {
  Etcd etcd(etcd_, endpoints_);
  // Renewed every third of the lease, each try bounded by a quarter, and after a failure
  // tried again at once on the next member until one answers: one stalled member costs a
  // quarter, well inside the lease.
  const int ttl_ms = std::max(1, ttl_s_) * 1000;
  const long try_ms = std::max(500, ttl_ms / 4);
  while (!stopping) {
    sleep_unless(stopping, ttl_ms / 3);
    while (!stopping) {
      json out;
      std::string err;
      int64_t lease = lease_;
      json body = {{"ID", std::to_string(lease)}};
      if (etcd.call("/v3/lease/keepalive", body.dump(), &out, &err, try_ms) == Etcd::Result::kOk) {
        const json& r = out.contains("result") ? out["result"] : out;
        if (json_int(r, "TTL") <= 0) {
          lost(lease);
          on_lost();
        }
        break;
      }
      // The member may be gone or cut off: the watch moves on with the requests.
      rewatch = true;
      sleep_unless(stopping, 50);
    }
  }
}

}  // namespace veq
