/*
 * Builds the operations of a transaction and counts its cost by recursing through nested ones.
 */
#include "engine/cluster/etcd_api.h"

#include <algorithm>

namespace veq::etcd {

Op Op::put(std::string key, std::string value, int64_t lease) {
  Op op;
  op.kind = Kind::kPut;
  op.key = std::move(key);
  op.value = std::move(value);
  op.lease = lease;
  op.prev_kv = lease != 0;  // a put again keeps its create_revision, which the answer tells
  return op;
}

Op Op::del(std::string key) {
  Op op;
  op.kind = Kind::kDelete;
  op.key = std::move(key);
  return op;
}

Op Op::range(std::string key, std::string range_end) {
  Op op;
  op.kind = Kind::kRange;
  op.key = std::move(key);
  op.range_end = std::move(range_end);
  return op;
}

Op Op::nested(Txn txn) {
  Op op;
  op.kind = Kind::kTxn;
  // Copies of the op share this one transaction, which is const so none can change it under
  // another.
  op.txn = std::make_shared<const Txn>(std::move(txn));
  return op;
}

size_t need(const Op& op) {
  return op.kind == Op::Kind::kTxn && op.txn != nullptr ? need(*op.txn) : 0;
}

size_t need(const Txn& txn) {
  // The nested op itself counts here: 118 puts and a transaction of 9 compares give 119 + 9 = 128.
  size_t own = std::max({txn.compare.size(), txn.success.size(), txn.failure.size()}), nested = 0;
  for (const auto* branch : {&txn.success, &txn.failure})
    for (const Op& op : *branch) nested = std::max(nested, need(op));
  // Nested transactions side by side don't add up; only the costliest counts.
  return own + nested;
}

}  // namespace veq::etcd
