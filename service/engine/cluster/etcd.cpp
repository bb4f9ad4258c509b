/*
 * Sends JSON requests to etcd's HTTP gateway over libcurl and sorts their outcomes by whether etcd
 * can have acted on them. A call keeps one connection handle between requests, logs in when it has
 * no token, tries another member when nothing was sent, and tells the shared endpoints how the
 * member did. Status probes and watch streams use handles of their own. The token, the header
 * list, the handle and the member in use belong to the object and are changed without a lock, so
 * one object serves one thread at a time. The base64 and number helpers fit the gateway's JSON
 * form.
 */
#include "engine/cluster/etcd.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace veq {

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// libcurl takes a returned count other than the one it offered as an error, so the full size is
// returned.
size_t collect(char* data, size_t size, size_t n, void* ctx) {
  static_cast<std::string*>(ctx)->append(data, size * n);
  return size * n;
}

// gRPC's codes for a request that etcd refused before proposing it: nothing was done.
bool refused_before_proposal(int code, const std::string& message) {
  // A wrong true here is worse than a wrong false: the caller may send the request again, and a
  // write already made would be made twice. A false only costs the work of finding out.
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

// What the two stream callbacks share during one transfer: pending holds the start of a line whose
// end has not come yet, and ended tells a stop asked for by fn from a failed transfer.
struct StreamCtx {
  Etcd::LineFn fn;
  void* ctx;
  std::string pending;
  bool ended = false;
  const std::atomic<bool>* stop;
};

// Chunks end anywhere, so only full lines are passed on. A chunk of {a}, a newline and {b hands
// over {a} and keeps {b until the rest arrives.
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

// A nonzero return makes libcurl abort the transfer. It calls this also while no data flows, which
// lets a silent watch notice the stop.
int stream_progress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<StreamCtx*>(p)->stop->load() ? 1 : 0;
}

}  // namespace

