// The bridge's log file (--log FILE): every line the bridge prints, but the
// datagram echoes and the wait's prompt, also appended to a file with the
// local time in front, so that a hidden Pellwick can be asked afterwards what
// it did.
#pragma once

#include <cstddef>
#include <string>

/** Size that the log never passes (every byte counted, CR included): a
    line that would take it closer than a stop line's room is written to a
    new file, the old one renamed to FILE.1. With the one old file, a log
    takes at most twice this. */
constexpr unsigned long long LOG_SIZE_LIMIT = 1024 * 1024;

/** @brief Take text that was just printed to standard output.

    Before log_open or log_forget the text is held (the banner comes before
    the options are read), at most a few kilobytes. With the log open, each
    line gets the time stamp ("2026-12-26 00:47:12 ") of its first
    character and reaches the file once it is whole, in one write with its
    line feed; an empty line (the console's spacing) is left out. A line is
    never split between two files, and the file never passes
    LOG_SIZE_LIMIT. When the log has failed or was never asked for, nothing
    happens.

    A write that fails ends the log: the file is closed, later text goes
    nowhere, and log_take_failure gives the message that says so, once. A
    rotation that fails rests the log: the file stays open and claimed,
    lines are dropped, log_take_failure says so once, and the rotation is
    tried again at the first line a minute or more later; when it works the
    lines go to the new file again.

    @param text   Bytes as printed; only the first @p length are read.
    @param length Bytes of @p text.
*/
void log_text(const char* text, size_t length);

/** @brief Open the log, write @p start_line into it, then what log_text
    held; from then on a SIGTERM or SIGINT (Windows: a console control
    event) writes "Pellwick stopped (REASON)" into it before the process
    ends as it would have (stop_notices_start).

    @param path       The --log argument, as platform.h's log_file_open
                      takes it; it must stay valid for the whole run (main's
                      arguments do).
    @param start_line The run's first line, without line feed.
    @param why        Receives the reason on failure: the platform's words,
                      or "another Pellwick writes to it", "another program
                      has it open", "it is neither a file nor a device", "it
                      is a symbolic link that another user owns". Owned by
                      the caller.
    @returns true when the log is open; false when it could not be opened
             or written (nothing more is held or written then).
*/
bool log_open(const char* path, const std::string& start_line, std::string* why);

/** @brief No log for this run: drop what was held. */
void log_forget();

/** @brief The message that says the log failed or rests, in UTF-8 (the
    path as argument_shown shows it), without line feed, once: the first
    call after a failure gives it, every other call "". */
std::string log_take_failure();

/** @brief On the way out: end a line left open, write "Pellwick stopped
    (exit status N)", and close the file. Allowed when no log is open. */
void log_end(int exit_status);
