#pragma once
// The reference upstream's native UDP side channel: plain UDP datagrams on the server's
// own listening address and port, each one sealed association datagram
//
//   "KVTU" 0x31 | sender's 4-byte prefix | 8-byte counter, big-endian | AES-256-GCM(datagram) | tag
//
// under SHA-256(key label || user UUID). The nonce is the prefix and counter; no
// associated data. Written apart from the client's code: only the key label is shared.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "base/net.hpp"
#include "tests/support/ref_upstream/server.hpp"
#include "tests/support/ref_upstream/wire.hpp"

namespace ref_upstream {

inline constexpr std::size_t kNativeHeader = 17;
inline constexpr std::size_t kNativeTag = 16;

using NativeKey = std::array<std::uint8_t, 32>;

NativeKey native_key_for(std::span<const std::uint8_t, 16> uuid);

struct NativeHeader {
    std::array<std::uint8_t, 4> prefix{};
    std::uint64_t counter = 0;
};

// The packet for `d` under `key`, `prefix` and `counter`; none when the datagram cannot be
// encoded.
std::optional<std::vector<std::uint8_t>> seal_native(const NativeKey& key, std::span<const std::uint8_t, 4> prefix,
                                                     std::uint64_t counter, const Datagram& d);

// The header and datagram of `packet` when it opens under `key`; none otherwise.
std::optional<std::pair<NativeHeader, Datagram>> open_native(const NativeKey& key,
                                                             std::span<const std::uint8_t> packet);

// ---- The relay ----------------------------------------------------------------------------

// Answers the side channel on one UDP socket: every configured user's key is tried in
// turn; per (client address, association id) one UDP socket toward the targets; replies
// sealed under the relay's own prefix and counter with the key that opened the
// association; a packet repeating a counter already seen on its association is dropped.
// Everything runs on one strand of `io`.
class NativeUdpRelay {
public:
    using EventSink = std::function<void(std::string)>;
    static std::expected<std::shared_ptr<NativeUdpRelay>, std::string> start(asio::io_context& io,
                                                                             const Options& opt,
                                                                             base::SocketAddr listen,
                                                                             EventSink events);
    ~NativeUdpRelay();
    struct Impl;

private:
    explicit NativeUdpRelay(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace ref_upstream