std::string base64(std::string_view in) {
  std::string out;
  // Four characters for each three bytes begun: 2 bytes give (2 + 2) / 3 * 4 = 4.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = uint32_t{uint8_t(in[i])} << 16 | uint32_t{uint8_t(in[i + 1])} << 8 | uint8_t(in[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left, padded to four characters. For "ab" (97, 98) the six-bit values are
  // 24, 22 and 8, so the result is "YWI=".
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

// Reverses base64, stopping at the first padding character; the length is not checked. On false,
// out may hold what was decoded before the bad character.
bool unbase64(std::string_view in, std::string* out) {
  out->clear();
  uint32_t v = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    const char* p = strchr(kAlphabet, c);
    // strchr also finds the terminator of the alphabet, so a zero byte needs its own test.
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
  // Digits followed by anything else, or a number too large for T, also give 0, so a caller can't
  // tell these from a true zero.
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
  // To be done before threads use libcurl: otherwise the first curl_easy_init does this set-up
  // itself, which not every libcurl build makes thread-safe.
  CURLcode c = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (c == CURLE_OK) return true;
  *err = std::string("curl_global_init: ") + curl_easy_strerror(c);
  return false;
}

Etcd::Etcd(const EtcdOptions& options, Endpoints& endpoints) : options_(options), endpoints_(endpoints) {
  headers_ = curl_slist_append(nullptr, "Content-Type: application/json");
}

Etcd::~Etcd() {
  // The handle goes first, because it still points to the header list freed next.
  drop_handle();
  curl_slist_free_all(static_cast<curl_slist*>(headers_));
}

// Keeping the handle keeps its connection for the next request. fresh_ marks one that has carried
// no transfer yet, on which call bases its proof that nothing was sent.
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

// Options common to requests, probes and streams; callbacks and total timeouts are the caller's.
// libcurl copies neither the body nor the header list, so both must stay unchanged until the
// transfer ends.
void Etcd::setup(void* h, const std::string& url, const std::string& body) {
  CURL* c = static_cast<CURL*>(h);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // Without this, libcurl may use signals for its timeouts, which does not go with several
  // threads.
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
  // A kept handle still points to the list freed here. That holds only because call runs setup,
  // with the new list, before each transfer.
  curl_slist_free_all(static_cast<curl_slist*>(headers_));
  headers_ = curl_slist_append(nullptr, "Content-Type: application/json");
  if (options_.user.empty()) return true;
  nlohmann::json out;
  std::string body = nlohmann::json{{"name", options_.user}, {"password", options_.password}}.dump();
  // This goes through call again, which skips the login for this one path; otherwise the two would
  // call each other without end.
  if (call("/v3/auth/authenticate", body, &out, err) != Result::kOk) {
    *err = "authentication as " + options_.user + " failed: " + *err;
    return false;
  }
  token_ = out.value("token", "");
  headers_ = curl_slist_append(static_cast<curl_slist*>(headers_), ("Authorization: " + token_).c_str());
  return true;
}

// kNotSent promises that etcd did not carry out the request, so it may be repeated; kUnknown means
// it may have been, and the caller has to find out. out is written only on kOk.
Etcd::Result Etcd::call(const char* path, const std::string& body, nlohmann::json* out, std::string* err,
                        long timeout_ms) {
  bool auth_path = strcmp(path, "/v3/auth/authenticate") == 0;
  if (!auth_path && !options_.user.empty() && token_.empty() && !authenticate(err)) return Result::kNotSent;
  for (int attempt = 0;; ++attempt) {
    used_ = endpoints_.current();
    CURL* c = static_cast<CURL*>(handle());
    std::string answer;
    setup(c, endpoints_.url(used_) + path, body);
    // A timeout of zero or less means the configured one, and a longer one is cut to it: with 3000
    // configured, 8000 and 0 both give 3000. The bound is for each attempt, not for the whole
    // call.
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
      // The next attempt then starts on a fresh handle, so its failure to connect can again be
      // proved to have sent nothing.
      drop_handle();
      endpoints_.failed(used_, curl_easy_strerror(rc));
      // A connection that could not be made carried nothing, unless libcurl was resending a
      // request after finding a reused connection dead: that first try may have arrived.
      bool not_sent = was_fresh && (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST ||
                                    rc == CURLE_SSL_CONNECT_ERROR);
      // With three members, attempts 0 and 1 go on to another try and attempt 2 returns.
      if (not_sent && static_cast<size_t>(attempt + 1) < endpoints_.size()) continue;  // another member
      return not_sent ? Result::kNotSent : Result::kUnknown;
    }
    nlohmann::json j = nlohmann::json::parse(answer, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      *err = endpoints_.url(used_) + ": an answer that is not JSON";
      // Something received the request and answered, so it may have been carried out.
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
        // Of the refusals, only this one speaks of the member's state; the others concern the
        // request, so the member is not marked as failed.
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

// Asks member i itself, whichever one the requests use now. id and leader are set only on true; an
// answer without a header, such as an error, gives false.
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
  // Replaces the one second from setup, so that the probe's own limit also rules the connecting.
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

// Blocks until on_line returns false, stop is set or the connection ends. No total timeout is set,
// as a watch may stay open for as long as it likes. err stays untouched when on_line ended it.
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
  // libcurl calls the progress function only with this off, and without it stop would go unseen.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  CURLcode rc = curl_easy_perform(c);
  curl_easy_cleanup(c);
  // Ending by on_line makes libcurl report a write error, so this is tested before rc is taken for
  // a failure.
  if (s.ended) return;
  *err = endpoints_.url(used_) + ": " + (rc == CURLE_OK ? "the watch ended" : curl_easy_strerror(rc));
  // A transfer aborted by stop says nothing against the member.
  if (!stop.load()) endpoints_.failed(used_, rc == CURLE_OK ? "the watch ended" : curl_easy_strerror(rc));
}

}  // namespace veq
