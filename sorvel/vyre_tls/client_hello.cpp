/*
 * Turns a HelloProfile and the per-connection values into a complete plaintext ClientHello record.
 * build_client_hello first collects the extension block, asking write_hello_extension for each
 * body in profile order and framing it with push_extension, then writes the record around that
 * block with nested length prefixes. Order is part of the output: moving an entry in the profile
 * moves its bytes on the wire.
 */
#include "sorvel/vyre_tls/client_hello.hpp"

#include "base/bytes.hpp"
#include "base/random.hpp"

namespace sorvel::vyre_tls {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kExtKeyShare = 51;
constexpr std::uint16_t kExtCookie = 44;
constexpr std::uint16_t kGroupX25519 = 0x001d;

}  // namespace

// The 15 suites here become 16 on the wire once the builder has added its own. Extension 44 is
// absent because the builder places the cookie itself.
HelloProfile default_hello_profile() {
    return HelloProfile{
        .cipher_suites = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8, 0xc013, 0xc014,
                          0x009c, 0x009d, 0x002f, 0x0035},
        .extensions = {0, 23, 65281, 10, 11, 35, 16, 5, 13, 18, 51, 45, 43, 27, 17513, 21},
        .groups = {0x001d, 0x0017, 0x0018},
        .alpn = {"h2", "http/1.1"},
    };
}

// The three default groups give 00 06 00 1d 00 17 00 18: the prefix counts bytes, not entries.
Bytes write_u16_list(std::span<const std::uint16_t> values) {
    Bytes b;
    base::ByteWriter w(b);
    w.u16be_prefixed([&] {
        for (auto v : values) w.u16be(v);
    });
    return b;
}

// An empty body still produces four bytes; type 35 becomes 00 23 00 00.
void push_extension(Bytes& block, std::uint16_t type, std::span<const std::uint8_t> body) {
    base::ByteWriter w(block);
    w.u16be(type);
    w.u16be_prefixed([&] { w.bytes(body); });
}

// An empty vector and nullopt mean different things: the first is an extension with no body, which
// is still sent, the second makes the builder omit the type altogether.
std::optional<Bytes> write_hello_extension(std::uint16_t type, const HelloProfile& profile,
                                           const HelloValues& v) {
    Bytes b;
    base::ByteWriter w(b);
    switch (type) {
        case 0:  // server_name: the name is written even when empty
            w.u16be_prefixed([&] {
                w.u8(0);  // host_name
                w.u16be_prefixed([&] { w.bytes(v.server_name); });
            });
            return b;
        case 5: return Bytes{0x01, 0x00, 0x00, 0x00, 0x00};
        case 10: return write_u16_list(profile.groups);
        case 11: return Bytes{0x01, 0x00};
        case 13: {
            static constexpr std::uint16_t schemes[] = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805,
                                                        0x0501, 0x0806, 0x0601, 0x0201, 0x0203};
            return write_u16_list(schemes);
        }
        // Two nested lengths: h2 and http/1.1 give 00 0c, then 02 and h2, then 08 and http/1.1.
        case 16:
            w.u16be_prefixed([&] {
                for (const auto& p : profile.alpn) w.u8_prefixed([&] { w.bytes(p); });
            });
            return b;
        case 18:
        case 23:
        case 35: return b;
        case 21: return Bytes{0x00};
        case 27: return Bytes{0x04, 0x00, 0x02, 0x00, 0x01};
        case 43: return Bytes{0x02, 0x03, 0x04};
        case 45: return Bytes{0x01, 0x01};
        // One share: group, key length and 32 key bytes make 36, so the list prefix is 00 24 and
        // the whole body 38 bytes.
        case 51:
            w.u16be_prefixed([&] {
                w.u16be(kGroupX25519);
                w.u16be_prefixed([&] { w.bytes(v.public_key); });
            });
            return b;
        case 17513: return Bytes{0x00, 0x02, 'h', '2'};
        case 65281: return Bytes{0x00};
        case 44:
            if (v.cookie) return *v.cookie;
            return std::nullopt;
        default: return std::nullopt;
    }
}

ClientHelloRecord build_client_hello(const HelloProfile& profile, const std::array<std::uint8_t, 32>& random,
                                     const std::array<std::uint8_t, 32>& public_key,
                                     const std::optional<std::array<std::uint8_t, 32>>& session_id,
                                     std::string_view server_name, const std::optional<Bytes>& cookie) {
    HelloValues v{.random = random, .public_key = public_key, .server_name = std::string(server_name), .cookie = cookie};
    // A given id is used unchanged, which lets a second hello repeat the id of the first.
    if (session_id)
        v.session_id = *session_id;
    else
        base::random_fill(v.session_id);

    Bytes extensions;
    for (const std::uint16_t type : profile.extensions) {
        // The cookie depends on key_share being in the profile: without type 51 there is no place
        // where it would be written.
        if (type == kExtKeyShare && cookie) push_extension(extensions, kExtCookie, *cookie);
        if (type == kExtCookie) continue;  // only ever placed before key_share
        if (auto body = write_hello_extension(type, profile, v)) push_extension(extensions, type, *body);
    }

    ClientHelloRecord out;
    out.session_id = v.session_id;
    Bytes& rec = out.record;
    // The fixed fields take 84 bytes, so 128 covers them. With the default profile and example.com
    // the total is 84 + 30 for suites + 185 for extensions = 299.
    rec.reserve(128 + 2 * profile.cipher_suites.size() + extensions.size());
    base::ByteWriter w(rec);
    w.u8(22);
    w.u16be(0x0301);
    w.u16be_prefixed([&] {
        w.u8(0x01);  // ClientHello
        w.u24be_prefixed([&] {
            // The legacy version field stays at TLS 1.2; TLS 1.3 is offered through
            // supported_versions, type 43.
            w.u16be(0x0303);
            w.bytes(v.random);
            w.u8_prefixed([&] { w.bytes(v.session_id); });
            w.u16be_prefixed([&] {
                for (auto s : profile.cipher_suites) w.u16be(s);
                // Written inside the prefixed list, so it is counted: 16 suites give a length of
                // 0x0020.
                w.u16be(0x00ff);
            });
            w.u8(0x01);  // one compression method: null
            w.u8(0x00);
            w.u16be_prefixed([&] { w.bytes(extensions); });
        });
    });
    return out;
}

}  // namespace sorvel::vyre_tls
