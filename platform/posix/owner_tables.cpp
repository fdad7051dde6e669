// Socket owners from the kernel: one socket's inode and user through the socket
// diagnostics netlink query, then the first process of that user whose /proc/PID/fd
// links to the inode. The whole tables of /proc/net/{tcp,tcp6,udp,udp6} (those of this
// process's network namespace) are read only when netlink cannot answer. Process names
// come from /proc/PID/exe.

#include "platform/owner_tables.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "base/debug.hpp"
#include "platform/posix/unique_fd.hpp"
#include "platform/read_file.hpp"

namespace platform {
namespace {

// procfs files report size 0 and are read until the end; a table this large would hold
// millions of sockets.
constexpr std::uint64_t kMaxProcFileBytes = 256ull * 1024 * 1024;

std::expected<std::string, base::IoError> read_file(const char* path) {
    return read_whole_file(path, kMaxProcFileBytes);
}

template <class T>
bool parse_num(std::string_view s, T& out, int base_) {
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base_);
    return ec == std::errc() && p == s.data() + s.size();
}

// The kernel prints each 32-bit word of the address as the number it reads from the
// socket's (network order) bytes in host order, so the word's in-memory bytes are the
// address bytes again.
template <std::size_t N>
bool parse_addr_words(std::string_view hex, std::array<std::uint8_t, N>& octets) {
    if (hex.size() != N * 2) return false;
    for (std::size_t w = 0; w < N / 4; ++w) {
        std::uint32_t word = 0;
        if (!parse_num(hex.substr(w * 8, 8), word, 16)) return false;
        std::memcpy(octets.data() + w * 4, &word, 4);
    }
    return true;
}

// "0100007F:1F90" -> 127.0.0.1:8080
std::optional<base::SocketAddr> parse_endpoint(std::string_view field, AddressFamily family) {
    const auto colon = field.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    base::SocketAddr addr;
    if (!parse_num(field.substr(colon + 1), addr.port, 16)) return std::nullopt;
    const auto hex = field.substr(0, colon);
    if (family == AddressFamily::V4) {
        base::Ipv4Addr ip;
        if (!parse_addr_words(hex, ip.octets)) return std::nullopt;
        addr.ip = ip;
    } else {
        base::Ipv6Addr ip;
        if (!parse_addr_words(hex, ip.octets)) return std::nullopt;
        addr.ip = ip;
    }
    return addr;
}

// Linux's TCP state numbers (include/net/tcp_states.h).
TcpConnState linux_tcp_state(unsigned st) {
    switch (st) {
        case 1: return TcpConnState::Established;
        case 2: return TcpConnState::SynSent;
        case 3: return TcpConnState::SynReceived;
        case 4: return TcpConnState::FinWait1;
        case 5: return TcpConnState::FinWait2;
        case 6: return TcpConnState::TimeWait;
        case 7: return TcpConnState::Closed;
        case 8: return TcpConnState::CloseWait;
        case 9: return TcpConnState::LastAck;
        case 10: return TcpConnState::Listen;
        case 11: return TcpConnState::Closing;
        case 12: return TcpConnState::SynReceived;  // TCP_NEW_SYN_RECV
        default: return TcpConnState::Unknown;
    }
}

const char* table_path(SocketProtocol protocol, AddressFamily family) {
    const bool v4 = family == AddressFamily::V4;
    if (protocol == SocketProtocol::Tcp) return v4 ? "/proc/net/tcp" : "/proc/net/tcp6";
    return v4 ? "/proc/net/udp" : "/proc/net/udp6";
}

struct ProcRow {
    OwnedSocketEntry entry;
    std::uint64_t inode = 0;
};

// One table line: "sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...".
std::optional<ProcRow> parse_line(std::string_view line, SocketProtocol protocol,
                                  AddressFamily family) {
    std::string_view fields[10];
    std::size_t n = 0;
    std::size_t i = 0;
    while (n < 10) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size()) break;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        fields[n++] = line.substr(start, i - start);
    }
    if (n < 10) return std::nullopt;
    const auto local = parse_endpoint(fields[1], family);
    const auto remote = parse_endpoint(fields[2], family);
    unsigned st = 0;
    ProcRow row;
    if (!local || !remote || !parse_num(fields[3], st, 16) || !parse_num(fields[9], row.inode, 10))
        return std::nullopt;
    if (protocol == SocketProtocol::Tcp)
        row.entry.endpoints = TcpEndpoints{*local, *remote, linux_tcp_state(st)};
    else
        row.entry.endpoints = UdpEndpoints{*local};
    return row;
}

