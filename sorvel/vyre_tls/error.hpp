#pragma once
// The error of the disguised TLS client: its handshake, key derivation and record
// protection. The connection code renders the display text into its transport error.

#include <cstdint>
#include <string>
#include <utility>

#include "base/error.hpp"

namespace sorvel::vyre_tls {

class VyreTlsError {
public:
    enum class Kind {
        Io,
        Parse,
        UnsupportedCipherSuite,
        UnsupportedGroup,
        AeadDecrypt,
        FinishedMacInvalid,
        Alert,
        RealitySignalInvalid,
        CertificateVerification,
    };

    static VyreTlsError io(base::IoError err) { return VyreTlsError(Kind::Io, std::move(err)); }
    static VyreTlsError parse(std::string text) { return VyreTlsError(Kind::Parse, std::move(text)); }
    static VyreTlsError unsupported_cipher_suite(std::uint16_t suite) {
        return VyreTlsError(Kind::UnsupportedCipherSuite, suite);
    }
    static VyreTlsError unsupported_group(std::uint16_t group) { return VyreTlsError(Kind::UnsupportedGroup, group); }
    static VyreTlsError aead_decrypt() { return VyreTlsError(Kind::AeadDecrypt); }
    static VyreTlsError finished_mac_invalid() { return VyreTlsError(Kind::FinishedMacInvalid); }
    static VyreTlsError alert(std::uint8_t level, std::uint8_t description) {
        VyreTlsError e(Kind::Alert);
        e.level_ = level;
        e.description_ = description;
        return e;
    }
    static VyreTlsError reality_signal_invalid() { return VyreTlsError(Kind::RealitySignalInvalid); }
    static VyreTlsError certificate_verification(std::string text) {
        return VyreTlsError(Kind::CertificateVerification, std::move(text));
    }

    Kind kind() const { return kind_; }
    // The I/O error of an `Io` value.
    const base::IoError& io_error() const { return io_; }
    // The text of a `Parse` or `CertificateVerification` value.
    const std::string& text() const { return text_; }
    // The suite or group of `UnsupportedCipherSuite` / `UnsupportedGroup`.
    std::uint16_t code() const { return code_; }
    std::uint8_t alert_level() const { return level_; }
    std::uint8_t alert_description() const { return description_; }

    std::string display() const;
    // Rust-style debug form: Io(Custom { .. }), Parse("..."), Alert(2, 40), AeadDecrypt, ...
    std::string debug() const;

    friend bool operator==(const VyreTlsError&, const VyreTlsError&) = default;

private:
    explicit VyreTlsError(Kind k) : kind_(k), io_(base::IoError::from_kind(base::IoErrorKind::Other)) {}
    VyreTlsError(Kind k, base::IoError err) : kind_(k), io_(std::move(err)) {}
    VyreTlsError(Kind k, std::string text) : VyreTlsError(k) { text_ = std::move(text); }
    VyreTlsError(Kind k, std::uint16_t code) : VyreTlsError(k) { code_ = code; }

    Kind kind_;
    base::IoError io_;
    std::string text_;
    std::uint16_t code_ = 0;
    std::uint8_t level_ = 0;
    std::uint8_t description_ = 0;
};

}  // namespace sorvel::vyre_tls
