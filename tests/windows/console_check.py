#!/usr/bin/env python3
"""The Windows build in a real Wine console: pellwick_standin.exe started by
console_watcher.exe with standard input and output on a pseudo-terminal, so
that Wine gives both one console (GetConsoleMode succeeds, GetConsoleWindow
is not NULL), and the watcher logs the state of that console's window and
its input mode while the program runs and after it ended.

    console_check.py LOADER WATCHER_EXE STANDIN_EXE

Prints one line per case, then "N passed, M failed"; exits 0 only when all
pass. Needs WINEPREFIX set to a prefix whose server runs.
"""
import fcntl
import os
import pty
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time

PROMPT = b"Press any key to continue"  # Wine's PAUSE, its own wording
ESCAPE = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]|\x1b\][^\x07]*\x07|\x1b[()][A-Z0-9]|\x1b[=>]")
PORT_LOCKS = "/tmp/pellwick-test-ports"  # shared with tests/process.cpp's free_udp_port
PORT_FIRST, PORT_COUNT = 20000, 10000
QUICK_EDIT, EXTENDED_FLAGS = 0x40, 0x80  # ENABLE_QUICK_EDIT_MODE, ENABLE_EXTENDED_FLAGS
BOARD = "B1|Karrow HID Port|\\\\?\\hid#vid_04d8&pid_f468#console#1"


def free_udp_port():
    """A port no other test of this machine uses: its lock file held (for
    the life of this process) and the port free to bind."""
    os.makedirs(PORT_LOCKS, mode=0o1777, exist_ok=True)
    start = os.getpid() % PORT_COUNT
    for i in range(PORT_COUNT):
        port = PORT_FIRST + (start + i) % PORT_COUNT
        lock = os.open(os.path.join(PORT_LOCKS, str(port)), os.O_RDWR | os.O_CREAT, 0o666)
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
                probe.bind(("0.0.0.0", port))
            free_udp_port.held.append(lock)
            return port
        except OSError:
            os.close(lock)
    sys.exit("console_check: no free test port")


free_udp_port.held = []


class Run:
    """The watcher and the program under it on a pseudo-terminal (standard
    input from a pipe instead when piped_input; the program's alone from the
    file input_file, the console still there, when that is given)."""

    def __init__(self, loader, watcher, program, args, piped_input=False, env=None, input_file=None):
        self.log = tempfile.NamedTemporaryFile(prefix="watcher-", suffix=".log", delete=False).name
        master, slave = pty.openpty()
        windows_log = "Z:" + self.log.replace("/", "\\")
        redirect = ["--input", "Z:" + input_file.replace("/", "\\")] if input_file else []
        self.process = subprocess.Popen([loader, watcher, windows_log, *redirect, program, *args],
                                        stdin=subprocess.PIPE if piped_input else slave, stdout=slave,
                                        stderr=slave, env=env, start_new_session=True)
        os.close(slave)
        if piped_input:
            self.process.stdin.close()
        self.master = master
        self.output = b""

    def read(self, seconds):
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.master], [], [], left)[0]:
                return
            try:
                chunk = os.read(self.master, 65536)
            except OSError:  # the other side closed
                return
            if not chunk:
                return
            self.output += chunk

    def text(self):
        """What the console shows, without Wine's terminal sequences."""
        # Wine draws a space as "erase to the end of the line, one column on".
        return ESCAPE.sub(b"", self.output.replace(b"\x1b[K\x1b[1C", b" ")).replace(b"\r", b"")

    def wait_for(self, needle, seconds=30):
        deadline = time.monotonic() + seconds
        while needle not in self.text() and time.monotonic() < deadline and self.process.poll() is None:
            self.read(0.05)
        self.read(0.05)
        return needle in self.text()

    def key(self, key=b"x"):
        os.write(self.master, key)

    def end(self, seconds=15):
        deadline = time.monotonic() + seconds
        while self.process.poll() is None and time.monotonic() < deadline:
            self.read(0.05)
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
            return "killed"
        self.read(0.1)
        return self.process.returncode

    def windows(self):
        """The watcher's log: its window states in order, then its ending."""
        with open(self.log) as f:
            return f.read().split("\n")[:-1]

    def close(self):
        os.close(self.master)
        os.unlink(self.log)


