#!/usr/bin/env python3
"""Test rig, Wine tier: the release pellwick.exe, 32-bit under wine32 and
64-bit under wine64, with its own hidapi (the Windows backend), against USB
gadget boards on dummy_hcd as in rig.py, presented to Wine by its winebus
from their hidraw nodes, in a guest of this machine's Debian release with
its Wine (Wine 8 on Debian 12, 10 on 13: the prefix is made here, with this
machine's Wine, and must match the guest's).

The guest's root is built on this machine from Debian's packages
(mmdebstrap, minbase, amd64 and i386) into an ext4 image, and the Wine
prefix is made on this machine with its own Wine into a second image; both
are kept in the work directory under names made from everything they are
built from. The kernel, its modules, rig_guest and board_firmware are the
rig's. One boot runs every row of both architectures; the guest has no
network card. Wine 8's cfgmgr32 lacks calls hidapi needs and Wine 10's
lists no board, so a test-only cfgmgr32.dll (tests/windows/cfgmgr32_shim.c)
lies beside each exe. Among the rows: the listing looped 200 times with
three boards, and a close right after a read that did not wait, watched for
a write into the memory it freed (tests/windows/late_write_probe.c, beside
each exe too; see LISTING_RUNS); a pull while the board sends input reports
unasked; and tier 6's invariant in short (pulls, plugs, fast replugs, the
firmware stopped while writes come), its schedule drawn from a seed that is
printed first and that --seed gives again.

    wine_rig.py --exe-dir DIR --guest-bin DIR --rule FILE [--work DIR] [--arch ARCH...] [--only SCENARIO...]
                [--seed N]

--exe-dir holds i686/ and x86_64/, each with pellwick.exe and the shim's
cfgmgr32.dll; --guest-bin holds rig_guest and board_firmware; --rule is the
package's udev rule. Building the root needs root (mmdebstrap --mode=root).

What this tier shows, and the figures its bounds rest on: tests/README.md,
"Tier 9: the exe on Wine's HID stack".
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
import service_rig

HERE = os.path.dirname(os.path.abspath(__file__))
MODULES = service_rig.MODULES
BOOT_TIMEOUT_S = 2400  # the listing looped 200 times in each build takes most of it
ARCHES = {"i686": "wine32", "x86_64": "wine64"}
PLAYER = (1000, 1000, [46])  # the user wine runs as: in plugdev, not root

# ---------------------------------------------------------------- the images

ROOT_PACKAGES = ["wine", "wine32:i386", "wine64", "wine64-preloader", "udev"]
ROOT_OPTIONS = ["--variant=minbase", "--mode=root", "--format=directory", "--architectures=amd64,i386",
                "--dpkgopt=path-exclude=/usr/share/doc/*", "--dpkgopt=path-exclude=/usr/share/man/*",
                "--dpkgopt=path-exclude=/usr/share/locale/*", "--dpkgopt=path-exclude=/usr/share/info/*",
                "--customize-hook=chroot \"$1\" useradd -m -u 1000 -U -G plugdev player"]
# The prefix's settings: winebus without its SDL bus (with libsdl2 present it
# would start that bus alone and never look at hidraw), and what +relay
# traces: the idle check's zero-time wait, the loop's wait, the receive and
# the device notices' registration (whose return the rows wait for).
PREFIX_SETTINGS = [
    ["reg", "add", r"HKLM\System\CurrentControlSet\Services\winebus", "/v", "Enable SDL", "/t", "REG_DWORD",
     "/d", "0", "/f"],
    ["reg", "add", r"HKCU\Software\Wine\Debug", "/v", "RelayInclude", "/t", "REG_SZ",
     "/d", "WaitForSingleObject;WaitForMultipleObjects;recvfrom;RegisterDeviceNotificationW", "/f"],
]


def installed_version(package):
    return subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], text=True,
                          capture_output=True).stdout.strip()


def cached(work, stem, inputs):
    key = hashlib.sha256(json.dumps(inputs, sort_keys=True).encode()).hexdigest()[:16]
    return os.path.join(work, f"{stem}-{key}.img")


def replace_cached(work, stem, partial, image):
    for old in os.listdir(work):
        if old.startswith(stem + "-") and old.endswith(".img"):
            os.unlink(os.path.join(work, old))
    os.rename(partial, image)


def root_image(work):
    """The guest's Debian root with Wine, built once for its inputs."""
    codename, sources = service_rig.host_sources()
    image = cached(work, "wine-root", {"codename": codename, "sources": sources, "packages": ROOT_PACKAGES,
                                       "options": ROOT_OPTIONS})
    if os.path.exists(image):
        return image, False
    tree = service_rig.debian_tree(work, "wine-root", "wine rig", codename, sources, ROOT_OPTIONS, ROOT_PACKAGES)
    partial = image + ".partial"
    rig.run(["/usr/sbin/mke2fs", "-q", "-F", "-t", "ext4", "-O", "^has_journal", "-L", "wine-rig", "-d", tree,
             partial, "3G"])
    shutil.rmtree(tree)
    replace_cached(work, "wine-root", partial, image)
    return image, True


def guest_wine_version(image):
    """The version of wine64 in the root image (debugfs reads dpkg's status)."""
    status = subprocess.run(["/usr/sbin/debugfs", "-R", "cat /var/lib/dpkg/status", image], text=True,
                            capture_output=True).stdout
    match = re.search(r"^Package: wine64\n(?:[^\n]+\n)*?Version: (\S+)", status, re.M)
    return match.group(1) if match else None


def prefix_image(work):
    """A 64-bit Wine prefix made by this machine's Wine (the guest's version)
    for the guest's user player, built once for its inputs."""
    version = installed_version("wine64")
    image = cached(work, "wine-prefix", {"wine64": version, "settings": PREFIX_SETTINGS, "owner": PLAYER[:2]})
    if os.path.exists(image):
        return image, False, version
    tree = os.path.join(work, "wine-prefix.partial")
    shutil.rmtree(tree, ignore_errors=True)
    prefix = os.path.join(tree, "prefix")
    os.makedirs(prefix)
    env = dict(os.environ, WINEPREFIX=prefix, WINEARCH="win64", WINEDEBUG="-all", DISPLAY="")
    print(f"wine rig: making the Wine prefix (wine64 {version})", flush=True)
    wine64 = "/usr/lib/wine/wine64"
    # Made once by its first program (wineboot -i would make it twice); the
    # settings go in while that server runs, and reach the disk when it ends.
    # Output to a file: Wine's services keep a pipe open as long as they run.
    subprocess.run(["wineserver", "-p"], env=env, check=True)
    try:
        with open(os.path.join(work, "wine-prefix.log"), "w") as log:
            for command in [["cmd.exe", "/c", "exit"]] + PREFIX_SETTINGS:
                subprocess.run([wine64, *command], env=env, check=True, stdin=subprocess.DEVNULL, stdout=log,
                               stderr=log)
    finally:
        subprocess.run(["wineserver", "-k"], env=env, check=False)
        subprocess.run(["wineserver", "-w"], env=env, check=False)
    for settings in ("system.reg", "user.reg"):
        if not os.path.isfile(os.path.join(prefix, settings)):
            sys.exit(f"wine rig: the prefix has no {settings}")
    uid, gid = PLAYER[:2]
    subprocess.run(["chown", "-R", f"{uid}:{gid}", tree], check=True)
    partial = image + ".partial"
    rig.run(["/usr/sbin/mke2fs", "-q", "-F", "-t", "ext4", "-O", "^has_journal", "-L", "wine-prefix", "-d", tree,
             partial, "2G"])
    shutil.rmtree(tree)
    replace_cached(work, "wine-prefix", partial, image)
    return image, True, version


# ---------------------------------------------------------------- the rows

KARROW = rig.KARROW
TOO_LONG = "recvfrom() failed with error code : 10040\n"  # WSAEMSGSIZE


def board(serial, product=KARROW):
    # winebus takes the product string from the kernel's HID name,
    # "manufacturer product"; with no manufacturer that is the product alone,
    # as Windows reads it from the board.
    return dict(rig.board(serial, product), manufacturer="")


BOARDS = [board("SER-A"), board("SER-B"), board("OTHER", "Karrow HID Port 2")]
# The second board has the rig's usual manufacturer string: Wine 8 reads it
# into the product string, where Windows and Wine 10 do not.
LONE = [board("SER-U"), rig.board("SER-M")]


def wine_major(version):
    """The major number of a Debian wine64 version ("8.0~repack-4": 8)."""
    match = re.match(r"(?:\d+:)?(\d+)\.", version or "")
    return int(match.group(1)) if match else None


def reads_product_string(version):
    """Whether this Wine's winebus reads a board's product string as Windows
    does (Wine 10) rather than from the kernel's HID name, "manufacturer
    product" (Wine 8; no Wine in between was tried)."""
    return (wine_major(version) or 0) >= 10
FRAME = rig.frame(128, {1, 32}, unused_value=7)
BOARD_LOG = "/tmp/rig/board{}.log"
HELD = "ls -l /proc/[0-9]*/fd 2>/dev/null | grep -c ' -> /dev/hidraw'"


def start(name, args):
    return ("start", name, args, PLAYER)


def wait(name, text):
    """Until the instance's output holds the text, its lines ending in CR LF
    as a Windows console program writes them to a file."""
    return ("wait", text.replace("\n", "\r\n"), name)


# The relay's line for the registration of the device notices done (a
# handle, not NULL), on an instance's standard error.
REGISTERED = r"Ret  user32\.RegisterDeviceNotificationW\(\) retval=0*[1-9a-f]"


# The notices count as active this long after the registration returned
# (notices_windows.cpp: Wine's own listener registers with its plug and play
# after that return).
LISTENING_GRACE_S = 1.0


def registered(name, item):
    """Until the instance started with +relay has registered for device
    notices and their second of grace has passed: from then on Wine tells it
    when a board comes and goes."""
    return ("wait-sh", item, 30000,
            f"grep -qE '{REGISTERED}' /tmp/rig/{name}.stderr && sleep {LISTENING_GRACE_S + 0.3}")


def registrations(name, item):
    """How many registrations the instance's relay trace shows so far."""
    return ("sh", item, f"grep -cE '{REGISTERED}' /tmp/rig/{name}.stderr")


# Each thread of the running pellwick.exe (one runs at a time here; Wine
# names its process and threads after the exe unless a thread names itself):
# "TID NAME VOLUNTARY NONVOLUNTARY" (the kernel's counts of context
# switches), then "pid PID", "uptime SECONDS" and "cpu TICKS" (user and
# system time); then "wine PID NAME TID VOLUNTARY" for each thread of Wine's
# own processes (the server, services, winebus's winedevice.exe...). The shell's builtins only while it looks for the process:
# a program started for each of the guest's processes took seconds under
# the emulated CPU.
THREADS = ("for p in /proc/[0-9]*; do read -r name 2>/dev/null < $p/comm && [ \"$name\" = pellwick.exe ] && "
           "pid=${p#/proc/} && break; done; "
           "for t in /proc/$pid/task/*; do echo \"${t##*/} $(tr ' ' _ < $t/comm) $(sed -n "
           "'s/^voluntary_ctxt_switches:[[:space:]]*//p' $t/status) $(sed -n "
           "'s/^nonvoluntary_ctxt_switches:[[:space:]]*//p' $t/status)\"; done; echo pid $pid; "
           "echo uptime $(cut -d' ' -f1 /proc/uptime); echo cpu $(cut -d' ' -f14,15 /proc/$pid/stat); "
           "for p in /proc/[0-9]*; do read -r name 2>/dev/null < $p/comm || continue; case $name in "
           "pellwick.exe) ;; wineserver*|*.exe) for t in $p/task/*; do echo wine ${p#/proc/} $name ${t##*/} "
           "$(sed -n 's/^voluntary_ctxt_switches:[[:space:]]*//p' $t/status 2>/dev/null); done ;; esac; done")


