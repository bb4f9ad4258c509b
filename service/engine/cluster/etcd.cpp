/*
 * Speaks to an etcd cluster over gRPC: requests are turned into protobuf messages, sent to the
 * member in use, and their answers turned back into plain structs. Etcd makes calls that block its
 * caller, most of them through call(), which logs in first, moves to another member and sorts
 * failures; its lease renewals and watches run on streams instead, each with a completion queue of
 * its own. AsyncTxns sends transactions without waiting and answers them through a callback,
 * mostly from its own thread. Both take their channels from the shared Endpoints and tell it which
 * member answered or failed. What matters most in a failure is whether nothing was done (kNotSent)
 * or the outcome is open (kUnknown), since only the first may simply be sent again.
 */
#include "engine/cluster/etcd.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "etcd_rpc.grpc.pb.h"

namespace pb = etcdserverpb;

namespace veq {

namespace {

using etcd::Compare;
using etcd::KeyValue;
using etcd::Op;
using etcd::OpResponse;
using Clock = std::chrono::system_clock;

// gRPC's codes for a request that etcd refused before proposing it: nothing was done.
bool refused_before_proposal(grpc::StatusCode code, const std::string& message) {
  // A true here lets the request be sent again with no risk of doing it twice, so a code belongs
  // in the list only when it proves that etcd changed nothing. A doubtful one must fall to the
  // default.
  switch (code) {
    case grpc::StatusCode::INVALID_ARGUMENT:    // such as a duplicate key in a transaction
    case grpc::StatusCode::NOT_FOUND:           // a lease that expired
    case grpc::StatusCode::ALREADY_EXISTS:      //
    case grpc::StatusCode::PERMISSION_DENIED:   //
    case grpc::StatusCode::RESOURCE_EXHAUSTED:  // too many requests
    case grpc::StatusCode::FAILED_PRECONDITION:
    case grpc::StatusCode::OUT_OF_RANGE:  // a compacted revision
    case grpc::StatusCode::UNAUTHENTICATED: return true;
    case grpc::StatusCode::UNAVAILABLE:  // only "no leader" is certainly not proposed
      // UNAVAILABLE covers several cases, told apart only by their text: "etcdserver: no leader"
      // gives true, "etcdserver: leader changed" gives false.
      return message.find("no leader") != std::string::npos;
    default:  // timeouts, a leader change: the proposal may have been committed
      return false;
  }
}

// A call that never left: the channel had no connection to the member and could make none.
// A connection that broke under a call is UNAVAILABLE too, with other words.
bool never_sent(const grpc::Status& status) {
  // gRPC gives the same code to a connection that was never made and to one that broke with the
  // request on it, so the message decides. The first phrase lacks its first letter so as to match
  // both "Failed to connect" and "failed to connect". Words not listed count as sent, the cautious
  // side.
  if (status.error_code() != grpc::StatusCode::UNAVAILABLE) return false;
  const std::string& m = status.error_message();
  for (const char* words : {"ailed to connect", "DNS resolution failed", "connections to all backends failing",
                            "Connection refused", "empty address list"})
    if (m.find(words) != std::string::npos) return true;
  return false;
}

// Matched by text and not by status code, so it depends on the words etcd uses for a token it no
// longer accepts.
bool login_expired(const grpc::Status& status) {
  return status.error_message().find("auth token") != std::string::npos;
}

std::string logged_in_again(const std::string& user) {
  return "logged in again as " + user + ": the token had expired";
}

// A call that failed, sent and neither never sent nor refused for its login: refused before
// proposal (nothing done), or else its outcome is not known; the member is left for the
// next when it may be failing.
etcd::Client::Result refused_or_unknown(const grpc::Status& status, Endpoints& endpoints, size_t used) {
  // A refusal such as a duplicate key is the request's own doing and says nothing against the
  // member, so only "no leader" is reported among the refusals. An unknown outcome is always
  // reported.
  const std::string& message = status.error_message();
  if (refused_before_proposal(status.error_code(), message)) {
    if (message.find("no leader") != std::string::npos) endpoints.failed(used, message);
    return etcd::Client::Result::kNotSent;
  }
  endpoints.failed(used, message);
  return etcd::Client::Result::kUnknown;
}

bool read_file(const std::string& path, std::string* out, std::string* err) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  // An empty file is no error: inserting no characters sets the fail bit of the output stream, not
  // of the file, so *out becomes an empty string.
  if (in) all << in.rdbuf();
  if (!in || in.bad()) {
    *err = "cannot read " + path;
    return false;
  }
  *out = all.str();
  return true;
}

void to_pb(const Compare& c, pb::Compare* out) {
  // Both tables are indexed by the numeric value of the enums in etcd::Compare, so their order
  // must follow the order of those enums.
  static const pb::Compare::CompareTarget kTargets[] = {pb::Compare::MOD, pb::Compare::CREATE, pb::Compare::VERSION};
  static const pb::Compare::CompareResult kResults[] = {pb::Compare::EQUAL, pb::Compare::LESS, pb::Compare::GREATER};
  out->set_key(c.key);
  out->set_target(kTargets[static_cast<size_t>(c.target)]);
  out->set_result(kResults[static_cast<size_t>(c.result)]);
  switch (c.target) {
    case Compare::Target::kMod: out->set_mod_revision(c.value); break;
    case Compare::Target::kCreate: out->set_create_revision(c.value); break;
    case Compare::Target::kVersion: out->set_version(c.value); break;
  }
  // The field is left out for a comparison of one key; when set, the comparison has to hold for
  // the keys from key up to, not including, range_end.
  if (!c.range_end.empty()) out->set_range_end(c.range_end);
}

// Declared ahead because the two conversions call each other: a transaction holds operations, and
// an operation may itself be a transaction.
void to_pb(const etcd::Txn& txn, pb::TxnRequest* out);

void to_pb(const Op& op, pb::RequestOp* out) {
  switch (op.kind) {
    case Op::Kind::kPut: {
      pb::PutRequest* p = out->mutable_request_put();
      p->set_key(op.key);
      p->set_value(op.value);
      // A lease of 0 attaches the key to none, so it stays until it is deleted.
      p->set_lease(op.lease);
      p->set_prev_kv(op.prev_kv);
      return;
    }
    case Op::Kind::kDelete: {
      pb::DeleteRangeRequest* d = out->mutable_request_delete_range();
      d->set_key(op.key);
      d->set_range_end(op.range_end);
      return;
    }
    case Op::Kind::kRange: {
      pb::RangeRequest* r = out->mutable_request_range();
      r->set_key(op.key);
      r->set_range_end(op.range_end);
      return;
    }
    // op.txn is followed without a check, so an operation of kind kTxn must carry a transaction.
    case Op::Kind::kTxn: to_pb(*op.txn, out->mutable_request_txn()); return;
  }
}

void to_pb(const etcd::Txn& txn, pb::TxnRequest* out) {
  // Order is kept, since etcd gives its responses in the order of the operations of the branch it
  // ran, and callers find an answer by its position.
  for (const Compare& c : txn.compare) to_pb(c, out->add_compare());
  for (const Op& op : txn.success) to_pb(op, out->add_success());
  for (const Op& op : txn.failure) to_pb(op, out->add_failure());
}

KeyValue kv_of(const pb::KeyValue& kv) {
  return {kv.key(), kv.value(), kv.create_revision(), kv.mod_revision(), kv.version(), kv.lease()};
}

std::vector<KeyValue> kvs_of(const google::protobuf::RepeatedPtrField<pb::KeyValue>& kvs) {
  std::vector<KeyValue> out;
  out.reserve(static_cast<size_t>(kvs.size()));
  for (const pb::KeyValue& kv : kvs) out.push_back(kv_of(kv));
  return out;
}

// The same mutual recursion as for requests, for the answers of nested transactions.
etcd::TxnResponse of_pb(const pb::TxnResponse& r);

OpResponse of_pb(const pb::ResponseOp& op) {
  OpResponse r;
  switch (op.response_case()) {
    case pb::ResponseOp::kResponsePut:
      r.kind = Op::Kind::kPut;
      // A previous value comes only when the put asked for one and the key existed; otherwise
      // prev_kv keeps its initial value.
      if (op.response_put().has_prev_kv()) r.prev_kv = kv_of(op.response_put().prev_kv());
      break;
    case pb::ResponseOp::kResponseDeleteRange:
      r.kind = Op::Kind::kDelete;
      r.deleted = op.response_delete_range().deleted();
      break;
    case pb::ResponseOp::kResponseRange:
      r.kind = Op::Kind::kRange;
      r.kvs = kvs_of(op.response_range().kvs());
      break;
    case pb::ResponseOp::kResponseTxn:
      r.kind = Op::Kind::kTxn;
      r.txn = std::make_shared<const etcd::TxnResponse>(of_pb(op.response_txn()));
      break;
    case pb::ResponseOp::RESPONSE_NOT_SET: break;
  }
  return r;
}

etcd::TxnResponse of_pb(const pb::TxnResponse& r) {
  etcd::TxnResponse out;
  out.revision = r.header().revision();
  out.succeeded = r.succeeded();
  out.responses.reserve(static_cast<size_t>(r.responses_size()));
  for (const pb::ResponseOp& op : r.responses()) out.responses.push_back(of_pb(op));
  return out;
}

// A call's bound: the caller's, when it is shorter than the client's own.
long bounded(long timeout_ms, long own_ms) {
  // With the client's own bound at 5000, a timeout of 3000 gives 3000, one of 9000 gives 5000, and
  // 0 or less means no wish of the caller's and gives 5000.
  return timeout_ms > 0 ? std::min(timeout_ms, own_ms) : own_ms;
}

// On the system clock because gRPC's deadlines are taken from it; a steady clock's time point
// would not be accepted.
Clock::time_point deadline(long ms) {
  return Clock::now() + std::chrono::milliseconds(ms);
}

// Waits on queue for tag, until deadline or, polled every 100 ms, stop. *expired when neither
// came. Every call put on the queue is waited for in turn, so the next tag is tag's.
bool await(grpc::CompletionQueue& queue, void* tag, Clock::time_point until, const std::atomic<bool>* stop,
           bool* expired) {
  *expired = false;
  for (;;) {
    // Each wait lasts at most 100 ms, cut shorter by until: with 30 ms left it waits 30. A
    // deadline of time_point::max() leaves only stop to end the wait.
    auto step = Clock::now() + std::chrono::milliseconds(100);
    void* got = nullptr;
    bool ok = false;
    switch (queue.AsyncNext(&got, &ok, std::min(step, until))) {
      // An event with ok false means that the operation failed, as when the stream broke. The
      // operation is then over, unlike after *expired, which leaves it in flight with its tag
      // still to come.
      case grpc::CompletionQueue::GOT_EVENT: return got == tag && ok;
      case grpc::CompletionQueue::SHUTDOWN: return false;
      case grpc::CompletionQueue::TIMEOUT: break;
    }
    if (Clock::now() >= until || (stop != nullptr && stop->load())) {
      *expired = true;
      return false;
    }
  }
}

// Finishes a stream, cancelled first unless it ended by itself: its one operation in flight
// (if any) taken back, its status read, and its queue emptied and shut.
template <typename Stream>
grpc::Status end_stream(grpc::CompletionQueue& queue, grpc::ClientContext& context, Stream& stream, bool cancel,
                        bool in_flight) {
  // Cancelling comes first because the wait for the operation in flight has no deadline: on a
  // silent stream only the cancellation brings its tag back.
  if (cancel) context.TryCancel();
  void* tag = nullptr;
  bool ok = false;
  if (in_flight) queue.Next(&tag, &ok);
  grpc::Status status;
  // Finish writes into the local status, so its tag is taken from the queue before status is used
  // or the function returns.
  stream.Finish(&status, &queue);
  queue.Next(&tag, &ok);
  queue.Shutdown();
  // gRPC wants a queue shut down and drained before it is destroyed; Next returns false once
  // nothing is left.
  while (queue.Next(&tag, &ok)) {
  }
  return status;
}

// Tags: each stream has one operation in flight at a time, so they need only be told apart.
char started, wrote, read;

}  // namespace

