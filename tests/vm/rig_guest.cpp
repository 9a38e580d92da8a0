// Runs the test rig's scenarios inside the virtual machine and prints what
// happened, for the host to check.
//
//   rig_guest SCENARIO_FILE...
//
// A scenario file is a list of steps, one per line; strings are written in
// hex (a token "x" followed by the hex digits, "x" alone is the empty string):
//
//   board UDC VID PID SERIAL PRODUCT [MANUFACTURER]
//                                       a USB gadget board on dummy_udc.UDC
//                                       (manufacturer "Pellwick test rig"
//                                       unless given)
//   start NAME ARG...                   start /usr/bin/pellwick as instance NAME
//   start-as NAME UID GID GROUPS ARG... the same as another user (GROUPS: a
//                                       comma-separated list of ids, or "-")
//   start-stamped NAME ARG...           the same as start, its standard output
//                                       through a pipe to a relay that writes
//                                       it to the file and each line's
//                                       arrival (monotonic clock, in
//                                       microseconds) to NAME.times
//   start-stamped-as NAME UID GID GROUPS ARG...
//                                       start-stamped as another user (as
//                                       start-as)
//   start-program NAME PROGRAM ARG...   start /usr/bin/PROGRAM (a probe) as
//                                       instance NAME
//   wait-stdout NAME TEXT               until NAME's stdout holds TEXT
//   wait-count NAME N TEXT              until NAME's stdout holds TEXT N times
//   send ADDRESS PORT DATA [SOURCE]     one UDP datagram, from SOURCE (an
//                                       address of the guest) when given
//   send-paced ITEM ADDRESS PORT PER_SECOND DATA...
//                                       the datagrams in order from one
//                                       socket, the k-th at k/PER_SECOND s
//                                       after the first (no catching up
//                                       skipped: a late one goes at once);
//                                       ITEM: "FIRST_US LAST_US SENT
//                                       LATEST_US", the monotonic clock at
//                                       the first and the last send, the
//                                       datagrams sent, and the most any
//                                       send came after its moment
//   unplug BOARD                        unbind board number BOARD (from 0)
//   unplug-later BOARD MS               the same, MS milliseconds from now,
//                                       while the next steps go on
//   plug BOARD [MARK]                   bind an unplugged board again and
//                                       restart its firmware (same log);
//                                       MARK: the monotonic clock when its
//                                       hidraw node appeared, as item MARK
//   replug BOARD US [MARK]              unbind the board and bind it again
//                                       US microseconds later (a contact
//                                       that bounces), then restart its
//                                       firmware (same log); MARK: the
//                                       monotonic clock at the unbind,
//                                       MARK.node when the host's new node
//                                       was seen (after the old one went)
//   firmware BOARD off|on               end the board's firmware (the board
//                                       without power, its node kept), or
//                                       start it again (same log)
//   churn ITEM MS NAME VIRTUAL BOARD... for MS milliseconds, or until
//                                       instance NAME has ended, pull the boards
//                                       out and plug them in again, each in
//                                       a loop of its own, each time until
//                                       its hidraw node is gone or back (no
//                                       firmware runs meanwhile); beside
//                                       them VIRTUAL loops that make and
//                                       remove a uhid device with the
//                                       boards' ids and product string; the
//                                       removals are the results ITEM and
//                                       ITEM.virtual
//   sleep MS
//   probe BOARD                         run poll_probe against board BOARD
//   settle                              until udevd has handled every event
//   unrule                              give the hidraw nodes back to root
//                                       alone (0:0 0600), as without the
//                                       udev rule
//   nodes                               record owner, group and mode of the
//                                       hidraw nodes
//   end NAME                            until instance NAME ends
//   sh ITEM COMMAND                     run COMMAND with /bin/sh; its output
//                                       and ending are the result ITEM
//   wait-sh ITEM MS COMMAND             run COMMAND again until it succeeds,
//                                       for at most MS; its last output and
//                                       the time waited are ITEM
//   mark ITEM                           the monotonic clock now, in
//                                       microseconds, as ITEM
//
// The boards are bound before the first other step. For each scenario the
// results are printed as base64 blocks between "@@@ BEGIN SCENARIO ITEM" and
// "@@@ END": NAME.stdout, NAME.stderr, NAME.status, NAME.times (of
// start-stamped), boardN (the firmware's log), boardN.times (the firmware's
// times of its start and of each report), probe, nodes, hidraw (each board's hidraw node), the items of sh,
// wait-sh and mark, and "error" when a step could not be carried out.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <linux/uhid.h>