def threads(item):
    return ("sh", item, THREADS)


def last_line(text):
    return (text.splitlines() or [""])[-1]


def snapshot(item, boards):
    """Every board's log so far, as ITEM.boardN."""
    return [("sh", f"{item}.board{i}", f"cat {BOARD_LOG.format(i)}") for i in range(boards)]


def listing(item, usable, present):
    """Until Wine presents the boards: the listing, run once winebus holds the
    PRESENT boards' hidraw nodes and until it lists all PRESENT, USABLE of
    them boards that can be opened (winebus takes each new hidraw node on
    udev's event, and Wine's plug and play then makes its device interface,
    one board's later than another's); its output, error and status are
    ITEM, ITEM.stderr, ITEM.exit."""
    out = f"/tmp/rig/{item}"
    uid, gid, groups = PLAYER
    # The other architecture's listing wrote the same files: each try starts
    # without them, so that only this one's output can end the wait.
    run = (f"{{ setpriv --reuid={uid} --regid={gid} --groups={','.join(map(str, groups))} "
           f"/usr/bin/pellwick --list > {out}.out 2> {out}.err; echo $? > {out}.exit; }}")
    return [("wait-sh", item + ".waited", 60000, f"rm -f {out}.out {out}.err {out}.exit; "
                                                  f"[ $({HELD}) -ge {present} ] && {run} && "
                                                  f"[ $(grep -c ': can be opened' {out}.out) -eq {usable} ] && "
                                                  f"[ $(grep -cE '^(Tarnel|Passed over) .* at ' {out}.out) -eq {present} ]"),
            ("sh", item, f"cat {out}.out"), ("sh", item + ".stderr", f"cat {out}.err"),
            ("sh", item + ".exit", f"cat {out}.exit")]


# The listing looped: at least 200 runs of each exe with three boards. A
# close right after a read that did not wait (the listing's check of each
# board, the bridge's idle check) once left the cancelled read's status to
# be written into memory already freed: 1 crash in 200 runs under Wine 10
# before hidapi's hid_close waited for it
# (dist/windows/hidapi-close-waits-for-cancelled-read.patch). Real Windows
# is believed to allow the same: CancelIo only marks the I/O cancelled and
# returns; the HID class driver completes the read afterwards, and only
# then is its status written into the OVERLAPPED and its event set. So the
# documented rule (CancelIo, CancelIoEx) is to wait for the completion,
# GetOverlappedResult with bWait TRUE, before freeing the OVERLAPPED or the
# buffer; on Windows the completion usually comes at once, so the window is
# narrower than Wine's, not closed. The probe also counts the cancelled reads
# still pending when CancelIo returned, without hidapi: this Wine's figure.
# Under Wine 8 (Debian 12) both rows passed without the patch too (0 crashes
# in 200 listings, 0 late writes in 48 closes, though 48 of 48 cancelled
# reads were still pending when CancelIo returned: the status came before
# hid_close's frees there; 2027-01-04): they tell the fault under Wine 10.
# A step of the guest may take 60 s: a few runs each.
LISTING_RUNS = 200
LISTING_RUNS_PER_STEP = 5
# The same close, LATE_WRITE_CLOSES times in each of LATE_WRITE_STEPS probes
# (tests/windows/late_write_probe.c): 1 late write in 16 closes before.
LATE_WRITE_CLOSES = 16
LATE_WRITE_STEPS = 3


def as_player(command):
    uid, gid, groups = PLAYER
    return f"setpriv --reuid={uid} --regid={gid} --groups={','.join(map(str, groups))} {command}"


def listing_loop(item):
    """The listing LISTING_RUNS times, as ITEM.NNN steps of
    LISTING_RUNS_PER_STEP runs each: a step prints "run" for each run that
    exited 0 with nothing on standard error and both usable boards
    counted, and the run's status, output and error otherwise."""
    out = f"/tmp/rig/{item}"
    run = (f"{as_player(f'/usr/bin/pellwick --list > {out}.out 2> {out}.err')}; s=$?; "
           f"if [ $s -eq 0 ] && [ ! -s {out}.err ] && grep -q '^2 Tarnel boards can be used: ' {out}.out; "
           f"then echo run; else echo \"FAILED run: status $s\"; tr -d '\\r' < {out}.out; cat {out}.err; fi")
    steps = LISTING_RUNS // LISTING_RUNS_PER_STEP
    return ([("mark", item + ".from")]
            + [("sh", f"{item}.{i:03d}", f"for r in {' '.join(['x'] * LISTING_RUNS_PER_STEP)}; do {run}; done")
               for i in range(steps)] + [("mark", item + ".to")])


def late_write_probes(item):
    """late_write_probe.exe LATE_WRITE_CLOSES, LATE_WRITE_STEPS times, as
    ITEM.N, under the loader of this architecture as pellwick_under_wine
    starts the exe."""
    probe = (f"case $PELLWICK_RIG_ARCH in i686) loader=/usr/lib/wine/wine ;; *) loader=/usr/lib/wine/wine64 ;; esac; "
             + as_player("env WINEPREFIX=/mnt/prefix HOME=/home/player XDG_RUNTIME_DIR=/tmp/runtime-player "
                         "WINEDLLOVERRIDES=cfgmgr32=n,b WINEDEBUG=-all,err+virtual $loader "
                         f"/run/rig/win/$PELLWICK_RIG_ARCH/late_write_probe.exe {LATE_WRITE_CLOSES}"))
    return [("sh", f"{item}.{i}", probe) for i in range(LATE_WRITE_STEPS)]


def released(item, held):
    """Until Wine's winebus holds no more than HELD hidraw nodes (a node it
    holds stays open after the unplug until winebus has taken the board
    away)."""
    return ("wait-sh", item, 20000, f"n=$({HELD}); echo $n; [ $n -le {held} ]")


def unplug_all(item, boards):
    """The boards unplugged one at a time, each until Wine let it go, so that
    no board of this scenario is left for the next. Wine 8 departs from
    Windows here: winebus unlinks a removed board from its device list twice,
    on the bus's removal event and again on IRP_MN_REMOVE_DEVICE, and Wine's
    list_remove on an entry already unlinked rewrites its old neighbours.
    With several boards pulled out at once (the rig's own teardown) the
    list's tail pointer can so be left on a removed board, and a board
    plugged in later is linked behind it, where no walk of the list finds
    it: it never reaches the device relations or the listing (its trace:
    "created device ...", then bus relations without it, and at its
    removal "could not find device for L"UDEV" bus device ..."; three runs
    in five lost a board that way). One at a time, each until winebus has
    closed its hidraw node (after the second unlink), the list stays whole.
    Windows never hides a board plugged in after others were pulled out.."""
    return [step for i in range(boards) for step in (("unplug", i), released(f"{item}{i}", boards - 1 - i))]


def drive_steps(name, args):
    """One instance: [5,1], [5,0], a full frame, three idle seconds (with
    +relay: once the device notices are registered), then a datagram too
    long."""
    registration = [registered(name, name + ".registered")] if "+relay" in args else []
    return [start(name, args), wait(name, rig.READY_MARKER)] + [
        step for datagram in (b"[5,1]", b"[5,0]", FRAME)
        for step in (rig.send(datagram), wait(name, rig.echo(datagram)))] + registration + [
        ("mark", name + ".idle_from"), ("sleep", 3000), ("mark", name + ".idle_to"),
        rig.send(rig.OVERSIZE), ("end", name)]


def wait_count(name, count, text):
    """Until the instance's output holds the text COUNT times (CR LF line ends)."""
    return ("wait-count", name, count, text.replace("\n", "\r\n"))


RECONNECT_CYCLES = 10


def report_taken(item, report):
    """Until the board has taken the report: a report written just before an
    unplug can be lost in the kernel (f_hid frees what its firmware has not
    read yet), so the next pull waits for it."""
    return ("wait-sh", item, 10000, f"grep -q '^report {report[3:]} ' {BOARD_LOG.format(0)}")


def reconnect_cycle_datagram(cycle):
    return f"[{9 + cycle},1]".encode()  # outputs 9 to 18, one a cycle


IDLE_MS = 20000  # each idle span of the wake-up row
IDLE_CPU_SHARE_MOST = 0.05  # the CPU time it may use, as a share of the span


def reconnect_steps():
    """--reconnect under Wine (+relay, so that the registration of the device
    notices can be waited for): started without the board, registered, then
    plugged; pulled and plugged again, each time until winebus let the node
    go; IDLE_MS idle with the board there; then RECONNECT_CYCLES more pulls
    and returns, a datagram sent while away in each, the first pull followed
    by IDLE_MS idle with the board away (from 1.5 s after the lost line, past
    the first look a second after the loss). Every plug is marked when its
    hidraw node appears (rig.board's "plug" mark) and its ready line when the
    rig sees it; every pull before its unbind and its lost line when seen
    (the rig looks every 20 ms)."""
    steps = [("unplug", 0), released("away.released", 0), start("r", ["+relay", "-p", "1025", "--reconnect"]),
             wait("r", rig.READY_MARKER), rig.send(b"[5,1]"), wait("r", rig.echo(b"[5,1]")),
             registered("r", "r.registered"),
             ("plug", 0, "r.plugged"), wait_count("r", 1, rig.returned("SER-U")), ("mark", "r.ready"),
             rig.send(b"[6,1]"), wait("r", rig.echo(b"[6,1]")), report_taken("r.taken6", rig.report_of_pair(b"[6,1]")),
             ("mark", "r.unplugged"), ("unplug", 0), wait_count("r", 1, rig.lost("SER-U")),
             ("mark", "r.lost"), released("r.released", 0), rig.send(b"[7,1]"), wait("r", rig.echo(b"[7,1]")),
             ("plug", 0, "r.replugged"), wait_count("r", 2, rig.returned("SER-U")), ("mark", "r.back"),
             rig.send(b"[8,1]"), wait("r", rig.echo(b"[8,1]")), report_taken("r.taken8", rig.report_of_pair(b"[8,1]")),
             threads("r.there_from"), ("sleep", IDLE_MS), threads("r.there_to"),
             ("mark", "r.cycles_from")]
    on = set(range(5, 9))
    for cycle in range(RECONNECT_CYCLES):
        datagram = reconnect_cycle_datagram(cycle)
        on.add(9 + cycle)
        away = ([("sleep", 1500), threads("r.away_from"), ("sleep", IDLE_MS), threads("r.away_to")] if cycle == 0
                else [])
        steps += [("mark", f"r.pulled{cycle}"), ("unplug", 0), wait_count("r", cycle + 2, rig.lost("SER-U")),
                  ("mark", f"r.lost{cycle}"), released(f"r.released{cycle}", 0)] + away + [
                  rig.send(datagram), wait("r", rig.echo(datagram)),
                  ("plug", 0, f"r.plugged{cycle}"), wait_count("r", cycle + 3, rig.returned("SER-U")),
                  ("mark", f"r.ready{cycle}"), report_taken(f"r.taken{cycle}", rig.shadow_report(on))]
    # With --reconnect nothing that arrives ends the run: Ctrl-C (Wine makes
    # SIGINT the console's Ctrl-C event) ends it, the outputs as they are.
    return steps + [("mark", "r.cycles_to"), ("interrupt", "r"), ("unplug", 0),
                    released("released", 0)]


