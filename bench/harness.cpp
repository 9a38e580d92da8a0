// Measures pellwick (as it runs by default, with --reconnect, with --from
// and with --log), the floor and a Python bridge side by side, in one run, against
// the same preloaded stand-in board, which hands every report to the harness
// through a pipe the moment the bridge writes it.
//
//   harness OUT_DIR STANDIN_LIB MALLOC_COUNT_LIB PELLWICK FLOOR PYTHON_BRIDGE
//
// Prints one table and writes OUT_DIR/latency-*.csv (closed-loop latencies in
// microseconds, for the plot) and OUT_DIR/table.txt.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "process.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t REPORT_SIZE = 9;

std::string out_dir, standin, malloc_counter;

// Harness and bridge each on a core of its own, the same two for every
// bridge, so that neither competes with the other and runs compare.
constexpr int HARNESS_CPU = 0;
constexpr int BRIDGE_CPU = 1;

void pin_to(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

struct Bridge {
    std::string name;
    std::vector<std::string> command;  // the port follows as the last argument, or "-p PORT"
    bool dash_p;
    // Given the stand-in's device notices (a FIFO nobody writes to), as on
    // a machine where udevd runs; without them Pellwick asks about the
    // board once a second.
    bool notices = false;
};

enum class Kind { Pair, Frame };
const char* kind_name(Kind kind) { return kind == Kind::Pair ? "[n,1]" : "frame"; }

// Pair i switches output i % 32 + 1 on; frame i sets the outputs to the
// bits of i. So a report tells which datagrams it carries where a bridge
// takes the datagrams waiting together into one: the pairs' outputs in its
// mask, the last frame's number in its state.
std::string datagram(Kind kind, size_t i) {
    if (kind == Kind::Pair) {
        return "[" + std::to_string(i % 32 + 1) + ",1]";
    }
    std::string text = "[";
    for (size_t v = 0; v < 128; ++v) {
        const bool on = v < 32 ? (i >> v & 1) != 0 : (v + i) % 3 == 0;
        text += (v == 0 ? "" : ",") + std::string(on ? "1" : "0");
    }
    return text + "]";
}

// A bridge running against the stand-in, with the harness's ends of the
// datagram socket and of the report pipe.
struct Session {
    pid_t pid = -1;
    int reports = -1;  // read end of the report pipe
    int echoes = -1;   // read end of the bridge's standard output, or -1 (/dev/null)
    int sender = -1;
    sockaddr_in to{};
    size_t sent = 0;
    rusage usage{};
    int status = 0;
    bool ends_by_interrupt = false;  // --reconnect: nothing that arrives ends the run

    void send(const std::string& bytes) {
        sendto(sender, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        ++sent;
    }
    // Waits for one report; false after the time-out.
    bool report(int timeout_ms = 5000, unsigned char* bytes = nullptr) {
        pollfd fd{reports, POLLIN, 0};
        if (poll(&fd, 1, timeout_ms) <= 0) {
            return false;
        }
        unsigned char own[REPORT_SIZE];
        return read(reports, bytes != nullptr ? bytes : own, REPORT_SIZE) == static_cast<ssize_t>(REPORT_SIZE);
    }
    // Waits for echo lines; returns how many came (0 after the time-out).
    // The reports that came meanwhile are taken and dropped, so that their
    // pipe never fills.
    size_t echoed(int timeout_ms = 5000) {
        pollfd report_fd{reports, POLLIN, 0};
        while (poll(&report_fd, 1, 0) > 0) {
            unsigned char chunk[REPORT_SIZE * 512];
            if (read(reports, chunk, sizeof chunk) <= 0) {
                break;
            }
        }
        pollfd fd{echoes, POLLIN, 0};
        if (poll(&fd, 1, timeout_ms) <= 0) {
            return 0;
        }
        char bytes[65536];
        const ssize_t n = read(echoes, bytes, sizeof bytes);
        return n > 0 ? static_cast<size_t>(std::count(bytes, bytes + n, '\n')) : 0;
    }
};

// With echoes_to_harness the bridge's standard output is a pipe the harness
// reads (Session::echoed); otherwise /dev/null.
Session start(const Bridge& bridge, const std::vector<std::string>& wrapper = {},
              const std::vector<std::string>& extra_env = {}, bool echoes_to_harness = false) {
    Session s;
    const int port = free_udp_port();
    int pipe_fds[2];
    int echo_fds[2] = {-1, -1};
    if (pipe(pipe_fds) != 0 || (echoes_to_harness && pipe(echo_fds) != 0)) {
        std::exit(2);
    }
    std::vector<std::string> argv = wrapper;
    argv.insert(argv.end(), bridge.command.begin(), bridge.command.end());
    if (bridge.dash_p) {
        argv.push_back("-p");
    }
    argv.push_back(std::to_string(port));
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0) {
            env.push_back(*e);
        }
    }
    std::string preload = "LD_PRELOAD=" + standin;
    for (const std::string& extra : extra_env) {
        if (extra.rfind("LD_PRELOAD+=", 0) == 0) {
            preload += ":" + extra.substr(12);
        } else {
            env.push_back(extra);
        }
    }
    env.push_back(preload);
    env.push_back("STANDIN_HID_DEVICES=BENCH|Karrow HID Port|/dev/hidraw0");
    env.push_back("STANDIN_HID_REPORT_FD=3");
    if (bridge.notices) {
        env.push_back("STANDIN_UDEV_EVENTS=" + out_dir + "/notices");
    }

    s.pid = fork();
    if (s.pid == 0) {
        setpgid(0, 0);
        pin_to(BRIDGE_CPU);
        const int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(echo_fds[1] >= 0 ? echo_fds[1] : null_fd, 1);
        dup2(pipe_fds[1], 3);
        std::vector<char*> a, e;
        for (std::string& x : argv) a.push_back(x.data());
        for (std::string& x : env) e.push_back(x.data());
        a.push_back(nullptr);
        e.push_back(nullptr);
        execvpe(a[0], a.data(), e.data());
        _exit(127);
    }
    close(pipe_fds[1]);
    s.reports = pipe_fds[0];
    if (echoes_to_harness) {
        close(echo_fds[1]);
        s.echoes = echo_fds[0];
    }
    s.ends_by_interrupt = std::find(bridge.command.begin(), bridge.command.end(), "--reconnect") != bridge.command.end();
    s.sender = socket(AF_INET, SOCK_DGRAM, 0);
    s.to.sin_family = AF_INET;
    s.to.sin_port = htons(static_cast<uint16_t>(port));
    s.to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Ready once a datagram comes back as a report.
    for (int tries = 0;; ++tries) {
        s.send("[1,0]");
        if (s.report(100)) {
            break;
        }
        if (tries > 600) {
            std::fprintf(stderr, "harness: %s never answered\n", bridge.name.c_str());
            std::exit(2);
        }
    }
    while (s.report(20)) {
    }
    // The start's lines and the warm-up's echoes.
    while (s.echoes >= 0 && s.echoed(20) > 0) {
    }
    return s;
}

