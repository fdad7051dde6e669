/*
 * Converts between bytes and the structs for open requests, datagrams, control messages and mux
 * frames, and cuts a byte stream into records. On input, RecordReader collects stream bytes and
 * yields one frame at a time, view_frame or decode_frame splits it into header and payload, and
 * the payload decoders check the fields. Output runs the other way: an encoder builds a payload
 * and append_record wraps it. The two lengths at the head of a record are little-endian, while the
 * integers inside frames and payloads are big-endian. Decoding failures come back as a CodecError.
 */
#include "tests/support/ref_upstream/wire.hpp"

#include <cstring>

#include <fmt/format.h>

#include <algorithm>

namespace ref_upstream {

std::string CodecError::display() const {
    switch (kind) {
    case Kind::Empty: return "empty KVXTP payload";
    case Kind::Truncated: return "truncated KVXTP payload";
    case Kind::UnsupportedVersion: return fmt::format("unsupported KVXTP version {}", value);
    case Kind::UnknownCommand: return fmt::format("unknown KVXTP command 0x{:02x}", value);
    case Kind::UnknownAddressType: return fmt::format("unknown KVXTP address type 0x{:02x}", value);
    case Kind::UnknownControlOp: return fmt::format("unknown KVXTP control op 0x{:02x}", value);
    case Kind::InvalidDomainLength: return "invalid KVXTP domain length";
    case Kind::InvalidDomain: return "invalid KVXTP domain";
    case Kind::ReservedFlags: return fmt::format("reserved KVXTP flags set: 0x{:02x}", value);
    case Kind::InitialDataTooLarge: return fmt::format("KVXTP initial_data too large: {}", value);
    case Kind::DatagramPayloadTooLarge:
        return fmt::format("KVXTP datagram payload too large: {}", value);
    case Kind::ControlFrameTooLarge: return fmt::format("KVXTP control frame too large: {}", value);
    case Kind::TrailingBytes: return "unexpected trailing KVXTP bytes";
    case Kind::RecordTooLarge: return fmt::format("record too large: {} bytes", value);
    case Kind::ShortFrame: return "short mux frame";
    case Kind::FrameLengthMismatch: return "frame length mismatch";
    }
    return "?";
}

std::string CodecError::debug() const {
    // Indexed by the numeric value of kind, so the names must stay in the enum's order; a kind
    // inserted in the middle without its name here would shift the later ones.
    static constexpr const char* names[] = {
        "Empty", "Truncated", "UnsupportedVersion", "UnknownCommand", "UnknownAddressType",
        "UnknownControlOp", "InvalidDomainLength", "InvalidDomain", "ReservedFlags",
        "InitialDataTooLarge", "DatagramPayloadTooLarge", "ControlFrameTooLarge",
        "TrailingBytes", "RecordTooLarge", "ShortFrame", "FrameLengthMismatch"};
    const char* name = names[static_cast<int>(kind)];
    switch (kind) {
    case Kind::UnsupportedVersion:
    case Kind::UnknownCommand:
    case Kind::UnknownAddressType:
    case Kind::UnknownControlOp:
    case Kind::ReservedFlags:
    case Kind::InitialDataTooLarge:
    case Kind::DatagramPayloadTooLarge:
    case Kind::ControlFrameTooLarge:
    case Kind::RecordTooLarge: return fmt::format("{}({})", name, value);
    default: return name;
    }
}

std::string target_text(const Target& t) {
    if (auto* v4 = std::get_if<Ipv4Target>(&t))
        return fmt::format("{}.{}.{}.{}", v4->octets[0], v4->octets[1], v4->octets[2],
                           v4->octets[3]);
    if (auto* d = std::get_if<DomainTarget>(&t)) return d->name;
    // What remains is IPv6, written as eight groups with no leading zeros and no :: shortening:
    // the loopback address becomes [0:0:0:0:0:0:0:1].
    const auto& o = std::get<Ipv6Target>(t).octets;
    std::string s = "[";
    for (int i = 0; i < 8; ++i) {
        if (i) s += ':';
        s += fmt::format("{:x}", (o[2 * i] << 8) | o[2 * i + 1]);
    }
    return s + "]";
}

namespace {

// Reads from the front of a byte span; a missing field is Empty when nothing at all was
// given and Truncated otherwise.
class Cursor {
public:
    explicit Cursor(std::span<const std::uint8_t> in) : in_(in) {}
    std::size_t left() const { return in_.size() - pos_; }
    CodecError missing() const {
        return {in_.empty() ? CodecError::Kind::Empty : CodecError::Kind::Truncated};
    }
    // Returns a view into the input, not a copy, and moves forward only on success.
    std::expected<std::span<const std::uint8_t>, CodecError> take(std::size_t n) {
        if (left() < n) return std::unexpected(missing());
        auto s = in_.subspan(pos_, n);
        pos_ += n;
        return s;
    }
    std::expected<std::uint8_t, CodecError> u8() {
        auto s = take(1);
        if (!s) return std::unexpected(s.error());
        return (*s)[0];
    }
    std::expected<std::uint16_t, CodecError> u16() {
        auto s = take(2);
        if (!s) return std::unexpected(s.error());
        return static_cast<std::uint16_t>(((*s)[0] << 8) | (*s)[1]);
    }
    std::expected<std::uint32_t, CodecError> u32() {
        auto s = take(4);
        if (!s) return std::unexpected(s.error());
        // Bytes are widened before shifting: a byte of 0x80 or more, promoted to int and shifted
        // by 24, would not fit in a signed 32-bit int.
        return (std::uint32_t{(*s)[0]} << 24) | (std::uint32_t{(*s)[1]} << 16) |
               (std::uint32_t{(*s)[2]} << 8) | std::uint32_t{(*s)[3]};
    }
    std::span<const std::uint8_t> rest() {
        auto s = in_.subspan(pos_);
        pos_ = in_.size();
        return s;
    }

private:
    std::span<const std::uint8_t> in_;
    std::size_t pos_ = 0;
};

// Reads a type byte, then the address: 4 bytes for 0x01, 16 for 0x04, or for 0x03 a length byte
// and that many ASCII bytes. For example, 03 02 61 62 is the domain "ab". On success the cursor
// stands right after the address, where both callers read the port.
std::expected<Target, CodecError> read_target(Cursor& c) {
    auto type = c.u8();
    if (!type) return std::unexpected(type.error());
    switch (*type) {
    case 0x01: {
        auto b = c.take(4);
        if (!b) return std::unexpected(b.error());
        Ipv4Target t;
        std::copy(b->begin(), b->end(), t.octets.begin());
        return t;
    }
    case 0x04: {
        auto b = c.take(16);
        if (!b) return std::unexpected(b.error());
        Ipv6Target t;
        std::copy(b->begin(), b->end(), t.octets.begin());
        return t;
    }
    case 0x03: {
        auto len = c.u8();
        if (!len) return std::unexpected(len.error());
        if (*len == 0) return std::unexpected(CodecError{CodecError::Kind::InvalidDomainLength});
        auto b = c.take(*len);
        if (!b) return std::unexpected(b.error());
        for (auto ch : *b)
            if (ch >= 0x80) return std::unexpected(CodecError{CodecError::Kind::InvalidDomain});
        return DomainTarget{std::string(b->begin(), b->end())};
    }
    default:
        return std::unexpected(CodecError{CodecError::Kind::UnknownAddressType, *type});
    }
}

// Inverse of read_target. The domain checks run before the first push_back, so a rejected name
// leaves out as it was; 255 is the most the one-byte length can hold.
std::expected<void, CodecError> write_target(std::vector<std::uint8_t>& out, const Target& t) {
    if (auto* v4 = std::get_if<Ipv4Target>(&t)) {
        out.push_back(0x01);
        out.insert(out.end(), v4->octets.begin(), v4->octets.end());
    } else if (auto* v6 = std::get_if<Ipv6Target>(&t)) {
        out.push_back(0x04);
        out.insert(out.end(), v6->octets.begin(), v6->octets.end());
    } else {
        const auto& name = std::get<DomainTarget>(t).name;
        if (name.empty() || name.size() > 255)
            return std::unexpected(CodecError{CodecError::Kind::InvalidDomainLength});
        for (unsigned char ch : name)
            if (ch >= 0x80) return std::unexpected(CodecError{CodecError::Kind::InvalidDomain});
        out.push_back(0x03);
        out.push_back(static_cast<std::uint8_t>(name.size()));
        out.insert(out.end(), name.begin(), name.end());
    }
    return {};
}

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

}  // namespace

std::expected<OpenRequest, CodecError> decode_open_request(std::span<const std::uint8_t> in) {
    Cursor c(in);
    auto version = c.u8();
    if (!version) return std::unexpected(version.error());
    if (*version != 0x00)
        return std::unexpected(CodecError{CodecError::Kind::UnsupportedVersion, *version});
    auto cmd = c.u8();
    if (!cmd) return std::unexpected(cmd.error());
    if (*cmd != 0x01 && *cmd != 0x02)
        return std::unexpected(CodecError{CodecError::Kind::UnknownCommand, *cmd});
    OpenRequest r;
    r.command = static_cast<Command>(*cmd);
    auto target = read_target(c);
    if (!target) return std::unexpected(target.error());
    r.target = std::move(*target);
    auto port = c.u16();
    if (!port) return std::unexpected(port.error());
    r.port = *port;
    auto flags = c.u8();
    if (!flags) return std::unexpected(flags.error());
    // Bits 0 and 1 are the accepted flags; 0xFC covers the other six, so 0x04 is refused and 0x03
    // passes.
    if (*flags & 0xFC) return std::unexpected(CodecError{CodecError::Kind::ReservedFlags, *flags});
    r.flags = *flags;
    if (r.flags & 0x01) {
        // Initial data runs to the end of the SYN payload.
        auto rest = c.rest();
        if (rest.size() > kMaxInitialData)
            return std::unexpected(CodecError{CodecError::Kind::InitialDataTooLarge, rest.size()});
        r.initial_data.assign(rest.begin(), rest.end());
    } else if (c.left() != 0) {
        return std::unexpected(CodecError{CodecError::Kind::TrailingBytes});
    }
    return r;
}

std::expected<Datagram, CodecError> decode_datagram(std::span<const std::uint8_t> in) {
    Cursor c(in);
    Datagram d;
    auto id = c.u32();
    if (!id) return std::unexpected(id.error());
    d.assoc_id = *id;
    auto target = read_target(c);
    if (!target) return std::unexpected(target.error());
    d.target = std::move(*target);
    auto port = c.u16();
    if (!port) return std::unexpected(port.error());
    d.port = *port;
    auto len = c.u16();
    if (!len) return std::unexpected(len.error());
    if (*len > kMaxDatagramPayload)
        return std::unexpected(CodecError{CodecError::Kind::DatagramPayloadTooLarge, *len});
    auto payload = c.take(*len);
    if (!payload) return std::unexpected(payload.error());
    d.payload.assign(payload->begin(), payload->end());
    // Unlike an open request's initial data, the payload has an explicit length and must end
    // exactly where the input does.
    if (c.left() != 0) return std::unexpected(CodecError{CodecError::Kind::TrailingBytes});
    return d;
}

std::expected<std::vector<std::uint8_t>, CodecError> encode_datagram(const Datagram& d) {
    if (d.payload.size() > kMaxDatagramPayload)
        return std::unexpected(
            CodecError{CodecError::Kind::DatagramPayloadTooLarge, d.payload.size()});
    std::vector<std::uint8_t> out;
    // These 27 bytes cover the fields around the payload for an IPv4 target (13) or an IPv6 one (4
    // + 17 + 2 + 2 = 25); a long domain can still make the vector grow.
    out.reserve(4 + 19 + 4 + d.payload.size());
    put_u32(out, d.assoc_id);
    if (auto r = write_target(out, d.target); !r) return std::unexpected(r.error());
    put_u16(out, d.port);
    put_u16(out, static_cast<std::uint16_t>(d.payload.size()));
    out.insert(out.end(), d.payload.begin(), d.payload.end());
    return out;
}

std::expected<Control, CodecError> decode_control(std::span<const std::uint8_t> in) {
    // Tested first, so a message over the limit is ControlFrameTooLarge whatever its op, even an
    // unknown one.
    if (in.size() > kMaxControlFrame)
        return std::unexpected(CodecError{CodecError::Kind::ControlFrameTooLarge, in.size()});
    if (in.empty()) return std::unexpected(CodecError{CodecError::Kind::Empty});
    std::uint8_t op = in[0];
    // Both bounds include the op byte, so an exact 5 leaves a 4-byte body.
    std::size_t min = 0, max = 0;
    switch (op) {
    case kOpPing:
    case kOpPong:
    case kOpUdpAssocReady: min = max = 5; break;
    case kOpAssocClose: min = max = 6; break;
    // encode_caps writes 16 bytes (1 + 4 + 4 + 2 + 4 + 1). A 15-byte form is accepted too, so code
    // that reads the body must check whether it has 14 or 15 bytes before using the last one.
    case kOpCaps: min = 15, max = 16; break;
    case kOpStats: min = 1, max = kMaxControlFrame; break;
    default: return std::unexpected(CodecError{CodecError::Kind::UnknownControlOp, op});
    }
    if (in.size() < min) return std::unexpected(CodecError{CodecError::Kind::Truncated});
    if (in.size() > max) return std::unexpected(CodecError{CodecError::Kind::TrailingBytes});
    return Control{op, std::vector<std::uint8_t>(in.begin() + 1, in.end())};
}

std::vector<std::uint8_t> encode_caps(const CapsValues& c) {
    std::vector<std::uint8_t> out{kOpCaps};
    put_u32(out, c.version);
    put_u32(out, c.flags);
    put_u16(out, c.max_streams);
    put_u32(out, c.max_inflight_bytes);
    out.push_back(c.hop_count);
    return out;
}

std::vector<std::uint8_t> encode_pong(std::span<const std::uint8_t, 4> bytes) {
    return {kOpPong, bytes[0], bytes[1], bytes[2], bytes[3]};
}

std::vector<std::uint8_t> encode_udp_assoc_ready(std::uint32_t assoc_id) {
    std::vector<std::uint8_t> out{kOpUdpAssocReady};
    put_u32(out, assoc_id);
    return out;
}

// Appends one record after whatever out already holds: lengths, frame header, payload, then zero
// padding. The payload must not point into out, since growing the vector may move its storage.
// Frame length and padding each have a 16-bit field, and their sum must stay within kMaxRecordBody
// for RecordReader to accept the record.
void append_record(std::vector<std::uint8_t>& out, std::uint32_t stream_id, std::uint8_t flags,
                   std::span<const std::uint8_t> payload, std::size_t padding) {
    const std::size_t at = out.size();
    out.reserve(at + kRecordFrameHead + payload.size() + padding);
    out.resize(at + kRecordFrameHead);
    const std::span<std::uint8_t, kRecordFrameHead> head(out.data() + at, kRecordFrameHead);
    put_record_head(head, stream_id, flags, payload.size());
    // put_record_head zeroes the padding length, so the real value has to be stored after that
    // call.
    head[2] = static_cast<std::uint8_t>(padding);
    head[3] = static_cast<std::uint8_t>(padding >> 8);
    out.insert(out.end(), payload.begin(), payload.end());
    out.insert(out.end(), padding, 0);
}

std::vector<std::uint8_t> encode_record(const Frame& f, std::size_t padding) {
    std::vector<std::uint8_t> out;
    append_record(out, f.stream_id, f.flags, f.payload, padding);
    return out;
}

// Writes the 13 bytes before the payload: frame length and padding length, then stream id, flags
// and payload length. The frame length counts the 9-byte frame header plus the payload, but
// neither padding nor the two record lengths. Stream 1 with flags 2 and 5 payload bytes gives 0E
// 00 00 00, 00 00 00 01, 02, 00 00 00 05.
void put_record_head(std::span<std::uint8_t, kRecordFrameHead> out, std::uint32_t stream_id, std::uint8_t flags,
                     std::size_t payload_len) {
    const std::size_t frame_len = kFrameHeader + payload_len;
    out[0] = static_cast<std::uint8_t>(frame_len);
    out[1] = static_cast<std::uint8_t>(frame_len >> 8);
    out[2] = 0;
    out[3] = 0;
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(stream_id >> (24 - 8 * i));
    out[8] = flags;
    for (int i = 0; i < 4; ++i) out[9 + i] = static_cast<std::uint8_t>(payload_len >> (24 - 8 * i));
}

// The payload in the result is a view into in, whose bytes must outlive it; decode_frame makes a
// copy instead.
std::expected<FrameView, CodecError> view_frame(std::span<const std::uint8_t> in) {
    if (in.size() < kFrameHeader) return std::unexpected(CodecError{CodecError::Kind::ShortFrame});
    Cursor c(in);
    FrameView f;
    f.stream_id = *c.u32();
    f.flags = *c.u8();
    const std::uint32_t len = *c.u32();
    // Widened to size_t before the addition so that, where size_t has 64 bits, a length near
    // 0xFFFFFFFF can't wrap round to a small sum.
    if (std::size_t{len} + kFrameHeader != in.size())
        return std::unexpected(CodecError{CodecError::Kind::FrameLengthMismatch});
    f.payload = c.rest();
    return f;
}

std::expected<Frame, CodecError> decode_frame(std::span<const std::uint8_t> in) {
    auto v = view_frame(in);
    if (!v) return std::unexpected(v.error());
    return Frame{v->stream_id, v->flags, {v->payload.begin(), v->payload.end()}};
}

void RecordReader::feed(std::span<const std::uint8_t> bytes) {
    auto room = space(bytes.size());
    if (!bytes.empty()) std::memcpy(room.data(), bytes.data(), bytes.size());
    commit(bytes.size());
}

// Returns the whole free tail, at least n bytes and often more; the caller writes there and then
// calls commit, as feed does. Unread data lies in [off_, end_). This call may move or overwrite
// the buffer, so spans obtained from next must be finished with first.
std::span<std::uint8_t> RecordReader::space(std::size_t n) {
    if (off_ == end_) off_ = end_ = 0;
    // Reclaims consumed space before considering growth. With cap_ 131072, off_ 131000, end_
    // 131072 and n = 100, the 72 unread bytes move to the front and 131000 become free.
    if (cap_ - end_ < n && off_ > 0) {
        std::memmove(buf_.get(), buf_.get() + off_, end_ - off_);
        end_ -= off_;
        off_ = 0;
    }
    if (cap_ - end_ < n) {
        // Capacity at least doubles, with a floor of 131072 bytes, so small feeds seldom
        // reallocate. off_ is 0 here, since a consumed prefix was just removed, so copying from
        // the start up to end_ keeps the offsets right.
        const std::size_t cap = std::max({cap_ * 2, end_ + n, std::size_t{1} << 17});
        auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
        if (end_ > 0) std::memcpy(grown.get(), buf_.get(), end_);
        buf_ = std::move(grown);
        cap_ = cap;
    }
    return {buf_.get() + end_, cap_ - end_};
}

// Three outcomes: nullopt asks for more input, an error reports a bad record, and a span holds one
// frame without its padding. Call it until nullopt after feeding, because one feed may complete
// several records. The span points into the buffer and lasts until the next space or feed.
std::optional<std::expected<std::span<const std::uint8_t>, CodecError>> RecordReader::next() {
    using Out = std::expected<std::span<const std::uint8_t>, CodecError>;
    if (buffered() < 4) return std::nullopt;
    const std::uint8_t* h = buf_.get() + off_;
    const std::size_t f = h[0] | (h[1] << 8);
    const std::size_t p = h[2] | (h[3] << 8);
    // Judged from the four length bytes alone, before waiting for the body, so an oversized record
    // fails at once. off_ isn't advanced, so calling again returns the same error.
    if (f + p > kMaxRecordBody) return Out(std::unexpected(CodecError{CodecError::Kind::RecordTooLarge, f + p}));
    if (buffered() < 4 + f + p) return std::nullopt;
    // Skips the padding too: lengths 0E 00 03 00 mean f = 14 and p = 3, so off_ moves by 21 while
    // the returned span has 14 bytes.
    off_ += 4 + f + p;
    return Out(std::span<const std::uint8_t>(h + 4, f));
}

}  // namespace ref_upstream