bool all_digits(const char* s) {
    if (*s == '\0') return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// Calls `found(inode)` for every socket among the descriptors of process `pid` (a name
// under the open /proc directory `proc`) until it returns true; whether one did. A
// process whose descriptors we may not read (another user's) has none.
template <class Found>
bool scan_socket_fds(int proc, const char* pid, Found&& found) {
    const int fd_dir = ::openat(proc, fmt::format("{}/fd", pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_dir < 0) return false;
    DIR* fds = ::fdopendir(fd_dir);
    if (!fds) {
        ::close(fd_dir);
        return false;
    }
    constexpr std::string_view prefix = "socket:[";
    bool hit = false;
    while (const dirent* f = ::readdir(fds)) {
        if (f->d_name[0] == '.') continue;
        char link[64];
        const ssize_t len = ::readlinkat(fd_dir, f->d_name, link, sizeof link);
        if (len <= 0 || static_cast<std::size_t>(len) >= sizeof link) continue;
        const std::string_view target(link, static_cast<std::size_t>(len));
        if (!target.starts_with(prefix) || !target.ends_with(']')) continue;
        std::uint64_t inode = 0;
        if (!parse_num(target.substr(prefix.size(), target.size() - prefix.size() - 1), inode, 10)) continue;
        if (found(inode)) {
            hit = true;
            break;
        }
    }
    ::closedir(fds);  // closes fd_dir
    return hit;
}

// Fills owner_pids of the rows whose inodes some process holds open. Processes whose
// descriptors we may not read (other users') are passed over; their rows stay unowned.
void find_owners(std::vector<ProcRow>& rows) {
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> wanted;
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i].inode != 0) wanted[rows[i].inode].push_back(i);  // 0: no socket (TIME_WAIT)
    if (wanted.empty()) return;

    DIR* proc = ::opendir("/proc");
    if (!proc) return;
    while (const dirent* p = ::readdir(proc)) {
        if (!all_digits(p->d_name)) continue;
        std::uint32_t pid = 0;
        if (!parse_num(std::string_view(p->d_name), pid, 10)) continue;
        scan_socket_fds(::dirfd(proc), p->d_name, [&](std::uint64_t inode) {
            const auto it = wanted.find(inode);
            if (it != wanted.end())
                for (const std::size_t row : it->second) rows[row].entry.owner_pids.push_back(pid);
            return false;
        });
    }
    ::closedir(proc);
    for (auto& row : rows) {
        auto& pids = row.entry.owner_pids;
        std::sort(pids.begin(), pids.end());
        pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    }
}

// ---- one socket through netlink -------------------------------------------------------

std::unexpected<base::IoError> os_error(int code) { return std::unexpected(base::IoError::from_os(code)); }

using Fd = platform::posix::UniqueFd;

// Linux's TCP state numbers that hold no live socket: TIME_WAIT and a pending
// connection's request (TCP_NEW_SYN_RECV).
constexpr std::uint32_t kTcpTimeWait = 6;
constexpr std::uint32_t kTcpNewSynRecv = 12;

void put_addr(std::uint32_t (&words)[4], const base::IpAddr& ip) {
    std::memset(words, 0, sizeof words);
    if (ip.is_v4())
        std::memcpy(words, ip.v4().octets.data(), 4);
    else
        std::memcpy(words, ip.v6().octets.data(), 16);
}

base::IpAddr get_addr(const std::uint32_t (&words)[4], bool v4) {
    if (v4) {
        base::Ipv4Addr ip;
        std::memcpy(ip.octets.data(), words, 4);
        return ip;
    }
    base::Ipv6Addr ip;
    std::memcpy(ip.octets.data(), words, 16);
    return ip;
}

// One netlink request: the header, the query and, for a dump, a filter program that keeps
// only sockets on one local port (port >= p, then port <= p; a failed test jumps past the
// end, which rejects the socket).
struct DiagRequest {
    nlmsghdr head;
    inet_diag_req_v2 query;
    nlattr filter_head;
    inet_diag_bc_op filter[4];
};

// Whether query_socket_diag asks for the one connected socket rather than the port's.
bool diag_finds_one(SocketProtocol protocol, const base::SocketAddr& local,
                    const std::optional<base::SocketAddr>& remote) {
    return remote && protocol == SocketProtocol::Tcp && remote->ip.is_v4() == local.ip.is_v4();
}

std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) base::utf8_append(out, base::utf8_next(s, i));
    return out;
}

