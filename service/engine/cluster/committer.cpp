#include "engine/cluster/committer.h"

#include <chrono>
#include <thread>

namespace veq {

using nlohmann::json;
using txn::Consume;
using txn::header_rev;
using txn::kMaxOps;
using txn::put;
using txn::succeeded;
using txn::Transaction;

namespace {

constexpr int kResolveMs = 6000;      // to learn the outcome of a consume in doubt
constexpr int kResolvePauseMs = 250;  // between tries

}  // namespace

Committer::Carried Committer::carry_out(const std::vector<txn::Planned>& groups, EtcdClient& etcd) {
  size_t consumes = 0;
  for (const txn::Planned& g : groups) consumes += txn::consumes_in(*g.group);
  uint64_t first_request = next_request_.fetch_add(consumes);
  txn::Plan plan = txn::plan(groups, keys_, session_.lease(), first_request);
  std::vector<Transaction> transactions(plan.consume_transactions.size());
  // Notes alone, or entries alone, wait for nothing: the line's keys are kept up between.
  for (size_t k = 0; k < transactions.size() && !(plan.puts.empty() && plan.consumes.empty()); ++k) {
    std::vector<Consume> these;
    for (size_t i : plan.consume_transactions[k]) these.push_back(std::move(plan.consumes[i]));
    static const std::vector<std::pair<std::string, std::string>> kNone;
    transact(etcd, k < plan.put_transactions.size() ? plan.put_transactions[k] : kNone, these, &transactions[k]);
    for (size_t n = 0; n < these.size(); ++n) plan.consumes[plan.consume_transactions[k][n]] = std::move(these[n]);
    for (size_t i : plan.consume_transactions[k]) plan.consumes[i].transaction = k;
  }
  // Consumes whose transaction's outcome is not known are found out, as far as can be; one
  // that committed tells that its whole transaction did.
  for (Consume& c : plan.consumes) {
    if (c.result != -1) continue;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kResolveMs);
    for (int i = 0; c.result == -1 && !stopping_.load() && std::chrono::steady_clock::now() < until; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(kResolvePauseMs));
      c.result = resolve(etcd, c.q, &c.rev);
    }
    if (c.result == 1) {
      Transaction& k = transactions[c.transaction];
      if (k.state == Transaction::kUnknown) k.state = Transaction::kDone, k.rev = c.rev;
      k.written.push_back({keys_.pair_reset(c.task, c.event), std::to_string(c.order), c.rev, 0, 0, false});
      if (c.waiter != 0) line_.took(c.waiter);
    }
  }
  Carried out;
  for (Transaction& k : transactions) out.written.insert(out.written.end(), k.written.begin(), k.written.end());
  for (const txn::Planned& g : groups) out.results.push_back(txn::read(*g.group, plan, transactions, keys_));
  return out;
}

bool Committer::upkeep(EtcdClient& etcd) {
  std::vector<Consume> none;
  Transaction transaction;
  transact(etcd, {}, none, &transaction);
  return transaction.state == Transaction::kDone;
}

void Committer::transact(EtcdClient& etcd, const std::vector<std::pair<std::string, std::string>>& puts,
                         std::vector<Consume>& consumes, Transaction* transaction) {
  // Room left for the line's keys and the spent request keys: the rest waits its turn.
  size_t room = kMaxOps > puts.size() + consumes.size() ? kMaxOps - puts.size() - consumes.size() : 0;
  json success = json::array();
  for (const auto& [key, value] : puts) success.push_back(put(key, value));
  int64_t lease = session_.lease();
  std::vector<WaiterLine::KeyOp> key_ops;
  line_.prepare(consumes, room, lease, success, key_ops);
  for (const Consume& c : consumes) success.push_back(txn::consume_op(keys_, c));
  if (success.empty()) {
    transaction->state = Transaction::kDone;
    return;
  }

  json out;
  std::string err;
  EtcdClient::Result r;
  if (success.size() == 1 && puts.size() == 1) {
    // One post or reset alone: a plain put costs etcd less than a transaction.
    r = etcd.call("/v3/kv/put", success[0]["request_put"].dump(), &out, &err);
  } else {
    json body = {{"success", std::move(success)}};
    r = etcd.call("/v3/kv/txn", body.dump(), &out, &err);
  }
  if (r != EtcdClient::Result::kOk && err.find("lease not found") != std::string::npos) session_.lost(lease);
  if (r != EtcdClient::Result::kOk) {
    bool refused = r == EtcdClient::Result::kNotSent;
    transaction->state = refused ? Transaction::kRefused : Transaction::kUnknown;
    transaction->why = err;
    line_.failed(key_ops, refused);
    for (Consume& c : consumes) {
      c.result = refused ? 0 : -1;
      c.refused = refused;
    }
    return;
  }
  transaction->state = Transaction::kDone;
  transaction->rev = header_rev(out);
  const json& responses = out.contains("responses") ? out["responses"] : json::array();
  static const json kNoAnswer = json::object();
  auto answer = [&](size_t i) -> const json& { return i < responses.size() ? responses[i] : kNoAnswer; };
  for (const auto& [key, value] : puts) transaction->written.push_back({key, value, transaction->rev, 0, 0, false});
  // The answers come in the order of the operations: the puts, the line's, the consumes.
  std::vector<const json*> key_answers;
  for (size_t i = 0; i < key_ops.size(); ++i) key_answers.push_back(&answer(puts.size() + i));
  line_.done(key_ops, key_answers, transaction->rev);
  for (size_t i = 0; i < consumes.size(); ++i) {
    Consume& c = consumes[i];
    const json& resp = answer(puts.size() + key_ops.size() + i);
    c.result = resp.contains("response_txn") && succeeded(resp["response_txn"]) ? 1 : 0;
    if (c.result == 1) {
      c.rev = transaction->rev;
      transaction->written.push_back({keys_.pair_reset(c.task, c.event), std::to_string(c.order), c.rev, 0, 0, false});
      line_.spent(c.q);
      if (c.waiter != 0) line_.took(c.waiter);
    }
  }
}

int Committer::resolve(EtcdClient& etcd, const std::string& q, int64_t* rev) {
  // Either the consume's key is there, or this makes sure it never will be.
  json body = txn::settle_body(q);
  json out;
  std::string err;
  if (etcd.call("/v3/kv/txn", body.dump(), &out, &err) != EtcdClient::Result::kOk) return -1;
  line_.spent(q);
  return txn::settled(out, rev);
}

}  // namespace veq
