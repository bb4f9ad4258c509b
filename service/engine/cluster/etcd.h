// A client of etcd v3 on its gRPC API, used by one thread, that tells a request certainly not
// carried out apart from one whose outcome is not known; and the members in use, with one
// channel to each, shared by a service's clients.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/cluster/etcd_api.h"

namespace grpc {
class Channel;
class CompletionQueue;
}  // namespace grpc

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
      : urls_(std::move(urls)), down_(new std::atomic<bool>[urls_.size()]()), channels_(urls_.size()) {}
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

  // The channel to member i: made at its first use, then shared by every client of the
  // service, whose calls go multiplexed on its one connection. Null, with why in *err, when
  // the TLS files cannot be read or the address is not http:// or https://.
  std::shared_ptr<grpc::Channel> channel(size_t i, const EtcdOptions& options, std::string* err);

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
  std::mutex channels_mu_;
  std::vector<std::shared_ptr<grpc::Channel>> channels_;  // by member, made when first used
};

// etcd's client on its gRPC API: calls on the channel of the member in use, moving on to the
// next member when one fails; the watch and the lease's renewals as streams of their own.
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

  // Logs in anew (the options name a user): the token, for calls made by others; empty when
  // etcd refused it (*err).
  std::string login(std::string* err) { return authenticate(err) ? token_ : std::string(); }

  struct Calls;  // the stubs on each member's channel, the lease's stream

 private:
  bool authenticate(std::string* err);
  template <typename Request, typename Response, typename Call>
  Result call(Call call, const Request& request, Response* out, std::string* err, long timeout_ms,
              bool auth_path = false);

  const EtcdOptions& options_;
  Endpoints& endpoints_;
  std::unique_ptr<Calls> calls_;
  std::string token_;
};

// Transactions sent without waiting for their answers, from any thread (the loop's, so that
// a group goes to etcd with no hand-over between threads), to the member in use; each answer
// goes to its caller's function on a thread of its own that takes them from a completion
// queue, one after another: a function that must not wait for anything. (gRPC's callback
// API would run them on its own threads, which in this gRPC poll for them on a timer.)
class AsyncTxns {
 public:
  AsyncTxns(const EtcdOptions& options, Endpoints& endpoints);
  ~AsyncTxns();
  AsyncTxns(const AsyncTxns&) = delete;
  AsyncTxns& operator=(const AsyncTxns&) = delete;

  struct Answer {
    etcd::Client::Result result = etcd::Client::Result::kNotSent;
    // Never sent (no connection to the member, no channel, no login, shut down), or refused
    // for an expired login: to be sent again, by a client that fails over and logs in.
    bool again = false;
    bool login = false;  // and login() first, for the transactions sent after it
    etcd::TxnResponse out;
    std::string err;
  };
  using Answered = std::function<void(Answer&)>;
  // Never waits; what cannot be sent is answered at once, here, saying so (again).
  void send(const etcd::Txn& txn, long timeout_ms, Answered answered);
  // Logs in (when the options name a user) for the transactions sent from now on, waiting
  // for etcd; false when it refused (*err).
  bool login(std::string* err);
  // Ends what is under way (each answered, not known) and waits for its answers; what is sent
  // after it (by those answers' functions) is answered at once, not sent.
  void shutdown();

  struct Sent;  // one transaction under way

 private:
  void answer(std::unique_ptr<Sent> s);

  const EtcdOptions& options_;
  Endpoints& endpoints_;
  std::unique_ptr<grpc::CompletionQueue> queue_;
  std::thread taker_;  // of the answers
  std::mutex mu_;
  std::string token_;             // the login's, when the options name a user
  std::vector<Sent*> under_way_;  // to cancel at shutdown
  struct Stubs;
  std::vector<std::unique_ptr<Stubs>> stubs_;  // by member, made at first use
  bool shut_ = false;
};

}  // namespace veq
