// The console's text: wide strings as UTF-8, and serials, paths and
// arguments as the console shows them. Below the bridge and the platform,
// which both print with them. Pure functions, no output.
#pragma once

#include <cwchar>
#include <string>

/** @brief Encode a wide string as UTF-8 for the console.

    A value that is no Unicode scalar value (a surrogate, or above U+10FFFF)
    becomes U+FFFD; where wchar_t has 16 bits, a surrogate pair is the one
    character it stands for.

    @param wide A zero-terminated wide string, or nullptr (gives "").
*/
std::string utf8_from_wide(const wchar_t* wide);

/** @brief Whether @p c is a control character: below U+0020, U+007F, or
    U+0080 to U+009F. */
bool is_control_character(wchar_t c);

/** @brief A serial number as the console shows it.

    Each control character (below U+0020, U+007F, and U+0080 to U+009F)
    becomes \x and two upper-case hex digits, as in the echo line, so that no
    device can send control sequences to the terminal. A unit that is no
    character (a surrogate without its other half; where wchar_t has 32 bits,
    also a value beyond U+10FFFF) becomes \u and four upper-case hex digits
    (\U and eight beyond U+FFFF). Every other character stays as it is, a
    surrogate pair included.

    @param serial A zero-terminated wide string, or nullptr (gives L"").
*/
std::wstring printable_serial(const wchar_t* serial);

/** @brief Text in UTF-8 (a path, an argument) as the console shows it: each
    well-formed UTF-8 character as that character (UTF-16 on Windows), a
    control character as \x and two upper-case hex digits of its value, and
    each byte that is no part of well-formed UTF-8 (overlong forms and
    surrogates included) as \x and its two upper-case hex digits.

    @param text A zero-terminated string, not nullptr.
*/
std::wstring printable_utf8(const char* text);
