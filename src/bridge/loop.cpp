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

// A second without a datagram ends the wait of the receive: for the idle
// check while the board is there, for the next look while it is away.
constexpr int IDLE_CHECK_MS = 1000;
constexpr auto LOOK_INTERVAL = std::chrono::milliseconds(1000);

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

void set_receive_timeout(int timeout_ms) {
    if (socket_set_receive_timeout(udp_socket, timeout_ms) != 0) {
        say("Could not set the receive time-out : %d\n", socket_last_error());
        fatal_exit();
    }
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
};

void take_found_board(Loop& loop) {
    loop.board = selected_board->record;
    loop.serial = board_serial(loop.board);
    loop.wanted = {false, loop.serial};
    loop.found_once = true;
}

// Without --reconnect a lost board ends the run as a failed write does.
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

// A read of the board that does not wait asks hidraw whether the board is
// still there; an input report read on the way is dropped.
void check_board_is_there(Loop& loop) {
    unsigned char input_report[INPUT_REPORT_SIZE];
    loop.next_check = Clock::now() + std::chrono::milliseconds(IDLE_CHECK_MS);
    if (loop.board != nullptr && board_poll_inputs(loop.board, input_report, 0) < 0) {
        lose_board(loop);
    }
}

// Datagrams that write no report keep the receive from timing out as well as
// those that do; the board is checked all the same once a second has passed
// without a report.
void check_board_when_due(Loop& loop) {
    if (loop.board != nullptr && Clock::now() >= loop.next_check) {
        check_board_is_there(loop);
    }
}

// Away: one search. Back: the ready line, then the whole shadow state in one
// report before any other; a failed write there is a loss again.
void look_again(Loop& loop) {
    std::vector<PassedOver> passed_over;
    const Look look = look_for_board(loop.wanted, &passed_over);
    loop.next_look = Clock::now() + LOOK_INTERVAL;
    if (look != Look::FOUND) {
        // Until the first board is taken, why the boards there are not; a
        // lost board's own lost line says already that it is waited for.
        if (!loop.found_once) {
            say_passed_over(&loop.passed_over_lines, passed_over, false);
        }
        return;
    }
    take_found_board(loop);
    say_board(loop.serial.c_str(), L" ready\n");
    set_receive_timeout(IDLE_CHECK_MS);
    if (board_write_outputs(loop.board, loop.shadow, ALL_OUTPUTS) != 0) {
        lose_board(loop);
        return;
    }
    loop.next_check = Clock::now() + std::chrono::milliseconds(IDLE_CHECK_MS);
}

// Away, the receive waits only until the next look is due, so that a look
// comes about once a second whether datagrams come or not.
void wait_no_longer_than_the_next_look(const Loop& loop) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(loop.next_look - Clock::now()).count();
    set_receive_timeout(left > 1 ? static_cast<int>(left) : 1);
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

// A board pulled out is otherwise noticed only by the next write to it. So a
// second without a datagram ends the wait, and the board is checked; so is
// it when a datagram that writes nothing comes a second or more after the
// last report or check. While reports are written, none of this happens: the
// board there costs one receive, one write and one echo a datagram.
[[noreturn]] void receive_loop(Loop& loop, char* buffer, uint8_t* values) {
    char echo_line[ECHO_LINE_MAX];
    Ipv4Address sender{};
    set_receive_timeout(IDLE_CHECK_MS);
    for (;;) {
        if (loop.board == nullptr) {
            if (Clock::now() >= loop.next_look) {
                look_again(loop);
                continue;
            }
            wait_no_longer_than_the_next_look(loop);
        }
        const long received = socket_receive(udp_socket, buffer, RECV_LIMIT, &sender);
        if (received == SOCKET_RECEIVE_TIMED_OUT) {
            check_board_is_there(loop);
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
                loop.next_check = Clock::now() + std::chrono::milliseconds(IDLE_CHECK_MS);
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
    loop.next_look = Clock::now() + LOOK_INTERVAL;
    loop.next_check = Clock::now() + std::chrono::milliseconds(IDLE_CHECK_MS);
    receive_loop(loop, buffer, values);
}
