#include "engine/factory.h"

#include <stdio.h>
#include <sys/stat.h>

#include <optional>

#include "engine/cluster/cluster_engine.h"
#include "engine/cluster/history.h"
#include "engine/local/local_engine.h"
#include "engine/local/recovery.h"
#include "engine/local/stopped.h"
#include "engine/local/store.h"
#include "engine/local/watch.h"

namespace veq {

namespace {

// The cluster's options as the engine takes them.
ClusterOptions cluster_options(const EngineSettings& s) {
  ClusterOptions co;
  co.etcd.endpoints = s.urls;
  co.etcd.ca = s.ca;
  co.etcd.cert = s.cert;
  co.etcd.key = s.key;
  co.etcd.user = s.user;
  co.etcd.password = s.password;
  co.prefix = s.prefix;
  if (s.lease_s != 0) co.lease_ttl_s = s.lease_s;
  return co;
}

// A last entry that a crash left half written, cut off by the log's open: said at start.
void note_repair(size_t dropped, const std::string& stamp, std::string* entries) {
  if (dropped == 0) return;
  std::string repair = "cut off " + std::to_string(dropped) + " bytes of a last entry left half written";
  fprintf(stderr, "veqd: %s\n", repair.c_str());
  entry::error(*entries, stamp, repair);
}

class Local : public ServedEngine {
 public:
  explicit Local(bool sync) : sync_(sync) {}

  // The watch's descriptor is taken before the socket's: when a killed service's files are
  // let go, the kernel ends them in the reverse order of their numbers, and ending a watch
  // can take a while; the socket must be gone by then, since its lock already is, or a new
  // service started at once would find it still answering.
  bool prepare(std::string* err) { return watch_.open(err); }

  bool open(DataDir& data, const std::string& stamp, std::string* entries, entry::StartInfo* info,
            std::string* err) override {
    size_t dropped = 0;
    bool clean = false;
    // A start checks the database's structure; after anything but a clean stop, every page
    // too, once the service serves (start()); before it serves when the last run found the
    // pages damaged.
    if (!own_directory(data, err) || !log_.open(data.file("veq.log"), &dropped, &clean, err, data.fd())) return false;
    bool damaged = says_store_damaged(log_.last_entry());
    check_pages_ = !clean && !damaged;
    // The store is brought up to date from the log before anything is served. A store that
    // fails on the way, when its pages are not known good, is checked for what to say.
    auto checked = [&] {
      std::string why;
      if (check_pages_ && !Store::check_file(data.file("veq.db"), &why)) *err = why;
      return false;
    };
    if (!store_.open(data.file("veq.db"), sync_, damaged ? Store::Check::kFull : Store::Check::kStructure, err))
      return checked();
    Recovered recovered;
    const bool fresh = store_.fresh();
    if (!recover(log_, store_, stamp, &recovered, err)) return checked();
    log_.hold_name();
    engine_.emplace(log_, store_, watch_, data.file("veq.db"), sync_);
    if (!engine_->open(err)) return false;
    note_repair(dropped, stamp, entries);
    if (recovered.changes > 0) entry::replayed(*entries, stamp, recovered.changes, fresh, recovered.files);
    if (!recovered.notes.empty()) fputs(recovered.notes.c_str(), stderr);
    *entries += recovered.notes;
    info->sync = sync_;
    info->store = store_.id();
    return true;
  }

  Engine& engine() override { return *engine_; }
  Log& log() override { return log_; }
  bool start(std::string*, std::string* err) override { return engine_->start(err, check_pages_); }
  std::string where(const DataDir& data) const override { return "(data in " + data.path() + ")"; }

 private:
  // A cluster host's directory (recorded in it) is refused: a local start would build a
  // second state from its log.
  static bool own_directory(const DataDir& data, std::string* err) {
    ClusterRecord record;
    int found = read_cluster_record(data.fd(), data.path(), &record, err);
    if (found == 1)
      *err = data.path() + " is the data directory of a host of the cluster at " + record.members + " (prefix " +
             record.prefix + "), whose events and tasks are in the cluster: start it with --cluster " + record.members +
             " --cluster-prefix " + record.prefix + ", or give another --data";
    return found == 0;
  }

