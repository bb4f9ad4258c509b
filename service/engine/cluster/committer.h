// Carrying out a batch of groups in the cluster: its plan's transactions, with the line's
// upkeep in the room they leave, and the settling of the consumes whose transaction's
// outcome is not known; then each group's outcome read from the answers. One for the engine,
// used by every committer thread at once: what they share (the session, the line, the
// request numbers) is safe to share.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/cluster/etcd.h"
#include "engine/cluster/line.h"
#include "engine/cluster/session.h"
#include "engine/cluster/state.h"
#include "engine/cluster/txn.h"

namespace veq {

class Committer {
 public:
  Committer(const Keys& keys, Session& session, WaiterLine& line, const std::atomic<bool>& stopping)
      : keys_(keys), session_(session), line_(line), stopping_(stopping) {}

  struct Carried {
    std::vector<Seen::Kv> written;     // what its transactions put, for the view at once
    std::vector<txn::Result> results;  // one for each group, in order
  };
  Carried carry_out(const std::vector<txn::Planned>& groups, EtcdClient& etcd);

  // One transaction of the line's upkeep alone, between groups; false when the cluster did
  // not carry it out.
  bool upkeep(EtcdClient& etcd);

 private:
  // Runs one transaction: puts, consumes, and as much upkeep of keys as there is room for.
  void transact(EtcdClient& etcd, const std::vector<std::pair<std::string, std::string>>& puts,
                std::vector<txn::Consume>& consumes, txn::Transaction* transaction);
  // Learns whether a consume whose transaction's outcome is not known committed: 1 yes,
  // 0 no (and now never will), -1 still not known.
  int resolve(EtcdClient& etcd, const std::string& q, int64_t* rev);

  const Keys& keys_;
  Session& session_;
  WaiterLine& line_;
  const std::atomic<bool>& stopping_;
  std::atomic<uint64_t> next_request_{1};  // the number of the next consume's request key
};

}  // namespace veq
