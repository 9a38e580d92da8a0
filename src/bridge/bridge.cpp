// The exit path and the state it tears down, shared by the main routine
// (main.cpp) and the receive loop (loop.cpp): the socket, the open board and
// its claim, the messages (which also go to --log's file), and fatal_exit.
#include "bridge.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log.h"
#include "text.h"

SocketHandle udp_socket = INVALID_SOCKET_HANDLE;
BoardList* selected_board = nullptr;
BoardLock board_lock = NO_BOARD_LOCK;

namespace {

// Whether the last message ended without a line feed, for the wait's prompt.
bool line_open = false;

}  // namespace

namespace {

// A failed log is said on a line of its own, once the line on the console
// is whole (on the way out, the open line is ended for it); it goes to
// standard output alone, the log being gone.
void say_log_failure(bool end_open_line = false) {
    if (line_open && !end_open_line) {
        return;
    }
    const std::string failure = log_take_failure();
    if (!failure.empty()) {
        std::fputs(line_open ? "\n" : "", stdout);
        console_print_wide((printable_utf8(failure.c_str()) + L"\n").c_str());
        line_open = false;
    }
}

}  // namespace

// Every message is flushed as it is printed, so that it is on the console
// (or in the pipe) before anything else happens, the exit path's wait
// included. The log gets it first: a line on the console is in the log
// whenever the process ends.
void say_line(const char* text) {
    log_text(text, std::strlen(text));
    log_text("\n", 1);
    std::fputs(text, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    line_open = false;
    say_log_failure();
}

// Each format ends in its own text or in a line feed, never in a conversion
// that could print one, so the format tells whether a line is left open.
void say(const char* format, ...) {
    char text[8192];
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    if (length < 0) {
        return;
    }
    // No message is that long; one that were would be cut, not lost.
    const size_t printed = std::min(static_cast<size_t>(length), sizeof text - 1);
    log_text(text, printed);
    std::fwrite(text, 1, printed, stdout);
    std::fflush(stdout);
    const size_t format_length = std::strlen(format);
    line_open = format_length > 0 && format[format_length - 1] != '\n';
    say_log_failure();
}

void say_wide(const std::wstring& text) {
    const std::string utf8 = utf8_from_wide(text.c_str());
    log_text(utf8.data(), utf8.size());
    console_print_wide(text.c_str());
    line_open = !utf8.empty() && utf8.back() != '\n';
    say_log_failure();
}

void fatal_exit() {
    close_socket(udp_socket);
    socket_layer_end();
    if (selected_board != nullptr && selected_board->record != nullptr) {
        board_write_outputs(selected_board->record, 0, ALL_OUTPUTS);
        board_close(selected_board->record);
    }
    // The wait for a key may last: another Pellwick can take the board now.
    board_lock_release(board_lock);
    board_lock = NO_BOARD_LOCK;
    board_shutdown();
    say_log_failure(true);
    log_end(1);
    console_quick_edit_restore();
    show_console(SW_SHOWNORMAL);
    console_pause(line_open);
    std::exit(1);
}

