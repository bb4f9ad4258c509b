#!/bin/sh
# veqd under valgrind through one scenario: every operation, a bad frame, status, halt.
# Fails on any memory error or leak valgrind finds.
set -eu
bin=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
export VEQ_SOCKET="$dir/run/veq.sock" VEQ_TIMEOUT_MS=20000

valgrind --quiet --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect \
  --errors-for-leak-kinds=definite,indirect --log-file="$dir/valgrind.log" \
  "$bin/veqd" --data "$dir/data" 2>"$dir/veqd.err" &
vg=$!
for _ in $(seq 200); do [ -S "$VEQ_SOCKET" ] && break; sleep 0.05; done

expect() {
  want=$1; shift
  got=$("$@" || true)
  if [ "$got" != "$want" ]; then echo "$*: got '$got', want '$want'"; exit 1; fi
}
expect "VEQSignalEvent RC: 0" "$bin/VEQPOST" E1
expect "VEQAddToLog RC: 0" "$bin/VEQNOTE" "under valgrind"
expect "VEQReset RC: 0" "$bin/VEQCLEAR" B T1 E1
expect "VEQReset RC: 0" "$bin/VEQCLEAR" T T1
expect "VEQReset RC: 0" "$bin/VEQCLEAR" E E1
printf 'garbage that is not a frame' | timeout 10 python3 -c '
import socket, sys, os
s = socket.socket(socket.AF_UNIX); s.connect(os.environ["VEQ_SOCKET"])
s.sendall(sys.stdin.buffer.read() * 7); s.shutdown(socket.SHUT_WR); s.recv(12)' || true
"$bin/veqd" --status --data "$dir/data" >/dev/null
kill -HUP "$(cat "$VEQ_SOCKET.lock")"
expect "VEQHalt RC: 0" "$bin/VEQHALT"

status=0
wait $vg || status=$?
if [ "$status" -ne 0 ] || [ -s "$dir/valgrind.log" ]; then
  echo "veqd exited $status under valgrind"
  cat "$dir/valgrind.log" "$dir/veqd.err"
  exit 1
fi
grep -q ' halt ' "$dir/data/veq.log"
echo "veqd clean under valgrind"
