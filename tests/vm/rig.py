#!/usr/bin/env python3
"""Test rig: the installed pellwick binary against USB HID boards that the
Linux kernel itself presents, in a virtual machine.

Each board is a USB gadget on dummy_hcd running board_firmware; the host side
of the same kernel sees it through usbhid and hidraw, as a user's machine sees
a real board. The rig packs an initramfs from this machine's files, boots it
once under qemu, runs every scenario of the table below inside, and checks
what came back: the console text, the exit status, and every report each
board received with the output states it left.

    rig.py --stage DIR --guest-bin DIR [--work DIR] [--only NAME...] [--repeat N] [--seed N]

--stage is an install tree of the program (DIR/bin/pellwick); --guest-bin
holds board_firmware, rig_guest, poll_probe and search_probe (the last for
bench/search-crashes, which boots this rig with a row of its own). --repeat
runs each chosen row N times in the one boot (as NAME#2, NAME#3, ...), to
count how often a row that depends on timing fails. --seed gives the seed of the random pulls
and of the invariant row's schedule (printed at the start of every run), to repeat them.

What this tier shows, and the figures its bounds rest on: tests/README.md,
"Tier 6: the VM rig".
"""
import argparse
import base64
import gzip
import lzma
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PORT = 1025
GUEST_DUMMY_ADDRESS = "192.0.2.1"  # on a dummy interface inside the guest
MODULES = ["dummy_hcd", "libcomposite", "usb_f_hid", "usbhid", "hid-generic", "uhid", "dummy"]
MODULE_PARAMETERS = {"dummy_hcd": "num=3", "dummy": "numdummies=1"}
# The whole table takes some 500 s of the guest's time; the bound only ends a
# guest that hangs.
BOOT_TIMEOUT_S = 900

# ---------------------------------------------------------------- expected text

BANNER = "\nPellwick\n\n"
READY_MARKER = "Waiting for LEDBlinky data...\n\n"
NOT_FOUND = "Tarnel not found\n"
WAITING = "Tarnel not found; waiting for it\n" + READY_MARKER  # with --reconnect, after a search that failed
NO_BOARD = "No Tarnel board is plugged in\n"  # after "Tarnel not found" when a search found no board
WAITING_NO_BOARD = "Tarnel not found; waiting for it\n" + NO_BOARD + READY_MARKER


def lost(serial):
    return f"Tarnel {serial} lost; waiting for it\n"


def returned(serial):
    return f"Tarnel {serial} ready\n"
WRITE_ERROR = "Tarnel Error!!\n"
TOO_LONG = "recvfrom() failed with error code : 90\n"  # EMSGSIZE
OVERSIZE = b"#" * 520
# With --reconnect nothing that arrives ends the run; Ctrl-C does, and leaves
# the outputs as they are.
INTERRUPTED = "signal 2"
KARROW = "Karrow HID Port"
ALL_OFF = "00 00 00 00 00 ff ff ff ff"


def port_lines(port=PORT):
    return (f"Listening on UDP Port {port}\n\nInitialising UDP Socket...Initialised.\n"
            "Socket created.\n\n")


def anyone_warning(port=PORT):
    return (f"Anyone who can reach port {port} can switch the outputs; --from ADDRESS limits that to "
            "LEDBlinky's machine\n")


def ready(serial, port=PORT, warned=False):
    return (BANNER + port_lines(port) + (anyone_warning(port) if warned else "")
            + f"Tarnel {serial} ready\n\n" + READY_MARKER)


def refused(sender):
    return f"Datagram from {sender} ignored: not a --from address\n"


def too_long(sender):
    return f"Datagram from {sender} ignored: longer than 519 bytes\n"


def echo(datagram):
    text = datagram.split(b"\0")[0]
    return "Data: " + "".join(chr(b) if 0x20 <= b <= 0x7E else f"\\x{b:02X}" for b in text) + "\n"


def frame(count, on_outputs, unused_value=0):
    values = [(1 if i + 1 in on_outputs else 0) if i < 32 else unused_value for i in range(count)]
    return ("[" + ",".join(str(v) for v in values) + "]").encode()


def listed(serial, node, reason=None):
    """The listing's line for a board; node is the board's hidraw node."""
    if reason is None:
        return f"Tarnel {serial} at /dev/{node}: can be opened\n"
    return (f"Tarnel {serial} at /dev/{node}: cannot be opened: "
            f"Failed to open a device with path '/dev/{node}': {reason}\n")


def not_opened(serial, node, reason):
    """After "Tarnel not found": the board passed over because it would not
    open, in the listing's words."""
    return f"Tarnel {serial} cannot be opened: Failed to open a device with path '/dev/{node}': {reason}\n"


def passed_over(serial, node, product):
    return f"Passed over {serial} at /dev/{node}: product string \"{product}\", not \"{KARROW}\"\n"


ACCESS_ADVICE = ("To let this user open a board: install the udev rule 70-pellwick.rules (the package does), "
                 "add the user to the group plugdev (sudo usermod -aG plugdev USER), log in again, "
                 "and plug the board in again.\n")


def board(serial, product=KARROW, ids="04d8:f468"):
    return {"serial": serial, "product": product, "ids": ids}


# Outputs 1 to 32 on in turn, off in turn, and on again; the last one goes
# out well after the unplug, so that the run ends even when the program has
# taken all the others before it.
BURST = [f"[{k % 32 + 1},{1 if k < 32 or k >= 64 else 0}]".encode() for k in range(97)]
# Datagrams that parse to no report, 3 s of them at four a second.
NOTHING_TO_WRITE = [b"x", b"[0,1]", b"[1,1,1]"] * 4


def send(datagram, address="127.0.0.1", port=PORT, source=None):
    """A datagram to ADDRESS; from SOURCE (an address of the guest) when given,
    else from the address the guest's routing picks."""
    return ("send", datagram, address, port, source)


def wait_echo(datagram):
    return ("wait", echo(datagram))


def board_took(index, report):
    """Until board INDEX has read REPORT (its state and mask words, "04 00 00
    00 04 00 00 00"): a write that returned 9 has only completed into one of
    f_hid's queued requests, and an unplug before the board reads it frees it
    unread, so a pull right after an echo can lose the report before it."""
    return ("wait-sh", f"board{index}_took", 5000, f"grep -q '^report {report} ' /tmp/rig/board{index}.log")


RETURNS = 10
# With udev's notices: each return's first report within this of udev's
# add, at the median and at most; each pull's lost line within this of the
# unbind.
RETURN_MEDIAN_S, RETURN_MOST_S = 0.150, 0.400
LOST_MEDIAN_S, LOST_MOST_S = 0.100, 0.300

NO_NOTICES = "No device notices here: looking for the board once a second\n"  # with --reconnect, no udevd

# udev's events for hidraw nodes as udevd sends them out, after its rules,
# each with the guest's monotonic clock at its arrival (udevadm monitor
# takes CLOCK_MONOTONIC, as the rig's marks do); read back by udev_events.
UDEV_MONITOR_LOG = "/tmp/rig/udev-monitor.log"
UDEV_MONITOR_START = ("sh", "monitor", f"udevadm monitor --udev --subsystem-match=hidraw > {UDEV_MONITOR_LOG} 2>&1 &"
                                       f" until grep -q '^UDEV' {UDEV_MONITOR_LOG}; do usleep 20000; done")
UDEV_MONITOR_STOP = ("sh", "udev_events", "kill $(pidof udevadm); while pidof udevadm > /dev/null; do usleep 20000; done;"
                                          f" cat {UDEV_MONITOR_LOG}")


def udev_events(item):
    """(action, microseconds) of each hidraw event the monitor logged, in order."""
    return udev_events_in((item("udev_events") or b"").decode(errors="replace"))


def udev_events_in(text):
    """(action, microseconds) of each hidraw event in udevadm monitor's TEXT."""
    events = []
    for line in text.splitlines():
        match = re.match(r"UDEV\s+\[(\d+)\.(\d{6})\]\s+(\w+)\s+\S+\s+\(hidraw\)", line)
        if match:
            events.append((match.group(3), int(match.group(1)) * 1000000 + int(match.group(2))))
    return events


def stamped_lines(item, instance="p"):
    """(line, microseconds of its arrival) of a start-stamped instance's standard output."""
    lines = (item(instance + ".stdout") or b"").decode(errors="replace").splitlines(keepends=True)
    stamps = [int(t) for t in (item(instance + ".times") or b"").decode().split()]
    return list(zip(lines, stamps))


def board_times(item, index=0, what="report"):
    """The firmware's clock (microseconds) at each of its reports, or at each of its starts."""
    return [int(line.split()[0]) for line in (item(f"board{index}.times") or b"").decode().splitlines()
            if line.split()[1:] == [what]]


# The kernel's count of the process's voluntary context switches (each
# time it waited and was woken: a wake-up), and the others, for the record;
# then "cpu UTIME STIME", the CPU time the process used so far (fields 14
# and 15 of /proc/PID/stat, in clock ticks: USER_HZ, 100 on x86). Both are
# bounded: a wait that does not wait never switches, and takes a whole CPU.
WAKEUPS = ("p=$(pidof pellwick); grep -E '^(non)?voluntary_ctxt_switches' /proc/$p/status; "
           "echo cpu $(cut -d' ' -f14,15 /proc/$p/stat)")
CLOCK_TICKS_PER_SECOND = 100


def wakeups(item, name):
    text = (item(name) or b"").decode()
    match = re.search(r"^voluntary_ctxt_switches:\s+(\d+)", text, re.M)
    return int(match.group(1)) if match else None


def cpu_seconds(item, name):
    """The process's user and system time at a WAKEUPS reading, in seconds; None without it."""
    match = re.search(r"^cpu (\d+) (\d+)$", (item(name) or b"").decode(), re.M)
    return (int(match.group(1)) + int(match.group(2))) / CLOCK_TICKS_PER_SECOND if match else None


def report_bytes(datagram):
    """The state and mask words a pair datagram's report carries, as board_took takes them."""
    return report_of_pair(datagram)[3:]



# The shim tests/vm/enumerate_fault.cpp preloaded into one start of the
# program, whose Nth hid_enumerate dies or hangs as FAULT says ("crash N",
# "hang N"); taken away again once the program runs, so that nothing else
# loads it.
def search_fault_start(fault, args):
    return [("sh", "fault", f"rm -f /tmp/rig/enumerate.log && echo {fault} > /tmp/rig/enumerate-fault && "
                            "echo /usr/lib/enumerate_fault.so > /etc/ld.so.preload"),
            ("mark", "started"), ("start", "p", args), ("wait", port_lines()),
            ("sh", "unfault", "rm /etc/ld.so.preload /tmp/rig/enumerate-fault")]


# The shim's log of the searches, and whether the first one's process is gone.
CHILD_GONE = "first search process gone\n"
SEARCHES = ("sh", "searches", "cat /tmp/rig/enumerate.log; pid=$(sed -n 's/^enumerate 1 //p' /tmp/rig/enumerate.log); "
                              f"[ -n \"$pid\" ] && [ ! -e /proc/$pid ] && echo {CHILD_GONE.strip()}")


def search_fault_with_reconnect(name, fault, to_waiting):
    """With --reconnect the start's failed search is a wait (the waiting line
    within to_waiting, (most) or (least, most) seconds of the start), and
    the board, there all along, is found at the next look."""
    return dict(name=name, boards=[board("B1")],
                script=search_fault_start(fault, ["-p", "1025", "--reconnect"])
                + [("wait", WAITING), ("mark", "waiting"), ("wait", returned("B1")), ("mark", "ready"),
                   send(b"[5,1]"), wait_echo(b"[5,1]"), ("interrupt", "p"), SEARCHES],
                instances={"p": BANNER + port_lines() + WAITING + returned("B1") + echo(b"[5,1]")},
                status=INTERRUPTED,
                #             id state word  mask word
                reports=[[("00 00 00 00 00 ff ff ff ff", set()),
                          ("00 10 00 00 00 10 00 00 00", {5})]],
                final=[{5}], within=[("started", "waiting", *to_waiting), ("waiting", "ready", 0.8, 2.0)],
                searches=(2, 2))


