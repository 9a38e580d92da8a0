#include "text.h"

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

TEST(Utf8FromWide, EncodesEveryLengthAndReplacesNonCharacters) {
    const struct {
        std::wstring wide;
        std::string utf8;
    } cases[] = {
        {L"A1B2", "A1B2"},
        {L"\u00E9", "\xC3\xA9"},
        {L"\u20AC", "\xE2\x82\xAC"},
        {L"\U0001F600", "\xF0\x9F\x98\x80"},
        {std::wstring{static_cast<wchar_t>(0xD800)}, "\xEF\xBF\xBD"},
        {std::wstring{static_cast<wchar_t>(0x110000)}, "\xEF\xBF\xBD"},
        {std::wstring{static_cast<wchar_t>(-1)}, "\xEF\xBF\xBD"},
        {L"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_from_wide(c.wide.c_str()), c.utf8);
    }
    EXPECT_EQ(utf8_from_wide(nullptr), "");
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
        std::vector<char> text(c.text.begin(), c.text.end());
        text.push_back('\0');
        const size_t length = format_echo(text.data(), line);
        EXPECT_EQ(std::string(line, length), c.line);
        EXPECT_EQ(line[length], '\0');
    }
}

TEST(FormatEcho, TheLongestDatagramFitsEscapedWhole) {
    std::string text(RECV_LIMIT, '\x01');
    char line[ECHO_LINE_MAX];
    const size_t length = format_echo(text.c_str(), line);
    EXPECT_EQ(length, ECHO_LINE_MAX - 1);
    EXPECT_EQ(std::string(line + length - 5, 5), "\\x01\n");
}

}  // namespace
