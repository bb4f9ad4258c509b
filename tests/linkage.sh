#!/bin/sh
# The tools need only libVEQ.so.1 and the C library; the library only the C library.
set -eu
bin=$1 lib=$2
fail=0
check() {
  got=$(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
  if [ "$got" != "$2" ]; then
    echo "$1 needs: $got (expected: $2)"
    fail=1
  fi
}
for t in VEQCLEAR VEQPOST VEQNOTE VEQHALT VEQWAIT; do
  check "$bin/$t" "libVEQ.so.1 libc.so.6 "
  # Bound when loaded (-z now), not at the first call.
  readelf -d "$bin/$t" | grep -q 'FLAGS_1.*NOW' || { echo "$t is not bound at load"; fail=1; }
done
check "$lib/libVEQ.so.1" "libc.so.6 "
exports=$(nm -D --defined-only "$lib/libVEQ.so.1" | awk '$2 == "T" {print $3}' | sort | tr '\n' ' ')
if [ "$exports" != "VEQAddToLog@@VEQ_1 VEQEndHold@@VEQ_1.3 VEQEndHoldWith@@VEQ_1.4 VEQHalt@@VEQ_1 VEQHoldBeat@@VEQ_1.4 VEQHoldEvents@@VEQ_1.3 VEQHoldEventsInfo@@VEQ_1.4 VEQHoldFd@@VEQ_1.4 VEQResetEvent@@VEQ_1 VEQSignalEvent@@VEQ_1 VEQWaitEvent@@VEQ_1.1 VEQWaitEventFresh@@VEQ_1.2 VEQWaitEvents@@VEQ_1.3 " ]; then
  echo "libVEQ.so.1 exports: $exports"
  fail=1
fi
exit $fail
