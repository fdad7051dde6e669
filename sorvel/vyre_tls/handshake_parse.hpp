#pragma once
// The handshake's readers of what the server sends, apart from the connection: the record
// header check, the plaintext ServerHello record, the ServerHello / HelloRetryRequest body,
// the Certificate body and the walk through the decrypted encrypted flight. Pure
// functions and one small state holder; the handshake drives them over the socket.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "sorvel/vyre_tls/cert_check.hpp"
#include "sorvel/vyre_tls/error.hpp"
#include "sorvel/vyre_tls/record_protection.hpp"
#include "sorvel/vyre_tls/stream.hpp"

namespace sorvel::vyre_tls {

inline constexpr std::uint8_t kContentChangeCipherSpec = 20;
inline constexpr std::uint8_t kContentAlert = 21;
inline constexpr std::uint8_t kContentHandshake = 22;
inline constexpr std::uint8_t kContentApplicationData = 23;
inline constexpr std::uint8_t kMsgServerHello = 2;
inline constexpr std::uint8_t kMsgEncryptedExtensions = 8;
inline constexpr std::uint8_t kMsgCertificate = 11;
inline constexpr std::uint8_t kMsgCertificateVerify = 15;
inline constexpr std::uint8_t kMsgFinished = 20;

// The body length a record header announces; InvalidData "TLS record too large: N" past
// kMaxRecordBody.
std::expected<std::size_t, base::IoError> handshake_record_body_len(
    std::span<const std::uint8_t, kRecordHeaderLen> header);
// change_cipher_spec records carry nothing for the handshake and are passed over.
inline bool is_skipped_handshake_record(const HandshakeRecord& rec) {
    return rec.content_type() == kContentChangeCipherSpec;
}

// The Alert error of an alert record's body: level and description, 255 and 255 when
// shorter than two bytes.
VyreTlsError alert_from_body(std::span<const std::uint8_t> body);

// The ServerHello or HelloRetryRequest message, with its 4-byte header, at the start of a
// plaintext record; bytes after it in the record are dropped. An alert record becomes its
// Alert error. The body is at least 34 bytes.
std::expected<std::vector<std::uint8_t>, VyreTlsError> server_hello_message(const HandshakeRecord& rec);

// Whether a ServerHello body (at least 34 bytes) carries the HelloRetryRequest random.
bool is_hello_retry_request(std::span<const std::uint8_t> body);

// The fields of a ServerHello or HelloRetryRequest that the client reads.
struct HelloFields {
    std::span<const std::uint8_t> session_id;  // points into the body
    std::uint16_t suite = 0;
    bool tls13 = false;
    bool has_key_share = false;
    std::array<std::uint8_t, 32> server_key{};        // ServerHello
    std::optional<std::vector<std::uint8_t>> cookie;  // HelloRetryRequest
};

// Parses the body (after the 4-byte header) of a ServerHello or a HelloRetryRequest.
std::expected<HelloFields, VyreTlsError> parse_hello(std::span<const std::uint8_t> body, bool retry);

// The certificate list of a Certificate message body, end-entity first.
std::expected<std::vector<DerCertificate>, VyreTlsError> parse_certificate(std::span<const std::uint8_t> body);

// The server's encrypted flight, one opened record at a time, through its Finished. Each
// whole message enters the transcript; the reader keeps where in the transcript the
// checks that come later need their hashes.
class ServerFlightReader {
public:
    // CertificateVerify as read right after a Certificate: scheme, signature and the
    // transcript length through the Certificate.
    struct CertVerify {
        std::uint16_t scheme = 0;
        std::vector<std::uint8_t> signature;
        std::size_t transcript_len = 0;
    };

    // Certificate bodies are read into a chain only when `read_certificate` is set.
    explicit ServerFlightReader(bool read_certificate) : read_certificate_(read_certificate) {}

    // One opened record's inner plaintext (content, type byte, zero padding; the tag
    // removed). True once the Finished was read: whatever follows it is ignored.
    std::expected<bool, VyreTlsError> read_record(std::span<const std::uint8_t> plaintext,
                                                  std::vector<std::uint8_t>& transcript);

    const std::optional<std::vector<DerCertificate>>& chain() const { return chain_; }
    const std::optional<CertVerify>& cert_verify() const { return cert_verify_; }
    bool cert_verify_misplaced() const { return cert_verify_misplaced_; }
    const std::vector<std::uint8_t>& server_verify_data() const { return server_verify_data_; }
    // The transcript length before the server's Finished.
    std::size_t finished_transcript_len() const { return finished_transcript_len_; }

private:
    bool read_certificate_;
    bool last_was_certificate_ = false;
    std::optional<std::vector<DerCertificate>> chain_;
    std::optional<CertVerify> cert_verify_;
    bool cert_verify_misplaced_ = false;
    std::vector<std::uint8_t> server_verify_data_;
    std::size_t finished_transcript_len_ = 0;
};

}  // namespace sorvel::vyre_tls
