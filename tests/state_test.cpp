// One table of change sequences, read through every path that interprets a change: the
// delta laid over an empty state, the store after a fold, the store with the rest laid
// over it (a fold part way), the status listing, the log replayed into a new store, and
// the cluster's view of the keys the changes put.

#include "engine/cluster/state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/change.h"
#include "engine/cluster/txn.h"
#include "engine/local/recovery.h"
#include "engine/local/status_source.h"
#include "engine/local/store.h"
#include "log/log.h"
#include "support/process.h"

namespace {

using veq::Change;

struct Case {
  const char* name;
  std::vector<Change> changes;  // numbered by the test
};

Change P(const char* e) {
  return {Change::kSignal, e, "", 1000, 0};
}
Change E(const char* e) {
  return {Change::kResetEvent, e, "", 0, 0};
}
Change T(const char* t) {
  return {Change::kResetTask, t, "", 0, 0};
}
Change B(const char* t, const char* e) {
  return {Change::kResetPair, t, e, 0, 0};
}
Change F(const char* e) {
  return {Change::kForget, e, "", 0, 0};
}
Change H(const char* t, const char* e) {
  return {Change::kHold, t, e, 0, 0};
}
// The pair kept from its task until a time: a failed run's retry delay.
Change R(const char* t, const char* e, int64_t until) {
  return Change::retry(t, e, until);
}
// The reset that ends a hold of the post numbered through: later posts stay pending.
Change C(const char* t, const char* e, int64_t through) {
  Change c{Change::kResetPair, t, e, 0, 0};
  c.through = through;
  return c;
}

const Case kCases[] = {
    {"post", {P("a")}},
    {"post_twice_is_one_pending", {P("a"), P("a")}},
    {"reset_by_event_clears_for_all", {P("a"), B("t", "b"), E("a")}},
    {"post_after_reset_by_event", {P("a"), E("a"), P("a")}},
    {"reset_by_task_clears_that_task_only", {P("a"), P("b"), B("u", "x"), T("t")}},
    {"post_after_reset_by_task", {P("a"), T("t"), P("a"), P("b")}},
    {"reset_pair", {P("a"), P("b"), B("t", "a")}},
    {"post_after_reset_pair", {P("a"), B("t", "a"), P("a")}},
    {"pair_then_task_then_post", {P("a"), B("t", "a"), T("t"), P("b"), B("t", "b"), P("a")}},
    {"reset_of_what_was_never_posted", {E("z"), T("t"), B("t", "z")}},
    {"empty_names_are_names", {P(""), B("", ""), P("x"), T("")}},
    {"many_turns",
     {P("a"), P("b"), B("t", "a"), E("b"), P("b"), T("u"), P("c"), B("u", "c"), P("a"), E("a"), B("t", "b"), P("a")}},
    {"forget_takes_the_event_and_its_pairs", {P("a"), P("b"), B("t", "a"), F("a")}},
    {"forget_then_post_is_a_first_post", {P("a"), P("a"), B("t", "a"), F("a"), P("a")}},
    {"forget_of_what_was_never_posted", {F("z"), P("a"), F("a"), F("a")}},
    {"forget_between_resets", {P("a"), T("t"), P("a"), B("u", "a"), F("a"), B("u", "a"), P("a"), P("b")}},
    {"holds_count_deliveries", {P("a"), H("t", "a"), H("t", "a"), H("u", "a"), P("b"), H("t", "b")}},
    {"a_held_consume_keeps_a_later_post", {P("a"), H("t", "a"), P("a"), C("t", "a", 1), H("t", "a")}},
    {"a_retry_delay_until_the_next_reset",
     {P("a"), P("b"), H("t", "a"), R("t", "a", 5000), H("t", "b"), R("t", "b", 6000), R("t", "b", 7000), H("u", "a"),
      R("u", "a", 8000)}},
    {"resets_end_retry_delays",
     {P("a"), P("b"), H("t", "a"), R("t", "a", 5000), H("t", "b"), R("t", "b", 6000), B("t", "a"), P("a"), H("u", "b"),
      R("u", "b", 7000), E("b"), P("b"), H("v", "a"), R("v", "a", 8000), T("v"), P("a")}},
    {"forget_ends_retry_delays", {P("a"), H("t", "a"), R("t", "a", 5000), F("a"), P("a"), H("t", "a")}},
    {"a_held_consume_never_goes_back", {P("a"), H("t", "a"), B("t", "a"), C("t", "a", 1), P("a")}},
    {"resets_begin_the_count_again",
     {P("a"), P("b"), H("t", "a"), H("t", "b"), H("u", "a"), E("a"), P("a"), H("t", "a"), T("u"), B("t", "b")}},
    {"forget_takes_deliveries", {P("a"), H("t", "a"), T("t"), P("a"), H("t", "a"), H("t", "a"), F("a"), P("a")}},
};

// The tests' own reading of a sequence, straight from what each change means.
struct Model {
  std::map<std::string, std::pair<int64_t, bool>> events;  // posts, posted
  std::map<std::string, int> last_post;                    // index of the last post
  std::map<std::string, int> task_reset;
  std::map<std::pair<std::string, std::string>, int> pair_reset;
  std::map<std::pair<std::string, std::string>, int64_t> held;     // deliveries
  std::map<std::pair<std::string, std::string>, int64_t> retries;  // kept from the task until
  std::set<std::string> tasks;

