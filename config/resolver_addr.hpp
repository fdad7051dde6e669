#pragma once
// The address form of the resolvers named in [dns] (`upstream_direct`,
// `upstream_geo_local`).

#include <optional>
#include <string_view>

#include "base/net.hpp"

namespace config {

// Port of a resolver written without one.
inline constexpr std::uint16_t kDefaultResolverPort = 53;

// "ip:port" or "[v6]:port" with a port in 1..=65535, or a bare IPv4 or IPv6 address,
// which means port 53. Anything else, port 0 included, is none.
std::optional<base::SocketAddr> parse_resolver_addr(std::string_view text);

}  // namespace config
