// Makes the engine a service runs, local or a cluster host's, behind one face, so that the
// command line has one serve path: the data directory checked to be the engine's own, the
// log opened, the state brought up to date, the engine made and started. And what the
// command line reads of an engine's state with no service running (the at-rest entry
// points): the command line includes this and the seam, never an engine's own headers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/datadir.h"
#include "engine/engine.h"
#include "log/log.h"

namespace veq {

struct EngineSettings {
  bool sync = false;  // local: each group waits for one fdatasync of the log
  // A cluster host's members (as given, comma-separated); empty for the local engine.
  std::string members;
  // The cluster's: each member's URL, the prefix of the keys, TLS (the CA to trust, the
  // host's certificate and key), the login (the password read from its file), the lease.
  std::vector<std::string> urls;
  std::string prefix = "veq";
  std::string ca, cert, key;
  std::string user, password;
  int lease_s = 0;  // 0: the default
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

namespace at_rest {

// The state that the next start of a local service on data will have, read while none
// runs: its store with the log's tail after the store's point laid over it, read only;
// *from_log says whether the log holds changes that the store does not yet. Null when the
// store or the log cannot be read (*err).
std::unique_ptr<StatusSource> stopped_state(const std::string& data, const StatusFilter& filter, bool* from_log,
                                            std::string* err);

// The full check of every page of a stopped service's store, db; false (*err) when damaged.
bool check_store(const std::string& db, std::string* err);

// How a follow of the cluster ended.
enum class FollowEnd {
  kFailed,     // the cluster could not be reached, after is beyond its last revision, or told() said stop
  kCompacted,  // the revisions it must go through are compacted away
};
// Tells show each change that the cluster of settings makes after revision after (none:
// from now on), as the log entry a host writes of it (its line, without the line end) and
// its revision; told() once for each part the watch tells, false to stop. say tells the
// user what happens on the way. Runs until it ends so.
FollowEnd follow_cluster(const EngineSettings& settings, std::optional<int64_t> after,
                         const std::function<void(const std::string& line, int64_t rev)>& show,
                         const std::function<bool()>& told, const std::function<void(const std::string&)>& say);

}  // namespace at_rest

}  // namespace veq
