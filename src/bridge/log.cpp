// The log of --log FILE. Every line that say, say_line and say_wide print
// comes here through log_text, the datagram echoes alone not (the loop writes
// them beside the log): a new message is logged by printing it the usual way.
// The banner, said before the options are known, is held until the file
// opens, right after the port check and before "Listening on UDP Port".
// Each line then goes to the file in one write the moment it is printed, its
// stamp the time of its first character, so that a kill loses nothing that
// was printed. The file's open, claim (flock on Linux, the handle's sharing on
// Windows; a device or pipe such as /dev/null is neither claimed nor rotated),
// write and rename are the platform layer's. The rotation renames a file
// that a line would take past LOG_SIZE_LIMIT to FILE.1 and opens FILE anew,
// so a line is never split and FILE.1 holds at most the limit. On Windows the
// path comes from the wide command line (command_line_keep), so that a name
// outside the ANSI code page is the one the user typed.
#include "log.h"

#include <chrono>
#include <cstring>

#include "platform.h"
#include "text.h"

namespace {

// HOLDING: before log_open (the banner comes before the options are read).
// OPEN: lines reach the file. RESTING: the rotation failed; lines are
// dropped until it works. NONE: no log (never asked for, failed, ended,
// or a stop was written).
enum class State { HOLDING, OPEN, RESTING, NONE };

// Only the banner and the first few lines come before the log opens.
constexpr size_t HELD_MAX = 4096;

// A line is written once it is whole; an open line waits here, stamped. No
// message is this long: one that were would be written in pieces.
constexpr size_t OPEN_LINE_MAX = 16384;

// The stop line always fits under the limit: the other lines leave it room.
// "\r\n" + stamp + " Pellwick stopped (exit status 255)\r\n" is 59 bytes.
constexpr size_t STOP_ROOM = 64;

// A rotation that failed is tried again at the first line after this.
constexpr auto ROTATION_RETRY = std::chrono::minutes(1);

State state = State::HOLDING;
std::string held;
const char* log_path = nullptr;
LogFile log_file = NO_LOG_FILE;
LogFileFacts facts{};
char open_line[OPEN_LINE_MAX];
size_t open_line_length = 0;   // 0: at a line's start
std::string failure_message;   // what log_take_failure gives next, if not ""
std::string write_failure;     // why the last write failed
std::chrono::steady_clock::time_point rotation_tried{};

// What a log_file_open or log_file_rotate result means, in words.
std::string open_failure_reason(int result) {
    switch (result) {
    case LOG_FILE_IN_USE:
        return "another Pellwick writes to it";
    case LOG_FILE_HELD_BY_PROGRAM:
        return "another program has it open";
    case LOG_FILE_NOT_A_FILE:
        return "it is neither a file nor a device";
    case LOG_FILE_FOREIGN_LINK:
        return "it is a symbolic link that another user owns";
    default:
        return file_error_reason(file_last_error());
    }
}

// The log's path as the console shows it, in UTF-8.
std::string shown_path() { return utf8_from_wide(argument_shown(log_path).c_str()); }

void fail(const std::string& reason) {
    log_file_close(log_file);
    log_file = NO_LOG_FILE;
    state = State::NONE;
    failure_message =
        "Cannot write the log " + shown_path() + " any more: " + reason + "; going on without it";
}

// The file that passes the limit becomes FILE.1 and a new FILE begins. One
// that cannot (FILE.1 a folder; on Windows a viewer that holds the file
// without letting it be renamed) stays as it is, claimed and no longer
// written, and is tried again a minute later; it is said once.
bool rotate() {
    rotation_tried = std::chrono::steady_clock::now();
    const int result = log_file_rotate(log_path, &log_file, &facts);
    if (result == 0) {
        state = State::OPEN;
        return true;
    }
    if (log_file == NO_LOG_FILE) {
        fail(open_failure_reason(result));  // not even the old file is left open
        return false;
    }
    if (state == State::OPEN) {
        failure_message = "Cannot rotate the log " + shown_path() + ": " + open_failure_reason(result) +
                          "; the log is not written until it can be";
    }
    state = State::RESTING;
    return false;
}

// The open line, ended, in one write; a file that does not end a line gets
// a line feed first, so that no line is glued to another.
void write_open_line() {
    std::string out(open_line, open_line_length);
    open_line_length = 0;
    if (!facts.ends_line) {
        out.insert(0, "\n");
    }
    const size_t bytes = log_file_bytes(out.data(), out.size());
    // A resting log takes no line, also one that would still fit, until the
    // rotation works.
    const bool full = facts.regular && facts.size > 0 && facts.size + bytes > LOG_SIZE_LIMIT - STOP_ROOM;
    if (state == State::RESTING || full) {
        if (state == State::RESTING && std::chrono::steady_clock::now() - rotation_tried < ROTATION_RETRY) {
            return;
        }
        if (!rotate()) {
            return;
        }
        if (out[0] == '\n') {
            out.erase(0, 1);  // the new file starts a line
        }
    }
    if (log_file_write(log_file, out.data(), out.size()) != 0) {
        write_failure = file_error_reason(file_last_error());
        fail(write_failure);
        return;
    }
    facts.size += log_file_bytes(out.data(), out.size());
    facts.ends_line = out.back() == '\n';
}

// Pieces of text up to and including a line feed each; an empty line is
// the console's spacing and is left out.
void take_text(const char* text, size_t length) {
    while (length > 0 && (state == State::OPEN || state == State::RESTING)) {
        const void* line_feed = std::memchr(text, '\n', length);
        const size_t piece = line_feed != nullptr ? static_cast<const char*>(line_feed) - text + 1 : length;
        if (!(open_line_length == 0 && piece == 1 && text[0] == '\n')) {
            if (open_line_length == 0) {
                char stamp[TIME_STAMP_LENGTH + 1];
                local_time_stamp(stamp);
                std::memcpy(open_line, stamp, TIME_STAMP_LENGTH);
                open_line[TIME_STAMP_LENGTH] = ' ';
                open_line_length = TIME_STAMP_LENGTH + 1;
            }
            const size_t room = OPEN_LINE_MAX - open_line_length;
            const size_t taken = piece < room ? piece : room;
            std::memcpy(open_line + open_line_length, text, taken);
            open_line_length += taken;
            if (open_line[open_line_length - 1] == '\n' || open_line_length == OPEN_LINE_MAX) {
                write_open_line();
            }
            text += taken;
            length -= taken;
            continue;
        }
        text += piece;
        length -= piece;
    }
}

// Appends text to the buffer at *at, without going past its end.
void append(char* buffer, size_t size, size_t* at, const char* text, size_t length) {
    const size_t taken = length < size - *at ? length : size - *at;
    std::memcpy(buffer + *at, text, taken);
    *at += taken;
}

// The stop line, after the open line ended (when both fit under the limit),
// in one write; nothing is written after it. Async-signal-safe: it may run
// in a signal handler, never in the midst of take_text (stop_notices_hold).
void write_stop_line(const char* reason) {
    if (state != State::OPEN && state != State::RESTING) {
        return;
    }
    static char out[OPEN_LINE_MAX + 128];
    size_t at = 0;
    if (!facts.ends_line) {
        append(out, sizeof out, &at, "\n", 1);
    }
    size_t stop_from = at;
    if (open_line_length > 0) {
        append(out, sizeof out, &at, open_line, open_line_length);
        append(out, sizeof out, &at, "\n", 1);
    }
    char stamp[TIME_STAMP_LENGTH + 1];
    local_time_stamp_in_handler(stamp);
    const size_t line_from = at;
    append(out, sizeof out, &at, stamp, TIME_STAMP_LENGTH);
    append(out, sizeof out, &at, " Pellwick stopped (", 19);
    append(out, sizeof out, &at, reason, std::strlen(reason));
    append(out, sizeof out, &at, ")\n", 2);
    if (facts.regular && facts.size + log_file_bytes(out, at) > LOG_SIZE_LIMIT) {
        // No room for the open line: the stop line alone.
        std::memmove(out + stop_from, out + line_from, at - line_from);
        at = stop_from + at - line_from;
    }
    if (!facts.regular || facts.size + log_file_bytes(out, at) <= LOG_SIZE_LIMIT) {
        log_file_write(log_file, out, at);
    }
    state = State::NONE;
}

void on_stop(const char* reason) { write_stop_line(reason); }

}  // namespace

