/*
 * Checks native UDP packets from both directions. Sealed packets are taken apart with plain
 * OpenSSL calls and compared with the codec's own encoding, and hand-built packets are fed to the
 * opening function, so a mistake made alike in sealing and opening still shows. The key derivation
 * is held to fixed digests. The nonce prefix and counter are shared by the whole process, so tests
 * compare counters relative to an earlier packet, except the one that runs in its own process and
 * expects exact values.
 */
#include "sorvel/client/tun/native_packet.hpp"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/random.hpp"
#include "tests/support/child_netns.hpp"

namespace client::tun {
namespace {

using base::TargetAddr;
using Bytes = std::vector<std::uint8_t>;

// Reads two digits at a time, so "b292" becomes 0xB2, 0x92. The bound `i + 1 < size` drops an odd
// last digit instead of reading a lone one.
Bytes from_hex(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

// The fixed digest in the key test belongs to exactly this UUID; changing it means working that
// digest out again.
crypto::Uuid test_uuid() { return crypto::parse_uuid("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0").value(); }

// AES-256-GCM with no associated data, straight through OpenSSL: ciphertext then tag.
Bytes gcm_seal(const base::SecretBytes& key, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> plain) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(plain.size() + 16);
    int n = 0;
    int fin = 0;
    // The setup takes two steps: the cipher is chosen first so that the nonce length can be set on
    // it, and only then do the key and a nonce of that length go in.
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr), 1);
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()), 1);
    // With no plaintext `n` stays 0 and the tag lands at offset 0, so the result is the 16 tag
    // bytes alone.
    if (!plain.empty()) {
        EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size())), 1);
    }
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + n, &fin), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size()), 1);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// The plaintext, or none when the tag does not verify.
std::optional<Bytes> gcm_open(const base::SecretBytes& key, std::span<const std::uint8_t> nonce,
                              std::span<const std::uint8_t> sealed) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // `sealed` must hold at least the 16 tag bytes, because the subtraction is unsigned. Exactly
    // 16 bytes mean an empty plaintext, and the update below is skipped.
    const std::size_t clen = sealed.size() - 16;
    Bytes out(clen);
    Bytes tag(sealed.end() - 16, sealed.end());
    int n = 0;
    int fin = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr);
    EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data());
    if (clen > 0) EVP_DecryptUpdate(ctx, out.data(), &n, sealed.data(), static_cast<int>(clen));
    // The expected tag has to be in the context before the final call, which is the step that
    // compares it and decides `ok`.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
    const bool ok = EVP_DecryptFinal_ex(ctx, out.data() + n, &fin) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return std::nullopt;
    return out;
}

// A whole packet as another sender would build it: header with its own prefix and
// counter, then `plain` sealed under the shared key.
Bytes packet_from(const base::SecretBytes& key, std::span<const std::uint8_t, 12> nonce,
                  std::span<const std::uint8_t> plain) {
    // Sealing for real gives the packet a valid tag whatever `plain` holds, so a test can get
    // malformed plaintext past decryption and reach the datagram decoder.
    const Bytes sealed = gcm_seal(key, nonce, plain);
    Bytes out(17 + sealed.size());
    const std::uint8_t head[5] = {'K', 'V', 'T', 'U', 0x31};
    std::copy(std::begin(head), std::end(head), out.begin());
    // The nonce follows the 5 bytes of magic and version and ends at 5 + 12 = 17, where the sealed
    // part starts. An empty `plain` therefore gives 17 + 16 = 33 bytes, the smallest packet that
    // can be opened.
    std::copy(nonce.begin(), nonce.end(), out.begin() + 5);
    std::copy(sealed.begin(), sealed.end(), out.begin() + 17);
    return out;
}

// Folds bytes 9 to 16 together, most significant first: a counter field ending in 1, 2 reads as 1
// * 256 + 2 = 258.
std::uint64_t counter_of(const Bytes& packet) {
    std::uint64_t v = 0;
    for (std::size_t i = 9; i < 17; ++i) v = (v << 8) | packet[i];
    return v;
}

