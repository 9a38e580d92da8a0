// Soak test: a long run of the real binary against the preloaded hidapi
// stand-in, fed a mix of valid and hostile datagrams as fast as it keeps up.
//
//   soak BINARY STANDIN_LIBRARY COUNT
//
// Sends COUNT datagrams (valid pairs, full frames, text garbage, random
// bytes, zero bytes; none longer than the program takes), keeping at most a
// small window of them unanswered so the socket never overflows, then one
// datagram too long, which must end the run with the all-off report. Prints
// its figures and fails when any datagram goes unechoed, the board's outputs
// before the all-off report are not what the datagrams say, there are more
// reports than datagrams that write one (datagrams waiting together share
// one report), memory grows, or the run ends any other way.
// What this tier shows: tests/README.md, "Tier 3: the soak".
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "datagram.h"
#include "process.h"
#include "text.h"

namespace {

constexpr size_t WINDOW = 32;
constexpr long RSS_GROWTH_LIMIT_KB = 256;

std::string any_datagram(std::mt19937_64& random) {
    auto below = [&](uint64_t n) { return random() % n; };
    std::string text;
    switch (below(10)) {
    case 0: case 1: case 2: case 3:  // a pair, now and then with an output out of range
        return "[" + std::to_string(below(40)) + "," + std::to_string(below(3)) + "]";
    case 4: {  // a full frame, sometimes longer than 128 values
        const size_t count = below(4) == 0 ? 128 + below(100) : 128;
        text = "[";
        for (size_t i = 0; i < count; ++i) {
            text += (i == 0 ? "" : ",") + std::to_string(below(4) == 0 ? below(300) : 0);
        }
        return text + "]";
    }
    case 5: case 6: {  // text made of the grammar's own characters and others
        static const char alphabet[] = "[],,,0123456789 -+.abc\t";
        const size_t length = below(80);
        for (size_t i = 0; i < length; ++i) {
            text += alphabet[below(sizeof alphabet - 1)];
        }
        return text;
    }
    case 7: case 8: {  // random bytes
        const size_t length = below(RECV_LIMIT + 1);
        for (size_t i = 0; i < length; ++i) {
            text += static_cast<char>(below(256));
        }
        return text;
    }
    default: {  // zero bytes inside and around valid text
        text = "[" + std::to_string(1 + below(32)) + "," + std::to_string(below(2));
        text.insert(below(text.size() + 1), 1, '\0');
        if (below(2) == 0) {
            text += std::string(below(20), '\0') + ",7]";
        }
        return text;
    }
    }
}

// None longer than the program takes: the one too long ends the run.
std::string datagram_of_kind(std::mt19937_64& random) {
    std::string datagram = any_datagram(random);
    if (datagram.size() > RECV_LIMIT) {
        datagram.resize(RECV_LIMIT);
    }
    return datagram;
}

// Whether the program must write a report for this datagram.
bool writes_report(const std::string& datagram) {
    std::vector<char> text(datagram.begin(), datagram.end());
    text.push_back('\0');
    uint8_t values[MAX_VALUES];
    const int32_t count = parse_datagram(text.data(), static_cast<uint32_t>(datagram.size()), values, MAX_VALUES);
    return (count == 2 && values[0] != 0) || count == static_cast<int32_t>(MAX_VALUES);
}

// The outputs as the datagram leaves them: a pair switches one (none for a
// first value of 0 or above 32), 128 values set all 32.
uint32_t outputs_after(uint32_t outputs, const std::string& datagram) {
    std::vector<char> text(datagram.begin(), datagram.end());
    text.push_back('\0');
    uint8_t values[MAX_VALUES];
    const int32_t count = parse_datagram(text.data(), static_cast<uint32_t>(datagram.size()), values, MAX_VALUES);
    if (count == 2 && values[0] >= 1 && values[0] <= 32) {
        const uint32_t bit = uint32_t{1} << (values[0] - 1);
        return values[1] != 0 ? outputs | bit : outputs & ~bit;
    }
    if (count == static_cast<int32_t>(MAX_VALUES)) {
        outputs = 0;
        for (uint32_t i = 0; i < 32; ++i) {
            outputs |= values[i] != 0 ? uint32_t{1} << i : 0;
        }
    }
    return outputs;
}

// The outputs after a report in the stand-in's log ("write PATH 00 s s s s m m m m").
uint32_t outputs_after_report(uint32_t outputs, const std::string& line) {
    unsigned bytes[9] = {};
    if (line.size() < 26 || std::sscanf(line.c_str() + line.size() - 26, "%x %x %x %x %x %x %x %x %x", &bytes[0],
                                        &bytes[1], &bytes[2], &bytes[3], &bytes[4], &bytes[5], &bytes[6], &bytes[7],
                                        &bytes[8]) != 9) {
        return outputs;
    }
    const uint32_t state = bytes[1] | bytes[2] << 8 | bytes[3] << 16 | bytes[4] << 24;
    const uint32_t mask = bytes[5] | bytes[6] << 8 | bytes[7] << 16 | bytes[8] << 24;
    return (outputs & ~mask) | (state & mask);
}

long resident_kb(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

// Datagrams the kernel dropped at the program's socket.
long kernel_drops(int port) {
    char local[32];
    std::snprintf(local, sizeof local, ":%04X ", port);
    std::ifstream table("/proc/net/udp");
    for (std::string line; std::getline(table, line);) {
        if (line.find(local) != std::string::npos && line.find(local) < 30) {
            std::istringstream fields(line);
            std::string field, last;
            while (fields >> field) {
                last = field;
            }
            return std::atol(last.c_str());
        }
    }
    return -1;
}

// Reads what the program printed and counts the echo lines: an echo escapes
// every line feed of the datagram, so each echo is exactly one line.
size_t count_new_lines(Child& child, int timeout_ms) {
    pollfd fd{child.stdout_fd, POLLIN, 0};
    if (poll(&fd, 1, timeout_ms) <= 0) {
        return 0;
    }
    char chunk[65536];
    const ssize_t n = read(child.stdout_fd, chunk, sizeof chunk);
    size_t lines = 0;
    for (ssize_t i = 0; i < n; ++i) {
        lines += chunk[i] == '\n' ? 1 : 0;
    }
    if (n > 0) {
        // The last few hundred bytes, to show where a stalled run stopped.
        child.out.append(chunk + (n > 400 ? n - 400 : 0), chunk + n);
        if (child.out.size() > 400) {
            child.out.erase(0, child.out.size() - 400);
        }
    }
    return lines;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: soak BINARY STANDIN_LIBRARY COUNT\n");
        return 2;
    }
    const std::string binary = argv[1];
    const size_t total = std::strtoul(argv[3], nullptr, 10);
    char directory[] = "/tmp/pellwick-soak-XXXXXX";
    if (mkdtemp(directory) == nullptr) {
        return 2;
    }
    const std::string log = std::string(directory) + "/board.log";
    const int port = free_udp_port();

    Child child;
    ChildOptions options;
    options.args = {"-p", std::to_string(port)};
    options.env = {std::string("LD_PRELOAD=") + argv[2], "STANDIN_HID_DEVICES=SOAK|Karrow HID Port|/dev/hidraw0",
                   "STANDIN_HID_LOG=" + log};
    if (!start_child(child, binary, options) || !wait_for_stdout(child, "Waiting for LEDBlinky data...\n\n")) {
        std::printf("soak: the program did not get ready:\n%s\n", child.out.c_str());
        return 1;
    }
    child.out.clear();

    std::mt19937_64 random(20261221);
    size_t sent = 0, echoed = 0, expected_reports = 0;
    uint32_t implied = 0;
    long rss_start = 0;
    const auto started = std::chrono::steady_clock::now();
    bool stalled = false;
    while (echoed < total) {
        while (sent < total && sent - echoed < WINDOW) {
            const std::string datagram = datagram_of_kind(random);
            expected_reports += writes_report(datagram) ? 1 : 0;
            implied = outputs_after(implied, datagram);
            send_datagram(port, datagram);
            ++sent;
        }
        const size_t lines = count_new_lines(child, 5000);
        if (lines == 0) {
            stalled = true;
            break;
        }
        echoed += lines;
        if (rss_start == 0 && echoed >= 10000) {
            rss_start = resident_kb(child.pid);  // after start-up and the first allocations
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const long rss_end = resident_kb(child.pid);
    const long drops = kernel_drops(port);

    send_datagram(port, std::string(RECV_LIMIT + 1, '#'));
    const bool ended = wait_for_exit(child, 10000);

    size_t reports = 0;
    uint32_t board = 0, board_before_last = 0;
    std::string last_write, last_line;
    {
        std::ifstream file(log);
        for (std::string line; std::getline(file, line);) {
            if (line.rfind("write ", 0) == 0) {
                ++reports;
                last_write = line;
                board_before_last = board;
                board = outputs_after_report(board, line);
            }
            last_line = line;
        }
    }
    unlink(log.c_str());
    rmdir(directory);

    const bool all_off_last = last_write == "write /dev/hidraw0 00 00 00 00 00 ff ff ff ff" && last_line == "exit";
    std::printf("soak: datagrams sent %zu, echoed %zu, in %.1f s (%.0f a second)\n", sent, echoed, seconds,
                static_cast<double>(echoed) / seconds);
    std::printf("soak: reports written %zu, for %zu datagrams that write one, plus the all-off report\n",
                reports - (reports > 0 ? 1 : 0), expected_reports);
    std::printf("soak: the board's outputs before the all-off report %08x, the datagrams' %08x\n",
                static_cast<unsigned>(board_before_last), static_cast<unsigned>(implied));
    std::printf("soak: datagrams the kernel dropped at the socket: %ld\n", drops);
    std::printf("soak: resident memory %ld kB after 10,000 datagrams, %ld kB at the end\n", rss_start, rss_end);
    std::printf("soak: ended with %s, last report all-off: %s\n", describe_status(child.status).c_str(),
                all_off_last ? "yes" : "no");

    const bool ok = !stalled && echoed == sent && sent == total && drops == 0 && reports >= 1 &&
                    reports <= expected_reports + 1 && board_before_last == implied &&
                    rss_end - rss_start <= RSS_GROWTH_LIMIT_KB && ended && WIFEXITED(child.status) &&
                    WEXITSTATUS(child.status) == 1 && all_off_last;
    if (stalled) {
        std::printf("soak: no echo for 5 s after %zu of %zu datagrams; the program's last output:\n%s\n", echoed,
                    sent, child.out.c_str());
    }
    std::printf("soak: %s\n", ok ? "1 passed, 0 failed" : "0 passed, 1 failed");
    return ok ? 0 : 1;
}
