#!/bin/bash
# scripts/etcd-local: a start over members still running or on a busy port is refused, and
# stop returns once its members have exited, so that a start right after it succeeds.
set -u
script=$(dirname "$0")/../scripts/etcd-local
command -v etcd >/dev/null && command -v etcdctl >/dev/null ||
  { echo "skipped: etcd is not installed (Debian: etcd-server, etcd-client)"; exit 77; }
tmp=$(mktemp -d)
trap '"$script" stop "$tmp/a" >/dev/null 2>&1; "$script" stop "$tmp/b" >/dev/null 2>&1; rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

urls=""
for _ in 1 2 3 4 5; do
  port=$((20000 + (RANDOM % 10000) * 4))
  urls=$("$script" start "$tmp/a" "$port" 2>"$tmp/err") && break
  urls=""
done
[ -n "$urls" ] || fail "no start: $(cat "$tmp/err")"
[ "$urls" = "http://127.0.0.1:$port,http://127.0.0.1:$((port + 2)),http://127.0.0.1:$((port + 4))" ] ||
  fail "start printed '$urls'"

"$script" start "$tmp/a" "$port" >"$tmp/out" 2>"$tmp/err" && fail "a second start over running members"
grep -q "still run" "$tmp/err" || fail "the second start said: $(cat "$tmp/err")"
"$script" start "$tmp/b" "$port" >"$tmp/out" 2>"$tmp/err" && fail "a start on busy ports"
grep -q "port $port is in use" "$tmp/err" || fail "the busy start said: $(cat "$tmp/err")"
[ -s "$tmp/out" ] && fail "a refused start printed: $(cat "$tmp/out")"

pids=$(cat "$tmp/a/pids")
"$script" stop "$tmp/a" || fail "stop"
for pid in $pids; do
  kill -0 "$pid" 2>/dev/null && fail "member $pid still runs after stop"
done
again=$("$script" start "$tmp/a" "$port" 2>"$tmp/err") || fail "no start after stop: $(cat "$tmp/err")"
[ "$again" = "$urls" ] || fail "the start after stop printed '$again'"
"$script" stop "$tmp/a" || fail "the last stop"
echo ok
