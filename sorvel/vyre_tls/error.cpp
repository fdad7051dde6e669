/*
 * Renders a VyreTlsError as text by switching on its kind and reading just the fields that kind
 * carries. display() gives a sentence for messages, debug() a compact constructor-like form; a new
 * kind needs a branch in both.
 */
#include "sorvel/vyre_tls/error.hpp"

#include <fmt/format.h>

#include "base/debug.hpp"

namespace sorvel::vyre_tls {

std::string VyreTlsError::display() const {
    switch (kind_) {
        case Kind::Io: return fmt::format("vyre TLS I/O: {}", io_.display());
        case Kind::Parse: return fmt::format("ServerHello parse: {}", text_);
        // The prefix names the ServerHello for every Parse value, whichever step raised it.
        case Kind::UnsupportedCipherSuite: return fmt::format("unsupported cipher suite 0x{:04x}", code_);
        case Kind::UnsupportedGroup: return fmt::format("unsupported named group 0x{:04x}", code_);
        case Kind::AeadDecrypt: return "AEAD decrypt failed";
        case Kind::FinishedMacInvalid: return "server Finished MAC invalid";
        // Level first, then description: alert(2, 40) reads "TLS alert 2/40".
        case Kind::Alert: return fmt::format("TLS alert {}/{}", level_, description_);
        case Kind::RealitySignalInvalid: return "REALITY signal HMAC verification failed";
        case Kind::CertificateVerification: return fmt::format("certificate verification failed: {}", text_);
    }
    // Reached only for a value outside the enumerators; the switch has no default, so compilers
    // can warn about an unhandled kind.
    return {};
}

std::string VyreTlsError::debug() const {
    switch (kind_) {
        case Kind::Io: return fmt::format("Io({})", io_.debug());
        case Kind::Parse: return fmt::format("Parse({})", base::debug_str(text_));
        // Codes are decimal here and padded hex in display(): 0x1302 appears as 4866.
        case Kind::UnsupportedCipherSuite: return fmt::format("UnsupportedCipherSuite({})", code_);
        case Kind::UnsupportedGroup: return fmt::format("UnsupportedGroup({})", code_);
        case Kind::AeadDecrypt: return "AeadDecrypt";
        case Kind::FinishedMacInvalid: return "FinishedMacInvalid";
        case Kind::Alert: return fmt::format("Alert({}, {})", level_, description_);
        case Kind::RealitySignalInvalid: return "RealitySignalInvalid";
        case Kind::CertificateVerification:
            return fmt::format("CertificateVerification({})", base::debug_str(text_));
    }
    return {};
}

}  // namespace sorvel::vyre_tls