namespace {

const char GADGETS[] = "/sys/kernel/config/usb_gadget";
const char WORK[] = "/tmp/rig";

// Vendor-defined usage page; a 28-byte input report and an 8-byte output
// report, no report ids.
const unsigned char REPORT_DESCRIPTOR[] = {
    0x06, 0x00, 0xFF,  // usage page (vendor defined 0xFF00)
    0x09, 0x01,        // usage 1
    0xA1, 0x01,        // collection (application)
    0x09, 0x02,        //   usage 2
    0x15, 0x00,        //   logical minimum 0
    0x26, 0xFF, 0x00,  //   logical maximum 255
    0x75, 0x08,        //   report size 8 bits
    0x95, 0x1C,        //   report count 28
    0x81, 0x02,        //   input (data, variable, absolute)
    0x09, 0x03,        //   usage 3
    0x95, 0x08,        //   report count 8
    0x91, 0x02,        //   output (data, variable, absolute)
    0xC0,              // end collection
};

using Clock = std::chrono::steady_clock;

struct Board {
    std::string gadget;  // configfs directory
    std::string hidg;    // gadget-side device
    std::string log;
    std::string control;
    pid_t firmware = -1;
    pid_t unplugger = -1;
    bool bound = false;
    int udc = -1;
};

struct Instance {
    pid_t pid = -1;
    pid_t relay = -1;  // start-stamped's relay of its standard output
    std::string out, err;
    std::string status = "not ended";
    bool stamped = false;
};

struct Scenario {
    std::string name;
    std::vector<Board> boards;
    std::map<std::string, Instance> instances;
    std::string probe;
    std::string nodes;
    std::string hidraw;  // "BOARD hidrawN" lines: the host side's node of each board
    std::string errors;
    std::vector<std::pair<std::string, std::string>> items;  // from sh, wait-sh and mark, in order
};

std::string unhex(const std::string& token) {
    std::string text;
    for (size_t i = 1; i + 1 < token.size(); i += 2) {
        text += static_cast<char>(std::stoi(token.substr(i, 2), nullptr, 16));
    }
    return text;
}

std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

bool write_file(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0) {
        return false;
    }
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && ok;
}

int hidraw_count() {
    int count = 0;
    if (DIR* dir = opendir("/sys/class/hidraw")) {
        while (dirent* entry = readdir(dir)) {
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
        closedir(dir);
    }
    return count;
}

// The hidraw nodes in /dev, sorted by name.
std::vector<std::string> hidraw_nodes() {
    std::vector<std::string> nodes;
    if (DIR* dir = opendir("/dev")) {
        while (dirent* entry = readdir(dir)) {
            if (std::strncmp(entry->d_name, "hidraw", 6) == 0) {
                nodes.push_back(std::string("/dev/") + entry->d_name);
            }
        }
        closedir(dir);
    }
    std::sort(nodes.begin(), nodes.end());
    return nodes;
}

template <class Condition>
bool wait_until(Condition condition, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string base64(const std::string& data) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(data[i]) << 16 | static_cast<unsigned char>(data[i + 1]) << 8 |
                           static_cast<unsigned char>(data[i + 2]);
        out += {digits[v >> 18], digits[v >> 12 & 63], digits[v >> 6 & 63], digits[v & 63]};
    }
    if (i + 1 == data.size()) {
        const unsigned v = static_cast<unsigned char>(data[i]) << 16;
        out += {digits[v >> 18], digits[v >> 12 & 63], '=', '='};
    } else if (i + 2 == data.size()) {
        const unsigned v = static_cast<unsigned char>(data[i]) << 16 | static_cast<unsigned char>(data[i + 1]) << 8;
        out += {digits[v >> 18], digits[v >> 12 & 63], digits[v >> 6 & 63], '='};
    }
    return out;
}

