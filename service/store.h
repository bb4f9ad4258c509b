// Events and tasks, kept in SQLite (DATA/veq.db).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "change.h"

namespace veq {

struct EventState {
  std::string name;
  bool posted = false;
  int64_t posts = 0;
  int64_t last_post_ms = 0;  // Unix time in milliseconds
};

// A place in the log: the file (device and inode) and a byte offset in it.
struct ReplayPoint {
  uint64_t dev = 0, ino = 0;
  int64_t offset = 0;
};

class Store {
 public:
  Store() = default;
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens or creates the database. sync makes each commit wait for the disk. A database
  // that is empty or fails SQLite's quick check is refused, and left untouched.
  bool open(const std::string& path, bool sync, std::string* err);
  // Opens an existing database for reading only; false with *err empty when there is none.
  bool open_readonly(const std::string& path, std::string* err);

  // Whether the database file was deleted while open: changes would be lost.
  bool unlinked() const;

  // Applies changes, in their order, in one transaction that also records point (how far
  // into the log the tables now reach) and the sequence counter: all of it or nothing.
  bool apply(const std::vector<Change>& changes, const ReplayPoint& point, std::string* err);

  // How far into which log file the tables reach (ino 0: not known, from a version 1
  // database, whose tables held the whole log).
  bool replay_point(ReplayPoint* point, std::string* err);

  // Pages written to the WAL since the last checkpoint, and a checkpoint that copies them
  // into the database (waiting for the disk) as far as readers allow.
  int wal_frames() const { return wal_frames_; }
  bool checkpoint(std::string* err);

  // Whether event is pending for task: posted, and posted after the task last reset it.
  bool pending(std::string_view task, std::string_view event, bool* out, std::string* err);

  // The state, read a row at a time in memory that does not grow with the store: events by
  // name, tasks by name, and a task's pending events in the order they were last posted.
  // only, when given, limits a listing to the one name. A callback returning false stops it.
  bool each_event(const std::optional<std::string>& only,
                  const std::function<bool(const EventState&)>& fn, std::string* err);
  bool each_task(const std::optional<std::string>& only,
                 const std::function<bool(const std::string& name, int64_t reset_seq)>& fn,
                 std::string* err);
  bool each_pending(const std::string& task, int64_t reset_seq,
                    const std::optional<std::string>& only,
                    const std::function<bool(const std::string&)>& fn, std::string* err);

  static constexpr int kSchemaVersion = 2;

 private:
  enum Stmt {
    kBegin, kCommit, kRollback,
    kEventPost, kTaskUpsert, kTaskEventsClear, kTaskTouch, kTaskEventUpsert, kEventClear,
    kPending, kMetaSet, kMetaGet, kStmtCount
  };
  void rollback();
  bool read_meta(ReplayPoint* point, std::string* err);
  bool set_meta(const char* key, int64_t value, std::string* err);
  bool check(const std::string& path, std::string* err);
  bool exec(const char* sql, std::string* err);
  bool prepare_all(std::string* err);
  bool step(Stmt s, std::string* err);
  bool fail(std::string* err, const char* what);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmts_[kStmtCount] = {};
  int64_t seq_ = 0;  // orders posts and resets; the highest in use (kept in meta)
  int wal_frames_ = 0;
  int file_fd_ = -1;  // the database file, to notice its deletion
};

}  // namespace veq
