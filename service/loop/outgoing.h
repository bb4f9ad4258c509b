// Answers longer than a reply frame (a status, a reopen), sent to their readers at the
// readers' pace: a status asked of the engine, its listing made as its reader takes what
// came before (within a budget of bytes made ahead), then the loop's own waiters and holds,
// then its end line. A reader has a time to take each part, however long the whole.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "engine/engine.h"
#include "loop/holds.h"
#include "loop/poller.h"
#include "loop/requests.h"
#include "loop/waits.h"
#include "veq_wire.h"

namespace veq {

class Outgoing {
 public:
  struct Options {
    size_t max_readers = 64;  // statuses being sent at once
    size_t budget = 16384;    // bytes of a status made ahead of its reader
    int deadline_ms = 10000;  // for a status's reader to take each part of its answer
    // How long a status's listing is made as its reader takes it, from the engine's one view
    // (a read transaction, which keeps the database's WAL from being checkpointed past it);
    // then the rest is made at once, and kept in memory for the reader.
    int snapshot_ms = 1000;
    std::string socket, data;  // as the status tells them
  };

  Outgoing(Engine& engine, Poller& poller, Answered& answered, const Waits& waits, const Holds& holds, Options options,
           std::function<void(const std::string&)> report)
      : engine_(engine),
        poller_(poller),
        answered_(answered),
        waits_(waits),
        holds_(holds),
        options_(std::move(options)),
        report_(std::move(report)) {}
  Outgoing(const Outgoing&) = delete;
  Outgoing& operator=(const Outgoing&) = delete;

  void set_started(long long unix_ms) { started_ms_ = unix_ms; }
  bool owns(int fd) const { return out_.count(fd) != 0; }

  // A status asked on fd (its request checked): the engine is asked for its listing, and
  // the reader is answered once it comes (status_ready), or -74 at once past the limit.
  void begin_status(int fd, const wire::Request& req);
  // Engine::Sink::status_ready.
  void status_ready(uint64_t ticket, std::unique_ptr<StatusSource> source, int code);
  // Sends data, a whole answer made already, as its reader takes it.
  void start(int fd, std::string data);
  // fd has room for more.
  void send_more(int fd);
  // Readers past their time are closed; the slow ones get the rest of their listing at once.
  void expire(long long now_ms);
  // The earliest time expire() has work; -1 when none.
  long long next_deadline() const;

  // The service stops: statuses still asked are answered -73, answers being sent are cut.
  void stop();
  // The service stops unanswered: every reader closed.
  void close_all();

 private:
  struct Out {
    std::string data;
    size_t sent = 0;
    long long deadline_ms = 0;             // for the reader to take the next part
    std::unique_ptr<StatusSource> source;  // events and tasks still to list
    long long whole_at_ms = 0;             // when what source has left is made at once
    StatusFilter filter;
    uint64_t waiter_after = 0;  // waiters listed so far: those that began before this one
    bool waiters_done = true;
  };
  // Statuses asked of the engine: the reader's descriptor and what they list.
  struct Asked {
    int fd;
    StatusFilter filter;
  };

  void start_out(int fd, Out out);
  // Makes the next part of an answer; false when there is nothing more to make.
  bool refill(Out& out);

  Engine& engine_;
  Poller& poller_;
  Answered& answered_;
  const Waits& waits_;
  const Holds& holds_;
  const Options options_;
  std::function<void(const std::string&)> report_;
  long long started_ms_ = 0;
  uint64_t next_ticket_ = 1;
  std::unordered_map<uint64_t, Asked> asked_;  // by ticket
  std::unordered_map<int, Out> out_;           // by descriptor
};

}  // namespace veq
