// The receive loop of the real binary as a process, with the hidapi
// stand-in preloaded, whose boards the tests take away and give back:
// --reconnect's shadow state, its waits and returns, which board it takes,
// the lock that keeps two Pellwicks off one board, and what still ends the
// run. Messages and the boards' reports byte for byte.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform.h"
#include "process.h"
#include "program_texts.h"

namespace {

const std::string kBinary = test_binary(PELLWICK_BINARY);
const std::string kStandin = HIDAPI_STANDIN_LIBRARY;
const bool kWindows = windows_target();

const std::string kWaiting = "Waiting for LEDBlinky data...\n\n";
const std::string kNoBoard = "No Tarnel board is plugged in\n";  // after "Tarnel not found"
const std::string kOversize(520, '#');
const std::string kTooLong =
    "recvfrom() failed with error code : " + std::to_string(kWindows ? 10040 : 90) + "\n";

std::string port_lines(int port) {
    return "Listening on UDP Port " + std::to_string(port) +
           "\n\nInitialising UDP Socket...Initialised.\nSocket created.\n\n";
}

// The stand-in's log lines.
std::string opened(const std::string& path) { return "open " + path + "\n"; }
std::string wrote(const std::string& path, const std::string& hex) { return "write " + path + " " + hex + "\n"; }
std::string closed(const std::string& path) { return "close " + path + "\n"; }
std::string read_failed(const std::string& path) { return "read-failed " + path + "\n"; }
std::string write_failed(const std::string& path) { return "write-failed " + path + "\n"; }
std::string refused(const std::string& path) { return "open-failed " + path + "\n"; }

std::string frame(std::vector<int> on_outputs) {
    std::string text = "[";
    for (int i = 0; i < 128; ++i) {
        int value = 0;
        for (int output : on_outputs) {
            value = output == i + 1 ? 1 : value;
        }
        text += (i == 0 ? "" : ",") + std::to_string(value);
    }
    return text + "]";
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++n;
    }
    return n;
}

// TEXT repeated as often as LOG holds it: for the looks, whose number
// depends on the time.
std::string as_often_as_in(const std::string& log, const std::string& text) {
    std::string repeated;
    for (size_t n = count_of(log, text); n > 0; --n) {
        repeated += text;
    }
    return repeated;
}

enum class Do {
    SEND,      // text: a datagram
    SEND_FROM_127_0_0_3,  // text: a datagram, from 127.0.0.3 (a sender a case's --from may leave out)
    PULL,      // text: the board's name; it goes away
    PLUG,      // text: the board's name; it comes back
    DENY,      // text: the board's name; its node refuses this user, as before udev applied its rule
    ALLOW,     // text: the board's name; it opens again
    WAIT_OUT,  // text: appears on stdout after what the last WAIT_OUT matched
    WAIT_LOG,  // text: a log line; count: until the log holds it that often
    WAIT_WHOLE_LOG,  // text: until the log is this
    SLEEP,     // count: milliseconds
    INTERRUPT, // Ctrl-C: with --reconnect nothing that arrives ends the run
    NOTICE,    // text: a device notice of udevd's for the stand-in's FIFO ("add", "remove 1234:5678")
    KERNEL_NOTICE,  // text: the same, of the kernel's
    QUIET,     // count: milliseconds during which stdout gets nothing more
    OUT_SOON,  // text: as WAIT_OUT; count: within so many milliseconds of the last NOTICE
    SLEEP_EVENT,  // text: a line for the stand-in's FIFO of the system's sleeps ("resume 5000", "clock-set")
};

struct Step {
    Do what;
    std::string text;
    int count = 0;
};

// A board of a scenario: its serial and name (the stand-in's path, a file in
// the test's directory, so that Linux's lock has a node to hold); present at
// start or not.
struct ScenarioBoard {
    std::string serial;
    std::string name;
    bool present = true;
};

class Reconnect : public testing::Test {
protected:
    void SetUp() override {
        directory_ = make_test_directory("loop");
        ASSERT_NE(directory_, "");
        port_ = free_udp_port();
    }
    void TearDown() override {
        for (const int fd : {notices_fd_, kernel_notices_fd_, sleeps_fd_}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        EXPECT_TRUE(remove_test_directory(directory_)) << directory_;
    }

    std::string file(const std::string& name) {
        return directory_ + "/" + name;
    }
    void touch(const std::string& path) {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0) << path;
        close(fd);
    }

    // The board's path as the program is given it: a file that exists.
    std::string board_path(const std::string& name) {
        const std::string node = file("node-" + name);
        touch(node);
        return native_path(node);
    }
    std::string away_file(const std::string& name) { return file("away-" + name); }

    // The stand-in's device notices, as udevd would send them: the
    // environment entry that gives them to the program. With @p kernel, the
    // kernel's events (STANDIN_UDEV_KERNEL_EVENTS).
    std::string notices_entry(bool kernel = false) {
        const std::string fifo = file(kernel ? "kernel-notices" : "notices");
        int& fd = kernel ? kernel_notices_fd_ : notices_fd_;
        fd = open_notices_fifo(fifo);
        EXPECT_GE(fd, 0) << fifo;
        return (kernel ? "STANDIN_UDEV_KERNEL_EVENTS=" : "STANDIN_UDEV_EVENTS=") + fifo;
    }
    void notify(const std::string& line, bool kernel = false) {
        const std::string text = line + "\n";
        EXPECT_EQ(write(kernel ? kernel_notices_fd_ : notices_fd_, text.data(), text.size()),
                  static_cast<ssize_t>(text.size()));
        notified_ = std::chrono::steady_clock::now();
    }
    std::string denied_file(const std::string& name) { return file("denied-" + name); }
    // The stand-in's sleeps of the system (tests/udev_standin.cpp): the
    // environment entry that gives them to the program.
    std::string sleeps_entry() {
        const std::string fifo = file("sleeps");
        sleeps_fd_ = open_notices_fifo(fifo);
        EXPECT_GE(sleeps_fd_, 0) << fifo;
        return "STANDIN_SLEEP_EVENTS=" + fifo;
    }

    // The stand-in set up with these boards, each of which the test can take
    // away and give back, and its log at log.
    std::vector<std::string> environment(const std::vector<ScenarioBoard>& boards, const std::string& log,
                                         std::string fail = "") {
        std::string devices;
        for (const ScenarioBoard& board : boards) {
            const std::string path = board_path(board.name);
            devices += (devices.empty() ? "" : ";") + board.serial + "|Karrow HID Port|" + path;
            fail += (fail.empty() ? "" : ",") + std::string("unplugged-if:") + native_path(away_file(board.name)) +
                    "@" + path + ",denied-if:" + native_path(denied_file(board.name)) + "@" + path;
            if (!board.present) {
                touch(away_file(board.name));
            }
        }
        return standin_environment(kStandin, devices, fail, log);
    }

    bool start(Child& child, const std::vector<std::string>& args, const std::vector<std::string>& env,
               ChildStdin stdin_kind = ChildStdin::DevNull) {
        ChildOptions options;
        options.wrapper = test_wrapper();
        options.args = {"-p", std::to_string(port_)};
        options.args.insert(options.args.end(), args.begin(), args.end());
        options.env = env;
        options.stdin_kind = stdin_kind;
        options.crlf_lines = kWindows;
        const bool started = start_child(child, standin_binary(kBinary), options);
        EXPECT_TRUE(started);
        return started;
    }

    // Waits until stdout holds text after offset *seen; moves *seen past it.
    static bool wait_out(Child& child, const std::string& text, size_t* seen, int timeout_ms = 8000) {
        return wait_for_stdout_after(child, text, seen, timeout_ms);
    }

    static bool wait_log(const std::string& log, const std::string& line, int count, int timeout_ms = 8000) {
        for (int waited = 0; waited < timeout_ms; waited += 10) {
            if (static_cast<int>(count_of(read_file(log), line)) >= count) {
                return true;
            }
            usleep(10 * 1000);
        }
        return false;
    }

