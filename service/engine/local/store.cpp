// Contents: the schema and its statements; the checks (structure, every page); opening and
// making the store; its meta (the replay point); apply (a fold's changes in one
// transaction); checkpoints; the loop's reads (a pair's resets, deliveries). The cursors of
// a status's listing are in store_listing.cpp.

#include "engine/local/store.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>

#include "base/files.h"

namespace veq {

namespace {

// The schema. An event is pending for a task while it is posted and its last post (seq) is
// later than both the task's last reset of all its events and its last reset of that one
// event (pending() in base/change.h). Version 2 added meta: the number of the last change
// held and how far into the log the tables reach (the replay point), each a row of its own
// so that a start reads them, not scans.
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
// From version 2: who made each event's last post, and each task's last consume of each
// event, when and by whom (history, which no reset clears). Rows of older versions say 0:
// not known.
const char kSchemaV3[] =
    "ALTER TABLE events ADD COLUMN last_pid INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE events ADD COLUMN last_uid INTEGER NOT NULL DEFAULT 0;"
    "CREATE TABLE consumed("
    "  task BLOB NOT NULL, event BLOB NOT NULL, at INTEGER NOT NULL, seq INTEGER NOT NULL,"
    "  pid INTEGER NOT NULL, uid INTEGER NOT NULL, PRIMARY KEY(task, event)) WITHOUT ROWID;"
    "PRAGMA user_version = 3;";
// A database made new holds nothing of the log until its first replay has finished; a start
// killed before then reads every file again from the beginning (what it holds is skipped).
const char kFreshMark[] = "INSERT INTO meta(key, value) VALUES('first_replay', 1);";

// The rows are read, changed by merge() and written back whole: what a change does is said
// once, in base/change.cpp, not again in SQL.
const char* const kSql[] = {
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "SELECT posted, posts, last_post, seq, last_pid, last_uid FROM events WHERE name = ?1",
    ("INSERT OR REPLACE INTO events(name, posted, posts, last_post, seq, last_pid, last_uid)"
     " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)"),
    "SELECT reset_seq FROM tasks WHERE name = ?1",
    "INSERT OR REPLACE INTO tasks(name, reset_seq) VALUES(?1, ?2)",
    "DELETE FROM task_events WHERE task = ?1",
    "INSERT OR IGNORE INTO tasks(name, reset_seq) VALUES(?1, 0)",
    "INSERT OR REPLACE INTO task_events(task, event, reset_seq) VALUES(?1, ?2, ?3)",
    "SELECT reset_seq FROM task_events WHERE task = ?1 AND event = ?2",
    "INSERT INTO meta(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
    "SELECT key, value FROM meta",
    "INSERT OR REPLACE INTO consumed(task, event, at, seq, pid, uid) VALUES(?1, ?2, ?3, ?4, ?5, ?6)",
    "DELETE FROM events WHERE name = ?1",
    "DELETE FROM task_events WHERE event = ?1",
    "DELETE FROM consumed WHERE event = ?1",
    "SELECT count, seq FROM deliveries WHERE task = ?1 AND event = ?2",
    ("INSERT INTO deliveries(task, event, count, seq) VALUES(?1, ?2, ?3, ?4)"
     " ON CONFLICT(task, event) DO UPDATE SET count = count + excluded.count, seq = excluded.seq"),
    "DELETE FROM deliveries WHERE task = ?1",
    "DELETE FROM deliveries WHERE task = ?1 AND event = ?2",
    "DELETE FROM deliveries WHERE event = ?1",
    "SELECT 1 FROM deliveries WHERE task = ?1 LIMIT 1",
    "SELECT until, seq FROM retries WHERE task = ?1 AND event = ?2",
    "INSERT OR REPLACE INTO retries(task, event, until, seq) VALUES(?1, ?2, ?3, ?4)",
    "DELETE FROM retries WHERE task = ?1",
    "DELETE FROM retries WHERE task = ?1 AND event = ?2",
    "DELETE FROM retries WHERE event = ?1",
    "SELECT 1 FROM retries LIMIT 1",
};

// Posted events in the order of their last post, so that a task's pending events are found
// from its last reset onwards rather than by a scan of every event. Added to databases of
// schema version 1 when they are opened; a veqd that does not know it still reads them.
// Then each task's rows by their event, which a forget of the event deletes without a scan.
// Then the deliveries of each pair by holds (a job run before its consume), with the number
// of the last: a veqd that does not know the table leaves it be, and a count older than the
// pair's last reset is of no weight.
const char kIndexes[] =
    "CREATE INDEX IF NOT EXISTS events_posted_by_seq ON events(seq) WHERE posted = 1;"
    "CREATE INDEX IF NOT EXISTS task_events_by_event ON task_events(event);"
    "CREATE INDEX IF NOT EXISTS consumed_by_event ON consumed(event);"
    "CREATE TABLE IF NOT EXISTS deliveries("
    "  task BLOB NOT NULL, event BLOB NOT NULL, count INTEGER NOT NULL, seq INTEGER NOT NULL,"
    "  PRIMARY KEY(task, event)) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS deliveries_by_event ON deliveries(event);"
    // Then the pairs kept from their task until a time (a job's retry delay), by the change
    // numbered seq: as the deliveries, left be by a veqd that does not know it.
    "CREATE TABLE IF NOT EXISTS retries("
    "  task BLOB NOT NULL, event BLOB NOT NULL, until INTEGER NOT NULL, seq INTEGER NOT NULL,"
    "  PRIMARY KEY(task, event)) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS retries_by_event ON retries(event);";

const char kAdvice[] = "; it is left as it is: move it away to start with an empty store";

uint32_t be32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

}  // namespace

void Store::bind_name(sqlite3_stmt* s, int i, std::string_view v) {
  // A zero-length blob must still bind as a blob, not NULL: the empty name is a name.
  sqlite3_bind_blob(s, i, v.empty() ? "" : v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

Store::~Store() {
  for (auto* s : stmts_) sqlite3_finalize(s);
  sqlite3_close(db_);
  if (file_fd_ >= 0) close(file_fd_);
}

bool Store::unlinked() const {
  struct stat st;
  return file_fd_ >= 0 && fstat(file_fd_, &st) == 0 && st.st_nlink == 0;
}

bool Store::fail(std::string* err, const std::string& what) {
  *err = what + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
  return false;
}

bool Store::exec(const char* sql, std::string* err) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) == SQLITE_OK) return true;
  *err = std::string("database: ") + (msg ? msg : sqlite3_errmsg(db_));
  sqlite3_free(msg);
  return false;
}

