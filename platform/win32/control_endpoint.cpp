// The control endpoint as the named pipe \\.\pipe\korvane-ctl, served through overlapped
// I/O on the runtime's completion port.

#include "platform/control_endpoint.hpp"

// Asio pulls in winsock2.h before windows.h itself.
#include <asio/async_result.hpp>
#include <asio/windows/overlapped_ptr.hpp>
#include <asio/windows/stream_handle.hpp>

#include <windows.h>

#include <atomic>
#include <optional>
#include <utility>

#include "rt/socket_io.hpp"

namespace platform {

using base::IoError;

namespace {

constexpr wchar_t kPipeName[] = L"\\\\.\\pipe\\korvane-ctl";
constexpr DWORD kBufferBytes = 65536;

// One pipe instance of ours, counted while it is open: an instance is created with
// FILE_FLAG_FIRST_PIPE_INSTANCE exactly when none of ours exists, so the name is either
// ours from the start or refused.
struct Instance {
    Instance(asio::windows::stream_handle h, std::shared_ptr<std::atomic<int>> count)
        : handle(std::move(h)), live(std::move(count)) {}
    Instance(Instance&& o) noexcept : handle(std::move(o.handle)), live(std::move(o.live)) {}
    Instance& operator=(Instance&&) = delete;
    ~Instance() { close(); }

    void close() {
        if (!live) return;
        std::error_code ignored;
        handle.close(ignored);
        live->fetch_sub(1, std::memory_order_acq_rel);
        live.reset();
    }

    asio::windows::stream_handle handle;
    std::shared_ptr<std::atomic<int>> live;
};

std::expected<Instance, IoError> create_instance(const rt::Executor& executor,
                                                 const std::shared_ptr<std::atomic<int>>& live) {
    DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
    if (live->load(std::memory_order_acquire) == 0) open_mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
    const DWORD pipe_mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
    HANDLE h = ::CreateNamedPipeW(kPipeName, open_mode, pipe_mode, PIPE_UNLIMITED_INSTANCES, kBufferBytes,
                                  kBufferBytes, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(IoError::from_os(static_cast<int>(::GetLastError())));

    asio::windows::stream_handle handle(executor);
    std::error_code ec;
    handle.assign(h, ec);
    if (ec) {
        ::CloseHandle(h);
        return std::unexpected(IoError::from_error_code(ec));
    }
    live->fetch_add(1, std::memory_order_acq_rel);
    return Instance(std::move(handle), live);
}

// ConnectNamedPipe as an Asio operation. A client that connected before the wait began
// (ERROR_PIPE_CONNECTED) or connected and already closed its end (ERROR_NO_DATA) counts
// as connected; the read that follows finds out the rest.
struct ConnectPipe {
    asio::windows::stream_handle* pipe;

    template <typename Handler>
    void operator()(Handler handler) const {
        auto done = [h = std::move(handler)](std::error_code ec, std::size_t) mutable { std::move(h)(ec); };
        asio::windows::overlapped_ptr op(pipe->get_executor(), std::move(done));
        const BOOL ok = ::ConnectNamedPipe(pipe->native_handle(), op.get());
        const DWORD err = ::GetLastError();
        if (ok || err == ERROR_IO_PENDING) {
            // The completion port reports the end.
            op.release();
        } else if (err == ERROR_PIPE_CONNECTED || err == ERROR_NO_DATA) {
            op.complete(std::error_code(), 0);
        } else {
            op.complete(std::error_code(static_cast<int>(err), asio::error::get_system_category()), 0);
        }
    }
};

rt::Task<std::error_code> wait_for_client(asio::windows::stream_handle& pipe) {
    auto token = rt::kAsTuple;
    auto [ec] = co_await asio::async_initiate<decltype(token), void(std::error_code)>(ConnectPipe{&pipe}, token);
    co_return ec;
}

}  // namespace

// ---- connection ----------------------------------------------------------------------

struct ControlConnection::Impl {
    explicit Impl(Instance i) : instance(std::move(i)) {}
    Instance instance;
};

ControlConnection::ControlConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ControlConnection::ControlConnection(ControlConnection&&) noexcept = default;
ControlConnection& ControlConnection::operator=(ControlConnection&&) noexcept = default;
ControlConnection::~ControlConnection() = default;

rt::Task<std::expected<void, IoError>> ControlConnection::read_exact(std::span<std::uint8_t> buf) {
    co_return co_await rt::read_exact(impl_->instance.handle, buf);
}

rt::Task<std::expected<void, IoError>> ControlConnection::write_all(std::span<const std::uint8_t> buf) {
    co_return co_await rt::write_all(impl_->instance.handle, buf);
}

void ControlConnection::close() {
    if (impl_) impl_->instance.close();
}

// ---- endpoint ------------------------------------------------------------------------

struct ControlEndpoint::Impl {
    explicit Impl(rt::Executor ex) : executor(std::move(ex)) {}

    rt::Executor executor;
    std::string name{kControlPipeName};
    std::shared_ptr<std::atomic<int>> live = std::make_shared<std::atomic<int>>(0);
    std::optional<Instance> listening;  // the instance that waits for the next client
};

ControlEndpoint::ControlEndpoint(rt::Executor executor, const base::Env& /*env*/)
    : impl_(std::make_unique<Impl>(std::move(executor))) {}

ControlEndpoint::~ControlEndpoint() = default;

const std::string& ControlEndpoint::name() const { return impl_->name; }

rt::Task<std::expected<ControlConnection, ControlAcceptError>> ControlEndpoint::accept() {
    using Stage = ControlAcceptError::Stage;
    auto& self = *impl_;
    if (!self.listening) {
        auto created = create_instance(self.executor, self.live);
        if (!created) co_return std::unexpected(ControlAcceptError{Stage::Create, std::move(created.error())});
        self.listening.emplace(std::move(*created));
    }

    const std::error_code ec = co_await wait_for_client(self.listening->handle);
    Instance current(std::move(*self.listening));
    self.listening.reset();
    // The next instance exists before this one is closed or handed out. When it cannot
    // be created, the next accept() tries again and reports the failure.
    if (auto next = create_instance(self.executor, self.live)) self.listening.emplace(std::move(*next));

    if (ec) {
        current.close();
        co_return std::unexpected(ControlAcceptError{Stage::Wait, IoError::from_error_code(ec)});
    }
    co_return ControlConnection(std::make_unique<ControlConnection::Impl>(std::move(current)));
}

}  // namespace platform
