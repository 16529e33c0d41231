#!/usr/bin/env python3
"""The packages under real systemd.

Boots this machine's own root in a container (systemd-nspawn, a tmpfs root with writable
overlays on /usr, /etc and /var/lib kept in a scratch directory), installs the packages with
dpkg, points the helper at a simulated machine by a unit drop-in, and drives it with the
installed fanctl: socket activation and idle exit (again and again, as a status bar does), systemctl stop and SIGKILL during a
session, the sandbox of the running helper, a profile held by the holder unit, and removal
during a session.

    systemd_container_test.py PACKAGES_DIR

The packaged smc-sim reads the simulated machine, from a copy kept for after the removal.
Exit status 0 pass, 1 fail, 77 skipped (not root, or no systemd-nspawn here).
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

STATE_DIR = "/var/lib/oxmere-trial"
STATE = STATE_DIR + "/machine.json"
SMC_SIM = STATE_DIR + "/kept/usr/bin/smc-sim"
SERVICE = "fan-control-helper.service"
SOCKET = "fan-control-helper.socket"
HOLDER = "fan-control-holder@steady.service"
PROFILES = "/etc/oxmere-fan-control/profiles.conf"
CAP_SYS_PTRACE = 1 << 19
PATH = "/usr/sbin:/usr/bin:/sbin:/bin"


class Failure(Exception):
    pass


def wait_for(what, condition, seconds):
    """Polls condition() until it holds or `seconds` pass; fails naming `what`."""
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"not within {seconds}s: {what}")
        time.sleep(0.1)


class Container:
    def __init__(self, packages):
        self.scratch = tempfile.mkdtemp(prefix="oxmere-nspawn-")
        self.name = f"oxmere-test-{os.getpid()}"
        self.log = open(os.path.join(self.scratch, "console.log"), "wb")
        overlays = []
        for lower in ("/usr", "/etc", "/var/lib"):
            upper = os.path.join(self.scratch, lower.strip("/").replace("/", "-"))
            os.mkdir(upper)
            overlays.append(f"--overlay={lower}:{upper}:{lower}")
        # nspawn keeps its propagation directory in /run/systemd/nspawn and will only
        # clean up a tmpfs there: give it one in a mount namespace of its own.
        os.makedirs("/run/systemd/nspawn", exist_ok=True)
        nspawn = ["systemd-nspawn", "--directory=/", "--volatile=yes", *overlays,
                  f"--bind-ro={packages}:/mnt/oxmere-debs",
                  "--register=no", "--keep-unit", f"--machine={self.name}", "--boot",
                  # Up to the sockets and no further: the host's own services stay out.
                  "systemd.firstboot=off", "systemd.unit=basic.target"]
        self.process = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c",
             'mount -t tmpfs tmpfs /run/systemd/nspawn && exec "$@"', "sh", *nspawn],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        self.leader = wait_for("the container's init", self._leader, 30)
        # Until its manager listens, systemctl cannot reach it.
        booted = wait_for("the container's service manager", lambda: self.run(
            ["systemctl", "is-system-running", "--wait"], check=False, timeout=90).stdout.strip(), 60)
        if booted not in ("running", "degraded"):
            raise Failure(f"the container did not boot: {booted}")

    def _leader(self):
        if self.process.poll() is not None:
            raise Failure("systemd-nspawn exited: " + self.console())
        try:
            with open(f"/proc/{self.process.pid}/task/{self.process.pid}/children") as f:
                children = f.read().split()
        except OSError:
            return None
        for child in children:
            try:
                with open(f"/proc/{child}/comm") as f:
                    if f.read().strip() == "systemd":
                        return child
            except OSError:
                pass
        return None

    def console(self):
        with open(os.path.join(self.scratch, "console.log"), errors="replace") as f:
            return f.read()[-3000:]

    def run(self, argv, check=True, timeout=60):
        command = ["nsenter", "-t", self.leader, "-a", "--", "env", "-i", "PATH=" + PATH, "LANG=C.UTF-8", *argv]
        result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout)
        if check and result.returncode != 0:
            raise Failure(f"{' '.join(argv)} exited {result.returncode}:\n{result.stdout}{result.stderr}")
        return result

    def sh(self, script, check=True, timeout=60):
        return self.run(["sh", "-c", script], check=check, timeout=timeout)

    def show(self, unit, prop):
        return self.run(["systemctl", "show", "-P", prop, unit]).stdout.strip()

    def close(self):
        try:
            if self.process.poll() is None:
                self.run(["systemctl", "poweroff"], check=False, timeout=10)
                self.process.wait(timeout=30)
        except Exception:
            pass
        finally:
            if self.process.poll() is None:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait(timeout=10)
            self.log.close()
            shutil.rmtree(self.scratch, ignore_errors=True)


def manual_fans(c):
    fans = c.run([SMC_SIM, "fans", "--state", STATE]).stdout
    return sum(1 for line in fans.splitlines() if " mode 1" in line or " mode 2" in line)


def start_client(c, unit):
    """fanctl max as a transient unit, once both fans are manual."""
    c.run(["systemd-run", f"--unit={unit}", "--quiet", "/usr/bin/fanctl", "max"])
    wait_for(f"{unit}: both fans manual", lambda: manual_fans(c) == 2, 20)


def check_installed(c):
    # As on a machine of its own: a container image's policy-rc.d forbids starting services,
    # and rebuilding the manual page index is slow and beside the point.
    c.sh("rm -f /usr/sbin/policy-rc.d /var/lib/man-db/auto-update")
    c.sh("dpkg -i /mnt/oxmere-debs/*.deb", timeout=120)
    if c.run(["systemctl", "is-enabled", SOCKET], check=False).stdout.strip() != "enabled":
        raise Failure("the socket is not enabled after installation")
    if c.run(["systemctl", "is-active", SOCKET], check=False).stdout.strip() != "active":
        raise Failure("the socket is not listening after installation")
    if c.run(["systemctl", "is-active", SERVICE], check=False).stdout.strip() == "active":
        raise Failure("the helper runs before anyone connected")
    # The helper on a simulated machine, by a drop-in as an administrator would write it.
    c.sh(f"mkdir -p {STATE_DIR}/kept /etc/systemd/system/{SERVICE}.d && "
         f"cp -a --parents /usr/bin/smc-sim /usr/lib/*/oxmere-fan-control {STATE_DIR}/kept && "
         f"{SMC_SIM} create two-fan-m3 --state {STATE} >/dev/null && "
         f"printf '[Service]\\nEnvironment=OXMERE_SMC_STATE={STATE}\\nReadWritePaths={STATE_DIR}\\n' "
         f">/etc/systemd/system/{SERVICE}.d/simulated.conf && systemctl daemon-reload")


def check_activation(c):
    status = c.run(["fanctl", "status"])
    if "rpm" not in status.stdout:
        raise Failure("fanctl status shows no fans:\n" + status.stdout)
    first = c.show(SERVICE, "InvocationID")
    if not first:
        raise Failure("the first connection did not start the helper")
    wait_for("the idle helper exits", lambda: c.show(SERVICE, "ActiveState") == "inactive", 20)
    if c.show(SERVICE, "Result") != "success" or c.show(SERVICE, "ExecMainStatus") != "0":
        raise Failure("the idle helper did not exit cleanly: " + c.show(SERVICE, "Result"))
    c.run(["fanctl", "status"])
    if c.show(SERVICE, "InvocationID") == first:
        raise Failure("the next connection did not start the helper again")


def check_repeated_activation(c):
    """A status bar asking every second or two starts the helper each time it went idle:
    no start limit may leave the socket failed."""
    for call in range(8):
        wait_for(f"the helper idle before status call {call + 1}",
                 lambda: c.show(SERVICE, "ActiveState") == "inactive", 20)
        status = c.run(["fanctl", "status"], check=False)
        if status.returncode != 0 or "rpm" not in status.stdout:
            raise Failure(f"status call {call + 1} after an idle exit failed ({status.returncode}); socket "
                          f"{c.show(SOCKET, 'ActiveState')}/{c.show(SOCKET, 'Result')}:\n{status.stderr}")
    if c.show(SOCKET, "ActiveState") != "active":
        raise Failure("the socket is " + c.show(SOCKET, "ActiveState") + " after repeated activation")


def check_sandbox(c):
    """The running helper's restrictions, seen from inside its own mount namespace."""
    pid = c.show(SERVICE, "MainPID")
    status = dict(line.split(":\t", 1) for line in c.run(["cat", f"/proc/{pid}/status"]).stdout.splitlines()
                  if ":\t" in line)
    if int(status["CapBnd"], 16) != CAP_SYS_PTRACE:
        raise Failure("the helper's capability bounding set is " + status["CapBnd"])
    if status["NoNewPrivs"].strip() != "1" or status["Seccomp"].strip() != "2":
        raise Failure("the helper runs without no-new-privileges or a system call filter")
    for path in ("/etc/oxmere-probe", "/usr/oxmere-probe", "/var/lib/oxmere-probe", "/root/oxmere-probe"):
        if c.run(["nsenter", "-t", pid, "-m", "--", "touch", path], check=False).returncode == 0:
            raise Failure(f"the helper's namespace lets it write {path}")
    c.run(["nsenter", "-t", pid, "-m", "--", "sh", "-c",
           f"touch /run/oxmere-probe {STATE_DIR}/probe && rm /run/oxmere-probe {STATE_DIR}/probe"])


