// The few platform services the bridge needs: the socket layer, the console's
// start state, its window, wide text on it, the wait for a key on the way
// out, the device listing's advice on access to a board, and the receive
// loop's wait, with the system's notices of devices coming and going. One
// implementation per platform (platform_linux.cpp, platform_windows.cpp; the
// wait in notices_linux.cpp, notices_windows.cpp); the bridge itself holds no
// platform code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <string>

/** A socket handle, wide enough for every platform's own. */
using SocketHandle = std::intptr_t;

/** Socket handle value before a socket was created (and after a failure). */
constexpr SocketHandle INVALID_SOCKET_HANDLE = -1;

/** An IPv4 address, most significant byte first (127.0.0.1 is {127, 0, 0, 1}). */
struct Ipv4Address {
    unsigned char bytes[4];
};

/** Console window commands, as the bridge uses them. */
constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_MINIMIZE = 6;

/** @brief Start the socket layer (version 2.2 where the platform has versions).
    @returns 0 when it started; otherwise socket_last_error() tells why.
             Where sockets need no start: always 0. */
int socket_layer_start();

/** @brief End the socket layer. Allowed also when its start failed or never
    happened. Where sockets need no end: does nothing. */
void socket_layer_end();

/** @brief The platform's error code of the last failed socket call (errno, or
    the socket layer's own last error). */
int socket_last_error();

/** @brief Whether @p error means the address to bind to is not one of this
    machine's. */
bool socket_error_is_address_not_available(int error);

/** @brief Whether @p error, the error of a receive (or the socket's pending
    error) after a datagram sent from a connected socket, means that the
    destination refused the datagram (nothing listens on its port there):
    ECONNREFUSED on Linux; on Windows WSAECONNRESET, which Windows gives the
    next receive, and WSAECONNREFUSED, which Wine keeps as the socket's
    pending error. socket_send_ipv4 answers SOCKET_SEND_REFUSED for these. */
bool socket_error_is_send_refusal(int error);

/** @brief Whether @p error means a bind was refused for lack of permission
    (EACCES on Linux, WSAEACCES on Windows). */
bool socket_error_is_permission_denied(int error);

/** @brief Why a bind is refused for lack of permission on this platform, for
    the message that says so: one clause without line feed.

    On Linux: a port below the kernel's net.ipv4.ip_unprivileged_port_start
    (1024 unless changed) needs privileges (an unprivileged user, such as
    the service's dynamic user, cannot bind it). On Windows, where any
    user may bind any port, the port is reserved by the system or held
    exclusively by another program.

    @returns A static string.
*/
const char* bind_permission_advice();

/** @brief A socket error code in words ("Permission denied"), for messages.
    @returns A static string; "unknown error" for a code it does not know. */
const char* socket_error_reason(int error);

/** @brief Create an IPv4 datagram socket (protocol 0), with no option set.
    @returns The handle, owned by the caller until close_socket, or
             INVALID_SOCKET_HANDLE on failure (socket_last_error() tells why). */
SocketHandle socket_open_udp();

/** @brief Bind a socket to an IPv4 address and port. No address reuse: a port
    that another socket holds makes it fail.
    @returns 0 on success, -1 on failure (socket_last_error() tells why). */
int socket_bind_ipv4(SocketHandle socket, Ipv4Address address, uint16_t port);

/** A received datagram's length when it was longer than the receive's limit:
    a failed receive, whose sender is known all the same. */
constexpr long SOCKET_RECEIVE_TOO_LONG = -3;

/** The most datagrams one socket_receive_batch takes. */
constexpr int SOCKET_RECEIVE_BATCH_MAX = 256;

/** One datagram that socket_receive_batch took. */
struct ReceivedDatagram {
    /// Its length, from 0 to the limit; SOCKET_RECEIVE_TOO_LONG for one
    /// longer than the limit (its bytes are not delivered); -1 for a failed
    /// receive, which is always the batch's last entry.
    long length;
    /// With SOCKET_RECEIVE_TOO_LONG or -1: the platform's code, as
    /// socket_last_error() gives it ("message too long" for the first).
    int error;
    /// The source address, set whenever a datagram was taken (a length or
    /// SOCKET_RECEIVE_TOO_LONG).
    Ipv4Address sender;
};

