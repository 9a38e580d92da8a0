#include "board.h"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hidapi_standin.h"

namespace {

using Bytes = std::vector<unsigned char>;

StandinDevice board_device(const std::wstring& serial, const std::string& path) {
    StandinDevice device;
    device.serial = serial;
    device.product = BOARD_PRODUCT_STRING;
    device.path = path;
    return device;
}

std::vector<std::wstring> serials_of(const BoardList* first) {
    std::vector<std::wstring> serials;
    for (const BoardList* node = first; node != nullptr; node = node->next) {
        serials.push_back(node->record != nullptr ? node->record->serial : L"<no record>");
    }
    return serials;
}

class BoardLayer : public testing::Test {
protected:
    void SetUp() override { standin_reset(); }
    void TearDown() override {
        board_shutdown();
        EXPECT_EQ(standin_open_handles(), 0) << "a device was left open";
        EXPECT_EQ(standin_live_enumerations(), 0) << "an enumeration was not freed";
    }

    // One board, discovered and opened.
    BoardRecord* open_one_board() {
        standin_add_device(board_device(L"B1", "/dev/hidraw0"));
        EXPECT_EQ(board_init(), 0);
        BoardRecord* record = board_discover()->record;
        EXPECT_NE(record, nullptr);
        EXPECT_EQ(board_open(record), 0);
        return record;
    }
};

// The stand-in must take the place of hidapi in this test: if it does not,
// every other result here means nothing.
TEST_F(BoardLayer, Canary_TheStandinIsTheHidapiThisTestCalls) {
    standin_add_device(board_device(L"CANARY", "/standin/0"));
    ASSERT_EQ(board_init(), 0);
    ASSERT_EQ(standin_init_calls(), 1) << "hid_init did not reach the stand-in";
    BoardList* first = board_discover();
    ASSERT_NE(first->record, nullptr) << "the stand-in's device was not enumerated";
    ASSERT_STREQ(first->record->path, "/standin/0");
}

struct ReportCase {
    const char* name;
    uint32_t index;  // board_set_output's index, or kWriteOutputs
    int on;
    uint32_t state, mask;  // for board_write_outputs
    Bytes report;
};
void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }
constexpr uint32_t kWriteOutputs = 0xFFFFFFFF;

class BoardReports : public BoardLayer, public testing::WithParamInterface<ReportCase> {};

TEST_P(BoardReports, WritesTheNineBytesOfTheReport) {
    const ReportCase& c = GetParam();
    BoardRecord* record = open_one_board();
    const int result = c.index == kWriteOutputs ? board_write_outputs(record, c.state, c.mask)
                                                 : board_set_output(record, c.index, c.on);
    EXPECT_EQ(result, 0);
    ASSERT_EQ(standin_writes().size(), 1u);
    EXPECT_EQ(standin_writes()[0].path, "/dev/hidraw0");
    EXPECT_EQ(standin_writes()[0].bytes, c.report);
}

