// Record sealing and opening of the TLS stream against the bare EVP AEAD on the same
// buffers. Each pair (Ours/Raw) runs on one 16 KiB content chunk per iteration; compare
// bytes_per_second of the two for the overhead of record framing and nonce handling.
//
//   build/bench/vyre_tls_bench --benchmark_min_time=1

#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "sorvel/vyre_tls/record_protection.hpp"

namespace {

using namespace sorvel::vyre_tls;

// TLS caps a record's plaintext at 16384 bytes, so each iteration handles one full record.
// BM_SealRaw hard-codes the matching length in its header, so change the two together.
constexpr std::size_t kContent = 16384;

// The bytes are fixed, so separately built ciphers for one kind agree, and both halves of a pair
// work under the same key and IV.
TrafficKeys keys_for(AeadKind kind) {
    TrafficKeys k;
    k.aead = kind;
    k.key = base::SecretBytes(aead_key_len(kind));
    for (std::size_t i = 0; i < k.key.size(); ++i) k.key[i] = static_cast<std::uint8_t>(i + 1);
    k.iv = base::SecretBytes(kAeadNonceLen);
    for (std::size_t i = 0; i < kAeadNonceLen; ++i) k.iv[i] = static_cast<std::uint8_t>(0x40 + i);
    return k;
}

const EVP_CIPHER* evp_cipher(AeadKind kind) {
    switch (kind) {
        case AeadKind::Aes128Gcm: return EVP_aes_128_gcm();
        case AeadKind::Aes256Gcm: return EVP_aes_256_gcm();
        case AeadKind::ChaCha20Poly1305: return EVP_chacha20_poly1305();
    }
    return nullptr;
}

// The baseline: one context keyed once, then per record set the nonce, feed the header as
// additional data, encrypt content and type byte in place, take the tag.
struct RawAead {
    // The cipher and key are set up once here; later calls pass null for both and replace only the
    // IV. enc is 1 to encrypt and 0 to decrypt.
    explicit RawAead(const TrafficKeys& k, int enc) : ctx(EVP_CIPHER_CTX_new()) {
        EVP_CipherInit_ex(ctx, evp_cipher(k.aead), nullptr, k.key.data(), k.iv.data(), enc);
    }
    ~RawAead() { EVP_CIPHER_CTX_free(ctx); }
    EVP_CIPHER_CTX* ctx;
};

// Room for header, content, one type byte and tag: 5 + 16384 + 1 + 16 = 16406 bytes. The raw
// variants write the 5 and 16 as literals.
std::vector<std::uint8_t> make_record_buffer() {
    std::vector<std::uint8_t> buf(kRecordHeaderLen + kContent + 1 + kAeadTagLen);
    return buf;
}

void BM_SealOurs(benchmark::State& state, AeadKind kind) {
    RecordCipher cipher(keys_for(kind));
    std::vector<std::uint8_t> content(kContent, 0x5a);
    auto out = make_record_buffer();
    std::uint64_t seq = 0;
    for (auto _ : state) {
        // The sequence number advances per record, so our side does its nonce work every time,
        // while the raw loop passes the same IV again.
        benchmark::DoNotOptimize(seal_application_record(cipher, seq++, content, out.data()));
        benchmark::ClobberMemory();
    }
    // Only content bytes count, not header, type byte or tag, so both halves of a pair report on
    // the same basis.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kContent));
}

void BM_SealRaw(benchmark::State& state, AeadKind kind) {
    const TrafficKeys keys = keys_for(kind);
    RawAead raw(keys, 1);
    std::vector<std::uint8_t> content(kContent, 0x5a);
    auto out = make_record_buffer();
    // Application data, legacy version 3.3, then the length 0x4011 = 16401, which is 16384 content
    // + 1 type byte + 16 tag.
    const std::uint8_t header[5] = {23, 3, 3, 0x40, 0x11};
    const std::uint8_t type = 23;
    int n = 0;
    for (auto _ : state) {
        EVP_CipherInit_ex(raw.ctx, nullptr, nullptr, nullptr, keys.iv.data(), 1);
        // A null output pointer marks the input as additional data, which has to go in before any
        // content.
        EVP_CipherUpdate(raw.ctx, nullptr, &n, header, 5);
        EVP_CipherUpdate(raw.ctx, out.data() + 5, &n, content.data(), static_cast<int>(kContent));
        // The type byte is encrypted right after the content, at offset 5 + 16384 = 16389, so the
        // tag starts at 16390.
        EVP_CipherUpdate(raw.ctx, out.data() + 5 + kContent, &n, &type, 1);
        EVP_CipherFinal_ex(raw.ctx, out.data() + 6 + kContent, &n);
        // The tag can be read only once the final call has completed it.
        EVP_CIPHER_CTX_ctrl(raw.ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + 6 + kContent);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kContent));
}

