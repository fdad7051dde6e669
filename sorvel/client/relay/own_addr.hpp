#pragma once
// The mixed listener's own address as a target. A request whose target is the listener
// itself would come straight back in as a new client, which sends it out again: one
// request would take streams and connections without end. Such targets are refused
// before anything is opened, and a direct connection checks the addresses a name resolves
// to before it connects.

#include <cstdint>
#include <optional>
#include <string>

#include "base/target_addr.hpp"
#include "base/net.hpp"
#include "diag/log.hpp"

namespace client::relay {

// Whether the address belongs to this machine: loopback, the unspecified address (a
// connection to it reaches the loopback interface), or an address a socket can be bound to.
bool is_own_address(const base::IpAddr& ip);

// Whether a connection to `target` would reach the listener bound on `listen`: the same
// port and the same address, or any address of this machine when `listen` is a wildcard.
bool reaches_listener(const base::SocketAddr& listen, const base::SocketAddr& target);

// Whether a request for `target`:`port` is for the listener at `listen` itself (an IPv4
// target only: names are checked where they resolve). When it is, the route line
// "route {target} -> block" is written through `diag`, as for a blocked target.
bool is_listener_target(const base::TargetAddr& target, std::uint16_t port,
                        const std::optional<base::SocketAddr>& listen, const diag::Diag& diag);

// The refusal of a direct connection that would reach the listener itself.
struct OwnListenerTarget {
    base::SocketAddr target;
    std::string display() const { return "target " + target.to_string() + " is this proxy's own listener"; }
    std::string debug() const { return "OwnListenerTarget(" + target.to_string() + ")"; }
};

}  // namespace client::relay
