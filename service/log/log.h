// The service's log, DATA/veq.log: append-only text, one entry per line.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/change.h"
#include "base/clock.h"
#include "base/peer.h"

namespace veq {

// A place in the log: the file (device and inode) and a byte offset in it.
struct ReplayPoint {
  uint64_t dev = 0, ino = 0;
  int64_t offset = 0;
};

class Log {
 public:
  Log() = default;
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Opens (creating, mode 0600) the log at path for appending; refuses anything that is not
  // a regular file (without waiting on a FIFO). A last line left without its line end by a
  // crash is cut off; *dropped tells how many bytes that removed, and *stopped whether the
  // last whole entry is a stop entry (the service before stopped cleanly). With dir, the
  // descriptor of the directory it is in, the file is reached through that (path's last
  // part inside it), at every reopen too; path then names it in messages.
  bool open(const std::string& path, size_t* dropped, bool* stopped, std::string* err, int dir = AT_FDCWD);

  // Writes whole entries with one write(). A write that stops short (disk full) is cut back
  // off the file, so no entry is ever left half written; then false is returned.
  bool append(std::string_view entries, std::string* err);

  // Takes the last n bytes appended back off the file: the entries of a group whose
  // changes could not be committed after all.
  bool take_back(size_t n, std::string* err);

  // Waits until what was appended is on disk.
  bool sync(std::string* err);

  // Opens the path again, for log rotation; the old file stays open until this succeeds.
  bool reopen(std::string* err);

  // Where the file ends: its device, inode and size (the service is its only writer), and
  // whether it no longer has a name (deleted, or the path made to name another file and the
  // old one removed): what is written to it would then be lost. One fstat.
  bool end(ReplayPoint* point, bool* unlinked, std::string* err) const;
  // Where the file ends, as this writer knows it without asking the system.
  const ReplayPoint& where() const { return end_; }

  // Set when entries may be left in the file that append() reported as not written (a
  // short write that could not be cut back): what the file holds is then not known.
  bool torn() const { return torn_; }

  // The last whole entry the file held when it was opened ("" when none).
  const std::string& last_entry() const { return last_entry_; }
  int fd() const { return fd_; }

  const std::string& path() const { return path_; }
  // The directory it was opened through (AT_FDCWD: by its path alone).
  int dir() const { return dir_; }

  // The second name that the file in use keeps beside the log (.veq.log.open for veq.log):
  // moved, renamed or compressed away before a reopen, what was written to it stays where
  // the next start looks. Where no link can be made, there is none.
  static std::string held_path(const std::string& path);
  // Gives the file in use that name, in place of the last file to have it: once nothing in
  // that one waits to be brought into the store (after the start's replay, after a fold).
  void hold_name();

 private:
  int fd_ = -1;
  std::string path_;
  std::string last_entry_;
  int dir_ = AT_FDCWD;
  std::string name_;  // inside dir_
  bool torn_ = false;
  ReplayPoint end_;  // kept as entries are written and taken back
};

// Reads a log forward from an offset, one whole entry at a time: the one reader of what Log
// writes, for the replay at start and for the status of a stopped service. A last line
// without its line end (a write a crash cut short) is the end, not an entry.
class LogReader {
 public:
  // Reads the file open as fd (named path, in messages) from byte from up to byte end.
  LogReader(int fd, std::string path, int64_t from, int64_t end);

  // 1 with the next entry in *line (without its line end) and its offset in *at; 0 at the
  // end; -1 when the file cannot be read (*err). An entry longer than any the service
  // writes is returned cut to that length. A start in the middle of an entry begins at the
  // next whole one.
  int next(std::string* line, int64_t* at, std::string* err);

  // Where the entries returned so far end: the offset of the next one.
  int64_t pos() const { return line_start_; }

  static constexpr size_t kLongestEntry = 4096;  // well above any the service writes

 private:
  bool fill(std::string* err);

