// Answers longer than a reply frame (a status, a reopen), sent to their readers at the
// readers' pace, with no time limit: a reader may read as slowly as it likes. A status is
// asked of the engine; its listing is written off the loop into a file of its own
// (snapshots.h), and sent from there as the file grows; then the loop's own waiters and
// holds, made a part at a time as the reader takes what came before, then the end line.
// What a reader costs the service is a descriptor and its share of a file on disk; the
// limit is the number of readers at once (max_readers), past which a status is answered
// -74 at once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "engine/engine.h"
#include "loop/holds.h"
#include "loop/poller.h"
#include "loop/requests.h"
#include "loop/snapshots.h"
#include "loop/waits.h"
#include "veq_wire.h"

namespace veq {

class Outgoing {
 public:
  struct Options {
    size_t max_readers = 64;   // statuses being made or sent at once
    size_t budget = 16384;     // bytes of the loop's own part made ahead of its reader
    std::string socket, data;  // as the status tells them; data is where the listings' files go
  };

  Outgoing(Engine& engine, Poller& poller, Answered& answered, const AccessState& access, const Waits& waits,
           const Holds& holds, Options options, std::function<void(const std::string&)> report)
      : engine_(engine),
        poller_(poller),
        answered_(answered),
        access_(access),
        waits_(waits),
        holds_(holds),
        options_(std::move(options)),
        report_(std::move(report)),
        snapshots_(options_.data) {}
  Outgoing(const Outgoing&) = delete;
  Outgoing& operator=(const Outgoing&) = delete;

  // Starts the thread that writes the listings; then fd() is watched for its progress.
  bool start(long long started_unix_ms, std::string* err);
  int fd() const { return snapshots_.fd(); }
  bool owns(int fd) const { return out_.count(fd) != 0; }

  // A status asked on fd (its request checked), showing what scope lets it (null: all): the
  // engine is asked for its listing, and the reader is answered once it comes
  // (status_ready), or -74 at once past the limit.
  void begin_status(int fd, const wire::Request& req, std::shared_ptr<const Scope> scope = {});
  // Engine::Sink::status_ready.
  void status_ready(uint64_t ticket, std::unique_ptr<StatusSource> source, int code);
  // Sends data, a whole answer made already, as its reader takes it.
  void start(int fd, std::string data);
  // A reader's descriptor is ready (events, as epoll tells them).
  void ready(int fd, uint32_t events);
  // The thread wrote more of some listings: their readers are sent it.
  void progressed();

  // The service stops: statuses still asked are answered -73, answers being sent are cut.
  void stop();
  // The service stops unanswered: every reader closed.
  void close_all();

 private:
  struct Out {
    std::string data;  // in memory: the reply frame and the head, then a part of the loop's own
    size_t sent = 0;
    uint64_t snapshot = 0;  // the listing's file it is still sent (0: none, or sent whole)
    off_t offset = 0;       // how much of that file it was sent
    StatusFilter filter;
    uint64_t waiter_after = 0;  // waiters listed so far: those that began before this one
    bool waiters_done = true;
    uint32_t watching = 0;  // the events its descriptor is watched for
  };
  // A listing's file, shared by the readers of its snapshot.
  struct File {
    int fd;
    off_t written = 0;
    bool done = false;
    std::string err;  // it failed: its readers get their answer cut short
    int readers = 0;
  };
  // Statuses asked of the engine: the reader's descriptor and what they list.
  struct Asked {
    int fd;
    StatusFilter filter;
  };

  void start_out(int fd, Out out);
  // Sends what fd's reader can take now; ends it when all is sent or it went away.
  void send_more(int fd);
  // Makes the next part of the loop's own listing; false when there is nothing more.
  bool refill(Out& out);
  // Watches the reader for events, changing its watch only when it differs.
  bool watch(int fd, Out& out, uint32_t events);
  // The reader on fd is done with (answered whole, cut short or gone).
  void end(int fd);
  void leave(Out& out);  // lets go of its snapshot's file

  Engine& engine_;
  Poller& poller_;
  Answered& answered_;
  const AccessState& access_;
  const Waits& waits_;
  const Holds& holds_;
  const Options options_;
  std::function<void(const std::string&)> report_;
  Snapshots snapshots_;
  long long started_ms_ = 0;
  uint64_t next_ticket_ = 1;
  std::unordered_map<uint64_t, Asked> asked_;  // by ticket
  std::unordered_map<int, Out> out_;           // by descriptor
  std::unordered_map<uint64_t, File> files_;   // by snapshot
};

}  // namespace veq
