// The board's side of a Tarnel board in the test rig: runs on a USB gadget's
// /dev/hidgN, applies every output report the host writes the way the board
// does, and logs it.
//
//   board_firmware HIDG_DEVICE LOG_FILE CONTROL_FIFO
//
// Each output report arrives as the 8 bytes after report id 0: the state
// word and the mask word, little-endian. Every addressed output (mask bit
// set) takes its state bit, the others keep theirs. Per report one line is
// appended to LOG_FILE, written as it happens:
//
//   report 10 00 00 00 10 00 00 00 outputs 00001000000000000000000000000000
//
// with the outputs 1 to 32 from left to right (1 on, 0 off). A line "input"
// written to CONTROL_FIFO makes the board send one 28-byte input report:
// the output states as a little-endian word, then the bytes 0xA4 to 0xBB.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr size_t OUTPUT_BYTES = 8;
constexpr size_t INPUT_BYTES = 28;

uint32_t le32(const unsigned char* bytes) {
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

void append_line(int log_fd, const std::string& line) {
    const std::string text = line + "\n";
    (void)!write(log_fd, text.data(), text.size());
}

std::string report_line(const unsigned char* report, size_t length, uint32_t outputs) {
    std::string line = "report";
    char hex[4];
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(hex, sizeof hex, " %02x", report[i]);
        line += hex;
    }
    line += " outputs ";
    for (int i = 0; i < 32; ++i) {
        line += (outputs >> i & 1u) != 0 ? '1' : '0';
    }
    return line;
}

void send_input_report(int hidg_fd, int log_fd, uint32_t outputs) {
    unsigned char input[INPUT_BYTES];
    for (size_t i = 0; i < 4; ++i) {
        input[i] = static_cast<unsigned char>(outputs >> (8 * i));
    }
    for (size_t i = 4; i < INPUT_BYTES; ++i) {
        input[i] = static_cast<unsigned char>(0xA0 + i);
    }
    const ssize_t written = write(hidg_fd, input, sizeof input);
    append_line(log_fd, written == static_cast<ssize_t>(sizeof input) ? "input sent" : "input failed");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: board_firmware HIDG_DEVICE LOG_FILE CONTROL_FIFO\n");
        return 2;
    }
    const int hidg_fd = open(argv[1], O_RDWR);
    const int log_fd = open(argv[2], O_WRONLY | O_CREAT | O_APPEND, 0644);
    // O_RDWR keeps the FIFO open for reading when no writer is left.
    const int control_fd = open(argv[3], O_RDWR | O_NONBLOCK);
    if (hidg_fd < 0 || log_fd < 0 || control_fd < 0) {
        std::fprintf(stderr, "board_firmware: cannot open its files: %s\n", std::strerror(errno));
        return 1;
    }
    append_line(log_fd, "ready");

    uint32_t outputs = 0;
    std::string control;
    for (;;) {
        pollfd fds[2] = {{hidg_fd, POLLIN, 0}, {control_fd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return 1;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            unsigned char report[64];
            const ssize_t n = read(hidg_fd, report, sizeof report);
            if (n < 0) {
                append_line(log_fd, std::string("read failed: ") + std::strerror(errno));
                return 1;
            }
            if (static_cast<size_t>(n) == OUTPUT_BYTES) {
                const uint32_t state = le32(report);
                const uint32_t mask = le32(report + 4);
                outputs = (outputs & ~mask) | (state & mask);
            }
            append_line(log_fd, report_line(report, static_cast<size_t>(n), outputs));
        } else if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) {
            append_line(log_fd, "device gone");
            return 1;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            char chunk[64];
            const ssize_t n = read(control_fd, chunk, sizeof chunk);
            if (n > 0) {
                control.append(chunk, static_cast<size_t>(n));
            }
            for (size_t end; (end = control.find('\n')) != std::string::npos; control.erase(0, end + 1)) {
                if (control.compare(0, end, "input") == 0) {
                    send_input_report(hidg_fd, log_fd, outputs);
                }
            }
        }
    }
}