// What a start can afford whatever the store holds: the first page's header and the file's
// size. A file cut short, one of another program, an empty one (which SQLite would take for
// a new database) or one of a newer schema is refused, by name. A missing file is no error:
// the store is new.
bool Store::check_structure(const std::string& path, std::string* err) {
  if (path == ":memory:") return true;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    *err = "cannot open " + path + ": " + strerror(errno);
    return false;
  }
  unsigned char h[100];
  struct stat st;
  ssize_t n = fstat(fd, &st) == 0 ? pread(fd, h, sizeof h, 0) : -1;
  int saved = errno;
  close(fd);
  if (n < 0) {
    *err = "cannot read " + path + ": " + strerror(saved);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *err = path + " is not a regular file";
    return false;
  }
  struct stat wal;
  bool wal_holds = stat((path + "-wal").c_str(), &wal) == 0 && wal.st_size > 0;
  if (st.st_size == 0) {
    if (wal_holds) return true;  // every page is still in the write-ahead file
    *err = path + " is empty (0 bytes), not a database" + kAdvice;
    return false;
  }
  if (n < static_cast<ssize_t>(sizeof h) || memcmp(h, "SQLite format 3", 16) != 0) {
    *err = path + " is not an SQLite database" + kAdvice;
    return false;
  }
  uint32_t page = static_cast<uint32_t>(h[16]) << 8 | h[17];
  if (page == 1) page = 65536;
  uint32_t pages = be32(h + 28);
  // The page count in the header is valid when the change counter beside it agrees.
  if (!wal_holds && be32(h + 24) == be32(h + 92) && pages > 0 && static_cast<int64_t>(pages) * page != st.st_size) {
    *err = path + " is damaged (it holds " + std::to_string(st.st_size) + " bytes, its header says " +
           std::to_string(static_cast<int64_t>(pages) * page) + ")" + kAdvice + ", or restore it";
    return false;
  }
  uint32_t version = be32(h + 60);
  if (version > static_cast<uint32_t>(kSchemaVersion)) {
    *err = path + " has schema version " + std::to_string(version) + "; this veqd reads versions 1 to " +
           std::to_string(kSchemaVersion);
    return false;
  }
  return true;
}

