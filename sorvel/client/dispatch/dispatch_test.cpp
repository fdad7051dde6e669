// The fake-IP step of the connection road, on its own (captured UDP shares it): the rest of
// the road is driven through the SOCKS5 and HTTP tests, which read its outcomes off the
// wire, and the captured TCP tests, which read them off the application's side.

#include "base/target_addr.hpp"
#include "sorvel/client/dispatch/fake_ip.hpp"

#include <gtest/gtest.h>

namespace client::dispatch {
namespace {

using base::TargetAddr;

TEST(MapFakeIp, MapsKnownFakeAddressesAndPassesTheRest) {
    dns::FakeIpPool pool(16, 30);
    const base::Ipv4Addr known = pool.allocate("Known.Test");
    const TargetAddr unknown = TargetAddr::ipv4(base::Ipv4Addr{{198, 19, 0, 9}});
    struct Case {
        const char* what;
        TargetAddr target;
        const dns::FakeIpPool* table;
        std::optional<TargetAddr> want;
    };
    const TargetAddr real = TargetAddr::ipv4(base::Ipv4Addr{{198, 20, 0, 2}});
    const TargetAddr name = TargetAddr::domain("198.18.0.2");
    const Case cases[] = {
        {"known fake IP", TargetAddr::ipv4(known), &pool, TargetAddr::domain("known.test")},
        {"unknown fake IP", unknown, &pool, std::nullopt},
        {"no table", unknown, nullptr, unknown},
        {"address past the range", real, &pool, real},
        {"a name that looks like one", name, &pool, name},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(map_fake_ip(c.target, c.table), c.want);
    }
}

}  // namespace
}  // namespace client::dispatch
