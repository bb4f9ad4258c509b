// Events and tasks, kept in SQLite (DATA/veq.db).
#pragma once

#include <cstdint>
#include <optional>
#include <sqlite3.h>
#include <string>
#include <string_view>
#include <vector>

#include "base/change.h"
#include "log/log.h"

namespace veq {

class Store {
 public:
  Store() = default;
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  enum class Check {
    kStructure,  // the header, its page count against the file's size, the schema version
    kFull,       // that, and SQLite's quick check of every page
  };

  // Opens or creates the database. sync makes each commit wait for the disk. A database
  // that fails the check is refused, and left untouched.
  bool open(const std::string& path, bool sync, Check check, std::string* err);
  // Opens an existing database for reading only, after the structural check unless it is
  // one the service itself has open (a checkpoint may be changing its size). *missing (and
  // false, *err empty) when there is none; any other failure is an error.
  bool open_readonly(const std::string& path, bool* missing, std::string* err, bool in_use = false);

  // The structural check alone, of the file at path; *err names the file and the problem.
  static bool check_structure(const std::string& path, std::string* err);
  // SQLite's check of every page; *err tells the first problem.
  bool check_pages(const std::string& path, std::string* err);
  // Both checks of the file at path, read only (veqd --check).
  static bool check_file(const std::string& path, std::string* err);

  // Whether the database's first replay has not finished: it was made new, and may hold
  // part of the log or none of it, so every file is read from its first change.
  bool fresh() const { return fresh_; }

  // Whether the database file was deleted while open: changes would be lost.
  bool unlinked() const;

  // Applies changes (in the order of their numbers) in one transaction that also records
  // point (how far into the log the tables now reach) and the last change's number: all of
  // it or nothing. replay_done ends a fresh database's first replay in the same transaction.
  bool apply(const std::vector<Change>& changes, const ReplayPoint& point, std::string* err, bool replay_done = true);

  // The number of the last change the tables hold (0 for none), and how far into which log
  // file they reach (ino 0: not known, from a version 1 database).
  int64_t last_seq() const { return seq_; }
  // Its own number, drawn when it is first opened to be written (0: not known, as from a
  // reader of a store that never was): the service's start entries name it.
  uint64_t id() const { return id_; }
  // Makes the counter go on after seq, though the changes up to it are not held.
  bool skip_to(int64_t seq, std::string* err);
  bool replay_point(ReplayPoint* point, std::string* err);

  // Pages written to the WAL since the last checkpoint, and a checkpoint that copies them
  // into the database (waiting for the disk) as far as readers allow.
  int wal_frames() const { return wal_frames_; }
  bool checkpoint(std::string* err);
  // From now on nothing is checkpointed, not even when the database is closed: what is not
  // in the database file stays in the WAL, for the next start.
  void stop_checkpoints();

  // The rows that say whether event is pending for task: the event (posted false and seq 0
  // when there is none) and the task's two resets (0 when none).
  // The deliveries of event to task by holds since the task last consumed the event or was
  // reset for it.
  // Whether holds delivered anything to task: most tasks' listings then need no look at
  // each pending event's count.
  bool any_deliveries(std::string_view task, bool* any, std::string* err);
  // *seq: the number of the last hold counted.
  bool deliveries(std::string_view task, std::string_view event, int64_t* count, int64_t* seq, std::string* err);
  // Until when the pair is kept from its task (a retry delay), and the number of the change
  // that kept it; 0 when it is not, or a reset since cleared it.
  bool retry(std::string_view task, std::string_view event, int64_t* until, int64_t* seq, std::string* err);
  // Whether any pair is kept so at all: a store with none needs no look at each.
  bool any_retries(bool* any, std::string* err);
  bool rows(std::string_view task, std::string_view event, EventState* e, int64_t* task_reset, int64_t* pair_reset,
            std::string* err);

  // A listing read a row at a time, in memory that does not grow with the store.
  class Cursor {
   public:
    Cursor() = default;
    ~Cursor();
    Cursor(Cursor&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
    Cursor& operator=(Cursor&& o) noexcept;
    // 1 with a row, 0 at the end, -1 on failure (*err).
    int next(std::string* err);
    std::string name(int column) const;
    int64_t number(int column) const;

   private:
    friend class Store;
    sqlite3_stmt* s_ = nullptr;
  };
  // Of the (at most) max events by name after *after (from the first without it), those
  // neither posted nor consumed at or after before_ms; *after then names the last one
  // looked at, or nothing at the end.
  bool idle_events(int64_t before_ms, std::optional<std::string>* after, size_t max, std::vector<std::string>* out,
                   std::string* err);
  // Events by name (name, posted, posts, last_post, seq); only, when not empty, the one.
  bool events(const std::string* only, Cursor* out, std::string* err);
  // Tasks by name (name, reset_seq).
  bool tasks(const std::string* only, Cursor* out, std::string* err);
  // A task's pending events in the order of their last post (name, seq).
  bool pending_of(const std::string& task, int64_t reset_seq, const std::string* only, Cursor* out, std::string* err);

  // A read transaction: what the listings see stays as it was when it began.
  bool begin_read(std::string* err);

  // A task's last consume of each event, by the event's name (event, at, seq, pid, uid).
  bool consumed_of(const std::string& task, const std::string* only, Cursor* out, std::string* err);

  static constexpr int kSchemaVersion = 3;

 private:
  enum Stmt {
    kBegin,
    kCommit,
    kRollback,
    kEventGet,
    kEventPut,
    kTaskGet,
    kTaskPut,
    kTaskEventsClear,
    kTaskTouch,
    kTaskEventPut,
    kPairGet,
    kMetaSet,
    kMetaGet,
    kConsumedPut,
    kEventForget,
    kPairsForget,
    kConsumedForget,
    kDeliveriesGet,
    kDeliveriesAdd,
    kDeliveriesOfTask,
    kDeliveriesOfPair,
    kDeliveriesOfEvent,
    kDeliveriesAny,
    kRetryGet,
    kRetryPut,
    kRetriesOfTask,
    kRetriesOfPair,
    kRetriesOfEvent,
    kRetriesAny,
    kStmtCount
  };
  bool open_db(const std::string& path, int flags, std::string* err);
  // Makes a new database at path: built under another name and renamed into place once its
  // tables are committed, so that a start killed meanwhile leaves no half-made one.
  static bool create(const std::string& path, std::string* err);
  void rollback();
  bool read_meta(ReplayPoint* point, std::string* err);
  bool set_meta(const char* key, int64_t value, std::string* err);
  bool exec(const char* sql, std::string* err);
  // The task's last reset of all its events, or (with event) of that one; 0 when none.
  bool reset_of(std::string_view task, const std::string_view* event, int64_t* seq, std::string* err);
  bool prepare_all(std::string* err);
  bool step(Stmt s, std::string* err);
  bool fail(std::string* err, const std::string& what);
  // Binds a name as its bytes (the empty name too: a blob, not NULL).
  static void bind_name(sqlite3_stmt* s, int i, std::string_view v);
  bool prepare(const char* sql, Cursor* out, std::string* err);
  // A listing by name: the one name (sql one, with ?1), or all of them (sql all).
  bool by_name(const char* one, const char* all, const std::string* only, Cursor* out, std::string* err);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmts_[kStmtCount] = {};
  int64_t seq_ = 0;  // the last change the tables hold (kept in meta)
  uint64_t id_ = 0;  // kept in meta
  int wal_frames_ = 0;
  int file_fd_ = -1;  // the database file, to notice its deletion
  bool fresh_ = false;
};

}  // namespace veq
