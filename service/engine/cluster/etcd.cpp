#include "engine/cluster/etcd.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace veq {

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

size_t collect(char* data, size_t size, size_t n, void* ctx) {
  static_cast<std::string*>(ctx)->append(data, size * n);
  return size * n;
}

// gRPC's codes for a request that etcd refused before proposing it: nothing was done.
bool refused_before_proposal(int code, const std::string& message) {
  switch (code) {
    case 3:   // InvalidArgument (such as a duplicate key in a transaction)
    case 5:   // NotFound (a lease that expired)
    case 6:   // AlreadyExists
    case 7:   // PermissionDenied
    case 8:   // ResourceExhausted (too many requests)
    case 9:   // FailedPrecondition
    case 11:  // OutOfRange (a compacted revision)
    case 16:  // Unauthenticated
      return true;
    case 14:  // Unavailable: only "no leader" is certainly not proposed
      return message.find("no leader") != std::string::npos;
    default:  // timeouts, a leader change: the proposal may have been committed
      return false;
  }
}

struct StreamCtx {
  Etcd::LineFn fn;
  void* ctx;
  std::string pending;
  bool ended = false;
  const std::atomic<bool>* stop;
};

size_t stream_write(char* data, size_t size, size_t n, void* p) {
  auto* s = static_cast<StreamCtx*>(p);
  s->pending.append(data, size * n);
  size_t start = 0;
  for (size_t nl; (nl = s->pending.find('\n', start)) != std::string::npos; start = nl + 1) {
    if (!s->fn(s->ctx, s->pending.substr(start, nl - start))) {
      s->ended = true;
      return 0;  // ends the transfer
    }
  }
  s->pending.erase(0, start);
  return size * n;
}

int stream_progress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<StreamCtx*>(p)->stop->load() ? 1 : 0;
}

}  // namespace