/** @brief Take the datagrams that are waiting on @p socket, up to @p count,
    in the order they arrived, without waiting: the receive loop waits in
    loop_wait.

    On Linux one system call (recvmmsg with MSG_DONTWAIT; a datagram cut to
    the limit is told by its MSG_TRUNC). On Windows one recvfrom a datagram
    and one more that finds nothing (WSAEWOULDBLOCK), unless @p count stops
    it first; the socket must have been given to loop_wait_start, whose
    WSAEventSelect makes it non-blocking.

    @param socket    A bound socket.
    @param buffers   Room for @p count datagrams of @p limit + 1 bytes each:
                     datagram i's bytes go to buffers + i * (limit + 1),
                     with a byte to spare behind the longest for the
                     caller's terminating zero. Owned by the caller.
    @param limit     Longest datagram taken.
    @param datagrams Receives one entry a datagram; owned by the caller.
    @param count     Entries to take at most, 1 to SOCKET_RECEIVE_BATCH_MAX.
    @param dropped   Where the platform tells (socket_count_drops gave
                     true): set to the number of datagrams that the system
                     dropped on the socket since it started counting
                     (modulo 2^32), as the batch's last datagram that
                     carried it says; untouched otherwise. Owned by the
                     caller.

    @returns The entries filled, 0 when no datagram is waiting (no
             failure). A failed receive (other than "nothing waiting") is
             an entry of its own, the last, after the datagrams taken
             before it. */
int socket_receive_batch(SocketHandle socket, char* buffers, size_t limit, ReceivedDatagram* datagrams, int count,
                         uint32_t* dropped);

/** @brief Have the system count the datagrams it drops on @p socket because
    its receive queue is full, for socket_receive_batch to give.

    On Linux SO_RXQ_OVFL: the count comes with each datagram received after
    this call. Windows cannot tell.

    @returns true when the count will come; false where the platform cannot
             tell or the option was refused. */
bool socket_count_drops(SocketHandle socket);

/** What the receive loop waits on: its socket and, where the system gives
    them, the system's notices of HID devices coming and going. Made by
    loop_wait_start; the platform's until the process ends. */
struct LoopWait;

/** Whether a LoopWait gets device notices. */
enum class DeviceNotices {
    /// None will come: the board is to be looked for by asking.
    NONE,
    /// They are being set up (on Windows the registration, which can take
    /// seconds): ask meanwhile; loop_wait reports the outcome.
    STARTING,
    /// Every arrival and removal of a device with the ids is reported.
    ACTIVE,
};

/** loop_wait's results, as bits: more than one may come at once. */
constexpr int WAKE_DATAGRAM = 1;         ///< the socket has a datagram (or an error) to take
constexpr int WAKE_ARRIVAL = 2;          ///< a device with the ids came
constexpr int WAKE_REMOVAL = 4;          ///< a device with the ids went away
constexpr int WAKE_NOTICES_ACTIVE = 8;   ///< notices STARTING are ACTIVE from now on
constexpr int WAKE_NOTICES_FAILED = 16;  ///< notices STARTING will never come: NONE from now on
constexpr int WAKE_RESUMED = 32;         ///< the system resumed from sleep (see loop_wait_watch_resume)

