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

#include "utf8.h"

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

namespace {

// socket_receive_batch's message headers. Their pointers stay as they are
// set while the caller's buffers and limit stay the same; the fields that a
// receive changes are set again for the entries the last batch used.
struct BatchHeaders {
    mmsghdr messages[SOCKET_RECEIVE_BATCH_MAX];
    iovec bytes[SOCKET_RECEIVE_BATCH_MAX];
    sockaddr_in sources[SOCKET_RECEIVE_BATCH_MAX];
    alignas(cmsghdr) char controls[SOCKET_RECEIVE_BATCH_MAX][CMSG_SPACE(sizeof(uint32_t))];
    char* buffers = nullptr;
    size_t limit = 0;
    int prepared = 0;  // entries whose pointers are set
    int used = 0;      // entries the last batch changed
};

BatchHeaders batch_headers;

void set_free(BatchHeaders& headers, int i) {
    msghdr& message = headers.messages[i].msg_hdr;
    message.msg_namelen = sizeof headers.sources[i];
    message.msg_controllen = sizeof headers.controls[i];
    message.msg_flags = 0;
}

void prepare_batch(BatchHeaders& headers, char* buffers, size_t limit, int count) {
    if (headers.buffers != buffers || headers.limit != limit) {
        headers.buffers = buffers;
        headers.limit = limit;
        headers.prepared = 0;
        headers.used = 0;
    }
    for (int i = 0; i < headers.used; ++i) {
        set_free(headers, i);
    }
    for (int i = headers.prepared; i < count; ++i) {
        headers.bytes[i] = {buffers + static_cast<size_t>(i) * (limit + 1), limit};
        msghdr& message = headers.messages[i].msg_hdr;
        message = {};
        message.msg_name = &headers.sources[i];
        message.msg_iov = &headers.bytes[i];
        message.msg_iovlen = 1;
        message.msg_control = headers.controls[i];
        set_free(headers, i);
    }
    headers.prepared = headers.prepared > count ? headers.prepared : count;
}

// The drop count that a received message carries (SO_RXQ_OVFL), if any.
void read_drop_count(msghdr& message, uint32_t* dropped) {
    for (cmsghdr* item = CMSG_FIRSTHDR(&message); item != nullptr; item = CMSG_NXTHDR(&message, item)) {
        if (item->cmsg_level == SOL_SOCKET && item->cmsg_type == SO_RXQ_OVFL) {
            std::memcpy(dropped, CMSG_DATA(item), sizeof *dropped);
        }
    }
}

}  // namespace

int socket_receive_batch(SocketHandle socket, char* buffers, size_t limit, ReceivedDatagram* datagrams, int count,
                         uint32_t* dropped) {
    BatchHeaders& headers = batch_headers;
    prepare_batch(headers, buffers, limit, count);
    const int taken = recvmmsg(as_fd(socket), headers.messages, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
    if (taken < 0) {
        headers.used = 1;  // what the kernel may have changed before it failed
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return 0;
        }
        datagrams[0].length = -1;
        datagrams[0].error = errno;
        return 1;
    }
    headers.used = taken;
    for (int i = 0; i < taken; ++i) {
        msghdr& message = headers.messages[i].msg_hdr;
        ReceivedDatagram& datagram = datagrams[i];
        std::memcpy(datagram.sender.bytes, &headers.sources[i].sin_addr, sizeof datagram.sender.bytes);
        if ((message.msg_flags & MSG_TRUNC) != 0) {
            datagram.length = SOCKET_RECEIVE_TOO_LONG;
            datagram.error = EMSGSIZE;
        } else {
            datagram.length = static_cast<long>(headers.messages[i].msg_len);
            datagram.error = 0;
        }
        read_drop_count(message, dropped);
    }
    return taken;
}