std::string base64(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = uint32_t{uint8_t(in[i])} << 16 | uint32_t{uint8_t(in[i + 1])} << 8 | uint8_t(in[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < in.size()) {
    uint32_t v = uint32_t{uint8_t(in[i])} << 16;
    if (i + 1 < in.size()) v |= uint32_t{uint8_t(in[i + 1])} << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool unbase64(std::string_view in, std::string* out) {
  out->clear();
  uint32_t v = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    const char* p = strchr(kAlphabet, c);
    if (p == nullptr || c == '\0') return false;
    v = (v << 6) | static_cast<uint32_t>(p - kAlphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *out += static_cast<char>((v >> bits) & 0xff);
    }
  }
  return true;
}

namespace {

// A number as the gateway writes it: a JSON string of digits (or absent: 0).
template <typename T>
T json_number(const nlohmann::json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end()) return 0;
  if (it->is_number_integer()) return it->get<T>();
  if (!it->is_string()) return 0;
  const std::string& s = it->get_ref<const std::string&>();
  T v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

// A member's id: 64 bits, beyond what a signed number holds.
uint64_t json_uint(const nlohmann::json& j, const char* name) {
  return json_number<uint64_t>(j, name);
}

}  // namespace

int64_t json_int(const nlohmann::json& j, const char* name) {
  return json_number<int64_t>(j, name);
}

bool etcd_global_init(std::string* err) {
  CURLcode c = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (c == CURLE_OK) return true;
  *err = std::string("curl_global_init: ") + curl_easy_strerror(c);
  return false;
}

namespace {

using etcd::Compare;
using etcd::KeyValue;
using etcd::Op;
using etcd::OpResponse;

nlohmann::json compare_json(const Compare& c) {
  static const char* const kTargets[] = {"MOD", "CREATE", "VERSION"};
  static const char* const kFields[] = {"mod_revision", "create_revision", "version"};
  static const char* const kResults[] = {"EQUAL", "LESS", "GREATER"};
  auto t = static_cast<size_t>(c.target);
  nlohmann::json j = {{"key", base64(c.key)},
                      {"target", kTargets[t]},
                      {"result", kResults[static_cast<size_t>(c.result)]},
                      {kFields[t], std::to_string(c.value)}};
  if (!c.range_end.empty()) j["range_end"] = base64(c.range_end);
  return j;
}

nlohmann::json op_json(const Op& op) {
  switch (op.kind) {
    case Op::Kind::kPut: {
      nlohmann::json p = {{"key", base64(op.key)}, {"value", base64(op.value)}};
      if (op.lease != 0) p["lease"] = std::to_string(op.lease);
      if (op.prev_kv) p["prev_kv"] = true;
      return {{"request_put", std::move(p)}};
    }
    case Op::Kind::kDelete: {
      nlohmann::json d = {{"key", base64(op.key)}};
      if (!op.range_end.empty()) d["range_end"] = base64(op.range_end);
      return {{"request_delete_range", std::move(d)}};
    }
    case Op::Kind::kRange: {
      nlohmann::json r = {{"key", base64(op.key)}};
      if (!op.range_end.empty()) r["range_end"] = base64(op.range_end);
      return {{"request_range", std::move(r)}};
    }
    case Op::Kind::kTxn: break;
  }
  return {{"request_txn", txn_json(*op.txn)}};
}

KeyValue kv_of(const nlohmann::json& j) {
  KeyValue kv;
  if (!unbase64(j.value("key", ""), &kv.key)) kv.key.clear();
  if (!unbase64(j.value("value", ""), &kv.value)) kv.value.clear();
  kv.create = json_int(j, "create_revision");
  kv.mod = json_int(j, "mod_revision");
  kv.version = json_int(j, "version");
  kv.lease = json_int(j, "lease");
  return kv;
}

std::vector<KeyValue> kvs_of(const nlohmann::json& j) {
  std::vector<KeyValue> out;
  for (const nlohmann::json& kv : j.value("kvs", nlohmann::json::array())) out.push_back(kv_of(kv));
  return out;
}

int64_t revision_of(const nlohmann::json& j) {
  auto it = j.find("header");
  return it == j.end() ? 0 : json_int(*it, "revision");
}

OpResponse op_response(const nlohmann::json& j) {
  OpResponse r;
  if (auto it = j.find("response_put"); it != j.end()) {
    r.kind = Op::Kind::kPut;
    if (it->contains("prev_kv")) r.prev_kv = kv_of((*it)["prev_kv"]);
  } else if (auto d = j.find("response_delete_range"); d != j.end()) {
    r.kind = Op::Kind::kDelete;
    r.deleted = json_int(*d, "deleted");
  } else if (auto g = j.find("response_range"); g != j.end()) {
    r.kind = Op::Kind::kRange;
    r.kvs = kvs_of(*g);
  } else if (auto t = j.find("response_txn"); t != j.end()) {
    r.kind = Op::Kind::kTxn;
    r.txn = std::make_shared<const etcd::TxnResponse>(txn_response(*t));
  }
  return r;
}

}  // namespace

nlohmann::json txn_json(const etcd::Txn& txn) {
  nlohmann::json j = nlohmann::json::object();
  auto list = [](const std::vector<Op>& ops) {
    nlohmann::json a = nlohmann::json::array();
    for (const Op& op : ops) a.push_back(op_json(op));
    return a;
  };
  if (!txn.compare.empty()) {
    nlohmann::json c = nlohmann::json::array();
    for (const Compare& x : txn.compare) c.push_back(compare_json(x));
    j["compare"] = std::move(c);
  }
  if (!txn.success.empty()) j["success"] = list(txn.success);
  if (!txn.failure.empty()) j["failure"] = list(txn.failure);
  return j;
}

etcd::TxnResponse txn_response(const nlohmann::json& answer) {
  etcd::TxnResponse r;
  r.revision = revision_of(answer);
  auto it = answer.find("succeeded");
  r.succeeded = it != answer.end() && it->is_boolean() && it->get<bool>();
  for (const nlohmann::json& op : answer.value("responses", nlohmann::json::array()))
    r.responses.push_back(op_response(op));
  return r;
}

Etcd::Etcd(const EtcdOptions& options, Endpoints& endpoints) : options_(options), endpoints_(endpoints) {
  headers_ = curl_slist_append(nullptr, "Content-Type: application/json");
}

Etcd::~Etcd() {
  drop_handle();
  curl_slist_free_all(static_cast<curl_slist*>(headers_));
}

void* Etcd::handle() {
  if (curl_ == nullptr) {
    curl_ = curl_easy_init();
    fresh_ = true;
  }
  return curl_;
}

void Etcd::drop_handle() {
  if (curl_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(curl_));
  curl_ = nullptr;
}

void Etcd::setup(void* h, const std::string& url, const std::string& body) {
  CURL* c = static_cast<CURL*>(h);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 1000L);
  curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  if (!options_.ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca.c_str());
  if (!options_.cert.empty()) curl_easy_setopt(c, CURLOPT_SSLCERT, options_.cert.c_str());
  if (!options_.key.empty()) curl_easy_setopt(c, CURLOPT_SSLKEY, options_.key.c_str());
  curl_slist* headers = static_cast<curl_slist*>(headers_);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
}

bool Etcd::authenticate(std::string* err) {
  token_.clear();
  curl_slist_free_all(static_cast<curl_slist*>(headers_));
  headers_ = curl_slist_append(nullptr, "Content-Type: application/json");
  if (options_.user.empty()) return true;
  nlohmann::json out;
  std::string body = nlohmann::json{{"name", options_.user}, {"password", options_.password}}.dump();
  if (call("/v3/auth/authenticate", body, &out, err) != Result::kOk) {
    *err = "authentication as " + options_.user + " failed: " + *err;
    return false;
  }
  token_ = out.value("token", "");
  headers_ = curl_slist_append(static_cast<curl_slist*>(headers_), ("Authorization: " + token_).c_str());
  return true;
}

Etcd::Result Etcd::call(const char* path, const std::string& body, nlohmann::json* out, std::string* err,
                        long timeout_ms) {
  bool auth_path = strcmp(path, "/v3/auth/authenticate") == 0;
  if (!auth_path && !options_.user.empty() && token_.empty() && !authenticate(err)) return Result::kNotSent;
  for (int attempt = 0;; ++attempt) {
    used_ = endpoints_.current();
    CURL* c = static_cast<CURL*>(handle());
    std::string answer;
    setup(c, endpoints_.url(used_) + path, body);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                     timeout_ms > 0 ? std::min(timeout_ms, options_.timeout_ms) : options_.timeout_ms);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, nullptr);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 1L);
    CURLcode rc = curl_easy_perform(c);
    bool was_fresh = fresh_;
    fresh_ = false;
    if (rc != CURLE_OK) {
      *err = endpoints_.url(used_) + ": " + curl_easy_strerror(rc);
      drop_handle();
      endpoints_.failed(used_, curl_easy_strerror(rc));
      // A connection that could not be made carried nothing, unless libcurl was resending a
      // request after finding a reused connection dead: that first try may have arrived.
      bool not_sent = was_fresh && (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST ||
                                    rc == CURLE_SSL_CONNECT_ERROR);
      if (not_sent && static_cast<size_t>(attempt + 1) < endpoints_.size()) continue;  // another member
      return not_sent ? Result::kNotSent : Result::kUnknown;
    }
    nlohmann::json j = nlohmann::json::parse(answer, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      *err = endpoints_.url(used_) + ": an answer that is not JSON";
      return Result::kUnknown;
    }
    if (j.contains("error") || (j.contains("code") && !j.contains("header"))) {
      int code = static_cast<int>(json_int(j, "code"));
      std::string message = j.value("message", j.value("error", std::string("error")));
      *err = endpoints_.url(used_) + ": " + message;
      // An expired token: authenticate again and retry, once.
      if (!auth_path && !options_.user.empty() && attempt == 0 && message.find("auth token") != std::string::npos) {
        if (!authenticate(err)) return Result::kNotSent;
        endpoints_.say("logged in again as " + options_.user + ": the token had expired");
        continue;
      }
      if (refused_before_proposal(code, message)) {
        if (message.find("no leader") != std::string::npos) endpoints_.failed(used_, message);
        return Result::kNotSent;
      }
      endpoints_.failed(used_, message);
      return Result::kUnknown;
    }
    endpoints_.answered(used_);
    *out = std::move(j);
    return Result::kOk;
  }
}

