#pragma once
// The one mapping of a fake IP back to its name, for every captured or proxied target,
// TCP and UDP alike. Header only: the UDP flows of TUN mode use it without the rest of
// the connection road.

#include <optional>
#include <utility>

#include "base/target_addr.hpp"
#include "dns/fake_ip_pool.hpp"

namespace client::dispatch {

// Whether the address lies in the fake range and the table maps it back: the name as a
// target; the target itself when it is no fake IP or there is no table; none for a fake IP
// the table does not know.
inline std::optional<base::TargetAddr> map_fake_ip(const base::TargetAddr& target, const dns::FakeIpPool* fake_ips) {
    if (fake_ips == nullptr || !target.is_ipv4() || !dns::FakeIpPool::in_fake_range(target.as_ipv4())) return target;
    auto name = fake_ips->reverse_lookup(target.as_ipv4());
    if (!name) return std::nullopt;
    return base::TargetAddr::domain(std::move(*name));
}

}  // namespace client::dispatch
