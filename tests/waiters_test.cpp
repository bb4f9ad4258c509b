// The waiters' index: who a post wakes, in what order, and what leaves by hang-up, deadline
// or stop.

#include "loop/waiters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using veq::Waiter;

Waiter w(int fd, const char* task, const char* event, bool peek = false, long long deadline = Waiter::kNoDeadline) {
  return {fd, {}, task, {event}, peek, 0, deadline};
}

std::vector<int> fds(const std::vector<Waiter>& ws) {
  std::vector<int> out;
  for (const Waiter& x : ws) out.push_back(x.fd);
  return out;
}

TEST(Waiters, APostWakesTheFirstConsumerOfEachTaskAndEveryPeeker) {
  veq::Waiters ws(100);
  ws.add(w(10, "t", "e"));
  ws.add(w(11, "t", "e"));  // behind 10, same task
  ws.add(w(12, "u", "e"));
  ws.add(w(13, "t", "e", true));  // peeks
  ws.add(w(14, "t", "other"));
  EXPECT_EQ(fds(ws.woken_by("e")), (std::vector<int>{10, 12, 13}));
  EXPECT_EQ(fds(ws.woken_by("e")), (std::vector<int>{11}));  // next in line
  EXPECT_TRUE(ws.woken_by("e").empty());
  EXPECT_EQ(ws.size(), 1u);
  EXPECT_TRUE(ws.has(14));
}

TEST(Waiters, WhoMayGoDecidesWhichOneOfATaskWakesAndAWaiterPutBackKeepsItsPlace) {
  // As when other hosts share the line: its order, not the order here, says who is first.
  veq::Waiters ws(100);
  ws.add(w(10, "t", "e"));
  ws.add(w(11, "t", "e"));
  ws.add(w(12, "t", "e"));
  ws.add(w(13, "u", "e", true));
  auto not_10 = [](const Waiter& x) { return x.fd != 10; };
  std::vector<Waiter> woken = ws.woken_by("e", not_10);
  EXPECT_EQ(fds(woken), (std::vector<int>{11, 13}));  // one of task t, and the peeker
  // Its consume lost: back in its place, ahead of 12.
  ws.add(woken[0]);
  EXPECT_EQ(fds(ws.woken_by("e", not_10)), (std::vector<int>{11}));
  EXPECT_EQ(fds(ws.woken_by("e")), (std::vector<int>{10}));
}

TEST(Waiters, HangUpDeadlineAndStopTakeThemOut) {
  veq::Waiters ws(3);
  ws.add(w(1, "t", "e", false, 500));
  ws.add(w(2, "t", "e", false, 100));
  ws.add(w(3, "t", "e"));
  EXPECT_TRUE(ws.full());
  EXPECT_EQ(ws.next_deadline(), 100);
  EXPECT_EQ(fds(ws.expired(99)), std::vector<int>{});
  EXPECT_EQ(fds(ws.expired(100)), std::vector<int>{2});
  EXPECT_EQ(ws.next_deadline(), 500);
  EXPECT_TRUE(ws.remove(1));
  EXPECT_FALSE(ws.remove(1));
  EXPECT_EQ(ws.next_deadline(), Waiter::kNoDeadline);
  // The one left is woken first by the next post, not a removed one.
  EXPECT_EQ(fds(ws.woken_by("e")), std::vector<int>{3});
  ws.add(w(4, "a", "x"));
  ws.add(w(5, "b", "y"));
  EXPECT_EQ(fds(ws.take_all()), (std::vector<int>{4, 5}));
  EXPECT_EQ(ws.size(), 0u);
}

// A status lists them in parts, from where the last part ended.
TEST(Waiters, ListedInPartsInTheOrderTheyBegan) {
  veq::Waiters ws(100);
  for (int fd = 1; fd <= 5; ++fd) ws.add(w(fd, "t", "e"));
  std::vector<int> seen;
  uint64_t after = 0;
  bool more = true;
  while (more) {
    int taken = 0;
    more = ws.each_after(after, [&](const Waiter& x) {
      after = x.order;
      seen.push_back(x.fd);
      return ++taken < 2;
    });
    if (seen.size() == 2) ws.remove(3);  // one that ends meanwhile is not listed
  }
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 4, 5}));
}

}  // namespace
