// For the Windows tier only, never shipped: table cases of the Windows
// platform layer's decisions that Wine cannot provoke, run under Wine for
// each build. One line per case, "ok" or "FAILED", then the count; exits 1
// when any case failed.
//   - the device notices' name match (device_interface_name_has_ids): real
//     Windows may give dbcc_name in lower case, Wine gives capitals;
//   - --send's refusal (socket_error_is_send_refusal): Windows gives the
//     port-unreachable answer to a UDP send as WSAECONNRESET on the next
//     receive, which Wine, keeping WSAECONNREFUSED, never does.
//   platform_cases.exe
#include "notices_windows.h"
#include "platform.h"

#include <cstdio>
#include <cstring>

// After platform.h, as in the platform's own files: windows.h defines the
// SW_ names as macros.
#include <winsock2.h>

namespace {

struct NameCase {
    const char* what;
    const wchar_t* name;
    size_t length;  // 0: the whole name
    bool expected;
};

// The board's ids: 04D8:F468.
const NameCase kNameCases[] = {
    {"capitals, as Wine gives it", L"\\\\?\\HID#VID_04D8&PID_F468#7&2a1c3d4&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}",
     0, true},
    {"lower case, as a driver may give it on Windows",
     L"\\\\?\\hid#vid_04d8&pid_f468#7&2a1c3d4&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}", 0, true},
    {"mixed case", L"\\\\?\\Hid#Vid_04d8&Pid_F468#7&2a1c3d4&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}", 0,
     true},
    {"another product", L"\\\\?\\hid#vid_04d8&pid_f469#7&2a1c3d4&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}", 0,
     false},
    {"another vendor", L"\\\\?\\HID#VID_04D9&PID_F468#7&2a1c3d4&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}", 0,
     false},
    {"the ids past the notice's length", L"\\\\?\\hid#vid_04d8&pid_f468#7&2a1c3d4", 20, false},
    {"the ids up to the notice's length", L"\\\\?\\hid#vid_04d8&pid_f468#7&2a1c3d4", 25, true},
    {"an empty name", L"", 0, false},
};

struct RefusalCase {
    const char* what;
    int error;
    bool expected;
};

const RefusalCase kRefusalCases[] = {
    {"WSAECONNRESET, Windows' refusal at the next receive", WSAECONNRESET, true},
    {"WSAECONNREFUSED, Wine's pending error", WSAECONNREFUSED, true},
    {"WSAETIMEDOUT, no answer", WSAETIMEDOUT, false},
    {"WSAEHOSTUNREACH", WSAEHOSTUNREACH, false},
    {"0, none", 0, false},
};

}  // namespace

int main() {
    int failed = 0;
    int cases = 0;
    for (const NameCase& c : kNameCases) {
        const size_t length = c.length != 0 ? c.length : std::wcslen(c.name) + 1;
        const bool got = device_interface_name_has_ids(c.name, length, 0x04D8, 0xF468);
        std::printf("%s: name match, %s: %s (expected %s)\n", got == c.expected ? "ok" : "FAILED", c.what,
                    got ? "the board's" : "not the board's", c.expected ? "the board's" : "not the board's");
        failed += got != c.expected;
        ++cases;
    }
    for (const RefusalCase& c : kRefusalCases) {
        const bool got = socket_error_is_send_refusal(c.error);
        std::printf("%s: --send's refusal, %s (%d): %s (expected %s)\n", got == c.expected ? "ok" : "FAILED", c.what,
                    c.error, got ? "refused" : "not refused", c.expected ? "refused" : "not refused");
        failed += got != c.expected;
        ++cases;
    }
    std::printf("%d of %d cases passed\n", cases - failed, cases);
    return failed == 0 ? 0 : 1;
}
