#pragma once
// Conversions between the system's address types and Asio's (header-only, so base itself
// does not depend on Asio).

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "base/net.hpp"

namespace base {

inline asio::ip::address to_asio(const IpAddr& a) {
    if (a.is_v4()) return asio::ip::address_v4(a.v4().octets);
    return asio::ip::address_v6(a.v6().octets);
}

inline IpAddr from_asio(const asio::ip::address& a) {
    if (a.is_v4()) return Ipv4Addr{a.to_v4().to_bytes()};
    return Ipv6Addr{a.to_v6().to_bytes()};
}

template <class Protocol>
inline typename Protocol::endpoint to_endpoint(const SocketAddr& s) {
    return typename Protocol::endpoint(to_asio(s.ip), s.port);
}

template <class Endpoint>
inline SocketAddr from_endpoint(const Endpoint& e) {
    return SocketAddr{from_asio(e.address()), e.port()};
}

}  // namespace base
