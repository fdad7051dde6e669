#include "kvxtp/kvxtp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <type_traits>

#include "base/debug.hpp"

namespace kvxtp {
namespace {

void put_u16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void put_u32(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

std::uint16_t get_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

std::uint32_t get_u32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

// Reads fields from the front of a complete input. A field that is missing is Empty
// when the input was empty to begin with, Truncated otherwise.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

    std::size_t left() const { return in_.size() - pos_; }

    std::expected<const std::uint8_t*, KvxtpError> take(std::size_t n) {
        if (left() < n) return std::unexpected(in_.empty() ? KvxtpError::empty() : KvxtpError::truncated());
        const std::uint8_t* p = in_.data() + pos_;
        pos_ += n;
        return p;
    }

private:
    std::span<const std::uint8_t> in_;
    std::size_t pos_ = 0;
};

std::expected<TargetAddr, KvxtpError> read_target(Reader& r) {
    auto type = r.take(1);
    if (!type) return std::unexpected(type.error());
    switch (**type) {
        case kAddrIpv4: {
            auto p = r.take(4);
            if (!p) return std::unexpected(p.error());
            base::Ipv4Addr a;
            std::copy_n(*p, 4, a.octets.begin());
            return TargetAddr::ipv4(a);
        }
        case kAddrIpv6: {
            auto p = r.take(16);
            if (!p) return std::unexpected(p.error());
            base::Ipv6Addr a;
            std::copy_n(*p, 16, a.octets.begin());
            return TargetAddr::ipv6(a);
        }
        case kAddrDomain: {
            auto len = r.take(1);
            if (!len) return std::unexpected(len.error());
            if (**len == 0) return std::unexpected(KvxtpError::invalid_domain_length());
            auto p = r.take(**len);
            if (!p) return std::unexpected(p.error());
            std::string name(reinterpret_cast<const char*>(*p), **len);
            for (unsigned char c : name) {
                if (c >= 0x80) return std::unexpected(KvxtpError::invalid_domain());
            }
            return TargetAddr::domain(std::move(name));
        }
        default: return std::unexpected(KvxtpError::unknown_address_type(**type));
    }
}

}  // namespace

std::string TargetAddr::debug() const {
    switch (kind()) {
        case Kind::Ipv4: return fmt::format("Ipv4({})", as_ipv4().to_string());
        case Kind::Domain: return fmt::format("Domain({})", base::debug_str(as_domain()));
        case Kind::Ipv6: return fmt::format("Ipv6({})", as_ipv6().to_string());
    }
    return {};
}

OpenRequest set_initial_data(OpenRequest request, Bytes data) {
    request.initial_data = std::move(data);
    if (request.initial_data.empty()) {
        request.flags = static_cast<std::uint8_t>(request.flags & ~kOpenFlagInitialData);
    } else {
        request.flags = static_cast<std::uint8_t>(request.flags | kOpenFlagInitialData);
    }
    return request;
}

std::expected<void, KvxtpError> encode_target_addr(Bytes& out, const TargetAddr& target) {
    switch (target.kind()) {
        case TargetAddr::Kind::Ipv4:
            out.push_back(kAddrIpv4);
            out.insert(out.end(), target.as_ipv4().octets.begin(), target.as_ipv4().octets.end());
            return {};
        case TargetAddr::Kind::Ipv6:
            out.push_back(kAddrIpv6);
            out.insert(out.end(), target.as_ipv6().octets.begin(), target.as_ipv6().octets.end());
            return {};
        case TargetAddr::Kind::Domain: {
            const std::string& name = target.as_domain();
            if (name.empty() || name.size() > 255) return std::unexpected(KvxtpError::invalid_domain_length());
            for (unsigned char c : name) {
                if (c >= 0x80) return std::unexpected(KvxtpError::invalid_domain());
            }
            out.push_back(kAddrDomain);
            out.push_back(static_cast<std::uint8_t>(name.size()));
            out.insert(out.end(), name.begin(), name.end());
            return {};
        }
    }
    return {};
}

std::expected<Bytes, KvxtpError> encode_open_request(const OpenRequest& request) {
    if ((request.flags & kOpenFlagReserved) != 0) return std::unexpected(KvxtpError::reserved_flags(request.flags));
    // Checked whatever bit 0 says: a request never holds more than fits.
    if (request.initial_data.size() > kMaxInitialData) {
        return std::unexpected(KvxtpError::initial_data_too_large(request.initial_data.size()));
    }
    const bool with_data = (request.flags & kOpenFlagInitialData) != 0;
    Bytes out;
    out.reserve(2 + 257 + 3 + (with_data ? request.initial_data.size() : 0));
    out.push_back(kVersion);
    out.push_back(static_cast<std::uint8_t>(request.command));
    if (auto r = encode_target_addr(out, request.target); !r) return std::unexpected(r.error());
    put_u16(out, request.port);
    out.push_back(request.flags);
    if (with_data) out.insert(out.end(), request.initial_data.begin(), request.initial_data.end());
    return out;
}

std::expected<Bytes, KvxtpError> encode_datagram(const AssocDatagram& d) {
    if (d.payload.size() > kMaxDatagramPayload) {
        return std::unexpected(KvxtpError::datagram_payload_too_large(d.payload.size()));
    }
    Bytes out;
    out.reserve(4 + 257 + 4 + d.payload.size());
    put_u32(out, d.assoc_id);
    if (auto r = encode_target_addr(out, d.target); !r) return std::unexpected(r.error());
    put_u16(out, d.port);
    put_u16(out, static_cast<std::uint16_t>(d.payload.size()));
    out.insert(out.end(), d.payload.begin(), d.payload.end());
    return out;
}

std::expected<AssocDatagram, KvxtpError> decode_datagram(std::span<const std::uint8_t> bytes) {
    Reader r(bytes);
    AssocDatagram d;
    auto id = r.take(4);
    if (!id) return std::unexpected(id.error());
    d.assoc_id = get_u32(*id);
    auto target = read_target(r);
    if (!target) return std::unexpected(target.error());
    d.target = std::move(*target);
    auto port = r.take(2);
    if (!port) return std::unexpected(port.error());
    d.port = get_u16(*port);
    auto len_field = r.take(2);
    if (!len_field) return std::unexpected(len_field.error());
    const std::size_t len = get_u16(*len_field);
    if (len > kMaxDatagramPayload) return std::unexpected(KvxtpError::datagram_payload_too_large(len));
    auto payload = r.take(len);
    if (!payload) return std::unexpected(payload.error());
    if (r.left() != 0) return std::unexpected(KvxtpError::trailing_bytes());
    d.payload.assign(*payload, *payload + len);
    return d;
}

std::expected<Bytes, KvxtpError> encode_control_frame(const ControlFrame& frame) {
    if (const auto* stats = frame.get_if<ControlFrame::Stats>(); stats && stats->body.size() >= kMaxControlFrame) {
        return std::unexpected(KvxtpError::control_frame_too_large(stats->body.size() + 1));
    }
    Bytes out;
    std::visit(
        [&out](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, ControlFrame::HeartbeatPing>) {
                out.push_back(ControlFrame::kOpHeartbeatPing);
                out.insert(out.end(), v.bytes.begin(), v.bytes.end());
            } else if constexpr (std::is_same_v<T, ControlFrame::HeartbeatPong>) {
                out.push_back(ControlFrame::kOpHeartbeatPong);
                out.insert(out.end(), v.bytes.begin(), v.bytes.end());
            } else if constexpr (std::is_same_v<T, ControlFrame::AssocClose>) {
                out.push_back(ControlFrame::kOpAssocClose);
                put_u32(out, v.assoc_id);
                out.push_back(v.reason);
            } else if constexpr (std::is_same_v<T, ControlFrame::Stats>) {
                out.reserve(1 + v.body.size());
                out.push_back(ControlFrame::kOpStats);
                out.insert(out.end(), v.body.begin(), v.body.end());
            } else if constexpr (std::is_same_v<T, ControlFrame::Caps>) {
                // Op byte and 15 body bytes: the field sizes add up to 15.
                out.push_back(ControlFrame::kOpCaps);
                put_u32(out, v.version);
                put_u32(out, v.flags);
                put_u16(out, v.max_streams);
                put_u32(out, v.max_inflight_bytes);
                out.push_back(v.hop_count);
            } else {
                static_assert(std::is_same_v<T, ControlFrame::UdpAssocReady>);
                out.push_back(ControlFrame::kOpUdpAssocReady);
                put_u32(out, v.assoc_id);
            }
        },
        frame.value);
    if (out.size() > kMaxControlFrame) return std::unexpected(KvxtpError::control_frame_too_large(out.size()));
    return out;
}

