// The board search's child process on Linux (device_search_linux.cpp), with
// the real binary: a search whose hid_enumerate dies, never returns or is
// slow is one search, and the bridge goes on. The preloaded stand-in's
// hid_enumerate fails on the Nth call of the run (enumerate-crash:N,
// enumerate-hang:N) or is slow (enumerate-slow:MS), and logs each call with
// the process that made it, so that the tests see when each search began
// and which child it was.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "process.h"
#include "program_texts.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kBinary = test_binary(PELLWICK_BINARY);
const std::string kStandin = HIDAPI_STANDIN_LIBRARY;

const std::string kWaiting = "Waiting for LEDBlinky data...\n\n";

#define SKIP_UNDER_WINDOWS_TARGET_WITHOUT_A_SEARCH_CHILD()                                                    \
    if (windows_target())                                                                                      \
    GTEST_SKIP() << "the search runs in a child process on Linux only; the Windows build enumerates in place"

std::string port_lines(int port) {
    return "Listening on UDP Port " + std::to_string(port) +
           "\n\nInitialising UDP Socket...Initialised.\nSocket created.\n\n";
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The processes whose parent is @p parent, each with its state letter from
// /proc/PID/stat ("S", "Z", ...).
std::vector<std::pair<int, char>> children_of(int parent) {
    std::vector<std::pair<int, char>> children;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return children;
    }
    while (const dirent* entry = readdir(proc)) {
        const int pid = std::atoi(entry->d_name);
        if (pid <= 0) {
            continue;
        }
        // "PID (COMM) STATE PPID ...": COMM may hold spaces and parentheses.
        const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        const size_t end_of_name = stat.rfind(')');
        char state = 0;
        int ppid = 0;
        if (end_of_name != std::string::npos &&
            std::sscanf(stat.c_str() + end_of_name + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) {
            children.emplace_back(pid, state);
        }
    }
    closedir(proc);
    return children;
}

bool process_exists(int pid) { return access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0; }

class SearchChild : public testing::Test {
protected:
    void SetUp() override {
        directory_ = make_test_directory("search");
        ASSERT_NE(directory_, "");
        port_ = free_udp_port();
        node_ = directory_ + "/node-a";
        away_ = directory_ + "/away-a";
        log_ = directory_ + "/board.log";
        searches_ = directory_ + "/searches.log";
        touch(node_);
        // A crashed search leaves no core file (under valgrind a vgcore), as
        // a user's default limit has it.
        const rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
    }
    void TearDown() override {
        if (notices_fd_ >= 0) {
            close(notices_fd_);
        }
        EXPECT_TRUE(remove_test_directory(directory_)) << directory_;
    }

    static void touch(const std::string& path) {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0) << path;
        close(fd);
    }

    // Board B1 at node_, away while away_ exists; the stand-in's failures
    // @p fail besides; its log at log_, its searches at searches_.
    bool start(Child& child, const std::vector<std::string>& args, const std::string& fail, bool present = true,
               bool notices = false) {
        if (!present) {
            touch(away_);
        }
        ChildOptions options;
        options.wrapper = test_wrapper();
        options.args = {"-p", std::to_string(port_)};
        options.args.insert(options.args.end(), args.begin(), args.end());
        options.env = standin_environment(kStandin, "B1|Karrow HID Port|" + node_,
                                          "unplugged-if:" + away_ + "@" + node_ + (fail.empty() ? "" : "," + fail),
                                          log_);
        options.env.push_back("STANDIN_HID_ENUMERATE_LOG=" + searches_);
        if (notices) {
            notices_ = directory_ + "/notices";
            notices_fd_ = open_notices_fifo(notices_);
            EXPECT_GE(notices_fd_, 0) << notices_;
            options.env.push_back("STANDIN_UDEV_EVENTS=" + notices_);
        }
        const bool started = start_child(child, kBinary, options);
        EXPECT_TRUE(started);
        return started;
    }

    // The process that made the search numbered @p number, once it began;
    // 0 when it did not begin within @p timeout_ms.
    int wait_search(int number, int timeout_ms = 10000) {
        const std::string prefix = "enumerate " + std::to_string(number) + " ";
        for (const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms); Clock::now() < deadline;) {
            const std::string log = read_file(searches_);
            const size_t at = log.find(prefix);
            if (at != std::string::npos && log.find('\n', at) != std::string::npos) {
                return std::atoi(log.c_str() + at + prefix.size());
            }
            usleep(5 * 1000);
        }
        return 0;
    }

    // Waits until stdout holds text after offset *seen; moves *seen past it.
    static bool wait_out(Child& child, const std::string& text, size_t* seen, int timeout_ms = 10000) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const size_t at = child.out.find(text, *seen);
            if (at != std::string::npos) {
                *seen = at + text.size();
                return true;
            }
            if (Clock::now() > deadline || child.stdout_fd < 0) {
                return false;
            }
            wait_for_stdout(child, "\x01", 5);  // reads what comes for a while; "\x01" never comes
        }
    }

    // After a failed assertion nothing of the run is left: the bridge, which
    // may wait for ever, and a search's child that was not killed.
    static void end_after_a_failure(Child& child, int search_child) {
        if (search_child > 0 && process_exists(search_child)) {
            kill(search_child, SIGKILL);
        }
        if (child.status == -1) {  // not reaped yet
            kill(child.pid, SIGKILL);
            wait_for_exit(child);
        }
    }

    std::string directory_;
    std::string node_;
    std::string away_;
    std::string log_;
    std::string searches_;
    std::string notices_;
    int notices_fd_ = -1;
    int port_ = 0;
};

