// Text conversions of the bridge: the port argument, the board name, the
// ready line's serial number and the echo line. Pure functions, no output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <string>

#include "utf8.h"  // utf8_from_wide, which the platform's console uses too

/** Longest board name (serial number) that -d takes, in characters; a longer
    one is ignored. */
constexpr size_t DEVICE_NAME_MAX = 12;

/** Largest datagram the bridge takes, in bytes. */
constexpr size_t RECV_LIMIT = 519;

/** Room for the longest echo line: "Data: ", every byte escaped as four
    characters, the line feed and a terminating zero. */
constexpr size_t ECHO_LINE_MAX = 6 + 4 * RECV_LIMIT + 1 + 1;

/** @brief Read a port argument the way atoi reads a number, without overflow.

    Skips leading white space (space, \t, \n, \v, \f, \r), takes one optional
    '+' or '-', then the decimal digits up to the first non-digit. No digits
    gives 0. A magnitude above 65535 is held at 65536, so that an out-of-range
    argument stays out of range whatever its length.

    @param text A zero-terminated argument, not nullptr.
    @returns A value from -65536 to 65536.
*/
int32_t parse_port(const char* text);

/** @brief Widen a board name byte for byte, whatever the locale.

    Each byte becomes the wide character of the same value (0 to 255). Copies
    at most @p capacity - 1 characters and always terminates.

    @param name     A zero-terminated name, not nullptr.
    @param wide     Receives the widened name; owned by the caller.
    @param capacity Wide characters @p wide has room for, terminator included;
                    at least 1.
*/
void widen_name(const char* name, wchar_t* wide, size_t capacity);

/** @brief Text for a message, with bytes outside printable ASCII escaped as
    in the echo line: printable ASCII (0x20 to 0x7E) as it is, every other
    byte as \x and two upper-case hex digits.

    @param text A zero-terminated string, not nullptr.
*/
std::string printable_text(const char* text);

/** @brief Build the echo line of one datagram: "Data: " + text + "\n".

    The text ends at its first zero byte. Printable ASCII (0x20 to 0x7E) is
    copied; every other byte becomes \x and two upper-case hex digits, so no
    datagram can send control sequences to the terminal.

    @param text   The received bytes; only the first @p length are read.
    @param length Bytes received, at most RECV_LIMIT.
    @param line   Receives the line and a terminating zero; at least
                  ECHO_LINE_MAX bytes, owned by the caller.
    @returns The length of the line, without the terminating zero.
*/
size_t format_echo(const char* text, size_t length, char* line);