# One row per scenario. Fields:
#   boards    boards present, on dummy_udc.0, .1, .2 in this order (the order
#             in which the host discovers them)
#   args      pellwick's command line, or None for no pellwick (the probe row)
#   steps     after the ready line: send, wait (for stdout text), unplug, probe
#   stdout    the whole console text expected; or a function of a function
#             that gives board i's hidraw node ("hidraw3"), for text that
#             names the nodes
#   reports   per board: (report bytes, outputs on after it), in order
#   final     per board: the outputs on at the end
#   status    pellwick's ending
#   probe     the poll probe's expected output, for the probe row
#   udev      wait for udevd, then record the hidraw nodes' owner, group, mode
#   unrule    before that record, give the nodes back to root alone (0:0
#             0600), as they are without the package's rule
#   nodes     what that record must be
#   user      (uid, gid, supplementary groups) to run pellwick as, not root
#   script    the steps in full, for rows with more than one instance or marks
#   instances per instance of a script: the whole console text expected
#   within    (mark, later mark, seconds): at most that long between the two;
#             (mark, later mark, least, most): more than least, at most most
#   searches  (fewest, most): the searches the enumerate_fault shim logged
SCENARIOS = [
    dict(name="pair_on_then_off", boards=[board("B1")], args=["-p", "1025"],
         steps=[send(b"[5,1]"), send(b"[5,0]"), send(OVERSIZE)],
         stdout=ready("B1") + echo(b"[5,1]") + echo(b"[5,0]") + TOO_LONG,
         #             id state word  mask word
         reports=[[("00 10 00 00 00 10 00 00 00", {5}),
                   ("00 00 00 00 00 10 00 00 00", set()),
                   (ALL_OFF, set())]],
         final=[set()]),
    dict(name="full_frame_then_one_output", boards=[board("B1")], args=["-p", "1025"],
         steps=[send(frame(128, {1, 32}, unused_value=7)), send(b"[3,1]"), send(OVERSIZE)],
         stdout=ready("B1") + echo(frame(128, {1, 32}, 7)) + echo(b"[3,1]") + TOO_LONG,
         reports=[[("00 01 00 00 80 ff ff ff ff", {1, 32}),
                   ("00 04 00 00 00 04 00 00 00", {1, 3, 32}),
                   (ALL_OFF, set())]],
         final=[set()]),
    dict(name="zero_output_and_three_values_send_nothing", boards=[board("B1")], args=["-p", "1025"],
         steps=[send(b"[0,1]"), send(b"[1,1,1]"), send(b"[2,1]"), send(OVERSIZE)],
         stdout=ready("B1") + echo(b"[0,1]") + echo(b"[1,1,1]") + echo(b"[2,1]") + TOO_LONG,
         reports=[[("00 02 00 00 00 02 00 00 00", {2}), (ALL_OFF, set())]],
         final=[set()]),
    dict(name="output_33_addresses_nothing", boards=[board("B1")], args=["-p", "1025"],
         steps=[send(b"[4,1]"), send(b"[33,1]"), send(OVERSIZE)],
         stdout=ready("B1") + echo(b"[4,1]") + echo(b"[33,1]") + TOO_LONG,
         reports=[[("00 08 00 00 00 08 00 00 00", {4}),
                   ("00 00 00 00 00 00 00 00 00", {4}),
                   (ALL_OFF, set())]],
         final=[set()]),
    dict(name="empty_datagram_and_text_before_bracket", boards=[board("B1")], args=["-p", "1025"],
         steps=[send(b""), send(b"abc[7,1]"), send(OVERSIZE)],
         stdout=ready("B1") + echo(b"") + echo(b"abc[7,1]") + TOO_LONG,
         reports=[[("00 40 00 00 00 40 00 00 00", {7}), (ALL_OFF, set())]],
         final=[set()]),
    dict(name="longest_datagram_then_one_too_long", boards=[board("B1")], args=["-p", "1025"],
         steps=[send(b"[6,1]" + b" " * 514), send(OVERSIZE), send(b"[7,1]")],
         stdout=ready("B1") + echo(b"[6,1]" + b" " * 514) + TOO_LONG,
         reports=[[("00 20 00 00 00 20 00 00 00", {6}), (ALL_OFF, set())]],
         final=[set()]),
    dict(name="two_boards_first_without_name", boards=[board("SER-A"), board("SER-B")], args=["-p", "1025"],
         steps=[send(b"[1,1]"), send(OVERSIZE)],
         stdout=ready("SER-A") + echo(b"[1,1]") + TOO_LONG,
         reports=[[("00 01 00 00 00 01 00 00 00", {1}), (ALL_OFF, set())], []],
         final=[set(), set()]),
    dict(name="two_boards_second_by_name", boards=[board("SER-A"), board("SER-B")],
         args=["-p", "1025", "-d", "SER-B"],
         steps=[send(b"[1,1]"), send(OVERSIZE)],
         stdout=ready("SER-B") + echo(b"[1,1]") + TOO_LONG,
         reports=[[], [("00 01 00 00 00 01 00 00 00", {1}), (ALL_OFF, set())]],
         final=[set(), set()]),
    dict(name="serial_of_12_characters", boards=[board("SER-A"), board("ABCDEF123456")],
         args=["--device=ABCDEF123456", "--port=1025"],
         steps=[send(b"[2,1]"), send(OVERSIZE)],
         stdout=ready("ABCDEF123456") + echo(b"[2,1]") + TOO_LONG,
         reports=[[], [("00 02 00 00 00 02 00 00 00", {2}), (ALL_OFF, set())]],
         final=[set(), set()]),
    dict(name="name_of_13_characters_is_ignored", boards=[board("SER-A"), board("ABCDEF1234567")],
         args=["-p", "1025", "-d", "ABCDEF1234567"],
         steps=[send(b"[2,1]"), send(OVERSIZE)],
         stdout=BANNER + port_lines() + "Device name ABCDEF1234567 ignored: longer than 12 characters\n"
         + "Tarnel SER-A ready\n\n" + READY_MARKER + echo(b"[2,1]") + TOO_LONG,
         reports=[[("00 02 00 00 00 02 00 00 00", {2}), (ALL_OFF, set())], []],
         final=[set(), set()]),
    dict(name="unknown_serial", boards=[board("SER-A"), board("SER-B")], args=["-p", "1025", "-d", "SER-C"],
         steps=None, stdout=BANNER + port_lines() + NOT_FOUND + "No board with serial SER-C; boards here: SER-A, SER-B\n",
         reports=[[], []], final=[set(), set()]),
    dict(name="other_product_strings_passed_over",
         boards=[board("LOWER", "karrow hid port"), board("LONGER", "Karrow HID Port 2"), board("REAL")],
         args=["-p", "1025"],
         steps=[send(b"[9,1]"), send(OVERSIZE)],
         stdout=ready("REAL") + echo(b"[9,1]") + TOO_LONG,
         reports=[[], [], [("00 00 01 00 00 00 01 00 00", {9}), (ALL_OFF, set())]],
         final=[set(), set(), set()]),
    dict(name="only_other_product_strings_or_ids",
         boards=[board("LOWER", "karrow hid port"), board("LONGER", "Karrow HID Port 2"),
                 board("OTHERID", KARROW, "04d8:f469")],
         args=["-p", "1025"], steps=None, stdout=BANNER + port_lines() + NOT_FOUND + NO_BOARD,
         reports=[[], [], []], final=[set(), set(), set()]),
    dict(name="board_unplugged_while_running", boards=[board("B1")], args=["-p", "1025"],
         # The unplug waits until the firmware has read the report: a
         # write that returned 9 has only completed into one of f_hid's
         # queued requests, and an unbind before the read frees it unread
         # (see the burst row; with Debian 13's kernel that came first in
         # one run of two).
         steps=[send(b"[5,1]"), wait_echo(b"[5,1]"),
                ("wait-sh", "board_read_it", 5000, "grep -q '^report' /tmp/rig/board0.log"),
                ("unplug", 0), send(b"[6,1]")],
         stdout=ready("B1") + echo(b"[5,1]") + WRITE_ERROR,
         # Unplugged, the board takes no report, the exit path's all-off
         # included; a real board loses its power with the link.
         reports=[[("00 10 00 00 00 10 00 00 00", {5})]],
         final=[{5}]),
    dict(name="default_address_is_loopback_only", boards=[board("B1")], args=["-p", "1025"],
         steps=[send(b"[1,1]", GUEST_DUMMY_ADDRESS), send(b"[2,1]"), send(OVERSIZE)],
         stdout=ready("B1") + echo(b"[2,1]") + TOO_LONG,
         reports=[[("00 02 00 00 00 02 00 00 00", {2}), (ALL_OFF, set())]],
         final=[set()]),
    dict(name="bind_every_interface", boards=[board("B1")], args=["-p", "1025", "--bind", "0.0.0.0"],
         steps=[send(b"[1,1]", GUEST_DUMMY_ADDRESS), send(b"[2,1]"), send(OVERSIZE, GUEST_DUMMY_ADDRESS)],
         stdout=ready("B1", warned=True) + echo(b"[1,1]") + echo(b"[2,1]") + TOO_LONG,
         reports=[[("00 01 00 00 00 01 00 00 00", {1}),
                   ("00 02 00 00 00 02 00 00 00", {1, 2}),
                   (ALL_OFF, set())]],
         final=[set()]),
    # LEDBlinky's side on the guest's other address: a datagram sent to an
    # address of this machine leaves from that address, so one sent to
    # 192.0.2.1 comes from 192.0.2.1 and one sent to 127.0.0.1 from
    # 127.0.0.1. A refused sender's datagrams change nothing and end
    # nothing, 520 bytes included; its first one is named.
    dict(name="from_the_other_address_only", boards=[board("B1")],
         args=["-p", "1025", "--bind", "0.0.0.0", "--from", GUEST_DUMMY_ADDRESS],
         steps=[send(b"[1,1]"), send(OVERSIZE), send(b"[2,1]", GUEST_DUMMY_ADDRESS), send(b"[3,1]"),
                send(OVERSIZE, GUEST_DUMMY_ADDRESS)],
         stdout=ready("B1") + refused("127.0.0.1") + echo(b"[2,1]") + TOO_LONG,
         reports=[[("00 02 00 00 00 02 00 00 00", {2}), (ALL_OFF, set())]],
         final=[set()]),
    dict(name="from_loopback_refuses_the_other_address", boards=[board("B1")],
         args=["-p", "1025", "--bind", "0.0.0.0", "--from", "127.0.0.0/8"],
         steps=[send(b"[1,1]", GUEST_DUMMY_ADDRESS), send(OVERSIZE, GUEST_DUMMY_ADDRESS), send(b"[2,1]"),
                send(OVERSIZE)],
         stdout=ready("B1") + refused(GUEST_DUMMY_ADDRESS) + echo(b"[2,1]") + TOO_LONG,
         reports=[[("00 02 00 00 00 02 00 00 00", {2}), (ALL_OFF, set())]],
         final=[set()]),
    # udevd applies the installed rule: the node belongs to plugdev (46),
    # which a service user is in and another user is not.
    dict(name="udev_rule_lets_plugdev_in", boards=[board("B1")], args=["-p", "1025"], udev=True,
         user=(1000, 1000, [46]),
         steps=[send(b"[5,1]"), send(OVERSIZE)],
         nodes="hidraw0 0:46 0660\n",
         stdout=ready("B1") + echo(b"[5,1]") + TOO_LONG,
         reports=[[("00 10 00 00 00 10 00 00 00", {5}), (ALL_OFF, set())]],
         final=[set()]),
    dict(name="udev_rule_keeps_others_out", boards=[board("B1")], args=["-p", "1025"], udev=True,
         user=(1001, 1001, []),
         steps=None, nodes="hidraw0 0:46 0660\n",
         stdout=lambda node: BANNER + port_lines() + NOT_FOUND + not_opened("B1", node(0), "Permission denied")
         + ACCESS_ADVICE,
         reports=[[]], final=[set()]),
    # The listing, as the user it runs as: exit 0 only when a board opens
    # for them; nothing is written to any board.
    dict(name="list_as_a_member_of_plugdev",
         boards=[board("SER-A"), board("OTHER", "Karrow HID Port 2"), board("SER-B")],
         args=["--list"], udev=True, user=(1000, 1000, [46]), steps=None, status="exit 0",
         nodes="hidraw0 0:46 0660\nhidraw1 0:46 0660\nhidraw2 0:46 0660\n",
         stdout=lambda node: BANNER + listed("SER-A", node(0)) + passed_over("OTHER", node(1), "Karrow HID Port 2")
         + listed("SER-B", node(2)) + "2 Tarnel boards can be used: -d SER-A, -d SER-B.\n",
         reports=[[], [], []], final=[set(), set(), set()]),
    dict(name="list_as_a_user_outside_plugdev", boards=[board("B1"), board("OTHER", "Karrow HID Port 2")],
         args=["-l"], udev=True, user=(1001, 1001, []), steps=None,
         nodes="hidraw0 0:46 0660\nhidraw1 0:46 0660\n",
         stdout=lambda node: BANNER + listed("B1", node(0), "Permission denied")
         + passed_over("OTHER", node(1), "Karrow HID Port 2") + ACCESS_ADVICE + "0 Tarnel boards can be used.\n",
         reports=[[], []], final=[set(), set()]),
    dict(name="list_without_the_udev_rule", boards=[board("B1")],
         args=["--list"], udev=True, unrule=True, user=(1000, 1000, [46]), steps=None,
         nodes="hidraw0 0:0 0600\n",
         stdout=lambda node: BANNER + listed("B1", node(0), "Permission denied") + ACCESS_ADVICE
         + "0 Tarnel boards can be used.\n",
         reports=[[]], final=[set()]),
    # Faults. A second instance on a port the first holds: its two lines, and
    # the first goes on serving its board.
    dict(name="second_instance_on_the_same_port", boards=[board("B1")],
         script=[("start", "p", ["-p", "1025"]), ("ready", "p"), ("start", "q", ["-p", "1025"]), ("end", "q"),
                 send(b"[5,1]"), ("wait", echo(b"[5,1]"), "p"), send(OVERSIZE), ("end", "p")],
         instances={"p": ready("B1") + echo(b"[5,1]") + TOO_LONG,
                    "q": BANNER + port_lines() + "Another instance is using port: 1025\n"
                                                "Please select a different LEDBlinky Output\n"},
         reports=[[("00 10 00 00 00 10 00 00 00", {5}), (ALL_OFF, set())]],
         final=[set()]),
    # Unbound while no datagram comes: the program notices within its idle
    # check and ends within 2 s of the unplug, with no datagram sent.
    dict(name="board_unplugged_while_idle", boards=[board("B1")],
         script=[("start", "p", ["-p", "1025"]), ("ready", "p"), send(b"[5,1]"), ("wait", echo(b"[5,1]"), "p"),
                 ("mark", "unplugged"), ("unplug", 0), ("end", "p"), ("mark", "ended")],
         instances={"p": ready("B1") + echo(b"[5,1]") + WRITE_ERROR},
         reports=[[("00 10 00 00 00 10 00 00 00", {5})]],
         final=[{5}], within=("unplugged", "ended", 2.0)),
    # The exit path released the board: a new instance opens it at once.
    dict(name="new_instance_on_the_board_just_released", boards=[board("B1")],
         script=[("start", "p", ["-p", "1025"]), ("ready", "p"), send(b"[5,1]"), send(OVERSIZE), ("end", "p"),
                 ("start", "q", ["-p", "1025"]), ("ready", "q"), send(b"[6,1]"), send(OVERSIZE), ("end", "q")],
         instances={"p": ready("B1") + echo(b"[5,1]") + TOO_LONG, "q": ready("B1") + echo(b"[6,1]") + TOO_LONG},
         reports=[[("00 10 00 00 00 10 00 00 00", {5}), (ALL_OFF, set()),
                   ("00 20 00 00 00 20 00 00 00", {6}), (ALL_OFF, set())]],
         final=[set()]),
    # Unplugged 40 ms into a burst, while datagrams wait at the socket: some
    # were echoed, then "Tarnel Error!!"; the board took their reports (one
    # for the datagrams that waited together) whole and in order, save the
    # last few, which the kernel can lose at the unbind; checked by
    # check_unplugged_burst.
    dict(name="board_unplugged_during_a_burst", boards=[board("B1")],
         script=[("start", "p", ["-p", "1025"]), ("ready", "p")]
                + [("unplug-later", 0, 40)] + [send(d) for d in BURST[:-1]]
                + [("sleep", 500), send(BURST[-1]), ("end", "p")],
         check="burst"),
    # --reconnect: the board never ends the run. Started without it, then
    # plugged: the ready line, and the outputs the datagrams set meanwhile in
    # one report before any other.
    dict(name="reconnect_started_without_the_board", boards=[board("B1")],
         script=[("unplug", 0), ("start", "p", ["-p", "1025", "--reconnect"]), ("ready", "p"),
                 send(b"[5,1]"), send(b"[3,1]"), wait_echo(b"[3,1]"), ("plug", 0),
                 ("wait", returned("B1")), send(b"[6,1]"), wait_echo(b"[6,1]"), ("interrupt", "p")],
         instances={"p": BANNER + port_lines() + WAITING_NO_BOARD + echo(b"[5,1]") + echo(b"[3,1]") + returned("B1")
                    + echo(b"[6,1]")},
         status=INTERRUPTED,
         #             id state word  mask word
         reports=[[("00 14 00 00 00 ff ff ff ff", {3, 5}),
                   ("00 20 00 00 00 20 00 00 00", {3, 5, 6})]],
         final=[{3, 5, 6}]),
    # Pulled while idle: the lost line within 0.3 s (udev's remove), the
    # ready line within 0.4 s of the node's return (udev's add comes after
    # the node, and the search after it), and the first report after it the
    # whole state, the datagrams sent while it was away included.
    dict(name="reconnect_pulled_while_idle_and_plugged_again", boards=[board("B1")],
         script=[("start", "p", ["-p", "1025", "--reconnect"]), ("ready", "p"), send(b"[5,1]"), wait_echo(b"[5,1]"),
                 board_took(0, "10 00 00 00 10 00 00 00"),
                 ("mark", "unplugged"), ("unplug", 0), ("wait", lost("B1")), ("mark", "lost"),
                 send(b"[6,1]"), send(b"[5,0]"), wait_echo(b"[5,0]"), ("plug", 0, "node"),
                 ("wait-count", "p", 2, returned("B1")), ("mark", "ready"), send(b"[7,1]"), wait_echo(b"[7,1]"),
                 ("interrupt", "p")],
         instances={"p": ready("B1") + echo(b"[5,1]") + lost("B1") + echo(b"[6,1]") + echo(b"[5,0]")
                    + returned("B1") + echo(b"[7,1]")},
         status=INTERRUPTED,
         reports=[[("00 10 00 00 00 10 00 00 00", {5}),
                   ("00 20 00 00 00 ff ff ff ff", {6}),
                   ("00 40 00 00 00 40 00 00 00", {6, 7})]],
         final=[{6, 7}], within=[("unplugged", "lost", LOST_MOST_S), ("node", "ready", RETURN_MOST_S)]),
    # Pulled during a burst: whatever the kernel dropped on the unbind, after
    # the return the board holds what the echoed datagrams imply.
    dict(name="reconnect_pulled_during_a_burst_and_plugged_again", boards=[board("B1")],
         script=[("start", "p", ["-p", "1025", "--reconnect"]), ("ready", "p")]
                + [("unplug-later", 0, 40)] + [send(d) for d in BURST[:-1]]
                + [("sleep", 500), send(BURST[-1]), wait_echo(BURST[-1]), ("plug", 0), ("wait-count", "p", 2, returned("B1")),
                   ("sleep", 500), ("interrupt", "p")],
         check="reconnect_burst"),
    # Without -d, after a loss only a board with the serial of its own: one
    # with another serial, plugged while it waits, is not taken.
    dict(name="reconnect_passes_over_another_serial", boards=[board("B1"), board("OTHER")],
         script=[("unplug", 1), ("start", "p", ["-p", "1025", "--reconnect"]), ("ready", "p"),
                 ("unplug", 0), ("wait", lost("B1")), ("plug", 1), ("sleep", 2500), send(b"[2,1]"),
                 wait_echo(b"[2,1]"), ("plug", 0), ("wait-count", "p", 2, returned("B1")),
                 # Its echo comes after its report, which comes after the
                 # shadow report.
                 send(b"[4,1]"), wait_echo(b"[4,1]"), ("interrupt", "p")],
         instances={"p": ready("B1") + lost("B1") + echo(b"[2,1]") + returned("B1") + echo(b"[4,1]")},
         status=INTERRUPTED,
         reports=[[("00 02 00 00 00 ff ff ff ff", {2}), ("00 08 00 00 00 08 00 00 00", {2, 4})], []],
         final=[{2, 4}, set()]),
    # Two instances, the first without -d: its board pulled and plugged
    # again, each board only ever gets its own instance's reports (the first
    # does not go over to the other's board while its own is away).
    dict(name="reconnect_two_instances", boards=[board("SER-A"), board("SER-B")],
         script=[("start", "p", ["-p", "1025", "--reconnect"]), ("ready", "p"),
                 ("start", "q", ["-p", "1026", "--reconnect", "-d", "SER-B"]), ("ready", "q"),
                 ("unplug", 0), ("wait", lost("SER-A"), "p"), ("sleep", 2500),
                 send(b"[1,1]"), send(b"[2,1]", port=1026), wait_echo(b"[1,1]"), ("wait", echo(b"[2,1]"), "q"),
                 ("plug", 0), ("wait-count", "p", 2, returned("SER-A")),
                 send(b"[3,1]"), send(b"[4,1]", port=1026), wait_echo(b"[3,1]"), ("wait", echo(b"[4,1]"), "q"),
                 ("interrupt", "p"), ("interrupt", "q")],
         instances={"p": ready("SER-A") + lost("SER-A") + echo(b"[1,1]") + returned("SER-A") + echo(b"[3,1]"),
                    "q": ready("SER-B", 1026) + echo(b"[2,1]") + echo(b"[4,1]")},
         status=INTERRUPTED,
         reports=[[("00 01 00 00 00 ff ff ff ff", {1}), ("00 04 00 00 00 04 00 00 00", {1, 3})],
                  [("00 02 00 00 00 02 00 00 00", {2}), ("00 08 00 00 00 08 00 00 00", {2, 4})]],
         final=[{1, 3}, {2, 4}]),
    # Two boards with one serial, and two without one: the second instance
    # passes over the board the first holds; its own, pulled and plugged
    # again, comes back to it.
    *[dict(name=f"reconnect_two_boards_{label}", boards=[board(serial), board(serial)],
           script=[("start", "p", ["-p", "1025", "--reconnect"]), ("ready", "p"),
                   ("start", "q", ["-p", "1026", "--reconnect"]), ("ready", "q"),
                   send(b"[2,1]", port=1026), ("wait", echo(b"[2,1]"), "q"), board_took(1, "02 00 00 00 02 00 00 00"),
                   ("unplug", 1), ("wait", lost(serial), "q"), ("plug", 1), ("wait-count", "q", 2, returned(serial)),
                   send(b"[3,1]", port=1026), ("wait", echo(b"[3,1]"), "q"), send(b"[5,1]"), wait_echo(b"[5,1]"),
                   ("interrupt", "p"), ("interrupt", "q")],
           instances={"p": ready(serial) + echo(b"[5,1]"),
                      "q": ready(serial, 1026) + echo(b"[2,1]") + lost(serial) + returned(serial) + echo(b"[3,1]")},
           status=INTERRUPTED,
           #              id state word  mask word
           reports=[[("00 10 00 00 00 10 00 00 00", {5})],
                    [("00 02 00 00 00 02 00 00 00", {2}), ("00 02 00 00 00 ff ff ff ff", {2}),
                     ("00 04 00 00 00 04 00 00 00", {2, 3})]],
           final=[{5}, {2, 3}])
      for label, serial in (("with_one_serial", "S1"), ("without_serials", ""))],
    # With --reconnect a datagram over 519 bytes (its first 519 bytes
    # "[5,1]") changes nothing and is not echoed, the board there or away;
    # each sender is named once.
    dict(name="reconnect_too_long_with_the_board_there_and_away", boards=[board("B1")],
         script=[("start", "p", ["-p", "1025", "--reconnect"]), ("ready", "p"), send(b"[2,1]"), wait_echo(b"[2,1]"),
                 send(b"[5,1]" + b" " * 515), send(b"[3,1]"), wait_echo(b"[3,1]"), board_took(0, "04 00 00 00 04 00 00 00"),
                 ("unplug", 0), ("wait", lost("B1")), ("sleep", 1100),
                 send(b"[5,1]" + b" " * 515, source="127.0.0.2"), send(b"[4,1]"), wait_echo(b"[4,1]"),
                 ("plug", 0), ("wait-count", "p", 2, returned("B1")), send(b"[7,1]"), wait_echo(b"[7,1]"),
                 ("interrupt", "p")],
         instances={"p": ready("B1") + echo(b"[2,1]") + too_long("127.0.0.1") + echo(b"[3,1]") + lost("B1")
                    + too_long("127.0.0.2") + echo(b"[4,1]") + returned("B1") + echo(b"[7,1]")},
         status=INTERRUPTED,
         reports=[[("00 02 00 00 00 02 00 00 00", {2}), ("00 04 00 00 00 04 00 00 00", {2, 3}),
                   ("00 0e 00 00 00 ff ff ff ff", {2, 3, 4}), ("00 40 00 00 00 40 00 00 00", {2, 3, 4, 7})]],
         final=[{2, 3, 4, 7}]),
    # Pulled while datagrams that write nothing come, four a second: they
    # do not keep the loss from being seen (udev's remove, within 0.3 s);
    # checked by check_pull_under_nothing.
    dict(name="reconnect_pulled_under_datagrams_that_write_nothing", boards=[board("B1")],
         script=[("start", "p", ["-p", "1025", "--reconnect"]), ("ready", "p"), send(b"[5,1]"), wait_echo(b"[5,1]"),
                 board_took(0, "10 00 00 00 10 00 00 00"), ("unplug", 0)]
                + [step for d in NOTHING_TO_WRITE for step in (send(d), ("sleep", 250))]
                + [("wait", lost("B1")), ("plug", 0), ("wait-count", "p", 2, returned("B1")), send(b"[6,1]"),
                   wait_echo(b"[6,1]"), ("interrupt", "p")],
         check="pull_under_nothing"),
    # The board search's child dies or hangs on purpose (search_fault_start):
    # one search that found nothing, with the real HID stack; the board that
    # is there all along is found at the next look, and a hung child is
    # killed at the search's 5 s bound.
    dict(name="search_child_hangs_at_start", boards=[board("B1")],
         script=search_fault_start("hang 1", ["-p", "1025"])
                + [("wait", NOT_FOUND), ("mark", "not_found"), ("end", "p"), SEARCHES],
         instances={"p": BANNER + port_lines() + NOT_FOUND},
         reports=[[]], final=[set()], within=[("started", "not_found", 4.8, 6.5)], searches=(1, 1)),
    search_fault_with_reconnect("search_child_crashes_at_start_with_reconnect", "crash 1", (1.5,)),
    search_fault_with_reconnect("search_child_hangs_at_start_with_reconnect", "hang 1", (4.8, 6.5)),
    dict(name="poll_inputs", boards=[board("B1")], args=None, steps=[("probe", 0)],
         probe="short-poll 1\nreport-poll 0 00 00 00 00 "
               + " ".join(f"{0xA0 + i:02x}" for i in range(4, 28)) + "\nexit 0\n",
         reports=[[]], final=[set()]),
]

