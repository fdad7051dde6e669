/*
 * Builds a TLS 1.3 server context and computes the session id that proves knowledge of an X25519
 * private key. make_server_tls installs a ClientHello callback that fills the ClientHelloInfo
 * found in the SSL's app data, so that pointer must be set before the handshake starts. The random
 * and key share kept there are the inputs reality_session_id needs, and
 * rewrite_server_hello_session_id can put its result into an outgoing ServerHello. The functions
 * share no state beyond OpenSSL's error queue, which ssl_error_text empties.
 */
#include "tests/support/ref_upstream/tls.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>

#include "base/net.hpp"
#include "tests/support/ref_upstream/wire.hpp"

namespace ref_upstream {

// Pops errors until the queue is empty, oldest first, and joins them with "; ". Emptying matters
// because the queue belongs to the thread: an entry left behind could show up in the report of a
// later, unrelated failure.
std::string ssl_error_text() {
    std::string out;
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty()) out += "; ";
        out += buf;
    }
    return out.empty() ? "unknown OpenSSL error" : out;
}

namespace {

struct PkeyDeleter {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxDeleter {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct X509Deleter {
    void operator()(X509* p) const { X509_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// Records the client random and its X25519 key share for the reality signal. The
// handshake itself is left entirely to libssl.
int client_hello_cb(SSL* ssl, int* /*alert*/, void* /*arg*/) {
    auto* info = static_cast<ClientHelloInfo*>(SSL_get_app_data(ssl));
    if (!info) return SSL_CLIENT_HELLO_SUCCESS;
    info->seen = true;
    const unsigned char* p = nullptr;
    if (SSL_client_hello_get0_random(ssl, &p) == 32) std::memcpy(info->random.data(), p, 32);
    info->session_id_len = SSL_client_hello_get0_session_id(ssl, &p);
    std::size_t len = 0;
    // Extension 51 is key_share: a two-byte list length, then entries of group (2), key length (2)
    // and key. The end is the smaller of the extension's real size and the declared list, so a
    // false length can't lead the loop past the buffer. A single X25519 entry gives list = 36 and
    // end = 38; after its header i is 6, and 6 + 32 just fits.
    if (SSL_client_hello_get0_ext(ssl, 51, &p, &len) == 1 && len >= 2) {
        std::size_t list = (std::size_t{p[0]} << 8) | p[1];
        std::size_t i = 2, end = std::min(len, 2 + list);
        while (i + 4 <= end) {
            unsigned group = (unsigned{p[i]} << 8) | p[i + 1];
            std::size_t klen = (std::size_t{p[i + 2]} << 8) | p[i + 3];
            i += 4;
            // An entry that overruns the list ends the search and leaves x25519_share empty.
            if (i + klen > end) break;
            if (group == 0x001d && klen == 32) {
                Key32 k;
                std::memcpy(k.data(), p + i, 32);
                info->x25519_share = k;
                break;
            }
            i += klen;
        }
    }
    return SSL_CLIENT_HELLO_SUCCESS;
}

std::expected<std::pair<PkeyPtr, X509Ptr>, std::string> make_certificate(
    const std::vector<std::string>& names) {
    PkeyPtr key(EVP_EC_gen("P-256"));
    if (!key) return std::unexpected("EC key: " + ssl_error_text());
    X509Ptr cert(X509_new());
    // X.509 numbers versions from zero, so 2 means v3, which extensions such as subjectAltName
    // require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    const std::string cn = names.empty() ? "localhost" : names.front();
    X509_NAME* subject = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // The issuer is a copy of the subject, so it has to be set after the CN is added; equal names
    // and a signature by its own key make the certificate self-signed.
    X509_set_issuer_name(cert.get(), subject);
    std::string san;
    for (const auto& n : names) {
        if (!san.empty()) san += ",";
        san += (base::parse_ip(n) ? "IP:" : "DNS:") + n;
    }
    if (!san.empty()) {
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
        X509_EXTENSION* ext =
            X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str());
        if (!ext) return std::unexpected("subjectAltName: " + ssl_error_text());
        // X509_add_ext stores a copy, so ext is still owned here and must be freed.
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers the names, dates, key and extensions set
    // above.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
        return std::unexpected("certificate signing: " + ssl_error_text());
    return std::pair{std::move(key), std::move(cert)};
}

}  // namespace

std::expected<ServerTls, std::string> make_server_tls(const std::vector<std::string>& names,
                                                     const std::string& ciphersuites) {
    SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) return std::unexpected("SSL_CTX_new: " + ssl_error_text());
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
    const std::string suites = ciphersuites.empty()
                                   ? "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:"
                                     "TLS_CHACHA20_POLY1305_SHA256"
                                   : ciphersuites;
    if (SSL_CTX_set_ciphersuites(ctx.get(), suites.c_str()) != 1)
        return std::unexpected("cipher suites '" + suites + "': " + ssl_error_text());
    if (SSL_CTX_set1_groups_list(ctx.get(), "X25519") != 1)
        return std::unexpected("groups: " + ssl_error_text());
    SSL_CTX_set_client_hello_cb(ctx.get(), client_hello_cb, nullptr);
    auto made = make_certificate(names);
    if (!made) return std::unexpected(made.error());
    auto& [key, cert] = *made;
    // The context takes its own references, so key and cert can be released when made goes out of
    // scope.
    if (SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1)
        return std::unexpected("certificate: " + ssl_error_text());
    ServerTls out;
    unsigned char* der = nullptr;
    int n = i2d_X509(cert.get(), &der);
    if (n <= 0) return std::unexpected("certificate DER: " + ssl_error_text());
    out.cert_der.assign(der, der + n);
    OPENSSL_free(der);
    out.ctx = std::move(ctx);
    return out;
}

Key32 x25519_public_key(const Key32& private_key) {
    PkeyPtr k(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), 32));
    Key32 pub{};
    std::size_t len = pub.size();
    // Failure is reported as a key of zeros, since the return type has no error case.
    if (!k || EVP_PKEY_get_raw_public_key(k.get(), pub.data(), &len) != 1) pub.fill(0);
    return pub;
}

std::optional<Key32> reality_session_id(const Key32& private_key, const Key32& client_share,
                                        const Key32& client_random,
                                        std::span<const std::uint8_t, 16> tail) {
    PkeyPtr mine(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), 32));
    PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, client_share.data(), 32));
    if (!mine || !peer) return std::nullopt;
    PkeyCtxPtr dctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
    Key32 shared{};
    std::size_t slen = shared.size();
    if (!dctx || EVP_PKEY_derive_init(dctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer(dctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(dctx.get(), shared.data(), &slen) != 1 || slen != 32) {
        // Drops the errors of a refused derivation; left in the thread's queue, they could make a
        // later SSL_get_error misreport an SSL call.
        ERR_clear_error();
        return std::nullopt;
    }
    if (std::all_of(shared.begin(), shared.end(), [](auto b) { return b == 0; }))
        return std::nullopt;

    PkeyCtxPtr kctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
    Key32 key{};
    std::size_t klen = key.size();
    if (!kctx || EVP_PKEY_derive_init(kctx.get()) != 1 ||
        EVP_PKEY_CTX_set_hkdf_md(kctx.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_CTX_set1_hkdf_salt(kctx.get(), client_random.data(), 32) != 1 ||
        EVP_PKEY_CTX_set1_hkdf_key(kctx.get(), shared.data(), 32) != 1 ||
        EVP_PKEY_CTX_add1_hkdf_info(kctx.get(),
                                    reinterpret_cast<const unsigned char*>(kRealityLabel.data()),
                                    static_cast<int>(kRealityLabel.size())) != 1 ||
        EVP_PKEY_derive(kctx.get(), key.data(), &klen) != 1)
        return std::nullopt;

    // The order matters: the tag is computed over 16 zero bytes followed by tail, and its first
    // half then replaces those zeros. A verifier must zero bytes 0..15 again before recomputing
    // the HMAC.
    Key32 sid{};
    std::copy(tail.begin(), tail.end(), sid.begin() + 16);
    unsigned char tag[32];
    unsigned tlen = 0;
    if (!HMAC(EVP_sha256(), key.data(), 32, sid.data(), sid.size(), tag, &tlen)) return std::nullopt;
    std::copy(tag, tag + 16, sid.begin());
    OPENSSL_cleanse(shared.data(), shared.size());
    OPENSSL_cleanse(key.data(), key.size());
    return sid;
}

bool rewrite_server_hello_session_id(std::span<std::uint8_t> flight, const Key32& session_id) {
    // record header (5) | type 2, length (3) | legacy version (2) | random (32) | id length
    constexpr std::size_t kIdLenAt = 5 + 4 + 2 + 32;
    // The id length byte sits at 43 and the id at 44..75, so at least 76 bytes are needed.
    if (flight.size() < kIdLenAt + 1 + 32) return false;
    if (flight[0] != 22 || flight[5] != 2 || flight[kIdLenAt] != 32) return false;
    // A TLS 1.3 ServerHello travels unencrypted, so it can be patched in place without breaking a
    // record tag. Both sides hash it into the transcript, however, so the client has to restore
    // its own id before its TLS engine reads the message.
    std::copy(session_id.begin(), session_id.end(), flight.begin() + kIdLenAt + 1);
    return true;
}

}  // namespace ref_upstream
