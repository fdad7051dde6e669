#pragma once
// The errors of the transport below the multiplexer (TransportError, SorvelRecordError),
// of the frame encoder (MuxCodecError), and of the multiplexer itself (MuxError), which
// wraps the other two when a connection's driver ends on them.

#include <cstddef>
#include <optional>
#include <string>
#include <variant>

#include "base/error.hpp"

namespace sorvel::transport {

class SorvelRecordError {
public:
    struct TooShort {
        std::size_t size = 0;
        friend bool operator==(const TooShort&, const TooShort&) = default;
    };
    struct FrameTooLarge {
        std::size_t size = 0;
        friend bool operator==(const FrameTooLarge&, const FrameTooLarge&) = default;
    };
    struct LengthMismatch {
        std::size_t declared_frame = 0;
        std::size_t declared_padding = 0;
        std::size_t actual_total = 0;
        friend bool operator==(const LengthMismatch&, const LengthMismatch&) = default;
    };
    using Value = std::variant<TooShort, FrameTooLarge, LengthMismatch>;

    SorvelRecordError(TooShort v) : value(v) {}        // NOLINT: every variant is the error
    SorvelRecordError(FrameTooLarge v) : value(v) {}   // NOLINT
    SorvelRecordError(LengthMismatch v) : value(v) {}  // NOLINT

    std::string display() const;  // "TAVO frame too large for sorvel record: 70000 bytes"
    std::string debug() const;     // FrameTooLarge(70000)
    friend bool operator==(const SorvelRecordError&, const SorvelRecordError&) = default;

    Value value;
};

class TransportError {
public:
    struct Io {
        base::IoError error;
        friend bool operator==(const Io&, const Io&) = default;
    };
    struct Tls {
        std::string text;
        // The I/O error the handshake failed on, if that was its failure: it keeps the
        // error's kind (a reset, a broken pipe) where the text alone would lose it.
        std::optional<base::IoError> io;
        friend bool operator==(const Tls&, const Tls&) = default;
    };
    // The server's refusal reason, held as its debug form. Only the server side of the
    // authentication produces it; the client keeps the variant so the type is complete.
    struct AuthFailed {
        std::string reason_debug;
        friend bool operator==(const AuthFailed&, const AuthFailed&) = default;
    };
    struct Record {
        SorvelRecordError error;
        friend bool operator==(const Record&, const Record&) = default;
    };
    struct NotTavo {
        friend bool operator==(const NotTavo&, const NotTavo&) = default;
    };
    struct Timeout {
        friend bool operator==(const Timeout&, const Timeout&) = default;
    };
    using Value = std::variant<Io, Tls, AuthFailed, Record, NotTavo, Timeout>;

    TransportError(Io v) : value(std::move(v)) {}          // NOLINT: every variant is the error
    TransportError(Tls v) : value(std::move(v)) {}         // NOLINT
    TransportError(AuthFailed v) : value(std::move(v)) {}  // NOLINT
    TransportError(Record v) : value(std::move(v)) {}      // NOLINT
    TransportError(NotTavo v) : value(v) {}                // NOLINT
    TransportError(Timeout v) : value(v) {}                // NOLINT

    static TransportError io(base::IoError e) { return Io{std::move(e)}; }
    static TransportError tls(std::string text, std::optional<base::IoError> io = std::nullopt) {
        return Tls{std::move(text), std::move(io)};
    }
    static TransportError record(SorvelRecordError e) { return Record{e}; }

    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&value);
    }

    std::string display() const;  // "record framing: TAVO frame too large for sorvel record: 70000 bytes"
    std::string debug() const;    // Record(FrameTooLarge(70000))
    friend bool operator==(const TransportError&, const TransportError&) = default;

    Value value;
};

class MuxCodecError {
public:
    struct Io {
        base::IoError error;
        friend bool operator==(const Io&, const Io&) = default;
    };
    struct PayloadTooLarge {
        std::size_t size = 0;
        friend bool operator==(const PayloadTooLarge&, const PayloadTooLarge&) = default;
    };
    using Value = std::variant<Io, PayloadTooLarge>;

    MuxCodecError(Io v) : value(std::move(v)) {}  // NOLINT: every variant is the error
    MuxCodecError(PayloadTooLarge v) : value(v) {}  // NOLINT

    std::string display() const;  // "mux payload too large: 65536 bytes"
    std::string debug() const;    // PayloadTooLarge(65536)
    friend bool operator==(const MuxCodecError&, const MuxCodecError&) = default;

    Value value;
};

class MuxError {
public:
    struct Closed {
        friend bool operator==(const Closed&, const Closed&) = default;
    };
    struct TooManyStreams {
        friend bool operator==(const TooManyStreams&, const TooManyStreams&) = default;
    };
    struct Mux {
        MuxCodecError error;
        friend bool operator==(const Mux&, const Mux&) = default;
    };
    struct Transport {
        TransportError error;
        friend bool operator==(const Transport&, const Transport&) = default;
    };
    struct ShortFrame {
        friend bool operator==(const ShortFrame&, const ShortFrame&) = default;
    };
    struct LengthMismatch {
        friend bool operator==(const LengthMismatch&, const LengthMismatch&) = default;
    };
    using Value = std::variant<Closed, TooManyStreams, Mux, Transport, ShortFrame, LengthMismatch>;

    MuxError(Closed v) : value(v) {}                  // NOLINT: every variant is the error
    MuxError(TooManyStreams v) : value(v) {}          // NOLINT
    MuxError(Mux v) : value(std::move(v)) {}          // NOLINT
    MuxError(Transport v) : value(std::move(v)) {}    // NOLINT
    MuxError(ShortFrame v) : value(v) {}              // NOLINT
    MuxError(LengthMismatch v) : value(v) {}          // NOLINT
    MuxError(MuxCodecError e) : value(Mux{std::move(e)}) {}         // NOLINT: wraps as Mux
    MuxError(TransportError e) : value(Transport{std::move(e)}) {}  // NOLINT: wraps as Transport

    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&value);
    }

    std::string display() const;  // "dispatcher closed", "transport: record framing: ..."
    std::string debug() const;    // Closed, Transport(Record(FrameTooLarge(70000)))
    friend bool operator==(const MuxError&, const MuxError&) = default;

    Value value;
};

// The inner error of Mux and Transport; nothing for the others.
std::optional<base::BoxError> mux_error_source(const MuxError& error);

}  // namespace sorvel::transport
