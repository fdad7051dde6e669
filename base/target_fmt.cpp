/*
 * Joins a target's host and port into one text, switching on the host's kind.
 */
#include "base/target_fmt.hpp"

namespace base {

std::string fmt_target(const TargetAddr& target, std::uint16_t port) {
    std::string out;
    switch (target.kind()) {
        case TargetAddr::Kind::Ipv4: out = target.as_ipv4().to_string(); break;
        case TargetAddr::Kind::Domain: out = target.as_domain(); break;
        // Brackets keep the address's own colons apart from the one before the port.
        case TargetAddr::Kind::Ipv6:
            out.push_back('[');
            out += target.as_ipv6().to_string();
            out.push_back(']');
            break;
    }
    out.push_back(':');
    out += std::to_string(port);
    return out;
}

}  // namespace base