  bool sync_;
  bool check_pages_ = false;  // the last stop was not a clean one
  Watch watch_;
  Log log_;
  Store store_;
  std::optional<LocalEngine> engine_;
};

class Cluster : public ServedEngine {
 public:
  explicit Cluster(const EngineSettings& settings) : settings_(settings) {}

  bool open(DataDir& data, const std::string& stamp, std::string* entries, entry::StartInfo* info,
            std::string* err) override {
    size_t dropped = 0;
    bool clean = false;
    ClusterOptions options = cluster_options(settings_);
    if (!own_directory(data, &options.host, err) || !log_.open(data.file("veq.log"), &dropped, &clean, err, data.fd()))
      return false;
    engine_.emplace(log_, options);
    note_repair(dropped, stamp, entries);
    info->cluster = settings_.members;
    info->prefix = settings_.prefix;
    return true;
  }

  Engine& engine() override { return *engine_; }
  Log& log() override { return log_; }
  bool start(std::string* entries, std::string* err) override { return engine_->start(entries, err); }
  std::string where(const DataDir& data) const override {
    return "(data in " + data.path() + ", cluster " + settings_.members + ", prefix " + settings_.prefix + ")";
  }

 private:
  // A cluster host's directory holds no local store, and serves one prefix: recorded here,
  // with the members and the host's id (*host), for later starts and for the status of a
  // stopped host.
  bool own_directory(const DataDir& data, std::string* host, std::string* err) const {
    struct stat st;
    if (fstatat(data.fd(), "veq.db", &st, AT_SYMLINK_NOFOLLOW) == 0) {
      *err = data.path() +
             " holds a local store (veq.db) that a host of a cluster would not use: give another"
             " --data, or start it without --cluster";
      return false;
    }
    const std::string& prefix = settings_.prefix;
    ClusterRecord record;
    int found = read_cluster_record(data.fd(), data.path(), &record, err);
    if (found < 0) return false;
    if (found == 1 && record.prefix != prefix) {
      *err = data.path() + " is the data directory of a host of the cluster prefix " + record.prefix + ", not " +
             prefix + ": its log tells of that prefix's events; give another --data";
      return false;
    }
    *host = record.host;
    if (found == 1 && record.members == settings_.members && !host->empty()) return true;
    // A record made before hosts had ids gets one.
    if (host->empty() && (*host = new_host_id(err)).empty()) return false;
    return write_cluster_record(data.fd(), data.path(), {settings_.members, prefix, *host}, err);
  }

  EngineSettings settings_;
  Log log_;
  std::optional<ClusterEngine> engine_;
};

}  // namespace

std::unique_ptr<ServedEngine> make_engine(const EngineSettings& settings, std::string* err) {
  if (!settings.members.empty()) {
    return std::make_unique<Cluster>(settings);
  }
  auto local = std::make_unique<Local>(settings.sync);
  if (!local->prepare(err)) return nullptr;
  return local;
}

namespace at_rest {

std::unique_ptr<StatusSource> stopped_state(const std::string& data, const StatusFilter& filter, bool* from_log,
                                            std::string* err) {
  return veq::stopped_state(data, filter, from_log, err);
}

bool check_store(const std::string& db, std::string* err) {
  return Store::check_file(db, err);
}

FollowEnd follow_cluster(const EngineSettings& settings, std::optional<int64_t> after,
                         const std::function<void(const std::string& line, int64_t rev)>& show,
                         const std::function<bool()>& told, const std::function<void(const std::string&)>& say) {
  HistoryEnd end = follow_history(cluster_options(settings).etcd, settings.prefix, after, show, told, say);
  return end == HistoryEnd::kCompacted ? FollowEnd::kCompacted : FollowEnd::kFailed;
}

}  // namespace at_rest

}  // namespace veq
