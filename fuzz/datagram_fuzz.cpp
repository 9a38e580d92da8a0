// Coverage-guided fuzzer for parse_datagram (libFuzzer).
//
// Input: the first byte picks the capacity (0 to 255; 0xFF means the
// bridge's own 128), the rest is the datagram. Every input must satisfy:
//   - the count lies within 0 and the capacity;
//   - no value past the count is written;
//   - the same input gives the same result again;
//   - a second, deliberately plain reading of the grammar agrees.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "datagram.h"

namespace {

constexpr uint8_t CANARY = 0xA5;

bool digit(char c) { return c >= '0' && c <= '9'; }

// The grammar as it is stated, written apart from the parser: delimiters are
// the first '[' and then each ',' found from the second character after the
// previous delimiter; an element is stored only when the character right
// after its delimiter is a digit and there is room; its value is the number
// its digits spell, modulo 256. Since 256 divides 10^8, the number modulo 256
// is decided by its last eight digits alone.
std::vector<uint8_t> plain_reading(const std::vector<char>& text, size_t n, size_t capacity) {
    std::vector<size_t> delimiters;
    const void* bracket = std::memchr(text.data(), '[', n);
    if (bracket == nullptr) {
        return {};
    }
    delimiters.push_back(static_cast<size_t>(static_cast<const char*>(bracket) - text.data()));
    for (;;) {
        size_t next = delimiters.back() + 2;
        while (next < n && text[next] != ',') {
            ++next;
        }
        if (next >= n) {
            break;
        }
        delimiters.push_back(next);
    }

    std::vector<uint8_t> values;
    for (size_t delimiter : delimiters) {
        const size_t start = delimiter + 1;  // at most n, where the zero byte is
        if (!digit(text[start]) || values.size() == capacity) {
            continue;
        }
        size_t end = start;
        while (digit(text[end])) {
            ++end;
        }
        const size_t last_eight = end - start > 8 ? end - 8 : start;
        unsigned long number = 0;
        for (size_t i = last_eight; i < end; ++i) {
            number = number * 10 + static_cast<unsigned long>(text[i] - '0');
        }
        values.push_back(static_cast<uint8_t>(number % 256));
    }
    return values;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const uint32_t capacity = data[0] == 0xFF ? MAX_VALUES : data[0];
    const size_t n = size - 1;
    // The caller's zero byte behind the text, as the bridge puts it there.
    std::vector<char> text(data + 1, data + size);
    text.push_back('\0');

    std::vector<uint8_t> values(capacity + 16, CANARY);
    const int32_t count = parse_datagram(text.data(), static_cast<uint32_t>(n), values.data(), capacity);
    if (count < 0 || static_cast<uint32_t>(count) > capacity) {
        std::abort();
    }
    for (size_t i = static_cast<size_t>(count); i < values.size(); ++i) {
        if (values[i] != CANARY) {
            std::abort();  // written past the count
        }
    }

    std::vector<uint8_t> again(capacity + 16, CANARY);
    if (parse_datagram(text.data(), static_cast<uint32_t>(n), again.data(), capacity) != count ||
        std::memcmp(again.data(), values.data(), values.size()) != 0) {
        std::abort();  // not the same result for the same input
    }

    const std::vector<uint8_t> expected = plain_reading(text, n, capacity);
    if (expected.size() != static_cast<size_t>(count) ||
        !std::equal(expected.begin(), expected.end(), values.begin())) {
        std::abort();  // disagrees with the plain reading of the grammar
    }
    return 0;
}
