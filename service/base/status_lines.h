// The lines of a status's body (doc/protocol.md), written here alone: the service's own part
// (by the loop), each engine's listing, the waiters (by the loop). veqd --status reads them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace veq::status_line {

void pid(std::string& out, long pid);
void socket(std::string& out, std::string_view path);
void data(std::string& out, std::string_view path);
// When the service started (Unix milliseconds), and how many requests of a kind ("signal",
// "wait", ..., "unread" for those refused before one was read) it answered with code since.
void started(std::string& out, long long ms);
void answered(std::string& out, std::string_view kind, int code, uint64_t count);
// How many posts holds gave up since the start (their jobs failed too often).
void given_up(std::string& out, uint64_t count);
// The access rules in force: their file and how many rules it holds; then, for each kind of
// request they refused since the start, how many.
void access(std::string& out, std::string_view path, size_t rules);
void access_refused(std::string& out, std::string_view kind, uint64_t count);
// A cluster host's part: members (comma-separated) and prefix, its lease and the lease's
// length, the revision the listing reaches, whether the cluster answered for it.
void cluster(std::string& out, std::string_view members, std::string_view prefix, int64_t lease, int lease_ttl_s,
             int64_t rev, bool reachable);
// One of a cluster host's members: whether it answered, and whether it is the leader.
void member(std::string& out, std::string_view url, bool answers, bool leader);
// Who made a change: the sequence (or revision) that numbers it, the client's pid and uid
// (0: not known), and in a cluster the host whose service made it ("" elsewhere).
struct Made {
  int64_t seq = 0, pid = 0, uid = 0;
  std::string_view host;
};
// posted: pending for a task that has not reset it; posts: how many; last_ms: the time of
// the last (Unix milliseconds), made as by.
void event(std::string& out, std::string_view name, bool posted, int64_t posts, long long last_ms, const Made& by);
void task(std::string& out, std::string_view name);
// An event pending for the task of the task line before it.
void pending(std::string& out, std::string_view event);
// The last consume of event by a wait of the task of the task line before it: when, and by
// whom (after the task's pending lines).
void consumed(std::string& out, std::string_view event, long long at_ms, const Made& by);
// After a task's pending line: the deliveries of its post by holds, when some jobs took it.
void delivered(std::string& out, std::string_view event, int64_t count);
// After a task's pending line: until when (Unix ms) the post is kept from it, a failed
// run's retry delay.
void retry(std::string& out, std::string_view event, long long until_ms);
// kind: "consume", "peek" or "hold".
void waiter(std::string& out, std::string_view task, std::string_view event, const char* kind, long long since_ms);
// A pair held while a job runs: the deliveries of its post so far, and since when.
void held(std::string& out, std::string_view task, std::string_view event, int64_t deliveries, long long since_ms);
// One another host holds, and who: the hold's revision, the client, the host.
void held(std::string& out, std::string_view task, std::string_view event, int64_t deliveries, long long since_ms,
          const Made& by);
// Another event of the waiter listed just before, a wait on several: "all" when it waits for
// every one, "any" when for one.
void also(std::string& out, std::string_view event, bool all);
// The answer to a reopen: the file now written, or why the old one stays in use.
void path(std::string& out, std::string_view path);
void error(std::string& out, std::string_view text);
void end(std::string& out);

}  // namespace veq::status_line
