#!/usr/bin/env python3
"""Every message Pellwick prints is documented where a user looks for it.

MESSAGES below is the table of every line the program can print, as a
pattern. The test fails when
  (a) a message is missing from README.txt's "Messages" (Windows and shared
      ones), README.md's "Troubleshooting and messages" (all) or the man
      page's DIAGNOSTICS (Linux and shared ones), or when in README.txt a
      search for it hits anything before its entry there (the contents list
      and the quick start aside);
  (b) a message is not in the source (any more): each fixed piece of its
      pattern must be in a string literal under src/ (tests aside);
  (c) a string literal in one of the source's printing calls (say,
      say_line, say_wide, print_line, console_print_wide, fputs, puts,
      printf) is not part of any message of the table: a message added to
      the source without its documents.
A retired message (RETIRED) must be in no document. And README.txt and
README.md read in an 80-column window or pager: no line of prose (one not
indented as a command or an example) is longer, and README.md has no table.

Patterns: {NAME} stands for a value (a port, a serial, a reason); in a
document it may be written in any one word (N, SERIAL, a.b.c.d, 1025). "|"
marks where the source builds the line from separate literals; it is not
text. What follows "~" is the message's tail, which a document may shorten
to "...". A row's state is "" (the source prints it), "system" (another
program's text: the option parser's, the Command Prompt's PAUSE; not looked
for in the source) or "pending" (documented ahead of the code that prints
it: (b) skips it; delete the mark once the source prints it).

Usage: messages_test.py SOURCE_DIR. Needs groff (to read the man page as
man shows it).
"""

import pathlib
import re
import subprocess
import sys

BOTH, LINUX, WINDOWS = "both", "linux", "windows"