TEST(NativeUdpKey, IsTheDigestOfTheSharedLabelAndTheUuid) {
    // SHA-256 of the 28 label bytes and the UUID's 16 bytes, worked out by another tool.
    const auto key = derive_native_udp_key(test_uuid());
    EXPECT_EQ(Bytes(key.span().begin(), key.span().end()),
              from_hex("b292ce3756b9853d3f75f7974c49f64abe79044c39d45d017931812879e41b78"));
    // A second UUID with its own digest shows that the key really depends on the UUID.
    const auto zero_key = derive_native_udp_key(crypto::Uuid{});
    EXPECT_EQ(Bytes(zero_key.span().begin(), zero_key.span().end()),
              from_hex("016eec5e545e2b21e221b8bad2f04f2d77b68718ea3c9b8d1c8b0f2205cc20ca"));
}

TEST(SealNativeUdpPacket, IsTheEncodedDatagramUnderTheNonceItCarries) {
    const auto key = derive_native_udp_key(test_uuid());
    NativeUdpCipher cipher(key);
    // The cases span the payload sizes, from none to 65507 bytes, the last size before the codec
    // refuses, and cover each of the three target kinds.
    const struct {
        const char* name;
        kvxtp::AssocDatagram datagram;
    } cases[] = {
        {"empty keepalive", {7, TargetAddr::ipv4(base::Ipv4Addr{{203, 0, 113, 7}}), 3074, {}}},
        {"domain target", {0xFFFFFFFF, TargetAddr::domain("Game.Example."), 27015, Bytes(1200, 0x5A)}},
        {"IPv6 target", {1, TargetAddr::ipv6(base::parse_ipv6("2001:db8::7").value()), 443, {1, 2, 3}}},
        {"largest payload", {2, TargetAddr::ipv4(base::Ipv4Addr{{198, 51, 100, 1}}), 9, Bytes(65507, 0xC3)}},
    };
    std::optional<Bytes> previous;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes encoded = kvxtp::encode_datagram(c.datagram).value();
        auto sealed = seal_native_udp_packet(cipher, c.datagram.assoc_id, c.datagram.target, c.datagram.port,
                                             c.datagram.payload);
        ASSERT_TRUE(sealed) << sealed.error().display();
        const Bytes& p = *sealed;
        // The overhead is fixed: 17 header bytes and 16 tag bytes, with ciphertext as long as the
        // plaintext.
        ASSERT_EQ(p.size(), encoded.size() + 33);
        EXPECT_EQ(Bytes(p.begin(), p.begin() + 5), (Bytes{'K', 'V', 'T', 'U', 0x31}));
        const auto opened = gcm_open(key, std::span(p).subspan(5, 12), std::span(p).subspan(17));
        ASSERT_TRUE(opened) << "OpenSSL refuses the tag";
        EXPECT_EQ(*opened, encoded);
        // The first case has nothing to compare with, since earlier tests in this process may
        // already have moved the counter. Later ones must follow by exactly one, as nothing else
        // seals in between.
        if (previous) {
            EXPECT_EQ(Bytes(p.begin() + 5, p.begin() + 9), Bytes(previous->begin() + 5, previous->begin() + 9))
                << "one prefix per process";
            EXPECT_EQ(counter_of(p), counter_of(*previous) + 1);
        }
        previous = p;
    }
}

TEST(SealNativeUdpPacket, RefusedDatagramTakesNoCounterValue) {
    NativeUdpCipher cipher(derive_native_udp_key(test_uuid()));
    const auto target = TargetAddr::ipv4(base::Ipv4Addr{{203, 0, 113, 7}});
    const auto first = seal_native_udp_packet(cipher, 1, target, 1, {}).value();
    // The datagram is encoded before the counter is advanced, so this failure returns early and
    // the next packet's counter is still one above the first's.
    const auto refused = seal_native_udp_packet(cipher, 1, target, 1, Bytes(65508, 0));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "KVXTP datagram payload too large: 65508");
    // The boxed error must keep the codec's own type, not just its text, so that callers can still
    // tell it apart by downcast.
    ASSERT_NE(refused.error().downcast<kvxtp::KvxtpError>(), nullptr);
    const auto second = seal_native_udp_packet(cipher, 1, target, 1, {}).value();
    EXPECT_EQ(counter_of(second), counter_of(first) + 1);
}