bool Store::check_pages(const std::string& path, std::string* err) {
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
        if (!line.empty() && line != "ok" && line.rfind("*** in database", 0) != 0) problems.push_back(line);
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

bool Store::check_file(const std::string& path, std::string* err) {
  Store s;
  return check_structure(path, err) && s.open_db(path, SQLITE_OPEN_READONLY, err) && s.check_pages(path, err);
}

bool Store::open_db(const std::string& path, int flags, std::string* err) {
  // Each connection is used by one thread: no mutexes, and no memory statistics (which take
  // one on every allocation).
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  if (sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_EXRESCODE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK)
    return fail(err, "cannot open " + path);
  // A service that has just stopped may still be closing the database.
  sqlite3_busy_timeout(db_, 5000);
  return true;
}

bool Store::create(const std::string& path, std::string* err) {
  // What a start killed before the rename left of its new database goes first.
  const std::string tmp = path + ".new";
  for (const char* ext : {"", "-wal", "-shm", "-journal"})
    if (unlink((tmp + ext).c_str()) != 0 && errno != ENOENT) {
      *err = "cannot remove " + tmp + ext + ": " + strerror(errno);
      return false;
    }
  {
    Store s;
    if (!s.open_db(tmp, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, err) || !s.exec("PRAGMA page_size = 1024", err) ||
        !s.exec("PRAGMA journal_mode = WAL", err) || !s.exec("BEGIN IMMEDIATE", err) || !s.exec(kSchemaV1, err) ||
        !s.exec(kSchemaV2, err) || !s.exec(kSchemaV3, err) || !s.exec(kFreshMark, err) || !s.exec("COMMIT", err))
      return false;
    // Closing it checkpoints its WAL into the file and removes the WAL.
    if (sqlite3_close(s.db_) != SQLITE_OK) return s.fail(err, "cannot make " + tmp);
    s.db_ = nullptr;
  }
  int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  bool synced = fd >= 0 && fsync(fd) == 0;
  int saved = errno;
  if (fd >= 0) close(fd);
  if (!synced) {
    *err = "cannot make " + tmp + ": " + strerror(saved);
    return false;
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    *err = "cannot rename " + tmp + " to " + path + ": " + strerror(errno);
    return false;
  }
  fd = ::open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  synced = fd >= 0 && fsync(fd) == 0;
  saved = errno;
  if (fd >= 0) close(fd);
  if (!synced) {
    *err = "cannot sync " + dir_of(path) + ": " + strerror(saved);
    return false;
  }
  return true;
}

bool Store::open(const std::string& path, bool sync, Check check, std::string* err) {
  struct stat st;
  if (path != ":memory:" && lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      *err = "cannot examine " + path + ": " + strerror(errno);
      return false;
    }
    // A WAL without its database (the database moved away alone) would be laid over the
    // new one as if it were its own.
    struct stat wal;
    if (lstat((path + "-wal").c_str(), &wal) == 0 && wal.st_size > 0) {
      *err = path + " is missing but " + path + "-wal, a part of it, is there: move " + path +
             "-wal away too to start with an empty store, or put " + path + " back";
      return false;
    }
    if (!create(path, err)) return false;
  }
  // SQLite opens a file it may not write read-only, and makes the -shm beside it with that
  // file's mode, which then refuses every later start: such a file is refused first, by name.
  for (const char* ext : {"", "-wal", "-shm"}) {
    std::string f = path + ext;
    if (path != ":memory:" && faccessat(AT_FDCWD, f.c_str(), R_OK | W_OK, AT_EACCESS) != 0 && errno != ENOENT) {
      *err = "cannot write " + f + ": " + strerror(errno) + "; the service must be able to read and write it";
      return false;
    }
  }
  if (!check_structure(path, err) || !open_db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, err)) return false;
  if (check == Check::kFull && !check_pages(path, err)) {
    // Left as it was found: no checkpoint of what its WAL holds as the connection closes.
    stop_checkpoints();
    return false;
  }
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
    *err = path + " has schema version " + std::to_string(version) + "; this veqd reads versions 1 to " +
           std::to_string(kSchemaVersion);
    return false;
  }
  if (version < kSchemaVersion) {
    if (!exec("BEGIN IMMEDIATE", err)) return false;
    if ((version == 0 && !exec(kSchemaV1, err)) || (version < 2 && !exec(kSchemaV2, err)) || !exec(kSchemaV3, err) ||
        (version == 0 && !exec(kFreshMark, err))) {
      std::string ignored;
      exec("ROLLBACK", &ignored);
      return false;
    }
    if (!exec("COMMIT", err)) return false;
  }
  if (!exec(kIndexes, err)) return false;
  // Checkpoints are left to the service (checkpoint()), which runs them when it is idle or
  // the WAL is long, rather than in the middle of serving every thousand pages.
  // (A store in memory, with no file, stands for an empty one.)
  if (path != ":memory:") file_fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (path != ":memory:" && file_fd_ < 0) {
    *err = "cannot open " + path + ": " + strerror(errno);
    return false;
  }
  sqlite3_wal_hook(
      db_,
      [](void* self, sqlite3*, const char*, int frames) {
        static_cast<Store*>(self)->wal_frames_ = frames;
        return SQLITE_OK;
      },
      this);
  if (!prepare_all(err)) return false;
  ReplayPoint point;
  if (!read_meta(&point, err)) return false;
  if (id_ != 0 || path == ":memory:") return true;
  // Its own number, which the service's start entries carry: a log of another store's
  // service, copied in place of this one's, is then known for what it is.
  uint64_t id = 0;
  if (getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id)) return fail(err, "cannot draw a store id");
  id = (id >> 1) | 1;  // positive as an SQLite integer, and never 0
  if (!step(kBegin, err)) return false;
  if (!set_meta("id", static_cast<int64_t>(id), err) || !step(kCommit, err)) {
    rollback();
    return false;
  }
  id_ = id;
  return true;
}

