// The real binary as a process: its command line, its messages byte for
// byte, the UDP port on loopback, and, with the hidapi stand-in preloaded,
// every report it writes to a board.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <csignal>
#include <cstdio>
#include <ostream>
#include <sstream>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/if_ether.h>
#include <sched.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "process.h"
#include "program_texts.h"

namespace {

const std::string kBinary = test_binary(PELLWICK_BINARY);
const std::string kStandin = HIDAPI_STANDIN_LIBRARY;

// Against the Windows build (windows_target(), process.h) the socket layer's
// own codes are printed.
const bool kWindows = windows_target();
const int kMessageTooLong = kWindows ? 10040 : EMSGSIZE;  // WSAEMSGSIZE on Windows
const char kWineBindsOtherAddressesToAll[] =
    "Wine binds a UDP socket asked for an address other than 127.0.0.1 to 0.0.0.0 (on that address's interface, "
    "if any)";

const std::string kReadyMarker = "Waiting for LEDBlinky data...\n\n";
const std::string kNotFound = "Tarnel not found\n";
const std::string kNoBoard = "No Tarnel board is plugged in\n";  // after kNotFound
const std::string kWriteError = "Tarnel Error!!\n";
const std::string kOversize(520, '#');
const std::string kTooLong = "recvfrom() failed with error code : " + std::to_string(kMessageTooLong) + "\n";

std::string port_lines(int port) {
    return "Listening on UDP Port " + std::to_string(port) +
           "\n\nInitialising UDP Socket...Initialised.\nSocket created.\n\n";
}

std::string ready_lines(const std::string& serial) { return "Tarnel " + serial + " ready\n\n" + kReadyMarker; }

// Its last line has no line feed of its own; the exit path ends it.
std::string bind_failure(int port) {
    return "Another instance is using port: " + std::to_string(port) +
           "\nPlease select a different LEDBlinky Output\n";
}

// "{P}" in an argument stands for the test's port.
std::vector<std::string> with_port(std::vector<std::string> args, int port) {
    for (std::string& arg : args) {
        for (size_t at; (at = arg.find("{P}")) != std::string::npos;) {
            arg.replace(at, 3, std::to_string(port));
        }
    }
    return args;
}

// The stand-in's log lines for one board.
std::string opened(const std::string& path) { return "open " + path + "\n"; }
std::string wrote(const std::string& path, const std::string& hex) { return "write " + path + " " + hex + "\n"; }
std::string all_off(const std::string& path) { return wrote(path, "00 00 00 00 00 ff ff ff ff"); }
std::string closed(const std::string& path) { return "close " + path + "\n"; }

struct Datagram {
    std::string bytes;
    const char* address = "127.0.0.1";
    const char* from = nullptr;  // the source address, when it is not the one the system picks
};

class Bridge : public testing::Test {
protected:
    void SetUp() override {
        directory_ = make_test_directory("test");
        ASSERT_NE(directory_, "");
        log_path_ = directory_ + "/board.log";
        port_ = free_udp_port();
    }
    void TearDown() override { EXPECT_TRUE(remove_test_directory(directory_)) << directory_; }

    // The environment that sets up the stand-in with these boards.
    std::vector<std::string> boards(const std::string& devices, const std::string& fail = "") const {
        return standin_environment(kStandin, devices, fail, log_path_);
    }

    bool start(Child& child, const std::vector<std::string>& args, const std::vector<std::string>& env,
               ChildStdin stdin_kind = ChildStdin::DevNull) {
        ChildOptions options;
        options.wrapper = test_wrapper();
        options.args = with_port(args, port_);
        options.env = env;
        options.stdin_kind = stdin_kind;
        options.crlf_lines = kWindows;
        options.own_process_group = own_process_group_;
        const std::string binary = with_boards(env) ? standin_binary(kBinary) : kBinary;
        const bool started = start_child(child, binary, options);
        EXPECT_TRUE(started) << "could not start " << binary;
        return started;
    }

    // Starts the binary with a stand-in board in a network namespace of its
    // own (loopback up), to listen on 10.200.0.1 with --reconnect: an address
    // the namespace does not have yet, which the test adds. Returns whether it
    // said it waits for the address (in *waiting).
    bool start_waiting_for_an_address(Child& child, std::string* waiting) {
        ChildOptions options;
        options.wrapper = {"unshare", "--net", "sh", "-c", "ip link set lo up && exec \"$@\"", "sh"};
        const std::vector<std::string> under = test_wrapper();
        options.wrapper.insert(options.wrapper.end(), under.begin(), under.end());
        options.args = {"-p", std::to_string(port_), "-b", "10.200.0.1", "--reconnect"};
        options.env = boards("B1|Karrow HID Port|/dev/hidraw0");
        *waiting = "Cannot listen on 10.200.0.1 yet: it is not an address of this machine; waiting for it\n";
        const bool said = start_child(child, kBinary, options) && wait_for_stdout(child, *waiting);
        EXPECT_TRUE(said) << child.out << child.err;
        return said;
    }

    // Why the namespace rows cannot run here, "" when they can.
    static std::string why_no_network_namespace() {
        if (kWindows) {
            return std::string("network namespaces are Linux's; ") + kWineBindsOtherAddressesToAll;
        }
        if (getuid() != 0) {
            return "only root makes a network namespace here";
        }
        if (std::system("unshare --net true") != 0) {
            return "no network namespace can be made here (unshare --net true failed)";
        }
        return "";
    }

    // Starts the binary with one board and waits until it is ready for data.
    bool start_ready_with_one_board(Child& child) {
        if (!start(child, {"-p", "{P}"}, boards("B1|Karrow HID Port|/dev/hidraw0"))) {
            return false;
        }
        const bool ready = wait_for_stdout(child, kReadyMarker);
        EXPECT_TRUE(ready) << "never ready; stdout so far:\n" << child.out;
        return ready;
    }

    // Runs the binary to its end. With datagrams, waits for the ready line,
    // sends them in order, each once the one before is handled, so that each
    // is taken alone, and then lets the child end on its own (the last
    // datagram is expected to end it).
    Child run(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
              const std::vector<Datagram>& datagrams = {}, ChildStdin stdin_kind = ChildStdin::DevNull) {
        Child child;
        if (!start(child, args, env, stdin_kind)) {
            return child;
        }
        if (!datagrams.empty()) {
            EXPECT_TRUE(wait_for_stdout(child, kReadyMarker))
                << "never ready; stdout so far:\n" << child.out << "\nstderr:\n" << child.err;
            for (size_t i = 0; i < datagrams.size(); ++i) {
                const Datagram& datagram = datagrams[i];
                const SeenSoFar before = seen_so_far(child, log_path_);
                EXPECT_TRUE(send_datagram(port_, datagram.bytes, datagram.address, datagram.from));
                if (i + 1 < datagrams.size()) {
                    wait_until_handled(child, port_, log_path_, before);
                }
            }
        }
        EXPECT_TRUE(wait_for_exit(child)) << "still running after the time-out; stdout:\n" << child.out;
        return child;
    }

    std::string board_log() const { return read_file(log_path_); }

    static bool with_boards(const std::vector<std::string>& env) {
        for (const std::string& entry : env) {
            if (entry.rfind("STANDIN_HID_DEVICES=", 0) == 0) {
                return true;
            }
        }
        return false;
    }

    std::string directory_;
    std::string log_path_;
    int port_ = 0;
    bool own_process_group_ = false;  // for start(): see ChildOptions
};

void expect_exit_1(const Child& child) {
    EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 1)
        << describe_status(child.status) << "\nstderr:\n" << child.err;
}

// Every test below that has boards depends on the preloaded stand-in taking
// the place of hidapi; this one says so plainly when it does not.
TEST_F(Bridge, Canary_TheStandinBoardIsPreloaded) {
    struct stat info {};
    const std::string standin = kWindows ? standin_binary(kBinary) : kStandin;
    ASSERT_EQ(stat(standin.c_str(), &info), 0) << "no stand-in at '" << standin << "'";
    Child child = run({"-p", "{P}"}, boards("CANARY|Karrow HID Port|/standin/0"), {{kOversize}});
    ASSERT_NE(board_log().find("init\n"), std::string::npos)
        << "the binary did not call the preloaded stand-in; stderr:\n" << child.err;
    EXPECT_NE(child.out.find(ready_lines("CANARY")), std::string::npos) << child.out;
}

struct CommandLineCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string out;             // after the banner
    std::string err_contains;    // "" means stderr stays empty
    const char* mingw_err_contains = nullptr;  // mingw-w64's getopt_long wording, where it differs
    const char* not_under_wine = nullptr;      // why Wine cannot show this case
};
void PrintTo(const CommandLineCase& c, std::ostream* os) { *os << c.name; }

class BridgeCommandLine : public Bridge, public testing::WithParamInterface<CommandLineCase> {};

TEST_P(BridgeCommandLine, PrintsItsTextsAndEndsWithStatus1) {
    const CommandLineCase& c = GetParam();
    if (kWindows && c.not_under_wine != nullptr) {
        GTEST_SKIP() << c.not_under_wine;
    }
    std::vector<std::string> env = boards("");  // no board: a good command line ends at the search
    env.insert(env.end(), c.env.begin(), c.env.end());
    Child child = run(c.args, env);
    EXPECT_EQ(child.out, kBanner + with_port({c.out}, port_)[0]);
    const std::string err_contains = kWindows && c.mingw_err_contains != nullptr ? c.mingw_err_contains : c.err_contains;
    if (err_contains.empty()) {
        EXPECT_EQ(child.err, "");
    } else {
        EXPECT_NE(child.err.find(err_contains), std::string::npos) << child.err;
    }
    expect_exit_1(child);
}

const std::string kNoBoardAtPort = "Listening on UDP Port {P}\n\nInitialising UDP Socket...Initialised.\n"
                                   "Socket created.\n\nTarnel not found\n" + kNoBoard;
const std::string kAnyoneWarning =
    "Anyone who can reach port {P} can switch the outputs; --from ADDRESS limits that to LEDBlinky's machine\n";
const std::string kNoBoardAtPortWarned = "Listening on UDP Port {P}\n\nInitialising UDP Socket...Initialised.\n"
                                         "Socket created.\n\n" + kAnyoneWarning + "Tarnel not found\n" + kNoBoard;
std::string invalid_from(const std::string& text) {
    return "Invalid --from address: " + text +
           " (expected an IPv4 address such as 192.168.1.20, or a network such as 192.168.1.0/24)\n";
}

