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

#include <cstring>

#include "platform.h"
#include "text.h"

namespace {

enum class State { HOLDING, OPEN, NONE };

// Only the banner and the first few lines come before the log opens.
constexpr size_t HELD_MAX = 4096;

State state = State::HOLDING;
std::string held;
const char* log_path = nullptr;
LogFile log_file = NO_LOG_FILE;
LogFileFacts facts{};
bool at_line_start = true;
std::string failure_reason;    // why the log failed
bool failure_said = true;      // whether log_take_failure gave it

void fail(const char* reason) {
    log_file_close(log_file);
    log_file = NO_LOG_FILE;
    state = State::NONE;
    failure_reason = reason;
    failure_said = false;
}

// Opens the file at log_path; on failure the reason in *why.
bool open_file(std::string* why) {
    const int opened = log_file_open(log_path, &log_file, &facts);
    if (opened == 0) {
        return true;
    }
    *why = opened == LOG_FILE_IN_USE ? "another Pellwick writes to it" : file_error_reason(file_last_error());
    return false;
}

// The file that passes the limit becomes FILE.1 and a new FILE begins. A
// rename that fails (Windows: a viewer holds the file without letting it be
// renamed) leaves the file as it is, to be tried again at the next line.
bool rotate() {
    log_file_close(log_file);
    log_file = NO_LOG_FILE;
    log_file_rename_to_old(log_path);
    std::string why;
    if (!open_file(&why)) {
        fail(why.c_str());
        return false;
    }
    return true;
}

// One line, or the start or the rest of one, in one write.
bool write_piece(const char* piece, size_t length) {
    std::string out;
    if (at_line_start) {
        if (facts.regular && facts.size > 0 && facts.size + TIME_STAMP_LENGTH + 1 + length > LOG_SIZE_LIMIT &&
            !rotate()) {
            return false;
        }
        char stamp[TIME_STAMP_LENGTH + 1];
        local_time_stamp(stamp);
        out.append(stamp).append(" ");
    }
    out.append(piece, length);
    if (log_file_write(log_file, out.data(), out.size()) != 0) {
        fail(file_error_reason(file_last_error()));
        return false;
    }
    facts.size += out.size();
    at_line_start = piece[length - 1] == '\n';
    return true;
}

void write_lines(const char* text, size_t length) {
    while (length > 0) {
        const void* line_feed = std::memchr(text, '\n', length);
        const size_t piece = line_feed != nullptr ? static_cast<const char*>(line_feed) - text + 1 : length;
        if (!write_piece(text, piece)) {
            return;
        }
        text += piece;
        length -= piece;
    }
}

}  // namespace

void log_text(const char* text, size_t length) {
    if (state == State::HOLDING) {
        held.append(text, held.size() + length <= HELD_MAX ? length : 0);
    } else if (state == State::OPEN) {
        write_lines(text, length);
    }
}

bool log_open(const char* path, std::string* why) {
    log_path = path;
    state = State::NONE;
    if (!open_file(why)) {
        held.clear();
        return false;
    }
    state = State::OPEN;
    write_lines(held.data(), held.size());
    held.clear();
    if (state != State::OPEN) {
        // The first write failed: the file cannot be written at all.
        *why = failure_reason;
        failure_said = true;
        return false;
    }
    return true;
}

void log_forget() {
    state = State::NONE;
    held.clear();
    held.shrink_to_fit();
}

std::string log_take_failure() {
    if (failure_said) {
        return "";
    }
    failure_said = true;
    return "Cannot write the log " + utf8_from_wide(argument_shown(log_path).c_str()) + " any more: " +
           failure_reason + "; going on without it";
}

void log_end() {
    if (state == State::OPEN && !at_line_start) {
        write_lines("\n", 1);
    }
    log_file_close(log_file);
    log_file = NO_LOG_FILE;
    state = State::NONE;
}
