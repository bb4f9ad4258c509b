// Measuring helpers for bench/run's cluster figures: veqd --cluster beside raw etcd puts made
// by a gRPC client of this program's own, on etcd's API as veqd speaks it.
//
//   clusterbench put ENDPOINTS COUNT [GAP_MS]   one client puts COUNT times in turn
//   clusterbench post SOCKET COUNT [GAP_MS]     one client posts COUNT times in turn, each
//                                               after GAP_MS idle (default none)
//       print "count p50_us p99_us". For put: CLUSTERBENCH_TXN=1 puts in a transaction, =post
//       in one shaped as a post's; CLUSTERBENCH_WARM_MS=N reads a key every N ms beside it
//       (CLUSTERBENCH_WARM=serializable: from the member alone); CLUSTERBENCH_WATCH=1 watches
//       the keys put on the same connection, =own on a connection of its own
//   clusterbench wake SOCKET_POST SOCKET_WAIT COUNT
//       a waiter on one host, a post on the other, COUNT times; prints "count p50_us
//       p99_us" of the time from the post's call to the waiter's return, then the same of
//       the post's own answer, then of the waiter's return after that answer (negative: before).
//       CLUSTERBENCH_HOLD=1: the waiter holds, returns with its hold (its job's start) and
//       ends it done after the round
//   clusterbench watch ENDPOINTS COUNT [GAP_MS]
//       a put to the first member, each after GAP_MS idle, and a watch of the key on the last;
//       prints "count p50_us p99_us" of the time from the put's call until the watch tells
//       it, then the same of the watch's delay after the put's reply
//   clusterbench txn ENDPOINTS PUTS PARALLEL ROUNDS
//       PARALLEL transactions of PUTS puts each at once, ROUNDS times; prints "rounds p50_us
//       p99_us" of a round: what one transaction of many keys costs beside several smaller
//   clusterbench fanout ROUNDS PER_HOST POST_SOCKET WAIT_SOCKET...
//       PER_HOST waiters of distinct tasks on each waiting host, all on one event; one post
//       on the posting host; ROUNDS times. Prints "waiters p50_us last_us" of the round (the
//       median round): when half had returned, when the last did, from the post's call
//   clusterbench fanout-procs ROUNDS PER_HOST POST_SOCKET WAIT_SOCKET...
//       The same, each waiter a process of its own (as VEQWAIT is), telling the parent when
//       it returned
//   clusterbench rate-put ENDPOINTS CLIENTS SECONDS
//   clusterbench rate-post SOCKET CLIENTS SECONDS
//       CLIENTS threads in a loop (each its own key or event); print "requests errors
//       req_per_s"

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "etcd_rpc.grpc.pb.h"
#include "veq_wire.h"

namespace {

long long now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

// One request on a connection of its own, as the library makes it: the code answered, or
// 1 when the exchange failed.
int request(const std::string& socket_path, const veq::wire::Request& req) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  uint8_t buf[veq::wire::kRequestSize], reply[veq::wire::kReplySize];
  veq::wire::encode_request(req, buf);
  int code = 1;
  uint32_t c;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      send(fd, buf, sizeof buf, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof buf) &&
      recv(fd, reply, sizeof reply, MSG_WAITALL) == static_cast<ssize_t>(sizeof reply) &&
      veq::wire::decode_reply(reply, &c))
    code = static_cast<int32_t>(c);
  close(fd);
  return code;
}

veq::wire::Request signal_of(const std::string& event) {
  veq::wire::Request r;
  r.op = veq::wire::kSignal;
  snprintf(r.first, sizeof r.first, "%s", event.c_str());
  return r;
}

veq::wire::Request wait_of(const std::string& task, const std::string& event, uint32_t ms) {
  veq::wire::Request r;
  r.op = veq::wire::kWait;
  r.reserved = ms;
  snprintf(r.first, sizeof r.first, "%s", task.c_str());
  snprintf(r.second, sizeof r.second, "%s", event.c_str());
  return r;
}