PULL_CYCLES = 20


def random_pulls_row(seed):
    """PULL_CYCLES pulls and replugs at random moments: in a burst of pairs
    and frames (the unplug some milliseconds into it) or after an idle spell,
    datagrams sent while the board is away, a random wait before the replug.
    Checked by check_random_pulls."""
    chooser = random.Random(seed)
    script = [("start", "p", ["-p", "1025", "--reconnect"]), ("ready", "p")]
    sent = []

    def datagram():
        if chooser.random() < 0.15:
            return frame(128, {n for n in range(1, 33) if chooser.random() < 0.5})
        return f"[{chooser.randint(1, 32)},{chooser.randint(0, 1)}]".encode()

    for cycle in range(1, PULL_CYCLES + 1):
        if chooser.random() < 0.5:
            burst = [datagram() for _ in range(chooser.randint(10, 60))]
            script += [("unplug-later", 0, chooser.randint(5, 150))] + [send(d) for d in burst]
        else:
            burst = [datagram() for _ in range(chooser.randint(0, 5))]
            script += [send(d) for d in burst] + [("sleep", chooser.randint(100, 1500)), ("unplug", 0)]
        sent += burst
        script.append(("wait-count", "p", cycle, lost("B1")))
        away = [datagram() for _ in range(chooser.randint(0, 8))]
        sent += away
        script += [send(d) for d in away] + [("sleep", chooser.randint(0, 1500)), ("plug", 0),
                                             ("wait-count", "p", cycle + 1, returned("B1"))]
    script += [("sleep", 500), ("interrupt", "p")]
    return dict(name="reconnect_random_pulls", boards=[board("B1")], script=script, check="random_pulls",
                seed=seed, sent=sent)




def timed_returns_row():
    """RETURNS pulls while idle and returns, under udev's monitor: pull k
    after datagram [k,1] reached the board, [k+10,1] while away. Checked by
    check_timed_returns."""
    # udevd done with the board's first node before the monitor starts.
    script = [("settle",), UDEV_MONITOR_START, ("start-stamped", "p", ["-p", "1025", "--reconnect"]), ("ready", "p")]
    text = ready("B1")
    reports = []
    sent = []
    for cycle in range(1, RETURNS + 1):
        there, away = f"[{cycle},1]".encode(), f"[{cycle + 10},1]".encode()
        script += [send(there), wait_echo(there), board_took(0, report_bytes(there)), ("mark", f"unbound{cycle}"),
                   ("unplug", 0), ("wait-count", "p", cycle, lost("B1")), send(away), wait_echo(away),
                   ("plug", 0, f"node{cycle}"), ("wait-count", "p", cycle + 1, returned("B1"))]
        text += echo(there) + lost("B1") + echo(away) + returned("B1")
        sent += [there, away]
        reports += [(report_of_pair(there), outputs_after(sent[:-1])), (shadow_report(outputs_after(sent)),
                                                                         outputs_after(sent))]
    script += [("interrupt", "p"), UDEV_MONITOR_STOP]
    return dict(name="reconnect_returns_and_pulls_timed_from_udev", boards=[board("B1")], script=script,
                instances={"p": text}, status=INTERRUPTED, reports=[reports], final=[outputs_after(sent)],
                check="timed_returns")


def check_timed_returns(row, item):
    problems = []
    events = udev_events(item)
    adds = [us for action, us in events if action == "add"]
    removes = [us for action, us in events if action == "remove"]
    reports = board_times(item)
    lost_at = [us for line, us in stamped_lines(item) if line == lost("B1")]
    ready_at = [us for line, us in stamped_lines(item) if line == returned("B1")][1:]  # after the start's
    if len(adds) != RETURNS or len(removes) != RETURNS or len(lost_at) != RETURNS or len(ready_at) != RETURNS:
        return [f"udev's adds {len(adds)}, removes {len(removes)}, lost lines {len(lost_at)}, ready lines "
                f"{len(ready_at)}: expected {RETURNS} of each; the monitor's log:\n"
                + (item("udev_events") or b"").decode(errors="replace")]
    returns, pulls = [], []
    for k in range(RETURNS):
        node = int(item(f"node{k + 1}") or 0)
        unbound = int(item(f"unbound{k + 1}") or 0)
        first = min((us for us in reports if us > adds[k]), default=None)
        if first is None:
            problems.append(f"return {k + 1}: no report after udev's add")
            continue
        returns.append((first - adds[k]) / 1e6)
        pulls.append((lost_at[k] - unbound) / 1e6)
        print(f"    cycle {k + 1}: udev's add {(adds[k] - node) / 1e3:+.0f} ms from the node seen, the ready line "
              f"{(ready_at[k] - adds[k]) / 1e3:.0f} ms and the first report {returns[-1] * 1e3:.0f} ms after the add; "
              f"udev's remove {(removes[k] - unbound) / 1e3:.0f} ms and the lost line {pulls[-1] * 1e3:.0f} ms "
              "after the unbind")
    for what, figures, median_bound, most_bound in (
            ("first report after udev's add", returns, RETURN_MEDIAN_S, RETURN_MOST_S),
            ("lost line after the unbind", pulls, LOST_MEDIAN_S, LOST_MOST_S)):
        if not figures:
            continue
        median, most = statistics.median(figures), max(figures)
        print(f"    {what}: median {median * 1e3:.0f} ms (bound {median_bound * 1e3:.0f}), most {most * 1e3:.0f} ms "
              f"(bound {most_bound * 1e3:.0f}), least {min(figures) * 1e3:.0f} ms")
        if median > median_bound or most > most_bound:
            problems.append(f"{what}: median {median:.3f} s, most {most:.3f} s; bounds {median_bound} s, {most_bound} s")
    return problems


WAKEUP_WINDOW_MS = 20000


