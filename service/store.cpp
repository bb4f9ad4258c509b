#include "store.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>
#include <unordered_map>
#include <vector>

namespace veq {

namespace {

// The schema. An event is pending for a task while it is posted and its last post (seq) is
// later than both the task's last reset of all its events and its last reset of that one
// event. Version 2 added meta: the sequence counter and how far into the log the tables
// reach (the replay point), each a row of its own so that a start reads them, not scans.
const char kSchemaV1[] =
    "CREATE TABLE events("
    "  name BLOB PRIMARY KEY, posted INTEGER NOT NULL, posts INTEGER NOT NULL,"
    "  last_post INTEGER NOT NULL, seq INTEGER NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE tasks(name BLOB PRIMARY KEY, reset_seq INTEGER NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE task_events("
    "  task BLOB NOT NULL, event BLOB NOT NULL, reset_seq INTEGER NOT NULL,"
    "  PRIMARY KEY(task, event)) WITHOUT ROWID;";
// From version 1: the counter is found once by a scan; the replay point is unknown (0),
// which a start takes as "the whole log is in the tables", as it was for version 1.
const char kSchemaV2[] =
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID;"
    "INSERT INTO meta(key, value) SELECT 'seq', max(coalesce((SELECT max(seq) FROM events), 0),"
    " coalesce((SELECT max(reset_seq) FROM tasks), 0),"
    " coalesce((SELECT max(reset_seq) FROM task_events), 0));"
    "INSERT INTO meta(key, value) VALUES('log_dev', 0), ('log_ino', 0), ('log_offset', 0);"
    "PRAGMA user_version = 2;";

const char* const kSql[] = {
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "INSERT INTO events(name, posted, posts, last_post, seq) VALUES(?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT(name) DO UPDATE SET posted = excluded.posted, posts = posts + excluded.posts, "
    "last_post = excluded.last_post, seq = excluded.seq",
    "INSERT INTO tasks(name, reset_seq) VALUES(?1, ?2) "
    "ON CONFLICT(name) DO UPDATE SET reset_seq = excluded.reset_seq",
    "DELETE FROM task_events WHERE task = ?1",
    "INSERT OR IGNORE INTO tasks(name, reset_seq) VALUES(?1, 0)",
    "INSERT INTO task_events(task, event, reset_seq) VALUES(?1, ?2, ?3) "
    "ON CONFLICT(task, event) DO UPDATE SET reset_seq = excluded.reset_seq",
    "UPDATE events SET posted = 0 WHERE name = ?1",
    "SELECT 1 FROM events e WHERE e.name = ?2 AND e.posted = 1"
    " AND e.seq > coalesce((SELECT reset_seq FROM tasks WHERE name = ?1), 0)"
    " AND e.seq > coalesce((SELECT reset_seq FROM task_events WHERE task = ?1 AND event = ?2), 0)",
    "INSERT INTO meta(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
    "SELECT key, value FROM meta",
};

// Posted events in the order of their last post, so that a task's pending events are found
// from its last reset onwards rather than by a scan of every event. Added to databases of
// schema version 1 when they are opened; a veqd that does not know it still reads them.
const char kIndexes[] =
    "CREATE INDEX IF NOT EXISTS events_posted_by_seq ON events(seq) WHERE posted = 1;";


void bind_name(sqlite3_stmt* s, int i, std::string_view v) {
  // A zero-length blob must still bind as a blob, not NULL: the empty name is a name.
  sqlite3_bind_blob(s, i, v.empty() ? "" : v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

std::string column_name(sqlite3_stmt* s, int i) {
  const void* p = sqlite3_column_blob(s, i);
  int n = sqlite3_column_bytes(s, i);
  return p == nullptr ? std::string() : std::string(static_cast<const char*>(p), static_cast<size_t>(n));
}

}  // namespace

Store::~Store() {
  for (auto* s : stmts_) sqlite3_finalize(s);
  sqlite3_close(db_);
  if (file_fd_ >= 0) close(file_fd_);
}

bool Store::unlinked() const {
  struct stat st;
  return file_fd_ >= 0 && fstat(file_fd_, &st) == 0 && st.st_nlink == 0;
}

bool Store::fail(std::string* err, const char* what) {
  *err = std::string(what) + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
  return false;
}

bool Store::exec(const char* sql, std::string* err) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) == SQLITE_OK) return true;
  *err = std::string("database: ") + (msg ? msg : sqlite3_errmsg(db_));
  sqlite3_free(msg);
  return false;
}

namespace {
const char kAdvice[] = "; it is left as it is: move it away to start with an empty store";
}  // namespace