// A wait that holds its post, until ms.
veq::wire::Request hold_of(const std::string& task, const std::string& event, uint32_t ms) {
  veq::wire::Request r;
  r.op = veq::wire::kWaitEvents;
  r.action = veq::wire::kWaitHold;
  r.reserved = ms;
  snprintf(r.first, sizeof r.first, "%s", task.c_str());
  const char* events[] = {event.c_str()};
  veq::wire::put_events(&r, events, 1);
  return r;
}

// The answer on fd: its code, or 1 when the exchange failed.
int answer_on(int fd) {
  uint8_t reply[veq::wire::kReplySize];
  uint32_t c;
  if (recv(fd, reply, sizeof reply, MSG_WAITALL) != static_cast<ssize_t>(sizeof reply) ||
      !veq::wire::decode_reply(reply, &c))
    return 1;
  return static_cast<int32_t>(c);
}

// A request sent on a connection of its own, left open for its answer; -1 when it failed.
int send_request(const std::string& socket_path, const veq::wire::Request& req) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  uint8_t buf[veq::wire::kRequestSize];
  veq::wire::encode_request(req, buf);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      send(fd, buf, sizeof buf, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof buf)) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// One round of a post waking waiters on many hosts: when half had returned and when the
// last did, in microseconds after the post's call (0, 0 when any failed).
std::pair<long long, long long> fanout_round(int round, int per_host, const std::string& post_socket,
                                             const std::vector<std::string>& wait_sockets) {
  std::vector<pollfd> fds;
  // Its own event: one a run before posted would be pending for tasks it left waiting.
  std::string event = "fan" + std::to_string(getpid() % 100000) + "-" + std::to_string(round);
  for (size_t h = 0; h < wait_sockets.size(); ++h)
    for (int i = 0; i < per_host; ++i) {
      int fd = send_request(wait_sockets[h], wait_of("t" + std::to_string(h) + "-" + std::to_string(i), event, 20000));
      if (fd >= 0) fds.push_back({fd, POLLIN, 0});
    }
  // Every waiter's key reaches the cluster, and every host's view, before the post.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  long long t0 = now_us();
  request(post_socket, signal_of(event));
  std::vector<long long> back;
  size_t left = fds.size();
  while (left > 0 && now_us() - t0 < 20000000) {
    if (poll(fds.data(), fds.size(), 1000) <= 0) continue;
    long long t = now_us();
    for (pollfd& p : fds) {
      if (p.fd < 0 || p.revents == 0) continue;
      uint8_t reply[veq::wire::kReplySize];
      uint32_t c = 1;
      bool ok = recv(p.fd, reply, sizeof reply, MSG_WAITALL) == static_cast<ssize_t>(sizeof reply) &&
                veq::wire::decode_reply(reply, &c) && c == 0;
      if (ok) back.push_back(t - t0);
      close(p.fd);
      p.fd = -1;
      --left;
    }
  }
  for (pollfd& p : fds)
    if (p.fd >= 0) close(p.fd);
  if (back.size() != fds.size() || back.empty()) return {0, 0};
  std::sort(back.begin(), back.end());
  return {back[back.size() / 2], back.back()};
}

// The same round, each waiter a process of its own: it says it has sent its wait (a byte on
// ready), then, once answered 0, when (8 bytes of CLOCK_MONOTONIC microseconds on back).
std::pair<long long, long long> fanout_procs_round(int round, int per_host, const std::string& post_socket,
                                                   const std::vector<std::string>& wait_sockets) {
  int ready[2], back[2];
  if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(back, O_CLOEXEC) != 0) return {0, 0};
  std::string event = "fnp" + std::to_string(getpid() % 100000) + "-" + std::to_string(round);
  std::vector<pid_t> children;
  for (size_t h = 0; h < wait_sockets.size(); ++h)
    for (int i = 0; i < per_host; ++i) {
      std::string task = "p" + std::to_string(h) + "-" + std::to_string(i);
      pid_t pid = fork();
      if (pid == 0) {
        int fd = send_request(wait_sockets[h], wait_of(task, event, 20000));
        char one = 1;
        (void)!write(ready[1], &one, 1);
        uint8_t reply[veq::wire::kReplySize];
        uint32_t c = 1;
        if (fd >= 0 && recv(fd, reply, sizeof reply, MSG_WAITALL) == static_cast<ssize_t>(sizeof reply) &&
            veq::wire::decode_reply(reply, &c) && c == 0) {
          long long t = now_us();
          (void)!write(back[1], &t, sizeof t);
        }
        _exit(0);
      }
      if (pid > 0) children.push_back(pid);
    }
  close(ready[1]);
  close(back[1]);
  for (size_t n = 0; n < children.size();) {
    char one;
    if (read(ready[0], &one, 1) != 1) break;
    ++n;
  }
  // Every waiter's key reaches the cluster, and every host's view, before the post.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  long long t0 = now_us();
  request(post_socket, signal_of(event));
  std::vector<long long> got;
  long long t;
  while (got.size() < children.size() && read(back[0], &t, sizeof t) == static_cast<ssize_t>(sizeof t))
    got.push_back(t - t0);
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
  close(ready[0]);
  close(back[0]);
  if (got.size() != children.size() || got.empty()) return {0, 0};
  std::sort(got.begin(), got.end());
  return {got[got.size() / 2], got.back()};
}

