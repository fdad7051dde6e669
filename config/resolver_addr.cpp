/*
 * Tries the text as an address with a port first; port 0 ends there, without a bare-address
 * attempt.
 */
#include "config/resolver_addr.hpp"

namespace config {

std::optional<base::SocketAddr> parse_resolver_addr(std::string_view text) {
    if (auto addr = base::parse_socket_addr(text)) {
        if (addr->port == 0) return std::nullopt;
        return *addr;
    }
    if (auto ip = base::parse_ip(text)) return base::SocketAddr{*ip, kDefaultResolverPort};
    return std::nullopt;
}

}  // namespace config