TEST(SealNativeUdpPacket, FirstPacketOfAProcessCarriesItsPrefixAndCounterOne) {
    // A process of its own, so that no earlier seal has drawn the prefix or moved the counter.
    if (!tavo_test::run_in_child_netns()) return;
    // The override has to be in place before the first seal, because the prefix is drawn then and
    // kept for the life of the process. It yields 0xA1, 0xB2, 0xC3, 0xD4, the start of the nonce
    // expected below.
    base::ScopedRandomOverride fixed([](std::span<std::uint8_t> out) {
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(0xA1 + 0x11 * i);
    });
    NativeUdpCipher cipher(derive_native_udp_key(test_uuid()));
    const auto target = TargetAddr::domain("a.test");
    const auto first = seal_native_udp_packet(cipher, 9, target, 53, {1}).value();
    const auto second = seal_native_udp_packet(cipher, 9, target, 53, {2}).value();
    const Bytes want_nonce{0xA1, 0xB2, 0xC3, 0xD4, 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(Bytes(first.begin() + 5, first.begin() + 17), want_nonce);
    EXPECT_EQ(Bytes(second.begin() + 5, second.begin() + 9), Bytes(want_nonce.begin(), want_nonce.begin() + 4));
    EXPECT_EQ(counter_of(second), 2u);
}

TEST(SealNativeUdpPacket, LoopsSealingAtOnceNeverShareANonce) {
    constexpr int kLoops = 4;
    constexpr int kPerLoop = 500;
    // Sized before the threads start and never resized, so the reference each thread holds to its
    // own element stays valid and no two threads write to the same one.
    std::vector<std::vector<Bytes>> sealed(kLoops);
    {
        // The vector of jthreads ends with the inner block, which joins them all before `sealed`
        // is read.
        std::vector<std::jthread> loops;
        for (int i = 0; i < kLoops; ++i) {
            loops.emplace_back([&out = sealed[i]] {
                // Each thread has its own cipher, since a context serves one loop without a lock;
                // only the prefix and the atomic counter are shared.
                NativeUdpCipher cipher(derive_native_udp_key(test_uuid()));
                const auto target = TargetAddr::domain("a.test");
                for (int k = 0; k < kPerLoop; ++k) out.push_back(seal_native_udp_packet(cipher, 1, target, 1, {}).value());
            });
        }
    }
    std::set<Bytes> nonces;
    std::set<Bytes> prefixes;
    for (const auto& loop : sealed) {
        for (const auto& p : loop) {
            nonces.emplace(p.begin() + 5, p.begin() + 17);
            prefixes.emplace(p.begin() + 5, p.begin() + 9);
        }
    }
    // A set drops duplicates, so a single repeated nonce would leave fewer than 4 * 500 = 2000
    // entries.
    EXPECT_EQ(nonces.size(), std::size_t{kLoops * kPerLoop});
    EXPECT_EQ(prefixes.size(), 1u);
}

// Members are initialised in the order they are declared, and each needs those before it: the key
// makes the cipher, and the cipher and the datagram make the packet. Every test gets a fresh
// fixture, so one may move the cipher away without disturbing another.
class OpenNativeUdpPacket : public ::testing::Test {
protected:
    base::SecretBytes key_ = derive_native_udp_key(test_uuid());
    NativeUdpCipher cipher_{key_};
    kvxtp::AssocDatagram datagram_{42, TargetAddr::domain("game.example"), 27015, {9, 8, 7, 6, 5}};
    Bytes packet_ = seal_native_udp_packet(cipher_, datagram_.assoc_id, datagram_.target, datagram_.port,
                                           datagram_.payload)
                        .value();
};

TEST_F(OpenNativeUdpPacket, OpensWhatAnySenderSealsAnyNumberOfTimes) {
    // Its own seal, twice.
    for (int i = 0; i < 2; ++i) {
        auto got = open_native_udp_packet(cipher_, packet_);
        ASSERT_TRUE(got) << got.error().display();
        EXPECT_EQ(*got, datagram_);
    }
    // Another sender's prefix and a counter far from ours; an empty payload.
    const std::array<std::uint8_t, 12> nonce{0xDE, 0xAD, 0xBE, 0xEF, 0x80, 0, 0, 0, 0, 0, 0, 5};
    const kvxtp::AssocDatagram keepalive{3, TargetAddr::ipv4(base::Ipv4Addr{{203, 0, 113, 7}}), 3074, {}};
    // Built without the sealing function, which would stamp this process's prefix and counter on
    // it.
    const auto theirs = packet_from(key_, nonce, kvxtp::encode_datagram(keepalive).value());
    auto got = open_native_udp_packet(cipher_, theirs);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, keepalive);
}

