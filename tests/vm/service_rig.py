#!/usr/bin/env python3
"""Test rig, systemd tier: the Debian package, installed and run as a
service in a Debian guest (this machine's release, or --release) with
systemd as PID 1, against USB gadget boards
on dummy_hcd, as in rig.py.

The guest's root is built on this machine from Debian's packages (mmdebstrap,
minbase) and written into an ext4 image with mke2fs -d, kept in the work
directory under a name made from everything it is built from. The kernel and
its modules are the rig's; a small initramfs loads them, mounts the root and
starts systemd. The guest has no network card: every datagram goes to its own
loopback. Its writes to the root image are dropped when it powers off.

    service_rig.py --deb FILE --guest-bin DIR [--release CODENAME] [--work DIR] [--only ROW...] [--seed N]

--deb is the package scripts/package builds; --guest-bin holds rig_guest and
board_firmware. The rows run in order in one boot, each on what the earlier
ones left (the package installed, instances enabled), so --only is for
looking at a few rows, not for proving them one by one. --seed gives the
seed of the invariant row's schedule (printed at the start of every run), to
repeat it. Building the root needs root (mmdebstrap --mode=root), as the
package tier does.

What this tier shows, and the figures its bounds rest on: tests/README.md,
"Tier 8: the service under systemd".
"""
import argparse
import datetime
import hashlib
import json
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import time

import rig

HERE = os.path.dirname(os.path.abspath(__file__))
MODULES = ["virtio_pci", "virtio_blk", "crc32c_generic", "ext4",
           "dummy_hcd", "libcomposite", "usb_f_hid", "usbhid", "hid-generic"]
BOOT_TIMEOUT_S = 300
SCENARIO = "service"
PLUGDEV_GID = 46

# ---------------------------------------------------------------- the guest's root

# iproute2: a row adds an address to the guest's loopback device.
ROOT_PACKAGES = ["systemd", "systemd-sysv", "udev", "libnss-systemd", "dbus", "iproute2"]
MMDEBSTRAP_OPTIONS = ["--variant=minbase", "--mode=root", "--format=directory",
                      "--dpkgopt=path-exclude=/usr/share/doc/*", "--dpkgopt=path-exclude=/usr/share/man/*",
                      "--dpkgopt=path-exclude=/usr/share/locale/*", "--dpkgopt=path-exclude=/usr/share/info/*"]

RIG_UNIT = """\
[Unit]
Description=Pellwick test rig: runs the scenario, then powers off
After=systemd-udevd.service systemd-journald.service dbus.socket

[Service]
Type=exec
ExecStart=/bin/sh -c '/run/rig/rig_guest /run/rig/scenarios/*.txt >/dev/ttyS1; systemctl poweroff -ff'
"""

GUEST_FILES = {
    "etc/machine-id": "5e1f0c0ffee0000000000000000000c1\n",
    "etc/hostname": "rig\n",
    "etc/systemd/journald.conf.d/rig.conf": "[Journal]\nStorage=volatile\n",
}
# What a fresh system does at boot and this guest does not need: it boots to
# journald, udevd and the rig (the boards come after the boot, so no
# coldplug), in as little emulated time as it can. modprobe@configfs stays:
# systemd 257's sys-kernel-config.mount requires it (its modprobe finds no
# module in this root and fails quietly; configfs is loaded by then).
MASKED = ["getty@tty1.service", "serial-getty@ttyS0.service", "systemd-logind.service",
          "apt-daily.timer", "apt-daily-upgrade.timer", "dpkg-db-backup.timer", "e2scrub_all.timer",
          "fstrim.timer", "systemd-tmpfiles-clean.timer", "e2scrub_reap.service",
          "systemd-random-seed.service", "systemd-update-utmp.service", "systemd-update-utmp-runlevel.service",
          "systemd-udev-trigger.service", "systemd-journal-flush.service", "systemd-hwdb-update.service",
          "ldconfig.service", "systemd-firstboot.service", "systemd-sysusers.service", "systemd-pstore.service",
          "systemd-remount-fs.service", "systemd-fsck-root.service", "systemd-machine-id-commit.service",
          "systemd-binfmt.service", "proc-sys-fs-binfmt_misc.automount", "kmod-static-nodes.service",
          "modprobe@drm.service", "modprobe@fuse.service",
          "modprobe@efi_pstore.service", "modprobe@loop.service", "modprobe@dm_mod.service",
          "sys-kernel-debug.mount", "sys-kernel-tracing.mount", "dev-hugepages.mount",
          "sys-fs-fuse-connections.mount", "systemd-ask-password-console.path", "systemd-ask-password-wall.path",
          "systemd-network-generator.service", "systemd-modules-load.service", "systemd-sysctl.service",
          "systemd-user-sessions.service", "dev-mqueue.mount"]
# Started on demand through its socket (systemd-analyze security asks the
# bus), not at every boot.
REMOVED = ["lib/systemd/system/multi-user.target.wants/dbus.service"]


def host_codename():
    return re.search(r"^VERSION_CODENAME=(\S+)", open("/etc/os-release").read(), re.M).group(1)


def host_sources(release=None):
    """The entries of this machine's apt sources for its own Debian release,
    as one-line sources.list text: the archive the host installs from; with
    RELEASE (a codename), the same archives' entries for that release."""
    codename = host_codename()
    suites = re.compile(re.escape(codename) + r"(-[a-z]+)?$")
    lines = []
    directory = "/etc/apt/sources.list.d"
    paths = ["/etc/apt/sources.list"] + sorted(os.path.join(directory, f) for f in os.listdir(directory))
    for path in paths:
        if not os.path.isfile(path):
            continue
        text = open(path).read()
        if path.endswith(".list"):
            for line in text.splitlines():
                entry = re.match(r"deb\s+(\[[^]]*\]\s+)?\S+\s+(\S+)\s+\S", line.split("#")[0].strip())
                if entry and suites.match(entry.group(2)):
                    lines.append(line.split("#")[0].strip())
        elif path.endswith(".sources"):
            for stanza in re.split(r"\n\s*\n", text):
                fields = {}
                for line in stanza.splitlines():
                    if line and not line.startswith("#") and ":" in line and not line[0].isspace():
                        key, value = line.split(":", 1)
                        fields[key.strip().lower()] = value.strip()
                if "deb" not in fields.get("types", "").split() or fields.get("enabled", "yes") == "no":
                    continue
                options = f"[signed-by={fields['signed-by']}] " if "signed-by" in fields else ""
                for uri in fields.get("uris", "").split():
                    for suite in fields.get("suites", "").split():
                        if suites.match(suite):
                            lines.append(f"deb {options}{uri} {suite} {fields.get('components', 'main')}")
    if not lines:
        sys.exit(f"service rig: no apt source for {codename} on this machine")
    if release and release != codename:
        lines = [re.sub(r"(\s)" + re.escape(codename) + r"((-[a-z]+)?\s)", r"\g<1>" + release + r"\2", line)
                 for line in lines]
        codename = release
    return codename, "\n".join(lines) + "\n"


def package_dependencies(deb):
    """The names of the packages the .deb depends on (first of alternatives)."""
    depends = subprocess.run(["dpkg-deb", "-f", deb, "Depends"], check=True, text=True,
                             capture_output=True).stdout
    return sorted({re.split(r"[\s(:]", item.split("|")[0].strip())[0] for item in depends.split(",") if item.strip()})


def debian_tree(work, stem, who, codename, sources, options, packages):
    """A Debian root tree in WORK/STEM.partial, made by mmdebstrap from this
    machine's own package sources; WHO names the rig in its messages."""
    tree = os.path.join(work, stem + ".partial")
    shutil.rmtree(tree, ignore_errors=True)
    sources_file = os.path.join(work, stem + "-sources.list")
    with open(sources_file, "w") as f:
        f.write(sources)
    print(f"{who}: building the guest's root ({', '.join(packages)})", flush=True)
    result = subprocess.run(["mmdebstrap", *options, "--include=" + ",".join(packages), codename, tree,
                             sources_file], text=True, capture_output=True)
    if result.returncode != 0:
        sys.exit(f"{who}: mmdebstrap failed:\n" + result.stderr[-4000:])
    return tree


def root_image(work, deb, release=None):
    """The guest's root file system as an ext4 image, of Debian RELEASE (a
    codename; this machine's by default): built once for each set of inputs,
    then taken from the work directory."""
    codename, sources = host_sources(release)
    packages = sorted(set(ROOT_PACKAGES + package_dependencies(deb)))
    inputs = json.dumps({"codename": codename, "sources": sources, "packages": packages,
                         "options": MMDEBSTRAP_OPTIONS, "files": GUEST_FILES, "removed": REMOVED,
                         "masked": MASKED}, sort_keys=True)
    key = hashlib.sha256(inputs.encode()).hexdigest()[:16]
    image = os.path.join(work, f"root-{codename}-{key}.img")
    if os.path.exists(image):
        return image, False
    rig.run(["/usr/sbin/mke2fs", "-V"])  # e2fsprogs is there before the long part
    tree = debian_tree(work, "root", "service rig", codename, sources, MMDEBSTRAP_OPTIONS, packages)
    for path, content in GUEST_FILES.items():
        os.makedirs(os.path.dirname(os.path.join(tree, path)), exist_ok=True)
        with open(os.path.join(tree, path), "w") as f:
            f.write(content)
    for unit in MASKED:
        os.symlink("/dev/null", os.path.join(tree, "etc/systemd/system", unit))
    for path in REMOVED:
        if os.path.lexists(os.path.join(tree, path)):
            os.unlink(os.path.join(tree, path))
    partial = image + ".partial"
    rig.run(["/usr/sbin/mke2fs", "-q", "-F", "-t", "ext4", "-O", "^has_journal", "-L", "rig", "-d", tree,
             partial, "1G"])
    shutil.rmtree(tree)
    for old in os.listdir(work):
        if old.startswith(f"root-{codename}-") and old.endswith(".img"):
            os.unlink(os.path.join(work, old))
    os.rename(partial, image)
    return image, True


def build_initramfs(load, payload, init="root_init"):
    archive = rig.Cpio()
    archive.copy(os.path.join(HERE, init), "init")
    archive.copy(shutil.which("busybox") or "/bin/busybox", "bin/busybox")
    archive.modules(load)
    for guest, (content, mode) in payload.items():
        archive.file("rig/" + guest, content, mode)
    for path in ("proc", "dev", "newroot"):
        archive.directory(path)
    return archive.finish()

# ---------------------------------------------------------------- the rows

BOARDS = [rig.board("SER-A"), rig.board("SER-B")]  # dummy_udc.0 and .1
UNIT = "pellwick@1025"
BOARD_LOG = "/tmp/rig/board{}.log"
NODES = "stat -c '%n %U:%G %a' /dev/hidraw*"


def sh(item, command):
    return ("sh", item, command)


def wait_sh(item, timeout_ms, command):
    return ("wait-sh", item, timeout_ms, command)


def journal_text(console_text):
    """The console text as the journal keeps it: journald stores a line of
    the program's output as one entry, and an empty line as none."""
    return "".join(line + "\n" for line in console_text.split("\n") if line)


def ready(serial, port=1025):
    return journal_text(rig.ready(serial, port))


def journal(unit=UNIT, invocation=None):
    """The program's own lines of one run of the unit (the current one unless
    an invocation id is given), as journalctl prints them."""
    invocation = invocation or f"$(systemctl show -P InvocationID {unit})"
    return f"journalctl -q -o cat _SYSTEMD_INVOCATION_ID={invocation}"


