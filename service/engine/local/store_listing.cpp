// The store's cursors, for a status's listing and the retention walk: its events, tasks,
// each task's pending events and consumes, read inside one read transaction.

#include <optional>
#include <string>
#include <vector>

#include "engine/local/store.h"

namespace veq {

// Finalizing a null statement does nothing, so a cursor that was moved from or never prepared goes
// away harmlessly.
Store::Cursor::~Cursor() {
  sqlite3_finalize(s_);
}

Store::Cursor& Store::Cursor::operator=(Cursor&& o) noexcept {
  // Without this test a self-move would finalize the statement and then go on using it.
  if (this != &o) {
    sqlite3_finalize(s_);
    s_ = o.s_;
    o.s_ = nullptr;
  }
  return *this;
}

int Store::Cursor::next(std::string* err) {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return 1;
  // A caller has to stop here: stepping a finished statement again makes SQLite run it anew from
  // the first row.
  if (rc == SQLITE_DONE) return 0;
  *err = std::string("cannot read the database: ") + sqlite3_errmsg(sqlite3_db_handle(s_));
  return -1;
}

std::string Store::Cursor::name(int column) const {
  // SQLite gives a null pointer for an empty blob as for NULL, so both come back as an empty
  // string. The bytes are copied because the next step invalidates them.
  const void* p = sqlite3_column_blob(s_, column);
  int n = sqlite3_column_bytes(s_, column);
  return p == nullptr ? std::string() : std::string(static_cast<const char*>(p), static_cast<size_t>(n));
}

int64_t Store::Cursor::number(int column) const {
  // A NULL column reads as 0, which idle_events() relies on.
  return sqlite3_column_int64(s_, column);
}

bool Store::prepare(const char* sql, Cursor* out, std::string* err) {
  *out = Cursor();
  if (sqlite3_prepare_v2(db_, sql, -1, &out->s_, nullptr) == SQLITE_OK) return true;
  return fail(err, "cannot read the database");
}

bool Store::begin_read(std::string* err) {
  // A deferred transaction takes its snapshot at its first read: make that now.
  return exec("BEGIN", err) && exec("SELECT 1 FROM meta LIMIT 1", err);
}

// A null only picks the whole listing, while a pointer to an empty name still looks for that one
// name. No row is read until the first next().
bool Store::by_name(const char* one, const char* all, const std::string* only, Cursor* out, std::string* err) {
  if (!prepare(only ? one : all, out, err)) return false;
  if (only) bind_name(out->s_, 1, *only);
  return true;
}

bool Store::events(const std::string* only, Cursor* out, std::string* err) {
  return by_name("SELECT name, posted, posts, last_post, seq, last_pid, last_uid FROM events WHERE name = ?1",
                 "SELECT name, posted, posts, last_post, seq, last_pid, last_uid FROM events ORDER BY name", only, out,
                 err);
}

// Walks the events page by page. With events a, b, c and max 2, the first call looks at a and b
// and leaves *after at b; the second finds only c, fewer than max, and clears *after to end the
// walk. Matches are appended to *out, so a page may add nothing though more follow.
bool Store::idle_events(int64_t before_ms, std::optional<std::string>* after, size_t max, std::vector<std::string>* out,
                        std::string* err) {
  Cursor c;
  if (!prepare("SELECT e.name, e.last_post, (SELECT max(at) FROM consumed WHERE event = e.name) FROM events e"
               " WHERE ?1 IS NULL OR e.name > ?1 ORDER BY e.name LIMIT ?2",
               &c, err))
    return false;
  // Left unbound, ?1 is NULL, and the query then starts at the first name.
  if (*after) bind_name(c.s_, 1, **after);
  sqlite3_bind_int64(c.s_, 2, static_cast<int64_t>(max));
  size_t seen = 0;
  int r;
  while ((r = c.next(err)) == 1) {
    ++seen;
    *after = c.name(0);
    // An event never consumed has 0 here, so with a positive before_ms its last post alone
    // decides. A time equal to before_ms keeps the event out.
    if (c.number(1) < before_ms && c.number(2) < before_ms) out->push_back(c.name(0));
  }
  // After a failure *after and *out still hold what was read before it.
  if (r < 0) return false;
  if (seen < max) after->reset();
  return true;
}

bool Store::consumed_of(const std::string& task, const std::string* only, Cursor* out, std::string* err) {
  const char* sql = only ? "SELECT event, at, seq, pid, uid FROM consumed WHERE task = ?1 AND event = ?2"
                         : "SELECT event, at, seq, pid, uid FROM consumed WHERE task = ?1 ORDER BY event";
  if (!prepare(sql, out, err)) return false;
  bind_name(out->s_, 1, task);
  if (only) bind_name(out->s_, 2, *only);
  return true;
}

bool Store::tasks(const std::string* only, Cursor* out, std::string* err) {
  return by_name("SELECT name, reset_seq FROM tasks WHERE name = ?1", "SELECT name, reset_seq FROM tasks ORDER BY name",
                 only, out, err);
}

// With reset_seq 10, an event last posted at 12 is pending. If the task resets that event at 15,
// it drops out, since 15 >= 12; a new post at 20 brings it back.
bool Store::pending_of(const std::string& task, int64_t reset_seq, const std::string* only, Cursor* out,
                       std::string* err) {
  // Through the index of posted events by seq: only posts after the task's last reset of
  // all its events are looked at, less those it has reset one by one since.
  const char* sql = only ? "SELECT e.name, e.seq FROM events e WHERE e.name = ?3 AND e.posted = 1 AND e.seq > ?2"
                           " AND NOT EXISTS (SELECT 1 FROM task_events te WHERE te.task = ?1"
                           " AND te.event = e.name AND te.reset_seq >= e.seq)"
                         : "SELECT e.name, e.seq FROM events e"
                           " WHERE e.posted = 1 AND e.seq > ?2"
                           " AND NOT EXISTS (SELECT 1 FROM task_events te WHERE te.task = ?1"
                           " AND te.event = e.name AND te.reset_seq >= e.seq) ORDER BY e.seq";
  if (!prepare(sql, out, err)) return false;
  bind_name(out->s_, 1, task);
  sqlite3_bind_int64(out->s_, 2, reset_seq);
  // Only the single-event query has a ?3 to bind.
  if (only) bind_name(out->s_, 3, *only);
  return true;
}

}  // namespace veq