INSTANTIATE_TEST_SUITE_P(
    Options, BridgeCommandLine,
    testing::Values(
        // Rejected by the option parser: its diagnostic, then usage text A.
        CommandLineCase{"unknown_short_option", {"-x"}, {}, kUsageA, "invalid option -- 'x'", "unknown option -- x"},
        CommandLineCase{"unknown_long_option", {"--verbose"}, {}, kUsageA, "unrecognized option '--verbose'",
                        "unknown option -- verbose"},
        CommandLineCase{"hide_given_an_argument", {"--hide=yes"}, {}, kUsageA, "doesn't allow an argument",
                        "option doesn't take an argument -- hide"},
        CommandLineCase{"port_without_argument", {"-p"}, {}, kUsageA, "option requires an argument -- 'p'",
                        "option requires an argument -- p"},
        CommandLineCase{"long_port_without_argument", {"--port"}, {}, kUsageA, "requires an argument"},
        CommandLineCase{"device_without_argument", {"-p", "{P}", "-d"}, {}, kUsageA, "requires an argument"},
        CommandLineCase{"rejected_after_a_good_port", {"-p", "{P}", "-q"}, {}, kUsageA, "invalid option -- 'q'",
                        "unknown option -- q"},
        CommandLineCase{"version_has_no_short_form", {"-v"}, {}, kUsageA, "invalid option -- 'v'",
                        "unknown option -- v"},
        CommandLineCase{"version_given_an_argument", {"--version=1"}, {}, kUsageA, "doesn't allow an argument",
                        "option doesn't take an argument -- version"},
        CommandLineCase{"quiet_given_an_argument", {"-p", "{P}", "--quiet=yes"}, {}, kUsageA,
                        "doesn't allow an argument", "option doesn't take an argument -- quiet"},
        CommandLineCase{"send_without_argument", {"-p", "{P}", "--send"}, {}, kUsageA, "requires an argument"},
        // --help takes no argument; only its own scan knows it, so the
        // option reading that follows finds no such option.
        CommandLineCase{"help_given_an_argument", {"--help=yes"}, {}, kUsageA, "help=yes"},
        CommandLineCase{"reconnect_given_an_argument", {"-p", "{P}", "--reconnect=yes"}, {}, kUsageA,
                        "doesn't allow an argument", "option doesn't take an argument -- reconnect"},
        // Everything that is not the board ends the run with --reconnect too.
        CommandLineCase{"reconnect_without_port", {"--reconnect"}, {}, kUsageB, ""},
        // Missing or out-of-range port: usage text B.
        CommandLineCase{"no_options", {}, {}, kUsageB, ""},
        CommandLineCase{"port_zero", {"-p", "0"}, {}, kUsageB, ""},
        CommandLineCase{"port_negative", {"-p", "-1"}, {}, kUsageB, ""},
        CommandLineCase{"port_above_65535", {"-p", "65536"}, {}, kUsageB, ""},
        CommandLineCase{"port_beyond_int", {"-p", "99999999999"}, {}, kUsageB, ""},
        CommandLineCase{"port_wrapping_to_1025_in_32_bits", {"-p", "4294968321"}, {}, kUsageB, ""},
        CommandLineCase{"port_not_a_number", {"-p", "abc"}, {}, kUsageB, ""},
        CommandLineCase{"port_empty", {"-p", ""}, {}, kUsageB, ""},
        CommandLineCase{"port_takes_the_next_argument", {"-p", "-d"}, {}, kUsageB, ""},
        CommandLineCase{"double_dash_ends_the_options", {"--", "-p", "{P}"}, {}, kUsageB, ""},
        CommandLineCase{"posixly_correct_stops_at_a_non_option",
                        {"data", "-p", "{P}"}, {"POSIXLY_CORRECT=1"}, kUsageB, ""},
        CommandLineCase{"only_device_and_hide", {"-d", "SER", "-h"}, {}, kUsageB, ""},
        // --help where the option reading takes it for no option.
        CommandLineCase{"help_as_the_port", {"-p", "--help"}, {}, kUsageB, ""},
        CommandLineCase{"help_after_double_dash", {"--", "--help"}, {}, kUsageB, ""},
        CommandLineCase{"help_after_a_non_option_under_posixly_correct",
                        {"data", "--help"}, {"POSIXLY_CORRECT=1"}, kUsageB, ""},
        // Accepted forms: they reach the board search (no board here).
        CommandLineCase{"short_separate", {"-p", "{P}"}, {}, kNoBoardAtPort, ""},
        CommandLineCase{"short_attached", {"-p{P}"}, {}, kNoBoardAtPort, ""},
        CommandLineCase{"grouped_with_hide", {"-hp{P}"}, {}, kNoBoardAtPort, ""},
        CommandLineCase{"long_separate", {"--port", "{P}"}, {}, kNoBoardAtPort, ""},
        CommandLineCase{"long_equals", {"--port={P}"}, {}, kNoBoardAtPort, ""},
        CommandLineCase{"long_prefix_equals", {"--p={P}"}, {}, kNoBoardAtPort, ""},
        CommandLineCase{"long_prefix_separate", {"--po", "{P}", "--h", "--d", "X"}, {}, kNoBoardAtPort, ""},
        CommandLineCase{"non_options_moved_behind", {"data", "-p", "{P}", "more"}, {}, kNoBoardAtPort, ""},
        CommandLineCase{"later_port_replaces_earlier", {"-p", "0", "-p", "{P}"}, {}, kNoBoardAtPort, ""},
        CommandLineCase{"port_with_trailing_text", {"-p", "{P}abc"}, {}, kNoBoardAtPort, ""},
        CommandLineCase{"port_with_space_and_plus", {"-p", " +{P}"}, {}, kNoBoardAtPort, ""},
        CommandLineCase{"bind_loopback", {"-b", "127.0.0.1", "-p", "{P}"}, {}, kNoBoardAtPort, ""},
        // Listening beyond loopback without --from: one line says who can
        // switch the outputs.
        CommandLineCase{"bind_long_equals", {"--bind=0.0.0.0", "--port", "{P}"}, {}, kNoBoardAtPortWarned, ""},
        CommandLineCase{"bind_every_interface_quiet", {"-b", "0.0.0.0", "-p", "{P}", "--quiet"}, {},
                        kNoBoardAtPortWarned, ""},
        CommandLineCase{"from_on_loopback", {"--from", "127.0.0.1", "-p", "{P}"}, {}, kNoBoardAtPort, ""},
        CommandLineCase{"from_with_every_interface", {"-b", "0.0.0.0", "--from=192.168.1.20", "-p", "{P}"}, {},
                        kNoBoardAtPort, ""},
        // The /0 among them takes every sender: the warning stands.
        CommandLineCase{"from_four_times_prefix_and_networks",
                        {"--fr", "10.0.0.0/8", "--from", "192.168.1.20", "--from=172.16.0.0/12", "--f", "0.0.0.0/0",
                         "-b", "0.0.0.0", "-p", "{P}"},
                        {}, kNoBoardAtPortWarned, ""},
        CommandLineCase{"bind_long_prefix", {"--b", "127.0.0.1", "-p{P}"}, {}, kNoBoardAtPort, ""},
        CommandLineCase{"quiet", {"--quiet", "-p", "{P}"}, {}, kNoBoardAtPort, ""},
        CommandLineCase{"quiet_long_prefix", {"-p", "{P}", "--q"}, {}, kNoBoardAtPort, ""},
        // --send without a port to send to: it says so, and nothing is sent.
        CommandLineCase{"send_without_port", {"--send", "[5,1]"}, {},
                        "Cannot send [5,1]: no port to send to; give the port Pellwick listens on with -p "
                        "(1 to 65535)\n",
                        ""},
        CommandLineCase{"send_to_port_0", {"--send", "[5,1]", "-p", "0"}, {},
                        "Cannot send [5,1]: no port to send to; give the port Pellwick listens on with -p "
                        "(1 to 65535)\n",
                        ""},
        CommandLineCase{"send_to_port_negative", {"--send", "[5,1]", "-p", "-1"}, {},
                        "Cannot send [5,1]: no port to send to; give the port Pellwick listens on with -p "
                        "(1 to 65535)\n",
                        ""},
        CommandLineCase{"send_to_port_above_65535", {"-p", "65536", "--send", "[5,1]"}, {},
                        "Cannot send [5,1]: no port to send to; give the port Pellwick listens on with -p "
                        "(1 to 65535)\n",
                        ""},
        // A listening address that does not parse: one line naming it.
        CommandLineCase{"bind_three_parts", {"-p", "{P}", "-b", "1.2.3"}, {},
                        "Invalid listening address: 1.2.3 (expected an IPv4 address such as 127.0.0.1 or 0.0.0.0)\n",
                        ""},
        CommandLineCase{"bind_host_name", {"--bind", "localhost", "-p", "{P}"}, {},
                        "Invalid listening address: localhost (expected an IPv4 address such as 127.0.0.1 or "
                        "0.0.0.0)\n",
                        ""},
        CommandLineCase{"bind_part_above_255", {"-b", "256.0.0.1"}, {},
                        "Invalid listening address: 256.0.0.1 (expected an IPv4 address such as 127.0.0.1 or "
                        "0.0.0.0)\n",
                        ""},
        // inet_pton's rule, which the Windows build's own parser keeps too.
        CommandLineCase{"bind_part_with_leading_zeros", {"-b", "127.000.0.1", "-p", "{P}"}, {},
                        "Invalid listening address: 127.000.0.1 (expected an IPv4 address such as 127.0.0.1 or "
                        "0.0.0.0)\n",
                        ""},
        CommandLineCase{"bind_ipv6", {"-b", "::1", "-p", "{P}"}, {},
                        "Invalid listening address: ::1 (expected an IPv4 address such as 127.0.0.1 or 0.0.0.0)\n",
                        ""},
        // A --from value that does not parse, or one too many: one line.
        CommandLineCase{"from_host_name", {"-p", "{P}", "--from", "ledblinky-pc"}, {}, invalid_from("ledblinky-pc"),
                        ""},
        CommandLineCase{"from_three_parts", {"-p", "{P}", "--from", "192.168.1"}, {}, invalid_from("192.168.1"), ""},
        CommandLineCase{"from_bits_above_32", {"-p", "{P}", "--from", "192.168.1.0/33"}, {},
                        invalid_from("192.168.1.0/33"), ""},
        CommandLineCase{"from_no_bits", {"-p", "{P}", "--from=192.168.1.0/"}, {}, invalid_from("192.168.1.0/"), ""},
        CommandLineCase{"from_bits_with_text", {"-p", "{P}", "--from", "10.0.0.0/8x"}, {}, invalid_from("10.0.0.0/8x"),
                        ""},
        CommandLineCase{"from_empty", {"-p", "{P}", "--from="}, {}, invalid_from(""), ""},
        CommandLineCase{"from_ipv6", {"-p", "{P}", "--from", "::1"}, {}, invalid_from("::1"), ""},
        CommandLineCase{"from_bad_after_good_ones", {"--from", "127.0.0.1", "--from", "1.2.3.4/-1", "-p", "{P}"}, {},
                        invalid_from("1.2.3.4/-1"), ""},
        CommandLineCase{"from_five_times",
                        {"-p", "{P}", "--from", "10.0.0.1", "--from", "10.0.0.2", "--from", "10.0.0.3", "--from",
                         "10.0.0.4", "--from", "10.0.0.5"},
                        {}, "Too many --from addresses: at most 4, and 10.0.0.5 is one more\n", ""},
        CommandLineCase{"from_without_argument", {"-p", "{P}", "--from"}, {}, kUsageA, "requires an argument"},
        CommandLineCase{"from_has_no_short_form", {"-p", "{P}", "-f", "127.0.0.1"}, {}, kUsageA,
                        "invalid option -- 'f'", "unknown option -- f"},
        // An address that is not this machine's (TEST-NET-1): no other
        // instance is to blame. Binding sends nothing.
        CommandLineCase{"bind_address_not_of_this_machine", {"-p", "{P}", "-b", "192.0.2.1"}, {},
                        "Listening on UDP Port {P}\n\nInitialising UDP Socket...Initialised.\nSocket created.\n\n"
                        "Cannot listen on 192.0.2.1: it is not an address of this machine\n",
                        "", nullptr, kWineBindsOtherAddressesToAll}),
    [](const testing::TestParamInfo<CommandLineCase>& info) { return info.param.name; });

TEST_F(Bridge, VersionPrintsTheProjectVersionAndEndsWithStatus0) {
    const std::vector<std::vector<std::string>> forms = {
        {"--version"}, {"--v"}, {"--vers", "-p", "0"}, {"-p", "{P}", "-d", "X", "--version"}, {"data", "--version"}};
    for (const auto& args : forms) {
        Child child = run(args, boards("B1|Karrow HID Port|/dev/hidraw0"));
        EXPECT_EQ(child.out, kBanner + "pellwick " PELLWICK_VERSION "\n") << args[0];
        EXPECT_EQ(child.err, "");
        EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << describe_status(child.status);
        EXPECT_EQ(board_log(), "") << "no board is looked for";
    }
}

// Every option on a line of its own, the example with the program's name as
// this platform's users type it.
std::string help_text() {
    const std::string name = kWindows ? "pellwick.exe" : "pellwick";
    return "Usage: " + name + " -p PORT [options]\n"
           "  -p, --port PORT        UDP port to listen on, 1 to 65535\n"
           "  -d, --device SERIAL    the board's serial number (default: the first found)\n"
           "  -b, --bind ADDRESS     address to listen on or send to (default 127.0.0.1)\n"
           "      --from ADDRESS     take datagrams only from ADDRESS[/BITS]; up to 4 times\n"
           "  -h, --hide             hide the window while listening\n"
           "  -l, --list             list the boards and the -d value of each, then exit\n"
           "      --send TEXT        send TEXT as one datagram to the port of -p, then exit\n"
           "      --quiet            no \"Data:\" line for each datagram\n"
           "      --reconnect        wait for the board when it is missing or pulled out\n"
           "      --log FILE         also log all but \"Data:\" lines to FILE, with the time\n"
           "      --version          print the version, then exit\n"
           "      --help             print this help, then exit\n"
           "Example: " + name + " -p 1025\n";
}

// --help wins over everything else on the line, acts on nothing (no board,
// no socket, no -h) and ends with status 0.
TEST_F(Bridge, HelpListsEveryOptionAndEndsWithStatus0) {
    const std::vector<std::vector<std::string>> forms = {
        {"--help"}, {"--he"}, {"--hel", "-p", "{P}"}, {"-p", "{P}", "-d", "X", "--help"}, {"data", "--help"},
        {"-h", "--help"}, {"--help", "-x"}, {"-x", "--help"}, {"--send", "[5,1]", "-p", "{P}", "--help"},
        {"-l", "--help"}, {"--version", "--help"}, {"--help", "--port"}};
    for (const auto& args : forms) {
        unlink(log_path_.c_str());
        Child child = run(args, boards("B1|Karrow HID Port|/dev/hidraw0"));
        EXPECT_EQ(child.out, kBanner + help_text()) << args[0];
        EXPECT_EQ(child.err, "") << args[0];
        // An 80-column console wraps a line of 80 (the cursor passes the edge).
        for (size_t start = 0, end; (end = child.out.find('\n', start)) != std::string::npos; start = end + 1) {
            const size_t columns = end - start - (end > start && child.out[end - 1] == '\r' ? 1 : 0);
            EXPECT_LT(columns, 80u) << child.out.substr(start, end - start);
        }
        EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << describe_status(child.status);
        EXPECT_EQ(board_log(), "") << "no board is looked for";
    }
}

