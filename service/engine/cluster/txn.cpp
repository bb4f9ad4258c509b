// Contents: the key and value of each change; a consume's nested transaction; hands and
// their confirm; request keys and their settling; plan (a batch of groups into
// transactions); read (the answers back into each group's outcome and entries).

#include "engine/cluster/txn.h"

#include <algorithm>
#include <limits>
#include <set>
#include <string_view>

#include "engine/cluster/values.h"
#include "log/log.h"

namespace veq::txn {

std::string key_of(const Keys& keys, const Change& c) {
  switch (c.kind) {
    case Change::kSignal: return keys.event(c.first);
    case Change::kResetEvent: return keys.event_reset(c.first);
    case Change::kResetTask: return keys.task_reset(c.first);
    case Change::kForget: return keys.event(c.first);
    case Change::kRetry: return keys.retry(c.first, c.second);
    default: return keys.pair_reset(c.first, c.second);
  }
}

namespace {

// A hold's value: its order, the deliveries with it, the lease it is under, who made it.
std::string hold_value(const Consume& c, int64_t lease) {
  return values::hold({c.order, c.count, lease, values::parse_made(c.made)});
}

using R = Compare::Result;

}  // namespace

Op consume_op(const Keys& keys, const Consume& c, int64_t lease) {
  etcd::Txn t;
  const std::string hold = keys.hold(c.task, c.event), count = keys.deliveries(c.task, c.event);
  if (c.kind == Consume::kDone) {
    // Its hold is the one this host took, whatever was posted or reset since.
    t.compare = {Compare::create(hold, R::kEqual, c.hold > 0 ? c.hold : -1),  // a missing key's is 0
                 Compare::version(c.q, R::kEqual, 0)};
    t.success = {Op::put(keys.hold_reset(c.task, c.event), values::pair({c.through.rev, c.through.order})),
                 Op::put(c.q, c.done), Op::put(keys.consumed(c.task, c.event), c.made), Op::del(hold), Op::del(count)};
    return Op::nested(std::move(t));
  }
  int64_t after = c.view + 1;
  t.compare = {Compare::mod(keys.task_reset(c.task), R::kLess, after),
               Compare::mod(keys.event_reset(c.event), R::kLess, after),
               Compare::mod(keys.pair_reset(c.task, c.event), R::kLess, after),
               Compare::mod(keys.hold_reset(c.task, c.event), R::kLess, after), Compare::version(hold, R::kEqual, 0)};
  std::string line = keys.line(c.task, c.event), end = Keys::range_end(line);
  if (c.create != 0) {
    t.compare.push_back(Compare::create(c.own, R::kEqual, c.create));
    Compare first = Compare::create(line, R::kGreater, c.create - 1);
    first.range_end = end;
    t.compare.push_back(std::move(first));
  } else {
    Compare empty = Compare::version(line, R::kEqual, 0);
    empty.range_end = end;
    t.compare.push_back(std::move(empty));
  }
  t.compare.push_back(Compare::version(c.q, R::kEqual, 0));
  if (c.kind == Consume::kHold) {
    // The count it adds to is the one the view knew.
    t.compare.push_back(Compare::mod(count, R::kLess, after));
    t.success = {Op::put(hold, hold_value(c, lease), lease), Op::put(c.q, c.done),
                 Op::put(count, values::pair({c.count, c.order}))};
  } else {
    t.success = {Op::put(keys.pair_reset(c.task, c.event), values::ordered(c.order)), Op::put(c.q, c.done),
                 Op::put(keys.consumed(c.task, c.event), c.made)};
  }
  if (c.create != 0) t.success.push_back(Op::del(c.own));
  return Op::nested(std::move(t));
}

Op consume_op(const Keys& keys, const std::vector<const Consume*>& together, int64_t lease) {
  if (together.size() == 1) return consume_op(keys, *together[0], lease);
  etcd::Txn all;
  for (const Consume* c : together) {
    Op one = consume_op(keys, *c, lease);
    all.compare.insert(all.compare.end(), one.txn->compare.begin(), one.txn->compare.end());
    all.success.insert(all.success.end(), one.txn->success.begin(), one.txn->success.end());
  }
  return Op::nested(std::move(all));
}

std::vector<Seen::Kv> written_by(const Keys& keys, const Consume& c, int64_t lease) {
  const std::string hold = keys.hold(c.task, c.event), count = keys.deliveries(c.task, c.event);
  switch (c.kind) {
    case Consume::kHold:
      return {{hold, hold_value(c, lease), c.rev, c.rev, 1, false},
              {count, values::pair({c.count, c.order}), c.rev, 0, 0, false}};
    case Consume::kDone:
      return {{keys.hold_reset(c.task, c.event), values::pair({c.through.rev, c.through.order}), c.rev, 0, 0, false},
              {keys.consumed(c.task, c.event), c.made, c.rev, 0, 0, false},
              {hold, {}, c.rev, 0, 0, true},
              {count, {}, c.rev, 0, 0, true}};
    default:
      return {{keys.pair_reset(c.task, c.event), values::ordered(c.order), c.rev, 0, 0, false},
              {keys.consumed(c.task, c.event), c.made, c.rev, 0, 0, false}};
  }
}

std::string hand_value(const Hand& h) {
  return values::hold({h.order, h.count, h.lease, {h.ms, h.by.pid, h.by.uid, h.by.host}, h.place, h.host});
}

Op hands_op(const Keys& keys, const std::vector<Hand>& hands, size_t from, size_t n) {
  etcd::Txn each;
  for (size_t i = from; i < from + n && i < hands.size(); ++i) {
    const Hand* h = &hands[i];
    const std::string hold = keys.hold(h->task, h->event);
    etcd::Txn one;
    one.compare = {Compare::create(h->waiter, R::kEqual, h->create), Compare::version(hold, R::kEqual, 0)};
    one.success = {Op::put(hold, hand_value(*h), h->lease)};
    if (h->count > 0) {
      // Its count adds to the one the view knew, and no retry delay came since to keep the
      // pair from its task.
      one.compare.push_back(Compare::mod(keys.deliveries(h->task, h->event), R::kLess, h->view + 1));
      one.compare.push_back(Compare::mod(keys.retry(h->task, h->event), R::kLess, h->view + 1));
      one.success.push_back(Op::put(keys.deliveries(h->task, h->event), values::pair({h->count, h->order})));
    }
    each.success.push_back(Op::nested(std::move(one)));
  }
  return Op::nested(std::move(each));
}

std::vector<Seen::Kv> written_by(const Keys& keys, const Hand& h, int64_t rev) {
  std::vector<Seen::Kv> out = {{keys.hold(h.task, h.event), hand_value(h), rev, rev, 1, false}};
  if (h.count > 0)
    out.push_back({keys.deliveries(h.task, h.event), values::pair({h.count, h.order}), rev, 0, 0, false});
  return out;
}

Op release_op(const std::string& hold, int64_t create) {
  etcd::Txn t;
  t.compare = {Compare::create(hold, R::kEqual, create)};
  t.success = {Op::del(hold)};
  return Op::nested(std::move(t));
}

Op give_back_op(const Keys& keys, const std::string& task, const std::string& event, int64_t create, int64_t count) {
  const std::string hold = keys.hold(task, event), deliveries = keys.deliveries(task, event);
  // Still the count the hand wrote (at its own revision), and no reset since: as it was.
  // After a reset the hand's count is past already, whatever it said.
  int64_t after = create + 1;
  etcd::Txn count_back;
  count_back.compare = {Compare::mod(deliveries, R::kEqual, create),
                        Compare::mod(keys.task_reset(task), R::kLess, after),
                        Compare::mod(keys.event_reset(event), R::kLess, after),
                        Compare::mod(keys.pair_reset(task, event), R::kLess, after),
                        Compare::mod(keys.hold_reset(task, event), R::kLess, after)};
  count_back.success = {count > 0 ? Op::put(deliveries, values::pair({count, 0})) : Op::del(deliveries)};
  etcd::Txn t;
  t.compare = {Compare::create(hold, R::kEqual, create)};
  t.success = {Op::del(hold), Op::nested(std::move(count_back))};
  return Op::nested(std::move(t));
}

Op confirm_op(const Keys& keys, const Confirm& c) {
  const std::string hold = keys.hold(c.task, c.event);
  const std::string place = values::pair({c.at.rev, c.at.order});
  // The consume is the hand's: its history names the hand's revision, as the log does.
  values::Consumed made{values::parse_made(c.made), c.at.rev};
  std::vector<Op> then = {Op::put(keys.hold_reset(c.task, c.event), place),
                          Op::put(keys.consumed(c.task, c.event), values::consumed(made))};
  // Its hand lapsed: consumed all the same while nothing cleared or took the pair since.
  int64_t after = c.at.rev + 1;
  etcd::Txn late;
  late.compare = {Compare::version(hold, R::kEqual, 0), Compare::mod(keys.task_reset(c.task), R::kLess, after),
                  Compare::mod(keys.event_reset(c.event), R::kLess, after),
                  Compare::mod(keys.pair_reset(c.task, c.event), R::kLess, after),
                  Compare::mod(keys.hold_reset(c.task, c.event), R::kLess, after)};
  late.success = then;
  // Else: who consumed the pair by a hold's success last, which is this confirm itself when
  // a copy of it sent earlier committed (its answer lost).
  // And the task's last consume of the event: one since the hand lapsed took the post again.
  // Else the pair was only reset since: the post was this waiter's, and its consume goes
  // into the history all the same.
  etcd::Txn record;
  // Taken again means consumed (P/c), held now (P/h) or held since (P/d, P/rh).
  record.compare = {Compare::mod(keys.consumed(c.task, c.event), R::kLess, after), Compare::version(hold, R::kEqual, 0),
                    Compare::mod(keys.deliveries(c.task, c.event), R::kLess, after),
                    Compare::mod(keys.hold_reset(c.task, c.event), R::kLess, after)};
  record.success = {Op::put(keys.consumed(c.task, c.event), values::consumed(made))};
  late.failure = {Op::range(keys.hold_reset(c.task, c.event)), Op::range(keys.consumed(c.task, c.event)),
                  Op::nested(std::move(record))};
  etcd::Txn t;
  t.compare = {Compare::create(hold, R::kEqual, c.create)};
  t.success = std::move(then);
  t.success.push_back(Op::del(hold));
  t.failure = {Op::nested(std::move(late))};
  return Op::nested(std::move(t));
}

// What changes are, for a cluster entry: "post \"E\", reset of task \"T\", ...".
std::string named(const std::vector<Change>& changes) {
  std::string out;
  for (const Change& c : changes) {
    out += out.empty() ? "" : ", ";
    switch (c.kind) {
      case Change::kSignal: out += "post \"" + c.first + "\""; break;
      case Change::kResetEvent: out += "reset of event \"" + c.first + "\""; break;
      case Change::kResetTask: out += "reset of task \"" + c.first + "\""; break;
      default: out += "reset of task \"" + c.first + "\" event \"" + c.second + "\""; break;
    }
  }
  return out;
}

// "A", "A and B", "A, B and C".
std::string listed(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
  return out;
}

Confirmed confirmed(const etcd::OpResponse& answer, const Confirm& c) {
  if (answer.txn == nullptr) return Confirmed::kNo;
  if (answer.txn->succeeded) return Confirmed::kYes;
  const auto& inner = answer.txn->responses;
  if (inner.empty() || inner[0].txn == nullptr) return Confirmed::kNo;
  if (inner[0].txn->succeeded) return Confirmed::kLate;
  const auto& read = inner[0].txn->responses;
  bool mine = !read.empty() && read[0].kvs.size() == 1 && read[0].kvs[0].value == values::pair({c.at.rev, c.at.order});
  if (mine) return Confirmed::kYes;
  bool recorded = read.size() > 2 && read[2].txn != nullptr && read[2].txn->succeeded;
  return recorded ? Confirmed::kReset : Confirmed::kNo;
}

std::string made_value(const Keys& keys, const Change& c) {
  return values::made({c.at_ms, c.peer.pid, c.peer.uid, keys.host_name()});
}

std::string request_done(const Consume& c, const Peer& peer, const std::string& stamp) {
  using K = values::Request::Kind;
  values::Request r;
  r.kind = c.kind == Consume::kHold ? K::kHold : c.kind == Consume::kDone ? K::kHeld : K::kWait;
  r.task = c.task;
  r.event = c.event;
  r.pid = peer.pid;
  r.uid = peer.uid;
  r.stamps = {stamp};
  r.through = c.through.rev;
  return values::request(r);
}

std::string request_done(const std::vector<std::string>& stamps) {
  values::Request r;
  r.kind = values::Request::Kind::kChanges;
  r.stamps = stamps;
  return values::request(r);
}

etcd::Txn settle_txn(const std::string& q) {
  // A transaction sent earlier and carried out later finds the key "void" and does nothing.
  etcd::Txn t;
  t.compare = {Compare::version(q, R::kEqual, 0)};
  t.success = {Op::put(q, values::request({}))};
  t.failure = {Op::range(q)};
  return t;
}

Settled settled(const etcd::TxnResponse& out, int64_t* rev) {
  if (out.succeeded) return Settled::kNever;
  if (out.responses.empty() || out.responses[0].kind != Op::Kind::kRange || out.responses[0].kvs.empty())
    return Settled::kUnknown;
  const etcd::KeyValue& kv = out.responses[0].kvs[0];
  *rev = kv.mod;
  return values::parse_request(kv.value).done ? Settled::kCommitted : Settled::kNever;
}

// plan() uses up one request number for each consume, so this is how many a group takes.
size_t consumes_in(const Engine::Group& g) {
  size_t n = 0;
  for (const Change& c : g.changes) n += c.consume ? 1 : 0;
  return n;
}

namespace {

// A nested transaction of hands and the costliest of them: a hand to a waiter that holds,
// of four compares.
constexpr size_t kHandsNeed = kHandsInGroup + 4;

}  // namespace

// With 10 operations and a deepest nest of 3, 10 + 8 is taken, since upkeep itself may nest up to
// kUpkeepNeed. The result is 0 when nothing is left, where an unsigned subtraction would wrap.
size_t upkeep_room(size_t ops, size_t deepest) {
  size_t taken = ops + std::max(deepest, kUpkeepNeed);
  return taken < kMaxOps ? kMaxOps - taken : 0;
}

Plan plan(const std::vector<Planned>& groups, const Keys& keys, int64_t lease, uint64_t first_request) {
  Plan p;
  int64_t place = 0;
  uint64_t n = first_request;
  // Each event's last post in the batch and its hands; what clears a pair later in it.
  std::map<std::string, std::pair<int64_t, const std::vector<Hand>*>> last_post;
  std::map<std::string, int64_t> event_cleared, task_cleared;
  std::map<std::pair<std::string, std::string>, int64_t> pair_cleared;
  std::set<std::pair<std::string, std::string>> pair_kept;  // given a retry delay in the batch
  std::set<std::string> forgotten;
  for (const Planned& g : groups) {
    for (const Change& c : g.group->changes) {
      ++place;
      if (c.kind == Change::kForget) {
        // Deleted: every key of the event the view knew when the forget was made.
        p.puts[key_of(keys, c)] = kDelete;
        p.unchanged.push_back({key_of(keys, c), g.view});
        if (g.forgets != nullptr)
          if (auto it = g.forgets->find(c.seq); it != g.forgets->end())
            for (const std::string& k : it->second) p.puts[k] = kDelete;
        last_post.erase(c.first);
        forgotten.insert(c.first);
        continue;
      }
      if (!c.consume) {
        p.puts[key_of(keys, c)] = values::ordered({place, {c.at_ms, c.peer.pid, c.peer.uid, keys.host_name()}});
        if (c.kind == Change::kSignal) {
          const std::vector<Hand>* hands = nullptr;
          if (g.hands != nullptr)
            if (auto it = g.hands->find(c.seq); it != g.hands->end()) hands = &it->second;
          last_post[c.first] = {place, hands};
        } else if (c.kind == Change::kResetEvent) {
          event_cleared[c.first] = place;
        } else if (c.kind == Change::kResetTask) {
          task_cleared[c.first] = place;
        } else if (c.kind == Change::kRetry) {
          pair_kept.insert({c.first, c.second});
        } else {
          // Not below a consume's mark: a hand must never share a transaction with it.
          int64_t& cleared = pair_cleared[{c.first, c.second}];
          cleared = std::max(cleared, place);
        }
        continue;
      }
      // A batch is a sequence: a consume after a change of its pair must see that change,
      // which a compare of the same transaction would not (etcd reads every compare first).
      bool after = event_cleared.count(c.second) != 0 || task_cleared.count(c.first) != 0 ||
                   pair_cleared.count({c.first, c.second}) != 0 || forgotten.count(c.second) != 0;
      pair_cleared[{c.first, c.second}] = std::numeric_limits<int64_t>::max();  // no hand beside a consume
      Consume k;
      k.after = after;
      k.kind = consume_kind(c);
      k.seq = c.seq;
      k.waiter = c.waiter;
      k.task = c.first;
      k.event = c.second;
      k.order = place;
      k.view = g.view;
      k.q = keys.request(lease, n++);
      k.stamp = g.group->stamp;
      k.made = made_value(keys, c);
      k.with = c.with;
      if (c.hand != 0) {
        // Made already, by the poster.
        k.hand = c.hand;
        k.result = Taken::kYes;
        k.rev = c.hand;
      }
      if (k.kind != Consume::kTake && g.holds != nullptr)
        if (auto it = g.holds->find(c.seq); it != g.holds->end()) {
          k.count = it->second.count;
          k.hold = it->second.create;
          k.through = it->second.at;
        }
      p.consumes.push_back(std::move(k));
      p.consumes.back().done = request_done(p.consumes.back(), c.peer, g.group->stamp);
    }
  }
  for (const auto& kv : p.puts) {
    if (p.put_transactions.empty() || p.put_transactions.back().size() >= kMaxOps - 1)
      p.put_transactions.emplace_back();
    p.transaction_of[kv.first] = p.put_transactions.size() - 1;
    p.put_transactions.back().push_back(kv);
  }
  if (p.put_transactions.empty()) p.put_transactions.emplace_back();
  p.hands.resize(p.put_transactions.size());
  // The hands of each post, in its own transaction, as many as fit beside its puts.
  auto later = [](const auto& m, const auto& key, int64_t after) {
    auto it = m.find(key);
    return it != m.end() && it->second > after;
  };
  for (const auto& [event, post] : last_post) {
    if (post.second == nullptr) continue;
    size_t k = p.transaction_of.at(keys.event(event));
    size_t room = upkeep_room(p.put_transactions[k].size() + 1, kHandsNeed) * kHandsInGroup;
    for (const Hand& h : *post.second) {
      if (later(event_cleared, event, post.first) || later(task_cleared, h.task, post.first) ||
          later(pair_cleared, std::make_pair(h.task, event), post.first))
        continue;
      // A holder's hand compares the delay the view knew, which a put of the same
      // transaction would pass.
      if (h.count > 0 && pair_kept.count({h.task, event}) != 0) continue;
      if (p.hands[k].size() >= room) break;  // their waiters take the post themselves
      p.hands[k].push_back(h);
      p.hands[k].back().order = post.first;
      // A reset of the pair earlier in the batch (none comes later: see above) restarts
      // the count, which the view had from before it.
      if (h.count > 0 && (event_cleared.count(event) != 0 || task_cleared.count(h.task) != 0 ||
                          pair_cleared.count({h.task, event}) != 0))
        p.hands[k].back().count = 1;
    }
  }
  // Each transaction's operations and the costliest of its nested ones, for the room left.
  std::vector<size_t> ops(p.put_transactions.size()), deepest(p.put_transactions.size());
  for (size_t k = 0; k < p.put_transactions.size(); ++k) {
    size_t nested = (p.hands[k].size() + kHandsInGroup - 1) / kHandsInGroup;
    ops[k] = p.put_transactions[k].size() + nested + 1;  // and its request key
    deepest[k] = nested > 0 ? kHandsNeed : 0;
  }
  p.consume_transactions.resize(p.put_transactions.size());
  std::vector<std::set<std::string>> written(p.put_transactions.size());
  std::map<int64_t, size_t> with_in;  // consumes made together: the transaction they went in
  std::set<int64_t> with_after;       // and whether any of them goes after a change of its pair
  for (const Consume& c : p.consumes)
    if (c.with != 0 && c.after) with_after.insert(c.with);
  // The last transaction with a consume of each pair: the next goes in a later one. A take
  // and a hold of one pair are two consumes of it, though their keys differ.
  std::map<std::pair<std::string, std::string>, size_t> pair_in;
  for (size_t i = 0; i < p.consumes.size(); ++i) {
    const Consume& c = p.consumes[i];
    if (c.hand != 0) continue;
    if (c.with != 0 && with_in.count(c.with) != 0) continue;  // placed with the first of them
    // Those made together go in one transaction, all or none: its place must suit each.
    std::vector<size_t> members = {i};
    for (size_t j = i + 1; c.with != 0 && j < p.consumes.size(); ++j)
      if (p.consumes[j].with == c.with && p.consumes[j].hand == 0) members.push_back(j);
    // The key that tells a consume of the pair from another: one transaction writes it once.
    auto key_of_consume = [&](const Consume& m) {
      return m.kind == Consume::kTake ? keys.pair_reset(m.task, m.event) : keys.hold(m.task, m.event);
    };
    size_t need_c = kConsumeNeed * members.size();
    auto fits = [&](size_t k) {
      return k < ops.size() && ops[k] + 1 + std::max({deepest[k], need_c, kUpkeepNeed}) <= kMaxOps;
    };
    auto clashes = [&](size_t k) {
      for (size_t m : members) {
        std::string key = key_of_consume(p.consumes[m]);
        if ((k < p.put_transactions.size() && p.puts.count(key) != 0 && p.transaction_of[key] == k) ||
            written[k].count(key) != 0)
          return true;
      }
      return false;
    };
    size_t k = p.put_transactions.size() - 1;
    if (c.after || (c.with != 0 && with_after.count(c.with) != 0)) {
      k = p.put_transactions.size();
      for (size_t m : members)
        if (auto it = pair_in.find({p.consumes[m].task, p.consumes[m].event}); it != pair_in.end())
          k = std::max(k, it->second + 1);
    }
    while (k < p.consume_transactions.size() && (clashes(k) || !fits(k))) ++k;
    if (k == p.consume_transactions.size()) {
      p.consume_transactions.emplace_back(), written.emplace_back();
      ops.push_back(1), deepest.push_back(0);
    }
    for (size_t m : members) {
      p.consume_transactions[k].push_back(m);
      written[k].insert(key_of_consume(p.consumes[m]));
      pair_in[{p.consumes[m].task, p.consumes[m].event}] = k;
    }
    ++ops[k];
    deepest[k] = std::max(deepest[k], need_c);
    if (c.with != 0) with_in[c.with] = k;
  }
  return p;
}

Result read(const Engine::Group& g, const Plan& plan, const std::vector<Transaction>& transactions, const Keys& keys) {
  Result d;
  std::map<int64_t, const Consume*> by_seq;
  for (const Consume& c : plan.consumes) by_seq[c.seq] = &c;
  auto transaction_of = [&](const Change& c) -> const Transaction& {
    return transactions[plan.transaction_of.at(key_of(keys, c))];
  };
  // The group's outcome is that of the transactions that carried its changes.
  bool all_done = true, all_refused = true, any = false;
  std::string why;
  for (const Change& c : g.changes) {
    if (c.consume) continue;
    const Transaction& k = transaction_of(c);
    any = true;
    all_done = all_done && k.state == Transaction::kDone;
    all_refused = all_refused && k.state == Transaction::kRefused;
    if (k.state != Transaction::kDone && why.empty()) why = k.why;
  }
  if (any && !all_done) {
    d.outcome = all_refused ? Engine::Outcome::kChangesRefused : Engine::Outcome::kChangesUnknown;
    d.why = (all_refused ? "the cluster did not take the changes: "
                         : "whether the cluster took the changes is not known: ") +
            why;
  }
  for (const Change& c : g.changes) {
    if (!c.consume) continue;
    const Consume& k = *by_seq.at(c.seq);
    if (k.result != Taken::kYes)
      d.lost.push_back({c.seq, k.result == Taken::kUnknown ? Engine::Completion::Failure::kUnknown
                               : k.refused                 ? Engine::Completion::Failure::kRefused
                                                           : Engine::Completion::Failure::kTaken});
  }
  // The entries as the log keeps them: each change's written again from the change, with
  // the revision that made it; none for a change not made.
  const std::string& in = g.entries;
  size_t from = 0;
  for (size_t i = 0; i < g.changes.size() && i < g.spans.size(); ++i) {
    const Change& c = g.changes[i];
    const Engine::Group::Span& span = g.spans[i];
    d.entries.append(in, from, span.at - from);
    from = span.at + span.size;
    std::string mark;
    if (c.consume) {
      const Consume& k = *by_seq.at(c.seq);
      if (k.result == Taken::kNo) continue;  // a consume that did not take its post made no change
      mark = k.result == Taken::kYes ? std::to_string(k.rev) : "unknown";
    } else {
      const Transaction& k = transaction_of(c);
      if (k.state == Transaction::kRefused) continue;
      mark = k.state == Transaction::kDone ? std::to_string(k.rev) : "unknown";
    }
    if (c.consume && ends_hold(c)) {
      // The end of a hold clears the posts up to the hold: named by the hold's revision.
      Change through = c;
      through.through = by_seq.at(c.seq)->through.rev;
      entry::change(d.entries, g.stamp, through, "rev", mark);
      continue;
    }
    entry::change(d.entries, g.stamp, c, "rev", mark);
  }
  d.entries.append(in, std::min(from, in.size()), std::string::npos);
  return d;
}

}  // namespace veq::txn
