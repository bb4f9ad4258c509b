#include "engine/cluster/line.h"

#include <functional>
#include <utility>

namespace veq {

using etcd::Compare;
using etcd::Op;

void WaiterLine::begins(uint64_t order, std::string_view task, std::string_view event, std::string value) {
  MutexLock lk(mu_);
  WaiterKey& w = waiters_[order];
  w.task = task;
  w.event = event;
  w.value = std::move(value);
  waiting_[{w.task, w.event}].insert(order);
  todo_.insert(order);
  dirty_ = true;
}

void WaiterLine::unlist(uint64_t order, const WaiterKey& w) {
  auto it = waiting_.find({w.task, w.event});
  if (it == waiting_.end()) return;
  it->second.erase(order);
  if (it->second.empty()) waiting_.erase(it);
}

void WaiterLine::ends(uint64_t order) {
  MutexLock lk(mu_);
  auto it = waiters_.find(order);
  if (it == waiters_.end()) return;
  unlist(order, it->second);
  if (it->second.state == WaiterKey::kNew) {
    waiters_.erase(it);
    return;
  }
  it->second.ended = true;
  todo_.insert(order);
  dirty_ = true;
}

bool WaiterLine::first(uint64_t order, int64_t first) {
  MutexLock lk(mu_);
  auto it = waiters_.find(order);
  if (it == waiters_.end() || it->second.state != WaiterKey::kLive || it->second.create > first) return false;
  return !ahead_of(order, it->second.task, it->second.event);
}

bool WaiterLine::ahead(uint64_t order, std::string_view task, std::string_view event) {
  MutexLock lk(mu_);
  return ahead_of(order, task, event);
}

bool WaiterLine::ahead_of(uint64_t order, std::string_view task, std::string_view event) {
  auto line = waiting_.find({std::string(task), std::string(event)});
  if (line == waiting_.end()) return false;
  auto it = waiters_.find(order);
  const WaiterKey* w = it == waiters_.end() ? nullptr : &it->second;
  for (uint64_t o : line->second) {
    if (o == order) continue;
    // A wait with no place (one that found its event at once) comes after every waiter.
    if (w == nullptr) return true;
    // Ahead: a key earlier in the line (a tie of create revisions goes by place); a key in
    // the line before this waiter's is put; else, while either place is not known (a put
    // under way or in doubt), the waiter that began first.
    const WaiterKey& x = waiters_.at(o);
    bool x_live = x.state == WaiterKey::kLive, w_live = w->state == WaiterKey::kLive;
    if (x_live && w_live                          ? x.create < w->create || (x.create == w->create && o < order)
        : x_live && w->state != WaiterKey::kDoubt ? true
                                                  : o < order)
      return true;
  }
  return false;
}

void WaiterLine::took(uint64_t order, const std::string& deleted) {
  MutexLock lk(mu_);
  auto it = waiters_.find(order);
  if (it == waiters_.end()) return;
  // A put of its key still under way, or in doubt, may leave the key behind: it goes too;
  // so does one put while its consume was under way, which did not delete it.
  WaiterKey::State state = it->second.state;
  if (state == WaiterKey::kPutting || state == WaiterKey::kDoubt ||
      (state == WaiterKey::kLive && it->second.key != deleted)) {
    spent_.push_back(it->second.key);
    dirty_ = true;
  }
  unlist(order, it->second);
  waiters_.erase(it);
}

size_t WaiterLine::rejoin() {
  MutexLock lk(mu_);
  size_t n = 0;
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    if (it->second.ended) {
      it = waiters_.erase(it);
      continue;
    }
    it->second.state = WaiterKey::kNew;
    it->second.create = 0;
    todo_.insert(it->first);
    ++it;
    ++n;
  }
  return n;
}

size_t WaiterLine::leave() {
  MutexLock lk(mu_);
  size_t n = 0;
  for (auto& [order, w] : waiters_) {
    if (w.ended || w.out) continue;
    w.out = true;
    todo_.insert(order);
    ++n;
  }
  dirty_ = dirty_ || n > 0;
  return n;
}

size_t WaiterLine::come_back() {
  MutexLock lk(mu_);
  size_t n = 0;
  for (auto& [order, w] : waiters_) {
    if (!w.out) continue;
    w.out = false;
    if (w.ended) continue;
    todo_.insert(order);
    ++n;
  }
  dirty_ = dirty_ || n > 0;
  return n;
}

void WaiterLine::spent(std::string key) {
  constexpr size_t kWaiting = 64;  // at most, before they have a transaction of their own
  MutexLock lk(mu_);
  spent_.push_back(std::move(key));
  if (spent_.size() >= kWaiting) dirty_ = true;
}

void WaiterLine::release(std::string key, int64_t create) {
  MutexLock lk(mu_);
  releases_.emplace_back(std::move(key), create);
  dirty_ = true;  // the post is for the next waiter: at once
}

