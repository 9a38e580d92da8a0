#include "utf8.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(Utf8FromWide, EncodesEveryLengthAndReplacesNonCharacters) {
    const struct {
        std::wstring wide;
        std::string utf8;
    } cases[] = {
        {L"A1B2", "A1B2"},
        // Each end of each encoded length.
        {L"\u007F", "\x7F"},
        {L"\u0080", "\xC2\x80"},
        {L"\u07FF", "\xDF\xBF"},
        {L"\u0800", "\xE0\xA0\x80"},
        {L"\uD7FF", "\xED\x9F\xBF"},
        {std::wstring{static_cast<wchar_t>(0xDFFF)}, "\xEF\xBF\xBD"},
        {L"\uE000", "\xEE\x80\x80"},
        {L"\uFFFF", "\xEF\xBF\xBF"},
        {L"\U00010000", "\xF0\x90\x80\x80"},
        {L"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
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

}  // namespace
