#include "loop.h"

#include <chrono>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "bridge.h"
#include "datagram.h"
#include "listing.h"
#include "text.h"

namespace {

using Clock = std::chrono::steady_clock;

// Without device notices the board is asked about: while it is there, a read
// once a second has passed without a report written to it; while it is
// away, a search once a second. With notices the system says when it comes
// and goes, and a search every 30 s while it is away only makes up for a
// notice lost. The first look after a loss comes a second after it all the
// same: a board whose write failed while it stayed (it stalled a moment)
// sends no notice at all. A board that a look passed over (held by another
// Pellwick, not openable by this user) is looked at again once a second all
// the same: no notice comes when it becomes free.
constexpr auto IDLE_CHECK_INTERVAL = std::chrono::milliseconds(1000);
constexpr auto LOOK_INTERVAL = std::chrono::milliseconds(1000);
constexpr auto LOOK_INTERVAL_WITH_NOTICES = std::chrono::milliseconds(30000);

// Which board is wanted: with -d that serial; without, the first free board
// until one is found, then only one with the serial of that one.
struct Wanted {
    bool any;
    std::wstring serial;
};

enum class Look { FOUND, ABSENT, IN_USE };

// A wanted board that a look passed over, and why, as the listing says it:
// "Tarnel SERIAL is in use by another Pellwick", "Tarnel SERIAL cannot be
// opened: REASON".
struct PassedOver {
    std::string path;
    std::wstring line;
};

// The device listing's check: the board opens and gives one read that does
// not wait. A handle opened without access (hidapi's Windows fallback)
// fails that read, and would fail every write. Returns board_check_open's
// result and sets *reason as it does.
int open_usable(BoardRecord* board, std::wstring* reason) {
    if (board_open(board) != 0) {
        const wchar_t* why = board_error();
        *reason = why != nullptr ? why : L"";
        return -1;
    }
    unsigned char input_report[INPUT_REPORT_SIZE];
    if (board_poll_inputs(board, input_report, 0) >= 0) {
        return 0;
    }
    // hidapi's own words, as board_check_open gives them to the listing.
    const wchar_t* why = board_device_error(board);
    *reason = why != nullptr ? why : L"";
    board_close(board);
    return BOARD_CHECK_NOT_WRITABLE;
}

// Rebuilds the list of boards and opens the wanted one: on FOUND,
// selected_board designates it and board_lock holds it. A wanted board that
// another Pellwick holds is passed over, and the look goes on to the next
// with that serial (two boards may have one serial, or none): a named board
// is IN_USE only when every board with its serial is held. Like the choice
// without -d at start, only the first free board is tried. Every wanted
// board passed over is added to *passed_over.
Look look_for_board(const Wanted& wanted, std::vector<PassedOver>* passed_over) {
    selected_board = nullptr;  // the old list goes now
    passed_over->clear();
    bool in_use = false;
    for (BoardList* node = board_discover(); node != nullptr && node->record != nullptr; node = node->next) {
        BoardRecord* board = node->record;
        if (!wanted.any && std::wcscmp(board_serial(board), wanted.serial.c_str()) != 0) {
            continue;
        }
        const std::wstring named = L"Tarnel " + shown_serial(board_serial(board)) + L" ";
        BoardLock lock = NO_BOARD_LOCK;
        if (!board_lock_take(board->path, &lock)) {
            in_use = true;
            passed_over->push_back({board->path, named + L"is " + IN_USE_VERDICT});
            continue;
        }
        std::wstring reason;
        const int check = open_usable(board, &reason);
        if (check != 0) {
            board_lock_release(lock);
            passed_over->push_back({board->path, named + check_verdict(check, reason.c_str())});
            return Look::ABSENT;
        }
        selected_board = node;
        board_lock = lock;
        return Look::FOUND;
    }
    return in_use && !wanted.any ? Look::IN_USE : Look::ABSENT;
}

void say_board(const wchar_t* serial, const wchar_t* what) {
    say_wide(L"Tarnel " + printable_serial(serial) + what);
}

// Says why the boards a look passed over were not taken, after "Tarnel not
// found" (or the in-use line): each board once, and again only when its
// reason changes. Later looks say a board's line only once two looks in a
// row gave it, so that a board just plugged in, whose node refuses this
// user until udev has applied its rule (under a second), says nothing.
struct PassedOverLines {
    std::vector<PassedOver> said;       // what the last line of each board present said
    std::vector<PassedOver> last_look;  // what the previous look found
};

bool holds(const std::vector<PassedOver>& lines, const PassedOver& line) {
    for (const PassedOver& held : lines) {
        if (held.path == line.path && held.line == line.line) {
            return true;
        }
    }
    return false;
}

void say_passed_over(PassedOverLines* lines, const std::vector<PassedOver>& look, bool at_start) {
    std::vector<PassedOver> said;
    for (const PassedOver& board : look) {
        const bool say_it = !holds(lines->said, board) && (at_start || holds(lines->last_look, board));
        if (say_it) {
            say_wide(board.line + L"\n");
        }
        if (say_it || holds(lines->said, board)) {
            said.push_back(board);
        } else {
            for (const PassedOver& before : lines->said) {
                if (before.path == board.path) {
                    said.push_back(before);
                }
            }
        }
    }
    lines->said = said;
    lines->last_look = look;
}

uint32_t frame_state(const uint8_t* values) {
    uint32_t state = 0;
    for (uint32_t i = 0; i < 32; ++i) {
        if (values[i] != 0) {
            state |= uint32_t{1} << i;
        }
    }
    return state;
}

// The outputs as the reports of these values leave the board.
uint32_t shadow_after(uint32_t shadow, const uint8_t* values, int32_t count) {
    if (count == 2 && values[0] >= 1 && values[0] <= 32) {
        const uint32_t bit = uint32_t{1} << (values[0] - 1);
        return values[1] != 0 ? shadow | bit : shadow & ~bit;
    }
    if (count == static_cast<int32_t>(MAX_VALUES)) {
        return frame_state(values);
    }
    return shadow;
}

// Two values switch one output (none for a first value of 0), 128 set all
// 32; anything else sends nothing.
bool sends_a_report(const uint8_t* values, int32_t count) {
    return (count == 2 && values[0] != 0) || count == static_cast<int32_t>(MAX_VALUES);
}

// Writes the report of a datagram that sends_a_report. Returns the write's
// result.
int drive_board(BoardRecord* board, const uint8_t* values, int32_t count) {
    if (count == 2) {
        return board_set_output(board, values[0] - 1u, values[1] != 0);
    }
    return board_write_outputs(board, frame_state(values), ALL_OUTPUTS);
}

// The receive loop's state between datagrams.
struct Loop {
    LoopSettings settings;
    Wanted wanted;
    BoardRecord* board = nullptr;  // the open board; nullptr while it is away
    std::wstring serial;           // its serial, for the lost line
    uint32_t shadow = 0;           // the outputs as the datagrams set them since start
    Clock::time_point next_look{};
    // The board's next check: a second after the last report written to it
    // or the last check.
    Clock::time_point next_check{};
    RefusalLog refusals;           // the senders named for datagrams ignored
    bool found_once = false;       // whether a board was taken since start
    PassedOverLines passed_over_lines;  // until then
    LoopWait* wait = nullptr;      // the socket and the device notices
    DeviceNotices notices = DeviceNotices::NONE;
};

// When the next look is due after one now, which passed a wanted board over
// or not (a loss puts the next a second later, LOOK_INTERVAL). A look whose search failed (its
// child crashed or hung) says nothing about the board, and no notice comes
// for a board that was there all along: the next comes a second later.
void schedule_look(Loop& loop, bool passed_over) {
    const bool notices = loop.notices == DeviceNotices::ACTIVE && !passed_over && !board_discover_failed();
    loop.next_look = Clock::now() + (notices ? LOOK_INTERVAL_WITH_NOTICES : LOOK_INTERVAL);
}

[[noreturn]] void wait_failed() {
    say("Could not wait for datagrams : %d\n", socket_last_error());
    fatal_exit();
}

void take_found_board(Loop& loop) {
    loop.board = selected_board->record;
    loop.serial = board_serial(loop.board);
    loop.wanted = {false, loop.serial};
    loop.found_once = true;
}

// Without --reconnect a lost board ends the run as a failed write does. With
// it the first look comes a second later, notices or not.
void lose_board(Loop& loop) {
    if (!loop.settings.reconnect) {
        say_line("Tarnel Error!!");
        fatal_exit();
    }
    say_board(loop.serial.c_str(), L" lost; waiting for it\n");
    board_close(loop.board);
    board_lock_release(board_lock);
    board_lock = NO_BOARD_LOCK;
    selected_board = nullptr;
    loop.board = nullptr;
    loop.next_look = Clock::now() + LOOK_INTERVAL;
}

// Input reads that a check of the board takes at most: more than either
// system keeps for a handle not read (hidraw 64 reports, Windows' HID driver
// 32 unless told otherwise, at most 512).
constexpr int CHECK_READS_MAX = 600;

// Reads of the board that do not wait ask the system whether the board is
// still there. Only a failed read (it is gone) or one with nothing to give
// (it is there) answers: a report read on the way, dropped, may have been
// taken before a pull (on Windows hidapi's overlapped read finishes so), so
// the reads go on. A board that still gives reports after CHECK_READS_MAX
// of them sends them as fast as they are read, and is there.
void check_board_is_there(Loop& loop) {
    unsigned char input_report[INPUT_REPORT_SIZE];
    loop.next_check = Clock::now() + IDLE_CHECK_INTERVAL;
    if (loop.board == nullptr) {
        return;
    }
    for (int reads = 0; reads < CHECK_READS_MAX; ++reads) {
        const int read = board_poll_inputs(loop.board, input_report, 0);
        if (read < 0) {
            lose_board(loop);
            return;
        }
        if (read == 1) {
            return;
        }
    }
}

// Without notices, datagrams that write no report keep the wait from timing
// out as well as those that do; the board is checked all the same once a
// second has passed without a report.
void check_board_when_due(Loop& loop) {
    if (loop.board != nullptr && loop.notices != DeviceNotices::ACTIVE && Clock::now() >= loop.next_check) {
        check_board_is_there(loop);
    }
}

// The ready line, then the whole shadow state in one report before any
// other; a failed write there is a loss again.
void write_shadow(Loop& loop) {
    say_board(loop.serial.c_str(), L" ready\n");
    if (board_write_outputs(loop.board, loop.shadow, ALL_OUTPUTS) != 0) {
        lose_board(loop);
        return;
    }
    loop.next_check = Clock::now() + IDLE_CHECK_INTERVAL;
}

// Away: one search. Back: the shadow state written.
void look_again(Loop& loop) {
    std::vector<PassedOver> passed_over;
    const Look look = look_for_board(loop.wanted, &passed_over);
    schedule_look(loop, !passed_over.empty());
    if (look != Look::FOUND) {
        // Until the first board is taken, why the boards there are not; a
        // lost board's own lost line says already that it is waited for.
        if (!loop.found_once) {
            say_passed_over(&loop.passed_over_lines, passed_over, false);
        }
        return;
    }
    take_found_board(loop);
    write_shadow(loop);
}

void say_no_notices() {
    say_line("No device notices here: looking for the board once a second");
}

// Milliseconds from now until @p due, at least 0.
int milliseconds_until(Clock::time_point due) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
    return left > 0 ? static_cast<int>(left + 1) : 0;
}

