#!/usr/bin/env bash
# What the fan helper costs the machine while it holds a session, beside mbpfan
# on the same device: CPU, wake-ups (voluntary context switches) and system
# calls a second, device files opened a second, threads, PSS and private dirty
# memory. Both run on one FUSE stand-in of the applesmc driver, in a private
# mount namespace; mbpfan finds it at its fixed path through bind mounts.
# The helper is measured under the clients that hold a session: fanctl manual, max
# and curve, which ask for the status every second for their display, and fanctl hold, the
# one people leave running, which only sends a heartbeat every 3 s.
#
#   OXMERE_BENCH_SECONDS  length of each measuring window (default 20)
#   OXMERE_BENCH_DEVICE   plain (default: plain files in a sysfs layout) or fuse
#                         (the FUSE stand-in over a simulated machine)
#   OXMERE_BENCH_TRACE    a directory: also keep a per-thread, timestamped
#                         strace of each window there (trace-NAME.tt)
set -uo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)  # the build directory
seconds=${OXMERE_BENCH_SECONDS:-20}
helper=${OXMERE_BENCH_HELPER:-$here/bin/fan-control-helper}
fanctl=$here/bin/fanctl
smcsim=$here/bin/smc-sim
standin=$here/tests/hwmon-standin

skip() {
  echo "helper_cost: skipped: $*"
  exit 0
}

if [ -z "${OXMERE_COST_INSIDE:-}" ]; then
  [ "$(id -u)" -eq 0 ] || skip "needs root (a FUSE mount, a private mount namespace, the helper's socket)"
    for p in "$helper" "$fanctl" "$smcsim"; do
    [ -x "$p" ] || skip "$p is not built"
  done
  command -v strace >/dev/null || skip "needs strace to count system calls"
  unshare -m true 2>/dev/null || skip "cannot make a private mount namespace"
  exec env OXMERE_COST_INSIDE=1 unshare -m --propagation private "$0" "$@"
fi

mount -t tmpfs tmpfs /run -o mode=0755 || skip "cannot mount a private /run"
work=/run/oxmere-cost
mkdir -p "$work"
children=()
cleanup() {
  for pid in "${children[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  umount -l /sys/devices/platform 2>/dev/null
  umount -l "$work/sys" 2>/dev/null
}
trap cleanup EXIT

# Waits up to 20 s for a shell condition.
wait_for() {
  local i
  for i in $(seq 200); do
    eval "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "helper_cost: timed out waiting for: $1" >&2
  return 1
}

device=$work/sys/devices/platform/applesmc.768

# Plain files answer reads without blocking, as sysfs does; the FUSE stand-in
# has the driver's rules and physics, but every access waits for its daemon,
# which adds two context switches per read or write to both programs.
plain_device() {
  local i hwmon=$device/hwmon/hwmon0
  mkdir -p "$hwmon" "$work/sys/class/hwmon"
  ln -s ../../devices/platform/applesmc.768/hwmon/hwmon0 "$work/sys/class/hwmon/hwmon0"
  ln -s ../../../applesmc.768 "$hwmon/device"
  echo applesmc >"$device/name"
  for i in 1 2; do
    echo "Fan $i" >"$device/fan${i}_label"
    echo 1800 >"$device/fan${i}_input"
    echo 1200 >"$device/fan${i}_min"
    echo 6000 >"$device/fan${i}_max"
    echo 1800 >"$device/fan${i}_output"
    echo 0 >"$device/fan${i}_manual"
  done
  # Intel keys: CPU proximity and die, GPU proximity, and two board sensors.
  i=0
  for sensor in TC0P:52000 TC0D:55000 TG0P:48000 TB0T:33000 TM0P:40000; do
    i=$((i + 1))
    echo "${sensor%%:*}" >"$device/temp${i}_label"
    echo "${sensor##*:}" >"$device/temp${i}_input"
  done
}

fuse_device() {
  [ -r /dev/fuse ] && [ -w /dev/fuse ] || skip "needs /dev/fuse"
  [ -x "$standin" ] || skip "$standin is not built (configure with the tests on)"
  "$smcsim" create two-fan-m3 --state "$work/smc.json" >/dev/null || exit 1
  mkdir -p "$work/sys"
  "$standin" --state "$work/smc.json" --layout applesmc "$work/sys" >"$work/standin.log" 2>&1 &
  children+=($!)
  wait_for "[ -e $work/sys/class/hwmon/hwmon0 ]" || exit 1
}

case "${OXMERE_BENCH_DEVICE:-plain}" in
  plain) plain_device ;;
  fuse) fuse_device ;;
  *) echo "helper_cost: OXMERE_BENCH_DEVICE is plain or fuse" >&2; exit 2 ;;
esac
echo "device: ${OXMERE_BENCH_DEVICE:-plain} applesmc at $device, two fans; $seconds s a window"

# CPU nanoseconds and voluntary switches of every thread of a process, its thread count.
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {print s + 0}'; }
switches() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/^voluntary_ctxt_switches/ {s += $2} END {print s + 0}'; }
threads() { ls /proc/"$1"/task | wc -l; }
memory() { awk '/^Pss:/ {p = $2} /^Private_Dirty:/ {d = $2} END {printf "%.2f MB / %d kB", p / 1024, d}' /proc/"$1"/smaps_rollup; }

