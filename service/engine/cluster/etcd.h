// A client of etcd v3 through its HTTP/JSON gateway (libcurl): one connection, used by one
// thread, that tells a request certainly not carried out apart from one whose outcome is
// not known; and the members in use, shared by a service's clients.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "engine/cluster/etcd_api.h"

namespace veq {

struct EtcdOptions {
  std::vector<std::string> endpoints;  // http://host:port or https://host:port
  std::string ca, cert, key;           // TLS: the CA to trust, the client's certificate and key
  std::string user, password;          // authentication; the password comes from a file
  long timeout_ms = 3000;              // for one request
};

// Which member is in use, shared by every connection of one service: when one connection
// finds its member failing, the others move too.
class Endpoints {
 public:
  explicit Endpoints(std::vector<std::string> urls)
      : urls_(std::move(urls)), down_(new std::atomic<bool>[urls_.size()]()) {}
  size_t current() const { return at_.load(); }
  const std::string& url(size_t i) const { return urls_[i % urls_.size()]; }
  // Moves on from member i, unless another connection did already; why, said once for
  // each time a member stops answering.
  void failed(size_t i, const std::string& why) {
    size_t expected = i;
    if (at_.compare_exchange_strong(expected, i + 1) && !down_[i % urls_.size()].exchange(true))
      say(url(i) + " stopped answering (" + why + "); going on with " + url(i + 1));
  }
  // Member i answered: said when it had stopped answering.
  void answered(size_t i) {
    if (down_[i % urls_.size()].load(std::memory_order_relaxed) && down_[i % urls_.size()].exchange(false))
      say(url(i) + " answers again");
  }
  size_t size() const { return urls_.size(); }

  // What happened to the members and the host's hold on the cluster, for the log, since
  // the last call.
  void say(std::string what) {
    std::lock_guard<std::mutex> lk(mu_);
    news_.push_back(std::move(what));
  }
  std::vector<std::string> news() {
    std::lock_guard<std::mutex> lk(mu_);
    return std::exchange(news_, {});
  }

 private:
  std::vector<std::string> urls_;
  std::atomic<size_t> at_{0};
  std::unique_ptr<std::atomic<bool>[]> down_;  // stopped answering, and not answered since
  std::mutex mu_;
  std::vector<std::string> news_;
};

// etcd's client through its JSON gateway (HTTP/1.1, libcurl): one connection at a time,
// made afresh after any failure, moving on to the next member when one fails.
class Etcd : public etcd::Client {
 public:
  Etcd(const EtcdOptions& options, Endpoints& endpoints);
  ~Etcd() override;
  Etcd(const Etcd&) = delete;
  Etcd& operator=(const Etcd&) = delete;

  Result txn(const etcd::Txn& txn, etcd::TxnResponse* out, std::string* err, long timeout_ms = 0) override;
  Result range(const etcd::Range& range, etcd::RangeResponse* out, std::string* err, long timeout_ms = 0) override;
  Result grant(int64_t ttl_s, int64_t* id, std::string* err) override;
  Result keepalive(int64_t id, int64_t* ttl, std::string* err, long timeout_ms = 0) override;
  Result revoke(int64_t id, std::string* err) override;
  void watch(const std::string& key, const std::string& range_end, int64_t from,
             const std::function<bool(const etcd::WatchResponse&)>& on_message, const std::atomic<bool>& stop,
             std::string* err) override;
  bool member_state(size_t i, long timeout_ms, uint64_t* id, uint64_t* leader) override;

  // POSTs body to path (e.g. "/v3/kv/put") on the current member, a member that fails left
  // for the next: the gateway as it stands, for a yardstick of it. An error answer from
  // etcd is kNotSent or kUnknown as its code tells.
  Result call(const char* path, const std::string& body, nlohmann::json* out, std::string* err, long timeout_ms = 0);

  // Each line of a streamed answer, to a function that returns false to end it.
  using LineFn = bool (*)(void* ctx, const std::string& line);

 private:
  // A streaming POST (a watch): each line of the answer goes to on_line; stop is polled
  // about every 100 ms, and ends it when set.
  void stream(const char* path, const std::string& body, LineFn on_line, void* ctx, const std::atomic<bool>& stop,
              std::string* err);
  void* handle();  // a fresh one after any failure: a connection that failed is never reused
  void drop_handle();
  bool authenticate(std::string* err);
  // Sets a handle up for a POST of body to url; body is not copied, and must outlive the transfer.
  void setup(void* h, const std::string& url, const std::string& body);

  const EtcdOptions& options_;
  Endpoints& endpoints_;
  void* curl_ = nullptr;
  bool fresh_ = true;  // the handle has never carried a request: no connection to reuse
  size_t used_ = 0;
  std::string token_;
  void* headers_ = nullptr;
};

// The gateway's JSON of a transaction, and of its answer.
nlohmann::json txn_json(const etcd::Txn& txn);
etcd::TxnResponse txn_response(const nlohmann::json& answer);

// Keys and values travel base64-encoded.
std::string base64(std::string_view bytes);
bool unbase64(std::string_view text, std::string* out);

// A revision or count as the gateway writes it: a JSON string of digits (or absent: 0).
int64_t json_int(const nlohmann::json& j, const char* name);

// Global set-up of libcurl, before any thread starts.
bool etcd_global_init(std::string* err);

}  // namespace veq
