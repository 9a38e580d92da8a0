// The device listing (-l, --list) of the real binary as a process, with the
// hidapi stand-in preloaded: its lines byte for byte, its exit status, and
// that it opens each board only to close it at once and writes nothing.

#include <cstdlib>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "process.h"
#include "program_texts.h"

namespace {

const std::string kBinary = test_binary(PELLWICK_BINARY);
const std::string kStandin = HIDAPI_STANDIN_LIBRARY;

const std::string kNoDevice = "No device with the Tarnel board's USB ids 04d8:f468 is present.\n";
const std::string kNoneUsable = "0 Tarnel boards can be used.\n";
const std::string kAdvice = access_advice();

std::string opens(const std::string& serial, const std::string& path) {
    return "Tarnel " + serial + " at " + path + ": can be opened\n";
}
std::string closed_to_user(const std::string& serial, const std::string& path) {
    return "Tarnel " + serial + " at " + path + ": cannot be opened: Failed to open a device with path '" + path +
           "': Permission denied\n";
}
// A handle that opened without access: its read fails, and the reason is
// the system's message without its line end.
std::string not_writable(const std::string& serial, const std::string& path) {
    return "Tarnel " + serial + " at " + path +
           ": cannot be opened for writing: ReadFile: (0x00000005) Access is denied.\n";
}
std::string passed_over(const std::string& serial, const std::string& path, const std::string& product) {
    return "Passed over " + serial + " at " + path + ": product string \"" + product + "\", not \"Karrow HID Port\"\n";
}
// The stand-in's log of a board opened for the check and closed at once.
std::string checked(const std::string& path) { return "open " + path + "\nclose " + path + "\n"; }
std::string unreadable(const std::string& path) {
    return "open " + path + "\nread-failed " + path + "\nclose " + path + "\n";
}
std::string refused(const std::string& path) { return "open-failed " + path + "\n"; }

class Listing : public testing::Test {
protected:
    void SetUp() override {
        directory_ = make_test_directory("list");
        ASSERT_NE(directory_, "");
        log_path_ = directory_ + "/board.log";
    }
    void TearDown() override { EXPECT_TRUE(remove_test_directory(directory_)) << directory_; }

    Child run(const std::vector<std::string>& args, const std::string& devices, const std::string& fail = "",
              ChildStdin stdin_kind = ChildStdin::DevNull) {
        ChildOptions options;
        options.wrapper = test_wrapper();
        options.args = args;
        options.env = standin_environment(kStandin, devices, fail, log_path_);
        options.stdin_kind = stdin_kind;
        options.crlf_lines = windows_target();
        Child child;
        const std::string binary = standin_binary(kBinary);
        EXPECT_TRUE(start_child(child, binary, options)) << "could not start " << binary;
        EXPECT_TRUE(wait_for_exit(child)) << "still running after the time-out; stdout:\n" << child.out;
        return child;
    }

    std::string board_log() const { return read_file(log_path_); }