def started(item, unit=UNIT):
    """Until the unit's current run is waiting for data; its lines are ITEM."""
    return wait_sh(item, 20000, f"{journal(unit)} | grep -qx 'Waiting for LEDBlinky data...' && {journal(unit)}")


def running(item, unit=UNIT):
    """As started, and the unit active: not a run that has ended and waits for
    its restart, which keeps its invocation id until the next run."""
    return wait_sh(item, 20000, f"[ \"$(systemctl is-active {unit})\" = active ] && "
                                f"{journal(unit)} | grep -qx 'Waiting for LEDBlinky data...' && {journal(unit)}")


def report_taken(item, index, datagram, unit=UNIT):
    """Until the board has taken the datagram's report (no echo to wait for
    under --quiet); the unit's lines are ITEM."""
    report = rig.report_of_pair(datagram)[3:]
    return wait_sh(item, 10000, f"grep -q '^report {report} ' {BOARD_LOG.format(index)} && {journal(unit)}")


def command_line(item, unit=UNIT):
    return sh(item, f"tr '\\0' ' ' < /proc/$(systemctl show -P MainPID {unit})/cmdline")


def board_log(item, index):
    return sh(item, f"cat {BOARD_LOG.format(index)}")


def report_reached(item, index, datagram, unit=UNIT):
    """Until the board has taken the datagram's report and the unit has echoed
    it; the unit's lines are ITEM."""
    report = rig.report_of_pair(datagram)[3:]
    return wait_sh(item, 10000, f"grep -q '^report {report} ' {BOARD_LOG.format(index)} && "
                                f"{journal(unit)} | grep -qxF '{rig.echo(datagram).strip()}' && {journal(unit)}")


def status_of(unit):
    return (f"pid=$(systemctl show -P MainPID {unit}); grep -E '^(Uid|Gid|Groups):' /proc/$pid/status; "
            f"getent passwd $(awk '/^Uid:/ {{print $2}}' /proc/$pid/status)")


class Items:
    """The guest's results of this scenario, and what a row found."""

    def __init__(self, results):
        self.results = results
        self.problems = []
        self.evidence = []

    def __call__(self, key):
        return (self.results.get((SCENARIO, key)) or b"").decode(errors="replace")

    def expect(self, what, expected, got):
        if expected != got:
            self.problems.append(f"{what}\n  expected {expected!r}\n  got      {got!r}")

    def waited(self, key):
        status = self(key + ".status")
        if not status.startswith("done"):
            self.problems.append(f"{key}: {status or 'not run'}; last output:\n{self(key)}")
        return status

    def show(self, *lines):
        self.evidence += [line for text in lines for line in text.rstrip("\n").split("\n")]


def reports(log):
    return [report for report, _ in rig.board_reports(log.encode())]


def new_reports(before, after):
    return reports(after)[len(reports(before)):]


def check_boot(it):
    it.waited("boot")
    it.show(it("boot"))


def check_dpkg(it):
    it.expect("hidraw nodes before the package", "/dev/hidraw0 root:root 600\n/dev/hidraw1 root:root 600\n",
              it("dpkg.before"))
    it.expect("dpkg -i", "exit 0", it("dpkg.status"))
    waited = it.waited("dpkg.nodes")
    it.expect("hidraw nodes after dpkg -i", "/dev/hidraw0 root:plugdev 660\n/dev/hidraw1 root:plugdev 660\n",
              it("dpkg.nodes"))
    it.show("before: " + it("dpkg.before").replace("\n", "; "), "after dpkg -i, " + waited + ": "
            + it("dpkg.nodes").replace("\n", "; "))


def check_first_board(it):
    it.waited("first.data")
    it.expect("command line of pellwick@1025, no /etc/default/pellwick-1025",
              "/usr/bin/pellwick --port=1025 --device= --reconnect --quiet ", it("first.cmdline"))
    it.expect("journal of pellwick@1025 (--quiet: no echo)", ready("SER-A"), it("first.data"))
    it.expect("reports on board 0 (SER-A)", ["00 10 00 00 00 10 00 00 00"], reports(it("first.board0")))
    it.show(it("first.enable"), "command line: " + it("first.cmdline"),
            "journal, byte for byte: " + repr(it("first.data")),
            [line for line in it("first.board0").splitlines() if line.startswith("report")][-1])


# Full frames, as LEDBlinky's animations send them, each with another output
# on; the last leaves output 5 on alone, as the first row did. A pause after
# every 25 keeps the frames waiting at the socket within its receive buffer.
QUIET_BURST = [rig.frame(128, {k % 32 + 1}) for k in range(99)] + [rig.frame(128, {5})]


def quiet_burst_steps():
    steps = []
    for k, datagram in enumerate(QUIET_BURST):
        steps.append(rig.send(datagram))
        if k % 25 == 24:
            steps.append(("sleep", 20))
    return steps


def check_quiet_burst(it):
    it.waited("quiet.taken")
    before = int(it("quiet.lines_before") or -1)
    after = int(it("quiet.lines_after") or -2)
    it.expect("journal lines of pellwick@1025 after the burst", before, after)
    taken = rig.board_reports(it("quiet.board0").encode())[len(reports(it("first.board0"))):]
    # The frames that waited together went into one report, the last one's:
    # the reports are the frames' own, in order, the last frame's last.
    frame_reports = [rig.shadow_report({n for n in range(1, 33) if datagram.split(b",")[n - 1].strip(b"[") == b"1"})
                     for datagram in QUIET_BURST]
    position = 0
    for report, _ in taken:
        while position < len(frame_reports) and frame_reports[position] != report:
            position += 1
        position += 1
    it.expect("reports of the burst on board 0: frames' own, in order, the last frame's last",
              (True, frame_reports[-1]), (position <= len(frame_reports), taken[-1][0] if taken else None))
    it.expect("outputs on board 0 after the burst", {5}, taken[-1][1] if taken else None)
    it.show(f"{len(QUIET_BURST)} frames of 128 values sent, {len(taken)} reports taken by board 0 "
            f"in {it('quiet.taken.status')}",
            f"journal lines of the unit (systemd's and the program's): {before} before, {after} after")


def check_dynamic_user(it):
    status = it("user")
    uid = re.search(r"^Uid:\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)", status, re.M)
    groups = re.search(r"^Groups:(.*)$", status, re.M)
    if not uid or not 61184 <= int(uid.group(1)) <= 65519 or len(set(uid.groups())) != 1:
        it.problems.append("not one dynamic user id (61184 to 65519) for real, effective, saved, file uid:\n"
                           + status)
    if not groups or str(PLUGDEV_GID) not in groups.group(1).split():
        it.problems.append(f"plugdev ({PLUGDEV_GID}) not among the groups:\n{status}")
    if not re.search(r"^pellwick:x:\d+:\d+:Dynamic User:", status, re.M):
        it.problems.append("the user is not the dynamic user pellwick:\n" + status)
    it.show(status)


def check_security(it):
    exposure = re.search(r"Overall exposure level for pellwick@1025.service: (\d+\.\d+)", it("security"))
    if not exposure or float(exposure.group(1)) > 2.0:
        it.problems.append("exposure above 2.0:\n" + it("security")[-600:])
    it.show(it("security").strip().splitlines()[-1] if it("security").strip() else "no output")


def check_permission_denied(it):
    it.waited("port80")
    it.expect("journal of pellwick@80", journal_text(rig.BANNER + rig.port_lines(80) + "Cannot listen on port 80: "
                                                     "permission denied; ports below 1024 need privileges\n"),
              it("port80"))
    it.expect("pellwick@80 after systemctl stop", "inactive\n", it("port80.stopped"))
    it.show(*it("port80").splitlines()[-1:])


def check_stop(it):
    it.expect("after systemctl stop", "inactive\n", it("stop"))
    it.expect("reports after the stop", [], new_reports(it("quiet.board0"), it("stop.board0")))
    final = rig.board_reports(it("stop.board0").encode())
    it.expect("outputs on board 0 after the stop", {5}, final[-1][1] if final else None)
    it.show(it("stop.journal"), "board 0, last line: " + it("stop.board0").strip().splitlines()[-1])


def check_chosen_board(it):
    it.waited("chosen.data")
    it.expect("journal of pellwick@1025 with PELLWICK_DEVICE=SER-B", ready("SER-B") + "Data: [5,1]\n",
              it("chosen.data"))
    it.expect("reports on board 1 (SER-B)", ["00 10 00 00 00 10 00 00 00"], reports(it("chosen.board1")))
    it.expect("reports on board 0 (SER-A)", [], new_reports(it("stop.board0"), it("chosen.board0")))
    it.show("journal, byte for byte: " + repr(it("chosen.data")))


def check_two_instances(it):
    it.waited("two.ready1026")
    it.waited("two.data1025")
    it.waited("two.data1026")
    it.expect("journal of pellwick@1026 (SER-A)", ready("SER-A", 1026), it("two.ready1026"))
    it.expect("journal of pellwick@1025 after [1,1]", ready("SER-B") + "Data: [5,1]\nData: [1,1]\n",
              it("two.data1025"))
    it.expect("journal of pellwick@1026 after [2,1]", ready("SER-A", 1026) + "Data: [2,1]\n",
              it("two.data1026"))
    it.expect("board 1 (SER-B, port 1025)", ["00 01 00 00 00 01 00 00 00"],
              new_reports(it("chosen.board1"), it("two.board1")))
    it.expect("board 0 (SER-A, port 1026)", ["00 02 00 00 00 02 00 00 00"],
              new_reports(it("chosen.board0"), it("two.board0")))
    users = re.findall(r"^Uid:\s+(\d+)", it("two.users"), re.M)
    if len(users) != 2 or users[0] != users[1]:
        it.problems.append("the two instances do not share one dynamic user:\n" + it("two.users"))
    it.show("board 1 took " + str(new_reports(it("chosen.board1"), it("two.board1"))),
            "board 0 took " + str(new_reports(it("chosen.board0"), it("two.board0"))),
            "both as uid " + ", ".join(users))


def check_idle_cost(it):
    found = dict(re.findall(r"^(\w+) ([\d.]+)$", it("idle_cost"), re.M))
    wakeups, cpu_ns, seconds = (float(found.get(k, -1)) for k in ("wakeups", "cpu_ns", "seconds"))
    # With udev's notices nothing wakes the process while the board is there
    # and no datagram comes.
    if wakeups != 0 or seconds < IDLE_SECONDS:
        it.problems.append(f"{wakeups:.0f} wake-ups in {seconds:.2f} s idle, expected none:\n" + it("idle_cost"))
    # And no CPU time to speak of: a wait that does not wait never switches,
    # and takes a whole CPU. The scheduler's runtime of the process
    # (/proc/PID/schedstat, the time utime and stime are scaled to, to the
    # nanosecond).
    cpu_bound_ns = seconds * 1e9 * IDLE_CPU_SHARE_MOST
    if cpu_ns < 0 or cpu_ns > cpu_bound_ns:
        it.problems.append(f"{cpu_ns / 1e6:.2f} ms of CPU in {seconds:.2f} s idle, bound {cpu_bound_ns / 1e6:.0f} ms:\n"
                           + it("idle_cost"))
    it.show(f"idle for {seconds:.2f} s: {wakeups:.0f} wake-ups (voluntary context switches), "
            f"{cpu_ns / 1e6:.2f} ms of CPU (bound {cpu_bound_ns / 1e6:.0f} ms; emulated, so slower than on hardware)")


def journal_entries(text):
    """(seconds on the monotonic clock, message) of journalctl -o json lines."""
    return [(us / 1e6, message) for us, message, *_ in unit_journal(text)]


