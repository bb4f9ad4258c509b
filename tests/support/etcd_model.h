// An etcd in memory, behind the engine's client interface, for simulations: one revision
// per transaction that writes, every compare (nested ones too) evaluated before any
// operation, create and mod revisions and versions, leases that lapse when the model's
// clock passes them, a history that watches read in order and compaction cuts, and the
// check etcd makes of a transaction that writes one key twice. Faults are the caller's to
// choose, per call: not sent, refused, an answer lost after the commit, a timeout before it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/cluster/etcd_api.h"

namespace veqtest {

class EtcdModel {
 public:
  // What becomes of one call.
  enum class Fault {
    kNone,
    kNotSent,    // no connection: nothing done, kNotSent
    kRefused,    // the member refused it: nothing done, kNotSent
    kLostReply,  // carried out, and its answer lost: kUnknown
    kTimedOut,   // not carried out, and no answer: kUnknown
  };
  // Chooses the fault of each call by its kind ("txn", "range", "grant", "keepalive",
  // "revoke") and the model's clock (ms); none: every call answered.
  using FaultPolicy = std::function<Fault(const char* call, int64_t now)>;

  EtcdModel() = default;

  std::unique_ptr<veq::etcd::Client> client();

  // The model's clock (ms): a lease lapses once it passes the lease's deadline.
  void advance(int64_t ms);
  int64_t now() const;
  // Cuts the history before rev: a watch from earlier is told it was compacted.
  void compact(int64_t rev);
  void set_faults(FaultPolicy policy);
  // While down, every call is not sent and every watch ends.
  void set_down(bool down);

  // One committed revision's changes, as a watch tells them.
  struct Revision {
    int64_t rev = 0;
    std::vector<veq::etcd::WatchEvent> events;
  };
  int64_t revision() const;
  // The revisions after from (whatever compaction cut: the checker's whole record).
  std::vector<Revision> history(int64_t from = 0) const;
  // The key's value now, or nullptr.
  std::unique_ptr<veq::etcd::KeyValue> get(const std::string& key) const;
  // Every key now, in order.
  std::vector<veq::etcd::KeyValue> all() const;
  // The leases alive now.
  std::vector<int64_t> leases() const;
  // Transactions refused because they wrote one key twice ("duplicate key given in txn
  // request"), and the first such key, with the transaction.
  size_t duplicates() const;
  std::string first_duplicate() const;

  using Result = veq::etcd::Client::Result;
  Result txn(const veq::etcd::Txn& t, veq::etcd::TxnResponse* out, std::string* err);
  Result range(const veq::etcd::Range& r, veq::etcd::RangeResponse* out, std::string* err);
  Result grant(int64_t ttl_s, int64_t* id, std::string* err);
  Result keepalive(int64_t id, int64_t* ttl, std::string* err);
  Result revoke(int64_t id, std::string* err);
  void watch(const std::string& key, const std::string& range_end, int64_t from,
             const std::function<bool(const veq::etcd::WatchResponse&)>& on_message, const std::atomic<bool>& stop,
             std::string* err);

 private:
  struct Lease {
    int64_t ttl_ms = 0, deadline = 0;
  };
  using Store = std::map<std::string, veq::etcd::KeyValue>;

  // The fault of a call, under mu_: down, or the policy's choice.
  Fault fault(const char* call);
  static bool in(const std::string& key, const std::string& from, const std::string& end);
  bool holds(const veq::etcd::Compare& c) const;
  // The branches taken, every compare read against the store as it was.
  void path(const veq::etcd::Txn& t, std::vector<bool>& taken) const;
  // Whether a branch writes one key twice (*dup names it), nested branches counted with it.
  static bool duplicate(const std::vector<veq::etcd::Op>& ops, std::string* dup);
  bool leases_known(const veq::etcd::Txn& t, const std::vector<bool>& taken, size_t& at) const;
  void run(const veq::etcd::Txn& t, const std::vector<bool>& taken, size_t& at, veq::etcd::TxnResponse* out);
  void put(const std::string& key, const std::string& value, int64_t lease, veq::etcd::OpResponse* r);
  int64_t del(const std::string& key, const std::string& end);
  // Ends the revision being written, if it wrote anything.
  void seal();
  void lapse();  // leases past their deadline, each in a revision of its own
  void drop(int64_t lease);

  mutable std::mutex mu_;
  std::condition_variable changed_;
  Store store_;
  int64_t rev_ = 1, now_ = 0, compacted_ = 0, next_lease_ = 0x694d0000;
  std::map<int64_t, Lease> leases_;
  std::vector<Revision> history_;
  Revision writing_;  // the revision under way
  FaultPolicy faults_;
  bool down_ = false;
  size_t duplicates_ = 0;
  std::string first_duplicate_;
};

}  // namespace veqtest
