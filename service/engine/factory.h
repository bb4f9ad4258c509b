// Makes the engine a service runs, local or a cluster host's, behind one face, so that the
// command line has one serve path: the data directory checked to be the engine's own, the
// log opened, the state brought up to date, the engine made and started.
#pragma once

#include <memory>
#include <string>

#include "base/datadir.h"
#include "engine/cluster/cluster_engine.h"
#include "engine/engine.h"
#include "log/log.h"

namespace veq {

struct EngineSettings {
  bool sync = false;  // local: each group waits for one fdatasync of the log
  // A cluster host's: its members (as given, comma-separated) and its etcd options; an
  // empty members means the local engine.
  std::string members;
  ClusterOptions cluster;
};

class ServedEngine {
 public:
  virtual ~ServedEngine() = default;

  // Opens the log and the state kept in data (locked already) and brings the state up to
  // date with the log. *entries gets what the start writes after its start entry (what was
  // found amiss, what was replayed); what the start entry says of the engine goes in *info.
  virtual bool open(DataDir& data, const std::string& stamp, std::string* entries, entry::StartInfo* info,
                    std::string* err) = 0;
  virtual Engine& engine() = 0;
  virtual Log& log() = 0;
  // Starts the engine's own threads, once the loop has blocked the signals it reads; more
  // of what the start writes after its start entry goes in *entries.
  virtual bool start(std::string* entries, std::string* err) = 0;
  // What the service tells that it serves, after the socket: e.g. "(data in D)".
  virtual std::string where(const DataDir& data) const = 0;
};

// Makes the engine that settings name. Called before the service's socket is bound: the
// local engine opens its watch first (see local_engine.h).
std::unique_ptr<ServedEngine> make_engine(const EngineSettings& settings, std::string* err);

}  // namespace veq
