#pragma once
// Packet loss over any TUN session: a rule per direction picks the packets that vanish,
// as a lossy link would lose them. Received packets are dropped before the caller sees
// them; sent packets are dropped before they reach the session.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "platform/tun_adapter.hpp"

namespace platform::testing {

// True to drop the packet. Called on the receiving or the sending thread of the session.
using TunDropRule = std::function<bool(std::span<const std::uint8_t> packet)>;
// How long to hold a sent packet (zero: not at all). Called on the sending thread. A held
// packet holds back every later one, as a slow link would, and the sending thread lets
// them go at its first send at or after the held packet's time.
using TunDelayRule = std::function<std::chrono::steady_clock::duration(std::span<const std::uint8_t> packet)>;

struct TunLossRules {
    TunDropRule drop_received;  // empty: drop nothing
    TunDropRule drop_sent;
    TunDelayRule delay_sent;  // empty: hold nothing
    std::atomic<std::uint64_t> dropped_received{0};
    std::atomic<std::uint64_t> dropped_sent{0};
};

// `inner` with the rules applied; `rules` stays shared with the caller, who reads the
// counts.
std::unique_ptr<TunSession> lossy_session(std::unique_ptr<TunSession> inner, std::shared_ptr<TunLossRules> rules);

// A loader whose drivers give lossy sessions over those of `inner`'s drivers.
TunDriverLoader lossy_loader(TunDriverLoader inner, std::shared_ptr<TunLossRules> rules);

}  // namespace platform::testing