void expect_exit_1(const Child& child) {
    EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 1)
        << describe_status(child.status) << "\nstderr:\n" << child.err;
}

// A line of the program, and how long after the failing search began it
// must come: not before @p earliest_s (the search's 5 s bound, the next
// look's second, the slow search's time, each less the little by which the
// search's bound starts before its hid_enumerate and the test sees that
// begin after it), not after @p latest_s.
struct Expected {
    std::string line;
    double earliest_s;
    double latest_s;
};

// The board is there throughout, but for a pull after the start when
// pull_first is set: pulled once "[3,1]" is echoed, "[5,1]" sent while it is
// away, and plugged in again at once on the lost line, before the next look.
struct SearchFaultCase {
    const char* name;
    std::vector<std::string> args;
    std::string fail;
    bool pull_first;
    int failing_search;           // the number of the search the timings count from
    std::vector<Expected> lines;  // in order
    std::string while_failing;    // a datagram sent once that search began ("": none)
    std::string out;              // after the port lines
    std::string log;              // the stand-in's log of the board; "{A}" stands for its path
    bool notices = false;         // device notices from the stand-in's FIFO (none come)
};
void PrintTo(const SearchFaultCase& c, std::ostream* os) { *os << c.name; }

//                            id state word  mask word
const char kShadow35[] = "00 14 00 00 00 ff ff ff ff";     // outputs 3, 5
const char kShadow356[] = "00 34 00 00 00 ff ff ff ff";    // outputs 3, 5, 6
const char kReport2On[] = "00 02 00 00 00 02 00 00 00";
const char kReport3On[] = "00 04 00 00 00 04 00 00 00";
const char kAllOff[] = "00 00 00 00 00 ff ff ff ff";

std::string wrote(const std::string& hex) { return "write {A} " + hex + "\n"; }
const std::string kOpened = "open {A}\n";
const std::string kClosed = "close {A}\n";
const std::string kRun = "init\n" + kOpened + wrote(kReport3On) + "read-failed {A}\n" + kClosed + kOpened;

bool reconnects(const SearchFaultCase& c) {
    return std::find(c.args.begin(), c.args.end(), "--reconnect") != c.args.end();
}

class SearchFault : public SearchChild, public testing::WithParamInterface<SearchFaultCase> {
protected:
    // Up to the end of the run: on its own without --reconnect, by Ctrl-C
    // with it; *failing_child: the process of the search the timings count
    // from.
    void drive(Child& child, const SearchFaultCase& c, int* failing_child);
};

std::string with_path(std::string text, const std::string& path) {
    for (size_t at; (at = text.find("{A}")) != std::string::npos;) {
        text.replace(at, 3, path);
    }
    return text;
}

