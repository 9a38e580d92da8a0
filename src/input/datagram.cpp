#include "datagram.h"

#include <cstddef>

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reduces digit by digit: (a * 10 + b) mod 256 equals ((a mod 256) * 10 + b)
// mod 256, so an element of any length stores its whole number modulo 256
// without ever overflowing.
uint8_t read_element(const char* digits) {
    uint8_t value = 0;
    for (; is_digit(*digits); ++digits) {
        value = static_cast<uint8_t>(value * 10u + static_cast<uint8_t>(*digits - '0'));
    }
    return value;
}

}  // namespace

int32_t parse_datagram(const char* text, uint32_t length, uint8_t* values, uint32_t capacity) {
    const size_t n = length;
    size_t delimiter = 0;
    while (delimiter < n && text[delimiter] != '[') {
        ++delimiter;
    }
    if (delimiter == n) {
        return 0;
    }

    uint32_t count = 0;
    while (delimiter < n) {
        // delimiter < n, so the element's first character is at most the
        // caller's zero byte at text[n].
        const char* element = text + delimiter + 1;
        if (is_digit(*element) && count < capacity) {
            values[count++] = read_element(element);
        }

        size_t next = delimiter + 2;
        while (next < n && text[next] != ',') {
            ++next;
        }
        if (next >= n) {
            break;
        }
        delimiter = next;
    }
    return static_cast<int32_t>(count);
}