// A raw client: etcd's stubs on one channel to the first of ENDPOINTS (http://host:port).
struct Raw {
  explicit Raw(const char* endpoints, bool own_connection = false) {
    std::string first = endpoints;
    first = first.substr(0, first.find(','));
    if (first.rfind("http://", 0) == 0) first.erase(0, 7);
    grpc::ChannelArguments args;
    if (own_connection) args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    channel = grpc::CreateCustomChannel(first, grpc::InsecureChannelCredentials(), args);
    kv = etcdserverpb::KV::NewStub(channel);
    watch = etcdserverpb::Watch::NewStub(channel);
  }
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<etcdserverpb::KV::Stub> kv;
  std::unique_ptr<etcdserverpb::Watch::Stub> watch;
};

bool raw_put(Raw& etcd, const std::string& key) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  etcdserverpb::PutRequest put;
  put.set_key(key);
  put.set_value("1");
  if (const char* shape = getenv("CLUSTERBENCH_TXN"); shape != nullptr) {
    etcdserverpb::TxnRequest txn;
    *txn.add_success()->mutable_request_put() = put;
    // "post": shaped as a post's, with a request key compared absent and put beside the
    // event, and the last post's request key deleted.
    if (strcmp(shape, "post") == 0) {
      static int n = 0;
      std::string q = key + "/q" + std::to_string(n), last = key + "/q" + std::to_string(n - 1);
      ++n;
      etcdserverpb::Compare* c = txn.add_compare();
      c->set_key(q);
      c->set_target(etcdserverpb::Compare::VERSION);
      c->set_version(0);
      etcdserverpb::PutRequest* marker = txn.add_success()->mutable_request_put();
      marker->set_key(q);
      marker->set_value("done changes 2027-01-03T00:00:00.000000Z");
      txn.add_success()->mutable_request_delete_range()->set_key(last);
    }
    etcdserverpb::TxnResponse out;
    return etcd.kv->Txn(&context, txn, &out).ok();
  }
  etcdserverpb::PutResponse out;
  return etcd.kv->Put(&context, put, &out).ok();
}

void print_latency(std::vector<long long> us) {
  std::sort(us.begin(), us.end());
  if (us.empty()) {
    printf("0 0 0\n");
    return;
  }
  printf("%zu %lld %lld\n", us.size(), us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]);
}