// --h is still --hide's shortest form: with no port, usage text B.
TEST_F(Bridge, HelpLeavesTheShortestHideAsItWas) {
    for (const char* hide : {"--h", "--hi", "-h"}) {
        Child child = run({hide}, boards(""));
        EXPECT_EQ(child.out, kBanner + kUsageB) << hide;
        EXPECT_EQ(child.err, "") << hide;
        expect_exit_1(child);
    }
}

TEST_F(Bridge, HelpOnATerminalLeavesTheWindowAlone) {
    SKIP_UNDER_WINDOWS_TARGET_WITHOUT_TERMINALS();
    Child child;
    ASSERT_TRUE(start(child, {"-h", "--help"}, {}, ChildStdin::NullInTerminalOut));
    ASSERT_TRUE(wait_for_exit(child, 5000));
    EXPECT_EQ(child.out, on_terminal(kBanner + help_text())) << "no window sequence, no prompt";
    EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << describe_status(child.status);
}

TEST_F(Bridge, PortsAtBothEndsOfTheRangeAreAccepted) {
    for (const char* port : {"1", "65535"}) {
        Child child = run({"-p", port}, boards(""));
        EXPECT_EQ(child.out.rfind(kBanner + "Listening on UDP Port " + port + "\n", 0), 0u) << child.out;
        EXPECT_EQ(child.out.find("Usage"), std::string::npos) << child.out;
        expect_exit_1(child);
    }
}

TEST_F(Bridge, WithRealHidapiAndNoBoardItEndsWithTarnelNotFound) {
    Child child = run({"-p", "{P}"});
    // Wine 8's cfgmgr32 lacks a function that hidapi resolves at its start
    // (see the listing's test of real hidapi): the bridge says so instead,
    // in hidapi's words, and ends.
    const char* hidapi_starts = std::getenv("PELLWICK_TEST_WINE_HIDAPI_STARTS");
    if (kWindows && (hidapi_starts == nullptr || std::string(hidapi_starts) != "yes")) {
        const std::string not_started = kBanner + port_lines(port_) + "hidapi could not start: ";
        EXPECT_EQ(child.out.rfind(not_started, 0), 0u) << child.out;
        EXPECT_EQ(child.out.find('\n', not_started.size()), child.out.size() - 1) << "one line: " << child.out;
    } else {
        EXPECT_EQ(child.out, kBanner + port_lines(port_) + kNotFound + kNoBoard);
    }
    expect_exit_1(child);
}

TEST_F(Bridge, NeverWaitsForAKeyWhenStandardInputIsNoTerminal) {
    // A pipe that stays open and empty: a wait for a key would hang here.
    Child child = run({}, {}, {}, ChildStdin::OpenPipe);
    EXPECT_EQ(child.out, kBanner + kUsageB);
    expect_exit_1(child);
}

class BoundPort {
public:
    BoundPort(int port, const char* address) : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address, &local.sin_addr);
        bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    }
    ~BoundPort() { close(fd_); }
    bool bound() const { return bound_; }

private:
    int fd_;
    bool bound_ = false;
};

// With --reconnect too: only an address that is not there yet is waited for.
TEST_F(Bridge, APortHeldByAnotherSocketEndsWithTheTwoLines) {
    for (const char* held_at : {"127.0.0.1", "0.0.0.0"}) {
        for (const char* bind_to : {"127.0.0.1", "0.0.0.0"}) {
            for (const std::vector<std::string>& more : {std::vector<std::string>{}, {"--reconnect"}}) {
                unlink(log_path_.c_str());
                BoundPort holder(port_, held_at);
                ASSERT_TRUE(holder.bound());
                std::vector<std::string> args = {"-p", "{P}", "-b", bind_to};
                args.insert(args.end(), more.begin(), more.end());
                Child child = run(args, boards("A|Karrow HID Port|/dev/a"));
                EXPECT_EQ(child.out, kBanner + port_lines(port_) + bind_failure(port_))
                    << "held at " << held_at << ", bound to " << bind_to << (more.empty() ? "" : " --reconnect");
                EXPECT_EQ(board_log(), "exit\n") << "the board layer is only shut down, never started";
                expect_exit_1(child);
            }
        }
    }
}

// The lowest port that needs no privileges; ports below it refuse an
// unprivileged user's bind with EACCES.
int unprivileged_port_start() {
    const std::string text = read_file("/proc/sys/net/ipv4/ip_unprivileged_port_start");
    return text.empty() ? 1024 : std::atoi(text.c_str());
}

// The line names the kernel's own threshold: this machine's, and, where the
// test may make a network namespace of its own (as root), another one set
// there.
TEST_F(Bridge, APortRefusedForLackOfPermissionSaysSoOnALineOfItsOwn) {
    if (kWindows) {
        // Wine's server binds for its programs: one without the privilege to
        // bind ports below Linux's threshold is refused as Windows refuses a
        // port it reserves (WSAEACCES). The Windows tier starts it so.
        if (std::getenv("PELLWICK_TEST_WINESERVER_UNPRIVILEGED") == nullptr) {
            GTEST_SKIP() << "Wine's server may bind every port here";
        }
        const int port = unprivileged_port_start() - 1;
        if (port < 1) {
            GTEST_SKIP() << "every port may be bound without privileges here";
        }
        Child child = run({"-p", std::to_string(port)});
        EXPECT_EQ(child.out, kBanner + port_lines(port) + "Cannot listen on port " + std::to_string(port) +
                                 ": permission denied; the port is reserved by Windows or held by another program "
                                 "for its use alone (netsh interface ipv4 show excludedportrange protocol=udp lists "
                                 "the reserved ones)\n");
        expect_exit_1(child);
        return;
    }
    const struct {
        int threshold;
        std::vector<std::string> wrapper;  // the unprivileged user, with that threshold
    } cases[] = {
        {unprivileged_port_start(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"}},
        {2000,
         {"unshare", "--net", "sh", "-c",
          "echo 2000 > /proc/sys/net/ipv4/ip_unprivileged_port_start && "
          "exec setpriv --reuid=65534 --regid=65534 --clear-groups -- \"$@\"",
          "sh"}},
    };
    for (const auto& c : cases) {
        const int port = c.threshold - 1;
        if (port < 1) {
            continue;  // every port may be bound without privileges here
        }
        if (getuid() != 0 && c.threshold != unprivileged_port_start()) {
            continue;  // only root makes a namespace with a threshold of its own
        }
        ChildOptions options;
        if (getuid() == 0) {
            options.wrapper = c.wrapper;
        }
        const std::vector<std::string> under = test_wrapper();
        options.wrapper.insert(options.wrapper.end(), under.begin(), under.end());
        // 0.0.0.0: a new namespace's loopback is down.
        options.args = {"-p", std::to_string(port), "-b", "0.0.0.0"};
        Child child;
        ASSERT_TRUE(start_child(child, kBinary, options));
        ASSERT_TRUE(wait_for_exit(child));
        EXPECT_EQ(child.out, kBanner + port_lines(port) + "Cannot listen on port " + std::to_string(port) +
                                 ": permission denied; ports below " + std::to_string(c.threshold) +
                                 " need privileges\n");
        EXPECT_EQ(child.err, "");
        expect_exit_1(child);
    }
}

// With --reconnect a --bind address that is not this machine's yet is
// waited for, as at boot before DHCP gives it. In a network namespace of the
// test's own, the address is added to its loopback device 2 s after the
// waiting line: the bind, tried once a second, takes it, the usual lines
// follow, and a datagram sent to that address in the namespace is taken.
TEST_F(Bridge, WithReconnectABindAddressNotYetOfThisMachineIsWaitedFor) {
    const std::string no_namespace = why_no_network_namespace();
    if (!no_namespace.empty()) {
        GTEST_SKIP() << no_namespace;
    }
    Child child;
    std::string waiting;
    ASSERT_TRUE(start_waiting_for_an_address(child, &waiting));
    wait_for_stdout(child, "\x01", 2000);  // reads what comes meanwhile; "\x01" never comes
    EXPECT_EQ(child.out, kBanner + port_lines(port_) + waiting) << "nothing more while the address is not there";

    const std::string in_namespace = "nsenter -t " + std::to_string(child.pid) + " -n ";
    ASSERT_EQ(std::system((in_namespace + "ip address add 10.200.0.1/32 dev lo").c_str()), 0);
    const auto added = std::chrono::steady_clock::now();
    const std::string warning = with_port({kAnyoneWarning}, port_)[0];
    ASSERT_TRUE(wait_for_stdout(child, warning)) << child.out;
    const long bound_ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - added).count());
    std::printf("bound %ld ms after the address was added\n", bound_ms);
    EXPECT_LT(bound_ms, 1500) << "a bind once a second";
    ASSERT_TRUE(wait_for_stdout(child, kReadyMarker)) << child.out;
    EXPECT_EQ(child.out, kBanner + port_lines(port_) + waiting + warning + kNoNotices + ready_lines("B1"));

    const std::string send =
        in_namespace + kBinary + " --send '[5,1]' -p " + std::to_string(port_) + " -b 10.200.0.1 > /dev/null";
    EXPECT_EQ(std::system(send.c_str()), 0);
    EXPECT_TRUE(wait_for_stdout(child, "Data: [5,1]\n")) << child.out;
    //                                                       id state word  mask word
    EXPECT_EQ(board_log(), "init\n" + opened("/dev/hidraw0") + wrote("/dev/hidraw0", "00 10 00 00 00 10 00 00 00"));
    kill(child.pid, SIGKILL);
    wait_for_exit(child);
}