def states(lines):
    return [line[len("window "):] for line in lines if line.startswith("window ")]


def input_modes(lines):
    """The console input modes the watcher read, in order (it reads one at
    its start, after setting QuickEdit on, and one after the program)."""
    return [int(line[len("input "):], 16) for line in lines if line.startswith("input 0x")]


def program_pid(run, program):
    """The Unix process of the program under the watcher: Wine starts it as
    a child process in the watcher's session."""
    for entry in os.listdir("/proc"):
        try:
            argv0 = open(f"/proc/{entry}/cmdline", "rb").read().split(b"\0")[0]
            if entry.isdigit() and argv0.endswith(os.path.basename(program).encode()) and \
                    os.getsid(int(entry)) == run.process.pid:
                return int(entry)
        except OSError:
            pass
    return None


def press_ctrl_c(run, program, problems):
    """SIGINT to the program, which Wine makes the console's Ctrl-C event;
    its end's status, as Run.end gives it."""
    pid = program_pid(run, program)
    if pid is None:
        problems.append("the program's process was not found")
    else:
        os.kill(pid, signal.SIGINT)
    return run.end()


def quick_edit_at_start(lines, problems):
    """The mode the watcher set, as the console keeps it: QuickEdit on."""
    modes = input_modes(lines)
    if not modes or modes[0] & (QUICK_EDIT | EXTENDED_FLAGS) != QUICK_EDIT | EXTENDED_FLAGS:
        problems.append(f"the console did not keep QuickEdit as the watcher set it: {lines}")
        return None
    return modes[0]


def case_exit_path_waits_for_one_key(loader, watcher, program, problems, evidence):
    run = Run(loader, watcher, program, [])
    if not run.wait_for(PROMPT):
        problems.append(f"no prompt; the console showed {run.text()[-300:]!r}")
    time.sleep(0.3)
    run.read(0.01)
    if run.process.poll() is not None:
        problems.append(f"ended within 300 ms of the prompt, without a key: status {run.process.returncode}")
    at_prompt = states(run.windows())
    run.key()
    status = run.end()
    lines = run.windows()
    if status != 1 or lines[-1:] != ["exit 1"]:
        problems.append(f"after the key: status {status}, watcher {lines}")
    if at_prompt[-1:] != ["shown"]:
        problems.append(f"window states up to the prompt {at_prompt}: expected shown at the prompt")
    evidence.append(f"usage text, then {PROMPT.decode()!r}: still waiting 300 ms later, the window shown; "
                    f"one key, then status {status}")
    run.close()


def send_a_datagram_too_long(run, port, problems):
    """The running bridge's exit path, up to its prompt."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
        sender.sendto(b"#" * 520, ("127.0.0.1", port))
    if not run.wait_for(PROMPT):
        problems.append(f"no prompt after the datagram too long; {run.text()[-300:]!r}")


def end_with_a_datagram_too_long(run, port, problems):
    """The exit path of a running bridge: a datagram too long, the window
    shown at the prompt, one key. Returns the window states up to the prompt
    and the exit status."""
    send_a_datagram_too_long(run, port, problems)
    prompt_states = states(run.windows())
    if prompt_states[-1:] != ["shown"]:
        problems.append(f"window states up to the prompt {prompt_states}: expected shown at the prompt")
    run.key()
    return prompt_states, run.end()


def bridge_with_a_board(loader, watcher, program, options, problems, evidence, while_ready):
    """The bridge on the stand-in's board SéR, ready on a free port: the
    window's state then, the ready line as the terminal got it, then a
    datagram too long, the exit path's window and prompt, one key."""
    port = free_udp_port()
    serial = "S\u00e9R"
    env = dict(os.environ, LC_ALL="C.UTF-8",
               STANDIN_HID_DEVICES=f"{serial}|Karrow HID Port|\\\\?\\hid#vid_04d8&pid_f468#console#1")
    run = Run(loader, watcher, program, [*options, "-p", str(port)], env=env)
    ready = f"Tarnel {serial} ready".encode()
    if not run.wait_for(b"Waiting for LEDBlinky data..."):
        problems.append(f"never ready; the console showed {run.text()[-400:]!r}")
    ready_states = states(run.windows())
    if not ready_states or ready_states[-1] not in while_ready:
        problems.append(f"window states while ready {ready_states}: expected {' or '.join(while_ready)} by then")
    prompt_states, status = end_with_a_datagram_too_long(run, port, problems)
    if status != 1 or b"recvfrom() failed with error code : 10040" not in run.text():
        problems.append(f"the datagram too long: status {status}, console {run.text()[-300:]!r}")
    evidence.append(f"{' '.join(options) or 'no -h'}: the window {ready_states[-1] if ready_states else '?'} "
                    f"while ready, shown at the prompt after 10040 (all states: {' -> '.join(prompt_states)}); "
                    f"one key, status {status}")
    run.close()
    return run, ready, serial


