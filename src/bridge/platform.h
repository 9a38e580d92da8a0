// The few platform services the bridge needs, on Linux: the socket layer's
// start and end, the console's start state, its "window" and the wait for a
// key on the way out. Everything platform-specific of the bridge is here.
#pragma once

/** Socket handle value before a socket was created (and after a failure). */
constexpr int INVALID_SOCKET_HANDLE = -1;

/** Console window commands, as the bridge uses them. */
constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_MINIMIZE = 6;

/** @brief Start the socket layer. POSIX sockets need no start.
    @returns 0 (always succeeds). */
int socket_layer_start();

/** @brief End the socket layer. POSIX sockets need no end: does nothing. */
void socket_layer_end();

/** @brief The error code of the last failed socket call: errno. */
int socket_last_error();

/** @brief Close a socket handle. INVALID_SOCKET_HANDLE is allowed; the error
    is ignored. */
void close_socket(int handle);

/** @brief Put the console into the program's start state.

    Standard output becomes fully buffered with room for any one message, so
    that the bridge's explicit flush after each message writes it in one
    piece, to a terminal and to a pipe alike. SIGPIPE is ignored: a console
    that went away (a closed pipe, a restarted journal) makes writes fail
    quietly instead of killing the process with the board's outputs on.
*/
void console_start();

/** @brief Apply a window command to the terminal standard output is on.

    SW_MINIMIZE and SW_HIDE iconify the terminal window, SW_SHOWNORMAL
    de-iconifies it (the xterm window operations CSI 2 t and CSI 1 t). When
    standard output is no terminal, nothing happens. The result is not
    reported: a terminal may ignore the request.
*/
void show_console(int command);

/** @brief Wait for one key before the program ends.

    When standard input is a terminal and the program is its foreground job:
    prints a short prompt, reads one key in raw mode and restores the
    terminal's mode. Otherwise returns at once, so a service, a background job
    or a test with standard input on /dev/null or a pipe never waits.
*/
void console_pause();
