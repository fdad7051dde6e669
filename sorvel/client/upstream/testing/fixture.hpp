#pragma once
// The fixture of the upstream connection tests: the reference upstream on loopback, a
// runtime, shrunk timings, private counters and a record of the lines written.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.hpp"
#include "diag/log.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "sorvel/client/upstream/connect.hpp"
#include "tests/support/ref_upstream/server.hpp"

namespace client::upstream::testing {

using namespace std::chrono_literals;

inline constexpr std::array<std::uint8_t, 16> kUser{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                                    0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
inline constexpr const char* kUserText = "00112233-4455-6677-8899-aabbccddeeff";

inline std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// Lines shared with tasks that may outlive a test body.
struct LineLog {
    std::mutex mu;
    std::vector<std::string> lines;

    std::vector<std::string> snapshot() {
        std::lock_guard lk(mu);
        return lines;
    }
    bool contains(std::string_view line) {
        std::lock_guard lk(mu);
        for (const auto& l : lines)
            if (l == line) return true;
        return false;
    }
};

// Throttle windows of a test's own for the lines an outage repeats: the process-wide
// writer's would carry one test's windows into the next. Its own lines go nowhere; the
// lines it lets through go to the caller's sink.
struct LineWindows {
    base::FakeEnv env;
    base::FakeClock clock;
    diag::Diag diag{env, clock, [](std::string_view) {}};
};

// Polls `cond` until it holds or `limit` passes.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5000ms);

// A loopback port with nothing listening: connects there are refused at once, until the
// process ends. A socket stays bound to it without listening, so no test running beside
// this one can listen there meanwhile; callers keep only the address (some put it in a
// configuration), which is why the socket is never given back early.
base::SocketAddr closed_port();

// A loopback port whose listen queue is full, so further SYNs are dropped: a connect there
// neither succeeds nor fails until the connector gives up.
class SilentPort {
public:
    SilentPort();
    ~SilentPort();
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;
    base::SocketAddr addr() const { return addr_; }

private:
    int listener_ = -1;
    std::vector<int> fillers_;
    base::SocketAddr addr_;
};

// A loopback TCP listener that never accepts: the kernel completes connects to it, so a
// stream to it stays open on the relay.
class IdleTarget {
public:
    IdleTarget();
    ~IdleTarget();
    IdleTarget(const IdleTarget&) = delete;
    IdleTarget& operator=(const IdleTarget&) = delete;
    base::SocketAddr addr() const { return addr_; }

private:
    int fd_ = -1;
    base::SocketAddr addr_;
};

class UpstreamFixture : public ::testing::Test {
protected:
    ~UpstreamFixture() override;

    static ConnectTiming fast_timing() {
        ConnectTiming t;
        t.address_stage = 3s;
        t.stagger = 200ms;
        t.per_address = 1500ms;
        t.caps_wait = 500ms;
        t.dns.per_server = 300ms;
        return t;
    }
    static ref_upstream::Options server_options() {
        ref_upstream::Options o;
        o.users = {kUser};
        return o;
    }

    void start_server(ref_upstream::Options options = server_options());
    ref_upstream::Server& server() { return *server_; }

    // A standard-mode upstream for the server (no certificate check), by address.
    config::UpstreamConfig standard_upstream() const;
    // The same in reality mode with the server's key.
    config::UpstreamConfig reality_upstream() const;
    static config::ResolvedClientConfig client_config();
    ConnectEnv env(ConnectTiming timing = fast_timing());

    std::expected<PooledConnection, base::BoxError> connect(const config::UpstreamConfig& up,
                                                            const config::ResolvedClientConfig& cfg,
                                                            const ConnectEnv& e) {
        return rt_.block_on(connect_upstream(up, cfg, e));
    }
    std::expected<PooledConnection, base::BoxError> connect(const config::UpstreamConfig& up) {
        const auto cfg = client_config();
        const auto e = env();
        return connect(up, cfg, e);
    }

    template <class T>
    T run(rt::Task<T> t) {
        return rt_.block_on(std::move(t));
    }

    diag::TransportCounters counters_;
    LineWindows windows_;
    std::shared_ptr<LineLog> log_ = std::make_shared<LineLog>();
    std::unique_ptr<ref_upstream::Server> server_;
    // Last: destroyed first, so no task of it outlives what it points at.
    rt::Runtime rt_{4};
};

}  // namespace client::upstream::testing