void print_block(const std::string& scenario, const std::string& item, const std::string& data) {
    std::string text = "@@@ BEGIN " + scenario + " " + item + "\n";
    const std::string encoded = base64(data);
    for (size_t i = 0; i < encoded.size(); i += 76) {
        text += encoded.substr(i, 76) + "\n";
    }
    text += "@@@ END\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

bool add_board(Scenario& s, int index, int udc, const std::string& vid, const std::string& pid,
               const std::string& serial, const std::string& product, const std::string& manufacturer) {
    Board board;
    board.gadget = std::string(GADGETS) + "/rig" + std::to_string(index);
    board.udc = udc;
    const std::string& g = board.gadget;
    const std::string function = g + "/functions/hid.usb0";
    const std::string config = g + "/configs/c.1";
    bool ok = mkdir(g.c_str(), 0755) == 0;
    ok = ok && write_file(g + "/idVendor", "0x" + vid) && write_file(g + "/idProduct", "0x" + pid);
    ok = ok && write_file(g + "/bcdUSB", "0x0200") && write_file(g + "/bcdDevice", "0x0100");
    ok = ok && mkdir((g + "/strings/0x409").c_str(), 0755) == 0;
    // configfs takes no empty write; a lone line feed, which it drops, makes
    // the string empty.
    ok = ok && write_file(g + "/strings/0x409/serialnumber", serial.empty() ? "\n" : serial) &&
         write_file(g + "/strings/0x409/manufacturer", manufacturer.empty() ? "\n" : manufacturer) &&
         write_file(g + "/strings/0x409/product", product);
    ok = ok && mkdir(function.c_str(), 0755) == 0;
    ok = ok && write_file(function + "/protocol", "0") && write_file(function + "/subclass", "0") &&
         write_file(function + "/report_length", "28") &&
         write_file(function + "/report_desc",
                    std::string(reinterpret_cast<const char*>(REPORT_DESCRIPTOR), sizeof REPORT_DESCRIPTOR));
    ok = ok && mkdir(config.c_str(), 0755) == 0 && mkdir((config + "/strings/0x409").c_str(), 0755) == 0;
    ok = ok && write_file(config + "/strings/0x409/configuration", "rig") && write_file(config + "/MaxPower", "100");
    ok = ok && symlink(function.c_str(), (config + "/hid.usb0").c_str()) == 0;
    const std::string dev = read_file(function + "/dev");  // "major:minor\n"
    const size_t colon = dev.find(':');
    ok = ok && colon != std::string::npos;
    if (ok) {
        board.hidg = "/dev/hidg" + std::to_string(std::atoi(dev.c_str() + colon + 1));
        board.log = std::string(WORK) + "/board" + std::to_string(index) + ".log";
        board.control = std::string(WORK) + "/board" + std::to_string(index) + ".ctl";
        ok = write_file(g + "/UDC", "dummy_udc." + std::to_string(udc));
        board.bound = ok;
    }
    s.boards.push_back(board);
    if (!ok) {
        s.errors += "could not set up board " + std::to_string(index) + ": " + std::strerror(errno) + "\n";
    }
    return ok;
}

void remove_board(Board& board) {
    if (board.unplugger > 0) {
        waitpid(board.unplugger, nullptr, 0);
    }
    if (board.firmware > 0) {
        kill(board.firmware, SIGKILL);
        waitpid(board.firmware, nullptr, 0);
        board.firmware = -1;
    }
    const std::string& g = board.gadget;
    if (board.bound) {
        write_file(g + "/UDC", "\n");
    }
    unlink((g + "/configs/c.1/hid.usb0").c_str());
    rmdir((g + "/configs/c.1/strings/0x409").c_str());
    rmdir((g + "/configs/c.1").c_str());
    rmdir((g + "/functions/hid.usb0").c_str());
    rmdir((g + "/strings/0x409").c_str());
    rmdir(g.c_str());
}

// The rig's programs sit side by side: /usr/bin in the busybox guest, the
// payload directory in the systemd guest.
std::string program_dir() {
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string self(path, length > 0 ? static_cast<size_t>(length) : 0);
    return self.substr(0, self.rfind('/'));
}

// The output files are made anew before the fork, so that nobody reads an
// earlier run's text in them.
// stdout_fd, when given, is the standard output instead of the file out.
pid_t spawn(const std::vector<std::string>& argv, const std::string& out, const std::string& err, int uid = -1,
            int gid = -1, const std::vector<gid_t>& groups = {}, int stdout_fd = -1) {
    const int in_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out_fd = stdout_fd >= 0 ? stdout_fd : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err_fd = out == err ? out_fd : open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t pid = fork();
    if (pid != 0) {
        close(in_fd);
        if (stdout_fd < 0) {
            close(out_fd);
        }
        if (err_fd != out_fd) {
            close(err_fd);
        }
        return pid;
    }
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    if (gid >= 0 && (setgroups(groups.size(), groups.data()) != 0 || setgid(static_cast<gid_t>(gid)) != 0)) {
        _exit(126);
    }
    if (uid >= 0 && setuid(static_cast<uid_t>(uid)) != 0) {
        _exit(126);
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}

long long monotonic_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

// A process that copies what comes through a pipe to the file out, and
// writes the monotonic clock at each line's arrival to out.times ("US"
// a line). Returns it, and the pipe's end to write to in *write_end (the
// caller closes it once the writer has it).
pid_t start_relay(const std::string& out, int* write_end) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return -1;
    }
    const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int times_fd = open((out + ".times").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t pid = fork();
    if (pid == 0) {
        close(ends[1]);
        char chunk[4096];
        for (ssize_t n; (n = read(ends[0], chunk, sizeof chunk)) != 0;) {
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                break;
            }
            const std::string stamp = std::to_string(monotonic_us()) + "\n";
            (void)!write(out_fd, chunk, static_cast<size_t>(n));
            for (ssize_t i = 0; i < n; ++i) {
                if (chunk[i] == '\n') {
                    (void)!write(times_fd, stamp.data(), stamp.size());
                }
            }
        }
        _exit(0);
    }
    close(ends[0]);
    close(out_fd);
    close(times_fd);
    *write_end = ends[1];
    return pid;
}

std::string describe(int status);

// Runs a shell command to its end (at most timeout_ms), with its standard
// output and error in one text; returns that text and the ending.
std::pair<std::string, std::string> run_shell(const std::string& command, int timeout_ms) {
    const std::string out = std::string(WORK) + "/sh.out";
    const pid_t pid = spawn({"/bin/sh", "-c", command}, out, out);
    int status = 0;
    if (!wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout_ms)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return {read_file(out), "killed after time-out"};
    }
    return {read_file(out), describe(status)};
}