def case_start_minimises_exit_path_shows(loader, watcher, program, problems, evidence):
    run, ready, serial = bridge_with_a_board(loader, watcher, program, [], problems, evidence, ["minimised"])
    # Standard output is the console here: the ready line went through
    # WriteConsoleW, and Wine wrote it to the terminal in UTF-8.
    if ready not in run.text():
        problems.append(f"no {ready!r} (UTF-8) on the terminal; it showed {run.text()[-400:]!r}")
    evidence.append(f"LC_ALL=C.UTF-8: {ready.decode()!r} reached the terminal as UTF-8 (bytes "
                    f"{serial.encode().hex(' ')} for the serial) through WriteConsoleW")


def case_hide_then_shown(loader, watcher, program, problems, evidence):
    # Minimised at the start, then hidden: Wine may or may not keep it
    # minimised while hidden.
    bridge_with_a_board(loader, watcher, program, ["-h"], problems, evidence, ["hidden", "hidden-minimised"])


def case_hidden_stays_hidden_through_a_loss_and_a_return(loader, watcher, program, problems, evidence):
    """-h --reconnect: the board goes away and comes back, and a datagram too
    long comes (with --reconnect it ends nothing); the window stays hidden
    all the while. Ended with Ctrl-C."""
    port = free_udp_port()
    serial = "S\u00e9R"
    away = tempfile.mktemp(prefix="pellwick-console-away-")
    path = "\\\\?\\hid#vid_04d8&pid_f468#console#2"
    env = dict(os.environ, LC_ALL="C.UTF-8", STANDIN_HID_DEVICES=f"{serial}|Karrow HID Port|{path}",
               STANDIN_HID_FAIL="unplugged-if:Z:" + away.replace("/", "\\") + "@" + path)
    run = Run(loader, watcher, program, ["-h", "--reconnect", "-p", str(port)], env=env)
    ready = f"Tarnel {serial} ready".encode()
    lost = f"Tarnel {serial} lost; waiting for it".encode()
    if not run.wait_for(b"Waiting for LEDBlinky data..."):
        problems.append(f"never ready; the console showed {run.text()[-400:]!r}")
    time.sleep(0.3)
    at_ready = states(run.windows())
    if not at_ready or at_ready[-1] not in ("hidden", "hidden-minimised"):
        problems.append(f"window states while ready {at_ready}: expected hidden by then")
    open(away, "w").close()
    if not run.wait_for(lost, seconds=10):
        problems.append(f"no lost line; the console showed {run.text()[-400:]!r}")
    os.unlink(away)
    deadline = time.monotonic() + 10
    while run.text().count(ready) < 2 and time.monotonic() < deadline and run.process.poll() is None:
        run.read(0.05)
    if run.text().count(ready) < 2:
        problems.append(f"not ready again; the console showed {run.text()[-400:]!r}")
    time.sleep(0.3)
    while_running = states(run.windows())
    if while_running != at_ready:
        problems.append(f"window states through the loss and the return {while_running}: expected no change "
                        f"from {at_ready}")
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
        sender.sendto(b"#" * 520, ("127.0.0.1", port))
    if not run.wait_for(b"Datagram from 127.0.0.1 ignored: longer than 519 bytes", seconds=10):
        problems.append(f"the datagram too long not said as ignored; {run.text()[-300:]!r}")
    time.sleep(0.3)
    after_too_long = states(run.windows())
    if after_too_long != at_ready or PROMPT in run.text():
        problems.append(f"window states after the datagram too long {after_too_long}: expected no change "
                        f"from {at_ready}, and no prompt")
    pid = program_pid(run, program)
    if pid is not None:
        os.kill(pid, signal.SIGINT)
    status = run.end()
    evidence.append(f"-h --reconnect: lost and ready again, and a datagram too long ignored, with the window "
                    f"{' -> '.join(after_too_long)}; Ctrl-C, status {status}")
    run.close()


