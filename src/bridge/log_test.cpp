// --log FILE on the real binary as a process, with the hidapi stand-in's
// boards: what reaches the file (every line on standard output but the
// echoes, each with the local time in front, at once), the files it refuses,
// the rotation at 1 MiB and a write that fails later.

#include <chrono>
#include <csignal>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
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
        char pattern[] = "/tmp/pellwick-log-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory_ = pattern;
        port_ = free_udp_port();
        board_log_ = directory_ + "/board.log";
        started_ = now_seconds();
    }
    void TearDown() override { ASSERT_EQ(system(("rm -rf '" + directory_ + "'").c_str()), 0); }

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
    int port_ = 0;
    long long started_ = 0;
};

// A start, a refusal by --from, a loss, a return, and echoes in between,
// then a kill: the log holds every line that standard output shows but the
// echoes, in order, each stamped with the local time of the moment it was
// printed.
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
    EXPECT_EQ(lines.text, expected);
    EXPECT_EQ(lines.bad, "") << "a stamp that is not the child's local time during the run";
    if (kWindows) {
        EXPECT_NE(read_file(log).find("Tarnel B1 ready\r\n"), std::string::npos) << "lines end in CR LF";
    }
}

// The log is appended to, and a line left open for the exit path's prompt
// is ended in it.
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
    EXPECT_EQ(logged.text, kBanner + lines);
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
    Child holder;
    std::string log = path(c.log);
    if (log == path("{HELD}")) {
        log = path("held.log");
        ASSERT_TRUE(start(holder, {"--log", native_path(log)}, free_udp_port()));
        size_t seen = 0;
        ASSERT_TRUE(wait_out(holder, kWaiting, &seen)) << holder.out;
    }
    Child child;
    ASSERT_TRUE(start(child, {"--log", native_path(log)}));
    ASSERT_TRUE(wait_for_exit(child));
    if (holder.pid > 0) {
        kill_now(holder);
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
                                "another Pellwick writes to it"}),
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
        EXPECT_EQ(unstamped(log_text_of(log), started_, now_seconds_at_the_latest()).text, child.out)
            << (with_equals ? "--log=FILE" : "--log FILE");
    }
}

// Past 1 MiB the file becomes FILE.1 (an older one goes) and a new FILE
// begins; no line is split between the two.
TEST_F(Log, BecomesFileDotOneAtOneMebibyte) {
    const std::string log = path("pellwick.log");
    const std::string filler_line(99, 'x');
    const size_t room = 100;  // the banner's three stamped lines fit (71 bytes), the next does not
    std::string filler;
    while (filler.size() + 100 <= kLogLimit - room) {
        filler += filler_line + "\n";
    }
    filler += std::string(kLogLimit - room - filler.size() - 1, 'y') + "\n";
    {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
        close(fd);
        const int old = open((log + ".1").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_EQ(write(old, "the oldest\n", 11), 11);
        close(old);
    }
    Child child;
    ASSERT_TRUE(start(child, {"--log", native_path(log)}));
    size_t seen = 0;
    ASSERT_TRUE(wait_out(child, kWaiting, &seen)) << child.out;
    kill_now(child);

    const std::string old_text = log_text_of(log + ".1");
    const std::string new_text = log_text_of(log);
    ASSERT_EQ(old_text.compare(0, filler.size(), filler), 0) << "FILE.1 is the old FILE";
    const std::string added = old_text.substr(kLogLimit - room);
    EXPECT_EQ(unstamped(added, started_, now_seconds_at_the_latest()).text, kBanner);
    EXPECT_EQ(unstamped(new_text, started_, now_seconds_at_the_latest()).text,
              port_lines(port_) + "Tarnel B1 ready\n\n" + kWaiting);
    EXPECT_LE(read_file(log + ".1").size(), kLogLimit);
    EXPECT_EQ(old_text.find("the oldest"), std::string::npos);
}

// A write that fails later (here the file size limit of the process, as a
// full disk would) is said once; the bridge goes on without the log.
TEST_F(Log, WriteThatFailsLaterIsSaidOnceAndTheBridgeGoesOn) {
    if (kWindows) {
        GTEST_SKIP() << "the file size limit is Linux's (Wine's own processes would hit it too)";
    }
    const std::string log = path("pellwick.log");
    constexpr size_t limit = 64 * 512;  // ulimit -f counts 512-byte blocks
    {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        const std::string filler(limit - 100, 'x');  // the banner's three lines fit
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
    EXPECT_EQ(unstamped(text.substr(limit - 100, 3 * kStampLength + 11), started_, now_seconds_at_the_latest()).text,
              kBanner);
}

// A write that fails while the console's line is open ("Initialising UDP
// Socket..." waits for its "Initialised."): the console's line stays whole,
// the failure is said on the line after it. The file size limit lets every
// line before that one in, and that one's write only in part.
TEST_F(Log, AFailureWithinAnOpenLineIsSaidAfterTheLine) {
    if (kWindows) {
        GTEST_SKIP() << "the file size limit is Linux's (Wine's own processes would hit it too)";
    }
    const std::string log = path("pellwick.log");
    constexpr size_t limit = 64 * 512;  // ulimit -f counts 512-byte blocks
    // Each line stamped: the banner's three, the port's, and the empty one
    // that "\nInitialising UDP Socket..." begins with.
    const std::string before = kBanner + "Listening on UDP Port " + std::to_string(port_) + "\n\n";
    const size_t written_before = before.size() + 5 * kStampLength;
    const size_t room = kStampLength;  // less than "STAMP Initialising UDP Socket..."
    {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        const std::string filler(limit - written_before - room, 'x');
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
    ASSERT_TRUE(start(child, {"--log", log}, 0, wrapper));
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
              before);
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
