#!/bin/sh
# A fresh install into a prefix: every file in place, the manual pages render cleanly, the
# prefix still works when moved, and a C program builds against it with pkg-config.
set -eu
build=$1
cflags=${2:-}  # the build's sanitizer flags, for the C program
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "$*"; exit 1; }

cmake --install "$build" --prefix "$tmp/first" >/dev/null
libdir=$(sed -n 's|^libdir=${prefix}/||p' $(find "$tmp/first" -name veq.pc) 2>/dev/null || true)
[ -n "$libdir" ] || fail "no veq.pc"
for f in bin/VEQCLEAR bin/VEQPOST bin/VEQNOTE bin/VEQHALT bin/VEQWAIT bin/veqd \
         "$libdir/libVEQ.so.1" "$libdir/libVEQ.so" "$libdir/pkgconfig/veq.pc" include/VEQDLL.h \
         share/man/man1/VEQCLEAR.1.gz share/man/man1/VEQPOST.1.gz share/man/man1/VEQNOTE.1.gz \
         share/man/man1/VEQHALT.1.gz share/man/man1/VEQWAIT.1.gz share/man/man3/VEQDLL.3.gz \
         share/man/man3/VEQResetEvent.3.gz share/man/man3/VEQSignalEvent.3.gz \
         share/man/man3/VEQAddToLog.3.gz share/man/man3/VEQHalt.3.gz share/man/man3/VEQWaitEvent.3.gz \
         share/man/man3/VEQWaitEventFresh.3.gz share/man/man3/VEQWaitEvents.3.gz \
         share/man/man3/VEQHoldEvents.3.gz share/man/man3/VEQEndHold.3.gz \
         share/man/man8/veqd.8.gz share/doc/veq/copyright etc/logrotate.d/veq etc/veq/access \
         lib/systemd/user/veqd.service lib/systemd/system/veqd.service lib/sysusers.d/veq.conf \
         share/doc/veq/examples/veq-metrics.service share/doc/veq/examples/veq-metrics.timer \
         share/bash-completion/completions/veqd share/bash-completion/completions/VEQPOST; do
  [ -e "$tmp/first/$f" ] || fail "missing after install: $f"
done
grep -qx "ExecStart=$tmp/first/bin/veqd" "$tmp/first/lib/systemd/user/veqd.service" ||
  fail "user unit does not start this prefix's veqd"
grep -q "^Type=notify" "$tmp/first/lib/systemd/system/veqd.service" || fail "system unit not Type=notify"
grep -q "^ExecStart=$tmp/first/bin/veqd .* --access $tmp/first/etc/veq/access$" \
  "$tmp/first/lib/systemd/system/veqd.service" || fail "system unit does not read this prefix's access rules"
[ "$(stat -c %a "$tmp/first/etc/veq/access")" = 644 ] || fail "the access rules are not mode 0644"
if command -v systemd-analyze >/dev/null; then
  for unit in "$tmp"/first/lib/systemd/*/veqd.service; do
    problems=$(systemd-analyze verify --man=no "$unit" 2>&1) || fail "$unit: $problems"
    [ -z "$problems" ] || fail "$unit: $problems"
  done
  # The example pair: checked together, as the timer names the service.
  problems=$(cd "$tmp/first/share/doc/veq/examples" &&
             systemd-analyze verify --man=no ./veq-metrics.service ./veq-metrics.timer 2>&1) ||
    fail "the metrics units: $problems"
  [ -z "$problems" ] || fail "the metrics units: $problems"
fi
grep -q "^ExecStart=/bin/sh -c '$tmp/first/bin/veqd --metrics " "$tmp/first/share/doc/veq/examples/veq-metrics.service" ||
  fail "the metrics unit does not run this prefix's veqd"

grep -qx "ExecReload=$tmp/first/bin/veqd --reopen --socket /run/veq/veq.sock" \
  "$tmp/first/lib/systemd/system/veqd.service" || fail "system unit cannot reload"
for page in "$tmp"/first/share/man/man*/*; do
  # A page under a function's name is a link to the library's page.
  if [ -L "$page" ]; then
    [ "$(readlink "$page")" = "VEQDLL.3.gz" ] || fail "$page links to $(readlink "$page")"
    continue
  fi
  warnings=$(zcat "$page" | groff -man -ww -Tutf8 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$page: $warnings"
done
if command -v man >/dev/null; then
  for name in VEQCLEAR VEQWAIT VEQSignalEvent VEQWaitEvent; do
    MANPATH="$tmp/first/share/man" man -w "$name" >/dev/null 2>&1 || fail "man does not find $name"
  done
fi

# Bash completion: veqd's options, and names with spaces quoted for the shell, from a
# stand-in for veqd --status.
if command -v bash >/dev/null; then
  got=$(bash -c '
    veqd() { printf "events:\n  \"two words\" posted\n  \"plain\" posted\ntasks: none\n"; }
    . "$1"
    COMP_WORDS=(VEQPOST t); COMP_CWORD=1; _veq_tool; printf "%s|" "${COMPREPLY[@]}"
    COMP_WORDS=(veqd --lo); COMP_CWORD=1; _veqd; printf "%s|" "${COMPREPLY[@]}"' _ \
    "$tmp/first/share/bash-completion/completions/veqd")
  [ "$got" = 'two\ words|--loops|' ] || fail "bash completion: $got"
fi

# Moved elsewhere, the tools still find their library.
mv "$tmp/first" "$tmp/moved"
out=$(VEQ_SOCKET="$tmp/nothing.sock" "$tmp/moved/bin/VEQPOST" E) && status=0 || status=$?
[ "$out" = "VEQSignalEvent RC: -53" ] && [ "$status" = 203 ] || fail "moved VEQPOST: '$out' $status"

cat > "$tmp/prog.c" <<'C'
#include <stdio.h>
#include <VEQDLL.h>
int main(void) {
  APIRET rc = VEQAddToLog("from a C program");
  printf("%ld\n", (long)(int32_t)rc);
  return 0;
}
C
export PKG_CONFIG_PATH="$tmp/moved/$libdir/pkgconfig"
cc -std=c99 -Wall -Werror $cflags "$tmp/prog.c" $(pkg-config --cflags --libs veq) -o "$tmp/prog"
out=$(VEQ_SOCKET="$tmp/nothing.sock" LD_LIBRARY_PATH="$tmp/moved/$libdir" "$tmp/prog")
[ "$out" = "-53" ] || fail "C program printed '$out'"
echo "install ok"