// The wait is for the address alone: when it comes and its port is held
// (here by a socket on 0.0.0.0 in the namespace, made before the address is
// added), the run ends with the two lines of a port in use, as it would
// have without the wait.
TEST_F(Bridge, WithReconnectAnAwaitedAddressWhosePortIsHeldEndsWithTheTwoLines) {
    const std::string no_namespace = why_no_network_namespace();
    if (!no_namespace.empty()) {
        GTEST_SKIP() << no_namespace;
    }
    Child child;
    std::string waiting;
    ASSERT_TRUE(start_waiting_for_an_address(child, &waiting));

    // The holder's socket is made in the child's namespace by a thread that
    // enters it (a network namespace is a thread's own); it stays there.
    int holder = -1;
    std::thread in_namespace([&] {
        const int ns = open(("/proc/" + std::to_string(child.pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        if (ns >= 0 && setns(ns, CLONE_NEWNET) == 0) {
            holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in any{};
            any.sin_family = AF_INET;
            any.sin_port = htons(static_cast<uint16_t>(port_));
            if (holder >= 0 && bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
                close(holder);
                holder = -1;
            }
        }
        if (ns >= 0) {
            close(ns);
        }
    });
    in_namespace.join();
    ASSERT_GE(holder, 0) << "the port held in the namespace";
    const std::string add = "nsenter -t " + std::to_string(child.pid) + " -n ip address add 10.200.0.1/32 dev lo";
    EXPECT_EQ(std::system(add.c_str()), 0);
    const bool ended = wait_for_exit(child, 3000);
    close(holder);
    if (!ended) {
        kill(child.pid, SIGKILL);
        wait_for_exit(child);
    }
    EXPECT_TRUE(ended) << "no end within 3 s of the address: " << child.out;
    EXPECT_EQ(child.out, kBanner + port_lines(port_) + waiting + bind_failure(port_));
    EXPECT_EQ(board_log(), "exit\n") << "the board layer is only shut down, never started";
    expect_exit_1(child);
}

struct ListenCase {
    const char* name;
    std::vector<std::string> bind_args;
    std::vector<Datagram> datagrams;  // the oversize one that ends the run follows
    std::string echoes;
    const char* not_under_wine = nullptr;  // why Wine cannot show this case
    bool warned = false;  // listening beyond loopback without --from: the line that says so
};
void PrintTo(const ListenCase& c, std::ostream* os) { *os << c.name; }

class BridgeListeningAddress : public Bridge, public testing::WithParamInterface<ListenCase> {};

TEST_P(BridgeListeningAddress, TakesDatagramsOnlyAtTheAddressItListensOn) {
    const ListenCase& c = GetParam();
    if (kWindows && c.not_under_wine != nullptr) {
        GTEST_SKIP() << c.not_under_wine;
    }
    std::vector<std::string> args = {"-p", "{P}"};
    args.insert(args.end(), c.bind_args.begin(), c.bind_args.end());
    std::vector<Datagram> datagrams = c.datagrams;
    datagrams.push_back({kOversize, datagrams.back().address});
    Child child = run(args, boards("S|Karrow HID Port|/dev/s"), datagrams);
    const std::string warning = c.warned ? with_port({kAnyoneWarning}, port_)[0] : "";
    EXPECT_EQ(child.out, kBanner + port_lines(port_) + warning + ready_lines("S") + c.echoes + kTooLong);
    expect_exit_1(child);
}

INSTANTIATE_TEST_SUITE_P(
    Loopback, BridgeListeningAddress,
    testing::Values(
        ListenCase{"default_is_127_0_0_1", {}, {{"[1,1]", "127.0.0.2"}, {"[2,1]", "127.0.0.1"}}, "Data: [2,1]\n"},
        ListenCase{"bound_to_127_0_0_2", {"--bind", "127.0.0.2"}, {{"[1,1]", "127.0.0.1"}, {"[2,1]", "127.0.0.2"}},
                   "Data: [2,1]\n",
                   kWineBindsOtherAddressesToAll},
        ListenCase{"bound_to_every_interface", {"-b", "0.0.0.0"}, {{"[1,1]", "127.0.0.2"}, {"[2,1]", "127.0.0.1"}},
                   "Data: [1,1]\nData: [2,1]\n", nullptr, true}),
    [](const testing::TestParamInfo<ListenCase>& info) { return info.param.name; });

// --from: a refused sender's datagram changes nothing and ends nothing, a
// 520-byte one included; its sender is named once. The last datagram, from
// an allowed sender, is 520 bytes long and ends the run.
struct FromCase {
    const char* name;
    std::vector<std::string> args;  // after -p
    std::vector<Datagram> datagrams;
    const char* ending_from;  // source of the last datagram
    std::string after_ready;  // the console text between the ready line and the end
    std::vector<const char*> reports;  // what the board receives before the all-off report
    bool warned = false;  // beyond loopback, a --from that admits everyone: the line that says so
};
void PrintTo(const FromCase& c, std::ostream* os) { *os << c.name; }

class BridgeFrom : public Bridge, public testing::WithParamInterface<FromCase> {};

// A datagram to 127.0.0.1 from @p source.
Datagram sent_from(const char* source, const std::string& bytes) { return {bytes, "127.0.0.1", source}; }

std::string refused_line(const char* sender) {
    return std::string("Datagram from ") + sender + " ignored: not a --from address\n";
}

TEST_P(BridgeFrom, TakesDatagramsOnlyFromItsSenders) {
    const FromCase& c = GetParam();
    std::vector<std::string> args = {"-p", "{P}"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::vector<Datagram> datagrams = c.datagrams;
    datagrams.push_back({kOversize, "127.0.0.1", c.ending_from});
    Child child = run(args, boards("S|Karrow HID Port|/dev/s"), datagrams);
    const std::string warning = c.warned ? with_port({kAnyoneWarning}, port_)[0] : "";
    EXPECT_EQ(child.out, kBanner + port_lines(port_) + warning + ready_lines("S") + c.after_ready + kTooLong);
    std::string log = "init\n" + opened("/dev/s");
    for (const char* report : c.reports) {
        log += wrote("/dev/s", report);
    }
    EXPECT_EQ(board_log(), log + all_off("/dev/s") + closed("/dev/s") + "exit\n");
    EXPECT_EQ(child.err, "");
    expect_exit_1(child);
}

INSTANTIATE_TEST_SUITE_P(
    Senders, BridgeFrom,
    testing::Values(
        FromCase{"one_address",
                 {"--from", "127.0.0.2"},
                 {sent_from("127.0.0.1", "[1,1]"),
                  sent_from("127.0.0.2", "[2,1]"),
                  sent_from("127.0.0.1", kOversize),  // refused: ends nothing, named already
                  sent_from("127.0.0.1", "[3,1]"),
                  sent_from("127.0.0.2", "[4,1]")},
                 "127.0.0.2",
                 refused_line("127.0.0.1") + "Data: [2,1]\nData: [4,1]\n",
                 //  id state word  mask word
                 {"00 02 00 00 00 02 00 00 00", "00 08 00 00 00 08 00 00 00"}},
        FromCase{"a_refused_oversize_datagram_first",
                 {"--from", "127.0.0.2"},
                 {sent_from("127.0.0.1", kOversize), sent_from("127.0.0.2", "[4,1]")},
                 "127.0.0.2",
                 refused_line("127.0.0.1") + "Data: [4,1]\n",
                 {"00 08 00 00 00 08 00 00 00"}},
        FromCase{"network",
                 {"--from", "127.0.0.2/31"},
                 {sent_from("127.0.0.3", "[1,1]"),
                  sent_from("127.0.0.2", "[2,1]"),
                  sent_from("127.0.0.4", "[3,1]"),
                  sent_from("127.0.0.3", "[5,0]")},
                 "127.0.0.3",
                 "Data: [1,1]\nData: [2,1]\n" + refused_line("127.0.0.4") + "Data: [5,0]\n",
                 {"00 01 00 00 00 01 00 00 00", "00 02 00 00 00 02 00 00 00", "00 00 00 00 00 10 00 00 00"}},
        // Every interface, four --from values, the sender in the last: no
        // warning line.
        FromCase{"four_values_on_every_interface",
                 {"-b", "0.0.0.0", "--from", "10.0.0.1", "--from", "127.0.0.8/29", "--from", "192.168.0.0/16",
                  "--from", "127.0.0.1"},
                 {sent_from("127.0.0.2", "[1,1]"),
                  sent_from("127.0.0.1", "[2,1]"),
                  sent_from("127.0.0.15", "[3,1]"),
                  sent_from("127.0.0.16", "[4,1]")},  // within the second of .2's line: unnamed
                 "127.0.0.1",
                 refused_line("127.0.0.2") + "Data: [2,1]\nData: [3,1]\n",
                 {"00 02 00 00 00 02 00 00 00", "00 04 00 00 00 04 00 00 00"}},
        // A /0 among them admits everyone: the warning stands, and every
        // sender is taken.
        FromCase{"a_slash_0_among_them_on_every_interface",
                 {"-b", "0.0.0.0", "--from", "10.0.0.1", "--from", "0.0.0.0/0"},
                 {sent_from("127.0.0.2", "[1,1]"), sent_from("127.0.0.1", "[2,1]")},
                 "127.0.0.1",
                 "Data: [1,1]\nData: [2,1]\n",
                 {"00 01 00 00 00 01 00 00 00", "00 02 00 00 00 02 00 00 00"},
                 true},
        FromCase{"slash_0_alone_on_every_interface",
                 {"-b", "0.0.0.0", "--from", "192.168.1.20/0"},
                 {sent_from("127.0.0.2", "[1,1]")},
                 "127.0.0.1",
                 "Data: [1,1]\n",
                 {"00 01 00 00 00 01 00 00 00"},
                 true},
        // Half the addresses is narrower than /0: no warning.
        FromCase{"slash_1_on_every_interface",
                 {"-b", "0.0.0.0", "--from", "0.0.0.0/1"},
                 {sent_from("127.0.0.2", "[1,1]")},
                 "127.0.0.1",
                 "Data: [1,1]\n",
                 {"00 01 00 00 00 01 00 00 00"}},
        // The service's journal sees the refusal under --quiet too.
        FromCase{"quiet",
                 {"--quiet", "--from", "127.0.0.2"},
                 {sent_from("127.0.0.3", "[1,1]"), sent_from("127.0.0.2", "[2,1]")},
                 "127.0.0.2",
                 refused_line("127.0.0.3"),
                 {"00 02 00 00 00 02 00 00 00"}}),
    [](const testing::TestParamInfo<FromCase>& info) { return info.param.name; });

// However many senders are refused, their lines come at most once a second
// in all: a sender refused within a second of the last line goes unnamed
// then and is named with its next datagram after that second. A sender
// named once is never named again.
TEST_F(Bridge, RefusalLinesComeAtMostOnceASecond) {
    Child child;
    ASSERT_TRUE(start(child, {"-p", "{P}", "--from", "127.0.0.2"}, boards("S|Karrow HID Port|/dev/s")));
    ASSERT_TRUE(wait_for_stdout(child, kReadyMarker)) << child.out;
    // Both queued at once, so that the second arrives within the second.
    EXPECT_TRUE(send_datagram(port_, "[1,1]", "127.0.0.1", "127.0.0.3"));
    EXPECT_TRUE(send_datagram(port_, "[1,1]", "127.0.0.1", "127.0.0.4"));
    EXPECT_TRUE(send_datagram(port_, "[2,1]", "127.0.0.1", "127.0.0.2"));
    ASSERT_TRUE(wait_for_stdout(child, "Data: [2,1]\n")) << child.out;
    EXPECT_EQ(child.out, kBanner + port_lines(port_) + ready_lines("S") + refused_line("127.0.0.3") + "Data: [2,1]\n");

    usleep(1100 * 1000);
    EXPECT_TRUE(send_datagram(port_, "[3,1]", "127.0.0.1", "127.0.0.4"));
    EXPECT_TRUE(send_datagram(port_, "[3,1]", "127.0.0.1", "127.0.0.5"));  // within the second of .4's line
    EXPECT_TRUE(send_datagram(port_, "[4,1]", "127.0.0.1", "127.0.0.2"));
    ASSERT_TRUE(wait_for_stdout(child, "Data: [4,1]\n")) << child.out;
    usleep(1100 * 1000);
    EXPECT_TRUE(send_datagram(port_, "[5,1]", "127.0.0.1", "127.0.0.3"));  // named already
    EXPECT_TRUE(send_datagram(port_, kOversize, "127.0.0.1", "127.0.0.4"));  // named already
    EXPECT_TRUE(send_datagram(port_, kOversize, "127.0.0.1", "127.0.0.2"));
    EXPECT_TRUE(wait_for_exit(child)) << child.out;
    EXPECT_EQ(child.out, kBanner + port_lines(port_) + ready_lines("S") + refused_line("127.0.0.3") +
                             "Data: [2,1]\n" + refused_line("127.0.0.4") + "Data: [4,1]\n" + kTooLong);
    EXPECT_EQ(board_log(), "init\n" + opened("/dev/s") + wrote("/dev/s", "00 02 00 00 00 02 00 00 00") +
                               wrote("/dev/s", "00 08 00 00 00 08 00 00 00") + all_off("/dev/s") +
                               closed("/dev/s") + "exit\n");
    expect_exit_1(child);
}

struct ChoiceCase {
    const char* name;
    std::vector<std::string> device_args;
    const char* chosen_serial;  // nullptr: no board is chosen
    const char* chosen_path;
    std::string before_board = "";  // the line before the board search
    std::string why = "";           // with no board chosen: the line after "Tarnel not found"
};
void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

// A name too long is ignored, and said to be (escaped, as ever).
std::string ignored_name(const std::string& shown) {
    return "Device name " + shown + " ignored: longer than 12 characters\n";
}

const char kTwoBoards[] = "SER-A|Karrow HID Port|/dev/hidraw3;SERIAL000012|Karrow HID Port|/dev/hidraw7;"
                          "SERIAL0000013|Karrow HID Port|/dev/hidraw9";

// After "Tarnel not found" for a -d that no board there has: every board's
// serial, in discovery order, as the listing shows it.
std::string not_here(const std::string& shown) {
    return "No board with serial " + shown + "; boards here: SER-A, SERIAL000012, SERIAL0000013\n";
}

class BridgeBoardChoice : public Bridge, public testing::WithParamInterface<ChoiceCase> {};

TEST_P(BridgeBoardChoice, OpensTheNamedBoardAndWritesOnlyToIt) {
    const ChoiceCase& c = GetParam();
    std::vector<std::string> args = {"-p", "{P}"};
    args.insert(args.end(), c.device_args.begin(), c.device_args.end());
    if (c.chosen_serial == nullptr) {
        Child child = run(args, boards(kTwoBoards));
        EXPECT_EQ(child.out, kBanner + port_lines(port_) + c.before_board + kNotFound + c.why);
        EXPECT_EQ(board_log(), "init\nexit\n") << "no board may be opened or written";
        expect_exit_1(child);
        return;
    }
    Child child = run(args, boards(kTwoBoards), {{"[5,1]"}, {kOversize}});
    const std::string path = c.chosen_path;
    EXPECT_EQ(child.out, kBanner + port_lines(port_) + c.before_board + ready_lines(c.chosen_serial) +
                             "Data: [5,1]\n" + kTooLong);
    EXPECT_EQ(board_log(), "init\n" + opened(path) + wrote(path, "00 10 00 00 00 10 00 00 00") + all_off(path) +
                               closed(path) + "exit\n");
    expect_exit_1(child);
}

INSTANTIATE_TEST_SUITE_P(
    Serial, BridgeBoardChoice,
    testing::Values(ChoiceCase{"no_name_takes_the_first", {}, "SER-A", "/dev/hidraw3"},
                    ChoiceCase{"name_of_the_second", {"-d", "SERIAL000012"}, "SERIAL000012", "/dev/hidraw7"},
                    ChoiceCase{"long_option_equals", {"--device=SERIAL000012"}, "SERIAL000012", "/dev/hidraw7"},
                    ChoiceCase{"name_of_13_bytes_is_ignored", {"-d", "SERIAL0000013"}, "SER-A", "/dev/hidraw3",
                               ignored_name("SERIAL0000013")},
                    ChoiceCase{"ignored_name_keeps_the_earlier",
                               {"-d", "SERIAL000012", "-d", "SERIAL0000013"}, "SERIAL000012", "/dev/hidraw7",
                               ignored_name("SERIAL0000013")},
                    ChoiceCase{"ignored_name_then_one_unknown", {"--device=\x1b[2JSERIAL00001", "-d", "NOPE"},
                               nullptr, nullptr, ignored_name("\\x1B[2JSERIAL00001"), not_here("NOPE")},
                    ChoiceCase{"empty_name_empties_the_earlier", {"-d", "SERIAL000012", "-d", ""}, "SER-A",
                               "/dev/hidraw3"},
                    ChoiceCase{"unknown_name", {"-d", "NOPE"}, nullptr, nullptr, "", not_here("NOPE")},
                    // Serials are exact: a name in another case is only named.
                    ChoiceCase{"name_in_other_case", {"-d", "ser-a"}, nullptr, nullptr, "",
                               "-d ser-a: did you mean SER-A?\n"},
                    ChoiceCase{"name_in_other_case_of_the_second", {"-d", "Serial000012"}, nullptr, nullptr, "",
                               "-d Serial000012: did you mean SERIAL000012?\n"},
                    ChoiceCase{"prefix_of_a_serial", {"-d", "SER"}, nullptr, nullptr, "", not_here("SER")}),
    [](const testing::TestParamInfo<ChoiceCase>& info) { return info.param.name; });

std::string frame(int count, int on_value, std::vector<int> on_outputs, int unused_value) {
    std::string text = "[";
    for (int i = 0; i < count; ++i) {
        int value = i >= 32 ? unused_value : 0;
        for (int output : on_outputs) {
            if (output == i + 1) {
                value = on_value;
            }
        }
        text += (i == 0 ? "" : ",") + std::to_string(value);
    }
    return text + "]";
}

struct DispatchStep {
    std::string datagram;
    const char* report;  // the bytes the board receives, or nullptr for none
    std::string echo;    // the echoed text after "Data: "
};

TEST_F(Bridge, EveryDatagramBecomesItsReportAndItsEcho) {
    using namespace std::string_literals;
    const std::string frame_1_and_32 = frame(128, 1, {1, 32}, 9);
    const std::string longest = "[6,1]" + std::string(514, ' ');
    ASSERT_EQ(longest.size(), 519u);
    const std::vector<DispatchStep> steps = {
        //                                  id state word  mask word
        {"[5,1]",                          "00 10 00 00 00 10 00 00 00", "[5,1]"},
        {"[5,0]",                          "00 00 00 00 00 10 00 00 00", "[5,0]"},
        {"[1,255]",                        "00 01 00 00 00 01 00 00 00", "[1,255]"},
        {"[32,1]",                         "00 00 00 00 80 00 00 00 80", "[32,1]"},
        {"[0,1]",                          nullptr,                      "[0,1]"},
        {"[256,1]",                        nullptr,                      "[256,1]"},  // 256 reads as 0
        {"[257,1]",                        "00 01 00 00 00 01 00 00 00", "[257,1]"},
        {"[33,1]",                         "00 00 00 00 00 00 00 00 00", "[33,1]"},
        {"[255,0]",                        "00 00 00 00 00 00 00 00 00", "[255,0]"},
        {"[1,1,1]",                        nullptr,                      "[1,1,1]"},
        {"[7]",                            nullptr,                      "[7]"},
        {"",                               nullptr,                      ""},
        {"abc[7,1]",                       "00 40 00 00 00 40 00 00 00", "abc[7,1]"},
        {"[2,1",                           "00 02 00 00 00 02 00 00 00", "[2,1"},
        {"[3, 1]",                         nullptr,                      "[3, 1]"},
        {frame_1_and_32,                   "00 01 00 00 80 ff ff ff ff", frame_1_and_32},
        {frame(128, 0, {}, 5),             "00 00 00 00 00 ff ff ff ff", frame(128, 0, {}, 5)},
        {frame(200, 3, {2, 9}, 0),         "00 02 01 00 00 ff ff ff ff", frame(200, 3, {2, 9}, 0)},
        {frame(127, 1, {1}, 1),            nullptr,                      frame(127, 1, {1}, 1)},
        {"\x1b[3;1H[3,1]",                 "00 04 00 00 00 04 00 00 00", "\\x1B[3;1H[3,1]"},
        {"[4,1]\0garbage"s,                "00 08 00 00 00 08 00 00 00", "[4,1]"},
        {"[1,2\0,3]"s,                     nullptr,                      "[1,2"},
        {"\xff\x80\t[8,1]\r\n",            "00 80 00 00 00 80 00 00 00", "\\xFF\\x80\\x09[8,1]\\x0D\\x0A"},
        {longest,                          "00 20 00 00 00 20 00 00 00", longest},
    };

    std::vector<Datagram> datagrams;
    std::string echoes;
    std::string expected_log = "init\n" + opened("/dev/hidraw0");
    for (const DispatchStep& step : steps) {
        datagrams.push_back({step.datagram});
        echoes += "Data: " + step.echo + "\n";
        if (step.report != nullptr) {
            expected_log += wrote("/dev/hidraw0", step.report);
        }
    }
    datagrams.push_back({kOversize});
    expected_log += all_off("/dev/hidraw0") + closed("/dev/hidraw0") + "exit\n";

    Child child = run({"-p", "{P}"}, boards("B1|Karrow HID Port|/dev/hidraw0"), datagrams);
    EXPECT_EQ(child.out, kBanner + port_lines(port_) + ready_lines("B1") + echoes + kTooLong);
    EXPECT_EQ(board_log(), expected_log);
    EXPECT_EQ(child.err, "");
    expect_exit_1(child);
}

struct WriteFailureCase {
    const char* name;
    const char* fail;
    std::string failing_datagram;
    std::string all_off_line;  // what the exit path's all-off write leaves in the log
};
void PrintTo(const WriteFailureCase& c, std::ostream* os) { *os << c.name; }

class BridgeWriteFailure : public Bridge, public testing::WithParamInterface<WriteFailureCase> {};

TEST_P(BridgeWriteFailure, EndsWithTarnelErrorAndNoEcho) {
    const WriteFailureCase& c = GetParam();
    Child child = run({"-p", "{P}"}, boards("B1|Karrow HID Port|/dev/hidraw0", c.fail),
                      {{"[1,1]"}, {c.failing_datagram}, {"[3,1]"}});
    EXPECT_EQ(child.out, kBanner + port_lines(port_) + ready_lines("B1") + "Data: [1,1]\n" + kWriteError);
    EXPECT_EQ(board_log(), "init\n" + opened("/dev/hidraw0") + wrote("/dev/hidraw0", "00 01 00 00 00 01 00 00 00") +
                               "write-failed /dev/hidraw0\n" + c.all_off_line + closed("/dev/hidraw0") + "exit\n");
    expect_exit_1(child);
}

INSTANTIATE_TEST_SUITE_P(
    Board, BridgeWriteFailure,
    testing::Values(
        WriteFailureCase{"single_output", "write:2", "[2,1]", all_off("/dev/hidraw0")},
        WriteFailureCase{"full_frame", "write:2", frame(128, 1, {4}, 0), all_off("/dev/hidraw0")},
        WriteFailureCase{"board_unplugged", "unplug:2", "[2,1]", "write-failed /dev/hidraw0\n"}),
    [](const testing::TestParamInfo<WriteFailureCase>& info) { return info.param.name; });

// Pulled out while no datagram comes: the idle check's read fails, and the
// run ends as for a failed write, without waiting for a datagram.
TEST_F(Bridge, ABoardPulledOutWhileIdleEndsTheRunWithinASecond) {
    const std::string unplugged = directory_ + "/unplugged";
    Child child;
    ASSERT_TRUE(start(child, {"-p", "{P}"},
                      boards("B1|Karrow HID Port|/dev/hidraw0", "unplugged-if:" + native_path(unplugged))));
    ASSERT_TRUE(wait_for_stdout(child, kReadyMarker)) << child.out;
    const auto pulled_out = std::chrono::steady_clock::now();
    const int fd = open(unplugged.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_TRUE(wait_for_stdout(child, kWriteError, 5000)) << "no message 5 s after the unplug:\n" << child.out;
    const auto took_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pulled_out).count();
    EXPECT_TRUE(wait_for_exit(child)) << child.out;
    unlink(unplugged.c_str());

    // One receive time-out of a second, then the check; the margin is for a
    // loaded machine.
    EXPECT_LE(took_ms, 1800) << "from the unplug to \"Tarnel Error!!\"";
    EXPECT_EQ(child.out, kBanner + port_lines(port_) + ready_lines("B1") + kWriteError);
    // The exit path still tries the all-off report, then closes the board.
    EXPECT_EQ(board_log(), "init\n" + opened("/dev/hidraw0") + "read-failed /dev/hidraw0\n" +
                               "write-failed /dev/hidraw0\n" + closed("/dev/hidraw0") + "exit\n");
    expect_exit_1(child);
}

// Refused datagrams keep the receive from timing out; the board is still
// checked at least once a second while they come.
TEST_F(Bridge, ABoardPulledOutWhileOnlyRefusedDatagramsComeEndsTheRunWithinASecond) {
    const std::string unplugged = directory_ + "/unplugged";
    Child child;
    ASSERT_TRUE(start(child, {"-p", "{P}", "--from", "127.0.0.2"},
                      boards("B1|Karrow HID Port|/dev/hidraw0", "unplugged-if:" + native_path(unplugged))));
    ASSERT_TRUE(wait_for_stdout(child, kReadyMarker)) << child.out;
    // Five a second, for 1.5 s with the board there and up to 5 s after
    // it is pulled out.
    auto pulled_out = std::chrono::steady_clock::now();
    bool ended = false;
    for (int sent = 0; sent < 33 && !ended; ++sent) {
        if (sent == 8) {
            pulled_out = std::chrono::steady_clock::now();
            const int fd = open(unplugged.c_str(), O_WRONLY | O_CREAT, 0644);
            ASSERT_GE(fd, 0);
            close(fd);
        }
        send_datagram(port_, "[1,1]", "127.0.0.1", "127.0.0.1");
        ended = wait_for_stdout(child, kWriteError, 200);
    }
    const auto took_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pulled_out).count();
    EXPECT_TRUE(ended) << "no message 5 s after the unplug:\n" << child.out;
    EXPECT_TRUE(wait_for_exit(child)) << child.out;
    unlink(unplugged.c_str());

    EXPECT_LE(took_ms, 1800) << "from the unplug to \"Tarnel Error!!\"";
    EXPECT_EQ(child.out, kBanner + port_lines(port_) + ready_lines("B1") +
                             "Datagram from 127.0.0.1 ignored: not a --from address\n" + kWriteError);
    EXPECT_EQ(board_log(), "init\n" + opened("/dev/hidraw0") + "read-failed /dev/hidraw0\n" +
                               "write-failed /dev/hidraw0\n" + closed("/dev/hidraw0") + "exit\n");
    expect_exit_1(child);
}

// Idle checks of a board that is there change nothing: after a few of them
// the next datagram is handled as ever, and the board saw no other call.
TEST_F(Bridge, IdleChecksOfABoardThatIsThereChangeNothing) {
    Child child;
    ASSERT_TRUE(start_ready_with_one_board(child));
    usleep(2500 * 1000);
    EXPECT_TRUE(send_datagram(port_, "[5,1]"));
    EXPECT_TRUE(send_datagram(port_, kOversize));
    EXPECT_TRUE(wait_for_exit(child)) << child.out;
    EXPECT_EQ(child.out, kBanner + port_lines(port_) + ready_lines("B1") + "Data: [5,1]\n" + kTooLong);
    EXPECT_EQ(board_log(), "init\n" + opened("/dev/hidraw0") + wrote("/dev/hidraw0", "00 10 00 00 00 10 00 00 00") +
                               all_off("/dev/hidraw0") + closed("/dev/hidraw0") + "exit\n");
    expect_exit_1(child);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// While no datagram comes the board is asked about once a second, with a
// read that does not wait: a datagram that arrives during a check is taken
// at once. The stand-in's read waits out any time-out it is given. Between
// the checks the process sleeps: a tenth of the 3.5 s in CPU time at most
// (a wait that does not wait takes all of it).
TEST_F(Bridge, IdleChecksComeOnceASecondAndNeverWait) {
    const std::string read_log = directory_ + "/reads.log";
    std::vector<std::string> env = boards("B1|Karrow HID Port|/dev/hidraw0");
    env.push_back("STANDIN_HID_READ_LOG=" + native_path(read_log));
    Child child;
    ASSERT_TRUE(start(child, {"-p", "{P}"}, env));
    ASSERT_TRUE(wait_for_stdout(child, kReadyMarker)) << child.out;
    const long cpu_before = cpu_milliseconds(child.pid);
    usleep(3500 * 1000);
    const long cpu_after = cpu_milliseconds(child.pid);
    if (!windows_target()) {
        // Under Wine the child is Wine's process, its own threads' time in it.
        std::printf("    CPU time in 3.5 s idle: %ld ms (bound 350 ms)\n", cpu_after - cpu_before);
        EXPECT_GE(cpu_before, 0);
        EXPECT_LE(cpu_after - cpu_before, 350) << "CPU time in 3.5 s idle";
    }
    const std::vector<std::string> reads = lines_of(read_file(read_log));
    EXPECT_GE(reads.size(), 2u) << "idle checks in 3.5 s";
    EXPECT_LE(reads.size(), 4u) << "idle checks in 3.5 s";
    for (const std::string& read : reads) {
        EXPECT_EQ(read, "read /dev/hidraw0 0") << "each check reads with time-out 0";
    }

    // A datagram sent the moment a check begins.
    const size_t before = lines_of(read_file(read_log)).size();
    for (int waited_ms = 0; waited_ms < 3000 && lines_of(read_file(read_log)).size() == before; ++waited_ms) {
        usleep(1000);
    }
    EXPECT_GT(lines_of(read_file(read_log)).size(), before) << "no idle check began within 3 s";
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_TRUE(send_datagram(port_, "[5,1]"));
    EXPECT_TRUE(wait_for_stdout(child, "Data: [5,1]\n", 3000)) << child.out;
    const auto took_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count();
    EXPECT_LT(took_ms, 500) << "from the send to the echo, a datagram sent as an idle check began";

    EXPECT_TRUE(send_datagram(port_, kOversize));
    EXPECT_TRUE(wait_for_exit(child)) << child.out;
    unlink(read_log.c_str());
    expect_exit_1(child);
}

// Waits up to five seconds until the child is stopped (by a signal or a
// tracer), without reaping anything.
bool wait_until_stopped(const Child& child) {
    for (int waited_ms = 0; waited_ms < 5000; waited_ms += 5) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(child.pid), &info, WSTOPPED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid != 0) {
            return true;
        }
        usleep(5 * 1000);
    }
    return false;
}

enum class Pause { StopSignal, TerminalStop, Tracer };

struct PauseCase {
    const char* name;
    Pause how;
};
void PrintTo(const PauseCase& c, std::ostream* os) { *os << c.name; }

class BridgePaused : public Bridge, public testing::WithParamInterface<PauseCase> {};

// A stopped and continued process is no failure: kill -STOP and -CONT,
// Ctrl-Z and fg, a debugger or strace attaching and leaving. The receive
// that was waiting goes on waiting, and the next datagram is handled.
TEST_P(BridgePaused, AStopAndContinueIsNoFailure) {
    const Pause how = GetParam().how;
    const std::vector<std::string> wrapper = test_wrapper();
    if (how == Pause::TerminalStop && !wrapper.empty() && wrapper[0].find("valgrind") != std::string::npos) {
        GTEST_SKIP() << "valgrind takes SIGTSTP for itself and does not stop (a plain `valgrind sleep 5` job does "
                        "not either); SIGSTOP and the tracer rows still run under it";
    }
    own_process_group_ = true;  // a shell's job, for SIGTSTP to stop it
    Child child;
    ASSERT_TRUE(start_ready_with_one_board(child));
    EXPECT_TRUE(send_datagram(port_, "[1,1]"));
    ASSERT_TRUE(wait_for_stdout(child, "Data: [1,1]\n")) << child.out;
    usleep(100 * 1000);  // back in the receive

    if (how == Pause::Tracer) {
        ASSERT_EQ(ptrace(PTRACE_ATTACH, child.pid, nullptr, nullptr), 0) << "ptrace: " << std::strerror(errno);
        int status = 0;
        ASSERT_EQ(waitpid(child.pid, &status, __WALL), child.pid);
        ASSERT_TRUE(WIFSTOPPED(status)) << describe_status(status);
        usleep(200 * 1000);
        ASSERT_EQ(ptrace(PTRACE_DETACH, child.pid, nullptr, nullptr), 0) << "ptrace: " << std::strerror(errno);
    } else {
        ASSERT_EQ(kill(child.pid, how == Pause::StopSignal ? SIGSTOP : SIGTSTP), 0);
        ASSERT_TRUE(wait_until_stopped(child)) << "the signal did not stop it";
        usleep(200 * 1000);
        ASSERT_EQ(kill(child.pid, SIGCONT), 0);
    }
    usleep(200 * 1000);  // running again, before the next datagram

    EXPECT_TRUE(send_datagram(port_, "[5,1]"));
    EXPECT_TRUE(wait_for_stdout(child, "Data: [5,1]\n")) << child.out;
    EXPECT_TRUE(send_datagram(port_, kOversize));
    EXPECT_TRUE(wait_for_exit(child)) << child.out;
    EXPECT_EQ(child.out, kBanner + port_lines(port_) + ready_lines("B1") + "Data: [1,1]\nData: [5,1]\n" + kTooLong);
    EXPECT_EQ(board_log(), "init\n" + opened("/dev/hidraw0") + wrote("/dev/hidraw0", "00 01 00 00 00 01 00 00 00") +
                               wrote("/dev/hidraw0", "00 10 00 00 00 10 00 00 00") + all_off("/dev/hidraw0") +
                               closed("/dev/hidraw0") + "exit\n");
    expect_exit_1(child);
}

INSTANTIATE_TEST_SUITE_P(JobControl, BridgePaused,
                         testing::Values(PauseCase{"kill_stop_then_cont", Pause::StopSignal},
                                         PauseCase{"ctrl_z_then_fg", Pause::TerminalStop},
                                         PauseCase{"tracer_attaches_and_leaves", Pause::Tracer}),
                         [](const testing::TestParamInfo<PauseCase>& info) { return info.param.name; });

// A board that will not open is "Tarnel not found", the listing's line for
// it, and the listing's advice. An hidapi that will not start is named in
// its own words instead, with --reconnect too: no board could ever come.
TEST_F(Bridge, ABoardThatWillNotOpenOrAHidapiThatWillNotStartIsNotFound) {
    const struct {
        std::vector<std::string> args;
        const char* fail;
        std::string out;  // after the port lines
        std::string log;  // nothing written, and hidapi ended by the exit path
    } cases[] = {
        {{"-p", "{P}"}, "open",
         kNotFound + "Tarnel B1 cannot be opened: Failed to open a device with path '/dev/hidraw0': Permission "
                     "denied\n" + access_advice(),
         "init\nopen-failed /dev/hidraw0\nexit\n"},
        {{"-p", "{P}"}, "init", "hidapi could not start: stand-in: hid_init failed\n", "init\nexit\n"},
        {{"-p", "{P}", "--reconnect"}, "init", "hidapi could not start: stand-in: hid_init failed\n",
         "init\nexit\n"},
        {{"-p", "{P}", "-d", "B1", "--reconnect"}, "init", "hidapi could not start: stand-in: hid_init failed\n",
         "init\nexit\n"},
    };
    for (const auto& c : cases) {
        unlink(log_path_.c_str());
        Child child = run(c.args, boards("B1|Karrow HID Port|/dev/hidraw0", c.fail));
        EXPECT_EQ(child.out, kBanner + port_lines(port_) + c.out) << c.fail;
        EXPECT_EQ(board_log(), c.log) << c.fail;
        expect_exit_1(child);
    }
}

TEST_F(Bridge, TheReadyLineShowsTheSerialsControlCharactersEscaped) {
    const struct {
        const char* serial;  // as the device gives it, one byte a character
        const char* shown;
    } cases[] = {
        {"\x1b[2J\x07" "B1", "\\x1B[2J\\x07B1"},
        {"\x9b" "2J\x7f", "\\x9B2J\\x7F"},
        {"caf\xe9", "caf\xC3\xA9"},  // U+00E9, printable: as it is, in UTF-8
    };
    for (const auto& c : cases) {
        Child child = run({"-p", "{P}"}, boards(std::string(c.serial) + "|Karrow HID Port|/dev/hidraw0"), {{kOversize}});
        EXPECT_EQ(child.out, kBanner + port_lines(port_) + ready_lines(c.shown) + kTooLong);
        expect_exit_1(child);
    }
}

// Paths and names outside ASCII are shown as the characters they are,
// through the console's wide output (on Windows its wide command line);
// only what is no character is escaped.
TEST_F(Bridge, MessagesShowArgumentsOutsideAsciiAsCharacters) {
    const std::string missing = native_path(directory_ + "/Mes journaux \xC3\xA9t\xC3\xA9") +  // no such folder
                                (kWindows ? "\\" : "/") + "pellwick.log";
    const struct {
        std::vector<std::string> args;
        std::string out;  // after the banner
        bool linux_only;  // Linux's bytes: Wine makes characters of any argument
    } cases[] = {
        {{"-p", "{P}", "--log", missing}, "Cannot write the log " + missing + ": No such file or directory\n", false},
        // 13 characters in 16 bytes: too long on every platform.
        {{"-p", "{P}", "-d", "B1", "-d", "\xC3\xA9t\xC3\xA9-2026-\xE2\x82\xAC-xy"},
         port_lines(port_) + "Device name \xC3\xA9t\xC3\xA9-2026-\xE2\x82\xAC-xy ignored: longer than 12 characters\n" +
             kNotFound + "No board with serial B1; boards here: \xC3\xA9t\xC3\xA9\n",
         false},
        {{"-p", "{P}", "-d", "B1\xC3\xA9"}, port_lines(port_) + kNotFound + "No board with serial B1\xC3\xA9; boards here: \xC3\xA9t\xC3\xA9\n",
         true},
        // A Latin-1 byte is no UTF-8: escaped, as a control character is.
        {{"-p", "{P}", "--log", directory_ + "/My Logs \xE9\x1b[2J/pellwick.log"},
         "Cannot write the log " + directory_ + "/My Logs \\xE9\\x1B[2J/pellwick.log: No such file or directory\n", true},
    };
    for (const auto& c : cases) {
        if (c.linux_only && kWindows) {
            continue;
        }
        Child child = run(c.args, boards("\xE9t\xE9|Karrow HID Port|/dev/hidraw0"));  // U+00E9 "t" U+00E9
        EXPECT_EQ(child.out, kBanner + c.out) << c.args.back();
        expect_exit_1(child);
    }
}

TEST_F(Bridge, OnlyProductStringsThatMatchExactlyAreBoards) {
    Child child = run({"-p", "{P}"},
                      boards("X1|karrow hid port|/dev/hidraw0;X2|Karrow HID Port 2|/dev/hidraw1;"
                             "X3|Karrow HID Port|/dev/hidraw2|04d8:f469"));
    EXPECT_EQ(child.out, kBanner + port_lines(port_) + kNotFound + kNoBoard);
    expect_exit_1(child);
}

TEST_F(Bridge, AConsoleThatWentAwayStillEndsWithAllOutputsOff) {
    Child child;
    ASSERT_TRUE(start_ready_with_one_board(child));
    close(child.stdout_fd);  // the reader of standard output is gone
    child.stdout_fd = -1;
    send_datagram(port_, "[5,1]");
    send_datagram(port_, kOversize);
    ASSERT_TRUE(wait_for_exit(child));
    expect_exit_1(child);
    EXPECT_EQ(board_log(), "init\n" + opened("/dev/hidraw0") + wrote("/dev/hidraw0", "00 10 00 00 00 10 00 00 00") +
                               all_off("/dev/hidraw0") + closed("/dev/hidraw0") + "exit\n");
}

TEST_F(Bridge, AnInterruptSkipsTheExitPath) {
    Child child;
    ASSERT_TRUE(start_ready_with_one_board(child));
    send_datagram(port_, "[5,1]");
    ASSERT_TRUE(wait_for_stdout(child, "Data: [5,1]\n"));
    kill(child.pid, SIGINT);
    ASSERT_TRUE(wait_for_exit(child));
    EXPECT_TRUE(ended_by_interrupt(child.status)) << describe_status(child.status);
    EXPECT_EQ(board_log(), "init\n" + opened("/dev/hidraw0") + wrote("/dev/hidraw0", "00 10 00 00 00 10 00 00 00"));
}

// --quiet: the datagrams are taken and written as ever, only not echoed;
// every other message stays.
TEST_F(Bridge, QuietWritesEveryReportWithoutEchoAndStillSaysWhatFailed) {
    const std::string frame_1_and_32 = frame(128, 1, {1, 32}, 0);
    const struct {
        const char* name;
        const char* fail;
        std::vector<Datagram> datagrams;
        std::string last_message;
        std::string reports;  // the stand-in's lines from the first write to the end
    } cases[] = {
        {"too_long", "", {{"[5,1]"}, {frame_1_and_32}, {"[0,1]"}, {"junk"}, {kOversize}}, kTooLong,
         //                          id state word  mask word
         wrote("/dev/hidraw0", "00 10 00 00 00 10 00 00 00") + wrote("/dev/hidraw0", "00 01 00 00 80 ff ff ff ff") +
             all_off("/dev/hidraw0")},
        {"write_failed", "write:2", {{"[5,1]"}, {"[6,1]"}, {"[7,1]"}}, kWriteError,
         wrote("/dev/hidraw0", "00 10 00 00 00 10 00 00 00") + "write-failed /dev/hidraw0\n" +
             all_off("/dev/hidraw0")},
    };
    for (const auto& c : cases) {
        unlink(log_path_.c_str());
        Child child = run({"--quiet", "-p", "{P}"}, boards("B1|Karrow HID Port|/dev/hidraw0", c.fail), c.datagrams);
        EXPECT_EQ(child.out, kBanner + port_lines(port_) + ready_lines("B1") + c.last_message) << c.name;
        EXPECT_EQ(board_log(), "init\n" + opened("/dev/hidraw0") + c.reports + closed("/dev/hidraw0") + "exit\n")
            << c.name;
        EXPECT_EQ(child.err, "") << c.name;
        expect_exit_1(child);
    }
}

// 519 bytes: the bridge's receive limit.
const std::string kLongestTaken = "[6,1]" + std::string(514, ' ');

std::string sent_line(const std::string& text, const std::string& address, int port) {
    return "Sent " + text + " to " + address + " port " + std::to_string(port) + "\n";
}

// --send, against a running instance on its stand-in board: each send says
// what went where and ends with status 0, without a board of its own or a
// wait; the instance takes each datagram as LEDBlinky's.
TEST_F(Bridge, SendHandsOneDatagramToARunningInstance) {
    const std::string all_but_1 = frame(128, 1, {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                                 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32}, 0);
    const struct {
        std::vector<std::string> args;
        std::string shown;   // the datagram as the send's line and the echo show it
        const char* report;  // what the board receives
    } sends[] = {
        //                                                                  id state word  mask word
        {{"--send", "[5,1]", "-p", "{P}"}, "[5,1]",                         "00 10 00 00 00 10 00 00 00"},
        {{"-p", "{P}", "--send=[5,0]"}, "[5,0]",                            "00 00 00 00 00 10 00 00 00"},
        {{"--s", "[32,1]", "-b", "127.0.0.1", "--port={P}"}, "[32,1]",      "00 00 00 00 80 00 00 00 80"},
        {{"--send", all_but_1, "-p{P}"}, all_but_1,                         "00 fe ff ff ff ff ff ff ff"},
        {{"-hp", "{P}", "--send", "\x1b[1,0]"}, "\\x1B[1,0]",              "00 00 00 00 00 01 00 00 00"},
        // The longest datagram the bridge takes, as it is, without its
        // terminating zero.
        {{"--send", kLongestTaken, "-p", "{P}"}, kLongestTaken,             "00 20 00 00 00 20 00 00 00"},
        // 0.0.0.0, where a listener binds, means this machine's loopback.
        {{"--send", "[7,1]", "-b", "0.0.0.0", "-p", "{P}"}, "[7,1]",        "00 40 00 00 00 40 00 00 00"},
    };
    Child bridge;
    ASSERT_TRUE(start_ready_with_one_board(bridge));
    std::string echoes;
    std::string reports;
    for (const auto& send : sends) {
        Child sender = run(send.args);
        EXPECT_EQ(sender.out, kBanner + sent_line(send.shown, "127.0.0.1", port_));
        EXPECT_EQ(sender.err, "");
        EXPECT_TRUE(WIFEXITED(sender.status) && WEXITSTATUS(sender.status) == 0) << describe_status(sender.status);
        echoes += "Data: " + send.shown + "\n";
        reports += wrote("/dev/hidraw0", send.report);
        EXPECT_TRUE(wait_for_stdout(bridge, echoes)) << "not taken: " << send.shown << "\n" << bridge.out;
    }
    EXPECT_TRUE(send_datagram(port_, kOversize));
    EXPECT_TRUE(wait_for_exit(bridge)) << bridge.out;
    EXPECT_EQ(bridge.out, kBanner + port_lines(port_) + ready_lines("B1") + echoes + kTooLong);
    EXPECT_EQ(board_log(), "init\n" + opened("/dev/hidraw0") + reports + all_off("/dev/hidraw0") +
                               closed("/dev/hidraw0") + "exit\n");
    expect_exit_1(bridge);
}

// A send that fails says why and ends with status 1, the text shown escaped
// as in the line of a send that went. The broadcast address without
// permission to broadcast is refused before anything leaves the machine; a
// port nothing listens on is refused by the system at once; a text longer
// than the bridge takes is not sent at all.
TEST_F(Bridge, ASendThatFailsSaysWhyAndEndsWithStatus1) {
    const std::string permission_denied = std::to_string(kWindows ? 10013 : EACCES);  // WSAEACCES on Windows
    const std::string port = std::to_string(port_);
    const struct {
        std::vector<std::string> args;
        std::string out;  // after the banner
    } cases[] = {
        {{"--send", "\x1b[5,1]", "-p", "{P}", "-b", "255.255.255.255"},
         "Could not send \\x1B[5,1] to 255.255.255.255 port " + port + ": Permission denied (error code " +
             permission_denied + ")\n"},
        {{"--send", "[5,1]", "-p", "{P}"}, "Could not send [5,1] to 127.0.0.1 port " + port + ": nothing listens there\n"},
        {{"--send", "\x1b[5,1]", "-p", "{P}", "-b", "0.0.0.0"},
         "Could not send \\x1B[5,1] to 127.0.0.1 port " + port + ": nothing listens there\n"},
        {{"--send", kLongestTaken + "x", "-p", "{P}"}, "Cannot send 520 bytes: Pellwick takes at most 519 in one "
                                                       "datagram\n"},
    };
    // Wine 10 departs from Windows (and Wine 8) here: it sends to the
    // broadcast address without SO_BROADCAST ("Sent ..."), so that case is
    // left out under it. The Windows tier names the Wine.
    const char* wine_major = std::getenv("PELLWICK_TEST_WINE_MAJOR");
    const bool wine_sends_broadcasts = kWindows && wine_major != nullptr && std::atoi(wine_major) >= 10;
    for (const auto& c : cases) {
        if (wine_sends_broadcasts && c.args.back() == "255.255.255.255") {
            continue;
        }
        Child sender = run(c.args, boards(""));
        EXPECT_EQ(sender.out, kBanner + c.out);
        EXPECT_EQ(sender.err, "");
        EXPECT_EQ(board_log(), "") << "no board is looked for";
        expect_exit_1(sender);
    }
}

// Refused before it is sent: a listener sees nothing.
TEST_F(Bridge, ATextLongerThanTheBridgeTakesIsNotSent) {
    const int listener = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(port_));
    inet_pton(AF_INET, "127.0.0.1", &local.sin_addr);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    Child sender = run({"--send", kLongestTaken + "x", "-p", "{P}"});
    expect_exit_1(sender);
    char byte = 0;
    EXPECT_EQ(recv(listener, &byte, 1, MSG_DONTWAIT), -1) << "a datagram arrived";
    close(listener);
}

// The peer's side of DelayedRefusal: in the namespace at @p netns, it holds
// UDP port @p port of 192.0.2.2 (so that its system refuses nothing itself),
// takes the first datagram to it from the link, and 30 ms later answers
// with ICMP port unreachable, made from the datagram's own IP and UDP
// headers, as a peer across a network answers late. Writes one byte to
// @p ready once it listens. Runs in a child process; ends it.
[[noreturn]] void answer_late_with_port_unreachable(const std::string& netns, int port, int ready) {
    const int netns_fd = open(netns.c_str(), O_RDONLY | O_CLOEXEC);
    if (netns_fd < 0 || setns(netns_fd, CLONE_NEWNET) != 0) {
        _exit(2);
    }
    const int holder = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "192.0.2.2", &at.sin_addr);
    const int link = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
    const int icmp = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (holder < 0 || link < 0 || icmp < 0 || bind(holder, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        _exit(3);
    }
    // A sender that sends nothing leaves the peer waiting 10 s at the most.
    const timeval patience = {10, 0};
    setsockopt(link, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    (void)!write(ready, "r", 1);
    unsigned char packet[2048];
    for (;;) {
        const ssize_t got = recv(link, packet, sizeof packet, 0);
        if (got < 0) {
            _exit(5);
        }
        const size_t header = got > 0 ? static_cast<size_t>(packet[0] & 0x0f) * 4 : 0;
        if (got < static_cast<ssize_t>(header + 8) || packet[9] != IPPROTO_UDP ||
            (packet[header + 2] << 8 | packet[header + 3]) != port) {
            continue;
        }
        usleep(30 * 1000);
        // Type 3 (destination unreachable), code 3 (port unreachable), the
        // checksum, 4 unused bytes, then the IP header and 8 bytes of UDP.
        unsigned char answer[8 + 60 + 8] = {3, 3};
        std::memcpy(answer + 8, packet, header + 8);
        const size_t length = 8 + header + 8;
        uint32_t sum = 0;
        for (size_t i = 0; i < length; i += 2) {
            sum += static_cast<uint32_t>(answer[i] << 8 | answer[i + 1]);
        }
        sum = (sum & 0xffff) + (sum >> 16);
        sum = ~((sum & 0xffff) + (sum >> 16)) & 0xffff;
        answer[2] = static_cast<unsigned char>(sum >> 8);
        answer[3] = static_cast<unsigned char>(sum & 0xff);
        sockaddr_in sender{};
        sender.sin_family = AF_INET;
        std::memcpy(&sender.sin_addr, packet + 12, 4);
        _exit(sendto(icmp, answer, length, 0, reinterpret_cast<sockaddr*>(&sender), sizeof sender) ==
                      static_cast<ssize_t>(length)
                  ? 0
                  : 4);
    }
}

// From a real network the refusal comes later than on loopback, where it is
// pending at once: a send to a port nothing listens on, across a link whose
// peer answers 30 ms later, still says so. Two network namespaces of the
// test's own, joined by a veth pair: the sender's 192.0.2.1, the peer's
// 192.0.2.2.
TEST_F(Bridge, ARefusalThatComesLaterIsStillARefusal) {
    if (kWindows) {
        GTEST_SKIP() << "network namespaces are Linux's";
    }
    if (geteuid() != 0) {
        GTEST_SKIP() << "making network namespaces needs root";
    }
    const std::string sender_ns = "pellwick-send-" + std::to_string(getpid());
    const std::string peer_ns = "pellwick-peer-" + std::to_string(getpid());
    const NetworkNamespaces namespaces({sender_ns, peer_ns});
    // Each end's name is its namespace's alone. Inside a namespace through
    // nsenter, not "ip -n" or "ip netns exec": those also remount / and /sys,
    // which a chroot (a fresh root's test run) refuses.
    const std::string in_sender = "nsenter --net=/run/netns/" + sender_ns + " ";
    const std::string in_peer = "nsenter --net=/run/netns/" + peer_ns + " ";
    const std::string setup = "ip netns add " + sender_ns + " && ip netns add " + peer_ns +
                              " && ip link add pw-send netns " + sender_ns + " type veth peer name pw-peer netns " +
                              peer_ns + " && " + in_sender + "ip addr add 192.0.2.1/24 dev pw-send && " + in_peer +
                              "ip addr add 192.0.2.2/24 dev pw-peer && " + in_sender + "ip link set pw-send up && " +
                              in_peer + "ip link set pw-peer up";
    const bool made = std::system((setup + " 2>/dev/null").c_str()) == 0;
    if (!made) {
        GTEST_SKIP() << "could not make two network namespaces and a veth pair (ip netns, ip link): " << setup;
    }
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t peer = fork();
    if (peer == 0) {
        close(ready[0]);
        answer_late_with_port_unreachable("/run/netns/" + peer_ns, port_, ready[1]);
    }
    close(ready[1]);
    char byte = 0;
    const bool listening = read(ready[0], &byte, 1) == 1;
    close(ready[0]);

    Child sender;
    if (listening) {
        ChildOptions options;
        options.wrapper = {"nsenter", "--net=/run/netns/" + sender_ns};
        for (const std::string& part : test_wrapper()) {
            options.wrapper.push_back(part);
        }
        options.args = {"--send", "[5,1]", "-b", "192.0.2.2", "-p", std::to_string(port_)};
        const auto began = std::chrono::steady_clock::now();
        EXPECT_TRUE(start_child(sender, kBinary, options));
        EXPECT_TRUE(wait_for_exit(sender)) << sender.out;
        std::cout << "the send ended "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began)
                         .count()
                  << " ms after it started (the refusal 30 ms after the datagram)\n";
    }
    int peer_status = 0;
    if (!listening) {
        kill(peer, SIGKILL);
    }
    waitpid(peer, &peer_status, 0);
    ASSERT_TRUE(listening) << "the peer did not start: " << describe_status(peer_status);
    EXPECT_TRUE(WIFEXITED(peer_status) && WEXITSTATUS(peer_status) == 0)
        << "the peer answered no datagram: " << describe_status(peer_status);
    EXPECT_EQ(sender.out, kBanner + "Could not send [5,1] to 192.0.2.2 port " + std::to_string(port_) +
                              ": nothing listens there\n");
    EXPECT_EQ(sender.err, "");
    expect_exit_1(sender);
}

// The one-shot commands share the user's console: on a terminal they send no
// window sequence, -h or not, and wait for no key.
TEST_F(Bridge, VersionAndSendLeaveTheWindowAlone) {
    SKIP_UNDER_WINDOWS_TARGET_WITHOUT_TERMINALS();
    const struct {
        std::vector<std::string> args;
        std::string out;  // after the banner
    } cases[] = {
        {{"-h", "--version"}, "pellwick " PELLWICK_VERSION "\n"},
        {{"--send", "[5,1]", "-hp", "{P}"},
         "Could not send [5,1] to 127.0.0.1 port " + std::to_string(port_) + ": nothing listens there\n"},
    };
    for (const auto& c : cases) {
        Child child = run(c.args, {}, {}, ChildStdin::Terminal);
        EXPECT_EQ(child.out, on_terminal(kBanner + c.out));
    }
}

TEST_F(Bridge, EndsItsLinesAsAProgramOfItsPlatformDoes) {
    Child child = run({}, {});
    EXPECT_EQ(child.out, kBanner + kUsageB);
    if (kWindows) {
        // Standard output in text mode: CR LF, here in a pipe as in a file.
        EXPECT_EQ(child.raw_out, on_terminal(kBanner + kUsageB));
    } else {
        EXPECT_EQ(child.out.find('\r'), std::string::npos) << child.out;
    }
    expect_exit_1(child);
}

TEST_F(Bridge, OnATerminalItIconifiesShowsAgainAndWaitsForOneKey) {
    SKIP_UNDER_WINDOWS_TARGET_WITHOUT_TERMINALS();
    Child child;
    ASSERT_TRUE(start(child, {"-h"}, {}, ChildStdin::Terminal));
    const std::string prompt = "Press any key to exit . . . ";
    ASSERT_TRUE(wait_for_stdout(child, prompt)) << child.out;
    EXPECT_EQ(child.out, on_terminal(kBanner) + "\x1b[2t\x1b[2t" + on_terminal(kUsageB) + "\x1b[1t" + prompt);

    usleep(200 * 1000);
    EXPECT_EQ(waitpid(child.pid, nullptr, WNOHANG), 0) << "it must wait for the key";
    termios waiting{};
    ASSERT_EQ(tcgetattr(child.stdout_fd, &waiting), 0);
    EXPECT_EQ(waiting.c_lflag & (ICANON | ECHO), 0u) << "raw mode while waiting";

    ASSERT_EQ(write(child.stdout_fd, "k", 1), 1);
    termios after{};
    ASSERT_TRUE(wait_for_stdout(child, prompt + "\r\n"));
    ASSERT_EQ(tcgetattr(child.stdout_fd, &after), 0);
    ASSERT_TRUE(wait_for_exit(child));
    expect_exit_1(child);
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO)) << "mode restored";
}