    void run_steps(Child& child, const std::vector<Step>& steps, const std::string& log) {
        size_t seen = 0;
        bool sent = false;     // whether a datagram was sent before
        SeenSoFar before_it;   // what there was before it
        // Each datagram once the one before is handled, so that each is
        // taken alone.
        const auto send = [&](const std::string& bytes, const char* from) {
            if (sent) {
                wait_until_handled(child, port_, log, before_it);
            }
            before_it = seen_so_far(child, log);
            sent = true;
            EXPECT_TRUE(send_datagram(port_, bytes, "127.0.0.1", from));
        };
        for (const Step& step : steps) {
            switch (step.what) {
            case Do::SEND:
                send(step.text, nullptr);
                break;
            case Do::SEND_FROM_127_0_0_3:
                send(step.text, "127.0.0.3");
                break;
            case Do::PULL:
                touch(away_file(step.text));
                break;
            case Do::PLUG:
                unlink(away_file(step.text).c_str());
                break;
            case Do::DENY:
                touch(denied_file(step.text));
                break;
            case Do::ALLOW:
                unlink(denied_file(step.text).c_str());
                break;
            case Do::WAIT_OUT:
                ASSERT_TRUE(wait_out(child, step.text, &seen)) << "no \"" << step.text << "\"; stdout:\n" << child.out;
                break;
            case Do::WAIT_LOG:
                ASSERT_TRUE(wait_log(log, step.text, step.count))
                    << "not " << step.count << " times \"" << step.text << "\"; log:\n" << read_file(log);
                break;
            case Do::WAIT_WHOLE_LOG:
                for (int waited = 0; waited < 8000 && read_file(log) != step.text; waited += 10) {
                    usleep(10 * 1000);
                }
                break;
            case Do::SLEEP:
                usleep(static_cast<useconds_t>(step.count) * 1000);
                break;
            case Do::INTERRUPT:
                kill(child.pid, SIGINT);
                break;
            case Do::NOTICE:
                notify(step.text);
                break;
            case Do::KERNEL_NOTICE:
                notify(step.text, true);
                break;
            case Do::SLEEP_EVENT: {
                const std::string text = step.text + "\n";
                EXPECT_EQ(write(sleeps_fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
                notified_ = std::chrono::steady_clock::now();
                break;
            }
            case Do::QUIET: {
                const size_t before = child.out.size();
                wait_for_stdout(child, "\x01", step.count);  // reads what comes meanwhile; "\x01" never comes
                EXPECT_EQ(child.out.substr(before), "") << "within " << step.count << " ms";
                break;
            }
            case Do::OUT_SOON: {
                ASSERT_TRUE(wait_out(child, step.text, &seen)) << "no \"" << step.text << "\"; stdout:\n" << child.out;
                const auto after = std::chrono::duration_cast<std::chrono::microseconds>(
                                       std::chrono::steady_clock::now() - notified_)
                                       .count();
                std::printf("    \"%s\" %.1f ms after the notice (bound %d ms)\n",
                            step.text.substr(0, step.text.find('\n')).c_str(), static_cast<double>(after) / 1000,
                            step.count);
                EXPECT_LE(after, step.count * 1000L) << step.text;
                break;
            }
            }
        }
    }

    std::string directory_;
    int port_ = 0;
    int notices_fd_ = -1;
    int kernel_notices_fd_ = -1;
    int sleeps_fd_ = -1;
    std::chrono::steady_clock::time_point notified_{};
};

void expect_exit_1(const Child& child) {
    EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 1)
        << describe_status(child.status) << "\nstderr:\n" << child.err;
}

// One run: the boards, the options, what the test does, and everything the
// program prints after its port lines and every line of the stand-in's log.
struct ScenarioCase {
    const char* name;
    std::vector<ScenarioBoard> boards;
    std::vector<std::string> args;
    std::string fail;         // further stand-in failures; "{A}" stands for board a's path
    std::vector<Step> steps;  // the last one ends the run
    std::string out;          // after the port lines; "{A}" stands for board a's path, "{B}" for b's
    std::string log;
    bool notices = false;     // device notices from the stand-in's FIFO; without, none
    bool kernel_notices = false;  // the kernel's too, from a FIFO of their own
    bool sleeps = false;      // the system's sleeps from the stand-in's FIFO
};
void PrintTo(const ScenarioCase& c, std::ostream* os) { *os << c.name; }

class ReconnectScenario : public Reconnect, public testing::WithParamInterface<ScenarioCase> {};

std::string with_paths(std::string text, const std::string& a, const std::string& b) {
    for (size_t at; (at = text.find("{A}")) != std::string::npos;) {
        text.replace(at, 3, a);
    }
    for (size_t at; (at = text.find("{B}")) != std::string::npos;) {
        text.replace(at, 3, b);
    }
    return text;
}

TEST_P(ReconnectScenario, PrintsAndWritesExactlyThis) {
    const ScenarioCase& c = GetParam();
    ASSERT_FALSE(c.steps.empty() && c.args == std::vector<std::string>{"--reconnect"}) << "a run that never ends";
    const std::string log = file("board.log");
    const std::string a = native_path(directory_ + "/node-a");
    const std::string b = native_path(directory_ + "/node-b");
    std::vector<std::string> env = environment(c.boards, log, with_paths(c.fail, a, b));
    if (c.notices) {
        if (kWindows) {
            GTEST_SKIP() << "the Windows build's device notices are Windows' own: the Wine rig tries them";
        }
        env.push_back(notices_entry());
    }
    if (c.sleeps) {
        if (kWindows) {
            GTEST_SKIP() << "the stand-in's sleeps are Linux's timer; Windows' power broadcast is not stood in for";
        }
        env.push_back(sleeps_entry());
    }
    if (c.kernel_notices) {
        env.push_back(notices_entry(true));
    }
    Child child;
    ASSERT_TRUE(start(child, c.args, env));
    std::vector<Step> steps = c.steps;
    for (Step& step : steps) {
        step.text = with_paths(step.text, a, b);
    }
    // The ready line comes before the shadow report: Ctrl-C once the board
    // has taken every report it is to get.
    if (!steps.empty() && steps.back().what == Do::INTERRUPT) {
        steps.insert(steps.end() - 1, Step{Do::WAIT_WHOLE_LOG, with_paths(c.log, a, b)});
    }
    run_steps(child, steps, log);
    EXPECT_TRUE(wait_for_exit(child)) << child.out;
    const bool reconnect = std::find(c.args.begin(), c.args.end(), "--reconnect") != c.args.end();
    EXPECT_EQ(child.out,
              kBanner + port_lines(port_) + (reconnect && !c.notices ? kNoNotices : "") + with_paths(c.out, a, b));
    EXPECT_EQ(read_file(log), with_paths(c.log, a, b));
    if (!steps.empty() && steps.back().what == Do::INTERRUPT) {
        EXPECT_TRUE(ended_by_interrupt(child.status)) << describe_status(child.status);
    } else {
        expect_exit_1(child);
    }
}

const Step kEnd{Do::SEND, kOversize};
// The end of a run with --reconnect: Ctrl-C, which leaves the outputs as they
// are (no all-off report, no close).
const Step kStop{Do::INTERRUPT, ""};
Step send(const std::string& text) { return {Do::SEND, text}; }
Step out(const std::string& text) { return {Do::WAIT_OUT, text}; }
Step pull(const std::string& name) { return {Do::PULL, name}; }
Step plug(const std::string& name) { return {Do::PLUG, name}; }
Step notice(const std::string& line) { return {Do::NOTICE, line}; }
Step kernel_notice(const std::string& line) { return {Do::KERNEL_NOTICE, line}; }
Step sleep_event(const std::string& line) { return {Do::SLEEP_EVENT, line}; }
Step deny(const std::string& name) { return {Do::DENY, name}; }
Step allow(const std::string& name) { return {Do::ALLOW, name}; }
Step quiet(int milliseconds) { return {Do::QUIET, "", milliseconds}; }
Step out_soon(const std::string& text, int milliseconds) { return {Do::OUT_SOON, text, milliseconds}; }

//                                      id state word  mask word
const char kReport3On[] =              "00 04 00 00 00 04 00 00 00";
const char kReport2On[] =              "00 02 00 00 00 02 00 00 00";
const char kAllOff[] =                 "00 00 00 00 00 ff ff ff ff";

// 520 bytes whose first 519 read as "[5,1]".
const std::string kOversizePair = "[5,1]" + std::string(515, ' ');
const std::string kTooLongIgnored = "Datagram from 127.0.0.1 ignored: longer than 519 bytes\n";

// "[1,1,...]": COUNT values of 1.
std::string ones(int count) {
    std::string text = "[1";
    for (int i = 1; i < count; ++i) {
        text += ",1";
    }
    return text + "]";
}

INSTANTIATE_TEST_SUITE_P(
    Loop, ReconnectScenario,
    testing::Values(
        // Items 1, 3, 5: pulled while idle, datagrams taken meanwhile, back
        // with the whole shadow state in one report before any other.
        ScenarioCase{
            "lost_while_idle_then_back_with_the_shadow_state",
            {{"B1", "a"}},
            {"--reconnect"},
            "",
            {out(kWaiting), send("[3,1]"), send(frame({1, 2, 32})), send("[2,0]"), out("Data: [2,0]\n"), pull("a"),
             out("Tarnel B1 lost; waiting for it\n"), send("[5,1]"), send("[32,0]"), send("[33,1]"), send("[0,1]"),
             send("[1,1,1]"), send("[8,1]"), out("Data: [8,1]\n"), plug("a"), out("Tarnel B1 ready\n"),
             send("[3,0]"), out("Data: [3,0]\n"), kStop},
            "Tarnel B1 ready\n\n" + kWaiting + "Data: [3,1]\nData: " + frame({1, 2, 32}) +
                "\nData: [2,0]\nTarnel B1 lost; waiting for it\nData: [5,1]\nData: [32,0]\nData: [33,1]\n"
                "Data: [0,1]\nData: [1,1,1]\nData: [8,1]\nTarnel B1 ready\nData: [3,0]\n",
            "init\n" + opened("{A}") + wrote("{A}", kReport3On) +
                wrote("{A}", "00 03 00 00 80 ff ff ff ff") +  // outputs 1, 2, 32 (3 off)
                wrote("{A}", "00 00 00 00 00 02 00 00 00") +  // 2 off
                read_failed("{A}") + closed("{A}") + opened("{A}") +
                //           id state word  mask word: outputs 1, 5, 8 on; 2, 3, 32 off
                wrote("{A}", "00 91 00 00 00 ff ff ff ff") + wrote("{A}", "00 00 00 00 00 04 00 00 00")},
        // Items 2, 5: started without the board; datagrams echoed and kept.
        ScenarioCase{
            "started_without_the_board",
            {{"B1", "a", false}},
            {"--reconnect"},
            "",
            {out(kWaiting), send("[2,1]"), send("[4,1]"), send("[4,0]"), out("Data: [4,0]\n"), plug("a"),
             out("Tarnel B1 ready\n"), kStop},
            "Tarnel not found; waiting for it\n" + kNoBoard + kWaiting +
                "Data: [2,1]\nData: [4,1]\nData: [4,0]\nTarnel B1 ready\n",
            "init\n" + opened("{A}") + wrote("{A}", "00 02 00 00 00 ff ff ff ff")},
        // Item 3: a failed write is a loss; the datagram is still taken and
        // echoed after the lost line.
        ScenarioCase{
            "a_failed_write_is_a_loss",
            {{"B1", "a"}},
            {"--reconnect"},
            "",
            {out(kWaiting), send("[3,1]"), out("Data: [3,1]\n"), pull("a"), send("[2,1]"),
             out("Tarnel B1 lost; waiting for it\nData: [2,1]\n"), plug("a"), out("Tarnel B1 ready\n"), kStop},
            "Tarnel B1 ready\n\n" + kWaiting + "Data: [3,1]\nTarnel B1 lost; waiting for it\nData: [2,1]\n"
                "Tarnel B1 ready\n",
            "init\n" + opened("{A}") + wrote("{A}", kReport3On) + write_failed("{A}") + closed("{A}") +
                opened("{A}") + wrote("{A}", "00 06 00 00 00 ff ff ff ff")},
        // --from: a refused sender's datagrams, while the board is away,
        // change no shadow state (output 5 stays off) and end nothing.
        ScenarioCase{
            "refused_senders_leave_the_shadow_state",
            {{"B1", "a"}},
            {"--reconnect", "--from", "127.0.0.1"},
            "",
            {out(kWaiting), send("[3,1]"), out("Data: [3,1]\n"), pull("a"), send("[2,1]"),
             out("Tarnel B1 lost; waiting for it\nData: [2,1]\n"), {Do::SEND_FROM_127_0_0_3, "[5,1]"},
             {Do::SEND_FROM_127_0_0_3, kOversize}, out("Datagram from 127.0.0.3 ignored: not a --from address\n"),
             plug("a"), out("Tarnel B1 ready\n"), kStop},
            "Tarnel B1 ready\n\n" + kWaiting + "Data: [3,1]\nTarnel B1 lost; waiting for it\nData: [2,1]\n"
                "Datagram from 127.0.0.3 ignored: not a --from address\nTarnel B1 ready\n",
            "init\n" + opened("{A}") + wrote("{A}", kReport3On) + write_failed("{A}") + closed("{A}") +
                opened("{A}") + wrote("{A}", "00 06 00 00 00 ff ff ff ff")},
        // A refused sender is named for --from, whatever its datagram: also
        // when its first one is longer than 519 bytes.
        ScenarioCase{
            "a_refused_senders_first_datagram_too_long_is_refused_for_from",
            {{"B1", "a"}},
            {"--reconnect", "--from", "127.0.0.1"},
            "",
            {out(kWaiting), {Do::SEND_FROM_127_0_0_3, kOversizePair},
             out("Datagram from 127.0.0.3 ignored: not a --from address\n"), send("[3,1]"), out("Data: [3,1]\n"),
             kStop},
            "Tarnel B1 ready\n\n" + kWaiting + "Datagram from 127.0.0.3 ignored: not a --from address\nData: [3,1]\n",
            "init\n" + opened("{A}") + wrote("{A}", kReport3On)},
        // Item 5: the shadow report's write fails (the board went again at
        // once): lost again, and back at the next look.
        ScenarioCase{
            "a_failed_shadow_report_is_a_loss_again",
            {{"B1", "a", false}},
            {"--reconnect"},
            "write:1",
            {out(kWaiting), send("[2,1]"), out("Data: [2,1]\n"), plug("a"),
             out("Tarnel B1 ready\nTarnel B1 lost; waiting for it\nTarnel B1 ready\n"), kStop},
            "Tarnel not found; waiting for it\n" + kNoBoard + kWaiting +
                "Data: [2,1]\nTarnel B1 ready\nTarnel B1 lost; waiting for it\nTarnel B1 ready\n",
            "init\n" + opened("{A}") + write_failed("{A}") + closed("{A}") + opened("{A}") +
                wrote("{A}", "00 02 00 00 00 ff ff ff ff")},
        // Item 6: with -d only that serial; a board with another serial
        // that is there is not taken, also after a loss.
        ScenarioCase{
            "named_board_only",
            {{"SER-A", "a"}, {"SER-B", "b", false}},
            {"--reconnect", "-d", "SER-B"},
            "",
            // The ready line comes before the shadow report: b is pulled
            // once it has the report, so that the idle check finds it gone.
            {out(kWaiting), send("[2,1]"), {Do::SLEEP, "", 1500}, plug("b"), out("Tarnel SER-B ready\n"),
             {Do::WAIT_LOG, wrote("{B}", "00 02 00 00 00 ff ff ff ff"), 1}, pull("b"), out("Tarnel SER-B lost; waiting for it\n"), {Do::SLEEP, "", 1500}, plug("b"),
             out("Tarnel SER-B ready\n"), kStop},
            "Tarnel not found; waiting for it\nNo board with serial SER-B; boards here: SER-A\n" + kWaiting +
                "Data: [2,1]\nTarnel SER-B ready\nTarnel SER-B lost; waiting for it\nTarnel SER-B ready\n",
            "init\n" + opened("{B}") + wrote("{B}", "00 02 00 00 00 ff ff ff ff") + read_failed("{B}") +
                closed("{B}") + opened("{B}") + wrote("{B}", "00 02 00 00 00 ff ff ff ff")},
        // Item 6: without -d the first board at start, after a loss only
        // one with its serial, though another is there.
        ScenarioCase{
            "without_a_name_the_first_then_only_its_serial",
            {{"SER-A", "a"}, {"SER-B", "b"}},
            {"--reconnect"},
            "",
            {out(kWaiting), pull("a"), out("Tarnel SER-A lost; waiting for it\n"), send("[2,1]"),
             {Do::SLEEP, "", 2500}, plug("a"), out("Tarnel SER-A ready\n"), kStop},
            "Tarnel SER-A ready\n\n" + kWaiting + "Tarnel SER-A lost; waiting for it\nData: [2,1]\n"
                "Tarnel SER-A ready\n",
            "init\n" + opened("{A}") + read_failed("{A}") + closed("{A}") + opened("{A}") +
                wrote("{A}", "00 02 00 00 00 ff ff ff ff")},
        // Item 6: a board without a serial comes back as the first board
        // without one; one with a serial is not taken.
        ScenarioCase{
            "the_first_board_without_serial",
            {{"", "a"}, {"SER-B", "b"}},
            {"--reconnect"},
            "",
            {out(kWaiting), pull("a"), out("Tarnel  lost; waiting for it\n"), {Do::SLEEP, "", 1500}, plug("a"),
             out("Tarnel  ready\n"), kStop},
            "Tarnel  ready\n\n" + kWaiting + "Tarnel  lost; waiting for it\nTarnel  ready\n",
            "init\n" + opened("{A}") + read_failed("{A}") + closed("{A}") + opened("{A}") + wrote("{A}", kAllOff)},
        // With --reconnect a datagram longer than 519 bytes changes nothing,
        // is not echoed and ends nothing, the board there or away; its
        // sender is named once. Its first 519 bytes would read "[5,1]".
        ScenarioCase{
            "too_long_with_the_board_there_changes_nothing",
            {{"B1", "a"}},
            {"--reconnect"},
            "",
            {out(kWaiting), send("[2,1]"), out("Data: [2,1]\n"), send(kOversizePair), send(kOversizePair),
             send("[3,1]"), out("Data: [3,1]\n"), kStop},
            "Tarnel B1 ready\n\n" + kWaiting + "Data: [2,1]\n" + kTooLongIgnored + "Data: [3,1]\n",
            "init\n" + opened("{A}") + wrote("{A}", kReport2On) + wrote("{A}", kReport3On)},
        ScenarioCase{
            "too_long_with_the_board_away_changes_nothing",
            {{"B1", "a"}},
            {"--reconnect"},
            "",
            {out(kWaiting), send("[2,1]"), out("Data: [2,1]\n"), pull("a"), out("Tarnel B1 lost; waiting for it\n"),
             send(kOversizePair), send("[3,1]"), out("Data: [3,1]\n"), plug("a"), out("Tarnel B1 ready\n"), kStop},
            "Tarnel B1 ready\n\n" + kWaiting + "Data: [2,1]\nTarnel B1 lost; waiting for it\n" + kTooLongIgnored +
                "Data: [3,1]\nTarnel B1 ready\n",
            "init\n" + opened("{A}") + wrote("{A}", kReport2On) + read_failed("{A}") + closed("{A}") + opened("{A}") +
                //           id state word  mask word: outputs 2, 3 on, 5 off
                wrote("{A}", "00 06 00 00 00 ff ff ff ff")},
        // 32 to 127 values drive nothing and leave the shadow state as it
        // was: the return's report has every output off.
        ScenarioCase{
            "values_short_of_a_frame_leave_the_shadow_state",
            {{"B1", "a"}},
            {"--reconnect"},
            "",
            {out(kWaiting), send(ones(32)), send(ones(127)), out("Data: " + ones(127) + "\n"), pull("a"),
             out("Tarnel B1 lost; waiting for it\n"), plug("a"), out("Tarnel B1 ready\n"), kStop},
            "Tarnel B1 ready\n\n" + kWaiting + "Data: " + ones(32) + "\nData: " + ones(127) +
                "\nTarnel B1 lost; waiting for it\nTarnel B1 ready\n",
            "init\n" + opened("{A}") + read_failed("{A}") + closed("{A}") + opened("{A}") + wrote("{A}", kAllOff)},
        // With device notices the board is not read while it is there: a
        // pull is noticed at udev's removal (another device's changes
        // nothing), and the board is looked for at an arrival (another
        // device's starts no search), with the shadow state. The look a
        // second after the loss finds nothing; the next would be 30 s on.
        ScenarioCase{
            "with_notices_lost_at_the_removal_and_back_at_the_arrival",
            {{"B1", "a"}},
            {"--reconnect"},
            "",
            {out(kWaiting), send("[5,1]"), out("Data: [5,1]\n"), pull("a"), quiet(1200), send("x"), out("Data: x\n"),
             notice("remove 1234:5678"), quiet(500), notice("remove"), out_soon("Tarnel B1 lost; waiting for it\n", 250), send("[3,1]"),
             out("Data: [3,1]\n"), quiet(1500), plug("a"), notice("add 1234:5678"), quiet(1500), notice("add"),
             out_soon("Tarnel B1 ready\n", 250), kStop},
            "Tarnel B1 ready\n\n" + kWaiting +
                "Data: [5,1]\nData: x\nTarnel B1 lost; waiting for it\nData: [3,1]\nTarnel B1 ready\n",
            "init\n" + opened("{A}") + wrote("{A}", "00 10 00 00 00 10 00 00 00") + read_failed("{A}") +
                closed("{A}") + opened("{A}") + wrote("{A}", "00 14 00 00 00 ff ff ff ff"),
            true},
        // A monitor that ran over (POLLERR, ENOBUFS) may have lost the
        // board's notice: with the board there a read follows (here it
        // finds the board gone), with it away a look (here it finds it
        // back), each at once, not at the look 30 s later or the next write.
        // The look a second after the loss comes before the plug.
        ScenarioCase{
            "with_notices_an_overflow_is_read_or_looked_at_at_once",
            {{"B1", "a"}},
            {"--reconnect"},
            "",
            {out(kWaiting), pull("a"), quiet(1500), notice("overflow"),
             out_soon("Tarnel B1 lost; waiting for it\n", 250), quiet(1500), plug("a"), quiet(1500),
             notice("overflow"),
             out_soon("Tarnel B1 ready\n", 250), kStop},
            "Tarnel B1 ready\n\n" + kWaiting + "Tarnel B1 lost; waiting for it\nTarnel B1 ready\n",
            "init\n" + opened("{A}") + read_failed("{A}") + closed("{A}") + opened("{A}") + wrote("{A}", kAllOff),
            true},
        // Started without the board: found at its arrival, not before.
        ScenarioCase{
            "with_notices_started_without_the_board",
            {{"B1", "a", false}},
            {"--reconnect"},
            "",
            {out(kWaiting), send("[2,1]"), out("Data: [2,1]\n"), plug("a"), quiet(1500), notice("add"),
             out_soon("Tarnel B1 ready\n", 250), kStop},
            "Tarnel not found; waiting for it\n" + kNoBoard + kWaiting + "Data: [2,1]\nTarnel B1 ready\n",
            "init\n" + opened("{A}") + wrote("{A}", "00 02 00 00 00 ff ff ff ff"),
            true},
        // Where udevd's events never come (a service in a network namespace
        // of its own), the kernel's serve: the removal is a loss, and at an
        // arrival the node that refuses the user until udev's rule is
        // applied is looked at again a second later.
        ScenarioCase{
            "with_the_kernels_notices_alone",
            {{"B1", "a"}},
            {"--reconnect"},
            "",
            {out(kWaiting), pull("a"), quiet(1500), kernel_notice("remove"),
             out_soon("Tarnel B1 lost; waiting for it\n", 250), deny("a"), plug("a"), kernel_notice("add"),
             quiet(300), allow("a"), out_soon("Tarnel B1 ready\n", 1500), kStop},
            "Tarnel B1 ready\n\n" + kWaiting + "Tarnel B1 lost; waiting for it\nTarnel B1 ready\n",
            "init\n" + opened("{A}") + read_failed("{A}") + closed("{A}") + refused("{A}") + opened("{A}") +
                wrote("{A}", kAllOff),
            true, true},
        // Without --reconnect the removal ends the run at once.
        ScenarioCase{
            "with_notices_without_reconnect_the_removal_ends_the_run",
            {{"B1", "a"}},
            {},
            "",
            {out(kWaiting), pull("a"), quiet(1500), notice("remove"), out_soon("Tarnel Error!!\n", 250)},
            "Tarnel B1 ready\n\n" + kWaiting + "Tarnel Error!!\n",
            "init\n" + opened("{A}") + read_failed("{A}") + write_failed("{A}") + closed("{A}") + "exit\n",
            true},
        // Without --reconnect a lost board ends the run as ever.
        ScenarioCase{
            "without_reconnect_a_loss_ends_the_run",
            {{"B1", "a"}},
            {},
            "",
            {out(kWaiting), pull("a"), out("Tarnel Error!!\n")},
            "Tarnel B1 ready\n\n" + kWaiting + "Tarnel Error!!\n",
            "init\n" + opened("{A}") + read_failed("{A}") + write_failed("{A}") + closed("{A}") + "exit\n"}),
    [](const testing::TestParamInfo<ScenarioCase>& info) { return info.param.name; });

// What is there when no wanted board is, after "Tarnel not found": said at
// the start, again only when it changes (the looks come once a second; the
// quiet steps span several), and a wanted board that then comes is taken.
INSTANTIATE_TEST_SUITE_P(
    NotFound, ReconnectScenario,
    testing::Values(
        ScenarioCase{"no_board_said_once_then_the_board_is_taken",
                     {{"B1", "a", false}},
                     {"--reconnect"},
                     "",
                     {out(kWaiting), quiet(2500), plug("a"), out("Tarnel B1 ready\n"), kStop},
                     "Tarnel not found; waiting for it\n" + kNoBoard + kWaiting + "Tarnel B1 ready\n",
                     "init\n" + opened("{A}") + wrote("{A}", "00 00 00 00 00 ff ff ff ff")},
        ScenarioCase{"other_serials_said_again_when_they_change",
                     {{"SER-A", "a"}, {"SER-B", "b", false}},
                     {"--reconnect", "-d", "SER-B"},
                     "",
                     {out(kWaiting), quiet(2500), pull("a"), out(kNoBoard), quiet(2500), plug("a"),
                      out("No board with serial SER-B; boards here: SER-A\n"), quiet(2500), plug("b"),
                      out("Tarnel SER-B ready\n"), kStop},
                     "Tarnel not found; waiting for it\nNo board with serial SER-B; boards here: SER-A\n" +
                         kWaiting + kNoBoard + "No board with serial SER-B; boards here: SER-A\nTarnel SER-B ready\n",
                     "init\n" + opened("{B}") + wrote("{B}", "00 00 00 00 00 ff ff ff ff")},
        // Serials are exact: the board in another case is named, never taken.
        ScenarioCase{"a_serial_in_another_case_is_named_not_taken",
                     {{"SER-A", "a"}, {"ser-a", "b", false}},
                     {"--reconnect", "-d", "ser-a"},
                     "",
                     {out(kWaiting), send("[2,1]"), out("Data: [2,1]\n"), quiet(2500), plug("b"),
                      out("Tarnel ser-a ready\n"), kStop},
                     "Tarnel not found; waiting for it\n-d ser-a: did you mean SER-A?\n" + kWaiting +
                         "Data: [2,1]\nTarnel ser-a ready\n",
                     "init\n" + opened("{B}") + wrote("{B}", "00 02 00 00 00 ff ff ff ff")},
        // Without --reconnect: the line, then the exit path.
        ScenarioCase{"a_serial_in_another_case_ends_the_run",
                     {{"SER-A", "a"}, {"B4", "b"}},
                     {"-d", "Ser-a"},
                     "",
                     {},
                     "Tarnel not found\n-d Ser-a: did you mean SER-A?\n",
                     "init\nexit\n"},
        ScenarioCase{"a_serial_not_there_ends_the_run",
                     {{"A1B2C3", "a"}, {"", "b"}},
                     {"-d", "ZZZ"},
                     "",
                     {},
                     "Tarnel not found\nNo board with serial ZZZ; boards here: A1B2C3, (no serial number)\n",
                     "init\nexit\n"}),
    [](const testing::TestParamInfo<ScenarioCase>& info) { return info.param.name; });

// After a sleep of the system the board may have been reset, its outputs
// off, though it stayed (no notice comes): with --reconnect the resume is
// said and the whole shadow state written again, before any later report.
// A clock set is no resume; without --reconnect a resume changes nothing.
const std::string kPair5On =    "00 10 00 00 00 10 00 00 00";  // id, state word: 5 on, mask word: 5
const std::string kShadow5On =  "00 10 00 00 00 ff ff ff ff";  // id, state word: 5 on, mask word: all
INSTANTIATE_TEST_SUITE_P(
    Resume, ReconnectScenario,
    testing::Values(
        ScenarioCase{
            "a_resume_writes_the_shadow_state_again",
            {{"B1", "a"}},
            {"--reconnect"},
            "",
            {out(kWaiting), send("[5,1]"), out("Data: [5,1]\n"), sleep_event("resume 5000"),
             out_soon("Tarnel B1 ready\n", 250), {Do::WAIT_LOG, wrote("{A}", kShadow5On), 1}, send("[6,1]"), out("Data: [6,1]\n"), kStop},
            "Tarnel B1 ready\n\n" + kWaiting + "Data: [5,1]\nResumed from sleep\nTarnel B1 ready\nData: [6,1]\n",
            "init\n" + opened("{A}") + wrote("{A}", kPair5On) + wrote("{A}", kShadow5On) +
                //           id state word: 6 on  mask word: 6
                wrote("{A}", "00 20 00 00 00 20 00 00 00"),
            true, false, true},
        ScenarioCase{
            "a_clock_set_is_no_resume",
            {{"B1", "a"}},
            {"--reconnect"},
            "",
            {out(kWaiting), send("[5,1]"), out("Data: [5,1]\n"), sleep_event("clock-set"), quiet(500),
             sleep_event("resume 3000"), out_soon("Tarnel B1 ready\n", 250),
             {Do::WAIT_LOG, wrote("{A}", kShadow5On), 1}, kStop},
            "Tarnel B1 ready\n\n" + kWaiting + "Data: [5,1]\nResumed from sleep\nTarnel B1 ready\n",
            "init\n" + opened("{A}") + wrote("{A}", kPair5On) + wrote("{A}", kShadow5On),
            true, false, true},
        // The look a second after the loss found nothing; the board came
        // back while the system slept, and no notice told of it.
        ScenarioCase{
            "a_board_back_while_asleep_is_looked_for_at_the_resume",
            {{"B1", "a"}},
            {"--reconnect"},
            "",
            {out(kWaiting), send("[5,1]"), out("Data: [5,1]\n"), pull("a"), notice("remove"),
             out_soon("Tarnel B1 lost; waiting for it\n", 250), quiet(1500), plug("a"), sleep_event("resume 5000"),
             out_soon("Tarnel B1 ready\n", 250), {Do::WAIT_LOG, wrote("{A}", kShadow5On), 1}, kStop},
            "Tarnel B1 ready\n\n" + kWaiting +
                "Data: [5,1]\nTarnel B1 lost; waiting for it\nResumed from sleep\nTarnel B1 ready\n",
            "init\n" + opened("{A}") + wrote("{A}", kPair5On) + read_failed("{A}") + closed("{A}") + opened("{A}") +
                wrote("{A}", kShadow5On),
            true, false, true},
        // Without --reconnect the resume is not even watched for; the idle
        // check finds the pull as ever.
        ScenarioCase{
            "without_reconnect_a_resume_changes_nothing",
            {{"B1", "a"}},
            {},
            "",
            {out(kWaiting), send("[5,1]"), out("Data: [5,1]\n"), sleep_event("resume 5000"), quiet(1500), pull("a"),
             out("Tarnel Error!!\n")},
            "Tarnel B1 ready\n\n" + kWaiting + "Data: [5,1]\nTarnel Error!!\n",
            "init\n" + opened("{A}") + wrote("{A}", kPair5On) + read_failed("{A}") + write_failed("{A}") +
                closed("{A}") + "exit\n",
            false, false, true}),
    [](const testing::TestParamInfo<ScenarioCase>& info) { return info.param.name; });

// Issue: a board that opens but cannot be used (a handle without access,
// whose read fails) is not found; with --reconnect it is waited for.
INSTANTIATE_TEST_SUITE_P(
    UsableBoard, ReconnectScenario,
    testing::Values(
        ScenarioCase{"a_board_that_opens_without_access_is_not_found",
                     {{"B1", "a"}},
                     {},
                     "io:{A}",
                     {},
                     "Tarnel not found\nTarnel B1 cannot be opened for writing: ReadFile: (0x00000005) Access is "
                     "denied.\n" + access_advice(),
                     "init\n" + opened("{A}") + read_failed("{A}") + closed("{A}") + "exit\n"},
        // Only the first free board is tried, as at start without -d: the
        // first refusing this user is "Tarnel not found" and why, though
        // the next would open.
        ScenarioCase{"the_first_free_board_refusing_is_not_found",
                     {{"SER-A", "a"}, {"SER-B", "b"}},
                     {},
                     "denied-if:{A}@{A}",
                     {},
                     "Tarnel not found\nTarnel SER-A cannot be opened: Failed to open a device with path '{A}': "
                     "Permission denied\n" + access_advice(),
                     "init\n" + refused("{A}") + "exit\n"}),
    [](const testing::TestParamInfo<ScenarioCase>& info) { return info.param.name; });

// A board that opens without access is waited for with --reconnect: looked
// at again about once a second (open, the failing read, close), and the
// datagrams are taken meanwhile.
TEST_F(Reconnect, ABoardThatOpensWithoutAccessIsWaitedFor) {
    const std::string log = file("board.log");
    const std::string a = native_path(directory_ + "/node-a");
    Child child;
    ASSERT_TRUE(start(child, {"--reconnect"}, environment({{"B1", "a"}}, log, "io:" + a)));
    run_steps(child, {out(kWaiting), send("[2,1]"), out("Data: [2,1]\n"), {Do::WAIT_LOG, read_failed(a), 3}, kStop},
              log);
    EXPECT_TRUE(wait_for_exit(child)) << child.out;
    // Why it is not taken: said once, not at every look.
    EXPECT_EQ(child.out, kBanner + port_lines(port_) + kNoNotices + "Tarnel not found; waiting for it\n" +
                             "Tarnel B1 cannot be opened for writing: ReadFile: (0x00000005) Access is denied.\n" +
                             access_advice() + kWaiting + "Data: [2,1]\n");
    const std::string looked = opened(a) + read_failed(a) + closed(a);
    EXPECT_EQ(read_file(log), "init\n" + as_often_as_in(read_file(log), looked)) << "only looks, and nothing written";
    EXPECT_TRUE(ended_by_interrupt(child.status)) << describe_status(child.status);
}

// The udev race: a replugged node refuses this user until udev has applied
// its rule. Each look's open fails without a word until it is allowed.
TEST_F(Reconnect, TheUdevRaceIsRetriedWithoutAMessage) {
    const std::string log = file("board.log");
    const std::string a = native_path(directory_ + "/node-a");
    Child child;
    ASSERT_TRUE(start(child, {"--reconnect"}, environment({{"B1", "a"}}, log)));
    run_steps(child,
              {out(kWaiting), send("[2,1]"), out("Data: [2,1]\n"), {Do::DENY, "a"}, pull("a"),
               out("Tarnel B1 lost; waiting for it\n"), plug("a"), {Do::WAIT_LOG, refused(a), 2}, {Do::ALLOW, "a"},
               out("Tarnel B1 ready\n"), {Do::WAIT_LOG, wrote(a, "00 02 00 00 00 ff ff ff ff"), 1}, kStop},
              log);
    EXPECT_TRUE(wait_for_exit(child)) << child.out;
    EXPECT_EQ(child.out, kBanner + port_lines(port_) + kNoNotices + "Tarnel B1 ready\n\n" + kWaiting +
                             "Data: [2,1]\nTarnel B1 lost; waiting for it\nTarnel B1 ready\n");
    const std::string refusals = as_often_as_in(read_file(log), refused(a));
    EXPECT_EQ(read_file(log), "init\n" + opened(a) + wrote(a, kReport2On) + read_failed(a) + closed(a) + refusals +
                                  opened(a) + wrote(a, "00 02 00 00 00 ff ff ff ff"));
    EXPECT_TRUE(ended_by_interrupt(child.status)) << describe_status(child.status);
}

// Item 4: away, the board is looked for about once a second, never more
// often, whether datagrams come or not. The board is there but refuses
// this user, so that every look leaves one refused open in the log.
TEST_F(Reconnect, LooksComeOnceASecondIdleAndUnderASteadyStream) {
    const std::string log = file("board.log");
    const std::string a = native_path(directory_ + "/node-a");
    touch(denied_file("a"));
    Child child;
    ASSERT_TRUE(start(child, {"--reconnect"}, environment({{"B1", "a"}}, log)));
    size_t seen = 0;
    ASSERT_TRUE(wait_out(child, kWaiting, &seen)) << child.out;

    // Each datagram of the stream is echoed before the next is sent; the
    // longest wait for an echo is kept. A look here takes no time, so a
    // datagram held until the next look (up to a second) would show.
    long longest_wait_ms = 0;
    const auto looks_during = [&](bool stream) {
        const size_t before = count_of(read_file(log), refused(a));
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(4500);
        for (int n = 0; std::chrono::steady_clock::now() < end; ++n) {
            if (stream) {
                const std::string text = "[2,1]#" + std::to_string(n);
                const auto sent = std::chrono::steady_clock::now();
                send_datagram(port_, text);
                EXPECT_TRUE(wait_out(child, "Data: " + text + "\n", &seen, 3000)) << child.out;
                longest_wait_ms = std::max<long>(
                    longest_wait_ms, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                           std::chrono::steady_clock::now() - sent)
                                                           .count()));
            }
            usleep(20 * 1000);
        }
        return count_of(read_file(log), refused(a)) - before;
    };
    const size_t idle = looks_during(false);
    const size_t streaming = looks_during(true);
    EXPECT_GE(idle, 3u) << "looks in 4.5 s without datagrams";
    EXPECT_LE(idle, 5u) << "looks in 4.5 s without datagrams";
    EXPECT_GE(streaming, 3u) << "looks in 4.5 s with a datagram every 20 ms";
    EXPECT_LE(streaming, 5u) << "looks in 4.5 s with a datagram every 20 ms";
    EXPECT_LT(longest_wait_ms, 500) << "the longest wait of a datagram for its echo while the board was away";

    // The datagrams were taken meanwhile: the shadow state holds output 2.
    unlink(denied_file("a").c_str());
    ASSERT_TRUE(wait_out(child, "Tarnel B1 ready\n", &seen)) << child.out;
    EXPECT_TRUE(wait_log(log, wrote(a, "00 02 00 00 00 ff ff ff ff"), 1)) << read_file(log);
    kill(child.pid, SIGINT);
    EXPECT_TRUE(wait_for_exit(child)) << child.out;
    const std::string board_log = read_file(log);
    EXPECT_NE(board_log.find(opened(a) + wrote(a, "00 02 00 00 00 ff ff ff ff")), std::string::npos) << board_log;
}

