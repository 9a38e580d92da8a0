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
// with the outputs 1 to 32 from left to right (1 on, 0 off); LOG_FILE.times
// gets the monotonic clock in microseconds at each report read and at the
// start ("US report", "US ready"), for rows that time the host's writes. A
// line "input" written to CONTROL_FIFO makes the board send one 28-byte
// input report: the output states as a little-endian word, then the bytes
// 0xA4 to 0xBB. "stream N" makes it send such reports unasked, N a second
// (as boards do that report their inputs all the time), "stream 0" stops
// that and logs "streamed SENT inputs, SKIPPED skipped" (a report is
// skipped when the host has not taken the one before it yet). "pace MS"
// makes it a board that takes at most one output report every MS
// milliseconds, as a full-speed board's interrupt endpoint at bInterval MS
// does: its reads fall in slots MS apart from the line's arrival, one read
// a slot, and a read that comes late in its slot does not move the slots
// after it. f_hid arms an OUT request again only when the firmware has read
// it, so once its four requests are full the host's writes are taken at
// that rate. It logs "pace MS ms"; "pace 0" takes reports as they come.
// With a pace, each report's line in LOG_FILE.times is followed by the
// start of the slot it was read in ("US slot"): where the board took it,
// whatever the machine's scheduling made the read itself wait in the slot.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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

long long monotonic_us() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

void append_time(int times_fd, const char* what) {
    append_line(times_fd, std::to_string(monotonic_us()) + " " + what);
}

// Writes one input report; returns whether it went out whole.
bool write_input_report(int hidg_fd, uint32_t outputs) {
    unsigned char input[INPUT_BYTES];
    for (size_t i = 0; i < 4; ++i) {
        input[i] = static_cast<unsigned char>(outputs >> (8 * i));
    }
    for (size_t i = 4; i < INPUT_BYTES; ++i) {
        input[i] = static_cast<unsigned char>(0xA0 + i);
    }
    return write(hidg_fd, input, sizeof input) == static_cast<ssize_t>(sizeof input);
}

void send_input_report(int hidg_fd, int log_fd, uint32_t outputs) {
    append_line(log_fd, write_input_report(hidg_fd, outputs) ? "input sent" : "input failed");
}

// Unasked input reports: one every period_us, on a descriptor that does
// not wait, so that a host that does not take them never holds up the
// output reports.
struct Stream {
    int fd = -1;
    long long period_us = 0;
    long long next_us = 0;
    long sent = 0;
    long skipped = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: board_firmware HIDG_DEVICE LOG_FILE CONTROL_FIFO\n");
        return 2;
    }
    const int hidg_fd = open(argv[1], O_RDWR);
    const int log_fd = open(argv[2], O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int times_fd = open((std::string(argv[2]) + ".times").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // O_RDWR keeps the FIFO open for reading when no writer is left.
    const int control_fd = open(argv[3], O_RDWR | O_NONBLOCK);
    if (hidg_fd < 0 || log_fd < 0 || times_fd < 0 || control_fd < 0) {
        std::fprintf(stderr, "board_firmware: cannot open its files: %s\n", std::strerror(errno));
        return 1;
    }
    append_time(times_fd, "ready");
    append_line(log_fd, "ready");

    uint32_t outputs = 0;
    std::string control;
    Stream stream;
    long long pace_us = 0;
    long long slots_from_us = 0;  // with a pace: the first slot's start
    long long next_read_us = 0;   // with a pace: the earliest moment of the next read
    for (;;) {
        // While the pace holds the next read back, the board's descriptor is
        // polled only for its going away (POLLERR and POLLHUP come unasked).
        const long long now_us = monotonic_us();
        const bool held = pace_us > 0 && now_us < next_read_us;
        pollfd fds[2] = {{hidg_fd, static_cast<short>(held ? 0 : POLLIN), 0}, {control_fd, POLLIN, 0}};
        long long wait_us = -1;
        if (stream.period_us > 0) {
            wait_us = std::max(stream.next_us - now_us, 0LL);
        }
        if (held) {
            wait_us = wait_us < 0 ? next_read_us - now_us : std::min(wait_us, next_read_us - now_us);
        }
        const timespec timeout{static_cast<time_t>(wait_us / 1000000), static_cast<long>(wait_us % 1000000) * 1000};
        if (ppoll(fds, 2, wait_us < 0 ? nullptr : &timeout, nullptr) < 0) {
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
            const long long read_us = monotonic_us();
            append_line(times_fd, std::to_string(read_us) + " report");
            if (pace_us > 0) {
                const long long slot_us = slots_from_us + (read_us - slots_from_us) / pace_us * pace_us;
                append_line(times_fd, std::to_string(slot_us) + " slot");
                next_read_us = slot_us + pace_us;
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
                } else if (control.compare(0, 5, "pace ") == 0) {
                    const long pace_ms = std::atol(control.c_str() + 5);
                    pace_us = pace_ms > 0 ? pace_ms * 1000LL : 0;
                    slots_from_us = monotonic_us();
                    next_read_us = slots_from_us;
                    append_line(log_fd, "pace " + std::to_string(pace_us / 1000) + " ms");
                } else if (control.compare(0, 7, "stream ") == 0) {
                    const long rate = std::atol(control.c_str() + 7);
                    if (rate > 0 && stream.fd < 0) {
                        stream.fd = open(argv[1], O_WRONLY | O_NONBLOCK);
                        stream.period_us = 1000000 / rate;
                        stream.next_us = monotonic_us();
                    } else if (rate == 0 && stream.fd >= 0) {
                        close(stream.fd);
                        append_line(log_fd, "streamed " + std::to_string(stream.sent) + " inputs, " +
                                                std::to_string(stream.skipped) + " skipped");
                        stream = Stream{};
                    }
                }
            }
        }
        if (stream.fd >= 0 && monotonic_us() >= stream.next_us) {
            ++(write_input_report(stream.fd, outputs) ? stream.sent : stream.skipped);
            // Behind (an emulated CPU is slow at times): no catching up.
            stream.next_us = std::max(stream.next_us + stream.period_us, monotonic_us());
        }
    }
}
