#!/usr/bin/env bash
# A source install names the prefix it is installed under, and the build tree's programs
# find their libraries relative to themselves.
#
#   install-prefix-test.sh BUILD_DIR
set -uo pipefail
build=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

# Installed under a prefix chosen only now, not when the build was configured.
prefix=$scratch/prefix
if cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1; then
  unit=$prefix/lib/systemd/system/fan-control-helper.service
  exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
  [ "$exec_start" = "$prefix/libexec/fan-control-helper" ] || fail "ExecStart is '$exec_start', not under $prefix"
  [ -x "$exec_start" ] || fail "the unit's ExecStart $exec_start is not installed"
  systemd-analyze verify --man=no "$unit" "$prefix/lib/systemd/system/fan-control-helper.socket" \
    >"$scratch/verify.log" 2>&1 || fail "systemd-analyze verify: $(cat "$scratch/verify.log")"
  for program in "$prefix/bin/fanctl" "$prefix/bin/nowplaying" "$exec_start"; do
    "$program" --help >/dev/null 2>&1 || fail "installed $program --help does not run"
  done
else
  fail "cmake --install --prefix failed: $(cat "$scratch/install.log")"
fi

# A copy of the build's programs and libraries, elsewhere, with the build tree out of reach
# of the loader's search: each library resolves inside the copy.
copy=$scratch/copy
mkdir -p "$copy/bin" "$copy/lib"
cp -a "$build/bin/fan-control-helper" "$build/bin/fanctl" "$copy/bin/"
cp -a "$build/lib/"*.so "$copy/lib/"
for program in fan-control-helper fanctl; do
  resolved=$(LD_TRACE_LOADED_OBJECTS=1 "$copy/bin/$program" 2>&1 | grep -E 'libOxmere' || true)
  [ -n "$resolved" ] || fail "$program: links none of the project's libraries?"
  outside=$(grep -v " => $copy/" <<<"$resolved" || true)
  [ -z "$outside" ] || fail "$program copied elsewhere still loads: $outside"
done
"$copy/bin/fan-control-helper" --selftest >/dev/null || fail "the copied helper's self-test fails"

exit $((failures > 0))