TEST_F(OpenNativeUdpPacket, RefusesWithTheTextOfTheFirstFailedCheck) {
    const std::array<std::uint8_t, 12> nonce{1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 9};
    // These 17 bytes are a well-formed header, yet the refusal is a header error: the length check
    // turns away anything not longer than the header.
    const Bytes header{'K', 'V', 'T', 'U', 0x31, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 9};
    Bytes encoded = kvxtp::encode_datagram(datagram_).value();
    Bytes trailing = encoded;
    trailing.push_back(0);
    Bytes unknown_type = encoded;
    unknown_type[4] = 0x02;  // the address type after the association id

    auto truncated = [&](std::size_t n) { return Bytes(packet_.begin(), packet_.begin() + n); };
    // XOR with a non-zero mask always changes the byte. On the version byte, 0x31 ^ 0x03 gives
    // 0x32 and 0x31 ^ 0x01 gives 0x30, the neighbours on either side.
    auto with = [&](std::size_t at, std::uint8_t mask) {
        Bytes p = packet_;
        p[at] ^= mask;
        return p;
    };
    struct Case {
        std::string name;
        Bytes packet;
        std::string want;
    };
    const std::string header_error = "native UDP: invalid packet header";
    const std::string decrypt_error = "native UDP: decrypt failed";
    // The expected text tells which check stopped the packet: header first, then the 33-byte
    // minimum and the tag, and last the codec, which only packets with a valid tag reach. Cutting
    // one byte off the tag leaves enough length, so there the tag comparison refuses.
    std::vector<Case> cases = {
        {"empty", {}, header_error},
        {"header alone", header, header_error},
        {"one byte past the header", truncated(18), decrypt_error},
        {"one byte short of a tag", truncated(32), decrypt_error},
        {"empty plaintext under a valid tag", packet_from(key_, nonce, {}), "empty KVXTP payload"},
        {"trailing byte under a valid tag", packet_from(key_, nonce, trailing), "unexpected trailing KVXTP bytes"},
        {"unknown address type under a valid tag", packet_from(key_, nonce, unknown_type),
         "unknown KVXTP address type 0x02"},
        {"version 0x32", with(4, 0x03), header_error},
        {"version 0x30", with(4, 0x01), header_error},
        {"tag cut off", truncated(packet_.size() - 1), decrypt_error},
    };
    for (std::size_t at = 0; at < 4; ++at) {
        cases.push_back({"magic byte " + std::to_string(at), with(at, 0x01), header_error});
        cases.push_back({"magic byte " + std::to_string(at) + ", high bit", with(at, 0x80), header_error});
    }
    // The prefix and counter have no check of their own; a changed one gives another nonce, under
    // which the tag no longer verifies.
    for (std::size_t at = 5; at < 17; ++at) {
        cases.push_back({"nonce byte " + std::to_string(at), with(at, 0x10), decrypt_error});
    }
    // The first and last ciphertext bytes: the tag takes the final 16, so the byte before it is at
    // size - 17.
    for (const std::size_t at : {std::size_t{17}, packet_.size() - 17}) {
        cases.push_back({"ciphertext byte " + std::to_string(at), with(at, 0x01), decrypt_error});
    }
    // Going through all 16 positions shows that the whole tag is compared, not just a part of it.
    for (std::size_t at = packet_.size() - 16; at < packet_.size(); ++at) {
        cases.push_back({"tag byte " + std::to_string(at), with(at, 0x40), decrypt_error});
    }

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = open_native_udp_packet(cipher_, c.packet);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().display(), c.want);
    }
    // The cipher is not left in a broken state by refused packets.
    EXPECT_TRUE(open_native_udp_packet(cipher_, packet_));
}

TEST_F(OpenNativeUdpPacket, AnotherKeyDoesNotOpen) {
    crypto::Uuid other = test_uuid();
    // One flipped bit in the UUID gives an unrelated SHA-256 key. The header still matches, so the
    // refusal comes from the tag.
    other.bytes[15] ^= 1;
    NativeUdpCipher theirs(derive_native_udp_key(other));
    const auto got = open_native_udp_packet(theirs, packet_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), "native UDP: decrypt failed");
}

TEST_F(OpenNativeUdpPacket, MovedCipherKeepsWorking) {
    NativeUdpCipher moved(std::move(cipher_));
    NativeUdpCipher assigned(derive_native_udp_key(crypto::Uuid{}));
    // The target already owns contexts under a different key, which the assignment frees before
    // taking over the others. Opening `packet_` afterwards works only if the original key came
    // along through both moves.
    assigned = std::move(moved);
    auto got = open_native_udp_packet(assigned, packet_);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, datagram_);
}

}  // namespace
}  // namespace client::tun
