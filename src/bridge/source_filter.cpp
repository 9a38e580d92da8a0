#include "source_filter.h"

#include <cstring>

namespace {

uint32_t host_order(Ipv4Address address) {
    return uint32_t{address.bytes[0]} << 24 | uint32_t{address.bytes[1]} << 16 | uint32_t{address.bytes[2]} << 8 |
           uint32_t{address.bytes[3]};
}

// "0" to "32", one or two digits and nothing after them.
bool parse_prefix_bits(const char* text, unsigned* bits) {
    const size_t length = std::strlen(text);
    if (length < 1 || length > 2) {
        return false;
    }
    unsigned value = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    if (value > 32) {
        return false;
    }
    *bits = value;
    return true;
}

}  // namespace

bool parse_source_network(const char* text, SourceNetwork* network) {
    // The longest dotted quad, "255.255.255.255", and its terminator.
    char address_text[16];
    const char* slash = std::strchr(text, '/');
    const size_t address_length = slash != nullptr ? static_cast<size_t>(slash - text) : std::strlen(text);
    if (address_length >= sizeof address_text) {
        return false;
    }
    std::memcpy(address_text, text, address_length);
    address_text[address_length] = '\0';

    Ipv4Address address{};
    unsigned bits = 32;
    if (!parse_ipv4_address(address_text, &address) || (slash != nullptr && !parse_prefix_bits(slash + 1, &bits))) {
        return false;
    }
    // A shift by 32 is undefined: /0 is every address.
    const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    *network = {host_order(address) & mask, mask};
    return true;
}

bool source_filter_add(SourceFilter* filter, SourceNetwork network) {
    if (filter->count == SOURCE_NETWORKS_MAX) {
        return false;
    }
    filter->networks[filter->count++] = network;
    return true;
}

bool source_filter_allows(const SourceFilter& filter, Ipv4Address sender) {
    if (filter.count == 0) {
        return true;
    }
    const uint32_t source = host_order(sender);
    for (size_t i = 0; i < filter.count; ++i) {
        if ((source & filter.networks[i].mask) == filter.networks[i].address) {
            return true;
        }
    }
    return false;
}

bool source_filter_is_unlimited(const SourceFilter& filter) {
    for (size_t i = 0; i < filter.count; ++i) {
        if (filter.networks[i].mask == 0) {
            return true;
        }
    }
    return filter.count == 0;
}

bool ipv4_is_loopback(Ipv4Address address) { return address.bytes[0] == 127; }

bool refusal_is_named(RefusalLog* log, Ipv4Address sender, uint64_t now_ms) {
    const uint32_t source = host_order(sender);
    for (size_t i = 0; i < log->named_count; ++i) {
        if (log->named[i] == source) {
            return false;
        }
    }
    if (log->any_line && now_ms - log->last_line_ms < REFUSAL_LINE_INTERVAL_MS) {
        return false;
    }
    if (log->named_count < REFUSED_SENDERS_REMEMBERED) {
        log->named[log->named_count++] = source;
    } else {
        log->named[log->oldest] = source;
        log->oldest = (log->oldest + 1) % REFUSED_SENDERS_REMEMBERED;
    }
    log->any_line = true;
    log->last_line_ms = now_ms;
    return true;
}