void finish(Session& s) {
    if (s.ends_by_interrupt) {
        // To the process group: under strace or valgrind the bridge is the
        // wrapper's child.
        kill(-s.pid, SIGINT);
    } else {
        s.send(std::string(520, '#'));
    }
    // Drained, so that the bridge's last lines never wait on a full pipe.
    while (s.echoes >= 0 && s.echoed(100) > 0) {
    }
    wait4(s.pid, &s.status, 0, &s.usage);
    if (s.echoes >= 0) {
        close(s.echoes);
    }
    close(s.reports);
    close(s.sender);
}

// Sends count datagrams keeping at most `window` unanswered; the bridge is
// never idle and its socket never overflows. A datagram is answered by its
// report, or where the bridge's echoes come to the harness by its echo (a
// bridge that takes the datagrams waiting into one report writes fewer
// reports than datagrams).
void windowed(Session& s, Kind kind, size_t count, size_t window = 16) {
    size_t answered = 0, sent = 0;
    while (answered < count) {
        while (sent < count && sent - answered < window) {
            s.send(datagram(kind, sent++));
        }
        const size_t now_answered = s.echoes >= 0 ? s.echoed() : (s.report() ? 1 : 0);
        if (now_answered == 0) {
            std::fprintf(stderr, "harness: %s did not come\n", s.echoes >= 0 ? "an echo" : "a report");
            std::exit(2);
        }
        answered += now_answered;
    }
}

