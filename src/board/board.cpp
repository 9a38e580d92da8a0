#include "board.h"

#include "device_search.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace {

// The one list of the process, from board_init or board_discover until
// board_shutdown.
BoardList* board_list_head = nullptr;

// Handed out by board_discover when not even a first node can be allocated:
// the caller always gets a node to look at, and this one means "no board".
// It never holds a record and is never freed.
BoardList out_of_memory_node{};

// Whether the last board_discover's enumeration did not complete.
bool discover_failed = false;

BoardList* new_empty_node() {
    return static_cast<BoardList*>(std::calloc(1, sizeof(BoardList)));
}

void free_record(BoardRecord* record) {
    board_close(record);
    std::free(record->path);
    std::free(record->serial);
    std::free(record);
}

wchar_t* copy_wide(const wchar_t* text) {
    const size_t length = std::wcslen(text);
    auto* copy = static_cast<wchar_t*>(std::malloc((length + 1) * sizeof(wchar_t)));
    if (copy != nullptr) {
        std::wmemcpy(copy, text, length + 1);
    }
    return copy;
}

// nullptr when memory runs out; the device is then passed over.
BoardRecord* new_record(const hid_device_info* info) {
    auto* record = static_cast<BoardRecord*>(std::calloc(1, sizeof(BoardRecord)));
    if (record == nullptr) {
        return nullptr;
    }
    record->path = strdup(info->path != nullptr ? info->path : "");
    record->serial = copy_wide(info->serial_number != nullptr ? info->serial_number : L"");
    if (record->path == nullptr || record->serial == nullptr) {
        free_record(record);
        return nullptr;
    }
    return record;
}

void put_le32(unsigned char* bytes, uint32_t word) {
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<unsigned char>(word >> (8 * i));
    }
}

}  // namespace

int board_init() {
    board_list_free(board_list_head);
    board_list_head = new_empty_node();
    return hid_init();
}

bool board_discover_failed() { return discover_failed; }

BoardList* board_discover() {
    discover_failed = false;
    board_list_free(board_list_head);
    board_list_head = new_empty_node();
    if (board_list_head == nullptr) {
        return &out_of_memory_node;
    }

    hid_device_info* devices = device_search(BOARD_VENDOR_ID, BOARD_PRODUCT_ID);
    discover_failed = device_search_failed();
    BoardList* tail = board_list_head;
    for (const hid_device_info* info = devices; info != nullptr; info = info->next) {
        if (board_is_board(info) == 0) {
            continue;
        }
        // A device that cannot be kept is passed over whole, so that every
        // node after the first still holds a record.
        BoardRecord* record = new_record(info);
        if (record == nullptr) {
            continue;
        }
        if (tail->record != nullptr) {
            BoardList* node = new_empty_node();
            if (node == nullptr) {
                free_record(record);
                continue;
            }
            tail->next = node;
            tail = node;
        }
        tail->record = record;
    }
    device_search_free(devices);
    return board_list_head;
}

const wchar_t* board_serial(const BoardRecord* record) {
    return record != nullptr ? record->serial : nullptr;
}

int board_open(BoardRecord* record) {
    if (record == nullptr) {
        return -1;
    }
    record->device = hid_open_path(record->path);
    return record->device != nullptr ? 0 : -1;
}

void board_close(BoardRecord* record) {
    if (record->device != nullptr) {
        hid_close(record->device);
        record->device = nullptr;
    }
}

void board_list_free(BoardList* first) {
    while (first != nullptr && first != &out_of_memory_node) {
        BoardList* next = first->next;
        if (first->record != nullptr) {
            free_record(first->record);
        }
        std::free(first);
        first = next;
    }
}

int board_shutdown() {
    board_list_free(board_list_head);
    board_list_head = nullptr;
    hid_exit();
    return 0;
}

int board_write_outputs(BoardRecord* record, uint32_t state, uint32_t mask) {
    unsigned char report[OUTPUT_REPORT_SIZE];
    report[0] = 0;
    put_le32(report + 1, state);
    put_le32(report + 5, mask);
    if (record->device == nullptr) {
        return -1;
    }
    const int written = hid_write(record->device, report, sizeof report);
    return written == static_cast<int>(OUTPUT_REPORT_SIZE) ? 0 : -1;
}

int board_set_output(BoardRecord* record, uint32_t index, int on) {
    uint32_t mask = 0;
    if (index < 32) {
        mask = uint32_t{1} << index;
    }
    const uint32_t state = on != 0 ? mask : 0;
    return board_write_outputs(record, state, mask);
}

int board_poll_inputs(BoardRecord* record, unsigned char* buffer, int timeout_ms) {
    if (record->device == nullptr) {
        return -1;
    }
    const int received = hid_read_timeout(record->device, buffer, INPUT_REPORT_SIZE, timeout_ms);
    if (received < 0) {
        return -1;
    }
    return received == 0 ? 1 : 0;
}

hid_device_info* board_enumerate_devices() { return device_search(BOARD_VENDOR_ID, BOARD_PRODUCT_ID); }

void board_free_devices(hid_device_info* devices) { device_search_free(devices); }

int board_is_board(const hid_device_info* device) {
    return device->product_string != nullptr && std::wcscmp(device->product_string, BOARD_PRODUCT_STRING) == 0 ? 1 : 0;
}

int board_check_open(const char* path, hid_device** keep_open, std::wstring* reason) {
    if (keep_open != nullptr) {
        *keep_open = nullptr;
    }
    hid_device* device = hid_open_path(path);
    if (device == nullptr) {
        const wchar_t* why = hid_error(nullptr);
        *reason = why != nullptr ? why : L"";
        return -1;
    }
    unsigned char input_report[INPUT_REPORT_SIZE];
    if (hid_read_timeout(device, input_report, INPUT_REPORT_SIZE, 0) < 0) {
        const wchar_t* why = hid_error(device);
        *reason = why != nullptr ? why : L"";
        hid_close(device);
        return BOARD_CHECK_NOT_WRITABLE;
    }
    if (keep_open != nullptr) {
        *keep_open = device;
    } else {
        hid_close(device);
    }
    return 0;
}

const wchar_t* board_error() { return hid_error(nullptr); }

const wchar_t* board_device_error(const BoardRecord* board) {
    return board->device != nullptr ? hid_error(board->device) : nullptr;
}