std::string describe(int status) {
    if (WIFEXITED(status)) {
        return "exit " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return "signal " + std::to_string(WTERMSIG(status));
    }
    return "status " + std::to_string(status);
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

// The firmware appends to the board's log; it is ready once the log holds
// one more "ready" line than before.
bool run_firmware(Scenario& s, Board& board) {
    const size_t readies = count_of(read_file(board.log), "ready\n");
    board.firmware = spawn({program_dir() + "/board_firmware", board.hidg, board.log, board.control}, board.log + ".out",
                           board.log + ".err");
    if (!wait_until([&] { return count_of(read_file(board.log), "ready\n") > readies; }, 10000)) {
        s.errors += "firmware of " + board.gadget + " never ready: " + read_file(board.log + ".err") + "\n";
        return false;
    }
    return true;
}

bool start_firmware(Scenario& s) {
    for (Board& board : s.boards) {
        unlink(board.log.c_str());
        unlink((board.log + ".times").c_str());
        mkfifo(board.control.c_str(), 0600);
        if (!run_firmware(s, board)) {
            return false;
        }
    }
    return true;
}

bool send_datagram(const std::string& address, int port, const std::string& data, const std::string& source) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (!source.empty()) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, source.c_str(), &from.sin_addr);
        if (bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
            close(fd);
            return false;
        }
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    const ssize_t sent = sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(fd);
    return sent == static_cast<ssize_t>(data.size());
}

// The datagrams to ADDRESS:PORT at PER_SECOND, each at its moment on one
// timeline from the first, so that a late send does not move the ones after
// it; returns the item's text, empty when a send failed.
std::string send_paced(const std::string& address, int port, long per_second, const std::vector<std::string>& data) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    timespec first{};
    clock_gettime(CLOCK_MONOTONIC, &first);
    const long long first_us = static_cast<long long>(first.tv_sec) * 1000000 + first.tv_nsec / 1000;
    long long last_us = first_us;
    long long latest_us = 0;
    size_t sent = 0;
    for (size_t k = 0; k < data.size(); ++k) {
        const long long due_ns = static_cast<long long>(first.tv_sec) * 1000000000 + first.tv_nsec +
                                 static_cast<long long>(k) * 1000000000 / per_second;
        const timespec due{static_cast<time_t>(due_ns / 1000000000), static_cast<long>(due_ns % 1000000000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
        }
        if (sendto(fd, data[k].data(), data[k].size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) !=
            static_cast<ssize_t>(data[k].size())) {
            break;
        }
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        last_us = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
        latest_us = std::max(latest_us, last_us - due_ns / 1000);
        ++sent;
    }
    close(fd);
    if (sent != data.size()) {
        return "";
    }
    return std::to_string(first_us) + " " + std::to_string(last_us) + " " + std::to_string(sent) + " " +
           std::to_string(latest_us);
}

// The firmware logs each report as it takes it; once nothing has come for a
// while, the last report has been applied.
void wait_for_quiet_boards(const Scenario& s) {
    for (const Board& board : s.boards) {
        size_t last = read_file(board.log).size();
        auto quiet_since = Clock::now();
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() - quiet_since < std::chrono::milliseconds(400) && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const size_t now = read_file(board.log).size();
            if (now != last) {
                last = now;
                quiet_since = Clock::now();
            }
        }
    }
}

void end_instance(Scenario& s, const std::string& name, int timeout_ms) {
    Instance& instance = s.instances[name];
    if (instance.pid <= 0) {
        return;
    }
    int status = 0;
    const bool ended = wait_until([&] { return waitpid(instance.pid, &status, WNOHANG) == instance.pid; }, timeout_ms);
    if (!ended) {
        kill(instance.pid, SIGKILL);
        waitpid(instance.pid, &status, 0);
        instance.status = "killed after time-out";
    } else {
        instance.status = describe(status);
    }
    instance.pid = -1;
    // The relay ends once every writer of the pipe has (a search child too).
    if (instance.relay > 0 &&
        !wait_until([&] { return waitpid(instance.relay, nullptr, WNOHANG) == instance.relay; }, 5000)) {
        kill(instance.relay, SIGKILL);
        waitpid(instance.relay, nullptr, 0);
    }
    instance.relay = -1;
}

// Which hidraw node the host side gave each board: the node's device lies
// below the board's dummy_hcd.UDC. The kernel numbers the nodes in the order
// they come up, which need not be the order of the boards.
std::string hidraw_of_boards(const Scenario& s) {
    std::string lines;
    for (const std::string& node : hidraw_nodes()) {
        const std::string name = node.substr(5);
        char* real = realpath(("/sys/class/hidraw/" + name).c_str(), nullptr);
        const std::string device = real != nullptr ? real : "";
        std::free(real);
        for (size_t i = 0; i < s.boards.size(); ++i) {
            if (device.find("/dummy_hcd." + std::to_string(s.boards[i].udc) + "/") != std::string::npos) {
                lines += std::to_string(i) + " " + name + "\n";
            }
        }
    }
    return lines;
}

