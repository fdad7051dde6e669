#pragma once
// One network of a rule: family, address with host bits cleared, prefix length.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/net.hpp"
#include "routing/error.hpp"
#include "routing/prefix_table.hpp"

namespace routing {

struct CidrEntry {
    static constexpr std::uint8_t kIpv4 = 0;
    static constexpr std::uint8_t kIpv6 = 1;

    std::uint8_t family = kIpv4;
    AddrBytes addr{};  // network order; IPv4 in the first 4 bytes; host bits zero
    std::uint8_t prefix = 0;

    // Whether the address is of this entry's family and inside its network. An
    // IPv4-mapped IPv6 address is IPv6.
    bool contains(const base::IpAddr& ip) const;

    // The address in its standard text form: "10.0.0.0", "2001:db8::".
    std::string addr_text() const;

    friend bool operator==(const CidrEntry&, const CidrEntry&) = default;
};

struct CidrEntryHash {
    std::size_t operator()(const CidrEntry& e) const noexcept {
        return AddrBytesHash{}(e.addr) ^ (std::size_t{e.family} << 8) ^ std::size_t{e.prefix};
    }
};

// The family and bytes of an address as the tables key them.
std::uint8_t family_of(const base::IpAddr& ip);
AddrBytes addr_bytes(const base::IpAddr& ip);

// "address/prefix": the address in its strict text form (IPv4 dotted decimal, else
// IPv6), the prefix decimal with an optional leading "+", at most 32 or 128. Host bits are
// cleared: 10.1.2.3/8 gives 10.0.0.0/8. A failure carries the whole text.
std::expected<CidrEntry, RoutingError> parse_cidr(std::string_view text);

}  // namespace routing
