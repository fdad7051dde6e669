/*
 * Decodes what a TLS 1.3 server sends during a handshake, from the plaintext hello to the
 * decrypted flight. The record header passes a length check first, then the hello is cut out of
 * its record, and its random decides which `retry` rules the hello parser must be given. After
 * that the flight reader takes one opened record per call, in arrival order and with the same
 * transcript vector each time, until it reports the Finished. The positions it keeps are offsets
 * into that vector, so the caller must not drop or insert bytes in between.
 */
#include "sorvel/vyre_tls/handshake_parse.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/bytes.hpp"

namespace sorvel::vyre_tls {
namespace {

// The extension types parse_hello acts on; other types are stepped over by their length and do not
// fail the parse.
constexpr std::uint16_t kExtSupportedVersions = 43;
constexpr std::uint16_t kExtCookie = 44;
constexpr std::uint16_t kExtKeyShare = 51;
constexpr std::uint16_t kGroupX25519 = 0x001d;

// The random of a HelloRetryRequest (SHA-256 of "HelloRetryRequest").
constexpr std::array<std::uint8_t, 32> kHelloRetryRandom = {
    0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
    0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

VyreTlsError parse_error(std::string text) { return VyreTlsError::parse(std::move(text)); }

// AES-128-GCM, AES-256-GCM and ChaCha20-Poly1305; the CCM suites 0x1304 and 0x1305 are refused.
bool is_supported_suite(std::uint16_t s) { return s == 0x1301 || s == 0x1302 || s == 0x1303; }

}  // namespace

VyreTlsError alert_from_body(std::span<const std::uint8_t> body) {
    if (body.size() < 2) return VyreTlsError::alert(255, 255);
    return VyreTlsError::alert(body[0], body[1]);
}

std::expected<std::size_t, base::IoError> handshake_record_body_len(
    std::span<const std::uint8_t, kRecordHeaderLen> header) {
    // Big-endian length from the last two header bytes: 16 03 03 01 2C gives 300. The type and
    // version bytes are not looked at here.
    const std::size_t len = (static_cast<std::size_t>(header[3]) << 8) | header[4];
    if (len > kMaxRecordBody)
        return std::unexpected(
            base::IoError::custom(base::IoErrorKind::InvalidData, fmt::format("TLS record too large: {}", len)));
    return len;
}

std::expected<std::vector<std::uint8_t>, VyreTlsError> server_hello_message(const HandshakeRecord& rec) {
    // Tested before the content type check, so that a server's refusal surfaces as its own alert
    // and not as "expected Handshake".
    if (rec.content_type() == kContentAlert) return std::unexpected(alert_from_body(rec.body));
    if (rec.content_type() != kContentHandshake)
        return std::unexpected(parse_error(fmt::format("expected Handshake, got {}", rec.content_type())));
    base::ByteReader r(rec.body);
    const std::uint8_t type = r.u8();
    const std::size_t len = r.u24be();
    if (r.failed()) return std::unexpected(parse_error("handshake too short"));
    if (type != kMsgServerHello)
        return std::unexpected(parse_error(fmt::format("expected ServerHello (2), got {}", type)));
    // The message must lie whole in this one record; a ServerHello continued in a second record
    // ends here.
    if (r.remaining() < len) return std::unexpected(parse_error("ServerHello truncated"));
    // 34 is the 2-byte version plus the 32-byte random, which is_hello_retry_request compares and
    // parse_hello skips.
    if (len < 34) return std::unexpected(parse_error("ServerHello body too short"));
    // Bytes after the message in the same record are ignored.
    return std::vector<std::uint8_t>(rec.body.begin(), rec.body.begin() + static_cast<std::ptrdiff_t>(4 + len));
}

// A HelloRetryRequest has the same message type as a ServerHello, so only the random at offset 2
// tells them apart. A body too short to hold one yields false.
bool is_hello_retry_request(std::span<const std::uint8_t> body) {
    return body.size() >= 2 + kHelloRetryRandom.size() &&
           std::equal(kHelloRetryRandom.begin(), kHelloRetryRandom.end(), body.begin() + 2);
}

std::expected<HelloFields, VyreTlsError> parse_hello(std::span<const std::uint8_t> body, bool retry) {
    HelloFields f;
    base::ByteReader r(body);
    r.skip(2 + 32);  // legacy version, random
    const std::size_t s = r.u8();
    if (r.failed()) return std::unexpected(parse_error("no session_id"));
    f.session_id = r.take(s);
    if (r.failed()) return std::unexpected(parse_error("session_id overflow"));
    f.suite = r.u16be();
    if (r.failed()) return std::unexpected(parse_error("no cipher suite"));
    // The same refusal has two error kinds: a parse error for a retry, the typed cipher suite
    // error for a ServerHello.
    if (!is_supported_suite(f.suite)) {
        if (retry)
            return std::unexpected(parse_error(fmt::format("HelloRetryRequest cipher 0x{:04x} not supported", f.suite)));
        return std::unexpected(VyreTlsError::unsupported_cipher_suite(f.suite));
    }
    r.skip(1);  // legacy compression method
    const std::size_t ext_len = r.u16be();
    if (r.failed()) return std::unexpected(parse_error("no extensions length"));
    // A reader of its own confines each extension to the announced block, so a wrong length cannot
    // reach into bytes behind it.
    base::ByteReader block(r.take(ext_len));
    if (r.failed()) return std::unexpected(parse_error("extensions overflow"));

    // Fewer than 4 bytes left over after the last extension are ignored.
    while (block.remaining() >= 4) {
        const std::uint16_t type = block.u16be();
        const auto data = block.take(block.u16be());
        if (block.failed()) return std::unexpected(parse_error("extension data overflow"));
        base::ByteReader d(data);
        if (type == kExtSupportedVersions) {
            // The server's form of this extension is a single version, not a list. Another value
            // only leaves `tls13` false, and the check after the loop reports it.
            if (d.u16be() == 0x0304) f.tls13 = true;
        } else if (type == kExtCookie && retry) {
            f.cookie.emplace(data.begin(), data.end());
        } else if (type == kExtKeyShare && retry) {
            if (data.size() != 4) return std::unexpected(parse_error("HelloRetryRequest key_share must be 4 bytes"));
            const std::uint16_t group = d.u16be();
            if (group != kGroupX25519) return std::unexpected(VyreTlsError::unsupported_group(group));
            if (d.u16be() != 0)
                return std::unexpected(parse_error("HelloRetryRequest key_share must have zero-length exchange"));
            f.has_key_share = true;
        } else if (type == kExtKeyShare) {
            const std::uint16_t group = d.u16be();
            const std::uint16_t key_len = d.u16be();
            if (d.failed()) return std::unexpected(parse_error("key_share too short"));
            // The group is judged before the key size, so a share of another curve is reported as
            // an unsupported group whatever its length.
            if (group != kGroupX25519) return std::unexpected(VyreTlsError::unsupported_group(group));
            const auto key = d.take(32);
            if (d.failed() || key_len != 32) return std::unexpected(parse_error("X25519 key not 32 bytes"));
            std::copy(key.begin(), key.end(), f.server_key.begin());
            f.has_key_share = true;
        }
    }
    // Presence is checked only now because extensions may come in any order. The version goes
    // first, so a server that lacks both is reported for its version.
    if (retry) {
        if (!f.tls13) return std::unexpected(parse_error("HelloRetryRequest missing TLS 1.3 supported_versions"));
        if (!f.has_key_share) return std::unexpected(parse_error("HelloRetryRequest missing key_share"));
    } else {
        if (!f.tls13) return std::unexpected(parse_error("no supported_versions extension confirming TLS 1.3"));
        if (!f.has_key_share) return std::unexpected(parse_error("no key_share"));
    }
    return f;
}

std::expected<std::vector<DerCertificate>, VyreTlsError> parse_certificate(std::span<const std::uint8_t> body) {
    if (body.empty()) return std::unexpected(parse_error("Certificate handshake body is empty"));
    base::ByteReader r(body);
    r.skip(r.u8());  // certificate_request_context
    const std::size_t list_len = r.u24be();
    if (r.failed()) return std::unexpected(parse_error("Certificate handshake truncated (context/list length)"));
    base::ByteReader list(r.take(list_len));
    if (r.failed()) return std::unexpected(parse_error("Certificate list length overflow"));
    // Well formed but useless for authentication, hence a certificate verification error and not a
    // parse error.
    if (list_len == 0)
        return std::unexpected(VyreTlsError::certificate_verification("server sent empty certificate chain"));
    std::vector<DerCertificate> chain;
    // An entry is a 3-byte length, the DER bytes, a 2-byte length and the extensions, so a
    // 500-byte certificate without extensions takes 505 bytes. The DER is copied undecoded and the
    // extensions are dropped.
    while (!list.empty()) {
        const std::size_t clen = list.u24be();
        if (list.failed()) return std::unexpected(parse_error("Certificate entry header truncated"));
        const auto der = list.take(clen);
        if (list.failed()) return std::unexpected(parse_error("Certificate entry length overflow"));
        chain.emplace_back(der.begin(), der.end());
        const std::size_t elen = list.u16be();
        if (list.failed()) return std::unexpected(parse_error("Certificate extensions length truncated"));
        list.skip(elen);
        if (list.failed()) return std::unexpected(parse_error("Certificate extensions overflow"));
    }
    return chain;
}

std::expected<bool, VyreTlsError> ServerFlightReader::read_record(std::span<const std::uint8_t> plaintext,
                                                                 std::vector<std::uint8_t>& transcript) {
    // For 08 00 00 00 16 00 00 `end` stops at 5, so the content is the first 4 bytes, a message
    // with an empty body. The nonzero type byte keeps the message's own zeros from being stripped.
    std::size_t end = plaintext.size();
    while (end > 0 && plaintext[end - 1] == 0) --end;
    if (end == 0) return std::unexpected(parse_error("empty inner plaintext"));
    // The last nonzero byte is the inner content type; it is not examined.
    const std::span<const std::uint8_t> content = plaintext.first(end - 1);

    // No partial message is carried to the next call, so each must end in the record it began in.
    for (base::ByteReader r(content); !r.empty();) {
        const std::size_t start = r.position();
        const std::uint8_t type = r.u8();
        const std::size_t mlen = r.u24be();
        if (r.failed()) return std::unexpected(parse_error("truncated HS message header in encrypted record"));
        const auto body = r.take(mlen);
        if (r.failed()) return std::unexpected(parse_error("HS message length overflows record payload"));
        const auto msg = content.subspan(start, 4 + mlen);

        if (type == kMsgFinished) {
            // Taken before the append, since the server's verify data covers everything up to its
            // Finished but not the Finished itself. With 900 bytes so far and a 36-byte Finished,
            // this keeps 900 and the transcript grows to 936.
            finished_transcript_len_ = transcript.size();
            transcript.insert(transcript.end(), msg.begin(), msg.end());
            server_verify_data_.assign(body.begin(), body.end());
            return true;  // whatever follows in the record is ignored
        }
        // Without `read_certificate_` the body is not parsed, so even a malformed one passes, but
        // it still enters the transcript below.
        if (type == kMsgCertificate && read_certificate_) {
            auto chain = parse_certificate(body);
            if (!chain) return std::unexpected(std::move(chain.error()));
            chain_ = std::move(*chain);
            // A signature kept from an earlier chain must not be paired with this one.
            cert_verify_.reset();
        }
        if (type == kMsgCertificateVerify) {
            base::ByteReader cv(body);
            const std::uint16_t scheme = cv.u16be();
            const auto signature = cv.take(cv.u16be());
            // `last_was_certificate_` outlives the call, so the Certificate may have ended the
            // previous record. The length stored is taken before this message is appended, because
            // the signature covers the transcript only through the Certificate.
            if (last_was_certificate_ && !cv.failed() && cv.empty()) {
                cert_verify_ = CertVerify{scheme, {signature.begin(), signature.end()}, transcript.size()};
            } else {
                // Recorded, not returned as an error: the walk goes on and the caller asks for the
                // flag afterwards.
                cert_verify_misplaced_ = true;
            }
        }
        // Appended after the branches above, which need the transcript length without this
        // message.
        transcript.insert(transcript.end(), msg.begin(), msg.end());
        last_was_certificate_ = type == kMsgCertificate;
    }
    return false;
}

}  // namespace sorvel::vyre_tls
