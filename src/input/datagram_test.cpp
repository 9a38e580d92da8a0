#include "datagram.h"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct ParseCase {
    const char* name;
    std::string text;  // may hold zero bytes; the parser gets its size as length
    std::vector<uint8_t> values;
};
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

std::string numeric_elements(int count, int value) {
    std::string text = "[";
    for (int i = 0; i < count; ++i) {
        text += (i == 0 ? "" : ",") + std::to_string(value);
    }
    return text + "]";
}

std::string numbered_elements(int count) {
    std::string text = "[";
    for (int i = 0; i < count; ++i) {
        text += (i == 0 ? "" : ",") + std::to_string(i);
    }
    return text + "]";
}

std::vector<uint8_t> first_numbers(int count) {
    std::vector<uint8_t> values;
    for (int i = 0; i < count; ++i) {
        values.push_back(static_cast<uint8_t>(i));
    }
    return values;
}

const std::vector<ParseCase>& parse_cases() {
    using namespace std::string_literals;
    static const std::vector<ParseCase> cases = {
        {"pair", "[1,1]", {1, 1}},
        {"pair_off", "[5,0]", {5, 0}},
        {"text_before_bracket", "abc[7,1]", {7, 1}},
        {"no_bracket", "7,1", {}},
        {"empty_list", "[]", {}},
        {"empty_text", "", {}},
        {"lone_bracket", "[", {}},
        {"space_after_comma", "[1, 1]", {1}},
        {"sign_is_no_digit", "[-1,1]", {1}},
        {"plus_is_no_digit", "[+1,1]", {1}},
        {"empty_element_hides_next", "[12,,7]", {12}},
        {"comma_after_bracket", "[,5]", {}},
        {"modulo_256", "[300]", {44}},
        {"exactly_256", "[256]", {0}},
        {"leading_zeros", "[007]", {7}},
        {"digits_then_junk", "[1.5,2]", {1, 2}},
        {"closing_bracket_is_no_delimiter", "[1]2", {1}},
        {"letters_after_digits", "[12abc,3]", {12, 3}},
        {"second_list_is_text", "[1,1][2,2]", {1, 1, 2}},
        {"no_closing_bracket", "[1,1", {1, 1}},
        {"final_comma", "[1,", {1}},
        {"only_first_bracket_counts", "x[3,[4,5]", {3, 5}},
        {"zero_byte_inside", "[1,2\0,3]"s, {1, 2, 3}},
        {"zero_byte_as_element", "[\0,4]"s, {4}},
        // 2^32 + 1 and 10^20 + 7: longer than any 32-bit number, stored as
        // the whole number modulo 256.
        {"element_beyond_32_bits", "[4294967297,100000000000000000007]", {1, 7}},
        // 10^200 - 5, and 256 divides 10^200.
        {"element_of_200_digits", "[" + std::string(199, '9') + "5]", {251}},
        {"full_frame", numeric_elements(128, 1), std::vector<uint8_t>(128, 1)},
        {"more_than_capacity", numbered_elements(200), first_numbers(128)},
    };
    return cases;
}

class ParseDatagram : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseDatagram, StoresTheValuesOfItsGrammar) {
    const ParseCase& c = GetParam();
    // The caller's zero byte behind the text, and a canary past the values
    // that must stay untouched.
    std::vector<char> text(c.text.begin(), c.text.end());
    text.push_back('\0');
    std::vector<uint8_t> values(MAX_VALUES + 1, 0xA5);

    const int32_t count =
        parse_datagram(text.data(), static_cast<uint32_t>(c.text.size()), values.data(), MAX_VALUES);

    ASSERT_EQ(count, static_cast<int32_t>(c.values.size()));
    EXPECT_EQ(std::vector<uint8_t>(values.begin(), values.begin() + count), c.values);
    for (size_t i = static_cast<size_t>(count); i < values.size(); ++i) {
        EXPECT_EQ(values[i], 0xA5) << "value " << i << " written past the count";
    }
}

INSTANTIATE_TEST_SUITE_P(Grammar, ParseDatagram, testing::ValuesIn(parse_cases()),
                         [](const testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

TEST(ParseDatagramCapacity, StopsStoringAtTheCapacityItIsGiven) {
    const char text[] = "[1,2,3,4]";
    uint8_t values[3] = {0, 0, 0};
    EXPECT_EQ(parse_datagram(text, sizeof text - 1, values, 2), 2);
    EXPECT_EQ(values[0], 1);
    EXPECT_EQ(values[1], 2);
    EXPECT_EQ(values[2], 0);
}

TEST(ParseDatagramCapacity, LengthEndsTheTextBeforeTheBufferDoes) {
    // Only "[9" is the datagram: its zero byte at length ends the digits,
    // and nothing after it is read.
    const char text[] = "[9\0,8]";
    uint8_t values[2] = {0, 0};
    EXPECT_EQ(parse_datagram(text, 2, values, 2), 1);
    EXPECT_EQ(values[0], 9);
}

}  // namespace