    std::string directory_;
    std::string log_path_;
};

std::string exit_status(const Child& child) { return describe_status(child.status); }

struct ListCase {
    const char* name;
    std::string devices;  // STANDIN_HID_DEVICES
    std::string fail;     // STANDIN_HID_FAIL
    std::string out;      // after the banner
    std::string log;      // the stand-in's log between "init" and "exit"
    int status;
};
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class ListingDevices : public Listing, public testing::WithParamInterface<ListCase> {};

TEST_P(ListingDevices, PrintsEveryDeviceWithTheIdsThenTheBoardsThatCanBeUsed) {
    const ListCase& c = GetParam();
    Child child = run({"--list"}, c.devices, c.fail);
    EXPECT_EQ(child.out, kBanner + c.out);
    EXPECT_EQ(child.err, "");
    EXPECT_EQ(board_log(), "init\n" + c.log + "exit\n") << "each board opened and closed at once, nothing written";
    EXPECT_EQ(exit_status(child), "exit " + std::to_string(c.status));
}

INSTANTIATE_TEST_SUITE_P(
    Devices, ListingDevices,
    testing::Values(
        ListCase{"boards_and_other_devices_in_discovery_order",
                 "OTHER|Karrow HID Port 2|/dev/hidraw0;SER-A|Karrow HID Port|/dev/hidraw1;"
                 "LOWER|karrow hid port|/dev/hidraw2;OTHERID|Karrow HID Port|/dev/hidraw3|04d8:f469;"
                 "SER-B|Karrow HID Port|/dev/hidraw4",
                 "",
                 passed_over("OTHER", "/dev/hidraw0", "Karrow HID Port 2") + opens("SER-A", "/dev/hidraw1") +
                     passed_over("LOWER", "/dev/hidraw2", "karrow hid port") + opens("SER-B", "/dev/hidraw4") +
                     "2 Tarnel boards can be used: -d SER-A, -d SER-B.\n",
                 checked("/dev/hidraw1") + checked("/dev/hidraw4"), 0},
        ListCase{"one_board_needs_no_d", "B1|Karrow HID Port|/dev/hidraw0", "",
                 opens("B1", "/dev/hidraw0") + "1 Tarnel board can be used: B1 (no -d needed).\n",
                 checked("/dev/hidraw0"), 0},
        ListCase{"first_board_closed_to_the_user",
                 "SER-A|Karrow HID Port|/dev/hidraw0;SER-B|Karrow HID Port|/dev/hidraw1", "open:/dev/hidraw0",
                 closed_to_user("SER-A", "/dev/hidraw0") + opens("SER-B", "/dev/hidraw1") + kAdvice +
                     "1 Tarnel board can be used: -d SER-B.\n",
                 refused("/dev/hidraw0") + checked("/dev/hidraw1"), 0},
        ListCase{"no_board_opens", "SER-A|Karrow HID Port|/dev/hidraw0;SER-B|Karrow HID Port|/dev/hidraw1", "open",
                 closed_to_user("SER-A", "/dev/hidraw0") + closed_to_user("SER-B", "/dev/hidraw1") + kAdvice +
                     kNoneUsable,
                 refused("/dev/hidraw0") + refused("/dev/hidraw1"), 1},
        ListCase{"opens_but_cannot_be_read_or_written",
                 "SER-A|Karrow HID Port|/dev/hidraw0;SER-B|Karrow HID Port|/dev/hidraw1", "io:/dev/hidraw0",
                 not_writable("SER-A", "/dev/hidraw0") + opens("SER-B", "/dev/hidraw1") + kAdvice +
                     "1 Tarnel board can be used: -d SER-B.\n",
                 unreadable("/dev/hidraw0") + checked("/dev/hidraw1"), 0},
        ListCase{"the_only_board_cannot_be_written", "SER-A|Karrow HID Port|/dev/hidraw0", "io:/dev/hidraw0",
                 not_writable("SER-A", "/dev/hidraw0") + kAdvice + kNoneUsable, unreadable("/dev/hidraw0"), 1},
        ListCase{"no_device_at_all", "", "", kNoDevice + kNoneUsable, "", 1},
        ListCase{"only_other_product_strings", "X|Karrow HID Port 2|/dev/hidraw0;Y|Karrow|/dev/hidraw1", "",
                 passed_over("X", "/dev/hidraw0", "Karrow HID Port 2") + passed_over("Y", "/dev/hidraw1", "Karrow") +
                     kNoneUsable,
                 "", 1},
        // Nothing can be said of the devices then: no enumeration.
        ListCase{"hidapi_does_not_start", "B1|Karrow HID Port|/dev/hidraw0", "init",
                 "hidapi did not start: stand-in: hid_init failed\n" + kNoneUsable, "", 1},
        // Shown escaped wherever they come: serial, product string, path.
        ListCase{"control_characters_shown_as_hex",
                 "C\x01\x1b[2J|Karrow HID Port|/dev/hidraw0;E\x7f|Bell\x07|/dev/hidraw1;"
                 "D|Karrow HID Port|/dev/\x1b[2J\x07hidraw2",
                 "",
                 opens("C\\x01\\x1B[2J", "/dev/hidraw0") + passed_over("E\\x7F", "/dev/hidraw1", "Bell\\x07") +
                     opens("D", "/dev/\\x1B[2J\\x07hidraw2") +
                     "2 Tarnel boards can be used: C\\x01\\x1B[2J (-d cannot pick it: control characters; it is the "
                     "one used without -d), -d D.\n",
                 checked("/dev/hidraw0") + checked("/dev/\x1b[2J\x07hidraw2"), 0},
        ListCase{"serials_that_d_cannot_pick",
                 "SER-A|Karrow HID Port|/dev/hidraw0;ABCDEF123456|Karrow HID Port|/dev/hidraw1;"
                 "ABCDEF1234567|Karrow HID Port|/dev/hidraw2;SER-A|Karrow HID Port|/dev/hidraw3;"
                 "|Karrow HID Port|/dev/hidraw4",
                 "",
                 opens("SER-A", "/dev/hidraw0") + opens("ABCDEF123456", "/dev/hidraw1") +
                     opens("ABCDEF1234567", "/dev/hidraw2") + opens("SER-A", "/dev/hidraw3") +
                     opens("(no serial number)", "/dev/hidraw4") +
                     "5 Tarnel boards can be used: -d SER-A, -d ABCDEF123456, ABCDEF1234567 (-d cannot pick it: "
                     "more than 12 characters), SER-A (-d cannot pick it: an earlier board has the same serial "
                     "number), (no serial number) (-d cannot pick it: no serial number).\n",
                 checked("/dev/hidraw0") + checked("/dev/hidraw1") + checked("/dev/hidraw2") +
                     checked("/dev/hidraw3") + checked("/dev/hidraw4"),
                 0},
        // -d widens its argument byte for byte: on Linux a terminal gives é
        // as two UTF-8 bytes, which never match; Windows gives it as one byte
        // of the ANSI code page, which does. A control character cannot be
        // typed back from its escaped form anywhere.
        ListCase{"serials_with_characters_d_cannot_give",
                 "X\xe9|Karrow HID Port|/dev/hidraw0;B\x01" "C|Karrow HID Port|/dev/hidraw1;"
                 "OK|Karrow HID Port|/dev/hidraw2;Y\xff|Karrow HID Port|/dev/hidraw3",
                 "",
                 opens("X\xc3\xa9", "/dev/hidraw0") + opens("B\\x01C", "/dev/hidraw1") + opens("OK", "/dev/hidraw2") +
                     opens("Y\xc3\xbf", "/dev/hidraw3") + "4 Tarnel boards can be used: " +
                     (windows_target() ? "-d X\xc3\xa9"
                                       : "X\xc3\xa9 (-d cannot pick it: characters beyond ASCII; it is the one used "
                                         "without -d)") +
                     ", B\\x01C (-d cannot pick it: control characters), -d OK, " +
                     // U+00FF, the widest character Windows' -d gives.
                     (windows_target() ? "-d Y\xc3\xbf" : "Y\xc3\xbf (-d cannot pick it: characters beyond ASCII)") +
                     ".\n",
                 checked("/dev/hidraw0") + checked("/dev/hidraw1") + checked("/dev/hidraw2") +
                     checked("/dev/hidraw3"),
                 0},
        // Without -d the bridge takes the first board, serial or not.
        ListCase{"first_board_without_a_serial",
                 "|Karrow HID Port|/dev/hidraw0;SER-B|Karrow HID Port|/dev/hidraw1", "",
                 opens("(no serial number)", "/dev/hidraw0") + opens("SER-B", "/dev/hidraw1") +
                     "2 Tarnel boards can be used: (no serial number) (-d cannot pick it: no serial number; it is "
                     "the one used without -d), -d SER-B.\n",
                 checked("/dev/hidraw0") + checked("/dev/hidraw1"), 0},
        ListCase{"duplicate_of_a_closed_board_is_not_picked",
                 "SER-A|Karrow HID Port|/dev/hidraw0;SER-A|Karrow HID Port|/dev/hidraw1", "open:/dev/hidraw0",
                 closed_to_user("SER-A", "/dev/hidraw0") + opens("SER-A", "/dev/hidraw1") + kAdvice +
                     "1 Tarnel board can be used: SER-A (-d cannot pick it: an earlier board has the same serial "
                     "number).\n",
                 refused("/dev/hidraw0") + checked("/dev/hidraw1"), 0}),
    [](const testing::TestParamInfo<ListCase>& info) { return info.param.name; });

struct ListOptionCase {
    const char* name;
    std::vector<std::string> args;
};
void PrintTo(const ListOptionCase& c, std::ostream* os) { *os << c.name; }

class ListingOptions : public Listing, public testing::WithParamInterface<ListOptionCase> {};

// Whatever else the command line holds, the listing takes the place of the
// bridge: no port needed, none checked, no socket.
TEST_P(ListingOptions, TheListingWins) {
    Child child = run(GetParam().args, "B1|Karrow HID Port|/dev/hidraw0");
    EXPECT_EQ(child.out, kBanner + opens("B1", "/dev/hidraw0") + "1 Tarnel board can be used: B1 (no -d needed).\n");
    EXPECT_EQ(child.err, "");
    EXPECT_EQ(board_log(), "init\n" + checked("/dev/hidraw0") + "exit\n");
    EXPECT_EQ(exit_status(child), "exit 0");
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ListingOptions,
    testing::Values(ListOptionCase{"short", {"-l"}}, ListOptionCase{"long", {"--list"}},
                    ListOptionCase{"long_prefix", {"--l"}}, ListOptionCase{"grouped_after_hide", {"-hl"}},
                    ListOptionCase{"grouped_before_port", {"-lp1025"}},
                    ListOptionCase{"with_port_and_device", {"-p", "1025", "-d", "OTHER", "--list"}},
                    ListOptionCase{"with_a_bad_port", {"--list", "-p", "0"}},
                    ListOptionCase{"after_a_non_option", {"data", "--li"}}),
    [](const testing::TestParamInfo<ListOptionCase>& info) { return info.param.name; });

struct RejectedCase {
    const char* name;
    std::vector<std::string> args;
    std::string out;  // after the banner
    std::string err_contains;
    const char* mingw_err_contains = nullptr;  // mingw-w64's getopt_long wording, where it differs
};
void PrintTo(const RejectedCase& c, std::ostream* os) { *os << c.name; }

class ListingRejected : public Listing, public testing::WithParamInterface<RejectedCase> {};

// A command line with a fault is refused as always, --list or not.
TEST_P(ListingRejected, EndsAsWithoutTheListing) {
    const RejectedCase& c = GetParam();
    Child child = run(c.args, "B1|Karrow HID Port|/dev/hidraw0");
    EXPECT_EQ(child.out, kBanner + c.out);
    const std::string err_contains =
        windows_target() && c.mingw_err_contains != nullptr ? c.mingw_err_contains : c.err_contains;
    EXPECT_NE(child.err.find(err_contains), std::string::npos) << child.err;
    EXPECT_EQ(board_log(), "exit\n") << "the board layer is only shut down, never started";
    EXPECT_EQ(exit_status(child), "exit 1");
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, ListingRejected,
    testing::Values(
        RejectedCase{"unknown_option_after_list", {"--list", "-x"}, kUsageA, "invalid option -- 'x'",
                     "unknown option -- x"},
        RejectedCase{"list_given_an_argument", {"--list=yes"}, kUsageA, "doesn't allow an argument",
                     "option doesn't take an argument -- list"},
        RejectedCase{"bad_listening_address", {"-l", "-b", "1.2.3"},
                     "Invalid listening address: 1.2.3 (expected an IPv4 address such as 127.0.0.1 or 0.0.0.0)\n",
                     ""}),
    [](const testing::TestParamInfo<RejectedCase>& info) { return info.param.name; });

// On a terminal: the window is left alone, -h or not (the listing shares
// the user's console), and no key is awaited.
TEST_F(Listing, OnATerminalTheWindowIsLeftAloneAndNoKeyIsAwaited) {
    SKIP_UNDER_WINDOWS_TARGET_WITHOUT_TERMINALS();
    Child child = run({"-hl"}, "B1|Karrow HID Port|/dev/hidraw0", "", ChildStdin::Terminal);
    EXPECT_EQ(child.out, on_terminal(kBanner) + on_terminal(opens("B1", "/dev/hidraw0") +
                                                            "1 Tarnel board can be used: B1 (no -d needed).\n"));
    EXPECT_EQ(exit_status(child), "exit 0");
}

// hidapi gives paths in UTF-8: their characters as they are, a byte that is
// no UTF-8 escaped.
TEST_F(Listing, PathsShowTheirCharactersAndEscapeWhatIsNone) {
    if (windows_target()) {
        GTEST_SKIP() << "the stand-in's paths are a Linux path's bytes; Windows' hidapi gives ASCII paths";
    }
    const struct {
        std::string path;
        std::string shown;
    } cases[] = {
        {"/dev/caf\xC3\xA9", "/dev/caf\xC3\xA9"},  // U+00E9 in UTF-8
        {"/dev/caf\xE9", "/dev/caf\\xE9"},        // a Latin-1 byte: no UTF-8
    };
    for (const auto& c : cases) {
        Child child = run({"--list"}, "B1|Karrow HID Port|" + c.path, "");
        EXPECT_EQ(child.out, kBanner + opens("B1", c.shown) + "1 Tarnel board can be used: B1 (no -d needed).\n");
        EXPECT_EQ(exit_status(child), "exit 0");
    }
}

TEST_F(Listing, WithRealHidapiAndNoBoardNothingCanBeUsed) {
    ChildOptions options;
    options.wrapper = test_wrapper();
    options.args = {"--list"};
    options.crlf_lines = windows_target();
    Child child;
    ASSERT_TRUE(start_child(child, kBinary, options));
    ASSERT_TRUE(wait_for_exit(child));
    // Wine 8's cfgmgr32 lacks CM_Get_Device_Interface_PropertyW, which
    // hidapi resolves at its start; Wine 10's has it. The Windows tier says
    // which Wine runs the test.
    const char* hidapi_starts = std::getenv("PELLWICK_TEST_WINE_HIDAPI_STARTS");
    if (windows_target() && (hidapi_starts == nullptr || std::string(hidapi_starts) != "yes")) {
        const std::string not_started = kBanner + "hidapi did not start: ";
        EXPECT_EQ(child.out.rfind(not_started, 0), 0u) << child.out;
        EXPECT_EQ(child.out.substr(child.out.find('\n', not_started.size()) + 1), kNoneUsable);
    } else {
        EXPECT_EQ(child.out, kBanner + kNoDevice + kNoneUsable);
    }
    EXPECT_EQ(exit_status(child), "exit 1");
}

}  // namespace