// Waits up to five seconds for the child to end, without reaping it.
bool wait_until_ended(const Child& child) {
    for (int waited_ms = 0; waited_ms < 5000; waited_ms += 10) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) {
            return true;
        }
        usleep(10 * 1000);
    }
    return false;
}

struct ExitOnTerminalCase {
    const char* name;
    std::vector<std::string> args;
    std::string devices;
    std::string fail;
    std::vector<std::string> datagrams;
    std::string log_at_prompt;  // the board's whole story by the time the prompt shows
};
void PrintTo(const ExitOnTerminalCase& c, std::ostream* os) { *os << c.name; }

class BridgeExitOnTerminal : public Bridge, public testing::WithParamInterface<ExitOnTerminalCase> {};

// The wait for a key comes last: the outputs are off, the board closed,
// hidapi ended and the window shown again before the prompt appears.
TEST_P(BridgeExitOnTerminal, EverythingIsDoneBeforeThePromptWaits) {
    SKIP_UNDER_WINDOWS_TARGET_WITHOUT_TERMINALS();
    const ExitOnTerminalCase& c = GetParam();
    Child child;
    ASSERT_TRUE(start(child, c.args, boards(c.devices, c.fail), ChildStdin::Terminal));
    if (!c.datagrams.empty()) {
        ASSERT_TRUE(wait_for_stdout(child, on_terminal(kReadyMarker))) << child.out;
        for (const std::string& datagram : c.datagrams) {
            send_datagram(port_, datagram);
        }
    }
    const std::string prompt = "Press any key to exit . . . ";
    ASSERT_TRUE(wait_for_stdout(child, prompt)) << child.out;
    EXPECT_EQ(board_log(), c.log_at_prompt);
    const std::string& out = child.out;
    EXPECT_EQ(out.substr(out.size() - prompt.size() - 4), "\x1b[1t" + prompt) << "shown again, then the prompt";
    ASSERT_EQ(write(child.stdout_fd, "k", 1), 1);
    ASSERT_TRUE(wait_for_exit(child));
    expect_exit_1(child);
}