def idle_wakeups_row():
    """The process's wake-ups in WAKEUP_WINDOW_MS with the board there and
    idle, and in as long with it away: the window away begins 1.5 s after
    the lost line, past the first look a second after the loss, which put
    the next fallback look 30 s after itself, so no look falls in it. Then
    the board's return is still seen (udev's add).
    Checked by check_idle_wakeups."""
    script = [("start", "p", ["-p", "1025", "--reconnect"]), ("ready", "p"), send(b"[5,1]"), wait_echo(b"[5,1]"),
              board_took(0, report_bytes(b"[5,1]")), ("sleep", 1000), ("sh", "there_from", WAKEUPS),
              ("sleep", WAKEUP_WINDOW_MS), ("sh", "there_to", WAKEUPS), ("unplug", 0), ("wait", lost("B1")),
              ("mark", "lost"), ("sleep", 1500), ("mark", "window_start"), ("sh", "away_from", WAKEUPS), ("sleep", WAKEUP_WINDOW_MS),
              ("sh", "away_to", WAKEUPS), ("mark", "window_end"), ("plug", 0), ("wait-count", "p", 2, returned("B1")),
              send(b"[6,1]"), wait_echo(b"[6,1]"), ("interrupt", "p")]
    return dict(name="reconnect_no_wakeups_idle_there_and_away", boards=[board("B1")], script=script,
                instances={"p": ready("B1") + echo(b"[5,1]") + lost("B1") + returned("B1") + echo(b"[6,1]")},
                status=INTERRUPTED,
                #             id state word  mask word
                reports=[[("00 10 00 00 00 10 00 00 00", {5}), ("00 10 00 00 00 ff ff ff ff", {5}),
                          ("00 20 00 00 00 20 00 00 00", {5, 6})]],
                final=[{5, 6}], check="idle_wakeups")


# The CPU time an idle span may use, as a share of the span: nothing runs
# in it but what the kernel does for the process; a wait that does not wait
# takes all of it.
IDLE_CPU_SHARE_MOST = 0.05


def wakeups_in(item, start, end, seconds, bound, where):
    """Prints the voluntary context switches and the CPU time between two
    readings; returns the problems."""
    before, after = wakeups(item, start), wakeups(item, end)
    cpu_before, cpu_after = cpu_seconds(item, start), cpu_seconds(item, end)
    if before is None or after is None or cpu_before is None or cpu_after is None:
        return [f"{where}: no reading of the process's context switches and CPU time: {item(start)!r} {item(end)!r}"]
    cpu, cpu_bound = cpu_after - cpu_before, seconds * IDLE_CPU_SHARE_MOST
    print(f"    {where}: {after - before} wake-ups in {seconds:g} s (bound {bound}; "
          f"voluntary context switches {before} to {after}), CPU time {cpu:.2f} s (bound {cpu_bound:.2f} s)")
    problems = [] if after - before <= bound else [f"{where}: {after - before} wake-ups in {seconds:g} s, bound {bound}"]
    if cpu > cpu_bound:
        problems.append(f"{where}: {cpu:.2f} s of CPU time in {seconds:g} s, bound {cpu_bound:.2f} s")
    return problems


def check_idle_wakeups(row, item):
    problems = wakeups_in(item, "there_from", "there_to", WAKEUP_WINDOW_MS / 1000, 0, "board there, idle")
    problems += wakeups_in(item, "away_from", "away_to", WAKEUP_WINDOW_MS / 1000, 0, "board away")
    window_start = (int(item("window_start") or 0) - int(item("lost") or 0)) / 1e6
    window_end = (int(item("window_end") or 0) - int(item("lost") or 0)) / 1e6
    print(f"    the window away from {window_start:.2f} s to {window_end:.2f} s after the lost line (the first look "
          f"due at 1 s, the fallback look at 31 s)")
    if not 1 < window_start < window_end < 31:
        problems.append(f"the window away from {window_start:.2f} s to {window_end:.2f} s after the lost line, "
                        f"not between the first look and the fallback look")
    return problems


UEVENT_STORM = 2000  # uevents of another device
# The process's wake-ups and its CPU time in clock ticks (utime + stime).
WAKEUPS_AND_CPU = WAKEUPS + "; awk '{print \"cpu\", $14 + $15}' /proc/$(pidof pellwick)/stat"


def uevent_storm_row():
    """The board there and idle while UEVENT_STORM uevents of another device
    (a "change" of /dev/null, each one both udevd's event and the kernel's)
    come: the kernel's monitor's socket filter and libudev's filter of
    udevd's events drop them all in the kernel, so none wakes the process.
    Then a pull and a return are still seen. Checked by check_uevent_storm.
    Measured (Debian 12's kernel): 0 wake-ups and 0 clock ticks in 4.1 s;
    with a filter the kernel refused (too large for net.core.optmem_max)
    the monitor went on unfiltered: 1,955 wake-ups and 37 ticks."""
    storm = f"for i in $(seq {UEVENT_STORM}); do echo change > /sys/devices/virtual/mem/null/uevent; done; udevadm settle"
    script = [("start", "p", ["-p", "1025", "--reconnect"]), ("ready", "p"), send(b"[5,1]"), wait_echo(b"[5,1]"),
              board_took(0, report_bytes(b"[5,1]")), ("sleep", 1000), ("sh", "storm_from", WAKEUPS_AND_CPU),
              ("mark", "storm_start"), ("sh", "storm", storm), ("mark", "storm_end"), ("sleep", 500),
              ("sh", "storm_to", WAKEUPS_AND_CPU), ("unplug", 0), ("wait", lost("B1")), ("plug", 0),
              ("wait-count", "p", 2, returned("B1")), send(b"[6,1]"), wait_echo(b"[6,1]"), ("interrupt", "p")]
    return dict(name="reconnect_other_devices_uevents_wake_nothing", boards=[board("B1")], script=script,
                instances={"p": ready("B1") + echo(b"[5,1]") + lost("B1") + returned("B1") + echo(b"[6,1]")},
                status=INTERRUPTED,
                #             id state word  mask word
                reports=[[("00 10 00 00 00 10 00 00 00", {5}), ("00 10 00 00 00 ff ff ff ff", {5}),
                          ("00 20 00 00 00 20 00 00 00", {5, 6})]],
                final=[{5, 6}], check="uevent_storm")


def check_uevent_storm(row, item):
    took = (int(item("storm_end") or 0) - int(item("storm_start") or 0)) / 1e6
    problems = wakeups_in(item, "storm_from", "storm_to", took + 0.5, 0, f"{UEVENT_STORM} uevents of /dev/null")
    cpu = [re.search(r"^cpu (\d+)", (item(name) or b"").decode(), re.M) for name in ("storm_from", "storm_to")]
    if None in cpu:
        return problems + [f"no reading of the process's CPU time: {item('storm_from')!r} {item('storm_to')!r}"]
    ticks = int(cpu[1].group(1)) - int(cpu[0].group(1))
    print(f"    CPU time meanwhile: {ticks} clock ticks (bound 0); the storm took {took:.2f} s")
    return problems + ([f"{ticks} clock ticks of CPU during the storm"] if ticks > 0 else [])


# Suspend to RAM, woken by the RTC's alarm 3 s later. The USB device is
# reset-resumed and its hidraw node stays: no uevent comes.
SUSPEND = ("echo deep > /sys/power/mem_sleep && echo 0 > /sys/class/rtc/rtc0/wakealarm && "
           "echo +3 > /sys/class/rtc/rtc0/wakealarm && echo mem > /sys/power/state")


def resume_row(reconnect):
    """The system suspended to RAM and resumed, the board plugged in all
    along: with --reconnect the resume is said and the shadow state written
    again, before the next datagram's report; without, nothing new. The
    guest enters S3 ("PM: suspend entry (deep)") and wakes some 3 s later.
    The firmware is not restarted after the wake: the row shows the report,
    not outputs that the reset lost."""
    args = ["-p", "1025"] + (["--reconnect"] if reconnect else [])
    after = [("wait", "Resumed from sleep\nTarnel B1 ready\n"), board_took(0, "10 00 00 00 ff ff ff ff")] \
        if reconnect else [("sleep", 1500)]
    script = [("start", "p", args), ("ready", "p"), send(b"[5,1]"), wait_echo(b"[5,1]"),
              board_took(0, report_bytes(b"[5,1]")), ("sh", "suspend", SUSPEND)] + after + [
              send(b"[6,1]"), wait_echo(b"[6,1]"), ("interrupt", "p")]
    resumed = "Resumed from sleep\nTarnel B1 ready\n" if reconnect else ""
    #            id state word  mask word
    reports = [("00 10 00 00 00 10 00 00 00", {5})] + ([("00 10 00 00 00 ff ff ff ff", {5})] if reconnect else []) + [
               ("00 20 00 00 00 20 00 00 00", {5, 6})]
    return dict(name="reconnect_resume_writes_the_shadow_again" if reconnect else "resume_without_reconnect_changes_nothing",
                boards=[board("B1")], script=script,
                instances={"p": ready("B1") + echo(b"[5,1]") + resumed + echo(b"[6,1]")},
                status=INTERRUPTED, reports=[reports], final=[{5, 6}])


STREAM_RATE = 100  # input reports a second
STREAM_WINDOW_MS = 10000
# A board reporting its inputs all the time: the program does not read the
# board while it is there (udev's notice tells the loss), so the reports
# wake nothing; hidraw keeps the last 64 for a reader that never comes.
STREAM_WAKEUPS_MOST = 0


def unasked_inputs_row():
    control = "/tmp/rig/board0.ctl"
    script = [("start", "p", ["-p", "1025", "--reconnect"]), ("ready", "p"), send(b"[5,1]"), wait_echo(b"[5,1]"),
              board_took(0, report_bytes(b"[5,1]")), ("sh", "stream", f"echo stream {STREAM_RATE} > {control}"),
              ("sleep", 1000), ("sh", "stream_from", WAKEUPS), ("sleep", STREAM_WINDOW_MS),
              ("sh", "stream_to", WAKEUPS), ("sh", "unstream", f"echo stream 0 > {control}"),
              ("wait-sh", "streamed", 5000, "grep '^streamed' /tmp/rig/board0.log"),
              send(b"[6,1]"), wait_echo(b"[6,1]"), ("interrupt", "p")]
    return dict(name="reconnect_board_sending_inputs_unasked", boards=[board("B1")], script=script,
                instances={"p": ready("B1") + echo(b"[5,1]") + echo(b"[6,1]")}, status=INTERRUPTED,
                #             id state word  mask word
                reports=[[("00 10 00 00 00 10 00 00 00", {5}), ("00 20 00 00 00 20 00 00 00", {5, 6})]],
                final=[{5, 6}], check="unasked_inputs")


def check_unasked_inputs(row, item):
    problems = wakeups_in(item, "stream_from", "stream_to", STREAM_WINDOW_MS / 1000, STREAM_WAKEUPS_MOST,
                          f"board there sending {STREAM_RATE} input reports a second")
    match = re.search(r"^streamed (\d+) inputs, (\d+) skipped", (item("streamed") or b"").decode(), re.M)
    streamed = int(match.group(1)) if match else 0
    seconds = (STREAM_WINDOW_MS + 1000) / 1000
    print(f"    the board sent {streamed} input reports in some {seconds:g} s"
          + (f", {match.group(2)} skipped (the host had not taken the one before)" if match else ""))
    # The row shows something only if the reports really came.
    if streamed < STREAM_RATE * seconds / 2:
        problems.append(f"the board sent {streamed} input reports, fewer than half of {STREAM_RATE} a second")
    return problems


# udevd stopped and its control socket removed, so that Pellwick finds no
# notices; and udevd back, for the rows after.
UDEVD_GONE = ("kill $(pidof systemd-udevd); while pidof systemd-udevd > /dev/null; do usleep 20000; done; "
              "echo udevd left in /run/udev: $(ls -A /run/udev); rm /run/udev/control")
UDEVD_BACK = "/lib/systemd/systemd-udevd --daemon && udevadm settle --timeout=20"


def without_udevd_row():
    """udevd stopped, and its control socket, which it leaves behind (with
    its database, data and tags), removed: as where udevd never ran (a
    container). The polling line at the start, the lost line at the idle check
    about a second after the pull, the board found again at the look once a
    second. udevd is started again at the end, for any row after it; the
    row therefore comes last. Checked by check_without_udevd."""
    script = [("settle",), ("sh", "udevd_stopped", UDEVD_GONE),
              ("start", "p", ["-p", "1025", "--reconnect"]), ("ready", "p"), send(b"[5,1]"), wait_echo(b"[5,1]"),
              board_took(0, report_bytes(b"[5,1]")), ("mark", "unbound"), ("unplug", 0), ("wait", lost("B1")),
              ("mark", "lost"), ("plug", 0, "node"), ("wait-count", "p", 2, returned("B1")), ("mark", "ready"),
              send(b"[6,1]"), wait_echo(b"[6,1]"), ("interrupt", "p"),
              ("sh", "udevd_started", UDEVD_BACK)]
    return dict(name="reconnect_without_udevd", boards=[board("B1")], script=script,
                instances={"p": BANNER + port_lines() + NO_NOTICES + "Tarnel B1 ready\n\n" + READY_MARKER
                           + echo(b"[5,1]") + lost("B1") + returned("B1") + echo(b"[6,1]")},
                status=INTERRUPTED,
                #             id state word  mask word
                reports=[[("00 10 00 00 00 10 00 00 00", {5}), ("00 10 00 00 00 ff ff ff ff", {5}),
                          ("00 20 00 00 00 20 00 00 00", {5, 6})]],
                final=[{5, 6}],
                # The board's check once a second after its last report (a
                # little before the pull); the look once a second.
                within=[("unbound", "lost", 0.5, 1.1), ("node", "ready", 1.2)], check="without_udevd")


def check_without_udevd(row, item):
    stopped = (item("udevd_stopped") or b"").decode(errors="replace").strip()
    print(f"    udevd stopped: {stopped}")
    problems = [] if (item("udevd_stopped.status") or b"") == b"exit 0" else ["udevd's control socket not removed"]
    if (item("udevd_started.status") or b"") != b"exit 0":
        problems.append("udevd did not start again: " + (item("udevd_started") or b"").decode(errors="replace"))
    return problems


# A board that takes one report every PACED_BOARD_MS (the firmware's pace),
# under a sender far faster than that: pairs, then frames, each phase at its
# rate from one socket; between the phases a pause, so that the board shows
# the pairs' outcome before the first frame. Checked by check_paced_burst.
PACED_BOARD_MS = 10
PACED_PHASES = (("pairs", 1000, 4), ("frames", 500, 4))  # (name, datagrams a second, seconds)
UDP_COUNTERS = "grep '^Udp:' /proc/net/snmp"


def paced_datagrams(name, count, chooser):
    if name == "pairs":
        return [f"[{chooser.randint(1, 32)},{chooser.randint(0, 1)}]".encode() for _ in range(count)]
    return [frame(128, {n for n in range(1, 33) if chooser.random() < 0.5}) for _ in range(count)]


def paced_phases():
    chooser = random.Random(34)
    return [(name, per_second, paced_datagrams(name, per_second * seconds, chooser))
            for name, per_second, seconds in PACED_PHASES]


def paced_burst_steps(instance, start, board_log="/tmp/rig/board0.log", control="/tmp/rig/board0.ctl"):
    """The board paced, the instance started (the steps START), each phase
    sent and every datagram so far echoed, then a pause; the kernel's UDP
    counters before and after (items INSTANCE.udp_before and .udp_after, the
    phases' INSTANCE.pairs and .frames)."""
    script = [("sh", f"{instance}.paced", f"echo pace {PACED_BOARD_MS} > {control}"),
              ("wait-sh", f"{instance}.paced_log", 5000, f"grep -q '^pace {PACED_BOARD_MS} ms$' {board_log}")]
    script += start + [("sh", f"{instance}.udp_before", UDP_COUNTERS)]
    echoed = 0
    for name, per_second, datagrams in paced_phases():
        echoed += len(datagrams)
        script += [("send-paced", f"{instance}.{name}", per_second, datagrams),
                   ("wait-count", instance, echoed, "Data: "), ("sleep", 300)]
    return script + [("sh", f"{instance}.udp_after", UDP_COUNTERS)]


