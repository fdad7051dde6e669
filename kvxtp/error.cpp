/*
 * Turns a KvxtpError into text in two forms, both chosen by a switch over its kind. display()
 * gives a sentence for people and debug() gives the kind's name with its raw value, so the same
 * error reads differently in each. Kinds that carry no byte or size leave the stored value out of
 * the text. A new kind needs a case in both switches.
 */
#include "kvxtp/error.hpp"

#include <fmt/format.h>

namespace kvxtp {

// Command, address type, op and flag bytes print as hex padded to two digits, so command 5 gives
// 0x05. The version and the sizes print in decimal.
std::string KvxtpError::display() const {
    switch (kind_) {
        case Kind::Empty: return "empty KVXTP payload";
        case Kind::Truncated: return "truncated KVXTP payload";
        case Kind::UnsupportedVersion: return fmt::format("unsupported KVXTP version {}", value_);
        case Kind::UnknownCommand: return fmt::format("unknown KVXTP command 0x{:02x}", value_);
        case Kind::UnknownAddressType: return fmt::format("unknown KVXTP address type 0x{:02x}", value_);
        case Kind::UnknownControlOp: return fmt::format("unknown KVXTP control op 0x{:02x}", value_);
        case Kind::InvalidDomainLength: return "invalid KVXTP domain length";
        case Kind::InvalidDomain: return "invalid KVXTP domain";
        case Kind::ReservedFlags: return fmt::format("reserved KVXTP flags set: 0x{:02x}", value_);
        case Kind::InitialDataTooLarge: return fmt::format("KVXTP initial_data too large: {}", value_);
        case Kind::DatagramPayloadTooLarge: return fmt::format("KVXTP datagram payload too large: {}", value_);
        case Kind::ControlFrameTooLarge: return fmt::format("KVXTP control frame too large: {}", value_);
        case Kind::TrailingBytes: return "unexpected trailing KVXTP bytes";
    }
    // The switch has no default, so this return covers a kind value outside the enumerators;
    // without it the function could end with no result.
    return "KVXTP error";
}

// Values are decimal here even where display() uses hex: reserved flags 0xfc come out as
// ReservedFlags(252).
std::string KvxtpError::debug() const {
    switch (kind_) {
        case Kind::Empty: return "Empty";
        case Kind::Truncated: return "Truncated";
        case Kind::UnsupportedVersion: return fmt::format("UnsupportedVersion({})", value_);
        case Kind::UnknownCommand: return fmt::format("UnknownCommand({})", value_);
        case Kind::UnknownAddressType: return fmt::format("UnknownAddressType({})", value_);
        case Kind::UnknownControlOp: return fmt::format("UnknownControlOp({})", value_);
        case Kind::InvalidDomainLength: return "InvalidDomainLength";
        case Kind::InvalidDomain: return "InvalidDomain";
        case Kind::ReservedFlags: return fmt::format("ReservedFlags({})", value_);
        case Kind::InitialDataTooLarge: return fmt::format("InitialDataTooLarge({})", value_);
        case Kind::DatagramPayloadTooLarge: return fmt::format("DatagramPayloadTooLarge({})", value_);
        case Kind::ControlFrameTooLarge: return fmt::format("ControlFrameTooLarge({})", value_);
        case Kind::TrailingBytes: return "TrailingBytes";
    }
    return "KvxtpError";
}

}  // namespace kvxtp