bool socket_count_drops(SocketHandle socket) {
    const int on = 1;
    return setsockopt(as_fd(socket), SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) == 0;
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

std::wstring argument_shown(const char* argument) { return printable_utf8(argument); }

namespace {

// Closes fd and gives result, errno kept.
int close_keeping_errno(int fd, int result) {
    const int error = errno;
    close(fd);
    errno = error;
    return result;
}

// Whether the last byte of the open file is a line feed (or it is empty);
// a file that cannot be read counts as ending one.
bool ends_in_line_feed(int fd, off_t size) {
    char last = '\n';
    return size == 0 || pread(fd, &last, 1, size - 1) != 1 || last == '\n';
}

// The claim on a file just opened; LOG_FILE_IN_USE when another holds it.
int claim(int fd) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        return 0;
    }
    return errno == EWOULDBLOCK ? LOG_FILE_IN_USE : -1;
}

}  // namespace

int log_file_open(const char* path, LogFile* file, LogFileFacts* facts) {
    *file = NO_LOG_FILE;
    // A link is followed only when this user or root owns it (root's own,
    // such as /dev/stderr, lead nowhere another user chose); the link found
    // before the open must still be there after it (the same link, not one
    // put in its place meanwhile).
    struct stat link_status {};
    const bool is_link = lstat(path, &link_status) == 0 && S_ISLNK(link_status.st_mode);
    if (is_link && link_status.st_uid != geteuid() && link_status.st_uid != 0) {
        return LOG_FILE_FOREIGN_LINK;
    }
    // O_NONBLOCK: a FIFO without a reader would block the open for ever.
    const int flags = O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (is_link ? 0 : O_NOFOLLOW);
    int fd = open(path, O_RDWR | flags, 0644);
    if (fd < 0 && errno == EACCES) {
        fd = open(path, O_WRONLY | flags, 0644);  // one this user may write but not read
    }
    if (fd < 0) {
        struct stat status {};
        if (errno == ELOOP && !is_link) {
            return LOG_FILE_FOREIGN_LINK;  // a link put there since the lstat
        }
        if ((errno == ENXIO || errno == EOPNOTSUPP) && stat(path, &status) == 0 && !S_ISREG(status.st_mode) &&
            !S_ISCHR(status.st_mode)) {
            return LOG_FILE_NOT_A_FILE;  // a FIFO without a reader, a socket
        }
        return -1;
    }
    struct stat again {};
    if (is_link && (lstat(path, &again) != 0 || again.st_dev != link_status.st_dev ||
                    again.st_ino != link_status.st_ino || again.st_uid != link_status.st_uid)) {
        return close_keeping_errno(fd, LOG_FILE_FOREIGN_LINK);
    }
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        return close_keeping_errno(fd, -1);
    }
    if (!S_ISREG(status.st_mode) && !S_ISCHR(status.st_mode)) {
        return close_keeping_errno(fd, LOG_FILE_NOT_A_FILE);
    }
    // Writes wait as usual (a terminal's flow control, say).
    fcntl(fd, F_SETFL, O_APPEND);
    const bool regular = S_ISREG(status.st_mode);
    // The lock is on the open file, so a file renamed away keeps it, and
    // the kernel drops it when the process ends, a kill -9 included.
    if (regular) {
        const int claimed = claim(fd);
        if (claimed != 0) {
            return close_keeping_errno(fd, claimed);
        }
    }
    *file = fd;
    *facts = {static_cast<unsigned long long>(status.st_size), regular,
              !regular || ends_in_line_feed(fd, status.st_size)};
    return 0;
}

size_t log_file_bytes(const char*, size_t length) { return length; }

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

// The new file is made at FILE.1 (what was there goes: it is the file this
// rotation drops), claimed, then exchanged with FILE: at every moment FILE
// is a claimed file, the old one or the new one.
int log_file_rotate(const char* path, LogFile* file, LogFileFacts* facts) {
    const std::string old_path = std::string(path) + ".1";
    if (unlink(old_path.c_str()) != 0 && errno != ENOENT) {
        return -1;  // a folder, say
    }
    const int fd = open(old_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0644);
    if (fd < 0) {
        return -1;
    }
    const int claimed = claim(fd);
    if (claimed != 0) {
        return close_keeping_errno(fd, claimed);
    }
    if (renameat2(AT_FDCWD, old_path.c_str(), AT_FDCWD, path, RENAME_EXCHANGE) != 0) {
        if (errno == ENOENT) {
            // FILE was deleted meanwhile: the new file simply takes its name.
            if (renameat2(AT_FDCWD, old_path.c_str(), AT_FDCWD, path, RENAME_NOREPLACE) != 0) {
                return close_keeping_errno(fd, -1);
            }
        } else if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
            // A file system that cannot exchange (FAT, some network ones):
            // rename, then open and claim the new FILE.
            close(fd);
            if (std::rename(path, old_path.c_str()) != 0) {
                return -1;
            }
            LogFile opened = NO_LOG_FILE;
            const int result = log_file_open(path, &opened, facts);
            if (result != 0) {
                return result;
            }
            close(static_cast<int>(*file));
            *file = opened;
            return 0;
        } else {
            return close_keeping_errno(fd, -1);
        }
    }
    close(static_cast<int>(*file));
    *file = fd;
    *facts = {0, true, true};
    return 0;
}

