// The platform services on Linux: POSIX sockets, a terminal for the console.
#include "platform.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "text.h"

namespace {

// Larger than the longest message (the echo of a fully escaped datagram).
char stdout_buffer[8192];

int as_fd(SocketHandle socket) { return static_cast<int>(socket); }

}  // namespace

int socket_layer_start() { return 0; }

void socket_layer_end() {}

int socket_last_error() { return errno; }

bool socket_error_is_address_not_available(int error) { return error == EADDRNOTAVAIL; }

SocketHandle socket_open_udp() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    return fd < 0 ? INVALID_SOCKET_HANDLE : fd;
}

int socket_bind_ipv4(SocketHandle socket, Ipv4Address address, uint16_t port) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    std::memcpy(&local.sin_addr, address.bytes, sizeof address.bytes);
    local.sin_port = htons(port);
    return bind(as_fd(socket), reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 ? 0 : -1;
}

long socket_receive(SocketHandle socket, char* buffer, size_t limit) {
    sockaddr_in sender{};
    socklen_t sender_length = sizeof sender;
    // MSG_TRUNC makes recvfrom report the datagram's real length, so a
    // datagram cut to limit bytes is seen as too long.
    const ssize_t received =
        recvfrom(as_fd(socket), buffer, limit, MSG_TRUNC, reinterpret_cast<sockaddr*>(&sender), &sender_length);
    if (received > static_cast<ssize_t>(limit)) {
        errno = EMSGSIZE;
        return -1;
    }
    return received;
}

void close_socket(SocketHandle socket) {
    if (socket != INVALID_SOCKET_HANDLE) {
        close(as_fd(socket));
    }
}

bool parse_ipv4_address(const char* text, Ipv4Address* address) {
    in_addr parsed{};
    if (inet_pton(AF_INET, text, &parsed) != 1) {
        return false;
    }
    std::memcpy(address->bytes, &parsed, sizeof address->bytes);
    return true;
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

void console_print_wide(const wchar_t* text) {
    const std::string utf8 = utf8_from_wide(text);
    std::fwrite(utf8.data(), 1, utf8.size(), stdout);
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

const char* board_access_advice() {
    // The rule gives the node to plugdev when the board appears; a new group
    // membership counts from the next login.
    return "To let this user open a board: install the udev rule 70-pellwick.rules (the package does), "
           "add the user to the group plugdev (sudo usermod -aG plugdev USER), log in again, "
           "and plug the board in again.";
}
