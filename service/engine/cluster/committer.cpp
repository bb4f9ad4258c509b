#include "engine/cluster/committer.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace veq {

using etcd::Compare;
using etcd::Op;
using txn::Consume;
using txn::kMaxOps;
using txn::Settled;
using txn::Taken;
using txn::Transaction;

namespace {

constexpr int kPauseMs = 250;       // between tries, long enough for etcd to elect a leader in a few
constexpr int kVoidKeptMs = 60000;  // far beyond the time a request may wait in a member

constexpr long kLeastMs = 1000;  // for one call, even past the deadline: a real try

// The changes of groups other than consumes, in order.
std::vector<Change> changes_of(const std::vector<txn::Planned>& groups) {
  std::vector<Change> out;
  for (const txn::Planned& g : groups)
    for (const Change& c : g.group->changes)
      if (!c.consume && c.kind != Change::kForget && c.kind != Change::kHold && c.kind != Change::kRetry)
        out.push_back(c);
  return out;
}

}  // namespace

Committer::Time Committer::Time::real() {
  return {[] { return Clock::now(); }, [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }};
}

long Committer::ms_until(Clock::time_point t) const {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(t - time_.now()).count());
}

long Committer::budget(Clock::time_point deadline) const {
  return std::max(ms_until(deadline), kLeastMs);
}

struct Committer::Batch {
  std::vector<txn::Planned> groups;
  Clock::time_point deadline;
  std::vector<std::string> stamps;  // of the groups with changes other than consumes
  txn::Plan plan;
  std::vector<Transaction> transactions;
  std::string done;
  Carried out;
  // A consume goes in a later transaction than the changes before it in the batch (a post
  // it takes, a reset it must see): once one of those did not commit, or may not have,
  // what comes after it is not the sequence the groups were made in, and its consumes are
  // not sent (their waiters wait again).
  bool broken = false;
  size_t k = 0;                // the transaction under way, or the next
  std::vector<Consume> these;  // its consumes
  std::vector<size_t> sent;    // the same, by their number in the plan
  Prepared call;               // its try under way
  bool read = false;           // whose answer read_answer() read
};

namespace {

const Committer::Puts kNoPuts;

}  // namespace

Committer::Carried Committer::carry_out(Batch& b, etcd::Client& etcd) {
  while (next(b) != nullptr) answered(b, etcd, nullptr);
  return end(b, &etcd);
}

void Committer::Ended::operator()(Batch* b) const {
  delete b;
}

Committer::BatchPtr Committer::begin(std::vector<txn::Planned> groups, Clock::time_point deadline) {
  BatchPtr b(new Batch());
  b->groups = std::move(groups);
  b->deadline = deadline;
  size_t consumes = 0;
  for (const txn::Planned& g : b->groups) {
    size_t n = txn::consumes_in(*g.group);
    consumes += n;
    if (g.group->changes.size() > n && std::find(b->stamps.begin(), b->stamps.end(), g.group->stamp) == b->stamps.end())
      b->stamps.push_back(g.group->stamp);
  }
  uint64_t first_request = next_request_.fetch_add(consumes);
  b->plan = txn::plan(b->groups, keys_, session_.lease(), first_request);
  b->transactions.resize(b->plan.consume_transactions.size());
  b->done = txn::request_done(b->stamps);
  return b;
}

long Committer::budget(const Batch& batch) const {
  return budget(batch.deadline);
}

const etcd::Txn* Committer::next(Batch& b) {
  for (; b.k < b.transactions.size(); ++b.k) {
    const size_t k = b.k;
    const Puts& puts = k < b.plan.put_transactions.size() ? b.plan.put_transactions[k] : kNoPuts;
    b.these.clear();
    b.sent.clear();
    for (size_t i : b.plan.consume_transactions[k]) {
      Consume& c = b.plan.consumes[i];
      c.transaction = k;
      if (b.broken && c.hand == 0) {
        c.result = Taken::kNo, c.refused = true;
        continue;
      }
      b.these.push_back(std::move(c));
      b.sent.push_back(i);
    }
    // Notes alone, or entries alone, wait for nothing: the line's keys are kept up between.
    if (puts.empty() && b.these.empty()) continue;
    prepare_try(b, puts);
    return &b.call.body;
  }
  return nullptr;
}

