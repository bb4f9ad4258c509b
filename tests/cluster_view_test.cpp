// The cluster's keys and the view made of them, as the watch and the engine's own writes
// tell it, without etcd.

#include <gtest/gtest.h>

#include <string>

#include "engine/cluster/state.h"

namespace {

using veq::ClusterState;
using veq::Keys;

struct Put {
  std::string key, value;
  int64_t rev;
};

TEST(ClusterView, PendingFollowsRevisionsThenTheOrderInsideATransaction) {
  Keys k("veq");
  struct Case {
    const char* name;
    std::vector<Put> puts;
    bool pending;
  } cases[] = {
      {"posted", {{k.event("e"), "1 100", 5}}, true},
      {"reset by event later", {{k.event("e"), "1 100", 5}, {k.event_reset("e"), "1", 6}}, false},
      {"posted again after", {{k.event_reset("e"), "1", 6}, {k.event("e"), "1 100", 7}}, true},
      {"reset by task, same transaction, after", {{k.event("e"), "1 100", 5}, {k.task_reset("t"), "2", 5}}, false},
      {"reset by task, same transaction, before", {{k.task_reset("t"), "1", 5}, {k.event("e"), "2 100", 5}}, true},
      {"consumed by the pair", {{k.event("e"), "1 100", 5}, {k.pair_reset("t", "e"), "2", 5}}, false},
      {"another task's pair", {{k.event("e"), "1 100", 5}, {k.pair_reset("u", "e"), "2", 5}}, true},
      // The engine puts its own write in the view before the watch tells older ones.
      {"an older post told late",
       {{k.event_reset("e"), "1", 6}, {k.event("e"), "1 100", 7}, {k.event("e"), "1 90", 4}},
       true},
      {"an older reset told late",
       {{k.event("e"), "1 100", 7}, {k.event_reset("e"), "1", 9}, {k.event_reset("e"), "1", 3}},
       false},
  };
  for (const Case& c : cases) {
    ClusterState view(k);
    for (const Put& p : c.puts) EXPECT_TRUE(view.apply(p.key, p.value, p.rev, p.rev, 1, false)) << c.name;
    EXPECT_EQ(view.pending("t", "e"), c.pending) << c.name;
  }
}

// A hold keeps the pair from every wait of the task while it is there; its success clears
// the posts up to the hold, not later ones; its count stands until the pair is reset.
TEST(ClusterView, AHoldKeepsItsPairAndItsSuccessClearsUpToItself) {
  Keys k("veq");
  struct Change {
    std::string key, value;
    int64_t rev;
    bool deleted = false;
  };
  const std::string post = k.event("e"), hold = k.hold("t", "e"), count = k.deliveries("t", "e"),
                    done = k.hold_reset("t", "e");
  struct Case {
    const char* name;
    std::vector<Change> changes;
    bool pending, posted;
    int64_t deliveries;
  } cases[] = {
      {"held", {{post, "1 100", 5}, {hold, "1 1 7 0 0 0 ", 6}, {count, "1 1", 6}}, false, true, 1},
      {"let go",
       {{post, "1 100", 5}, {hold, "1 1 7 0 0 0 ", 6}, {count, "1 1", 6}, {hold, "", 8, true}},
       true,
       true,
       1},
      {"done",
       {{post, "1 100", 5}, {hold, "1 1 7 0 0 0 ", 6}, {done, "6 1", 9}, {hold, "", 9, true}, {count, "", 9, true}},
       false,
       false,
       0},
      {"posted while held, then done",
       {{post, "1 100", 5}, {hold, "1 1 7 0 0 0 ", 6}, {post, "1 100", 7}, {done, "6 1", 9}, {hold, "", 9, true}},
       true,
       true,
       0},
      {"posted in the hold's transaction, after it",
       {{post, "1 100", 5}, {hold, "1 1 7 0 0 0 ", 6}, {post, "2 100", 6}, {done, "6 1", 9}, {hold, "", 9, true}},
       true,
       true,
       0},
      {"a count older than a reset of the task",
       {{post, "1 100", 5}, {count, "2 1", 6}, {k.task_reset("t"), "1", 7}},
       false,
       false,
       0},
      {"a count after a later post", {{count, "2 1", 6}, {post, "1 100", 7}}, true, true, 2},
      // The engine puts its own write in the view before the watch tells older ones.
      {"a hold's delete told late",
       {{post, "1 100", 5}, {hold, "1 1 7 0 0 0 ", 9}, {hold, "", 8, true}},
       false,
       true,
       0},
  };
  for (const Case& c : cases) {
    ClusterState view(k);
    for (const Change& ch : c.changes)
      EXPECT_TRUE(view.apply(ch.key, ch.value, ch.rev, ch.rev, 1, ch.deleted)) << c.name;
    EXPECT_EQ(view.pending("t", "e"), c.pending) << c.name;
    EXPECT_EQ(view.posted_for("t", "e"), c.posted) << c.name;
    EXPECT_EQ(view.deliveries("t", "e"), c.deliveries) << c.name;
    EXPECT_TRUE(view.pending("u", "e") || !view.posted_for("u", "e")) << c.name << ": another task is not held";
  }
  // The hold as its key says: where it is, its count, whose lease.
  ClusterState view(k);
  view.apply(hold, "3 2 77 1500 12 34 6869", 6, 6, 1, false);
  const ClusterState::Hold* h = view.hold("t", "e");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->at.rev, 6);
  EXPECT_EQ(h->at.order, 3);
  EXPECT_EQ(h->deliveries, 2);
  EXPECT_EQ(h->lease, 77);
  EXPECT_EQ(h->by.pid, 12);
  EXPECT_EQ(h->by.host, "hi");
  EXPECT_TRUE(view.waited_on("e")) << "a held event is not idle";
}