def paced_burst_row(reconnect):
    args = ["-p", "1025"] + (["--reconnect"] if reconnect else [])
    script = paced_burst_steps("p", [("start", "p", args), ("ready", "p")])
    script += [("interrupt", "p")] if reconnect else [send(OVERSIZE), ("end", "p")]
    return dict(name="paced_board_pairs_then_frames" + ("_with_reconnect" if reconnect else ""),
                boards=[board("B1")], script=script, check="paced_burst", reconnect=reconnect)


def udp_counter(item, name, counter="RcvbufErrors"):
    lines = [line.split() for line in (item(name) or b"").decode().splitlines()]
    if len(lines) != 2 or counter not in lines[0]:
        return None
    return int(lines[1][lines[0].index(counter)])


def check_paced_burst(item, instance="p", head=ready("B1"), tail=TOO_LONG, status="exit 1", lag_bound=True,
                      show=print):
    """The console text HEAD, every datagram's echo in order, TAIL; the
    instance's ending STATUS (the exit's all-off report last unless it
    ended by Ctrl-C); no datagram dropped; in each phase the board's reports
    those of consecutive groups of its datagrams, its state after them what
    they imply; the last datagram's lag, bounded when LAG_BOUND."""
    problems = []
    phases = paced_phases()
    sent = [d for _, _, datagrams in phases for d in datagrams]
    stdout = (item(f"{instance}.stdout") or b"").decode(errors="replace")
    expected = head + "".join(echo(d) for d in sent) + tail
    if stdout != expected:
        at = next((i for i in range(min(len(stdout), len(expected))) if stdout[i] != expected[i]),
                  min(len(stdout), len(expected)))
        problems.append(f"console text: {stdout.count('Data: ')} echoes of {len(sent)}; first difference at "
                        f"{at}: expected {expected[at:at + 120]!r}, got {stdout[at:at + 120]!r}")
    ended = (item(f"{instance}.status") or b"").decode()
    if ended != status:
        problems.append(f"{instance} ending: expected {status}, got {ended!r}")
    before, after = udp_counter(item, f"{instance}.udp_before"), udp_counter(item, f"{instance}.udp_after")
    if before is None or after is None or after != before:
        problems.append(f"the kernel's RcvbufErrors from {before} to {after}: datagrams dropped")
    got = board_reports(item("board0") or b"")
    times = board_times(item)
    slots = board_times(item, what="slot")
    if not len(times) == len(slots) == len(got):
        return problems + [f"{len(got)} reports but {len(times)} report times and {len(slots)} slots in the "
                           f"board's log"]
    if status != INTERRUPTED:
        if not got or got[-1] != (ALL_OFF, set()):
            problems.append(f"the exit's all-off report not last: {got[-1:]}")
        got, times, slots = got[:-1], times[:-1], slots[:-1]
    # The board has taken the pairs' last report before the frames begin
    # (the pause between them).
    frames_from = int(((item(f"{instance}.frames") or b"").split() or [sys.maxsize])[0])
    first_frame = next((i for i, at in enumerate(times) if at > frames_from), len(got))
    parts = {"pairs": (got[:first_frame], times[:first_frame], slots[:first_frame]),
             "frames": (got[first_frame:], times[first_frame:], slots[first_frame:])}
    for name, per_second, datagrams in phases:
        reports, read_at, slot_at = parts[name]
        fields = (item(f"{instance}.{name}") or b"").decode().split()
        if len(fields) != 4 or len(reports) < 2:
            problems.append(f"{name}: sender's figures {fields}, {len(reports)} reports")
            continue
        first_us, last_us, count, latest_us = (int(f) for f in fields)
        if name == "pairs":
            carried = len(datagrams) in batched_prefixes([report for report, _ in reports], datagrams)
        else:
            # Each report the state of a frame after the one before it (the
            # last of the frames that waited together), the last frame's last.
            states = [report_words(outputs_word(outputs_after([d])), 0xFFFFFFFF) for d in datagrams]
            index = -1
            for report, _ in reports:
                index = states.index(report, index + 1) if report in states[index + 1:] else len(states)
            carried = index == len(states) - 1
        implied = outputs_after(datagrams)
        final = reports[-1][1]
        lag_ms = (slot_at[-1] - last_us) / 1000
        read_lag_ms = (read_at[-1] - last_us) / 1000
        reads_after = len([at for at in read_at if at > last_us])
        intervals = [(b - a) / 1000 for a, b in zip(read_at, read_at[1:])]
        bounds = (f" (bound {PACED_READS_MOST})", f" (bound {PACED_LAG_MOST_MS} ms)") if lag_bound else ("", "")
        show(f"    {name}: {count} sent in {(last_us - first_us) / 1e6:.3f} s ({count / ((last_us - first_us) / 1e6):.0f} "
             f"a second, asked {per_second}; a send at most {latest_us / 1000:.1f} ms late), {len(reports)} reports "
             f"taken ({len(datagrams) / len(reports):.1f} datagrams a report); final state "
             f"{'right' if final == implied else 'WRONG'}; the board's reads {statistics.median(intervals):.2f} ms "
             f"apart at the median, {max(intervals):.2f} ms at most; the last datagram's report was its read "
             f"{reads_after} after it{bounds[0]}, in the slot {lag_ms:.1f} ms after it{bounds[1]}, the read "
             f"itself {read_lag_ms:.1f} ms after it")
        if not carried:
            problems.append(f"{name}: the board's reports are not those of consecutive groups of the datagrams, "
                            f"in order, the last one's last")
        if final != implied:
            problems.append(f"{name}: board's state after them {sorted(final)}, the datagrams imply {sorted(implied)}")
        if lag_bound and not 0 < reads_after <= PACED_READS_MOST:
            problems.append(f"{name}: the last datagram's report was the board's read {reads_after} after it, "
                            f"bound {PACED_READS_MOST}")
        if lag_bound and not 0 < lag_ms <= PACED_LAG_MOST_MS:
            problems.append(f"{name}: the last report read in the slot {lag_ms:.1f} ms after the last datagram, "
                            f"bound {PACED_LAG_MOST_MS} ms")
    show(f"    RcvbufErrors {before} before, {after} after")
    return problems


# The invariant: after anything happens, the board's outputs equal the
# shadow of the datagrams sent within this bound (udev's notices running,
# or the kernel's while udevd is stopped), and the console says lost and
# ready truly.
INVARIANT_EVENTS = 200
INVARIANT_BOUND_S = 1.0
# Where no notices come (udevd never ran, as in a container) the board is
# checked and looked for once a second: the same events but udevd's, fewer
# of them, within twice that.
INVARIANT_EVENTS_WITHOUT_NOTICES = 60
INVARIANT_BOUND_WITHOUT_NOTICES_S = 2.0
INVARIANT_SLEEPS = 3  # suspends to RAM among the events (where the board is away, a plug instead)
# How long a quiet moment waits for the board to match before it gives up
# (past the bound, so that a late match is measured, not cut off), and
# how long the match must then hold.
INVARIANT_WAIT_MS = 3000
INVARIANT_HOLD_MS = 150
BOARD_LOG = "/tmp/rig/board0.log"
STDOUT_LOG = "/tmp/rig/p.stdout"
# The kinds of event, in the order their figures are printed.
INVARIANT_KINDS = ["stream", "burst", "pull", "plug", "fast replug", "replug while stopped", "stall",
                   "udevd restart", "replug while udevd stopped", "sleep", "stall past the write limit",
                   "stall past two write limits"]
# Not among them: a firmware that restarts while its node stays, outside a
# sleep. A board whose firmware restarts drops off the bus and enumerates
# again (a replug, above), or, too quick for the hub to see, would lose its
# address and fail the host's next write (a loss, as after the stalls
# below; not tried on hardware). The gadget's firmware restarted while
# f_hid stays bound, or a reset of the port by the host (USBDEVFS_RESET,
# which usbhid survives with the node kept), sends the host no uevent, no
# input report and no error, so no program could tell: the sleep's case
# without the resume that tells it; and dummy_hcd cannot make a gadget lose
# its address.
#
# Stalls past hidraw's bound for a write (5 s, USB_CTRL_SET_TIMEOUT): the
# firmware stopped, so that once f_hid's four OUT requests are full a write
# waits and fails while the board stays. A few a run, each some 8 to 15 s,
# in three forms (stall_forms in invariant_row).
INVARIANT_LONG_STALLS = 3
HIDRAW_WRITE_LIMIT_S = 5.0
# A failed write's lost line comes at the limit after the write began (the
# start is known to within the receive of its datagram), never before it,
# and late by the kernel's timer, the URB's kill and the line's way through
# the relay: 11 to 253 ms in the emulated guest, as the host's load lets
# its one CPU run (a figure, printed). The bound past the limit only tells
# the write's own failure from a loss found some other way, which would
# come a look interval or more later (a look, a check, a second write).
HIDRAW_WRITE_LIMIT_LATE_S = 0.5
LOOK_INTERVAL_S = 1.0
# After such a loss the first look comes LOOK_INTERVAL_S after the lost line
# by design, whatever the board does meanwhile: the match is timed from the
# later of the board answering again and the lost line, and its bound is
# that interval and what a look takes on top (the search in its child, the
# open, the check read, the shadow's write: some 70 ms in the emulated
# guest, as a plug's whole match takes under 90 ms), with room for three
# times that.
INVARIANT_STALL_BOUND_S = LOOK_INTERVAL_S + 0.25
RESUMED = "Resumed from sleep\n"


def outputs_bits(on):
    return "".join("1" if n in on else "0" for n in range(1, 33))


def board_matches(on, log=BOARD_LOG):
    """A shell test: the last state of the board whose firmware logs to LOG
    (its last report's outputs, or all off at the firmware's start) is ON."""
    bits = outputs_bits(on)
    accepted = f"{bits}|ready" if not on else bits
    return (f"l=$(grep -E '^(ready|report )' {log} | tail -n 1); "
            f"case \"${{l##* }}\" in {accepted}) exit 0;; esac; exit 1")


def lines_at_least(text, count):
    return f"[ $(grep -c '^{text}$' {STDOUT_LOG}) -ge {count} ]"


def invariant_row(seed, notices=True):
    """INVARIANT_EVENTS events drawn at random (seeded) from every kind the
    rig makes, datagrams throughout, each followed by a quiet moment at
    whose end the board's outputs (the firmware's log) must equal the
    shadow of every datagram sent. Without NOTICES, udevd is stopped and
    its control socket removed before Pellwick starts (as in
    without_udevd_row), and started again at the end. Checked by
    check_invariant."""
    chooser = random.Random(seed * 7919 + (35 if notices else 36))
    events = INVARIANT_EVENTS if notices else INVARIANT_EVENTS_WITHOUT_NOTICES
    script = [("start-stamped", "p", ["-p", "1025", "--reconnect"]), ("ready", "p"), ("mark", "begin")]
    if not notices:
        script = [("settle",), ("sh", "udevd_stopped", UDEVD_GONE)] + script
    sent = []
    windows = []
    present = True
    losts, readies = 0, 1  # the start's ready line

    def datagram():
        if chooser.random() < 0.2:
            return frame(128, {n for n in range(1, 33) if chooser.random() < 0.5}, chooser.randint(0, 1))
        return f"[{chooser.randint(1, 32)},{chooser.randint(0, 1)}]".encode()

    def stream(most, pause_ms=(5, 60), least=0):
        """LEAST to MOST datagrams with pauses; the last one's sending marked
        (as s and the event's number), from which the board can match."""
        steps = []
        for index in range(chooser.randint(least, most)):
            d = datagram()
            sent.append(d)
            steps += [("mark", f"s{k}"), send(d), ("sleep", chooser.randint(*pause_ms))]
        return [step for index, step in enumerate(steps)
                if step[0] != "mark" or all(later[0] != "send" for later in steps[index + 2:])]

    # Each sleep takes some 4 s: a few of them, where the board is there.
    sleeps = set(chooser.sample(range(1, events + 1), INVARIANT_SLEEPS if notices else 1))
    # So do the long stalls; one due while the board is away comes at the
    # next event where it is there.
    long_stalls = chooser.sample(sorted(set(range(1, events + 1)) - sleeps), INVARIANT_LONG_STALLS)
    # The longer form, then the shorter with the board answering before
    # the first look, then after it.
    stall_forms = [(2, (100, 3000)), (1, (100, 600)), (1, (1400, 4000))]
    stalls_due = []

    def marked_stream(count, pause_ms):
        """COUNT datagrams, each one's sending marked (d and its index in
        sent): where the write of one that fails began."""
        steps = []
        for _ in range(count):
            d = datagram()
            steps += [("mark", f"d{len(sent)}"), send(d), ("sleep", chooser.randint(*pause_ms))]
            sent.append(d)
        return steps
    for k in range(1, events + 1):
        steps = [("mark", f"b{k}")] + stream(4)
        lines = []
        if k in long_stalls:
            stalls_due.append(k)
        event = f"e{k}"
        if not present:
            kind = "plug"
            steps += stream(6, (0, 30)) + [("sleep", chooser.randint(0, 400)), ("plug", 0, event)]
            lines = [returned("B1")]
            present = True
        else:
            kind = chooser.choices(INVARIANT_KINDS[:1] + INVARIANT_KINDS[1:3] + INVARIANT_KINDS[4:],
                                   weights=[18, 12, 14, 12, 10, 12, 6, 6, 0, 0, 0] if notices
                                   else [18, 12, 14, 12, 10, 12, 0, 0, 0, 0, 0])[0]
            if k in sleeps:
                kind = "sleep"
            elif stalls_due:
                stalls_due.pop(0)
                losses, answer_ms = stall_forms.pop(0)
                kind = "stall past two write limits" if losses == 2 else "stall past the write limit"
            if kind == "stream":
                steps += [("mark", event)] + stream(8)
            elif kind == "burst":
                burst = [f"[{chooser.randint(1, 32)},{chooser.randint(0, 1)}]".encode()
                         for _ in range(chooser.randint(60, 150))]
                sent.extend(burst)
                steps += [send(d) for d in burst[:-1]] + [("mark", event), send(burst[-1])]
            elif kind == "pull":
                steps += [("mark", event), ("unplug", 0)]
                lines = [lost("B1")]
                present = False
            elif kind == "fast replug":
                steps += [("replug", 0, chooser.randint(200, 4000), event)]
                lines = [lost("B1"), returned("B1")]
            elif kind == "replug while stopped":
                steps += [("sh", f"stop{k}", "kill -STOP $(pidof pellwick)")] + stream(3) + [("unplug", 0)] \
                    + stream(3) + [("plug", 0)] + stream(3) + [("mark", event),
                                                               ("sh", f"cont{k}", "kill -CONT $(pidof pellwick)")]
                lines = [lost("B1"), returned("B1")]
            elif kind == "stall":
                # Under 5 s, hidraw's bound for a write: f_hid's four OUT
                # requests take four reports, the fifth write waits, and
                # nothing is lost.
                steps += [("sh", f"stall{k}", "kill -STOP $(pidof board_firmware)")] + stream(8, (20, 150), 5) \
                    + [("sleep", chooser.randint(100, 1200)), ("mark", event),
                       ("sh", f"unstall{k}", "kill -CONT $(pidof board_firmware)")]
            elif kind in ("stall past the write limit", "stall past two write limits"):
                # The firmware stopped under a stream: four reports fill
                # f_hid's OUT requests, the fifth write waits and fails at
                # hidraw's limit, the board stays. What comes after the lost
                # line goes into the shadow only. The first look, a second
                # after the loss, says ready before its shadow write: a
                # board still stopped then makes that write wait too, and it
                # fails at the limit (lost again), the next look a second
                # later (ready again). The longer form waits for that second
                # loss; each form answers again well away from the moment a
                # waiting write gives up (the shorter at most 4 s after the
                # lost line, its look's write giving up some 6 s after it),
                # so that the lines are known. While a write waits the rig
                # sleeps rather than asks for the line, until shortly before
                # the limit: the guest has one emulated CPU, which a shell
                # started every 20 ms for 5 s would keep busy.
                steps += [("sh", f"stall{k}", "kill -STOP $(pidof board_firmware)")] \
                    + marked_stream(chooser.randint(6, 9), (20, 150))
                for loss in range(1, losses + 1):
                    if loss > 1:
                        steps += [("sleep", 800), ("wait-sh", f"r{k}.{loss}", 3000,
                                                   lines_at_least(returned("B1").strip(), readies + loss - 1)),
                                  ("sleep", 4500)]
                    else:
                        steps.append(("sleep", 4300))
                    steps.append(("wait-sh", f"l{k}.{loss}", 3000, lines_at_least(lost("B1").strip(), losts + loss)))
                steps += stream(3, (20, 150) if answer_ms[0] > 1000 else (5, 20)) \
                    + [("sleep", chooser.randint(*answer_ms)), ("mark", event),
                       ("sh", f"unstall{k}", "kill -CONT $(pidof board_firmware)")]
                lines = [lost("B1"), returned("B1")] * losses
            elif kind == "sleep":
                # Suspend to RAM, the firmware without power through it and
                # started again after the wake, so that the board's outputs
                # are off after the resume, its node kept (no uevent).
                steps += [("firmware", 0, "off"), ("sh", f"suspend{k}", SUSPEND), ("mark", event),
                          ("firmware", 0, "on")]
                lines = [RESUMED, returned("B1")]
            else:
                replug = kind == "replug while udevd stopped"
                steps += [("sh", f"udevd_stop{k}", "kill $(pidof systemd-udevd); "
                                                   "while pidof systemd-udevd > /dev/null; do usleep 20000; done")]
                steps += stream(3)
                if replug:
                    steps += [("unplug", 0)] + stream(3) + [("plug", 0, event)]
                    lines = [lost("B1"), returned("B1")]
                steps += [("sh", f"udevd_start{k}", "/lib/systemd/systemd-udevd --daemon")]
                if not replug:
                    steps.append(("mark", event))
        losts += lines.count(lost("B1"))
        readies += lines.count(returned("B1"))
        model = outputs_after(sent)
        waits = [lines_at_least(lost("B1").strip(), losts), lines_at_least(returned("B1").strip(), readies)]
        if present:
            waits.append("{ " + board_matches(model) + "; }")
        steps += [("wait-sh", f"w{k}", INVARIANT_WAIT_MS, " && ".join(waits)), ("sleep", INVARIANT_HOLD_MS),
                  ("mark", f"q{k}")]
        script += steps
        windows.append(dict(k=k, kind=kind, model=model, lines=lines, present=present))
    if not present:
        script += [("plug", 0), ("wait-sh", "last_ready", INVARIANT_WAIT_MS,
                                 lines_at_least(returned("B1").strip(), readies + 1))]
    script += [("mark", "end"), ("interrupt", "p")]
    if not notices:
        script.append(("sh", "udevd_started", UDEVD_BACK))
    head = ready("B1") if notices else BANNER + port_lines() + NO_NOTICES + "Tarnel B1 ready\n\n" + READY_MARKER
    return dict(name="invariant_under_random_faults" + ("" if notices else "_without_notices"), boards=[board("B1")],
                script=script, check="invariant", seed=seed, sent=sent, windows=windows, ends_away=not present,
                head=head, bound=INVARIANT_BOUND_S if notices else INVARIANT_BOUND_WITHOUT_NOTICES_S,
                notices=notices)