/** @brief Make the receive loop's wait: on @p socket, and on the system's
    notices of devices with @p vendor_id and @p product_id where it gives
    them. Call once, before the first search for the board, so that no
    arrival after that search is missed.

    On Linux the notices are a libudev monitor of udevd's events (the
    "udev" source, filtered to the subsystem hidraw), so that an arrival
    comes after udevd has applied its rules and the node can be opened,
    and one of the kernel's (the "kernel" source), which comes sooner,
    before those rules, and also where udevd's cannot reach (a network
    namespace of the process's own). There are none when udevd does not
    run here (a container, a chroot: libudev's
    udev_queue_get_udev_is_active), or when udevd's monitor cannot be made;
    the kernel's is used when it can be made, with a socket filter that
    passes only uevents of hidraw nodes (attach_hidraw_uevent_filter), so
    that other devices' uevents never wake the process (udevd's are
    filtered in the kernel by libudev's own). A device's ids are read from
    its event's device path (the HID device's name "BBBB:VVVV:PPPP.NNNN"
    above the hidraw node), which a removal's event still has.

    On Windows the socket gets an event (WSAEventSelect, which makes it
    non-blocking), and a thread of its own registers for the arrivals and
    removals of the HID device interface class (RegisterDeviceNotificationW
    on a message-only window): STARTING until that is done, which loop_wait
    then reports; NONE when that thread cannot be started. A device's ids
    are read from the interface's name ("VID_vvvv&PID_pppp", in any case).

    @param socket  The bound socket that the loop receives from.
    @param notices Receives whether notices come (see DeviceNotices); owned
                   by the caller.
    @returns The wait, the platform's; nullptr on failure (the socket's
             event could not be made: socket_last_error() tells why). No
             notices is no failure.
*/
LoopWait* loop_wait_start(SocketHandle socket, unsigned short vendor_id, unsigned short product_id,
                          DeviceNotices* notices);

#ifndef _WIN32
/** @brief Attach to @p socket_fd (a netlink socket of the kernel's uevents,
    or any datagram socket) a socket filter that passes, in the kernel, only
    messages with "/hidraw" starting in their first 381 bytes: the kernel's
    uevents of hidraw nodes ("add@/devices/.../hidraw/hidraw0"), whose
    device path holds it, and almost no other (one with "/hid", "hidr",
    "idra" or "draw" at a multiple of 4 bytes among them passes too). A message dropped so never wakes the
    process. It replaces any filter the socket had (libudev's, which passes
    every kernel uevent). loop_wait_start attaches it to the kernel's
    monitor.

    @returns true when it is attached; false when not (errno tells why). */
bool attach_hidraw_uevent_filter(int socket_fd);
#endif

/** @brief From now on, have loop_wait end with WAKE_RESUMED when the system
    has resumed from sleep (suspend to RAM or to disk), which otherwise
    nothing tells: a board that stayed plugged in may have been reset, its
    outputs off, and no device notice comes. Nothing wakes the process for
    it while the system is awake.

    On Linux a timer of CLOCK_REALTIME armed a year ahead with
    TFD_TIMER_CANCEL_ON_SET: the kernel cancels it at every jump of that
    clock, a resume's included; a jump is a resume when CLOCK_BOOTTIME has
    run ahead of CLOCK_MONOTONIC meanwhile (by the time asleep), not when
    the clock was set. On Windows the power broadcast's
    PBT_APMRESUMEAUTOMATIC, received by a hidden top-level window of the
    notice thread (a message-only window gets no broadcast).

    @param wait The loop's wait, from loop_wait_start.
    @returns true when resumes will be reported; false when they cannot be
             (no timer on Linux, errno telling why; no notice thread on
             Windows), which is no failure of the wait. */
bool loop_wait_watch_resume(LoopWait* wait);

/** @brief Wait until the socket has a datagram, a notice comes, or
    @p timeout_ms milliseconds pass (-1: no limit), and take every notice
    that came meanwhile.

    Notices of other devices are taken and dropped; the wait may also end
    with nothing to report (a signal, such a notice), so the caller decides
    by its own clock what is due. Nothing is lost: a datagram stays on the
    socket until socket_receive_batch takes it, and notices are read only here.

    @returns WAKE_ bits; 0 when the time passed or nothing that concerns the
             caller came; -1 on failure (socket_last_error() tells why). */
int loop_wait(LoopWait* wait, int timeout_ms);

/** socket_send_ipv4's result when the destination refused the datagram:
    nothing listens on that port there. */
constexpr int SOCKET_SEND_REFUSED = -2;