TEST(ClusterView, NamesOfAnyBytesStayInTheirPlace) {
  Keys k("veq");
  std::string odd("a/b\0c\xff", 6);
  EXPECT_EQ(k.event(odd), "veq/e/612f620063ff");
  std::string back;
  ASSERT_TRUE(veq::unhex("612f620063ff", &back));
  EXPECT_EQ(back, odd);
  EXPECT_FALSE(veq::unhex("6g", &back));
  ClusterState view(k);
  EXPECT_TRUE(view.apply(k.event(odd), "1 5", 3, 3, 1, false));
  EXPECT_TRUE(view.pending("", odd));
  // Keys under the prefix that are not the service's own are passed over.
  EXPECT_FALSE(view.apply("veq/x/61", "", 4, 4, 1, false));
  EXPECT_FALSE(view.apply("veq/e/6", "1 5", 4, 4, 1, false));
  EXPECT_FALSE(view.apply("other/e/61", "1 5", 4, 4, 1, false));
}

TEST(ClusterView, TheLineIsOrderedByWhenEachWaiterJoinedIt) {
  Keys k("veq");
  ClusterState view(k);
  EXPECT_EQ(view.first_in_line("t", "e"), 0);
  view.apply(k.waiter("t", "e", 0xbeef, 2), "", 12, 12, 1, false);
  view.apply(k.waiter("t", "e", 0xcafe, 1), "", 10, 10, 1, false);
  view.apply(k.waiter("u", "e", 0xcafe, 3), "", 8, 8, 1, false);  // another task's line
  EXPECT_EQ(view.first_in_line("t", "e"), 10);
  // Put again (a put in doubt), a key keeps its place.
  view.apply(k.waiter("t", "e", 0xcafe, 1), "", 14, 10, 2, false);
  EXPECT_EQ(view.first_in_line("t", "e"), 10);
  view.apply(k.waiter("t", "e", 0xcafe, 1), "", 15, 0, 0, true);
  EXPECT_EQ(view.first_in_line("t", "e"), 12);
  view.apply(k.waiter("t", "e", 0xbeef, 2), "", 16, 0, 0, true);
  EXPECT_EQ(view.first_in_line("t", "e"), 0);
}

}  // namespace
