// Following the cluster: every change under the prefix, in order, from one revision on, as
// one watch stream; a history compacted past it is read again whole, and the watch goes on
// from there. A member that fails moves the stream to the next.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "engine/cluster/etcd.h"
#include "engine/cluster/etcd_api.h"
#include "engine/cluster/state.h"

namespace veq {

// Reads every key under the prefix at one revision (a snapshot).
bool read_all(etcd::Client& etcd, const Keys& keys, Seen* seen, std::string* err);

class Watcher {
 public:
  // make: the watch's client, on its thread; endpoints: where what befalls the watch is said.
  Watcher(etcd::ClientMaker make, Endpoints& endpoints, const Keys& keys)
      : make_(std::move(make)), endpoints_(endpoints), keys_(keys) {}

  // Watches from revision from until stopping, handing each batch of changes (or a whole
  // state read again) to deliver. rewatch, set by anyone, ends the stream so that it is made
  // again (on another member, after a failure). A watch that ended and is not made again
  // within give_up_ms calls watching(false); made again after that, watching(true).
  void run(int64_t from, const std::atomic<bool>& stopping, std::atomic<bool>& rewatch,
           const std::function<void(Seen)>& deliver, long give_up_ms, const std::function<void(bool)>& watching);

  // From now on a history compacted past the watch is not read again whole: run() returns,
  // with *compacted set to the revision the history now begins at. For a reader that must
  // see every change, or say that it cannot.
  void end_when_compacted(int64_t* compacted) { compacted_ = compacted; }

 private:
  etcd::ClientMaker make_;
  Endpoints& endpoints_;
  const Keys& keys_;
  int64_t* compacted_ = nullptr;
};

}  // namespace veq