std::expected<ControlFrame, KvxtpError> decode_control_frame(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > kMaxControlFrame) return std::unexpected(KvxtpError::control_frame_too_large(bytes.size()));
    if (bytes.empty()) return std::unexpected(KvxtpError::empty());
    const std::uint8_t op = bytes[0];
    const std::uint8_t* b = bytes.data() + 1;
    const std::size_t n = bytes.size();
    // Total length (op included) of a fixed layout: shorter is Truncated, longer TrailingBytes.
    auto exact = [n](std::size_t want) -> std::expected<void, KvxtpError> {
        if (n < want) return std::unexpected(KvxtpError::truncated());
        if (n > want) return std::unexpected(KvxtpError::trailing_bytes());
        return {};
    };
    switch (op) {
        case ControlFrame::kOpHeartbeatPing:
        case ControlFrame::kOpHeartbeatPong: {
            if (auto r = exact(5); !r) return std::unexpected(r.error());
            std::array<std::uint8_t, 4> four{b[0], b[1], b[2], b[3]};
            if (op == ControlFrame::kOpHeartbeatPing) return ControlFrame(ControlFrame::HeartbeatPing{four});
            return ControlFrame(ControlFrame::HeartbeatPong{four});
        }
        case ControlFrame::kOpAssocClose:
            if (auto r = exact(6); !r) return std::unexpected(r.error());
            return ControlFrame(ControlFrame::AssocClose{get_u32(b), b[4]});
        case ControlFrame::kOpStats: return ControlFrame(ControlFrame::Stats{Bytes(b, b + (n - 1))});
        case ControlFrame::kOpCaps: {
            // 16 bytes carry the hop count; a peer that leaves it out sends 15.
            if (n < 15) return std::unexpected(KvxtpError::truncated());
            if (n > 16) return std::unexpected(KvxtpError::trailing_bytes());
            ControlFrame::Caps caps;
            caps.version = get_u32(b);
            caps.flags = get_u32(b + 4);
            caps.max_streams = get_u16(b + 8);
            caps.max_inflight_bytes = get_u32(b + 10);
            caps.hop_count = n == 16 ? b[14] : kDefaultHopCount;
            return ControlFrame(caps);
        }
        case ControlFrame::kOpUdpAssocReady:
            if (auto r = exact(5); !r) return std::unexpected(r.error());
            return ControlFrame(ControlFrame::UdpAssocReady{get_u32(b)});
        default: return std::unexpected(KvxtpError::unknown_control_op(op));
    }
}