// Ctrl-C leaves the outputs as they are, with --reconnect as without.
TEST_F(Reconnect, AnInterruptLeavesTheOutputsAsTheyAre) {
    const std::string log = file("board.log");
    const std::string a = native_path(directory_ + "/node-a");
    Child child;
    ASSERT_TRUE(start(child, {"--reconnect"}, environment({{"B1", "a"}}, log)));
    run_steps(child, {out(kWaiting), send("[2,1]"), out("Data: [2,1]\n")}, log);
    kill(child.pid, SIGINT);
    ASSERT_TRUE(wait_for_exit(child));
    EXPECT_TRUE(ended_by_interrupt(child.status)) << describe_status(child.status);
    EXPECT_EQ(read_file(log), "init\n" + opened(a) + wrote(a, kReport2On));
}

// Item 7: a board that one Pellwick drives is no other's. The first
// instance drives SER-A; what a second one started then does.
struct SecondInstanceCase {
    const char* name;
    std::vector<ScenarioBoard> boards;
    std::vector<std::string> args;
    std::string out;  // after the port lines; the run ends with a 520-byte datagram when it got that far, with
                      // --reconnect with Ctrl-C
    std::string log;  // the second instance's board log; "{A}", "{B}" the boards' paths
};
void PrintTo(const SecondInstanceCase& c, std::ostream* os) { *os << c.name; }