bool Store::open_readonly(const std::string& path, bool* missing, std::string* err, bool in_use) {
  err->clear();
  struct stat st;
  *missing = stat(path.c_str(), &st) != 0 && errno == ENOENT;
  if (*missing) return false;
  if ((!in_use && !check_structure(path, err)) || !open_db(path, SQLITE_OPEN_READONLY, err)) return false;
  // A small cache: a reader streams each row once.
  if (!exec("PRAGMA cache_size = -256", err) || !prepare_all(err)) return false;
  ReplayPoint point;
  return read_meta(&point, err);
}

bool Store::read_meta(ReplayPoint* point, std::string* err) {
  sqlite3_stmt* s = stmts_[kMetaGet];
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    std::string_view key(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    int64_t value = sqlite3_column_int64(s, 1);
    if (key == "seq")
      seq_ = value;
    else if (key == "log_dev")
      point->dev = static_cast<uint64_t>(value);
    else if (key == "log_ino")
      point->ino = static_cast<uint64_t>(value);
    else if (key == "log_offset")
      point->offset = value;
    else if (key == "first_replay")
      fresh_ = value != 0;
    else if (key == "id")
      id_ = static_cast<uint64_t>(value);
  }
  sqlite3_reset(s);
  return rc == SQLITE_DONE || fail(err, "cannot read the database's meta rows");
}

