// The local engine: the state of one host, in DATA/veq.log (each group's one durable
// record) and DATA/veq.db (SQLite, brought up to date from the log by the fold thread).
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/engine.h"
#include "engine/local/folder.h"
#include "engine/local/store.h"
#include "engine/local/syncer.h"
#include "engine/local/watch.h"
#include "log/log.h"

namespace veq {

// How the stop of a service that found its store (db) damaged ends its log: an error entry
// after the stop entry, appended to out. A start whose log's last entry says so checks every
// page before it serves, and refuses the file.
void store_damaged(std::string& out, const std::string& db);
bool says_store_damaged(std::string_view last_entry);

class LocalEngine : public Engine {
 public:
  // The log and the store are open and the store is up to date with the log (recover()).
  // db is the store's path, for the connections that read it. sync: each group waits for
  // an fdatasync of the log begun after its write (the syncer's, while the loop writes on).
  // watch is open already (see main.cpp: why before the socket).
  LocalEngine(Log& log, Store& store, Watch& watch, std::string db, bool sync);
  ~LocalEngine() override;

  // Opens the reading connection and the watch on the files, before the loop takes fds().
  bool open(std::string* err);
  // Starts the fold thread (with the signal mask of the caller). check_pages: every page of
  // the store is checked there first (after an unclean stop), while the service serves.
  bool start(std::string* err, bool check_pages = false);

  std::vector<int> fds() const override {
    if (sync_) return {folder_.report_fd(), watch_.fd(), syncer_.fd()};
    return {folder_.report_fd(), watch_.fd()};
  }
  void ready(int fd, Sink& sink) override;
  void poll(Sink& sink) override;
  int64_t last_seq() const override { return seq_; }
  bool writable(std::string* why) override;
  void commit(Group&& group) override;
  bool pending(std::string_view task, std::string_view event, bool* out, Post* post, std::string* err) override;
  bool retry_until(std::string_view task, std::string_view event, int64_t* until, std::string* err) override;
  bool posted_ever(std::string_view event, bool* out, std::string* err) override;
  bool deliveries(std::string_view task, std::string_view event, int64_t* count, int64_t* seq,
                  std::string* err) override;
  bool holds() const override { return true; }
  bool idle_events(int64_t before_ms, std::optional<std::string>* after, size_t max, std::vector<std::string>* out,
                   std::string* err) override;
  void status(uint64_t ticket, const StatusFilter& filter) override;
  bool reopen(std::string_view why, std::string* path, std::string* err) override;
  bool deferred() const override { return asks_due_; }
  void run_deferred(bool here) override;
  void finish(Sink& sink) override;
  bool stop(const std::string& entries, std::string* err) override;
  void abandon() override;

 private:
  // Writes entries to the log (making the log again when it was deleted under the service)
  // and tells where it now ends.
  Outcome write(const std::string& entries, ReplayPoint* point, std::string* err);
  // What happened to the log and the database files since the last look (one read).
  void look_at_files();
  // Takes the fold thread's progress: trims the view, readies the statuses waiting for it.
  void take_progress(Sink& sink);
  // The log file changed (reopened): the fold thread and the watch follow it.
  void rewatch_log();
  // With sync: the groups written whose sync has ended (done), in order, are complete, and
  // go to the folder; once a sync has failed, every group after the last synced is unknown.
  void settle(const Syncer::Done& done);
  // Waits for every group's sync and settles them all: before the log's descriptor
  // changes, and at the stop.
  void settle_all();

  struct StatusWait {
    uint64_t ticket;
    StatusFilter filter;
    uint64_t groups;         // the groups handed over when it was asked: it waits for their fold
    uint64_t failures;       // folds failed when it was asked
    uint64_t seen_failures;  // and when it last asked for a fold
  };

  // The loop's alone but for folder_, which carries the fold thread, and store_, which is
  // that thread's once it runs.
  Log& log_;
  Store& store_;  // the fold thread's once it runs
  const std::string db_;
  const bool sync_;
  Folder folder_;
  Store reader_;            // the loop's own connection, for pending()
  int64_t seq_;             // the last change written to the log
  uint64_t submitted_ = 0;  // groups handed to the folder
  Delta unfolded_;          // written, and perhaps not in the store yet: laid over what reader_ reads
  // What reader_ last read of a pair (task, NUL, event): the store beneath stands for it
  // until the view is trimmed (a fold's progress), so that a wait asked again, a peek in a
  // loop, costs no read. Few, and only what pending() needs: emptied when full.
  struct Rows {
    bool posted = false;
    int64_t post_seq = 0, post_ms = 0, task_reset = 0, pair_reset = 0;
  };
  // What reader_ last read of a pair's retry delay (until, the change's number), kept as rows_ is.
  std::unordered_map<std::string, std::pair<int64_t, int64_t>> retry_rows_;
  // Whether the store or this run keeps any pair from its task: until one does, a wait's
  // check reads no retry row.
  bool retries_ = false;
  std::unordered_map<std::string, Rows> rows_;
  bool store_lost_ = false;
  bool backlog_full_ = false;  // changes are refused until folds catch up (said once)
  Watch& watch_;
  int log_wd_ = -1, db_wd_ = -1;
  bool log_touched_ = false, db_touched_ = false;  // to be examined (one fstat each)
  std::vector<Completion> done_;
  // Written, waiting for their sync (in the order written; a group that failed to write
  // waits behind them): told and folded once the sync covering ask has ended.
  struct Unsynced {
    bool written;
    uint64_t ask;  // 0: not asked yet
    Completion done;
    std::vector<Change> changes;
    ReplayPoint point;
  };
  std::deque<Unsynced> unsynced_;
  bool asks_due_ = false;  // some of them are not asked yet
  Syncer syncer_;
  std::vector<StatusWait> statuses_;
  Folder::Progress progress_;  // as the fold thread last told
};

}  // namespace veq