void Committer::prepare_try(Batch& b, const Puts& puts) {
  const size_t k = b.k;
  Transaction& t = b.transactions[k];
  // A transaction sent again has a request key of its own: the one before is void.
  t.marker = keys_.request(session_.lease(), next_request_.fetch_add(1));
  // Only a transaction with puts carries the groups' changes that a start must find.
  b.call = prepare(puts, b.these, t.marker, puts.empty() ? txn::request_done({}) : b.done,
                   puts.empty() ? nullptr : &b.plan.unchanged, k < b.plan.hands.size() ? &b.plan.hands[k] : nullptr);
}

bool Committer::read_answer(Batch& b, AsyncTxns::Answer& a) {
  if (a.again) return false;
  Transaction& t = b.transactions[b.k];
  read(b.call, a.result, a.out, std::move(a.err), &t);
  b.read = true;
  if (t.state != Transaction::kDone) return false;
  close(b);
  return true;
}

void Committer::answered(Batch& b, etcd::Client& etcd, AsyncTxns::Answer* first) {
  const Puts& puts = *b.call.puts;
  Transaction& t = b.transactions[b.k];
  for (int attempt = 0;; ++attempt) {
    if (attempt > 0) prepare_try(b, puts);
    if (std::exchange(b.read, false)) {
      // Read already.
    } else if (attempt == 0 && first != nullptr && !(first->again && !stopping_.load())) {
      read(b.call, first->again ? etcd::Client::Result::kNotSent : first->result, first->out, std::move(first->err),
           &t);
    } else {
      etcd::TxnResponse out;
      std::string err;
      etcd::Client::Result r = etcd.txn(b.call.body, &out, &err, budget(b.deadline));
      read(b.call, r, out, std::move(err), &t);
    }
    if (t.state == Transaction::kUnknown) {
      int64_t rev = 0;
      Settled r = resolve(etcd, t.marker, b.deadline, &rev);
      if (r == Settled::kCommitted) {
        // Committed: its puts are made; whether each consume's compares held is asked below.
        t.state = Transaction::kDone, t.rev = rev;
        for (const auto& [key, value] : puts) t.written.push_back({key, value, rev, 0, 0, value == txn::kDelete});
      } else if (r == Settled::kNever) {
        t.state = Transaction::kRefused;  // not made, and now never will be
        voided(t.marker);
        for (Consume& c : b.these) c.result = Taken::kNo, c.refused = true;
      } else {
        doubt(t.marker, "the changes logged at " +
                            (b.stamps.empty() ? b.groups.front().group->stamp : txn::listed(b.stamps)) +
                            " with rev=unknown (" + txn::named(changes_of(b.groups)) + ")");
      }
    }
    if (t.state != Transaction::kRefused || t.final || stopping_.load() || ms_until(b.deadline) < 2 * kPauseMs) break;
    // Not made: a leader being elected, a lease being granted anew. Again, while there is time;
    // a lease found gone is granted anew first, so that the batch need not wait for upkeep.
    time_.pause(kPauseMs);
    if (session_.lost()) regrant(etcd);
    for (Consume& c : b.these) c.result = Taken::kUnknown, c.refused = false;
  }
  close(b);
}

void Committer::close(Batch& b) {
  Transaction& t = b.transactions[b.k];
  if (t.state == Transaction::kDone) b.out.spent.push_back(t.marker);
  for (const Consume& c : b.these)
    if (c.result == Taken::kYes) b.out.spent.push_back(c.q);
  for (size_t n = 0; n < b.these.size(); ++n) b.plan.consumes[b.sent[n]] = std::move(b.these[n]);
  if (t.state != Transaction::kDone) b.broken = true;
  ++b.k;
}