// Whether the host side has a hidraw node for the board on dummy_hcd.UDC.
bool has_hidraw(int udc) {
    for (const std::string& node : hidraw_nodes()) {
        char* real = realpath(("/sys/class/hidraw/" + node.substr(5)).c_str(), nullptr);
        const bool on_udc = real != nullptr && std::strstr(real, ("/dummy_hcd." + std::to_string(udc) + "/").c_str());
        std::free(real);
        if (on_udc) {
            return true;
        }
    }
    return false;
}

// Whether a uhid device has a hidraw node.
bool has_virtual_hidraw() {
    for (const std::string& node : hidraw_nodes()) {
        char* real = realpath(("/sys/class/hidraw/" + node.substr(5)).c_str(), nullptr);
        const bool virtual_device = real != nullptr && std::strstr(real, "/virtual/misc/uhid/") != nullptr;
        std::free(real);
        if (virtual_device) {
            return true;
        }
    }
    return false;
}

// Makes a uhid device with the boards' ids and product string and removes
// it again, each time until its hidraw node is there or gone, until the
// deadline; returns the removals.
template <class GoOn>
long churn_virtual_board(GoOn go_on) {
    const int fd = open("/dev/uhid", O_RDWR | O_CLOEXEC);
    std::srand(static_cast<unsigned>(getpid()));
    long removals = 0;
    while (fd >= 0 && go_on()) {
        uhid_event create{};
        create.type = UHID_CREATE2;
        std::snprintf(reinterpret_cast<char*>(create.u.create2.name), sizeof create.u.create2.name, "Karrow HID Port");
        std::snprintf(reinterpret_cast<char*>(create.u.create2.uniq), sizeof create.u.create2.uniq, "VIRTUAL");
        create.u.create2.rd_size = sizeof REPORT_DESCRIPTOR;
        std::memcpy(create.u.create2.rd_data, REPORT_DESCRIPTOR, sizeof REPORT_DESCRIPTOR);
        create.u.create2.bus = 0x03;  // BUS_USB, as the boards'
        create.u.create2.vendor = 0x04D8;
        create.u.create2.product = 0xF468;
        if (write(fd, &create, sizeof create) != sizeof create) {
            break;
        }
        // Looked for more often than wait_until does: the sooner it goes
        // again, the more removals fall into the searches.
        const auto give_up = Clock::now() + std::chrono::seconds(10);
        while (!has_virtual_hidraw() && Clock::now() < give_up) {
            usleep(2000);
        }
        // Kept for a while, some searches long: a device made and gone
        // between two searches is never seen by either. The removal should
        // fall while a search walks the devices.
        usleep(static_cast<useconds_t>(1000 + std::rand() % 10000));
        // UHID_DESTROY removes the device before the write returns.
        uhid_event destroy{};
        destroy.type = UHID_DESTROY;
        if (write(fd, &destroy, sizeof destroy) != sizeof destroy) {
            break;
        }
        ++removals;
    }
    if (fd >= 0) {
        close(fd);
    }
    return removals;
}

// Runs a loop that counts its removals in a process of its own: the process
// and the pipe its count comes through; -1 for a process that could not be
// made.
template <class Loop>
std::pair<pid_t, int> counting_process(Loop loop) {
    int count[2];
    if (pipe(count) != 0) {
        return {-1, -1};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(count[0]);
        const long removals = loop();
        (void)!write(count[1], &removals, sizeof removals);
        _exit(0);
    }
    close(count[1]);
    return {pid, count[0]};
}

