// The console's encoding: wide strings as UTF-8. Below the bridge and the
// platform, which both print with it. A pure function, no output.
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