class SecondInstance : public Reconnect, public testing::WithParamInterface<SecondInstanceCase> {};

TEST_P(SecondInstance, NeverDrivesTheBoardTheFirstOneHolds) {
    const SecondInstanceCase& c = GetParam();
    const std::string a = native_path(directory_ + "/node-a");
    const std::string b = native_path(directory_ + "/node-b");
    const std::string first_log = file("first.log");
    const std::string second_log = file("second.log");
    Child first;
    ASSERT_TRUE(start(first, {"-d", "SER-A"}, environment(c.boards, first_log)));
    size_t seen = 0;
    ASSERT_TRUE(wait_out(first, kWaiting, &seen)) << first.out;

    const int first_port = port_;
    port_ = free_udp_port();
    Child second;
    ASSERT_TRUE(start(second, c.args, environment(c.boards, second_log)));
    const bool waits = std::find(c.args.begin(), c.args.end(), "--reconnect") != c.args.end();
    size_t second_seen = 0;
    if (wait_out(second, kWaiting, &second_seen)) {
        if (waits) {
            // Waiting for SER-A: it is free once the first instance is
            // killed, and then it is this one's.
            send_datagram(port_, "[2,1]");
            size_t echo = 0;
            EXPECT_TRUE(wait_out(second, "Data: [2,1]\n", &echo)) << second.out;
            kill(first.pid, SIGKILL);
            EXPECT_TRUE(wait_out(second, "Tarnel SER-A ready\n", &echo)) << second.out;
        }
        send_datagram(port_, "[3,1]");
        size_t echo = 0;
        EXPECT_TRUE(wait_out(second, "Data: [3,1]\n", &echo)) << second.out;
        if (waits) {
            kill(second.pid, SIGINT);
        } else {
            send_datagram(port_, kOversize);
        }
    }
    EXPECT_TRUE(wait_for_exit(second)) << second.out;
    EXPECT_EQ(second.out, kBanner + port_lines(port_) + (waits ? kNoNotices : "") + c.out);
    EXPECT_EQ(read_file(second_log), with_paths(c.log, a, b));
    if (waits) {
        EXPECT_TRUE(ended_by_interrupt(second.status)) << describe_status(second.status);
    } else {
        expect_exit_1(second);
    }

    if (!waits) {
        // The first instance went on untouched.
        send_datagram(first_port, "[5,1]");
        EXPECT_TRUE(wait_out(first, "Data: [5,1]\n", &seen)) << first.out;
        send_datagram(first_port, kOversize);
        EXPECT_TRUE(wait_for_exit(first)) << first.out;
        EXPECT_EQ(read_file(first_log), "init\n" + opened(a) + wrote(a, "00 10 00 00 00 10 00 00 00") +
                                            wrote(a, kAllOff) + closed(a) + "exit\n");
    } else {
        EXPECT_TRUE(wait_for_exit(first));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lock, SecondInstance,
    testing::Values(
        SecondInstanceCase{"named_ends_the_run", {{"SER-A", "a"}}, {"-d", "SER-A"},
                           "Tarnel SER-A is in use by another Pellwick\n", "init\nexit\n"},
        SecondInstanceCase{"unnamed_with_no_other_board_finds_none", {{"SER-A", "a"}}, {},
                           "Tarnel not found\nTarnel SER-A is in use by another Pellwick\n", "init\nexit\n"},
        SecondInstanceCase{"unnamed_takes_the_next_board",
                           {{"SER-A", "a"}, {"SER-B", "b"}},
                           {},
                           "Tarnel SER-B ready\n\n" + kWaiting + "Data: [3,1]\n" + kTooLong,
                           "init\n" + opened("{B}") + wrote("{B}", kReport3On) + wrote("{B}", kAllOff) +
                               closed("{B}") + "exit\n"},
        SecondInstanceCase{"named_with_reconnect_waits_until_a_kill_9_frees_it",
                           {{"SER-A", "a"}},
                           {"--reconnect", "-d", "SER-A"},
                           "Tarnel SER-A is in use by another Pellwick; waiting for it\n" + kWaiting +
                               "Data: [2,1]\nTarnel SER-A ready\nData: [3,1]\n",
                           "init\n" + opened("{A}") + wrote("{A}", "00 02 00 00 00 ff ff ff ff") +
                               wrote("{A}", kReport3On)}),
    [](const testing::TestParamInfo<SecondInstanceCase>& info) { return info.param.name; });

// The exit path lets the claim go once the board is closed, before the wait
// for a key: a Pellwick that ended holds its board no longer, however long
// its window waits. The first instance ends on a terminal and waits there;
// a second one named to the same board is ready meanwhile.
struct EndedInstanceCase {
    const char* name;
    std::string fail;  // the stand-in's failures for the first instance
    std::string ending_datagram;
    std::string ending_line;
};
void PrintTo(const EndedInstanceCase& c, std::ostream* os) { *os << c.name; }

class EndedInstance : public Reconnect, public testing::WithParamInterface<EndedInstanceCase> {};

TEST_P(EndedInstance, HoldsNoClaimWhileItWaitsForAKey) {
    SKIP_UNDER_WINDOWS_TARGET_WITHOUT_TERMINALS();
    const EndedInstanceCase& c = GetParam();
    const std::vector<ScenarioBoard> boards = {{"SER-A", "a"}};
    const std::string prompt = "Press any key to exit . . . ";
    Child first;
    ASSERT_TRUE(start(first, {}, environment(boards, file("first.log"), c.fail), ChildStdin::Terminal));
    size_t seen = 0;
    ASSERT_TRUE(wait_out(first, on_terminal(kWaiting), &seen)) << first.out;
    send_datagram(port_, c.ending_datagram);
    ASSERT_TRUE(wait_out(first, on_terminal(c.ending_line), &seen)) << first.out;
    ASSERT_TRUE(wait_out(first, prompt, &seen)) << first.out;

    port_ = free_udp_port();
    Child second;
    ASSERT_TRUE(start(second, {"-d", "SER-A"}, environment(boards, file("second.log"))));
    size_t second_seen = 0;
    EXPECT_TRUE(wait_out(second, "Tarnel SER-A ready\n\n" + kWaiting, &second_seen)) << second.out;
    EXPECT_EQ(waitpid(first.pid, nullptr, WNOHANG), 0) << "the first instance still waits for its key";
    send_datagram(port_, kOversize);
    EXPECT_TRUE(wait_for_exit(second)) << second.out;
    expect_exit_1(second);

    ASSERT_EQ(write(first.stdout_fd, "k", 1), 1);
    EXPECT_TRUE(wait_for_exit(first)) << first.out;
    expect_exit_1(first);
}

INSTANTIATE_TEST_SUITE_P(
    Lock, EndedInstance,
    testing::Values(EndedInstanceCase{"datagram_too_long", "", kOversize, kTooLong},
                    EndedInstanceCase{"write_failure", "write:1", "[2,1]", "Tarnel Error!!\n"}),
    [](const testing::TestParamInfo<EndedInstanceCase>& info) { return info.param.name; });

// A node this user may read but not write cannot be claimed, and hidapi's
// open of it fails; another Pellwick's claim on it is still seen, by the
// start as by the listing. The first instance runs as root, the second and
// the listing as nobody.
TEST_F(Reconnect, AUserWhoMayOnlyReadTheNodeIsToldItIsInUse) {
    if (kWindows) {
        GTEST_SKIP() << "the node's mode is Linux's";
    }
    if (getuid() != 0) {
        GTEST_SKIP() << "only root starts the other user here";
    }
    ASSERT_EQ(chmod(directory_.c_str(), 0755), 0);
    const std::vector<ScenarioBoard> boards = {{"SER-A", "a"}};
    const std::string a = native_path(directory_ + "/node-a");
    Child first;
    ASSERT_TRUE(start(first, {"-d", "SER-A"}, environment(boards, file("first.log"))));
    size_t seen = 0;
    ASSERT_TRUE(wait_out(first, kWaiting, &seen)) << first.out;
    ASSERT_EQ(chmod(a.c_str(), 0644), 0);

    const std::string nobody_log = file("nobody.log");
    touch(nobody_log);
    ASSERT_EQ(chmod(nobody_log.c_str(), 0666), 0);
    const int port = free_udp_port();
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"-p", std::to_string(port), "-d", "SER-A"},
         port_lines(port) + "Tarnel SER-A is in use by another Pellwick\n"},
        {{"--list"},
         "Tarnel SER-A at " + a + ": in use by another Pellwick\n0 Tarnel boards can be used (1 in use by another "
         "Pellwick).\n"},
    };
    for (const auto& c : cases) {
        ChildOptions options;
        options.wrapper = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
        const std::vector<std::string> under = test_wrapper();
        options.wrapper.insert(options.wrapper.end(), under.begin(), under.end());
        options.args = c.args;
        options.env = environment(boards, nobody_log);
        Child child;
        ASSERT_TRUE(start_child(child, standin_binary(kBinary), options));
        EXPECT_TRUE(wait_for_exit(child)) << child.out;
        EXPECT_EQ(child.out, kBanner + c.out) << child.err;
    }
    send_datagram(port_, kOversize);
    EXPECT_TRUE(wait_for_exit(first)) << first.out;
}

