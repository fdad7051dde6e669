/*
 * Builds short certificate chains in memory for tests. make_key generates a key, make_cert fills
 * in and signs one certificate, and make_pki runs both from the root down, because an issuer's
 * certificate and key must exist before anything can be signed under it. The owning pointers free
 * what they hold, while the functions borrow raw pointers and take no ownership.
 */
#pragma once
// A small test PKI made at test time with OpenSSL: keys, certificates (CA or leaf, with a
// DNS name and a validity window) and PEM/DER conversions.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sorvel::vyre_tls::testing {

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
    void operator()(X509* c) const { X509_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

enum class KeyType { EcP256, Rsa2048 };

inline Pkey make_key(KeyType type) {
    if (type == KeyType::EcP256) return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    // The bit count is read through a variadic call as size_t, so a plain int literal would have
    // the wrong type there.
    return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
}

struct CertParams {
    std::string common_name;
    std::string dns_name;  // subjectAltName; empty for none
    bool ca = false;
    // Both offsets are added to the current time: the defaults run from one hour ago to one day
    // ahead, and a negative not_after_secs gives an expired certificate.
    long not_before_secs = -3600;  // relative to now
    long not_after_secs = 86400;
};

inline void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context gives access to both certificates, from which the "hash" and "keyid" values are
    // computed. The subject's public key must therefore be set before this call.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    // X509_add_ext stores a copy, so the original is still freed here; -1 appends at the end.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Signs with `issuer_key`; a null issuer makes the certificate self-signed.
inline Cert make_cert(const CertParams& params, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
    static long serial = 1000;
    Cert cert(X509_new());
    // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), params.not_before_secs);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), params.not_after_secs);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(params.common_name.c_str()), -1, -1, 0);
    // A self-signed certificate uses its own subject as issuer, so the name must be filled in
    // first.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509* iss = issuer ? issuer : cert.get();
    if (params.ca) {
        add_ext(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(cert.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(cert.get(), iss, NID_ext_key_usage, "serverAuth");
    }
    add_ext(cert.get(), iss, NID_subject_key_identifier, "hash");
    // The value is copied from the issuer's subject key identifier, which the line above gave it
    // when it was made here.
    if (issuer) add_ext(cert.get(), iss, NID_authority_key_identifier, "keyid:always");
    if (!params.dns_name.empty()) add_ext(cert.get(), iss, NID_subject_alt_name, ("DNS:" + params.dns_name).c_str());
    // Signing comes last because the signature covers all the fields and extensions set above.
    X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256());
    return cert;
}

inline std::vector<std::uint8_t> to_der(X509* cert) {
    // A null pointer makes i2d_X509 allocate the buffer, which then has to go back through
    // OPENSSL_free.
    unsigned char* buf = nullptr;
    const int n = i2d_X509(cert, &buf);
    std::vector<std::uint8_t> out(buf, buf + n);
    OPENSSL_free(buf);
    return out;
}

}  // namespace sorvel::vyre_tls::testing

namespace sorvel::vyre_tls::testing {

// Root -> intermediate -> leaf for `name`; the leaf's key type is chosen, the CAs use P-256.
struct TestPki {
    Pkey root_key, inter_key, leaf_key;
    Cert root, inter, leaf;
};

inline TestPki make_pki(KeyType leaf_type, const std::string& leaf_dns, long leaf_not_after = 86400,
                        long leaf_not_before = -3600) {
    TestPki p;
    p.root_key = make_key(KeyType::EcP256);
    p.root = make_cert({.common_name = "Test Root", .ca = true}, p.root_key.get(), nullptr, nullptr);
    p.inter_key = make_key(KeyType::EcP256);
    p.inter = make_cert({.common_name = "Test Intermediate", .ca = true}, p.inter_key.get(), p.root.get(),
                        p.root_key.get());
    p.leaf_key = make_key(leaf_type);
    // The window applies to the leaf alone: leaf_not_after = -60 gives a leaf that expired a
    // minute ago under CAs that are still valid.
    p.leaf = make_cert({.common_name = leaf_dns,
                        .dns_name = leaf_dns,
                        .not_before_secs = leaf_not_before,
                        .not_after_secs = leaf_not_after},
                       p.leaf_key.get(), p.inter.get(), p.inter_key.get());
    return p;
}

}  // namespace sorvel::vyre_tls::testing