/** @brief Send one datagram from @p socket, which need not be bound, and
    wait a moment for a refusal.

    The socket is connected to the destination first, so that the refusal
    that a machine with nothing on the port sends back (ICMP port
    unreachable) reaches it: ECONNREFUSED on Linux, WSAECONNRESET on Windows.
    A machine across the network may also drop the datagram without a word;
    that cannot be told from a datagram taken.

    @param socket  An IPv4 datagram socket (socket_open_udp), not connected.
    @param address Where to: an IPv4 address.
    @param port    Its port, 1 to 65535.
    @param data    The datagram's bytes; only the first @p length are read.
    @param length  Bytes to send.
    @param refusal_wait_ms How long to wait for a refusal after the send.

    @returns 0 when the whole datagram was handed to the network and no
             refusal came within @p refusal_wait_ms; SOCKET_SEND_REFUSED when
             one came; -1 on failure (socket_last_error() tells why: a
             broadcast address gives EACCES or WSAEACCES, a network this
             machine has no route to ENETUNREACH or WSAENETUNREACH, for
             instance). */
int socket_send_ipv4(SocketHandle socket, Ipv4Address address, uint16_t port, const char* data, size_t length,
                     int refusal_wait_ms);

/** @brief Wait @p milliseconds (0 or more), without a busy loop. On Linux a
    signal whose handler returns does not cut the wait short. */
void sleep_ms(int milliseconds);

/** @brief Close a socket handle. INVALID_SOCKET_HANDLE is allowed; the error
    is ignored. */
void close_socket(SocketHandle socket);

/** @brief Read a dotted-quad IPv4 address ("127.0.0.1").
    @returns true and the address in @p address when @p text is one; false
             otherwise, @p address untouched. */
bool parse_ipv4_address(const char* text, Ipv4Address* address);

/** @brief Put the console into the program's start state.

    Standard output becomes fully buffered with room for any one message, so
    that the bridge's explicit flush after each message writes it in one
    piece, to a terminal and to a pipe alike. A console that went away (a
    closed pipe, a restarted journal) makes writes fail quietly instead of
    ending the process with the board's outputs on.
*/
void console_start();

/** @brief Keep a click in the console window from stopping the bridge.

    In a classic Windows console with QuickEdit on, a click starts a
    selection, and while it lasts every write to the console blocks: the
    program would stop taking datagrams until the selection ends. On Windows
    this clears ENABLE_QUICK_EDIT_MODE of the console's own input (CONIN$,
    also when standard input is redirected from a file or a pipe; with
    ENABLE_EXTENDED_FLAGS set), remembers the mode before, and installs a
    console control handler that puts that mode back on Ctrl-C, Ctrl-Break,
    the window's closing, logoff and shutdown, and then lets the event's
    default handling go on (the process still ends at once, the outputs as
    they are). Nothing happens without a console, or when the console does
    not show QuickEdit's state (its mode lacks ENABLE_EXTENDED_FLAGS: what
    cannot be read cannot be put back) or shows it off.

    On Linux nothing happens: a terminal's selection never blocks a write.
*/
void console_quick_edit_off();

/** @brief Put back the console input mode that console_quick_edit_off
    changed, so that the window's text can be selected again (a failure
    message copied, say). Does nothing when nothing was changed; allowed any
    number of times. */
void console_quick_edit_restore();

/** @brief The program's name as a user types it on this platform, for the
    help's lines: "pellwick" on Linux, "pellwick.exe" on Windows.
    @returns A static string. */
const char* command_name();

/** @brief Apply a window command to this process's own console window.

    On Linux, SW_MINIMIZE and SW_HIDE iconify the terminal window that
    standard output is on, SW_SHOWNORMAL de-iconifies it (the xterm window
    operations CSI 2 t and CSI 1 t). When there is no such window (standard
    output is no terminal), nothing happens. The result is not reported: a
    terminal may ignore the request.

    On Windows, ShowWindow with the command on the window of this process's
    own console (GetConsoleWindow), never on another program's; without a
    console (a pipe, a scheduled task) nothing happens.
*/
void show_console(int command);

