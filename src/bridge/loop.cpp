#include "loop.h"

#include <chrono>
#include <cstdio>
#include <cwchar>
#include <string>

#include "bridge.h"
#include "datagram.h"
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

// The device listing's check: the board opens and gives one read that does
// not wait. A handle opened without access (hidapi's Windows fallback)
// fails that read, and would fail every write.
bool open_usable(BoardRecord* board) {
    unsigned char input_report[INPUT_REPORT_SIZE];
    if (board_open(board) == 0 && board_poll_inputs(board, input_report, 0) >= 0) {
        return true;
    }
    board_close(board);
    return false;
}

// Rebuilds the list of boards and opens the wanted one: on FOUND,
// selected_board designates it and board_lock holds it. A wanted board that
// another Pellwick holds is IN_USE when named, passed over otherwise. Like
// the choice without -d at start, only the first free board is tried.
Look look_for_board(const Wanted& wanted) {
    selected_board = nullptr;  // the old list goes now
    bool in_use = false;
    for (BoardList* node = board_discover(); node != nullptr && node->record != nullptr; node = node->next) {
        BoardRecord* board = node->record;
        if (!wanted.any && std::wcscmp(board_serial(board), wanted.serial.c_str()) != 0) {
            continue;
        }
        BoardLock lock = NO_BOARD_LOCK;
        if (!board_lock_take(board->path, &lock)) {
            in_use = true;
            if (wanted.any) {
                continue;
            }
            return Look::IN_USE;
        }
        if (!open_usable(board)) {
            board_lock_release(lock);
            return Look::ABSENT;
        }
        selected_board = node;
        board_lock = lock;
        return Look::FOUND;
    }
    return in_use && !wanted.any ? Look::IN_USE : Look::ABSENT;
}

void say_board(const wchar_t* serial, const wchar_t* what) {
    console_print_wide((L"Tarnel " + printable_serial(serial) + what).c_str());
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

// Two values switch one output, 128 set all 32; anything else sends nothing.
// Returns the write's result, 0 when nothing was sent.
int drive_board(BoardRecord* board, const uint8_t* values, int32_t count) {
    if (count == 2) {
        return values[0] != 0 ? board_set_output(board, values[0] - 1u, values[1] != 0) : 0;
    }
    if (count == static_cast<int32_t>(MAX_VALUES)) {
        return board_write_outputs(board, frame_state(values), ALL_OUTPUTS);
    }
    return 0;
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
    RefusalLog refusals;           // the senders --from left out that were named
    Clock::time_point next_refused_check{};  // the board's check under refused datagrams
};

void take_found_board(Loop& loop) {
    loop.board = selected_board->record;
    loop.serial = board_serial(loop.board);
    loop.wanted = {false, loop.serial};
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
    if (loop.board != nullptr && board_poll_inputs(loop.board, input_report, 0) < 0) {
        lose_board(loop);
    }
}

// Away: one search. Back: the ready line, then the whole shadow state in one
// report before any other; a failed write there is a loss again.
void look_again(Loop& loop) {
    const Look look = look_for_board(loop.wanted);
    loop.next_look = Clock::now() + LOOK_INTERVAL;
    if (look != Look::FOUND) {
        return;
    }
    take_found_board(loop);
    say_board(loop.serial.c_str(), L" ready\n");
    set_receive_timeout(IDLE_CHECK_MS);
    if (board_write_outputs(loop.board, loop.shadow, ALL_OUTPUTS) != 0) {
        lose_board(loop);
    }
}

// Away, the receive waits only until the next look is due, so that a look
// comes about once a second whether datagrams come or not.
void wait_no_longer_than_the_next_look(const Loop& loop) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(loop.next_look - Clock::now()).count();
    set_receive_timeout(left > 1 ? static_cast<int>(left) : 1);
}

// A datagram from a sender --from leaves out changes nothing and ends
// nothing, whatever its length. Its sender is named once, and the lines of
// all of them come at most once a second. Such datagrams keep the receive
// from timing out, so the board there is checked here as while none come;
// while it is away, the looks come as ever.
void ignore_refused_datagram(Loop& loop, Ipv4Address sender) {
    const Clock::time_point now = Clock::now();
    const auto now_ms =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
    if (refusal_is_named(&loop.refusals, sender, now_ms)) {
        const unsigned char* a = sender.bytes;
        say("Datagram from %u.%u.%u.%u ignored: not a --from address\n", a[0], a[1], a[2], a[3]);
    }
    if (loop.board != nullptr && now >= loop.next_refused_check) {
        loop.next_refused_check = now + std::chrono::milliseconds(IDLE_CHECK_MS);
        check_board_is_there(loop);
    }
}

// A board pulled out is otherwise noticed only by the next write to it. So a
// second without a datagram ends the wait, and the board is checked. While
// datagrams come, none of this happens: the board there costs one receive,
// one write and one echo a datagram.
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
            ignore_refused_datagram(loop, sender);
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
        // --reconnect the datagram is taken all the same.
        if (loop.board != nullptr && drive_board(loop.board, values, count) != 0) {
            lose_board(loop);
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
    const Look look = look_for_board(loop.wanted);
    if (look == Look::FOUND) {
        take_found_board(loop);
        say_board(loop.serial.c_str(), L" ready\n\n");
    } else if (look == Look::IN_USE) {
        say_board(loop.wanted.serial.c_str(), L" is in use by another Pellwick\n");
    } else {
        say_line(settings.reconnect ? "Tarnel not found; waiting for it" : "Tarnel not found");
    }
    if (look != Look::FOUND && !settings.reconnect) {
        fatal_exit();
    }
    say_line("Waiting for LEDBlinky data...\n");
    loop.next_look = Clock::now() + LOOK_INTERVAL;
    receive_loop(loop, buffer, values);
}