Committer::Carried Committer::end(Batch& b, etcd::Client* etcd) {
  // Consumes whose own outcome is not known, in a transaction that committed, are found
  // out; those of a transaction still in doubt, or once the cluster stops answering, are
  // left to upkeep, so that the answer keeps its deadline.
  bool answering = etcd != nullptr;
  for (Consume& c : b.plan.consumes) {
    if (c.result != Taken::kUnknown) continue;
    if (answering && b.transactions[c.transaction].state == Transaction::kDone) {
      Settled r = resolve(*etcd, c.q, b.deadline, &c.rev);
      c.result = r == Settled::kCommitted ? Taken::kYes : r == Settled::kNever ? Taken::kNo : Taken::kUnknown;
      answering = r != Settled::kUnknown;
    }
    if (c.result == Taken::kYes) {
      took(c, &b.transactions[c.transaction], session_.lease());
      b.out.spent.push_back(c.q);
    } else if (c.result == Taken::kNo) {
      voided(c.q);
    } else {
      doubt(c.q,
            std::string(txn::described(c.kind)) + " of task \"" + c.task + "\" event \"" + c.event + "\" logged at " +
                c.stamp + " with rev=unknown",
            &c);
    }
  }
  Carried out = std::move(b.out);
  for (Transaction& k : b.transactions) out.written.insert(out.written.end(), k.written.begin(), k.written.end());
  for (const txn::Planned& g : b.groups) out.results.push_back(txn::read(*g.group, b.plan, b.transactions, keys_));
  return out;
}

void Committer::doubt(std::string key, std::string what, const Consume* hold) {
  Doubt d{std::move(key), std::move(what)};
  if (hold != nullptr && hold->kind != Consume::kTake) {
    d.hold = keys_.hold(hold->task, hold->event);
    d.if_committed = hold->kind == Consume::kHold;
    d.create = hold->hold;  // an end's; a hold's is the revision it committed at
  }
  MutexLock lk(mu_);
  doubts_.push_back(std::move(d));
}

void Committer::voided(std::string key) {
  MutexLock lk(mu_);
  voided_.emplace_back(time_.now() + std::chrono::milliseconds(kVoidKeptMs), std::move(key));
}

bool Committer::regrant(etcd::Client& etcd) {
  // One committer asks for the new lease; the others go on meanwhile.
  if (!session_.begin_regrant()) return true;
  std::string err;
  int64_t old = session_.lease();
  bool granted = session_.grant(etcd, &err);
  session_.end_regrant();
  if (!granted) return false;
  // Should the old one live after all, no key of this host is left under it.
  session_.revoke(etcd, old);
  // The old lease took the host's keys with it: the line is joined again, at its end.
  size_t rejoin = line_.rejoin();
  endpoints_.say("the lease " + std::to_string(old) + " was lost; the host holds lease " +
                 std::to_string(session_.lease()) + " (" + std::to_string(session_.ttl_s()) + " s), and its " +
                 std::to_string(rejoin) + (rejoin == 1 ? " waiter joins its line" : " waiters join their lines") +
                 " again, at the end");
  return true;
}

bool Committer::due() {
  MutexLock lk(mu_);
  return !doubts_.empty() || (!voided_.empty() && voided_.front().first <= time_.now());
}

bool Committer::upkeep(etcd::Client& etcd) {
  std::vector<Doubt> doubts;
  {
    MutexLock lk(mu_);
    doubts.swap(doubts_);
    for (auto now = time_.now(); !voided_.empty() && voided_.front().first <= now; voided_.pop_front())
      line_.spent(std::move(voided_.front().second));
  }
  for (size_t i = 0; i < doubts.size(); ++i) {
    int64_t rev = 0;
    Settled settled = resolve(etcd, doubts[i].key, time_.now(), &rev);
    if (settled == Settled::kUnknown) {
      // Later, with those not tried yet.
      MutexLock lk(mu_);
      doubts_.insert(doubts_.end(), doubts.begin() + static_cast<ptrdiff_t>(i), doubts.end());
      break;
    }
    bool committed = settled == Settled::kCommitted;
    endpoints_.say(doubts[i].what + (committed ? " committed at revision " + std::to_string(rev) : " did not commit"));
    // The loop answered a hold in doubt as not taken, and the end of one as not made: a
    // hold still there is no one's.
    if (!doubts[i].hold.empty() && committed == doubts[i].if_committed)
      line_.release(doubts[i].hold, committed ? rev : doubts[i].create);
    if (committed)
      line_.spent(std::move(doubts[i].key));
    else
      voided(std::move(doubts[i].key));
  }
  std::vector<Consume> none;
  Transaction transaction;
  transact(etcd, {}, none, {}, {}, 0, &transaction);
  return transaction.state == Transaction::kDone;
}

