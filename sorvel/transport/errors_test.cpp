/*
 * Pins the exact display and debug texts of the four error classes in one table, then checks which
 * MuxError variants expose a wrapped error. The texts are compared as whole strings, so changing a
 * prefix in an inner class also breaks the rows of the classes that wrap it.
 */
#include "sorvel/transport/errors.hpp"

#include <gtest/gtest.h>

namespace sorvel::transport {
namespace {

// An I/O error with a custom message: display shows the message alone, while debug shows the kind
// as well, so the rows that wrap it can tell the two forms apart.
const base::IoError kEof = base::IoError::custom(base::IoErrorKind::UnexpectedEof, "early eof");

TEST(TransportErrors, DisplayAndDebugOfEveryVariant) {
    struct Case {
        std::string display;
        std::string debug;
        const char* want_display;
        const char* want_debug;
    };
    // The error classes share no base, so a generic lambda renders each one at once and the table
    // holds plain strings. A new variant needs a row here, since nothing derives the rows from the
    // variant lists.
    auto row = [](const auto& e, const char* d, const char* g) { return Case{e.display(), e.debug(), d, g}; };
    const Case cases[] = {
        row(SorvelRecordError(SorvelRecordError::TooShort{3}), "sorvel record too short: 3 bytes", "TooShort(3)"),
        row(SorvelRecordError(SorvelRecordError::FrameTooLarge{70000}),
            "TAVO frame too large for sorvel record: 70000 bytes", "FrameTooLarge(70000)"),
        row(SorvelRecordError(SorvelRecordError::LengthMismatch{9, 0, 8}),
            "sorvel record length mismatch: frame=9 pad=0 actual=8",
            "LengthMismatch { declared_frame: 9, declared_padding: 0, actual_total: 8 }"),

        row(TransportError::io(kEof), "transport I/O: early eof",
            "Io(Custom { kind: UnexpectedEof, error: \"early eof\" })"),
        row(TransportError::tls("bad \"finished\""), "TLS: bad \"finished\"", "Tls(\"bad \\\"finished\\\"\")"),
        row(TransportError(TransportError::AuthFailed{"UnknownUser"}), "Quorlin auth: UnknownUser",
            "AuthFailed(UnknownUser)"),
        row(TransportError::record(SorvelRecordError::FrameTooLarge{70000}),
            "record framing: TAVO frame too large for sorvel record: 70000 bytes", "Record(FrameTooLarge(70000))"),
        row(TransportError(TransportError::NotTavo{}), "not an TAVO connection", "NotTavo"),
        row(TransportError(TransportError::Timeout{}), "auth deadline exceeded", "Timeout"),

        row(MuxCodecError(MuxCodecError::Io{kEof}), "mux I/O: early eof",
            "Io(Custom { kind: UnexpectedEof, error: \"early eof\" })"),
        row(MuxCodecError(MuxCodecError::PayloadTooLarge{65536}), "mux payload too large: 65536 bytes",
            "PayloadTooLarge(65536)"),

        row(MuxError(MuxError::Closed{}), "dispatcher closed", "Closed"),
        row(MuxError(MuxError::TooManyStreams{}), "per-connection stream limit reached", "TooManyStreams"),
        row(MuxError(MuxCodecError(MuxCodecError::PayloadTooLarge{65536})),
            "mux encode/decode: mux payload too large: 65536 bytes", "Mux(PayloadTooLarge(65536))"),
        row(MuxError(TransportError::record(SorvelRecordError::FrameTooLarge{70000})),
            "transport: record framing: TAVO frame too large for sorvel record: 70000 bytes",
            "Transport(Record(FrameTooLarge(70000)))"),
        row(MuxError(MuxError::ShortFrame{}), "short mux frame", "ShortFrame"),
        row(MuxError(MuxError::LengthMismatch{}), "frame length mismatch", "LengthMismatch"),
    };
    // A failed comparison prints both strings, which is enough to find the row, and the loop goes
    // on to the remaining cases.
    for (const auto& c : cases) {
        EXPECT_EQ(c.display, c.want_display);
        EXPECT_EQ(c.debug, c.want_debug);
    }
}

TEST(TransportErrors, SourceOfMuxErrorIsTheWrappedError) {
    // The TransportError converts implicitly and is stored as MuxError::Transport.
    const MuxError transport = TransportError::io(kEof);
    auto src = mux_error_source(transport);
    // ASSERT ends the test here if there is no source, before src is dereferenced below; the next
    // one guards the downcast pointer in the same way.
    ASSERT_TRUE(src.has_value());
    ASSERT_NE(src->downcast<TransportError>(), nullptr);
    EXPECT_EQ(*src->downcast<TransportError>(), TransportError::io(kEof));

    // The MuxCodecError is spelled out because this form of initialization allows only one
    // user-defined conversion, and going from PayloadTooLarge to MuxError would take two.
    const MuxError codec = MuxCodecError(MuxCodecError::PayloadTooLarge{70000});
    ASSERT_TRUE(mux_error_source(codec).has_value());
    // The text starts at the codec error, without the "mux encode/decode: " prefix that MuxError
    // adds.
    EXPECT_EQ(mux_error_source(codec)->display(), "mux payload too large: 70000 bytes");

    EXPECT_FALSE(mux_error_source(MuxError::Closed{}).has_value());
    EXPECT_FALSE(mux_error_source(MuxError::ShortFrame{}).has_value());
    // Boxed, the text is the display text.
    EXPECT_EQ(base::BoxError(MuxError(MuxError::Closed{})).display(), "dispatcher closed");
}

}  // namespace
}  // namespace sorvel::transport
