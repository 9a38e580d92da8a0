#include "platform.h"

#include <cerrno>
#include <csignal>
#include <cstdio>

#include <termios.h>
#include <unistd.h>

namespace {

// Larger than the longest message (the echo of a fully escaped datagram).
char stdout_buffer[8192];

}  // namespace

int socket_layer_start() { return 0; }

void socket_layer_end() {}

int socket_last_error() { return errno; }

void close_socket(int handle) {
    if (handle != INVALID_SOCKET_HANDLE) {
        close(handle);
    }
}

void console_start() {
    std::setvbuf(stdout, stdout_buffer, _IOFBF, sizeof stdout_buffer);
    std::signal(SIGPIPE, SIG_IGN);
}

void show_console(int command) {
    if (isatty(STDOUT_FILENO) == 0) {
        return;
    }
    std::fputs(command == SW_SHOWNORMAL ? "\x1b[1t" : "\x1b[2t", stdout);
    std::fflush(stdout);
}

void console_pause() {
    // Only the terminal's foreground job can take a key: a job started in
    // the background would be stopped (SIGTTOU, SIGTTIN) and wait forever.
    termios saved{};
    if (isatty(STDIN_FILENO) == 0 || tcgetpgrp(STDIN_FILENO) != getpgrp() || tcgetattr(STDIN_FILENO, &saved) != 0) {
        return;
    }
    std::fputs("Press any key to exit . . . ", stdout);
    std::fflush(stdout);

    termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) {
        char key = 0;
        (void)!read(STDIN_FILENO, &key, 1);
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    }
    std::fputs("\n", stdout);
    std::fflush(stdout);
}
