// The engine: the one owner of events and tasks, behind the loop.
//
// The loop owns connections and never touches the state; the engine owns the state and
// never touches a connection. The loop hands over a group of requests carried out in one
// turn (its log entries and changes) and later hears its outcome; it asks whether an event
// is pending for a task, and for a status's listing. An engine may complete a group or a
// status later than it is asked (after a network round trip, or a fold): the loop watches
// the engine's descriptors, calls ready() when one is readable, and poll() after each turn's
// commit; both tell it what has completed. Nothing here blocks the loop, but for reopen()
// and stop().
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/access_rules.h"
#include "base/change.h"

namespace veq {

struct StatusFilter {
  std::optional<std::string> task, event;  // only this task, only this event
  // Only the names the access rules let the asker see (null: all). The engines list without
  // it; the service leaves out what it does not show.
  std::shared_ptr<const Scope> scope = {};
  bool shows_task(std::string_view t) const { return (!task || *task == t) && (!scope || scope->shows_task(t)); }
  bool shows_event(std::string_view e) const { return (!event || *event == e) && (!scope || scope->shows_event(e)); }
};

// The events and tasks of a status, as lines of the status body (doc/protocol.md), made as
// the reader takes them, from one consistent view of the state.
class StatusSource {
 public:
  virtual ~StatusSource() = default;
  // Appends lines to out until it has added at least budget bytes or the listing is done.
  // 1: more to come; 0: done; -1: failed (*err).
  virtual int fill(std::string& out, size_t budget, std::string* err) = 0;
};

class Engine {
 public:
  enum class Outcome {
    kWritten,  // carried out: its entries and changes are durable, as the engine promises
    kRefused,  // certainly not carried out: nothing of it is in effect
    kUnknown,  // it may or may not be in effect; the service must stop unanswered
    // For an engine whose changes live elsewhere (a cluster) and whose entries are written
    // here all the same: the entries are written, and the changes are certainly not in
    // effect (kChangesRefused) or may or may not be (kChangesUnknown). The service goes on.
    kChangesRefused,
    kChangesUnknown,
  };

  struct Group {
    uint64_t id = 0;
    std::string stamp;            // the time on all its entries
    std::string entries;          // its log entries, in order, those of its changes among them
    std::vector<Change> changes;  // numbered on from last_seq()
    // Where in entries each change's own entry is (one for each change, in order), so that
    // an engine that records something else for a change than its number writes its entry
    // again from the change.
    struct Span {
      size_t at, size;
    };
    std::vector<Span> spans;
  };

  // What became of a group.
  struct Completion {
    uint64_t group = 0;
    Outcome outcome = Outcome::kWritten;
    std::string why;  // for the log, when it was not simply written
    // Shared engines: the consumes of the group that did not take their post.
    enum class Failure {
      kTaken,    // another waiter took it first, or the view it was made from was behind
      kRefused,  // certainly not committed (the cluster could not take it now)
      kUnknown,  // whether it was committed is not known
    };
    struct Lost {
      int64_t seq;  // the consume's number
      Failure why;
    };
    std::vector<Lost> lost;
  };

  // A post another host handed to one of this host's waiters (shared engines): the poster
  // made the waiter's consume in its post's own transaction, at rev.
  struct Hand {
    std::string task, event;
    uint64_t place = 0;  // the waiter's place in its line (Line::begins)
    int64_t rev = 0;
    // For a waiter that holds: the pair's deliveries with this one, which the poster counted
    // (0: a hand for a consuming waiter), and when the post was made.
    int64_t count = 0, ms = 0;
  };

  // What poll() tells the loop.
  class Sink {
   public:
    virtual ~Sink() = default;
    virtual void completed(const Completion& done) = 0;
    // source is null when the listing cannot be made (code tells why).
    virtual void status_ready(uint64_t ticket, std::unique_ptr<StatusSource> source, int code) = 0;
    virtual void report(const std::string& message) = 0;
    // Shared engines only. The state of event changed where the loop did not change it (a
    // post from another host, a waiter of another host leaving its line): waiters of event
    // may be woken now.
    virtual void changed(const std::string& event) { (void)event; }
    // A waiter was handed a post: it is answered with a group whose consume says so
    // (Change::hand), or, gone, declines it (Line::decline).
    virtual void handed(const Hand& hand) { (void)hand; }
    // Shared engines only. The hold of a pair went where the loop did not end it (its
    // host's lease ended): a hold of it here is lost.
    virtual void hold_gone(const std::string& task, const std::string& event) { (void)task, (void)event; }
  };

  // The line of consuming waiters of a task and event, where other hosts share the state:
  // a consume (Change::consume) is then a compare-and-swap that may fail, and the line spans
  // every host. The loop tells it of each consuming waiter, numbered order, that joins or
  // leaves (answered, timed out, gone).
  class Line {
   public:
    // peer waits; takes: a plain consuming wait, rather than one that holds. Another host's
    // post may be handed to either (Sink::handed): to one that holds, as its hold.
    virtual void begins(uint64_t order, std::string_view task, std::string_view event, const Peer& peer,
                        bool takes) = 0;
    virtual void ends(uint64_t order) = 0;
    // A hand whose waiter is gone (or took another post meanwhile): the post is for the next
    // waiter in line.
    virtual void decline(const Hand& hand) = 0;
    // Whether the waiter is first in its line in the engine's view, so that a consume by it
    // may succeed. Order 0: one not in the line, which may only when the line is empty.
    virtual bool first(uint64_t order, std::string_view task, std::string_view event) = 0;
    // Whether a waiter of any host is in a line for event, in the engine's view.
    virtual bool waited_on(std::string_view event) const = 0;

