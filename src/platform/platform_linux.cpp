// The platform services on Linux: POSIX sockets, a terminal for the console.
#include "platform.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "text.h"

namespace {

// Larger than the longest message (the echo of a fully escaped datagram).
char stdout_buffer[8192];

int as_fd(SocketHandle socket) { return static_cast<int>(socket); }

// The terminal's mode from before the wait for a key, for the signals that
// end the program during it.
termios mode_before_the_wait{};
constexpr int SIGNALS_THAT_END_THE_WAIT[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Puts the terminal back as it was found, then lets the signal end the
// program as it would have without this handler.
void restore_mode_and_end(int signal_number) {
    tcsetattr(STDIN_FILENO, TCSANOW, &mode_before_the_wait);
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

// A key may send several bytes (an arrow key: ESC [ A), which a terminal
// writes in one go: take what arrives within a moment of the first.
void read_whole_key() {
    char bytes[64];
    if (read(STDIN_FILENO, bytes, sizeof bytes) <= 0) {
        return;
    }
    pollfd more = {STDIN_FILENO, POLLIN, 0};
    while (poll(&more, 1, 50) == 1 && (more.revents & POLLIN) != 0 && read(STDIN_FILENO, bytes, sizeof bytes) > 0) {
    }
}

sockaddr_in socket_address(Ipv4Address address, uint16_t port) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    std::memcpy(&result.sin_addr, address.bytes, sizeof address.bytes);
    result.sin_port = htons(port);
    return result;
}

}  // namespace

int socket_layer_start() { return 0; }

void socket_layer_end() {}

int socket_last_error() { return errno; }

bool socket_error_is_address_not_available(int error) { return error == EADDRNOTAVAIL; }

bool socket_error_is_send_refusal(int error) { return error == ECONNREFUSED; }

bool socket_error_is_permission_denied(int error) { return error == EACCES; }

const char* bind_permission_advice() {
    // The threshold is the kernel's setting (1024 unless changed). Read with
    // from_chars, not the scanf family: glibc 2.38's headers redirect those
    // to new symbols, and a package built on Debian 13 would then need a
    // libc6 that Debian 12 does not have.
    static char advice[64];
    int first_unprivileged = 1024;
    if (FILE* setting = std::fopen("/proc/sys/net/ipv4/ip_unprivileged_port_start", "r")) {
        char text[16] = {};
        if (std::fgets(text, sizeof text, setting) == nullptr ||
            std::from_chars(text, text + std::strlen(text), first_unprivileged).ec != std::errc()) {
            first_unprivileged = 1024;
        }
        std::fclose(setting);
    }
    std::snprintf(advice, sizeof advice, "ports below %d need privileges", first_unprivileged);
    return advice;
}

const char* socket_error_reason(int error) { return std::strerror(error); }

SocketHandle socket_open_udp() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    return fd < 0 ? INVALID_SOCKET_HANDLE : fd;
}

int socket_bind_ipv4(SocketHandle socket, Ipv4Address address, uint16_t port) {
    const sockaddr_in local = socket_address(address, port);
    return bind(as_fd(socket), reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 ? 0 : -1;
}

long socket_receive(SocketHandle socket, char* buffer, size_t limit, Ipv4Address* sender) {
    sockaddr_in source{};
    socklen_t source_length = sizeof source;
    // MSG_TRUNC makes recvfrom report the datagram's real length, so a
    // datagram cut to limit bytes is seen as too long.
    const ssize_t received = recvfrom(as_fd(socket), buffer, limit, MSG_TRUNC | MSG_DONTWAIT,
                                      reinterpret_cast<sockaddr*>(&source), &source_length);
    if (received < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK ? SOCKET_RECEIVE_NOTHING : -1;
    }
    std::memcpy(sender->bytes, &source.sin_addr, sizeof sender->bytes);
    if (received > static_cast<ssize_t>(limit)) {
        errno = EMSGSIZE;
        return SOCKET_RECEIVE_TOO_LONG;
    }
    return received;
}

int socket_send_ipv4(SocketHandle socket, Ipv4Address address, uint16_t port, const char* data, size_t length,
                     int refusal_wait_ms) {
    const sockaddr_in to = socket_address(address, port);
    const int fd = as_fd(socket);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        return -1;
    }
    const ssize_t sent = send(fd, data, length, 0);
    if (sent != static_cast<ssize_t>(length)) {
        return sent < 0 && socket_error_is_send_refusal(errno) ? SOCKET_SEND_REFUSED : -1;
    }
    // A refusal makes the socket readable, with the error pending.
    pollfd refusal = {fd, POLLIN, 0};
    char byte = 0;
    if (poll(&refusal, 1, refusal_wait_ms) == 1 && recv(fd, &byte, 1, MSG_DONTWAIT) < 0 &&
        socket_error_is_send_refusal(errno)) {
        return SOCKET_SEND_REFUSED;
    }
    return 0;
}

