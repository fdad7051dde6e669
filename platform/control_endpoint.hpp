#pragma once
// The control endpoint: where another program on this machine reaches the running client,
// one connection per request.
//
// Windows serves the named pipe \\.\pipe\korvane-ctl through overlapped I/O. The first
// instance is created with FILE_FLAG_FIRST_PIPE_INSTANCE, so a second client process
// cannot join the name while this one holds it, remote clients are refused, and the next
// listening instance is created before a connected one is handed out, so the name never
// stands without an instance of ours.
//
// Here the endpoint is a Unix domain socket, $XDG_RUNTIME_DIR/korvane-ctl, or, when that
// variable is unset or empty, korvane-ctl in a per-user directory /tmp/korvane-<uid>
// created with mode 0700. The directory must be ours and closed to everyone else. A
// connecting peer whose user id is neither ours nor root's is closed at once. The socket
// file outlives a process that ends without clean-up, so before binding, a file found at
// the path is tested: when nothing answers on it and it is a socket of ours, it is
// removed; when something answers, another instance owns the endpoint and creation fails
// with "address in use".

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/env.hpp"
#include "base/error.hpp"
#include "rt/runtime.hpp"

namespace platform {

inline constexpr std::string_view kControlPipeName = "\\\\.\\pipe\\korvane-ctl";
inline constexpr std::string_view kControlSocketName = "korvane-ctl";

// One connected client. Destroying it closes the connection.
class ControlConnection {
public:
    struct Impl;
    explicit ControlConnection(std::unique_ptr<Impl> impl);
    ControlConnection(ControlConnection&&) noexcept;
    ControlConnection& operator=(ControlConnection&&) noexcept;
    ~ControlConnection();

    // Reads exactly `buf.size()` bytes. The peer's end closing first is an UnexpectedEof
    // error. Both reads and writes end a cancelled wait with the abort exception, as
    // rt::read_exact and rt::write_all do.
    rt::Task<std::expected<void, base::IoError>> read_exact(std::span<std::uint8_t> buf);
    // Writes all of `buf`.
    rt::Task<std::expected<void, base::IoError>> write_all(std::span<const std::uint8_t> buf);
    // Closes now; data already written stays readable by the peer.
    void close();

private:
    std::unique_ptr<Impl> impl_;
};

// Why waiting for a client failed: the endpoint could not be created (the caller pauses
// before trying again), or the wait itself failed (the caller may wait again at once).
struct ControlAcceptError {
    enum class Stage { Create, Wait };
    Stage stage = Stage::Create;
    base::IoError error;
};

// The server side. accept() creates the endpoint when it has none yet (or lost it), so a
// failed creation is retried by the next accept().
class ControlEndpoint {
public:
    // `env` is read at each creation (XDG_RUNTIME_DIR here; unused on Windows) and must
    // outlive the endpoint.
    ControlEndpoint(rt::Executor executor, const base::Env& env);
    ControlEndpoint(const ControlEndpoint&) = delete;
    ControlEndpoint& operator=(const ControlEndpoint&) = delete;
    ~ControlEndpoint();

    // Waits for the next client that may use the endpoint. One accept() at a time.
    rt::Task<std::expected<ControlConnection, ControlAcceptError>> accept();

    // The pipe name or socket path of the last creation attempt (empty before the first).
    const std::string& name() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

#ifndef _WIN32
// The socket's path for `env`, with the per-user directory placed under `tmp_root` when
// XDG_RUNTIME_DIR is unset or empty (created with mode 0700 when missing). Fails when
// the directory cannot be made, is not a directory, is not ours, or is open to anyone
// else. ControlEndpoint uses "/tmp".
std::expected<std::string, base::IoError> control_socket_path(const base::Env& env, std::string_view tmp_root);
#endif

}  // namespace platform
