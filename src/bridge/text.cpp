#include "text.h"

#include <cstring>

namespace {

constexpr int32_t PORT_OUT_OF_RANGE = 65536;
constexpr char HEX_DIGITS[] = "0123456789ABCDEF";

bool is_c_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_surrogate(uint32_t code) { return code >= 0xD800 && code <= 0xDFFF; }
bool is_high_surrogate(uint32_t code) { return code >= 0xD800 && code <= 0xDBFF; }
bool is_low_surrogate(uint32_t code) { return code >= 0xDC00 && code <= 0xDFFF; }

constexpr uint64_t EVERY_BYTE = 0x0101010101010101;
constexpr uint64_t HIGH_BITS = 0x8080808080808080;

// Whether all eight bytes lie in 0x20..0x7E. The first test finds a byte
// below 0x20 (a zero byte included), the second one above 0x7E; each may
// mark the wrong byte of the word but never answers wrongly for the word.
bool all_printable(uint64_t word) {
    const bool below = ((word - 0x20 * EVERY_BYTE) & ~word & HIGH_BITS) != 0;
    const bool above = (((word + (0x7F - 0x7E) * EVERY_BYTE) | word) & HIGH_BITS) != 0;
    return !below && !above;
}

// PREFIX and DIGITS upper-case hex digits of code: \xE9, \uD800.
void append_escape(std::wstring& out, const wchar_t* prefix, uint32_t code, int digits) {
    out += prefix;
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
        out += static_cast<wchar_t>(HEX_DIGITS[(code >> shift) & 0x0F]);
    }
}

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
        if ((bytes[i] & 0xC0) != 0x80) {  // the terminating zero included
            return NOT_UTF8;
        }
        code = (code << 6) | (bytes[i] & 0x3F);
    }
    const uint32_t shortest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (code < shortest || is_surrogate(code) || code > 0x10FFFF) {
        return NOT_UTF8;
    }
    return code;
}

}  // namespace

int32_t parse_port(const char* text) {
    while (is_c_space(*text)) {
        ++text;
    }
    bool negative = false;
    if (*text == '+' || *text == '-') {
        negative = *text == '-';
        ++text;
    }
    int32_t magnitude = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        magnitude = magnitude * 10 + (*text - '0');
        if (magnitude > PORT_OUT_OF_RANGE) {
            magnitude = PORT_OUT_OF_RANGE;
        }
    }
    return negative ? -magnitude : magnitude;
}

void widen_name(const char* name, wchar_t* wide, size_t capacity) {
    size_t i = 0;
    for (; i + 1 < capacity && name[i] != '\0'; ++i) {
        wide[i] = static_cast<wchar_t>(static_cast<unsigned char>(name[i]));
    }
    wide[i] = L'\0';
}

bool is_control_character(wchar_t c) {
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
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    for (size_t i = 0; bytes[i] != '\0';) {
        const uint32_t code = utf8_character_at(bytes + i);
        if (code == NOT_UTF8) {
            append_escape(out, L"\\x", bytes[i], 2);
            ++i;
            continue;
        }
        const size_t length = code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
        if (is_control_character(static_cast<wchar_t>(code))) {
            append_escape(out, L"\\x", code, 2);
        } else if (sizeof(wchar_t) == 2 && code > 0xFFFF) {
            out += static_cast<wchar_t>(0xD800 + ((code - 0x10000) >> 10));
            out += static_cast<wchar_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
            out += static_cast<wchar_t>(code);
        }
        i += length;
    }
    return out;
}

std::string printable_text(const char* text) {
    std::string out;
    for (; *text != '\0'; ++text) {
        const auto byte = static_cast<unsigned char>(*text);
        if (byte >= 0x20 && byte <= 0x7E) {
            out += static_cast<char>(byte);
        } else {
            out += "\\x";
            out += HEX_DIGITS[byte >> 4];
            out += HEX_DIGITS[byte & 0x0F];
        }
    }
    return out;
}

size_t format_echo(const char* text, size_t length, char* line) {
    if (const void* zero = std::memchr(text, '\0', length)) {
        length = static_cast<size_t>(static_cast<const char*>(zero) - text);
    }
    length = length < RECV_LIMIT ? length : RECV_LIMIT;
    std::memcpy(line, "Data: ", 6);
    size_t out = 6;
    for (size_t i = 0; i < length;) {
        // LEDBlinky's text is all printable: eight bytes at a time while
        // they are, so a frame of some 260 bytes costs a few dozen steps.
        uint64_t word;
        while (i + 8 <= length && (std::memcpy(&word, text + i, 8), all_printable(word))) {
            std::memcpy(line + out, &word, 8);
            out += 8;
            i += 8;
        }
        if (i == length) {
            break;
        }
        const auto byte = static_cast<unsigned char>(text[i++]);
        if (byte >= 0x20 && byte <= 0x7E) {
            line[out++] = static_cast<char>(byte);
        } else {
            line[out++] = '\\';
            line[out++] = 'x';
            line[out++] = HEX_DIGITS[byte >> 4];
            line[out++] = HEX_DIGITS[byte & 0x0F];
        }
    }
    line[out++] = '\n';
    line[out] = '\0';
    return out;
}