MESSAGES = [
    # pattern, platforms, state
    # The start, and what --help and --version print.
    ("Listening on UDP Port {N}", BOTH, ""),
    ("Initialising UDP Socket...|Initialised.", BOTH, ""),
    ("Socket created.", BOTH, ""),
    ("Waiting for LEDBlinky data...", BOTH, ""),
    ("Usage: {PROGRAM} -p PORT [options]", BOTH, ""),
    ("pellwick {VERSION}", BOTH, ""),
    ("Data: {TEXT}", BOTH, ""),
    # The command line.
    ("Usage: Pellwick [options] [data]", BOTH, ""),
    ("invalid option -- '{X}'", LINUX, "system"),
    ("unrecognized option '{X}'", LINUX, "system"),
    ("option requires an argument -- '{X}'", LINUX, "system"),
    ("unknown option -- {X}", WINDOWS, "system"),
    ("option requires an argument -- {X}", WINDOWS, "system"),
    ("Invalid listening address: {TEXT} (expected ~an IPv4 address such as 127.0.0.1 or 0.0.0.0)", BOTH, ""),
    ("Invalid --from address: {TEXT} (expected "
     "~an IPv4 address such as 192.168.1.20, or a network such as 192.168.1.0/24)", BOTH, ""),
    ("Too many --from addresses: at most {4}, and {TEXT} is one more", BOTH, ""),
    ("Device name {NAME} ignored: longer than {12} characters", BOTH, ""),
    # The log.
    ("Cannot write the log {FILE}: {REASON}", BOTH, ""),
    ("Cannot write the log {FILE}: |another Pellwick writes to it", BOTH, ""),
    ("Cannot write the log {FILE} any more: {REASON}; going on without it", BOTH, ""),
    ("Cannot rotate the log {FILE}: {REASON}; the log is not written until it can be", BOTH, ""),
    ("Pellwick {VERSION} started: {ARGS}", BOTH, ""),
    ("Pellwick stopped ({REASON})", BOTH, ""),
    # The socket.
    ("Initialising UDP Socket...|Failed. Error Code : {N}", WINDOWS, ""),
    ("Could not create socket : {N}", BOTH, ""),
    ("Another instance is using port: {N}", BOTH, ""),
    ("Please select a different LEDBlinky Output", BOTH, ""),
    ("Cannot listen on port {N}: permission denied; |ports below {N} need privileges", LINUX, ""),
    ("Cannot listen on port {N}: permission denied; "
     "|the port is reserved by Windows or held by another program for its use alone", WINDOWS, ""),
    ("Cannot listen on {ADDRESS}: it is not an address of this machine", BOTH, ""),
    ("Cannot listen on {ADDRESS} yet: it is not an address of this machine; waiting for it", BOTH, ""),
    ("Anyone who can reach port {N} can switch the outputs; --from ADDRESS limits that to LEDBlinky's machine",
     BOTH, ""),
    # Datagrams.
    ("Datagram from {A.B.C.D} ignored: |not a --from address", BOTH, ""),
    ("Datagram from {A.B.C.D} ignored: |longer than 519 bytes", BOTH, ""),
    ("recvfrom() failed with error code : {N}", BOTH, ""),
    ("Could not wait for datagrams : {N}", BOTH, ""),
    ("{N} datagrams were dropped before Pellwick could read them: "
     "outputs may be wrong until LEDBlinky sends them again", LINUX, ""),
    # The board.
    ("Tarnel not found", BOTH, ""),
    ("Tarnel not found; waiting for it", BOTH, ""),
    ("No board with serial {SERIAL}; boards here: {SERIALS}", BOTH, ""),
    ("No Tarnel board is plugged in", BOTH, ""),
    ("-d {SERIAL}: did you mean {SERIAL}?", BOTH, ""),
    ("hidapi could not start: {REASON}", BOTH, ""),
    ("Tarnel {SERIAL} is in use by another Pellwick", BOTH, ""),
    ("Tarnel {SERIAL} is in use by another Pellwick; waiting for it", BOTH, ""),
    ("Tarnel {SERIAL} |cannot be opened: {REASON}", BOTH, ""),
    ("Tarnel {SERIAL} |cannot be opened for writing: {REASON}", BOTH, ""),
    ("To let this user open a board: install the udev rule 70-pellwick.rules (the package does), "
     "add the user to the group plugdev (sudo usermod -aG plugdev USER), log in again, "
     "and plug the board in again.", LINUX, ""),
    ("A board that cannot be opened is held by another program that does not share it, "
     "or Windows refuses this user access to it: end that program, "
     "or unplug the board and plug it in again.", WINDOWS, ""),
    ("No device notices here: looking for the board once a second", BOTH, ""),
    ("Tarnel {SERIAL} lost; waiting for it", BOTH, ""),
    ("Tarnel {SERIAL} ready", BOTH, ""),
    ("Resumed from sleep", BOTH, ""),
    ("Tarnel Error!!", BOTH, ""),
    # --send.
    ("Sent {TEXT} to {ADDRESS} port {N}", BOTH, ""),
    ("Could not send {TEXT} to {ADDRESS} port {N}: {REASON} (error code {E})", BOTH, ""),
    ("Could not send {TEXT} to {ADDRESS} port {N}: nothing listens there", BOTH, ""),
    ("Cannot send {N} bytes: Pellwick takes at most {519} in one datagram", BOTH, ""),
    ("Cannot send {TEXT}: no port to send to; ~give the port Pellwick listens on with -p (1 to 65535)", BOTH, ""),
    # The listing.
    ("No device with the Tarnel board's USB ids {04d8:f468} is present.", BOTH, ""),
    ("Tarnel {SERIAL} at {PATH}: |can be opened", BOTH, ""),
    ("Tarnel {SERIAL} at {PATH}: |in use by another Pellwick", BOTH, ""),
    ("Tarnel {SERIAL} at {PATH}: |cannot be opened: {REASON}", BOTH, ""),
    ("Tarnel {SERIAL} at {PATH}: |cannot be opened for writing: {REASON}", BOTH, ""),
    ('Passed over {SERIAL} at {PATH}: |product string "|{PRODUCT}|"|, not "|Karrow HID Port|"', BOTH, ""),
    ('Passed over {SERIAL} at {PATH}: |no product string|, not "|Karrow HID Port|"', BOTH, ""),
    ("hidapi did not start: {REASON}", BOTH, ""),
    ("{N} Tarnel boards| can be used|: |-d {A}|, |-d {B}|.", BOTH, ""),
    ("{1} Tarnel board| can be used|: {SERIAL} |(no -d needed).", BOTH, ""),
    ("{0} Tarnel boards| can be used|.", BOTH, ""),
    ("{0} Tarnel boards| can be used| (|{N}| in use by another Pellwick).", BOTH, ""),
    ("{SERIAL} |(-d cannot pick it: {REASON}|; it is the one used without -d)", BOTH, ""),
    # The end.
    ("Press any key to exit . . .", LINUX, ""),
    ("Press any key to continue . . .", WINDOWS, "system"),
]