// A listing asks for the claim and takes nothing, so a Pellwick that starts
// while listings run never takes one for a holder. Beside each start: real
// listings in a loop, each listing the board at the same node many times
// over so that their asks come one after another, or threads of this test
// that ask as the listing does (board_lock_held_elsewhere) without a pause.
// Each start is ended once it is ready; every start must be ready.
struct ListingRaceCase {
    const char* name;
    int listings;       // looping `pellwick --list`
    int asking_threads;  // looping board_lock_held_elsewhere
};
void PrintTo(const ListingRaceCase& c, std::ostream* os) { *os << c.name; }

class ListingRace : public Reconnect, public testing::WithParamInterface<ListingRaceCase> {};

TEST_P(ListingRace, NeverMakesAStartingPellwickGiveUp) {
    if (kWindows) {
        GTEST_SKIP() << "the race of the listing's ask with a start is of Linux's lock on the node";
    }
    const ListingRaceCase& c = GetParam();
    constexpr int kListedTimes = 1000;
    // Under valgrind a start takes a second or more.
    const int starts = test_wrapper().empty() ? 100 : 20;
    const std::string a = native_path(directory_ + "/node-a");
    const std::vector<std::string> env = environment({{"SER-A", "a"}}, "/dev/null");
    std::string listed;
    for (int n = 0; n < kListedTimes; ++n) {
        listed += (n == 0 ? "" : ";") + std::string("SER-A|Karrow HID Port|") + a;
    }
    std::vector<Child> listings(static_cast<size_t>(c.listings));
    for (Child& listing : listings) {
        ChildOptions options;
        options.wrapper = {"sh", "-c", "while :; do \"$0\" --list > /dev/null; done"};
        options.env = standin_environment(kStandin, listed, "", "/dev/null");
        ASSERT_TRUE(start_child(listing, kBinary, options));
    }
    std::atomic<bool> asking{true};
    std::vector<std::thread> askers;
    for (int n = 0; n < c.asking_threads; ++n) {
        askers.emplace_back([&] {
            while (asking) {
                board_lock_held_elsewhere(a.c_str());
            }
        });
    }
    int ready = 0;
    int in_use = 0;
    const auto begun = std::chrono::steady_clock::now();
    for (int n = 0; n < starts; ++n) {
        Child starter;
        ASSERT_TRUE(start(starter, {"-d", "SER-A"}, env));
        size_t seen = 0;
        if (wait_out(starter, "Tarnel SER-A ready\n", &seen)) {
            ++ready;
            kill(starter.pid, SIGKILL);
        } else if (starter.out.find("Tarnel SER-A is in use by another Pellwick\n") != std::string::npos) {
            ++in_use;
        }
        wait_for_exit(starter);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    asking = false;
    for (std::thread& asker : askers) {
        asker.join();
    }
    for (Child& listing : listings) {
        kill(listing.pid, SIGKILL);
        wait_for_exit(listing);
    }
    if (c.listings > 0) {
        std::printf("%d looping listings, the board %d times in each: ", c.listings, kListedTimes);
    }
    if (c.asking_threads > 0) {
        std::printf("%d threads asking without a pause: ", c.asking_threads);
    }
    std::printf("%d starts in %.1f s, %d ready, %d in use\n", starts, seconds, ready, in_use);
    EXPECT_EQ(in_use, 0) << "starts that took a listing for a holder";
    EXPECT_EQ(ready, starts);
}

INSTANTIATE_TEST_SUITE_P(Lock, ListingRace,
                         testing::Values(ListingRaceCase{"looping_listings", 4, 0},
                                         ListingRaceCase{"asking_without_a_pause", 0, 2}),
                         [](const testing::TestParamInfo<ListingRaceCase>& info) { return info.param.name; });

// --list says which boards another Pellwick drives, and does not open them.
// Beside a running Pellwick: its board is in use, and when it is the only
// one the summary says so; the exit status stays 1 (no board can be used
// by this user's next Pellwick).
TEST_F(Reconnect, TheListingSaysWhichBoardsAreInUse) {
    const std::string a = native_path(directory_ + "/node-a");
    const std::string b = native_path(directory_ + "/node-b");
    const struct {
        std::vector<ScenarioBoard> boards;
        std::string out;  // after the banner
        std::string log;  // the listing's stand-in log
        int status;
    } cases[] = {
        {{{"SER-A", "a"}, {"SER-B", "b"}},
         "Tarnel SER-A at " + a + ": in use by another Pellwick\nTarnel SER-B at " + b +
             ": can be opened\n1 Tarnel board can be used: -d SER-B.\n",
         "init\n" + opened(b) + closed(b) + "exit\n", 0},
        {{{"SER-A", "a"}},
         "Tarnel SER-A at " + a + ": in use by another Pellwick\n0 Tarnel boards can be used (1 in use by another "
         "Pellwick).\n",
         "init\nexit\n", 1},
    };
    for (const auto& c : cases) {
        port_ = free_udp_port();
        const std::string first_log = file("first.log");
        Child first;
        ASSERT_TRUE(start(first, {}, environment(c.boards, first_log)));
        size_t seen = 0;
        ASSERT_TRUE(wait_out(first, kWaiting, &seen)) << first.out;

        const std::string list_log = file("list.log");
        unlink(list_log.c_str());
        ChildOptions options;
        options.wrapper = test_wrapper();
        options.args = {"--list"};
        options.env = environment(c.boards, list_log);
        options.crlf_lines = kWindows;
        Child listing;
        ASSERT_TRUE(start_child(listing, standin_binary(kBinary), options));
        EXPECT_TRUE(wait_for_exit(listing)) << listing.out;
        EXPECT_EQ(listing.out, kBanner + c.out);
        EXPECT_EQ(read_file(list_log), c.log);
        EXPECT_TRUE(WIFEXITED(listing.status) && WEXITSTATUS(listing.status) == c.status)
            << describe_status(listing.status);

        send_datagram(port_, kOversize);
        EXPECT_TRUE(wait_for_exit(first));
    }
}

// Two boards with one serial, or two without any: each instance gets its
// own back after a pull. The second instance's look passes over the board
// the first holds and goes on to the next with that serial.
struct OneSerialCase {
    const char* name;
    std::string serial;
};
void PrintTo(const OneSerialCase& c, std::ostream* os) { *os << c.name; }

class OneSerial : public Reconnect, public testing::WithParamInterface<OneSerialCase> {};

TEST_P(OneSerial, APulledBoardComesBackToItsOwnInstance) {
    const std::string serial = GetParam().serial;
    const std::vector<ScenarioBoard> boards = {{serial, "a"}, {serial, "b"}};
    const std::string a = native_path(directory_ + "/node-a");
    const std::string b = native_path(directory_ + "/node-b");
    const std::string first_log = file("first.log");
    const std::string second_log = file("second.log");
    Child first;
    ASSERT_TRUE(start(first, {"--reconnect"}, environment(boards, first_log)));
    size_t first_seen = 0;
    ASSERT_TRUE(wait_out(first, kWaiting, &first_seen)) << first.out;
    const int first_port = port_;
    port_ = free_udp_port();
    Child second;
    ASSERT_TRUE(start(second, {"--reconnect"}, environment(boards, second_log)));
    run_steps(second,
              {out(kWaiting), send("[2,1]"), out("Data: [2,1]\n"), {Do::WAIT_LOG, wrote(b, kReport2On), 1}, pull("b"),
               out("Tarnel " + serial + " lost; waiting for it\n"), plug("b"), out("Tarnel " + serial + " ready\n"),
               send("[3,1]"), out("Data: [3,1]\n")},
              second_log);
    EXPECT_TRUE(send_datagram(first_port, "[5,1]"));
    EXPECT_TRUE(wait_out(first, "Data: [5,1]\n", &first_seen)) << first.out;
    kill(second.pid, SIGINT);
    kill(first.pid, SIGINT);
    EXPECT_TRUE(wait_for_exit(second)) << second.out;
    EXPECT_TRUE(wait_for_exit(first)) << first.out;

    EXPECT_EQ(second.out, kBanner + port_lines(port_) + kNoNotices + "Tarnel " + serial + " ready\n\n" + kWaiting + "Data: [2,1]\n" +
                              "Tarnel " + serial + " lost; waiting for it\nTarnel " + serial + " ready\nData: [3,1]\n");
    EXPECT_EQ(read_file(second_log), "init\n" + opened(b) + wrote(b, kReport2On) + read_failed(b) + closed(b) +
                                         opened(b) + wrote(b, "00 02 00 00 00 ff ff ff ff") + wrote(b, kReport3On));
    EXPECT_EQ(read_file(first_log), "init\n" + opened(a) + wrote(a, "00 10 00 00 00 10 00 00 00"));
    EXPECT_TRUE(ended_by_interrupt(second.status)) << describe_status(second.status);
    EXPECT_TRUE(ended_by_interrupt(first.status)) << describe_status(first.status);
}

INSTANTIATE_TEST_SUITE_P(Lock, OneSerial,
                         testing::Values(OneSerialCase{"both_S1", "S1"}, OneSerialCase{"neither_with_a_serial", ""}),
                         [](const testing::TestParamInfo<OneSerialCase>& info) { return info.param.name; });

// Datagrams that write no report ("x", "[0,1]", three values) keep the
// receive from timing out; a pull is still noticed within about a second of
// the last report.
TEST_F(Reconnect, APullIsNoticedUnderDatagramsThatWriteNothing) {
    const std::string log = file("board.log");
    Child child;
    ASSERT_TRUE(start(child, {"--reconnect"}, environment({{"B1", "a"}}, log)));
    run_steps(child, {out(kWaiting), send("[2,1]"), out("Data: [2,1]\n")}, log);
    size_t seen = child.out.size();
    touch(away_file("a"));
    const auto pulled = std::chrono::steady_clock::now();
    const std::string lost = "Tarnel B1 lost; waiting for it\n";
    const char* const nothing_to_write[] = {"x", "[0,1]", "[1,1,1]"};
    // Four a second, for up to 6 s.
    for (int n = 0; n < 24 && child.out.find(lost) == std::string::npos; ++n) {
        const std::string text = nothing_to_write[n % 3];
        EXPECT_TRUE(send_datagram(port_, text));
        EXPECT_TRUE(wait_out(child, "Data: " + text + "\n", &seen, 3000)) << child.out;
        usleep(250 * 1000);
    }
    const long after_ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pulled).count());
    ASSERT_NE(child.out.find(lost), std::string::npos) << "no lost line in 6 s of datagrams; stdout:\n" << child.out;
    std::printf("lost line seen %ld ms after the pull (datagrams every 250 ms)\n", after_ms);
    EXPECT_LT(after_ms, 2500) << "the lost line after the pull";
    kill(child.pid, SIGINT);
    EXPECT_TRUE(wait_for_exit(child));
}

