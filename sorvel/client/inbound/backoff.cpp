/*
 * Keeps an error count per IPv4 /24 network and answers whether that network is refused right now.
 * The calls that take an address reduce it to a three-octet key and pass it to the calls that take
 * a key, which share entries_ under mu_. Recording an error can open a window, raise the count or
 * set the end of a backoff. The check only compares that end with the clock, so an expired end
 * stays in the entry.
 */
#include "sorvel/client/inbound/backoff.hpp"

#include <limits>

#include <fmt/core.h>

namespace client::inbound {

std::optional<BackoffKey> InboundBackoff::key_for(const base::IpAddr& client) {
    if (!client.is_v4()) return std::nullopt;
    const auto& o = client.v4().octets;
    if (o[0] == 127) return std::nullopt;
    return BackoffKey{o[0], o[1], o[2]};
}

bool InboundBackoff::in_backoff(const BackoffKey& key) {
    std::unique_lock lk(mu_, std::try_to_lock);
    if (!lk.owns_lock()) return false;
    auto it = entries_.find(key);
    if (it == entries_.end() || !it->second.backoff_until) return false;
    // The end itself is outside the backoff: engaged at 0 s, the network is refused at 59 s and
    // admitted at 60 s.
    return clock_->now() < *it->second.backoff_until;
}

std::optional<std::string> InboundBackoff::record_classifying_error(const BackoffKey& key) {
    {
        std::unique_lock lk(mu_, std::try_to_lock);
        if (!lk.owns_lock()) return std::nullopt;
        const base::MonoTime now = clock_->now();
        // An existing entry is left as it is; a new one starts at 0 and becomes 1 below.
        auto [it, created] = entries_.try_emplace(key, BackoffEntry{now, std::nullopt, 0});
        BackoffEntry& e = it->second;
        // A window start later than now counts as no time passed.
        if (now > e.window_start && now - e.window_start > kWindow) {
            e.window_start = now;
            e.classifying_errors = 0;
            e.backoff_until.reset();
        }
        if (e.classifying_errors < std::numeric_limits<std::uint32_t>::max()) ++e.classifying_errors;
        // Error 20 returns here, error 21 goes on. Once an end is set, later errors in the window
        // neither extend it nor produce another line.
        if (e.classifying_errors <= kThreshold || e.backoff_until) return std::nullopt;
        e.backoff_until = base::saturating_add(now, kBackoff);
    }
    // Formatted after the lock is released, so building the string does not keep the table busy.
    return fmt::format("warn: per-/24 mixed-inbound backoff engaged for {}.{}.{}.0/24 ({} classifying errors in {} s window)",
                       key[0], key[1], key[2], kThreshold, kWindow.count());
}

bool InboundBackoff::refuses(const base::IpAddr& client) {
    const auto key = key_for(client);
    return key && in_backoff(*key);
}

std::optional<std::string> InboundBackoff::count_classifying_error(const base::IpAddr& client) {
    const auto key = key_for(client);
    if (!key) return std::nullopt;
    return record_classifying_error(*key);
}

std::optional<BackoffEntry> InboundBackoff::entry(const BackoffKey& key) const {
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

}  // namespace client::inbound
