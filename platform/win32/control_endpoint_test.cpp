// The named pipe control endpoint, reached from a second process.
//
// The pipe refuses remote clients (PIPE_REJECT_REMOTE_CLIENTS); Wine has no remote pipe
// clients to refuse, so that check stays in the code untested here, and it does not
// refuse a second server's first instance either: that test runs on Windows only.

#include "platform/control_endpoint.hpp"

#include <windows.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/env.hpp"
#include "platform/win32/testing/child.hpp"
#include "rt/runtime.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;

const std::wstring kPipe = L"\\\\.\\pipe\\korvane-ctl";

// Accepts one client, reads 4 bytes and answers "pong:" and them.
rt::Task<std::expected<void, std::string>> answer_once(ControlEndpoint& endpoint) {
    auto conn = co_await endpoint.accept();
    if (!conn) co_return std::unexpected("accept: " + conn.error().error.display());
    std::vector<std::uint8_t> buf(4);
    if (auto r = co_await conn->read_exact(buf); !r) co_return std::unexpected("read: " + r.error().display());
    const std::string reply = "pong:" + std::string(buf.begin(), buf.end());
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size());
    if (auto w = co_await conn->write_all(bytes); !w) co_return std::unexpected("write: " + w.error().display());
    conn->close();
    co_return std::expected<void, std::string>{};
}

rt::Task<std::expected<ControlConnection, ControlAcceptError>> accept_now(ControlEndpoint& endpoint) {
    co_return co_await endpoint.accept();
}

TEST(ControlEndpointWindows, AnotherProcessTalksThroughThePipe) {
    rt::Runtime runtime{2};
    base::FakeEnv env;
    ControlEndpoint endpoint(runtime.executor(), env);
    auto served = std::async(std::launch::async, [&] { return runtime.block_on(answer_once(endpoint)); });

    testing::Child client(testing::test_binary_dir() / L"test_helper.exe",
                          {"pipe-client", "\\\\.\\pipe\\korvane-ctl", "ping"});
    ASSERT_TRUE(client.started());
    EXPECT_EQ(client.read_line(), "pong:ping");
    EXPECT_EQ(client.wait(), 0u);
    ASSERT_EQ(served.wait_for(20s), std::future_status::ready);
    const auto result = served.get();
    EXPECT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(endpoint.name(), kControlPipeName);
}

TEST(ControlEndpointWindows, ASecondServerCannotTakeTheName) {
    // Wine lets a second first instance (FILE_FLAG_FIRST_PIPE_INSTANCE) join the name.
    if (testing::under_wine()) GTEST_SKIP() << "Wine does not refuse a second first instance of a pipe name";
    rt::Runtime runtime{2};
    base::FakeEnv env;
    ControlEndpoint endpoint(runtime.executor(), env);
    auto served = std::async(std::launch::async, [&] { return runtime.block_on(answer_once(endpoint)); });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!::WaitNamedPipeW(kPipe.c_str(), 50) && std::chrono::steady_clock::now() < deadline) ::Sleep(20);

    // Our instance stands: another server's first instance is refused.
    ControlEndpoint second(runtime.executor(), env);
    const auto refused = runtime.block_on(accept_now(second));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().stage, ControlAcceptError::Stage::Create);
    EXPECT_EQ(refused.error().error.kind(), base::IoErrorKind::PermissionDenied) << refused.error().error.display();

    testing::Child client(testing::test_binary_dir() / L"test_helper.exe",
                          {"pipe-client", "\\\\.\\pipe\\korvane-ctl", "ping"});
    EXPECT_EQ(client.read_line(), "pong:ping");
    ASSERT_EQ(served.wait_for(20s), std::future_status::ready);
}

}  // namespace
}  // namespace platform