// With --reconnect the start's lines of why a board is not taken come again
// only when its reason changes, not at every look: here in use by the first
// instance, then (that one killed) refusing this user, then taken.
TEST_F(Reconnect, WhyABoardIsNotTakenIsSaidWhenItChanges) {
    const std::string a = native_path(directory_ + "/node-a");
    const std::vector<ScenarioBoard> boards = {{"SER-A", "a"}};
    const std::string first_log = file("first.log");
    const std::string second_log = file("second.log");
    Child first;
    ASSERT_TRUE(start(first, {"-d", "SER-A"}, environment(boards, first_log)));
    size_t first_seen = 0;
    ASSERT_TRUE(wait_out(first, kWaiting, &first_seen)) << first.out;
    port_ = free_udp_port();
    Child second;
    ASSERT_TRUE(start(second, {"--reconnect"}, environment(boards, second_log)));
    run_steps(second, {out(kWaiting), {Do::SLEEP, "", 2500}, {Do::DENY, "a"}}, second_log);
    kill(first.pid, SIGKILL);
    EXPECT_TRUE(wait_for_exit(first));
    // Ctrl-C once the shadow report is written, which comes after the ready
    // line's print has returned: under Wine a Ctrl-C ends the process in a
    // thread of its own while the main one may still be in the print, and
    // the C library's flush at the exit writes the line again.
    run_steps(second,
              {{Do::WAIT_LOG, refused(a), 3}, {Do::ALLOW, "a"}, out("Tarnel SER-A ready\n"),
               {Do::WAIT_LOG, wrote(a, kAllOff), 1}, kStop},
              second_log);
    EXPECT_TRUE(wait_for_exit(second)) << second.out;
    EXPECT_EQ(second.out, kBanner + port_lines(port_) + kNoNotices + "Tarnel not found; waiting for it\n" +
                              "Tarnel SER-A is in use by another Pellwick\n" + kWaiting +
                              "Tarnel SER-A cannot be opened: Failed to open a device with path '" + a +
                              "': Permission denied\n" + access_advice() + "Tarnel SER-A ready\n");
    EXPECT_TRUE(ended_by_interrupt(second.status)) << describe_status(second.status);
}

// Voluntary context switches of the process, from /proc/PID/status; -1 when
// it cannot be read.
long voluntary_switches(int pid) {
    const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    const std::string field = "voluntary_ctxt_switches:";
    const size_t at = status.find("\n" + field);
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 1 + field.size()));
}

// Waits (up to a second) until the process sleeps: once it has printed a
// line it may still be on its way to its wait, and going to sleep there is
// one voluntary switch that no wake-up caused.
void wait_until_asleep(int pid) {
    for (int waited = 0; waited < 1000; ++waited) {
        const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        const size_t name_end = stat.rfind(')');
        if (name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'S') {
            return;
        }
        usleep(1000);
    }
}

// The CPU time an idle span of this long may use: a tenth of it (a look, a
// search's child started, an idle check each take a few ms); a wait that
// does not wait takes all of it.
long idle_cpu_bound_ms(long span_ms) { return span_ms / 10; }

// The receive wakes for the looks while the board is away (once a second,
// not every millisecond), and once a second for the idle check after the
// board came back under a stream of datagrams (not at the short waits of the
// time away). Wake-ups counted as the voluntary context switches in 3 s, and
// the CPU time used in them bounded: a wait that never sleeps switches never.
TEST_F(Reconnect, TheReceiveWakesOnlyForTheLooksAndTheIdleCheck) {
    if (kWindows) {
        GTEST_SKIP() << "the counts are Linux's /proc/PID/status; under Wine they would be Wine's own threads'";
    }
    const std::string log = file("board.log");
    Child child;
    ASSERT_TRUE(start(child, {"--reconnect", "--quiet"}, environment({{"B1", "a", false}}, log)));
    size_t seen = 0;
    ASSERT_TRUE(wait_out(child, kWaiting, &seen)) << child.out;
    long cpu_ms = 0;
    const auto switches_in_3_s = [&] {
        const long before = voluntary_switches(child.pid);
        const long cpu_before = cpu_milliseconds(child.pid);
        usleep(3000 * 1000);
        const long after = voluntary_switches(child.pid);
        const long cpu_after = cpu_milliseconds(child.pid);
        cpu_ms = cpu_before < 0 || cpu_after < 0 ? -1 : cpu_after - cpu_before;
        return before < 0 || after < 0 ? -1 : after - before;
    };
    const long away = switches_in_3_s();
    const long away_cpu_ms = cpu_ms;

    // A datagram every 10 ms for 1.5 s; the board back after 0.5 s of it.
    for (int n = 0; n < 150; ++n) {
        if (n == 50) {
            unlink(away_file("a").c_str());
        }
        EXPECT_TRUE(send_datagram(port_, "[2,1]"));
        usleep(10 * 1000);
    }
    ASSERT_TRUE(wait_out(child, "Tarnel B1 ready\n", &seen)) << child.out;
    usleep(500 * 1000);
    const long back = switches_in_3_s();
    const long back_cpu_ms = cpu_ms;
    std::printf("voluntary context switches in 3 s: %ld with the board away, %ld idle after its return; "
                "CPU time %ld ms and %ld ms (bound %ld ms)\n",
                away, back, away_cpu_ms, back_cpu_ms, idle_cpu_bound_ms(3000));
    EXPECT_GE(away, 0);
    EXPECT_LE(away, 40) << "wake-ups in 3 s with the board away (a look a second)";
    EXPECT_GE(back, 0);
    EXPECT_LE(back, 40) << "wake-ups in 3 s idle after the return (an idle check a second)";
    EXPECT_GE(away_cpu_ms, 0);
    EXPECT_LE(away_cpu_ms, idle_cpu_bound_ms(3000)) << "CPU time in 3 s with the board away";
    EXPECT_GE(back_cpu_ms, 0);
    EXPECT_LE(back_cpu_ms, idle_cpu_bound_ms(3000)) << "CPU time in 3 s idle after the return";
    kill(child.pid, SIGINT);
    EXPECT_TRUE(wait_for_exit(child));
}

// The stand-in's log lines "enumerate N PID US" and "event ACTION US": the
// times (steady clock, microseconds) of those whose text starts so.
std::vector<long long> times_of(const std::string& log, const std::string& start) {
    std::vector<long long> times;
    for (size_t at = log.find(start); at != std::string::npos; at = log.find(start, at + 1)) {
        if (at != 0 && log[at - 1] != '\n') {
            continue;
        }
        const size_t end = log.find('\n', at);
        const size_t last_space = log.rfind(' ', end);
        times.push_back(std::atoll(log.c_str() + last_space + 1));
    }
    return times;
}

// With device notices nothing wakes the process while no datagram comes:
// not with the board away (until the look every 30 s that makes up for a
// notice lost; after a loss the first comes a second after it), not with it
// there (no read). An arrival starts the search at once. Wake-ups are the
// voluntary context switches.
TEST_F(Reconnect, WithNoticesNothingWakesItButTheLookEvery30Seconds) {
    if (kWindows) {
        GTEST_SKIP() << "the Windows build's device notices are Windows' own: the Wine rig tries them";
    }
    const std::string log = file("board.log");
    const std::string searches = file("searches.log");
    const std::string events = file("events.log");
    const std::string reads = file("reads.log");
    std::vector<std::string> env = environment({{"B1", "a", false}}, log);
    env.push_back(notices_entry());
    env.push_back("STANDIN_HID_ENUMERATE_LOG=" + searches);
    env.push_back("STANDIN_UDEV_LOG=" + events);
    env.push_back("STANDIN_HID_READ_LOG=" + reads);
    Child child;
    ASSERT_TRUE(start(child, {"--reconnect", "--quiet"}, env));
    size_t seen = 0;
    ASSERT_TRUE(wait_out(child, kWaiting, &seen)) << child.out;
    long cpu_ms = 0;
    const auto switches_in = [&](int milliseconds) {
        wait_until_asleep(child.pid);
        const long before = voluntary_switches(child.pid);
        const long cpu_before = cpu_milliseconds(child.pid);
        usleep(static_cast<useconds_t>(milliseconds) * 1000);
        const long after = voluntary_switches(child.pid);
        const long cpu_after = cpu_milliseconds(child.pid);
        cpu_ms = cpu_before < 0 || cpu_after < 0 ? -1 : cpu_after - cpu_before;
        return before < 0 || after < 0 ? -1 : after - before;
    };
    const long away = switches_in(3000);
    const long away_cpu_ms = cpu_ms;

    unlink(away_file("a").c_str());
    notify("add");
    ASSERT_TRUE(wait_out(child, "Tarnel B1 ready\n", &seen)) << child.out;
    const std::vector<long long> searched = times_of(read_file(searches), "enumerate ");
    const std::vector<long long> adds = times_of(read_file(events), "event add");
    ASSERT_EQ(searched.size(), 2u) << read_file(searches);
    ASSERT_EQ(adds.size(), 1u) << read_file(events);
    const double search_ms = static_cast<double>(searched[1] - adds[0]) / 1000;

    const size_t reads_before = count_of(read_file(reads), "read ");
    const long there = switches_in(3000);
    const long there_cpu_ms = cpu_ms;
    const size_t reads_there = count_of(read_file(reads), "read ") - reads_before;

    // Away again: the first look a second after the loss, then the look
    // that makes up for a lost notice, 30 s after that.
    touch(away_file("a"));
    notify("remove");
    ASSERT_TRUE(wait_out(child, "Tarnel B1 lost; waiting for it\n", &seen)) << child.out;
    ASSERT_TRUE(wait_log(searches, "enumerate 4 ", 1, 33000)) << read_file(searches);
    const std::vector<long long> removes = times_of(read_file(events), "event remove");
    const std::vector<long long> looks = times_of(read_file(searches), "enumerate ");
    ASSERT_EQ(removes.size(), 1u) << read_file(events);
    ASSERT_EQ(looks.size(), 4u) << read_file(searches);
    const double first_look_ms = static_cast<double>(looks[2] - removes[0]) / 1000;
    const double look_ms = static_cast<double>(looks[3] - looks[2]) / 1000;

    std::printf("    voluntary context switches in 3 s: %ld with the board away, %ld with it there (%zu reads); "
                "the search %.3f ms after the arrival's notice was taken; the first look %.1f ms after the "
                "loss, the look for a lost notice %.1f ms after that\n",
                away, there, reads_there, search_ms, first_look_ms, look_ms);
    std::printf("    CPU time in 3 s: %ld ms with the board away, %ld ms with it there (bound %ld ms)\n", away_cpu_ms,
                there_cpu_ms, idle_cpu_bound_ms(3000));
    // Under valgrind too: a wait that does not wait takes the whole span.
    EXPECT_GE(away_cpu_ms, 0);
    EXPECT_LE(away_cpu_ms, idle_cpu_bound_ms(3000)) << "CPU time with the board away";
    EXPECT_GE(there_cpu_ms, 0);
    EXPECT_LE(there_cpu_ms, idle_cpu_bound_ms(3000)) << "CPU time with the board there";
    if (test_wrapper().empty()) {
        // Under valgrind the process is valgrind's too, which wakes now and
        // then on its own (once in 3 s, measured): the reads say it there.
        EXPECT_EQ(away, 0) << "wake-ups with the board away";
        EXPECT_EQ(there, 0) << "wake-ups with the board there";
    }
    EXPECT_EQ(reads_there, 0u) << "reads of the board there";
    EXPECT_GE(search_ms, 0);
    EXPECT_LT(search_ms, 50) << "the search begins at the notice, in a child process of its own";
    EXPECT_GE(first_look_ms, 1000);
    EXPECT_LT(first_look_ms, 1500);
    EXPECT_GE(look_ms, 30000);
    EXPECT_LT(look_ms, 30500);
    kill(child.pid, SIGINT);
    EXPECT_TRUE(wait_for_exit(child));
}

// No notice comes when a board that another Pellwick held is free again:
// with notices too, a board that a look passed over is looked at once a
// second.
TEST_F(Reconnect, WithNoticesAHeldBoardIsLookedAtOnceASecond) {
    if (kWindows) {
        GTEST_SKIP() << "the Windows build's device notices are Windows' own: the Wine rig tries them";
    }
    const std::string first_log = file("first.log");
    const std::string second_log = file("second.log");
    Child first;
    ASSERT_TRUE(start(first, {"-d", "SER-A"}, environment({{"SER-A", "a"}}, first_log)));
    size_t seen = 0;
    ASSERT_TRUE(wait_out(first, kWaiting, &seen)) << first.out;
    port_ = free_udp_port();
    std::vector<std::string> env = environment({{"SER-A", "a"}}, second_log);
    env.push_back(notices_entry());
    Child second;
    ASSERT_TRUE(start(second, {"--reconnect", "-d", "SER-A"}, env));
    size_t second_seen = 0;
    ASSERT_TRUE(wait_out(second, kWaiting, &second_seen)) << second.out;
    kill(first.pid, SIGKILL);
    const auto freed = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait_for_exit(first));
    ASSERT_TRUE(wait_out(second, "Tarnel SER-A ready\n", &second_seen, 3000)) << second.out;
    const double taken_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - freed).count();
    std::printf("    taken %.0f ms after the other Pellwick ended (bound 1500 ms)\n", taken_ms);
    EXPECT_LT(taken_ms, 1500);
    kill(second.pid, SIGINT);
    EXPECT_TRUE(wait_for_exit(second));
    EXPECT_EQ(second.out, kBanner + port_lines(port_) + "Tarnel SER-A is in use by another Pellwick; waiting for it\n" +
                              kWaiting + "Tarnel SER-A ready\n");
}