// An empty file is no database this service wrote (SQLite would take it for a new one); nor
// is one that SQLite cannot read through. Either is left as it is, for its owner.
bool Store::check(const std::string& path, std::string* err) {
  sqlite3_stmt* q = nullptr;
  std::vector<std::string> problems;
  bool ok = false;
  if (sqlite3_prepare_v2(db_, "PRAGMA quick_check(20)", -1, &q, nullptr) == SQLITE_OK) {
    int rc;
    while ((rc = sqlite3_step(q)) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(q, 0);
      std::string row = text != nullptr ? reinterpret_cast<const char*>(text) : "";
      if (row == "ok") ok = true;
      // A row may hold several lines; each problem is one.
      size_t start = 0;
      for (size_t nl; start <= row.size(); start = nl + 1) {
        nl = row.find('\n', start);
        if (nl == std::string::npos) nl = row.size();
        std::string line = row.substr(start, nl - start);
        if (!line.empty() && line != "ok" && line.rfind("*** in database", 0) != 0)
          problems.push_back(line);
      }
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) problems.push_back(sqlite3_errmsg(db_));
  } else {
    problems.push_back(sqlite3_errmsg(db_));
  }
  sqlite3_finalize(q);
  if (ok && problems.empty()) return true;
  std::string result = problems.empty() ? "unreadable" : problems.front();
  if (problems.size() > 1)
    result = "SQLite's quick check found " + std::to_string(problems.size()) + " problems, the first: " + result;
  *err = path + " is damaged (" + result + ")" + kAdvice + ", or restore it";
  return false;
}

bool Store::open(const std::string& path, bool sync, std::string* err) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
    struct stat wal;
    if (stat((path + "-wal").c_str(), &wal) != 0 || wal.st_size == 0) {
      *err = path + " is empty (0 bytes), not a database" + kAdvice;
      return false;
    }
  }

  // One thread uses the connection: no mutexes, and no memory statistics (which take one
  // on every allocation).
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                             SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_EXRESCODE |
                                             SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK)
    return fail(err, ("cannot open " + path).c_str());
  // A service that has just stopped may still be closing the database.
  sqlite3_busy_timeout(db_, 5000);
  if (!check(path, err)) return false;
  // Rows are a few dozen bytes, changed at random: small pages keep each commit's write to
  // the WAL small. (It takes effect only in a new database.)
  if (!exec("PRAGMA page_size = 1024", err) || !exec("PRAGMA journal_mode = WAL", err) ||
      !exec(sync ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL", err) ||
      !exec("PRAGMA cache_size = -4096", err))  // 4 MiB, whatever the number of events
    return false;

  sqlite3_stmt* v = nullptr;
  if (sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &v, nullptr) != SQLITE_OK)
    return fail(err, "cannot read the schema version");
  int version = sqlite3_step(v) == SQLITE_ROW ? sqlite3_column_int(v, 0) : -1;
  sqlite3_finalize(v);
  if (version < 0 || version > kSchemaVersion) {
    *err = path + " has schema version " + std::to_string(version) + "; this veqd reads versions 1 and " +
           std::to_string(kSchemaVersion);
    return false;
  }
  if (version < kSchemaVersion) {
    if (!exec("BEGIN IMMEDIATE", err)) return false;
    if ((version == 0 && !exec(kSchemaV1, err)) || !exec(kSchemaV2, err)) {
      std::string ignored;
      exec("ROLLBACK", &ignored);
      return false;
    }
    if (!exec("COMMIT", err)) return false;
  }
  if (!exec(kIndexes, err)) return false;
  // Checkpoints are left to the service (checkpoint()), which runs them when it is idle or
  // the WAL is long, rather than in the middle of serving every thousand pages.
  file_fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (file_fd_ < 0) {
    *err = "cannot open " + path + ": " + strerror(errno);
    return false;
  }
  sqlite3_wal_hook(db_, [](void* self, sqlite3*, const char*, int frames) {
    static_cast<Store*>(self)->wal_frames_ = frames;
    return SQLITE_OK;
  }, this);
  if (!prepare_all(err)) return false;
  ReplayPoint point;
  return read_meta(&point, err);
}

bool Store::read_meta(ReplayPoint* point, std::string* err) {
  sqlite3_stmt* s = stmts_[kMetaGet];
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    std::string_view key(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    int64_t value = sqlite3_column_int64(s, 1);
    if (key == "seq") seq_ = value;
    else if (key == "log_dev") point->dev = static_cast<uint64_t>(value);
    else if (key == "log_ino") point->ino = static_cast<uint64_t>(value);
    else if (key == "log_offset") point->offset = value;
  }
  sqlite3_reset(s);
  return rc == SQLITE_DONE || fail(err, "cannot read the database's meta rows");
}

