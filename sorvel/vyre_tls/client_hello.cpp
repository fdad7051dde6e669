#include "sorvel/vyre_tls/client_hello.hpp"

#include "base/random.hpp"

namespace sorvel::vyre_tls {
namespace {

using Bytes = std::vector<std::uint8_t>;

void put16(Bytes& b, std::size_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
void put24(Bytes& b, std::size_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 16));
    put16(b, v & 0xffff);
}
void append(Bytes& b, std::span<const std::uint8_t> s) { b.insert(b.end(), s.begin(), s.end()); }
void append(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }

constexpr std::uint16_t kExtKeyShare = 51;
constexpr std::uint16_t kExtCookie = 44;
constexpr std::uint16_t kGroupX25519 = 0x001d;

}  // namespace

HelloProfile default_hello_profile() {
    return HelloProfile{
        .cipher_suites = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8, 0xc013, 0xc014,
                          0x009c, 0x009d, 0x002f, 0x0035},
        .extensions = {0, 23, 65281, 10, 11, 35, 16, 5, 13, 18, 51, 45, 43, 27, 17513, 21},
        .groups = {0x001d, 0x0017, 0x0018},
        .alpn = {"h2", "http/1.1"},
    };
}

Bytes write_u16_list(std::span<const std::uint16_t> values) {
    Bytes b;
    put16(b, values.size() * 2);
    for (auto v : values) put16(b, v);
    return b;
}

void push_extension(Bytes& block, std::uint16_t type, std::span<const std::uint8_t> body) {
    put16(block, type);
    put16(block, body.size());
    append(block, body);
}

std::optional<Bytes> write_hello_extension(std::uint16_t type, const HelloProfile& profile,
                                           const HelloValues& v) {
    Bytes b;
    switch (type) {
        case 0:  // server_name: the name is written even when empty
            put16(b, v.server_name.size() + 3);
            b.push_back(0);
            put16(b, v.server_name.size());
            append(b, v.server_name);
            return b;
        case 5: return Bytes{0x01, 0x00, 0x00, 0x00, 0x00};
        case 10: return write_u16_list(profile.groups);
        case 11: return Bytes{0x01, 0x00};
        case 13: {
            static constexpr std::uint16_t schemes[] = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805,
                                                        0x0501, 0x0806, 0x0601, 0x0201, 0x0203};
            return write_u16_list(schemes);
        }
        case 16: {
            Bytes list;
            for (const auto& p : profile.alpn) {
                list.push_back(static_cast<std::uint8_t>(p.size()));
                append(list, p);
            }
            put16(b, list.size());
            append(b, list);
            return b;
        }
        case 18:
        case 23:
        case 35: return b;
        case 21: return Bytes{0x00};
        case 27: return Bytes{0x04, 0x00, 0x02, 0x00, 0x01};
        case 43: return Bytes{0x02, 0x03, 0x04};
        case 45: return Bytes{0x01, 0x01};
        case 51:
            put16(b, 36);
            put16(b, kGroupX25519);
            put16(b, 32);
            append(b, v.public_key);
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
    if (session_id)
        v.session_id = *session_id;
    else
        base::random_fill(v.session_id);

    Bytes extensions;
    for (const std::uint16_t type : profile.extensions) {
        if (type == kExtKeyShare && cookie) push_extension(extensions, kExtCookie, *cookie);
        if (type == kExtCookie) continue;  // only ever placed before key_share
        if (auto body = write_hello_extension(type, profile, v)) push_extension(extensions, type, *body);
    }

    Bytes suites;
    for (auto s : profile.cipher_suites) put16(suites, s);
    put16(suites, 0x00ff);

    Bytes body;
    body.reserve(128 + suites.size() + extensions.size());
    body.push_back(0x03);
    body.push_back(0x03);
    append(body, v.random);
    body.push_back(32);
    append(body, v.session_id);
    put16(body, suites.size());
    append(body, suites);
    body.push_back(0x01);
    body.push_back(0x00);
    put16(body, extensions.size());
    append(body, extensions);

    ClientHelloRecord out;
    out.session_id = v.session_id;
    Bytes& rec = out.record;
    rec.reserve(9 + body.size());
    rec.push_back(22);
    rec.push_back(0x03);
    rec.push_back(0x01);
    put16(rec, body.size() + 4);
    rec.push_back(0x01);
    put24(rec, body.size());
    append(rec, body);
    return out;
}

}  // namespace sorvel::vyre_tls
