#include "text.h"

namespace {

constexpr int32_t PORT_OUT_OF_RANGE = 65536;

bool is_c_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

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

std::string utf8_from_wide(const wchar_t* wide) {
    std::string out;
    for (; wide != nullptr && *wide != L'\0'; ++wide) {
        append_utf8(out, static_cast<uint32_t>(*wide));
    }
    return out;
}

size_t format_echo(const char* text, char* line) {
    static const char hex_digits[] = "0123456789ABCDEF";
    static const char prefix[] = "Data: ";
    size_t length = 0;
    for (const char* p = prefix; *p != '\0'; ++p) {
        line[length++] = *p;
    }
    for (size_t i = 0; i < RECV_LIMIT && text[i] != '\0'; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte <= 0x7E) {
            line[length++] = static_cast<char>(byte);
        } else {
            line[length++] = '\\';
            line[length++] = 'x';
            line[length++] = hex_digits[byte >> 4];
            line[length++] = hex_digits[byte & 0x0F];
        }
    }
    line[length++] = '\n';
    line[length] = '\0';
    return length;
}
