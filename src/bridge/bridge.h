// What the program's main routine (main.cpp) and its receive loop (loop.cpp)
// both use, defined in bridge.cpp: the process-wide state the exit path
// tears down, the messages, and the exit path itself. Neither of the two
// files calls into the other but main.cpp into run_bridge.
#pragma once

#include <cstdint>
#include <string>

#include "board.h"
#include "platform.h"

/** The mask word that addresses all 32 outputs. */
constexpr uint32_t ALL_OUTPUTS = 0xFFFFFFFF;

/** The UDP socket once created; closed by fatal_exit. */
extern SocketHandle udp_socket;

/** The node whose record is the open board, or nullptr while no board is
    open. fatal_exit turns that board's outputs off and closes it. It points
    into the board layer's list, so it is set to nullptr before every
    board_discover. */
extern BoardList* selected_board;

/** The claim on the open board (board_lock_take), so that no other Pellwick
    drives it while this one does; NO_BOARD_LOCK while none is held.
    fatal_exit gives it up once the board is closed, before the wait for a
    key. */
extern BoardLock board_lock;

/** @brief Print @p text and a line feed, and flush. Like say and say_wide,
    it also gives the text to the log (log.h). */
void say_line(const char* text);

/** @brief printf @p format and flush. A format that does not end in a line
    feed leaves the line open for the exit path's prompt. */
[[gnu::format(printf, 1, 2)]] void say(const char* format, ...);

/** @brief Print wide text (a board's serial in it) through the console's
    wide output (console_print_wide), and flush. */
void say_wide(const std::wstring& text);

/** @brief The only way out: socket closed, socket layer ended, the open
    board's outputs all off, the board closed and its claim given up, the
    board layer shut down, the console window shown, the wait for a key, exit
    status 1. */
[[noreturn]] void fatal_exit();