bool Store::replay_point(ReplayPoint* point, std::string* err) {
  return read_meta(point, err);
}

bool Store::set_meta(const char* key, int64_t value, std::string* err) {
  sqlite3_stmt* s = stmts_[kMetaSet];
  sqlite3_bind_text(s, 1, key, -1, SQLITE_STATIC);
  sqlite3_bind_int64(s, 2, value);
  return step(kMetaSet, err);
}

bool Store::apply(const std::vector<Change>& changes, const ReplayPoint& point, std::string* err, bool replay_done) {
  // Coalesced: each name is written once however often it changed.
  Delta d;
  int64_t seq = seq_;
  for (const Change& c : changes) {
    d.apply(c);
    if (c.seq > seq) seq = c.seq;
  }
  if (!step(kBegin, err)) return false;
  bool ok = true;
  for (const auto* item : d.events()) {
    if (!ok) break;
    const auto& [name, e] = *item;
    if (e.forgot > 0) {
      // Its rows go first: what the run wrote of it after the forget comes below.
      for (Stmt forget : {kEventForget, kPairsForget, kConsumedForget, kDeliveriesOfEvent, kRetriesOfEvent}) {
        if (!ok) break;
        bind_name(stmts_[forget], 1, name);
        ok = step(forget, err);
      }
      if (!ok) break;
    }
    if (e.reset > 0 && e.forgot == 0) {
      // Reset for every task: their deliveries of it begin again.
      bind_name(stmts_[kDeliveriesOfEvent], 1, name);
      bind_name(stmts_[kRetriesOfEvent], 1, name);
      ok = step(kDeliveriesOfEvent, err) && step(kRetriesOfEvent, err);
      if (!ok) break;
    }
    EventState base;
    int64_t unused_reset = 0, unused_pair = 0;
    ok = rows({}, name, &base, &unused_reset, &unused_pair, err);
    if (!ok) break;
    EventState now = merge(base, &e);
    sqlite3_stmt* s = stmts_[kEventPut];
    bind_name(s, 1, name);
    sqlite3_bind_int(s, 2, now.posted ? 1 : 0);
    sqlite3_bind_int64(s, 3, now.posts);
    sqlite3_bind_int64(s, 4, now.last_post_ms);
    sqlite3_bind_int64(s, 5, now.seq);
    sqlite3_bind_int64(s, 6, now.last_pid);
    sqlite3_bind_int64(s, 7, now.last_uid);
    // A reset of an event that was never posted leaves no row.
    ok = (now.posts == 0 && base.posts == 0) || step(kEventPut, err);
  }
  for (const auto* item : d.tasks()) {
    if (!ok) break;
    const auto& [name, t] = *item;
    if (t.reset_seq > 0) {
      int64_t base = 0;
      if (!(ok = reset_of(name, nullptr, &base, err))) break;
      bind_name(stmts_[kTaskPut], 1, name);
      sqlite3_bind_int64(stmts_[kTaskPut], 2, merge_reset(base, t.reset_seq));
      // Its resets of single events are older than this one, and of no more weight.
      bind_name(stmts_[kTaskEventsClear], 1, name);
      bind_name(stmts_[kDeliveriesOfTask], 1, name);
      bind_name(stmts_[kRetriesOfTask], 1, name);
      ok = step(kTaskPut, err) && step(kTaskEventsClear, err) && step(kDeliveriesOfTask, err) &&
           step(kRetriesOfTask, err);
    } else {
      bind_name(stmts_[kTaskTouch], 1, name);
      ok = step(kTaskTouch, err);
    }
    for (const auto& [event, pair_seq] : t.pairs) {
      if (!ok) break;
      // Resets only move forwards: one that ends a hold may clear less than the row says.
      int64_t base = 0;
      std::string_view pair = event;
      if (!(ok = reset_of(name, &pair, &base, err))) break;
      sqlite3_stmt* s = stmts_[kTaskEventPut];
      bind_name(s, 1, name);
      bind_name(s, 2, event);
      sqlite3_bind_int64(s, 3, merge_reset(base, pair_seq));
      bind_name(stmts_[kDeliveriesOfPair], 1, name);
      bind_name(stmts_[kDeliveriesOfPair], 2, event);
      bind_name(stmts_[kRetriesOfPair], 1, name);
      bind_name(stmts_[kRetriesOfPair], 2, event);
      ok = step(kTaskEventPut, err) && step(kDeliveriesOfPair, err) && step(kRetriesOfPair, err);
    }
    for (const auto& [event, r] : t.retries) {
      if (!ok) break;
      sqlite3_stmt* s = stmts_[kRetryPut];
      bind_name(s, 1, name);
      bind_name(s, 2, event);
      sqlite3_bind_int64(s, 3, r.until_ms);
      sqlite3_bind_int64(s, 4, r.seq);
      ok = step(kRetryPut, err);
    }
    for (const auto& [event, h] : t.held) {
      if (!ok) break;
      if (h.count == 0) continue;  // a reset's mark, deleted above
      sqlite3_stmt* s = stmts_[kDeliveriesAdd];
      bind_name(s, 1, name);
      bind_name(s, 2, event);
      sqlite3_bind_int64(s, 3, h.count);
      sqlite3_bind_int64(s, 4, h.seq);
      ok = step(kDeliveriesAdd, err);
    }
    for (const auto& [event, c] : t.consumed) {
      if (!ok) break;
      sqlite3_stmt* s = stmts_[kConsumedPut];
      bind_name(s, 1, name);
      bind_name(s, 2, event);
      sqlite3_bind_int64(s, 3, c.at_ms);
      sqlite3_bind_int64(s, 4, c.seq);
      sqlite3_bind_int64(s, 5, c.pid);
      sqlite3_bind_int64(s, 6, c.uid);
      ok = step(kConsumedPut, err);
    }
  }
  // The replay point and the counter go in the same transaction as what they account for.
  ok = ok && set_meta("seq", seq, err) && set_meta("log_dev", static_cast<int64_t>(point.dev), err) &&
       set_meta("log_ino", static_cast<int64_t>(point.ino), err) && set_meta("log_offset", point.offset, err) &&
       (!fresh_ || !replay_done || set_meta("first_replay", 0, err)) && step(kCommit, err);
  if (!ok) {
    rollback();
    return false;
  }
  seq_ = seq;
  if (replay_done) fresh_ = false;
  return true;
}

