// The control endpoint as a Unix domain socket in a directory private to this user.

#include "platform/control_endpoint.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include <asio/local/stream_protocol.hpp>
#include <asio/socket_base.hpp>
#include <fmt/core.h>

#include "rt/socket_io.hpp"

namespace platform {

using asio::local::stream_protocol;
using base::IoError;
using base::IoErrorKind;

namespace {

std::unexpected<IoError> os_error(int code) { return std::unexpected(IoError::from_os(code)); }

// A directory for the socket: ours and closed to group and others. `follow` says whether
// a symbolic link at `dir` is followed (the user's own runtime directory) or refused (a
// name in the shared /tmp, where anyone may have planted one).
std::expected<void, IoError> check_private_dir(const std::string& dir, uid_t uid, bool follow) {
    struct stat st{};
    const int rc = follow ? ::stat(dir.c_str(), &st) : ::lstat(dir.c_str(), &st);
    if (rc != 0) return os_error(errno);
    if (!S_ISDIR(st.st_mode))
        return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, fmt::format("{} is not a directory", dir)));
    if (st.st_uid != uid)
        return std::unexpected(
            IoError::custom(IoErrorKind::PermissionDenied, fmt::format("{} belongs to another user", dir)));
    if ((st.st_mode & 077) != 0)
        return std::unexpected(
            IoError::custom(IoErrorKind::PermissionDenied, fmt::format("{} is open to other users", dir)));
    return {};
}

enum class Probe { Answering, Refused, Unknown };

// Whether anything listens on the socket file at `path`. The connect never waits: a
// listener with a full backlog still counts as answering.
Probe probe_socket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Probe::Unknown;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.data(), path.size());
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
    const int err = rc == 0 ? 0 : errno;
    ::close(fd);
    if (rc == 0 || err == EAGAIN || err == EINPROGRESS) return Probe::Answering;
    if (err == ECONNREFUSED) return Probe::Refused;
    return Probe::Unknown;
}

// A connecting peer may use the endpoint when it runs as this user or as root.
bool peer_allowed(stream_protocol::socket& socket, uid_t own_uid) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == own_uid || cred.uid == 0;
}

}  // namespace

std::expected<std::string, IoError> control_socket_path(const base::Env& env, std::string_view tmp_root) {
    const uid_t uid = ::geteuid();
    if (auto runtime_dir = env.get("XDG_RUNTIME_DIR"); runtime_dir && !runtime_dir->empty()) {
        if (auto ok = check_private_dir(*runtime_dir, uid, true); !ok) return std::unexpected(ok.error());
        return fmt::format("{}/{}", *runtime_dir, kControlSocketName);
    }
    const std::string dir = fmt::format("{}/korvane-{}", tmp_root, uid);
    if (::mkdir(dir.c_str(), 0700) == 0) {
        // The process umask may have taken bits away; the directory must be usable.
        if (::chmod(dir.c_str(), 0700) != 0) return os_error(errno);
    } else if (errno != EEXIST) {
        return os_error(errno);
    }
    if (auto ok = check_private_dir(dir, uid, false); !ok) return std::unexpected(ok.error());
    return fmt::format("{}/{}", dir, kControlSocketName);
}

// ---- connection ----------------------------------------------------------------------

struct ControlConnection::Impl {
    explicit Impl(stream_protocol::socket s) : socket(std::move(s)) {}
    stream_protocol::socket socket;
};

ControlConnection::ControlConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ControlConnection::ControlConnection(ControlConnection&&) noexcept = default;
ControlConnection& ControlConnection::operator=(ControlConnection&&) noexcept = default;
ControlConnection::~ControlConnection() = default;

rt::Task<std::expected<void, IoError>> ControlConnection::read_exact(std::span<std::uint8_t> buf) {
    co_return co_await rt::read_exact(impl_->socket, buf);
}

rt::Task<std::expected<void, IoError>> ControlConnection::write_all(std::span<const std::uint8_t> buf) {
    co_return co_await rt::write_all(impl_->socket, buf);
}

void ControlConnection::close() {
    if (!impl_) return;
    std::error_code ignored;
    impl_->socket.close(ignored);
}

// ---- endpoint ------------------------------------------------------------------------

struct ControlEndpoint::Impl {
    Impl(rt::Executor ex, const base::Env& e) : executor(std::move(ex)), env(&e) {}

    // Binds the socket, replacing a stale file left by an earlier run.
    std::expected<void, IoError> open() {
        const uid_t uid = ::geteuid();
        auto path = control_socket_path(*env, "/tmp");
        if (!path) return std::unexpected(path.error());
        name = *path;
        if (name.size() >= sizeof(sockaddr_un::sun_path)) return os_error(ENAMETOOLONG);

        struct stat st{};
        if (::lstat(name.c_str(), &st) == 0) {
            switch (probe_socket(name)) {
                case Probe::Answering: return os_error(EADDRINUSE);
                case Probe::Refused:
                    if (S_ISSOCK(st.st_mode) && st.st_uid == uid && ::unlink(name.c_str()) != 0 && errno != ENOENT)
                        return os_error(errno);
                    break;
                case Probe::Unknown: break;  // left alone; the bind below reports it
            }
        }

        stream_protocol::acceptor a(executor);
        std::error_code ec;
        a.open(stream_protocol(), ec);
        if (!ec) a.bind(stream_protocol::endpoint(name), ec);
        if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return std::unexpected(IoError::from_error_code(ec));
        acceptor.emplace(std::move(a));
        return {};
    }

    rt::Executor executor;
    const base::Env* env;
    std::string name;
    std::optional<stream_protocol::acceptor> acceptor;
};

ControlEndpoint::ControlEndpoint(rt::Executor executor, const base::Env& env)
    : impl_(std::make_unique<Impl>(std::move(executor), env)) {}

ControlEndpoint::~ControlEndpoint() = default;

const std::string& ControlEndpoint::name() const { return impl_->name; }

rt::Task<std::expected<ControlConnection, ControlAcceptError>> ControlEndpoint::accept() {
    using Stage = ControlAcceptError::Stage;
    if (!impl_->acceptor) {
        if (auto opened = impl_->open(); !opened)
            co_return std::unexpected(ControlAcceptError{Stage::Create, std::move(opened.error())});
    }
    const uid_t uid = ::geteuid();
    for (;;) {
        auto [ec, socket] = co_await impl_->acceptor->async_accept(rt::kAsTuple);
        if (ec) co_return std::unexpected(ControlAcceptError{Stage::Wait, IoError::from_error_code(ec)});
        // Anyone else is closed without a word and the wait goes on.
        if (!peer_allowed(socket, uid)) continue;
        co_return ControlConnection(std::make_unique<ControlConnection::Impl>(std::move(socket)));
    }
}

}  // namespace platform
