#!/usr/bin/env bash
# The helper started by hand says on a terminal what it found, and stays silent
# otherwise (under the service manager the log speaks for it). Runs as root in a user and
# mount namespace of its own with a private /run, on the simulated machine.
#
#   helper-by-hand-test.sh BUILD_DIR
set -uo pipefail
build=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

# $1: "terminal" (standard error on a pseudo-terminal, through script(1)) or "pipe".
started_by_hand() {
  local helper="env OXMERE_SMC_TRANSPORT=simulated OXMERE_SMC_PROFILE=two-fan-m3 $build/bin/fan-control-helper"
  local inner
  if [ "$1" = terminal ]; then
    inner="script -qec '$helper' /dev/null"
  else
    inner="$helper 2>&1 | cat"
  fi
  # No client comes: the helper exits by itself once idle.
  timeout 30 unshare --map-root-user --mount sh -c "mount -t tmpfs tmpfs /run && $inner" </dev/null 2>&1
}

on_terminal=$(started_by_hand terminal)
grep -q 'SMC transport: simulated' <<<"$on_terminal" || fail "on a terminal it does not say which SMC: $on_terminal"
grep -q 'serving /run/fr.brindlecraft.perlwick.fan-control.sock' <<<"$on_terminal" ||
  fail "on a terminal it does not say where it serves: $on_terminal"
off_terminal=$(started_by_hand pipe)
[ -z "$off_terminal" ] || fail "without a terminal it still writes: $off_terminal"

exit $((failures > 0))