# Printed by nothing any more: no document may list them.
RETIRED = ["Could not set the receive time-out"]

PLACEHOLDER = re.compile(r"\{[^}]*\}")


def words_regex(text):
    out = []
    for n, part in enumerate(PLACEHOLDER.split(text.replace("|", ""))):
        if n > 0:
            out.append(r"\S+")
        out.append(r"\s+".join(re.escape(word) for word in part.split(" ")))
    return "".join(out)


def document_regex(pattern):
    """The pattern as a regular expression over a document's text."""
    head, _, tail = pattern.partition("~")
    return re.compile(words_regex(head) + (f"(?:{words_regex(tail)}|\\.\\.\\.)" if tail else ""))


def fixed_pieces(pattern):
    """The pattern's fixed text, in the pieces the source holds it in."""
    pieces = []
    for part in PLACEHOLDER.split(pattern.replace("~", "")):
        pieces.extend(piece.strip() for piece in part.split("|"))
    return [piece for piece in pieces if piece]


# --- The documents ----------------------------------------------------------

def plain_section(text, heading, next_heading):
    start = text.find(heading)
    if start < 0:
        return None, -1
    end = next_heading.search(text, start + len(heading))
    return text[start:end.start() if end else len(text)], start


def readme_txt(source):
    text = (source / "dist/windows/README.txt").read_text(encoding="utf-8")
    heading = re.compile(r"^\S.*\n-{3,}\n", re.M)
    section, start = plain_section(text, "\nMessages\n--------\n", heading)
    # The contents list and the quick start come before the Messages; what
    # follows the quick start is searched from its end.
    quick = re.search(r"^Quick start\n-+\n", text, re.M)
    body_start = heading.search(text, quick.end()).start() if quick else 0
    return text, section, start, body_start


def readme_md(source):
    text = (source / "README.md").read_text(encoding="utf-8")
    section, _ = plain_section(text, "\n## Troubleshooting and messages\n", re.compile(r"^## ", re.M))
    if section is not None:
        section = section.replace("`", "").replace("\\|", "|").replace("**", "")
    return text, section


def man_page(source):
    rendered = subprocess.run(
        ["groff", "-man", "-Tascii", "-P-cbou", "-rLL=4000n", "-rHY=0", str(source / "dist/man/pellwick.1")],
        check=True, capture_output=True, text=True).stdout
    section, _ = plain_section(rendered, "\nDIAGNOSTICS\n", re.compile(r"^[A-Z][A-Z ]+$", re.M))
    return rendered, section


# --- The source ------------------------------------------------------------

LITERAL = re.compile(r'(?:\bL|\bu8)?"((?:[^"\\\n]|\\.)*)"')
ESCAPES = {"n": "\n", "t": "\t", "r": "\r", '"': '"', "\\": "\\", "'": "'", "0": "\0"}


def decode(body):
    return re.sub(r"\\x[0-9a-fA-F]{2}|\\.", lambda m: ESCAPES.get(m.group()[1], m.group()[1])
                  if not m.group().startswith("\\x") else chr(int(m.group()[2:], 16)), body)


def strip_comments(code):
    # Line comments only where no literal is open on the line's way to them.
    out = []
    for line in code.split("\n"):
        cut = None
        in_literal = False
        i = 0
        while i < len(line):
            c = line[i]
            if in_literal:
                if c == "\\":
                    i += 1
                elif c == '"':
                    in_literal = False
            elif c == '"':
                in_literal = True
            elif line.startswith("//", i):
                cut = i
                break
            elif c == "'" and i + 2 < len(line):
                i = line.index("'", i + 2 if line[i + 1] == "\\" else i + 1) if "'" in line[i + 1:] else i
            i += 1
        out.append(line if cut is None else line[:cut])
    return "\n".join(out)


def literals(code):
    """Every string literal, adjacent ones joined as the compiler joins them."""
    found = []
    last_end = None
    for m in LITERAL.finditer(code):
        text = decode(m.group(1))
        if last_end is not None and code[last_end:m.start()].strip() == "":
            found[-1] += text
        else:
            found.append(text)
        last_end = m.end()
    return found


PRINTING_CALL = re.compile(r"\b(say|say_line|say_wide|print_line|console_print_wide|fputs|puts|printf)\s*\(")