def board_timeline(item):
    """(microseconds, outputs on) at each start of the firmware (all off)
    and each report it took, in order."""
    times = [line.split() for line in (item("board0.times") or b"").decode().splitlines()]
    timeline = []
    states = [line for line in (item("board0") or b"").decode().splitlines()
              if line == "ready" or line.startswith("report ")]
    for (us, what), line in zip(times, states):
        on = frozenset() if line == "ready" else frozenset(
            i + 1 for i, bit in enumerate(line.split()[-1]) if bit == "1")
        timeline.append((int(us), on))
    return timeline


def check_failed_writes(item, stamped, lines, figures):
    """The lost and ready lines of a stall past the write limit (stamped,
    LINES among them, each pair a loss and its look) against the writes:
    each lost line comes at hidraw's limit after its write began, each ready
    line a look interval after its lost line. The first write that failed
    is the one of the batch echoed right after the lost line; it began when
    the batch before it was echoed or when its first datagram was sent,
    whichever came later (marked d and its index). A later one is the look's
    shadow write, begun at its ready line. Their times go into FIGURES."""
    problems = []
    index = stamped.index(lines[0])
    after = [line for line, _ in stamped[index:] if line.startswith("Data: ")]
    before = [us for line, us in stamped[:index] if line.startswith("Data: ")]
    sent_us = int(item(f"d{len(before)}") or 0)
    if not after or not sent_us:
        return [f"the failed write's datagram: {len(before)} echoes before the lost line, no mark of the next"]
    starts = [max(before[-1] if before else 0, sent_us)]
    starts += [us for _, us in lines[1:-1:2]]
    for n, start in enumerate(starts):
        lost_us, ready_us = lines[2 * n][1], lines[2 * n + 1][1]
        took = (lost_us - start) / 1e6
        figures["lost"].append(took)
        figures["look"].append((ready_us - lost_us) / 1e6)
        if not HIDRAW_WRITE_LIMIT_S <= took <= HIDRAW_WRITE_LIMIT_S + HIDRAW_WRITE_LIMIT_LATE_S:
            problems.append(f"lost line {n + 1} {took:.3f} s after its write began, hidraw's limit "
                            f"{HIDRAW_WRITE_LIMIT_S} s (late by {HIDRAW_WRITE_LIMIT_LATE_S} s at most)")
        if (ready_us - lost_us) / 1e6 < LOOK_INTERVAL_S:
            problems.append(f"ready line {n + 1} {(ready_us - lost_us) / 1e6:.3f} s after its lost line, "
                            f"before the look interval ({LOOK_INTERVAL_S} s)")
    return problems


def time_to_match(timeline, end, model, event, reference):
    """Of the board's TIMELINE (board_timeline) up to END: the seconds from
    REFERENCE to the start of the run of states equal to MODEL that END
    falls in, and ""; or None and what the board showed, when its state at
    END is not MODEL (its last states timed from EVENT)."""
    before = [(us, on) for us, on in timeline if us <= end]
    state = before[-1][1] if before else None
    if state != model:
        return None, (f"the board showed {sorted(state) if state is not None else None}, the model {sorted(model)} "
                      f"(its last states {[(round((us - event) / 1e3), sorted(on)) for us, on in before[-3:]]} ms "
                      "after the event)")
    run_start = before[-1][0]
    for us, on in reversed(before):
        if on != model:
            break
        run_start = us
    return max(0, run_start - reference) / 1e6, ""


def check_invariant(row, item):
    problems = []
    seed = row["seed"]
    row_bound = row["bound"]
    timeline = board_timeline(item)
    stamped = stamped_lines(item)
    start = len(row["head"].splitlines())
    if [line for line, _ in stamped[:start]] != row["head"].splitlines(keepends=True):
        return [f"seed {seed}: the start's text: {(item('p.stdout') or b'').decode(errors='replace')[:300]!r}"]
    after = stamped[start:]
    echoes = [line for line, _ in after if line.startswith("Data: ")]
    others = [(line, us) for line, us in after if not line.startswith("Data: ")]
    if echoes != [echo(d) for d in row["sent"]]:
        problems.append(f"seed {seed}: echoes: {len(echoes)} of {len(row['sent'])} datagrams, or not in order")
    figures = {kind: [] for kind in INVARIANT_KINDS}
    lost_figures = []
    write_limit_figures = dict(lost=[], look=[])
    stall_lines = []
    replug_nodes = []  # from the unbind to the new node, of each fast replug
    expected_lines = []
    at = 0
    for window in row["windows"]:
        k, kind = window["k"], window["kind"]
        begin, event, settled, end = (int(item(f"{m}{k}") or 0) for m in ("b", "e", "s", "q"))
        if kind == "fast replug":
            # The host's hub takes the connect change after its debounce
            # (100 ms of a steady connection, then the reset and the
            # enumeration): the program's part begins at the new node.
            node = int(item(f"e{k}.node") or 0)
            replug_nodes.append((node - event) / 1e6)
            event = node
        reference = max(event, settled) if kind != "pull" else event
        long_stall = kind in ("stall past the write limit", "stall past two write limits")
        bound = INVARIANT_STALL_BOUND_S if long_stall else row_bound
        lines_right = True
        for line in window["lines"]:
            expected_lines.append(line)
            if at >= len(others) or others[at][0] != line:
                problems.append(f"seed {seed}: event {k} ({kind}): expected the line {line!r}, got "
                                f"{others[at][0] if at < len(others) else 'none'!r}")
                lines_right = False
            elif not begin <= others[at][1] <= end:
                problems.append(f"seed {seed}: event {k} ({kind}): {line.strip()!r} "
                                f"{(others[at][1] - begin) / 1e6:.3f} s after the event began, outside its window")
                lines_right = False
            elif line == lost("B1") and kind == "pull":
                lost_figures.append((others[at][1] - event) / 1e6)
            at += 1
        if long_stall and lines_right:
            problems += [f"seed {seed}: event {k} ({kind}): {problem}"
                         for problem in check_failed_writes(item, stamped, others[at - len(window["lines"]):at],
                                                            write_limit_figures)]
            # From the later of the board answering again and the last
            # lost line: the look a second after that line is by design.
            reference = max(event, others[at - 2][1])
        if not window["present"]:
            continue
        model = window["model"]
        took, mismatch = time_to_match(timeline, end, model, event, reference)
        if took is None:
            problems.append(f"seed {seed}: event {k} ({kind}): after the quiet moment {mismatch}; the wait: "
                            f"{(item(f'w{k}.status') or b'').decode()}")
            continue
        figures[kind].append(took)
        if long_stall and lines_right:
            stall_lines.append(f"      event {k} ({kind}): the board answered {(event - others[at - 2][1]) / 1e6:+.3f} s "
                               f"after the last lost line, matched {took * 1e3:.0f} ms after the later")
        if took > bound:
            problems.append(f"seed {seed}: event {k} ({kind}): the board matched the model {took:.3f} s after it, "
                            f"bound {bound} s")
    tail = [line for line, _ in others[at:]]
    if tail != ([returned("B1")] if row["ends_away"] else []):
        problems.append(f"seed {seed}: lines after the last event's: {tail!r}")
    counts = {kind: len(v) for kind, v in figures.items()}
    print(f"    seed {seed}: {len(row['windows'])} events, {len(row['sent'])} datagrams, {len(timeline)} board "
          f"reports and starts, {len(expected_lines)} lost and ready lines; guest time "
          f"{(int(item('end') or 0) - int(item('begin') or 0)) / 1e6:.1f} s")
    print(f"    from the event to the board matching the model (bound {row_bound * 1e3:.0f} ms"
          f"{'' if row['notices'] else ', no device notices'}; after a stall past the write limit from the "
          f"later of the board answering and the last lost line, bound {INVARIANT_STALL_BOUND_S * 1e3:.0f} ms):")
    for kind in INVARIANT_KINDS:
        if kind == "pull":  # the board is away after it: its figure is the lost line's, below
            continue
        values = figures[kind]
        if values:
            print(f"      {kind:27} {counts[kind]:3} events: median {statistics.median(values) * 1e3:5.0f} ms, "
                  f"largest {max(values) * 1e3:5.0f} ms")
        else:
            print(f"      {kind:27}   0 events")
    if replug_nodes:
        print(f"      {'fast replug, to the node':27} {len(replug_nodes):3} events: median "
              f"{statistics.median(replug_nodes) * 1e3:5.0f} ms, largest {max(replug_nodes) * 1e3:5.0f} ms "
              "(the kernel's: from the unbind to the new node seen)")
    for what, name in (("lost", "failed write, to lost line"), ("look", "lost line, to ready line")):
        values = write_limit_figures[what]
        if values:
            print(f"      {name:27} {len(values):3} events: median {statistics.median(values) * 1e3:5.0f} ms, "
                  f"largest {max(values) * 1e3:5.0f} ms")
    for line in stall_lines:
        print(line)
    if lost_figures:
        print(f"      {'pull, to the lost line':27} {len(lost_figures):3} events: median "
              f"{statistics.median(lost_figures) * 1e3:5.0f} ms, largest {max(lost_figures) * 1e3:5.0f} ms")
        problems += [f"seed {seed}: a lost line {t:.3f} s after its pull, bound {row_bound} s"
                     for t in lost_figures if t > row_bound]
    if (item("p.status") or b"").decode() != INTERRUPTED:
        problems.append(f"seed {seed}: p ending: {(item('p.status') or b'').decode()!r}")
    stderr = (item("p.stderr") or b"").decode(errors="replace")
    if stderr:
        problems.append(f"seed {seed}: standard error: {stderr!r}")
    if not row["notices"]:
        problems += check_without_udevd(row, item)
    return problems


def lines_after_ready(item):
    """Instance p's lines after B1's ready lines at its start (none when it
    did not start so), and of them the echoes and the others."""
    stdout = (item("p.stdout") or b"").decode(errors="replace")
    lines = stdout[len(ready("B1")):].splitlines(keepends=True) if stdout.startswith(ready("B1")) else []
    return (lines, [line for line in lines if line.startswith("Data: ")],
            [line for line in lines if not line.startswith("Data: ")])


def check_random_pulls(row, item):
    problems = []
    _, echoes, others = lines_after_ready(item)
    survived = 0
    while others[2 * survived:2 * survived + 2] == [lost("B1"), returned("B1")]:
        survived += 1
    got = board_reports(item("board0") or b"")
    final = got[-1][1] if got else None
    implied = outputs_after(row["sent"])
    print(f"    seed {row['seed']}: {survived} of {PULL_CYCLES} cycles survived; final state "
          f"{'matches' if final == implied else 'differs'} ({sorted(implied)})")
    if survived != PULL_CYCLES or others[2 * survived:] != []:
        problems.append(f"lost and ready lines: {others!r}")
    if echoes != [echo(d) for d in row["sent"]]:
        problems.append(f"echoes: {len(echoes)} of {len(row['sent'])} datagrams, or not in order")
    if final != implied:
        problems.append(f"board's state at the end: expected {sorted(implied)}, got "
                        f"{sorted(final) if final is not None else None}; last reports {got[-3:]}")
    if (item("p.status") or b"").decode() != INTERRUPTED:
        problems.append(f"p ending: {(item('p.status') or b'').decode()!r}")
    return problems