void Committer::transact(etcd::Client& etcd, const Puts& puts, std::vector<Consume>& consumes,
                         const std::string& marker, const std::string& done, long timeout_ms, Transaction* transaction,
                         const std::vector<std::pair<std::string, int64_t>>* unchanged, std::vector<txn::Hand>* hands) {
  Prepared p = prepare(puts, consumes, marker, done, unchanged, hands);
  if (p.empty) {
    transaction->state = Transaction::kDone;
    return;
  }
  etcd::TxnResponse out;
  std::string err;
  etcd::Client::Result r = etcd.txn(p.body, &out, &err, timeout_ms);
  read(p, r, out, std::move(err), transaction);
}

Committer::Prepared Committer::prepare(const Puts& puts, std::vector<Consume>& consumes, const std::string& marker,
                                       const std::string& done,
                                       const std::vector<std::pair<std::string, int64_t>>* unchanged,
                                       std::vector<txn::Hand>* hands) {
  Prepared p;
  p.puts = &puts;
  p.consumes = &consumes;
  p.hands = hands;
  p.marked = !marker.empty();
  // One nested transaction for each kHandsInGroup hands, after the puts.
  for (size_t i = 0; hands != nullptr && i < hands->size(); i += txn::kHandsInGroup)
    p.hand_groups.push_back({i, std::min(txn::kHandsInGroup, hands->size() - i)});
  // One operation for each consume, or for those made together (next to each other here).
  p.op_of.resize(consumes.size());
  std::vector<std::vector<const Consume*>> consume_ops;
  for (size_t i = 0; i < consumes.size();) {
    consume_ops.push_back({&consumes[i]});
    p.op_of[i++] = consume_ops.size() - 1;
    while (i < consumes.size() && consumes[i].with != 0 && consumes[i].with == consume_ops.back()[0]->with)
      consume_ops.back().push_back(&consumes[i]), p.op_of[i++] = consume_ops.size() - 1;
  }
  std::vector<Op> success;
  for (const auto& [key, value] : puts) success.push_back(value == txn::kDelete ? Op::del(key) : Op::put(key, value));
  size_t deepest = 0;
  for (auto [from, n] : p.hand_groups) {
    success.push_back(txn::hands_op(keys_, *hands, from, n));
    deepest = std::max(deepest, etcd::need(success.back()));
  }
  p.lease = session_.lease();
  // Room left for the line's keys and the spent request keys: the rest waits its turn. (The
  // line's upkeep tells each consume its waiter's key first.)
  for (const auto& together : consume_ops) deepest = std::max(deepest, txn::kConsumeNeed * together.size());
  size_t used = success.size() + consume_ops.size() + (marker.empty() ? 0 : 1);
  line_.prepare(consumes, txn::upkeep_room(used, deepest), p.lease, success, p.key_ops);
  for (const auto& together : consume_ops) success.push_back(txn::consume_op(keys_, together, p.lease));
  if (success.empty()) {
    p.empty = true;
    return p;
  }
  etcd::Txn& body = p.body;
  body.success = std::move(success);
  if (!marker.empty()) {
    // Carried out once at most: a copy that arrives after the key was made void does nothing.
    body.success.push_back(Op::put(marker, done));
    body.compare = {Compare::version(marker, Compare::Result::kEqual, 0)};
    if (unchanged != nullptr && !unchanged->empty()) {
      for (const auto& [key, view] : *unchanged)
        body.compare.push_back(Compare::mod(key, Compare::Result::kLess, view + 1));
      // Which compare failed: the request key there (this copy or an earlier one) or a key changed.
      body.failure = {Op::range(marker)};
    }
  }
  return p;
}