class ProcOwnerTables final : public OwnerTables {
public:
    std::expected<std::vector<OwnedSocketEntry>, base::IoError> fetch(
        SocketProtocol protocol, AddressFamily family, std::uint16_t local_port) override {
        auto text = read_file(table_path(protocol, family));
        if (!text) return std::unexpected(std::move(text.error()));
        std::vector<ProcRow> rows;
        std::string_view rest = *text;
        bool header = true;
        while (!rest.empty()) {
            const auto nl = rest.find('\n');
            const auto line = rest.substr(0, nl);
            rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
            if (header) {
                header = false;
                continue;
            }
            auto row = parse_line(line, protocol, family);
            // Reading owners means walking every process's descriptors, so only the
            // rows the caller can want get that far.
            if (row && row->entry.local().port == local_port) rows.push_back(std::move(*row));
        }
        find_owners(rows);
        std::vector<OwnedSocketEntry> out;
        out.reserve(rows.size());
        for (auto& row : rows) out.push_back(std::move(row.entry));
        return out;
    }

    std::optional<std::uint32_t> find_owner(SocketProtocol protocol, const base::SocketAddr& local,
                                            const std::optional<base::SocketAddr>& remote) override {
        bool exact = diag_finds_one(protocol, local, remote);
        auto sockets = query_socket_diag(protocol, local, remote);
        if (!sockets && exact) {
            // Not found as a connected socket (or the kernel cannot look one up): the
            // sockets on the port.
            exact = false;
            sockets = query_socket_diag(protocol, local, std::nullopt);
        }
        // Netlink cannot answer at all: the whole tables.
        if (!sockets) return OwnerTables::find_owner(protocol, local, remote);
        for (const DiagSocket& socket : *sockets) {
            // A dump lists every socket on the port; the address is matched here.
            if (socket.inode == 0 || (!exact && socket.local != local)) continue;
            if (const auto pid = socket_inode_owner(socket.inode, socket.uid)) return pid;
        }
        return std::nullopt;
    }

    std::optional<std::string> process_name(std::uint32_t pid) override {
        char target[4096];
        const ssize_t len = ::readlink(fmt::format("/proc/{}/exe", pid).c_str(), target, sizeof target);
        if (len > 0 && static_cast<std::size_t>(len) < sizeof target) {
            std::string_view path(target, static_cast<std::size_t>(len));
            // The kernel marks an executable that was removed after the start.
            constexpr std::string_view deleted = " (deleted)";
            if (path.ends_with(deleted)) path.remove_suffix(deleted.size());
            const auto slash = path.rfind('/');
            const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
            if (!name.empty()) return lossy_utf8(name);
        }
        // Kernel threads have no executable, and other users' processes hide theirs;
        // comm (the first 15 bytes of the name) is readable for every process.
        auto comm = read_file(fmt::format("/proc/{}/comm", pid).c_str());
        if (!comm) return std::nullopt;
        std::string_view name = *comm;
        if (name.ends_with('\n')) name.remove_suffix(1);
        return lossy_utf8(name);
    }
};

// inode -> the process that held it last, and the processes that held sockets lately,
// which are looked into before all others: one application tends to open many.
struct InodeOwners {
    static constexpr std::size_t kMaxInodes = 4096;
    static constexpr std::size_t kRecent = 8;

    std::vector<std::uint32_t> first_to_try(std::uint64_t inode) {
        std::lock_guard lock(mu);
        std::vector<std::uint32_t> pids;
        if (const auto it = by_inode.find(inode); it != by_inode.end()) pids.push_back(it->second);
        for (const std::uint32_t pid : recent)
            if (std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
        return pids;
    }

    void remember(std::uint64_t inode, std::uint32_t pid) {
        std::lock_guard lock(mu);
        if (by_inode.size() >= kMaxInodes) by_inode.clear();
        by_inode.insert_or_assign(inode, pid);
        std::erase(recent, pid);
        recent.insert(recent.begin(), pid);
        if (recent.size() > kRecent) recent.pop_back();
    }

    std::mutex mu;
    std::unordered_map<std::uint64_t, std::uint32_t> by_inode;
    std::vector<std::uint32_t> recent;  // latest first
};

InodeOwners& inode_owners() {
    static InodeOwners owners;
    return owners;
}

}  // namespace