def printing_call_literals(code):
    """The literals in the arguments of each printing call."""
    found = []
    for m in PRINTING_CALL.finditer(code):
        depth, i = 1, m.end()
        while depth > 0 and i < len(code):
            if code[i] == '"':
                j = LITERAL.match(code, i)
                i = j.end() if j else i + 1
                continue
            depth += {"(": 1, ")": -1}.get(code[i], 0)
            i += 1
        found.extend(literals(code[m.end():i - 1]))
    return found


def source_files(source):
    return sorted(p for p in (source / "src").rglob("*") if p.suffix in (".cpp", ".h") and "_test" not in p.name)


# --- The checks --------------------------------------------------------------

def main():
    source = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")
    failures = []

    txt, txt_messages, txt_messages_at, txt_body = readme_txt(source)
    md, md_messages = readme_md(source)
    man, man_diagnostics = man_page(source)
    for name, section in (("README.txt Messages", txt_messages), ("README.md Troubleshooting and messages", md_messages),
                          ("pellwick.1 DIAGNOSTICS", man_diagnostics)):
        if section is None:
            failures.append(f"{name}: the section is missing")
    if failures:
        print("\n".join(failures))
        return 1

    documents = []
    for pattern, platforms, _ in MESSAGES:
        regex = document_regex(pattern)
        if platforms in (BOTH, WINDOWS):
            documents.append(("README.txt Messages", pattern, regex, txt_messages))
            first = regex.search(txt, txt_body)
            if first is not None and not txt_messages_at <= first.start() < txt_messages_at + len(txt_messages):
                line = txt.count("\n", 0, first.start()) + 1
                failures.append(f"README.txt: a search for {pattern!r} finds line {line} before its entry")
        documents.append(("README.md Troubleshooting and messages", pattern, regex, md_messages))
        if platforms in (BOTH, LINUX):
            documents.append(("pellwick.1 DIAGNOSTICS", pattern, regex, man_diagnostics))
    for name, pattern, regex, section in documents:
        if not regex.search(section):
            failures.append(f"{name}: no entry for {pattern!r}")
    for retired in RETIRED:
        for name, text in (("README.txt", txt), ("README.md", md), ("pellwick.1", man)):
            if retired in " ".join(text.split()):
                failures.append(f"{name}: lists {retired!r}, which nothing prints")

    # (d) 80 columns: prose lines, not the commands and examples indented by
    # four spaces, which a reader copies whole.
    for name, text in (("README.txt", txt), ("README.md", md)):
        for number, line in enumerate(text.split("\n"), 1):
            if not line.startswith("    ") and len(line) > 80:
                failures.append(f"{name}:{number}: {len(line)} columns")
            if name == "README.md" and line.startswith("|"):
                failures.append(f"{name}:{number}: a table row, which a pager wraps unreadably")

    all_literals = []
    call_literals = []
    for path in source_files(source):
        code = strip_comments(path.read_text(encoding="utf-8"))
        all_literals.extend(literals(code))
        call_literals.extend((path, text) for text in printing_call_literals(code))

    # (b) Each message in the source.
    for pattern, _, state in MESSAGES:
        if state in ("pending", "system"):
            continue
        for piece in fixed_pieces(pattern):
            if not any(piece in text for text in all_literals):
                failures.append(f"source: no literal holds {piece!r} of {pattern!r}")

    # (c) Each printed literal in the table.
    table_texts = [PLACEHOLDER.sub("\0", pattern).replace("|", "\0").replace("~", "") for pattern, _, state in MESSAGES
                   if state != "system"]
    conversion = re.compile(r"%[-+ #0-9.]*(?:hh|h|ll|l|z)?[diuxXscp]")
    for path, text in call_literals:
        for piece in re.split(r"\n|\0", conversion.sub("\0", text)):
            piece = piece.strip()
            # A terminal's control sequence (the window's state) is no message.
            if piece and not piece.startswith("\x1b") and not any(piece in row for row in table_texts):
                failures.append(f"{path.relative_to(source)}: prints {piece!r}, which no row of MESSAGES holds")

    for failure in failures:
        print(failure)
    documented = sum(1 for row in MESSAGES if row[2] == "")
    print(f"{len(MESSAGES)} messages ({documented} printed by the source, "
          f"{sum(1 for row in MESSAGES if row[2] == 'pending')} pending), {len(call_literals)} printed literals; "
          f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
