// Tarnel board access.
//
// Finds the maker's Tarnel output boards among the machine's HID devices,
// keeps them in one list in discovery order, opens and closes one, and drives
// its 32 outputs with a 9-byte output report:
//
//   offset 0     report id, always 0
//   offset 1..4  state word, little-endian: bit i is output i + 1, 1 on, 0 off
//   offset 5..8  mask word, little-endian: bit i set addresses output i + 1
//
// The board sets each addressed output to its state bit and leaves the others
// as they are. The layer sits directly on hidapi, prints nothing and retries
// nothing. Single-threaded use only.
//
// Status convention: 0 success, -1 failure (board_poll_inputs adds 1 for
// "nothing arrived in time").
#pragma once

#include <cstdint>
#include <cwchar>
#include <string>

#include <hidapi.h>

constexpr unsigned short BOARD_VENDOR_ID = 0x04D8;
constexpr unsigned short BOARD_PRODUCT_ID = 0xF468;
/** Product string that marks a board among the devices with the ids above. */
constexpr const wchar_t* BOARD_PRODUCT_STRING = L"Karrow HID Port";
/** Bytes in one output report, report id included. */
constexpr size_t OUTPUT_REPORT_SIZE = 9;
/** Bytes asked for by one input poll. */
constexpr size_t INPUT_REPORT_SIZE = 28;

/** One found board. Owned by the board layer, together with its strings. */
struct BoardRecord {
    char* path;          ///< Device path from the enumeration.
    wchar_t* serial;     ///< Serial number: the board's name for the command line.
    hid_device* device;  ///< Open device, or nullptr when not open.
};

/** Node of the list of found boards, in discovery order.
    The first node always exists after board_init and board_discover; when no
    board was found it holds no record. Every later node holds one. */
struct BoardList {
    BoardRecord* record;  ///< The board of this node, or nullptr.
    BoardList* next;      ///< The following node, or nullptr.
};

/** @brief Start the layer: a new list of one empty node, then hidapi.

    Call once, before board_discover.

    @returns hidapi's own result: 0 when it started, -1 when it did not. When
             it did not, board_discover finds nothing.
*/
int board_init();

/** @brief Rebuild the list from the boards present now.

    Frees the previous list first, closing any device still open in it, so
    every pointer into the old list becomes invalid. Then enumerates the
    devices with BOARD_VENDOR_ID and BOARD_PRODUCT_ID and keeps, in
    enumeration order, those whose product string is exactly
    BOARD_PRODUCT_STRING (whole string, case-sensitive). A device that hidapi
    gives no serial number for gets an empty one; a device whose record cannot
    be allocated is passed over.

    On Linux hidapi enumerates in a short-lived child process: Debian 12's
    hidapi can crash when a device goes away during its enumeration, and
    such a crash is then a search that found nothing, not the end of the
    program.

    @returns The first node of the new list, owned by the layer until
             board_shutdown. Never nullptr; its record is nullptr when no board
             was found (also when hidapi did not start).
*/
BoardList* board_discover();

/** @brief Whether the last board_discover's search failed.

    @returns true when its enumeration did not complete (on Linux: the child
             process crashed, hung or could not be made), so that the boards
             it did not find may well be there; false after a search that
             completed, and before the first.
*/
bool board_discover_failed();

/** @brief The serial number of a record.

    @returns The record's serial, owned by the record (valid until the list is
             freed), or nullptr when @p record is nullptr.
*/
const wchar_t* board_serial(const BoardRecord* record);

/** @brief Open a record's device by its path.

    Stores the handle (or nullptr) in the record without looking at what the
    record held before: open a record at most once.

    @returns 0 when the device opened, -1 when it did not or @p record is
             nullptr.
*/
int board_open(BoardRecord* record);

/** @brief Close a record's device if it is open; otherwise do nothing.

    @param record A record (not nullptr); afterwards its device is nullptr.
*/
void board_close(BoardRecord* record);

/** @brief Free a list from @p first on.

    For each record: board_close, then free its strings and the record; then
    free the node. nullptr does nothing. Does not touch the layer's list head:
    use board_shutdown or board_discover for the layer's own list.
*/
void board_list_free(BoardList* first);

/** @brief Stop the layer: free the list, forget it, end hidapi.

    Allowed in any state, also before board_init (then nothing is freed).
    hid_exit is always called.

    @returns 0.
*/
int board_shutdown();

