// --log FILE on the real binary as a process, with the hidapi stand-in's
// boards: what reaches the file (the start line, then every line on
// standard output but the echoes and the empty ones, each with the local
// time in front, at once, whole), the files it refuses, the rotation at
// 1 MiB (and one that fails, or meets a second Pellwick), a write that fails
// later, and the stop line.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "process.h"
#include "program_texts.h"

namespace {

const std::string kBinary = test_binary(PELLWICK_BINARY);
const std::string kStandin = HIDAPI_STANDIN_LIBRARY;
const bool kWindows = windows_target();

const std::string kWaiting = "Waiting for LEDBlinky data...\n\n";
constexpr size_t kStampLength = 20;  // "2026-12-26 00:47:12 "
constexpr size_t kLogLimit = 1024 * 1024;

// The child's clock is 5 h 30 min ahead of UTC, so that a stamp in UTC, or
// in the test's own zone, is told from one in local time.
const char kZone[] = "TZ=PWK-5:30";
constexpr long kZoneOffset = 5 * 3600 + 30 * 60;

std::string port_lines(int port) {
    return "Listening on UDP Port " + std::to_string(port) +
           "\n\nInitialising UDP Socket...Initialised.\nSocket created.\n\n";
}

const std::string kExitStop = "Pellwick stopped (exit status 1)\n";

// The console's text as the log holds it: without the empty lines.
std::string without_blank_lines(const std::string& text) {
    std::string kept;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        if (text.compare(at, end - at, "\n") != 0) {
            kept += text.substr(at, end - at);
        }
        at = end;
    }
    return kept;
}

// The lines of text that are not datagram echoes.
std::string without_echoes(const std::string& text) {
    std::string kept;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        if (text.compare(at, 6, "Data: ") != 0) {
            kept += text.substr(at, end - at);
        }
        at = end;
    }
    return kept;
}

// A log's text as the program means it: the Windows build writes CR LF.
std::string log_text_of(const std::string& path) {
    std::string text = read_file(path);
    if (!kWindows) {
        return text;
    }
    std::string lf;
    for (size_t i = 0; i < text.size(); ++i) {
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
            lf += text[i];
        }
    }
    return lf;
}

// The seconds since the epoch that a stamp in the child's zone stands for,
// or -1 when the line does not begin with one.
long long stamp_time(const std::string& line) {
    tm parts{};
    if (line.size() < kStampLength || line[4] != '-' || line[7] != '-' || line[10] != ' ' || line[13] != ':' ||
        line[16] != ':' || line[19] != ' ' ||
        sscanf(line.c_str(), "%4d-%2d-%2d %2d:%2d:%2d", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
               &parts.tm_hour, &parts.tm_min, &parts.tm_sec) != 6) {
        return -1;
    }
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    return static_cast<long long>(timegm(&parts)) - kZoneOffset;
}

struct StampedLines {
    std::string text;  // the lines without their stamps
    std::string bad;   // the first line without a stamp in [from, to], if any
};

// Takes the stamps off, and checks each lies between from and to (seconds
// since the epoch).
StampedLines unstamped(const std::string& log, long long from, long long to) {
    StampedLines result;
    for (size_t at = 0; at < log.size();) {
        size_t end = log.find('\n', at);
        end = end == std::string::npos ? log.size() : end + 1;
        const std::string line = log.substr(at, end - at);
        const long long when = stamp_time(line);
        if ((when < from || when > to) && result.bad.empty()) {
            result.bad = line;
        }
        result.text += line.size() >= kStampLength ? line.substr(kStampLength) : line;
        at = end;
    }
    return result;
}

// A run's bounds on the wall clock, in seconds since the epoch. Two clocks
// give the child its stamps: time(), the kernel's coarse clock (Linux's
// build), which is updated at each tick and may still show the second
// before for a few milliseconds after it ended, and clock_gettime's precise
// CLOCK_REALTIME (Wine's, behind GetLocalTime). So the start is taken from
// the coarse clock, which is never ahead of the other, and the end from the
// precise one, which is never behind: a stamp made at the end of a second
// by Wine's clock is then not taken for one after the run.
long long now_seconds() { return static_cast<long long>(std::time(nullptr)); }
long long now_seconds_at_the_latest() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<long long>(now.tv_sec);
}

