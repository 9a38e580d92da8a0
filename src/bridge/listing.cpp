#include "listing.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "board.h"
#include "platform.h"
#include "text.h"

namespace {

struct ListedBoard {
    std::wstring serial;  // as the device gives it, "" for none
    bool opens;
    bool in_use = false;  // held by another Pellwick
};

void print_line(const std::wstring& line) { console_print_wide((line + L"\n").c_str()); }

// Byte for byte, as the board name is widened for the choice by -d.
std::wstring widened(const char* text) {
    if (text == nullptr) {
        return L"";
    }
    std::wstring wide(std::strlen(text) + 1, L'\0');
    widen_name(text, wide.data(), wide.size());
    wide.pop_back();
    return wide;
}

// Why "-d SERIAL" would not choose board number index, or nullptr when it
// does. The choice compares the widened name with each board's serial
// (wcscmp) in discovery order and takes the first equal one; a name longer
// than DEVICE_NAME_MAX or an empty one means "the first board". The name is
// widened byte for byte, so only characters that a command line passes as
// that one byte can be matched (device_option_widest_character), and a
// control character, shown escaped, cannot be typed back from the listing.
const wchar_t* d_option_obstacle(const std::vector<ListedBoard>& boards, size_t index) {
    const std::wstring& serial = boards[index].serial;
    if (serial.empty()) {
        return L"no serial number";
    }
    if (serial.size() > DEVICE_NAME_MAX) {
        return L"more than 12 characters";
    }
    for (wchar_t c : serial) {
        if (is_control_character(c)) {
            return L"control characters";
        }
    }
    const unsigned long widest = device_option_widest_character();
    for (wchar_t c : serial) {
        if (static_cast<unsigned long>(c) > widest) {
            return widest == 0x7F ? L"characters beyond ASCII" : L"characters beyond U+00FF";
        }
    }
    for (size_t earlier = 0; earlier < index; ++earlier) {
        if (std::wcscmp(boards[earlier].serial.c_str(), serial.c_str()) == 0) {
            return L"an earlier board has the same serial number";
        }
    }
    return nullptr;
}

// "N Tarnel boards can be used." and, when N > 0, what picks them: the
// serial alone when the one usable board is the first (no -d needed),
// otherwise "-d SERIAL" for each.
std::wstring summary(const std::vector<ListedBoard>& boards) {
    std::vector<size_t> usable;
    for (size_t i = 0; i < boards.size(); ++i) {
        if (boards[i].opens) {
            usable.push_back(i);
        }
    }
    std::wstring line = std::to_wstring(usable.size()) + (usable.size() == 1 ? L" Tarnel board" : L" Tarnel boards") +
                        L" can be used";
    if (usable.empty()) {
        // Beside a running Pellwick its own board is here, only not free.
        size_t in_use = 0;
        for (const ListedBoard& board : boards) {
            in_use += board.in_use ? 1 : 0;
        }
        return in_use == 0 ? line + L"." : line + L" (" + std::to_wstring(in_use) + L" in use by another Pellwick).";
    }
    if (usable.size() == 1 && usable[0] == 0) {
        return line + L": " + shown_serial(boards[0].serial) + L" (no -d needed).";
    }
    line += L":";
    for (size_t n = 0; n < usable.size(); ++n) {
        line += n == 0 ? L" " : L", ";
        if (const wchar_t* obstacle = d_option_obstacle(boards, usable[n])) {
            // The first board is the one the bridge takes without -d.
            line += shown_serial(boards[usable[n]].serial) + L" (-d cannot pick it: " + obstacle +
                    (usable[n] == 0 ? L"; it is the one used without -d)" : L")");
        } else {
            line += L"-d " + shown_serial(boards[usable[n]].serial);
        }
    }
    return line + L".";
}

}  // namespace

const wchar_t* const IN_USE_VERDICT = L"in use by another Pellwick";

std::wstring shown_serial(const std::wstring& serial) {
    return serial.empty() ? L"(no serial number)" : printable_serial(serial.c_str());
}

// The system's message without the line end some platforms put behind it.
std::wstring shown_reason(const wchar_t* reason) {
    std::wstring text = reason != nullptr ? reason : L"";
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
        text.pop_back();
    }
    return text.empty() ? L"no reason given" : printable_serial(text.c_str());
}

std::wstring check_verdict(int check, const wchar_t* reason) {
    if (check == 0) {
        return L"can be opened";
    }
    return (check == BOARD_CHECK_NOT_WRITABLE ? L"cannot be opened for writing: " : L"cannot be opened: ") +
           shown_reason(reason);
}

int list_devices() {
    std::vector<ListedBoard> boards;
    if (board_init() != 0) {
        // Without hidapi nothing can be known of the devices present.
        print_line(L"hidapi did not start: " + shown_reason(board_error()));
        board_shutdown();
        print_line(summary(boards));
        return 1;
    }
    hid_device_info* devices = board_enumerate_devices();
    if (devices == nullptr) {
        char ids[16];
        std::snprintf(ids, sizeof ids, "%04x:%04x", BOARD_VENDOR_ID, BOARD_PRODUCT_ID);
        print_line(L"No device with the Tarnel board's USB ids " + widened(ids) + L" is present.");
    }

    bool any_closed = false;
    for (const hid_device_info* info = devices; info != nullptr; info = info->next) {
        const std::wstring serial = info->serial_number != nullptr ? info->serial_number : L"";
        // hidapi gives paths in UTF-8 on every platform.
        const std::wstring at = L" at " + printable_utf8(info->path != nullptr ? info->path : "") + L": ";
        if (board_is_board(info) == 0) {
            const std::wstring product = info->product_string != nullptr
                                             ? L"product string \"" + printable_serial(info->product_string) + L"\""
                                             : L"no product string";
            print_line(L"Passed over " + shown_serial(serial) + at + product + L", not \"" + BOARD_PRODUCT_STRING +
                       L"\"");
            continue;
        }
        const char* path = info->path != nullptr ? info->path : "";
        // A board another Pellwick drives is not opened: it is that one's.
        if (board_lock_held_elsewhere(path)) {
            print_line(L"Tarnel " + shown_serial(serial) + at + IN_USE_VERDICT);
            boards.push_back({serial, false, true});
            continue;
        }
        std::wstring reason;
        const int check = board_check_open(path, nullptr, &reason);
        const bool opens = check == 0;
        print_line(L"Tarnel " + shown_serial(serial) + at + check_verdict(check, reason.c_str()));
        boards.push_back({serial, opens});
        any_closed = any_closed || !opens;
    }
    board_free_devices(devices);
    board_shutdown();

    if (const char* advice = board_access_advice(); any_closed && advice != nullptr) {
        print_line(widened(advice));
    }
    print_line(summary(boards));
    for (const ListedBoard& board : boards) {
        if (board.opens) {
            return 0;
        }
    }
    return 1;
}