Etcd::Result Etcd::txn(const etcd::Txn& txn, etcd::TxnResponse* out, std::string* err, long timeout_ms) {
  nlohmann::json answer;
  Result r = call("/v3/kv/txn", txn_json(txn).dump(), &answer, err, timeout_ms);
  if (r == Result::kOk) *out = txn_response(answer);
  return r;
}

Etcd::Result Etcd::range(const etcd::Range& range, etcd::RangeResponse* out, std::string* err, long timeout_ms) {
  nlohmann::json body = {{"key", base64(range.key)}};
  if (!range.range_end.empty()) body["range_end"] = base64(range.range_end);
  if (range.count_only) body["count_only"] = true;
  nlohmann::json answer;
  Result r = call("/v3/kv/range", body.dump(), &answer, err, timeout_ms);
  if (r != Result::kOk) return r;
  out->revision = revision_of(answer);
  out->count = json_int(answer, "count");
  out->kvs = kvs_of(answer);
  return r;
}

Etcd::Result Etcd::grant(int64_t ttl_s, int64_t* id, std::string* err) {
  nlohmann::json answer;
  Result r = call("/v3/lease/grant", nlohmann::json{{"TTL", std::to_string(ttl_s)}}.dump(), &answer, err);
  if (r == Result::kOk) *id = json_int(answer, "ID");
  return r;
}