// Opening works on a copy of one sealed record each iteration (the copy is in both
// variants, so it cancels out of the comparison).
void BM_OpenOurs(benchmark::State& state, AeadKind kind) {
    RecordCipher sealer(keys_for(kind));
    RecordCipher opener(keys_for(kind));
    std::vector<std::uint8_t> content(kContent, 0x5a);
    auto sealed = make_record_buffer();
    // Sealed as record 0, and the opener must be given the same number or authentication fails.
    seal_application_record(sealer, 0, content, sealed.data());
    auto work = sealed;
    for (auto _ : state) {
        std::copy(sealed.begin(), sealed.end(), work.begin());
        const bool ok = open_record_in_place(opener, 0, std::span(work).first(kRecordHeaderLen),
                                             std::span(work).subspan(kRecordHeaderLen));
        if (!ok) state.SkipWithError("record did not open");
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kContent));
}

void BM_OpenRaw(benchmark::State& state, AeadKind kind) {
    const TrafficKeys keys = keys_for(kind);
    RecordCipher sealer(keys);
    RawAead raw(keys, 0);
    std::vector<std::uint8_t> content(kContent, 0x5a);
    auto sealed = make_record_buffer();
    // TLS 1.3 XORs the sequence number into the IV, so for record 0 the nonce is the IV itself.
    // That is why the raw loop can open it with keys.iv unchanged.
    seal_application_record(sealer, 0, content, sealed.data());
    auto work = sealed;
    const std::size_t clen = kContent + 1;
    int n = 0;
    for (auto _ : state) {
        std::copy(sealed.begin(), sealed.end(), work.begin());
        EVP_CipherInit_ex(raw.ctx, nullptr, nullptr, nullptr, keys.iv.data(), 0);
        EVP_CipherUpdate(raw.ctx, nullptr, &n, work.data(), 5);
        // Decrypts in place over 16385 bytes, content plus type byte; the tag is left out and
        // handed over separately.
        EVP_CipherUpdate(raw.ctx, work.data() + 5, &n, work.data() + 5, static_cast<int>(clen));
        // The expected tag must be set before the final call, which does the comparison and
        // returns 1 only on a match.
        EVP_CIPHER_CTX_ctrl(raw.ctx, EVP_CTRL_AEAD_SET_TAG, 16, work.data() + 5 + clen);
        if (EVP_CipherFinal_ex(raw.ctx, work.data() + 5 + clen, &n) != 1) state.SkipWithError("record did not open");
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kContent));
}

// kind serves as both the case's name suffix and the enumerator, so the argument must be spelled
// exactly like an AeadKind member.
#define VYRE_BENCH_SUITE(kind)                                                     \
    BENCHMARK_CAPTURE(BM_SealOurs, kind, AeadKind::kind);                          \
    BENCHMARK_CAPTURE(BM_SealRaw, kind, AeadKind::kind);                           \
    BENCHMARK_CAPTURE(BM_OpenOurs, kind, AeadKind::kind);                          \
    BENCHMARK_CAPTURE(BM_OpenRaw, kind, AeadKind::kind);

VYRE_BENCH_SUITE(Aes128Gcm)
VYRE_BENCH_SUITE(Aes256Gcm)
VYRE_BENCH_SUITE(ChaCha20Poly1305)

}  // namespace

// Kept outside the unnamed namespace because it defines main, which must be global.
BENCHMARK_MAIN();
