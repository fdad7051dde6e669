/*
 * Runs verify_server_certificate against small PKIs generated for the test, and pins both the
 * accept or reject decision and the exact error wording. Each table row combines a server name, a
 * presented chain in leaf-first order and an optional anchor list, where nullopt selects the
 * built-in roots. Further tests feed bytes that are not a certificate and pin the number of
 * built-in roots.
 */
#include "sorvel/vyre_tls/cert_check.hpp"

#include <gtest/gtest.h>

#include "sorvel/vyre_tls/testing/pki.hpp"

namespace sorvel::vyre_tls {
namespace {

using testing::KeyType;
using testing::to_der;

TEST(CertificateCheck, ChainsNamesAndValidityAgainstConfiguredAnchor) {
    const auto pki = testing::make_pki(KeyType::EcP256, "upstream.test");
    const auto other = testing::make_pki(KeyType::EcP256, "other.test");
    // The last two arguments put this hierarchy's validity in the past. Its row uses a matching
    // name and the hierarchy's own root as anchor, so expiry is the one reason left for refusal.
    const auto expired = testing::make_pki(KeyType::Rsa2048, "upstream.test", -60, -7200);
    const std::vector<DerCertificate> good = {to_der(pki.leaf.get()), to_der(pki.inter.get())};
    const std::vector<DerCertificate> root = {to_der(pki.root.get())};

    struct Case {
        const char* name;
        std::string server_name;
        std::vector<DerCertificate> chain;
        std::optional<std::vector<DerCertificate>> trusted;
        const char* error;  // null: accepted
    } cases[] = {
        {"leaf and intermediate to the root", "upstream.test", good, root, nullptr},
        {"name is case-insensitive", "UPSTREAM.test", good, root, nullptr},
        {"leaf names another host", "other.test", good, root, "hostname mismatch"},
        {"empty server name", "", good, root, "hostname mismatch"},
        {"expired leaf", "upstream.test", {to_der(expired.leaf.get()), to_der(expired.inter.get())},
         std::vector<DerCertificate>{to_der(expired.root.get())}, "certificate has expired"},
        {"intermediate missing", "upstream.test", {to_der(pki.leaf.get())}, root,
         "unable to get local issuer certificate"},
        {"anchor of another PKI", "upstream.test", good, std::vector<DerCertificate>{to_der(other.root.get())},
         "unable to get local issuer certificate"},
        // The configured certificate is an anchor as it is, even when it is not a root.
        {"pinned leaf", "upstream.test", {to_der(pki.leaf.get())},
         std::vector<DerCertificate>{to_der(pki.leaf.get())}, nullptr},
        {"built-in roots do not know the test root", "upstream.test", good, std::nullopt,
         "unable to get local issuer certificate"},
        {"intermediate signed by the wrong key", "upstream.test",
         {to_der(pki.leaf.get()), to_der(other.inter.get())}, root, "unable to get local issuer certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = verify_server_certificate(c.server_name, c.chain, c.trusted);
        if (!c.error) {
            // The streamed part runs only when the expectation fails, so error() is not read from
            // a result that holds a value.
            EXPECT_TRUE(r.has_value()) << r.error().display();
            continue;
        }
        // ASSERT rather than EXPECT: error() on a successful result would be undefined, so the
        // test stops here instead of going on to read it.
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), VyreTlsError::Kind::CertificateVerification);
        EXPECT_EQ(r.error().display(), std::string("certificate verification failed: ") + c.error);
    }
}

TEST(CertificateCheck, UnparsableCertificatesFailTheCheck) {
    const auto pki = testing::make_pki(KeyType::EcP256, "upstream.test");
    const std::vector<DerCertificate> good = {to_der(pki.leaf.get()), to_der(pki.inter.get())};
    // DER certificates begin with a SEQUENCE tag, 0x30; these seven ASCII bytes begin with 0x6e.
    const std::vector<DerCertificate> garbage = {{'n', 'o', 't', ' ', 'D', 'E', 'R'}};
    auto bad_anchor = verify_server_certificate("upstream.test", good, garbage);
    ASSERT_FALSE(bad_anchor.has_value());
    EXPECT_EQ(bad_anchor.error().kind(), VyreTlsError::Kind::CertificateVerification);
    // The wording for an unparsable anchor is left open; it just has to be present.
    EXPECT_FALSE(bad_anchor.error().text().empty());

    // The same garbage now sits in the chain and the anchor is good, so the failure comes from the
    // leaf side.
    auto bad_leaf = verify_server_certificate("upstream.test", garbage,
                                              std::vector<DerCertificate>{to_der(pki.root.get())});
    ASSERT_FALSE(bad_leaf.has_value());
    EXPECT_EQ(bad_leaf.error().kind(), VyreTlsError::Kind::CertificateVerification);
}

TEST(CertificateCheck, BuiltInRootsAreTheCompiledSnapshot) {
    // The Mozilla roots of Debian's ca-certificates 20230311+deb12u1, all parsing.
    EXPECT_EQ(builtin_root_count(), 142u);
}

}  // namespace
}  // namespace sorvel::vyre_tls