def case_piped_input_does_not_wait(loader, watcher, program, problems, evidence):
    run = Run(loader, watcher, program, [], piped_input=True)
    began = time.monotonic()
    status = run.end(seconds=20)
    took = time.monotonic() - began
    if status != 1:
        problems.append(f"status {status}, expected 1 without a key")
    if PROMPT in run.text():
        problems.append("a prompt was shown with standard input from a pipe")
    evidence.append(f"standard input from a pipe, output on the terminal: no prompt, status {status} "
                    f"after {took:.2f} s without a key")
    run.close()


def case_key_typed_while_running_does_not_answer_the_wait(loader, watcher, program, problems, evidence):
    # x and Enter typed while the bridge runs, then a failure: the wait
    # takes only a key pressed after its prompt.
    port = free_udp_port()
    env = dict(os.environ, STANDIN_HID_DEVICES="B1|Karrow HID Port|\\\\?\\hid#vid_04d8&pid_f468#typed#1")
    run = Run(loader, watcher, program, ["-p", str(port)], env=env)
    if not run.wait_for(b"Waiting for LEDBlinky data..."):
        problems.append(f"never ready; the console showed {run.text()[-400:]!r}")
    run.key(b"x\r")
    run.read(0.5)
    send_a_datagram_too_long(run, port, problems)
    time.sleep(0.5)
    run.read(0.01)
    waiting = run.process.poll() is None
    if not waiting:
        problems.append(f"the keys typed before the prompt ended the wait: status {run.process.returncode}")
    run.key()
    status = run.end()
    if status != 1:
        problems.append(f"after the key: status {status}")
    evidence.append(f"x Enter typed while ready, then 10040: {'still waiting' if waiting else 'ended'} 500 ms "
                    f"after the prompt; one key, status {status}")
    run.close()


def case_prompt_on_a_line_of_its_own(loader, watcher, program, problems, evidence):
    # The bind failure's last line has no line feed of its own.
    port = free_udp_port()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as holder:
        holder.bind(("127.0.0.1", port))
        run = Run(loader, watcher, program, ["-p", str(port)])
        if not run.wait_for(PROMPT):
            problems.append(f"no prompt; the console showed {run.text()[-300:]!r}")
        expected = b"Please select a different LEDBlinky Output\n" + PROMPT
        if expected not in run.text():
            problems.append(f"expected {expected!r}; the console showed {run.text()[-200:]!r}")
        run.key()
        status = run.end()
    shown = run.text()[:run.text().find(PROMPT) + len(PROMPT)][-len(expected):]
    evidence.append(f"port held: {shown!r} on the console; one key, status {status}")
    run.close()