def early_pull_steps():
    """--reconnect, the board pulled as soon as the instance is ready: before
    the registration of the device notices is done (under Wine a second or
    two after the start), so no notice can tell of it; a check of the board
    finds it. How many registrations the relay trace showed once the node was
    gone and at the lost line is kept; then Ctrl-C, and the board back."""
    return [start("early", ["+relay", "-p", "1025", "--reconnect"]), wait("early", rig.READY_MARKER),
            ("mark", "early.pulled"), ("unplug", 0), registrations("early", "early.registered_at_pull"),
            wait_count("early", 1, rig.lost("SER-U")), ("mark", "early.lost"),
            registrations("early", "early.registered_at_lost"), ("interrupt", "early"),
            released("early.released", 0), ("plug", 0)]


def registration_pull_steps():
    """--reconnect, the board pulled the moment the relay trace shows the
    registration of the device notices returned (no wait for its second of
    grace): Wine's own listener may not be listening yet, and no notice may
    come; the check when the notices become active finds the loss. The lost
    line, the registration's wait; then Ctrl-C, and the board back."""
    return [start("atreg", ["+relay", "-p", "1025", "--reconnect"]), wait("atreg", rig.READY_MARKER),
            ("wait-sh", "atreg.registered", 30000, f"grep -qE '{REGISTERED}' /tmp/rig/atreg.stderr"),
            ("mark", "atreg.pulled"), ("unplug", 0), wait_count("atreg", 1, rig.lost("SER-U")),
            ("mark", "atreg.lost"), ("interrupt", "atreg"), released("atreg.released", 0), ("plug", 0)]


# Where README.txt's login shortcut puts the log, in the prefix's C: drive.
HIDDEN_LOG = "C:\\Pellwick\\pellwick-1025.log"
HIDDEN_LOG_FOLDER = "/mnt/prefix/drive_c/Pellwick"
HIDDEN_ARGS = ["-h", "--reconnect", "--quiet", "--log", HIDDEN_LOG, "-p", "1025"]


def hidden_steps():
    """The login shortcut's instance with --log, its board pulled and, some
    seconds later, plugged again: the guest's wall clock taken at the pull
    and when the node is back, its zone's offset with the folder made."""
    uid, gid, _ = PLAYER
    return [("sh", "h.zone", f"rm -rf {HIDDEN_LOG_FOLDER}; mkdir {HIDDEN_LOG_FOLDER} && "
                             f"chown {uid}:{gid} {HIDDEN_LOG_FOLDER} && date +%z"),
            start("h", HIDDEN_ARGS), wait("h", rig.READY_MARKER), rig.send(b"[5,1]"),
            report_taken("h.taken5", rig.report_of_pair(b"[5,1]")),
            ("clock", "h.pulled"), ("unplug", 0), wait_count("h", 1, rig.lost("SER-U")),
            released("h.released", 0), ("sleep", 3000),
            ("plug", 0, "h.plugged"), wait_count("h", 2, rig.returned("SER-U")),
            report_taken("h.shadow", rig.shadow_report({5})), ("interrupt", "h"),
            ("sh", "h.log", f"cat {HIDDEN_LOG_FOLDER}/pellwick-1025.log"), ("unplug", 0), released("released", 0)]


def paced_steps():
    """The board taking one report every rig.PACED_BOARD_MS, and the burst of
    tier 6's paced rows (rig.paced_burst_steps: pairs at 1,000 a second for
    4 s, then frames at 500 a second for 4 s) from the guest's loopback;
    then a datagram too long ends the run. It starts once Wine presents the
    board (the listing until it does)."""
    return listing("paced.list", 1, 1) + rig.paced_burst_steps(
        "paced", [start("paced", ["-p", "1025"]), wait("paced", rig.READY_MARKER)]) + [
        rig.send(rig.OVERSIZE), ("end", "paced"), ("unplug", 0), released("released", 0)]


# ---------------------------------------------------------------- the board sending input reports

INPUTS_CONTROL = "/tmp/rig/board0.ctl"
INPUTS_RATE = 100  # input reports a second, unasked


def inputs_pull_steps():
    """--reconnect (+relay, for the registration), the notices active: the
    check they bring leaves a read of the board pending in hidapi, which the
    first input report then finishes. The board sends INPUTS_RATE input
    reports a second, unasked; 1.5 s of them are counted (the firmware's
    "streamed" line), then the stream goes on and the board is pulled while
    it does: the removal's check must read past the report waiting for it
    (and what Wine's queue holds) to the read that fails. Then a datagram
    while away, and the plug: ready, and the shadow of both datagrams."""
    return listing("inputs.list", 1, 1) + [
        start("s", ["+relay", "-p", "1025", "--reconnect"]), wait("s", rig.READY_MARKER),
        rig.send(b"[5,1]"), wait("s", rig.echo(b"[5,1]")), report_taken("s.taken5", rig.report_of_pair(b"[5,1]")),
        registered("s", "s.registered"),
        ("sh", "s.stream", f"echo stream {INPUTS_RATE} > {INPUTS_CONTROL}"), ("sleep", 1500),
        ("sh", "s.unstream", f"echo stream 0 > {INPUTS_CONTROL}"),
        ("wait-sh", "s.streamed", 5000, f"grep '^streamed' {BOARD_LOG.format(0)}"),
        ("sh", "s.restream", f"echo stream {INPUTS_RATE} > {INPUTS_CONTROL}"), ("sleep", 500),
        ("mark", "s.pulled"), ("unplug", 0), wait_count("s", 1, rig.lost("SER-U")), ("mark", "s.lost"),
        released("s.released", 0), rig.send(b"[6,1]"), wait("s", rig.echo(b"[6,1]")),
        ("plug", 0, "s.plugged"), wait_count("s", 2, rig.returned("SER-U")), ("mark", "s.ready"),
        report_taken("s.shadow", rig.shadow_report({5, 6})), ("interrupt", "s"), ("unplug", 0),
        released("released", 0)]


def check_inputs_pull(row):
    """The pull while the board streams input reports: the lost line within
    REMOVAL_MAX_S of the unbind, as without them; the ready line within
    ARRIVAL_MAX_S of the node's return and the shadow report first; the
    stream really ran and the host took it."""
    lost, back = rig.lost("SER-U"), rig.returned("SER-U")
    row.expect("s: console text", rig.ready("SER-U") + rig.echo(b"[5,1]") + lost + rig.echo(b"[6,1]") + back,
               row.text("s.stdout"))
    if row.raw("s.status") in ("exit 1", "killed after time-out"):
        row.problems.append(f"s: ending {row.raw('s.status')!r}, expected the end of a Ctrl-C")
    stderr = "\n".join(line for line in row.raw("s.stderr").splitlines() if not RELAY.match(line))
    row.expect("s: standard error (the relay's lines left out)", "", stderr)
    registered = row.raw("s.registered.status")
    if not registered.startswith("done"):
        row.problems.append(f"s: no registration for device notices in its relay trace ({registered})")
    match = re.search(r"^streamed (\d+) inputs, (\d+) skipped", row.raw("s.streamed"), re.M)
    streamed, skipped = (int(match.group(1)), int(match.group(2))) if match else (0, 0)
    # The row shows something only if the reports came and the host took them.
    if streamed < INPUTS_RATE * 1.5 / 2 or skipped > streamed / 10:
        row.problems.append(f"the board sent {streamed} input reports in 1.5 s, {skipped} skipped: expected at "
                            f"least half of {INPUTS_RATE} a second, nearly all taken")
    # A mark missing: the rig's wait for the line ran out (20 s).
    seconds = lambda a, b: (int(row.raw(b)) - int(row.raw(a))) / 1e6 if row.raw(a) and row.raw(b) else None
    lost_s, ready_s = seconds("s.pulled", "s.lost"), seconds("s.plugged", "s.ready")
    if lost_s is None or not 0 < lost_s <= REMOVAL_MAX_S:
        row.problems.append(f"lost line {'never seen' if lost_s is None else f'{lost_s:.3f} s'} after the unbind, "
                            f"expected within {REMOVAL_MAX_S} s")
    if ready_s is None or not 0 < ready_s <= ARRIVAL_MAX_S:
        row.problems.append(f"ready {'never seen' if ready_s is None else f'{ready_s:.3f} s'} after the node came "
                            f"back, expected within {ARRIVAL_MAX_S} s")
    shown = lambda t: "never seen" if t is None else f"{t:.3f} s"
    got = [report for report, _ in rig.board_reports(row.raw("board0").encode())]
    row.expect("the board's reports: [5,1], then after the return the shadow of [5,1] and [6,1]",
               [rig.report_of_pair(b"[5,1]"), rig.shadow_report({5, 6})], got)
    row.show(f"the board sent {streamed} input reports in 1.5 s unasked ({skipped} skipped: the host had not "
             f"taken the one before), then went on sending them; pulled while it did: the lost line {shown(lost_s)} "
             f"after the unbind (bound {REMOVAL_MAX_S} s); ready {shown(ready_s)} after the node came back (bound "
             f"{ARRIVAL_MAX_S} s), the shadow report first: {got[1] if len(got) > 1 else None}")


# ---------------------------------------------------------------- the invariant, short

# Tier 6's invariant (rig.invariant_row) in short, under Wine: after each
# event the board's outputs equal the model of the datagrams sent, and the
# console says lost and ready truly. The kinds: a pull, a plug (after a
# pull, once winebus let the node go), a replug of under 5 ms, and the
# firmware stopped (SIGSTOP) while datagrams come, so that the exe's writes
# wait: f_hid holds four reports the firmware has not read, the fifth write
# waits. On Windows hidapi's write gives up after 1 s (its overlapped
# write's wait). Under Wine 8 that wait never runs out: WriteFile on the
# board's handle returns only when winebus's write into hidraw has (the
# relay trace shows the datagram's receive, then the wait of 1 s called
# only as the firmware went on, and returning at once), so the write limit
# is the kernel's, usbhid's 5 s. So a stall (STALL_MS) of up to 1.8 s: the
# writes wait and nothing is lost under Wine 8; a lost line is true there
# only past hidapi's second (where another Wine may time the write out as
# Windows does), and then its ready line must follow. A long stall
# (LONG_STALL_MS, pairs sent in its first 400 ms): the fifth write fails at
# the kernel's 5 s, the board stays, the lost line comes; the firmware goes
# on before the look a second after the loss, which writes the shadow.
WINE_INVARIANT_KINDS = ["pull", "plug", "fast replug", "stall", "long stall"]
# How many of each kind, in an order the seed draws; a plug follows each
# pull: 34 events.
WINE_INVARIANT_DECK = {"pull": 7, "fast replug": 8, "stall": 9, "long stall": 3}
STALL_MS = (100, 1800)
LONG_STALL_MS = (5600, 5900)
LONG_STALL_PAIRS = 8  # sent 40 to 50 ms apart: each written alone, the fifth write waits
HIDAPI_WRITE_WAIT_S = 1.0
# From the event with the notices (the unbind of a pull to its lost line,
# the node's return to the match, the firmware's going on to the match).
WINE_INVARIANT_BOUND_S = 1.0
# A stall that lost the board: from the later of the firmware's going on
# and the lost line to the match. The look comes a second after the loss by
# design (LOOK_INTERVAL in loop.cpp), then the search, the open and the
# shadow's write under Wine (node to ready line above: 280 to 444 ms at
# most): 1.5 s, no looser.
LOST_STALL_BOUND_S = 1.5
# How long a quiet moment waits for the match (past the bounds, so that a
# late match is measured, not cut off), and how long the match must hold.
WINE_INVARIANT_WAIT_MS = 4000
WINE_INVARIANT_HOLD_MS = 150
WINE_STDOUT = "/tmp/rig/p.stdout"
FIRMWARE_PID = "/run/rig/busybox pidof board_firmware"


def count_in_stdout(line):
    """A shell expression: how often instance p's console (CR LF) holds the line."""
    return f"$(tr -d '\\r' < {WINE_STDOUT} | grep -c '^{line}$')"


