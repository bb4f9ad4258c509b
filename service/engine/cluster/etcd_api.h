// What the cluster engine asks of etcd, as types: transactions of compares and operations,
// ranges, leases, the watch and a member's state, and their answers. One client interface
// over them: the JSON gateway (etcd.h) is one; the simulation's model of etcd another.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veq::etcd {

// A compare of a key (or, with range_end, of every key in [key, range_end)).
struct Compare {
  enum class Target : uint8_t { kMod, kCreate, kVersion };
  enum class Result : uint8_t { kEqual, kLess, kGreater };
  std::string key;
  Target target = Target::kVersion;
  Result result = Result::kEqual;
  int64_t value = 0;
  std::string range_end = {};

  static Compare mod(std::string key, Result r, int64_t v) { return {std::move(key), Target::kMod, r, v}; }
  static Compare create(std::string key, Result r, int64_t v) { return {std::move(key), Target::kCreate, r, v}; }
  static Compare version(std::string key, Result r, int64_t v) { return {std::move(key), Target::kVersion, r, v}; }
};

struct Txn;

// One operation of a transaction.
struct Op {
  enum class Kind : uint8_t { kPut, kDelete, kRange, kTxn };
  Kind kind = Kind::kPut;
  std::string key, value, range_end;  // a range's or a delete's end: empty for the key alone
  int64_t lease = 0;                  // a put's
  bool prev_kv = false;               // a put's answer tells the key as it was
  std::shared_ptr<const Txn> txn;     // a nested transaction's

  static Op put(std::string key, std::string value, int64_t lease = 0);
  static Op del(std::string key);
  static Op range(std::string key, std::string range_end = {});
  static Op nested(Txn txn);
};

struct Txn {
  std::vector<Compare> compare;
  std::vector<Op> success, failure;
};

struct KeyValue {
  std::string key, value;
  int64_t create = 0, mod = 0, version = 0, lease = 0;
};

struct TxnResponse;

// The answer to one operation, in the order of the operations of the branch taken.
struct OpResponse {
  Op::Kind kind = Op::Kind::kPut;
  std::optional<KeyValue> prev_kv;         // a put's, when asked and the key was there
  int64_t deleted = 0;                     // a delete's
  std::vector<KeyValue> kvs;               // a range's
  std::shared_ptr<const TxnResponse> txn;  // a nested transaction's
};

struct TxnResponse {
  int64_t revision = 0;
  bool succeeded = false;  // the compares held: success was carried out, else failure
  std::vector<OpResponse> responses;
};

struct Range {
  std::string key, range_end;
  bool count_only = false;
};

struct RangeResponse {
  int64_t revision = 0;
  int64_t count = 0;
  std::vector<KeyValue> kvs;
};

struct WatchEvent {
  bool deleted = false;
  KeyValue kv;
};

// One message of a watch: changes in the order of their revisions, or why it ends.
struct WatchResponse {
  int64_t compact_revision = 0;  // the history begins past the watch's start: it ends
  bool canceled = false;
  std::vector<WatchEvent> events;
};

// What etcd counts of a transaction against its limit of operations (--max-txn-ops, 128
// by default): its own operations or compares, the more, plus what its costliest nested
// transaction counts so. (etcd checks a nested transaction against what its parent
// leaves: 118 puts and a consume of 9 compares go in one, 119 do not.)
size_t need(const Txn& txn);
// The same, of one operation (a put counts 0; a nested transaction what need() counts of it).
size_t need(const Op& op);

// One client of etcd, used by one thread at a time.
class Client {
 public:
  enum class Result {
    kOk,       // answered
    kNotSent,  // certainly not carried out (no connection could be made, or etcd refused it)
    kUnknown,  // sent, and no answer: it may have been carried out
  };
  virtual ~Client() = default;

  // timeout_ms, when not 0 and shorter than the client's own timeout, bounds the call in
  // its place. *err says what went wrong.
  virtual Result txn(const Txn& txn, TxnResponse* out, std::string* err, long timeout_ms = 0) = 0;
  virtual Result range(const Range& range, RangeResponse* out, std::string* err, long timeout_ms = 0) = 0;
  // A lease of ttl_s seconds (*id); renewing one tells its TTL left (0 or less: gone).
  virtual Result grant(int64_t ttl_s, int64_t* id, std::string* err) = 0;
  virtual Result keepalive(int64_t id, int64_t* ttl, std::string* err, long timeout_ms = 0) = 0;
  virtual Result revoke(int64_t id, std::string* err) = 0;
  // Watches [key, range_end) from revision from: each message to on_message, which returns
  // false to end it; stop is polled (about every 100 ms), and ends it when set. Returns when
  // the watch ends, with why in *err.
  virtual void watch(const std::string& key, const std::string& range_end, int64_t from,
                     const std::function<bool(const WatchResponse&)>& on_message, const std::atomic<bool>& stop,
                     std::string* err) = 0;
  // What member i says of itself, asked directly (no other member in its place), within
  // timeout_ms: false when it does not answer. *id is its member id, *leader the id of the
  // leader it follows (0 when it knows none).
  virtual bool member_state(size_t i, long timeout_ms, uint64_t* id, uint64_t* leader) = 0;
};

// Makes a client for a thread of the engine: the gateway's in a service, the model's in a
// simulation.
using ClientMaker = std::function<std::unique_ptr<Client>()>;

}  // namespace veq::etcd
