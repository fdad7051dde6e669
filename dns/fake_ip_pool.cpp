#include "dns/fake_ip_pool.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace dns {

FakeIpPool::FakeIpPool(std::size_t capacity, std::uint32_t ttl_secs)
    : capacity_(std::min(capacity, kRangeSize)), ttl_secs_(ttl_secs) {}

base::Ipv4Addr FakeIpPool::allocate(std::string_view name) {
    std::string key = base::ascii_lower(name);
    std::lock_guard lock(mu_);
    if (auto it = by_name_.find(key); it != by_name_.end()) {
        // A repeated query does not make the entry younger.
        return base::Ipv4Addr::from_u32(it->second);
    }
    if (order_.size() >= capacity_ && !order_.empty()) {
        const std::uint32_t oldest = order_.front();
        order_.pop_front();
        if (auto it = by_ip_.find(oldest); it != by_ip_.end()) {
            by_name_.erase(it->second);
            by_ip_.erase(it);
        }
    }
    // Entries are handed out in sequence and evicted oldest first, so with the capacity
    // bounded by the range the address coming round again is always free by now.
    const std::uint32_t addr = next_;
    next_ = addr == kLastAddr ? kFirstAddr : addr + 1;
    by_ip_.insert_or_assign(addr, key);
    by_name_.insert_or_assign(std::move(key), addr);
    order_.push_back(addr);
    return base::Ipv4Addr::from_u32(addr);
}

std::optional<std::string> FakeIpPool::reverse_lookup(base::Ipv4Addr addr) const {
    std::lock_guard lock(mu_);
    if (auto it = by_ip_.find(addr.to_u32()); it != by_ip_.end()) return it->second;
    return std::nullopt;
}

std::size_t FakeIpPool::size() const {
    std::lock_guard lock(mu_);
    return order_.size();
}

}  // namespace dns
