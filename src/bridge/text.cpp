#include "text.h"

#include <cstring>

namespace {

constexpr int32_t PORT_OUT_OF_RANGE = 65536;
constexpr char HEX_DIGITS[] = "0123456789ABCDEF";

bool is_c_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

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
