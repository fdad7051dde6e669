/*
 * Parses "address/prefix" text into a CidrEntry and tests addresses against it. parse_cidr stores
 * the address already masked, and contains masks the candidate with the same prefix, so a match is
 * plain equality.
 */
#include "routing/cidr.hpp"

#include <algorithm>
#include <optional>

namespace routing {

std::uint8_t family_of(const base::IpAddr& ip) { return ip.is_v4() ? CidrEntry::kIpv4 : CidrEntry::kIpv6; }

AddrBytes addr_bytes(const base::IpAddr& ip) {
    // An IPv4 address fills the first four bytes and the rest stay zero, so whole arrays can be
    // compared.
    AddrBytes out{};
    if (ip.is_v4()) {
        std::copy(ip.v4().octets.begin(), ip.v4().octets.end(), out.begin());
    } else {
        out = ip.v6().octets;
    }
    return out;
}

bool CidrEntry::contains(const base::IpAddr& ip) const {
    if (family_of(ip) != family) return false;
    return mask_addr(addr_bytes(ip), prefix) == addr;
}

std::string CidrEntry::addr_text() const {
    if (family == kIpv4) return base::Ipv4Addr{{addr[0], addr[1], addr[2], addr[3]}}.to_string();
    return base::Ipv6Addr{addr}.to_string();
}

namespace {

// An unsigned 8-bit decimal: one optional "+", then digits only, at most 255.
std::optional<unsigned> parse_prefix_u8(std::string_view s) {
    // So "+8" and "08" both read as 8, while "+" alone fails.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checked at each digit, so the value never exceeds 2559 and cannot overflow.
        if (value > 255) return std::nullopt;
    }
    return value;
}

}  // namespace

std::expected<CidrEntry, RoutingError> parse_cidr(std::string_view text) {
    auto fail = [&] { return std::unexpected(RoutingError::invalid_cidr(std::string(text))); };
    const auto slash = text.find('/');
    if (slash == std::string_view::npos || slash + 1 == text.size()) return fail();
    const auto ip = base::parse_ip(text.substr(0, slash));
    if (!ip) return fail();
    const auto prefix = parse_prefix_u8(text.substr(slash + 1));
    if (!prefix) return fail();
    // 33 fits in eight bits but is too long for IPv4.
    if (*prefix > (ip->is_v4() ? 32u : 128u)) return fail();
    CidrEntry entry;
    entry.family = family_of(*ip);
    entry.prefix = static_cast<std::uint8_t>(*prefix);
    entry.addr = mask_addr(addr_bytes(*ip), *prefix);
    return entry;
}

}  // namespace routing
