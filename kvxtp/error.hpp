#pragma once
// The codec's one error type. A small value: a kind and, for some kinds, the offending
// byte or size.

#include <cstddef>
#include <cstdint>
#include <string>

namespace kvxtp {

class KvxtpError {
public:
    enum class Kind {
        Empty,
        Truncated,
        UnsupportedVersion,       // byte
        UnknownCommand,           // byte
        UnknownAddressType,       // byte
        UnknownControlOp,         // byte
        InvalidDomainLength,
        InvalidDomain,
        ReservedFlags,            // byte
        InitialDataTooLarge,      // size
        DatagramPayloadTooLarge,  // size
        ControlFrameTooLarge,     // size
        TrailingBytes,
    };

    static KvxtpError empty() { return KvxtpError(Kind::Empty, 0); }
    static KvxtpError truncated() { return KvxtpError(Kind::Truncated, 0); }
    static KvxtpError unsupported_version(std::uint8_t v) { return KvxtpError(Kind::UnsupportedVersion, v); }
    static KvxtpError unknown_command(std::uint8_t c) { return KvxtpError(Kind::UnknownCommand, c); }
    static KvxtpError unknown_address_type(std::uint8_t t) { return KvxtpError(Kind::UnknownAddressType, t); }
    static KvxtpError unknown_control_op(std::uint8_t o) { return KvxtpError(Kind::UnknownControlOp, o); }
    static KvxtpError invalid_domain_length() { return KvxtpError(Kind::InvalidDomainLength, 0); }
    static KvxtpError invalid_domain() { return KvxtpError(Kind::InvalidDomain, 0); }
    static KvxtpError reserved_flags(std::uint8_t f) { return KvxtpError(Kind::ReservedFlags, f); }
    static KvxtpError initial_data_too_large(std::size_t n) { return KvxtpError(Kind::InitialDataTooLarge, n); }
    static KvxtpError datagram_payload_too_large(std::size_t n) {
        return KvxtpError(Kind::DatagramPayloadTooLarge, n);
    }
    static KvxtpError control_frame_too_large(std::size_t n) { return KvxtpError(Kind::ControlFrameTooLarge, n); }
    static KvxtpError trailing_bytes() { return KvxtpError(Kind::TrailingBytes, 0); }

    Kind kind() const { return kind_; }
    // The byte or size the error carries; 0 for the kinds without one.
    std::uint64_t value() const { return value_; }

    std::string display() const;  // "unknown KVXTP control op 0x60"
    std::string debug() const;    // UnknownControlOp(96)

    friend bool operator==(const KvxtpError&, const KvxtpError&) = default;

private:
    KvxtpError(Kind kind, std::uint64_t value) : kind_(kind), value_(value) {}
    Kind kind_;
    std::uint64_t value_;
};

}  // namespace kvxtp