INSTANTIATE_TEST_SUITE_P(
    Terminal, BridgeExitOnTerminal,
    testing::Values(
        ExitOnTerminalCase{"rejected_option", {"-x"}, "", "", {}, "exit\n"},
        ExitOnTerminalCase{"board_will_not_open", {"-p", "{P}"}, "B1|Karrow HID Port|/dev/hidraw0", "open", {},
                           "init\nopen-failed /dev/hidraw0\nexit\n"},
        ExitOnTerminalCase{"datagram_too_long", {"-p", "{P}"}, "B1|Karrow HID Port|/dev/hidraw0", "",
                           {"[5,1]", kOversize},
                           "init\nopen /dev/hidraw0\nwrite /dev/hidraw0 00 10 00 00 00 10 00 00 00\n"
                           "write /dev/hidraw0 00 00 00 00 00 ff ff ff ff\nclose /dev/hidraw0\nexit\n"}),
    [](const testing::TestParamInfo<ExitOnTerminalCase>& info) { return info.param.name; });

// The bind failure's last line has no line feed: the prompt, where there is
// one, starts a line of its own; the message stays as it is.
TEST_F(Bridge, ThePromptStartsALineOfItsOwnAfterAMessageWithoutALineFeed) {
    SKIP_UNDER_WINDOWS_TARGET_WITHOUT_TERMINALS();
    const std::string prompt = "Press any key to exit . . . ";
    const struct {
        ChildStdin stdin_kind;
        std::string message_then_prompt;  // the end of standard output at the prompt
    } cases[] = {
        {ChildStdin::Terminal, "Please select a different LEDBlinky Output\x1b[1t\r\n" + prompt},
        {ChildStdin::TerminalInPipeOut, "Please select a different LEDBlinky Output\n" + prompt},
    };
    for (const auto& c : cases) {
        BoundPort holder(port_, "127.0.0.1");
        ASSERT_TRUE(holder.bound());
        Child child;
        ASSERT_TRUE(start(child, {"-p", "{P}"}, {}, c.stdin_kind));
        ASSERT_TRUE(wait_for_stdout(child, prompt)) << child.out;
        const std::string& out = child.out;
        EXPECT_EQ(out.substr(out.size() - std::min(out.size(), c.message_then_prompt.size())), c.message_then_prompt);
        ASSERT_EQ(write(c.stdin_kind == ChildStdin::Terminal ? child.stdout_fd : child.terminal_fd, "k", 1), 1);
        ASSERT_TRUE(wait_for_exit(child));
        expect_exit_1(child);
    }
}

