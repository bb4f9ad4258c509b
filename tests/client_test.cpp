// The client library against a small server inside the test, one behaviour per case.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "VEQDLL.h"
#include "support/process.h"
#include "support/sockets.h"
#include "veq_wire.h"

namespace {

// Drives the client calls against a one-shot server on a Unix socket and checks both the returned
// code and the bytes that arrived. The fixture points VEQ_SOCKET into a temporary directory, a
// Server listens there and answers from its own thread, and the test then makes a client call and
// may ask the Server for the captured frame. Return codes are cast to a signed 32-bit value so
// they compare with the negative codes expected. The last case forks a process under another user
// id in place of the thread.
int32_t s32(APIRET rc) {
  return static_cast<int32_t>(rc);
}

// Returns -1 on failure. The path must not exist yet, because bind refuses an existing name, and
// closing the descriptor leaves the socket file behind.
int listen_on(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = veqtest::unix_address(path);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) return -1;
  return fd;
}

// Loops because a stream may deliver the frame in pieces. End of stream or an error stops it
// early, so the result can be short, or empty if the peer sent nothing.
std::string read_request(int fd) {
  std::string got;
  char buf[512];
  while (got.size() < veq::wire::kRequestSize) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

enum class Behaviour { kAnswer, kCloseEarly, kGarbage, kShort, kSilent };

// Serves one connection in a thread: reads the request, then behaves as told.
class Server {
 public:
  // The socket is already listening when the thread starts, so a client can connect as soon as the
  // constructor returns, even before accept4 runs.
  Server(const std::string& path, Behaviour b, int32_t code = 0) : fd_(listen_on(path)) {
    EXPECT_GE(fd_, 0);
    thread_ = std::thread([this, b, code] {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      request_ = read_request(c);
      uint8_t reply[veq::wire::kReplySize];
      veq::wire::encode_reply(code, reply);
      switch (b) {
        case Behaviour::kAnswer: (void)!write(c, reply, sizeof reply); break;
        case Behaviour::kCloseEarly: break;
        case Behaviour::kGarbage: (void)!write(c, "HTTP/1.1 200", 12); break;
        case Behaviour::kShort: (void)!write(c, reply, 6); break;
        // Blocks until the client gives up and closes its end, which also lets the thread finish
        // and be joined.
        case Behaviour::kSilent: {
          char x;
          (void)!read(c, &x, 1);
        } break;
      }
      close(c);
    });
  }
  ~Server() {
    // Wakes an accept4 that no client ever reached, so that join returns; the descriptor is closed
    // only once the thread has stopped using it.
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  // Joining guarantees that request_ is completely written before it is read. Call it only after a
  // client has connected, or the join waits on accept4.
  const std::string& request() {
    thread_.join();
    // An empty thread takes the place of the joined one, so the destructor, or a second call, can
    // join again.
    thread_ = std::thread([] {});
    return request_;
  }

 private:
  int fd_;
  std::string request_;
  std::thread thread_;
};

class Client : public testing::Test {
 protected:
  void SetUp() override {
    sock_ = dir_ / "veq.sock";
    setenv("VEQ_SOCKET", sock_.c_str(), 1);
    // A timeout set by an earlier test in the same process would otherwise carry over.
    unsetenv("VEQ_TIMEOUT_MS");
  }
  veqtest::TempDir dir_;
  std::string sock_;
};

TEST_F(Client, ReturnsTheServiceCodeAndSendsOneFrame) {
  Server s(sock_, Behaviour::kAnswer, -72);
  EXPECT_EQ(s32(VEQResetEvent(6, "Task", "Ev", 0)), -72);
  const std::string& req = s.request();
  ASSERT_EQ(req.size(), veq::wire::kRequestSize);
  veq::wire::Request r;
  ASSERT_EQ(veq::wire::decode_request(reinterpret_cast<const uint8_t*>(req.data()), &r), veq::wire::Decode::kOk);
  EXPECT_EQ(r.op, veq::wire::kReset);
  EXPECT_EQ(r.action, 6);
  EXPECT_STREQ(r.first, "Task");
  EXPECT_STREQ(r.second, "Ev");
  EXPECT_EQ(std::string(req.data(), 4), "VEQq");
}

TEST_F(Client, EachCallSendsItsOperation) {
  struct {
    APIRET (*call)();
    uint16_t op;
    const char* first;
    const char* text;
  } cases[] = {
      {[] { return VEQSignalEvent("E1", 0); }, veq::wire::kSignal, "E1", ""},
      {[] { return VEQAddToLog("a note"); }, veq::wire::kNote, "", "a note"},
      {[] { return VEQHalt(); }, veq::wire::kHalt, "", ""},
      {[] { return VEQResetEvent(5, "", "            ", 0); }, veq::wire::kReset, "", ""},
  };
  for (const auto& c : cases) {
    // The previous round's socket file outlives its Server and would make bind fail.
    unlink(sock_.c_str());
    Server s(sock_, Behaviour::kAnswer, 0);
    EXPECT_EQ(s32(c.call()), 0);
    veq::wire::Request r;
    ASSERT_EQ(veq::wire::decode_request(reinterpret_cast<const uint8_t*>(s.request().data()), &r),
              veq::wire::Decode::kOk);
    EXPECT_EQ(r.op, c.op);
    // In the last row the second name goes in as twelve spaces and must arrive as an empty string.
    EXPECT_STREQ(r.first, c.first);
    EXPECT_STREQ(r.second, "");
    EXPECT_STREQ(r.text, c.text);
  }
}

TEST_F(Client, FailedExchangesAreMinus55) {
  // Keeps the silent server's round short.
  setenv("VEQ_TIMEOUT_MS", "300", 1);
  for (Behaviour b : {Behaviour::kCloseEarly, Behaviour::kGarbage, Behaviour::kShort, Behaviour::kSilent}) {
    unlink(sock_.c_str());
    Server s(sock_, b, 0);
    EXPECT_EQ(s32(VEQSignalEvent("E", 0)), -55) << static_cast<int>(b);
  }
}

TEST_F(Client, FindingTheService) {
  // Nothing there.
  EXPECT_EQ(s32(VEQHalt()), -53);
  // A socket left behind by a process that is gone.
  close(listen_on(sock_));
  EXPECT_EQ(s32(VEQHalt()), -53);
  // Not a socket.
  unlink(sock_.c_str());
  veqtest::write_file(sock_, "x");
  EXPECT_EQ(s32(VEQHalt()), -54);
  // Cannot be examined: a path through a regular file.
  setenv("VEQ_SOCKET", (sock_ + "/veq.sock").c_str(), 1);
  EXPECT_EQ(s32(VEQHalt()), -54);
  // Too long for a socket address.
  setenv("VEQ_SOCKET", ("/tmp/" + std::string(120, 'x')).c_str(), 1);
  // The path is 5 + 120 = 125 characters, more than the 108 bytes Linux gives sun_path.
  EXPECT_EQ(s32(VEQHalt()), -57);
}

TEST_F(Client, DefaultPathsFollowTheEnvironment) {
  unsetenv("VEQ_SOCKET");
  setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
  ASSERT_EQ(mkdir((dir_ / "veq").c_str(), 0700), 0);
  Server s(dir_ / "veq/veq.sock", Behaviour::kAnswer, 0);
  EXPECT_EQ(s32(VEQAddToLog("via XDG_RUNTIME_DIR")), 0);
  EXPECT_EQ(s.request().size(), veq::wire::kRequestSize);
}

TEST_F(Client, MalformedArgumentsNeverReachTheService) {
  Server s(sock_, Behaviour::kAnswer, 0);  // would answer 0 if it were reached
  EXPECT_EQ(s32(VEQSignalEvent("ABCDEFGHIJKLM", 0)), -70);
  EXPECT_EQ(s32(VEQSignalEvent(nullptr, 0)), -70);
  EXPECT_EQ(s32(VEQResetEvent(6, "t", nullptr, 0)), -70);
  EXPECT_EQ(s32(VEQAddToLog(std::string(113, 'x').c_str())), -70);
  EXPECT_EQ(s32(VEQAddToLog(nullptr)), -70);
  // The server accepts just one connection, so this 0 also shows that no earlier call used it up.
  // 112 characters is the longest note taken; 113 was refused above.
  EXPECT_EQ(s32(VEQAddToLog(std::string(112, 'x').c_str())), 0);
}

TEST_F(Client, RefusesAServiceOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a server as nobody";
  // Lets the child, once it is user 65534, create its socket in the directory.
  ASSERT_EQ(chown(dir_.path().c_str(), 65534, 65534), 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    int fd = listen_on(sock_);
    (void)!write(ready[1], "r", 1);
    int c = accept(fd, nullptr, nullptr);
    // The client must hang up without sending anything.
    _exit(c >= 0 && read_request(c).empty() ? 0 : 1);
  }
  char x;
  // Waits for the child's byte, written after listen_on, so the call below cannot run before the
  // socket exists.
  ASSERT_EQ(read(ready[0], &x, 1), 1);
  EXPECT_EQ(s32(VEQAddToLog("not for nobody")), -57);
  int status = 0;
  waitpid(pid, &status, 0);
  // Exit status 0 means a connection came and closed without a byte, 1 that accept failed or data
  // arrived, and 2 that the ids could not be changed.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