def case_one_shot_commands_leave_the_window_alone(loader, watcher, program, problems, evidence):
    port = free_udp_port()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as listener:
        listener.bind(("127.0.0.1", port))
        for args in (["--version"], ["-h", "--send", "[5,1]", "-p", str(port)], ["-h", "--list"], ["-h", "--help"]):
            run = Run(loader, watcher, program, args,
                      env=dict(os.environ, STANDIN_HID_DEVICES="B1|Karrow HID Port|\\\\?\\hid#one#shot#1"))
            status = run.end()
            lines = run.windows()
            # The watcher logs the state it finds, then every change; the
            # input mode too, the last after the program ended.
            if status != 0 or len(states(lines)) != 1 or PROMPT in run.text():
                problems.append(f"{' '.join(args)}: status {status}, window states {states(lines)}, expected 0 "
                                f"and the window as it was throughout, no prompt")
            start = quick_edit_at_start(lines, problems)
            if start is not None and input_modes(lines) != [start]:
                problems.append(f"{' '.join(args)}: input modes {[hex(m) for m in input_modes(lines)]}, expected "
                                f"{hex(start)} throughout and after (QuickEdit as the watcher set it)")
            evidence.append(f"{' '.join(args)}: window states {' -> '.join(states(lines))}, input modes "
                            f"{' -> '.join(hex(m) for m in input_modes(lines))}, status {status}")
            run.close()


def case_quick_edit_off_while_listening(loader, watcher, program, problems, evidence):
    """QuickEdit off from the start of the bridge, back before the exit
    path's wait (so that the message can be selected and copied), and as it
    was after the end."""
    port = free_udp_port()
    run = Run(loader, watcher, program, ["-p", str(port)], env=dict(os.environ, STANDIN_HID_DEVICES=BOARD))
    if not run.wait_for(b"Waiting for LEDBlinky data..."):
        problems.append(f"never ready; the console showed {run.text()[-400:]!r}")
    start = quick_edit_at_start(run.windows(), problems)
    listening = input_modes(run.windows())[-1:]
    send_a_datagram_too_long(run, port, problems)
    time.sleep(0.2)
    at_prompt = input_modes(run.windows())
    run.key()
    status = run.end()
    modes = input_modes(run.windows())
    if start is not None:
        if listening != [start & ~QUICK_EDIT]:
            problems.append(f"while listening the input mode was {[hex(m) for m in listening]}, "
                            f"expected {hex(start & ~QUICK_EDIT)} (QuickEdit off, extended flags on)")
        if start not in at_prompt[1:]:
            problems.append(f"QuickEdit not back by the prompt: modes {[hex(m) for m in at_prompt]}")
        if modes[-1:] != [start]:
            problems.append(f"after the end the input mode was {[hex(m) for m in modes[-1:]]}, expected {hex(start)}")
    if status != 1:
        problems.append(f"status {status}, expected 1")
    evidence.append(f"input modes: {' -> '.join(hex(m) for m in modes)} (the watcher's with QuickEdit, listening, "
                    f"the exit path, PAUSE's own, after the end); status {status}")
    run.close()


def case_quick_edit_off_with_input_redirected(loader, watcher, program, problems, evidence):
    """Standard input from a file, the console still there (its window a
    click can select in): QuickEdit is the console's own, off while
    listening and back at the end; no prompt, as nothing can give a key."""
    port = free_udp_port()
    with tempfile.NamedTemporaryFile(prefix="input-", suffix=".txt") as input_file:
        input_file.write(b"x\r\n")
        input_file.flush()
        run = Run(loader, watcher, program, ["-p", str(port)], env=dict(os.environ, STANDIN_HID_DEVICES=BOARD),
                  input_file=input_file.name)
        if not run.wait_for(b"Waiting for LEDBlinky data..."):
            problems.append(f"never ready; the console showed {run.text()[-400:]!r}")
        start = quick_edit_at_start(run.windows(), problems)
        listening = input_modes(run.windows())[-1:]
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
            sender.sendto(b"#" * 520, ("127.0.0.1", port))
        status = run.end()
    modes = input_modes(run.windows())
    if start is not None and (listening != [start & ~QUICK_EDIT] or modes[-1:] != [start]):
        problems.append(f"input modes {[hex(m) for m in modes]}: expected {hex(start & ~QUICK_EDIT)} while "
                        f"listening and {hex(start)} after the end")
    if status != 1 or PROMPT in run.text():
        problems.append(f"status {status}, expected 1 and no prompt; console {run.text()[-300:]!r}")
    evidence.append(f"standard input from a file: input modes {' -> '.join(hex(m) for m in modes)} (the watcher's "
                    f"with QuickEdit, listening, after the end); status {status}")
    run.close()