// A loss with notices is never left to the look every 30 s: an arrival in
// the same wake as the removal (both in one read of the monitor, or queued
// while the process was stopped) is looked for at once, and the first look
// after a loss that no notice will follow (a write that failed while the
// board stayed) comes a second later. A removal check that reads reports
// taken before the pull reads on until the read fails.
enum class Loss {
    REMOVE_AND_ADD_IN_ONE_WRITE,  // replugged; "remove" and "add" in one write to the FIFO
    WHILE_STOPPED,                // SIGSTOP, replugged, "remove", "add", SIGCONT
    FAILED_WRITE,                 // the second report's write fails; the board stays
    REMOVAL_WITH_REPORTS_PENDING, // pulled; its first reads still give reports
};

struct LossCase {
    const char* name;
    Loss loss;
    std::string fail;         // the stand-in's further failures; "{A}" board a's path
    int lost_bound_ms;        // from the loss's cause to the lost line
    int ready_bound_ms;       // from the lost line to the ready line; 0: the board stays away
    std::string out;          // after "Data: [2,1]\n"
};
void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class LossWithNotices : public Reconnect, public testing::WithParamInterface<LossCase> {};

TEST_P(LossWithNotices, IsBackSoon) {
    const LossCase& c = GetParam();
    if (kWindows) {
        GTEST_SKIP() << "the Windows build's device notices are Windows' own: the Wine rig tries them";
    }
    const std::string log = file("board.log");
    const std::string a = native_path(directory_ + "/node-a");
    const std::string replugged = file("replugged-a");
    std::vector<std::string> env =
        environment({{"B1", "a"}}, log, with_paths(c.fail, a, a) + (c.fail.empty() ? "" : ",") +
                                            "replugged-if:" + replugged + "@" + a);
    env.push_back(notices_entry());
    Child child;
    ASSERT_TRUE(start(child, {"--reconnect"}, env));
    size_t seen = 0;
    ASSERT_TRUE(wait_out(child, kWaiting, &seen)) << child.out;
    EXPECT_TRUE(send_datagram(port_, "[2,1]"));
    ASSERT_TRUE(wait_out(child, "Data: [2,1]\n", &seen)) << child.out;
    usleep(200 * 1000);

    const auto now = [] { return std::chrono::steady_clock::now(); };
    auto caused = now();
    switch (c.loss) {
    case Loss::REMOVE_AND_ADD_IN_ONE_WRITE:
        touch(replugged);
        caused = now();
        notify("remove\nadd");
        break;
    case Loss::WHILE_STOPPED:
        kill(child.pid, SIGSTOP);
        usleep(100 * 1000);
        touch(replugged);
        notify("remove");
        notify("add");
        usleep(100 * 1000);
        caused = now();
        kill(child.pid, SIGCONT);
        break;
    case Loss::FAILED_WRITE:
        caused = now();
        EXPECT_TRUE(send_datagram(port_, "[3,1]"));
        break;
    case Loss::REMOVAL_WITH_REPORTS_PENDING:
        touch(away_file("a"));
        caused = now();
        notify("remove");
        break;
    }
    ASSERT_TRUE(wait_out(child, "Tarnel B1 lost; waiting for it\n", &seen, 3000)) << child.out;
    const auto lost = now();
    const double lost_ms = std::chrono::duration<double, std::milli>(lost - caused).count();
    double ready_ms = -1;
    //                                               id state word: 2, 3 on  mask word: all
    const std::string shadow = wrote(a, c.loss == Loss::FAILED_WRITE ? "00 06 00 00 00 ff ff ff ff"
                                                                     //  id state word: 2 on  mask word: all
                                                                     : "00 02 00 00 00 ff ff ff ff");
    if (c.ready_bound_ms > 0) {
        ASSERT_TRUE(wait_out(child, "Tarnel B1 ready\n", &seen, 3000)) << child.out;
        ready_ms = std::chrono::duration<double, std::milli>(now() - lost).count();
        // The ready line comes before the shadow state's report.
        EXPECT_TRUE(wait_log(log, shadow, 1)) << read_file(log);
    }
    std::printf("    lost line %.1f ms after the cause (bound %d ms), ready line %.1f ms after it (bound %d ms)\n",
                lost_ms, c.lost_bound_ms, ready_ms, c.ready_bound_ms);
    EXPECT_LE(lost_ms, c.lost_bound_ms);
    EXPECT_LE(ready_ms, c.ready_bound_ms);
    kill(child.pid, SIGINT);
    EXPECT_TRUE(wait_for_exit(child));
    EXPECT_EQ(child.out, kBanner + port_lines(port_) + "Tarnel B1 ready\n\n" + kWaiting + "Data: [2,1]\n" + c.out);
    if (c.ready_bound_ms > 0) {
        // The board's last report is the shadow state's.
        const std::string board_log = read_file(log);
        const std::string last_write = board_log.substr(board_log.rfind("write "));
        EXPECT_EQ(last_write, shadow) << board_log;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Notices, LossWithNotices,
    testing::Values(
        LossCase{"remove_and_add_in_one_write", Loss::REMOVE_AND_ADD_IN_ONE_WRITE, "", 250, 250,
                 "Tarnel B1 lost; waiting for it\nTarnel B1 ready\n"},
        LossCase{"a_replug_while_the_process_was_stopped", Loss::WHILE_STOPPED, "", 250, 250,
                 "Tarnel B1 lost; waiting for it\nTarnel B1 ready\n"},
        // The first write is [2,1]'s, the second [3,1]'s, which fails; the
        // look a second later takes the board, which never went.
        LossCase{"a_failed_write_with_the_board_still_there", Loss::FAILED_WRITE, "write:2", 250, 1500,
                 "Tarnel B1 lost; waiting for it\nData: [3,1]\nTarnel B1 ready\n"},
        LossCase{"a_removal_with_input_reports_still_to_read", Loss::REMOVAL_WITH_REPORTS_PENDING, "pending-inputs:5",
                 250, 0, "Tarnel B1 lost; waiting for it\n"}),
    [](const testing::TestParamInfo<LossCase>& info) { return info.param.name; });

// A notice source that cannot be made is no notices: said once, and the
// board is asked about as without udevd.
TEST_F(Reconnect, NoticesThatCannotBeMadeAreAskingOnceASecond) {
    const std::string log = file("board.log");
    std::vector<std::string> env = environment({{"B1", "a"}}, log);
    env.push_back("STANDIN_UDEV_EVENTS=" + directory_ + "/no-such-fifo");
    Child child;
    ASSERT_TRUE(start(child, {"--reconnect"}, env));
    size_t seen = 0;
    ASSERT_TRUE(wait_out(child, kWaiting, &seen)) << child.out;
    touch(away_file("a"));
    const auto pulled = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_out(child, "Tarnel B1 lost; waiting for it\n", &seen, 3000)) << child.out;
    const double lost_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - pulled).count();
    std::printf("    lost line %.0f ms after the pull, at the idle check (bound 1500 ms)\n", lost_ms);
    EXPECT_LT(lost_ms, 1500);
    kill(child.pid, SIGINT);
    EXPECT_TRUE(wait_for_exit(child));
    EXPECT_EQ(child.out, kBanner + port_lines(port_) + kNoNotices + "Tarnel B1 ready\n\n" + kWaiting +
                             "Tarnel B1 lost; waiting for it\n");
}

// A board slower than the sender: the stand-in's writes take 10 ms, as a
// board's that takes one report every 10 ms. Every datagram waiting after
// a report is written goes into the next one: the state as they leave it,
// on the outputs any of them names; after a wait the first datagram is
// taken alone. A burst sent while the process is stopped (SIGSTOP) waits
// whole on the socket, so its batches are known exactly: its first
// datagram, then the rest; a burst sent while it runs arrives during the
// writes, and its batches are whatever it found waiting, so the board's
// reports must be merged reports of consecutive groups of it, whichever the
// groups.

constexpr int kBoardIntervalMs = 10;
const std::string kSlowBoard = "write-slow:" + std::to_string(kBoardIntervalMs);

// A report's two words, and what a datagram does to the outputs: its mask
// names the outputs it sets, its state their new values.
struct Words {
    uint32_t state = 0;
    uint32_t mask = 0;
    bool operator==(const Words& other) const { return state == other.state && mask == other.mask; }
};

struct Sent {
    std::string text;
    Words effect;         // what it does to the outputs (mask 0: nothing)
    bool from_127_0_0_3;  // from a sender --from 127.0.0.1 leaves out
};

Sent pair_of(int output, bool on) {
    const uint32_t bit = uint32_t{1} << (output - 1);
    return {"[" + std::to_string(output) + "," + (on ? "1" : "0") + "]", {on ? bit : 0, bit}, false};
}
Sent frame_of(const std::vector<int>& on_outputs) {
    uint32_t state = 0;
    for (int output : on_outputs) {
        state |= uint32_t{1} << (output - 1);
    }
    return {frame(on_outputs), {state, 0xFFFFFFFF}, false};
}
const Sent kRefused{"[7,1]", {}, true};
const Sent kTooLongSent{kOversize, {}, false};

// COUNT pairs over all 32 outputs, on and off in a pattern that leaves
// each output's last word different from its first.
std::vector<Sent> pairs(int count, int seed) {
    std::vector<Sent> sent;
    for (int i = 0; i < count; ++i) {
        sent.push_back(pair_of((i * 7 + seed) % 32 + 1, (i + seed) % 3 != 0));
    }
    return sent;
}
std::vector<Sent> frames(int count, int seed) {
    std::vector<Sent> sent;
    for (int i = 0; i < count; ++i) {
        sent.push_back(frame_of({(i + seed) % 32 + 1, (i * 5 + seed) % 32 + 1, 32}));
    }
    return sent;
}
std::vector<Sent> joined(std::vector<std::vector<Sent>> parts) {
    std::vector<Sent> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

uint32_t applied(uint32_t outputs, Words effect) { return (outputs & ~effect.mask) | effect.state; }

// The one report that carries these datagrams, the outputs being @p before.
Words merged(uint32_t before, std::vector<Sent>::const_iterator first, std::vector<Sent>::const_iterator last) {
    Words report;
    uint32_t outputs = before;
    for (auto it = first; it != last; ++it) {
        outputs = applied(outputs, it->effect);
        report.mask |= it->effect.mask;
    }
    report.state = outputs & report.mask;
    return report;
}

// Whether @p reports are, in order, the merged reports of consecutive
// groups of @p taken that together are exactly all of them, the outputs
// being @p before the first.
bool are_batches_of(const std::vector<Words>& reports, const std::vector<Sent>& taken, uint32_t before) {
    std::vector<bool> reached(taken.size() + 1, false);
    reached[0] = true;
    for (const Words& report : reports) {
        std::vector<bool> next(taken.size() + 1, false);
        uint32_t outputs = before;
        for (size_t from = 0; from < taken.size(); ++from) {
            if (reached[from]) {
                for (size_t to = from + 1; to <= taken.size(); ++to) {
                    next[to] = next[to] || merged(outputs, taken.begin() + static_cast<long>(from),
                                                  taken.begin() + static_cast<long>(to)) == report;
                }
            }
            outputs = applied(outputs, taken[from].effect);
        }
        reached = next;
    }
    return reached[taken.size()];
}

uint32_t outputs_after(uint32_t before, const std::vector<Sent>& sent) {
    for (const Sent& datagram : sent) {
        before = applied(before, datagram.effect);
    }
    return before;
}

// The successful writes of the stand-in's log, and how many failed.
std::vector<Words> board_reports(const std::string& log, int* failed = nullptr) {
    std::vector<Words> reports;
    size_t at = 0;
    for (size_t end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = log.substr(at, end - at);
        if (line.rfind("write-failed ", 0) == 0 && failed != nullptr) {
            ++*failed;
        }
        if (line.rfind("write ", 0) != 0 || line.size() < 27) {
            continue;
        }
        unsigned bytes[9] = {};
        std::sscanf(line.c_str() + line.size() - 26, "%x %x %x %x %x %x %x %x %x", &bytes[0], &bytes[1], &bytes[2],
                    &bytes[3], &bytes[4], &bytes[5], &bytes[6], &bytes[7], &bytes[8]);
        reports.push_back({bytes[1] | bytes[2] << 8 | bytes[3] << 16 | bytes[4] << 24,
                           bytes[5] | bytes[6] << 8 | bytes[7] << 16 | bytes[8] << 24});
    }
    return reports;
}

std::string echoes_of(const std::vector<Sent>& sent) {
    std::string text;
    for (const Sent& datagram : sent) {
        text += "Data: " + datagram.text + "\n";
    }
    return text;
}

std::string words_text(Words words) {
    char text[32];
    std::snprintf(text, sizeof text, "%08x/%08x", static_cast<unsigned>(words.state),
                  static_cast<unsigned>(words.mask));
    return text;
}

class Batches : public Reconnect {
protected:
    // Stops the child and waits until it is stopped.
    void stop(const Child& child) {
        ASSERT_EQ(kill(child.pid, SIGSTOP), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child.pid, &status, WUNTRACED), child.pid);
        ASSERT_TRUE(WIFSTOPPED(status)) << describe_status(status);
    }
    void send_all(const std::vector<Sent>& sent) {
        for (const Sent& datagram : sent) {
            EXPECT_TRUE(datagram.from_127_0_0_3 ? send_datagram(port_, datagram.text, "127.0.0.1", "127.0.0.3")
                                                : send_datagram(port_, datagram.text));
        }
    }
};