bool Store::replay_point(ReplayPoint* point, std::string* err) { return read_meta(point, err); }

bool Store::set_meta(const char* key, int64_t value, std::string* err) {
  sqlite3_stmt* s = stmts_[kMetaSet];
  sqlite3_bind_text(s, 1, key, -1, SQLITE_STATIC);
  sqlite3_bind_int64(s, 2, value);
  return step(kMetaSet, err);
}

bool Store::apply(const std::vector<Change>& changes, const ReplayPoint& point, std::string* err) {
  // Coalesced: each name is written once however often it changed, with the values that
  // changing it in turn would leave (posts add up; the last post, reset and order count).
  struct EventAcc {
    int64_t posts = 0, last_ms = 0, seq = 0;
    int posted = -1;  // -1 unchanged
  };
  struct TaskAcc {
    int64_t reset_seq = -1;  // -1 when the task did not reset all its events
    std::unordered_map<std::string, int64_t> pairs;
  };
  std::unordered_map<std::string, EventAcc> events;
  std::unordered_map<std::string, TaskAcc> tasks;
  int64_t seq = seq_;
  for (const Change& c : changes) {
    switch (c.kind) {
      case Change::kSignal: {
        EventAcc& e = events[c.first];
        ++e.posts;
        e.last_ms = c.at_ms;
        e.seq = ++seq;
        e.posted = 1;
        break;
      }
      case Change::kResetEvent:
        events[c.first].posted = 0;
        break;
      case Change::kResetTask: {
        TaskAcc& t = tasks[c.first];
        t.reset_seq = ++seq;
        t.pairs.clear();
        break;
      }
      case Change::kResetPair:
        tasks[c.first].pairs[c.second] = ++seq;
        break;
    }
  }
  if (!step(kBegin, err)) return false;
  bool ok = true;
  for (const auto& [name, e] : events) {
    if (!ok) break;
    if (e.posts > 0) {
      sqlite3_stmt* s = stmts_[kEventPost];
      bind_name(s, 1, name);
      sqlite3_bind_int(s, 2, e.posted == 1 ? 1 : 0);
      sqlite3_bind_int64(s, 3, e.posts);
      sqlite3_bind_int64(s, 4, e.last_ms);
      sqlite3_bind_int64(s, 5, e.seq);
      ok = step(kEventPost, err);
    } else if (e.posted == 0) {
      bind_name(stmts_[kEventClear], 1, name);
      ok = step(kEventClear, err);
    }
  }
  for (const auto& [name, t] : tasks) {
    if (!ok) break;
    if (t.reset_seq >= 0) {
      bind_name(stmts_[kTaskUpsert], 1, name);
      sqlite3_bind_int64(stmts_[kTaskUpsert], 2, t.reset_seq);
      bind_name(stmts_[kTaskEventsClear], 1, name);
      ok = step(kTaskUpsert, err) && step(kTaskEventsClear, err);
    } else {
      bind_name(stmts_[kTaskTouch], 1, name);
      ok = step(kTaskTouch, err);
    }
    for (const auto& [event, pair_seq] : t.pairs) {
      if (!ok) break;
      sqlite3_stmt* s = stmts_[kTaskEventUpsert];
      bind_name(s, 1, name);
      bind_name(s, 2, event);
      sqlite3_bind_int64(s, 3, pair_seq);
      ok = step(kTaskEventUpsert, err);
    }
  }
  // The replay point and the counter go in the same transaction as what they account for.
  ok = ok && set_meta("seq", seq, err) && set_meta("log_dev", static_cast<int64_t>(point.dev), err) &&
       set_meta("log_ino", static_cast<int64_t>(point.ino), err) &&
       set_meta("log_offset", point.offset, err) && step(kCommit, err);
  if (!ok) {
    rollback();
    return false;
  }
  seq_ = seq;
  return true;
}

bool Store::checkpoint(std::string* err) {
  int frames = 0, done = 0;
  if (sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &done) !=
      SQLITE_OK)
    return fail(err, "checkpoint");
  wal_frames_ = 0;
  return true;
}

bool Store::open_readonly(const std::string& path, std::string* err) {
  err->clear();
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr) !=
      SQLITE_OK) {
    if (sqlite3_extended_errcode(db_) != SQLITE_CANTOPEN) fail(err, ("cannot open " + path).c_str());
    return false;
  }
  sqlite3_busy_timeout(db_, 5000);
  return true;
}

