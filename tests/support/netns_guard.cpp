/*
 * Looks for network interfaces besides loopback and for default routes, and returns the first
 * problem found as a sentence, or an empty string. The Windows branch gets both from one adapter
 * list; the other branch lists the interfaces first and then reads the IPv4 and IPv6 route tables
 * under /proc. A failure to list the interfaces counts as a problem, so it is not mistaken for
 * isolation. Nothing is changed or remembered between calls.
 */
#include "tests/support/netns_guard.hpp"

#include <string>

#ifdef _WIN32
#include <vector>
// winsock2.h before windows.h; iphlpapi.h after both.
#include <winsock2.h>
#include <ws2ipdef.h>
#include <windows.h>
#include <iphlpapi.h>
#else
#include <net/if.h>

#include <fstream>
#include <sstream>
#endif

namespace tavo_test {

#ifdef _WIN32
namespace {

// Characters outside ASCII become '?', and a null pointer gives an empty string; the result is
// only used in messages.
std::string narrow(const wchar_t* wide) {
    std::string out;
    for (; wide && *wide; ++wide) out += *wide < 0x80 ? static_cast<char>(*wide) : '?';
    return out;
}

}  // namespace

// Under Wine the adapters are those of the Linux network namespace the process runs in,
// so the same rule holds: loopback only, and no gateway anywhere.
std::string loopback_only_problem() {
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    // On overflow the call stores the size it needs in `size`, and the next round grows the buffer
    // to it. Adapters may appear in between, hence more than one retry, but a bounded number.
    for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        rc = ::GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_INCLUDE_GATEWAYS | GAA_FLAG_SKIP_DNS_SERVER, nullptr,
                                    reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    // No adapters at all satisfies the rule too.
    if (rc == ERROR_NO_DATA) return {};
    if (rc != NO_ERROR) return "cannot list network interfaces";
    std::string others;
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a; a = a->Next) {
        // Checked before the skip below, so a gateway counts even on an adapter that is down or is
        // loopback.
        if (a->FirstGatewayAddress) return "a default route exists via " + narrow(a->FriendlyName);
        if (a->IfType == IF_TYPE_SOFTWARE_LOOPBACK || a->OperStatus != IfOperStatusUp) continue;
        others += (others.empty() ? "" : ", ") + narrow(a->FriendlyName);
    }
    if (!others.empty()) return "interfaces other than loopback are present: " + others;
    return {};
}
#else

std::string loopback_only_problem() {
    // if_nameindex() follows the caller's namespace (unlike /sys/class/net).
    struct if_nameindex* ifs = if_nameindex();
    if (!ifs) return "cannot list network interfaces";
    std::string others;
    // The array ends with an entry whose index is 0.
    for (auto* p = ifs; p->if_index != 0; ++p) {
        if (std::string(p->if_name) != "lo") others += std::string(others.empty() ? "" : ", ") + p->if_name;
    }
    // The names are already copied into `others`, so the list can be freed before either return.
    if_freenameindex(ifs);
    if (!others.empty()) return "interfaces other than loopback are present: " + others;

    std::ifstream routes("/proc/net/route");
    std::string line;
    std::getline(routes, line);  // header
    while (std::getline(routes, line)) {
        std::istringstream fields(line);
        std::string iface, dest;
        fields >> iface >> dest;
        if (dest == "00000000") return "a default route exists via " + iface;
    }
    std::ifstream routes6("/proc/net/ipv6_route");
    while (std::getline(routes6, line)) {
        std::istringstream fields(line);
        std::string dest, plen;
        fields >> dest >> plen;
        std::string iface;
        // The interface name is the last column; the loop overwrites `iface` until the final field
        // remains.
        for (std::string f; fields >> f;) iface = f;
        // The kernel can list a ::/0 entry on lo even when no IPv6 route leads out, so that one is
        // ignored.
        if (dest == std::string(32, '0') && plen == "00" && iface != "lo")
            return "an IPv6 default route exists via " + iface;
    }
    return {};
}
#endif

}  // namespace tavo_test
