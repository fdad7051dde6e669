/*
 * Lays out the auth record in plain form, then XORs it with the mask in place. Only
 * build_auth_record reads the clock, so the other two functions depend on their arguments alone.
 */
#include "sorvel/transport/auth.hpp"

#include "base/clock.hpp"

namespace sorvel::transport {

std::uint64_t auth_timestamp(std::chrono::system_clock::time_point now) {
    // floor rounds toward negative infinity: 1 ms before the epoch gives -1, which becomes 0
    // instead of wrapping to a huge unsigned value.
    const auto secs = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

AuthRecord mask_auth_record(const crypto::Uuid& user, std::uint64_t timestamp,
                            std::span<const std::uint8_t, kAuthMaskLen> mask) {
    AuthRecord rec{};
    rec[0] = kAuthRecordVersion;
    for (std::size_t i = 0; i < user.bytes.size(); ++i) rec[1 + i] = user.bytes[i];
    for (std::size_t i = 0; i < 8; ++i) rec[17 + i] = static_cast<std::uint8_t>(timestamp >> (8 * i));
    rec[25] = 0;  // padding length; no padding follows
    for (std::size_t i = 0; i < kAuthRecordLen; ++i) rec[i] ^= mask[i];
    return rec;
}

AuthRecord build_auth_record(const crypto::Uuid& user, std::span<const std::uint8_t, kAuthMaskLen> mask) {
    return mask_auth_record(user, auth_timestamp(base::wall_now()), mask);
}

}  // namespace sorvel::transport
