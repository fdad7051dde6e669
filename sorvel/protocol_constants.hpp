#pragma once
// Constants that the client and every upstream server must agree on. Header-only, so
// the test server can share these values without sharing any of the client's code.

#include <cstddef>
#include <string_view>

namespace sorvel::protocol {

// TLS exporter request whose output masks the auth record.
inline constexpr std::string_view kExporterLabel = "EXPORTER-sorvel-auth-mask-v01";
inline constexpr std::string_view kExporterContext = "sorvel1";
inline constexpr std::size_t kExporterLength = 32;

// HKDF info of the key behind the reality signal.
inline constexpr std::string_view kRealityLabel = "sorvel-reality-signal";

// Hashed in front of the user's UUID into the key of the native UDP side channel.
inline constexpr std::string_view NATIVE_UDP_KEY_LABEL = "sorvel-native-udp-key-v1-gcm";

static_assert(kExporterLabel.size() == 29);
static_assert(kExporterContext.size() == 7);
static_assert(kRealityLabel.size() == 21);
static_assert(NATIVE_UDP_KEY_LABEL.size() == 28);

}  // namespace sorvel::protocol
