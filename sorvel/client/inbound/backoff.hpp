#pragma once
// The mixed listener's per-/24 backoff: IPv4 networks whose clients keep opening
// connections that speak neither SOCKS5 nor HTTP are refused for a while.
//
// Counting: a classifying error of a client counts against its /24 network in a window of
// 60 s (a new window starts at the first error more than 60 s after the window's start).
// The 21st error of a window engages a backoff of 60 s, during which every connection from
// the network is closed before its first byte is read. Loopback clients (127.0.0.0/8) and
// IPv6 clients, IPv4-mapped ones included, are never counted. Entries are never removed.
//
// The table is only ever try-locked: a busy table skips the check or the count, so it
// never delays a client.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/clock.hpp"
#include "base/net.hpp"
#include "sorvel/client/relay/context.hpp"

namespace client::inbound {

using BackoffKey = std::array<std::uint8_t, 3>;  // the first three octets

struct BackoffEntry {
    base::MonoTime window_start;                 // start of the current counting window
    std::optional<base::MonoTime> backoff_until; // none: no backoff in this window
    std::uint32_t classifying_errors = 0;        // saturating
};

class InboundBackoff final : public relay::ClientBackoff {
public:
    static constexpr std::uint32_t kThreshold = 20;           // more than this engages the backoff
    static constexpr std::chrono::seconds kWindow{60};
    static constexpr std::chrono::seconds kBackoff{60};

    explicit InboundBackoff(const base::MonotonicClock& clock = base::system_clock()) : clock_(&clock) {}
    InboundBackoff(const InboundBackoff&) = delete;
    InboundBackoff& operator=(const InboundBackoff&) = delete;

    // The client's /24 key: IPv4 outside 127.0.0.0/8 only.
    static std::optional<BackoffKey> key_for(const base::IpAddr& client);

    // True when the network is in backoff now. A busy table answers false.
    bool in_backoff(const BackoffKey& key);

    // Counts one classifying error. Returns the warning line (without its line end) when
    // this error engaged the backoff; a busy table counts nothing.
    std::optional<std::string> record_classifying_error(const BackoffKey& key);

    // ClientBackoff: the same two, by the client's address (one without a key is never
    // refused nor counted).
    bool refuses(const base::IpAddr& client) override;
    std::optional<std::string> count_classifying_error(const base::IpAddr& client) override;

    // The entry of a network, for tests and diagnostics (waits for the lock).
    std::optional<BackoffEntry> entry(const BackoffKey& key) const;

private:
    struct KeyHash {
        std::size_t operator()(const BackoffKey& k) const noexcept {
            return (std::size_t{k[0]} << 16) | (std::size_t{k[1]} << 8) | k[2];
        }
    };

    const base::MonotonicClock* clock_;
    mutable std::mutex mu_;
    std::unordered_map<BackoffKey, BackoffEntry, KeyHash> entries_;
};

}  // namespace client::inbound
