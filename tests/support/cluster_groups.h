// Groups as the loop hands them to the cluster engine, and checks of what the engine reads
// back from them: for the tables of the cluster's transactions and committers.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "log/log.h"

namespace veqtest {

inline const veq::Peer kGroupPeer{100, 1000, 1000, false};

// Appends change c (numbered seq) and its entry to g, as the loop does.
inline void add_change(veq::Engine::Group& g, veq::Change c, int64_t seq) {
  c.seq = seq;
  c.peer = kGroupPeer;
  size_t at = g.entries.size();
  veq::entry::change(g.entries, g.stamp, c, "seq", std::to_string(seq));
  g.spans.push_back({at, g.entries.size() - at});
  g.changes.push_back(std::move(c));
}

// A group of a note, a post of E (seq 1), a wait of T consuming E (seq 2), and a note.
inline veq::Engine::Group post_and_consume() {
  veq::Engine::Group g;
  g.id = 1;
  g.stamp = veq::utc_timestamp(0);
  veq::entry::note(g.entries, g.stamp, kGroupPeer, "before");
  add_change(g, {veq::Change::kSignal, "E", "", 5, 0}, 1);
  veq::Change consume{veq::Change::kResetPair, "T", "E", 0, 0};
  consume.consume = true;
  consume.waiter = 7;
  add_change(g, consume, 2);
  veq::entry::note(g.entries, g.stamp, kGroupPeer, "after");
  return g;
}

// The lost consumes of post_and_consume(): none, or its consume, lost for why.
inline void expect_lost(const std::vector<veq::Engine::Completion::Lost>& lost,
                        std::optional<veq::Engine::Completion::Failure> why) {
  if (!why) {
    EXPECT_TRUE(lost.empty());
    return;
  }
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].seq, 2);
  EXPECT_EQ(lost[0].why, *why);
}

// The entry of kind (" signal ", " reset ") in entries ends with " " + tail; with tail "",
// there is none.
inline void expect_entry(const std::string& entries, const char* kind, const char* tail) {
  size_t at = entries.find(kind);
  std::string line = at == std::string::npos ? "" : entries.substr(at, entries.find('\n', at) - at);
  if (*tail == '\0') {
    EXPECT_EQ(line, "") << kind;
    return;
  }
  std::string end = std::string(" ") + tail;
  EXPECT_TRUE(line.size() >= end.size() && line.compare(line.size() - end.size(), end.size(), end) == 0)
      << kind << ": " << line;
}

}  // namespace veqtest
