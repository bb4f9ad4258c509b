#!/bin/bash
# scripts/etcd-local: a start over members still running, on a busy port or on ports other than
# the members were made with is refused; a start that fails leaves nothing of its own behind;
# stop returns once its members have exited, so that a start right after it succeeds.
set -u
script=$(dirname "$0")/../scripts/etcd-local
command -v etcd >/dev/null && command -v etcdctl >/dev/null ||
  { echo "skipped: etcd is not installed (Debian: etcd-server, etcd-client)"; exit 77; }
tmp=$(mktemp -d)
trap 'for d in a b c; do "$script" stop "$tmp/$d" >/dev/null 2>&1; done; rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

urls=""
for _ in 1 2 3 4 5; do
  port=$((20000 + (RANDOM % 2000) * 6))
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
"$script" start "$tmp/a" "$((port + 6))" >"$tmp/out" 2>"$tmp/err" && fail "a start on other ports"
grep -q "made for port $port" "$tmp/err" || fail "the start on other ports said: $(cat "$tmp/err")"

# A member that cannot make its data fails the start; what the start made goes with it, so
# that the next start, on other ports, makes its cluster anew.
mkdir "$tmp/c" && : > "$tmp/c/m2"
"$script" start "$tmp/c" "$port" >"$tmp/out" 2>"$tmp/err" && fail "a start whose member cannot run"
grep -q "did not come up" "$tmp/err" || fail "the failed start said: $(cat "$tmp/err")"
[ -e "$tmp/c/m0" ] || [ -e "$tmp/c/m1" ] || [ -e "$tmp/c/port" ] && fail "the failed start left $(ls "$tmp/c")"
[ -f "$tmp/c/m2" ] || fail "the failed start removed what it did not make"
rm "$tmp/c/m2"
"$script" start "$tmp/c" "$((port + 6))" >/dev/null 2>"$tmp/err" || fail "no start after a failed one: $(cat "$tmp/err")"
"$script" stop "$tmp/c" || fail "the stop after a failed start"
echo ok