// One loop per board, in a process of its own, so that removals of several
// boards overlap; returns the removals made, the boards' and the virtual
// ones'.
std::pair<long, long> churn_boards(Scenario& s, const std::vector<Board*>& boards, int virtual_loops,
                                   int duration_ms, Instance& watched) {
    const std::string stop = std::string(WORK) + "/churn.stop";
    unlink(stop.c_str());
    const auto go_on = [&] { return access(stop.c_str(), F_OK) != 0; };
    std::vector<std::pair<pid_t, int>> loops;  // process, its pipe for the count
    for (int i = 0; i < virtual_loops; ++i) {
        loops.push_back(counting_process([&] { return churn_virtual_board(go_on); }));
    }
    for (Board* board : boards) {
        if (board->firmware > 0) {
            kill(board->firmware, SIGKILL);
            waitpid(board->firmware, nullptr, 0);
            board->firmware = -1;
        }
        loops.push_back(counting_process([&] {
            const std::string udc = "dummy_udc." + std::to_string(board->udc);
            long removals = 0;
            while (go_on()) {
                if (!write_file(board->gadget + "/UDC", "\n") ||
                    !wait_until([&] { return !has_hidraw(board->udc); }, 10000)) {
                    break;
                }
                ++removals;
                if (!write_file(board->gadget + "/UDC", udc) ||
                    !wait_until([&] { return has_hidraw(board->udc); }, 10000)) {
                    break;
                }
            }
            return removals;
        }));
    }
    int status = 0;
    if (watched.pid > 0 && wait_until([&] { return waitpid(watched.pid, &status, WNOHANG) == watched.pid; },
                                      duration_ms)) {
        watched.status = describe(status);
        watched.pid = -1;
    }
    close(open(stop.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    long removals = 0;
    long virtual_removals = 0;
    for (size_t i = 0; i < loops.size(); ++i) {
        const auto [pid, fd] = loops[i];
        long made = 0;
        if (pid < 0 || read(fd, &made, sizeof made) != sizeof made) {
            s.errors += "a churn loop gave no count\n";
        }
        (i < static_cast<size_t>(virtual_loops) ? virtual_removals : removals) += made;
        if (pid > 0) {
            close(fd);
            waitpid(pid, nullptr, 0);
        }
    }
    for (Board* board : boards) {
        if (!has_hidraw(board->udc)) {
            s.errors += "board on dummy_udc." + std::to_string(board->udc) + " not back after the churn\n";
        }
    }
    if (!wait_until([] { return !has_virtual_hidraw(); }, 10000)) {
        s.errors += "a virtual board still present after the churn\n";
    }
    return {removals, virtual_removals};
}

// The guest's wall clock, in microseconds since 1970, for what is compared
// with the time stamps a program writes (marks take the steady clock).
std::string wall_clock_now() {
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return std::to_string(now.count());
}

void run_scenario(const std::string& path) {
    Scenario s;
    std::vector<std::vector<std::string>> steps;
    {
        std::ifstream file(path);
        for (std::string line; std::getline(file, line);) {
            std::istringstream words(line);
            std::vector<std::string> step;
            for (std::string word; words >> word;) {
                step.push_back(word);
            }
            if (step.empty()) {
                continue;
            }
            if (step[0] == "scenario") {
                s.name = step[1];
            } else {
                steps.push_back(step);
            }
        }
    }
    mkdir(WORK, 0755);

    bool ok = true;
    int board_count = 0;
    for (const auto& step : steps) {
        if (step[0] == "board" && ok) {
            ok = add_board(s, board_count++, std::stoi(step[1]), step[2], step[3], unhex(step[4]), unhex(step[5]),
                           step.size() > 6 ? unhex(step[6]) : "Pellwick test rig");
        }
    }
    if (ok && !wait_until([&] { return hidraw_count() == board_count; }, 15000)) {
        s.errors += "hidraw devices: " + std::to_string(hidraw_count()) + " of " + std::to_string(board_count) + "\n";
        ok = false;
    }
    ok = ok && start_firmware(s);
    if (ok) {
        s.hidraw = hidraw_of_boards(s);
    }

    for (const auto& step : steps) {
        if (!ok) {
            break;
        }
        const std::string& verb = step[0];
        if (verb == "board") {
            continue;
        } else if (verb == "start" || verb == "start-as" || verb == "start-program" || verb == "start-stamped" ||
                   verb == "start-stamped-as") {
            const bool as_user = verb == "start-as" || verb == "start-stamped-as";
            const bool stamped = verb == "start-stamped" || verb == "start-stamped-as";
            const bool probe = verb == "start-program";
            const std::string& name = step[1];
            std::vector<std::string> argv{probe ? "/usr/bin/" + step[2] : "/usr/bin/pellwick"};
            const size_t first_arg = as_user ? 5 : probe ? 3 : 2;
            for (size_t i = first_arg; i < step.size(); ++i) {
                argv.push_back(unhex(step[i]));
            }
            std::vector<gid_t> groups;
            if (as_user && step[4] != "-") {
                std::istringstream list(step[4]);
                for (std::string id; std::getline(list, id, ',');) {
                    groups.push_back(static_cast<gid_t>(std::stoi(id)));
                }
            }
            Instance& instance = s.instances[name];
            instance.out = std::string(WORK) + "/" + name + ".stdout";
            instance.err = std::string(WORK) + "/" + name + ".stderr";
            int relay_fd = -1;
            if (stamped) {
                instance.relay = start_relay(instance.out, &relay_fd);
                instance.stamped = true;
            }
            instance.pid = spawn(argv, instance.out, instance.err, as_user ? std::stoi(step[2]) : -1,
                                 as_user ? std::stoi(step[3]) : -1, groups, relay_fd);
            if (relay_fd >= 0) {
                close(relay_fd);
            }
        } else if (verb == "wait-stdout") {
            const std::string text = unhex(step[2]);
            const std::string out = s.instances[step[1]].out;
            if (!wait_until([&] { return read_file(out).find(text) != std::string::npos; }, 20000)) {
                s.errors += "stdout of " + step[1] + " never showed: " + text + "\n";
                ok = false;
            }
        } else if (verb == "wait-count") {
            const size_t wanted = static_cast<size_t>(std::stoi(step[2]));
            const std::string text = unhex(step[3]);
            const std::string out = s.instances[step[1]].out;
            if (!wait_until([&] { return count_of(read_file(out), text) >= wanted; }, 20000)) {
                s.errors += "stdout of " + step[1] + " never showed " + step[2] + " times: " + text + "\n";
                ok = false;
            }
        } else if (verb == "send") {
            if (!send_datagram(step[1], std::stoi(step[2]), unhex(step[3]), step.size() > 4 ? step[4] : "")) {
                s.errors += "could not send to " + step[1] + "\n";
            }
        } else if (verb == "send-paced") {
            std::vector<std::string> data;
            for (size_t i = 5; i < step.size(); ++i) {
                data.push_back(unhex(step[i]));
            }
            const std::string sent = send_paced(step[2], std::stoi(step[3]), std::stol(step[4]), data);
            if (sent.empty()) {
                s.errors += "could not send every datagram to " + step[2] + "\n";
            }
            s.items.emplace_back(step[1], sent);
        } else if (verb == "unplug") {
            Board& board = s.boards[static_cast<size_t>(std::stoi(step[1]))];
            const int before = hidraw_count();
            board.bound = !write_file(board.gadget + "/UDC", "\n");
            if (!wait_until([&] { return hidraw_count() < before; }, 10000)) {
                s.errors += "board " + step[1] + " still present after unplugging\n";
            }
        } else if (verb == "unplug-later") {
            Board& board = s.boards[static_cast<size_t>(std::stoi(step[1]))];
            const int delay_ms = std::stoi(step[2]);
            const pid_t pid = fork();
            if (pid == 0) {
                usleep(static_cast<useconds_t>(delay_ms) * 1000);
                _exit(write_file(board.gadget + "/UDC", "\n") ? 0 : 1);
            }
            board.bound = false;
            board.unplugger = pid;
        } else if (verb == "plug") {
            Board& board = s.boards[static_cast<size_t>(std::stoi(step[1]))];
            if (board.firmware > 0) {
                kill(board.firmware, SIGKILL);
                waitpid(board.firmware, nullptr, 0);
                board.firmware = -1;
            }
            // An unplug-later may still be on its way: the board must be
            // gone before it can come back.
            if (board.unplugger > 0) {
                waitpid(board.unplugger, nullptr, 0);
                board.unplugger = -1;
            }
            if (!wait_until([&] { return !has_hidraw(board.udc); }, 10000)) {
                s.errors += "board " + step[1] + " never went before it was plugged again\n";
            }
            board.bound = write_file(board.gadget + "/UDC", "dummy_udc." + std::to_string(board.udc));
            if (!board.bound || !wait_until([&] { return has_hidraw(board.udc); }, 10000)) {
                s.errors += "board " + step[1] + " did not come back\n";
                ok = false;
            } else {
                if (step.size() > 2) {
                    const auto now =
                        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch());
                    s.items.emplace_back(step[2], std::to_string(now.count()));
                    s.items.emplace_back(step[2] + ".wall", wall_clock_now());
                }
                ok = run_firmware(s, board);
            }
        } else if (verb == "replug") {
            Board& board = s.boards[static_cast<size_t>(std::stoi(step[1]))];
            if (board.firmware > 0) {
                kill(board.firmware, SIGKILL);
                waitpid(board.firmware, nullptr, 0);
                board.firmware = -1;
            }
            const std::string udc = "dummy_udc." + std::to_string(board.udc);
            const long long unbound_us = monotonic_us();
            const bool unbound = write_file(board.gadget + "/UDC", "\n");
            usleep(static_cast<useconds_t>(std::stoi(step[2])));
            board.bound = write_file(board.gadget + "/UDC", udc);
            if (step.size() > 3) {
                s.items.emplace_back(step[3], std::to_string(unbound_us));
                s.items.emplace_back(step[3] + ".bound", std::to_string(monotonic_us()));
            }
            // The host handles the connect change some time after the
            // bind: the old node goes, and after the hub's debounce the new
            // one comes.
            const bool went = wait_until([&] { return !has_hidraw(board.udc); }, 3000);
            if (!unbound || !board.bound || !went || !wait_until([&] { return has_hidraw(board.udc); }, 10000)) {
                s.errors += "board " + step[1] + (went ? " did not come back from a replug\n"
                                                       : "'s node never went at a replug\n");
                ok = false;
            } else {
                if (step.size() > 3) {
                    s.items.emplace_back(step[3] + ".node", std::to_string(monotonic_us()));
                }
                ok = run_firmware(s, board);
            }
        } else if (verb == "firmware") {
            Board& board = s.boards[static_cast<size_t>(std::stoi(step[1]))];
            if (board.firmware > 0) {
                kill(board.firmware, SIGKILL);
                waitpid(board.firmware, nullptr, 0);
                board.firmware = -1;
            }
            if (step[2] == "on") {
                ok = run_firmware(s, board);
            }
        } else if (verb == "sh") {
            const auto [output, ending] = run_shell(unhex(step[2]), 60000);
            s.items.emplace_back(step[1], output);
            s.items.emplace_back(step[1] + ".status", ending);
        } else if (verb == "wait-sh") {
            const std::string command = unhex(step[3]);
            const auto started = Clock::now();
            std::pair<std::string, std::string> last;
            const bool done = wait_until(
                [&] {
                    last = run_shell(command, 10000);
                    return last.second == "exit 0";
                },
                std::stoi(step[2]));
            const long waited_ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
            s.items.emplace_back(step[1], last.first);
            s.items.emplace_back(step[1] + ".status", (done ? "done after " : "timed out after ") +
                                                          std::to_string(waited_ms) + " ms");
        } else if (verb == "clock") {
            s.items.emplace_back(step[1], wall_clock_now());
        } else if (verb == "mark") {
            const auto now = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch());
            s.items.emplace_back(step[1], std::to_string(now.count()));
        } else if (verb == "churn") {
            std::vector<Board*> boards;
            for (size_t i = 5; i < step.size(); ++i) {
                boards.push_back(&s.boards[static_cast<size_t>(std::stoi(step[i]))]);
            }
            const auto [removals, virtual_removals] =
                churn_boards(s, boards, std::stoi(step[4]), std::stoi(step[2]), s.instances[step[3]]);
            s.items.emplace_back(step[1], std::to_string(removals));
            s.items.emplace_back(step[1] + ".virtual", std::to_string(virtual_removals));
        } else if (verb == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(step[1])));
        } else if (verb == "probe") {
            const Board& board = s.boards[static_cast<size_t>(std::stoi(step[1]))];
            const std::string out = std::string(WORK) + "/probe.out";
            const pid_t pid = spawn({"/usr/bin/poll_probe", board.control}, out, out);
            int status = 0;
            if (!wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 20000)) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
            }
            s.probe = read_file(out) + describe(status) + "\n";
        } else if (verb == "settle") {
            const pid_t pid = spawn({"/usr/bin/udevadm", "settle", "--timeout=20"}, "/dev/null", "/dev/null");
            int status = 0;
            waitpid(pid, &status, 0);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                s.errors += "udevadm settle: " + describe(status) + "\n";
            }
        } else if (verb == "unrule") {
            for (const std::string& node : hidraw_nodes()) {
                if (chown(node.c_str(), 0, 0) != 0 || chmod(node.c_str(), 0600) != 0) {
                    s.errors += "could not give " + node + " back to root: " + std::strerror(errno) + "\n";
                }
            }
        } else if (verb == "nodes") {
            for (const std::string& node : hidraw_nodes()) {
                struct stat info {};
                stat(node.c_str(), &info);
                char line[128];
                std::snprintf(line, sizeof line, "%s %u:%u %04o\n", node.c_str() + 5, info.st_uid, info.st_gid,
                              info.st_mode & 07777);
                s.nodes += line;
            }
        } else if (verb == "end") {
            end_instance(s, step[1], 20000);
        } else if (verb == "interrupt") {
            // Ctrl-C: with --reconnect nothing that arrives ends the run.
            if (s.instances[step[1]].pid > 0) {
                kill(s.instances[step[1]].pid, SIGINT);
            }
            end_instance(s, step[1], 20000);
        } else {
            s.errors += "unknown step " + verb + "\n";
            ok = false;
        }
    }

    for (auto& [name, instance] : s.instances) {
        end_instance(s, name, ok ? 20000 : 0);
    }
    wait_for_quiet_boards(s);
    for (auto& [name, instance] : s.instances) {
        print_block(s.name, name + ".stdout", read_file(instance.out));
        print_block(s.name, name + ".stderr", read_file(instance.err));
        print_block(s.name, name + ".status", instance.status);
        if (instance.stamped) {
            print_block(s.name, name + ".times", read_file(instance.out + ".times"));
        }
    }
    for (size_t i = 0; i < s.boards.size(); ++i) {
        print_block(s.name, "board" + std::to_string(i), read_file(s.boards[i].log));
        print_block(s.name, "board" + std::to_string(i) + ".times", read_file(s.boards[i].log + ".times"));
    }
    if (!s.probe.empty()) {
        print_block(s.name, "probe", s.probe);
    }
    if (!s.nodes.empty()) {
        print_block(s.name, "nodes", s.nodes);
    }
    if (!s.hidraw.empty()) {
        print_block(s.name, "hidraw", s.hidraw);
    }
    for (const auto& [item, text] : s.items) {
        print_block(s.name, item, text);
    }
    for (Board& board : s.boards) {
        remove_board(board);
    }
    if (!wait_until([] { return hidraw_count() == 0; }, 15000)) {
        s.errors += "boards still present after the scenario\n";
    }
    if (!s.errors.empty()) {
        print_block(s.name, "error", s.errors);
    }
    for (const Board& board : s.boards) {
        unlink(board.log.c_str());
        unlink((board.log + ".times").c_str());
        unlink(board.control.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    for (int i = 1; i < argc; ++i) {
        run_scenario(argv[i]);
    }
    std::printf("@@@ DONE\n");
    std::fflush(stdout);
    // On a serial port: wait until the last byte has gone out, before the
    // machine powers off.
    tcdrain(STDOUT_FILENO);
    return 0;
}