// User plus system time of the process, in seconds: the scheduler's own
// runtime of it, which utime and stime are scaled to, to the nanosecond
// rather than to the 10 ms tick.
double cpu_seconds(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/schedstat");
    double nanoseconds = 0;
    file >> nanoseconds;
    return nanoseconds / 1e9;
}

// voluntary_ctxt_switches of /proc/PID/status: the times the process
// blocked, each wake-up from a wait counted once.
double voluntary_switches(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(file, line);) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
            return std::stod(line.substr(24));
        }
    }
    return 0;
}

struct Distribution {
    double p50, p99, p999, max;
};

Distribution distribution(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))]; };
    return {at(0.50), at(0.99), at(0.999), v.back()};
}

std::vector<double> closed_loop(const Bridge& bridge, Kind kind, size_t count) {
    Session s = start(bridge);
    std::vector<double> latencies;
    for (size_t i = 0; i < count; ++i) {
        const auto sent = Clock::now();
        s.send(datagram(kind, i));
        if (!s.report()) {
            std::exit(2);
        }
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    }
    finish(s);
    return latencies;
}

// Datagrams at a fixed rate; a reader thread takes the reports as they come.
std::pair<std::vector<double>, size_t> fixed_rate(const Bridge& bridge, Kind kind, size_t per_second, double seconds) {
    Session s = start(bridge);
    const size_t count = static_cast<size_t>(static_cast<double>(per_second) * seconds);
    std::vector<Clock::time_point> sent_at(count), arrived_at;
    arrived_at.reserve(count);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done || arrived_at.size() < count) {
            unsigned char bytes[REPORT_SIZE];
            if (!s.report(done ? 1000 : 100, bytes)) {
                if (done) break;
                continue;
            }
            const auto now = Clock::now();
            // The datagrams the report carries (datagram()).
            uint32_t state = 0, mask = 0;
            std::memcpy(&state, bytes + 1, 4);
            std::memcpy(&mask, bytes + 5, 4);
            // The floor's one fixed report carries its datagram alone.
            const long carried = kind == Kind::Pair ? __builtin_popcount(mask)
                                 : mask == 0xFFFFFFFF
                                     ? static_cast<long>(state) + 1 - static_cast<long>(arrived_at.size())
                                     : 1;
            for (long k = 0; k < std::max(carried, 1L) && arrived_at.size() < count; ++k) {
                arrived_at.push_back(now);
            }
        }
    });
    const auto begin = Clock::now() + std::chrono::milliseconds(10);
    for (size_t i = 0; i < count; ++i) {
        std::this_thread::sleep_until(begin + std::chrono::microseconds(i * 1000000 / per_second));
        sent_at[i] = Clock::now();
        s.send(datagram(kind, i));
    }
    done = true;
    reader.join();
    finish(s);
    std::vector<double> latencies;
    for (size_t i = 0; i < arrived_at.size(); ++i) {
        latencies.push_back(std::chrono::duration<double, std::micro>(arrived_at[i] - sent_at[i]).count());
    }
    return {latencies, count - arrived_at.size()};
}

struct CpuFigures {
    double us_per_datagram;
    long peak_rss_kb;
};

// Closed loop, as LEDBlinky's paced datagrams arrive: every datagram wakes
// the bridge, and its CPU time (user + system, cpu_seconds) covers the
// whole path of one datagram.
CpuFigures cpu(const Bridge& bridge, Kind kind, size_t count) {
    Session s = start(bridge);
    const double before = cpu_seconds(s.pid);
    windowed(s, kind, count, 1);
    const double after = cpu_seconds(s.pid);
    finish(s);
    return {(after - before) * 1e6 / static_cast<double>(count), s.usage.ru_maxrss};
}

