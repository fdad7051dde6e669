#pragma once
// The optional check of an upstream's certificate chain: against the configured trusted
// certificates when given (and then only those), else against the built-in public roots.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "sorvel/vyre_tls/error.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace sorvel::vyre_tls {

using DerCertificate = std::vector<std::uint8_t>;

// Verifies `chain` (DER, end-entity first, then candidate intermediates) for TLS server
// authentication of `server_name` at the current time. Failures are CertificateVerification
// carrying the verifier's description.
std::expected<void, VyreTlsError> verify_server_certificate(std::string_view server_name,
                                                            const std::vector<DerCertificate>& chain,
                                                            const std::optional<std::vector<DerCertificate>>& trusted);

// Checks a CertificateVerify: `scheme` must be one of 0403, 0503, 0804, 0805, 0806 and fit
// the key of the end-entity certificate `leaf_der`, and `signature` must verify over the
// server's CertificateVerify content for `transcript_hash`.
bool certificate_verify_valid(std::span<const std::uint8_t> leaf_der, std::uint16_t scheme,
                              std::span<const std::uint8_t> signature, std::span<const std::uint8_t> transcript_hash);

// How many built-in roots parse as certificates (all of them, unless the build is broken).
std::size_t builtin_root_count();

}  // namespace sorvel::vyre_tls
