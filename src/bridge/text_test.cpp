#include "text.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(ParsePort, ReadsLikeAtoiAndHoldsOutOfRangeValuesOutOfRange) {
    const struct {
        const char* text;
        int32_t port;
    } cases[] = {
        {"1025", 1025},
        {"1", 1},
        {"65535", 65535},
        {"65536", 65536},
        {"0", 0},
        {"", 0},
        {"abc", 0},
        {"-d", 0},
        {"1025abc", 1025},
        {" \t\n\v\f\r42", 42},
        {"+80", 80},
        {"-1", -1},
        {"-0", 0},
        {"--5", 0},
        {"+ 5", 0},
        {"00001025", 1025},
        {"99999999999", 65536},
        {"4294968321", 65536},  // 2^32 + 1025: wraps to 1025 in 32 bits
        {"-99999999999", -65536},
        {"123456789012345678901234567890", 65536},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_port(c.text), c.port) << '"' << c.text << '"';
    }
}

TEST(WidenName, EachByteBecomesTheWideCharacterOfTheSameValue) {
    wchar_t wide[13];
    widen_name("ABC-123", wide, 13);
    EXPECT_STREQ(wide, L"ABC-123");

    widen_name("\xC3\xA9\xFF", wide, 13);  // UTF-8 of U+00E9, then 0xFF
    EXPECT_EQ(std::wstring(wide), (std::wstring{0xC3, 0xA9, 0xFF}));

    widen_name("123456789012345", wide, 13);
    EXPECT_STREQ(wide, L"123456789012");

    widen_name("", wide, 13);
    EXPECT_STREQ(wide, L"");
}

TEST(FormatEcho, CopiesPrintableAsciiAndEscapesEveryOtherByte) {
    using namespace std::string_literals;
    const struct {
        std::string text;
        std::string line;
    } cases[] = {
        {"[5,1]", "Data: [5,1]\n"},
        {"", "Data: \n"},
        {" ~\\x", "Data:  ~\\x\n"},
        {"\x1b[2J", "Data: \\x1B[2J\n"},
        {"a\tb\r\n", "Data: a\\x09b\\x0D\\x0A\n"},
        {"\x7f\x80\xff", "Data: \\x7F\\x80\\xFF\n"},
        {"[1,2\0,3]"s, "Data: [1,2\n"},
    };
    char line[ECHO_LINE_MAX];
    for (const auto& c : cases) {
        const size_t length = format_echo(c.text.data(), c.text.size(), line);
        EXPECT_EQ(std::string(line, length), c.line);
        EXPECT_EQ(line[length], '\0');
    }
}

TEST(PrintableText, EscapesAsTheEchoLineDoes) {
    const struct {
        const char* text;
        const char* shown;
    } cases[] = {
        {"[5,1]", "[5,1]"},
        {"", ""},
        {" ~\\", " ~\\"},
        {"\x1b[2J\x07", "\\x1B[2J\\x07"},
        {"\x7f\x80\xff", "\\x7F\\x80\\xFF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(printable_text(c.text), c.shown) << c.text;
    }
}

// The printable run is copied eight bytes at a time: every byte at either
// side of the printable range, at every place in and across those words.
TEST(FormatEcho, EscapesABoundaryByteWhereverItStands) {
    char line[ECHO_LINE_MAX];
    for (const unsigned char odd : {0x01, 0x1F, 0x7F, 0x80, 0xFF}) {
        for (size_t at = 0; at < 24; ++at) {
            std::string text(24, 'a');
            text[at] = static_cast<char>(odd);
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", odd);
            const std::string expected = "Data: " + std::string(at, 'a') + escaped + std::string(23 - at, 'a') + "\n";
            EXPECT_EQ(std::string(line, format_echo(text.data(), text.size(), line)), expected)
                << "byte " << int{odd} << " at " << at;
        }
    }
    for (size_t at = 0; at < 24; ++at) {
        std::string text(24, '~');  // 0x7E and 0x20, the range's own ends
        text[at % 2 == 0 ? at : 0] = ' ';
        text[at] = '\0';
        EXPECT_EQ(std::string(line, format_echo(text.data(), text.size(), line)),
                  "Data: " + text.substr(0, at) + "\n")
            << "zero byte at " << at;
    }
}

TEST(FormatEcho, TheLongestDatagramFitsEscapedWhole) {
    std::string text(RECV_LIMIT, '\x01');
    char line[ECHO_LINE_MAX];
    const size_t length = format_echo(text.data(), text.size(), line);
    EXPECT_EQ(length, ECHO_LINE_MAX - 1);
    EXPECT_EQ(std::string(line + length - 5, 5), "\\x01\n");
}

}  // namespace