/** @brief Write one output report.

    @param record A record (not nullptr); its device may be closed.
    @param state  State word: bit i is the state of output i + 1.
    @param mask   Mask word: bit i set means the report addresses output i + 1.

    @returns 0 when hidapi wrote exactly OUTPUT_REPORT_SIZE bytes; -1 for any
             other result, and without writing when the device is not open.
*/
int board_write_outputs(BoardRecord* record, uint32_t state, uint32_t mask);

/** @brief Switch one output, counted from 0 (index 0 is output 1).

    An index of 32 or more addresses no output: the report (state 0, mask 0)
    is written all the same.

    @returns board_write_outputs' result.
*/
int board_set_output(BoardRecord* record, uint32_t index, int on);

/** @brief Read one input report of up to INPUT_REPORT_SIZE bytes.

    @param record     A record (not nullptr); its device may be closed.
    @param buffer     At least INPUT_REPORT_SIZE bytes, owned by the caller.
    @param timeout_ms Handed to hidapi unchanged; negative waits until a report
                      arrives, 0 does not wait at all.

    @returns 0 when a report was read, 1 when none arrived within the time-out,
             -1 on failure or when the device is not open. A board that was
             pulled out gives -1 (hidraw reports it gone), which the bridge's
             idle check relies on.
*/
int board_poll_inputs(BoardRecord* record, unsigned char* buffer, int timeout_ms);

// For the device listing: every device with the board's ids, boards and
// others alike, and whether a board opens for this process. These calls
// leave the list of boards alone.

/** @brief Enumerate every device with BOARD_VENDOR_ID and BOARD_PRODUCT_ID.

    Boards and devices with another product string alike, in enumeration
    order (the order board_discover keeps). Call after board_init.

    @returns A list in hidapi's form, every field as hid_enumerate gave it,
             of which path, serial_number, product_string and next are meant
             to be read (serial_number and product_string may be nullptr);
             free it with board_free_devices, never with
             hid_free_enumeration. nullptr when there is no such device, also
             when hidapi did not start or its enumeration failed.
*/
hid_device_info* board_enumerate_devices();

/** @brief Free a list from board_enumerate_devices. nullptr does nothing. */
void board_free_devices(hid_device_info* devices);

/** @brief Whether a device is a board: its product string is exactly
    BOARD_PRODUCT_STRING (whole string, case-sensitive), as board_discover
    decides.

    @param device A device from board_enumerate_devices, not nullptr.
    @returns 1 for a board; 0 otherwise, also without product string.
*/
int board_is_board(const hid_device_info* device);

/** board_check_open's result for a device that opened but cannot be read:
    such a handle cannot be written either. */
constexpr int BOARD_CHECK_NOT_WRITABLE = -2;

/** @brief Whether a device can be used by this process: hid_open_path on
    @p path, then the read that does not wait (hid_read_timeout with time-out
    0, what the bridge's idle check does); then, unless the caller keeps it,
    hid_close at once. Nothing is written to it; an input report read on the
    way is dropped. The device listing checks each board so, and the bridge
    opens the board it takes so.

    The read matters where an open can succeed without access: hidapi's
    Windows backend retries a refused read-write open with no access at all,
    and that handle fails every read and write.

    @param path      A device path from the enumeration, not nullptr.
    @param keep_open nullptr: the device is closed again whatever the result.
                     Otherwise it receives the open device when the result
                     is 0, to be closed by the caller (board_close of the
                     record it is stored in), and nullptr for any other
                     result (the device is closed again then).
    @param reason    Receives the system's reason when the result is not 0
                     (hidapi's hid_error text, copied); owned by the caller.
    @returns 0 when it opened and the read did not fail; -1 when it did not
             open; BOARD_CHECK_NOT_WRITABLE when it opened but the read
             failed.
*/
int board_check_open(const char* path, hid_device** keep_open, std::wstring* reason);

/** @brief hidapi's description of its last failure outside any open device
    (hid_error(NULL)): after a failed board_init why hidapi did not start.

    @returns A string owned by hidapi, valid until the next hidapi call; or
             nullptr when hidapi gives none.
*/
const wchar_t* board_error();

/** @brief hidapi's description of the last failure on the record's open
    device (hid_error on it): why a read or a write just failed.

    @param board A record, not nullptr.
    @returns A string owned by hidapi, valid until the next hidapi call on
             that device; nullptr when the device is not open or hidapi
             gives none.
*/
const wchar_t* board_device_error(const BoardRecord* board);