// The loaded mode: a board that takes one report every board_ms (the
// stand-in's write sleeps that long), datagrams faster than that.
struct LoadedFigures {
    bool right;           // the board's outputs at the end are what the datagrams say
    double dropped;       // datagrams the system dropped on the bridge's socket
    double lag_ms;        // from the last datagram sent to the board's last report
    double cpu_us;        // CPU time per datagram taken (sent less dropped)
    double reports;       // reports the board took
};

// A pair for the loaded mode: outputs in turn, on or off as a hash of i
// says, so that the last datagram of each output decides its final state.
std::string loaded_datagram(Kind kind, size_t i, uint32_t* outputs) {
    if (kind == Kind::Frame) {
        *outputs = static_cast<uint32_t>(i);
        return datagram(kind, i);
    }
    const size_t output = i * 7 % 32;
    const bool on = ((static_cast<uint32_t>(i) * 2654435761u) >> 16 & 1) != 0;
    *outputs = on ? *outputs | uint32_t{1} << output : *outputs & ~(uint32_t{1} << output);
    return "[" + std::to_string(output + 1) + "," + (on ? "1" : "0") + "]";
}

// The kernel's count of datagrams dropped on the sockets bound to the port.
double socket_drops(int port) {
    long queued = 0;
    unsigned long dropped = 0;
    udp_port_counts(port, &queued, &dropped);
    return static_cast<double>(dropped);
}

LoadedFigures loaded_run(const Bridge& bridge, int board_ms, Kind kind, size_t per_second, double seconds) {
    Session s = start(bridge, {}, {"STANDIN_HID_FAIL=write-slow:" + std::to_string(board_ms)});
    const int port = ntohs(s.to.sin_port);
    const double drops_before = socket_drops(port);
    const size_t count = static_cast<size_t>(static_cast<double>(per_second) * seconds);
    // The start's "[1,0]" left every output off.
    uint32_t board = 0;
    size_t reports = 0;
    Clock::time_point last_report{};
    std::atomic<bool> done{false};
    std::thread reader([&] {
        // Until a second passes without a report once the last datagram went.
        for (;;) {
            pollfd fd{s.reports, POLLIN, 0};
            if (poll(&fd, 1, done ? 1000 : 100) <= 0) {
                if (done) break;
                continue;
            }
            unsigned char bytes[REPORT_SIZE];
            if (read(s.reports, bytes, sizeof bytes) != static_cast<ssize_t>(REPORT_SIZE)) {
                break;
            }
            uint32_t state = 0, mask = 0;
            std::memcpy(&state, bytes + 1, 4);
            std::memcpy(&mask, bytes + 5, 4);
            board = (board & ~mask) | (state & mask);
            ++reports;
            last_report = Clock::now();
        }
    });
    const double cpu_before = cpu_seconds(s.pid);
    uint32_t outputs = 0;
    const auto begin = Clock::now() + std::chrono::milliseconds(10);
    Clock::time_point last_sent{};
    for (size_t i = 0; i < count; ++i) {
        std::this_thread::sleep_until(begin + std::chrono::microseconds(i * 1000000 / per_second));
        s.send(loaded_datagram(kind, i, &outputs));
        last_sent = Clock::now();
    }
    done = true;
    reader.join();
    const double cpu_after = cpu_seconds(s.pid);
    const double dropped = socket_drops(port) - drops_before;
    finish(s);
    LoadedFigures f;
    f.right = board == outputs;
    f.dropped = dropped;
    f.lag_ms = std::chrono::duration<double, std::milli>(last_report - last_sent).count();
    f.cpu_us = (cpu_after - cpu_before) * 1e6 / std::max(1.0, static_cast<double>(count) - dropped);
    f.reports = static_cast<double>(reports);
    return f;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Runs the bridge under a wrapper with `count` datagrams and returns the
// datagrams it was sent in all (warm-up included) and the wrapper's figure.
std::pair<size_t, double> wrapped_run(const Bridge& bridge, Kind kind, size_t count,
                                      const std::vector<std::string>& wrapper,
                                      const std::vector<std::string>& env,
                                      const std::function<double()>& figure, size_t window = 4) {
    Session s = start(bridge, wrapper, env, true);
    windowed(s, kind, count, window);
    const size_t total = s.sent;
    finish(s);
    return {total, figure()};
}

double strace_calls(const std::string& file) {
    std::ifstream in(file);
    double calls = 0;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string x; fields >> x;) f.push_back(x);
        if (!f.empty() && f.back() == "total" && f.size() >= 5) {
            calls = std::atof(f[3].c_str());
        }
    }
    return calls;
}

