#!/bin/sh
# The service's layers, as the build enforces them: each layer's view of the tree holds its
# own layer and those below, so an include running back up does not build, and one running
# down does. Includes are from the root of service/, never relative, so that no include can
# step around a view.
set -eu
cxx=$1 layers=$2 src=$3
fail=0
# layer, a header it may include, a header above it
while read -r layer may above; do
  printf '#include "%s"\n' "$may" | "$cxx" -std=c++20 -fsyntax-only -I "$layers/$layer" -x c++ - ||
    { echo "$layer cannot include $may"; fail=1; }
  if printf '#include "%s"\n' "$above" | "$cxx" -std=c++20 -fsyntax-only -I "$layers/$layer" -x c++ - 2>/dev/null; then
    echo "$layer can include $above, a layer above it"
    fail=1
  fi
done <<'TABLE'
veq_base base/mutex.h log/log.h
veq_log base/change.h engine/engine.h
veq_engine log/log.h engine/local/store.h
veq_engine_local engine/engine.h engine/cluster/etcd.h
veq_engine_cluster engine/engine.h engine/local/store.h
veq_engine_cluster engine/engine.h loop/server.h
veq_loop engine/engine.h engine/local/local_engine.h
veq_loop base/peer.h cli/status.h
veq_cli_view engine/factory.h engine/local/store.h
veq_cli_view loop/waiters.h engine/cluster/state.h
TABLE
if grep -rn '#include "\.\./\|#include "\./' "$src"; then
  echo "relative includes (above) step around the layers"
  fail=1
fi
exit $fail
