#pragma once
// The pools' test fixture: the upstream connection fixture (reference upstream, runtime,
// shrunk connect timing) plus a breaker clock moved by hand, a diagnostic writer over a
// private environment, and records of every line the pools write.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "kvxtp/kvxtp.hpp"
#include "diag/log.hpp"
#include "platform/tcp_progress.hpp"
#include "sorvel/client/pools/pools.hpp"
#include "sorvel/client/upstream/testing/fixture.hpp"

namespace client::pools::testing {

using namespace std::chrono_literals;
using upstream::testing::LineLog;

// Timing shrunk for tests; breaker times run on the fake clock instead.
inline PoolTiming fast_pool_timing() {
    PoolTiming t;
    t.connect_retry_step = 50ms;
    t.long_first_event = 1s;
    t.warm_limit = 1s;
    return t;
}

class PoolsFixture : public upstream::testing::UpstreamFixture {
protected:
    PoolsFixture();

    // A configuration holding `upstreams` with room for 64 streams per connection, 4
    // connections per pool and no warm-up.
    static config::ResolvedClientConfig pools_config(std::vector<config::UpstreamConfig> upstreams);
    // An upstream entry named `id` for the reference upstream.
    config::UpstreamConfig good(std::string id) const;
    // An upstream entry named `id` whose connects are refused at once.
    static config::UpstreamConfig refused(std::string id);

    // With `pool_timing_` and `connect_timing_`, which a test may change before.
    std::shared_ptr<UpstreamPools> make_pools(config::ResolvedClientConfig cfg) {
        return make_pools(std::move(cfg), pool_timing_, connect_timing_);
    }
    std::shared_ptr<UpstreamPools> make_pools(config::ResolvedClientConfig cfg, PoolTiming timing,
                                              upstream::ConnectTiming connect_timing = fast_timing());

    // The text connect_upstream fails with for this entry.
    std::string connect_error(const config::UpstreamConfig& up);

    // A Connect request for the idle loopback target, encoded.
    kvxtp::Bytes open_payload() const;

    // Opens `n` consecutive failures on the pool's breaker.
    void fail(UpstreamPool& pool, int n);

    // When set, how the pools' connections read their sockets' TCP progress.
    std::function<std::optional<platform::TcpProgress>(std::uintptr_t socket)> read_progress_;
    PoolTiming pool_timing_ = fast_pool_timing();
    upstream::ConnectTiming connect_timing_ = fast_timing();
    base::FakeClock clock_;
    base::FakeEnv diag_env_;
    std::shared_ptr<LineLog> diag_log_ = std::make_shared<LineLog>();  // log_line output
    std::shared_ptr<LineLog> out_log_ = std::make_shared<LineLog>();   // standard output
    std::unique_ptr<diag::Diag> diag_;
    upstream::testing::IdleTarget target_;
    std::shared_ptr<const config::ResolvedClientConfig> cfg_;
};

}  // namespace client::pools::testing