void Committer::read(Prepared& p, etcd::Client::Result r, const etcd::TxnResponse& out, std::string err,
                     Transaction* transaction) {
  std::vector<Consume>& consumes = *p.consumes;
  if (r == etcd::Client::Result::kOk && p.marked && !out.succeeded && !p.body.failure.empty()) {
    bool marker_there = !out.responses.empty() && !out.responses[0].kvs.empty();
    if (!marker_there) {
      transaction->state = Transaction::kRefused;
      transaction->final = true;
      transaction->why = "the event was posted meanwhile, and is not forgotten";
      line_.failed(p.key_ops, true);
      for (Consume& c : consumes) c.result = Taken::kNo, c.refused = true;
      return;
    }
  }
  if (r == etcd::Client::Result::kOk && p.marked && !out.succeeded) {
    // Its key was there already: whether this copy or an earlier one, settling tells.
    r = etcd::Client::Result::kUnknown;
    err = "its request key was found written";
  }
  if (r != etcd::Client::Result::kOk && err.find("lease not found") != std::string::npos) session_.lost(p.lease);
  if (r != etcd::Client::Result::kOk) {
    bool refused = r == etcd::Client::Result::kNotSent;
    transaction->state = refused ? Transaction::kRefused : Transaction::kUnknown;
    transaction->why = err;
    line_.failed(p.key_ops, refused);
    for (Consume& c : consumes) {
      c.result = refused ? Taken::kNo : Taken::kUnknown;
      c.refused = refused;
    }
    return;
  }
  transaction->state = Transaction::kDone;
  transaction->rev = out.revision;
  static const etcd::OpResponse kNoAnswer;
  auto answer = [&](size_t i) -> const etcd::OpResponse& {
    return i < out.responses.size() ? out.responses[i] : kNoAnswer;
  };
  for (const auto& [key, value] : *p.puts)
    transaction->written.push_back({key, value, transaction->rev, 0, 0, value == txn::kDelete});
  // The answers come in the order of the operations: the puts, the hands, the line's, the
  // consumes.
  size_t at = p.puts->size();
  for (auto [from, n] : p.hand_groups) {
    const etcd::OpResponse& resp = answer(at++);
    static const std::vector<etcd::OpResponse> kNone;
    const std::vector<etcd::OpResponse>& each = resp.txn != nullptr ? resp.txn->responses : kNone;
    for (size_t j = 0; j < n && j < each.size(); ++j) {
      if (each[j].txn == nullptr || !each[j].txn->succeeded) continue;
      txn::Hand& h = (*p.hands)[from + j];
      h.made = true;
      for (Seen::Kv& kv : txn::written_by(keys_, h, transaction->rev)) transaction->written.push_back(std::move(kv));
    }
  }
  std::vector<const etcd::OpResponse*> key_answers;
  for (size_t i = 0; i < p.key_ops.size(); ++i) key_answers.push_back(&answer(at + i));
  line_.done(p.key_ops, key_answers, transaction->rev);
  for (size_t i = 0; i < consumes.size(); ++i) {
    Consume& c = consumes[i];
    const etcd::OpResponse& resp = answer(at + p.key_ops.size() + p.op_of[i]);
    c.result = resp.txn != nullptr && resp.txn->succeeded ? Taken::kYes : Taken::kNo;
    if (c.result == Taken::kYes) {
      c.rev = transaction->rev;
      took(c, transaction, p.lease);
    }
  }
}

void Committer::took(const Consume& c, Transaction* transaction, int64_t lease) {
  for (Seen::Kv& kv : txn::written_by(keys_, c, lease)) transaction->written.push_back(std::move(kv));
  if (c.waiter != 0) line_.took(c.waiter, c.own);
}

Settled Committer::resolve(etcd::Client& etcd, const std::string& q, Clock::time_point deadline, int64_t* rev) {
  // Either the request's key is there, or this makes sure it never will be.
  etcd::Txn settle = txn::settle_txn(q);
  for (int i = 0; !stopping_.load(); ++i) {
    if (i > 0) {
      if (ms_until(deadline) < kPauseMs + 100) break;
      time_.pause(kPauseMs);
    }
    etcd::TxnResponse out;
    std::string err;
    if (etcd.txn(settle, &out, &err, budget(deadline)) == etcd::Client::Result::kOk) {
      Settled r = txn::settled(out, rev);
      if (r != Settled::kUnknown) return r;
    }
  }
  return Settled::kUnknown;
}

}  // namespace veq