double callgrind_total(const std::string& file) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("summary:", 0) == 0 || line.rfind("totals:", 0) == 0) {
            return std::atof(line.c_str() + line.find(':') + 1);
        }
    }
    return 0;
}

double number_in_file(const std::string& file) {
    std::ifstream in(file);
    double value = 0;
    in >> value;
    return value;
}

// Per datagram by difference: two runs of different lengths, so that the
// cost of start and end cancels out.
double per_datagram(size_t small, size_t large, const std::function<std::pair<size_t, double>(size_t)>& run) {
    const auto [sent_small, figure_small] = run(small);
    const auto [sent_large, figure_large] = run(large);
    return (figure_large - figure_small) / static_cast<double>(sent_large - sent_small);
}

std::string format(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7 && argc != 8) {
        std::fprintf(stderr,
                     "usage: harness OUT_DIR STANDIN_LIB MALLOC_COUNT_LIB PELLWICK FLOOR PYTHON_BRIDGE [BEFORE]\n");
        return 2;
    }
    pin_to(HARNESS_CPU);
    out_dir = argv[1];
    standin = argv[2];
    malloc_counter = argv[3];
    unlink((out_dir + "/notices").c_str());
    if (mkfifo((out_dir + "/notices").c_str(), 0600) != 0) {
        std::perror("mkfifo");
        return 2;
    }
    std::vector<Bridge> bridges = {
        {"pellwick", {argv[4]}, true, true},
        {"reconnect", {argv[4], "--reconnect"}, true, true},  // the same binary, the board never ending the run
        // The same with --from: four values, the harness's address
        // (127.0.0.1) in the last, so that each datagram is held against all.
        {"from", {argv[4], "--from", "10.0.0.1", "--from", "192.168.0.0/16", "--from", "172.16.0.0/12", "--from",
                  "127.0.0.1"},
         true, true},
        // The same with --log: the start's lines go to the file, the echoes
        // do not, so the datagram path should cost what it does without.
        {"log", {argv[4], "--log", out_dir + "/bench.log"}, true, true},
        {"floor", {argv[5]}, false},
        {"python", {"/usr/bin/python3", argv[6]}, false},
    };
    if (argc == 8) {
        // An earlier build of Pellwick, side by side (bench/run's
        // PELLWICK_BENCH_BEFORE).
        bridges.push_back({"before", {argv[7]}, true, true});
    }
    const Kind kinds[] = {Kind::Pair, Kind::Frame};
    // bench/run's mode: the figures of a sender slower than the board
    // (unloaded), of one faster (loaded), or both (all).
    const char* mode_variable = std::getenv("PELLWICK_BENCH_MODE");
    const std::string mode = mode_variable != nullptr ? mode_variable : "unloaded";

    // rows[figure][bridge] = value; a deque, so that the references row()
    // hands out stay valid as rows are added.
    std::deque<std::pair<std::string, std::map<std::string, double>>> rows;
    auto row = [&](const std::string& name) -> std::map<std::string, double>& {
        rows.push_back({name, {}});
        return rows.back().second;
    };

    if (mode == "loaded" || mode == "all") {
        // Pairs at 2, 10 and 50 times the board's rate, frames at 500/s, for
        // 4 s each, against a board taking a report every 10 ms and every 1 ms.
        for (const int board_ms : {10, 1}) {
            const size_t board_rate = 1000 / static_cast<size_t>(board_ms);
            const std::pair<Kind, size_t> loads[] = {
                {Kind::Pair, 2 * board_rate}, {Kind::Pair, 10 * board_rate}, {Kind::Pair, 50 * board_rate},
                {Kind::Frame, 500}};
            for (const auto& [kind, rate] : loads) {
                const std::string name = std::to_string(board_ms) + " ms board, " + kind_name(kind) + " " +
                                         std::to_string(rate) + "/s 4 s: ";
                auto& right = row(name + "final state right (1/0)");
                auto& dropped = row(name + "dropped");
                auto& lag = row(name + "last lag (ms)");
                auto& cpu_row = row(name + "CPU/datagram (us)");
                auto& reports = row(name + "reports");
                for (const Bridge& b : bridges) {
                    if (b.name != "pellwick" && b.name != "floor" && b.name != "python" && b.name != "before") {
                        continue;
                    }
                    std::fprintf(stderr, "loaded %s %s\n", b.name.c_str(), name.c_str());
                    const LoadedFigures f = loaded_run(b, board_ms, kind, rate, 4.0);
                    // The floor writes one fixed report: its outputs say nothing.
                    if (b.name != "floor") {
                        right[b.name] = f.right ? 1 : 0;
                    }
                    dropped[b.name] = f.dropped;
                    lag[b.name] = f.lag_ms;
                    cpu_row[b.name] = f.cpu_us;
                    reports[b.name] = f.reports;
                }
            }
        }
    }
    // Pellwick's idle CPU time may be this share of the idle span at most: a
    // wait that does not wait makes no wake-up at all, and takes a whole CPU.
    constexpr double IDLE_CPU_SHARE_MOST = 0.05;
    std::vector<std::string> idle_failures;
    if (mode != "loaded") {
        for (Kind kind : kinds) {
            // 20,000 datagrams a bridge, in four rounds in which the bridges take
            // turns, so that no bridge gains from going first or last.
            std::map<std::string, std::vector<double>> latencies;
            for (int round = 0; round < 4; ++round) {
                for (const Bridge& b : bridges) {
                    std::fprintf(stderr, "closed loop %s %s round %d\n", b.name.c_str(), kind_name(kind), round + 1);
                    const std::vector<double> part = closed_loop(b, kind, 5000);
                    latencies[b.name].insert(latencies[b.name].end(), part.begin(), part.end());
                }
            }
            std::map<std::string, Distribution> closed;
            for (const Bridge& b : bridges) {
                closed[b.name] = distribution(latencies[b.name]);
                std::ofstream csv(out_dir + "/latency-" + b.name + "-" + (kind == Kind::Pair ? "pair" : "frame") + ".csv");
                for (double l : latencies[b.name]) csv << l << "\n";
            }
            const std::string k = kind_name(kind);
            for (auto [label, field] : {std::pair<const char*, double Distribution::*>{"p50", &Distribution::p50},
                                        {"p99", &Distribution::p99}, {"p99.9", &Distribution::p999},
                                        {"max", &Distribution::max}}) {
                auto& r = row("closed-loop latency " + k + " " + label + " (us)");
                for (const Bridge& b : bridges) r[b.name] = closed[b.name].*field;
            }
        }
        for (Kind kind : kinds) {
            std::map<std::string, std::pair<Distribution, size_t>> rated;
            for (const Bridge& b : bridges) {
                std::fprintf(stderr, "1000/s %s %s\n", b.name.c_str(), kind_name(kind));
                auto [latencies, lost] = fixed_rate(b, kind, 1000, 10.0);
                rated[b.name] = {distribution(latencies), lost};
            }
            const std::string k = kind_name(kind);
            auto& p50 = row("1000/s for 10 s " + k + " p50 (us)");
            auto& p99 = row("1000/s for 10 s " + k + " p99 (us)");
            auto& p999 = row("1000/s for 10 s " + k + " p99.9 (us)");
            auto& mx = row("1000/s for 10 s " + k + " max (us)");
            auto& lost = row("1000/s for 10 s " + k + " datagrams lost");
            for (const Bridge& b : bridges) {
                p50[b.name] = rated[b.name].first.p50;
                p99[b.name] = rated[b.name].first.p99;
                p999[b.name] = rated[b.name].first.p999;
                mx[b.name] = rated[b.name].first.max;
                lost[b.name] = static_cast<double>(rated[b.name].second);
            }
        }
        auto& rss = row("peak RSS (kB)");
        for (Kind kind : kinds) {
            auto& r = row(std::string("CPU per datagram, 200,000 closed-loop ") + kind_name(kind) + " (us)");
            // Ten rounds of 20,000, the bridges taking turns, against drift and
            // the noise of a shared machine; the median round.
            std::map<std::string, std::vector<double>> rounds;
            for (int round = 0; round < 10; ++round) {
                for (const Bridge& b : bridges) {
                    std::fprintf(stderr, "cpu %s %s round %d\n", b.name.c_str(), kind_name(kind), round + 1);
                    const CpuFigures f = cpu(b, kind, 20000);
                    rounds[b.name].push_back(f.us_per_datagram);
                    rss[b.name] = std::max(rss[b.name], static_cast<double>(f.peak_rss_kb));
                }
            }
            for (const Bridge& b : bridges) r[b.name] = median(rounds[b.name]);
        }
        // Four unanswered, so the socket always holds the next; and one at a
        // time, the next sent once the last is echoed, as a sender slower
        // than the board: each datagram alone, the wait between them.
        for (const size_t window : {size_t{4}, size_t{1}}) {
            for (Kind kind : kinds) {
                auto& r = row(std::string("system calls per datagram ") + (window == 1 ? "one at a time " : "") +
                              kind_name(kind));
                for (const Bridge& b : bridges) {
                    std::fprintf(stderr, "strace %s %s window %zu\n", b.name.c_str(), kind_name(kind), window);
                    const std::string file = out_dir + "/strace.txt";
                    r[b.name] = per_datagram(500, 1500, [&](size_t n) {
                        return wrapped_run(b, kind, n, {"strace", "-f", "-c", "-o", file}, {},
                                           [&] { return strace_calls(file); }, window);
                    });
                }
            }
        }
        {
            auto& small = row("heap allocations, run of 1,000 [n,1]");
            auto& large = row("heap allocations, run of 100,000 [n,1]");
            for (const Bridge& b : bridges) {
                std::fprintf(stderr, "allocations %s\n", b.name.c_str());
                const std::string file = out_dir + "/allocations.txt";
                for (auto [count, target] : {std::pair<size_t, std::map<std::string, double>*>{1000, &small},
                                             {100000, &large}}) {
                    (*target)[b.name] = wrapped_run(b, Kind::Pair, count, {},
                                                    {"LD_PRELOAD+=" + malloc_counter, "MALLOC_COUNT_FILE=" + file},
                                                    [&] { return number_in_file(file); })
                                            .second;
                }
            }
        }
        for (Kind kind : kinds) {
            auto& r = row(std::string("instructions per datagram, whole process ") + kind_name(kind));
            for (const Bridge& b : bridges) {
                std::fprintf(stderr, "callgrind %s %s\n", b.name.c_str(), kind_name(kind));
                const std::string file = out_dir + "/callgrind.out";
                r[b.name] = per_datagram(300, 1300, [&](size_t n) {
                    return wrapped_run(b, kind, n, {"valgrind", "--tool=callgrind", "--callgrind-out-file=" + file}, {},
                                       [&] { return callgrind_total(file); });
                });
            }
            auto& alone = row(std::string("instructions per datagram, one at a time ") + kind_name(kind));
            for (const Bridge& b : bridges) {
                if (b.name != "pellwick" && b.name != "before" && b.name != "floor") {
                    continue;
                }
                std::fprintf(stderr, "callgrind one at a time %s %s\n", b.name.c_str(), kind_name(kind));
                const std::string file = out_dir + "/callgrind.out";
                alone[b.name] = per_datagram(300, 1300, [&](size_t n) {
                    return wrapped_run(b, kind, n, {"valgrind", "--tool=callgrind", "--callgrind-out-file=" + file}, {},
                                       [&] { return callgrind_total(file); }, 1);
                });
            }
            // Pellwick's own work: parse_datagram and board_write_outputs, less
            // the stand-in's hid_write inside it (a nested toggle turns
            // collection off again).
            auto& own = row(std::string("instructions per datagram, parse + dispatch ") + kind_name(kind));
            const std::string file = out_dir + "/callgrind-own.out";
            auto [sent, instructions] = wrapped_run(
                bridges[0], kind, 1000,
                {"valgrind", "--tool=callgrind", "--callgrind-out-file=" + file, "--collect-atstart=no",
                 "--toggle-collect=parse_datagram*", "--toggle-collect=board_write_outputs*", "--toggle-collect=hid_write"},
                {}, [&] { return callgrind_total(file); });
            own["pellwick"] = instructions / static_cast<double>(sent);
        }

        {
            // Ten idle seconds after the last datagram: the voluntary context
            // switches of the process, one per wake-up, and its CPU time.
            auto& r = row("wake-ups in 10 s without datagrams");
            auto& cpu = row("CPU in 10 s without datagrams (ms)");
            for (const Bridge& b : bridges) {
                std::fprintf(stderr, "idle %s\n", b.name.c_str());
                Session s = start(b);
                usleep(200 * 1000);
                const double before = voluntary_switches(s.pid);
                const double cpu_before = cpu_seconds(s.pid);
                sleep(10);
                r[b.name] = voluntary_switches(s.pid) - before;
                cpu[b.name] = (cpu_seconds(s.pid) - cpu_before) * 1000;
                finish(s);
                const bool pellwick = b.name != "floor" && b.name != "python";
                if (pellwick && cpu[b.name] > 10 * 1000 * IDLE_CPU_SHARE_MOST) {
                    idle_failures.push_back(b.name + ": " + format(cpu[b.name], 0) + " ms of CPU in 10 s idle, bound " +
                                            format(10 * 1000 * IDLE_CPU_SHARE_MOST, 0) + " ms");
            }
        }
    }

    std::ostringstream table;
    char line[320];
    const char* const row_format =
        "| %-52s | %10s | %10s | %10s | %10s | %10s | %10s | %10s | %9s | %9s | %9s | %9s | %9s | %9s |\n";
    std::snprintf(line, sizeof line, row_format, "figure", "pellwick", "reconnect", "--from", "--log", "floor",
                  "python", "before", "p/floor", "p/python", "r/p", "from/p", "log/p", "p/before");
    table << line << "|" << std::string(54, '-');
    for (int column = 0; column < 7; ++column) table << "|" << std::string(12, '-');
    for (int column = 0; column < 6; ++column) table << "|" << std::string(11, '-');
    table << "|\n";
    for (const auto& [name, values] : rows) {
        auto value = [&](const char* b) {
            auto it = values.find(b);
            return it == values.end() ? std::string("-") : format(it->second, it->second < 100 ? 2 : 0);
        };
        auto ratio = [&](const char* a, const char* b) {
            auto p = values.find(a), o = values.find(b);
            if (p == values.end() || o == values.end() || o->second == 0) return std::string("-");
            return format(p->second / o->second, 2);
        };
        std::snprintf(line, sizeof line, row_format, name.c_str(),
                      value("pellwick").c_str(), value("reconnect").c_str(), value("from").c_str(),
                      value("log").c_str(), value("floor").c_str(), value("python").c_str(),
                      value("before").c_str(), ratio("pellwick", "floor").c_str(),
                      ratio("pellwick", "python").c_str(), ratio("reconnect", "pellwick").c_str(),
                      ratio("from", "pellwick").c_str(), ratio("log", "pellwick").c_str(),
                      ratio("pellwick", "before").c_str());
        table << line;
    }
    std::fputs(table.str().c_str(), stdout);
    std::ofstream(out_dir + "/table.txt") << table.str();
    for (const std::string& failure : idle_failures) {
        std::fprintf(stderr, "harness: FAILED: %s\n", failure.c_str());
    }
    return idle_failures.empty() ? 0 : 1;
}
