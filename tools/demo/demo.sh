#!/usr/bin/env bash
# The fan-control helper at work on a simulated two-fan machine (asked for by name:
# the helper otherwise uses the kernel's SMC driver), shown in a terminal.
# Needs root: the helper refuses to run otherwise, and the demo gives it a private /run.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
bin=$root/build/bin
fanctl=$bin/fanctl
smcsim=$bin/smc-sim
helper=$bin/fan-control-helper

if [ "$(id -u)" -ne 0 ]; then
  echo "The demo needs root: fan-control-helper runs only as root, and the demo mounts a" >&2
  echo "private /run for it. Run it as root, e.g.: sudo ./run demo" >&2
  exit 1
fi

# Everything happens in a private mount namespace with a fresh /run: the helper's
# socket, lock and marker files are the real paths, yet nothing of the host is touched.
if [ -z "${OXMERE_DEMO_INSIDE:-}" ]; then
  exec env OXMERE_DEMO_INSIDE=1 unshare --mount --propagation private "$0" "$@"
fi
mount -t tmpfs tmpfs /run

demo=/run/oxmere-demo
mkdir -p "$demo"
# The demo asks for the simulated machine by name; on a Mac running Linux the helper
# would otherwise take the kernel's SMC driver (see docs/hwmon.md).
export OXMERE_SMC_TRANSPORT=simulated
export OXMERE_SMC_STATE=$demo/smc.json
socket=/run/fr.brindlecraft.perlwick.fan-control.sock

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
note() { printf '%s\n' "$*"; }
run() { printf '\033[2m$ %s\033[0m\n' "$*"; "$@"; }
fans_manual() { "$smcsim" fans | grep -c 'mode [12]' || true; }
cleanup() {
  [ -n "${watcher:-}" ] && kill "$watcher" 2>/dev/null || true
  [ -n "${helper_pid:-}" ] && kill "$helper_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT

say "Curves: how temperatures become a cooling level (no helper needed)"
note "The default curve, 0 % at 50 C up to 100 % at 70 C, with the hysteresis of a running"
note "session (the rising half, first rows only):"
"$fanctl" curve-preview | head -n 14

say "A simulated two-fan laptop"
run "$smcsim" create two-fan-m3 --state "$OXMERE_SMC_STATE"
run "$smcsim" set load 40%
"$smcsim" show | head -n 3
probe=$("$helper" --probe || true)
note "The helper's SMC (fan-control-helper --probe): ${probe%%$'\n'*}"

say "Start the helper (as launchd or systemd would) and ask for the status"
"$helper" >"$demo/helper.log" 2>&1 &
helper_pid=$!
for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.05; done
# A second client watches in the background; an open connection also keeps the helper
# from its idle exit (it ends a second after the last client leaves).
"$fanctl" status --watch >"$demo/watch.log" 2>&1 &
watcher=$!
note "helper pid $helper_pid, socket $socket"
run "$fanctl" status

say "A curve session for 8 seconds while the machine works harder"
note "hottestSoC: 45 C -> 0 %, 55 C -> 40 %, 65 C -> 80 %, 75 C -> 100 %. The load goes to 100 %"
note "after 2 s; the level follows the hottest SoC temperature once a second."
(sleep 2; "$smcsim" set load 100% >/dev/null) &
run "$fanctl" curve hottestSoC:45=0,55=40,65=80,75=100 --for 8

say "Maximum cooling, then the client dies"
note "fanctl max sends a heartbeat every 3 s; after 5 s we kill it with SIGKILL, so it cannot"
note "say goodbye. The helper sees the connection close and restores the fans at once."
"$fanctl" max > >(sed -u "s/^/  [fanctl max] /") &
client=$!
sleep 5
"$smcsim" fans
run kill -KILL "$client"
wait "$client" 2>/dev/null || true
for _ in $(seq 100); do [ "$(fans_manual)" = 0 ] && break; sleep 0.05; done
run "$fanctl" status

say "The end: the last client leaves, the helper exits by itself, the fans are automatic"
kill "$watcher"
wait "$watcher" 2>/dev/null || true
watcher=
status=0
wait "$helper_pid" || status=$?
helper_pid=
note "fan-control-helper exited with status $status (idle exit)"
run "$smcsim" fans
"$smcsim" set load 10% >/dev/null
if [ "$(fans_manual)" != 0 ]; then
  echo "demo: the fans are not automatic" >&2
  exit 1
fi

say "Now playing: the library following a real mpv on a private session bus"
note "Two tracks made with sox, mpv with its MPRIS plugin, and the host printing the readable"
note "form. After 2 s we pause mpv, after 4 s we skip to the next track, after 6 s we seek to 12 s."
for tool in dbus-daemon mpv sox; do
  if ! command -v "$tool" >/dev/null; then
    note "$tool is missing (./run setup installs it): the now-playing part is skipped"
    exit 0
  fi
done
media=$demo/media
mkdir -p "$media"
sox -n -r 8000 -c 1 --comment "TITLE=First Song" --add-comment "ARTIST=Alice" "$media/one.flac" synth 30 sine 440 2>/dev/null
sox -n -r 8000 -c 1 --comment "TITLE=Second Song" --add-comment "ARTIST=Bob" "$media/two.flac" synth 40 sine 550 2>/dev/null
dbus-daemon --session --nofork --print-address >"$media/address" 2>/dev/null &
bus_pid=$!
for _ in $(seq 100); do [ -s "$media/address" ] && break; sleep 0.05; done
export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$media/address")
mpv --no-config --ao=null --vo=null --idle=no --script=/usr/lib/mpv-mpris/mpris.so \
  "$media/one.flac" "$media/two.flac" >/dev/null 2>&1 &
mpv_pid=$!
mpris() { busctl --address="$DBUS_SESSION_BUS_ADDRESS" call org.mpris.MediaPlayer2.mpv /org/mpris/MediaPlayer2 \
  org.mpris.MediaPlayer2.Player "$@" >/dev/null 2>&1 || true; }
(sleep 2; mpris Pause; sleep 2; mpris Next; sleep 2; mpris SetPosition ox /1 12000000; sleep 2) |
  "$bin/nowplaying" --format '  [{state}] {artist} — {title} ({elapsed} / {duration}) in {player}' watch-all || true
kill "$mpv_pid" "$bus_pid" 2>/dev/null || true
wait "$mpv_pid" "$bus_pid" 2>/dev/null || true