def check_unplug_idle(it):
    it.waited("idle.back")
    it.waited("idle.data")
    unplugged = int(it("idle.unplug") or 0) / 1e6
    plugged = int(it("idle.plug") or 0) / 1e6
    entries = [(t, m) for t, m in journal_entries(it("idle.journal")) if t >= unplugged]
    errors = [t for t, m in entries if m == "Tarnel Error!!"]
    if not errors or errors[0] - unplugged > 2.0:
        it.problems.append(f"no \"Tarnel Error!!\" within 2 s of the unplug at {unplugged:.3f}:\n"
                           + "\n".join(f"{t:.3f} {m}" for t, m in entries[:20]))
        it.show("\n".join(f"{t - unplugged:+.3f} {m}" for t, m in entries[:30]))
        return
    failures = [t for t, m in entries if "Failed with result" in m]
    scheduled = [t for t, m in entries if "Scheduled restart job" in m]
    gaps = [round(s - max(f for f in failures if f < s), 2) for s in scheduled if any(f < s for f in failures)]
    not_found = [t for t, m in entries if m == "Tarnel not found" and t < plugged]
    if not not_found or not gaps or not all(4.9 <= gap <= 6.0 for gap in gaps):
        it.problems.append(f"restarts that found no board while it was away: {len(not_found)}; "
                           f"from each failure to its restart (s): {gaps}")
    if not any(t >= plugged for t, m in entries if m.startswith("Started pellwick@1025.service")):
        it.problems.append("no start after the board came back")
    it.expect("journal of the run after the board came back", ready("SER-B") + "Data: [7,1]\n",
              it("idle.data"))
    it.expect("board 1 after it came back", ["00 40 00 00 00 40 00 00 00"],
              new_reports(it("two.board1"), it("idle.board1")))
    it.show(f"unplugged at {unplugged:.3f} s, plugged back at {plugged:.3f} s (+{plugged - unplugged:.3f})",
            f"\"Tarnel Error!!\" {errors[0] - unplugged:.3f} s after the unplug",
            f"from each failure to its restart: {gaps} s; restarts that found no board: {len(not_found)}",
            *(f"{t - unplugged:+8.3f} {m}" for t, m in entries if not m.startswith("Data")))


def check_burst(it):
    it.waited("burst.journal")
    before = it("burst.before")
    after = it("burst.board1")
    portion = after[len(before):] if after.startswith(before) else after

    def item(key):
        return {"p.stdout": it("burst.journal"), "board0": portion}.get(key, "").encode()

    # The same run as the last row's: its lines up to the burst.
    head = ready("SER-B") + "Data: [7,1]\n"
    it.problems += rig.check_unplugged_burst(item, head=head, echo=lambda d: journal_text(rig.echo(d)))
    echoed = it("burst.journal").count("Data: ") - head.count("Data: ")
    it.show(f"{echoed} of {len(rig.BURST)} datagrams echoed, then: {it('burst.journal').splitlines()[-1]!r}",
            f"board 1 took {len(reports(portion))} whole reports")


def check_upgrade(it, old_version, new_version, new_sha256):
    it.waited("upgrade.ready")
    it.waited("upgrade.data")
    it.expect("apt install of the higher version", "exit 0", it("upgrade.status"))
    it.expect("pellwick@1026 before the upgrade: started, not enabled", "disabled\nactive\n", it("upgrade.disabled"))
    before = dict(re.findall(r"^(pellwick@\d+) pid (\d+)$", it("upgrade.before"), re.M))
    after = dict(re.findall(r"^(pellwick@\d+) pid (\d+)$", it("upgrade.after"), re.M))
    for unit in ("pellwick@1025", "pellwick@1026"):
        if before.get(unit, "0") == "0" or after.get(unit, "0") == "0" or before[unit] == after[unit]:
            it.problems.append(f"{unit}: not a new process after the upgrade (before {before.get(unit)}, "
                               f"after {after.get(unit)})")
    expected = (f"pellwick@1025 exe /usr/bin/pellwick\npellwick@1025 sha256 {new_sha256}\n"
                f"pellwick@1025 --version pellwick {new_version}\n"
                f"pellwick@1026 exe /usr/bin/pellwick\npellwick@1026 sha256 {new_sha256}\n"
                f"pellwick@1026 --version pellwick {new_version}\n"
                f"installed {new_version}\n")
    it.expect("the processes after the upgrade run the new file", expected,
              "".join(line + "\n" for line in it("upgrade.after").splitlines() if " pid " not in line))
    marked = int(it("upgrade.mark") or 0) / 1e6
    starts = [t for t, m in journal_entries(it("upgrade.journal"))
              if t >= marked and m.startswith("Started pellwick@1025.service")]
    if len(starts) != 1:
        it.problems.append(f"starts of pellwick@1025 in the journal after the upgrade: {len(starts)}, expected 1")
    # SER-B, not the first board: /etc/default/pellwick-1025 still applies.
    it.expect("journal of pellwick@1025 after the upgrade", ready("SER-B") + "Data: [5,1]\n", it("upgrade.data"))
    it.expect("board 1 (SER-B) after the upgrade", ["00 10 00 00 00 10 00 00 00"],
              new_reports(it("upgrade.board1.before"), it("upgrade.board1")))
    it.show(f"{old_version} -> {new_version}: " + it("upgrade").strip().splitlines()[-1],
            "pellwick@1026 before: " + ", ".join(it("upgrade.disabled").split()),
            *it("upgrade.before").splitlines(), *it("upgrade.after").splitlines(),
            f"started in the journal {starts[0] - marked:.3f} s after the install began" if starts else "no start")


def check_reinstall(it):
    it.expect("apt install ./pellwick.deb", "exit 0", it("reinstall.status"))
    it.waited("reinstall.1025")
    it.waited("reinstall.1026")
    it.expect("journal of pellwick@1025 after the reinstall", ready("SER-B"), it("reinstall.1025"))
    it.expect("journal of pellwick@1026 after the reinstall", ready("SER-A", 1026), it("reinstall.1026"))
    it.expect("pellwick@1025 and pellwick@1026 after the reinstall", "active\nactive\n", it("reinstall.active"))
    it.show(*[line for line in it("reinstall").splitlines() if "pellwick" in line.lower()][-2:],
            it("reinstall.active"))


FROM_OPTIONS = "--bind 0.0.0.0 --from 127.0.0.2"
SERVICE_STATE = f"systemctl show -P InvocationID {UNIT}; systemctl show -P MainPID {UNIT}; systemctl show -P NRestarts {UNIT}"


def check_from(it):
    it.waited("from.start")
    it.waited("from.data")
    it.expect("command line with PELLWICK_OPTIONS",
              f"/usr/bin/pellwick --port=1025 --device=SER-B --reconnect {FROM_OPTIONS} ", it("from.cmdline"))
    # No line about who can reach the port: --from is given.
    it.expect("journal after the refused sender's [3,1] and 520 bytes and the allowed [4,1]",
              ready("SER-B") + "Datagram from 127.0.0.1 ignored: not a --from address\nData: [4,1]\n",
              it("from.data"))
    it.expect("the same run of the unit (invocation, main pid, restarts) before and after",
              it("from.before"), it("from.after"))
    it.expect("active after the refused 520 bytes", "active\n", it("from.active"))
    it.expect("reports on board 1 (SER-B)", ["00 08 00 00 00 08 00 00 00"],
              new_reports(it("from.board1.before"), it("from.board1")))
    it.show(it("from.cmdline"), "invocation, main pid, restarts: " + " ".join(it("from.after").split()),
            *it("from.data").splitlines()[-2:])


def check_too_long(it):
    it.waited("long.data")
    it.expect("journal after ten datagrams of 520 bytes and [5,1], all from 127.0.0.2",
              ready("SER-B") + "Datagram from 127.0.0.1 ignored: not a --from address\nData: [4,1]\n"
              "Datagram from 127.0.0.2 ignored: longer than 519 bytes\nData: [5,1]\n", it("long.data"))
    it.expect("the same run of the unit (invocation, main pid, restarts) before and after",
              it("long.before"), it("long.after"))
    it.expect("active after the ten datagrams too long", "active\n", it("long.active"))
    it.expect("reports on board 1 (SER-B)", ["00 10 00 00 00 10 00 00 00"],
              new_reports(it("long.board1.before"), it("long.board1")))
    it.show("invocation, main pid, restarts: " + " ".join(it("long.after").split()),
            *it("long.data").splitlines()[-2:])


LATER_ADDRESS = "10.9.8.7"
WAITING_FOR_ADDRESS = (f"Cannot listen on {LATER_ADDRESS} yet: it is not an address of this machine; "
                       "waiting for it\n")


def check_bind_waits(it):
    """--bind of an address the guest gets 2 s later: the waiting line, the
    unit active meanwhile, then the usual lines in the same run, and a
    datagram to that address on the board."""
    for key in ("later.waiting", "later.ready", "later.data"):
        it.waited(key)
    it.expect("journal while the address is not there",
              journal_text(rig.BANNER + rig.port_lines(1025) + WAITING_FOR_ADDRESS), it("later.waiting"))
    it.expect("active while it waits", "active\n", it("later.active"))
    it.expect("journal once the address is there, and [6,1] sent to it",
              journal_text(rig.BANNER + rig.port_lines(1025) + WAITING_FOR_ADDRESS + rig.anyone_warning(1025)
                           + "Tarnel SER-B ready\n\n" + rig.READY_MARKER) + "Data: [6,1]\n", it("later.data"))
    it.expect("the same run of the unit (invocation, main pid, restarts) while it waits and after",
              it("later.before"), it("later.after"))
    it.expect("reports on board 1 (SER-B)", ["00 20 00 00 00 20 00 00 00"],
              new_reports(it("later.board1.before"), it("later.board1")))
    entries = journal_entries(it("later.journal"))
    added = int(it("later.added") or 0) / 1e6
    bound = [t for t, m in entries if m.startswith("Anyone who can reach port 1025") and t >= added]
    it.show(it("later.cmdline"), "invocation, main pid, restarts: " + " ".join(it("later.after").split()),
            f"listening {bound[0] - added:.3f} s after the address was added" if bound else "never listening",
            *it("later.data").splitlines())


LOG_FILE = "/var/log/pellwick/pellwick-1025.log"
# Paths the unit's sandbox keeps from the service, and the reason the guest
# gives for each: ProtectSystem=strict mounts /etc read-only, ProtectHome=yes
# leaves /home a folder nobody may enter.
REFUSED_LOGS = [(1028, "/etc/pellwick.log", "Read-only file system"),
                (1029, "/home/pellwick.log", "Permission denied")]
STAMPED = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) (.*)$")  # a log line: the local time, the line


def stamped_lines(it, log):
    """The (stamp, line) pairs of a log's text (LF line ends); a line without
    its stamp goes to IT's problems."""
    pairs = []
    for line in log.split("\n")[:-1]:
        match = STAMPED.match(line)
        if match:
            pairs.append(match.groups())
        else:
            it.problems.append(f"a log line without its time stamp: {line!r}")
    return pairs


def without_version(line):
    """A log's start line with its version as VERSION; any other line as it is."""
    return re.sub(r"^Pellwick \S+ started: ", "Pellwick VERSION started: ", line)


def zone_of(offset):
    """The time zone of date +%z's output ("+0530"); None for anything else."""
    match = re.fullmatch(r"([+-])(\d\d)(\d\d)", offset)
    if not match:
        return None
    minutes = int(match.group(2)) * 60 + int(match.group(3))
    return datetime.timezone(datetime.timedelta(minutes=minutes if match.group(1) == "+" else -minutes))