# ---------------------------------------------------------------- guest scenario files


def hex_token(data):
    if isinstance(data, str):
        data = data.encode()
    return "x" + data.hex()


def script_of(row):
    """The row's steps, with the usual flow (start, ready, steps, end) spelled out."""
    if "script" in row:
        return row["script"]
    script = [("settle",)] if row.get("udev") else []
    script += [("unrule",)] if row.get("unrule") else []
    script += [("nodes",)] if row.get("udev") else []
    if row["args"] is not None:
        script.append(("start", "p", row["args"], row.get("user")))
        if row["steps"] is not None:
            script.append(("ready", "p"))
    script += row["steps"] or []
    if row["args"] is not None:
        script.append(("end", "p"))
    return script


def expected_instances(row):
    if "instances" in row or "script" in row:
        return row.get("instances", {})
    return {"p": row["stdout"]} if row["args"] is not None else {}


def scenario_file(row):
    lines = [f"scenario {row['name']}"]
    for udc, b in enumerate(row["boards"]):
        vid, pid = b["ids"].split(":")
        manufacturer = f" {hex_token(b['manufacturer'])}" if "manufacturer" in b else ""
        lines.append(f"board {udc} {vid} {pid} {hex_token(b['serial'])} {hex_token(b['product'])}{manufacturer}")
    for step in script_of(row):
        verb = step[0]
        if verb == "start-stamped":
            lines.append(f"start-stamped {step[1]} " + " ".join(hex_token(a) for a in step[2]))
        elif verb == "start-stamped-as":
            uid, gid, groups = step[3]
            lines.append(f"start-stamped-as {step[1]} {uid} {gid} {','.join(map(str, groups)) or '-'} "
                         + " ".join(hex_token(a) for a in step[2]))
        elif verb == "start":
            arguments = " ".join(hex_token(a) for a in step[2])
            user = step[3] if len(step) > 3 else None
            if user:
                uid, gid, groups = user
                lines.append(f"start-as {step[1]} {uid} {gid} {','.join(map(str, groups)) or '-'} {arguments}")
            else:
                lines.append(f"start {step[1]} {arguments}")
        elif verb == "ready":
            lines.append(f"wait-stdout {step[1]} {hex_token(READY_MARKER)}")
        elif verb == "wait":
            lines.append(f"wait-stdout {step[2] if len(step) > 2 else 'p'} {hex_token(step[1])}")
        elif verb == "send":
            port = step[3] if len(step) > 3 else PORT
            source = f" {step[4]}" if len(step) > 4 and step[4] else ""
            lines.append(f"send {step[2]} {port} {hex_token(step[1])}{source}")
        elif verb == "send-paced":
            lines.append(f"send-paced {step[1]} 127.0.0.1 {PORT} {step[2]} " + " ".join(hex_token(d) for d in step[3]))
        elif verb == "plug" and len(step) > 2:
            lines.append(f"plug {step[1]} {step[2]}")
        elif verb == "wait-count":
            lines.append(f"wait-count {step[1]} {step[2]} {hex_token(step[3])}")
        elif verb in ("unplug", "plug", "probe", "end", "interrupt", "sleep", "mark", "clock"):
            lines.append(f"{verb} {step[1]}")
        elif verb == "sh":
            lines.append(f"sh {step[1]} {hex_token(step[2])}")
        elif verb == "wait-sh":
            lines.append(f"wait-sh {step[1]} {step[2]} {hex_token(step[3])}")
        elif verb == "start-program":
            lines.append(f"start-program {step[1]} {step[2]} " + " ".join(hex_token(a) for a in step[3]))
        elif verb == "churn":
            lines.append(f"churn {step[1]} {step[2]} {step[3]} {step[4]} " + " ".join(str(b) for b in step[5]))
        elif verb == "firmware":
            lines.append(f"firmware {step[1]} {step[2]}")
        elif verb == "replug":
            lines.append(f"replug {step[1]} {step[2]}" + (f" {step[3]}" if len(step) > 3 else ""))
        elif verb == "unplug-later":
            lines.append(f"unplug-later {step[1]} {step[2]}")
        elif verb in ("settle", "unrule", "nodes"):
            lines.append(verb)
    return "\n".join(lines) + "\n"

# ---------------------------------------------------------------- kernel and initramfs


def run(command, **kwargs):
    return subprocess.run(command, check=True, text=True, capture_output=True, **kwargs).stdout


def kernel_package():
    for attempt in range(2):
        try:
            out = run(["apt-cache", "depends", "linux-image-amd64"])
            match = re.search(r"Depends: (linux-image-\S+)", out)
            if match:
                return match.group(1)
        except subprocess.CalledProcessError:
            pass
        if attempt == 0:
            subprocess.run(["apt-get", "update", "-q"], check=False, capture_output=True)
    sys.exit("rig: cannot tell which kernel package linux-image-amd64 stands for")


# What the rigs take from the kernel package: the kernel, the module index,
# the USB, HID and gadget drivers, and what the systemd guest needs for its
# root file system on a virtio disk.
KERNEL_PARTS = ["./boot/vmlinuz-*", "./lib/modules/*/modules.*", "./lib/modules/*/kernel/drivers/usb/*",
                "./lib/modules/*/kernel/drivers/hid/*", "./lib/modules/*/kernel/fs/configfs/*",
                "./lib/modules/*/kernel/drivers/net/dummy.ko*", "./lib/modules/*/kernel/drivers/virtio/*",
                "./lib/modules/*/kernel/drivers/block/virtio_blk.ko*", "./lib/modules/*/kernel/fs/ext4/*",
                "./lib/modules/*/kernel/fs/jbd2/*", "./lib/modules/*/kernel/fs/mbcache.ko*",
                "./lib/modules/*/kernel/lib/crc16.ko*", "./lib/modules/*/kernel/crypto/crc32c_generic.ko*"]


def fetch_kernel(work, modules=MODULES):
    """The Debian kernel and the given modules (with what they need, in load
    order), unpacked from the package, not installed."""
    package = kernel_package()
    root = os.path.join(work, package)
    parts_file = os.path.join(root, "parts")
    if not os.path.isfile(parts_file) or open(parts_file).read() != "\n".join(KERNEL_PARTS):
        shutil.rmtree(root, ignore_errors=True)
        download = os.path.join(work, "download")
        shutil.rmtree(download, ignore_errors=True)
        os.makedirs(download)
        subprocess.run(["apt-get", "download", package], cwd=download, check=True, capture_output=True)
        deb = [f for f in os.listdir(download) if f.endswith(".deb")][0]
        partial = root + ".partial"
        shutil.rmtree(partial, ignore_errors=True)
        os.makedirs(partial)
        # Debian 12's kernel package has its modules in /lib/modules, Debian
        # 13's in /usr/lib/modules; either lands in ROOT/lib/modules, where
        # depmod -b and modprobe -d look.
        listing = run(["dpkg-deb", "--contents", os.path.join(download, deb)])
        prefix = "./usr/lib/modules/" if " ./usr/lib/modules/" in listing else "./lib/modules/"
        parts = [p.replace("./lib/modules/", prefix, 1) for p in KERNEL_PARTS]
        tar = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", os.path.join(download, deb)], stdout=subprocess.PIPE)
        subprocess.run(["tar", "-x", "-C", partial, "--wildcards"] + parts, stdin=tar.stdout, check=True)
        if tar.wait() != 0:
            sys.exit("rig: could not unpack " + deb)
        if prefix != "./lib/modules/":
            os.makedirs(os.path.join(partial, "lib"))
            os.rename(os.path.join(partial, prefix), os.path.join(partial, "lib", "modules"))
        with open(os.path.join(partial, "parts"), "w") as f:
            f.write("\n".join(KERNEL_PARTS))
        os.rename(partial, root)
        shutil.rmtree(download)
    version = os.listdir(os.path.join(root, "lib", "modules"))[0]
    vmlinuz = os.path.join(root, "boot", "vmlinuz-" + version)
    run(["depmod", "-b", root, version])
    load = []  # (path inside root, parameters) in load order
    for module in modules:
        out = run(["modprobe", "-d", root, "-S", version, "--show-depends", module])
        for line in out.splitlines():
            parts = line.split()
            if parts[0] != "insmod" or any(parts[1] == p for p, _ in load):
                continue
            name = os.path.basename(parts[1]).split(".ko")[0].replace("-", "_")
            load.append((parts[1], MODULE_PARAMETERS.get(name, "")))
    return vmlinuz, load


def shared_libraries(binary):
    libraries = []
    # ldd fails for a statically linked program: it needs nothing.
    out = subprocess.run(["ldd", binary], text=True, capture_output=True).stdout
    for line in out.splitlines():
        match = re.search(r"(?:=>\s*)?(/\S+)\s+\(0x", line)
        if match:
            libraries.append(match.group(1))
    return libraries


def module_contents(path, compression):
    """A module file's contents, uncompressed (Debian 12's modules are plain
    .ko, Debian 13's .ko.xz), so that the guest's insmod needs no decompressor."""
    with open(path, "rb") as f:
        data = f.read()
    if compression == ".xz":
        return lzma.decompress(data)
    if compression == ".gz":
        return gzip.decompress(data)
    if compression == ".zst":
        return subprocess.run(["zstd", "-dc"], input=data, check=True, capture_output=True).stdout
    if compression:
        sys.exit(f"rig: a module compressed as {compression}: {path}")
    return data


class Cpio:
    """An uncompressed newc archive, the format the kernel unpacks."""

    def __init__(self):
        self.data = bytearray()
        self.inode = 1
        self.dirs = set()

    def _entry(self, name, mode, content=b""):
        name_bytes = name.encode() + b"\0"
        header = "070701" + "".join(f"{v:08x}" for v in (
            self.inode, mode, 0, 0, 1, 0, len(content), 0, 0, 0, 0, len(name_bytes), 0))
        self.inode += 1
        self.data += header.encode() + name_bytes
        self.data += b"\0" * (-len(self.data) % 4) + content
        self.data += b"\0" * (-len(self.data) % 4)

    def directory(self, path):
        path = path.strip("/")
        if not path or path in self.dirs:
            return
        self.directory(os.path.dirname(path))
        self.dirs.add(path)
        self._entry(path, 0o40755)

    def file(self, path, content, mode=0o755):
        path = path.strip("/")
        self.directory(os.path.dirname(path))
        self._entry(path, 0o100000 | mode, content)

    def copy(self, host_path, guest_path=None, mode=0o755):
        with open(host_path, "rb") as f:
            self.file(guest_path or host_path, f.read(), mode)

    def modules(self, load):
        """The modules, and the list the guest's init loads them from
        (lib/modules/load: a path and its parameters a line, in order)."""
        load_list = ""
        for path, parameters in load:
            name, compression = os.path.splitext(os.path.basename(path))
            if compression == ".ko":
                name, compression = name + compression, ""
            guest = "lib/modules/" + name
            self.file(guest, module_contents(path, compression), 0o644)
            load_list += f"/{guest} {parameters}\n"
        self.file("lib/modules/load", load_list.encode(), 0o644)

    def finish(self):
        self._entry("TRAILER!!!", 0)
        return bytes(self.data)


def build_initramfs(stage, guest_bin, load, rows):
    archive = Cpio()
    archive.copy(os.path.join(HERE, "init"), "init")
    archive.copy(shutil.which("busybox") or "/bin/busybox", "bin/busybox")
    programs = [os.path.join(stage, "bin", "pellwick")] + [os.path.join(guest_bin, p) for p in
                                                           ("board_firmware", "rig_guest", "poll_probe",
                                                            "search_probe")]
    shim = os.path.join(guest_bin, "enumerate_fault.so")
    archive.copy(shim, "usr/lib/enumerate_fault.so", 0o644)
    libraries = shared_libraries(shim)
    udevadm = shutil.which("udevadm") or "/usr/bin/udevadm"
    programs.append(udevadm)
    for program in programs:
        archive.copy(program, "usr/bin/" + os.path.basename(program))
        libraries += [lib for lib in shared_libraries(program) if lib not in libraries]
    # udevadm is udevd too, by the name it is started as.
    archive.copy(udevadm, "lib/systemd/systemd-udevd")
    archive.copy(os.path.join(stage, "lib", "udev", "rules.d", "70-pellwick.rules"),
                 "usr/lib/udev/rules.d/70-pellwick.rules", 0o644)
    archive.file("etc/passwd", b"root:x:0:0:root:/:/bin/sh\nservice:x:1000:1000::/:/bin/sh\n"
                               b"outsider:x:1001:1001::/:/bin/sh\n", 0o644)
    archive.file("etc/group", b"root:x:0:\nplugdev:x:46:service\nservice:x:1000:\noutsider:x:1001:\n", 0o644)
    for library in libraries:
        archive.copy(os.path.realpath(library), library)
    archive.modules(load)
    for index, row in enumerate(rows):
        archive.file(f"rig/scenarios/{index:03d}.txt", scenario_file(row).encode(), 0o644)
    for path in ("proc", "sys", "dev", "tmp", "run"):
        archive.directory(path)
    return archive.finish()

# ---------------------------------------------------------------- running and checking


