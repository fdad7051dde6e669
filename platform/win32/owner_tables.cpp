// Owner tables from the IP Helper owner-PID tables (TCP: listening and connected rows;
// UDP: bound rows; IPv4 and IPv6) and process names from the process itself or, when it
// cannot be opened, the process list.

#include "platform/owner_tables.hpp"

// winsock2.h before windows.h, or windows.h pulls in the old winsock.h.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <tlhelp32.h>

#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>
#include <memory>
#include <string_view>

namespace platform {
namespace {

// The tables' address and port fields hold network-order bytes as they stand in memory.
base::Ipv4Addr v4_from(DWORD addr) {
    base::Ipv4Addr ip;
    std::memcpy(ip.octets.data(), &addr, 4);
    return ip;
}

base::Ipv6Addr v6_from(const UCHAR (&addr)[16]) {
    base::Ipv6Addr ip;
    std::memcpy(ip.octets.data(), addr, 16);
    return ip;
}

// The low 16 bits of the field, in network order.
std::uint16_t port_from(DWORD field) {
    std::uint8_t b[4];
    std::memcpy(b, &field, 4);
    return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

OwnedSocketEntry tcp4_row_entry(const MIB_TCPROW_OWNER_PID& row) {
    return {TcpEndpoints{{v4_from(row.dwLocalAddr), port_from(row.dwLocalPort)},
                         {v4_from(row.dwRemoteAddr), port_from(row.dwRemotePort)},
                         tcp_state_from_table(row.dwState)},
            {static_cast<std::uint32_t>(row.dwOwningPid)}};
}

OwnedSocketEntry tcp6_row_entry(const MIB_TCP6ROW_OWNER_PID& row) {
    return {TcpEndpoints{{v6_from(row.ucLocalAddr), port_from(row.dwLocalPort)},
                         {v6_from(row.ucRemoteAddr), port_from(row.dwRemotePort)},
                         tcp_state_from_table(row.dwState)},
            {static_cast<std::uint32_t>(row.dwOwningPid)}};
}

OwnedSocketEntry udp4_row_entry(const MIB_UDPROW_OWNER_PID& row) {
    return {UdpEndpoints{{v4_from(row.dwLocalAddr), port_from(row.dwLocalPort)}},
            {static_cast<std::uint32_t>(row.dwOwningPid)}};
}

OwnedSocketEntry udp6_row_entry(const MIB_UDP6ROW_OWNER_PID& row) {
    return {UdpEndpoints{{v6_from(row.ucLocalAddr), port_from(row.dwLocalPort)}},
            {static_cast<std::uint32_t>(row.dwOwningPid)}};
}

// A table buffer, aligned for the row structures.
struct TableBuffer {
    std::unique_ptr<DWORD[]> words;
    DWORD size = 0;
};

// Asks for the size, then fetches with a buffer of the size the last call reported for
// as long as the table outgrows it; after 100 such calls the table is given up on.
template <class Call>
std::expected<TableBuffer, base::IoError> fetch_owner_table(Call call) {
    TableBuffer buf;
    DWORD size = 0;
    DWORD rc = call(nullptr, &size);
    int sized_calls = 0;
    while (rc == ERROR_INSUFFICIENT_BUFFER) {
        if (sized_calls == 100)
            return std::unexpected(
                base::IoError::custom(base::IoErrorKind::Other, "socket owner table kept growing"));
        buf.words = std::make_unique<DWORD[]>((size + sizeof(DWORD) - 1) / sizeof(DWORD));
        buf.size = size;
        rc = call(buf.words.get(), &size);
        ++sized_calls;
    }
    if (rc != NO_ERROR) return std::unexpected(base::IoError::from_os(static_cast<int>(rc)));
    return buf;
}

// Rows of a fetched table: a 32-bit count followed by the rows; a count that claims
// more rows than the buffer holds is cut to what is there.
template <class Table, class Convert>
std::vector<OwnedSocketEntry> table_rows(const TableBuffer& buf, Convert convert) {
    using Row = std::remove_cvref_t<decltype(std::declval<const Table&>().table[0])>;
    std::vector<OwnedSocketEntry> out;
    constexpr std::size_t first = offsetof(Table, table);
    if (!buf.words || buf.size < first) return out;
    const DWORD count = reinterpret_cast<const Table*>(buf.words.get())->dwNumEntries;
    const std::size_t fit = (buf.size - first) / sizeof(Row);
    const std::size_t n = count < fit ? count : fit;
    const auto* rows =
        reinterpret_cast<const Row*>(reinterpret_cast<const unsigned char*>(buf.words.get()) + first);
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(convert(rows[i]));
    return out;
}

std::expected<std::vector<OwnedSocketEntry>, base::IoError> fetch_tcp_owner_table(ULONG family) {
    auto buf = fetch_owner_table([family](void* table, DWORD* size) {
        return GetExtendedTcpTable(table, size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
    });
    if (!buf) return std::unexpected(std::move(buf.error()));
    if (family == AF_INET) return table_rows<MIB_TCPTABLE_OWNER_PID>(*buf, tcp4_row_entry);
    return table_rows<MIB_TCP6TABLE_OWNER_PID>(*buf, tcp6_row_entry);
}

std::expected<std::vector<OwnedSocketEntry>, base::IoError> fetch_udp_owner_table(ULONG family) {
    auto buf = fetch_owner_table([family](void* table, DWORD* size) {
        return GetExtendedUdpTable(table, size, FALSE, family, UDP_TABLE_OWNER_PID, 0);
    });
    if (!buf) return std::unexpected(std::move(buf.error()));
    if (family == AF_INET) return table_rows<MIB_UDPTABLE_OWNER_PID>(*buf, udp4_row_entry);
    return table_rows<MIB_UDP6TABLE_OWNER_PID>(*buf, udp6_row_entry);
}

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string to_utf8(std::wstring_view w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                      nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                        nullptr);
    return out;
}

std::optional<std::wstring> image_file_name(DWORD pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) return std::nullopt;
    std::wstring path(32768, L'\0');
    DWORD len = static_cast<DWORD>(path.size());
    const BOOL ok = QueryFullProcessImageNameW(process, 0, path.data(), &len);
    CloseHandle(process);
    if (!ok) return std::nullopt;
    path.resize(len);
    const auto sep = path.find_last_of(L"\\/");
    std::wstring name = sep == std::wstring::npos ? path : path.substr(sep + 1);
    if (name.empty()) return std::nullopt;
    return name;
}

// The executable name the process list gives for pid (it lists protected and system
// processes that cannot be opened too).
std::optional<std::wstring> process_list_name(DWORD pid) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return std::nullopt;
    std::optional<std::wstring> found;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == pid) {
            found = std::wstring(entry.szExeFile);
            break;
        }
    }
    CloseHandle(snapshot);
    return found;
}

class IpHelperOwnerTables final : public OwnerTables {
public:
    std::expected<std::vector<OwnedSocketEntry>, base::IoError> fetch(
        SocketProtocol protocol, AddressFamily family, std::uint16_t /*local_port*/) override {
        const ULONG af = family == AddressFamily::V4 ? AF_INET : AF_INET6;
        return protocol == SocketProtocol::Tcp ? fetch_tcp_owner_table(af) : fetch_udp_owner_table(af);
    }

    std::optional<std::string> process_name(std::uint32_t pid) override {
        auto name = image_file_name(pid);
        if (!name) name = process_list_name(pid);
        if (!name) return std::nullopt;
        return to_utf8(*name);
    }
};

}  // namespace

OwnerTables& system_owner_tables() {
    static IpHelperOwnerTables tables;
    return tables;
}

}  // namespace platform