bool Store::prepare_all(std::string* err) {
  static_assert(std::size(kSql) == kStmtCount, "one SQL text for each statement");
  for (int i = 0; i < kStmtCount; ++i)
    if (sqlite3_prepare_v3(db_, kSql[i], -1, SQLITE_PREPARE_PERSISTENT, &stmts_[i], nullptr) !=
        SQLITE_OK)
      return fail(err, "cannot prepare a statement");
  return true;
}

bool Store::step(Stmt s, std::string* err) {
  int rc = sqlite3_step(stmts_[s]);
  sqlite3_reset(stmts_[s]);
  sqlite3_clear_bindings(stmts_[s]);
  if (rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
  return fail(err, "database");
}

void Store::rollback() {
  if (!sqlite3_get_autocommit(db_)) {
    std::string ignored;
    step(kRollback, &ignored);
  }
}

bool Store::pending(std::string_view task, std::string_view event, bool* out, std::string* err) {
  sqlite3_stmt* s = stmts_[kPending];
  bind_name(s, 1, task);
  bind_name(s, 2, event);
  int rc = sqlite3_step(s);
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail(err, "database");
  *out = rc == SQLITE_ROW;
  return true;
}

namespace {

// A statement prepared for one listing, finalized with it.
struct Query {
  sqlite3_stmt* s = nullptr;
  ~Query() { sqlite3_finalize(s); }
};

}  // namespace

bool Store::each_event(const std::optional<std::string>& only,
                       const std::function<bool(const EventState&)>& fn, std::string* err) {
  Query q;
  const char* sql = only ? "SELECT name, posted, posts, last_post FROM events WHERE name = ?1"
                         : "SELECT name, posted, posts, last_post FROM events ORDER BY name";
  if (sqlite3_prepare_v2(db_, sql, -1, &q.s, nullptr) != SQLITE_OK)
    return fail(err, "cannot read events");
  if (only) bind_name(q.s, 1, *only);
  int rc;
  while ((rc = sqlite3_step(q.s)) == SQLITE_ROW) {
    if (!fn({column_name(q.s, 0), sqlite3_column_int(q.s, 1) != 0, sqlite3_column_int64(q.s, 2),
             sqlite3_column_int64(q.s, 3)}))
      return true;
  }
  return rc == SQLITE_DONE || fail(err, "cannot read events");
}

bool Store::each_task(const std::optional<std::string>& only,
                      const std::function<bool(const std::string&, int64_t)>& fn,
                      std::string* err) {
  Query q;
  const char* sql = only ? "SELECT name, reset_seq FROM tasks WHERE name = ?1"
                         : "SELECT name, reset_seq FROM tasks ORDER BY name";
  if (sqlite3_prepare_v2(db_, sql, -1, &q.s, nullptr) != SQLITE_OK)
    return fail(err, "cannot read tasks");
  if (only) bind_name(q.s, 1, *only);
  int rc;
  while ((rc = sqlite3_step(q.s)) == SQLITE_ROW)
    if (!fn(column_name(q.s, 0), sqlite3_column_int64(q.s, 1))) return true;
  return rc == SQLITE_DONE || fail(err, "cannot read tasks");
}

bool Store::each_pending(const std::string& task, int64_t reset_seq,
                         const std::optional<std::string>& only,
                         const std::function<bool(const std::string&)>& fn, std::string* err) {
  Query q;
  // Through the index of posted events by seq: only posts after the task's last reset of
  // all its events are looked at, less those it has reset one by one since.
  const char* sql =
      only ? "SELECT e.name FROM events e WHERE e.name = ?3 AND e.posted = 1 AND e.seq > ?2"
             " AND NOT EXISTS (SELECT 1 FROM task_events te WHERE te.task = ?1"
             " AND te.event = e.name AND te.reset_seq >= e.seq)"
           : "SELECT e.name FROM events e"
             " WHERE e.posted = 1 AND e.seq > ?2"
             " AND NOT EXISTS (SELECT 1 FROM task_events te WHERE te.task = ?1"
             " AND te.event = e.name AND te.reset_seq >= e.seq) ORDER BY e.seq";
  if (sqlite3_prepare_v2(db_, sql, -1, &q.s, nullptr) != SQLITE_OK)
    return fail(err, "cannot read tasks");
  bind_name(q.s, 1, task);
  sqlite3_bind_int64(q.s, 2, reset_seq);
  if (only) bind_name(q.s, 3, *only);
  int rc;
  while ((rc = sqlite3_step(q.s)) == SQLITE_ROW)
    if (!fn(column_name(q.s, 0))) return true;
  return rc == SQLITE_DONE || fail(err, "cannot read tasks");
}

}  // namespace veq
