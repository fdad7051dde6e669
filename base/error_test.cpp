/*
 * These tests pin the texts and kinds that errors show once they are built from system codes,
 * custom messages or bare kinds, and once they are boxed. System codes come from one per-platform
 * table, so the same kind checks run on Windows and elsewhere, while exact strings are compared
 * only where the platform's wording is fixed. One test provokes a real bind failure through Asio,
 * to check the path from a std::error_code to the system's text.
 */
#include "base/error.hpp"

#include <cerrno>
#include <string>
#include <system_error>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#endif

namespace base {
namespace {

// The operating system's own codes: errno values, or on Windows those of GetLastError and
// WSAGetLastError.
struct OsCodes {
    // The order matters: both tables below fill these fields by position.
    int refused, reset, aborted, not_found, pipe;
};
#ifdef _WIN32
constexpr OsCodes kOs{WSAECONNREFUSED, WSAECONNRESET, WSAECONNABORTED, ERROR_FILE_NOT_FOUND, ERROR_BROKEN_PIPE};
#else
constexpr OsCodes kOs{ECONNREFUSED, ECONNRESET, ECONNABORTED, ENOENT, EPIPE};
#endif

TEST(IoErrorForms, DisplayAndDebugPerRepresentation) {
    // A refused connection exercises the form that carries a code, a kind and the system's message
    // together.
    const IoError os = IoError::from_os(kOs.refused);
    EXPECT_EQ(os.kind(), IoErrorKind::ConnectionRefused);
#ifdef _WIN32
    // The system's text (Wine's differs from Windows'), on one line, then the code.
    EXPECT_TRUE(os.display().ends_with(" (os error 10061)")) << os.display();
    EXPECT_FALSE(os.display().starts_with("Unknown error")) << os.display();
    // Windows message texts normally end in a line break, which would split the line before the
    // code is appended.
    EXPECT_EQ(os.display().find_first_of("\r\n"), std::string::npos);
    EXPECT_TRUE(os.debug().starts_with("Os { code: 10061, kind: ConnectionRefused, message: \"")) << os.debug();
    EXPECT_EQ(IoError::from_os(kOs.not_found).kind(), IoErrorKind::NotFound);
    // Two different Windows codes, a missing file and a missing directory, share the kind
    // NotFound.
    EXPECT_EQ(IoError::from_os(ERROR_PATH_NOT_FOUND).kind(), IoErrorKind::NotFound);
    EXPECT_EQ(IoError::from_os(ERROR_ACCESS_DENIED).kind(), IoErrorKind::PermissionDenied);
#else
    // The literals hold Linux values: ECONNREFUSED is 111 and ENOENT is 2.
    EXPECT_EQ(os.display(), "Connection refused (os error 111)");
    EXPECT_EQ(os.debug(), R"(Os { code: 111, kind: ConnectionRefused, message: "Connection refused" })");
    EXPECT_EQ(IoError::from_os(ENOENT).debug(),
              R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })");
#endif

    const IoError custom = IoError::custom(IoErrorKind::InvalidData, "stream did not contain valid UTF-8");
    EXPECT_EQ(custom.display(), "stream did not contain valid UTF-8");
    EXPECT_EQ(custom.debug(), R"(Custom { kind: InvalidData, error: "stream did not contain valid UTF-8" })");

    // With neither code nor message, the display text can come only from the kind.
    const IoError bare = IoError::from_kind(IoErrorKind::UnexpectedEof);
    EXPECT_EQ(bare.display(), "unexpected end of file");
    EXPECT_EQ(bare.debug(), "Kind(UnexpectedEof)");
}

TEST(IoErrorForms, FromErrorCodeAndQuietKinds) {
    const IoError e = IoError::from_error_code(std::error_code(kOs.pipe, std::system_category()));
    EXPECT_EQ(e.kind(), IoErrorKind::BrokenPipe);
    // An empty optional never equals an int, so this also proves that the code was kept.
    EXPECT_EQ(e.os_code(), kOs.pipe);
    EXPECT_TRUE(is_quiet_disconnect(e.kind()));
    EXPECT_TRUE(is_quiet_disconnect(IoError::from_os(kOs.reset).kind()));
    EXPECT_TRUE(is_quiet_disconnect(IoError::from_os(kOs.aborted).kind()));
    // A refused connection was never established, so it does not count as the peer going away.
    EXPECT_FALSE(is_quiet_disconnect(IoError::from_os(kOs.refused).kind()));
}

TEST(IoErrorForms, PortInUseShowsTheSystemsText) {
    // The error a second listener on a taken port gets, as the start-up reports it.
    asio::io_context io;
    // Port 0 lets the system pick a free port, and this constructor also binds and listens, so the
    // port is taken from here on.
    asio::ip::tcp::acceptor first(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    asio::ip::tcp::acceptor second(io);
    std::error_code ec;
    // Opening is a separate, asserted step, so that the error examined later can come only from
    // bind.
    second.open(asio::ip::tcp::v4(), ec);
    ASSERT_FALSE(ec) << ec.message();
    second.bind(first.local_endpoint(), ec);
    ASSERT_TRUE(ec);
    const IoError e = IoError::from_error_code(ec);
    EXPECT_EQ(e.kind(), IoErrorKind::AddrInUse);
#ifdef _WIN32
    // Windows' own text; where the system has none for the Winsock code (Wine), the same
    // words from the program's table rather than "Unknown error 10048".
    EXPECT_EQ(e.os_code(), WSAEADDRINUSE);
    std::string lower = e.message();
    // Lowers ASCII letters only, so the search below matches "Address" as well as "address".
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    EXPECT_NE(lower.find("address"), std::string::npos) << e.debug();
    EXPECT_FALSE(e.message().starts_with("Unknown error")) << e.debug();
#else
    EXPECT_EQ(e.debug(), R"(Os { code: 98, kind: AddrInUse, message: "Address already in use" })");
#endif
}

TEST(BoxErrorTest, KeepsInnerTextsAndType) {
    const BoxError boxed = IoError::from_os(kOs.reset);
    EXPECT_EQ(boxed.display(), IoError::from_os(kOs.reset).display());
#ifndef _WIN32
    EXPECT_EQ(boxed.display(), "Connection reset by peer (os error 104)");
#endif
    // ASSERT stops the test here on null, because the next line dereferences the pointer.
    ASSERT_NE(boxed.downcast<IoError>(), nullptr);
    EXPECT_EQ(boxed.downcast<IoError>()->kind(), IoErrorKind::ConnectionReset);
    // The downcast matches the exact boxed type, so asking for another error type gives null.
    EXPECT_EQ(boxed.downcast<TextError>(), nullptr);

    const BoxError text = BoxError::msg("config: bad \"x\"");
    EXPECT_EQ(text.display(), "config: bad \"x\"");
    // The debug form adds outer quotes and escapes the inner ones.
    EXPECT_EQ(text.debug(), R"("config: bad \"x\"")");
}

}  // namespace
}  // namespace base