TEST_F(Bridge, AKeyOfSeveralBytesIsTakenWhole) {
    SKIP_UNDER_WINDOWS_TARGET_WITHOUT_TERMINALS();
    // A shell stays the terminal's session leader after the program ends, as
    // a user's shell does, so that what the program left unread stays there.
    ChildOptions options;
    options.wrapper = {"sh", "-c", "\"$@\"; echo \" status $?\"; exec sleep 10", "sh"};
    const std::vector<std::string> under = test_wrapper();
    options.wrapper.insert(options.wrapper.end(), under.begin(), under.end());
    options.args = {"-x"};
    options.stdin_kind = ChildStdin::Terminal;
    Child child;
    ASSERT_TRUE(start_child(child, kBinary, options));
    ASSERT_TRUE(wait_for_stdout(child, "Press any key to exit . . . ")) << child.out;
    ASSERT_EQ(write(child.stdout_fd, "\x1b[A", 3), 3);  // the up-arrow key
    ASSERT_TRUE(wait_for_stdout(child, " status 1")) << child.out;

    const int terminal = open(ptsname(child.stdout_fd), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(terminal, 0);
    termios raw{};
    ASSERT_EQ(tcgetattr(terminal, &raw), 0);
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON);
    tcsetattr(terminal, TCSANOW, &raw);
    char left[8];
    const ssize_t n = read(terminal, left, sizeof left);
    EXPECT_EQ(n, -1) << "left for the next program: " << std::string(left, n > 0 ? static_cast<size_t>(n) : 0);
    close(terminal);
    kill(child.pid, SIGKILL);
    wait_for_exit(child);
}