def boot(vmlinuz, initramfs, work, drive=None, timeout_s=BOOT_TIMEOUT_S, name="", drives=(), cpu="max",
         memory_mib=512):
    """Runs the virtual machine to its power-off; drive, if given, is a raw
    disk image the guest sees as /dev/vda (drives: more, as /dev/vdb on),
    its writes kept apart and dropped. The guest's console and results are
    kept in work as NAMEconsole.txt and NAMEresults.txt."""
    console = os.path.join(work, name + "console.txt")
    results = os.path.join(work, name + "results.txt")
    for path in (console, results):
        if os.path.exists(path):
            os.unlink(path)
    command = ["qemu-system-x86_64", "-machine", "accel=tcg", "-cpu", cpu, "-m", str(memory_mib), "-smp", "1",
               "-display", "none", "-monitor", "none", "-no-reboot", "-nic", "none",
               # Suspend to RAM offered to the guest (the resume rows).
               "-global", "PIIX4_PM.disable_s3=0",
               "-serial", "file:" + console, "-serial", "file:" + results,
               "-kernel", vmlinuz, "-initrd", initramfs,
               "-append", "console=ttyS0 loglevel=4 panic=-1 rdinit=/init"]
    for image in ([drive] if drive else []) + list(drives):
        command += ["-drive", f"file={image},format=raw,if=virtio,snapshot=on"]
    try:
        subprocess.run(command, timeout=timeout_s, check=False, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        print(f"rig: the virtual machine did not power off within {timeout_s} s")
    with open(console, errors="replace") as f:
        console_text = f.read()
    with open(results, errors="replace") if os.path.exists(results) else open(os.devnull) as f:
        results_text = f.read()
    return console_text, results_text


def parse_results(text):
    results = {}
    current = None
    lines = []
    for line in text.splitlines():
        line = line.strip("\r")
        if line.startswith("@@@ BEGIN "):
            current = tuple(line.split()[2:4])
            lines = []
        elif line == "@@@ END" and current:
            results[current] = base64.b64decode("".join(lines))
            current = None
        elif current:
            lines.append(line)
    return results, "@@@ DONE" in text


def board_reports(log):
    """(report as 9 bytes with report id 0, outputs on) for each report the board took."""
    reports = []
    for line in log.decode().splitlines():
        match = re.fullmatch(r"report ((?:[0-9a-f]{2} ?)+) outputs ([01]{32})", line)
        if match:
            on = {i + 1 for i, bit in enumerate(match.group(2)) if bit == "1"}
            reports.append(("00 " + match.group(1).strip(), on))
    return reports


def report_of_pair(datagram):
    output, on = (int(v) for v in datagram.strip(b"[]").split(b","))
    mask = 1 << (output - 1)
    state = mask if on else 0
    return "00 " + state.to_bytes(4, "little").hex(" ") + " " + mask.to_bytes(4, "little").hex(" ")


# The OUT requests the kernel's gadget HID function (f_hid) keeps queued: its
# qlen, 4, which configfs does not let the rig change.
GADGET_OUT_REQUESTS = 4
# Under a sender faster than the paced board, all of them are full and one
# more write waits for the board's next read. A datagram that comes then
# waits for that read (the waiting write completes, and the program takes
# the datagram into its next batch), for the read after it (that batch's
# write completes into the request freed), and for the four reports ahead
# of it in the queue: its report is the board's sixth read after it at
# most, the fifth when it came before the program took the batch of the
# write that waits. So the bound: those reads at the board's pace, and 5 ms
# for the sender's mark and the program's turn (a board that arms one
# request at a time would take it within 2 intervals and 5 ms). The lag is taken to the start of the board's slot
# in which it read the report: the emulated machine now and then wakes the
# firmware some milliseconds into its slot (8 reads in 4,882 more than 5 ms
# late), which is its scheduling, not the program's pace.
PACED_READS_MOST = GADGET_OUT_REQUESTS + 2
PACED_LAG_MOST_MS = PACED_READS_MOST * PACED_BOARD_MS + 5
# The firmware's last line when its read took a request as the unbind shut
# the endpoint down (ESHUTDOWN).
SHUTDOWN_READ = "read failed: Cannot send after transport endpoint shutdown"


def check_unplugged_burst(item, head=ready("B1"), echo=echo):
    """item("p.stdout") is the program's text up to the first echo (head),
    item("board0") the board's log."""
    problems = []
    stdout = (item("p.stdout") or b"").decode(errors="replace")
    echoed = 0
    while stdout.startswith(head + echo(BURST[echoed])) and echoed < len(BURST) - 1:
        head += echo(BURST[echoed])
        echoed += 1
    if stdout != head + WRITE_ERROR:
        problems.append(f"console text: after {echoed} echoes expected {WRITE_ERROR!r}, got {stdout[len(head):]!r}")
    if not 0 < echoed < len(BURST):
        problems.append(f"{echoed} datagrams echoed: the unplug did not fall inside the burst")
    log = (item("board0") or b"").decode()
    got = [report for report, _ in board_reports(log.encode())]
    if len(got) != log.count("report ") or any(len(report.split()) != 9 for report in got):
        problems.append(f"a report reached the board cut short or malformed:\n{log}")
    # What the board takes once the unplug begins is the kernel's doing, not
    # the program's. A write returns 9 when its transfer has completed into
    # one of the OUT requests the gadget's HID function keeps queued; dummy_hcd
    # completes the host's transfer and that request in one step, so a write
    # that failed delivered nothing, and the board never takes a report that
    # was not echoed. The firmware sees a report only when it reads that
    # request, and the unbind can come first: the function's disable frees
    # every request that completed but was not read yet, and a read that
    # took one just then fails ("read failed: Cannot send after transport
    # endpoint shutdown"). Those reports are lost although their writes
    # succeeded, as a real board loses what it acknowledged when its power
    # goes with the link. The function has GADGET_OUT_REQUESTS requests, and a
    # write completes only into a queued one, so at most that many are lost,
    # and only at the end: the board took the first reports of the echoed
    # datagrams, whole and in order. Datagrams that waited together went
    # into one report, so which of them the lost reports carried is not
    # known: the reports taken are those of the first datagrams, however
    # many.
    taken = batched_prefixes(got, BURST[:echoed])
    print(f"    {echoed} datagrams echoed, {len(got)} reports taken, carrying the first "
          f"{sorted(taken)[-1] if taken else None}")
    if not taken:
        problems.append(f"board reports: expected the reports of the first echoed datagrams, whole and in order, "
                        f"each carrying the datagrams taken together, got {got}")
    others = [line for line in log.splitlines() if line != "ready" and not line.startswith("report ")]
    if others not in ([], [SHUTDOWN_READ]) or others and not log.endswith(SHUTDOWN_READ + "\n"):
        problems.append(f"the board's log: other lines than its reports and a last {SHUTDOWN_READ!r}:\n{log}")
    return problems


def outputs_after(datagrams, on=frozenset()):
    """The outputs on after these pair datagrams, as the shadow state keeps them."""
    on = set(on)
    for datagram in datagrams:
        values = [int(v) for v in datagram.strip(b"[]").split(b",")]
        if len(values) == 2 and 1 <= values[0] <= 32:
            (on.add if values[1] else on.discard)(values[0])
        elif len(values) == 128:
            on = {i + 1 for i in range(32) if values[i]}
    return on


def outputs_word(on):
    return sum(1 << (n - 1) for n in on)


def report_words(state, mask):
    return "00 " + state.to_bytes(4, "little").hex(" ") + " " + mask.to_bytes(4, "little").hex(" ")


def batched_prefixes(reports, datagrams, on=frozenset()):
    """The n for which REPORTS are, in order, the reports of consecutive
    groups of the pair datagrams datagrams[:n]: the datagrams waiting
    together go into one report, the state as they leave the outputs (ON at
    first) on the outputs any of them names."""
    after = [outputs_word(on)]
    for index in range(len(datagrams)):
        after.append(outputs_word(outputs_after(datagrams[:index + 1], on)))
    reached = {0}
    for report in reports:
        following = set()
        for start in reached:
            mask = 0
            for end in range(start + 1, len(datagrams) + 1):
                output = int(datagrams[end - 1].strip(b"[]").split(b",")[0])
                mask |= 1 << (output - 1) if 1 <= output <= 32 else 0
                if report_words(after[end] & mask, mask) == report:
                    following.add(end)
        reached = following
    return reached


def shadow_report(on):
    state = sum(1 << (n - 1) for n in on)
    return "00 " + state.to_bytes(4, "little").hex(" ") + " ff ff ff ff"


def check_reconnect_burst(item):
    """Every datagram of the burst echoed, the lost line among them, the
    ready line after them; the board: whole reports, then the shadow report
    of all of them last (Ctrl-C leaves the outputs as they are)."""
    problems = []
    status = (item("p.status") or b"").decode()
    if status != INTERRUPTED:
        problems.append(f"p ending: expected {INTERRUPTED}, got {status!r}")
    lines, echoes, others = lines_after_ready(item)
    if echoes != [echo(d) for d in BURST]:
        problems.append(f"echoes: expected every datagram of the burst once, in order, got {len(echoes)}: "
                        f"{(item('p.stdout') or b'').decode(errors='replace')!r}")
    if others != [lost("B1"), returned("B1")]:
        problems.append(f"other lines: {others!r}")
    elif lines.index(returned("B1")) != len(lines) - 1:
        problems.append("the ready line came before the last echo")
    got = board_reports(item("board0") or b"")
    implied = outputs_after(BURST)
    if not got or got[-1] != (shadow_report(implied), implied):
        problems.append(f"board: expected the shadow report {shadow_report(implied)} last, got {got}")
    before = [report for report, _ in got[:-1]]
    if not batched_prefixes(before, BURST):
        problems.append(f"board: the reports before the loss are not those of the first echoed datagrams in order: "
                        f"{before}")
    return problems


def check_pull_under_nothing(item):
    """The lost line within LOST_MOST_S of the pull (before the third
    datagram that writes nothing: the first goes right after the node is
    gone, the next 0.25 s later), the return's shadow report first."""
    problems = []
    status = (item("p.status") or b"").decode()
    if status != INTERRUPTED:
        problems.append(f"p ending: expected {INTERRUPTED}, got {status!r}")
    lines, _, _ = lines_after_ready(item)
    nothing = [echo(d) for d in NOTHING_TO_WRITE]
    before_lost = lines[1:lines.index(lost("B1"))] if lost("B1") in lines else None
    print(f"    lost line after {len(before_lost) if before_lost is not None else None} of {len(nothing)} datagrams that write nothing "
          f"(four a second from the pull)")
    if lines[:1] != [echo(b"[5,1]")] or before_lost is None or len(before_lost) > 2 \
            or lines[1:] != before_lost + [lost("B1")] + nothing[len(before_lost):] + [returned("B1"), echo(b"[6,1]")]:
        problems.append(f"lines after the ready line: {lines!r}")
    got = board_reports(item("board0") or b"")
    #           id state word  mask word
    expected = [("00 10 00 00 00 10 00 00 00", {5}), ("00 10 00 00 00 ff ff ff ff", {5}),
                ("00 20 00 00 00 20 00 00 00", {5, 6})]
    if got != expected:
        problems.append(f"board reports\n  expected {expected}\n  got      {got}")
    return problems


def check(row, results):
    problems = []
    name = row["name"]

    def item(key):
        return results.get((name, key))

    if item("error") is not None:
        problems.append("the rig could not carry it out: " + item("error").decode())
    nodes_of_boards = dict(line.split() for line in (item("hidraw") or b"").decode().splitlines())

    def node(index):
        return nodes_of_boards.get(str(index), f"<no hidraw node for board {index}>")

    for instance, expected in expected_instances(row).items():
        if callable(expected):
            expected = expected(node)
        status = (item(instance + ".status") or b"").decode()
        if status != row.get("status", "exit 1"):
            problems.append(f"{instance} ending: expected {row.get('status', 'exit 1')}, got {status!r}")
        stderr = (item(instance + ".stderr") or b"").decode(errors="replace")
        if stderr:
            problems.append(f"{instance} standard error not empty: {stderr!r}")
        stdout = (item(instance + ".stdout") or b"").decode(errors="replace")
        if stdout != expected:
            problems.append(f"{instance} console text\n  expected {expected!r}\n  got      {stdout!r}")
    if row.get("check") == "random_pulls":
        return problems + check_random_pulls(row, item)
    if row.get("check") == "invariant":
        return problems + check_invariant(row, item)
    if row.get("check") == "timed_returns":
        problems += check_timed_returns(row, item)
    if row.get("check") == "idle_wakeups":
        problems += check_idle_wakeups(row, item)
    if row.get("check") == "uevent_storm":
        problems += check_uevent_storm(row, item)
    if row.get("check") == "unasked_inputs":
        problems += check_unasked_inputs(row, item)
    if row.get("check") == "without_udevd":
        problems += check_without_udevd(row, item)
    if row.get("check") == "paced_burst":
        reconnect = row["reconnect"]
        return problems + check_paced_burst(item, tail="" if reconnect else TOO_LONG,
                                            status=INTERRUPTED if reconnect else "exit 1")
    if row.get("check") == "reconnect_burst":
        return problems + check_reconnect_burst(item)
    if row.get("check") == "pull_under_nothing":
        return problems + check_pull_under_nothing(item)
    if row.get("check") == "burst":
        status = (item("p.status") or b"").decode()
        if status != "exit 1":
            problems.append(f"p ending: expected exit 1, got {status!r}")
        return problems + check_unplugged_burst(item)
    for index, expected in enumerate(row["reports"]):
        got = board_reports(item(f"board{index}") or b"")
        if got != expected:
            problems.append(f"board {index} reports\n  expected {expected}\n  got      {got}")
        final = got[-1][1] if got else set()
        if final != row["final"][index]:
            problems.append(f"board {index} final outputs: expected {sorted(row['final'][index])}, got {sorted(final)}")
    for start, end, *bounds in ([row["within"]] if isinstance(row.get("within"), tuple) else row.get("within", [])):
        least, limit = bounds if len(bounds) == 2 else (0, bounds[0])
        expected = f"from {least} to {limit} s" if least else f"at most {limit} s"
        took = (int(item(end) or 0) - int(item(start) or 0)) / 1e6
        if isinstance(row.get("within"), list):
            print(f"    from {start} to {end}: {took:.3f} s ({expected})")
        if not least < took <= limit:
            problems.append(f"from {start} to {end}: {took:.3f} s, expected {expected}")
    if "searches" in row:
        text = (item("searches") or b"").decode(errors="replace")
        made = len([line for line in text.splitlines() if line.startswith("enumerate ")])
        fewest, most = row["searches"]
        print(f"    {made} searches, the first search's process {'gone' if text.endswith(CHILD_GONE) else 'still there'}")
        if not fewest <= made <= most or not text.endswith(CHILD_GONE):
            problems.append(f"searches: expected {fewest} to {most} and the first one's child gone, got {text!r}")
    if "nodes" in row:
        nodes = (item("nodes") or b"").decode()
        if nodes != row["nodes"]:
            problems.append(f"hidraw nodes\n  expected {row['nodes']!r}\n  got      {nodes!r}")
    if "probe" in row:
        probe = (item("probe") or b"").decode()
        if probe != row["probe"]:
            problems.append(f"poll probe\n  expected {row['probe']!r}\n  got      {probe!r}")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--stage", required=True)
    parser.add_argument("--guest-bin", required=True)
    parser.add_argument("--work", default=os.path.join(HERE, "..", "..", "build", "vm"))
    parser.add_argument("--only", nargs="*")
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--seed", type=int, help="seed of the random pulls and of the invariant row's schedule "
                                                 "(default: from the clock)")
    options = parser.parse_args()
    work = os.path.abspath(options.work)
    os.makedirs(work, exist_ok=True)
    seed = options.seed if options.seed is not None else int(time.time() * 1000) % 1000000
    print(f"rig: random pulls and the invariant's schedule with seed {seed} (--seed {seed} repeats them)")
    # The rows without udevd come last: they stop udevd, and start it again at their end.
    table = SCENARIOS + [timed_returns_row(), idle_wakeups_row(), uevent_storm_row(), resume_row(True),
                         resume_row(False), unasked_inputs_row(), paced_burst_row(False), paced_burst_row(True),
                         random_pulls_row(seed), invariant_row(seed), without_udevd_row(),
                         invariant_row(seed, notices=False)]
    rows = [r for r in table if not options.only or r["name"] in options.only]
    rows = [dict(r, name=r["name"] + (f"#{k}" if k > 1 else "")) for r in rows for k in range(1, options.repeat + 1)]

    started = time.monotonic()
    vmlinuz, load = fetch_kernel(work)
    initramfs = os.path.join(work, "initramfs.cpio")
    with open(initramfs, "wb") as f:
        f.write(build_initramfs(os.path.abspath(options.stage), os.path.abspath(options.guest_bin), load, rows))
    packed = time.monotonic()
    console, results_text = boot(vmlinuz, initramfs, work, timeout_s=BOOT_TIMEOUT_S * options.repeat)
    booted = time.monotonic()
    results, done = parse_results(results_text)

    failed = 0
    for row in rows:
        problems = check(row, results)
        print(("PASS " if not problems else "FAIL ") + row["name"])
        for problem in problems:
            print("    " + problem.replace("\n", "\n    "))
        failed += 1 if problems else 0
    if not done:
        print("rig: the guest did not finish its scenarios; its console:\n" + console[-6000:])
    print(f"rig: packed in {packed - started:.1f} s, virtual machine ran {booted - packed:.1f} s")
    print(f"{len(rows) - failed} passed, {failed} failed")
    return 0 if failed == 0 and done else 1


if __name__ == "__main__":
    sys.exit(main())
