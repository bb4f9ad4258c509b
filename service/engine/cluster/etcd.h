// A client of etcd v3 through its HTTP/JSON gateway (libcurl): one connection, used by one
// thread, that tells a request certainly not carried out apart from one whose outcome is
// not known.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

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

// One request to etcd's gateway and its answer: what the committers need of a client.
class EtcdClient {
 public:
  enum class Result {
    kOk,       // answered; *out holds the answer
    kNotSent,  // certainly not carried out (no connection could be made, or etcd refused it)
    kUnknown,  // sent, and no answer: it may have been carried out
  };
  virtual ~EtcdClient() = default;
  // POSTs body to path (e.g. "/v3/kv/txn"). An error answer from etcd is kNotSent or
  // kUnknown as its code tells; *err says what happened. timeout_ms, when not 0 and
  // shorter than the client's own timeout, bounds this call in its place.
  virtual Result call(const char* path, const std::string& body, nlohmann::json* out, std::string* err,
                      long timeout_ms = 0) = 0;
};

class Etcd : public EtcdClient {
 public:
  Etcd(const EtcdOptions& options, Endpoints& endpoints);
  ~Etcd() override;
  Etcd(const Etcd&) = delete;
  Etcd& operator=(const Etcd&) = delete;

  // On the current member; a member that fails is left for the next.
  Result call(const char* path, const std::string& body, nlohmann::json* out, std::string* err,
              long timeout_ms = 0) override;

  // What member i says of itself, asked directly (no other member in its place), within
  // timeout_ms: false when it does not answer. *id is its member id, *leader the id of the
  // leader it follows (0 when it knows none).
  bool member_state(size_t i, long timeout_ms, uint64_t* id, uint64_t* leader);

  // A streaming POST (a watch): each line of the answer goes to on_line, which returns
  // false to end it; stop is polled about every 100 ms, and ends it when set. Returns when
  // the stream ends, with the reason in *err.
  using LineFn = bool (*)(void* ctx, const std::string& line);
  void stream(const char* path, const std::string& body, LineFn on_line, void* ctx, const std::atomic<bool>& stop,
              std::string* err);

 private:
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

// Keys and values travel base64-encoded.
std::string base64(std::string_view bytes);
bool unbase64(std::string_view text, std::string* out);

// A revision or count as the gateway writes it: a JSON string of digits (or absent: 0).
int64_t json_int(const nlohmann::json& j, const char* name);

// Global set-up of libcurl, before any thread starts.
bool etcd_global_init(std::string* err);

}  // namespace veq