void sleep_ms(int milliseconds) {
    timespec left = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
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

// A terminal's selection never holds up a write.
void console_quick_edit_off() {}

void console_quick_edit_restore() {}

const char* command_name() { return "pellwick"; }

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

void console_pause(bool line_open) {
    // The last line is ended also where no prompt follows (a pipe, the
    // journal).
    if (line_open) {
        std::fputs("\n", stdout);
        std::fflush(stdout);
    }
    // Only the terminal's foreground job can take a key: a job started in
    // the background would be stopped (SIGTTOU, SIGTTIN) and wait forever.
    if (isatty(STDIN_FILENO) == 0 || tcgetpgrp(STDIN_FILENO) != getpgrp() ||
        tcgetattr(STDIN_FILENO, &mode_before_the_wait) != 0) {
        return;
    }
    for (const int signal_number : SIGNALS_THAT_END_THE_WAIT) {
        std::signal(signal_number, restore_mode_and_end);
    }
    termios raw = mode_before_the_wait;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // TCSAFLUSH drops what was typed while the bridge ran (an Enter pressed
    // an hour ago would answer the wait at once and take the failure message
    // away with the window); only a key pressed after the prompt counts. The
    // prompt comes after the flush, so that no key answering it is dropped.
    const bool raw_mode = tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) == 0;
    std::fputs("Press any key to exit . . . ", stdout);
    std::fflush(stdout);
    if (raw_mode) {
        read_whole_key();
        tcsetattr(STDIN_FILENO, TCSANOW, &mode_before_the_wait);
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

unsigned long device_option_widest_character() { return 0x7F; }

namespace {

// The whole node, for the claim and for the ask.
struct flock whole_node(short type) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 0;
    return range;
}

}  // namespace

// An open file description's lock: it belongs to that one open of the node,
// not to the process, so hidapi's own descriptor of the node, closed at a
// loss, leaves it alone (a process's fcntl lock would go with any of its
// descriptors of the node); it goes when its descriptor is closed or the
// process ends; and F_OFD_GETLK asks for it without taking anything (a
// shared flock, for the ask, would make a starting Pellwick's exclusive one
// fail). A write lock needs a descriptor open for writing, as hidapi's own
// open is (O_RDWR). A node this user may read but not write cannot be
// claimed and its board's open fails; another Pellwick's claim on it is
// still seen, so that such a user hears "in use", as the listing tells it.
bool board_lock_take(const char* path, BoardLock* lock) {
    *lock = NO_BOARD_LOCK;
    const int fd = open(path, O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return !board_lock_held_elsewhere(path);
    }
    struct flock claim = whole_node(F_WRLCK);
    if (fcntl(fd, F_OFD_SETLK, &claim) != 0) {
        const bool held = errno == EAGAIN || errno == EACCES;
        close(fd);
        return !held;
    }
    *lock = fd;
    return true;
}

void board_lock_release(BoardLock lock) {
    if (lock != NO_BOARD_LOCK) {
        close(static_cast<int>(lock));
    }
}

// Read access is enough for the ask.
bool board_lock_held_elsewhere(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    struct flock ask = whole_node(F_WRLCK);
    const bool held = fcntl(fd, F_OFD_GETLK, &ask) == 0 && ask.l_type != F_UNLCK;
    close(fd);
    return held;
}

void command_line_keep(int, char**) {}

int log_file_open(const char* path, LogFile* file, LogFileFacts* facts) {
    *file = NO_LOG_FILE;
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0) {
        return -1;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    const bool regular = S_ISREG(status.st_mode);
    // The lock is on the open file, so a file renamed away keeps it, and
    // the kernel drops it when the process ends, a kill -9 included.
    if (regular && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return error == EWOULDBLOCK ? LOG_FILE_IN_USE : -1;
    }
    *file = fd;
    *facts = {static_cast<unsigned long long>(status.st_size), regular};
    return 0;
}

int log_file_write(LogFile file, const char* data, size_t length) {
    const int fd = static_cast<int>(file);
    while (length > 0) {
        const ssize_t written = write(fd, data, length);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return -1;
        }
        data += written;
        length -= static_cast<size_t>(written);
    }
    return 0;
}

void log_file_close(LogFile file) {
    if (file != NO_LOG_FILE) {
        close(static_cast<int>(file));
    }
}

int log_file_rename_to_old(const char* path) {
    return std::rename(path, (std::string(path) + ".1").c_str()) == 0 ? 0 : -1;
}

int file_last_error() { return errno; }

const char* file_error_reason(int error) { return std::strerror(error); }

void local_time_stamp(char (&stamp)[TIME_STAMP_LENGTH + 1]) {
    const time_t now = time(nullptr);
    tm local{};
    if (localtime_r(&now, &local) == nullptr || std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local) == 0) {
        std::memcpy(stamp, "0000-00-00 00:00:00", sizeof stamp);
    }
}
