#pragma once
// A longest-prefix-match table for the networks of one address family.
//
// Networks are kept in one hash map per prefix length; a lookup tries the lengths that
// hold any network, longest first, so it costs one hash probe per distinct length in use
// (a handful in real rule sets) and never scans the stored networks.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/check.hpp"

namespace routing {

// Address bytes in network order; an IPv4 address uses the first 4 bytes, the rest zero.
using AddrBytes = std::array<std::uint8_t, 16>;

// Clears every bit beyond `prefix` (a prefix of 0 clears them all).
inline AddrBytes mask_addr(const AddrBytes& addr, unsigned prefix) {
    AddrBytes out{};
    const unsigned full = prefix / 8;
    for (unsigned i = 0; i < full && i < out.size(); ++i) out[i] = addr[i];
    if (const unsigned rest = prefix % 8; rest != 0 && full < out.size()) {
        out[full] = static_cast<std::uint8_t>(addr[full] & (0xFFu << (8 - rest)));
    }
    return out;
}

struct AddrBytesHash {
    std::size_t operator()(const AddrBytes& a) const noexcept {
        // FNV-1a over the 16 bytes.
        std::uint64_t h = 1469598103934665603ull;
        for (std::uint8_t b : a) h = (h ^ b) * 1099511628211ull;
        return static_cast<std::size_t>(h);
    }
};

template <class T>
class PrefixTable {
public:
    struct Hit {
        AddrBytes network;
        unsigned prefix;
        const T* value;
    };

    // `max_prefix` is 32 for IPv4 and 128 for IPv6.
    explicit PrefixTable(unsigned max_prefix) : by_length_(max_prefix + 1) {}

    // The value of exactly this network, created empty when the network is new.
    // `network` must already be masked to `prefix`.
    T& entry(const AddrBytes& network, unsigned prefix) {
        TAVO_CHECK(prefix < by_length_.size(), "prefix length beyond the family's width");
        TAVO_CHECK(mask_addr(network, prefix) == network, "network has host bits set");
        auto& level = by_length_[prefix];
        if (level.empty()) {
            lengths_.push_back(prefix);
            std::sort(lengths_.begin(), lengths_.end(), std::greater<>());
        }
        return level[network];
    }

    // The value of exactly this network, or null.
    const T* find_exact(const AddrBytes& network, unsigned prefix) const {
        if (prefix >= by_length_.size()) return nullptr;
        const auto& level = by_length_[prefix];
        auto it = level.find(network);
        return it == level.end() ? nullptr : &it->second;
    }

    // The longest stored network that contains `addr`, or none.
    std::optional<Hit> longest_match(const AddrBytes& addr) const {
        for (unsigned prefix : lengths_) {
            const AddrBytes network = mask_addr(addr, prefix);
            const auto& level = by_length_[prefix];
            if (auto it = level.find(network); it != level.end()) return Hit{network, prefix, &it->second};
        }
        return std::nullopt;
    }

    std::size_t size() const {
        std::size_t n = 0;
        for (const auto& level : by_length_) n += level.size();
        return n;
    }

private:
    std::vector<std::unordered_map<AddrBytes, T, AddrBytesHash>> by_length_;
    std::vector<unsigned> lengths_;  // lengths that hold a network, longest first
};

}  // namespace routing
