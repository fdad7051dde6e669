// The TUN adapter over /dev/net/tun. An adapter is a persistent TUN device of the
// configured name; its session reads and writes the device without the packet
// information header, bringing the link up while it runs.

#include "platform/tun_adapter.hpp"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/debug.hpp"
#include "base/error.hpp"
#include "base/random.hpp"
#include "platform/posix/unique_fd.hpp"

namespace platform {
namespace {

using posix::UniqueFd;

TunSysError sys_error(int code) {
    return {static_cast<std::uint32_t>(code), base::IoError::from_os(code).display()};
}

// The largest IPv4 packet, and so the largest read a session makes.
constexpr std::size_t kMaxPacket = 65535;

class PosixTunEvent final : public TunEvent {
public:
    explicit PosixTunEvent(int fd) : fd_(fd) {}
    void signal() override {
        const std::uint64_t one = 1;
        // An eventfd counter that is already set stays set: the event is signalled.
        [[maybe_unused]] const auto n = ::write(fd_.get(), &one, sizeof one);
    }
    int fd() const { return fd_.get(); }

private:
    UniqueFd fd_;
};

// Sets or clears IFF_UP on the interface `name`; failures are left to show up as a
// device that carries nothing.
void set_link_up(const std::string& name, bool up) {
    const UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) return;
    struct ifreq ifr{};
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    if (::ioctl(sock.get(), SIOCGIFFLAGS, &ifr) != 0) return;
    if (up)
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    else
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags & ~IFF_UP);
    ::ioctl(sock.get(), SIOCSIFFLAGS, &ifr);
}

// The kernel's default queue length of a TUN device, in packets.
constexpr unsigned kKernelTxQueueLen = 500;
// The most packets set_queue_for_ring() lets a device queue, reached only at MTUs below
// 1024: the kernel allocates the queue's slots up front, a pointer each (512 KiB at this
// length), and every packet waiting in it holds a buffer of its own.
constexpr unsigned kMaxTxQueueLen = 65536;

// Lets the device `name` queue toward the session's reader about what a Windows ring of
// `capacity` bytes holds. The kernel queues the packets it routes into the device in a
// ring of tx_queue_len packets and drops whatever does not fit. At the default 500, a
// single TCP flight into our 1 MiB receive window (over 700 full-size packets) overflows
// it whenever the reader falls behind for a moment, and every packet lost there costs
// the sender a resend and a back-off, while the Windows ring (64 MiB) would have kept
// them all. Full-size packets are what fill a ring, so the length is the ring's bytes
// over the device's MTU: 44,739 packets for 64 MiB at 1500, room for some 60 such windows
// at once. A queue that is already longer is left so; failures are left to show up
// as drops.
void set_queue_for_ring(const std::string& name, std::uint32_t capacity) {
    const UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) return;
    struct ifreq ifr{};
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    if (::ioctl(sock.get(), SIOCGIFMTU, &ifr) != 0 || ifr.ifr_mtu <= 0) return;
    const unsigned want = std::clamp(capacity / static_cast<unsigned>(ifr.ifr_mtu), kKernelTxQueueLen, kMaxTxQueueLen);
    if (::ioctl(sock.get(), SIOCGIFTXQLEN, &ifr) != 0 || ifr.ifr_qlen < 0 ||
        static_cast<unsigned>(ifr.ifr_qlen) >= want)
        return;
    ifr.ifr_qlen = static_cast<int>(want);
    ::ioctl(sock.get(), SIOCSIFTXQLEN, &ifr);
}

class PosixTunSession final : public TunSession {
public:
    PosixTunSession(int fd, std::string name) : fd_(fd), name_(std::move(name)), rx_(kMaxPacket) {
        set_link_up(name_, true);
    }
    ~PosixTunSession() override { set_link_up(name_, false); }

    TunReceive receive() override {
        for (;;) {
            const auto n = ::read(fd_, rx_.data(), rx_.size());
            if (n >= 0) return TunReceived{std::span<const std::uint8_t>(rx_.data(), static_cast<std::size_t>(n))};
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return TunRingEmpty{};
            return sys_error(errno);
        }
    }

