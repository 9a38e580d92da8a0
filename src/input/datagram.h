// LEDBlinky datagram parser.
//
// LEDBlinky sends its output state as short text datagrams such as "[5,1]"
// or a list of 128 decimal values. parse_datagram turns one datagram's text
// into byte values; what a count of 2 or 128 means is the bridge's business.
#pragma once

#include <cstdint>

/** Number of values the bridge asks for: one full frame. */
constexpr uint32_t MAX_VALUES = 128;

/** @brief Read the values of one datagram.

    The grammar, as this parser reads it:
      - everything before the first '[' is skipped; no '[' means no values;
      - an element starts right after the '[' or after a ',' and is taken only
        when its first character is a digit (no space, sign or plus first);
      - an element's value is its leading decimal digits, the whole number
        modulo 256, however many digits there are; whatever follows the digits
        up to the next ',' is ignored ("1.5" reads as 1, "12abc" as 12);
      - the next ',' is searched from the second character after the current
        delimiter, so an empty element (",," or "[,") is skipped together with
        the element that follows it;
      - the closing ']' is never looked for, later '[' and ']' are ordinary
        characters;
      - once @p capacity values are stored, the rest is scanned but not stored.

    Pure: no allocation, no state between calls, no output.

    @param text      The datagram's bytes. The caller must put a zero byte at
                     text[length]; it may be read and ends the digits of a
                     last element. Zero bytes before text[length] are ordinary
                     characters and end neither the text nor the scan.
    @param length    Number of bytes of the datagram, not counting the zero
                     byte behind it.
    @param values    Receives the values; only the first (returned count)
                     entries are written. Owned by the caller.
    @param capacity  Number of entries @p values has room for.

    @returns The number of values stored, 0 to @p capacity.
*/
int32_t parse_datagram(const char* text, uint32_t length, uint8_t* values, uint32_t capacity);