Etcd::Result Etcd::keepalive(int64_t id, int64_t* ttl, std::string* err, long timeout_ms) {
  nlohmann::json answer;
  Result r = call("/v3/lease/keepalive", nlohmann::json{{"ID", std::to_string(id)}}.dump(), &answer, err, timeout_ms);
  if (r == Result::kOk) *ttl = json_int(answer.contains("result") ? answer["result"] : answer, "TTL");
  return r;
}

Etcd::Result Etcd::revoke(int64_t id, std::string* err) {
  nlohmann::json answer;
  return call("/v3/lease/revoke", nlohmann::json{{"ID", std::to_string(id)}}.dump(), &answer, err);
}

void Etcd::watch(const std::string& key, const std::string& range_end, int64_t from,
                 const std::function<bool(const etcd::WatchResponse&)>& on_message, const std::atomic<bool>& stop,
                 std::string* err) {
  nlohmann::json create = {{"key", base64(key)}, {"start_revision", std::to_string(from)}};
  if (!range_end.empty()) create["range_end"] = base64(range_end);
  auto on_line = [](void* p, const std::string& text) -> bool {
    const auto& fn = *static_cast<const std::function<bool(const etcd::WatchResponse&)>*>(p);
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.contains("result")) return false;
    const nlohmann::json& r = j["result"];
    etcd::WatchResponse w;
    w.compact_revision = json_int(r, "compact_revision");
    w.canceled = r.value("canceled", false);
    for (const nlohmann::json& ev : r.value("events", nlohmann::json::array()))
      w.events.push_back({ev.value("type", "PUT") == "DELETE", kv_of(ev.value("kv", nlohmann::json::object()))});
    return fn(w);
  };
  stream("/v3/watch", nlohmann::json{{"create_request", std::move(create)}}.dump(), on_line,
         const_cast<void*>(static_cast<const void*>(&on_message)), stop, err);
}

bool Etcd::member_state(size_t i, long timeout_ms, uint64_t* id, uint64_t* leader) {
  std::string err;
  if (!options_.user.empty() && token_.empty() && !authenticate(&err)) return false;
  // A handle of its own: a member that does not answer must not cost the requests' one.
  CURL* c = curl_easy_init();
  if (c == nullptr) return false;
  std::string answer;
  // The body is not copied: it must outlive the transfer.
  const std::string body = "{}";
  setup(c, endpoints_.url(i) + "/v3/maintenance/status", body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  CURLcode rc = curl_easy_perform(c);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) return false;
  nlohmann::json j = nlohmann::json::parse(answer, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("header")) return false;
  *id = json_uint(j["header"], "member_id");
  *leader = json_uint(j, "leader");
  return true;
}

void Etcd::stream(const char* path, const std::string& body, LineFn on_line, void* ctx, const std::atomic<bool>& stop,
                  std::string* err) {
  // A new token for every stream: one made again (its member gone) after the last token
  // expired would otherwise be cancelled at once, and on every retry.
  if (!options_.user.empty() && !authenticate(err)) return;
  used_ = endpoints_.current();
  // A stream of its own, never shared with requests.
  CURL* c = curl_easy_init();
  if (c == nullptr) {
    *err = "curl_easy_init failed";
    return;
  }
  StreamCtx s{on_line, ctx, {}, false, &stop};
  setup(c, endpoints_.url(used_) + path, body);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, stream_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &s);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, stream_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &s);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  CURLcode rc = curl_easy_perform(c);
  curl_easy_cleanup(c);
  if (s.ended) return;
  *err = endpoints_.url(used_) + ": " + (rc == CURLE_OK ? "the watch ended" : curl_easy_strerror(rc));
  if (!stop.load()) endpoints_.failed(used_, rc == CURLE_OK ? "the watch ended" : curl_easy_strerror(rc));
}

}  // namespace veq