    // The packet lives in the session's one receive buffer until the next receive.
    void release_receive(std::span<const std::uint8_t>) override {}

    TunReadEvent read_wait_event() override { return fd_; }

    TunWait wait(TunReadEvent read_event, TunEvent& shutdown) override {
        auto* event = dynamic_cast<PosixTunEvent*>(&shutdown);
        if (!event) return TunWaitFailed{sys_error(EINVAL)};
        struct pollfd fds[2] = {{static_cast<int>(read_event), POLLIN, 0}, {event->fd(), POLLIN, 0}};
        for (;;) {
            const int rc = ::poll(fds, 2, -1);
            if (rc < 0 && errno == EINTR) continue;
            if (rc < 0) return TunWaitFailed{sys_error(errno)};
            break;
        }
        // The lowest signalled index wins, as with WaitForMultipleObjects; a device in
        // error counts as readable, and its next read reports the error.
        if (fds[0].revents != 0) return std::uint32_t{0};
        if (fds[1].revents & POLLIN) {
            std::uint64_t count = 0;
            // Reading resets the counter: the event is auto-reset.
            [[maybe_unused]] const auto n = ::read(event->fd(), &count, sizeof count);
            return std::uint32_t{1};
        }
        return TunWaitOther{static_cast<std::uint32_t>(fds[1].revents)};
    }

    std::expected<std::span<std::uint8_t>, TunSysError> allocate_send(std::uint16_t size) override {
        tx_.resize(size);
        return std::span<std::uint8_t>(tx_);
    }

    void send(std::span<std::uint8_t> packet) override {
        // A write the device refuses loses the packet, as a failing ring would.
        for (;;) {
            if (::write(fd_, packet.data(), packet.size()) >= 0 || errno != EINTR) return;
        }
    }

private:
    const int fd_;  // the adapter's, which outlives the session
    const std::string name_;
    std::vector<std::uint8_t> rx_;
    std::vector<std::uint8_t> tx_;
};

class PosixTunAdapter final : public TunAdapterHandle {
public:
    PosixTunAdapter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

    std::unique_ptr<TunSession> start_session(std::uint32_t capacity) override {
        set_queue_for_ring(name_, capacity);
        return std::make_unique<PosixTunSession>(fd_.get(), name_);
    }

private:
    UniqueFd fd_;
    std::string name_;
};

// Attaches to, or with `exclusive` creates, the TUN device `name`, and keeps it once
// this process lets go so that a later run can open it again.
std::expected<std::unique_ptr<TunAdapterHandle>, TunAdapterFailure> attach_device(std::string_view name,
                                                                                 bool exclusive) {
    if (auto problem = tun_device_name_problem(name); !problem.empty())
        return std::unexpected(TunAdapterFailure(std::move(problem)));
    const int raw = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (raw < 0)
        return std::unexpected(
            TunAdapterFailure(fmt::format("cannot open /dev/net/tun: {}", sys_error(errno).text)));
    auto adapter = std::make_unique<PosixTunAdapter>(raw, std::string(name));
    struct ifreq ifr{};
    std::memcpy(ifr.ifr_name, name.data(), name.size());  // fits: checked above
    ifr.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (exclusive ? IFF_TUN_EXCL : 0));
    if (::ioctl(raw, TUNSETIFF, &ifr) != 0) {
        if (exclusive) return std::unexpected(TunAdapterFailure(TunNoHandle{}));
        return std::unexpected(
            TunAdapterFailure(fmt::format("TUNSETIFF {} failed: {}", base::debug_str(name), sys_error(errno).text)));
    }
    const std::string_view given(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
    if (given != name)
        return std::unexpected(TunAdapterFailure(fmt::format("the kernel named the device {}, not {}",
                                                             base::debug_str(given), base::debug_str(name))));
    if (::ioctl(raw, TUNSETPERSIST, 1) != 0)
        return std::unexpected(TunAdapterFailure(
            fmt::format("TUNSETPERSIST {} failed: {}", base::debug_str(name), sys_error(errno).text)));
    return adapter;
}