def wine_invariant(seed):
    """The events of WINE_INVARIANT_DECK in an order drawn (seeded), a plug
    after each pull, datagrams (pairs, and frames among them) before and in
    each, each followed by a quiet moment at whose end every loss has had its
    ready line (but while the board is away) and the board's outputs equal
    the shadow of every datagram sent: the scenario, and what its check
    needs."""
    chooser = random.Random(seed * 7919 + 9)
    lost_line, ready_line = rig.lost("SER-U"), rig.returned("SER-U")
    script = listing("inv.list", 1, 1) + [
        ("start-stamped-as", "p", ["+relay", "-p", "1025", "--reconnect"], PLAYER), wait("p", rig.READY_MARKER),
        registered("p", "p.registered"), ("mark", "begin")]
    sent, windows = [], []
    present = True
    losts = 0  # the lost lines that must have come

    def datagram(pairs=False):
        if not pairs and chooser.random() < 0.2:
            return rig.frame(128, {n for n in range(1, 33) if chooser.random() < 0.5}, chooser.randint(0, 1))
        return f"[{chooser.randint(1, 32)},{chooser.randint(0, 1)}]".encode()

    def stream(k, most, pause_ms=(5, 60), least=0, pairs=False):
        """LEAST to MOST datagrams with pauses, the last one's sending marked
        as sK: the board can match no sooner."""
        steps = []
        for _ in range(chooser.randint(least, most)):
            d = datagram(pairs)
            sent.append(d)
            steps += [("mark", f"s{k}"), rig.send(d), ("sleep", chooser.randint(*pause_ms))]
        return [step for index, step in enumerate(steps)
                if step[0] != "mark" or all(later[0] != "send" for later in steps[index + 2:])]

    deck = [kind for kind, count in WINE_INVARIANT_DECK.items() for _ in range(count)]
    chooser.shuffle(deck)
    k = 0
    while deck or not present:
        k += 1
        steps = [("mark", f"b{k}")] + stream(k, 4)
        event = f"e{k}"
        if not present:
            kind = "plug"
            steps += [released(f"rel{k}", 0)] + stream(k, 6, (0, 30)) + [("sleep", chooser.randint(0, 400)),
                                                                         ("plug", 0, event)]
            present = True
        else:
            kind = deck.pop()
            if kind == "pull":
                steps += [("mark", event), ("unplug", 0)]
                losts += 1
                present = False
            elif kind == "fast replug":
                steps += [("replug", 0, chooser.randint(200, 4000), event)]
                losts += 1
            else:
                long = kind == "long stall"
                stall_ms = chooser.randint(*(LONG_STALL_MS if long else STALL_MS))
                if long:
                    during = stream(k, LONG_STALL_PAIRS, (40, 50), least=LONG_STALL_PAIRS, pairs=True)
                    losts += 1
                else:
                    # Enough that a write waits: f_hid's four OUT requests
                    # take four reports, the fifth write waits.
                    during = stream(k, 8, (20, 150), least=5)
                spent = sum(step[1] for step in during if step[0] == "sleep")
                steps += [("sh", f"stall{k}", f"kill -STOP $({FIRMWARE_PID})"), ("mark", f"t{k}")] + during + [
                    ("sleep", max(0, stall_ms - spent)), ("mark", event),
                    ("sh", f"unstall{k}", f"kill -CONT $({FIRMWARE_PID})")]
        model = rig.outputs_after(sent)
        # Every loss answered by its ready line, but for the board away.
        waits = [f"l={count_in_stdout(lost_line.strip())}; r={count_in_stdout(ready_line.strip())}; "
                 f"[ $l -ge {losts} ] && [ $r -eq $((l + {1 if present else 0})) ]"]
        if present:
            waits.append("{ " + rig.board_matches(model) + "; }")
        steps += [("wait-sh", f"w{k}", WINE_INVARIANT_WAIT_MS, " && ".join(waits)),
                  ("sleep", WINE_INVARIANT_HOLD_MS), ("mark", f"q{k}")]
        script += steps
        windows.append(dict(k=k, kind=kind, model=model, present=present))
    script += [("mark", "end"), ("interrupt", "p"), ("unplug", 0), released("released", 0)]
    return dict(scenario=dict(name="invariant", boards=[board("SER-U")], script=script), seed=seed, sent=sent,
                windows=windows)


def check_wine_invariant(row):
    """The console's lines in order, each lost and ready line in the window
    of the event it belongs to (from the event's first datagram to its quiet
    moment's end), the board's outputs after each quiet moment the model's,
    matched within the bound; per kind the time to the match, printed."""
    invariant = row.invariant
    seed = invariant["seed"]
    item = lambda name: row.results.get((row.key, name))
    lost_line, ready_line = rig.lost("SER-U"), rig.returned("SER-U")
    timeline = rig.board_timeline(item)
    stamped = rig.stamped_lines(item, "p")
    if any(not line.endswith("\r\n") for line, _ in stamped):
        row.problems.append("p: a line that does not end in CR LF")
    stamped = [(line.replace("\r\n", "\n"), us) for line, us in stamped]
    head = rig.ready("SER-U").splitlines(keepends=True)
    if [line for line, _ in stamped[:len(head)]] != head:
        row.problems.append(f"seed {seed}: the start's text: {row.text('p.stdout')[:300]!r}")
        return
    if not row.raw("p.registered.status").startswith("done"):
        row.problems.append(f"seed {seed}: no registration for device notices ({row.raw('p.registered.status')})")
    after = stamped[len(head):]
    echoes = [line for line, _ in after if line.startswith("Data: ")]
    others = [(line, us) for line, us in after if not line.startswith("Data: ")]
    if echoes != [rig.echo(d) for d in invariant["sent"]]:
        row.problems.append(f"seed {seed}: echoes: {len(echoes)} of {len(invariant['sent'])} datagrams, or not in "
                            "order")
    figures = {kind: [] for kind in WINE_INVARIANT_KINDS}
    lost_after_unbind, lost_after_stop, stalls, stall_losses = [], [], {"stall": [], "long stall": []}, []
    at = 0
    for window in invariant["windows"]:
        k, kind = window["k"], window["kind"]
        begin, event, settled, end = (int(item(f"{m}{k}") or 0) for m in ("b", "e", "s", "q"))
        lines = []
        while at < len(others) and others[at][1] <= end:
            lines.append(others[at])
            at += 1
        texts = [line for line, _ in lines]
        early = [line for line, us in lines if us < begin]
        stalled_s = (event - int(item(f"t{k}") or 0)) / 1e6 if kind in stalls else 0
        if kind in stalls:
            stalls[kind].append(stalled_s)
        expected = {"pull": [lost_line], "plug": [ready_line], "fast replug": [lost_line, ready_line],
                    "long stall": [lost_line, ready_line], "stall": []}[kind]
        if kind == "stall" and texts == [lost_line, ready_line] and stalled_s > HIDAPI_WRITE_WAIT_S:
            expected = texts  # hidapi's own wait ran out, as on Windows
            stall_losses.append(k)
        if texts != expected or early:
            row.problems.append(f"seed {seed}: event {k} ({kind}, {stalled_s:.3f} s stopped): lines "
                                f"{[(line.strip(), round((us - begin) / 1e6, 3)) for line, us in lines]} (s after "
                                f"the event began), expected {[line.strip() for line in expected]} within it")
        lost_at = next((us for line, us in lines if line == lost_line), None)
        if kind == "fast replug":
            event = int(item(f"e{k}.node") or 0)  # the program's part begins at the new node
        reference = max(event, settled) if kind != "pull" else event
        bound = WINE_INVARIANT_BOUND_S
        if kind == "pull" and lost_at is not None:
            lost_after_unbind.append((lost_at - event) / 1e6)
        if kind in stalls and lost_at is not None:
            lost_after_stop.append((lost_at - int(item(f"t{k}") or 0)) / 1e6)
            reference = max(reference, lost_at)
            bound = LOST_STALL_BOUND_S
        if not window["present"]:
            continue
        model = window["model"]
        took, mismatch = rig.time_to_match(timeline, end, model, event, reference)
        if took is None:
            row.problems.append(f"seed {seed}: event {k} ({kind}): after the quiet moment {mismatch}; the wait: "
                                f"{row.raw(f'w{k}.status')}")
            continue
        figures[kind].append(took)
        if took > bound:
            since = "the later of the firmware going on and the lost line" if bound == LOST_STALL_BOUND_S else \
                "the event"
            row.problems.append(f"seed {seed}: event {k} ({kind}): the board matched the model {took:.3f} s after "
                                f"{since}, bound {bound} s")
    tail = [line for line, _ in others[at:]]
    if tail:
        row.problems.append(f"seed {seed}: lines after the last event's: {tail!r}")
    if row.raw("p.status") in ("exit 1", "killed after time-out", "not ended"):
        row.problems.append(f"p: ending {row.raw('p.status')!r}, expected the end of a Ctrl-C")
    stderr = "\n".join(line for line in row.raw("p.stderr").splitlines() if not RELAY.match(line))
    row.expect("p: standard error (the relay's lines left out)", "", stderr)
    row.problems += [f"seed {seed}: a lost line {t:.3f} s after its pull, bound {WINE_INVARIANT_BOUND_S} s"
                     for t in lost_after_unbind if t > WINE_INVARIANT_BOUND_S]
    row.show(f"seed {seed} (--seed {seed} repeats it): {len(invariant['windows'])} events, {len(invariant['sent'])} "
             f"datagrams, {len(timeline)} board reports and starts, {at} lost and ready lines; guest time "
             f"{(int(item('end') or 0) - int(item('begin') or 0)) / 1e6:.1f} s; stopped: "
             + "; ".join(f"{kind}s {min(v):.3f} to {max(v):.3f} s" for kind, v in stalls.items() if v)
             + f"; stalls under 5 s that lost the board: {stall_losses or 'none'}",
             f"from the event to the board matching the model (bound {WINE_INVARIANT_BOUND_S * 1e3:.0f} ms; a stall "
             f"that lost the board: from the later of the firmware going on and the lost line, bound "
             f"{LOST_STALL_BOUND_S * 1e3:.0f} ms):")
    shown = [(kind, figures[kind]) for kind in WINE_INVARIANT_KINDS if kind != "pull"] + [
        ("pull, to the lost line", lost_after_unbind), ("stall, stopped to the lost line", lost_after_stop)]
    for kind, values in shown:
        row.show(f"  {kind:32} {len(values):3} events" + (
            f": median {statistics.median(values) * 1e3:5.0f} ms, largest {max(values) * 1e3:5.0f} ms" if values
            else ""))


def scenarios(wine, invariant):
    """The scenarios under the guest's Wine (its wine64 version); INVARIANT
    is wine_invariant's."""
    return [
    dict(name="boards", boards=BOARDS, script=listing("list", 2, 3) + snapshot("listed", 3)
         + listing_loop("looped") + snapshot("looped", 3) + late_write_probes("late")
         + drive_steps("first", ["+relay", "-p", "1025"]) + snapshot("first", 3)
         + drive_steps("second", ["-p", "1025", "-d", "SER-B"]) + snapshot("second", 3)
         + [start("unknown", ["-p", "1025", "-d", "SER-C"]), ("end", "unknown")] + snapshot("unknown", 3)
         + unplug_all("released", 3)),
    # SER-M is pulled once listed, so that the rows after, which start
    # without -d, find SER-U alone under any Wine.
    dict(name="unplug", boards=LONE, script=listing("lone", 2 if reads_product_string(wine) else 1, 2) + [
        ("unplug", 1), released("lone.released", 1), start("idle", ["+relay", "-p", "1025"]),
        wait("idle", rig.READY_MARKER), registered("idle", "idle.registered"), rig.send(b"[5,1]"),
        wait("idle", rig.echo(b"[5,1]")), ("mark", "unplugged"), ("unplug", 0),
        wait("idle", rig.WRITE_ERROR), ("mark", "error_shown"), ("end", "idle"), ("mark", "ended")]
        + snapshot("idle", 1) + [("plug", 0)] + listing("back", 1, 1) + early_pull_steps() + listing("back2", 1, 1)
        + registration_pull_steps() + listing("back3", 1, 1) + [
        start("burst", ["-p", "1025"]), wait("burst", rig.READY_MARKER)] + snapshot("burst_before", 1)
        + [("unplug-later", 0, 40)] + [rig.send(d) for d in rig.BURST[:-1]]
        + [("sleep", 500), rig.send(rig.BURST[-1]), ("end", "burst"), released("released", 0)]),
    dict(name="reconnect", boards=[board("SER-U")], script=reconnect_steps()),
    dict(name="hidden", boards=[board("SER-U")], script=hidden_steps()),
    dict(name="paced", boards=[board("SER-U")], script=paced_steps()),
    dict(name="inputs", boards=[board("SER-U")], script=inputs_pull_steps()),
    invariant["scenario"],
    ]