# One row: NAME PID. Two windows: one quiet (CPU, wake-ups), one under strace
# (system calls, files opened), since tracing itself costs CPU and switches.
measure() {
  local name=$1 pid=$2 c0 s0 c1 s1 args=() t
  c0=$(cpu_ns "$pid")
  s0=$(switches "$pid")
  sleep "$seconds"
  c1=$(cpu_ns "$pid")
  s1=$(switches "$pid")
  for t in /proc/"$pid"/task/*; do args+=(-p "${t##*/}"); done
  local trace=$work/trace-${name//[^a-z]/}
  timeout -s INT "$seconds" strace -f -c -o "$trace" "${args[@]}" >/dev/null 2>&1
  if [ -n "${OXMERE_BENCH_TRACE:-}" ]; then
    mkdir -p "$OXMERE_BENCH_TRACE"
    timeout -s INT "$seconds" strace -f -tt -o "$OXMERE_BENCH_TRACE/trace-${name//[^a-z]/}.tt" "${args[@]}" >/dev/null 2>&1
  fi
  local calls opens
  # strace -c: "% time, seconds, usecs/call, calls, [errors], syscall".
  calls=$(awk '$NF == "total" {print $4}' "$trace")
  opens=$(awk '$NF == "openat" || $NF == "open" {s += $4} END {print s + 0}' "$trace")
  printf '%-22s %9.3f %10.2f %10.1f %9.1f %8s   %s\n' "$name" \
    "$(echo "($c1 - $c0) / 1000000 / $seconds" | bc -l)" \
    "$(echo "($s1 - $s0) / $seconds" | bc -l)" \
    "$(echo "${calls:-0} / $seconds" | bc -l)" \
    "$(echo "$opens / $seconds" | bc -l)" \
    "$(threads "$pid")" "$(memory "$pid")"
}

header() {
  printf '%-22s %9s %10s %10s %9s %8s   %s\n' "process (${seconds} s)" "CPU ms/s" "wakeups/s" \
    "syscalls/s" "opens/s" threads "PSS / private dirty"
}

environment=(OXMERE_SMC_TRANSPORT=hwmon OXMERE_SYSFS_ROOT="$work/sys")

# A session held by a fanctl client: NAME TAG LINES ARGS..., measured once the
# fans are manual and the client printed LINES lines.
session() {
  local name=$1 tag=$2 lines=$3
  shift 3
  env "${environment[@]}" "$helper" >"$work/helper.log" 2>&1 &
  local helper_pid=$!
  children+=("$helper_pid")
  wait_for "ls /run/*.sock >/dev/null 2>&1" || return 1
  env "${environment[@]}" "$fanctl" "$@" >"$work/$tag.out" 2>&1 &
  local fanctl_pid=$!
  children+=("$fanctl_pid")
  wait_for "[ \"\$(cat $device/fan1_manual)\" = 1 ] && [ \$(wc -l <$work/$tag.out) -ge $lines ]" ||
    { cat "$work/$tag.out" "$work/helper.log" >&2; kill "$fanctl_pid" "$helper_pid"; return 1; }
  measure "helper, $name" "$helper_pid"
  measure "  fanctl $1 beside it" "$fanctl_pid"
  kill -TERM "$fanctl_pid"
  wait "$fanctl_pid" 2>/dev/null
  wait_for "[ \"\$(cat $device/fan1_manual)\" = 0 ]" || return 1
  wait "$helper_pid" 2>/dev/null  # it ends a second after its last client
}

# The profile fanctl hold keeps applied; root-owned and not writable by others,
# or a root fanctl refuses it.
cat >"$work/profiles.conf" <<'END'
[steady]
mode = level
level = 50
END
chmod 644 "$work/profiles.conf"

header
session "manual (manual)" manual 3 manual 50
hottest=$(cat "$device"/temp*_input | sort -n | tail -n1)
quiet=$((hottest / 1000))
session "curve (curve)" curve 3 curve "hottestCPU:$((quiet + 2))=0,$((quiet + 6))=100"
session "manual (hold)" hold 0 hold steady --config "$work/profiles.conf"

# mbpfan looks for the driver at a fixed place and for coretemp's CPU
# temperatures: give it the stand-in's device there, and its first temperature
# as the CPU's, over a private /sys/devices/platform.
peer() {
  command -v mbpfan >/dev/null || { echo "mbpfan: skipped: not installed (Debian package mbpfan)"; return 0; }
  local platform=/sys/devices/platform
  if ! mount -t tmpfs tmpfs "$platform" 2>/dev/null; then
    echo "mbpfan: skipped: cannot mount over $platform in the private namespace"
    return 0
  fi
  mkdir -p "$platform/applesmc.768" "$platform/coretemp.0/hwmon/hwmon0"
  : >"$platform/coretemp.0/hwmon/hwmon0/temp1_input"
  if ! mount --bind "$device" "$platform/applesmc.768" ||
     ! mount --bind "$device/temp1_input" "$platform/coretemp.0/hwmon/hwmon0/temp1_input"; then
    echo "mbpfan: skipped: cannot bind the stand-in's device to $platform/applesmc.768"
    return 0
  fi
  mbpfan -f >"$work/mbpfan.log" 2>&1 &
  local pid=$!
  children+=("$pid")
  wait_for "[ \"\$(cat $device/fan1_manual)\" = 1 ]" || { cat "$work/mbpfan.log" >&2; return 1; }
  measure "mbpfan" "$pid"
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null
}
peer
