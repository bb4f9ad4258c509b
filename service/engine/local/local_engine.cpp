#include "engine/local/local_engine.h"

#include <stdio.h>

#include <algorithm>
#include <set>
#include <utility>

#include "engine/local/status_source.h"
#include "veq_codes.h"

namespace veq {

namespace {

constexpr uint64_t kStatusFoldTries = 3;  // folds a status waits through before it is refused
constexpr size_t kRowsKept = 256;         // pairs whose rows are kept between folds: a few KiB

constexpr std::string_view kDamaged = " was found damaged: the next start checks it again";

}  // namespace

void store_damaged(std::string& out, const std::string& db) {
  entry::error(out, utc_timestamp(), db + std::string(kDamaged));
}

bool says_store_damaged(std::string_view last_entry) {
  // An error entry whose text ends with the mark (which holds nothing to escape).
  return last_entry.size() > 24 && last_entry.substr(24).starts_with(" error ") &&
         last_entry.ends_with(std::string(kDamaged) + "\"");
}

LocalEngine::LocalEngine(Log& log, Store& store, Watch& watch, std::string db, bool sync)
    : log_(log),
      store_(store),
      db_(std::move(db)),
      sync_(sync),
      folder_(store, {}),
      seq_(store.last_seq()),
      watch_(watch) {
  progress_.seq = seq_;
}

LocalEngine::~LocalEngine() = default;

bool LocalEngine::open(std::string* err) {
  bool missing = false;
  if (!reader_.open_readonly(db_, &missing, err, true)) {
    if (missing) *err = db_ + " is gone";
    return false;
  }
  if (!reader_.any_retries(&retries_, err)) return false;
  return (log_wd_ = watch_.add(log_.path(), err)) >= 0 && (db_wd_ = watch_.add(db_, err)) >= 0;
}

bool LocalEngine::start(std::string* err, bool check_pages) {
  folder_.watch_log(log_.fd());
  if (sync_ && !syncer_.start(err)) return false;
  return folder_.start(err, check_pages ? db_ : std::string());
}

void LocalEngine::rewatch_log() {
  folder_.watch_log(log_.fd());
  watch_.remove(log_wd_);
  std::string err;
  // Without a watch, the log is examined after every write instead.
  log_wd_ = watch_.add(log_.path(), &err);
  if (log_wd_ < 0) fprintf(stderr, "veqd: %s\n", err.c_str());
}

void LocalEngine::look_at_files() {
  for (int wd : watch_.happened()) {
    log_touched_ = log_touched_ || wd == log_wd_ || wd < 0;
    db_touched_ = db_touched_ || wd == db_wd_ || wd < 0;
  }
}

bool LocalEngine::writable(std::string* why) {
  // What the last group's write saw happen to the database file, looked at only then.
  if (db_touched_ && !store_lost_ && store_.unlinked()) {
    // Changes folded into a deleted database would be gone at the next start.
    store_lost_ = true;
    *why = "veq.db was deleted while in use; changes are refused until the service starts again";
  }
  db_touched_ = false;
  if (store_lost_) return false;
  // Folds that keep failing: what waits for them is bounded, and nothing of it is lost.
  int64_t waiting = seq_ - progress_.seq;
  if (waiting >= kMaxUnfolded) {
    if (!backlog_full_)
      *why = std::to_string(waiting) +
             " changes wait to be folded into veq.db, which keeps failing; "
             "changes are refused until a fold succeeds";
    backlog_full_ = true;
    return false;
  }
  backlog_full_ = false;
  return true;
}

Engine::Outcome LocalEngine::write(const std::string& entries, ReplayPoint* point, std::string* err) {
  bool gone = false;
  // After a write that could not be cut back the log ends inside an entry: nothing more
  // goes after it, so that the next start cuts that part off.
  if (log_.torn()) {
    *err = log_.path() + " ends in a part of an entry that could not be taken back";
    return Outcome::kUnknown;
  }
  if (!log_.append(entries, err)) return log_.torn() ? Outcome::kUnknown : Outcome::kRefused;
  // Deleted (or renamed) under the service? The watch says whether to look: a look after
  // the write sees any deletion made before it.
  look_at_files();
  *point = log_.where();
  if (log_touched_ || log_wd_ < 0) {
    if (!log_.end(point, &gone, err)) return Outcome::kUnknown;  // written, where to is not known
    // A log found gone is looked at again at every write until it is made again.
    log_touched_ = gone;
  }
  if (gone) {
    // The file was deleted (or replaced) under the service: what was just written has no
    // name. Make the log again, as a reopen would, and write it there (the groups before
    // it settled first: their syncs are of the file that goes).
    settle_all();
    if (!log_.reopen(err)) {
      *err = log_.path() + " was deleted and cannot be made again: " + *err;
      return Outcome::kRefused;
    }
    rewatch_log();
    log_.hold_name();  // what was deleted is let go
    std::string again;
    entry::reopened(again, utc_timestamp(), "the log was deleted while in use");
    fprintf(stderr, "veqd: %s was deleted while in use; made it again\n", log_.path().c_str());
    again += entries;
    if (!log_.append(again, err)) return log_.torn() ? Outcome::kUnknown : Outcome::kRefused;
    if (!log_.end(point, &gone, err)) return Outcome::kUnknown;
    log_touched_ = gone;
  }
  return Outcome::kWritten;
}

void LocalEngine::commit(Group&& group) {
  std::string err;
  ReplayPoint point;
  if (group.changes.size() > 1) {
    // Taken whole or not at all by a start, whatever part of its write reaches the disk.
    std::vector<size_t> ends;
    ends.reserve(group.spans.size());
    for (const Group::Span& s : group.spans) ends.push_back(s.at + s.size - 1);
    entry::mark_group(group.entries, ends, group.changes.back().seq);
  }
  Outcome outcome = write(group.entries, &point, &err);
  if (outcome == Outcome::kWritten) {
    // The next groups are carried out over this one's changes at once; with --sync none of
    // them is answered before its own sync, which covers this one's too.
    for (const Change& c : group.changes) {
      unfolded_.apply(c);
      seq_ = c.seq;
      retries_ = retries_ || c.kind == Change::kRetry;
    }
    if (sync_) {
      // Told, and folded (the store must never hold on disk what the log's disk copy
      // lacks), once it is on the disk.
      // The sync is asked for before the loop next waits (run_deferred): by then it knows
      // whether it has more to do meanwhile.
      unsynced_.push_back({true, 0, {group.id, outcome, {}, {}}, std::move(group.changes), point});
      asks_due_ = true;
      return;
    }
    // Every group, changes or not, so that the store's replay point passes its entries.
    folder_.submit(std::move(group.changes), point);
    ++submitted_;
  }
  // Outcomes are told in the order groups were written.
  if (!unsynced_.empty()) {
    unsynced_.push_back({false, 0, {group.id, outcome, std::move(err), {}}, {}, {}});
    return;
  }
  done_.push_back({group.id, outcome, std::move(err), {}});
}

void LocalEngine::settle(const Syncer::Done& done) {
  while (!unsynced_.empty()) {
    Unsynced& u = unsynced_.front();
    if (u.written && u.ask != 0 && u.ask <= done.through) {
      folder_.submit(std::move(u.changes), u.point);
      ++submitted_;
    } else if (u.written) {
      if (!done.failed) break;
      // Whether its write reached the disk is not known.
      u.done.outcome = Outcome::kUnknown;
      u.done.why = done.why;
    }
    done_.push_back(std::move(u.done));
    unsynced_.pop_front();
  }
}

void LocalEngine::run_deferred(bool here) {
  // A sync of the groups written and not asked for yet: here, if the syncer's thread runs
  // none; then what that tells is settled.
  if (!asks_due_) return;
  asks_due_ = false;
  uint64_t ask = 0;
  bool synced = here && syncer_.sync_here(log_.fd(), &ask);
  if (!synced) ask = syncer_.ask(log_.fd());
  for (auto it = unsynced_.rbegin(); it != unsynced_.rend() && (it->ask == 0 || !it->written); ++it)
    if (it->written) it->ask = ask;
  if (synced) settle(syncer_.now());
}

void LocalEngine::settle_all() {
  if (!sync_ || unsynced_.empty()) return;
  run_deferred(true);
  settle(syncer_.drain());
}

void LocalEngine::finish(Sink& sink) {
  settle_all();
  poll(sink);
}

void LocalEngine::ready(int fd, Sink& sink) {
  if (fd == watch_.fd()) {
    look_at_files();
    return;
  }
  if (sync_ && fd == syncer_.fd()) {
    settle(syncer_.take());  // told by poll()
    return;
  }
  for (const std::string& r : folder_.take_reports()) sink.report(r);
  take_progress(sink);
}

void LocalEngine::poll(Sink& sink) {
  std::vector<Completion> done;
  done.swap(done_);
  for (const Completion& d : done) sink.completed(d);
  // A status asked when everything was folded already has what it waits for.
  if (!statuses_.empty()) take_progress(sink);
}

void LocalEngine::take_progress(Sink& sink) {
  Folder::Progress p = folder_.progress();
  // What the store now holds needs no laying over; what was read of it before may lack it.
  if (p.seq != progress_.seq) {
    unfolded_.forget_through(p.seq);
    rows_.clear();
    retry_rows_.clear();
  }
  progress_ = p;
  for (size_t i = 0; i < statuses_.size();) {
    StatusWait& w = statuses_[i];
    std::unique_ptr<StatusSource> source;
    int code = kOk;
    if (p.groups >= w.groups) {
      std::string err;
      auto store = std::make_unique<Store>();
      bool missing = false;
      if (store->open_readonly(db_, &missing, &err, true))
        source = LocalStatus::open(std::move(store), {}, w.filter, &err);
      if (source == nullptr) {
        sink.report("cannot read " + db_ + " for a status: " + err);
        code = kStore;
      }
    } else if (p.failures - w.failures >= kStatusFoldTries) {
      sink.report("a status was refused: the database could not be brought up to date with the log");
      code = kStore;
    } else {
      // A fold that failed is tried again at once for it, a few times.
      if (p.failures != w.seen_failures) {
        w.seen_failures = p.failures;
        folder_.hurry();
      }
      ++i;
      continue;
    }
    uint64_t ticket = w.ticket;
    statuses_.erase(statuses_.begin() + static_cast<long>(i));
    sink.status_ready(ticket, std::move(source), code);
  }
}

bool LocalEngine::pending(std::string_view task, std::string_view event, bool* out, Post* post, std::string* err) {
  if (const Delta::Event* d = unfolded_.event(event); d != nullptr && d->posted != -1) {
    // The event's last change is in the view, and so later than every reset the store alone
    // holds: the view decides without a read (a post's waiters, woken by it).
    *out = pending_over(EventState{}, 0, 0, unfolded_, task, event, post ? &post->ms : nullptr,
                        post ? &post->order : nullptr);
    if (post != nullptr) post->seq = post->order;
    return true;
  }
  std::string key;
  key.reserve(task.size() + 1 + event.size());
  key.append(task).append(1, '\0').append(event);
  auto it = rows_.find(key);
  if (it == rows_.end()) {
    EventState e;
    Rows r;
    if (!reader_.rows(task, event, &e, &r.task_reset, &r.pair_reset, err)) return false;
    r.posted = e.posted, r.post_seq = e.seq, r.post_ms = e.last_post_ms;
    if (rows_.size() >= kRowsKept) rows_.clear();
    it = rows_.emplace(std::move(key), r).first;
  }
  const Rows& r = it->second;
  EventState base;
  base.posted = r.posted, base.seq = r.post_seq, base.last_post_ms = r.post_ms;
  *out = pending_over(base, r.task_reset, r.pair_reset, unfolded_, task, event, post ? &post->ms : nullptr,
                      post ? &post->order : nullptr);
  if (post != nullptr) post->seq = post->order;
  return true;
}

bool LocalEngine::retry_until(std::string_view task, std::string_view event, int64_t* until, std::string* err) {
  *until = 0;
  if (!retries_) return true;
  std::string key;
  key.reserve(task.size() + 1 + event.size());
  key.append(task).append(1, '\0').append(event);
  auto it = retry_rows_.find(key);
  if (it == retry_rows_.end()) {
    int64_t u = 0, seq = 0;
    if (!reader_.retry(task, event, &u, &seq, err)) return false;
    if (retry_rows_.size() >= kRowsKept) retry_rows_.clear();
    it = retry_rows_.emplace(std::move(key), std::make_pair(u, seq)).first;
  }
  *until = retry_over(it->second.first, it->second.second, unfolded_, task, event);
  return true;
}

bool LocalEngine::posted_ever(std::string_view event, bool* out, std::string* err) {
  EventState e;
  int64_t task_reset = 0, pair_reset = 0;
  if (!reader_.rows({}, event, &e, &task_reset, &pair_reset, err)) return false;
  *out = merge(e, unfolded_.event(event)).posts > 0;
  return true;
}

bool LocalEngine::deliveries(std::string_view task, std::string_view event, int64_t* count, int64_t* seq,
                             std::string* err) {
  // A pair this run reset counts only the holds since, which the view holds every one of
  // (the store's, if it folded that far, are the same): no read, as for a job held again.
  if (Delta::Held h = unfolded_.held(task, event); h.cleared > 0) {
    *count = h.count;
    *seq = h.seq;
    return true;
  }
  if (!reader_.deliveries(task, event, count, seq, err)) return false;
  *count = deliveries_over(*count, *seq, unfolded_, task, event);
  *seq = std::max(*seq, unfolded_.held(task, event).seq);
  return true;
}

bool LocalEngine::idle_events(int64_t before_ms, std::optional<std::string>* after, size_t max,
                              std::vector<std::string>* out, std::string* err) {
  std::vector<std::string> idle;
  if (!reader_.idle_events(before_ms, after, max, &idle, err)) return false;
  if (idle.empty()) return true;
  // What the store does not hold yet is of this run, and so recent.
  std::set<std::string_view> consumed;
  for (const auto* t : unfolded_.tasks())
    for (const auto& [event, c] : t->second.consumed) consumed.insert(event);
  for (std::string& name : idle)
    if (unfolded_.event(name) == nullptr && consumed.count(name) == 0) out->push_back(std::move(name));
  return true;
}

void LocalEngine::status(uint64_t ticket, const StatusFilter& filter) {
  // Once the store holds every group handed over so far, a listing reads it alone.
  uint64_t failures = folder_.progress().failures;
  statuses_.push_back({ticket, filter, submitted_, failures, failures});
  folder_.hurry();
}

bool LocalEngine::reopen(std::string_view why, std::string* path, std::string* err) {
  // Everything written to the old file goes into the store first (once on the disk, with
  // --sync): from now on the store is brought up to date from the new file.
  settle_all();
  std::string fold_err;
  bool folded = folder_.sync(&fold_err);
  if (!log_.reopen(err)) return false;
  std::string line;
  entry::reopened(line, utc_timestamp(), why);
  ReplayPoint point;
  rewatch_log();
  Outcome o = write(line, &point, err);
  if (o == Outcome::kWritten && sync_ && !log_.sync(err)) o = Outcome::kUnknown;
  *path = log_.path();
  // The new file is in use from here on, whether or not its first entry could be written.
  if (o != Outcome::kWritten) {
    *err = "the reopen entry could not be written: " + *err;
    return true;
  }
  // The store names the new file at once: a crash from here on replays only it.
  folder_.submit({}, point);
  ++submitted_;
  // The old file keeps the second name until what it holds is in the store.
  if (folded)
    log_.hold_name();
  else
    *err = fold_err;
  return true;
}

bool LocalEngine::stop(const std::string& entries, std::string* err) {
  // Everything into the store before the stop: the next start then has nothing to replay.
  settle_all();
  syncer_.stop();
  std::string fold_err;
  bool folded = folder_.stop(&fold_err);
  std::string last;
  if (!folded) {
    fold_err +=
        "; the database is left as the last good fold made it, and the next start brings it"
        " up to date from the log";
    entry::error(last, utc_timestamp(), fold_err);
  }
  last += entries;
  // After the stop entry, so that the next start is not taken for one after a clean stop,
  // and checks every page again (and refuses the file, saying what to do).
  if (folder_.damaged()) store_damaged(last, db_);
  ReplayPoint point;
  bool written = write(last, &point, err) == Outcome::kWritten && (!sync_ || log_.sync(err));
  if (!folded) *err = fold_err;
  return folded && written;
}

void LocalEngine::abandon() {
  // The groups before this one were answered and are in the log: into the store with them
  // before the lock is let go, or a service started at once would replay them as well.
  // Those after it, waiting for their sync, were not answered: the start takes what the
  // disk holds of them.
  syncer_.stop();
  unsynced_.clear();
  std::string err;
  if (!folder_.stop(&err)) fprintf(stderr, "veqd: %s\n", err.c_str());
}

}  // namespace veq
