/*
 * Builds the pools a test runs against and keeps the records it checks them by. A test makes
 * entries with good or refused, wraps them with pools_config and passes the result to make_pools,
 * which ties in the fake clock, the diagnostic writer and the line logs. The clock and the writer
 * go in as raw pointers to fixture members, so the pools must not use them once the fixture is
 * gone.
 */
#include "sorvel/client/pools/testing/fixture.hpp"

#include <utility>

#include "base/target_addr.hpp"

namespace client::pools::testing {

PoolsFixture::PoolsFixture() {
    // Captured by value: the callback shares ownership of the log and doesn't depend on the
    // fixture.
    auto log = diag_log_;
    diag_ = std::make_unique<diag::Diag>(diag_env_, clock_, [log](std::string_view line) {
        std::string text(line);
        // Drops one trailing newline, so "a\n" is recorded as "a"; the empty check comes first
        // because back() needs a character.
        if (!text.empty() && text.back() == '\n') text.pop_back();
        std::lock_guard lk(log->mu);
        log->lines.push_back(std::move(text));
    });
}

config::ResolvedClientConfig PoolsFixture::pools_config(std::vector<config::UpstreamConfig> upstreams) {
    config::ResolvedClientConfig c = client_config();
    c.upstreams = std::move(upstreams);
    // Order matters: entries "a", "b" make "a" the default.
    c.default_upstream = c.upstreams.empty() ? "" : c.upstreams.front().id;
    c.pool_max_size = 4;
    c.pool_idle_timeout_secs = 300;
    return c;
}

config::UpstreamConfig PoolsFixture::good(std::string id) const {
    config::UpstreamConfig u = standard_upstream();
    u.id = std::move(id);
    return u;
}

config::UpstreamConfig PoolsFixture::refused(std::string id) {
    config::UpstreamConfig u;
    u.id = std::move(id);
    u.server = upstream::testing::closed_port().to_string();
    u.sni = "localhost";
    u.uuid = upstream::testing::kUserText;
    u.mode = "standard";
    return u;
}

std::shared_ptr<UpstreamPools> PoolsFixture::make_pools(config::ResolvedClientConfig cfg, PoolTiming timing,
                                                        upstream::ConnectTiming connect_timing) {
    cfg_ = std::make_shared<const config::ResolvedClientConfig>(std::move(cfg));
    PoolEnv env;
    env.connect = this->env(connect_timing);
    // Read only here, so a test must set it before calling make_pools.
    if (read_progress_) env.connect.read_progress = read_progress_;
    env.timing = timing;
    env.clock = &clock_;
    env.diag = diag_.get();
    env.err = env.connect.err;  // the same record as the connect lines, in order
    auto out = out_log_;
    env.out = [out](std::string_view line) {
        std::lock_guard lk(out->mu);
        out->lines.emplace_back(line);
    };
    return UpstreamPools::build(cfg_, std::move(env));
}

// Connects directly, without a pool; an unexpected success fails the test and returns an empty
// text.
std::string PoolsFixture::connect_error(const config::UpstreamConfig& up) {
    const auto cfg = pools_config({up});
    auto e = env();
    e.err = nullptr;
    auto r = connect(up, cfg, e);
    EXPECT_FALSE(r.has_value());
    return r ? "" : r.error().display();
}

kvxtp::Bytes PoolsFixture::open_payload() const {
    return kvxtp::build_open_request(kvxtp::OpenCommand::Connect, base::TargetAddr::ipv4(target_.addr().ip.v4()),
                                     target_.addr().port)
        .value();
}

// Each record finishes before the next starts; zero or less records nothing.
void PoolsFixture::fail(UpstreamPool& pool, int n) {
    for (int i = 0; i < n; ++i) run(pool.record_failure());
}

}  // namespace client::pools::testing