// What was typed while the bridge ran does not answer the wait: an Enter
// pressed long before the failure would end the wait at once and take the
// failure message away with the window.
TEST_F(Bridge, AKeyTypedWhileItRanDoesNotAnswerTheWait) {
    SKIP_UNDER_WINDOWS_TARGET_WITHOUT_TERMINALS();
    Child child;
    ASSERT_TRUE(start(child, {"-p", "{P}"}, boards("B1|Karrow HID Port|/dev/hidraw0"), ChildStdin::Terminal));
    ASSERT_TRUE(wait_for_stdout(child, on_terminal(kReadyMarker))) << child.out;
    ASSERT_EQ(write(child.stdout_fd, "x\r", 2), 2);
    // Its echo shows that the terminal holds the line for the program.
    ASSERT_TRUE(wait_for_stdout(child, on_terminal(kReadyMarker) + "x\r\n")) << child.out;

    EXPECT_TRUE(send_datagram(port_, kOversize));
    const std::string prompt = "Press any key to exit . . . ";
    ASSERT_TRUE(wait_for_stdout(child, prompt)) << child.out;
    usleep(300 * 1000);
    siginfo_t ended{};
    waitid(P_PID, static_cast<id_t>(child.pid), &ended, WEXITED | WNOHANG | WNOWAIT);
    EXPECT_EQ(ended.si_pid, 0) << "the line typed before the prompt ended the wait";
    ASSERT_EQ(write(child.stdout_fd, "k", 1), 1);
    ASSERT_TRUE(wait_for_exit(child));
    expect_exit_1(child);
}

TEST_F(Bridge, ASignalDuringTheWaitForAKeyLeavesTheTerminalAsItWas) {
    SKIP_UNDER_WINDOWS_TARGET_WITHOUT_TERMINALS();
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        Child child;
        ASSERT_TRUE(start(child, {"-x"}, {}, ChildStdin::Terminal));
        ASSERT_TRUE(wait_for_stdout(child, "Press any key to exit . . . ")) << child.out;
        const int terminal = open(ptsname(child.stdout_fd), O_RDWR | O_NOCTTY);
        ASSERT_GE(terminal, 0);
        // The prompt comes just before the mode changes.
        termios waiting{};
        for (int waited_ms = 0; waited_ms < 5000; waited_ms += 10) {
            ASSERT_EQ(tcgetattr(terminal, &waiting), 0);
            if ((waiting.c_lflag & (ICANON | ECHO)) == 0) {
                break;
            }
            usleep(10 * 1000);
        }
        EXPECT_EQ(waiting.c_lflag & (ICANON | ECHO), 0u) << "raw mode while waiting";

        kill(child.pid, signal_number);
        EXPECT_TRUE(wait_until_ended(child)) << "still running after signal " << signal_number;
        termios after{};
        ASSERT_EQ(tcgetattr(terminal, &after), 0);
        EXPECT_EQ(after.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO))
            << "mode restored after signal " << signal_number;
        close(terminal);
        ASSERT_TRUE(wait_for_exit(child));
        EXPECT_TRUE(WIFSIGNALED(child.status) && WTERMSIG(child.status) == signal_number)
            << describe_status(child.status);
    }
}

// The window sequences go where the window is: to standard output's
// terminal, never into a pipe, whatever standard input is.
TEST_F(Bridge, WindowSequencesGoOnlyToAStandardOutputThatIsATerminal) {
    SKIP_UNDER_WINDOWS_TARGET_WITHOUT_TERMINALS();
    Child piped;
    ASSERT_TRUE(start(piped, {"-h"}, {}, ChildStdin::TerminalInPipeOut));
    ASSERT_TRUE(wait_for_stdout(piped, "Press any key to exit . . . ")) << piped.out;
    ASSERT_EQ(write(piped.terminal_fd, "k", 1), 1);
    ASSERT_TRUE(wait_for_exit(piped));
    EXPECT_EQ(piped.out, kBanner + kUsageB + "Press any key to exit . . . \n");
    expect_exit_1(piped);

    Child on_screen;
    ASSERT_TRUE(start(on_screen, {"-h"}, {}, ChildStdin::NullInTerminalOut));
    ASSERT_TRUE(wait_for_exit(on_screen, 5000));
    EXPECT_EQ(on_screen.out, on_terminal(kBanner) + "\x1b[2t\x1b[2t" + on_terminal(kUsageB) + "\x1b[1t");
    expect_exit_1(on_screen);
}

TEST_F(Bridge, AsABackgroundJobOnATerminalItDoesNotWaitForAKey) {
    SKIP_UNDER_WINDOWS_TARGET_WITHOUT_TERMINALS();
    Child child;
    ASSERT_TRUE(start(child, {"-x"}, {}, ChildStdin::BackgroundTerminal));
    ASSERT_TRUE(wait_for_exit(child, 5000)) << "stopped or waiting; output so far:\n" << child.out;
    expect_exit_1(child);
    EXPECT_EQ(child.out.find("Press any key"), std::string::npos) << child.out;
    EXPECT_NE(child.out.find(on_terminal(kUsageA)), std::string::npos) << child.out;
}

}  // namespace