void WaiterLine::give_back(GiveBack g) {
  MutexLock lk(mu_);
  give_backs_.push_back(std::move(g));
  dirty_ = true;  // the post is for the next waiter: at once
}

void WaiterLine::confirm(txn::Confirm c) {
  MutexLock lk(mu_);
  confirms_.push_back(std::move(c));
  dirty_ = true;  // off the answer's path, but at once
}

std::vector<std::string> WaiterLine::news() {
  MutexLock lk(mu_);
  std::vector<std::string> out;
  out.swap(news_);
  return out;
}

bool WaiterLine::has_spent() {
  MutexLock lk(mu_);
  return !spent_.empty();
}

std::vector<std::pair<std::string, std::string>> WaiterLine::take_placed() {
  MutexLock lk(mu_);
  return std::exchange(placed_, {});
}

bool WaiterLine::placed() {
  MutexLock lk(mu_);
  return !placed_.empty();
}

bool WaiterLine::dirty() {
  MutexLock lk(mu_);
  return dirty_;
}

bool WaiterLine::take_dirty() {
  MutexLock lk(mu_);
  bool was = dirty_;
  dirty_ = false;
  return was;
}

void WaiterLine::prepare(std::vector<txn::Consume>& consumes, size_t room, int64_t lease, std::vector<Op>& success,
                         std::vector<KeyOp>& ops) {
  MutexLock lk(mu_);
  // The pairs whose keys the transaction writes already: a release or a confirm of one
  // waits for the next transaction, since etcd refuses one that writes a key twice. Read
  // only when there are releases, give-backs or confirms to place, not for every transaction.
  std::set<std::pair<std::string, std::string>> busy;
  if (!releases_.empty() || !confirms_.empty() || !give_backs_.empty()) {
    std::function<void(const Op&)> note = [&](const Op& op) {
      if (op.kind == Op::Kind::kTxn) {
        for (const auto* branch : {&op.txn->success, &op.txn->failure})
          for (const Op& o : *branch) note(o);
        return;
      }
      Keys::KeyName n;
      if (op.kind != Op::Kind::kRange && keys_.name_of(op.key, &n) && n.kind != "w" && !n.b.empty())
        busy.insert({n.a, n.b});
    };
    for (const Op& op : success) note(op);
    for (const txn::Consume& c : consumes) busy.insert({c.task, c.event});
  }
  std::set<uint64_t> consuming;
  for (txn::Consume& c : consumes) {
    consuming.insert(c.waiter);
    auto it = c.waiter == 0 ? waiters_.end() : waiters_.find(c.waiter);
    if (it != waiters_.end() && it->second.state == WaiterKey::kLive && !it->second.ended && !it->second.out) {
      c.own = it->second.key;
      c.create = it->second.create;
    }
  }
  // Only the waiters whose keys wait for something: not every waiter, each time.
  for (auto at = todo_.begin(); at != todo_.end();) {
    if (room == 0) {
      dirty_ = true;
      break;
    }
    uint64_t order = *at;
    auto it = waiters_.find(order);
    if (it == waiters_.end()) {
      at = todo_.erase(at);
      continue;
    }
    WaiterKey& w = it->second;
    if ((w.ended || w.out) && (w.state == WaiterKey::kLive || w.state == WaiterKey::kDoubt)) {
      --room;
      success.push_back(Op::del(w.key));
      ops.push_back({KeyOp::kDelete, order, w.state, w.key});
      w.state = WaiterKey::kDeleting;
    } else if (!w.ended && !w.out && (w.state == WaiterKey::kNew || w.state == WaiterKey::kDoubt)) {
      if (consuming.count(order) != 0) {  // its consume goes first; its key after, if need be
        ++at;
        continue;
      }
      // In doubt, put again under the same name: a key that exists keeps its place.
      --room;
      if (w.state == WaiterKey::kNew) w.key = keys_.waiter(w.task, w.event, lease, order);
      success.push_back(Op::put(w.key, w.value, lease));
      ops.push_back({KeyOp::kPut, order, w.state, w.key});
      w.state = WaiterKey::kPutting;
    }
    // Its put or delete under way tells again if anything is left to do.
    at = todo_.erase(at);
  }
  for (size_t i = releases_.size(); i-- > 0 && room > 0;) {
    auto& [key, create] = releases_[i];
    Keys::KeyName n;
    if (keys_.name_of(key, &n) && !busy.insert({n.a, n.b}).second) continue;
    --room;
    success.push_back(txn::release_op(key, create));
    ops.push_back({KeyOp::kRelease, static_cast<uint64_t>(create), WaiterKey::kNew, std::move(key)});
    releases_.erase(releases_.begin() + static_cast<ptrdiff_t>(i));
  }
  if (!releases_.empty()) dirty_ = true;
  for (size_t i = give_backs_.size(); i-- > 0 && room > 0;) {
    GiveBack& g = give_backs_[i];
    if (!busy.insert({g.task, g.event}).second) continue;
    --room;
    success.push_back(txn::give_back_op(keys_, g.task, g.event, g.create, g.count));
    ops.push_back({KeyOp::kGiveBack, 0, WaiterKey::kNew, {}, {}, std::move(g)});
    give_backs_.erase(give_backs_.begin() + static_cast<ptrdiff_t>(i));
  }
  if (!give_backs_.empty()) dirty_ = true;
  for (size_t i = confirms_.size(); i-- > 0 && room > 0;) {
    if (!busy.insert({confirms_[i].task, confirms_[i].event}).second) continue;
    --room;
    success.push_back(txn::confirm_op(keys_, confirms_[i]));
    ops.push_back({KeyOp::kConfirm, 0, WaiterKey::kNew, {}, std::move(confirms_[i])});
    confirms_.erase(confirms_.begin() + static_cast<ptrdiff_t>(i));
  }
  if (!confirms_.empty()) dirty_ = true;
  while (!spent_.empty() && room > 0) {
    --room;
    success.push_back(Op::del(spent_.back()));
    ops.push_back({KeyOp::kSpent, 0, WaiterKey::kNew, std::move(spent_.back())});
    spent_.pop_back();
  }
  if (!spent_.empty()) dirty_ = true;
}