class Log : public testing::Test {
protected:
    void SetUp() override {
        directory_ = make_test_directory("log");
        ASSERT_NE(directory_, "");
        port_ = free_udp_port();
        board_log_ = directory_ + "/board.log";
        started_ = now_seconds();
    }
    void TearDown() override { EXPECT_TRUE(remove_test_directory(directory_)) << directory_; }

    std::string path(const std::string& name) const { return directory_ + "/" + name; }

    void touch(const std::string& file) {
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0) << file;
        close(fd);
    }

    // One board, B1, whose node is a file here and that goes away while the
    // file "away" exists.
    std::vector<std::string> board_environment() {
        const std::string node = native_path(path("node"));
        touch(path("node"));
        std::vector<std::string> env = standin_environment(
            kStandin, "B1|Karrow HID Port|" + node, "unplugged-if:" + native_path(path("away")) + "@" + node,
            board_log_);
        env.push_back(kZone);
        return env;
    }

    bool start(Child& child, const std::vector<std::string>& args, int port = 0,
               std::vector<std::string> wrapper = {}) {
        ChildOptions options;
        options.wrapper = wrapper.empty() ? test_wrapper() : wrapper;
        options.args = {"-p", std::to_string(port != 0 ? port : port_)};
        options.args.insert(options.args.end(), args.begin(), args.end());
        start_line_ = "Pellwick " PELLWICK_VERSION " started:";
        for (const std::string& arg : options.args) {
            start_line_ += arg.find(' ') != std::string::npos ? " \"" + arg + "\"" : " " + arg;
        }
        start_line_ += "\n";
        options.env = board_environment();
        options.crlf_lines = kWindows;
        const bool started = start_child(child, standin_binary(kBinary), options);
        EXPECT_TRUE(started);
        return started;
    }

    static bool wait_out(Child& child, const std::string& text, size_t* seen) {
        return wait_for_stdout_after(child, text, seen);
    }

    // Ends a child the way a crash or Task Manager does: no exit path.
    static void kill_now(Child& child) {
        kill(child.pid, SIGKILL);
        wait_for_exit(child);
    }

    std::string directory_;
    std::string board_log_;
    std::string start_line_;  // the log's first line for the last start
    int port_ = 0;
    long long started_ = 0;
};

// A start, a refusal by --from, a loss, a return, and echoes in between,
// then a kill: the log holds every line that standard output shows but the
// echoes and the empty ones, in order, after the start line with the
// version and the arguments as given, each stamped with the local time of
// the moment it was printed.
TEST_F(Log, HoldsEveryLineButTheEchoesWithTheLocalTime) {
    const std::string log = path("pellwick.log");
    Child child;
    ASSERT_TRUE(start(child, {"--reconnect", "--from", "127.0.0.1", "--log", native_path(log)}));
    size_t seen = 0;
    ASSERT_TRUE(wait_out(child, kWaiting, &seen)) << child.out;
    EXPECT_TRUE(send_datagram(port_, "[5,1]"));
    EXPECT_TRUE(send_datagram(port_, "[5,0]", "127.0.0.1", "127.0.0.3"));
    ASSERT_TRUE(wait_out(child, "Datagram from 127.0.0.3 ignored: not a --from address\n", &seen)) << child.out;
    touch(path("away"));
    ASSERT_TRUE(wait_out(child, "Tarnel B1 lost; waiting for it\n", &seen)) << child.out;
    EXPECT_TRUE(send_datagram(port_, "[6,1]"));
    ASSERT_TRUE(wait_out(child, "Data: [6,1]\n", &seen)) << child.out;
    unlink(path("away").c_str());
    ASSERT_TRUE(wait_out(child, "Tarnel B1 ready\n", &seen)) << child.out;
    kill_now(child);

    const std::string expected = kBanner + port_lines(port_) + kNoNotices + "Tarnel B1 ready\n\n" + kWaiting +
                                 "Datagram from 127.0.0.3 ignored: not a --from address\n"
                                 "Tarnel B1 lost; waiting for it\nTarnel B1 ready\n";
    EXPECT_EQ(without_echoes(child.out), expected);
    const StampedLines lines = unstamped(log_text_of(log), started_, now_seconds_at_the_latest());
    EXPECT_EQ(lines.text, start_line_ + without_blank_lines(expected));
    EXPECT_EQ(lines.bad, "") << "a stamp that is not the child's local time during the run";
    EXPECT_EQ(log_text_of(log).find(" \n"), std::string::npos) << "a stamped empty line";
    if (kWindows) {
        EXPECT_NE(read_file(log).find("Tarnel B1 ready\r\n"), std::string::npos) << "lines end in CR LF";
    }
}

