// Many threads share one resolver while time moves: every answer stays right.

#include "platform/process_lookup.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

using namespace std::chrono_literals;

// Port p (1..64) of 127.0.0.1 belongs to pid 1000 + p over UDP; immutable after setup.
class SharedTables final : public OwnerTables {
public:
    // Atomic because fetch runs on several threads at once, outside the resolver's locks.
    std::atomic<int> fetches{0};

    std::expected<std::vector<OwnedSocketEntry>, base::IoError> fetch(
        SocketProtocol protocol, AddressFamily, std::uint16_t port) override {
        ++fetches;
        // An empty list is a successful fetch without rows, so the resolver caches a miss.
        if (protocol != SocketProtocol::Udp || port < 1 || port > 64) return {};
        return std::vector<OwnedSocketEntry>{
            {UdpEndpoints{{base::Ipv4Addr{{127, 0, 0, 1}}, port}}, {1000u + port}}};
    }
    std::optional<std::string> process_name(std::uint32_t pid) override {
        return "P" + std::to_string(pid) + ".EXE";
    }
};

// Threads count wrong answers in an atomic, and the total is checked once after they have joined.
TEST(ProcessLookupConcurrency, SharedResolverAnswersEveryThreadCorrectly) {
    SharedTables tables;
    base::FakeClock clock;
    SocketProcessResolver resolver(tables, clock);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3000; ++i) {
                // Stepping by 7 modulo 70 gives each thread ten ports: thread 0 asks for 1, 8, up
                // to 64, and thread 7 for the same ten, so those two meet on the same keys.
                const auto port = static_cast<std::uint16_t>((i * 7 + t) % 70 + 1);  // 65..70 unowned
                // Thirty steps of one second pass both the 5 s and the 8 s lifetime, so entries
                // expire while other threads read them.
                if (t == 0 && i % 100 == 0) clock.advance(1s);
                const auto owner =
                    resolver.lookup(SocketProtocol::Udp, {base::Ipv4Addr{{127, 0, 0, 1}}, port});
                // Port 7 must give pid 1007 and "p1007.exe", lowered from the table's "P1007.EXE".
                const bool ok = port > 64 ? !owner
                                          : owner && owner->pid == 1000u + port &&
                                                owner->name == "p" + std::to_string(1000 + port) + ".exe";
                if (!ok) ++wrong;
                // Reads the map's size while other threads store into it.
                if (i % 500 == 0) (void)resolver.cached_sockets();
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_LT(tables.fetches.load(), 8 * 3000);  // the cache served most of them
}

}  // namespace
}  // namespace platform
