/*
 * Turns zero-terminated strings into text for the console: wide strings into UTF-8, and serials or
 * UTF-8 text into wide strings with hex escapes. The two directions treat bad input differently:
 * encoding replaces a value that is no character with U+FFFD, while the printable forms spell out
 * its digits. Each function walks its input once and builds a new string, with no state kept
 * between calls.
 */
#include "utf8.h"

#include <cstdint>

namespace {

constexpr char HEX_DIGITS[] = "0123456789ABCDEF";

bool is_surrogate(uint32_t code) { return code >= 0xD800 && code <= 0xDFFF; }
bool is_high_surrogate(uint32_t code) { return code >= 0xD800 && code <= 0xDBFF; }
bool is_low_surrogate(uint32_t code) { return code >= 0xDC00 && code <= 0xDFFF; }

// PREFIX and DIGITS upper-case hex digits of code: \xE9, \uD800.
void append_escape(std::wstring& out, const wchar_t* prefix, uint32_t code, int digits) {
    out += prefix;
    // Goes from the highest digit down: 0xE9 with two digits takes shifts 4 and 0, giving E, then
    // 9. Bits above the requested digits are dropped, so the caller must pick a sufficient width.
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
        out += static_cast<wchar_t>(HEX_DIGITS[(code >> shift) & 0x0F]);
    }
}

// Lies above U+10FFFF, so it can't collide with a decoded character.
constexpr uint32_t NOT_UTF8 = 0xFFFFFFFF;

// The character whose UTF-8 form starts at bytes (zero-terminated), or
// NOT_UTF8 where the bytes there are no well-formed UTF-8: a stray
// continuation byte, a sequence cut short, an overlong form, a surrogate or
// a value beyond U+10FFFF.
uint32_t utf8_character_at(const unsigned char* bytes) {
    const unsigned char lead = bytes[0];
    if (lead < 0x80) {
        return lead;
    }
    size_t length = 0;
    uint32_t code = 0;
    // 0xC0 and 0xC1 could only start overlong forms, and leads from 0xF5 only values beyond
    // U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
    } else {
        return NOT_UTF8;
    }
    for (size_t i = 1; i < length; ++i) {
        // Stopping here also keeps the loop from reading past the end of the string.
        if ((bytes[i] & 0xC0) != 0x80) {  // the terminating zero included
            return NOT_UTF8;
        }
        code = (code << 6) | (bytes[i] & 0x3F);
    }
    // The lead byte alone doesn't exclude longer overlong forms: E0 80 AF decodes to 0x2F, below
    // 0x800, and is refused.
    const uint32_t shortest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (code < shortest || is_surrogate(code) || code > 0x10FFFF) {
        return NOT_UTF8;
    }
    return code;
}

void append_utf8(std::string& out, uint32_t code) {
    if (is_surrogate(code) || code > 0x10FFFF) {
        code = 0xFFFD;
    }
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

}  // namespace

std::string utf8_from_wide(const wchar_t* wide) {
    std::string out;
    for (; wide != nullptr && *wide != L'\0'; ++wide) {
        const auto code = static_cast<uint32_t>(*wide);
        // Readable because *wide is not the terminator; at the end this is zero, which is no low
        // surrogate.
        const auto next = static_cast<uint32_t>(wide[1]);
        if (sizeof(wchar_t) == 2 && is_high_surrogate(code) && is_low_surrogate(next)) {
            append_utf8(out, 0x10000 + ((code - 0xD800) << 10) + (next - 0xDC00));  // a pair: one character
            // Skips the low half, which would otherwise be encoded again as U+FFFD.
            ++wide;
        } else {
            append_utf8(out, code);
        }
    }
    return out;
}

bool is_control_character(wchar_t c) {
    // Where wchar_t is signed, a negative value becomes a large one here instead of passing as
    // below 0x20.
    const auto code = static_cast<uint32_t>(c);
    return code < 0x20 || (code >= 0x7F && code <= 0x9F);
}

std::wstring printable_serial(const wchar_t* serial) {
    std::wstring out;
    for (; serial != nullptr && *serial != L'\0'; ++serial) {
        const auto code = static_cast<uint32_t>(*serial);
        if (is_control_character(*serial)) {
            append_escape(out, L"\\x", code, 2);
        } else if (sizeof(wchar_t) == 2 && is_high_surrogate(code) && is_low_surrogate(static_cast<uint32_t>(serial[1]))) {
            out += *serial;  // a character beyond U+FFFF in UTF-16: the pair as it is
            out += *++serial;
        } else if (is_surrogate(code) || code > 0x10FFFF) {
            // No character: a unit of a pair without its other half (or a
            // value beyond Unicode where wchar_t is 32 bits).
            append_escape(out, code > 0xFFFF ? L"\\U" : L"\\u", code, code > 0xFFFF ? 8 : 4);
        } else {
            out += *serial;
        }
    }
    return out;
}

std::wstring printable_utf8(const char* text) {
    std::wstring out;
    // Plain char may be signed; unsigned bytes keep the lead-byte comparisons and the escaped
    // digits right.
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    for (size_t i = 0; bytes[i] != '\0';) {
        const uint32_t code = utf8_character_at(bytes + i);
        if (code == NOT_UTF8) {
            append_escape(out, L"\\x", bytes[i], 2);
            // Moves on by one byte only, so decoding resumes at the next: C3 28 gives \xC3, then
            // "(".
            ++i;
            continue;
        }
        // The value alone tells how many bytes were read, since overlong forms were refused.
        const size_t length = code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
        if (is_control_character(static_cast<wchar_t>(code))) {
            append_escape(out, L"\\x", code, 2);
        } else if (sizeof(wchar_t) == 2 && code > 0xFFFF) {
            // U+1F4A1 less 0x10000 is 0xF4A1: its top bits 0x3D give 0xD83D, its low ten bits 0xA1
            // give 0xDCA1.
            out += static_cast<wchar_t>(0xD800 + ((code - 0x10000) >> 10));
            out += static_cast<wchar_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
            out += static_cast<wchar_t>(code);
        }
        i += length;
    }
    return out;
}