bool Store::skip_to(int64_t seq, std::string* err) {
  if (!step(kBegin, err)) return false;
  if (!set_meta("seq", seq, err) || !step(kCommit, err)) {
    rollback();
    return false;
  }
  seq_ = seq;
  return true;
}

bool Store::checkpoint(std::string* err) {
  int frames = 0, done = 0;
  if (sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &done) != SQLITE_OK)
    return fail(err, "checkpoint");
  wal_frames_ = 0;
  return true;
}

void Store::stop_checkpoints() {
  int on = 1;
  sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &on);
}

bool Store::prepare_all(std::string* err) {
  static_assert(std::size(kSql) == kStmtCount, "one SQL text for each statement");
  for (int i = 0; i < kStmtCount; ++i) {
    if (sqlite3_prepare_v3(db_, kSql[i], -1, SQLITE_PREPARE_PERSISTENT, &stmts_[i], nullptr) == SQLITE_OK) continue;
    // A database read as it is, by a status, may be older than the count of deliveries.
    if (i >= kDeliveriesGet && sqlite3_db_readonly(db_, "main") == 1) continue;
    return fail(err, "cannot prepare a statement");
  }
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

bool Store::rows(std::string_view task, std::string_view event, EventState* e, int64_t* task_reset, int64_t* pair_reset,
                 std::string* err) {
  *e = EventState{};
  *task_reset = *pair_reset = 0;
  sqlite3_stmt* s = stmts_[kEventGet];
  bind_name(s, 1, event);
  int rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) {
    e->posted = sqlite3_column_int(s, 0) != 0;
    e->posts = sqlite3_column_int64(s, 1);
    e->last_post_ms = sqlite3_column_int64(s, 2);
    e->seq = sqlite3_column_int64(s, 3);
    e->last_pid = sqlite3_column_int64(s, 4);
    e->last_uid = sqlite3_column_int64(s, 5);
  }
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail(err, "database");
  // Without a post in the store the resets beneath do not matter: any post laid over it is
  // later than all of them.
  if (!e->posted) return true;
  return reset_of(task, nullptr, task_reset, err) && reset_of(task, &event, pair_reset, err);
}

