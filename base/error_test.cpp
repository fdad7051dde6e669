#include "base/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(IoErrorForms, DisplayAndDebugPerRepresentation) {
    const IoError os = IoError::from_os(ECONNREFUSED);
    EXPECT_EQ(os.kind(), IoErrorKind::ConnectionRefused);
    EXPECT_EQ(os.display(), "Connection refused (os error 111)");
    EXPECT_EQ(os.debug(), R"(Os { code: 111, kind: ConnectionRefused, message: "Connection refused" })");

    const IoError custom = IoError::custom(IoErrorKind::InvalidData, "stream did not contain valid UTF-8");
    EXPECT_EQ(custom.display(), "stream did not contain valid UTF-8");
    EXPECT_EQ(custom.debug(), R"(Custom { kind: InvalidData, error: "stream did not contain valid UTF-8" })");

    const IoError bare = IoError::from_kind(IoErrorKind::UnexpectedEof);
    EXPECT_EQ(bare.display(), "unexpected end of file");
    EXPECT_EQ(bare.debug(), "Kind(UnexpectedEof)");

    EXPECT_EQ(IoError::from_os(ENOENT).debug(),
              R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })");
}

TEST(IoErrorForms, FromErrorCodeAndQuietKinds) {
    const IoError e = IoError::from_error_code(std::error_code(EPIPE, std::system_category()));
    EXPECT_EQ(e.kind(), IoErrorKind::BrokenPipe);
    EXPECT_EQ(e.os_code(), EPIPE);
    EXPECT_TRUE(is_quiet_disconnect(e.kind()));
    EXPECT_TRUE(is_quiet_disconnect(IoError::from_os(ECONNRESET).kind()));
    EXPECT_TRUE(is_quiet_disconnect(IoError::from_os(ECONNABORTED).kind()));
    EXPECT_FALSE(is_quiet_disconnect(IoError::from_os(ECONNREFUSED).kind()));
}

TEST(BoxErrorTest, KeepsInnerTextsAndType) {
    const BoxError boxed = IoError::from_os(ECONNRESET);
    EXPECT_EQ(boxed.display(), "Connection reset by peer (os error 104)");
    ASSERT_NE(boxed.downcast<IoError>(), nullptr);
    EXPECT_EQ(boxed.downcast<IoError>()->kind(), IoErrorKind::ConnectionReset);
    EXPECT_EQ(boxed.downcast<TextError>(), nullptr);

    const BoxError text = BoxError::msg("config: bad \"x\"");
    EXPECT_EQ(text.display(), "config: bad \"x\"");
    EXPECT_EQ(text.debug(), R"("config: bad \"x\"")");
}

}  // namespace
}  // namespace base