def case_ctrl_c_puts_quick_edit_back(loader, watcher, program, problems, evidence):
    """Ctrl-C (Wine makes SIGINT the console's Ctrl-C event): the mode comes
    back, the process ends at once and the outputs stay as they are."""
    port = free_udp_port()
    log = tempfile.NamedTemporaryFile(prefix="board-", suffix=".log", delete=False).name
    env = dict(os.environ, STANDIN_HID_DEVICES=BOARD, STANDIN_HID_LOG="Z:" + log.replace("/", "\\"))
    run = Run(loader, watcher, program, ["-p", str(port)], env=env)
    if not run.wait_for(b"Waiting for LEDBlinky data..."):
        problems.append(f"never ready; the console showed {run.text()[-400:]!r}")
    start = quick_edit_at_start(run.windows(), problems)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
        sender.sendto(b"[5,1]", ("127.0.0.1", port))
    if not run.wait_for(b"Data: [5,1]"):
        problems.append(f"[5,1] not taken; {run.text()[-300:]!r}")
    listening = input_modes(run.windows())[-1:]
    status = press_ctrl_c(run, program, problems)
    modes = input_modes(run.windows())
    with open(log) as f:
        board = f.read()
    os.unlink(log)
    if start is not None and (listening != [start & ~QUICK_EDIT] or modes[-1:] != [start]):
        problems.append(f"input modes {[hex(m) for m in modes]}: expected {hex(start & ~QUICK_EDIT)} while "
                        f"listening and {hex(start)} after the Ctrl-C")
    if status in (1, "killed") or PROMPT in run.text():
        problems.append(f"status {status} after the Ctrl-C: expected the default handling's end, no exit path")
    if "ff ff ff ff" in board:
        problems.append(f"the outputs were turned off: {board!r}")
    evidence.append(f"Ctrl-C while listening: input modes {' -> '.join(hex(m) for m in modes)}, status {status}, "
                    f"the board's last report {board.strip().splitlines()[-1:]}")
    run.close()