void WaiterLine::failed(std::vector<KeyOp>& ops, bool refused) {
  MutexLock lk(mu_);
  dirty_ = true;
  for (KeyOp& op : ops) {
    if (op.kind == KeyOp::kSpent) {
      spent_.push_back(std::move(op.key));
      continue;
    }
    if (op.kind == KeyOp::kRelease) {
      releases_.emplace_back(std::move(op.key), static_cast<int64_t>(op.order));
      continue;
    }
    if (op.kind == KeyOp::kConfirm) {
      // Sent again: done once at most, as its compares hold only before it is.
      confirms_.push_back(std::move(op.confirm));
      continue;
    }
    if (op.kind == KeyOp::kGiveBack) {
      // Likewise: once the hand is gone, its compare holds no more.
      give_backs_.push_back(std::move(op.given));
      continue;
    }
    auto it = waiters_.find(op.order);
    if (it == waiters_.end()) {
      // The waiter took its post meanwhile: a key put in doubt must not stay in line.
      if (op.kind == KeyOp::kPut && !refused) spent_.push_back(op.key);
      continue;
    }
    // A delete is tried again; a put in doubt is put again, or deleted if it ended.
    auto before = static_cast<WaiterKey::State>(op.state_before);
    it->second.state = op.kind == KeyOp::kDelete ? before : !refused ? WaiterKey::kDoubt : before;
    todo_.insert(op.order);
  }
}

void WaiterLine::done(const std::vector<KeyOp>& ops, const std::vector<const etcd::OpResponse*>& answers, int64_t rev) {
  MutexLock lk(mu_);
  for (size_t i = 0; i < ops.size(); ++i) {
    const KeyOp& op = ops[i];
    if (op.kind == KeyOp::kConfirm) {
      const txn::Confirm& c = op.confirm;
      txn::Confirmed r = txn::confirmed(*answers[i], c);
      std::string what = "the post handed at revision " + std::to_string(c.at.rev) + " to task \"" + c.task +
                         "\" event \"" + c.event + "\"";
      if (r == txn::Confirmed::kLate) news_.push_back(what + " was confirmed after its hand had lapsed");
      if (r == txn::Confirmed::kReset)
        news_.push_back(what + " was answered here, and its hand lapsed before it was confirmed: the pair was reset " +
                        "since, and no other waiter took the post");
      if (r == txn::Confirmed::kNo)
        news_.push_back(what + " was answered here, and its hand lapsed before it was confirmed: the post was " +
                        "taken again since, and was delivered twice");
      continue;
    }
    if (op.kind == KeyOp::kPut) {
      auto it = waiters_.find(op.order);
      if (it == waiters_.end()) {
        // The waiter took its post meanwhile, without its key: the key must not stay in line.
        spent_.push_back(op.key);
        dirty_ = true;
        continue;
      }
      const etcd::OpResponse& resp = *answers[i];
      int64_t create = resp.prev_kv ? resp.prev_kv->create : 0;
      it->second.create = create != 0 ? create : rev;
      it->second.state = WaiterKey::kLive;
      // The view may show the key already, and its waiter have found itself not first for
      // want of knowing it: it looks again.
      placed_.emplace_back(it->second.task, it->second.event);
      // It left meanwhile, or went out of its line.
      if (it->second.ended || it->second.out) todo_.insert(op.order), dirty_ = true;
    } else if (op.kind == KeyOp::kDelete) {
      auto it = waiters_.find(op.order);
      if (it == waiters_.end()) continue;
      if (it->second.ended) {
        waiters_.erase(it);
        continue;
      }
      // Out of its line for a while: its key is made anew when it comes back (at once, if
      // it came back meanwhile).
      it->second.state = WaiterKey::kNew;
      it->second.create = 0;
      if (!it->second.out) todo_.insert(op.order), dirty_ = true;
    }
  }
}

}  // namespace veq