namespace {

void (*stop_callback)(const char*) = nullptr;
constexpr int STOP_SIGNALS[] = {SIGTERM, SIGINT};

// Says the stop, then lets the signal end the process as its default
// action does: the exit status and everything else stay as without this.
void on_stop_signal(int signal_number) {
    const int error = errno;
    if (stop_callback != nullptr) {
        stop_callback(signal_number == SIGTERM ? "SIGTERM" : "SIGINT");
    }
    signal(signal_number, SIG_DFL);
    raise(signal_number);  // delivered once this handler returns
    errno = error;
}

sigset_t stop_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal_number : STOP_SIGNALS) {
        sigaddset(&set, signal_number);
    }
    return set;
}

// The zone's offset from UTC that local_time_stamp found last.
volatile long utc_offset_seconds = 0;

}  // namespace

void stop_notices_start(void (*on_stop)(const char* reason)) {
    stop_callback = on_stop;
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    action.sa_mask = stop_signal_set();  // one stop at a time
    action.sa_flags = SA_RESTART;
    for (const int signal_number : STOP_SIGNALS) {
        sigaction(signal_number, &action, nullptr);
    }
}

void stop_notices_hold() {
    const sigset_t set = stop_signal_set();
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

void stop_notices_release() {
    const sigset_t set = stop_signal_set();
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

int file_last_error() { return errno; }

const char* file_error_reason(int error) { return std::strerror(error); }

void local_time_stamp(char (&stamp)[TIME_STAMP_LENGTH + 1]) {
    const time_t now = time(nullptr);
    tm local{};
    if (localtime_r(&now, &local) == nullptr || std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local) == 0) {
        std::memcpy(stamp, "0000-00-00 00:00:00", sizeof stamp);
        return;
    }
    utc_offset_seconds = local.tm_gmtoff;
}

// The calendar from the day count by arithmetic alone (localtime_r takes
// locks and reads files): days since 1970-01-01 to year, month and day in
// the proleptic Gregorian calendar, in eras of 400 years.
void local_time_stamp_in_handler(char (&stamp)[TIME_STAMP_LENGTH + 1]) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const long long local = static_cast<long long>(now.tv_sec) + utc_offset_seconds;
    const long long days = (local >= 0 ? local : local - 86399) / 86400;
    const long long seconds = local - days * 86400;
    const long long shifted = days + 719468;
    const long long era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
    const long long day_of_era = shifted - era * 146097;
    const long long year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const long long day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const long long month_index = (5 * day_of_year + 2) / 153;
    const long long day = day_of_year - (153 * month_index + 2) / 5 + 1;
    const long long month = month_index < 10 ? month_index + 3 : month_index - 9;
    const long long year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
    const long long fields[] = {year % 10000, month, day, seconds / 3600, seconds / 60 % 60, seconds % 60};
    const int widths[] = {4, 2, 2, 2, 2, 2};
    const char separators[] = " -- ::";
    size_t at = 0;
    for (size_t field = 0; field < 6; ++field) {
        if (field > 0) {
            stamp[at++] = separators[field];
        }
        for (int digit = widths[field] - 1; digit >= 0; --digit) {
            long long value = fields[field];
            for (int i = 0; i < digit; ++i) {
                value /= 10;
            }
            stamp[at++] = static_cast<char>('0' + value % 10);
        }
    }
    stamp[at] = '\0';
}