int usage() {
  fputs(
      "usage: clusterbench put ENDPOINTS COUNT | post SOCKET COUNT | wake SOCKET_POST SOCKET_WAIT COUNT\n"
      "       clusterbench rate-put ENDPOINTS CLIENTS SECONDS | rate-post SOCKET CLIENTS SECONDS\n"
      "       clusterbench fanout ROUNDS PER_HOST POST_SOCKET WAIT_SOCKET...\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  std::string mode = argv[1];
  if (mode == "put" || mode == "post") {
    int count = atoi(argv[3]);
    int gap_ms = argc > 4 ? atoi(argv[4]) : 0;
    std::unique_ptr<Raw> etcd = mode == "put" ? std::make_unique<Raw>(argv[2]) : nullptr;
    // CLUSTERBENCH_WARM_MS=N: meanwhile a read of one key every N ms on the same channel
    // (CLUSTERBENCH_WARM=serializable: answered by the member alone, without the leader).
    std::atomic<bool> stop{false};
    std::thread warm;
    if (const char* ms = getenv("CLUSTERBENCH_WARM_MS"); etcd != nullptr && ms != nullptr)
      warm = std::thread([&, every = atoi(ms)] {
        const char* kind = getenv("CLUSTERBENCH_WARM");
        while (!stop) {
          grpc::ClientContext context;
          etcdserverpb::RangeRequest get;
          get.set_key("bench/warm");
          get.set_serializable(kind != nullptr && strcmp(kind, "serializable") == 0);
          etcdserverpb::RangeResponse out;
          etcd->kv->Range(&context, get, &out);
          std::this_thread::sleep_for(std::chrono::milliseconds(every));
        }
      });
    // CLUSTERBENCH_WATCH=1: meanwhile a watch of every key put, on the same channel, as a
    // host has one.
    grpc::ClientContext watching;
    std::thread watch;
    if (etcd != nullptr && getenv("CLUSTERBENCH_WATCH") != nullptr)
      watch = std::thread([&] {
        // =own: on a connection of its own.
        std::unique_ptr<Raw> own =
            strcmp(getenv("CLUSTERBENCH_WATCH"), "own") == 0 ? std::make_unique<Raw>(argv[2], true) : nullptr;
        auto stream = (own != nullptr ? own.get() : etcd.get())->watch->Watch(&watching);
        etcdserverpb::WatchRequest create;
        create.mutable_create_request()->set_key("bench/");
        create.mutable_create_request()->set_range_end("bench0");
        stream->Write(create);
        for (etcdserverpb::WatchResponse r; stream->Read(&r);) {
        }
        stream->Finish();
      });
    std::vector<long long> us;
    for (int i = 0; i < count; ++i) {
      // A member idle for a while answers more slowly: a wake's post comes after a pause.
      if (gap_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
      long long t0 = now_us();
      bool ok = etcd != nullptr ? raw_put(*etcd, "bench/put") : request(argv[2], signal_of("bench")) == 0;
      if (ok) us.push_back(now_us() - t0);
    }
    stop = true;
    if (warm.joinable()) warm.join();
    watching.TryCancel();
    if (watch.joinable()) watch.join();
    print_latency(us);
    return 0;
  }
  if (mode == "txn" && argc >= 6) {
    // PUTS keys in each of PARALLEL transactions at once, COUNT rounds: the round's time.
    int n = atoi(argv[3]), parallel = atoi(argv[4]), count = atoi(argv[5]);
    Raw etcd(argv[2]);
    std::vector<long long> us;
    for (int r = 0; r < count; ++r) {
      long long t0 = now_us();
      std::vector<std::thread> ts;
      for (int i = 0; i < parallel; ++i)
        ts.emplace_back([&, i] {
          etcdserverpb::TxnRequest txn;
          for (int k = 0; k < n; ++k) {
            etcdserverpb::PutRequest* put = txn.add_success()->mutable_request_put();
            put->set_key("bench/t" + std::to_string(i * n + k));
            put->set_value("1 2");
          }
          grpc::ClientContext context;
          etcdserverpb::TxnResponse out;
          etcd.kv->Txn(&context, txn, &out);
        });
      for (auto& t : ts) t.join();
      us.push_back(now_us() - t0);
    }
    print_latency(us);
    return 0;
  }
  if (mode == "watch") {
    int count = atoi(argv[3]);
    // The watch on the last of ENDPOINTS: a put seen on another member than the one it went to.
    const char* last = strrchr(argv[2], ',');
    Raw etcd(argv[2]), watcher(last != nullptr ? last + 1 : argv[2]);
    std::atomic<long long> seen{0};
    grpc::ClientContext watching;
    std::thread t([&] {
      auto stream = watcher.watch->Watch(&watching);
      etcdserverpb::WatchRequest create;
      create.mutable_create_request()->set_key("bench/watch");
      stream->Write(create);
      for (etcdserverpb::WatchResponse r; stream->Read(&r);)
        if (r.events_size() > 0) seen.store(now_us());
      stream->Finish();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int gap_ms = argc > 4 ? atoi(argv[4]) : 0;
    std::vector<long long> us, after;
    for (int i = 0; i < count; ++i) {
      if (gap_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
      seen = 0;
      long long t0 = now_us();
      raw_put(etcd, "bench/watch");
      long long replied = now_us();
      while (seen == 0 && now_us() - replied < 1000000) std::this_thread::sleep_for(std::chrono::microseconds(20));
      if (seen == 0) continue;
      us.push_back(seen - t0);
      after.push_back(seen - replied);
    }
    watching.TryCancel();
    t.join();
    print_latency(us);
    print_latency(after);
    return 0;
  }
  if (mode == "wake" && argc >= 5) {
    int count = atoi(argv[4]);
    const char* hold = getenv("CLUSTERBENCH_HOLD");
    bool holds = hold != nullptr && strcmp(hold, "1") == 0;
    std::vector<long long> us, posted, after;
    for (int i = 0; i < count; ++i) {
      std::atomic<long long> woke{0};
      int held = -1;
      std::thread waiter([&] {
        if (!holds) {
          if (request(argv[3], wait_of("bench", "wake", 10000)) == 0) woke = now_us();
          return;
        }
        held = send_request(argv[3], hold_of("bench", "wake", 10000));
        if (held >= 0 && answer_on(held) == 0) woke = now_us();
      });
      // The waiter's key reaches the cluster before the post.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      long long t0 = now_us();
      request(argv[2], signal_of("wake"));
      long long t1 = now_us();
      waiter.join();
      if (held >= 0) {
        // The job is done: the post consumed, the next round's waits for the next.
        veq::wire::Request end;
        end.op = veq::wire::kHoldEnd;
        end.action = veq::wire::kHoldDone;
        uint8_t frame[veq::wire::kRequestSize];
        veq::wire::encode_request(end, frame);
        if (send(held, frame, sizeof frame, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof frame) || answer_on(held) != 0)
          woke = 0;
        close(held);
      }
      if (woke == 0) continue;
      us.push_back(woke - t0);
      posted.push_back(t1 - t0);
      after.push_back(woke - t1);
    }
    // Then where it went: the post's own answer, and the waiter's return after it.
    print_latency(us);
    print_latency(posted);
    print_latency(after);
    return 0;
  }
  if ((mode == "fanout" || mode == "fanout-procs") && argc >= 6) {
    int rounds = atoi(argv[2]), per_host = atoi(argv[3]);
    std::vector<std::string> waiting(argv + 5, argv + argc);
    std::vector<std::pair<long long, long long>> got;
    for (int r = 0; r < rounds; ++r)
      got.push_back(mode == "fanout" ? fanout_round(r, per_host, argv[4], waiting)
                                     : fanout_procs_round(r, per_host, argv[4], waiting));
    std::sort(got.begin(), got.end(), [](const auto& x, const auto& y) { return x.second < y.second; });
    printf("%zu %lld %lld\n", waiting.size() * static_cast<size_t>(per_host), got[got.size() / 2].first,
           got[got.size() / 2].second);
    return 0;
  }
  if ((mode == "rate-put" || mode == "rate-post") && argc >= 5) {
    int clients = atoi(argv[3]);
    double seconds = atof(argv[4]);
    std::atomic<long> done{0}, errors{0};
    std::atomic<bool> stop{false};
    // The raw putters share one channel, as the threads of one etcd client do.
    Raw etcd(argv[2]);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
      threads.emplace_back([&, c] {
        std::string name = "bench" + std::to_string(c);
        if (mode == "rate-put") {
          while (!stop) (raw_put(etcd, "bench/" + name) ? done : errors)++;
        } else {
          while (!stop) (request(argv[2], signal_of(name)) == 0 ? done : errors)++;
        }
      });
    long long t0 = now_us();
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
    stop = true;
    for (std::thread& t : threads) t.join();
    double elapsed = static_cast<double>(now_us() - t0) / 1e6;
    printf("%ld %ld %.0f\n", done.load(), errors.load(), static_cast<double>(done.load()) / elapsed);
    return 0;
  }
  return usage();
}
