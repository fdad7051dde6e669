#pragma once
// The auth record: the first application data on an upstream connection. 26 bytes
// (version 0x01, the user identifier, the Unix time in seconds as u64 little-endian,
// padding length 0), each XORed with the matching byte of the TLS exporter output, which
// ties the record to this one TLS session.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/uuid.hpp"

namespace sorvel::transport {

inline constexpr std::size_t kAuthRecordLen = 26;
inline constexpr std::size_t kAuthMaskLen = 32;  // exporter output; the first 26 bytes are used
inline constexpr std::uint8_t kAuthRecordVersion = 0x01;

using AuthRecord = std::array<std::uint8_t, kAuthRecordLen>;

// Whole seconds since 1970-01-01 00:00:00 UTC, fractions dropped; 0 before that instant.
std::uint64_t auth_timestamp(std::chrono::system_clock::time_point now);

// The masked record for a given timestamp. Pure.
AuthRecord mask_auth_record(const crypto::Uuid& user, std::uint64_t timestamp,
                            std::span<const std::uint8_t, kAuthMaskLen> mask);

// The masked record stamped with the precise wall clock, read once.
AuthRecord build_auth_record(const crypto::Uuid& user, std::span<const std::uint8_t, kAuthMaskLen> mask);

}  // namespace sorvel::transport
