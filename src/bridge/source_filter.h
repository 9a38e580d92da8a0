// Which senders may switch the outputs (--from), and the bounded record of
// the refused senders already named on the console. No allocation, no
// output, no clock of its own: the caller passes the time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform.h"

/** How many --from addresses (or networks) one instance takes. */
constexpr size_t SOURCE_NETWORKS_MAX = 4;

/** One --from value: an address, or a network of 2^(32 - bits) addresses.
    Both words in host byte order; address holds no bit outside mask. */
struct SourceNetwork {
    uint32_t address;
    uint32_t mask;  ///< 0xFFFFFFFF for one address, 0 for /0 (every address)
};

/** The senders whose datagrams are taken. With no network in it, every
    sender's are. */
struct SourceFilter {
    SourceNetwork networks[SOURCE_NETWORKS_MAX] = {};
    size_t count = 0;
};

/** @brief Read a --from value: "A.B.C.D" (that address) or "A.B.C.D/BITS"
    (the network of its first BITS bits, 0 to 32, written as one or two
    decimal digits). The address part follows parse_ipv4_address; bits of the
    address beyond BITS are cleared, so "192.168.1.20/24" is 192.168.1.0/24.

    @param text    A zero-terminated argument, not nullptr.
    @param network Set when the text is one; untouched otherwise.
    @returns Whether @p text is an address or a network in one of the two forms. */
bool parse_source_network(const char* text, SourceNetwork* network);

/** @brief Add @p network to @p filter.
    @returns false, with @p filter unchanged, when it holds SOURCE_NETWORKS_MAX
             networks already. */
bool source_filter_add(SourceFilter* filter, SourceNetwork network);

/** @brief Whether a datagram from @p sender is taken: true when @p filter is
    empty or @p sender lies in one of its networks. */
bool source_filter_allows(const SourceFilter& filter, Ipv4Address sender);

/** @brief Whether @p filter sets no limit: it is empty, or one of its
    networks is /0 (every address). Networks that only together cover every
    address (two /1s) are limits each, as given. */
bool source_filter_is_unlimited(const SourceFilter& filter);

/** @brief Whether @p address is a loopback address (127.0.0.0/8), which only
    programs on this machine can send to. */
bool ipv4_is_loopback(Ipv4Address address);

/** Refused senders remembered as named; beyond that many, the longest
    remembered is forgotten. */
constexpr size_t REFUSED_SENDERS_REMEMBERED = 64;

/** Shortest time between two refusal lines, whatever their senders. */
constexpr uint64_t REFUSAL_LINE_INTERVAL_MS = 1000;

/** The refused senders named so far, and when the last line was said. Fixed
    size: a flood from ever new (spoofed) senders costs no memory and, by the
    interval, at most one line a second. */
struct RefusalLog {
    uint32_t named[REFUSED_SENDERS_REMEMBERED] = {};  ///< host byte order
    size_t named_count = 0;  ///< entries of named in use, up to REFUSED_SENDERS_REMEMBERED
    size_t oldest = 0;       ///< once named is full: the entry the next name replaces
    bool any_line = false;   ///< whether a line was said yet
    uint64_t last_line_ms = 0;
};

/** @brief Whether a refused datagram from @p sender, arriving at @p now_ms,
    is to be named on the console; when it is, @p log records the sender as
    named and @p now_ms as the last line's time.

    A sender is named once, on its first datagram that arrives at least
    REFUSAL_LINE_INTERVAL_MS after the last line (the first line of all comes
    at once); until then its datagrams go unnamed and it is not recorded, so
    that a later one of its datagrams can still name it. Once
    REFUSED_SENDERS_REMEMBERED senders are recorded, each new one replaces
    the longest recorded, which may then be named again.

    @param now_ms A monotonic clock in milliseconds; it never goes back. */
bool refusal_is_named(RefusalLog* log, Ipv4Address sender, uint64_t now_ms);