std::string ControlFrame::debug() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, HeartbeatPing>) {
                return fmt::format("HeartbeatPing({})", base::debug_bytes(v.bytes));
            } else if constexpr (std::is_same_v<T, HeartbeatPong>) {
                return fmt::format("HeartbeatPong({})", base::debug_bytes(v.bytes));
            } else if constexpr (std::is_same_v<T, AssocClose>) {
                return fmt::format("AssocClose {{ assoc_id: {}, reason: {} }}", v.assoc_id, v.reason);
            } else if constexpr (std::is_same_v<T, Stats>) {
                return fmt::format("Stats({})", base::debug_bytes(v.body));
            } else if constexpr (std::is_same_v<T, Caps>) {
                return fmt::format(
                    "Caps {{ version: {}, flags: {}, max_streams: {}, max_inflight_bytes: {}, hop_count: {} }}",
                    v.version, v.flags, v.max_streams, v.max_inflight_bytes, v.hop_count);
            } else {
                return fmt::format("UdpAssocReady({})", v.assoc_id);
            }
        },
        value);
}

}  // namespace kvxtp

std::size_t std::hash<kvxtp::TargetAddr>::operator()(const kvxtp::TargetAddr& t) const noexcept {
    const std::size_t tag = static_cast<std::size_t>(t.kind()) * 0x9e3779b97f4a7c15ULL;
    switch (t.kind()) {
        case kvxtp::TargetAddr::Kind::Ipv4: return tag ^ std::hash<base::IpAddr>{}(base::IpAddr(t.as_ipv4()));
        case kvxtp::TargetAddr::Kind::Domain: return tag ^ std::hash<std::string>{}(t.as_domain());
        case kvxtp::TargetAddr::Kind::Ipv6: return tag ^ std::hash<base::IpAddr>{}(base::IpAddr(t.as_ipv6()));
    }
    return tag;
}
