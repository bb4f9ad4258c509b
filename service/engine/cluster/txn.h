// The cluster's transactions, as data: the operations a batch of groups makes (typed), the
// plan that puts them into transactions, and the reading of the answers into each group's
// outcome, its lost consumes and its log entries. Nothing here reaches the cluster.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/cluster/etcd_api.h"
#include "engine/cluster/state.h"
#include "engine/engine.h"

namespace veq::txn {

using etcd::Compare;
using etcd::Op;

inline constexpr size_t kMaxOps = 128;  // in one transaction: etcd's default --max-txn-ops

// What a consume counts against kMaxOps, at most (its compares; etcd::need).
inline constexpr size_t kConsumeNeed = 9;

// The key a change (not a consume) puts.
std::string key_of(const Keys& keys, const Change& c);

// Whether a consume took its post: yes, no, or not known (its transaction's outcome, or its
// own, is in doubt).
enum class Taken : int8_t { kUnknown = -1, kNo = 0, kYes = 1 };

// A consume: a wait taking its post, a compare-and-put of its own. A hold takes it the same
// way, for a job; the end of a hold whose job succeeded consumes what the hold took.
struct Consume {
  enum Kind : uint8_t { kTake, kHold, kDone };
  Kind kind = kTake;
  int64_t seq;      // the change's number
  uint64_t waiter;  // its order; 0 for a wait that found its event at once
  std::string task, event;
  int64_t order;      // of the change in its batch: after the post it takes
  int64_t view;       // the revision of the view in which the event was pending
  std::string q;      // its request key, written when it takes its post
  std::string done;   // what the request key then says (request_done)
  std::string stamp;  // of its group's entries
  std::string made;   // what its consumed key says: when, who, from which host (made_value)
  std::string own;    // the waiter's key, when it is in the line
  int64_t create = 0;
  int64_t hand = 0;  // its post was handed to it: the hand's revision, when it was made
  Taken result = Taken::kUnknown;
  bool refused = false;    // did not, because the cluster took nothing
  int64_t rev = 0;         // the revision it committed at
  size_t transaction = 0;  // the transaction that carried it
  int64_t with = 0;        // made together with the others of the same number, all or none (Change::with)
  int64_t count = 0;       // a hold: the pair's deliveries with it
  int64_t hold = 0;        // an end: the create revision of the hold's key (0: the host holds none)
  Stamp through;           // an end: the hold's place, up to which its posts are consumed
  // An earlier change of its batch touches its pair (a reset, a forget, another consume):
  // it goes in a transaction after that one, whose compares see what it did.
  bool after = false;
};

// What the view knew, when a group was made, of each hold that one of its changes takes or
// ends (by the change's number): a hold's deliveries with it; an end's hold.
struct HoldSeen {
  int64_t count = 0;
  int64_t create = 0;
  Stamp at;
};
// Whether a change ends a hold (a consume of what a hold took).
inline bool ends_hold(const Change& c) {
  return c.consume && c.kind == Change::kResetPair && c.through != 0;
}
// The kind of a consuming change, and how the log names it ("the consume", "the hold",
// "the end of the hold").
inline Consume::Kind consume_kind(const Change& c) {
  return c.kind == Change::kHold ? Consume::kHold : ends_hold(c) ? Consume::kDone : Consume::kTake;
}
inline const char* described(Consume::Kind k) {
  return k == Consume::kHold ? "the hold" : k == Consume::kDone ? "the end of the hold" : "the consume";
}

// The nested transaction of a consume: still pending as its view saw it (no reset since, not
// held), first in its line (or the line empty for a wait that found its event at once), and
// never carried out before (a transaction sent again); then the pair's reset and its request
// key, and its waiter's key deleted. A hold compares the same, and its count unchanged, and
// puts the hold (under lease) and the count in place of the reset. An end compares only
// that its hold is still there: it puts the reset by hold and deletes the hold and count.
Op consume_op(const Keys& keys, const Consume& c, int64_t lease);
// The consumes made together, all or none: one nested transaction with the compares and
// the operations of each.
Op consume_op(const Keys& keys, const std::vector<const Consume*>& together, int64_t lease);
// What a consume wrote, for the view at once, once it took its post at c.rev.
std::vector<Seen::Kv> written_by(const Keys& keys, const Consume& c, int64_t lease);

// A post handed to the first waiter in line of a task on another host, in the post's own
// transaction: a nested compare-and-put of the hold key of the pair, for that waiter, bound
// to its host's lease. It holds only if the waiter's key is still the one the view had
// and no one holds the pair. A hand to a waiter that holds is its hold already: it carries
// the pair's deliveries with it and puts them (P/d), if the count and the pair's retry delay
// are still as the view had them.
struct Hand {
  std::string task, event;
  std::string waiter;  // its key
  int64_t create = 0;  // of the waiter's key
  int64_t lease = 0;   // of the waiter's host
  uint64_t place = 0;  // the waiter's place, as its host numbers it
  std::string host;    // the waiter's host's id
  ClusterState::Made by;
  int64_t order = 0;  // of the post in its transaction
  int64_t ms = 0;     // when posted
  bool made = false;  // it held (the post's transaction committed, and so did it)
  int64_t count = 0;  // for a waiter that holds: the pair's deliveries with this one (0: a take)
  int64_t view = 0;   // for a waiter that holds: the revision of the view its count is from
};
// The hands that fit in one nested transaction of a post's, so that hands to many tasks go
// in one commit: kMaxOps less what one hand and its parent leave.
inline constexpr size_t kHandsInGroup = 48;
std::string hand_value(const Hand& h);
// The nested transaction of n hands from from (at most kHandsInGroup), which has no
// compares of its own.
Op hands_op(const Keys& keys, const std::vector<Hand>& hands, size_t from, size_t n);
// What the hands that held wrote, for the view at once.
std::vector<Seen::Kv> written_by(const Keys& keys, const Hand& h, int64_t rev);
// A hold let go: its key deleted if it is still the one of create revision create (one
// that lapsed and was taken again is another's).
Op release_op(const std::string& hold, int64_t create);
// A hand to a waiter that holds, given back unanswered (its waiter gone, or taken by another
// post): its key deleted if it is still that hand (of create revision create), and the
// pair's deliveries as they were before it (count, 0: none) while no one wrote them and
// nothing reset the pair since.
Op give_back_op(const Keys& keys, const std::string& task, const std::string& event, int64_t create, int64_t count);

// The waiting host's confirm of a hand it answered its waiter on: the pair consumed up to the
// hand's place (P/rh, as the end of a hold), its history (P/c), the hand deleted, if the hand
// is still there. If it is not (its lease lapsed), the same consume if no one took or reset
// the pair since the hand: a host that restarts within the lease, or past it, while no
// other waiter was given the post, still confirms.
struct Confirm {
  std::string task, event;
  int64_t create = 0;  // of the hand
  Stamp at;            // the hand's place
  std::string made;    // who consumed (made_value)
};
Op confirm_op(const Keys& keys, const Confirm& c);
// What a confirm's answer says.
enum class Confirmed {
  kYes,    // as handed
  kLate,   // its hand had lapsed, and no one took or reset the pair since
  kReset,  // the pair was reset after the hand lapsed: the post was this waiter's alone, and
           // its consume is in the history
  kNo,     // the post was taken again after the hand lapsed
};
// What changes are, for a cluster entry: "post \"E\", reset of task \"T\", ...".
std::string named(const std::vector<Change>& changes);
// "A", "A and B", "A, B and C".
std::string listed(const std::vector<std::string>& items);

// A confirm sent again, whose earlier copy committed, finds its own consume: kYes.
Confirmed confirmed(const etcd::OpResponse& answer, const Confirm& c);

// What a post's key (after its order) and a consume's consumed key say of who made them:
// "MS PID UID HOST", the host's name hex.
std::string made_value(const Keys& keys, const Change& c);

// What a request key says once its transaction committed: for a consume "done wait", the
// pair's names (hex), the waiter's pid and uid and the stamp of its group's entries; for a
// transaction of changes "done changes" and the stamps of the groups whose changes it
// carries. A host killed before it logged them finds them there at its next start.
std::string request_done(const Consume& c, const Peer& peer, const std::string& stamp);
std::string request_done(const std::vector<std::string>& stamps);

// Settling a request whose transaction's outcome is not known: either its request key is
// there, or this makes sure it never will be.
etcd::Txn settle_txn(const std::string& q);
enum class Settled {
  kCommitted,  // at *rev
  kNever,      // it did not commit, and now never will
  kUnknown,    // still not known
};
Settled settled(const etcd::TxnResponse& answer, int64_t* rev);

// One transaction's outcome.
struct Transaction {
  enum State { kDone, kRefused, kUnknown } state = kDone;
  bool final = false;             // refused by its own compares: sending it again would not help
  std::string marker;             // its request key, when it carries changes
  int64_t rev = 0;                // its revision, when done
  std::vector<Seen::Kv> written;  // the puts it made, for the view before the watch tells
  std::string why;
};

// A batch of groups put into transactions. One put for each key: the last change to it
// stands, numbered by its place among all the changes of the batch, so that changes sharing
// a revision keep their order. The puts go as many to each transaction as one may hold,
// then the consumes; a consume whose key another change of the batch writes goes in a later
// one (one transaction writes a key once).
// What the plan's puts hold for a key that is deleted instead (no value is empty).
inline const std::string kDelete;

struct Plan {
  std::map<std::string, std::string> puts;  // or kDelete
  std::vector<Consume> consumes;
  std::vector<std::vector<std::pair<std::string, std::string>>> put_transactions;
  std::map<std::string, size_t> transaction_of;  // key: the transaction that writes it
  std::vector<std::vector<size_t>> consume_transactions;
  // The hands that each put transaction makes (those that fit: the waiters of the rest
  // take the post themselves, from its revision).
  std::vector<std::vector<Hand>> hands;
  // Keys that must not have changed since the view (mod below view + 1) for the puts to be
  // made: a forget's event, so that a post made meanwhile elsewhere is not forgotten with it.
  std::vector<std::pair<std::string, int64_t>> unchanged;
};

// groups with the revision of the view each was made in; the consumes' request keys are
// numbered on from first_request, under lease.
struct Planned {
  const Engine::Group* group;
  int64_t view;
  // For each forget of the group (by its number), the keys of the event the view knew.
  const std::map<int64_t, std::vector<std::string>>* forgets = nullptr;
  const std::map<int64_t, HoldSeen>* holds = nullptr;  // its holds and ends of holds
  // For each post of the group (by its number), the first waiters on other hosts.
  const std::map<int64_t, std::vector<Hand>>* hands = nullptr;
};
Plan plan(const std::vector<Planned>& groups, const Keys& keys, int64_t lease, uint64_t first_request);
// The room for the line's upkeep in a transaction of ops operations whose costliest nested
// one counts deepest (need()).
size_t upkeep_room(size_t ops, size_t deepest);
// What the costliest operation of the line's upkeep counts against kMaxOps (etcd::need):
// a confirm, whose transaction holds the one for a lapsed hand, which holds the one that
// records a consume the pair was reset after (3 + 5 + 4).
inline constexpr size_t kUpkeepNeed = 12;
size_t consumes_in(const Engine::Group& g);

// What became of one group of the batch, once its transactions have answered.
struct Result {
  Engine::Outcome outcome = Engine::Outcome::kWritten;
  std::string why;
  std::vector<Engine::Completion::Lost> lost;
  std::string entries;  // as the log keeps them: each change with its revision, none for one not made
};
Result read(const Engine::Group& g, const Plan& plan, const std::vector<Transaction>& transactions, const Keys& keys);

}  // namespace veq::txn