/** @brief Print wide text to standard output and flush it.

    The characters appear as they are: UTF-8 on a terminal, a pipe or a file,
    the console's own wide output where the platform has one. A value that is
    no Unicode scalar value becomes U+FFFD.

    @param text A zero-terminated wide string, not nullptr.
*/
void console_print_wide(const wchar_t* text);

/** @brief Wait for one key before the program ends.

    When standard input is a terminal and the program is its foreground job:
    prints a short prompt, reads one key in raw mode (all the bytes it sends)
    and restores the terminal's mode; a signal that ends the program during
    the wait (Ctrl-C, SIGTERM, SIGHUP, SIGQUIT) restores it too. Otherwise
    returns at once, so a service, a background job or a test with standard
    input on /dev/null or a pipe never waits.

    On Windows, the command interpreter's PAUSE, and only when standard input
    is a console.

    On Windows, the console's input is flushed before PAUSE, as the
    terminal's is on Linux: only a key pressed after the prompt counts.

    @param line_open Whether the last text printed ended without a line
                     feed: then a line feed comes first, with a wait or
                     without, so that the prompt starts a line of its own and
                     a pipe or a log gets the last line whole.
*/
void console_pause(bool line_open);

/** @brief What a user can do about a board that does not open, for the
    device listing (-l): one line of text without line feed, or nullptr
    when the platform has no advice to give.

    On Linux: the udev rule 70-pellwick.rules, the group plugdev, logging in
    again. On Windows: another program holding the board without sharing
    it, or Windows refusing access; replugging the board.

    @returns A static string, or nullptr.
*/
const char* board_access_advice();

/** @brief The widest character that -d can give: the board name is widened
    byte for byte, so a serial number's character can be matched only when a
    command line passes it as that one byte.

    On Linux 0x7F: a terminal passes UTF-8, in which every character beyond
    ASCII takes two bytes or more. On Windows 0xFF: the command line comes in
    the ANSI code page, where Latin-1 letters are one byte each.
*/
unsigned long device_option_widest_character();

/** A claim on one board, held while this Pellwick drives it, so that no two
    Pellwicks drive one board. */
using BoardLock = std::intptr_t;

/** A BoardLock that holds nothing. */
constexpr BoardLock NO_BOARD_LOCK = -1;

/** @brief Claim the board at @p path (a device path from the enumeration)
    for this process, without waiting.

    On Linux an open file description's write lock (fcntl F_OFD_SETLK) on
    the whole of the board's device node, held through a descriptor of its
    own, opened for reading and writing as hidapi opens the node; on Windows
    a named mutex, "Global\Pellwick board PATH" (backslashes as '/'), made by
    this process: one that exists already is another Pellwick's. Either is
    the system's: it is given up when the process ends however it ends, a
    kill -9 included, and it is the same for every user and every sandbox
    that can open the board. When the board's node cannot be opened for the
    lock (it is gone, this user may not open it for writing, or the path
    names no device), there is nothing to claim: the board's own open then
    fails the same way. On Linux a node this user may only read is still
    asked (board_lock_held_elsewhere): another Pellwick's claim on it makes
    the result false. On Windows a mutex that can be neither made nor opened
    (another user's, or another kind of object some program made under that
    name) counts as held: whatever holds the name blocks the board.

    @param path A device path, not nullptr.
    @param lock Receives the claim, to be given to board_lock_release; owned
                by the caller. NO_BOARD_LOCK when there was nothing to claim.
    @returns true when the board is this process's now (or there was nothing
             to claim); false when another process holds it (@p lock is then
             NO_BOARD_LOCK).
*/
bool board_lock_take(const char* path, BoardLock* lock);

/** @brief Give up a claim from board_lock_take. NO_BOARD_LOCK does nothing. */
void board_lock_release(BoardLock lock);

/** @brief Whether another process holds the claim on the board at @p path,
    for the device listing. Claims nothing (on Linux F_OFD_GETLK, which
    takes no lock, on a descriptor opened for reading; on Windows OpenMutex,
    which makes no mutex): a Pellwick that starts meanwhile, or another
    listing, does not take this one for a holder.
    @returns true when another process holds it (on Windows: holds its
             name, whatever the object, as board_lock_take counts it); false
             otherwise, also when there is nothing to claim (see
             board_lock_take). */
