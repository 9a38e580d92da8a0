// The bridge's log file (--log FILE): every line the bridge prints, but the
// datagram echoes and the wait's prompt, also appended to a file with the
// local time in front, so that a hidden Pellwick can be asked afterwards what
// it did.
#pragma once

#include <cstddef>
#include <string>

/** Size past which the log is renamed to FILE.1 and a new one begun: with
    the one old file, a log takes at most about twice this. */
constexpr unsigned long long LOG_SIZE_LIMIT = 1024 * 1024;

/** @brief Take text that was just printed to standard output.

    Before log_open or log_forget the text is held (the banner comes before
    the options are read), at most a few kilobytes. With the log open, each
    line gets the time stamp ("2026-12-26 00:47:12 ") when its first
    character is written, and reaches the file at once, in one write per
    line; a line is never split between two files. When the log has failed
    or was never asked for, nothing happens.

    A write that fails ends the log: the file is closed, later text goes
    nowhere, and log_take_failure gives the message that says so, once.

    @param text   Bytes as printed; only the first @p length are read.
    @param length Bytes of @p text.
*/
void log_text(const char* text, size_t length);

/** @brief Open the log and write into it what log_text held.

    @param path The --log argument, as platform.h's log_file_open takes it;
                it must stay valid for the whole run (main's arguments do).
    @param why  Receives the reason on failure: the platform's words, or
                "another Pellwick writes to it". Owned by the caller.
    @returns true when the log is open; false when it could not be opened
             or written (nothing more is held or written then).
*/
bool log_open(const char* path, std::string* why);

/** @brief No log for this run: drop what was held. */
void log_forget();

/** @brief The message that says the log failed, in UTF-8 (the path as
    argument_shown shows it), without line feed, once: the first call after
    a failure gives it, every other call "". */
std::string log_take_failure();

/** @brief End a line left open in the log and close the file, on the way
    out. Allowed when no log is open. */
void log_end();