void log_text(const char* text, size_t length) {
    if (state == State::HOLDING) {
        held.append(text, held.size() + length <= HELD_MAX ? length : 0);
    } else if (state == State::OPEN || state == State::RESTING) {
        stop_notices_hold();
        take_text(text, length);
        stop_notices_release();
    }
}

bool log_open(const char* path, const std::string& start_line, std::string* why) {
    log_path = path;
    state = State::NONE;
    const int opened = log_file_open(log_path, &log_file, &facts);
    if (opened != 0) {
        *why = open_failure_reason(opened);
        held.clear();
        return false;
    }
    state = State::OPEN;
    stop_notices_hold();
    take_text(start_line.data(), start_line.size());
    take_text("\n", 1);
    take_text(held.data(), held.size());
    stop_notices_release();
    held.clear();
    if (state == State::NONE) {
        // The first write failed: the file cannot be written at all.
        *why = write_failure;
        failure_message.clear();
        return false;
    }
    stop_notices_start(on_stop);
    return true;
}

void log_forget() {
    state = State::NONE;
    held.clear();
    held.shrink_to_fit();
}

std::string log_take_failure() {
    std::string message;
    message.swap(failure_message);
    return message;
}

void log_end(int exit_status) {
    stop_notices_hold();
    char reason[32] = "exit status ";
    const std::string status = std::to_string(exit_status);
    std::memcpy(reason + 12, status.c_str(), status.size() + 1);
    write_stop_line(reason);
    stop_notices_release();
    log_file_close(log_file);
    log_file = NO_LOG_FILE;
    state = State::NONE;
}