// Nothing to receive: waits for a datagram, a notice, or the time the
// board's next check or look is due, and does what came. With notices and
// the board there nothing else wakes the process.
void wait_for_something(Loop& loop) {
    int timeout_ms = -1;
    if (loop.board == nullptr) {
        timeout_ms = milliseconds_until(loop.next_look);
    } else if (loop.notices != DeviceNotices::ACTIVE) {
        timeout_ms = milliseconds_until(loop.next_check);
    }
    const int wakes = loop_wait(loop.wait, timeout_ms);
    if (wakes < 0) {
        wait_failed();
    }
    if ((wakes & WAKE_NOTICES_ACTIVE) != 0) {
        // What came or went while the notices were being set up was not
        // noticed: a board away is looked for, one there checked, at once.
        loop.notices = DeviceNotices::ACTIVE;
    }
    if ((wakes & WAKE_NOTICES_FAILED) != 0) {
        loop.notices = DeviceNotices::NONE;
        if (loop.settings.reconnect) {
            say_no_notices();
        }
    }
    // A board that stayed plugged in through a sleep may have been reset,
    // its outputs off, with no notice: once it passed the removal's check it
    // gets the shadow state again. One away is looked for at once. Only
    // --reconnect asks for resumes.
    const bool resumed = (wakes & WAKE_RESUMED) != 0;
    if (resumed) {
        say_line("Resumed from sleep");
    }
    if (loop.board != nullptr) {
        if ((wakes & (WAKE_REMOVAL | WAKE_NOTICES_ACTIVE)) != 0) {
            // The removal may have been another board's: the board's own
            // read says. So it does for a pull before the notices became
            // active.
            check_board_is_there(loop);
        } else {
            check_board_when_due(loop);
        }
    }
    if (resumed && loop.board != nullptr) {
        write_shadow(loop);
    }
    // After the removal's check, so that a loss in this wake never puts off
    // an arrival of the same wake (a replug while the process was stopped, a
    // monitor that ran over and gives both).
    if (((wakes & (WAKE_ARRIVAL | WAKE_NOTICES_ACTIVE)) != 0 || resumed) && loop.board == nullptr) {
        loop.next_look = Clock::now();
    }
}