bool board_lock_held_elsewhere(const char* path);

/** @brief Keep main's argument vector as the program got it, before
    getopt_long reorders it, so that log_file_open can take a path as the
    user typed it. Call once, first thing in main; the vector stays main's.

    On Windows log_file_open then reads the wide command line too (msvcrt's
    __wgetmainargs, the same parsing as the narrow one, only when a path is
    opened), so that a path with characters outside the ANSI code page opens
    the file the user named. On Linux nothing happens: a path is its bytes.
*/
void command_line_keep(int argc, char** argv);

/** @brief An argument of the command line (a path, a -d value) as messages
    show it: every character as it is, through the console's wide output.

    On Linux the argument's bytes are read as UTF-8 (printable_utf8): a byte
    that is no part of a UTF-8 character shows as \xHH. On Windows its wide
    form, as log_file_open finds it, with control characters and surrogates
    without their other half escaped (printable_serial).

    @param argument As log_file_open's @p path takes it; not nullptr.
    @returns The text; control characters always escaped. */
std::wstring argument_shown(const char* argument);

/** A log file open for appending. */
using LogFile = std::intptr_t;

/** A LogFile that is not open. */
constexpr LogFile NO_LOG_FILE = -1;

/** log_file_open's and log_file_rotate's result when another Pellwick
    writes to the file. */
constexpr int LOG_FILE_IN_USE = -2;

/** log_file_open's result for a path that is neither a file of a file
    system nor a character device (a FIFO, a socket, a named pipe). */
constexpr int LOG_FILE_NOT_A_FILE = -3;

/** log_file_open's result for a symbolic link that another user owns. */
constexpr int LOG_FILE_FOREIGN_LINK = -4;

/** log_file_open's result when another program holds the file open without
    sharing it (Windows; a viewer, an editor). */
constexpr int LOG_FILE_HELD_BY_PROGRAM = -5;

/** What log_file_open found. */
struct LogFileFacts {
    unsigned long long size;  ///< bytes in the file already
    bool regular;             ///< a file of a file system: it can be locked and rotated
    bool ends_line;           ///< empty, or its last byte a line feed (or unknown: not a file, not readable)
};

/** @brief Open a log file for appending, creating it when it is missing,
    and claim it for this process, without waiting for anything.

    The claim: on Linux an exclusive flock on the file; on Windows the
    handle's own sharing (others may read the file, not write, rename or
    delete it) and a named mutex, "Global\Pellwick log PATH" (the full path
    in capitals, backslashes as '/'), which tells another Pellwick's claim
    from another program's. Like the claim on a board, it goes with the
    process however it ends. A character device (/dev/null, NUL) is opened
    and written without a claim. Anything else that is no file (a FIFO, a
    socket, a named pipe) is refused, at once: the open does not block.
    On Linux a symbolic link at @p path is followed only when the running
    user or root owns it (so root's log is not led elsewhere by a link that
    another user put in a folder they can write; /dev/stderr still works).

    @param path  An option's argument as getopt_long gave it: a pointer into
                 the vector given to command_line_keep (on Windows its wide
                 form is opened; a pointer outside the vector is taken as
                 text in the ANSI code page), or any path on Linux.
    @param file  Receives the open file, owned by the caller until
                 log_file_close; NO_LOG_FILE on failure.
    @param facts Receives its size and kind; untouched on failure.
    @returns 0 when it is open; LOG_FILE_IN_USE when another Pellwick holds
             the claim; LOG_FILE_HELD_BY_PROGRAM when another program holds
             the file; LOG_FILE_NOT_A_FILE or LOG_FILE_FOREIGN_LINK as they
             say; -1 on any other failure (file_last_error() tells why). */
int log_file_open(const char* path, LogFile* file, LogFileFacts* facts);

/** @brief Bytes that @p length bytes of text take in the file: each line
    feed becomes the platform's line end (CR LF on Windows). */