def check_stop_during_session(c):
    start_client(c, "trial-stop")
    check_sandbox(c)
    c.run(["systemctl", "stop", SERVICE], timeout=90)
    if manual_fans(c) != 0:
        raise Failure("systemctl stop returned with fans still manual")
    if c.show(SERVICE, "Result") != "success" or c.show(SERVICE, "ExecMainStatus") != "0":
        raise Failure("the stopped helper did not end through its SIGTERM path: " + c.show(SERVICE, "Result"))
    c.run(["systemctl", "stop", "trial-stop"], check=False)


def check_kill_during_session(c):
    start_client(c, "trial-kill")
    # The client is frozen: nothing connects again while systemd recovers.
    c.run(["systemctl", "kill", "--signal=SIGSTOP", "trial-kill"])
    restarts = int(c.show(SERVICE, "NRestarts"))
    c.run(["systemctl", "kill", "--signal=SIGKILL", SERVICE])
    wait_for("fans automatic after the helper was killed", lambda: manual_fans(c) == 0, 15)
    if int(c.show(SERVICE, "NRestarts")) <= restarts:
        raise Failure("the fans went back without systemd restarting the helper")
    c.run(["systemctl", "stop", "trial-kill"], check=False)
    wait_for("the restarted helper exits when idle", lambda: c.show(SERVICE, "ActiveState") == "inactive", 20)


