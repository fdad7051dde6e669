#pragma once
// TLS 1.3 key derivation for the client handshake: transcript hashing, HMAC, HKDF,
// HKDF-Expand-Label, Derive-Secret, Finished values and the exporter (RFC 8446 7.1,
// 4.4.4, 7.5) over OpenSSL's digests. Secrets are returned as SecretBytes so they are
// wiped when released.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/secret.hpp"

namespace sorvel::vyre_tls {

// The hash of the negotiated suite: SHA-384 for 0x1302, SHA-256 for 0x1301 and 0x1303.
enum class HashKind : std::uint8_t { Sha256, Sha384 };

HashKind hash_for_suite(std::uint16_t suite);
std::size_t hash_len(HashKind h);  // 32 or 48

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Bytes transcript_hash(HashKind h, ByteView data);
// The hash of the empty string ("E" of the schedule).
Bytes empty_hash(HashKind h);
base::SecretBytes hmac_digest(HashKind h, ByteView key, ByteView message);
base::SecretBytes hkdf_extract(HashKind h, ByteView salt, ByteView ikm);
// HKDF-Expand of RFC 5869 with an arbitrary info string.
base::SecretBytes hkdf_expand(HashKind h, ByteView prk, ByteView info, std::size_t length);
// The HkdfLabel info string of HKDF-Expand-Label ("tls13 " prefix).
Bytes hkdf_label_info(std::string_view label, ByteView context, std::size_t length);
base::SecretBytes expand_label(HashKind h, ByteView secret, std::string_view label, ByteView context,
                               std::size_t length);
base::SecretBytes derive_secret(HashKind h, ByteView secret, std::string_view label, ByteView transcript_hash);

// verify_data = HMAC(finished_key, transcript hash), finished_key from the traffic secret.
base::SecretBytes finished_verify_data(HashKind h, ByteView handshake_traffic_secret, ByteView transcript_hash);

// RFC 8446 7.5. Nothing without a label; a missing context hashes the empty string.
std::optional<base::SecretBytes> export_keying_material(HashKind h, ByteView exporter_master_secret,
                                                        std::optional<ByteView> label,
                                                        std::optional<ByteView> context, std::size_t length);

// The client's path through the schedule (no PSK, one (EC)DHE secret).
struct HandshakeSecrets {
    base::SecretBytes handshake_secret;
    base::SecretBytes client_handshake_traffic;
    base::SecretBytes server_handshake_traffic;
};
struct ApplicationSecrets {
    base::SecretBytes master_secret;
    base::SecretBytes client_application_traffic;
    base::SecretBytes server_application_traffic;
    base::SecretBytes exporter_master;
};

// Steps up to the handshake traffic secrets; `hello_hash` covers the transcript through
// the ServerHello. The intermediate derived secret is wiped before returning.
HandshakeSecrets derive_handshake_secrets(HashKind h, ByteView shared_secret, ByteView hello_hash);
// The master secret and what comes from it; `finished_hash` covers the transcript through
// the server's Finished.
ApplicationSecrets derive_application_secrets(HashKind h, ByteView handshake_secret, ByteView finished_hash);

}  // namespace sorvel::vyre_tls
