#pragma once
// Datagrams above the side channel's payload limit: the test with its line, and the
// ICMP "fragmentation needed" message written into the adapter toward the application,
// as a router on the path would send it, so that the application shrinks its datagrams
// instead of losing them without a word.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/clock.hpp"
#include "base/net.hpp"
#include "base/target_addr.hpp"
#include "config/resolved.hpp"
#include "diag/counters.hpp"
#include "diag/log.hpp"
#include "rt/runtime.hpp"
#include "tun-win/packet_channel.hpp"

namespace client::tun {

inline constexpr std::size_t kPmtuSignalLen = 56;
// At most one signal per flow in this time.
inline constexpr std::chrono::milliseconds kPmtuSignalInterval{500};
// The next-hop MTU the signal names: the limit plus the IPv4 and UDP headers, kept
// within what every IPv4 host must accept and an Ethernet link carries.
inline constexpr std::uint16_t kPmtuSignalMinMtu = 576;
inline constexpr std::uint16_t kPmtuSignalMaxMtu = 1500;

// True when a payload of `payload_len` bytes for `target`:`port` is to be dropped: it is
// above a non-zero native_udp_max_payload and the policy is drop. Every payload above the
// limit writes the oversized line through `err` (one whole line, line end included), under
// either policy.
bool check_native_oversized_payload(const config::ResolvedClientConfig& config, const base::TargetAddr& target,
                                    std::uint16_t port, std::size_t payload_len,
                                    const diag::LineSink& err = [](std::string_view line) {
                                        diag::write_line_to(stderr, line);
                                    });

// native_udp_max_payload + 28 within 576..1500, without wrapping for any limit.
std::uint16_t pmtu_next_hop_mtu(std::uint64_t max_payload);

// The 56-byte IPv4/ICMP destination-unreachable, fragmentation-needed message from `dst`
// (where the application sent its datagram) to `app`, quoting the IPv4 and UDP headers
// of a datagram of `payload_len` bytes (lengths saturating at 65535).
std::array<std::uint8_t, kPmtuSignalLen> build_pmtu_signal(base::Ipv4Addr dst_addr, std::uint16_t dst_port,
                                                           base::Ipv4Addr app_addr, std::uint16_t app_port,
                                                           std::uint16_t next_hop_mtu, std::size_t payload_len);

// What inject_pmtu_signal uses besides its arguments; tests give their own.
struct PmtuSignalEnv {
    const base::MonotonicClock& clock = base::system_clock();
    diag::TransportCounters& counters = diag::transport_counters();
    diag::Diag& diag = diag::process_diag();
};

// Writes the fragmentation-needed message for an oversized datagram into `tx`, unless
// the flow's `last_signal` lies less than 500 ms back (or ahead); records the time of
// the signal in `last_signal`, counts it as a PMTU black hole and writes the throttled
// line. A closed transmit channel is ignored: the caller drops the datagram either way.
// `tx` and `last_signal` must outlive the returned task.
rt::Task<void> inject_pmtu_signal(tun_win::PacketSender& tx, std::optional<base::MonoTime>& last_signal,
                                  std::uint64_t max_payload, std::size_t payload_len, base::Ipv4Addr dst_addr,
                                  std::uint16_t dst_port, base::Ipv4Addr app_addr, std::uint16_t app_port,
                                  PmtuSignalEnv env = {});

}  // namespace client::tun
