/*
 * Tests payload sizes against the configured native UDP limit and builds the ICMP error that
 * answers an oversized datagram. check_native_oversized_payload only logs and gives the drop
 * verdict; inject_pmtu_signal applies the rate limit, derives the MTU, builds the message and
 * queues it for the adapter. The second does not compare payload and limit itself, so it is to be
 * called only for a datagram already found too big. The state kept between calls is the caller's
 * last_signal, one per flow.
 */
#include "sorvel/client/tun/pmtu_signal.hpp"

#include <algorithm>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "base/bytes.hpp"
#include "base/check.hpp"
#include "base/target_fmt.hpp"
#include "tun-win/packet.hpp"

namespace client::tun {
namespace {

constexpr std::uint8_t kProtocolIcmp = 1;
constexpr std::uint8_t kIcmpDestinationUnreachable = 3;
constexpr std::uint8_t kIcmpFragmentationNeeded = 4;
constexpr std::size_t kIcmpHeaderLen = 8;
constexpr std::size_t kIpUdpHeadersLen = tun_win::kIpv4HeaderLen + tun_win::kUdpHeaderLen;

// n + extra as a 16-bit length field, 65535 for anything larger.
std::uint16_t saturating_len(std::size_t n, std::size_t extra) {
    // Clamping n before the addition keeps the sum from wrapping: the largest size_t plus 28 would
    // come out as 27, whereas here it is 65535 + 28, cut to 65535.
    return static_cast<std::uint16_t>(std::min<std::size_t>(std::min<std::size_t>(n, 0xFFFF) + extra, 0xFFFF));
}

std::string_view policy_text(config::NativeUdpOversizedPolicy policy) {
    return policy == config::NativeUdpOversizedPolicy::Drop ? "drop" : "log";
}

void put_u16be(std::span<std::uint8_t> out, std::size_t at, std::uint16_t v) {
    base::ByteWriter(out.subspan(at, 2)).u16be(v);
}

}  // namespace

bool check_native_oversized_payload(const config::ResolvedClientConfig& config, const base::TargetAddr& target,
                                    std::uint16_t port, std::size_t payload_len, const diag::LineSink& err) {
    const std::uint64_t max = config.native_udp_max_payload;
    // Zero means no limit, and a payload of exactly max passes; neither writes a line.
    if (max == 0 || payload_len <= max) return false;
    err(fmt::format("tun-udp: native UDP oversized payload for {}: payload={} bytes, max={}, policy={}\n",
                    base::fmt_target(target, port), payload_len, max, policy_text(config.native_udp_oversized_policy)));
    return config.native_udp_oversized_policy == config::NativeUdpOversizedPolicy::Drop;
}

std::uint16_t pmtu_next_hop_mtu(std::uint64_t max_payload) {
    // Limits from 1472 up return before the addition, so the sum below is at most 1499 and the
    // cast loses nothing. A limit of 1200 gives 1228; for 100 the sum 128 is raised to 576.
    if (max_payload >= kPmtuSignalMaxMtu - kIpUdpHeadersLen) return kPmtuSignalMaxMtu;
    return std::max(kPmtuSignalMinMtu, static_cast<std::uint16_t>(max_payload + kIpUdpHeadersLen));
}

std::array<std::uint8_t, kPmtuSignalLen> build_pmtu_signal(base::Ipv4Addr dst_addr, std::uint16_t dst_port,
                                                           base::Ipv4Addr app_addr, std::uint16_t app_port,
                                                           std::uint16_t next_hop_mtu, std::size_t payload_len) {
    std::array<std::uint8_t, kPmtuSignalLen> out{};
    const std::span<std::uint8_t> all(out);
    const auto icmp = all.subspan(tun_win::kIpv4HeaderLen);
    // Bytes 28 to 47 of the message, inside the ICMP part that runs from byte 20 to the end.
    const auto quoted_ip = icmp.subspan(kIcmpHeaderLen, tun_win::kIpv4HeaderLen);

    // The outer header: from the host the application wrote to, back to the application.
    base::ByteWriter w(all);
    w.u8(0x45);
    w.u8(0);
    w.u16be(static_cast<std::uint16_t>(kPmtuSignalLen));
    w.u32be(0);  // identification, flags, fragment offset
    w.u8(tun_win::kIpv4Ttl);
    w.u8(kProtocolIcmp);
    w.u16be(0);  // header checksum, below
    w.u32be(dst_addr.to_u32());
    w.u32be(app_addr.to_u32());
    // The ICMP header.
    w.u8(kIcmpDestinationUnreachable);
    w.u8(kIcmpFragmentationNeeded);
    w.u16be(0);  // checksum, below
    w.u16be(0);
    w.u16be(next_hop_mtu);
    // The headers of the datagram that was too big, as the application sent it.
    w.u8(0x45);
    w.u8(0);
    w.u16be(saturating_len(payload_len, kIpUdpHeadersLen));
    w.u16be(0);
    w.u16be(tun_win::kIpv4DontFragment);
    w.u8(tun_win::kIpv4Ttl);
    w.u8(tun_win::kProtocolUdp);
    w.u16be(0);  // quoted header checksum, below
    // The reverse of the outer header's addresses, since this is the application's own datagram;
    // with the ports below they let the receiving stack find the socket concerned.
    w.u32be(app_addr.to_u32());
    w.u32be(dst_addr.to_u32());
    w.u16be(app_port);
    w.u16be(dst_port);
    w.u16be(saturating_len(payload_len, tun_win::kUdpHeaderLen));
    w.u16be(0);  // UDP checksum: none
    TAVO_CHECK(!w.failed() && w.size() == kPmtuSignalLen, "the PMTU signal is 56 bytes");

    // The quoted header's checksum is part of what the ICMP checksum covers.
    put_u16be(quoted_ip, 10, tun_win::internet_checksum(quoted_ip));
    // Each checksum is computed while its own field still holds the zero written above. The outer
    // one covers only the first 20 bytes, so it could be filled in at any point.
    put_u16be(icmp, 2, tun_win::internet_checksum(icmp));
    put_u16be(all, 10, tun_win::internet_checksum(all.first(tun_win::kIpv4HeaderLen)));
    return out;
}

rt::Task<void> inject_pmtu_signal(tun_win::PacketSender& tx, std::optional<base::MonoTime>& last_signal,
                                  std::uint64_t max_payload, std::size_t payload_len, base::Ipv4Addr dst_addr,
                                  std::uint16_t dst_port, base::Ipv4Addr app_addr, std::uint16_t app_port,
                                  PmtuSignalEnv env) {
    const base::MonoTime now = env.clock.now();
    // A signal in the future counts as recent too.
    if (last_signal && now - *last_signal < kPmtuSignalInterval) co_return;
    // Stored before the send can suspend, and kept whatever its outcome. Suppressed calls return
    // above without touching it, so a steady stream of oversized datagrams does not keep pushing
    // the next signal back.
    last_signal = now;

    const std::uint16_t mtu = pmtu_next_hop_mtu(max_payload);
    const auto message = build_pmtu_signal(dst_addr, dst_port, app_addr, app_port, mtu, payload_len);
    // Counts signals, not oversized datagrams: calls within the interval do not get this far.
    env.counters.pmtu_blackholes_detected.add();
    env.diag.log_throttled("native_udp_pmtu_signal",
                           "tun-udp: native UDP payload {}B exceeds relay max {}B; injected ICMP frag-needed "
                           "(next_hop_mtu={}) to {}:{} so the app shrinks instead of black-holing",
                           payload_len, max_payload, mtu, app_addr.to_string(), app_port);
    (void)co_await tun_win::send_tun_packet(tx, tun_win::TunPacket(std::vector<std::uint8_t>(message.begin(), message.end())));
}

}  // namespace client::tun
