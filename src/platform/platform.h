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

/** socket_receive's result when no datagram is waiting. */
constexpr long SOCKET_RECEIVE_NOTHING = -2;

/** socket_receive's result for a datagram longer than its limit: a failed
    receive, whose sender is known all the same. */
constexpr long SOCKET_RECEIVE_TOO_LONG = -3;

/** @brief Take one datagram that is waiting on @p socket, and its sender's
    address, in one system call (recvfrom), without waiting: the receive
    loop waits in loop_wait.

    On Linux with MSG_DONTWAIT; on Windows the socket must have been given to
    loop_wait_start, whose WSAEventSelect makes it non-blocking.

    @param socket A bound socket.
    @param buffer Receives at most @p limit bytes; owned by the caller.
    @param limit  Longest datagram taken.
    @param sender Set to the datagram's source address whenever a datagram
                  was taken (a length or SOCKET_RECEIVE_TOO_LONG); untouched
                  otherwise. Owned by the caller.

    @returns The datagram's length, from 0 to @p limit;
             SOCKET_RECEIVE_TOO_LONG for a datagram longer than @p limit (it
             is not delivered, and socket_last_error() gives the platform's
             code for "message too long");
             SOCKET_RECEIVE_NOTHING when no datagram is waiting (EAGAIN or
             EWOULDBLOCK on Linux, WSAEWOULDBLOCK on Windows), which is no
             failure; -1 on any other failure (socket_last_error() tells
             why). */
long socket_receive(SocketHandle socket, char* buffer, size_t limit, Ipv4Address* sender);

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
    the kernel's is used when it can be made. A device's ids are read from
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

/** @brief Wait until the socket has a datagram, a notice comes, or
    @p timeout_ms milliseconds pass (-1: no limit), and take every notice
    that came meanwhile.

    Notices of other devices are taken and dropped; the wait may also end
    with nothing to report (a signal, such a notice), so the caller decides
    by its own clock what is due. Nothing is lost: a datagram stays on the
    socket until socket_receive takes it, and notices are read only here.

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

/** A log file open for appending. */
using LogFile = std::intptr_t;

/** A LogFile that is not open. */
constexpr LogFile NO_LOG_FILE = -1;

/** log_file_open's result when another process writes to the file. */
constexpr int LOG_FILE_IN_USE = -2;

/** What log_file_open found. */
struct LogFileFacts {
    unsigned long long size;  ///< bytes in the file already
    bool regular;             ///< a file of a file system: it can be locked and rotated
};

/** @brief Open a log file for appending, creating it when it is missing,
    and claim it for this process without waiting.

    The claim: on Linux an exclusive flock on the file, on Windows the
    handle's own sharing (others may read the file, not write, rename or
    delete it). Like the claim on a board, it goes with the process
    however it ends. Something that is no file of a file system (/dev/null,
    a pipe, a device) is opened and written without a claim.

    @param path  An option's argument as getopt_long gave it: a pointer into
                 the vector given to command_line_keep (on Windows its wide
                 form is opened; a pointer outside the vector is taken as
                 text in the ANSI code page), or any path on Linux.
    @param file  Receives the open file, owned by the caller until
                 log_file_close; NO_LOG_FILE on failure.
    @param facts Receives its size and kind; untouched on failure.
    @returns 0 when it is open; LOG_FILE_IN_USE when another process holds
             the claim; -1 on any other failure (file_last_error() tells
             why). */
int log_file_open(const char* path, LogFile* file, LogFileFacts* facts);

/** @brief Append @p length bytes to the file, all of them or none reported.
    Each line feed becomes the platform's line end (CR LF on Windows).
    @returns 0 when every byte was written; -1 otherwise (file_last_error()
             tells why). */
int log_file_write(LogFile file, const char* data, size_t length);

/** @brief Close a log file. NO_LOG_FILE does nothing. */
void log_file_close(LogFile file);

/** @brief Rename the file at @p path (as log_file_open takes it) to the same
    path with ".1" added, replacing such a file. The file should be closed
    first (Windows renames an open file only when every handle allows it).
    @returns 0 on success; -1 on failure (file_last_error() tells why). */
int log_file_rename_to_old(const char* path);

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
    "YYYY-MM-DD HH:MM:SS".
    @param stamp Receives TIME_STAMP_LENGTH characters and a terminating
                 zero; owned by the caller. */
void local_time_stamp(char (&stamp)[TIME_STAMP_LENGTH + 1]);