  int fd_;
  std::string path_;
  int64_t end_, read_to_, line_start_;
  bool skipping_ = false, started_ = false;
  std::string buf_;
  size_t buf_pos_ = 0;
  std::string overlong_;  // the start of a line longer than any entry, while it is read
  int64_t let_go_ = 0;    // bytes of that line no longer in buf_
};

// The shape of every entry: each function appends one whole line to out, beginning with
// stamp (a UTC time as utc_timestamp gives it) and the kind of entry. Names and text are
// quoted by append_quoted, so an entry is always one line with no control character.
namespace entry {

// The version of this format, written on every start entry. (Logs begun before it was
// written have start entries without it and the same format as version 1.) Version 2
// numbers every change entry (seq=N), in the order the changes were made.
inline constexpr int kFormat = 2;

struct StartInfo {
  pid_t pid;
  uid_t uid;
  std::string_view version, socket, data;
  bool sync;
  uint64_t store = 0;                          // the id of the store it keeps (store=N), 0 for none
  std::string_view cluster = {}, prefix = {};  // a cluster host's members and prefix
};

void start(std::string& out, const std::string& stamp, const StartInfo& info);
// reason: what stopped it, e.g. "halt by pid 990, uid 1000" or "SIGTERM".
void stop(std::string& out, const std::string& stamp, pid_t pid, std::string_view reason);
// The first entry of a file that the log continues in (after SIGHUP, or when the old file
// was deleted).
void reopened(std::string& out, const std::string& stamp, std::string_view why);
// The access rules in force from now on: their file, how many rules it holds, and why they
// were read ("start", "SIGHUP", "veqd --reopen").
void access(std::string& out, const std::string& stamp, std::string_view file, size_t rules, std::string_view why);
// What a start replayed from the log into the database: how many changes, whether into a
// new database (store=new), and the rotated files, if any, that some came from.
void replayed(std::string& out, const std::string& stamp, size_t changes, bool new_store,
              const std::vector<std::string>& files);
// The service's own trouble, in words.
void error(std::string& out, const std::string& stamp, std::string_view text);
// A cluster host's news of the cluster: a member stopped answering or answers again, the
// lease was lost and replaced, the watch of changes ended or was made again, the host
// logged in again.
void cluster(std::string& out, const std::string& stamp, std::string_view text);
void note(std::string& out, const std::string& stamp, const Peer& peer, std::string_view text);
// A hold let go without its post consumed: pending again for the task. why: "asked" (the
// job failed), "closed" (the connection closed first) or "refused" (its consume could not
// be written).
void release(std::string& out, const std::string& stamp, const Peer& peer, std::string_view task,
             std::string_view event, int64_t deliveries, const char* why);
void signal(std::string& out, const std::string& stamp, const Peer& peer, std::string_view event, int64_t seq);
// kind: by task (first is the task), by event (first is the event) or by task and event
// (first and second). A reset made by a wait that consumed its event says so (via=wait).
// The entry of a change, made from the change itself: a post's signal entry, a reset's
// (a consume's says via=wait; one that ends a hold via=hold and through=N, the post it
// held), a hold's (hold ... task="T" event="E"), a retry delay's (retry ... task="T"
// event="E" until=MS), or a forget's (one the service made itself says via=retain), by its
// peer, ended by mark=value: seq=N as the loop writes
// it, rev=N (or rev=unknown) where a cluster host's log records the revision instead. With
// host, the name of the host that made it (host="..."), for a change told by the cluster.
void change(std::string& out, const std::string& stamp, const Change& c, const char* mark, std::string_view value,
            std::string_view host = {});
void reset(std::string& out, const std::string& stamp, const Peer& peer, Change::Kind kind, std::string_view first,
           std::string_view second, int64_t seq, const char* via = nullptr);
void halt(std::string& out, const std::string& stamp, const Peer& peer);
// A request refused with code: with its operation when the request was decoded, without
// it for a connection refused before that.
void refused(std::string& out, const std::string& stamp, const Peer& peer, int code, std::string_view reason,
             const char* op = nullptr);

// Marks the change entries of a group of two changes or more with the number of the group's
// last change (upto=N after their seq): a start takes such a change only once it has read
// change N too, so that a group whose write was cut short is taken whole or not at all.
// ends: where each change's entry ends (its line end) in entries, in order.
void mark_group(std::string& entries, const std::vector<size_t>& ends, int64_t last);

// What an entry says was changed: 1 when line (without its line end) is the entry of a
// change, with *out filled in (seq 0 for an entry of format 1, which has none) and *upto
// (when not null) the last change of its group when the entry is marked so, else 0; 0 for
// an entry of any other kind; -1 for an entry of a change that cannot be read.
int parse_change(std::string_view line, Change* out, int64_t* upto = nullptr);

// One field of an entry: key=value, its value unquoted.
struct Field {
  std::string key, value;
  bool quoted;
};
// An entry's kind and fields, in order: false for a line that is not an entry, or whose
// fields cannot be read.
bool fields(std::string_view line, std::string_view* kind, std::vector<Field>* out);

// Whether line is a stop entry.
bool is_stop(std::string_view line);
// Whether line has the shape of an entry: its time, a space, then its kind.
bool is_entry(std::string_view line);
// Whether line is a start entry; *store is the store it names (0: none), *data its data
// directory.
bool is_start(std::string_view line, uint64_t* store, std::string* data);

}  // namespace entry

}  // namespace veq
