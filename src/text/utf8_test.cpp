#include "utf8.h"

#include <string>
#include <vector>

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

TEST(PrintableSerial, EscapesEveryControlCharacterAndKeepsTheRest) {
    const struct {
        std::wstring serial;
        std::wstring shown;
    } cases[] = {
        {L"A1B2C3", L"A1B2C3"},
        {L"", L""},
        {L"\x1b[2J\a", L"\\x1B[2J\\x07"},
        {L"\x01\x1f \x7e\x7f", L"\\x01\\x1F ~\\x7F"},
        {L"\u0080\u009F\u00A0\u00E9", L"\\x80\\x9F\u00A0\u00E9"},
        {L"\\x41", L"\\x41"},  // a backslash is printable and stays as it is
    };
    for (const auto& c : cases) {
        EXPECT_EQ(printable_serial(c.serial.c_str()), c.shown);
    }
    EXPECT_EQ(printable_serial(nullptr), L"");
}

// A unit that is no character is escaped, so that the console shows what is
// there instead of U+FFFD or a question mark.
TEST(PrintableSerial, EscapesAUnitThatIsNoCharacter) {
    const struct {
        std::wstring serial;
        std::wstring shown;
    } cases[] = {
        {std::wstring(L"A") + static_cast<wchar_t>(0xD800) + L"B", L"A\\uD800B"},  // a half without its other
        {std::wstring(1, static_cast<wchar_t>(0xDFFF)), L"\\uDFFF"},
        {L"\u4E2D\u00E9", L"\u4E2D\u00E9"},  // characters beyond ASCII stay as they are
    };
    for (const auto& c : cases) {
        EXPECT_EQ(printable_serial(c.serial.c_str()), c.shown);
    }
    if (sizeof(wchar_t) == 2) {
        const std::wstring pair = {static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDCA1)};  // U+1F4A1
        EXPECT_EQ(printable_serial(pair.c_str()), pair);
    }
}

TEST(PrintableUtf8, ShowsEveryCharacterAndEscapesWhatIsNone) {
    const struct {
        const char* text;
        std::wstring shown;
    } cases[] = {
        {"/var/log/pellwick.log", L"/var/log/pellwick.log"},
        {"", L""},
        {"My Logs \xC3\xA9", L"My Logs \u00E9"},                       // U+00E9 in UTF-8
        {"\xE4\xB8\xAD", L"\u4E2D"},                                   // three bytes
        {"My Logs \xE9", L"My Logs \\xE9"},                            // Latin-1, no UTF-8
        {"\xC3", L"\\xC3"},                                            // cut short at the end
        {"\xC3(", L"\\xC3("},                                          // cut short before ASCII
        {"\xC0\xAF", L"\\xC0\\xAF"},                                   // an overlong '/'
        {"\xED\xA0\x80", L"\\xED\\xA0\\x80"},                          // a surrogate
        {"\xF4\x90\x80\x80", L"\\xF4\\x90\\x80\\x80"},                 // beyond U+10FFFF
        {"\x80", L"\\x80"},                                            // a stray continuation byte
        {"a\x1b[2J\tb", L"a\\x1B[2J\\x09b"},                            // control characters
        {"\xC2\x9B", L"\\x9B"},                                         // U+009B, a control character
    };
    for (const auto& c : cases) {
        EXPECT_EQ(printable_utf8(c.text), c.shown) << c.text;
    }
    // Four bytes: one character, a surrogate pair where wchar_t has 16 bits.
    const std::wstring bulb = printable_utf8("\xF0\x9F\x92\xA1");
    EXPECT_EQ(utf8_from_wide(bulb.c_str()), "\xF0\x9F\x92\xA1");
    EXPECT_EQ(bulb.size(), sizeof(wchar_t) == 2 ? 2u : 1u);
}

}  // namespace