size_t log_file_bytes(const char* data, size_t length);

/** @brief Append @p length bytes to the file in one write, each line feed
    as the platform's line end (log_file_bytes of them in all).
    Async-signal-safe on Linux (write(2) only).
    @returns 0 when every byte was written; -1 otherwise (file_last_error()
             tells why). */
int log_file_write(LogFile file, const char* data, size_t length);

/** @brief Close a log file (on Windows the claim's mutex too). NO_LOG_FILE
    does nothing. */
void log_file_close(LogFile file);

/** @brief Make the open log at @p path FILE.1 (replacing such a file) and
    put a new, empty FILE in its place, claimed before the old one is let
    go, so that no other Pellwick can take the name in between.

    On Linux FILE.1 is made anew, claimed, and exchanged with FILE in one
    rename (RENAME_EXCHANGE); where the file system cannot exchange, FILE is
    renamed and a new one opened, and a Pellwick that claims it in that
    moment makes this one fail with LOG_FILE_IN_USE. On Windows FILE is
    renamed through its own open handle, the new FILE opened, then the old
    handle closed (a handle that a reader kept from DELETE access is closed
    first, then FILE renamed); the claim's mutex stays throughout.

    @param path  As given to log_file_open.
    @param file  The open log: on success closed and replaced by the new one;
                 on failure left as it was, open and claimed (on Windows, a
                 handle without DELETE access, closed for the rename, that
                 cannot be opened again leaves NO_LOG_FILE).
    @param facts Receives the new file's facts on success.
    @returns 0 on success; LOG_FILE_IN_USE as above; -1 on any other failure
             (file_last_error() tells why). */
int log_file_rotate(const char* path, LogFile* file, LogFileFacts* facts);

/** @brief Call @p on_stop when a stop that the program can see is about to
    end the process, then let it end as it would have: on Linux SIGTERM and
    SIGINT (the handler calls on_stop, then the signal's default action
    ends the process); on Windows the console's control events, Ctrl-C,
    Ctrl-Break, the window's closing, logoff and shutdown (the handler
    calls on_stop, then the event's default handling goes on).

    On Linux @p on_stop runs in a signal handler: it must be
    async-signal-safe. It never runs between stop_notices_hold and
    stop_notices_release (on Linux those signals are blocked; on Windows the
    handler's thread waits for the release).

    @param on_stop Takes the stop's name: "SIGTERM", "SIGINT", "Ctrl-C",
                   "Ctrl-Break", "console closed", "logoff" or "shutdown".
*/
void stop_notices_start(void (*on_stop)(const char* reason));

/** @brief Keep on_stop from running until stop_notices_release: around
    every change of what on_stop reads. Not nested. */
void stop_notices_hold();

/** @brief End a stop_notices_hold; a stop that came meanwhile runs now. */
void stop_notices_release();

/** @brief The platform's error code of the last failed file call (errno, or
    GetLastError on Windows). */
int file_last_error();

/** @brief A file error code in words, in Linux's words on every platform
    ("No such file or directory").
    @returns A static string, valid until the next call. */
const char* file_error_reason(int error);

/** Characters in a time stamp, "2026-12-26 00:47:12", without terminator. */
constexpr size_t TIME_STAMP_LENGTH = 19;

/** @brief The local time now, as the system's clock shows it, as
    "YYYY-MM-DD HH:MM:SS". On Linux it also keeps the zone's offset from
    UTC for local_time_stamp_in_handler.
    @param stamp Receives TIME_STAMP_LENGTH characters and a terminating
                 zero; owned by the caller. */
void local_time_stamp(char (&stamp)[TIME_STAMP_LENGTH + 1]);

/** @brief local_time_stamp for a signal handler: async-signal-safe on Linux,
    where it takes the zone's offset from UTC that local_time_stamp last
    found (a change of the offset since then is not seen).
    @param stamp As for local_time_stamp. */
void local_time_stamp_in_handler(char (&stamp)[TIME_STAMP_LENGTH + 1]);