def local_time(microseconds, zone):
    """A wall clock reading in microseconds since 1970 as a log stamps it, in ZONE."""
    return datetime.datetime.fromtimestamp(int(microseconds) // 1000000, zone).strftime("%Y-%m-%d %H:%M:%S")


def check_log_file(it):
    it.waited("log.start")
    it.waited("log.data")
    it.expect("command line with PELLWICK_OPTIONS=\"--log ...\"",
              f"/usr/bin/pellwick --port=1025 --device=SER-B --reconnect --quiet --log {LOG_FILE} ",
              it("log.cmdline"))
    it.expect("journal of the run (the journal still has every line)", ready("SER-B"), it("log.data"))
    pairs = stamped_lines(it, it("log.file"))
    it.expect("the log's lines after their stamps: the start line (the version as VERSION), then the console's "
              "without the empty ones",
              [f"Pellwick VERSION started: --port=1025 --device=SER-B --reconnect --quiet --log {LOG_FILE}",
               *[line for line in rig.ready("SER-B").split("\n")[:-1] if line]],
              [without_version(line) for _, line in pairs])
    facts = it("log.facts").split("\n")
    offset = facts[0] if facts else ""
    systemd = re.match(r"systemd (\d+)", facts[3] if len(facts) > 3 else "")
    # systemd 252 gives the file to the dynamic user; 257 leaves a dynamic
    # user's directories to nobody on disk and maps them to the user inside
    # the service's mounts.
    owner = "nobody" if systemd and int(systemd.group(1)) >= 257 else "pellwick"
    it.expect(f"the log file's owner and mode under {systemd.group(0) if systemd else 'systemd ?'}, and the folder "
              "(DynamicUser keeps it under private/)", [f"{owner} 600", "private/pellwick"], facts[1:3])
    zone = zone_of(offset)
    if zone is None:
        it.problems.append(f"the guest's zone: {offset!r}")
        return
    before, after = local_time(it("log.before") or 0, zone), local_time(it("log.after") or 0, zone)
    stamps = [stamp for stamp, _ in pairs]
    if not stamps or stamps != sorted(stamps) or stamps[0] < before or stamps[-1] > after:
        it.problems.append(f"stamps not in order within the guest's local time from the restart, {before}, "
                           f"to the report taken, {after}: {stamps}")
    it.show(f"{LOG_FILE}: {len(pairs)} lines, owner and mode {facts[1] if len(facts) > 1 else '?'} on disk "
            f"({systemd.group(0) if systemd else '?'}), the folder a link to {facts[2] if len(facts) > 2 else '?'}",
            f"stamped {stamps[0] if stamps else '?'} to {stamps[-1][11:] if stamps else '?'}, the guest's clock "
            f"({offset}) {before} at the restart, {after[11:]} once the board took [6,1]",
            *[f"{stamp} {line}" for stamp, line in pairs if line][-2:])


def check_refused_logs(it):
    for port, path, reason in REFUSED_LOGS:
        it.waited(f"refused.{port}")
        it.expect(f"journal of pellwick@{port} with --log {path}",
                  journal_text(rig.BANNER + f"Cannot write the log {path}: {reason}\n"), it(f"refused.{port}"))
        it.show(f"pellwick@{port}, --log {path}: " + (it(f"refused.{port}").splitlines() or ["nothing"])[-1])
    it.expect("the refused files, and the instances after systemctl stop",
              "".join(f"{path} absent\n" for _, path, _ in REFUSED_LOGS) + "inactive\ninactive\n",
              it("refused.after"))


def check_purge(it):
    it.expect("systemctl disable --now, apt purge, rm /etc/default/pellwick-*", "exit 0", it("purge.status"))
    it.expect("left after the clean removal", "", it("purge.after"))
    it.show(*[line for line in it("purge").splitlines() if "pellwick" in line.lower()][-3:],
            "left: " + (it("purge.after") or "nothing"))


def check_remove(it):
    it.expect("apt remove", "exit 0", it("remove.status"))
    it.expect("after apt remove", "inactive\ninactive\nno pellwick process\nno unit file\n", it("remove.after"))
    it.show(*[line for line in it("remove").splitlines() if "pellwick" in line.lower()][-3:], it("remove.after"),
            "units loaded: " + (it("remove.units").strip() or "none"))


def check_without_reconnect(it):
    it.waited("noreconnect.start")
    it.expect("command line with PELLWICK_RECONNECT=", "/usr/bin/pellwick --port=1025 --device=SER-B ",
              it("noreconnect.cmdline"))
    it.show("command line: " + it("noreconnect.cmdline"))


def check_reconnect_in_place(it):
    """pellwick@1025 without -d (SER-A is pellwick@1026's), its board pulled
    and plugged again: the same process throughout, the lost and ready lines,
    the shadow report on its own board, nothing of it on the other."""
    for key in ("back.start", "back.lost", "back.away", "back.ready", "back.data1026", "back.after"):
        it.waited(key)
    before, after = it("back.pid.before").strip(), it("back.pid.after").strip()
    if not before or before == "0" or before != after:
        it.problems.append(f"pellwick@1025's process: {before!r} before the pull, {after!r} after the return")
    expected = (ready("SER-B") + "Data: [1,1]\nTarnel SER-B lost; waiting for it\nData: [3,1]\n"
                "Tarnel SER-B ready\nData: [4,1]\n")
    it.expect("journal of pellwick@1025 through the pull and the return", expected, it("back.after"))
    it.expect("board 1 (SER-B, pellwick@1025): the shadow report first, then [4,1]",
              ["00 01 00 00 00 01 00 00 00", "00 05 00 00 00 ff ff ff ff", "00 08 00 00 00 08 00 00 00"],
              new_reports(it("back.board1.before"), it("back.board1")))
    it.expect("board 0 (SER-A, pellwick@1026): its own reports only",
              ["00 02 00 00 00 02 00 00 00"], new_reports(it("back.board0.before"), it("back.board0")))
    it.expect("pellwick@1025's restarts", "0\n", it("back.restarts"))
    entries = journal_entries(it("back.journal"))
    unplugged = int(it("back.unplug") or 0) / 1e6
    node = int(it("back.node") or 0) / 1e6
    lost = [t for t, m in entries if m == "Tarnel SER-B lost; waiting for it"]
    back = [t for t, m in entries if m == "Tarnel SER-B ready" and t >= node]
    # Bounded from udev's events, which come after its rules (some 200 ms
    # of this guest's): the lost line after the remove, the board's first
    # report (its firmware's clock) after the add.
    events = rig.udev_events_in(it("back.udev_events"))
    removes = [us / 1e6 for action, us in events if action == "remove"]
    adds = [us / 1e6 for action, us in events if action == "add"]
    reports = [int(line.split()[0]) / 1e6 for line in it("back.board1.times").splitlines() if line.endswith(" report")]
    first = min((t for t in reports if adds and t > adds[0]), default=None)
    if len(removes) != 1 or len(adds) != 1 or not lost or not back or first is None:
        it.problems.append(f"udev's removes {len(removes)}, adds {len(adds)} (expected one each), lost lines "
                           f"{len(lost)}, ready lines {len(back)}, first report after the add {first}; the monitor's "
                           "log:\n" + it("back.udev_events"))
    else:
        it.show(f"udev's remove {removes[0] - unplugged:.3f} s after the unplug, the lost line "
                f"{lost[0] - removes[0]:.3f} s after the remove (bound {rig.LOST_MOST_S} s)",
                f"udev's add {adds[0] - node:.3f} s after the node came back, the ready line "
                f"{back[0] - adds[0]:.3f} s and the first report {first - adds[0]:.3f} s after the add "
                f"(bound {rig.RETURN_MOST_S} s)")
        if lost[0] - removes[0] > rig.LOST_MOST_S or first - adds[0] > rig.RETURN_MOST_S:
            it.problems.append(f"the lost line {lost[0] - removes[0]:.3f} s after udev's remove (bound "
                               f"{rig.LOST_MOST_S} s), the first report {first - adds[0]:.3f} s after udev's add "
                               f"(bound {rig.RETURN_MOST_S} s)")
    it.show(f"pid {before} before the pull, {after} after the return; restarts: {it('back.restarts').strip()}",
            f"lost line {lost[0] - unplugged:.3f} s after the unplug" if lost else "no lost line",
            f"ready line {back[0] - node:.3f} s after the node came back" if back else "no ready line",
            "board 1 took " + str(new_reports(it("back.board1.before"), it("back.board1"))),
            "board 0 took " + str(new_reports(it("back.board0.before"), it("back.board0"))))


def check_bad_option(it):
    status = it.waited("bad.failed")
    it.expect("pellwick@1027 with an option it does not know",
              "pellwick@1027.service: Start request repeated too quickly.\nfailed\n", it("bad.failed"))
    usage = [line for line in it("bad.journal").splitlines() if "unrecognized option" in line]
    starts = [line for line in it("bad.journal").splitlines() if line.startswith("Started pellwick@1027")]
    if not usage or len(starts) != 4:
        it.problems.append(f"journal: {len(usage)} lines naming the option, {len(starts)} starts (expected 4):\n"
                           + it("bad.journal"))
    it.show(f"failed {status}", *it("bad.journal").splitlines()[-3:],
            f"{len(starts)} starts, each with: {usage[0] if usage else 'no line naming the option'}")


# ---------------------------------------------------------------- the invariant under systemd

# The short form of rig.py's invariant row, with the package's own service:
# pellwick@1025 as its unit template starts it (--reconnect, and an empty
# PELLWICK_QUIET, so that the journal carries the echo of every datagram,
# which shows each taken once and in order), on SER-B (board 1) beside
# pellwick@1026 on SER-A (board 0). A seeded schedule of events, each with a
# stream of pairs and frames, each followed by a quiet moment at whose end
# board 1's outputs (its firmware's log) must be what the model says, its
# lost and ready lines in the journal, in order, within the event's window.
#
# The model of a restart comes from the program: systemctl restart ends the
# process by SIGTERM, whose path writes nothing to the board (the stop row
# shows the outputs left as they are), and the new process takes the board
# at its start with an empty shadow and writes nothing until a datagram
# comes (run_bridge, src/bridge/loop.cpp). So after a restart the board keeps
# what it showed, each report then sets the outputs its datagrams name, and
# only a return (a loss, then the shadow written whole) turns the board to
# the new process's shadow, every output not named since the restart off.
INVARIANT_KINDS = ["stream", "pull", "plug", "fast replug", "replug while stopped", "stall",
                   "stall past the write limit", "restart"]
# Events drawn (each pull followed by its plug, and a pull at the end, which
# leaves the board away as the rows after this one expect it): at least
# INVARIANT_LEAST of these kinds, INVARIANT_LONG_STALLS (least, most) stalls
# past hidraw's write limit, the rest by these weights.
INVARIANT_DRAWS = 26
INVARIANT_LEAST = {"pull": 2, "fast replug": 2, "replug while stopped": 2, "stall": 2, "restart": 2}
INVARIANT_WEIGHTS = {"stream": 8, "pull": 3, "fast replug": 3, "replug while stopped": 2, "stall": 3, "restart": 2}
INVARIANT_LONG_STALLS = (1, 2)
# A write that fails while the board stays (hidraw gives up after 5 s)
# sends no notice: the first look after the loss comes a second after it
# (LOOK_INTERVAL, by design), then the search in its child process, the open
# and the shadow's write, some 0.1 to 0.3 s in this guest. Measured from the
# later of the board answering again (SIGCONT) and the lost line in the
# journal: the look is due 1 s after the loss whenever the board answered
# before it, and when it answered later, the shadow's write that waited for
# it completes at once. 1.5 s leaves half a second for the search and the
# write; it is the issue's own bound for a loss without a notice.
LONG_STALL_BOUND_S = 1.5
LONG_STALL_LOST_WAIT_MS = 12000  # the fifth write's 5 s, and the writes before it
# When the board answers again, from the lost line seen (the journal read
# once more, some 50 to 200 ms after the line): before the look due a second
# after the loss, or once that look's write of the shadow waits for it (the
# ready line comes before that write, some 1.1 s after the lost line).
LONG_STALL_ANSWER_BEFORE_LOOK_MS = (0, 500)
LONG_STALL_ANSWER_AFTER_LOOK_MS = (1300, 1600)
INVARIANT_SERIAL = "SER-B"
LOST_LINE = rig.lost(INVARIANT_SERIAL).strip()
READY_LINE = rig.returned(INVARIANT_SERIAL).strip()
WAITING_LINE = rig.READY_MARKER.strip()
START_LINES = journal_text(rig.ready(INVARIANT_SERIAL)).splitlines()
INVARIANT_JOURNAL = "/tmp/rig/invariant.journal"
INVARIANT_BASE = "/tmp/rig/invariant.base"
# The lines counted in the quiet moments' waits, from a baseline taken before
# the row's start (the unit's earlier runs said some of them).
COUNTED_LINES = {"lost": LOST_LINE, "ready": READY_LINE, "waiting": WAITING_LINE}
PROGRAM_LINES = f"journalctl -q -o cat _SYSTEMD_UNIT={UNIT}.service > {INVARIANT_JOURNAL}"
BASELINE = (PROGRAM_LINES + "; echo " + " ".join(f"{name}=$(grep -cxF '{line}' {INVARIANT_JOURNAL})"
                                                   for name, line in COUNTED_LINES.items())
            + f" data=$(grep -c '^Data: ' {INVARIANT_JOURNAL}) > {INVARIANT_BASE}; cat {INVARIANT_BASE}")
MAIN_PID = f"systemctl show -P MainPID {UNIT}"
STOPPED_PID = "/tmp/rig/invariant.stopped"
# Board 1's firmware: the one board_firmware process that logs to board1.log
# (the names read by the shell itself: a program for each process would
# take a second or two).
FIRMWARE_PID = ("$(for p in /proc/[0-9]*; do read c < $p/comm 2>/dev/null && [ \"$c\" = board_firmware ] && "
                f"grep -qaF {BOARD_LOG.format(1)} $p/cmdline 2>/dev/null && echo ${{p#/proc/}}; done)")
STALLED_PID = "/tmp/rig/invariant.firmware"
JOURNAL_FIELDS = "MESSAGE,_PID,_SYSTEMD_UNIT,UNIT"
# systemd's own lines about the unit that a restart by systemctl brings (the
# description after the name; systemd 257 adds the memory peak to the CPU
# time); any other is unexpected.
RESTART_LINES = {"starting": rf"Starting {UNIT}\.service\b.*", "stopping": rf"Stopping {UNIT}\.service\b.*", "deactivated": rf"{UNIT}\.service: Deactivated successfully\.",
                 "stopped": rf"Stopped {UNIT}\.service\b.*", "started": rf"Started {UNIT}\.service\b.*",
                 "consumed": rf"{UNIT}\.service: Consumed .* CPU time\b.*"}


def journal_counts_at_least(**least):
    """A shell test: the unit's program lines hold each counted line (data:
    the echoes) at least LEAST[name] times more than at the baseline."""
    tests = [PROGRAM_LINES, f". {INVARIANT_BASE}"]
    for name, count in least.items():
        grep = "grep -c '^Data: '" if name == "data" else f"grep -cxF '{COUNTED_LINES[name]}'"
        tests.append(f"[ $({grep} {INVARIANT_JOURNAL}) -ge $(({name} + {count})) ]")
    return " && ".join(tests)


def board1_matches(on):
    """A shell test: board 1's last state is ON (rig.board_matches)."""
    return rig.board_matches(on, BOARD_LOG.format(1))


def invariant_row(seed):
    """The row's steps, its datagrams and its windows for SEED. Checked by
    check_invariant."""
    chooser = random.Random(seed * 7919 + 8)
    sent = []
    model = {"board": set(), "shadow": set()}  # the board's outputs, the process's shadow
    counts = {"lost": 0, "ready": 1, "waiting": 1}  # since the baseline: the start's
    windows = []
    present = True
    steps = [sh("inv.stop", "printf 'PELLWICK_DEVICE=SER-B\\nPELLWICK_QUIET=\\n' > /etc/default/pellwick-1025; "
                            f"systemctl stop {UNIT}"),
             # The firmware started afresh, all off; the new run writes nothing to it.
             ("plug", 1), sh("inv.base", BASELINE), ("mark", "inv.start"),
             sh("inv.started", f"systemctl reset-failed {UNIT}; systemctl start {UNIT}"),
             wait_sh("inv.ready", 20000, journal_counts_at_least(ready=1, waiting=1)),
             command_line("inv.cmdline"), sh("inv.pid0", MAIN_PID), ("mark", "inv.begin")]

    def datagram(pairs_only=False):
        if not pairs_only and chooser.random() < 0.2:
            return rig.frame(128, {n for n in range(1, 33) if chooser.random() < 0.5}, chooser.randint(0, 1))
        return f"[{chooser.randint(1, 32)},{chooser.randint(0, 1)}]".encode()

    def stream(k, most, pause_ms=(5, 60), least=0, pairs_only=False):
        """Up to MOST datagrams with pauses, taken into the model; the last
        one's sending marked (inv.sK: the board can match from there)."""
        datagrams = [datagram(pairs_only) for _ in range(chooser.randint(least, most))]
        part = []
        for index, d in enumerate(datagrams):
            sent.append(d)
            model["board"] = rig.outputs_after([d], model["board"])
            model["shadow"] = rig.outputs_after([d], model["shadow"])
            part += ([("mark", f"inv.s{k}")] if index == len(datagrams) - 1 else []) + [
                rig.send(d), ("sleep", chooser.randint(*pause_ms))]
        return part

    kinds = [kind for kind, least in INVARIANT_LEAST.items() for _ in range(least)]
    kinds += ["stall past the write limit"] * chooser.randint(*INVARIANT_LONG_STALLS)
    # With two such stalls the board answers again before the first look in
    # one, while that look's write waits in the other; with one, either.
    answers = chooser.sample([LONG_STALL_ANSWER_BEFORE_LOOK_MS, LONG_STALL_ANSWER_AFTER_LOOK_MS], 2)
    kinds += chooser.choices(list(INVARIANT_WEIGHTS), weights=list(INVARIANT_WEIGHTS.values()),
                             k=INVARIANT_DRAWS - len(kinds))
    chooser.shuffle(kinds)
    schedule = [event for kind in kinds for event in ([kind, "plug"] if kind == "pull" else [kind])] + ["pull"]

    def stop_firmware(k):
        return [sh(f"inv.stall{k}", f"p={FIRMWARE_PID}; echo $p > {STALLED_PID}; kill -STOP $p"),
                ("mark", f"inv.stalled{k}")]

    for k, kind in enumerate(schedule, 1):
        part = [("mark", f"inv.b{k}")] + stream(k, 4)
        event = f"inv.e{k}"
        lines = []
        returns = False
        if kind == "stream":
            part += [("mark", event)] + stream(k, 8)
        elif kind == "pull":
            part += [("mark", event), ("unplug", 1)]
            lines, present = [LOST_LINE], False
        elif kind == "plug":
            part += stream(k, 6, (0, 30)) + [("sleep", chooser.randint(0, 400)), ("plug", 1, event)]
            lines, present, returns = [READY_LINE], True, True
        elif kind == "fast replug":
            part += [("replug", 1, chooser.randint(200, 4000), event)]
            lines, returns = [LOST_LINE, READY_LINE], True
        elif kind == "replug while stopped":
            part += [sh(f"inv.stop{k}", f"p=$({MAIN_PID}); echo $p > {STOPPED_PID}; kill -STOP $p")] + stream(k, 3) \
                + [("unplug", 1)] + stream(k, 3) + [("plug", 1)] + stream(k, 3) \
                + [("mark", event), sh(f"inv.cont{k}", f"kill -CONT $(cat {STOPPED_PID})")]
            lines, returns = [LOST_LINE, READY_LINE], True
        elif kind == "stall":
            # Under hidraw's 5 s for a write: f_hid's four OUT requests take
            # four reports, the fifth write waits, nothing is lost.
            part += stop_firmware(k) + stream(k, 8, (20, 150), least=5) + [
                ("sleep", chooser.randint(100, 1200)), ("mark", event),
                sh(f"inv.unstall{k}", f"kill -CONT $(cat {STALLED_PID})")]
        elif kind == "stall past the write limit":
            # f_hid's four OUT requests take four reports; the fifth write
            # waits, and fails after 5 s while the board stays: the lost
            # line. The board answers again up to 1.5 s after it: before the
            # first look, a second after the loss, or while the shadow's
            # write of that look waits.
            part += stop_firmware(k) + stream(k, 10, (30, 100), least=7) + [
                wait_sh(f"inv.failed{k}", LONG_STALL_LOST_WAIT_MS, journal_counts_at_least(lost=counts["lost"] + 1))] \
                + stream(k, 3) + [("sleep", chooser.randint(*answers.pop())), ("mark", event),
                                  sh(f"inv.unstall{k}", f"kill -CONT $(cat {STALLED_PID})")]
            lines, returns = [LOST_LINE, READY_LINE], True
        elif kind == "restart":
            # The old run takes every datagram sent to it before it ends (one
            # sent after would meet a closed port). reset-failed: the unit's
            # start limit (four a minute) counts a restart by hand too.
            part += [wait_sh(f"inv.taken{k}", rig.INVARIANT_WAIT_MS, journal_counts_at_least(data=len(sent))),
                     sh(f"inv.restart{k}", f"systemctl reset-failed {UNIT}; systemctl restart {UNIT}"),
                     wait_sh(f"inv.restarted{k}", 20000, journal_counts_at_least(waiting=counts["waiting"] + 1)),
                     sh(f"inv.pid{k}", MAIN_PID), ("mark", event)]
            counts["waiting"] += 1
            model["shadow"] = set()
            lines = START_LINES
            # Pairs only: a frame would set every output and hide what the
            # board kept from the old run.
            part += stream(k, 8, pairs_only=True)
        if returns:
            model["board"] = set(model["shadow"])
        counts["lost"] += lines.count(LOST_LINE)
        counts["ready"] += lines.count(READY_LINE)
        wait = journal_counts_at_least(lost=counts["lost"], ready=counts["ready"], data=len(sent))
        if present:
            wait += " && { " + board1_matches(model["board"]) + "; }"
        part += [wait_sh(f"inv.w{k}", rig.INVARIANT_WAIT_MS, wait), ("sleep", rig.INVARIANT_HOLD_MS),
                 ("mark", f"inv.q{k}")]
        steps += part
        windows.append(dict(k=k, kind=kind, model=frozenset(model["board"]), lines=lines, present=present,
                            kept=len(model["board"] - model["shadow"])))
    steps += [("mark", "inv.end"), sh("inv.restarts", f"systemctl show -P NRestarts {UNIT}"),
              sh("inv.journal", f"journalctl -q -o json --output-fields={JOURNAL_FIELDS} -u {UNIT} -u pellwick@1026"),
              sh("inv.kernel", "journalctl -q -k -o cat | grep -E 'pellwick\\[|\\(pellwick\\)'")]
    return dict(steps=steps, seed=seed, sent=sent, windows=windows)


def unit_journal(text):
    """(microseconds on the monotonic clock, message, pid, the program's
    unit, the unit a line of systemd's is about) of journalctl -o json lines."""
    entries = []
    for line in text.splitlines():
        try:
            entry = json.loads(line)
        except ValueError:
            continue
        message = entry.get("MESSAGE") or ""
        if isinstance(message, list):
            message = bytes(message).decode(errors="replace")
        entries.append((int(entry["__MONOTONIC_TIMESTAMP"]), message, entry.get("_PID", ""),
                        entry.get("_SYSTEMD_UNIT", ""), entry.get("UNIT", "")))
    return entries


def board_of(it, index):
    """Board INDEX's timeline (rig.board_timeline), and whether its log's
    states and its times file agree line for line."""
    def item(key):
        return it.results.get((SCENARIO, key.replace("board0", f"board{index}")))
    times = [line for line in (item("board0.times") or b"").decode().splitlines()
             if line.split()[1:] in (["ready"], ["report"])]
    states = [line for line in (item("board0") or b"").decode().splitlines()
              if line == "ready" or line.startswith("report ")]
    return rig.board_timeline(item), len(times) == len(states)


def check_invariant(it, row):
    seed = row["seed"]
    for key in ["inv.ready"] + [key[:-len(".status")] for (_, key) in it.results
                               if re.fullmatch(r"inv\.(taken|restarted|failed)\d+\.status", key)]:
        it.waited(key)
    for (_, key) in it.results:
        if re.fullmatch(r"inv\.(stop|cont|stall|unstall|restart)\d+\.status", key) and it(key) != "exit 0":
            it.problems.append(f"{key[:-len('.status')]}: {it(key)}: {it(key[:-len('.status')])}")
    it.expect("command line of pellwick@1025 (PELLWICK_QUIET empty: echoes)",
              "/usr/bin/pellwick --port=1025 --device=SER-B --reconnect ", it("inv.cmdline"))
    timeline, aligned = board_of(it, 1)
    if not aligned:
        it.problems.append("board 1's log and its times file do not hold the same starts and reports")
    start, begin, end = (int(it(key) or 0) for key in ("inv.start", "inv.begin", "inv.end"))
    entries = unit_journal(it("inv.journal"))
    program = [(t, m) for t, m, pid, unit, _ in entries if unit == f"{UNIT}.service" and pid != "1" and start <= t <= end]
    echoes = [m for _, m in program if m.startswith("Data: ")]
    others = [(m, t) for t, m in program if not m.startswith("Data: ")]
    if echoes != [rig.echo(d).rstrip("\n") for d in row["sent"]]:
        it.problems.append(f"seed {seed}: echoes in the journal: {len(echoes)} of {len(row['sent'])} datagrams, "
                           "or not in order")
    # systemd's lines: a restart's, as many as there were restarts; nothing else.
    restarts = sum(1 for window in row["windows"] if window["kind"] == "restart")
    said = {name: 0 for name in RESTART_LINES}
    for t, m, pid, unit, about in entries:
        if not start <= t <= end or (unit == f"{UNIT}.service" and pid != "1"):
            continue
        name = next((name for name, pattern in RESTART_LINES.items() if re.fullmatch(pattern, m)), None)
        if pid == "1" and about == f"{UNIT}.service" and name:
            said[name] += 1
        else:
            it.problems.append(f"seed {seed}: unexpected in the journal, {(t - begin) / 1e6:+.3f} s: "
                               f"{unit or about} pid {pid}: {m!r}")
    # The CPU time line comes where systemd accounts it (257; 252 with the
    # unit's accounting on): one a stop at most.
    consumed = said.pop("consumed")
    it.expect(f"systemd's lines about {UNIT} in the row (its start, then {restarts} restarts)",
              {name: restarts + (name in ("starting", "started")) for name in said}, said)
    if consumed > restarts:
        it.problems.append(f"{consumed} lines of the CPU time consumed, for {restarts} restarts")
    if it("inv.kernel"):
        it.problems.append("the kernel's lines naming pellwick:\n" + it("inv.kernel"))
    it.expect(f"NRestarts of {UNIT} (restarts by systemctl are not the unit's own)", "0\n", it("inv.restarts"))
    pids = [it(key).strip() for (_, key) in it.results if re.fullmatch(r"inv\.pid\d+", key)]
    if len(pids) != restarts + 1 or len(set(pids)) != len(pids) or "0" in pids or "" in pids:
        it.problems.append(f"seed {seed}: main PIDs at the start and after each of {restarts} restarts: {pids}")
    other_board = [(us, on) for us, on in board_of(it, 0)[0] if begin <= us <= end]
    if other_board:
        it.problems.append(f"board 0 (SER-A, pellwick@1026) took reports during the row: {other_board}")

    figures = {kind: [] for kind in INVARIANT_KINDS}
    lost_figures, replug_nodes, failed_figures = [], [], []
    stalls, stall_lines = [], []
    at = 0

    def line_in_window(line, first, last, what):
        nonlocal at
        got = others[at] if at < len(others) else None
        if got is None or got[0] != line:
            it.problems.append(f"seed {seed}: {what}: expected the line {line!r}, got {got[0] if got else 'none'!r}")
            return None
        at += 1
        if not first <= got[1] <= last:
            it.problems.append(f"seed {seed}: {what}: {line!r} {(got[1] - first) / 1e6:.3f} s after the window "
                               f"began, outside it ({(last - first) / 1e6:.3f} s)")
        return got[1]

    for line in START_LINES:
        line_in_window(line, start, begin, "the start")
    for window in row["windows"]:
        k, kind = window["k"], window["kind"]
        first, event, settled, last = (int(it(f"inv.{m}{k}") or 0) for m in ("b", "e", "s", "q"))
        if kind == "fast replug":
            # The host's hub takes the connect change after its debounce: the
            # program's part begins at the new node.
            node = int(it(f"inv.e{k}.node") or 0)
            replug_nodes.append((node - event) / 1e6)
            event = node
        reference = max(event, settled)
        for line in window["lines"]:
            t = line_in_window(line, first, last, f"event {k} ({kind})")
            if t is not None and line == LOST_LINE and kind == "pull":
                lost_figures.append((t - event) / 1e6)
            if t is not None and line == LOST_LINE and kind == "stall past the write limit":
                failed_figures.append((t - int(it(f"inv.stalled{k}") or 0)) / 1e6)
                stall_lines = [t]
                reference = max(reference, t)
            elif t is not None and line == READY_LINE and kind == "stall past the write limit":
                stall_lines.append(t)
        if not window["present"]:
            continue
        bound = LONG_STALL_BOUND_S if kind == "stall past the write limit" else rig.INVARIANT_BOUND_S
        took, mismatch = rig.time_to_match(timeline, last, window["model"], event, reference)
        if took is None:
            it.problems.append(f"seed {seed}: event {k} ({kind}): after the quiet moment board 1: {mismatch}; the "
                               f"wait: {it(f'inv.w{k}.status')}")
            continue
        figures[kind].append(took)
        if kind == "stall past the write limit" and len(stall_lines) == 2:
            lost_at, ready_at = stall_lines
            stalls.append(f"  event {k}, a stall past the write limit: the lost line "
                          f"{(lost_at - int(it(f'inv.stalled{k}') or 0)) / 1e6:.3f} s after SIGSTOP, the ready line "
                          f"{(ready_at - lost_at) / 1e6:.3f} s and SIGCONT {(event - lost_at) / 1e6:.3f} s after the "
                          f"lost line ({'after' if event > ready_at else 'before'} the look), board 1 matched "
                          f"{took * 1e3:.0f} ms after the later")
        if took > bound:
            it.problems.append(f"seed {seed}: event {k} ({kind}): board 1 matched the model {took:.3f} s after it, "
                               f"bound {bound} s")
    if others[at:]:
        it.problems.append(f"seed {seed}: lines after the last event's: {[m for m, _ in others[at:]]!r}")
    it.show(f"seed {seed} (--seed {seed} repeats it): {len(row['windows'])} events, {len(row['sent'])} datagrams "
            f"({len(echoes)} echoed), {len(START_LINES) + sum(len(w['lines']) for w in row['windows'])} program "
            f"lines other than echoes, {restarts} restarts (systemd's lines {consumed} CPU time, "
            f"{', '.join(f'{said[name]} {name}' for name in said)}); guest time {(end - begin) / 1e6:.1f} s",
            f"from the event to board 1 matching the model (bound {rig.INVARIANT_BOUND_S * 1e3:.0f} ms, a stall past "
            f"the write limit {LONG_STALL_BOUND_S * 1e3:.0f} ms from the later of SIGCONT and the lost line):")
    for kind in INVARIANT_KINDS:
        if kind == "pull":
            continue
        values = figures[kind]
        it.show(f"  {kind:27} {len(values):3} events: median {statistics.median(values) * 1e3:5.0f} ms, largest "
                f"{max(values) * 1e3:5.0f} ms" if values else f"  {kind:27}   0 events")
    for what, values, note in (("fast replug, to the node", replug_nodes, "the kernel's: from the unbind to the new node"),
                               ("pull, to the lost line", lost_figures, f"bound {rig.INVARIANT_BOUND_S * 1e3:.0f} ms"),
                               ("past the limit, lost line", failed_figures,
                                "from SIGSTOP: four writes, then hidraw's 5 s")):
        if values:
            it.show(f"  {what:27} {len(values):3} events: median {statistics.median(values) * 1e3:5.0f} ms, largest "
                    f"{max(values) * 1e3:5.0f} ms ({note})")
    it.show("  outputs on at each restart's quiet moment that only the old run set (the board kept them): "
            + ", ".join(str(window["kept"]) for window in row["windows"] if window["kind"] == "restart"), *stalls)
    it.problems += [f"seed {seed}: a lost line {t:.3f} s after its pull, bound {rig.INVARIANT_BOUND_S} s"
                    for t in lost_figures if t > rig.INVARIANT_BOUND_S]


IDLE_SECONDS = 10
IDLE_CPU_SHARE_MOST = 0.05  # of the idle span, in CPU time
# udev's events for the hidraw nodes, with the guest's monotonic clock at
# each (as the journal's and the rig's marks).
UDEV_MONITOR_LOG = "/tmp/rig/udev-monitor.log"
UDEV_MONITOR_START = (f"udevadm monitor --udev --subsystem-match=hidraw > {UDEV_MONITOR_LOG} 2>&1 & "
                      f"echo $! > {UDEV_MONITOR_LOG}.pid; until grep -q '^UDEV' {UDEV_MONITOR_LOG}; do sleep 0.02; done")
UDEV_MONITOR_STOP = (f"kill $(cat {UDEV_MONITOR_LOG}.pid); while kill -0 $(cat {UDEV_MONITOR_LOG}.pid) 2> /dev/null; "
                     f"do sleep 0.02; done; cat {UDEV_MONITOR_LOG}")
BURST_PORT = 1025
PIDS = "for u in pellwick@1025 pellwick@1026; do echo $u pid $(systemctl show -P MainPID $u); done"
UPGRADE_SUFFIX = "+upgrade1"
ROWS = [
    dict(name="boot", check=check_boot, steps=[
        wait_sh("boot", 60000, "systemctl is-system-running --wait >/dev/null; systemctl is-system-running; "
                               "systemd-analyze time | head -n 1; systemd-analyze blame | head -n 6")]),
    dict(name="dpkg_i_with_a_board_plugged", check=check_dpkg, steps=[
        sh("dpkg.before", NODES), sh("dpkg", "dpkg -i /run/rig/pellwick.deb"),
        wait_sh("dpkg.nodes", 5000, f"[ \"$({NODES} | cut -d' ' -f2- | sort -u)\" = 'root:plugdev 660' ] && {NODES}")]),
    dict(name="enable_now_without_a_default_file", check=check_first_board, steps=[
        sh("first.enable", f"systemctl enable --now {UNIT}"), started("first.start"),
        rig.send(b"[5,1]"), report_taken("first.data", 0, b"[5,1]"), command_line("first.cmdline"),
        board_log("first.board0", 0)]),
    dict(name="runs_as_the_dynamic_user_pellwick_in_plugdev", check=check_dynamic_user,
         steps=[sh("user", status_of(UNIT))]),
    dict(name="systemd_analyze_security", check=check_security,
         steps=[sh("security", f"systemd-analyze security {UNIT}")]),
    dict(name="quiet_a_burst_adds_no_journal_lines", check=check_quiet_burst, steps=[
        sh("quiet.lines_before", "journalctl -q -u pellwick@1025 | wc -l"),
        sh("quiet.count", f"grep -c '^report ' {BOARD_LOG.format(0)} > /tmp/rig/quiet.count")]
        + quiet_burst_steps() + [
        # Frames that wait together go into one report: until a report
        # came and the last one leaves output 5 alone on, as the last frame.
        wait_sh("quiet.taken", 20000, f"[ $(grep -c '^report ' {BOARD_LOG.format(0)}) -gt "
                                      f"$(cat /tmp/rig/quiet.count) ] && grep '^report ' {BOARD_LOG.format(0)} "
                                      f"| tail -1 | grep -q ' outputs 00001{'0' * 27}$'"),
        ("sleep", 1000), sh("quiet.lines_after", "journalctl -q -u pellwick@1025 | wc -l"),
        board_log("quiet.board0", 0)]),
    dict(name="a_port_below_1024_is_refused_on_a_line_of_its_own", check=check_permission_denied, steps=[
        sh("port80.start", "systemctl start pellwick@80"),
        wait_sh("port80", 10000, f"{journal('pellwick@80')} | grep -q '^Cannot listen' && {journal('pellwick@80')}"),
        sh("port80.stopped", "systemctl stop pellwick@80; systemctl is-active pellwick@80")]),
    dict(name="stop_leaves_the_outputs", check=check_stop, steps=[
        sh("stop", f"systemctl stop {UNIT}; sleep 1; systemctl is-active {UNIT}"), board_log("stop.board0", 0),
        sh("stop.journal", f"journalctl -q -o cat -u {UNIT} | tail -n 2")]),
    dict(name="enable_now_with_a_default_file", check=check_chosen_board, steps=[
        sh("chosen.enable", "printf 'PELLWICK_DEVICE=SER-B\\nPELLWICK_QUIET=\\n' > /etc/default/pellwick-1025; "
                            f"systemctl enable --now {UNIT}"),
        started("chosen.start"), rig.send(b"[5,1]"), report_reached("chosen.data", 1, b"[5,1]"),
        board_log("chosen.board0", 0), board_log("chosen.board1", 1)]),
    dict(name="two_instances_two_boards_by_serial", check=check_two_instances, steps=[
        sh("two.enable", "printf 'PELLWICK_DEVICE=SER-A\\nPELLWICK_QUIET=\\n' > /etc/default/pellwick-1026; "
                         "systemctl enable --now pellwick@1026"),
        started("two.ready1026", "pellwick@1026"),
        rig.send(b"[1,1]", port=1025), rig.send(b"[2,1]", port=1026),
        report_reached("two.data1025", 1, b"[1,1]"), report_reached("two.data1026", 0, b"[2,1]", "pellwick@1026"),
        board_log("two.board0", 0), board_log("two.board1", 1),
        sh("two.users", f"{status_of(UNIT)}; {status_of('pellwick@1026')}")]),
    dict(name="idle_cost_with_the_real_hidapi", check=check_idle_cost, steps=[
        sh("idle_cost", f"pid=$(systemctl show -P MainPID {UNIT}); "
                        "switches() { awk '/^voluntary_ctxt_switches/ {print $2}' /proc/$pid/status; }; "
                        "t=$(cut -d' ' -f1 /proc/uptime); a=$(switches); r=$(cut -d' ' -f1 /proc/$pid/schedstat); "
                        f"sleep {IDLE_SECONDS}; "
                        "b=$(switches); q=$(cut -d' ' -f1 /proc/$pid/schedstat); u=$(cut -d' ' -f1 /proc/uptime); "
                        "echo wakeups $((b - a)); echo cpu_ns $((q - r)); "
                        "echo seconds $(awk -v t=$t -v u=$u 'BEGIN {print u - t}')")]),
    # The restart rows as before --reconnect became the default: the instance
    # file turns it off. The unit's start limit (four starts a minute) counts
    # the starts of the rows before too: reset-failed gives these rows all
    # four: the restart here, and one every 5 s while the idle row's board is
    # away for 12 s, three at most.
    dict(name="without_reconnect_in_the_instance_file", check=check_without_reconnect, steps=[
        sh("noreconnect", "printf 'PELLWICK_RECONNECT=\\n' >> /etc/default/pellwick-1025; "
                          f"systemctl reset-failed {UNIT}; systemctl restart {UNIT}"),
        running("noreconnect.start"), command_line("noreconnect.cmdline")]),
    dict(name="unplugged_while_idle_then_back", check=check_unplug_idle, steps=[
        ("mark", "idle.unplug"), ("unplug", 1), ("sleep", 12000), ("mark", "idle.plug"), ("plug", 1),
        started("idle.back"), rig.send(b"[7,1]"), report_reached("idle.data", 1, b"[7,1]"),
        board_log("idle.board1", 1), sh("idle.journal", f"journalctl -q -o json -u {UNIT}")]),
    dict(name="unplugged_during_a_burst", check=check_burst, steps=[
        board_log("burst.before", 1), sh("burst.id", f"systemctl show -P InvocationID {UNIT} > /tmp/rig/burst.id"),
        ("unplug-later", 1, 40)] + [rig.send(d) for d in rig.BURST[:-1]] + [("sleep", 500), rig.send(rig.BURST[-1]),
        wait_sh("burst.journal", 10000, f"{journal(invocation='$(cat /tmp/rig/burst.id)')} | grep -qx 'Tarnel Error!!' "
                                        f"&& {journal(invocation='$(cat /tmp/rig/burst.id)')}"),
        board_log("burst.board1", 1)]),
    # The default again (--reconnect), pellwick@1025 without -d: it passes
    # over SER-A, which pellwick@1026 holds, and takes SER-B.
    dict(name="reconnect_pulled_and_back_in_the_same_process", check=check_reconnect_in_place, steps=[
        ("plug", 1), sh("back.file", "printf 'PELLWICK_QUIET=\\n' > /etc/default/pellwick-1025; "
                                     f"systemctl reset-failed {UNIT}; systemctl restart {UNIT}"),
        running("back.start"), sh("back.pid.before", f"systemctl show -P MainPID {UNIT}"),
        board_log("back.board0.before", 0), board_log("back.board1.before", 1),
        rig.send(b"[1,1]"), report_reached("back.first", 1, b"[1,1]"),
        sh("back.monitor", UDEV_MONITOR_START), ("mark", "back.unplug"), ("unplug", 1),
        wait_sh("back.lost", 5000, f"{journal()} | grep -qx 'Tarnel SER-B lost; waiting for it'"),
        rig.send(b"[3,1]"), rig.send(b"[2,1]", port=1026),
        wait_sh("back.away", 5000, f"{journal()} | grep -qxF 'Data: [3,1]'"),
        report_reached("back.data1026", 0, b"[2,1]", "pellwick@1026"),
        ("plug", 1, "back.node"),
        wait_sh("back.ready", 10000, f"[ $({journal()} | grep -cx 'Tarnel SER-B ready') -ge 2 ]"),
        sh("back.udev_events", UDEV_MONITOR_STOP), sh("back.board1.times", f"cat {BOARD_LOG.format(1)}.times"),
        rig.send(b"[4,1]"), report_reached("back.after", 1, b"[4,1]"),
        sh("back.pid.after", f"systemctl show -P MainPID {UNIT}"), sh("back.restarts", f"systemctl show -P NRestarts {UNIT}"),
        board_log("back.board0", 0), board_log("back.board1", 1),
        sh("back.journal", f"journalctl -q -o json -u {UNIT}"),
        # As the rows after these expect it.
        sh("back.restore", "printf 'PELLWICK_DEVICE=SER-B\\nPELLWICK_QUIET=\\n' > /etc/default/pellwick-1025"),
        ("unplug", 1)]),
    # The invariant under systemd, for the seed of the run (main fills it
    # in): it begins and ends with SER-B away, as the rows around it.
    dict(name="outputs_match_the_datagrams_under_random_faults", check="invariant", steps=[]),
    # A mistake that no restart mends ends with the unit failed after its
    # four starts, the reason in the journal.
    dict(name="a_bad_option_ends_failed_after_its_tries", check=check_bad_option, steps=[
        sh("bad.start", "printf 'PELLWICK_OPTIONS=--no-such-option\\n' > /etc/default/pellwick-1027; "
                        "systemctl start pellwick@1027"),
        wait_sh("bad.failed", 40000, "systemctl is-failed -q pellwick@1027 && journalctl -q -o cat -u pellwick@1027 | "
                                     "grep -x 'pellwick@1027.service: Start request repeated too quickly.' && "
                                     "systemctl is-failed pellwick@1027"),
        sh("bad.journal", "journalctl -q -o cat -u pellwick@1027"),
        sh("bad.clean", "systemctl reset-failed pellwick@1027; rm /etc/default/pellwick-1027")]),
    dict(name="apt_remove_stops_and_removes_the_units", check=check_remove, steps=[
        sh("remove", "apt remove -y pellwick"),
        sh("remove.after", "systemctl is-active pellwick@1025 pellwick@1026; "
                           "grep -qx pellwick /proc/[0-9]*/comm && echo pellwick still running || "
                           "echo no pellwick process; "
                           "systemctl cat pellwick@1025 >/dev/null 2>&1 && echo unit file still there || "
                           "echo no unit file"),
        sh("remove.units", "systemctl list-units --all --no-legend 'pellwick@*'")]),
    dict(name="a_reinstall_brings_the_enabled_instances_back", check=check_reinstall, steps=[
        ("plug", 1), sh("reinstall", "cd /run/rig && apt install -y ./pellwick.deb"),
        started("reinstall.1025"), started("reinstall.1026", "pellwick@1026"),
        sh("reinstall.active", "systemctl is-active pellwick@1025 pellwick@1026")]),
    dict(name="upgrade_restarts_the_running_instances", check="upgrade", steps=[
        running("upgrade.ready"),
        # pellwick@1026 runs without being enabled: the upgrade restarts it
        # all the same (prerm stops nothing on an upgrade).
        sh("upgrade.disabled", "systemctl disable pellwick@1026 2>/dev/null; systemctl is-enabled pellwick@1026; "
                               "systemctl is-active pellwick@1026"),
        sh("upgrade.before", PIDS), ("mark", "upgrade.mark"),
        sh("upgrade", "apt install -y /run/rig/pellwick-upgrade.deb"),
        sh("upgrade.after", PIDS + "; for u in pellwick@1025 pellwick@1026; do pid=$(systemctl show -P MainPID $u); "
                           "echo $u exe $(readlink /proc/$pid/exe); "
                           "echo $u sha256 $(sha256sum < /proc/$pid/exe | cut -d' ' -f1); "
                           "echo $u --version $(/proc/$pid/exe --version </dev/null | tail -n 1); done; "
                           "echo installed $(dpkg-query -W -f='${Version}' pellwick)"),
        started("upgrade.started"), board_log("upgrade.board1.before", 1),
        rig.send(b"[5,1]"), report_reached("upgrade.data", 1, b"[5,1]"), board_log("upgrade.board1", 1),
        sh("upgrade.journal", f"journalctl -q -o json -u {UNIT}")]),
    # --bind of an address that the machine gets later, as at boot before
    # DHCP gives it: with --reconnect (the default) the instance waits for it
    # in one run, and listens there once it is added, 2 s later.
    dict(name="bind_waits_for_an_address_that_comes_later", check=check_bind_waits, steps=[
        sh("later.restart", "printf 'PELLWICK_DEVICE=SER-B\\nPELLWICK_QUIET=\\n"
                            f"PELLWICK_OPTIONS=\"--bind {LATER_ADDRESS}\"\\n' > /etc/default/pellwick-1025; "
                            f"systemctl reset-failed {UNIT}; systemctl restart {UNIT}"),
        wait_sh("later.waiting", 10000, f"{journal()} | grep -qxF '{WAITING_FOR_ADDRESS.strip()}' && {journal()}"),
        command_line("later.cmdline"), sh("later.before", SERVICE_STATE), ("sleep", 2000),
        sh("later.active", f"systemctl is-active {UNIT}"), board_log("later.board1.before", 1),
        ("mark", "later.added"), sh("later.add", f"ip address add {LATER_ADDRESS}/32 dev lo"),
        started("later.ready"), rig.send(b"[6,1]", address=LATER_ADDRESS),
        report_reached("later.data", 1, b"[6,1]"), sh("later.after", SERVICE_STATE),
        board_log("later.board1", 1), sh("later.journal", f"journalctl -q -o json -u {UNIT}")]),
    # LEDBlinky on another machine, as README.md's service section gives it:
    # a refused sender's 520 bytes do not end (and so do not restart) it.
    # 127.0.0.2 stands for LEDBlinky's machine; an unbound socket's datagram
    # to loopback leaves from 127.0.0.1, the refused sender.
    dict(name="from_a_refused_senders_520_bytes_do_not_restart_it", check=check_from, steps=[
        sh("from.restart", "printf 'PELLWICK_DEVICE=SER-B\\nPELLWICK_QUIET=\\n"
                           f"PELLWICK_OPTIONS=\"{FROM_OPTIONS}\"\\n' > /etc/default/pellwick-1025; "
                           f"systemctl restart {UNIT}"),
        running("from.start"), command_line("from.cmdline"), sh("from.before", SERVICE_STATE),
        board_log("from.board1.before", 1),
        rig.send(b"[3,1]"), rig.send(rig.OVERSIZE), ("sleep", 500), rig.send(b"[4,1]", source="127.0.0.2"),
        report_reached("from.data", 1, b"[4,1]"), ("sleep", 1000), sh("from.after", SERVICE_STATE),
        sh("from.active", f"systemctl is-active {UNIT}"), board_log("from.board1", 1)]),
    # With --reconnect (the default) nothing that arrives ends the run: ten
    # datagrams too long from an allowed sender leave the same process, no
    # restart, the unit active, and one line.
    dict(name="ten_datagrams_too_long_do_not_restart_it", check=check_too_long, steps=[
        sh("long.before", SERVICE_STATE), board_log("long.board1.before", 1),
        *[rig.send(rig.OVERSIZE, source="127.0.0.2") for _ in range(10)],
        rig.send(b"[5,1]", source="127.0.0.2"), report_reached("long.data", 1, b"[5,1]"), ("sleep", 1000),
        sh("long.after", SERVICE_STATE), sh("long.active", f"systemctl is-active {UNIT}"),
        board_log("long.board1", 1)]),
    # A log file of its own, where the unit lets it write; then where the
    # sandbox does not, which ends the run before the socket.
    dict(name="log_file_in_var_log_pellwick_beside_the_journal", check=check_log_file, steps=[
        ("clock", "log.before"),
        sh("log.restart", "printf 'PELLWICK_DEVICE=SER-B\\n"
                          f"PELLWICK_OPTIONS=\"--log {LOG_FILE}\"\\n' > /etc/default/pellwick-1025; "
                          f"systemctl reset-failed {UNIT}; systemctl restart {UNIT}"),
        running("log.start"), command_line("log.cmdline"),
        rig.send(b"[6,1]"), report_taken("log.data", 1, b"[6,1]"), ("clock", "log.after"),
        sh("log.file", f"cat {LOG_FILE}"),
        sh("log.facts", f"date +%z; stat -c '%U %a' {LOG_FILE}; readlink /var/log/pellwick; "
                        "systemctl --version | head -n 1")]),
    dict(name="log_file_where_the_sandbox_keeps_it_read_only_is_refused", check=check_refused_logs, steps=[
        sh("refused.start", "; ".join(f"printf 'PELLWICK_OPTIONS=\"--log {path}\"\\n' > /etc/default/pellwick-{port}; "
                                      f"systemctl start pellwick@{port}" for port, path, _ in REFUSED_LOGS))]
        + [wait_sh(f"refused.{port}", 10000, f"{journal(f'pellwick@{port}')} | grep -q '^Cannot write the log' && "
                                            f"{journal(f'pellwick@{port}')}") for port, _, _ in REFUSED_LOGS]
        + [sh("refused.after", "".join(f"[ -e {path} ] && echo {path} present || echo {path} absent; "
                                       for _, path, _ in REFUSED_LOGS)
              + "".join(f"systemctl stop pellwick@{port}; systemctl reset-failed pellwick@{port} 2>/dev/null; "
                        f"rm /etc/default/pellwick-{port}; " for port, _, _ in REFUSED_LOGS)
              + "systemctl is-active " + " ".join(f"pellwick@{port}" for port, _, _ in REFUSED_LOGS))]),
    dict(name="the_clean_removal_leaves_nothing", check=check_purge, steps=[
        sh("purge", "systemctl disable --now pellwick@1025 pellwick@1026 && apt purge -y pellwick && "
                    "rm -f /etc/default/pellwick-*"),
        sh("purge.after", "ls -d /etc/systemd/system/*.wants/pellwick@* /etc/default/pellwick-* /usr/bin/pellwick "
                          "/var/log/pellwick /var/log/private/pellwick 2>/dev/null; dpkg-query -W -f='${Status}\\n' pellwick 2>/dev/null; "
                          "grep -lx pellwick /proc/[0-9]*/comm 2>/dev/null; "
                          "systemctl list-units --all --no-legend 'pellwick@*'")]),
]


def upgrade_package(work, old_version):
    """The package of this source tree with a version above OLD_VERSION, built
    by scripts/package in the work directory: (its path, its version)."""
    version = old_version + UPGRADE_SUFFIX
    source = os.path.abspath(os.path.join(HERE, "..", ".."))
    build = os.path.relpath(os.path.join(work, "upgrade-package"), source)
    result = subprocess.run([os.path.join(source, "scripts", "package"), build, f"-DPELLWICK_VERSION={version}"],
                            text=True, capture_output=True)
    if result.returncode != 0:
        sys.exit("service rig: scripts/package failed for the upgrade:\n" + result.stderr[-4000:])
    return result.stdout.strip().splitlines()[-1], version


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--deb", required=True)
    parser.add_argument("--guest-bin", required=True)
    parser.add_argument("--work", default=os.path.join(HERE, "..", "..", "build", "vm"))
    parser.add_argument("--only", nargs="*", help="these rows only (their steps may need earlier rows')")
    parser.add_argument("--release", default=host_codename(),
                        help="the guest's Debian release, a codename (default: this machine's)")
    parser.add_argument("--seed", type=int, help="seed of the invariant row's schedule (default: from the clock)")
    options = parser.parse_args()
    work = os.path.abspath(options.work)
    os.makedirs(work, exist_ok=True)

    rows = [row for row in ROWS if not options.only or row["name"] in options.only]
    old_version = subprocess.run(["dpkg-deb", "-f", options.deb, "Version"], check=True, text=True,
                                 capture_output=True).stdout.strip()
    upgrade_deb, new_version = upgrade_package(work, old_version)
    new_sha256 = hashlib.sha256(subprocess.run(
        f"dpkg-deb --fsys-tarfile '{upgrade_deb}' | tar -xO ./usr/bin/pellwick", shell=True, check=True,
        capture_output=True).stdout).hexdigest()
    seed = options.seed if options.seed is not None else int(time.time() * 1000) % 1000000
    for row in rows:
        if row["check"] == "upgrade":
            row["check"] = lambda it: check_upgrade(it, old_version, new_version, new_sha256)
        if row["check"] == "invariant":
            print(f"service rig: the invariant's schedule with seed {seed} (--seed {seed} repeats it)", flush=True)
            row.update(invariant_row(seed))
            row["check"] = lambda it, row=row: check_invariant(it, row)
    started_at = time.monotonic()
    vmlinuz, load = rig.fetch_kernel(work, MODULES)
    image, built = root_image(work, options.deb, options.release)
    print(f"service rig: a Debian {options.release} guest", flush=True)
    scenario = dict(name=SCENARIO, boards=BOARDS, args=None, steps=[step for row in rows for step in row["steps"]])
    payload = {"pellwick.deb": (open(options.deb, "rb").read(), 0o644),
               "pellwick-upgrade.deb": (open(upgrade_deb, "rb").read(), 0o644),
               "rig.service": (RIG_UNIT.encode(), 0o644),
               "scenarios/00.txt": (rig.scenario_file(scenario).encode(), 0o644)}
    for program in ("rig_guest", "board_firmware"):
        payload[program] = (open(os.path.join(options.guest_bin, program), "rb").read(), 0o755)
    initramfs = os.path.join(work, f"service-{options.release}-initramfs.cpio")
    with open(initramfs, "wb") as f:
        f.write(build_initramfs(load, payload))
    packed = time.monotonic()
    console, results_text = rig.boot(vmlinuz, initramfs, work, drive=image, timeout_s=BOOT_TIMEOUT_S,
                                    name=f"service-{options.release}-")
    booted = time.monotonic()
    results, done = rig.parse_results(results_text)

    failed = 0
    for row in rows:
        it = Items(results)
        row["check"](it)
        print(("PASS " if not it.problems else "FAIL ") + row["name"])
        for line in it.evidence:
            print("      | " + line)
        for problem in it.problems:
            print("    " + problem.replace("\n", "\n    "))
        failed += 1 if it.problems else 0
    error = (results.get((SCENARIO, "error")) or b"").decode(errors="replace")
    if error:
        print("service rig: the guest could not carry out every step:\n" + error)
    if not done:
        print("service rig: the guest did not finish; its console:\n" + console[-6000:])
    print(f"service rig: root image {'built' if built else 'from the cache'}, packed in {packed - started_at:.1f} s, "
          f"virtual machine ran {booted - packed:.1f} s, {time.monotonic() - started_at:.1f} s in all")
    print(f"{len(rows) - failed} passed, {failed} failed")
    return 0 if failed == 0 and done and not error else 1


if __name__ == "__main__":
    sys.exit(main())
