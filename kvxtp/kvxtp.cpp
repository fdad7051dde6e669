/*
 * Encodes open requests, datagrams and control frames to bytes, and decodes datagrams and control
 * frames back. Open requests and datagrams place their target through encode_target_addr, and
 * decode_datagram reads it through read_target, so those two must keep the same type bytes and
 * layout. Each decoder accepts an input only if its layout accounts for the whole of it. Failures
 * return as a KvxtpError, and an encoder that fails part way drops its unfinished output. No state
 * is kept between calls.
 */
#include "kvxtp/kvxtp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>

#include "base/bytes.hpp"
#include "base/debug.hpp"

namespace kvxtp {
namespace {

// A field that is missing is Empty when the input was empty to begin with, Truncated
// otherwise.
KvxtpError missing(const base::ByteReader& r) {
    // With no input at all the first read gives Empty; three bytes where four are needed give
    // Truncated.
    return r.position() == 0 && r.remaining() == 0 ? KvxtpError::empty() : KvxtpError::truncated();
}

// Reads a type byte, then 4 bytes, 16 bytes, or a length byte and that many name bytes. For
// example, 03 02 61 62 gives the domain "ab" and leaves the reader at the port that follows.
std::expected<base::TargetAddr, KvxtpError> read_target(base::ByteReader& r) {
    const std::uint8_t type = r.u8();
    if (r.failed()) return std::unexpected(missing(r));
    switch (type) {
        case kAddrIpv4: {
            const auto p = r.take(4);
            if (r.failed()) return std::unexpected(missing(r));
            base::Ipv4Addr a;
            std::copy(p.begin(), p.end(), a.octets.begin());
            return base::TargetAddr::ipv4(a);
        }
        case kAddrIpv6: {
            const auto p = r.take(16);
            if (r.failed()) return std::unexpected(missing(r));
            base::Ipv6Addr a;
            std::copy(p.begin(), p.end(), a.octets.begin());
            return base::TargetAddr::ipv6(a);
        }
        case kAddrDomain: {
            const std::uint8_t len = r.u8();
            if (r.failed()) return std::unexpected(missing(r));
            // A zero length has its own error, so an empty name never gets through. No upper check
            // is needed because one byte cannot exceed 255.
            if (len == 0) return std::unexpected(KvxtpError::invalid_domain_length());
            const auto p = r.take(len);
            if (r.failed()) return std::unexpected(missing(r));
            std::string name(p.begin(), p.end());
            // The loop variable must be unsigned: where plain char is signed, a byte such as 0xC3
            // would be negative and pass the test. Only ASCII is enforced here, not the rules for
            // host names.
            for (unsigned char c : name) {
                if (c >= 0x80) return std::unexpected(KvxtpError::invalid_domain());
            }
            return base::TargetAddr::domain(std::move(name));
        }
        default: return std::unexpected(KvxtpError::unknown_address_type(type));
    }
}

}  // namespace

OpenRequest set_initial_data(OpenRequest request, Bytes data) {
    request.initial_data = std::move(data);
    if (request.initial_data.empty()) {
        // Clears bit 0 alone, so flags 0x03 become 0x02. The cast is needed because ~ and & work
        // on int.
        request.flags = static_cast<std::uint8_t>(request.flags & ~kOpenFlagInitialData);
    } else {
        request.flags = static_cast<std::uint8_t>(request.flags | kOpenFlagInitialData);
    }
    return request;
}

std::expected<void, KvxtpError> encode_target_addr(Bytes& out, const base::TargetAddr& target) {
    base::ByteWriter w(out);
    switch (target.kind()) {
        case base::TargetAddr::Kind::Ipv4:
            w.u8(kAddrIpv4);
            w.bytes(target.as_ipv4().octets);
            return {};
        case base::TargetAddr::Kind::Ipv6:
            w.u8(kAddrIpv6);
            w.bytes(target.as_ipv6().octets);
            return {};
        case base::TargetAddr::Kind::Domain: {
            const std::string& name = target.as_domain();
            // Both domain checks come before the first write, which is what leaves the output
            // untouched on failure. 255 is the most the single length byte can express.
            if (name.empty() || name.size() > 255) return std::unexpected(KvxtpError::invalid_domain_length());
            for (unsigned char c : name) {
                if (c >= 0x80) return std::unexpected(KvxtpError::invalid_domain());
            }
            w.u8(kAddrDomain);
            w.u8_prefixed([&] { w.bytes(name); });
            return {};
        }
    }
    return {};
}

std::expected<Bytes, KvxtpError> encode_open_request(const OpenRequest& request) {
    // The mask covers bits 2 to 7, so bit 1 passes and is written as given. The error carries the
    // whole flags byte, not just the reserved bits.
    if ((request.flags & kOpenFlagReserved) != 0) return std::unexpected(KvxtpError::reserved_flags(request.flags));
    // Checked whatever bit 0 says: a request never holds more than fits.
    if (request.initial_data.size() > kMaxInitialData) {
        return std::unexpected(KvxtpError::initial_data_too_large(request.initial_data.size()));
    }
    // The flag decides what is sent, not the data: with bit 0 clear, any data held in the request
    // is left out.
    const bool with_data = (request.flags & kOpenFlagInitialData) != 0;
    Bytes out;
    // Room for the largest header, so the buffer does not grow while being filled: version and
    // command, a target of at most 257 bytes (type, length, 255 name bytes), then port and flags.
    out.reserve(2 + 257 + 3 + (with_data ? request.initial_data.size() : 0));
    base::ByteWriter w(out);
    w.u8(kVersion);
    w.u8(static_cast<std::uint8_t>(request.command));
    // The target is appended to the same vector through a second writer, so the order of these
    // statements is the order on the wire.
    if (auto r = encode_target_addr(out, request.target); !r) return std::unexpected(r.error());
    w.u16be(request.port);
    w.u8(request.flags);
    // The data goes last with no length in front, so nothing may be written after it.
    if (with_data) w.bytes(request.initial_data);
    return out;
}

std::expected<Bytes, KvxtpError> build_open_request(OpenCommand command, const base::TargetAddr& target,
                                                    std::uint16_t port, Bytes initial_data) {
    // Flags start at 0 and set_initial_data can add only bit 0, so ReservedFlags cannot come from
    // here. A bad domain or more than 61440 bytes of data still can.
    OpenRequest request;
    request.command = command;
    request.target = target;
    request.port = port;
    return encode_open_request(set_initial_data(std::move(request), std::move(initial_data)));
}

std::expected<Bytes, KvxtpError> encode_datagram(const AssocDatagram& d) {
    // This limit also keeps the size within the two-byte length written below, since 65507 is less
    // than 65535.
    if (d.payload.size() > kMaxDatagramPayload) {
        return std::unexpected(KvxtpError::datagram_payload_too_large(d.payload.size()));
    }
    Bytes out;
    out.reserve(4 + 257 + 4 + d.payload.size());
    base::ByteWriter w(out);
    w.u32be(d.assoc_id);
    if (auto r = encode_target_addr(out, d.target); !r) return std::unexpected(r.error());
    w.u16be(d.port);
    w.u16be_prefixed([&] { w.bytes(d.payload); });
    return out;
}

// The fields are read in the order encode_datagram writes them: association id, target, port,
// payload length, payload.
std::expected<AssocDatagram, KvxtpError> decode_datagram(std::span<const std::uint8_t> bytes) {
    base::ByteReader r(bytes);
    AssocDatagram d;
    d.assoc_id = r.u32be();
    if (r.failed()) return std::unexpected(missing(r));
    auto target = read_target(r);
    // The association id has been read by now, so a target cut short is Truncated and not Empty.
    if (!target) return std::unexpected(target.error());
    d.target = std::move(*target);
    d.port = r.u16be();
    const std::size_t len = r.u16be();
    // One check covers both port and length, which relies on the reader staying failed once a read
    // has run short.
    if (r.failed()) return std::unexpected(missing(r));
    // Tested before the payload is taken, so an announced length of 65508 gives this error even
    // when the input is shorter than that.
    if (len > kMaxDatagramPayload) return std::unexpected(KvxtpError::datagram_payload_too_large(len));
    const auto payload = r.take(len);
    if (r.failed()) return std::unexpected(missing(r));
    // The input must hold exactly one datagram; bytes after the announced payload make the whole
    // of it invalid.
    if (!r.empty()) return std::unexpected(KvxtpError::trailing_bytes());
    d.payload.assign(payload.begin(), payload.end());
    return d;
}

std::expected<Bytes, KvxtpError> encode_control_frame(const ControlFrame& frame) {
    // Stats is the one frame whose body varies in size, so it is checked before the body is
    // copied. A body of 4095 bytes fits with its op byte; one of 4096 is refused and reported as
    // 4097.
    if (const auto* stats = frame.get_if<ControlFrame::Stats>(); stats && stats->body.size() >= kMaxControlFrame) {
        return std::unexpected(KvxtpError::control_frame_too_large(stats->body.size() + 1));
    }
    Bytes out;
    base::ByteWriter w(out);
    std::visit(
        [&out, &w](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, ControlFrame::HeartbeatPing>) {
                w.u8(ControlFrame::kOpHeartbeatPing);
                w.bytes(v.bytes);
            } else if constexpr (std::is_same_v<T, ControlFrame::HeartbeatPong>) {
                w.u8(ControlFrame::kOpHeartbeatPong);
                w.bytes(v.bytes);
            } else if constexpr (std::is_same_v<T, ControlFrame::AssocClose>) {
                w.u8(ControlFrame::kOpAssocClose);
                w.u32be(v.assoc_id);
                w.u8(v.reason);
            } else if constexpr (std::is_same_v<T, ControlFrame::Stats>) {
                out.reserve(1 + v.body.size());
                w.u8(ControlFrame::kOpStats);
                w.bytes(v.body);
            } else if constexpr (std::is_same_v<T, ControlFrame::Caps>) {
                // Op byte and 15 body bytes: the field sizes add up to 15.
                w.u8(ControlFrame::kOpCaps);
                w.u32be(v.version);
                w.u32be(v.flags);
                w.u16be(v.max_streams);
                w.u32be(v.max_inflight_bytes);
                w.u8(v.hop_count);
            } else {
                // Stops the build if a frame type is added to the variant without a branch of its
                // own here.
                static_assert(std::is_same_v<T, ControlFrame::UdpAssocReady>);
                w.u8(ControlFrame::kOpUdpAssocReady);
                w.u32be(v.assoc_id);
            }
        },
        frame.value);
    // The fixed layouts take at most 16 bytes and Stats was checked above, so this matters only
    // for a frame type added later.
    if (out.size() > kMaxControlFrame) return std::unexpected(KvxtpError::control_frame_too_large(out.size()));
    return out;
}