// The search's child dies, hangs or is slow: the bridge says only what is so
// (the board not found when the search found nothing, ready when it is),
// finds the board at the next look, and takes the datagrams meanwhile. A
// hung child is killed within the search's 5 s bound, and no child of a
// failed search is left.
void SearchFault::drive(Child& child, const SearchFaultCase& c, int* failing_child) {
    size_t seen = 0;
    if (c.pull_first) {
        ASSERT_TRUE(wait_out(child, kWaiting, &seen)) << child.out;
        ASSERT_TRUE(send_datagram(port_, "[3,1]"));
        ASSERT_TRUE(wait_out(child, "Data: [3,1]\n", &seen)) << child.out;
        touch(away_);
        ASSERT_TRUE(wait_out(child, "Tarnel B1 lost; waiting for it\n", &seen)) << child.out;
        ASSERT_TRUE(send_datagram(port_, "[5,1]"));
        unlink(away_.c_str());
    }
    *failing_child = wait_search(c.failing_search);
    ASSERT_NE(*failing_child, 0) << "search " << c.failing_search << " never began; stdout:\n" << child.out;
    const Clock::time_point began = Clock::now();
    if (!c.while_failing.empty()) {
        ASSERT_TRUE(send_datagram(port_, c.while_failing));
    }
    for (const Expected& e : c.lines) {
        ASSERT_TRUE(wait_out(child, e.line, &seen, static_cast<int>(e.latest_s * 1000) + 3000))
            << "no \"" << e.line << "\"; stdout:\n" << child.out;
        const double after_s = seconds_since(began);
        std::printf("    %s: \"%.*s\" %.2f s after search %d began (from %.1f to %.1f s)\n", c.name,
                    static_cast<int>(e.line.size() - 1), e.line.c_str(), after_s, c.failing_search, e.earliest_s,
                    e.latest_s);
        EXPECT_GE(after_s, e.earliest_s) << e.line;
        EXPECT_LE(after_s, e.latest_s) << e.line;
    }
    if (reconnects(c)) {
        // Nothing that arrives ends a run with --reconnect: Ctrl-C, once the
        // board has taken [2,1], which leaves the outputs as they are.
        ASSERT_TRUE(send_datagram(port_, "[2,1]"));
        ASSERT_TRUE(wait_out(child, "Data: [2,1]\n", &seen)) << child.out;
        for (int waited = 0; waited < 8000 && read_file(log_).find(with_path(wrote(kReport2On), node_)) ==
                                                  std::string::npos;
             waited += 10) {
            usleep(10 * 1000);
        }
        kill(child.pid, SIGINT);
    }
}

TEST_P(SearchFault, IsOneSearchAndTheBridgeGoesOn) {
    SKIP_UNDER_WINDOWS_TARGET_WITHOUT_A_SEARCH_CHILD();
    const SearchFaultCase& c = GetParam();
    Child child;
    ASSERT_TRUE(start(child, c.args, c.fail, true, c.notices));
    int failing_child = 0;
    drive(child, c, &failing_child);
    if (HasFatalFailure()) {
        end_after_a_failure(child, failing_child);
        return;
    }
    EXPECT_TRUE(wait_for_exit(child)) << child.out;
    EXPECT_EQ(child.out, kBanner + port_lines(port_) + (reconnects(c) && !c.notices ? kNoNotices : "") + c.out);
    EXPECT_EQ(child.err, "");
    EXPECT_EQ(read_file(log_), with_path(c.log, node_));
    if (reconnects(c)) {
        EXPECT_TRUE(ended_by_interrupt(child.status)) << describe_status(child.status);
    } else {
        expect_exit_1(child);
    }
    EXPECT_FALSE(process_exists(failing_child)) << "the child of search " << c.failing_search << " is still there";
    end_after_a_failure(child, failing_child);
}