def scenario_file(arch, scenario):
    return rig.scenario_file(dict(scenario, name=f"{arch}.{scenario['name']}"))


class Row:
    """What one row found: its problems and its evidence."""

    def __init__(self, results, arch, scenario, wine):
        self.results, self.key, self.problems, self.evidence = results, f"{arch}.{scenario}", [], []
        self.wine = wine  # the guest's wine64 version

    def raw(self, item):
        return (self.results.get((self.key, item)) or b"").decode(errors="replace")

    def text(self, item):
        """A program's console text with its line ends, which must all be
        CR LF, as LF."""
        raw = self.raw(item)
        if re.search(r"(?<!\r)\n", raw):
            self.problems.append(f"{item}: a line that does not end in CR LF: {raw!r}")
        return raw.replace("\r\n", "\n")

    def expect(self, what, expected, got):
        if got != expected:
            self.problems.append(f"{what}\n  expected {expected!r}\n  got      {got!r}")

    def ended(self, name, status="exit 1"):
        self.expect(f"{name}: ending", status, self.raw(name + ".status"))
        stderr = "\n".join(line for line in self.raw(name + ".stderr").splitlines() if not RELAY.match(line))
        self.expect(f"{name}: standard error", "", stderr)

    def reports(self, before, after, index):
        """The reports board INDEX took between two snapshots."""
        old, new = self.raw(f"{before}.board{index}"), self.raw(f"{after}.board{index}")
        if not new.startswith(old):
            self.problems.append(f"board {index}'s log of {after} does not continue that of {before}")
        return [report for report, _ in rig.board_reports(new[len(old):].encode())]

    def show(self, *lines):
        self.evidence += [line for text in lines for line in str(text).splitlines()]


# Wine's trace lines with +timestamp: "SECONDS:THREAD:...", such as
# "SECONDS:THREAD:Call DLL.NAME(ARGS) ret=..." of the relay.
RELAY = re.compile(r"^\s*\d+\.\d+:[0-9a-f]{4}:")
LISTED = re.compile(r"^Tarnel (\S+) at (\\\\\?\\hid#\S+): can be opened$")
PASSED = re.compile(r"^Passed over OTHER at (\\\\\?\\hid#\S+): product string \"Karrow HID Port 2\", "
                    r"not \"Karrow HID Port\"$")


def listed_order(row):
    """The boards' serials as the listing of the scenario gave them."""
    return [m.group(1) for m in map(LISTED.match, row.text("list").splitlines()) if m]


def check_list(row):
    row.expect("listing: exit status", "0\n", row.raw("list.exit"))
    row.expect("listing: standard error", "", row.raw("list.stderr"))
    lines = row.text("list").split("\n")
    order = listed_order(row)
    if sorted(order) != ["SER-A", "SER-B"]:
        row.problems.append(f"boards that can be opened: {order}, expected SER-A and SER-B")
    row.expect("listing: banner, summary", ["", "Pellwick", "", f"2 Tarnel boards can be used: -d "
                                            f"{', -d '.join(order)}.", ""], lines[:3] + lines[-2:])
    row.expect("listing: the boards' lines", ["listed", "listed", "passed over"],
               sorted("listed" if LISTED.match(line) else "passed over" if PASSED.match(line) else line
                      for line in lines[3:-2]))
    for i in range(3):
        row.expect(f"reports on board {i} while listing", [], row.reports("listed", "listed", i))
    row.show(row.raw("list.waited.status"), *lines[3:-1])


