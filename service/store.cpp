#include "store.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>
#include <vector>

namespace veq {

namespace {

// Version 1 of the schema. An event is pending for a task while it is posted and its last
// post (seq) is later than both the task's last reset of all its events and its last reset
// of that one event.
const char kSchema[] =
    "CREATE TABLE events("
    "  name BLOB PRIMARY KEY, posted INTEGER NOT NULL, posts INTEGER NOT NULL,"
    "  last_post INTEGER NOT NULL, seq INTEGER NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE tasks(name BLOB PRIMARY KEY, reset_seq INTEGER NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE task_events("
    "  task BLOB NOT NULL, event BLOB NOT NULL, reset_seq INTEGER NOT NULL,"
    "  PRIMARY KEY(task, event)) WITHOUT ROWID;"
    "PRAGMA user_version = 1;";

const char* const kSql[] = {
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "SAVEPOINT change",
    "RELEASE change",
    "ROLLBACK TO change",
    "INSERT INTO events(name, posted, posts, last_post, seq) VALUES(?1, 1, 1, ?2, ?3) "
    "ON CONFLICT(name) DO UPDATE SET posted = 1, posts = posts + 1, "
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
  const std::string advice = kAdvice;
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
  *err = path + " is damaged (" + result + ")" + advice + ", or restore it";
  return false;
}

bool Store::open(const std::string& path, bool sync, std::string* err) {
  const std::string advice = kAdvice;
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
    struct stat wal;
    if (stat((path + "-wal").c_str(), &wal) != 0 || wal.st_size == 0) {
      *err = path + " is empty (0 bytes), not a database" + advice;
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
  if (version == 0) {
    if (!exec("BEGIN IMMEDIATE", err)) return false;
    if (!exec(kSchema, err)) {
      exec("ROLLBACK", err);
      return false;
    }
    if (!exec("COMMIT", err)) return false;
  }
  if (version == 0 || version == kSchemaVersion) {
    if (!exec(kIndexes, err)) return false;
  }
  if (version != 0 && version != kSchemaVersion) {
    *err = path + " has schema version " + std::to_string(version) + "; this veqd reads version " +
           std::to_string(kSchemaVersion);
    return false;
  }

  sqlite3_stmt* m = nullptr;
  if (sqlite3_prepare_v2(db_,
                         "SELECT max(coalesce((SELECT max(seq) FROM events), 0),"
                         " coalesce((SELECT max(reset_seq) FROM tasks), 0),"
                         " coalesce((SELECT max(reset_seq) FROM task_events), 0))",
                         -1, &m, nullptr) != SQLITE_OK)
    return fail(err, "cannot read the database");
  seq_ = sqlite3_step(m) == SQLITE_ROW ? sqlite3_column_int64(m, 0) : 0;
  sqlite3_finalize(m);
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
  return prepare_all(err);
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

bool Store::begin(std::string* err) { return step(kBegin, err); }

bool Store::commit(std::string* err) {
  if (step(kCommit, err)) return true;
  rollback();
  return false;
}

void Store::rollback() {
  if (!sqlite3_get_autocommit(db_)) {
    std::string ignored;
    step(kRollback, &ignored);
  }
}

template <typename F>
bool Store::in_savepoint(F&& body, std::string* err) {
  if (!step(kSavepoint, err)) return false;
  int64_t seq = seq_;
  if (body() && step(kRelease, err)) return true;
  seq_ = seq;
  std::string ignored;
  step(kRollbackTo, &ignored);
  step(kRelease, &ignored);
  return false;
}

// A single statement is applied whole or not at all by itself; only changes of two
// statements need a savepoint.
bool Store::signal(std::string_view event, int64_t now_ms, std::string* err) {
  sqlite3_stmt* s = stmts_[kSignal];
  bind_name(s, 1, event);
  sqlite3_bind_int64(s, 2, now_ms);
  sqlite3_bind_int64(s, 3, seq_ + 1);
  if (!step(kSignal, err)) return false;
  ++seq_;
  return true;
}

bool Store::reset_task(std::string_view task, std::string* err) {
  return in_savepoint([&] {
    bind_name(stmts_[kTaskUpsert], 1, task);
    sqlite3_bind_int64(stmts_[kTaskUpsert], 2, ++seq_);
    if (!step(kTaskUpsert, err)) return false;
    bind_name(stmts_[kTaskEventsClear], 1, task);
    return step(kTaskEventsClear, err);
  }, err);
}

bool Store::reset_event(std::string_view event, std::string* err) {
  bind_name(stmts_[kEventClear], 1, event);
  return step(kEventClear, err);
}

bool Store::reset_task_event(std::string_view task, std::string_view event, std::string* err) {
  return in_savepoint([&] {
    bind_name(stmts_[kTaskTouch], 1, task);
    if (!step(kTaskTouch, err)) return false;
    sqlite3_stmt* s = stmts_[kTaskEventUpsert];
    bind_name(s, 1, task);
    bind_name(s, 2, event);
    sqlite3_bind_int64(s, 3, ++seq_);
    return step(kTaskEventUpsert, err);
  }, err);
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

bool Store::events(std::vector<EventState>* out, std::string* err) {
  return each_event(std::nullopt, [&](const EventState& e) { out->push_back(e); return true; }, err);
}

bool Store::tasks(std::vector<TaskState>* out, std::string* err) {
  std::string inner;
  bool ok = each_task(std::nullopt, [&](const std::string& name, int64_t reset_seq) {
    out->push_back({name, {}});
    return each_pending(name, reset_seq, std::nullopt, [&](const std::string& e) {
      out->back().pending.push_back(e);
      return true;
    }, &inner);
  }, err);
  if (ok && !inner.empty()) *err = inner;
  return ok && inner.empty();
}

}  // namespace veq