INSTANTIATE_TEST_SUITE_P(
    DeviceSearch, SearchFault,
    testing::Values(
        // The start's search dies: nothing found, as the search says.
        SearchFaultCase{"start_search_crashes", {}, "enumerate-crash:1", false, 1,
                        {{"Tarnel not found\n", 0, 1.0}}, "",
                        "Tarnel not found\n", "init\nexit\n"},
        // It never returns: killed at the search's bound, then the same.
        SearchFaultCase{"start_search_hangs", {}, "enumerate-hang:1", false, 1,
                        {{"Tarnel not found\n", 4.8, 6.0}}, "",
                        "Tarnel not found\n", "init\nexit\n"},
        // With --reconnect: waiting, and the board at the next look, a
        // second later.
        SearchFaultCase{"start_search_crashes_with_reconnect", {"--reconnect"}, "enumerate-crash:1", false, 1,
                        {{"Tarnel not found; waiting for it\n", 0, 1.0}, {"Tarnel B1 ready\n", 0.8, 2.0}}, "",
                        "Tarnel not found; waiting for it\n" + kWaiting + "Tarnel B1 ready\nData: [2,1]\n",
                        "init\n" + kOpened + wrote(kAllOff) + wrote(kReport2On)},
        SearchFaultCase{"start_search_hangs_with_reconnect", {"--reconnect"}, "enumerate-hang:1", false, 1,
                        {{"Tarnel not found; waiting for it\n", 4.8, 6.0}, {"Tarnel B1 ready\n", 5.8, 7.0}}, "",
                        "Tarnel not found; waiting for it\n" + kWaiting + "Tarnel B1 ready\nData: [2,1]\n",
                        "init\n" + kOpened + wrote(kAllOff) + wrote(kReport2On)},
        // The same with device notices: no notice comes for a board that
        // was there all along, so a failed search is followed by a look a
        // second later, not 30 s later.
        SearchFaultCase{"start_search_crashes_with_notices", {"--reconnect"}, "enumerate-crash:1", false, 1,
                        {{"Tarnel not found; waiting for it\n", 0, 1.0}, {"Tarnel B1 ready\n", 0.8, 2.0}}, "",
                        "Tarnel not found; waiting for it\n" + kWaiting + "Tarnel B1 ready\nData: [2,1]\n",
                        "init\n" + kOpened + wrote(kAllOff) + wrote(kReport2On), true},
        SearchFaultCase{"start_search_hangs_with_notices", {"--reconnect"}, "enumerate-hang:1", false, 1,
                        {{"Tarnel not found; waiting for it\n", 4.8, 6.0}, {"Tarnel B1 ready\n", 5.8, 7.0}}, "",
                        "Tarnel not found; waiting for it\n" + kWaiting + "Tarnel B1 ready\nData: [2,1]\n",
                        "init\n" + kOpened + wrote(kAllOff) + wrote(kReport2On), true},
        // Lost, back before the next look, whose search dies: the look
        // after it takes the board, with the shadow of [3,1] and [5,1].
        SearchFaultCase{"search_after_a_loss_crashes", {"--reconnect"}, "enumerate-crash:2", true, 2,
                        {{"Tarnel B1 ready\n", 0.8, 2.0}}, "",
                        "Tarnel B1 ready\n\n" + kWaiting + "Data: [3,1]\nTarnel B1 lost; waiting for it\n"
                            "Data: [5,1]\nTarnel B1 ready\nData: [2,1]\n",
                        kRun + wrote(kShadow35) + wrote(kReport2On)},
        // The same search never returns: a datagram sent meanwhile waits
        // for the kill, is taken, and is in the shadow report.
        SearchFaultCase{"search_after_a_loss_hangs", {"--reconnect"}, "enumerate-hang:2", true, 2,
                        {{"Data: [6,1]\n", 4.8, 6.0}, {"Tarnel B1 ready\n", 5.8, 7.0}}, "[6,1]",
                        "Tarnel B1 ready\n\n" + kWaiting + "Data: [3,1]\nTarnel B1 lost; waiting for it\n"
                            "Data: [5,1]\nData: [6,1]\nTarnel B1 ready\nData: [2,1]\n",
                        kRun + wrote(kShadow356) + wrote(kReport2On)},
        // Every search takes 3 s, within the bound: each finds the board.
        SearchFaultCase{"slow_searches_find_the_board", {"--reconnect"}, "enumerate-slow:3000", true, 2,
                        {{"Tarnel B1 ready\n", 2.8, 4.0}, {"Data: [6,1]\n", 2.8, 4.0}}, "[6,1]",
                        "Tarnel B1 ready\n\n" + kWaiting + "Data: [3,1]\nTarnel B1 lost; waiting for it\n"
                            "Data: [5,1]\nTarnel B1 ready\nData: [6,1]\nData: [2,1]\n",
                        kRun + wrote(kShadow35) + wrote("00 20 00 00 00 20 00 00 00") + wrote(kReport2On)}),
    [](const testing::TestParamInfo<SearchFaultCase>& info) { return info.param.name; });

// Each search's child is reaped: with the board away for a few seconds
// (a search a second), between two searches the bridge has no child at all,
// and none in state Z.
TEST_F(SearchChild, NoChildIsLeftBetweenSearches) {
    SKIP_UNDER_WINDOWS_TARGET_WITHOUT_A_SEARCH_CHILD();
    Child child;
    ASSERT_TRUE(start(child, {"--reconnect"}, "", false));
    for (int number = 1; number <= 4; ++number) {
        const int searched_by = wait_search(number);
        EXPECT_NE(searched_by, child.pid) << "search " << number << " ran in the bridge itself";
        if (searched_by == 0) {
            ADD_FAILURE() << "search " << number << " never began; stdout:\n" << child.out;
            end_after_a_failure(child, 0);
            return;
        }
    }
    // The last search took some milliseconds; the next is a second after it.
    usleep(300 * 1000);
    const std::vector<std::pair<int, char>> children = children_of(child.pid);
    int zombies = 0;
    for (const auto& [pid, state] : children) {
        zombies += state == 'Z' ? 1 : 0;
    }
    std::printf("    after 4 searches: %zu children of the bridge, %d of them in state Z\n", children.size(),
                zombies);
    EXPECT_EQ(zombies, 0);
    EXPECT_TRUE(children.empty()) << children.size() << " children, the first " << children.front().first << " in state "
                                  << children.front().second;
    kill(child.pid, SIGINT);
    EXPECT_TRUE(wait_for_exit(child)) << child.out;
    EXPECT_EQ(child.out, kBanner + port_lines(port_) + kNoNotices + "Tarnel not found; waiting for it\nNo Tarnel board is plugged in\n" + kWaiting);
    EXPECT_TRUE(ended_by_interrupt(child.status)) << describe_status(child.status);
}

}  // namespace