   protected:
    ~Line() = default;
  };

  virtual ~Engine() = default;

  // Descriptors the loop watches for the engine: when one is readable, ready(fd) takes what
  // it tells (with a system call); poll() tells what the engine already holds (without).
  virtual std::vector<int> fds() const = 0;
  virtual void ready(int fd, Sink& sink) = 0;
  virtual void poll(Sink& sink) = 0;

  // The number of the last change in the engine's view; a group numbers its changes on
  // from it.
  virtual int64_t last_seq() const = 0;

  // Whether changes may be carried out now. When the engine first finds that they may
  // not, *why says so, for the log; later refusals leave it empty.
  virtual bool writable(std::string* why) = 0;

  // Takes a group; its outcome comes through poll(), in the order groups were committed
  // (a group without changes may come earlier).
  virtual void commit(Group&& group) = 0;
  // Work the engine put off after a commit (a sync of what it wrote), done before the loop
  // next waits for its descriptors: here, on the loop's thread, when none of them is ready
  // (the loop would only sleep meanwhile), else handed to a thread of the engine's own.
  // Either way, what it completes comes through poll() or ready().
  virtual bool deferred() const { return false; }
  virtual void run_deferred(bool here) { (void)here; }

  // An event's last post: when (Unix milliseconds), and a number that orders it among
  // every post (of any event) this engine knows.
  struct Post {
    int64_t ms = 0, order = 0;
    int64_t seq = 0;  // its change's number, where the engine numbers posts so (0: it does not)
  };
  // Whether event is pending for task after every group committed and written so far,
  // from the engine's own view: never a wait for a fold or the network. *post, when not
  // null, gets the event's last post.
  virtual bool pending(std::string_view task, std::string_view event, bool* out, Post* post, std::string* err) = 0;

  // How many times holds delivered event to task since the task last consumed it or was
  // reset for it, and the number of the last hold counted: from the engine's own view, as
  // pending() answers. An engine that keeps no holds says 0.
  virtual bool deliveries(std::string_view task, std::string_view event, int64_t* count, int64_t* seq,
                          std::string* err) {
    (void)task, (void)event, (void)err;
    *count = *seq = 0;
    return true;
  }
  // Whether event was ever posted (and not forgotten since), from the engine's own view, as
  // pending() answers. An engine that cannot tell says it was.
  virtual bool posted_ever(std::string_view event, bool* out, std::string* err) {
    (void)event, (void)err;
    *out = true;
    return true;
  }
  // Until when (Unix ms) the pair is kept from its task by a failed run's retry delay
  // (Change::kRetry), from the engine's own view as pending() answers; 0 when it is not.
  virtual bool retry_until(std::string_view task, std::string_view event, int64_t* until, std::string* err) {
    (void)task, (void)event, (void)err;
    *until = 0;
    return true;
  }
  // Whether it keeps holds (Change::kHold) at all.
  virtual bool holds() const { return false; }
  // A hold of event for task ended without a consume (its job failed, its client went):
  // an engine that keeps holds where other hosts see them lets it go there, so that the
  // post is pending again for every host. The loop itself lets it go at once.
  virtual void released(std::string_view task, std::string_view event) { (void)task, (void)event; }
  // Holds that other hosts' services keep, where the engine sees them, as a status's held
  // lines after the service's own (doc/protocol.md), filtered.
  virtual void other_holds(std::string& out, const StatusFilter& filter) const { (void)out, (void)filter; }

  // A step of a walk through every event by name, for forgetting those idle too long: of
  // the (at most) max events after *after (from the first, when it has none), those neither
  // posted nor consumed at or after before_ms, nor waited on where the engine can see it,
  // into *out; *after then says where the walk goes on (nothing: it is at its end). From
  // the engine's own view, as pending() answers.
  virtual bool idle_events(int64_t before_ms, std::optional<std::string>* after, size_t max,
                           std::vector<std::string>* out, std::string* err) = 0;

  // Asks for a status's listing of everything committed so far; it comes through poll().
  virtual void status(uint64_t ticket, const StatusFilter& filter) = 0;

  // Opens the log again (rotation), beginning the new file with a reopen entry that gives
  // why. *path is the file now written. False when the old log stays in use (*err).
  virtual bool reopen(std::string_view why, std::string* path, std::string* err) = 0;

  // The line of waiters of an engine whose state other hosts share; null for one whose
  // state is its own alone.
  virtual Line* line() { return nullptr; }

  // Waits until every group committed has completed (telling sink), as far as the engine
  // can within its own time limits: the service is stopping.
  virtual void finish(Sink& sink) { poll(sink); }

  // Writes the last entries (the stop) and makes everything durable. False (*err) when
  // something could not be; the next start then recovers what the disk holds.
  virtual bool stop(const std::string& entries, std::string* err) = 0;
  // Stops without writing anything more: the outcome of the last group is not known.
  virtual void abandon() = 0;
};

}  // namespace veq