// The log is appended to, a line left open for the exit path's prompt is
// ended in it, and the exit path's stop line comes last.
TEST_F(Log, IsAppendedToAndGetsTheLastLineWhole) {
    const std::string log = path("pellwick.log");
    {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "earlier\n", 8), 8);
        close(fd);
    }
    // The port is held, so the run ends in "Please select ...", a line
    // without line feed.
    const int held_port = free_udp_port();
    Child holder;
    ASSERT_TRUE(start(holder, {}, held_port));
    size_t seen = 0;
    ASSERT_TRUE(wait_out(holder, kWaiting, &seen)) << holder.out;
    Child child;
    ASSERT_TRUE(start(child, {"--log=" + native_path(log)}, held_port));
    ASSERT_TRUE(wait_for_exit(child));
    kill_now(holder);
    EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 1) << describe_status(child.status);
    const std::string lines = "Listening on UDP Port " + std::to_string(held_port) +
                              "\n\nInitialising UDP Socket...Initialised.\nSocket created.\n\n"
                              "Another instance is using port: " +
                              std::to_string(held_port) + "\nPlease select a different LEDBlinky Output\n";
    EXPECT_EQ(child.out, kBanner + lines);
    const std::string text = log_text_of(log);
    ASSERT_EQ(text.compare(0, 8, "earlier\n"), 0) << text;
    const StampedLines logged = unstamped(text.substr(8), started_, now_seconds_at_the_latest());
    EXPECT_EQ(logged.text, start_line_ + without_blank_lines(kBanner + lines) + kExitStop);
    EXPECT_EQ(logged.bad, "");
}