class PosixTunDriver final : public TunDriver {
public:
    // The kernel keeps no driver log to hand on.
    void set_logger() override {}

    std::expected<std::unique_ptr<TunAdapterHandle>, TunAdapterFailure> open_adapter(std::string_view name) override {
        if (auto problem = tun_device_name_problem(name); !problem.empty())
            return std::unexpected(TunAdapterFailure(std::move(problem)));
        // Opening finds only a device that exists; attaching would create one.
        if (::if_nametoindex(std::string(name).c_str()) == 0) return std::unexpected(TunAdapterFailure(TunNoHandle{}));
        return attach_device(name, false);
    }

    // The tunnel type and GUID have no place on a Linux device.
    std::expected<std::unique_ptr<TunAdapterHandle>, TunAdapterFailure> create_adapter(std::string_view name,
                                                                                       std::string_view,
                                                                                       const TunGuid&) override {
        return attach_device(name, true);
    }

    // The TUN driver is the kernel's: its release, "major.minor", is the version.
    std::uint32_t running_driver_version(TunSysError& error) override {
        struct utsname u{};
        if (::uname(&u) != 0) {
            error = sys_error(errno);
            return 0;
        }
        const std::string_view release(u.release);
        unsigned major = 0, minor = 0;
        const auto dot = release.find('.');
        if (dot == std::string_view::npos ||
            std::from_chars(release.data(), release.data() + dot, major).ec != std::errc() ||
            std::from_chars(release.data() + dot + 1, release.data() + release.size(), minor).ec != std::errc() ||
            major > 0xffff || minor > 0xffff) {
            error = {};
            return 0;
        }
        return (major << 16) | minor;
    }

    // An interface here has an index and no LUID: the index serves as both.
    std::expected<std::uint64_t, TunSysError> luid_for_alias(std::string_view alias) override {
        const unsigned index = ::if_nametoindex(std::string(alias).c_str());
        if (index == 0) return std::unexpected(sys_error(errno));
        return index;
    }
    std::expected<std::uint32_t, TunSysError> index_for_luid(std::uint64_t luid) override {
        char name[IF_NAMESIZE];
        if (luid == 0 || luid > 0xffffffffu || !::if_indextoname(static_cast<unsigned>(luid), name))
            return std::unexpected(sys_error(ENODEV));
        return static_cast<std::uint32_t>(luid);
    }
    // Nor does it have a GUID.
    std::expected<TunGuid, TunSysError> guid_for_luid(std::uint64_t) override { return TunGuid{}; }

    TunGuid new_guid() override {
        TunGuid g;
        base::random_fill(g);
        return g;
    }

    std::expected<std::unique_ptr<TunEvent>, TunSysError> create_event() override {
        const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd < 0) return std::unexpected(sys_error(errno));
        return std::make_unique<PosixTunEvent>(fd);
    }
};

}  // namespace

std::string tun_device_name_problem(std::string_view name) {
    if (name.empty()) return "interface name is empty";
    if (name.size() >= IFNAMSIZ)
        return fmt::format("interface name {} is longer than {} bytes", base::debug_str(name), IFNAMSIZ - 1);
    for (const char c : name) {
        // '%' makes the kernel pick a number; '/' and ':' and white space make names
        // that sysfs or the address tools cannot take.
        if (c == '%' || c == '/' || c == ':' || c == ' ' || (c >= '\t' && c <= '\r') || c == '\0')
            return fmt::format("interface name {} may not hold '%', '/', ':' or white space",
                               base::debug_str(name));
    }
    return {};
}

std::expected<std::shared_ptr<TunDriver>, TunLoadError> load_tun_driver() {
    return std::make_shared<PosixTunDriver>();
}

void set_current_thread_name(std::string_view name) {
    char buf[16] = {};
    std::memcpy(buf, name.data(), std::min(name.size(), sizeof buf - 1));
    ::pthread_setname_np(::pthread_self(), buf);
}

}  // namespace platform