def case_an_ended_bridge_holds_no_claim_while_it_waits(loader, watcher, program, problems, evidence):
    """The exit path lets the board's claim go before PAUSE: while the first
    bridge waits for its key, a second one (no console, so no PAUSE) named to
    the same board is ready. The board's path is a file, so that the claim is
    real."""
    node = tempfile.NamedTemporaryFile(prefix="pellwick-node-", delete=False).name
    env = dict(os.environ, STANDIN_HID_DEVICES="B1|Karrow HID Port|Z:" + node.replace("/", "\\"))
    port = free_udp_port()
    run = Run(loader, watcher, program, ["-p", str(port)], env=env)
    if not run.wait_for(b"Waiting for LEDBlinky data..."):
        problems.append(f"the first never ready; the console showed {run.text()[-400:]!r}")
    send_a_datagram_too_long(run, port, problems)
    second_port = free_udp_port()
    second = subprocess.Popen([loader, program, "-d", "B1", "-p", str(second_port)], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    out = b""
    deadline = time.monotonic() + 30
    while b"Waiting for LEDBlinky data..." not in out and time.monotonic() < deadline:
        if select.select([second.stdout], [], [], 0.1)[0]:
            chunk = os.read(second.stdout.fileno(), 65536)
            if not chunk:
                break
            out += chunk
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
        sender.sendto(b"#" * 520, ("127.0.0.1", second_port))
    try:
        out += second.communicate(timeout=15)[0]
    except subprocess.TimeoutExpired:
        second.kill()
        out += second.communicate()[0]
    run.read(0.01)
    waiting = run.process.poll() is None
    run.key()
    status = run.end()
    os.unlink(node)
    lines = [line for line in out.decode(errors="replace").replace("\r", "").splitlines() if line.startswith("Tarnel")]
    if lines != ["Tarnel B1 ready"]:
        problems.append(f"the second instance said {lines}, expected ['Tarnel B1 ready']")
    if not waiting:
        problems.append("the first instance did not wait for its key while the second started")
    if status != 1:
        problems.append(f"the first instance's status after its key: {status}")
    evidence.append(f"the first at its prompt, the second with -d B1: {lines}; the first still waiting then, "
                    f"one key, status {status}")
    run.close()


def case_stop_is_the_logs_last_line(loader, watcher, program, problems, evidence):
    """A Ctrl-C (SIGINT, which Wine makes the console's Ctrl-C event) writes
    one last line in the log, "Pellwick stopped (Ctrl-C)", and changes
    nothing else: the default handling's end, no exit path, the console's
    text without it, the outputs as the last datagram left them. (The
    console's closing, Ctrl-Break, logoff and shutdown take the same
    handler; this rig cannot raise them: a hung-up terminal does not close
    Wine's console.)"""
    port = free_udp_port()
    board_log = tempfile.NamedTemporaryFile(prefix="board-", suffix=".log", delete=False).name
    log = tempfile.NamedTemporaryFile(prefix="pellwick-", suffix=".log", delete=False).name
    env = dict(os.environ, STANDIN_HID_DEVICES=BOARD, STANDIN_HID_LOG="Z:" + board_log.replace("/", "\\"))
    run = Run(loader, watcher, program, ["-p", str(port), "--log", "Z:" + log.replace("/", "\\")], env=env)
    if not run.wait_for(b"Waiting for LEDBlinky data..."):
        problems.append(f"never ready; the console showed {run.text()[-400:]!r}")
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
        sender.sendto(b"[5,1]", ("127.0.0.1", port))
    if not run.wait_for(b"Data: [5,1]"):
        problems.append(f"[5,1] not taken; {run.text()[-300:]!r}")
    status = press_ctrl_c(run, program, problems)
    shown = run.text()
    run.close()
    with open(board_log) as f:
        board = f.read()
    with open(log, "rb") as f:
        lines = f.read().decode(errors="replace").replace("\r", "").splitlines()
    os.unlink(board_log)
    os.unlink(log)
    last = lines[-1][20:] if lines else ""
    if last != "Pellwick stopped (Ctrl-C)":
        problems.append(f"the log's last line {lines[-1:]}, expected 'Pellwick stopped (Ctrl-C)'")
    if sum(1 for line in lines if "Pellwick stopped" in line) != 1:
        problems.append(f"not one stop line: {lines}")
    if status in (1, "killed") or PROMPT in shown:
        problems.append(f"status {status}: expected the default handling's end, no exit path")
    if b"stopped" in shown:
        problems.append("the console showed the stop line")
    if "ff ff ff ff" in board:
        problems.append(f"the outputs were turned off: {board!r}")
    evidence.append(f"Ctrl-C: the log's last line {last!r}, status {status}, "
                    f"the board's last report {board.strip().splitlines()[-1:]}")


CASES = [case_exit_path_waits_for_one_key, case_start_minimises_exit_path_shows, case_hide_then_shown,
         case_hidden_stays_hidden_through_a_loss_and_a_return, case_piped_input_does_not_wait,
         case_key_typed_while_running_does_not_answer_the_wait, case_prompt_on_a_line_of_its_own,
         case_one_shot_commands_leave_the_window_alone, case_quick_edit_off_while_listening,
         case_quick_edit_off_with_input_redirected, case_ctrl_c_puts_quick_edit_back,
         case_an_ended_bridge_holds_no_claim_while_it_waits, case_stop_is_the_logs_last_line]


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    loader, watcher, program = sys.argv[1:]
    failed = 0
    for case in CASES:
        problems, evidence = [], []
        case(loader, watcher, program, problems, evidence)
        name = case.__name__[len("case_"):]
        print(("PASS " if not problems else "FAIL ") + f"{os.path.basename(loader)}: {name}")
        for line in evidence:
            print("      | " + line)
        for problem in problems:
            print("    " + problem)
        failed += 1 if problems else 0
    print(f"{len(CASES) - failed} passed, {failed} failed")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