struct RefusedCase {
    const char* name;
    const char* log;  // relative to the test's directory; "{HELD}" is one a running Pellwick writes to
    std::string linux_reason;
    std::string windows_reason;
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedLog : public Log, public testing::WithParamInterface<RefusedCase> {};

// A log that cannot be written ends the run before anything listens: the
// message, then the exit path.
TEST_P(RefusedLog, EndsTheRunBeforeTheSocket) {
    const RefusedCase& c = GetParam();
    mkdir(path("a folder").c_str(), 0755);
    if (kWindows && c.windows_reason.empty()) {
        GTEST_SKIP() << "a kind of file of Linux";
    }
    Child holder;
    std::string log = path(c.log);
    int socket_fd = -1;
    if (log == path("{FIFO}")) {
        log = path("a fifo");
        ASSERT_EQ(mkfifo(log.c_str(), 0644), 0);
    } else if (log == path("{SOCKET}")) {
        log = path("a socket");
        socket_fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", log.c_str());
        ASSERT_EQ(bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << log;
    } else if (log == path("{LINK}")) {
        if (geteuid() != 0) {
            GTEST_SKIP() << "giving a link to another user takes root";
        }
        log = path("their link");
        touch(path("their target"));
        ASSERT_EQ(symlink(path("their target").c_str(), log.c_str()), 0);
        ASSERT_EQ(lchown(log.c_str(), 65534, 65534), 0);
    }
    if (log == path("{HELD}")) {
        log = path("held.log");
        ASSERT_TRUE(start(holder, {"--log", native_path(log)}, free_udp_port()));
        size_t seen = 0;
        ASSERT_TRUE(wait_out(holder, kWaiting, &seen)) << holder.out;
    }
    Child child;
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(start(child, {"--log", native_path(log)}));
    ASSERT_TRUE(wait_for_exit(child)) << "no end (a FIFO's open that waits?)";
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf("refused in %.2f s\n", seconds);
    if (holder.pid > 0) {
        kill_now(holder);
    }
    if (socket_fd >= 0) {
        close(socket_fd);
    }
    EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 1) << describe_status(child.status);
    EXPECT_EQ(child.out, kBanner + "Cannot write the log " + native_path(log) + ": " +
                             (kWindows ? c.windows_reason : c.linux_reason) + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Log, RefusedLog,
    testing::Values(RefusedCase{"in_a_folder_that_does_not_exist", "no such folder/pellwick.log",
                                "No such file or directory", "No such file or directory"},
                    RefusedCase{"a_folder", "a folder", "Is a directory", "Permission denied"},
                    RefusedCase{"written_by_another_pellwick", "{HELD}", "another Pellwick writes to it",
                                "another Pellwick writes to it"},
                    RefusedCase{"a_fifo", "{FIFO}", "it is neither a file nor a device", ""},
                    RefusedCase{"a_socket", "{SOCKET}", "it is neither a file nor a device", ""},
                    RefusedCase{"another_users_symbolic_link", "{LINK}",
                                "it is a symbolic link that another user owns", ""}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

// The user's path as typed: spaces, a letter of the ANSI code page and one
// outside it (the Windows build opens the wide command line's argument),
// in both option forms.
TEST_F(Log, TakesThePathAsTyped) {
    for (const bool with_equals : {false, true}) {
        const std::string log = path(std::string("log \xC3\xA9 \xE6\x97\xA5") + (with_equals ? " 2" : " 1") + ".txt");
        Child child;
        const std::vector<std::string> args =
            with_equals ? std::vector<std::string>{"--log=" + native_path(log)}
                        : std::vector<std::string>{"--log", native_path(log)};
        ASSERT_TRUE(start(child, args));
        size_t seen = 0;
        ASSERT_TRUE(wait_out(child, kWaiting, &seen)) << child.out;
        kill_now(child);
        const std::string text = unstamped(log_text_of(log), started_, now_seconds_at_the_latest()).text;
        const std::string start = "Pellwick " PELLWICK_VERSION " started: -p " + std::to_string(port_) + " ";
        ASSERT_EQ(text.compare(0, start.size(), start), 0) << text;
        EXPECT_EQ(text.substr(text.find('\n') + 1), without_blank_lines(child.out))
            << (with_equals ? "--log=FILE" : "--log FILE");
    }
}

// Past 1 MiB, less a stop line's room, the file becomes FILE.1 (an older
// one goes) and a new FILE begins: no line is split between the two, and
// FILE.1 is never over 1 MiB, every byte counted (on Windows each CR), for
// every room the old file has left for the run's many short lines.
TEST_F(Log, BecomesFileDotOneAtOneMebibyte) {
    const std::string log = path("pellwick.log");
    const std::string filler_line(99, 'x');
    for (const size_t room : {40, 70, 100, 130, 160, 200, 260, 400}) {
        std::string filler;
        while (filler.size() + 100 <= kLogLimit - room) {
            filler += filler_line + "\n";
        }
        filler += std::string(kLogLimit - room - filler.size() - 1, 'y') + "\n";
        {
            const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
            close(fd);
            const int old = open((log + ".1").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_EQ(write(old, "the oldest\n", 11), 11);
            close(old);
        }
        Child child;
        ASSERT_TRUE(start(child, {"--log", native_path(log)}));
        size_t seen = 0;
        ASSERT_TRUE(wait_out(child, kWaiting, &seen)) << child.out;
        kill_now(child);

        const std::string old_bytes = read_file(log + ".1");
        EXPECT_LE(old_bytes.size(), kLogLimit) << "room " << room;
        ASSERT_EQ(old_bytes.compare(0, filler.size(), filler), 0) << "FILE.1 is the old FILE; room " << room;
        EXPECT_EQ(old_bytes.back(), '\n') << "room " << room;
        EXPECT_FALSE(read_file(log).empty()) << "room " << room;
        const StampedLines lines =
            unstamped(log_text_of(log + ".1").substr(filler.size()) + log_text_of(log), started_, now_seconds_at_the_latest());
        EXPECT_EQ(lines.text,
                  start_line_ + without_blank_lines(kBanner + port_lines(port_) + "Tarnel B1 ready\n\n" + kWaiting))
            << "room " << room;
        EXPECT_EQ(lines.bad, "") << "a line split between the files; room " << room;
    }
}

// A rotation that fails (FILE.1 a folder) is said once; the file is then no
// longer written (it stays as it was, under the limit) while the bridge
// goes on and says its lines on the console.
TEST_F(Log, RotationThatFailsIsSaidOnceAndTheFileStaysBounded) {
    const std::string log = path("pellwick.log");
    ASSERT_EQ(mkdir((log + ".1").c_str(), 0755), 0);
    const std::string filler(kLogLimit - 200, 'x');
    {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
        ASSERT_EQ(write(fd, "\n", 1), 1);
        close(fd);
    }
    Child child;
    ASSERT_TRUE(start(child, {"--reconnect", "--log", native_path(log)}));
    size_t seen = 0;
    ASSERT_TRUE(wait_out(child, kWaiting, &seen)) << child.out;
    const size_t size_then = read_file(log).size();
    for (int i = 0; i < 2; ++i) {
        touch(path("away"));
        ASSERT_TRUE(wait_out(child, "Tarnel B1 lost; waiting for it\n", &seen)) << child.out;
        unlink(path("away").c_str());
        ASSERT_TRUE(wait_out(child, "Tarnel B1 ready\n", &seen)) << child.out;
    }
    kill_now(child);

    const std::string failure = "Cannot rotate the log " + native_path(log) + ": " +
                                (kWindows ? "Permission denied" : "Is a directory") +
                                "; the log is not written until it can be\n";
    size_t said = 0;
    for (size_t at = child.out.find(failure); at != std::string::npos; at = child.out.find(failure, at + 1)) {
        ++said;
    }
    EXPECT_EQ(said, 1u) << child.out;
    const std::string bytes = read_file(log);
    EXPECT_LE(bytes.size(), kLogLimit);
    EXPECT_EQ(bytes.size(), size_then) << "nothing written after the failure";
    EXPECT_EQ(unstamped(log_text_of(log).substr(filler.size() + 1), started_, now_seconds_at_the_latest()).text,
              start_line_)
        << "the lines that fitted: the start line (the limit keeps room for a stop line)";
}

// A rotation that failed is tried again at the first line a minute or more
// later, not sooner: with the way cleared at once, lines within the minute
// are still dropped; the first line after it goes to a new FILE, the old
// one is FILE.1. A minute of waiting: the retry's interval is the point.
TEST_F(Log, RotationThatFailedIsTriedAgainAfterAMinute) {
    const std::string log = path("pellwick.log");
    ASSERT_EQ(mkdir((log + ".1").c_str(), 0755), 0);
    const std::string filler = std::string(kLogLimit - 200, 'x') + "\n";
    {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
        close(fd);
    }
    Child child;
    ASSERT_TRUE(start(child, {"--reconnect", "--log", native_path(log)}));
    size_t seen = 0;
    ASSERT_TRUE(wait_out(child, kWaiting, &seen)) << child.out;
    const auto failed = std::chrono::steady_clock::now();
    ASSERT_EQ(rmdir((log + ".1").c_str()), 0);
    touch(path("away"));
    ASSERT_TRUE(wait_out(child, "Tarnel B1 lost; waiting for it\n", &seen)) << child.out;
    const double lost_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - failed).count();
    EXPECT_NE(access((log + ".1").c_str(), F_OK), 0) << "tried again after " << lost_after << " s";
    std::this_thread::sleep_until(failed + std::chrono::seconds(61));
    unlink(path("away").c_str());
    ASSERT_TRUE(wait_out(child, "Tarnel B1 ready\n", &seen)) << child.out;
    const double ready_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - failed).count();
    std::printf("lost line %.1f s after the failure (dropped), ready line %.1f s after (written)\n", lost_after,
                ready_after);
    kill_now(child);
    EXPECT_EQ(read_file(log + ".1").size(), filler.size() + kStampLength + start_line_.size() + (kWindows ? 1 : 0))
        << "FILE.1: the old file with the start line";
    EXPECT_EQ(unstamped(log_text_of(log), started_, now_seconds_at_the_latest()).text, "Tarnel B1 ready\n");
}

// The rotation keeps the claim: a second Pellwick started while the first
// stands just before and just after the rename is refused both times, and
// the first writes on. The stand-in holds the rename still (Linux only:
// it is an interposed renameat2).
TEST_F(Log, SecondPellwickDuringTheRotationIsRefused) {
    if (kWindows) {
        GTEST_SKIP() << "the pause is the Linux stand-in's renameat2";
    }
    const std::string log = path("pellwick.log");
    const std::string filler(kLogLimit - 100, 'x');
    {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
        close(fd);
    }
    const std::string pause = path("pause");
    ASSERT_EQ(mkdir(pause.c_str(), 0755), 0);
    std::vector<std::string> env = board_environment();
    env.push_back("STANDIN_ROTATION_PAUSE=" + pause);
    Child first;
    ChildOptions options;
    options.wrapper = test_wrapper();
    options.args = {"-p", std::to_string(port_), "--log", log};
    options.env = env;
    ASSERT_TRUE(start_child(first, kBinary, options));
    const std::string refused = kBanner + "Cannot write the log " + log + ": another Pellwick writes to it\n";
    for (const char* step : {"renaming", "renamed"}) {
        for (int i = 0; i < 1000 && access((pause + "/" + step).c_str(), F_OK) != 0; ++i) {
            usleep(10000);
        }
        ASSERT_EQ(access((pause + "/" + step).c_str(), F_OK), 0) << "the rotation did not come to " << step;
        Child second;
        ASSERT_TRUE(start(second, {"--log", log}, free_udp_port()));
        ASSERT_TRUE(wait_for_exit(second));
        EXPECT_EQ(second.out, refused) << "at " << step;
        touch(pause + (std::string(step) == "renaming" ? "/go" : "/go-on"));
    }
    size_t seen = 0;
    ASSERT_TRUE(wait_out(first, kWaiting, &seen)) << first.out;
    kill_now(first);
    EXPECT_EQ(read_file(log + ".1").compare(0, filler.size(), filler), 0) << "FILE.1 is the old FILE";
    EXPECT_EQ(unstamped(read_file(log), started_, now_seconds_at_the_latest()).text,
              "Pellwick " PELLWICK_VERSION " started: -p " + std::to_string(port_) + " --log " + log + "\n" +
                  without_blank_lines(kBanner + port_lines(port_) + "Tarnel B1 ready\n\n" + kWaiting));
}

// A run that ends anywhere (a kill -9 between two writes, a file left by
// something else without its last line feed) leaves no line that the next
// run's first line is glued to: that starts a line of its own.
TEST_F(Log, NextRunStartsALine) {
    const struct {
        const char* name;
        std::string before;  // the file's text before the run
        std::string kept;    // what the run leaves of it
    } cases[] = {
        {"empty", "", ""},
        {"whole lines", "earlier\n", "earlier\n"},
        {"half a line", "half a li", "half a li\n"},
    };
    for (const auto& c : cases) {
        const std::string log = path(std::string(c.name) + ".log");
        {
            const int fd = open(log.c_str(), O_WRONLY | O_CREAT, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, c.before.data(), c.before.size()), static_cast<ssize_t>(c.before.size()));
            close(fd);
        }
        for (int run = 0; run < 2; ++run) {
            Child child;
            ASSERT_TRUE(start(child, {"--log", native_path(log)}));
            size_t seen = 0;
            ASSERT_TRUE(wait_out(child, kWaiting, &seen)) << child.out;
            kill_now(child);
        }
        const std::string text = log_text_of(log);
        ASSERT_EQ(text.compare(0, c.kept.size(), c.kept), 0) << c.name << ": " << text;
        const std::string one_run =
            start_line_ + without_blank_lines(kBanner + port_lines(port_) + "Tarnel B1 ready\n\n" + kWaiting);
        const StampedLines lines = unstamped(text.substr(c.kept.size()), started_, now_seconds_at_the_latest());
        EXPECT_EQ(lines.text, one_run + one_run) << c.name;
        EXPECT_EQ(lines.bad, "") << c.name;
    }
}

// A stop that the program sees (SIGTERM, SIGINT) is one last line in the
// log, and nothing else: the process ends by the signal as without the log,
// the console's text is as it was, and the board's outputs stay as the
// last datagram left them (no all-off report).
TEST_F(Log, StopBySignalIsItsLastLineAndChangesNothingElse) {
    if (kWindows) {
        GTEST_SKIP() << "Windows' console events: tests/windows/console_check.py";
    }
    for (const auto& [signal_number, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}}) {
        const std::string log = path(std::string(name) + ".log");
        unlink(board_log_.c_str());
        Child child;
        ASSERT_TRUE(start(child, {"--log", log}));
        size_t seen = 0;
        ASSERT_TRUE(wait_out(child, kWaiting, &seen)) << child.out;
        EXPECT_TRUE(send_datagram(port_, "[5,1]"));
        ASSERT_TRUE(wait_out(child, "Data: [5,1]\n", &seen)) << child.out;
        kill(child.pid, signal_number);
        ASSERT_TRUE(wait_for_exit(child));
        EXPECT_TRUE(WIFSIGNALED(child.status) && WTERMSIG(child.status) == signal_number)
            << name << ": " << describe_status(child.status);
        const std::string console = kBanner + port_lines(port_) + "Tarnel B1 ready\n\n" + kWaiting;
        EXPECT_EQ(child.out, console + "Data: [5,1]\n") << name;
        EXPECT_EQ(unstamped(read_file(log), started_, now_seconds_at_the_latest()).text,
                  start_line_ + without_blank_lines(console) + "Pellwick stopped (" + name + ")\n")
            << name;
        const std::string board = read_file(board_log_);
        const std::string last_write = "write " + path("node") + " 00 10 00 00 00 10 00 00 00\n";
        ASSERT_GE(board.size(), last_write.size()) << board;
        EXPECT_EQ(board.substr(board.size() - last_write.size()), last_write)
            << name << ": the [5,1] report is the board's last; its log: " << board;
    }
}

// Following the user's own symbolic link: the log is the file it names.
TEST_F(Log, FollowsTheUsersOwnLink) {
    if (kWindows) {
        GTEST_SKIP() << "a symbolic link of Linux";
    }
    const std::string target = path("target.log");
    ASSERT_EQ(symlink(target.c_str(), path("link.log").c_str()), 0);
    Child child;
    ASSERT_TRUE(start(child, {"--log", path("link.log")}));
    size_t seen = 0;
    ASSERT_TRUE(wait_out(child, kWaiting, &seen)) << child.out;
    kill_now(child);
    EXPECT_EQ(unstamped(read_file(target), started_, now_seconds_at_the_latest()).text,
              start_line_ + without_blank_lines(child.out));
}

// A write that fails later (here the file size limit of the process, as a
// full disk would) is said once; the bridge goes on without the log.
TEST_F(Log, WriteThatFailsLaterIsSaidOnceAndTheBridgeGoesOn) {
    if (kWindows) {
        GTEST_SKIP() << "the file size limit is Linux's (Wine's own processes would hit it too)";
    }
    const std::string log = path("pellwick.log");
    constexpr size_t limit = 64 * 512;  // ulimit -f counts 512-byte blocks
    const std::string first_lines =
        "Pellwick " PELLWICK_VERSION " started: -p " + std::to_string(port_) + " --from 127.0.0.1 --log " + log +
        "\nPellwick\n";
    const size_t first_bytes = first_lines.size() + 2 * kStampLength;
    {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        const std::string filler = std::string(limit - first_bytes - 11, 'x') + "\n";  // the first lines fit
        ASSERT_EQ(write(fd, filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
        close(fd);
    }
    // SIGXFSZ ignored, as the kernel's default would end the process: the
    // write then fails with EFBIG.
    std::vector<std::string> wrapper = {"sh", "-c", "trap '' XFSZ; ulimit -f 64; exec \"$@\"", "sh"};
    for (const std::string& part : test_wrapper()) {
        wrapper.push_back(part);
    }
    Child child;
    ASSERT_TRUE(start(child, {"--from", "127.0.0.1", "--log", log}, 0, wrapper));
    size_t seen = 0;
    ASSERT_TRUE(wait_out(child, kWaiting, &seen)) << child.out;
    EXPECT_TRUE(send_datagram(port_, "[1,0]", "127.0.0.1", "127.0.0.3"));
    EXPECT_TRUE(send_datagram(port_, "[5,1]"));
    ASSERT_TRUE(wait_out(child, "Data: [5,1]\n", &seen)) << child.out;
    kill_now(child);

    const std::string failure = "\nCannot write the log " + log + " any more: File too large; going on without it\n";
    size_t said = 0;
    for (size_t at = child.out.find(failure); at != std::string::npos; at = child.out.find(failure, at + 1)) {
        ++said;
    }
    EXPECT_EQ(said, 1u) << child.out;
    std::string out = child.out;
    out.erase(out.find(failure) + 1, failure.size() - 1);
    EXPECT_EQ(out, kBanner + port_lines(port_) + "Tarnel B1 ready\n\n" + kWaiting +
                       "Datagram from 127.0.0.3 ignored: not a --from address\nData: [5,1]\n");
    EXPECT_NE(read_file(board_log_).find("write " + path("node") + " 00 10 00 00 00 10 00 00 00\n"),
              std::string::npos)
        << "[5,1] reached the board";
    const std::string text = read_file(log);
    EXPECT_EQ(text.size(), limit);
    EXPECT_EQ(unstamped(text.substr(limit - first_bytes - 10, first_bytes), started_, now_seconds_at_the_latest()).text,
              first_lines);
}

// A write that fails while the console's line is open ("Initialising UDP
// Socket..." waits for its "Initialised."): the console's line stays whole,
// the failure is said on the line after it. The log writes a line only once
// it is whole, so the file size limit lets every line before that one in,
// and that one's write only in part.
TEST_F(Log, AFailureWithinAnOpenLineIsSaidAfterTheLine) {
    if (kWindows) {
        GTEST_SKIP() << "the file size limit is Linux's (Wine's own processes would hit it too)";
    }
    const std::string log = path("pellwick.log");
    constexpr size_t limit = 64 * 512;  // ulimit -f counts 512-byte blocks
    // SIGXFSZ ignored, as the kernel's default would end the process: the
    // write then fails with EFBIG.
    std::vector<std::string> wrapper = {"sh", "-c", "trap '' XFSZ; ulimit -f 64; exec \"$@\"", "sh"};
    for (const std::string& part : test_wrapper()) {
        wrapper.push_back(part);
    }
    // The log's lines before that one, each stamped: the start line, the
    // banner's and the port's (the empty ones are not logged).
    const std::string before =
        without_blank_lines(kBanner + "Listening on UDP Port " + std::to_string(port_) + "\n");
    const size_t stamped_lines = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
    const size_t room = kStampLength;  // less than "STAMP Initialising UDP Socket...Initialised."
    const std::string start_line =
        "Pellwick " PELLWICK_VERSION " started: -p " + std::to_string(port_) + " --log " + log + "\n";
    const size_t written_before = start_line.size() + before.size() + stamped_lines * kStampLength;
    {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        // Ends in a line feed, so the log adds none before its first line.
        std::string filler(limit - written_before - room, 'x');
        filler.back() = '\n';
        ASSERT_EQ(write(fd, filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
        close(fd);
    }
    Child child;
    ASSERT_TRUE(start(child, {"--log", log}, 0, wrapper));
    ASSERT_EQ(start_line_, start_line);
    size_t seen = 0;
    ASSERT_TRUE(wait_out(child, kWaiting, &seen)) << child.out;
    EXPECT_TRUE(send_datagram(port_, "[5,1]"));
    ASSERT_TRUE(wait_out(child, "Data: [5,1]\n", &seen)) << child.out;
    kill_now(child);

    EXPECT_EQ(child.out, kBanner + "Listening on UDP Port " + std::to_string(port_) +
                             "\n\nInitialising UDP Socket...Initialised.\nCannot write the log " + log +
                             " any more: File too large; going on without it\nSocket created.\n\n"
                             "Tarnel B1 ready\n\n" + kWaiting + "Data: [5,1]\n");
    const std::string text = read_file(log);
    EXPECT_EQ(text.size(), limit);
    EXPECT_EQ(unstamped(text.substr(limit - written_before - room, written_before), started_,
                        now_seconds_at_the_latest())
                  .text,
              start_line + before);
}

// The one-shot commands write no log: it is the bridge's.
TEST_F(Log, IsTheBridgesOnly) {
    const std::string log = path("pellwick.log");
    Child child;
    ASSERT_TRUE(start(child, {"--version", "--log", native_path(log)}));
    ASSERT_TRUE(wait_for_exit(child));
    EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << describe_status(child.status);
    EXPECT_NE(access(log.c_str(), F_OK), 0) << "no log file made";
}

}  // namespace