std::expected<std::vector<DiagSocket>, base::IoError> query_socket_diag(SocketProtocol protocol,
                                                                        const base::SocketAddr& local,
                                                                        const std::optional<base::SocketAddr>& remote) {
    const Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (fd.get() < 0) return os_error(errno);
    const timeval limit{1, 0};  // the kernel answers at once; never wait for ever
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    const bool v4 = local.ip.is_v4();
    const bool one = diag_finds_one(protocol, local, remote);
    DiagRequest request{};
    request.query.sdiag_family = v4 ? AF_INET : AF_INET6;
    request.query.sdiag_protocol = protocol == SocketProtocol::Tcp ? IPPROTO_TCP : IPPROTO_UDP;
    request.query.idiag_states =
        protocol == SocketProtocol::Tcp ? ~((1u << kTcpTimeWait) | (1u << kTcpNewSynRecv)) : ~0u;
    request.query.id.idiag_sport = htons(local.port);
    put_addr(request.query.id.idiag_src, local.ip);
    request.query.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.query.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    request.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    if (one) {
        request.query.id.idiag_dport = htons(remote->port);
        put_addr(request.query.id.idiag_dst, remote->ip);
        request.head.nlmsg_flags = NLM_F_REQUEST;
        request.head.nlmsg_len = offsetof(DiagRequest, filter_head);
    } else {
        request.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        request.head.nlmsg_len = sizeof request;
        request.filter_head.nla_type = INET_DIAG_REQ_BYTECODE;
        request.filter_head.nla_len = static_cast<std::uint16_t>(sizeof request.filter_head + sizeof request.filter);
        request.filter[0] = {INET_DIAG_BC_S_GE, 8, 20};
        request.filter[1] = {0, 0, local.port};
        request.filter[2] = {INET_DIAG_BC_S_LE, 8, 12};
        request.filter[3] = {0, 0, local.port};
    }
    static_assert(offsetof(DiagRequest, filter_head) == NLMSG_LENGTH(sizeof(inet_diag_req_v2)));
    static_assert(sizeof(DiagRequest) == offsetof(DiagRequest, filter) + sizeof(DiagRequest::filter));

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &request, request.head.nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) < 0)
        return os_error(errno);

    std::vector<DiagSocket> sockets;
    alignas(nlmsghdr) std::uint8_t buf[32768];
    for (;;) {
        const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        if (n == 0) return os_error(EIO);
        std::size_t at = 0;
        const auto size = static_cast<std::size_t>(n);
        while (size - at >= sizeof(nlmsghdr)) {
            nlmsghdr head;
            std::memcpy(&head, buf + at, sizeof head);
            if (head.nlmsg_len < sizeof head || head.nlmsg_len > size - at) break;
            const std::uint8_t* body = buf + at + NLMSG_HDRLEN;
            const std::size_t body_len = head.nlmsg_len - NLMSG_HDRLEN;
            at = std::min<std::size_t>(at + NLMSG_ALIGN(head.nlmsg_len), size);
            if (head.nlmsg_type == NLMSG_DONE) return sockets;
            if (head.nlmsg_type == NLMSG_ERROR) {
                nlmsgerr err{};
                if (body_len >= sizeof err.error) std::memcpy(&err.error, body, sizeof err.error);
                if (err.error == 0) return sockets;
                return os_error(-err.error);
            }
            if (head.nlmsg_type != SOCK_DIAG_BY_FAMILY || body_len < sizeof(inet_diag_msg)) continue;
            inet_diag_msg msg;
            std::memcpy(&msg, body, sizeof msg);
            const bool msg_v4 = msg.idiag_family == AF_INET;
            sockets.push_back(
                {base::SocketAddr{get_addr(msg.id.idiag_src, msg_v4), ntohs(msg.id.idiag_sport)}, msg.idiag_uid,
                 msg.idiag_inode});
        }
        // A single socket's answer comes alone, without an end marker.
        if (one) return sockets;
    }
}

std::optional<std::uint32_t> socket_inode_owner(std::uint64_t inode, std::uint32_t uid) {
    const Fd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (proc.get() < 0) return std::nullopt;
    const auto holds = [&](const char* pid) {
        return scan_socket_fds(proc.get(), pid, [inode](std::uint64_t held) { return held == inode; });
    };
    auto& owners = inode_owners();
    const std::vector<std::uint32_t> tried = owners.first_to_try(inode);
    for (const std::uint32_t pid : tried) {
        if (holds(std::to_string(pid).c_str())) {
            owners.remember(inode, pid);
            return pid;
        }
    }

    // The user's other processes, stopping at the first holder.
    const int list_fd = ::openat(proc.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (list_fd < 0) return std::nullopt;
    DIR* list = ::fdopendir(list_fd);
    if (!list) {
        ::close(list_fd);
        return std::nullopt;
    }
    std::optional<std::uint32_t> found;
    while (const dirent* p = ::readdir(list)) {
        std::uint32_t pid = 0;
        if (!all_digits(p->d_name) || !parse_num(std::string_view(p->d_name), pid, 10)) continue;
        if (std::find(tried.begin(), tried.end(), pid) != tried.end()) continue;
        struct stat st{};
        if (::fstatat(proc.get(), p->d_name, &st, 0) != 0 || st.st_uid != uid) continue;
        if (holds(p->d_name)) {
            found = pid;
            break;
        }
    }
    ::closedir(list);
    if (found) owners.remember(inode, *found);
    return found;
}

OwnerTables& system_owner_tables() {
    static ProcOwnerTables tables;
    return tables;
}

}  // namespace platform
