/*
 * Renders each transport error as two texts: display() is the readable message, debug() the
 * variant name with its fields. A variant that wraps another error calls the same method on it, so
 * a MuxError text is built layer by layer down to the innermost error. mux_error_source gives
 * callers that wrapped error as an object instead of text.
 */
#include "sorvel/transport/errors.hpp"

#include <fmt/format.h>

#include <type_traits>

#include "base/debug.hpp"

namespace sorvel::transport {

std::string SorvelRecordError::display() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            // The type tests are resolved at compile time for each alternative, so v.size is
            // compiled only where it exists. The last branch serves LengthMismatch; a new
            // alternative that lacks its three fields would fail to compile there.
            if constexpr (std::is_same_v<T, TooShort>) {
                return fmt::format("sorvel record too short: {} bytes", v.size);
            } else if constexpr (std::is_same_v<T, FrameTooLarge>) {
                return fmt::format("TAVO frame too large for sorvel record: {} bytes", v.size);
            } else {
                return fmt::format("sorvel record length mismatch: frame={} pad={} actual={}", v.declared_frame,
                                   v.declared_padding, v.actual_total);
            }
        },
        value);
}

std::string SorvelRecordError::debug() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, TooShort>) {
                return fmt::format("TooShort({})", v.size);
            } else if constexpr (std::is_same_v<T, FrameTooLarge>) {
                return fmt::format("FrameTooLarge({})", v.size);
            } else {
                // Doubled braces are fmt's escape for literal ones: the values 9, 0, 8 print as
                // LengthMismatch { declared_frame: 9, declared_padding: 0, actual_total: 8 }.
                return fmt::format("LengthMismatch {{ declared_frame: {}, declared_padding: {}, actual_total: {} }}",
                                   v.declared_frame, v.declared_padding, v.actual_total);
            }
        },
        value);
}

std::string TransportError::display() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Io>) {
                return "transport I/O: " + v.error.display();
            } else if constexpr (std::is_same_v<T, Tls>) {
                // v.io appears in neither text, so two Tls errors that differ only in it print
                // alike yet compare unequal.
                return "TLS: " + v.text;
            } else if constexpr (std::is_same_v<T, AuthFailed>) {
                return "Quorlin auth: " + v.reason_debug;
            } else if constexpr (std::is_same_v<T, Record>) {
                return "record framing: " + v.error.display();
            } else if constexpr (std::is_same_v<T, NotTavo>) {
                return "not an TAVO connection";
            } else {
                // Serves Timeout. The branch reads no field of v, so a variant added to Value
                // without its own test above would compile and be reported as a timeout.
                return "auth deadline exceeded";
            }
        },
        value);
}

std::string TransportError::debug() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Io>) {
                return "Io(" + v.error.debug() + ")";
            } else if constexpr (std::is_same_v<T, Tls>) {
                // The text is quoted and its inner quotes escaped: bad "finished" becomes Tls("bad
                // \"finished\"").
                return "Tls(" + base::debug_str(v.text) + ")";
            } else if constexpr (std::is_same_v<T, AuthFailed>) {
                // The reason is already in debug form, so it goes in as is; passing it through
                // debug_str would add a second layer of quoting.
                return "AuthFailed(" + v.reason_debug + ")";
            } else if constexpr (std::is_same_v<T, Record>) {
                return "Record(" + v.error.debug() + ")";
            } else if constexpr (std::is_same_v<T, NotTavo>) {
                return "NotTavo";
            } else {
                return "Timeout";
            }
        },
        value);
}

std::string MuxCodecError::display() const {
    if (const auto* io = std::get_if<Io>(&value)) return "mux I/O: " + io->error.display();
    // Value has two alternatives, so one that is not Io holds PayloadTooLarge. With a third
    // alternative, std::get could throw std::bad_variant_access here and in debug().
    return fmt::format("mux payload too large: {} bytes", std::get<PayloadTooLarge>(value).size);
}

std::string MuxCodecError::debug() const {
    if (const auto* io = std::get_if<Io>(&value)) return "Io(" + io->error.debug() + ")";
    return fmt::format("PayloadTooLarge({})", std::get<PayloadTooLarge>(value).size);
}

std::string MuxError::display() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Closed>) {
                return "dispatcher closed";
            } else if constexpr (std::is_same_v<T, TooManyStreams>) {
                return "per-connection stream limit reached";
            } else if constexpr (std::is_same_v<T, Mux>) {
                // Each layer puts its own prefix in front: a 65536-byte payload reads "mux
                // encode/decode: mux payload too large: 65536 bytes".
                return "mux encode/decode: " + v.error.display();
            } else if constexpr (std::is_same_v<T, Transport>) {
                return "transport: " + v.error.display();
            } else if constexpr (std::is_same_v<T, ShortFrame>) {
                return "short mux frame";
            } else {
                // Serves LengthMismatch, and like the last branch of TransportError::display() it
                // would also take in any new variant without a test of its own.
                return "frame length mismatch";
            }
        },
        value);
}

std::string MuxError::debug() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Closed>) {
                return "Closed";
            } else if constexpr (std::is_same_v<T, TooManyStreams>) {
                return "TooManyStreams";
            } else if constexpr (std::is_same_v<T, Mux>) {
                return "Mux(" + v.error.debug() + ")";
            } else if constexpr (std::is_same_v<T, Transport>) {
                return "Transport(" + v.error.debug() + ")";
            } else if constexpr (std::is_same_v<T, ShortFrame>) {
                return "ShortFrame";
            } else {
                return "LengthMismatch";
            }
        },
        value);
}

std::optional<base::BoxError> mux_error_source(const MuxError& error) {
    // The box is made from the inner error, so its text lacks the MuxError prefix and a caller can
    // downcast it to MuxCodecError, or to TransportError in the case below. Only one layer is
    // removed: for a Transport that holds a Record, the source is the TransportError, not the
    // SorvelRecordError.
    if (const auto* m = error.get_if<MuxError::Mux>()) return base::BoxError(m->error);
    if (const auto* t = error.get_if<MuxError::Transport>()) return base::BoxError(t->error);
    return std::nullopt;
}

}  // namespace sorvel::transport
