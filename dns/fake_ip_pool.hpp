#pragma once
// The table of fake IPv4 addresses handed out for names that the split-DNS server does not
// resolve itself. Connection paths map an address back to its name. One per process,
// shared by every task; one short lock over all fields.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/net.hpp"

namespace dns {

class FakeIpPool {
public:
    // Addresses handed out: 198.18.0.2 up to and including 198.19.255.254.
    static constexpr std::uint32_t kFirstAddr = 0xC6120002;
    static constexpr std::uint32_t kLastAddr = 0xC613FFFE;
    static constexpr std::size_t kRangeSize = kLastAddr - kFirstAddr + 1;  // 131069
    static constexpr std::size_t kDefaultCapacity = 65536;
    static constexpr std::uint32_t kDefaultTtlSecs = 30;

    // A capacity above the size of the range is clamped to it: a larger table would wrap
    // onto addresses that still stand for live names. Capacity 0 keeps the last name only.
    FakeIpPool(std::size_t capacity, std::uint32_t ttl_secs);
    // The empty table used when no DNS server runs.
    FakeIpPool() : FakeIpPool(kDefaultCapacity, kDefaultTtlSecs) {}

    // Whether the address lies in 198.18.0.0/15, the range fake addresses come from (the
    // whole block, handed out or not): such a target stands for a name, never for a host.
    static constexpr bool in_fake_range(const base::Ipv4Addr& a) {
        return a.octets[0] == 198 && (a.octets[1] == 18 || a.octets[1] == 19);
    }

    FakeIpPool(const FakeIpPool&) = delete;
    FakeIpPool& operator=(const FakeIpPool&) = delete;

    // The address standing for the name (ASCII letters compared without case), handing
    // out the next one, and evicting the oldest entry at capacity, when it has none.
    base::Ipv4Addr allocate(std::string_view name);
    // The lower-case name the address stands for.
    std::optional<std::string> reverse_lookup(base::Ipv4Addr addr) const;

    // The TTL the answer policy writes into its fake answers; the pool never expires entries.
    std::uint32_t ttl_secs() const { return ttl_secs_; }
    // The capacity in force (after clamping).
    std::size_t capacity() const { return capacity_; }
    std::size_t size() const;

private:
    const std::size_t capacity_;
    const std::uint32_t ttl_secs_;

    mutable std::mutex mu_;
    std::deque<std::uint32_t> order_;  // oldest first
    std::unordered_map<std::string, std::uint32_t> by_name_;
    std::unordered_map<std::uint32_t, std::string> by_ip_;
    std::uint32_t next_ = kFirstAddr;
};

}  // namespace dns
