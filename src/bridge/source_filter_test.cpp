#include "source_filter.h"

#include <string>

#include <gtest/gtest.h>

namespace {

Ipv4Address address(unsigned char a, unsigned char b, unsigned char c, unsigned char d) { return {{a, b, c, d}}; }

TEST(ParseSourceNetwork, TakesAnAddressOrANetworkAndNothingElse) {
    const struct {
        const char* text;
        bool valid;
        uint32_t address;
        uint32_t mask;
    } cases[] = {
        {"192.168.1.20", true, 0xC0A80114, 0xFFFFFFFF},
        {"192.168.1.20/32", true, 0xC0A80114, 0xFFFFFFFF},
        {"192.168.1.0/24", true, 0xC0A80100, 0xFFFFFF00},
        {"192.168.1.20/24", true, 0xC0A80100, 0xFFFFFF00},  // the host's bits are cleared
        {"10.1.2.3/8", true, 0x0A000000, 0xFF000000},
        {"172.16.0.0/12", true, 0xAC100000, 0xFFF00000},
        {"127.0.0.2/31", true, 0x7F000002, 0xFFFFFFFE},
        {"1.2.3.4/1", true, 0x00000000, 0x80000000},
        {"0.0.0.0/0", true, 0, 0},
        {"255.255.255.255", true, 0xFFFFFFFF, 0xFFFFFFFF},
        {"192.168.1.0/33", false, 0, 0},
        {"192.168.1.0/", false, 0, 0},
        {"192.168.1.0/-1", false, 0, 0},
        {"192.168.1.0/+8", false, 0, 0},
        {"192.168.1.0/8x", false, 0, 0},
        {"192.168.1.0/ 8", false, 0, 0},
        {"192.168.1.0/024", false, 0, 0},
        {"192.168.1.0/8/8", false, 0, 0},
        {"/24", false, 0, 0},
        {"", false, 0, 0},
        {"1.2.3", false, 0, 0},
        {"1.2.3.4.5", false, 0, 0},
        {"256.0.0.1", false, 0, 0},
        {"localhost", false, 0, 0},
        {"::1", false, 0, 0},
        {"192.168.001.20", false, 0, 0},
        {"255.255.255.2550/8", false, 0, 0},  // longer than any dotted quad
    };
    for (const auto& c : cases) {
        SourceNetwork network = {0x12345678, 0x9ABCDEF0};
        EXPECT_EQ(parse_source_network(c.text, &network), c.valid) << '"' << c.text << '"';
        if (c.valid) {
            EXPECT_EQ(network.address, c.address) << '"' << c.text << '"';
            EXPECT_EQ(network.mask, c.mask) << '"' << c.text << '"';
        } else {
            EXPECT_EQ(network.address, 0x12345678u) << "untouched for \"" << c.text << '"';
            EXPECT_EQ(network.mask, 0x9ABCDEF0u) << "untouched for \"" << c.text << '"';
        }
    }
}

SourceFilter filter_of(std::initializer_list<const char*> texts) {
    SourceFilter filter;
    for (const char* text : texts) {
        SourceNetwork network{};
        EXPECT_TRUE(parse_source_network(text, &network)) << text;
        EXPECT_TRUE(source_filter_add(&filter, network)) << text;
    }
    return filter;
}

TEST(SourceFilter, TakesOnlySendersInOneOfItsNetworksAndEveryoneWithoutAny) {
    const SourceFilter none;
    const SourceFilter one = filter_of({"192.168.1.20"});
    const SourceFilter four = filter_of({"192.168.1.20", "10.0.0.0/8", "127.0.0.2/31", "172.16.5.0/24"});
    const struct {
        const SourceFilter& filter;
        Ipv4Address sender;
        bool allowed;
    } cases[] = {
        {none, address(203, 0, 113, 9), true},
        {none, address(0, 0, 0, 0), true},
        {one, address(192, 168, 1, 20), true},
        {one, address(192, 168, 1, 21), false},
        {one, address(20, 1, 168, 192), false},  // the same bytes the other way round
        {one, address(127, 0, 0, 1), false},
        {four, address(192, 168, 1, 20), true},
        {four, address(10, 255, 255, 255), true},
        {four, address(11, 0, 0, 0), false},
        {four, address(127, 0, 0, 2), true},
        {four, address(127, 0, 0, 3), true},
        {four, address(127, 0, 0, 1), false},
        {four, address(127, 0, 0, 4), false},
        {four, address(172, 16, 5, 77), true},  // the last network
        {four, address(172, 16, 6, 77), false},
    };
    for (const auto& c : cases) {
        const unsigned char* b = c.sender.bytes;
        EXPECT_EQ(source_filter_allows(c.filter, c.sender), c.allowed)
            << int{b[0]} << '.' << int{b[1]} << '.' << int{b[2]} << '.' << int{b[3]} << " with "
            << c.filter.count << " networks";
    }
    EXPECT_TRUE(source_filter_allows(filter_of({"0.0.0.0/0"}), address(203, 0, 113, 9)));
}

TEST(SourceFilter, IsUnlimitedWhenEmptyOrWithASlash0) {
    EXPECT_TRUE(source_filter_is_unlimited(SourceFilter{}));
    EXPECT_TRUE(source_filter_is_unlimited(filter_of({"0.0.0.0/0"})));
    EXPECT_TRUE(source_filter_is_unlimited(filter_of({"192.168.1.20/0"})));  // the address part is cleared
    EXPECT_TRUE(source_filter_is_unlimited(filter_of({"10.0.0.1", "127.0.0.8/29", "0.0.0.0/0"})));
    EXPECT_FALSE(source_filter_is_unlimited(filter_of({"0.0.0.0/1"})));
    EXPECT_FALSE(source_filter_is_unlimited(filter_of({"0.0.0.0/1", "128.0.0.0/1"})));  // every address, in two limits
    EXPECT_FALSE(source_filter_is_unlimited(filter_of({"192.168.1.20"})));
}

TEST(SourceFilter, HoldsAtMostFourNetworks) {
    SourceFilter filter = filter_of({"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"});
    EXPECT_FALSE(source_filter_add(&filter, {0x0A000005, 0xFFFFFFFF}));
    EXPECT_EQ(filter.count, SOURCE_NETWORKS_MAX);
    EXPECT_FALSE(source_filter_allows(filter, address(10, 0, 0, 5)));
    EXPECT_TRUE(source_filter_allows(filter, address(10, 0, 0, 4)));
}

TEST(Loopback, IsExactly127Slash8) {
    EXPECT_TRUE(ipv4_is_loopback(address(127, 0, 0, 1)));
    EXPECT_TRUE(ipv4_is_loopback(address(127, 255, 255, 254)));
    EXPECT_FALSE(ipv4_is_loopback(address(0, 0, 0, 0)));
    EXPECT_FALSE(ipv4_is_loopback(address(192, 168, 1, 20)));
    EXPECT_FALSE(ipv4_is_loopback(address(128, 0, 0, 1)));
    EXPECT_FALSE(ipv4_is_loopback(address(126, 255, 255, 255)));
}

// Each step: a refused datagram from sender at a time; whether it is named.
TEST(RefusalLog, NamesEachSenderOnceAndAtMostOneLineASecond) {
    const struct {
        uint64_t at_ms;
        Ipv4Address sender;
        bool named;
    } steps[] = {
        {5000, address(10, 0, 0, 1), true},   // the first line of all comes at once
        {5000, address(10, 0, 0, 1), false},  // named already
        {5001, address(10, 0, 0, 2), false},  // within the second: not named, not recorded
        {5999, address(10, 0, 0, 3), false},
        {6000, address(10, 0, 0, 2), true},   // a second after the last line
        {6500, address(10, 0, 0, 3), false},
        {7000, address(10, 0, 0, 1), false},  // never again
        {7001, address(10, 0, 0, 3), true},
        {90000, address(10, 0, 0, 2), false},
        {90000, address(10, 0, 0, 4), true},
    };
    RefusalLog log;
    for (const auto& step : steps) {
        EXPECT_EQ(refusal_is_named(&log, step.sender, step.at_ms), step.named)
            << "at " << step.at_ms << " from 10.0.0." << int{step.sender.bytes[3]};
    }
}

TEST(RefusalLog, StartsAtClockZeroAsAtAnyOtherTime) {
    RefusalLog log;
    EXPECT_TRUE(refusal_is_named(&log, address(10, 0, 0, 1), 0));
    EXPECT_FALSE(refusal_is_named(&log, address(10, 0, 0, 2), 999));
    EXPECT_TRUE(refusal_is_named(&log, address(10, 0, 0, 2), 1000));
}

// A flood from ever new senders: one line a second, and the fixed record
// forgets the longest named once it is full.
TEST(RefusalLog, AFloodOfNewSendersGivesOneLineASecondInAFixedRecord) {
    RefusalLog log;
    size_t lines = 0;
    uint32_t next_sender = 0x0A000000;
    auto sender = [](uint32_t value) {
        return address(static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
                       static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value));
    };
    // 100 seconds, a datagram from a new sender every millisecond.
    for (uint64_t ms = 0; ms < 100000; ++ms) {
        lines += refusal_is_named(&log, sender(next_sender++), ms) ? 1 : 0;
    }
    EXPECT_EQ(lines, 100u);
    EXPECT_EQ(log.named_count, REFUSED_SENDERS_REMEMBERED);

    // The senders named in the last 64 seconds are still known; the one
    // named 65 seconds ago was replaced and can be named once more.
    EXPECT_FALSE(refusal_is_named(&log, sender(0x0A000000 + 99000), 200000));
    EXPECT_FALSE(refusal_is_named(&log, sender(0x0A000000 + 36000), 200000));
    EXPECT_TRUE(refusal_is_named(&log, sender(0x0A000000 + 35000), 200000));
}

}  // namespace