def check_holder(c):
    """The holder unit keeps a profile of /etc through a restart of the helper, and hands back on stop."""
    c.sh(f"mkdir -p /etc/oxmere-fan-control && printf '[steady]\\nmode = level\\nlevel = 40\\n' >{PROFILES} "
         f"&& chmod 644 {PROFILES}")
    # The checks before started the helper many times within seconds: begin with a fresh start limit.
    c.run(["systemctl", "reset-failed", SERVICE])
    c.run(["systemctl", "start", HOLDER])
    wait_for("the held profile on both fans", lambda: manual_fans(c) == 2, 20)
    # The fans move before the helper's answer reaches the holder.
    wait_for("fanctl status showing the holder",
             lambda: "Held by fanctl hold (pid " in (status := c.run(["fanctl", "status"]).stdout)
             and "profile 'steady' (level 40 %) since" in status, 10)
    person = c.run(["fanctl", "max", "--for", "1"], check=False)
    if person.returncode != 5:
        raise Failure(f"fanctl max beside the holder exited {person.returncode}, not 5 (alreadyControlled)")
    pid = c.show(HOLDER, "MainPID")
    proc = dict(line.split(":\t", 1) for line in c.run(["cat", f"/proc/{pid}/status"]).stdout.splitlines()
                if ":\t" in line)
    if int(proc["CapBnd"], 16) != 0 or proc["NoNewPrivs"].strip() != "1":
        raise Failure("the holder keeps capabilities or may gain privileges: CapBnd " + proc["CapBnd"])
    # The helper stopped (handing back) and started again by the holder's reconnection.
    c.run(["systemctl", "stop", SERVICE], timeout=90)
    wait_for("the profile applied again after the helper's restart",
             lambda: manual_fans(c) == 2 and c.show(SERVICE, "ActiveState") == "active", 30)
    if c.show(HOLDER, "MainPID") != pid:
        raise Failure("the holder itself was restarted")
    c.run(["systemctl", "stop", HOLDER], timeout=60)
    if manual_fans(c) != 0:
        raise Failure("stopping the holder left fans manual")
    if c.show(HOLDER, "Result") != "success":
        raise Failure("the holder did not stop cleanly: " + c.show(HOLDER, "Result"))
    c.sh(f"rm -r /etc/oxmere-fan-control")


