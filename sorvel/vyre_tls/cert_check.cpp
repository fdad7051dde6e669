/*
 * Checks a TLS server's identity with OpenSSL in two separate steps. One builds a path from the
 * server's certificate to an anchor, configured or built in, and matches the server name. The
 * other checks that a handshake signature was made with the key in that certificate. Neither calls
 * the other, and they share only DER parsing and OpenSSL's per-thread error queue, which is
 * cleared on failure so that old entries do not colour a later message.
 */
#include "sorvel/vyre_tls/cert_check.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

#include "base/check.hpp"
#include "sorvel/vyre_tls/builtin_roots.hpp"

namespace sorvel::vyre_tls {
namespace {

struct X509Free {
    void operator()(X509* c) const { X509_free(c); }
};
struct StoreFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
    void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
// Frees the stack together with every certificate in it, so a pushed certificate must have no
// other owner.
struct StackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using Store = std::unique_ptr<X509_STORE, StoreFree>;
using StoreCtx = std::unique_ptr<X509_STORE_CTX, StoreCtxFree>;
using Stack = std::unique_ptr<STACK_OF(X509), StackFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

VyreTlsError fail(std::string text) { return VyreTlsError::certificate_verification(std::move(text)); }

// The text of OpenSSL's latest error, for a certificate that does not parse.
std::string parse_error_text(const char* fallback) {
    // The fallback covers an empty queue and a code without a reason text. Trailing bytes, for
    // instance, are rejected after d2i_X509 has succeeded. The text is copied before the queue is
    // cleared.
    const unsigned long e = ERR_peek_last_error();
    const char* reason = e ? ERR_reason_error_string(e) : nullptr;
    std::string text = reason ? reason : fallback;
    ERR_clear_error();
    return text;
}

// d2i_X509 moves `p` past what it parsed, which is how leftover bytes are noticed. Null means
// unusable, and the error queue is left for the caller to read or clear.
X509Ptr parse_der(std::span<const std::uint8_t> der) {
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // Trailing bytes after the certificate make it unusable too.
    if (cert && p != der.data() + der.size()) cert.reset();
    return cert;
}

// The built-in anchors, built once and shared read-only by every check.
X509_STORE* builtin_store() {
    // Initialisation of a function-local static runs once even with concurrent first callers. The
    // store is never freed, so the returned pointer stays valid for the whole process.
    static X509_STORE* const store = [] {
        X509_STORE* s = X509_STORE_new();
        TAVO_CHECK(s != nullptr, "certificate store");
        for (const auto& der : builtin_root_certificates()) {
            X509Ptr cert = parse_der(der);
            TAVO_CHECK(cert != nullptr, "a built-in root certificate does not parse");
            // The store takes its own reference, so `cert` may drop its one at the end of each
            // pass.
            TAVO_CHECK(X509_STORE_add_cert(s, cert.get()) == 1, "adding a built-in root");
        }
        return s;
    }();
    return store;
}

}  // namespace

std::size_t builtin_root_count() {
    // The object list is borrowed from the store and must not be freed. The first call also builds
    // the store.
    STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(builtin_store());
    return static_cast<std::size_t>(sk_X509_OBJECT_num(objs));
}

std::expected<void, VyreTlsError> verify_server_certificate(std::string_view server_name,
                                                            const std::vector<DerCertificate>& chain,
                                                            const std::optional<std::vector<DerCertificate>>& trusted) {
    // `store` only points; own_store owns the per-call store and stays null for the built-in one,
    // which must outlive this call.
    X509_STORE* store = nullptr;
    Store own_store;
    // A list that is present but empty still counts as configured: the store stays empty, no chain
    // can verify, and the built-in roots are not consulted.
    if (trusted) {
        own_store.reset(X509_STORE_new());
        TAVO_CHECK(own_store != nullptr, "certificate store");
        for (const auto& der : *trusted) {
            X509Ptr cert = parse_der(der);
            if (!cert) return std::unexpected(fail(parse_error_text("trusted certificate does not parse")));
            X509_STORE_add_cert(own_store.get(), cert.get());
        }
        store = own_store.get();
    } else {
        store = builtin_store();
    }

    if (chain.empty()) return std::unexpected(fail("server sent empty certificate chain"));
    X509Ptr leaf = parse_der(chain.front());
    if (!leaf) return std::unexpected(fail(parse_error_text("end-entity certificate does not parse")));
    Stack intermediates(sk_X509_new_null());
    TAVO_CHECK(intermediates != nullptr, "certificate stack");
    // Index 0 is the server's own certificate. The rest only help to build a path and are not
    // anchors, yet one that does not parse refuses the whole chain, even if the path would not
    // need it.
    for (std::size_t i = 1; i < chain.size(); ++i) {
        X509Ptr cert = parse_der(chain[i]);
        if (!cert) return std::unexpected(fail(parse_error_text("intermediate certificate does not parse")));
        TAVO_CHECK(sk_X509_push(intermediates.get(), cert.get()) > 0, "certificate stack push");
        // The stack took over the pointer without adding a reference. Releasing only after a
        // successful push leaves exactly one owner at every moment.
        cert.release();
    }

    StoreCtx ctx(X509_STORE_CTX_new());
    TAVO_CHECK(ctx != nullptr, "verification context");
    // The context borrows the store, leaf and intermediates. They are declared before it and so
    // are destroyed after it.
    TAVO_CHECK(X509_STORE_CTX_init(ctx.get(), store, leaf.get(), intermediates.get()) == 1, "verification init");
    // These parameters belong to this context, so the settings below do not alter the shared
    // built-in store.
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
    // A configured certificate is an anchor as it is, self-signed or not.
    if (trusted) X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
    // Names come from subjectAltName only, as web PKI verifiers do.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    // OpenSSL reads an empty host name as "no name check at all"; an empty name matches nothing.
    if (server_name.empty()) return std::unexpected(fail("hostname mismatch"));
    const std::string name(server_name);
    // The parse only tells an IP literal from a DNS name, and its result is freed at once. The two
    // kinds are matched against different subjectAltName entries.
    if (ASN1_OCTET_STRING* ip = a2i_IPADDRESS(name.c_str())) {
        ASN1_OCTET_STRING_free(ip);
        X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    } else {
        // The failed IP parse may have queued an error that has nothing to do with the
        // verification.
        ERR_clear_error();
        X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    }

    const int ok = X509_verify_cert(ctx.get());
    if (ok == 1) return {};
    // The verdict is kept in the context, not in the error queue, so clearing the queue does not
    // lose it.
    const int err = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    return std::unexpected(fail(X509_verify_cert_error_string(err)));
}

bool certificate_verify_valid(std::span<const std::uint8_t> leaf_der, std::uint16_t scheme,
                              std::span<const std::uint8_t> signature, std::span<const std::uint8_t> transcript_hash) {
    X509Ptr leaf = parse_der(leaf_der);
    if (!leaf) {
        ERR_clear_error();
        return false;
    }
    EVP_PKEY* key = X509_get0_pubkey(leaf.get());
    if (!key) {
        ERR_clear_error();
        return false;
    }
    const EVP_MD* md = nullptr;
    bool pss = false;
    // The scheme fixes both key type and hash, and a mismatch is refused before any signature
    // work. A 384-bit EC key with 0x0403, for example, returns false.
    switch (scheme) {
        case 0x0403:
            if (!EVP_PKEY_is_a(key, "EC") || EVP_PKEY_get_bits(key) != 256) return false;
            md = EVP_sha256();
            break;
        case 0x0503:
            if (!EVP_PKEY_is_a(key, "EC") || EVP_PKEY_get_bits(key) != 384) return false;
            md = EVP_sha384();
            break;
        case 0x0804:
        case 0x0805:
        case 0x0806:
            if (!EVP_PKEY_is_a(key, "RSA")) return false;
            md = scheme == 0x0804 ? EVP_sha256() : scheme == 0x0805 ? EVP_sha384() : EVP_sha512();
            pss = true;
            break;
        default: return false;
    }
    // RFC 8446 4.4.3: 64 spaces, the context string, a zero byte, the transcript hash.
    static constexpr char kContext[] = "TLS 1.3, server CertificateVerify";
    // With a 32-byte transcript hash the content is 64 + 33 + 1 + 32 = 130 bytes.
    std::vector<std::uint8_t> content(64, 0x20);
    content.insert(content.end(), kContext, kContext + sizeof kContext);  // with its zero byte
    content.insert(content.end(), transcript_hash.begin(), transcript_hash.end());

    MdCtx mctx(EVP_MD_CTX_new());
    TAVO_CHECK(mctx != nullptr, "digest context");
    EVP_PKEY_CTX* pctx = nullptr;
    bool ok = EVP_DigestVerifyInit(mctx.get(), &pctx, md, nullptr, key) == 1;
    // `pctx` belongs to `mctx` and is not freed here. PSS padding must be chosen first, because
    // the salt length and MGF1 hash settings apply to that mode; the salt is as long as the
    // digest.
    if (ok && pss)
        ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
             EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1 &&
             EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) == 1;
    // Only 1 means a valid signature. Zero and negative results both become false.
    ok = ok && EVP_DigestVerify(mctx.get(), signature.data(), signature.size(), content.data(), content.size()) == 1;
    ERR_clear_error();
    return ok;
}

}  // namespace sorvel::vyre_tls
