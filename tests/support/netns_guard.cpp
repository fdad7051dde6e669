#include "tests/support/netns_guard.hpp"

#include <net/if.h>

#include <fstream>
#include <sstream>
#include <string>

namespace tavo_test {

std::string loopback_only_problem() {
    // if_nameindex() follows the caller's namespace (unlike /sys/class/net).
    struct if_nameindex* ifs = if_nameindex();
    if (!ifs) return "cannot list network interfaces";
    std::string others;
    for (auto* p = ifs; p->if_index != 0; ++p) {
        if (std::string(p->if_name) != "lo") others += std::string(others.empty() ? "" : ", ") + p->if_name;
    }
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
        for (std::string f; fields >> f;) iface = f;
        if (dest == std::string(32, '0') && plen == "00" && iface != "lo")
            return "an IPv6 default route exists via " + iface;
    }
    return {};
}

}  // namespace tavo_test