  explicit Model(const std::vector<Change>& cs) {
    int i = 0;
    for (const Change& c : cs) {
      ++i;
      switch (c.kind) {
        case Change::kSignal:
          ++events[c.first].first;
          events[c.first].second = true;
          last_post[c.first] = i;
          break;
        case Change::kResetEvent:
          if (events.count(c.first)) events[c.first].second = false;
          std::erase_if(held, [&](const auto& kv) { return kv.first.second == c.first; });
          std::erase_if(retries, [&](const auto& kv) { return kv.first.second == c.first; });
          break;
        case Change::kResetTask:
          task_reset[c.first] = i;
          tasks.insert(c.first);
          std::erase_if(held, [&](const auto& kv) { return kv.first.first == c.first; });
          std::erase_if(retries, [&](const auto& kv) { return kv.first.first == c.first; });
          break;
        case Change::kResetPair: {
          int& r = pair_reset[{c.first, c.second}];
          r = std::max(r, c.through != 0 ? static_cast<int>(c.through) : i);
          tasks.insert(c.first);
          held.erase({c.first, c.second});
          retries.erase({c.first, c.second});
          break;
        }
        case Change::kForget:
          events.erase(c.first);
          last_post.erase(c.first);
          std::erase_if(pair_reset, [&](const auto& kv) { return kv.first.second == c.first; });
          std::erase_if(held, [&](const auto& kv) { return kv.first.second == c.first; });
          std::erase_if(retries, [&](const auto& kv) { return kv.first.second == c.first; });
          break;
        case Change::kHold:
          ++held[{c.first, c.second}];
          tasks.insert(c.first);
          break;
        case Change::kRetry:
          retries[{c.first, c.second}] = c.at_ms;
          tasks.insert(c.first);
          break;
      }
    }
  }
  int64_t deliveries(const std::string& t, const std::string& e) const {
    auto it = held.find({t, e});
    return it == held.end() ? 0 : it->second;
  }
  int64_t retry(const std::string& t, const std::string& e) const {
    auto it = retries.find({t, e});
    return it == retries.end() ? 0 : it->second;
  }
  bool pending(const std::string& t, const std::string& e) const {
    auto ev = events.find(e);
    if (ev == events.end() || !ev->second.second) return false;
    int post = last_post.at(e);
    auto tr = task_reset.find(t);
    auto pr = pair_reset.find({t, e});
    return (tr == task_reset.end() || post > tr->second) && (pr == pair_reset.end() || post > pr->second);
  }
  // The status listing: events by name, then each task with its pending events in the order
  // of their last post.
  // rev: the number every post has, when not its own. by_keys: as the cluster knows its
  // tasks, by the keys of their resets (a task whose resets were all of events since
  // forgotten has none left), where the store keeps each task it saw.
  std::string listing(int64_t rev = 0, bool by_keys = false) const {
    std::string out;
    for (const auto& [name, ev] : events)
      out += "event \"" + name + "\" " + (ev.second ? "posted " : "cleared ") + std::to_string(ev.first) + " 1000 " +
             std::to_string(rev != 0 ? rev : last_post.at(name)) + " 0 0\n";  // the last post's number; who, not known
    for (const std::string& t : tasks) {
      bool keyed = task_reset.count(t) != 0 || std::any_of(pair_reset.begin(), pair_reset.end(),
                                                           [&](const auto& kv) { return kv.first.first == t; });
      if (by_keys && !keyed) continue;
      out += "task \"" + t + "\"\n";
      std::map<int, std::string> by_post;
      for (const auto& [e, ev] : events)
        if (pending(t, e)) by_post[last_post.at(e)] = e;
      bool delivered =
          std::any_of(held.begin(), held.end(), [&](const auto& kv) { return kv.first.first == t && kv.second > 0; });
      for (const auto& [at, e] : by_post) {
        out += "pending \"" + e + "\"\n";
        if (deliveries(t, e) > 0) out += "delivered \"" + e + "\" " + std::to_string(deliveries(t, e)) + "\n";
        if (delivered && retry(t, e) > 0) out += "retry \"" + e + "\" " + std::to_string(retry(t, e)) + "\n";
      }
    }
    return out;
  }
};

std::vector<Change> numbered(std::vector<Change> cs, int64_t from = 1) {
  for (Change& c : cs) c.seq = from++;
  return cs;
}

std::vector<std::string> names_of(const std::vector<Change>& cs) {
  std::set<std::string> n{"never"};
  for (const Change& c : cs) n.insert(c.first), n.insert(c.second);
  return {n.begin(), n.end()};
}

class StateTable : public testing::TestWithParam<Case> {
 protected:
  std::unique_ptr<veq::Store> store(const std::string& name) {
    auto s = std::make_unique<veq::Store>();
    std::string err;
    EXPECT_TRUE(s->open(dir_ / name, false, veq::Store::Check::kStructure, &err)) << err;
    return s;
  }
  std::string listing(std::unique_ptr<veq::Store> s, veq::Delta d) {
    std::string err, out;
    auto src = veq::LocalStatus::open(std::move(s), std::move(d), {}, &err);
    EXPECT_NE(src, nullptr) << err;
    while (src != nullptr && src->fill(out, 7, &err) > 0) {
    }  // small parts: every resume
    return out;
  }
  veqtest::TempDir dir_;
};

TEST_P(StateTable, EveryReadingAgrees) {
  const std::vector<Change> cs = numbered(GetParam().changes);
  const Model model(cs);
  const std::vector<std::string> names = names_of(cs);
  std::string err;

  // The delta alone, over an empty state.
  veq::Delta all;
  for (const Change& c : cs) all.apply(c);
  for (const auto& t : names)
    for (const auto& e : names) {
      EXPECT_EQ(veq::pending_over({}, 0, 0, all, t, e), model.pending(t, e)) << "delta " << t << "/" << e;
      EXPECT_EQ(veq::deliveries_over(0, 0, all, t, e), model.deliveries(t, e)) << "delta " << t << "/" << e;
      EXPECT_EQ(veq::retry_over(0, 0, all, t, e), model.retry(t, e)) << "delta " << t << "/" << e;
    }
  EXPECT_EQ(listing(store("empty.db"), all), model.listing());

  // A fold part way at every point: the store holds the first k, the rest is laid over it.
  for (size_t k = 0; k <= cs.size(); ++k) {
    std::string db = "fold" + std::to_string(k) + ".db";
    auto s = store(db);
    ASSERT_TRUE(s->apply({cs.begin(), cs.begin() + static_cast<long>(k)}, {}, &err)) << err;
    veq::Delta rest;
    for (size_t i = k; i < cs.size(); ++i) rest.apply(cs[i]);
    // The engine's own view: every change, less what it knows the store holds.
    veq::Delta kept = all;
    if (k > 0) kept.forget_through(cs[k - 1].seq);
    for (const auto& t : names)
      for (const auto& e : names) {
        veq::EventState base;
        int64_t tr = 0, pr = 0;
        ASSERT_TRUE(s->rows(t, e, &base, &tr, &pr, &err)) << err;
        EXPECT_EQ(veq::pending_over(base, tr, pr, rest, t, e), model.pending(t, e))
            << "folded " << k << ": " << t << "/" << e;
        EXPECT_EQ(veq::pending_over(base, tr, pr, kept, t, e), model.pending(t, e))
            << "folded " << k << ", view trimmed: " << t << "/" << e;
        // An event whose last change the view holds is decided by the view alone.
        if (const veq::Delta::Event* d = kept.event(e); d != nullptr && d->posted != -1) {
          EXPECT_EQ(veq::pending_over({}, 0, 0, kept, t, e), model.pending(t, e))
              << "folded " << k << ", the view alone: " << t << "/" << e;
        }
        int64_t n = 0, at = 0;
        ASSERT_TRUE(s->deliveries(t, e, &n, &at, &err)) << err;
        EXPECT_EQ(veq::deliveries_over(n, at, rest, t, e), model.deliveries(t, e))
            << "folded " << k << ": " << t << "/" << e;
        EXPECT_EQ(veq::deliveries_over(n, at, kept, t, e), model.deliveries(t, e))
            << "folded " << k << ", view trimmed: " << t << "/" << e;
        // A pair the view saw reset counts its deliveries by the view alone.
        if (veq::Delta::Held h = kept.held(t, e); h.cleared > 0) {
          EXPECT_EQ(h.count, model.deliveries(t, e)) << "folded " << k << ", the view alone: " << t << "/" << e;
        }
        int64_t until = 0;
        ASSERT_TRUE(s->retry(t, e, &until, &at, &err)) << err;
        EXPECT_EQ(veq::retry_over(until, at, rest, t, e), model.retry(t, e)) << "folded " << k << ": " << t << "/" << e;
      }
    // The listing of the store with the rest laid over it, then with the rest folded in.
    EXPECT_EQ(listing(store(db), rest), model.listing()) << "folded " << k;
    ASSERT_TRUE(s->apply({cs.begin() + static_cast<long>(k), cs.end()}, {}, &err)) << err;
    EXPECT_EQ(listing(std::move(s), {}), model.listing()) << "folded " << k << " then the rest";
  }

  // Written as log entries, replayed into a new store, and replayed again (nothing changes).
  std::string entries;
  veq::Peer peer;
  for (const Change& c : cs) {
    if (c.kind == Change::kSignal) {
      veq::entry::signal(entries, veq::utc_timestamp(1000), peer, c.first, c.seq);
    } else if (c.kind == Change::kForget || c.kind == Change::kHold || c.kind == Change::kRetry || c.through != 0) {
      veq::entry::change(entries, veq::utc_timestamp(1000), c, "seq", std::to_string(c.seq));
    } else {
      veq::entry::reset(entries, veq::utc_timestamp(1000), peer, c.kind, c.first, c.second, c.seq);
    }
  }
  veq::Log log;
  size_t dropped = 0;
  bool stopped = false;
  ASSERT_TRUE(log.open(dir_ / "veq.log", &dropped, &stopped, &err)) << err;
  ASSERT_TRUE(log.append(entries, &err));
  auto replayed = store("replayed.db");
  for (int round = 0; round < 2; ++round) {
    veq::Recovered r;
    ASSERT_EQ(replayed->fresh(), round == 0);
    ASSERT_TRUE(veq::recover(log, *replayed, "", &r, &err)) << err;
    EXPECT_EQ(r.changes, round == 0 ? cs.size() : 0u);
    EXPECT_EQ(r.notes, "");
  }
  EXPECT_EQ(replayed->last_seq(), static_cast<int64_t>(cs.size()));
  for (const auto& t : names)
    for (const auto& e : names) {
      int64_t n = 0, at = 0;
      ASSERT_TRUE(replayed->deliveries(t, e, &n, &at, &err)) << err;
      EXPECT_EQ(n, model.deliveries(t, e)) << "replayed " << t << "/" << e;
      ASSERT_TRUE(replayed->retry(t, e, &n, &at, &err)) << err;
      EXPECT_EQ(n, model.retry(t, e)) << "replayed " << t << "/" << e;
    }
  EXPECT_EQ(listing(std::move(replayed), {}), model.listing());

  // Holds are kept by a host alone: a cluster keeps none of them.
  if (std::any_of(cs.begin(), cs.end(), [](const Change& c) { return c.kind == Change::kHold || c.through != 0; }))
    return;

  // The cluster's view, from the keys the changes put: each change a revision of its own,
  // and every change in one transaction (one revision, ordered by their place in it).
  const veq::Keys keys("veq");
  for (bool one_transaction : {false, true}) {
    veq::ClusterState view(keys);
    std::map<std::string, int64_t> versions;
    int64_t place = 0;
    for (const Change& c : cs) {
      std::string order = std::to_string(++place);
      int64_t rev = one_transaction ? 1 : c.seq;
      if (c.kind == Change::kForget) {
        // Its keys deleted: the post, the reset by event, each task's reset of it.
        std::vector<std::string> gone = {keys.event(c.first), keys.event_reset(c.first)};
        for (const std::string& t : names) gone.push_back(keys.pair_reset(t, c.first));
        for (const std::string& k : gone) {
          ASSERT_TRUE(view.apply(k, "", rev, 0, 0, true)) << k;
          versions.erase(k);
        }
        continue;
      }
      std::string key = veq::txn::key_of(keys, c);
      std::string value = c.kind == Change::kSignal ? order + " " + std::to_string(c.at_ms) : order;
      ASSERT_TRUE(view.apply(key, value, rev, rev, ++versions[key], false)) << key;
    }
    for (const auto& t : names)
      for (const auto& e : names)
        EXPECT_EQ(view.pending(t, e), model.pending(t, e)) << "cluster " << one_transaction << ": " << t << "/" << e;
    // An event's number is its revision in the cluster: one for every change of a transaction.
    EXPECT_EQ(view.listing({}), model.listing(one_transaction ? 1 : 0, true)) << "cluster " << one_transaction;
  }
}

INSTANTIATE_TEST_SUITE_P(State, StateTable, testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

// What is laid over the store is forgotten once the store holds it, and stays exact for
// pending while it is only partly forgotten.
TEST(Delta, ForgetsWhatTheStoreHolds) {
  std::vector<Change> cs = numbered({P("a"), B("t", "a"), P("b"), P("a")});
  veq::Delta d;
  for (const Change& c : cs) d.apply(c);
  d.forget_through(3);  // "b" was last changed by 3; "a" and "t" later
  EXPECT_EQ(d.event("b"), nullptr);
  ASSERT_NE(d.event("a"), nullptr);
  veq::EventState b{"b", true, 1, 1000, 3};
  EXPECT_TRUE(veq::pending_over(b, 0, 0, d, "t", "b"));
  EXPECT_TRUE(veq::pending_over({}, 0, 0, d, "t", "a"));
  d.forget_through(4);
  EXPECT_TRUE(d.empty());
}

}  // namespace
