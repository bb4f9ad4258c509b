// Each key's value written and read back, and what an older or newer host wrote read as
// this one reads it.
#include "engine/cluster/values.h"

#include <gtest/gtest.h>

namespace {

namespace values = veq::values;
using values::Made;

// The host name holds a space, a newline and a byte that is not UTF-8. Fields are split at spaces,
// so it reads back whole only because names are written as hex.
const Made kBy{1700000000123, 4242, 1000, "host one\n\xff"};

TEST(Values, EachValueReadsBackAsWritten) {
  // The middle value has an empty maker, so an order with no maker must survive the trip too, as
  // must a negative order.
  for (const values::Ordered& o : {values::Ordered{7, kBy}, values::Ordered{1, {}}, values::Ordered{-3, kBy}})
    EXPECT_EQ(values::parse_ordered(values::ordered(o)), o);
  EXPECT_EQ(values::parse_ordered(values::ordered(9)), (values::Ordered{9, {}})) << "a consume's reset, ORDER alone";

  for (const values::Consumed& c : {values::Consumed{kBy, 0}, values::Consumed{kBy, 812}})
    EXPECT_EQ(values::parse_consumed(values::consumed(c)), c);

  // One hold without a hand and one with: the hand's host id has a control byte and a space, which
  // must not split the field.
  for (const values::Hold& h : {values::Hold{3, 2, 0x694d, kBy, 0, ""}, values::Hold{3, 1, 77, kBy, 41, "\x01id two"}})
    EXPECT_EQ(values::parse_hold(values::hold(h)), h);

  EXPECT_EQ(values::parse_pair(values::pair({38, 5})), (values::Pair{38, 5}));

  for (const values::Waiter& w :
       {values::Waiter{}, values::Waiter{true, false, "id x", 99, 0, "h b"},
        values::Waiter{false, true, "id y", 7, 1, "h"}, values::Waiter{false, false, "id z", 7, 1, "h"}})
    EXPECT_EQ(values::parse_waiter(values::waiter(w)), w);

  using K = values::Request::Kind;
  // Only the held request carries a nonzero last number, the hold that it ends. A changes request
  // may name no stamps at all and still be done.
  const values::Request requests[] = {
      {},
      {K::kChanges, {"1a-2", "1a-3"}, "", "", 0, 0, 0, true},
      {K::kChanges, {}, "", "", 0, 0, 0, true},
      {K::kWait, {"9f-1"}, "task t", "ev\x01", 12, 1000, 0, true},
      {K::kHold, {"9f-2"}, "t", "e", 12, 0, 0, true},
      {K::kHeld, {"9f-3"}, "t", "e", 12, 0, 4711, true},
  };
  for (const values::Request& r : requests)
    EXPECT_EQ(values::parse_request(values::request(r)), r) << values::request(r);
}

TEST(Values, OlderAndNewerHostsWordsAreReadForWhatTheySay) {
  // An older host's post without who made it; a newer host's with a field after the host.
  EXPECT_EQ(values::parse_ordered("5"), (values::Ordered{5, {}}));
  // 6869 is hex for "hi". The word after it is ignored, so a newer host can append fields without
  // breaking this reader.
  EXPECT_EQ(values::parse_ordered("5 10 20 30 6869 more"), (values::Ordered{5, {10, 20, 30, "hi"}}));
  EXPECT_EQ(values::parse_consumed("10 20 30 6869"), (values::Consumed{{10, 20, 30, "hi"}, 0}));
  EXPECT_EQ(values::parse_hold("1 2 3"), (values::Hold{1, 2, 3, {}, 0, ""}));
  // The 4 is a good number, but zz is not hex, so the hand is dropped whole and reads as 0.
  values::Hold bad_hand = values::parse_hold("1 2 3 10 20 30 6869 hand 4 zz");
  EXPECT_EQ(bad_hand.hand, 0u) << "a hand whose host id is damaged is no hand";
  EXPECT_EQ(values::parse_waiter("take"), values::Waiter{}) << "a taker with no host id takes nothing";
  EXPECT_EQ(values::parse_waiter(""), values::Waiter{}) << "an older host's hold";

  using K = values::Request::Kind;
  // Done and kind are judged apart: a first word of done counts even when the rest cannot be read,
  // and then the kind falls back to kOther. In the last row 74 and 65 are hex for t and e, 12 is
  // the pid and s the stamp.
  struct Row {
    const char* value;
    K kind;
    bool done;
  } rows[] = {
      {"void", K::kVoid, false},
      {"void extra", K::kOther, false},
      {"", K::kOther, false},
      {"done", K::kOther, true},
      {"done later-kind 74 65", K::kOther, true},
      {"done wait 74 65 12 0", K::kOther, true},          // no stamp
      {"done wait 7 65 12 0 s", K::kOther, true},         // a task not hex
      {"done wait 74 65 12x 0 s", K::kOther, true},       // a pid not whole
      {"done held 74 65 12 0 s", K::kOther, true},        // an end without its hold
      {"done held 74 65 12 0 s 0", K::kOther, true},      // or with none
      {"done wait 74 65 12 0 s extra", K::kOther, true},  // more than a consume says
      {"done hold 74 65 12 0 s", K::kHold, true},
  };
  for (const Row& row : rows) {
    values::Request r = values::parse_request(row.value);
    EXPECT_EQ(r.kind, row.kind) << row.value;
    EXPECT_EQ(r.done, row.done) << row.value;
  }
}

TEST(Values, HexIsTheNamesOwnBytes) {
  std::string all;
  // An int counter, since an unsigned char would wrap at 255 and never end the loop.
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  std::string back;
  ASSERT_TRUE(veq::unhex(veq::hex(all), &back));
  EXPECT_EQ(back, all);
  // Refused in turn: an odd length, a letter past f, upper case, and a space. With upper case
  // refused, a name has just one spelling in hex.
  for (const char* bad : {"a", "0g", "AB", "0 "}) EXPECT_FALSE(veq::unhex(bad, &back)) << bad;
}

}  // namespace