def check_listing_loop(row):
    runs, failures, step_problems = 0, [], []
    for i in range(LISTING_RUNS // LISTING_RUNS_PER_STEP):
        item = f"looped.{i:03d}"
        if row.raw(item + ".status") != "exit 0":
            step_problems.append(f"{item}: {row.raw(item + '.status') or 'not run'}")
        text = row.raw(item)
        runs += text.count("run\n") - text.count("FAILED run")
        failures += [part.strip() for part in text.split("FAILED run")[1:]]
    row.expect("listing loop: runs that listed both boards and exited 0", LISTING_RUNS, runs)
    row.expect("listing loop: steps that did not end as they should", [], step_problems)
    row.expect("listing loop: runs that failed (crashed, said something else)", [], failures)
    for i in range(3):
        row.expect(f"reports on board {i} while looping the listing", [], row.reports("listed", "looped", i))
    begun, ended = row.raw("looped.from"), row.raw("looped.to")
    seconds = (int(ended) - int(begun)) / 1e6 if begun and ended else 0
    row.show(f"under Wine {row.wine}: {runs} of {LISTING_RUNS} listings of three boards ran whole, "
             f"{len(failures)} failed, {len(step_problems)} steps ended otherwise; {seconds:.1f} s "
             f"({seconds / LISTING_RUNS:.2f} s a listing)")


PROBE_LINE = re.compile(r"^closes (\d+) late writes (\d+) blocks watched (\d+); cancels still pending when "
                        r"CancelIo returned (\d+) of (\d+)$", re.M)


def check_late_writes(row):
    closes = late = watched = pending = cancels = 0
    for i in range(LATE_WRITE_STEPS):
        item = f"late.{i}"
        text = row.raw(item).replace("\r\n", "\n")  # a Windows program's lines
        match = PROBE_LINE.search(text)
        if row.raw(item + ".status") != "exit 0" or not match:
            row.problems.append(f"{item}: the probe ended {row.raw(item + '.status')!r}: {text!r}")
            continue
        closes, late, watched = closes + int(match.group(1)), late + int(match.group(2)), watched + int(match.group(3))
        pending, cancels = pending + int(match.group(4)), cancels + int(match.group(5))
        row.show(*[line for line in text.splitlines() if line.startswith("late write")])
    row.expect("closes right after a read that did not wait", LATE_WRITE_CLOSES * LATE_WRITE_STEPS, closes)
    row.expect("writes into freed memory after those closes", 0, late)
    if closes and watched < 2 * closes:
        row.problems.append(f"only {watched} freed blocks watched in {closes} closes: the probe's wrap of free "
                            "did not take hidapi's frees")
    row.show(f"under Wine {row.wine}: {closes} closes right after a zero-wait read, {late} late writes into "
             f"the {watched} blocks hid_close freed; without hidapi, {pending} of {cancels} cancelled reads were "
             "still pending when CancelIo returned (this Wine's figure, not asserted)")


def pair_reports(datagrams):
    return [rig.report_of_pair(d) for d in datagrams]


FRAME_REPORT = "00 01 00 00 80 ff ff ff ff"  # outputs 1 and 32 on, the mask all 32


def check_drive(row, name, serial, before):
    stdout = row.text(name + ".stdout")
    expected = rig.ready(serial) + "".join(rig.echo(d) for d in (b"[5,1]", b"[5,0]", FRAME)) + TOO_LONG
    row.expect(f"{name}: console text", expected, stdout)
    row.ended(name)
    chosen = ["SER-A", "SER-B"].index(serial)
    row.expect(f"{name}: reports on board {chosen} ({serial})",
               pair_reports([b"[5,1]", b"[5,0]"]) + [FRAME_REPORT, rig.ALL_OFF], row.reports(before, name, chosen))
    for i in {0, 1, 2} - {chosen}:
        row.expect(f"{name}: reports on board {i}", [], row.reports(before, name, i))
    row.show(f"{name}: {serial} ready; [5,1], [5,0], a 128-value frame echoed, then "
             f"{last_line(stdout)!r}; board {chosen} took {row.reports(before, name, chosen)}")


# A relay line of a call or a return: Wine's clock, the thread, the function,
# then the arguments or the returned value.
CALL = re.compile(r"^\s*(\d+\.\d+):([0-9a-f]+):Call (?:\w+)\.(\w+)\(([^)]*)\)", re.I)
RETURN = re.compile(r"^\s*(\d+\.\d+):([0-9a-f]+):Ret  (?:\w+)\.(\w+)\(\) retval=([0-9a-f]+)", re.I)
INFINITE = 0xFFFFFFFF


def relay_calls(stderr):
    """The relay trace's calls as (time, thread, function, [arguments])."""
    return [(float(m.group(1)), m.group(2), m.group(3), [int(a, 16) for a in m.group(4).split(",") if a])
            for m in map(CALL.match, stderr.splitlines()) if m]


def relay_registered_at(stderr):
    """Wine's clock when RegisterDeviceNotificationW returned a handle."""
    for m in map(RETURN.match, stderr.splitlines()):
        if m and m.group(3) == "RegisterDeviceNotificationW" and int(m.group(4), 16) != 0:
            return float(m.group(1))
    return None


def check_idle(row):
    """The three idle seconds, once the device notices are registered (relay
    trace, Wine's clock): the board is not asked; the loop sleeps through
    them in one wait without a time-out. Before the registration the board
    was checked once a second (the zero-time waits of hidapi's read, the
    loop's waits with a time-out)."""
    stderr = row.raw("first.stderr")
    calls = relay_calls(stderr)
    registered_at = relay_registered_at(stderr)
    receives = [(t, thread) for t, thread, name, _ in calls if name == "recvfrom"]
    main = receives[0][1] if receives else None
    loop_waits = [(t, args[3]) for t, thread, name, args in calls
                  if thread == main and name == "WaitForMultipleObjects" and len(args) == 4]
    checks = [t for t, thread, name, args in calls
              if thread == main and name == "WaitForSingleObject" and len(args) == 2 and args[1] == 0]
    if registered_at is None or not receives:
        row.problems.append(f"relay: registration at {registered_at}, {len(receives)} receives")
        return
    oversize_at = receives[-1][0]  # the datagram too long that ends the run
    last = [(t, timeout) for t, timeout in loop_waits if t < oversize_at][-1:]
    slept = oversize_at - last[0][0] if last else 0
    if not last or last[0][1] != INFINITE or slept < 2.5:
        row.problems.append(f"the last wait before the datagram too long: {last} (Wine's clock), {slept:.3f} s "
                            "before it; expected one wait without a time-out through the idle seconds")
    asked = [t for t in checks if last and last[0][0] < t < oversize_at]
    if asked:
        row.problems.append(f"the board was asked in the idle seconds, at {asked}")
    active_at = registered_at + LISTENING_GRACE_S
    before = [timeout for t, timeout in loop_waits if t < active_at]
    after = sorted({timeout for t, timeout in loop_waits if t > active_at})
    early_checks = [t for t in checks if t < active_at]
    row.show(f"registered for device notices {registered_at - calls[0][0]:.3f} s after the first traced call "
             f"(Wine's clock); before that {len(early_checks)} zero-time waits (the board's check and the look's "
             f"read), the loop's waits with time-outs {before} ms",
             f"after it the loop's waits: time-outs {['INFINITE' if t == INFINITE else t for t in after]}; the idle "
             f"seconds in one wait of {slept:.3f} s, the board not asked ({len(asked)} zero-time waits); "
             f"no report in that time (row above)")


def check_unknown(row):
    row.expect("unknown: console text", rig.BANNER + rig.port_lines() + rig.NOT_FOUND
               + "No board with serial SER-C; boards here: SER-A, SER-B\n", row.text("unknown.stdout"))
    row.ended("unknown")
    for i in range(3):
        row.expect(f"unknown: reports on board {i}", [], row.reports("second", "unknown", i))
    row.show(f"-d SER-C: {last_line(row.text('unknown.stdout'))!r}, {row.raw('unknown.status')}, "
             "no board took a report")


def check_manufacturer(row):
    """A board with a manufacturer string. Windows reads its product string
    alone and lists it; so does Wine 10. Wine 8 departs from Windows here:
    winebus takes the product string from the kernel's HID name,
    "manufacturer product", so the board is passed over. Either way it is
    then pulled, so the rows after find SER-U alone."""
    lines = row.text("lone").split("\n")
    if reads_product_string(row.wine):
        order = [m.group(1) for m in map(LISTED.match, lines) if m]
        row.expect("listing: the boards that can be opened", ["SER-M", "SER-U"], sorted(order))
        row.expect("listing: summary", f"2 Tarnel boards can be used: -d {', -d '.join(order)}.",
                   lines[-2] if len(lines) > 1 else "")
        row.expect("listing: no board passed over", [], [line for line in lines if line.startswith("Passed over")])
        shown = [line for line in lines if line.startswith("Tarnel SER-M at ")]
        row.show(f"wine64 {row.wine} reads the product string as Windows does: " + (shown[0] if shown else "?"),
                 "(its manufacturer \"Pellwick test rig\" not in front; SER-M is a board to use)")
    else:
        wine_reads = f"product string \"Pellwick test rig {KARROW}\", not \"{KARROW}\""
        passed = [line for line in lines if line.startswith("Passed over SER-M at ") and line.endswith(wine_reads)]
        if len(passed) != 1:
            row.problems.append(f"no line passing SER-M over for the product string {wine_reads!r}: {lines}")
        row.expect("listing: summary", "1 Tarnel board can be used: SER-U (no -d needed).", lines[-2:-1][0] if
                   len(lines) > 1 else "")
        row.show(f"wine64 {row.wine} departs from Windows: " + (passed[0] if passed else "?"),
                 "(its manufacturer \"Pellwick test rig\" in front: winebus reads the kernel's HID name; Windows "
                 "reads the board's product string, \"Karrow HID Port\", and would list SER-M as a board)")
    row.expect("reports on SER-M", [], rig.board_reports(row.raw("board1").encode()))
    status = row.raw("lone.released.status")
    if not status.startswith("done"):
        row.problems.append(f"SER-M unplugged: winebus still holds {row.raw('lone.released').strip()} hidraw "
                            f"nodes ({status})")
    row.show(f"SER-M unplugged: winebus let it go, {status}")


# Bounds, each after the kernel's event (the hidraw node's appearance, the
# unbind), with the device notices registered; see tests/README.md, tier 9.
# The search under Wine (SetupAPI through the shim, the open) takes some 200
# ms of the arrival; asking once a second took 936 to 1,142 ms at the median,
# and a loss was seen at the next check, up to a second after the pull.
ARRIVAL_MEDIAN_S, ARRIVAL_MAX_S = 0.6, 1.2
REMOVAL_MEDIAN_S, REMOVAL_MAX_S = 0.15, 0.5
ERROR_BOUND_S = REMOVAL_MAX_S  # without --reconnect, the same notice ends the run
# Before the registration: the board checked a second after the ready line
# (or at once when the registration completes), when Wine has long taken it
# away (in REMOVAL_MAX_S).
EARLY_LOST_BOUND_S = 1.5


def check_unplug_idle(row):
    """Without --reconnect, the device notices registered, the board pulled
    while idle: Wine's removal notice, then the board's read, end the run
    within ERROR_BOUND_S of the unbind."""
    stdout = row.text("idle.stdout")
    row.expect("idle: console text", rig.ready("SER-U") + rig.echo(b"[5,1]") + rig.WRITE_ERROR, stdout)
    row.ended("idle")
    registered = row.raw("idle.registered.status")
    if not registered.startswith("done"):
        row.problems.append(f"idle: no registration for device notices in its relay trace ({registered})")
    shown = (int(row.raw("error_shown") or 0) - int(row.raw("unplugged") or 0)) / 1e6
    ended = (int(row.raw("ended") or 0) - int(row.raw("unplugged") or 0)) / 1e6
    if not 0 < shown <= ERROR_BOUND_S:
        row.problems.append(f"\"Tarnel Error!!\" {shown:.3f} s after the unplug, expected within {ERROR_BOUND_S} s")
    row.expect("idle: reports", pair_reports([b"[5,1]"]),
               [r for r, _ in rig.board_reports(row.raw("idle.board0").encode())])
    row.show(f"registered ({registered}); \"Tarnel Error!!\" {shown:.3f} s after the unbind (bound "
             f"{ERROR_BOUND_S} s; without notices the next check a second later), the program ended {ended:.3f} s "
             f"after it ({row.raw('idle.status')}); the board took "
             f"{len(rig.board_reports(row.raw('idle.board0').encode()))} report, the all-off one of the exit path "
             "not (unplugged)")


def loop_waits(stderr):
    """The main thread's (the receiving one's) waits of the loop in the relay
    trace: (time-out, what ended it) in order, each as the trace's words."""
    lines = stderr.splitlines()
    receives = [m.group(2) for m in map(CALL.match, lines) if m and m.group(3) == "recvfrom"]
    waits = []
    for line in lines:
        call, ret = CALL.match(line), RETURN.match(line)
        if call and call.group(3) == "WaitForMultipleObjects" and (not receives or call.group(2) == receives[0]):
            timeout = int(call.group(4).split(",")[3], 16)
            waits.append(["INFINITE" if timeout == INFINITE else f"{timeout} ms", "(running)"])
        elif ret and ret.group(3) == "WaitForMultipleObjects" and waits and waits[-1][1] == "(running)":
            value = int(ret.group(4), 16)
            waits[-1][1] = {0: "datagram", 1: "notice", 0x102: "time-out"}.get(value, hex(value))
    return [f"{timeout}: {ended}" for timeout, ended in waits]


def check_early_pull(row):
    """--reconnect, the board pulled at the ready line, before the device
    notices were active (a second after their registration): a notice may
    tell of it, or none (Wine's listener not yet listening). A check finds it: the
    one a second after the last, or the one made when the registration
    completes (what went meanwhile was not noticed); the lost line within
    EARLY_LOST_BOUND_S of the unbind."""
    stdout = row.text("early.stdout")
    row.expect("early: console text", rig.ready("SER-U") + rig.lost("SER-U"), stdout)
    if row.raw("early.status") in ("exit 1", "killed after time-out"):
        row.problems.append(f"early: ending {row.raw('early.status')!r}, expected the end of a Ctrl-C")
    at_pull, at_lost = row.raw("early.registered_at_pull").strip(), row.raw("early.registered_at_lost").strip()
    # The notices count as active a second after the registration: until
    # then every wait of the loop with the board there has a time-out. A
    # wait without one means they were active before the pull.
    waits = loop_waits(row.raw("early.stderr"))
    if any(wait.startswith("INFINITE") for wait in waits):
        row.problems.append(f"the notices were active before the pull (the loop's waits {waits}): the row shows "
                            "nothing about a pull before them")
    lost = (int(row.raw("early.lost") or 0) - int(row.raw("early.pulled") or 0)) / 1e6
    if not 0 < lost <= EARLY_LOST_BOUND_S:
        row.problems.append(f"lost line {lost:.3f} s after the unbind, expected within {EARLY_LOST_BOUND_S} s")
    row.show(f"pulled at the ready line; registrations in the relay trace once the node had gone: {at_pull}, at "
             f"the lost line: {at_lost}; the lost line {lost:.3f} s after the unbind (bound {EARLY_LOST_BOUND_S} s: "
             "a check a second)",
             f"the loop's waits (time-out: what ended it): {waits}")


# A pull as the registration returns: noticed by Wine, or found by the
# check a second later when the notices become active.
REGISTRATION_PULL_LOST_BOUND_S = 1.5
# The second of grace on Wine's clock, less the timer's own slack (Wine's
# timers may fire a tick early).
REGISTRATION_GRACE_LEAST_S = LISTENING_GRACE_S - 0.05


def check_registration_pull(row):
    """--reconnect, the board pulled as soon as the registration of the
    device notices returned: the lost line within
    REGISTRATION_PULL_LOST_BOUND_S of the unbind, whether Wine's notice told
    of it or the check when the notices became active found it; and the
    notices active (the loop's first wait without a time-out) no sooner than
    the second of grace after the registration."""
    stdout = row.text("atreg.stdout")
    row.expect("atreg: console text", rig.ready("SER-U") + rig.lost("SER-U"), stdout)
    if row.raw("atreg.status") in ("exit 1", "killed after time-out"):
        row.problems.append(f"atreg: ending {row.raw('atreg.status')!r}, expected the end of a Ctrl-C")
    registered = row.raw("atreg.registered.status")
    if not registered.startswith("done"):
        row.problems.append(f"atreg: no registration for device notices in its relay trace ({registered})")
    lost = (int(row.raw("atreg.lost") or 0) - int(row.raw("atreg.pulled") or 0)) / 1e6
    if not 0 < lost <= REGISTRATION_PULL_LOST_BOUND_S:
        row.problems.append(f"lost line {lost:.3f} s after the unbind, expected within "
                            f"{REGISTRATION_PULL_LOST_BOUND_S} s")
    # Whether Wine's listener was listening when the pull came is Wine's
    # race, so a notice may well tell of it; what makes the pull safe in any
    # case is that the loop still asks (waits with a time-out) until the
    # second of grace has passed. The relay trace (Wine's clock) shows the
    # first wait without one.
    stderr = row.raw("atreg.stderr")
    registered_at = relay_registered_at(stderr)
    receives = [thread for _, thread, name, _ in relay_calls(stderr) if name == "recvfrom"]
    untimed = [t for t, thread, name, args in relay_calls(stderr)
               if receives and thread == receives[0] and name == "WaitForMultipleObjects" and len(args) == 4
               and args[3] == INFINITE]
    active_after = untimed[0] - registered_at if untimed and registered_at is not None else None
    if registered_at is None:
        row.problems.append("atreg: no registration's return in the relay trace")
    elif active_after is not None and active_after < REGISTRATION_GRACE_LEAST_S:
        row.problems.append(f"the loop's first wait without a time-out {active_after:.3f} s after the registration "
                            f"returned, expected {REGISTRATION_GRACE_LEAST_S} s or later: a pull before Wine's "
                            "listener listens would go unnoticed")
    shown_after = f"{active_after:.3f} s" if active_after is not None else "none before the Ctrl-C"
    row.show(f"pulled when the relay trace showed the registration ({registered}); the lost line {lost:.3f} s "
             f"after the unbind (bound {REGISTRATION_PULL_LOST_BOUND_S} s); the loop's first wait without a "
             f"time-out after the registration: {shown_after} (at least {REGISTRATION_GRACE_LEAST_S} s)",
             f"the loop's waits (time-out: what ended it): {loop_waits(stderr)}")


def check_unplug_burst(row):
    before = row.raw("burst_before.board0")

    def item(key):
        if key == "p.stdout":
            return row.text("burst.stdout").encode()
        if key == "board0":
            log = row.raw("board0")  # the whole log, printed at the scenario's end
            return log[len(before):].encode() if log.startswith(before) else log.encode()
        return b""

    row.problems += rig.check_unplugged_burst(item, head=rig.ready("SER-U"))
    row.ended("burst")
    echoed = row.text("burst.stdout").count("Data: ")
    portion = item("board0").decode()
    row.show(f"{echoed} of {len(rig.BURST)} datagrams echoed, then {last_line(row.text('burst.stdout'))!r}; "
             f"the board took {len(rig.board_reports(portion.encode()))} whole reports")


def check_paced(row):
    """As tier 6's paced rows: every datagram echoed in order, none dropped,
    the board's reports those of consecutive groups of the datagrams and its
    state after each phase what they imply. The last datagram's lag is
    shown, not bounded: Wine's HID stack has threads and queues of its own
    between the exe's write and hidraw."""
    def item(key):
        if key == "paced.stdout":
            return row.text("paced.stdout").encode()
        return row.results.get((row.key, key))

    row.problems += rig.check_paced_burst(item, instance="paced", head=rig.ready("SER-U"), tail=TOO_LONG,
                                          lag_bound=False, show=lambda line: row.show(line.strip()))
    row.ended("paced")


def check_first(row):
    order = listed_order(row)
    check_drive(row, "first", order[0] if order else "SER-A", "listed")


def check_released(row, boards):
    """Wine took every unplugged board away: no stale board for the rows after."""
    for i in range(boards):
        item = f"released{i}" if boards > 1 else "released"
        status = row.raw(item + ".status")
        if not status.startswith("done"):
            row.problems.append(f"after unplugging board {i}, winebus still holds {row.raw(item).strip()} hidraw "
                                f"nodes ({status})")
        row.show(f"board {i} unplugged: winebus let it go, {status}")


def reconnect_expected():
    """The console text and the board's reports of the reconnect scenario,
    in its three parts."""
    lost, back = rig.lost("SER-U"), rig.returned("SER-U")
    start = rig.BANNER + rig.port_lines() + rig.WAITING_NO_BOARD + rig.echo(b"[5,1]") + back + rig.echo(b"[6,1]")
    pulled = lost + rig.echo(b"[7,1]") + back + rig.echo(b"[8,1]")
    cycles = "".join(lost + rig.echo(reconnect_cycle_datagram(c)) + back for c in range(RECONNECT_CYCLES))
    on = set(range(5, 9))
    reports = {"start": [rig.shadow_report({5}), rig.report_of_pair(b"[6,1]")],
               "pulled": [rig.shadow_report({5, 6, 7}), rig.report_of_pair(b"[8,1]")],
               "cycles": [rig.shadow_report(on | set(range(9, 10 + c))) for c in range(RECONNECT_CYCLES)]}
    return {"start": start, "pulled": pulled, "cycles": cycles}, reports


def check_reconnect(row, part):
    texts, reports = reconnect_expected()
    stdout = row.text("r.stdout")
    got = [r for r, _ in rig.board_reports(row.raw("board0").encode())]
    order = ["start", "pulled", "cycles"]
    text_from = sum(len(texts[p]) for p in order[:order.index(part)])
    reports_from = sum(len(reports[p]) for p in order[:order.index(part)])
    row.expect(f"console text, {part}", texts[part], stdout[text_from:text_from + len(texts[part])])
    row.expect(f"board's reports, {part}", reports[part],
               got[reports_from:reports_from + len(reports[part])])
    seconds = lambda a, b: (int(row.raw(b) or 0) - int(row.raw(a) or 0)) / 1e6
    if part == "start":
        registered = row.raw("r.registered.status")
        if not registered.startswith("done"):
            row.problems.append(f"no registration for device notices in the relay trace ({registered})")
        ready = seconds("r.plugged", "r.ready")
        if not 0 < ready <= ARRIVAL_MAX_S:
            row.problems.append(f"ready {ready:.3f} s after the node appeared, expected within {ARRIVAL_MAX_S} s")
        row.show(f"started without SER-U: {rig.WAITING_NO_BOARD.splitlines()[0]!r}; registered for device notices "
                 f"({registered}); plugged, ready {ready:.3f} s after its node appeared (bound {ARRIVAL_MAX_S} s); "
                 f"first report {got[0] if got else None} (the shadow of [5,1])")
    elif part == "pulled":
        lost, ready = seconds("r.unplugged", "r.lost"), seconds("r.replugged", "r.back")
        if not 0 < lost <= REMOVAL_MAX_S:
            row.problems.append(f"lost line {lost:.3f} s after the unbind, expected within {REMOVAL_MAX_S} s")
        if not 0 < ready <= ARRIVAL_MAX_S:
            row.problems.append(f"ready {ready:.3f} s after the node came back, expected within {ARRIVAL_MAX_S} s")
        row.show(f"pulled: lost line {lost:.3f} s after the unbind (bound {REMOVAL_MAX_S} s); winebus let the node "
                 f"go ({row.raw('r.released.status')}); ready {ready:.3f} s after the node came back (bound "
                 f"{ARRIVAL_MAX_S} s); the shadow report first: "
                 f"{got[reports_from] if len(got) > reports_from else None}")
    else:
        row.expect("after the cycles: no more lines, the last cycle's shadow report last",
                   ("", reports["cycles"][-1]), (stdout[text_from + len(texts[part]):], got[-1] if got else None))
        ending = row.raw("r.status")
        if ending in ("exit 1", "killed after time-out"):
            row.problems.append(f"r: ending {ending!r}, expected the end of a Ctrl-C")
        returned = stdout[text_from:].count("Tarnel SER-U ready")
        row.show(f"{returned} of {RECONNECT_CYCLES} pulls came back, in "
                 f"{seconds('r.cycles_from', 'r.cycles_to'):.1f} s; each return's first report the whole shadow")


def arrivals_and_removals(row):
    """The reconnect scenario's seconds from each hidraw node's appearance to
    the ready line, and from each unbind to the lost line (the rig's marks;
    it looks every 20 ms)."""
    seconds = lambda a, b: (int(row.raw(b) or 0) - int(row.raw(a) or 0)) / 1e6
    arrivals = [seconds("r.plugged", "r.ready"), seconds("r.replugged", "r.back")] + [
        seconds(f"r.plugged{c}", f"r.ready{c}") for c in range(RECONNECT_CYCLES)]
    removals = [seconds("r.unplugged", "r.lost")] + [seconds(f"r.pulled{c}", f"r.lost{c}")
                                                     for c in range(RECONNECT_CYCLES)]
    return arrivals, removals


def check_notice_timing(row):
    """With the device notices registered: each return's ready line after its
    hidraw node appeared, each pull's lost line after its unbind, the median
    and the largest within their bounds."""
    arrivals, removals = arrivals_and_removals(row)
    for what, figures, median_bound, max_bound in (
            ("node to ready line", arrivals, ARRIVAL_MEDIAN_S, ARRIVAL_MAX_S),
            ("unbind to lost line", removals, REMOVAL_MEDIAN_S, REMOVAL_MAX_S)):
        median = statistics.median(figures)
        if not 0 < median <= median_bound or not 0 < max(figures) <= max_bound:
            row.problems.append(f"{what}: median {median * 1000:.0f} ms, largest {max(figures) * 1000:.0f} ms; "
                                f"bounds {median_bound * 1000:.0f} and {max_bound * 1000:.0f} ms")
        row.show(f"{what}, {len(figures)} times: median {median * 1000:.0f} ms (bound {median_bound * 1000:.0f}), "
                 f"largest {max(figures) * 1000:.0f} ms (bound {max_bound * 1000:.0f}); all (ms): "
                 f"{[round(f * 1000) for f in figures]}")


def thread_counts(text):
    """A threads() snapshot: {tid: (name, voluntary, nonvoluntary)}, the pid,
    the uptime and the CPU ticks."""
    threads, fields = {}, {}
    for line in text.splitlines():
        words = line.split()
        if len(words) == 4 and words[0].isdigit():
            threads[words[0]] = (words[1], int(words[2]), int(words[3]))
        elif len(words) == 5 and words[0] == "wine" and words[4].isdigit():
            threads[f"wine {words[1]} {words[3]}"] = (words[2], int(words[4]), 0)
        elif words and words[0] in ("pid", "uptime", "cpu"):
            fields[words[0]] = words[1:]
    pid = fields.get("pid", [""])[0]
    uptime = float(fields.get("uptime", ["0"])[0])
    cpu = sum(int(w) for w in fields.get("cpu", []) if w.isdigit())
    return threads, pid, uptime, cpu


def check_idle_wakeups(row):
    """IDLE_MS with the board there and IDLE_MS with it away (after the first
    look, a second after the loss, and before the slow look, 30 s after that),
    the notices registered: the kernel's
    count of voluntary context switches of each thread of pellwick.exe's
    process. The main thread, the program's loop, never wakes; the other
    threads are shown by name."""
    for span in ("there", "away"):
        before, pid, from_s, cpu_from = thread_counts(row.raw(f"r.{span}_from"))
        after, pid_after, to_s, cpu_to = thread_counts(row.raw(f"r.{span}_to"))
        if not pid or pid != pid_after or pid not in before or pid not in after:
            row.problems.append(f"{span}: no pellwick.exe process in both snapshots: {before} {after}")
            continue
        woken = {tid: (after[tid][0], after[tid][1] - before[tid][1], after[tid][2] - before[tid][2])
                 for tid in after if tid in before and not tid.startswith("wine ")}
        # Each of Wine's processes: the wake-ups of its threads in both
        # snapshots, and all of those of a thread that came meanwhile.
        others = {}
        for key, (name, count, _) in after.items():
            if key.startswith("wine "):
                process = (name, key.split()[1])
                others[process] = others.get(process, 0) + count - (before[key][1] if key in before else 0)
        main = woken[pid][1]
        if main != 0:
            row.problems.append(f"{span}: the main thread woke {main} times in {to_s - from_s:.1f} s")
        # A wait that does not wait never switches, and takes a whole CPU:
        # the process's CPU time (all its threads, Wine's in it too) is
        # bounded as well. Clock ticks are USER_HZ, 100 on x86.
        cpu_bound = (to_s - from_s) * 100 * IDLE_CPU_SHARE_MOST
        if cpu_to - cpu_from > cpu_bound:
            row.problems.append(f"{span}: {cpu_to - cpu_from} ticks of CPU in {to_s - from_s:.1f} s, "
                                f"bound {cpu_bound:.0f}")
        shown = ", ".join(f"{name}{' (main)' if tid == pid else ''} {vol}" + (f" (+{invol} involuntary)" if invol
                                                                              else "")
                          for tid, (name, vol, invol) in sorted(woken.items(), key=lambda item: int(item[0])))
        gone = sorted(tid for tid in set(before) ^ set(after) if not tid.startswith("wine "))
        note = ""
        if span == "away":
            since = to_s - int(row.raw("r.lost0") or 0) / 1e6
            note = f"; {since:.1f} s after the lost line at the end (the slow look is due after 31 s)"
            if since >= 31:
                row.problems.append(f"away: the span ended {since:.1f} s after the loss, past the slow look")
        row.show(f"board {span}, {to_s - from_s:.1f} s: voluntary wake-ups per thread: {shown}; threads come or "
                 f"gone: {gone or 'none'}; CPU {cpu_to - cpu_from} ticks (bound {cpu_bound:.0f}){note}",
                 f"  Wine's own processes meanwhile (all their threads): "
                 + ", ".join(f"{name} {count}" for (name, _), count in sorted(others.items())))


LOST_BOUND_S, READY_BOUND_S = 3, 4  # the lost line's stamp after the pull, the ready line's after the plug


def check_hidden_log(row):
    """The log of a hidden --reconnect --quiet instance: the start line, the
    console's lines without the empty ones, and the Ctrl-C's stop line, each
    stamped with the guest's local time, the lost line's within
    LOST_BOUND_S s of the pull, the second ready line's within READY_BOUND_S s
    of the node's return (stamps have whole seconds: a stamp's second may
    begin before the event within it)."""
    lost, back = rig.lost("SER-U"), rig.returned("SER-U")
    stdout = row.text("h.stdout")
    row.expect("hidden: console text", rig.ready("SER-U") + lost + back, stdout)
    # With --reconnect nothing that arrives ends the run: Ctrl-C ends it.
    if row.raw("h.status") in ("exit 1", "killed after time-out"):
        row.problems.append(f"h: ending {row.raw('h.status')!r}, expected the end of a Ctrl-C")
    log = row.text("h.log")
    pairs = service_rig.stamped_lines(row, log)
    stamps, lines = [stamp for stamp, _ in pairs], [line for _, line in pairs]
    row.expect("the log's lines after their stamps: the start line (the version as VERSION), the console's "
               "without the empty ones, byte for byte, the Ctrl-C's stop line",
               ["Pellwick VERSION started: " + " ".join(HIDDEN_ARGS),
                *[line for line in stdout.split("\n")[:-1] if line], "Pellwick stopped (Ctrl-C)"],
               [service_rig.without_version(line) for line in lines])
    if stamps != sorted(stamps):
        row.problems.append(f"stamps out of order: {stamps}")
    offset = row.raw("h.zone").strip()
    zone = service_rig.zone_of(offset)
    if zone is None or zone.utcoffset(None) == datetime.timedelta(0):
        row.problems.append(f"the guest's zone is {offset!r}: UTC stamps could not be told from local ones")
        return
    when = {line: stamp for stamp, line in zip(stamps, lines)}  # the last stamp of each text
    seconds = lambda stamp: datetime.datetime.strptime(stamp, "%Y-%m-%d %H:%M:%S").replace(tzinfo=zone).timestamp()
    clock = lambda t: datetime.datetime.fromtimestamp(t, zone).strftime("%H:%M:%S.%f")[:-3]
    pulled = int(row.raw("h.pulled") or 0) / 1e6
    node = int(row.raw("h.plugged.wall") or 0) / 1e6
    for what, text, event, bound in (("lost", lost, pulled, LOST_BOUND_S), ("ready", back, node, READY_BOUND_S)):
        stamp = when.get(text.rstrip("\n"))
        if stamp is None:
            row.problems.append(f"no {what} line in the log")
            continue
        after = seconds(stamp) - event
        if not int(event) <= seconds(stamp) <= event + bound:
            row.problems.append(f"the {what} line stamped {stamp}, {after:+.3f} s from the guest's clock at "
                                f"{clock(event)} ({offset}); expected within 0 to {bound} s after it")
        row.show(f"{what} line stamped {stamp[11:]}, the {'pull' if what == 'lost' else 'node back'} at "
                 f"{clock(event)} on the guest's clock ({offset}): the stamp's second begins {after:+.3f} s from it "
                 f"(bound 0 to {bound} s)")
    shown = [f"{stamp} {line}" for stamp, line in pairs if line]
    row.show(f"{HIDDEN_LOG}: {len(lines)} lines, each after its stamp: the start line, the console's without "
             f"the empty ones, the stop line; the guest's zone {offset}; the first: {shown[0] if shown else None!r}, "
             f"the last: {shown[-1] if shown else None!r}")


ROWS = [
    ("boards", "list_two_boards_and_another_product_as_plugdev", check_list),
    ("boards", f"list_{LISTING_RUNS}_times_three_boards_no_crash", check_listing_loop),
    ("boards", f"close_after_a_zero_wait_read_{LATE_WRITE_CLOSES * LATE_WRITE_STEPS}_times_no_late_write",
     check_late_writes),
    ("boards", "first_board_without_d", check_first),
    ("boards", "three_idle_seconds_with_device_notices_no_check_one_wait", check_idle),
    ("boards", "second_board_with_d_SER_B", lambda row: check_drive(row, "second", "SER-B", "first")),
    ("boards", "unknown_serial", check_unknown),
    ("boards", "three_boards_unplugged_one_by_one_wine_lets_each_go", lambda row: check_released(row, 3)),
    ("unplug", "a_manufacturer_string_as_this_wine_reads_it", check_manufacturer),
    ("unplug", "unplugged_while_idle", check_unplug_idle),
    ("unplug", "reconnect_pulled_before_the_notices_are_registered_a_check_finds_it", check_early_pull),
    ("unplug", "reconnect_pulled_as_the_registration_returns_lost_within_1_5_s", check_registration_pull),
    ("unplug", "unplugged_during_a_burst", check_unplug_burst),
    ("unplug", "the_board_unplugged_wine_lets_it_go", lambda row: check_released(row, 1)),
    ("reconnect", "reconnect_started_without_the_board", lambda row: check_reconnect(row, "start")),
    ("reconnect", "reconnect_pulled_and_plugged_again", lambda row: check_reconnect(row, "pulled")),
    ("reconnect", f"reconnect_{RECONNECT_CYCLES}_cycles", lambda row: check_reconnect(row, "cycles")),
    ("reconnect", "reconnect_node_to_ready_and_unbind_to_lost_with_device_notices", check_notice_timing),
    ("reconnect", "reconnect_no_wake_up_of_the_main_thread_idle_board_there_and_away", check_idle_wakeups),
    ("reconnect", "reconnect_the_board_unplugged_wine_lets_it_go", lambda row: check_released(row, 1)),
    ("hidden", "hidden_reconnect_log_holds_the_pull_and_the_plug_at_their_times", check_hidden_log),
    ("hidden", "hidden_the_board_unplugged_wine_lets_it_go", lambda row: check_released(row, 1)),
    ("paced", "paced_board_pairs_then_frames_final_state_right", check_paced),
    ("paced", "paced_the_board_unplugged_wine_lets_it_go", lambda row: check_released(row, 1)),
    ("inputs", f"reconnect_pulled_while_the_board_sends_{INPUTS_RATE}_input_reports_a_second_lost_then_ready",
     check_inputs_pull),
    ("inputs", "inputs_the_board_unplugged_wine_lets_it_go", lambda row: check_released(row, 1)),
    ("invariant", "invariant_outputs_match_the_model_after_pulls_plugs_fast_replugs_stalls", check_wine_invariant),
    ("invariant", "invariant_the_board_unplugged_wine_lets_it_go", lambda row: check_released(row, 1)),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--exe-dir", required=True)
    parser.add_argument("--guest-bin", required=True)
    parser.add_argument("--rule", required=True)
    parser.add_argument("--work", default=os.path.join(HERE, "..", "..", "build", "vm"))
    parser.add_argument("--arch", nargs="*", choices=list(ARCHES), help="these architectures only")
    parser.add_argument("--only", nargs="*", help="these scenarios only (boards, unplug, reconnect, hidden, "
                                                  "paced, inputs, invariant), and their rows")
    parser.add_argument("--seed", type=int, help="seed of the invariant row's schedule (printed at the start), "
                                                 "to repeat it")
    parser.add_argument("--services-debug", default="", help="WINEDEBUG for Wine's services (their traces on "
                                                              "the guest's console)")
    options = parser.parse_args()
    arches = {arch: wine for arch, wine in ARCHES.items() if not options.arch or arch in options.arch}
    work = os.path.abspath(options.work)
    os.makedirs(work, exist_ok=True)

    seed = options.seed if options.seed is not None else random.SystemRandom().randrange(1, 1000000)
    print(f"wine rig: the invariant's schedule with seed {seed} (--seed {seed} repeats it)", flush=True)
    invariant = wine_invariant(seed)
    started_at = time.monotonic()
    vmlinuz, load = rig.fetch_kernel(work, MODULES)
    root, root_built = root_image(work)
    rooted = time.monotonic()
    prefix, prefix_built, host_wine = prefix_image(work)
    guest_wine = guest_wine_version(root)
    if guest_wine != host_wine:
        print(f"wine rig: the guest's wine64 is {guest_wine}, this machine's {host_wine}: the prefix would be "
              "made again in the guest")
        return 1
    prefixed = time.monotonic()
    payload = {"wine_guest_start": (open(os.path.join(HERE, "wine_guest_start"), "rb").read(), 0o755),
               "pellwick": (open(os.path.join(HERE, "pellwick_under_wine"), "rb").read(), 0o755),
               "busybox": (open(shutil.which("busybox") or "/bin/busybox", "rb").read(), 0o755),
               "70-pellwick.rules": (open(options.rule, "rb").read(), 0o644),
               "arches": (" ".join(arches).encode(), 0o644),
               "services-debug": (options.services_debug.encode(), 0o644)}
    for program in ("rig_guest", "board_firmware"):
        payload[program] = (open(os.path.join(options.guest_bin, program), "rb").read(), 0o755)
    for arch in arches:
        for file in ("pellwick.exe", "cfgmgr32.dll", "late_write_probe.exe"):
            payload[f"win/{arch}/{file}"] = (open(os.path.join(options.exe_dir, arch, file), "rb").read(), 0o755)
        chosen = [scenario for scenario in scenarios(guest_wine, invariant) if not options.only or scenario["name"] in options.only]
        for index, scenario in enumerate(chosen):
            payload[f"scenarios/{arch}/{index:02d}.txt"] = (scenario_file(arch, scenario).encode(), 0o644)
    initramfs = os.path.join(work, "wine-initramfs.cpio")
    with open(initramfs, "wb") as f:
        f.write(service_rig.build_initramfs(load, payload, init="wine_init"))
    packed = time.monotonic()
    # Without SMAP: under TCG, every Wine process of the guest otherwise
    # ends in a kernel oops.
    console, results_text = rig.boot(vmlinuz, initramfs, work, drive=root, drives=[prefix], cpu="max,-smap",
                                     memory_mib=1536, timeout_s=BOOT_TIMEOUT_S, name="wine-")
    booted = time.monotonic()
    results, _ = rig.parse_results(results_text)
    done = results_text.count("@@@ DONE") == len(arches)

    rows = [(scenario, name, check) for scenario, name, check in ROWS if not options.only or scenario in options.only]
    failed = 0
    for arch, wine in arches.items():
        for scenario, name, check in rows:
            row = Row(results, arch, scenario, guest_wine)
            row.invariant = invariant
            error = row.raw("error")
            if error:
                row.problems.append("the guest could not carry out every step: " + error)
            check(row)
            print(("PASS " if not row.problems else "FAIL ") + f"{arch} under {wine}: {name}")
            for line in row.evidence:
                print("      | " + line)
            for problem in row.problems:
                print("    " + problem.replace("\n", "\n    "))
            failed += 1 if row.problems else 0
    # The prefix was made once: one services.exe (a prefix made twice leaves
    # two, and every program that touches a window waits).
    services = re.search(r"^@@@ SERVICES (\d+)", results_text, re.M)
    one_services = services is not None and services.group(1) == "1"
    print(f"wine rig: services.exe in the guest after the rows: {services.group(1) if services else 'unknown'}"
          + ("" if one_services else ", expected exactly one: FAILED"))
    for line in console.splitlines():
        if line.startswith("rig: "):
            print("wine rig: guest " + line[5:])
    if not done:
        print("wine rig: the guest did not finish; its console:\n" + console[-6000:])
    print(f"wine rig: root image {'built' if root_built else 'from the cache'} ({rooted - started_at:.1f} s), "
          f"prefix image {'made' if prefix_built else 'from the cache'} ({prefixed - rooted:.1f} s), "
          f"packed in {packed - prefixed:.1f} s, virtual machine ran {booted - packed:.1f} s, "
          f"{time.monotonic() - started_at:.1f} s in all")
    print(f"{len(rows) * len(arches) - failed} passed, {failed} failed")
    return 0 if failed == 0 and done and one_services else 1


if __name__ == "__main__":
    sys.exit(main())
