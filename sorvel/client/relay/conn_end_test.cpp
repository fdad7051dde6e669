/*
 * Checks, from one table of errors, which ones end a connection silently and which are reported.
 * Each row goes through the classifier and then through the line builder with verbose off and on,
 * so the two functions cannot drift apart.
 */
#include "sorvel/client/relay/conn_end.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "sorvel/transport/errors.hpp"
#include "tests/support/portable_socket.hpp"

namespace client::relay {
namespace {

TEST(ConnEndLine, OrdinaryDisconnectsAreQuietByKindUnlessVerbose) {
    using sorvel::transport::MuxError;
    using sorvel::transport::TransportError;
    struct Case {
        base::BoxError error;
        bool quiet;
    };
    // The quiet rows cover a bare I/O error, a reset two wrappers deep (transport inside
    // multiplexer) and a closed multiplexer inside a ContextError; the loud ones include a refused
    // connect, which is an I/O error of another kind.
    const Case cases[] = {
        {base::IoError::from_os(tavo_test::kErrConnReset), true},
        {base::IoError::from_os(tavo_test::kErrConnAborted), true},
        {base::IoError::from_os(tavo_test::kErrBrokenPipe), true},
        {MuxError(MuxError::Closed{}), true},
        {MuxError(TransportError::io(base::IoError::from_os(tavo_test::kErrConnReset))), true},
        {ContextError{"open stream failed: ", MuxError(MuxError::Closed{})}, true},
        {base::IoError::custom(base::IoErrorKind::UnexpectedEof, "early eof"), false},
        {base::IoError::from_os(tavo_test::kErrConnRefused), false},
        {base::BoxError::msg("invalid SOCKS5 request"), false},
        // The kind decides, not the words.
        {base::BoxError::msg("peer said os error 10054"), false},
        {MuxError(MuxError::TooManyStreams{}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.display());
        EXPECT_EQ(is_quiet_disconnect_error(c.error), c.quiet);
        EXPECT_EQ(conn_end_line(c.error, false).empty(), c.quiet);
        // Verbose mode writes the line for quiet rows too.
        EXPECT_EQ(conn_end_line(c.error, true), "client conn ended: " + c.error.display());
    }
    // The loop checks only whether the non-verbose line is empty; this checks its text.
    EXPECT_EQ(conn_end_line(base::BoxError::msg("invalid SOCKS5 request"), false),
              "client conn ended: invalid SOCKS5 request");
}

}  // namespace
}  // namespace client::relay
