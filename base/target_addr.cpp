/*
 * Gives a target its debug text and its hash, both by switching on which kind of host it holds.
 */
#include "base/target_addr.hpp"

#include <fmt/format.h>

#include <functional>

#include "base/debug.hpp"

namespace base {

std::string TargetAddr::debug() const {
    switch (kind()) {
        case Kind::Ipv4: return fmt::format("Ipv4({})", as_ipv4().to_string());
        // Unlike the addresses, a name is quoted and escaped.
        case Kind::Domain: return fmt::format("Domain({})", debug_str(as_domain()));
        case Kind::Ipv6: return fmt::format("Ipv6({})", as_ipv6().to_string());
    }
    return {};
}

}  // namespace base

std::size_t std::hash<base::TargetAddr>::operator()(const base::TargetAddr& t) const noexcept {
    // Mixes the kind into the hash; Ipv4 is kind 0, so its tag is 0.
    const std::size_t tag = static_cast<std::size_t>(t.kind()) * 0x9e3779b97f4a7c15ULL;
    switch (t.kind()) {
        case base::TargetAddr::Kind::Ipv4: return tag ^ std::hash<base::IpAddr>{}(base::IpAddr(t.as_ipv4()));
        // Hashes the name as held, in step with operator==: names differing in case are different
        // keys.
        case base::TargetAddr::Kind::Domain: return tag ^ std::hash<std::string>{}(t.as_domain());
        case base::TargetAddr::Kind::Ipv6: return tag ^ std::hash<base::IpAddr>{}(base::IpAddr(t.as_ipv6()));
    }
    return tag;
}
