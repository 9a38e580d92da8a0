#include "utf8.h"

#include <cstdint>

namespace {

void append_utf8(std::string& out, uint32_t code) {
    if ((code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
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
        const auto next = static_cast<uint32_t>(wide[1]);
        if (sizeof(wchar_t) == 2 && code >= 0xD800 && code <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
            append_utf8(out, 0x10000 + ((code - 0xD800) << 10) + (next - 0xDC00));  // a pair: one character
            ++wide;
        } else {
            append_utf8(out, code);
        }
    }
    return out;
}