// A datagram from a sender --from leaves out, and with --reconnect one
// longer than RECV_LIMIT, changes nothing and ends nothing. Its sender is
// named once, and the lines of all of them come at most once a second;
// while the board is away, the looks come as ever.
void ignore_datagram(Loop& loop, Ipv4Address sender, const char* why) {
    const auto now_ms = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
    if (refusal_is_named(&loop.refusals, sender, now_ms)) {
        const unsigned char* a = sender.bytes;
        say("Datagram from %u.%u.%u.%u ignored: %s\n", a[0], a[1], a[2], a[3], why);
    }
    check_board_when_due(loop);
}

// Without notices a board pulled out is otherwise noticed only by the next
// write to it. So a second without a datagram ends the wait, and the board is
// checked; so is it when a datagram that writes nothing comes a second or
// more after the last report or check. While datagrams queue up, none of
// this happens: the board there costs one receive, one write and one echo a
// datagram, and the wait only comes when the socket has nothing.
[[noreturn]] void receive_loop(Loop& loop, char* buffer, uint8_t* values) {
    char echo_line[ECHO_LINE_MAX];
    Ipv4Address sender{};
    for (;;) {
        if (loop.board == nullptr && Clock::now() >= loop.next_look) {
            look_again(loop);
            continue;
        }
        const long received = socket_receive(udp_socket, buffer, RECV_LIMIT, &sender);
        if (received == SOCKET_RECEIVE_NOTHING) {
            wait_for_something(loop);
            continue;
        }
        const bool arrived = received >= 0 || received == SOCKET_RECEIVE_TOO_LONG;
        if (arrived && !source_filter_allows(*loop.settings.from, sender)) {
            ignore_datagram(loop, sender, "not a --from address");
            continue;
        }
        // With --reconnect nothing that arrives ends the run: anyone who can
        // reach the port could otherwise stop a service for good.
        if (received == SOCKET_RECEIVE_TOO_LONG && loop.settings.reconnect) {
            ignore_datagram(loop, sender, "longer than 519 bytes");
            continue;
        }
        if (received < 0) {
            say("recvfrom() failed with error code : %d\n", socket_last_error());
            fatal_exit();
        }
        buffer[received] = '\0';

        const int32_t count = parse_datagram(buffer, static_cast<uint32_t>(received), values, MAX_VALUES);
        loop.shadow = shadow_after(loop.shadow, values, count);
        // A failed write ends the run before the datagram is echoed; with
        // --reconnect the datagram is taken all the same. A report written
        // is as good as a check.
        if (loop.board != nullptr && sends_a_report(values, count)) {
            if (drive_board(loop.board, values, count) != 0) {
                lose_board(loop);
            } else {
                loop.next_check = Clock::now() + IDLE_CHECK_INTERVAL;
            }
        } else {
            check_board_when_due(loop);
        }

        if (!loop.settings.quiet) {
            std::fwrite(echo_line, 1, format_echo(buffer, static_cast<size_t>(received), echo_line), stdout);
            std::fflush(stdout);
        }
    }
}

}  // namespace