INSTANTIATE_TEST_SUITE_P(
    Worked, BoardReports,
    testing::Values(
        //                                                      id    state word              mask word
        ReportCase{"output5_on", 4, 1, 0, 0, {0x00, 0x10, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00}},
        ReportCase{"output5_off", 4, 0, 0, 0, {0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00}},
        ReportCase{"output1_on_flag_any_nonzero", 0, 7, 0, 0, {0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
        ReportCase{"output32_on", 31, 1, 0, 0, {0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x80}},
        ReportCase{"index32_on_addresses_nothing", 32, 1, 0, 0, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        ReportCase{"index32_off_addresses_nothing", 32, 0, 0, 0, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        ReportCase{"index254_addresses_nothing", 254, 1, 0, 0, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        ReportCase{"frame_outputs_1_and_32", kWriteOutputs, 0, 0x80000001, 0xFFFFFFFF,
                   {0x00, 0x01, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF, 0xFF}},
        ReportCase{"all_off", kWriteOutputs, 0, 0, 0xFFFFFFFF, {0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
        ReportCase{"byte_order", kWriteOutputs, 0, 0x12345678, 0x9ABCDEF0,
                   {0x00, 0x78, 0x56, 0x34, 0x12, 0xF0, 0xDE, 0xBC, 0x9A}}),
    [](const testing::TestParamInfo<ReportCase>& info) { return info.param.name; });

struct DiscoveryCase {
    const char* name;
    std::vector<StandinDevice> devices;
    std::vector<std::wstring> serials;  // of the list's nodes, in order
};
void PrintTo(const DiscoveryCase& c, std::ostream* os) { *os << c.name; }

StandinDevice with_product(const std::wstring& serial, const std::wstring& product) {
    StandinDevice device = board_device(serial, "/dev/" + std::string(serial.begin(), serial.end()));
    device.product = product;
    return device;
}

StandinDevice with_ids(const std::wstring& serial, unsigned short vendor, unsigned short product) {
    StandinDevice device = board_device(serial, "/dev/x");
    device.vendor_id = vendor;
    device.product_id = product;
    return device;
}

class BoardDiscovery : public BoardLayer, public testing::WithParamInterface<DiscoveryCase> {};

TEST_P(BoardDiscovery, KeepsExactlyTheBoardsInEnumerationOrder) {
    for (const StandinDevice& device : GetParam().devices) {
        standin_add_device(device);
    }
    board_init();
    EXPECT_EQ(serials_of(board_discover()), GetParam().serials);
}

INSTANTIATE_TEST_SUITE_P(
    Filter, BoardDiscovery,
    testing::Values(
        DiscoveryCase{"none_present", {}, {L"<no record>"}},
        DiscoveryCase{"one_board", {board_device(L"A", "/dev/a")}, {L"A"}},
        DiscoveryCase{"three_boards_in_order",
                      {board_device(L"C", "/dev/c"), board_device(L"A", "/dev/a"), board_device(L"B", "/dev/b")},
                      {L"C", L"A", L"B"}},
        DiscoveryCase{"other_product_string_passed_over",
                      {with_product(L"X", L"Other Device"), board_device(L"A", "/dev/a")}, {L"A"}},
        DiscoveryCase{"product_string_in_other_case", {with_product(L"X", L"karrow hid port")}, {L"<no record>"}},
        DiscoveryCase{"product_string_with_more_after", {with_product(L"X", L"Karrow HID Port 2")}, {L"<no record>"}},
        DiscoveryCase{"product_string_cut_short", {with_product(L"X", L"Karrow HID")}, {L"<no record>"}},
        DiscoveryCase{"other_vendor_or_product_id",
                      {with_ids(L"V", 0x04D9, 0xF468), with_ids(L"P", 0x04D8, 0xF469), board_device(L"A", "/dev/a")},
                      {L"A"}}),
    [](const testing::TestParamInfo<DiscoveryCase>& info) { return info.param.name; });

TEST_F(BoardLayer, DeviceWithoutProductStringIsPassedOverAndWithoutSerialGetsAnEmptyOne) {
    StandinDevice no_product = board_device(L"NP", "/dev/np");
    no_product.has_product = false;
    StandinDevice no_serial = board_device(L"", "/dev/ns");
    no_serial.has_serial = false;
    standin_add_device(no_product);
    standin_add_device(no_serial);
    board_init();
    BoardList* first = board_discover();
    ASSERT_NE(first->record, nullptr);
    EXPECT_STREQ(first->record->path, "/dev/ns");
    EXPECT_STREQ(board_serial(first->record), L"");
    EXPECT_EQ(first->next, nullptr);
}

TEST_F(BoardLayer, RediscoveryFreesTheOldListAndClosesItsDevices) {
    standin_add_device(board_device(L"A", "/dev/a"));
    standin_add_device(board_device(L"B", "/dev/b"));
    board_init();
    BoardList* first = board_discover();
    ASSERT_EQ(board_open(first->record), 0);
    ASSERT_EQ(board_open(first->next->record), 0);
    ASSERT_EQ(standin_open_handles(), 2);

    // AddressSanitizer reports the old list's nodes and strings if they leak.
    BoardList* again = board_discover();
    EXPECT_EQ(standin_open_handles(), 0);
    EXPECT_EQ(serials_of(again), (std::vector<std::wstring>{L"A", L"B"}));
    EXPECT_EQ(again->record->device, nullptr);
}

TEST_F(BoardLayer, WriteResults) {
    BoardRecord* record = open_one_board();
    standin_fail_writes_from(2);
    EXPECT_EQ(board_set_output(record, 0, 1), 0);
    EXPECT_EQ(board_set_output(record, 0, 1), -1);
    EXPECT_EQ(board_write_outputs(record, 0, 0xFFFFFFFF), -1);
    EXPECT_EQ(standin_writes().size(), 1u);
}

TEST_F(BoardLayer, NeverOpenedOrClosedRecordWritesNothingAndClosesQuietly) {
    standin_add_device(board_device(L"A", "/dev/a"));
    board_init();
    BoardRecord* record = board_discover()->record;
    EXPECT_EQ(board_write_outputs(record, 1, 1), -1);
    EXPECT_EQ(board_set_output(record, 0, 1), -1);
    unsigned char input[INPUT_REPORT_SIZE];
    EXPECT_EQ(board_poll_inputs(record, input, 0), -1);
    board_close(record);  // never opened: nothing happens
    EXPECT_EQ(board_open(record), 0);
    board_close(record);
    board_close(record);  // closed already, as on the exit path
    EXPECT_EQ(record->device, nullptr);
    EXPECT_EQ(board_write_outputs(record, 1, 1), -1);
    EXPECT_TRUE(standin_writes().empty());
    EXPECT_EQ(standin_open_handles(), 0);
}

TEST_F(BoardLayer, OpenFailsForNoRecordAndForADeviceThatWillNotOpen) {
    EXPECT_EQ(board_open(nullptr), -1);
    EXPECT_EQ(board_serial(nullptr), nullptr);
    standin_add_device(board_device(L"A", "/dev/a"));
    standin_fail_open(true);
    board_init();
    BoardRecord* record = board_discover()->record;
    EXPECT_EQ(board_open(record), -1);
    EXPECT_EQ(record->device, nullptr);
}

TEST_F(BoardLayer, PollResults) {
    BoardRecord* record = open_one_board();
    unsigned char input[INPUT_REPORT_SIZE] = {};

    standin_queue_input(Bytes(INPUT_REPORT_SIZE, 0x5A));
    EXPECT_EQ(board_poll_inputs(record, input, 250), 0);
    EXPECT_EQ(input[0], 0x5A);
    EXPECT_EQ(input[INPUT_REPORT_SIZE - 1], 0x5A);
    EXPECT_EQ(standin_last_read_timeout(), 250);

    EXPECT_EQ(board_poll_inputs(record, input, -1), 1) << "nothing arrived in time";
    EXPECT_EQ(standin_last_read_timeout(), -1) << "the time-out goes to hidapi unchanged";

    standin_fail_reads(true);
    EXPECT_EQ(board_poll_inputs(record, input, 10), -1);
}

TEST_F(BoardLayer, FailedInitFindsNothing) {
    standin_add_device(board_device(L"A", "/dev/a"));
    standin_fail_init(true);
    EXPECT_EQ(board_init(), -1);
    EXPECT_EQ(board_discover()->record, nullptr);
}

// The listing's calls: every device with the ids, boards or not, and an open
// that is closed again at once.
TEST_F(BoardLayer, EnumeratesEveryDeviceWithTheIdsAndLeavesTheBoardListAlone) {
    StandinDevice no_product = board_device(L"NP", "/dev/np");
    no_product.has_product = false;
    standin_add_device(with_product(L"X", L"Karrow HID Port 2"));
    standin_add_device(board_device(L"A", "/dev/a"));
    standin_add_device(with_ids(L"P", 0x04D8, 0xF469));
    standin_add_device(no_product);
    ASSERT_EQ(board_init(), 0);
    BoardList* first = board_discover();

    hid_device_info* devices = board_enumerate_devices();
    std::vector<std::wstring> seen;
    for (const hid_device_info* info = devices; info != nullptr; info = info->next) {
        seen.push_back(std::wstring(info->serial_number) + (board_is_board(info) != 0 ? L" board" : L" other"));
    }
    board_free_devices(devices);
    EXPECT_EQ(seen, (std::vector<std::wstring>{L"X other", L"A board", L"NP other"}));
    EXPECT_EQ(serials_of(first), std::vector<std::wstring>{L"A"});
    board_free_devices(nullptr);
}

// On Linux the enumeration runs in a child process: what it found crosses
// over whole, a string hidapi gave none for stays none, and the numbers stay.
TEST_F(BoardLayer, EnumeratedDevicesKeepEveryFieldAndEveryMissingString) {
    StandinDevice bare = with_ids(L"", 0x04D8, 0xF468);
    bare.path = "/dev/bare";
    bare.has_serial = false;
    bare.has_product = false;
    standin_add_device(board_device(L"S\u00e9R", "/dev/a"));
    standin_add_device(bare);
    ASSERT_EQ(board_init(), 0);

    hid_device_info* devices = board_enumerate_devices();
    ASSERT_NE(devices, nullptr);
    ASSERT_NE(devices->next, nullptr);
    EXPECT_EQ(devices->next->next, nullptr);
    EXPECT_STREQ(devices->path, "/dev/a");
    EXPECT_EQ(devices->vendor_id, 0x04D8);
    EXPECT_EQ(devices->product_id, 0xF468);
    EXPECT_STREQ(devices->serial_number, L"S\u00e9R");
    EXPECT_STREQ(devices->product_string, BOARD_PRODUCT_STRING);
    EXPECT_EQ(devices->manufacturer_string, nullptr);
    EXPECT_STREQ(devices->next->path, "/dev/bare");
    EXPECT_EQ(devices->next->serial_number, nullptr);
    EXPECT_EQ(devices->next->product_string, nullptr);
    board_free_devices(devices);
}

// Debian 12's hidapi can die inside hid_enumerate when a board goes away
// during it. That must be one search that found nothing, not the program's
// end: the next search finds the board again.
TEST_F(BoardLayer, AnEnumerationThatCrashesIsASearchThatFoundNothing) {
    standin_add_device(board_device(L"A", "/dev/a"));
    ASSERT_EQ(board_init(), 0);

    standin_crash_enumeration(true);
    EXPECT_EQ(board_discover()->record, nullptr);
    EXPECT_EQ(board_enumerate_devices(), nullptr);

    standin_crash_enumeration(false);
    EXPECT_EQ(serials_of(board_discover()), std::vector<std::wstring>{L"A"});
}

TEST_F(BoardLayer, CheckOpenReadsWithoutWaitingAndGivesHidapisReasonClosedOrKeptOpen) {
    standin_add_device(board_device(L"A", "/dev/a"));
    standin_add_device(board_device(L"B", "/dev/b"));
    standin_add_device(board_device(L"C", "/dev/c"));
    standin_fail_open_path("/dev/b");
    standin_fail_io_path("/dev/c");
    ASSERT_EQ(board_init(), 0);
    struct Case {
        const char* path;
        bool keep_open;
        int result;
        const wchar_t* reason;  // nullptr: left as it was
        int handles_after;      // open handles once the call returned
    };
    const Case cases[] = {
        {"/dev/a", false, 0, nullptr, 0},
        {"/dev/a", true, 0, nullptr, 1},
        {"/dev/b", false, -1, L"Failed to open a device with path '/dev/b': Permission denied", 0},
        {"/dev/b", true, -1, L"Failed to open a device with path '/dev/b': Permission denied", 0},
        // Opens, as a handle without access does, but cannot be read: the
        // device's own reason, as hidapi gives it, and closed again.
        {"/dev/c", false, BOARD_CHECK_NOT_WRITABLE, L"ReadFile: (0x00000005) Access is denied.\r\n", 0},
        {"/dev/c", true, BOARD_CHECK_NOT_WRITABLE, L"ReadFile: (0x00000005) Access is denied.\r\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.keep_open ? " kept open" : " closed"));
        std::wstring reason = L"untouched";
        hid_device* kept = reinterpret_cast<hid_device*>(&reason);  // anything but nullptr
        EXPECT_EQ(board_check_open(c.path, c.keep_open ? &kept : nullptr, &reason), c.result);
        EXPECT_EQ(reason, c.reason != nullptr ? c.reason : L"untouched");
        EXPECT_EQ(standin_open_handles(), c.handles_after);
        if (c.result == 0) {
            EXPECT_EQ(standin_last_read_timeout(), 0) << "the read must not wait";
        }
        if (c.keep_open) {
            EXPECT_EQ(kept != nullptr, c.result == 0) << "the device kept exactly when it passed";
            if (kept != nullptr) {
                hid_close(kept);
            }
        }
    }
    EXPECT_TRUE(standin_writes().empty());
}

TEST_F(BoardLayer, ShutdownWithoutInitFreesNothingAndEndsHidapi) {
    EXPECT_EQ(board_shutdown(), 0);
    EXPECT_EQ(standin_exit_calls(), 1);
    EXPECT_EQ(standin_init_calls(), 0);
}

TEST_F(BoardLayer, ShutdownClosesWhatIsStillOpen) {
    open_one_board();
    EXPECT_EQ(board_shutdown(), 0);
    EXPECT_EQ(standin_open_handles(), 0);
    EXPECT_EQ(standin_exit_calls(), 1);
}

}  // namespace
