// The event loop: one thread, epoll, requests served in turn and committed in groups.
//
// Each turn of the loop reads what is ready (new connections, requests, signals), then
// drops connections past their deadline, then carries out the turn's whole requests as one
// group, makes the group durable with one write, and only then answers it.
#pragma once

#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "datadir.h"
#include "folder.h"
#include "listener.h"
#include "requests.h"
#include "log.h"
#include "store.h"
#include "veq_wire.h"
#include "waiters.h"

namespace veq {

struct ServerOptions {
  Access access;
  bool sync = false;
  int request_deadline_ms = 5000;  // for a connection to deliver its whole request
  size_t max_connections = 1024;
  size_t max_waiters = 65536;
  int status_deadline_ms = 10000;  // for a status's reader to take its whole answer
  std::string socket, data;        // as the status tells them
};

class Server {
 public:
  Server(Listener& listener, DataDir& data, Store& store, Folder& folder, Log& log,
         const ServerOptions& options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Sets up epoll and the signals (SIGTERM, SIGINT stop; SIGHUP reopens the log).
  bool init(std::string* err);

  // Serves until halted or signalled; returns the exit status.
  int run();

  // Writes a diagnostic to standard error and, if it can, as an error entry to the log.
  void report(const std::string& message);

 private:
  // A connection that must deliver its whole request by when_ms; id tells a later
  // connection on the same descriptor apart.
  struct Deadline {
    long long when_ms;
    int fd;
    uint64_t id;
  };
  // What the group of one loop turn comes to: a code for each request of the batch, and
  // whether a halt among them was carried out.
  struct Group {
    std::vector<int> codes;
    bool halt = false;
    std::vector<std::pair<int, int>> woken;  // waiters a post woke: descriptor, code
  };
  // An answer longer than a reply frame (a status), sent as the client takes it.
  struct Outgoing {
    std::string data;
    size_t sent = 0;
    long long deadline_ms;
  };
  struct Conn {
    uint64_t id;
    Peer peer;
    size_t got = 0;
    uint8_t buf[wire::kRequestSize];
  };
  struct Ready {
    int fd;
    Peer peer;
    wire::Request req;
  };

  void accept_all();
  void read_from(int fd);
  void expire();
  Group commit_group();
  // Writes entries_ to the log (making the log again when it was deleted under the service)
  // and tells where it now ends. False when they could not be written; *unknown when they
  // were but where the log ends cannot be told.
  bool write_entries(ReplayPoint* point, bool* unknown, std::string* err);
  void answer_group(const Group& group);
  void wake(RequestContext& ctx, std::string_view event, Group& group);
  // Watches fd for events, whether or not it was watched before; false (reported) if not.
  bool watch(int fd, uint32_t events);
  void keep_waiting(int fd);
  void answer_status(int fd);
  void send_more(int fd);
  void handle_signals();
  void drop(int fd);
  void answer(int fd, int code);
  int wait_timeout() const;
  void shutdown();
  void abandon();
  void pause_accepting();
  void resume_accepting();

  Listener& listener_;
  DataDir& data_;
  Store& store_;  // only to notice its file's deletion; the folder alone uses it
  Folder& folder_;
  Log& log_;
  ServerOptions options_;
  int epoll_fd_ = -1;
  int signal_fd_ = -1;
  bool stopping_ = false;
  bool store_lost_ = false;  // the database was deleted while in use
  bool unknown_ = false;     // the outcome of the last group on disk is not known
  bool accepting_ = true;
  long long resume_at_ms_ = 0;
  long long last_request_ms_ = 0;
  uint64_t next_id_ = 1;
  std::unordered_map<int, Conn> conns_;
  std::deque<Deadline> deadlines_;  // in accept order
  std::vector<Ready> batch_;
  std::vector<Change> changes_;  // of the group being carried out
  Waiters waiters_;
  std::unordered_map<int, Outgoing> outgoing_;
  std::string entries_;  // log entries waiting for the next write, such as refusals
};

}  // namespace veq