void run_bridge(const LoopSettings& settings, char* buffer, uint8_t* values) {
    Loop loop;
    loop.settings = settings;
    loop.wanted = {settings.board_name[0] == '\0', L""};
    if (!loop.wanted.any) {
        wchar_t wide_board_name[DEVICE_NAME_MAX + 1];
        widen_name(settings.board_name, wide_board_name, DEVICE_NAME_MAX + 1);
        loop.wanted.serial = wide_board_name;
    }

    board_init();
    // Before the first look, so that a board that comes after it is noticed.
    loop.wait = loop_wait_start(udp_socket, BOARD_VENDOR_ID, BOARD_PRODUCT_ID, &loop.notices);
    if (loop.wait == nullptr) {
        wait_failed();
    }
    if (settings.reconnect && loop.notices == DeviceNotices::NONE) {
        say_no_notices();
    }
    if (settings.reconnect) {
        // Where resumes cannot be told, the board is written again only
        // by the datagrams, as without --reconnect.
        loop_wait_watch_resume(loop.wait);
    }
    std::vector<PassedOver> passed_over;
    const Look look = look_for_board(loop.wanted, &passed_over);
    if (look == Look::FOUND) {
        take_found_board(loop);
        say_board(loop.serial.c_str(), L" ready\n\n");
    } else if (look == Look::IN_USE) {
        say_board(loop.wanted.serial.c_str(), settings.reconnect ? L" is in use by another Pellwick; waiting for it\n"
                                                                 : L" is in use by another Pellwick\n");
        // That line says it for every board with the serial.
        loop.passed_over_lines = {passed_over, passed_over};
    } else {
        say_line(settings.reconnect ? "Tarnel not found; waiting for it" : "Tarnel not found");
        say_passed_over(&loop.passed_over_lines, passed_over, true);
    }
    if (look != Look::FOUND && !settings.reconnect) {
        fatal_exit();
    }
    say_line("Waiting for LEDBlinky data...\n");
    schedule_look(loop, !passed_over.empty());
    loop.next_check = Clock::now() + IDLE_CHECK_INTERVAL;
    receive_loop(loop, buffer, values);
}