std::shared_ptr<grpc::Channel> Endpoints::channel(size_t i, const EtcdOptions& options, std::string* err) {
  // Channels are shared by the clients of these Endpoints, and the lock covers the making too, so
  // two threads cannot both make one for the same member. A failure leaves the slot null, and the
  // next call tries again.
  std::lock_guard<std::mutex> lk(channels_mu_);
  std::shared_ptr<grpc::Channel>& ch = channels_[i % urls_.size()];
  if (ch != nullptr) return ch;
  const std::string& u = url(i);
  bool tls = u.rfind("https://", 0) == 0;
  if (!tls && u.rfind("http://", 0) != 0) {
    *err = u + ": not an http:// or https:// address";
    return nullptr;
  }
  std::string target = u.substr(tls ? 8 : 7);
  if (!target.empty() && target.back() == '/') target.pop_back();
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (tls) {
    grpc::SslCredentialsOptions ssl;
    // Only the files that are named are read; without a CA file gRPC falls back on its default
    // roots, and without a certificate and key the client presents none. A named file that cannot
    // be read fails the channel.
    if ((!options.ca.empty() && !read_file(options.ca, &ssl.pem_root_certs, err)) ||
        (!options.cert.empty() && !read_file(options.cert, &ssl.pem_cert_chain, err)) ||
        (!options.key.empty() && !read_file(options.key, &ssl.pem_private_key, err)))
      return nullptr;
    creds = grpc::SslCredentials(ssl);
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  grpc::ChannelArguments args;
  // A member back after a failure is tried again within a second, not gRPC's two minutes.
  // (The least backoff is left as it is: gRPC takes it as the time a connection attempt
  // has, handshake included, and a slow machine needs more than a few milliseconds.)
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
  // Answers as large as the ranges etcd gives (its own limit is 2 GiB less a little).
  args.SetMaxReceiveMessageSize(-1);
  ch = grpc::CreateCustomChannel(target, creds, args);
  return ch;
}

// The stubs on member i's channel, made when first used; and the lease's renewals, a stream
// kept open on the member that took the last of them.
struct Etcd::Calls {
  struct Stubs {
    std::unique_ptr<pb::KV::Stub> kv;
    std::unique_ptr<pb::Lease::Stub> lease;
    std::unique_ptr<pb::Watch::Stub> watch;
    std::unique_ptr<pb::Maintenance::Stub> maintenance;
    std::unique_ptr<pb::Auth::Stub> auth;
  };
  // The stream is declared last so that it is destroyed first, before the context and queue it
  // works with.
  struct Renewals {
    grpc::CompletionQueue queue;
    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientAsyncReaderWriter<pb::LeaseKeepAliveRequest, pb::LeaseKeepAliveResponse>> stream;
    size_t member = 0;
  };
  std::vector<std::unique_ptr<Stubs>> by_member;
  std::unique_ptr<Renewals> renewals;

  // Nothing here is locked, and neither is the token, so one Etcd must not be used by two threads
  // at once. The stubs keep their channel alive, and a slot left null by a failure is tried again
  // at the next call.
  Stubs* at(Endpoints& endpoints, size_t i, const EtcdOptions& options, std::string* err) {
    std::unique_ptr<Stubs>& s = by_member[i % by_member.size()];
    if (s == nullptr) {
      std::shared_ptr<grpc::Channel> ch = endpoints.channel(i, options, err);
      if (ch == nullptr) return nullptr;
      s = std::make_unique<Stubs>(Stubs{pb::KV::NewStub(ch), pb::Lease::NewStub(ch), pb::Watch::NewStub(ch),
                                        pb::Maintenance::NewStub(ch), pb::Auth::NewStub(ch)});
    }
    return s.get();
  }

  // in_flight must be true exactly when an operation's tag has not come back yet: a false one
  // would mix it up with the tag of Finish, and a true one with nothing pending would wait
  // forever.
  void end_renewals(bool in_flight) {
    if (renewals == nullptr) return;
    end_stream(renewals->queue, renewals->context, *renewals->stream, true, in_flight);
    renewals.reset();
  }
};

Etcd::Etcd(const EtcdOptions& options, Endpoints& endpoints)
    : options_(options), endpoints_(endpoints), calls_(std::make_unique<Calls>()) {
  // One empty slot for each member; at() takes its index modulo this size, so there must be at
  // least one endpoint.
  calls_->by_member.resize(endpoints_.size());
}

Etcd::~Etcd() {
  // Nothing is in flight between calls: keepalive() returns either after its read has completed or
  // after ending the stream itself.
  calls_->end_renewals(false);
}

// Sends a unary request, trying again only where nothing was done: once on each member when no
// connection can be made, and once after a new login. The bound applies to each attempt, and a
// login on the way has its own. *err may hold the text of an earlier attempt even when the result
// is kOk.
template <typename Request, typename Response, typename Call>
Etcd::Result Etcd::call(Call call, const Request& request, Response* out, std::string* err, long timeout_ms,
                        bool auth_path) {
  // authenticate() itself comes through here with auth_path set; without that exception a missing
  // token would make the two call each other without end.
  if (!auth_path && !options_.user.empty() && token_.empty() && !authenticate(err)) return Result::kNotSent;
  for (int attempt = 0;; ++attempt) {
    size_t used = endpoints_.current();
    Calls::Stubs* stubs = calls_->at(endpoints_, used, options_, err);
    if (stubs == nullptr) return Result::kNotSent;
    // A ClientContext serves one call only, so each attempt makes a new one.
    grpc::ClientContext context;
    context.set_deadline(deadline(bounded(timeout_ms, options_.timeout_ms)));
    if (!auth_path && !token_.empty()) context.AddMetadata("token", token_);
    grpc::Status status = call(*stubs, &context, request, out);
    if (status.ok()) {
      endpoints_.answered(used);
      return Result::kOk;
    }
    const std::string& message = status.error_message();
    *err = endpoints_.url(used) + ": " + message;
    if (never_sent(status)) {
      endpoints_.failed(used, message);
      // With 3 members, attempts 0 and 1 go on and attempt 2 gives up with kNotSent.
      if (static_cast<size_t>(attempt + 1) < endpoints_.size()) continue;  // another member
      return Result::kNotSent;
    }
    // An expired token: authenticate again and retry, once.
    if (!auth_path && !options_.user.empty() && attempt == 0 && login_expired(status)) {
      // Whatever became of the login, the request itself was not carried out, so this is kNotSent
      // even when the login's own outcome is unknown.
      if (!authenticate(err)) return Result::kNotSent;
      endpoints_.say(logged_in_again(options_.user));
      continue;
    }
    return refused_or_unknown(status, endpoints_, used);
  }
}

bool Etcd::authenticate(std::string* err) {
  // Cleared before trying, so that a failed login leaves no old token behind and the next call
  // logs in again.
  token_.clear();
  if (options_.user.empty()) return true;
  pb::AuthenticateRequest request;
  request.set_name(options_.user);
  request.set_password(options_.password);
  pb::AuthenticateResponse answer;
  auto rpc = [](Calls::Stubs& s, grpc::ClientContext* c, const pb::AuthenticateRequest& r,
                pb::AuthenticateResponse* o) { return s.auth->Authenticate(c, r, o); };
  if (call(rpc, request, &answer, err, 0, true) != Result::kOk) {
    *err = "authentication as " + options_.user + " failed: " + *err;
    return false;
  }
  token_ = answer.token();
  return true;
}

Etcd::Result Etcd::txn(const etcd::Txn& txn, etcd::TxnResponse* out, std::string* err, long timeout_ms) {
  pb::TxnRequest request;
  to_pb(txn, &request);
  pb::TxnResponse answer;
  auto rpc = [](Calls::Stubs& s, grpc::ClientContext* c, const pb::TxnRequest& r, pb::TxnResponse* o) {
    return s.kv->Txn(c, r, o);
  };
  Result r = call(rpc, request, &answer, err, timeout_ms);
  // *out is written only on kOk. A transaction whose comparisons failed is kOk as well, with
  // succeeded false and the answers of its failure branch.
  if (r == Result::kOk) *out = of_pb(answer);
  return r;
}

Etcd::Result Etcd::range(const etcd::Range& range, etcd::RangeResponse* out, std::string* err, long timeout_ms) {
  pb::RangeRequest request;
  request.set_key(range.key);
  request.set_range_end(range.range_end);
  request.set_count_only(range.count_only);
  pb::RangeResponse answer;
  auto rpc = [](Calls::Stubs& s, grpc::ClientContext* c, const pb::RangeRequest& q, pb::RangeResponse* o) {
    return s.kv->Range(c, q, o);
  };
  Result r = call(rpc, request, &answer, err, timeout_ms);
  if (r != Result::kOk) return r;
  out->revision = answer.header().revision();
  // The count is that of the keys in the range, and is filled in with count_only too, when kvs
  // comes back empty.
  out->count = answer.count();
  out->kvs = kvs_of(answer.kvs());
  return r;
}

Etcd::Result Etcd::grant(int64_t ttl_s, int64_t* id, std::string* err) {
  pb::LeaseGrantRequest request;
  // No id is asked for, so etcd picks one. After kUnknown a lease may exist whose id nobody here
  // learned; it ends with its time to live.
  request.set_ttl(ttl_s);
  pb::LeaseGrantResponse answer;
  auto rpc = [](Calls::Stubs& s, grpc::ClientContext* c, const pb::LeaseGrantRequest& q, pb::LeaseGrantResponse* o) {
    return s.lease->LeaseGrant(c, q, o);
  };
  Result r = call(rpc, request, &answer, err, 0);
  if (r == Result::kOk) *id = answer.id();
  return r;
}

Etcd::Result Etcd::revoke(int64_t id, std::string* err) {
  pb::LeaseRevokeRequest request;
  request.set_id(id);
  pb::LeaseRevokeResponse answer;
  auto rpc = [](Calls::Stubs& s, grpc::ClientContext* c, const pb::LeaseRevokeRequest& q, pb::LeaseRevokeResponse* o) {
    return s.lease->LeaseRevoke(c, q, o);
  };
  // etcd deletes the keys attached to the lease along with it. A lease already gone is NOT_FOUND,
  // which comes back as kNotSent.
  return call(rpc, request, &answer, err, 0);
}

Etcd::Result Etcd::keepalive(int64_t id, int64_t* ttl, std::string* err, long timeout_ms) {
  // One deadline for the opening, the write and the read together, across attempts, unlike call(),
  // where each attempt has its own.
  const Clock::time_point until = deadline(bounded(timeout_ms, options_.timeout_ms));
  // The stream follows the member in use; a new one logs in anew.
  if (calls_->renewals != nullptr && calls_->renewals->member != endpoints_.current()) calls_->end_renewals(false);
  for (int attempt = 0;; ++attempt) {
    size_t used = endpoints_.current();
    bool expired = false;
    if (calls_->renewals == nullptr) {
      if (!options_.user.empty() && !authenticate(err)) return Result::kNotSent;
      Calls::Stubs* stubs = calls_->at(endpoints_, used, options_, err);
      if (stubs == nullptr) return Result::kNotSent;
      auto r = std::make_unique<Calls::Renewals>();
      r->member = used;
      if (!token_.empty()) r->context.AddMetadata("token", token_);
      r->stream = stubs->lease->PrepareAsyncLeaseKeepAlive(&r->context, &r->queue);
      r->stream->StartCall(&started);
      calls_->renewals = std::move(r);
      if (!await(calls_->renewals->queue, &started, until, nullptr, &expired)) {
        // Only an expired wait leaves the start in flight; a refused one has already given its tag
        // back.
        calls_->end_renewals(expired);
        const char* why = expired ? "no connection in time" : "the lease's stream was refused";
        *err = endpoints_.url(used) + ": " + why;
        endpoints_.failed(used, why);
        // Nothing was sent on a stream that never opened.
        if (!expired && static_cast<size_t>(attempt + 1) < endpoints_.size()) continue;
        // After an expired wait the time is used up, so no other member is tried.
        return expired ? Result::kUnknown : Result::kNotSent;
      }
    }
    Calls::Renewals& r = *calls_->renewals;
    pb::LeaseKeepAliveRequest request;
    request.set_id(id);
    pb::LeaseKeepAliveResponse answer;
    r.stream->Write(request, &wrote);
    bool ok = await(r.queue, &wrote, until, nullptr, &expired);
    if (ok) {
      r.stream->Read(&answer, &read);
      ok = await(r.queue, &read, until, nullptr, &expired);
    }
    if (!ok) {
      // answer is a local the pending read writes into, so the read is taken back here before the
      // function returns. The call also frees the stream, after which r must not be used.
      calls_->end_renewals(expired);
      const char* why = expired ? "no renewal in time" : "the lease's stream ended";
      *err = endpoints_.url(used) + ": " + why;
      endpoints_.failed(used, why);
      return Result::kUnknown;
    }
    endpoints_.answered(used);
    *ttl = answer.ttl();
    // kOk says only that the member answered: etcd reports a lease that no longer exists with a
    // time to live of 0, so the caller has to look at *ttl.
    return Result::kOk;
  }
}

void Etcd::watch(const std::string& key, const std::string& range_end, int64_t from,
                 const std::function<bool(const etcd::WatchResponse&)>& on_message, const std::atomic<bool>& stop,
                 std::string* err) {
  // A new token for every stream: one made again (its member gone) after the last token
  // expired would otherwise be cancelled at once, and on every retry.
  if (!options_.user.empty() && !authenticate(err)) return;
  size_t used = endpoints_.current();
  Calls::Stubs* stubs = calls_->at(endpoints_, used, options_, err);
  if (stubs == nullptr) return;
  grpc::CompletionQueue queue;
  grpc::ClientContext context;
  if (!token_.empty()) context.AddMetadata("token", token_);
  auto stream = stubs->watch->PrepareAsyncWatch(&context, &queue);
  // A watch may be silent for as long as nothing changes, so its waits have no deadline, and
  // expired can only mean that stop was set.
  const Clock::time_point forever = Clock::time_point::max();
  bool expired = false;
  stream->StartCall(&started);
  bool ok = await(queue, &started, forever, &stop, &expired);
  if (ok) {
    pb::WatchRequest request;
    pb::WatchCreateRequest* create = request.mutable_create_request();
    create->set_key(key);
    create->set_range_end(range_end);
    // The first revision wanted is from itself, so a caller going on after revision 41 passes 42;
    // 0 starts from the present.
    create->set_start_revision(from);
    stream->Write(request, &wrote);
    ok = await(queue, &wrote, forever, &stop, &expired);
  }
  bool ended = false;  // by on_message
  while (ok) {
    pb::WatchResponse answer;
    stream->Read(&answer, &read);
    if (!(ok = await(queue, &read, forever, &stop, &expired))) break;
    etcd::WatchResponse w;
    w.compact_revision = answer.compact_revision();
    w.canceled = answer.canceled();
    w.events.reserve(static_cast<size_t>(answer.events_size()));
    for (const pb::Event& ev : answer.events()) w.events.push_back({ev.type() == pb::Event::DELETE, kv_of(ev.kv())});
    // Called for messages without events too, such as the one that confirms the watch, so
    // on_message must accept an empty list.
    if (!on_message(w)) {
      ended = true;
      break;
    }
  }
  // Ended by the member (why, from its status), or by on_message or stop.
  bool by_member = !ok && !expired;
  // A stream the member ended is not cancelled, since that could hide its status. After on_message
  // returned false it is cancelled with nothing in flight; after stop, with the interrupted
  // operation still to take back, which is what expired says.
  grpc::Status status = end_stream(queue, context, *stream, !by_member, expired);
  if (ended) return;
  std::string why = !by_member ? "stopped" : status.ok() ? "the watch ended" : status.error_message();
  *err = endpoints_.url(used) + ": " + why;
  // A watch ended from this side is no fault of the member's and is not held against it.
  if (by_member && !stop.load()) endpoints_.failed(used, why);
}

// Asks member i itself, whichever is in use, and reports neither success nor failure to the
// endpoints. The timeout is taken as given, so it must be above 0. A *leader of 0 means that the
// member knows of none.
bool Etcd::member_state(size_t i, long timeout_ms, uint64_t* id, uint64_t* leader) {
  std::string err;
  if (!options_.user.empty() && token_.empty() && !authenticate(&err)) return false;
  Calls::Stubs* stubs = calls_->at(endpoints_, i, options_, &err);
  if (stubs == nullptr) return false;
  grpc::ClientContext context;
  context.set_deadline(deadline(timeout_ms));
  if (!token_.empty()) context.AddMetadata("token", token_);
  pb::StatusResponse answer;
  if (!stubs->maintenance->Status(&context, pb::StatusRequest(), &answer).ok()) return false;
  *id = answer.header().member_id();
  *leader = answer.leader();
  return true;
}

struct AsyncTxns::Stubs {
  std::unique_ptr<pb::KV::Stub> kv;
};

// One transaction from send() to its callback. gRPC reads and writes these fields while the call
// runs, so the object must stay at its address until its tag comes back; an empty why means that
// it was sent.
struct AsyncTxns::Sent {
  Answered answered;
  size_t member = 0;
  std::string why;  // why it is not sent
  grpc::ClientContext context;
  pb::TxnRequest request;
  std::unique_ptr<grpc::ClientAsyncResponseReader<pb::TxnResponse>> reader;
  pb::TxnResponse response;
  grpc::Status status;
};

AsyncTxns::AsyncTxns(const EtcdOptions& options, Endpoints& endpoints)
    : options_(options),
      endpoints_(endpoints),
      queue_(std::make_unique<grpc::CompletionQueue>()),
      stubs_(endpoints.size()) {
  taker_ = std::thread([this] {
    void* tag = nullptr;
    bool ok = false;
    // Goes on until the queue is shut down and drained. ok is not looked at, because the Finish of
    // a unary call always completes and its status tells the outcome.
    while (queue_->Next(&tag, &ok)) {
      auto* s = static_cast<Sent*>(tag);
      {
        std::lock_guard<std::mutex> lk(mu_);
        // Taken off the list before it is freed, so that shutdown() never cancels a call that is
        // gone. It is sure to be found: send() adds it under the same lock under which it starts
        // the call.
        under_way_.erase(std::find(under_way_.begin(), under_way_.end(), s));
      }
      // The callback runs on this one thread, so a slow one holds up the answers of the other
      // calls, and one that called shutdown() would have the thread join itself.
      answer(std::unique_ptr<Sent>(s));
    }
  });
}

AsyncTxns::~AsyncTxns() {
  shutdown();
}

void AsyncTxns::send(const etcd::Txn& txn, long timeout_ms, Answered answered) {
  auto s = std::make_unique<Sent>();
  s->answered = std::move(answered);
  to_pb(txn, &s->request);
  {
    // Held while the call starts: the queue is not shut down under it.
    std::lock_guard<std::mutex> lk(mu_);
    s->member = endpoints_.current();
    std::unique_ptr<Stubs>& stubs = stubs_[s->member % stubs_.size()];
    // A channel that cannot be made leaves its reason in why, and the call is then answered as not
    // sent.
    if (stubs == nullptr && !shut_) {
      if (std::shared_ptr<grpc::Channel> ch = endpoints_.channel(s->member, options_, &s->why); ch != nullptr)
        stubs = std::make_unique<Stubs>(Stubs{pb::KV::NewStub(ch)});
    }
    if (shut_)
      s->why = "the service is stopping";
    else if (stubs != nullptr && !options_.user.empty() && token_.empty())
      s->why = "not logged in yet";
    if (s->why.empty()) {
      if (!token_.empty()) s->context.AddMetadata("token", token_);
      s->context.set_deadline(deadline(bounded(timeout_ms, options_.timeout_ms)));
      s->reader = stubs->kv->AsyncTxn(&s->context, s->request, queue_.get());
      s->reader->Finish(&s->response, &s->status, s.get());
      // From here the object belongs to the queue, as its tag, until the taker thread makes a
      // unique_ptr of it again.
      under_way_.push_back(s.release());
      return;
    }
  }
  // Answered on the sender's own thread, before send() returns, and with the lock let go, so that
  // the callback may call send() again without a deadlock.
  answer(std::move(s));
}

void AsyncTxns::answer(std::unique_ptr<Sent> s) {
  Answer a;
  if (!s->why.empty()) {
    a.again = true;
    // With a user set, a login is asked for whatever kept the call from being sent, a missing
    // token being only one of the reasons.
    a.login = !options_.user.empty();
    a.err = s->why;
  } else if (s->status.ok()) {
    endpoints_.answered(s->member);
    a.result = etcd::Client::Result::kOk;
    a.out = of_pb(s->response);
  } else {
    const std::string& message = s->status.error_message();
    a.err = endpoints_.url(s->member) + ": " + message;
    if (never_sent(s->status)) {
      endpoints_.failed(s->member, message);
      a.again = true;
    } else if (!options_.user.empty() && login_expired(s->status)) {
      // The token is not dropped here; calls go on using it until login() replaces it.
      a.again = a.login = true;
    } else {
      a.result = refused_or_unknown(s->status, endpoints_, s->member);
    }
  }
  s->answered(a);
}

// The order matters: shut_ is set under the lock, so no call can start on a queue already shut
// down, which gRPC forbids. The cancelled calls still come back through the taker and get their
// callbacks, as kUnknown if they were cut off, and the join waits for them. A second call returns
// at once.
void AsyncTxns::shutdown() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (shut_) return;
    shut_ = true;
    for (Sent* s : under_way_) s->context.TryCancel();
  }
  queue_->Shutdown();
  if (taker_.joinable()) taker_.join();
}

bool AsyncTxns::login(std::string* err) {
  if (options_.user.empty()) return true;
  // The login runs on a client of its own and without the lock, so sends go on meanwhile with the
  // token they have.
  Etcd etcd(options_, endpoints_);
  std::string token = etcd.login(err);
  std::lock_guard<std::mutex> lk(mu_);
  bool again = !token_.empty();
  // Stored even when empty: after a failed login, sends are answered "not logged in yet" until one
  // succeeds. Only a token that replaces another is announced, so the first login is silent.
  token_ = token;
  if (!token.empty() && again) endpoints_.say(logged_in_again(options_.user));
  return !token.empty();
}

}  // namespace veq