std::expected<ControlFrame, KvxtpError> decode_control_frame(std::span<const std::uint8_t> bytes) {
    // The size is judged before the op, so 4097 bytes are too large even under an unknown op.
    if (bytes.size() > kMaxControlFrame) return std::unexpected(KvxtpError::control_frame_too_large(bytes.size()));
    if (bytes.empty()) return std::unexpected(KvxtpError::empty());
    base::ByteReader r(bytes);
    const std::uint8_t op = r.u8();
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
            // The length is settled before the body is read, which is why the reads that follow
            // have no failure check. The 5 is the op and four opaque bytes.
            if (auto e = exact(5); !e) return std::unexpected(e.error());
            std::array<std::uint8_t, 4> four{};
            const auto body = r.take(4);
            std::copy(body.begin(), body.end(), four.begin());
            if (op == ControlFrame::kOpHeartbeatPing) return ControlFrame(ControlFrame::HeartbeatPing{four});
            return ControlFrame(ControlFrame::HeartbeatPong{four});
        }
        case ControlFrame::kOpAssocClose:
            if (auto e = exact(6); !e) return std::unexpected(e.error());
            // Braces make the two reads run left to right, so the id is taken before the reason;
            // as plain function arguments their order would not be fixed.
            return ControlFrame(ControlFrame::AssocClose{r.u32be(), r.u8()});
        case ControlFrame::kOpStats: {
            // Any body is accepted, even an empty one, since the size limit was applied on entry.
            const auto body = r.take_rest();
            return ControlFrame(ControlFrame::Stats{Bytes(body.begin(), body.end())});
        }
        case ControlFrame::kOpCaps: {
            // 16 bytes carry the hop count; a peer that leaves it out sends 15.
            if (n < 15) return std::unexpected(KvxtpError::truncated());
            if (n > 16) return std::unexpected(KvxtpError::trailing_bytes());
            ControlFrame::Caps caps;
            caps.version = r.u32be();
            caps.flags = r.u32be();
            caps.max_streams = r.u16be();
            caps.max_inflight_bytes = r.u32be();
            // The op and the four fields above use 15 bytes, so a byte is left only in the 16-byte
            // form. Otherwise hop_count keeps its default of 1, and encoding the frame again gives
            // 16 bytes.
            if (!r.empty()) caps.hop_count = r.u8();
            return ControlFrame(caps);
        }
        case ControlFrame::kOpUdpAssocReady:
            if (auto e = exact(5); !e) return std::unexpected(e.error());
            return ControlFrame(ControlFrame::UdpAssocReady{r.u32be()});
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
                // Doubled braces are how fmt prints a literal brace.
                return fmt::format("AssocClose {{ assoc_id: {}, reason: {} }}", v.assoc_id, v.reason);
            } else if constexpr (std::is_same_v<T, Stats>) {
                return fmt::format("Stats({})", base::debug_bytes(v.body));
            } else if constexpr (std::is_same_v<T, Caps>) {
                return fmt::format(
                    "Caps {{ version: {}, flags: {}, max_streams: {}, max_inflight_bytes: {}, hop_count: {} }}",
                    v.version, v.flags, v.max_streams, v.max_inflight_bytes, v.hop_count);
            } else {
                // This branch takes whatever type is left, so a new frame type needs its own
                // branch ahead of it.
                return fmt::format("UdpAssocReady({})", v.assoc_id);
            }
        },
        value);
}

}  // namespace kvxtp
