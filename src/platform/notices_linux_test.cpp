// The kernel monitor's socket filter, run by the kernel itself: attached to
// one end of a datagram socket pair, it lets through the messages that the
// other end sends only as it would the kernel's uevents.
#include <string>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform.h"

namespace {

// A uevent as the kernel sends it: "ACTION@DEVPATH", then NUL-separated
// KEY=VALUE lines.
std::string uevent(const std::string& action, const std::string& device_path, const std::string& subsystem) {
    std::string text = action + "@" + device_path;
    text += std::string(1, '\0') + "ACTION=" + action;
    text += std::string(1, '\0') + "DEVPATH=" + device_path;
    text += std::string(1, '\0') + "SUBSYSTEM=" + subsystem;
    text += std::string(1, '\0') + "SEQNUM=4242";
    return text + std::string(1, '\0');
}

const std::string kHidrawPath =
    "/devices/pci0000:00/0000:00:01.2/usb1/1-1/1-1:1.0/0003:04D8:F468.0001/hidraw/hidraw0";

struct FilterCase {
    const char* name;
    std::string message;
    bool passes;
};
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class HidrawUeventFilter : public testing::TestWithParam<FilterCase> {};

TEST_P(HidrawUeventFilter, PassesOnlyHidrawUevents) {
    const FilterCase& c = GetParam();
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, ends), 0);
    ASSERT_TRUE(attach_hidraw_uevent_filter(ends[1]));
    ASSERT_EQ(send(ends[0], c.message.data(), c.message.size(), 0), static_cast<ssize_t>(c.message.size()));
    char received[8192];
    const ssize_t got = recv(ends[1], received, sizeof received, MSG_DONTWAIT);
    if (c.passes) {
        EXPECT_EQ(got, static_cast<ssize_t>(c.message.size())) << "the whole message";
        EXPECT_EQ(std::string(received, got > 0 ? static_cast<size_t>(got) : 0), c.message);
    } else {
        EXPECT_EQ(got, -1) << "dropped in the kernel";
    }
    close(ends[0]);
    close(ends[1]);
}

INSTANTIATE_TEST_SUITE_P(
    Notices, HidrawUeventFilter,
    testing::Values(
        FilterCase{"a_hidraw_nodes_add", uevent("add", kHidrawPath, "hidraw"), true},
        FilterCase{"a_hidraw_nodes_remove", uevent("remove", kHidrawPath, "hidraw"), true},
        // Five hubs deep: the device path's "hidraw" some 200 bytes in.
        FilterCase{"a_hidraw_node_behind_hubs",
                   uevent("add",
                          "/devices/pci0000:00/0000:00:14.0/usb3/3-4/3-4.1/3-4.1.2/3-4.1.2.3/3-4.1.2.3.4/"
                          "3-4.1.2.3.4.1/3-4.1.2.3.4.1:1.0/0003:04D8:F468.00A1/hidraw/hidraw12",
                          "hidraw"),
                   true},
        FilterCase{"another_devices_change", uevent("change", "/devices/virtual/mem/null", "mem"), false},
        // The HID device above the node: no "hidr" anywhere.
        FilterCase{"the_hid_device_itself",
                   uevent("add", "/devices/pci0000:00/0000:00:01.2/usb1/1-1/1-1:1.0/0003:04D8:F468.0001", "hid"),
                   false},
        FilterCase{"a_usb_gadgets_bind", uevent("bind", "/devices/platform/dummy_hcd.0/usb1/1-1", "usb"), false},
        FilterCase{"shorter_than_a_word", std::string("ad"), false},
        // The loads are of every fourth byte: "/hidraw" is met wherever it
        // starts, up to byte 380.
        FilterCase{"hidraw_one_byte_on", "x/hidraw/hidraw0", true},
        FilterCase{"hidraw_two_bytes_on", "xx/hidraw/hidraw0", true},
        FilterCase{"hidraw_three_bytes_on", "xxx/hidraw/hidraw0", true},
        FilterCase{"hidraw_at_the_last_byte_met", std::string(380, 'x') + "/hidraw/hidraw0", true},
        FilterCase{"hidraw_past_the_bytes_scanned", std::string(381, 'x') + "/hidraw/hidraw0", false}),
    [](const testing::TestParamInfo<FilterCase>& info) { return info.param.name; });

}  // namespace
