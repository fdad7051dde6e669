// Owner tables from procfs: the socket rows of /proc/net/{tcp,tcp6,udp,udp6} (those of
// this process's network namespace), their owners found by the socket inodes that
// /proc/PID/fd links to, and process names from /proc/PID/exe.

#include "platform/owner_tables.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "base/debug.hpp"

namespace platform {
namespace {

// Reads a whole (proc) file; procfs files report size 0, so read until the end.
std::expected<std::string, base::IoError> read_file(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(base::IoError::from_os(errno));
    std::string out;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return std::unexpected(base::IoError::from_os(err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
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

// Fills owner_pids of the rows whose inodes some process holds open. Processes whose
// descriptors we may not read (other users') are passed over; their rows stay unowned.
void find_owners(std::vector<ProcRow>& rows) {
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> wanted;
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i].inode != 0) wanted[rows[i].inode].push_back(i);  // 0: no socket (TIME_WAIT)
    if (wanted.empty()) return;

    DIR* proc = ::opendir("/proc");
    if (!proc) return;
    constexpr std::string_view prefix = "socket:[";
    while (const dirent* p = ::readdir(proc)) {
        if (!all_digits(p->d_name)) continue;
        std::uint32_t pid = 0;
        if (!parse_num(std::string_view(p->d_name), pid, 10)) continue;
        const int fd_dir = ::openat(::dirfd(proc), fmt::format("{}/fd", p->d_name).c_str(),
                                    O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_dir < 0) continue;
        DIR* fds = ::fdopendir(fd_dir);
        if (!fds) {
            ::close(fd_dir);
            continue;
        }
        while (const dirent* f = ::readdir(fds)) {
            if (f->d_name[0] == '.') continue;
            char link[64];
            const ssize_t len = ::readlinkat(fd_dir, f->d_name, link, sizeof link);
            if (len <= 0 || static_cast<std::size_t>(len) >= sizeof link) continue;
            const std::string_view target(link, static_cast<std::size_t>(len));
            if (!target.starts_with(prefix) || !target.ends_with(']')) continue;
            std::uint64_t inode = 0;
            if (!parse_num(target.substr(prefix.size(), target.size() - prefix.size() - 1), inode,
                           10))
                continue;
            const auto it = wanted.find(inode);
            if (it == wanted.end()) continue;
            for (const std::size_t row : it->second) rows[row].entry.owner_pids.push_back(pid);
        }
        ::closedir(fds);  // closes fd_dir
    }
    ::closedir(proc);
    for (auto& row : rows) {
        auto& pids = row.entry.owner_pids;
        std::sort(pids.begin(), pids.end());
        pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    }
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

}  // namespace

OwnerTables& system_owner_tables() {
    static ProcOwnerTables tables;
    return tables;
}

}  // namespace platform