// A burst: what is sent while the process is stopped, taken as two batches,
// its first datagram and the rest (cut where a line is said: a refusal's
// line comes after the datagrams before it are written and echoed), then
// what is sent while it runs.
struct BurstCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<Sent> stopped;
    std::vector<Sent> running;
};
void PrintTo(const BurstCase& c, std::ostream* os) { *os << c.name; }

class Burst : public Batches, public testing::WithParamInterface<BurstCase> {};

TEST_P(Burst, WritesTheMergedReportsAndEchoesEveryDatagramInOrder) {
    const BurstCase& c = GetParam();
    const bool reconnect = std::find(c.args.begin(), c.args.end(), "--reconnect") != c.args.end();
    const std::string log = file("board.log");
    Child child;
    ASSERT_TRUE(start(child, c.args, environment({{"B1", "a"}}, log, kSlowBoard)));
    size_t seen = 0;
    ASSERT_TRUE(wait_out(child, kWaiting, &seen)) << child.out;
    const size_t start_of_data = seen;

    // What the program must say and do: the stopped burst's batches, cut
    // at each line said; a datagram too long without --reconnect ends it.
    std::string expected_out;
    std::vector<Words> first_reports;
    std::vector<Sent> taken;
    std::vector<Sent> batch;
    bool ends = false;
    const auto close_batch = [&] {
        if (!batch.empty()) {
            first_reports.push_back(merged(outputs_after(0, taken), batch.begin(), batch.end()));
            expected_out += echoes_of(batch);
            taken.insert(taken.end(), batch.begin(), batch.end());
            batch.clear();
        }
    };
    for (const Sent& datagram : c.stopped) {
        if (datagram.from_127_0_0_3) {
            close_batch();
            expected_out += "Datagram from 127.0.0.3 ignored: not a --from address\n";
        } else if (datagram.text.size() > 519 && reconnect) {
            close_batch();
            expected_out += kTooLongIgnored;
        } else if (datagram.text.size() > 519) {
            close_batch();
            expected_out += kTooLong;
            ends = true;
            break;
        } else {
            batch.push_back(datagram);
        }
        if (&datagram == &c.stopped.front()) {
            close_batch();
        }
    }
    close_batch();

    stop(child);
    send_all(c.stopped);
    ASSERT_EQ(kill(child.pid, SIGCONT), 0);
    if (!ends) {
        // Once the stopped burst is echoed, the program writes and waits
        // while the running one arrives.
        ASSERT_TRUE(wait_out(child, expected_out, &seen)) << child.out;
        send_all(c.running);
        expected_out += echoes_of(c.running);
        ASSERT_TRUE(wait_out(child, echoes_of(c.running), &seen)) << child.out;
        if (reconnect) {
            kill(child.pid, SIGINT);
        } else {
            send_datagram(port_, kOversize);
            expected_out += kTooLong;
        }
    }
    EXPECT_TRUE(wait_for_exit(child)) << child.out;
    EXPECT_EQ(child.out.substr(start_of_data), expected_out);

    std::vector<Words> reports = board_reports(read_file(log));
    if (!reconnect) {
        // The exit path's report: all outputs off.
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(words_text(reports.back()), words_text({0, 0xFFFFFFFF}));
        reports.pop_back();
    }
    ASSERT_GE(reports.size(), first_reports.size());
    for (size_t i = 0; i < first_reports.size(); ++i) {
        EXPECT_EQ(words_text(reports[i]), words_text(first_reports[i])) << "report " << i;
    }
    const std::vector<Words> later(reports.begin() + static_cast<long>(first_reports.size()), reports.end());
    EXPECT_TRUE(are_batches_of(later, c.running, outputs_after(0, taken)))
        << later.size() << " reports for " << c.running.size() << " datagrams sent while it ran";
    uint32_t board = 0;
    for (const Words& report : reports) {
        board = applied(board, report);
    }
    taken.insert(taken.end(), c.running.begin(), c.running.end());
    EXPECT_EQ(words_text({board, 0}), words_text({outputs_after(0, taken), 0})) << "the board's final outputs";
    std::printf("    %zu datagrams taken, %zu reports\n", taken.size(), reports.size());
}

INSTANTIATE_TEST_SUITE_P(
    Loop, Burst,
    testing::Values(
        BurstCase{"pairs", {}, pairs(100, 0), pairs(200, 5)},
        BurstCase{"frames", {}, frames(60, 0), frames(100, 3)},
        BurstCase{"mixed", {"--reconnect"}, joined({pairs(30, 1), frames(20, 2), pairs(30, 4)}),
                  joined({frames(20, 5), pairs(60, 6), frames(20, 7), pairs(60, 8)})},
        // A datagram too long ends the run after those before it, in its
        // batch, are written and echoed; the rest are never taken.
        BurstCase{"too_long_inside_a_batch", {}, joined({pairs(40, 2), {kTooLongSent}, pairs(40, 3)}), {}},
        BurstCase{"too_long_inside_a_batch_with_reconnect",
                  {"--reconnect"},
                  joined({pairs(40, 2), {kTooLongSent}, pairs(40, 3)}),
                  pairs(100, 9)},
        BurstCase{"from_refusal_inside_a_batch",
                  {"--from", "127.0.0.1"},
                  joined({pairs(40, 2), {kRefused}, frames(10, 1), pairs(30, 3)}),
                  pairs(100, 9)}),
    [](const testing::TestParamInfo<BurstCase>& info) { return info.param.name; });

// A write that fails inside a batch: without --reconnect the run ends
// before the batch is echoed; with it, the batch goes into the shadow, every
// datagram is echoed, and the board once back gets the whole of it.
struct FailedBatchCase {
    const char* name;
    std::vector<std::string> args;
};
void PrintTo(const FailedBatchCase& c, std::ostream* os) { *os << c.name; }

class FailedBatch : public Batches, public testing::WithParamInterface<FailedBatchCase> {};

TEST_P(FailedBatch, EndsTheRunOrGoesIntoTheShadow) {
    const FailedBatchCase& c = GetParam();
    const bool reconnect = !c.args.empty();
    const std::string log = file("board.log");
    Child child;
    ASSERT_TRUE(start(child, c.args, environment({{"B1", "a"}}, log, kSlowBoard + ",write:3")));
    size_t seen = 0;
    ASSERT_TRUE(wait_out(child, kWaiting, &seen)) << child.out;
    const size_t start_of_data = seen;
    const std::vector<Sent> first = pairs(50, 1);
    const std::vector<Sent> second = joined({pairs(50, 2), frames(10, 3), pairs(50, 4)});
    stop(child);
    send_all(first);
    ASSERT_EQ(kill(child.pid, SIGCONT), 0);
    ASSERT_TRUE(wait_out(child, echoes_of(first), &seen)) << child.out;
    // The first of these is taken alone, and its write fails; the rest
    // arrive meanwhile. Without --reconnect the run ends there.
    send_all(second);
    if (reconnect) {
        ASSERT_TRUE(wait_out(child, "Tarnel B1 ready\n", &seen)) << child.out;
        // The ready line comes before the shadow's report.
        EXPECT_TRUE(wait_log(log, "write " + native_path(directory_ + "/node-a") + " ", 3)) << read_file(log);
        kill(child.pid, SIGINT);
    }
    EXPECT_TRUE(wait_for_exit(child)) << child.out;
    int failed = 0;
    const std::vector<Words> reports = board_reports(read_file(log), &failed);
    EXPECT_EQ(failed, 1);
    ASSERT_FALSE(reports.empty());
    ASSERT_GE(reports.size(), 2u);
    // The stopped burst's batches: its first datagram, then the rest.
    EXPECT_EQ(words_text(reports[0]), words_text(merged(0, first.begin(), first.begin() + 1)));
    EXPECT_EQ(words_text(reports[1]), words_text(merged(outputs_after(0, {first[0]}), first.begin() + 1, first.end())));
    if (!reconnect) {
        expect_exit_1(child);
        EXPECT_EQ(child.out.substr(start_of_data), echoes_of(first) + "Tarnel Error!!\n");
        EXPECT_EQ(reports.size(), 3u) << "the stopped burst's two and the exit path's";
        EXPECT_EQ(words_text(reports.back()), words_text({0, 0xFFFFFFFF}));
        return;
    }
    std::string out = child.out.substr(start_of_data);
    const std::string lost = "Tarnel B1 lost; waiting for it\n";
    const size_t lost_at = out.find(lost);
    ASSERT_NE(lost_at, std::string::npos) << out;
    EXPECT_EQ(lost_at, echoes_of(first).size()) << "lost before the failed batch's echoes";
    out.erase(lost_at, lost.size());
    const size_t ready_at = out.rfind("Tarnel B1 ready\n");
    ASSERT_NE(ready_at, std::string::npos) << out;
    out.erase(ready_at, std::string("Tarnel B1 ready\n").size());
    EXPECT_EQ(out, echoes_of(first) + echoes_of(second));
    // Back: the whole shadow in one report, every output.
    const std::vector<Sent> all = joined({first, second});
    EXPECT_EQ(words_text(reports.back()), words_text({outputs_after(0, all), 0xFFFFFFFF})) << read_file(log);
}

INSTANTIATE_TEST_SUITE_P(Loop, FailedBatch,
                         testing::Values(FailedBatchCase{"without_reconnect", {}},
                                         FailedBatchCase{"with_reconnect", {"--reconnect"}}),
                         [](const testing::TestParamInfo<FailedBatchCase>& info) { return info.param.name; });

// A sender slower than the board: each datagram waits for the echo of the
// one before, and gets its own report, byte for byte as ever.
TEST_F(Batches, ASlowSenderGetsOneReportPerDatagram) {
    const std::string log = file("board.log");
    Child child;
    ASSERT_TRUE(start(child, {}, environment({{"B1", "a"}}, log, kSlowBoard)));
    const std::string a = native_path(directory_ + "/node-a");
    size_t seen = 0;
    ASSERT_TRUE(wait_out(child, kWaiting, &seen)) << child.out;
    const struct {
        std::string datagram;
        std::string report;  // empty: none
    } cases[] = {
        //                     id state word  mask word
        {"[3,1]",             "00 04 00 00 00 04 00 00 00"},
        {"[2,1]",             "00 02 00 00 00 02 00 00 00"},
        {frame({1, 2, 32}),   "00 03 00 00 80 ff ff ff ff"},
        {"[2,0]",             "00 00 00 00 00 02 00 00 00"},
        {"[33,1]",            "00 00 00 00 00 00 00 00 00"},  // no output: written all the same
        {"[0,1]",             ""},
        {"[1,1,1]",           ""},
        {"[32,1]",            "00 00 00 00 80 00 00 00 80"},
    };
    std::string expected_log = "init\n" + opened(a);
    for (const auto& c : cases) {
        EXPECT_TRUE(send_datagram(port_, c.datagram));
        ASSERT_TRUE(wait_out(child, "Data: " + c.datagram + "\n", &seen)) << child.out;
        if (!c.report.empty()) {
            expected_log += wrote(a, c.report);
        }
    }
    send_datagram(port_, kOversize);
    EXPECT_TRUE(wait_for_exit(child)) << child.out;
    EXPECT_EQ(read_file(log), expected_log + wrote(a, kAllOff) + closed(a) + "exit\n");
}

// Datagrams that arrive while the socket's queue is full are dropped by the
// system, which counts them (Linux): the next datagram brings the count, and
// the program says it. A flood while the process is stopped fills the queue.
TEST_F(Batches, DatagramsTheSystemDroppedAreSaid) {
    if (kWindows) {
        GTEST_SKIP() << "Windows does not tell a socket's drops";
    }
    const std::string log = file("board.log");
    Child child;
    ASSERT_TRUE(start(child, {}, environment({{"B1", "a"}}, log)));
    size_t seen = 0;
    ASSERT_TRUE(wait_out(child, kWaiting, &seen)) << child.out;
    const size_t start_of_data = seen;
    constexpr int kFlood = 2000;
    stop(child);
    for (int i = 0; i < kFlood; ++i) {
        send_datagram(port_, "[1,1]");
    }
    ASSERT_EQ(kill(child.pid, SIGCONT), 0);
    // Once the queue is empty it takes datagrams again.
    ASSERT_TRUE(wait_out(child, "Data: [1,1]\n", &seen)) << child.out;
    ASSERT_TRUE(wait_until_taken(port_));
    EXPECT_TRUE(send_datagram(port_, "[2,1]"));
    const std::string said = " datagrams were dropped before Pellwick could read them: outputs may be wrong until "
                             "LEDBlinky sends them again\n";
    ASSERT_TRUE(wait_out(child, said, &seen)) << child.out;
    send_datagram(port_, kOversize);
    EXPECT_TRUE(wait_for_exit(child)) << child.out;
    const std::string out = child.out.substr(start_of_data);
    const size_t echoed = count_of(out, "Data: [1,1]\n");
    const size_t line_at = out.find(said);
    const size_t number_at = out.rfind('\n', line_at) + 1;
    const std::string number = out.substr(number_at, line_at - number_at);
    std::printf("    %zu of %d flooded datagrams taken, \"%s\" dropped\n", echoed, kFlood, number.c_str());
    EXPECT_GT(echoed, 0u);
    EXPECT_LT(echoed, static_cast<size_t>(kFlood));
    EXPECT_EQ(number, std::to_string(kFlood - echoed));
    EXPECT_EQ(count_of(out, said), 1u);
    EXPECT_EQ(out.substr(number_at - std::string("Data: [2,1]\n").size()),
              "Data: [2,1]\n" + number + said + kTooLong);
}

}  // namespace