def check_removal(c):
    files = [p for p in c.run(["dpkg", "-L", "oxmere-fan-control", "oxmere-now-playing"]).stdout.splitlines()
             if p.startswith("/")]
    start_client(c, "trial-remove")
    c.sh("dpkg --remove oxmere-fan-control oxmere-now-playing", timeout=120)
    if manual_fans(c) != 0:
        raise Failure("removing the package left fans manual")
    c.run(["systemctl", "stop", "trial-remove"], check=False)
    c.sh(f"rm -rf /etc/systemd/system/{SERVICE}.d {STATE_DIR} && systemctl daemon-reload")
    c.sh("dpkg --purge oxmere-fan-control oxmere-now-playing", timeout=120)
    left = c.run(["sh", "-c", 'for p in "$@"; do [ -e "$p" ] && [ ! -d "$p" ] && echo "$p"; done; '
                  "find /etc /run /var/lib /usr -xdev \\( -name '*fan-control*' -o -name 'oxmere-*' \\) "
                  "-not -path '/var/lib/oxmere-trial*' 2>/dev/null; true", "sh", *files]).stdout.split()
    if left:
        raise Failure("left behind after purge: " + " ".join(sorted(set(left))))


CHECKS = [check_installed, check_activation, check_repeated_activation, check_stop_during_session, check_kill_during_session, check_holder,
          check_removal]


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    packages = os.path.abspath(sys.argv[1])
    if os.geteuid() != 0 or not shutil.which("systemd-nspawn"):
        print("skipped: needs root and systemd-nspawn (systemd-container)")
        return 77
    if not any(name.endswith(".deb") for name in os.listdir(packages)):
        print(f"no packages in {packages}: ./run package builds them")
        return 1
    started = time.monotonic()
    container = None

    def give_up(number, frame):
        raise Failure(f"stopped by signal {number} (the overall time limit, or ctest)")

    # Whatever ends the test, the container goes with it (see the finally below).
    signal.signal(signal.SIGALRM, give_up)
    signal.signal(signal.SIGTERM, give_up)
    signal.alarm(240)
    try:
        container = Container(packages)
        print(f"booted in {time.monotonic() - started:.1f}s")
        for check in CHECKS:
            at = time.monotonic()
            check(container)
            print(f"ok {check.__name__} ({time.monotonic() - at:.1f}s)")
    except (Failure, subprocess.TimeoutExpired) as failure:
        print(f"FAIL: {failure}")
        if container:
            print(container.run(["journalctl", "-b", "--no-pager", "-n", "60", "-u", SERVICE, "-u", SOCKET],
                                check=False).stdout)
        return 1
    finally:
        signal.alarm(0)
        if container:
            container.close()
    print(f"all checks passed in {time.monotonic() - started:.1f}s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