bool Store::reset_of(std::string_view task, const std::string_view* event, int64_t* seq, std::string* err) {
  sqlite3_stmt* s = stmts_[event != nullptr ? kPairGet : kTaskGet];
  bind_name(s, 1, task);
  if (event != nullptr) bind_name(s, 2, *event);
  int rc = sqlite3_step(s);
  *seq = rc == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail(err, "database");
  return true;
}

bool Store::deliveries(std::string_view task, std::string_view event, int64_t* count, int64_t* at, std::string* err) {
  *count = *at = 0;
  sqlite3_stmt* s = stmts_[kDeliveriesGet];
  if (s == nullptr) return true;  // a database that keeps none yet
  bind_name(s, 1, task);
  bind_name(s, 2, event);
  int rc = sqlite3_step(s);
  int64_t n = 0, seq = 0;
  if (rc == SQLITE_ROW) n = sqlite3_column_int64(s, 0), seq = sqlite3_column_int64(s, 1);
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail(err, "database");
  if (n == 0) return true;
  // What a veqd that keeps no count did since: its resets are in the rows.
  EventState e;
  int64_t task_reset = 0, pair_reset = 0;
  if (!rows(task, event, &e, &task_reset, &pair_reset, err)) return false;
  if (seq > task_reset && seq > pair_reset) *count = n, *at = seq;
  return true;
}

bool Store::retry(std::string_view task, std::string_view event, int64_t* until, int64_t* seq, std::string* err) {
  *until = *seq = 0;
  sqlite3_stmt* s = stmts_[kRetryGet];
  if (s == nullptr) return true;  // a database that keeps none yet
  bind_name(s, 1, task);
  bind_name(s, 2, event);
  int rc = sqlite3_step(s);
  int64_t u = 0, n = 0;
  if (rc == SQLITE_ROW) u = sqlite3_column_int64(s, 0), n = sqlite3_column_int64(s, 1);
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail(err, "database");
  if (n == 0) return true;
  // What a veqd that keeps no retries did since: its resets are in the rows.
  EventState e;
  int64_t task_reset = 0, pair_reset = 0;
  if (!rows(task, event, &e, &task_reset, &pair_reset, err)) return false;
  if (n > task_reset && n > pair_reset) *until = u, *seq = n;
  return true;
}

bool Store::any_retries(bool* any, std::string* err) {
  *any = false;
  sqlite3_stmt* s = stmts_[kRetriesAny];
  if (s == nullptr) return true;
  int rc = sqlite3_step(s);
  *any = rc == SQLITE_ROW;
  sqlite3_reset(s);
  return rc == SQLITE_ROW || rc == SQLITE_DONE || fail(err, "database");
}

bool Store::any_deliveries(std::string_view task, bool* any, std::string* err) {
  *any = false;
  sqlite3_stmt* s = stmts_[kDeliveriesAny];
  if (s == nullptr) return true;  // a database that keeps none yet
  bind_name(s, 1, task);
  int rc = sqlite3_step(s);
  *any = rc == SQLITE_ROW;
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  return rc == SQLITE_ROW || rc == SQLITE_DONE || fail(err, "database");
}

}  // namespace veq
