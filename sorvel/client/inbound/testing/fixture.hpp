#pragma once
// The fixture of the mixed-listener tests: the reference upstream on loopback, the pools
// over it, and a listener whose accept loop hands every client to serve_mixed_connection,
// optionally under a made-up client address.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "base/env.hpp"
#include "sorvel/client/relay/context.hpp"
#include "sorvel/client/inbound/testing/support.hpp"
#include "sorvel/client/pools/testing/fixture.hpp"

namespace client::inbound::testing {

// A process lookup that names every client "testapp", records what it was asked and
// how many lookups ran at once, each taking `delay`.
class FakeProcessLookup final : public platform::ProcessLookup {
public:
    std::optional<platform::ProcessOwner> lookup(platform::SocketProtocol, const base::SocketAddr& addr) override {
        std::chrono::milliseconds wait;
        {
            std::lock_guard lk(mu);
            asked.push_back(addr);
            most_at_once = std::max(most_at_once, ++running);
            wait = delay;
        }
        std::this_thread::sleep_for(wait);
        std::lock_guard lk(mu);
        --running;
        return platform::ProcessOwner{"testapp", 42};
    }
    std::mutex mu;
    std::vector<base::SocketAddr> asked;
    std::chrono::milliseconds delay{0};
    int running = 0;
    int most_at_once = 0;
};

class InboundFixture : public pools::testing::PoolsFixture {
protected:
    ~InboundFixture() override;

    // Everything goes through the upstream "edge" (the reference upstream, which resolves
    // names ending in ".test" to 127.0.0.1) unless a rule says otherwise.
    static config::RoutingConfig proxy_all();
    static config::RuleConfig rule(std::string kind);

    // Starts the reference upstream (unless already started), the pools and the listener.
    void start_listener(std::optional<config::RoutingConfig> routing = std::nullopt,
                        const std::function<void(config::ResolvedClientConfig&)>& tweak = {});
    base::SocketAddr listen_addr() const { return listen_addr_; }

    // Clients accepted from now on are reported under this address (none: their own).
    void pose_as(std::optional<base::SocketAddr> client);

    AppConn connect() const { return AppConn::connect_to(listen_addr_); }
    // Client tasks that have ended so far.
    std::size_t finished() const { return finished_->load(); }
    // Lines the listener wrote (end of connection, backoff, UDP fallback).
    std::vector<std::string> err_lines() const { return err_log_->snapshot(); }
    bool has_err_line(std::string_view line) const { return err_log_->contains(line); }
    // Route lines written through the diagnostic writer.
    std::vector<std::string> route_lines() const { return diag_log_->snapshot(); }

    std::vector<std::string> curl(std::vector<std::string> args) const;  // prefix of a curl call

    relay::InboundShared shared_;
    std::shared_ptr<FakeProcessLookup> lookup_ = std::make_shared<FakeProcessLookup>();
    std::shared_ptr<diag::TransportCounters> inbound_counters_ = std::make_shared<diag::TransportCounters>();
    std::shared_ptr<base::FakeEnv> inbound_env_ = std::make_shared<base::FakeEnv>();

private:
    struct Pose {
        std::mutex mu;
        std::optional<base::SocketAddr> addr;
    };

    std::shared_ptr<upstream::testing::LineLog> err_log_ = std::make_shared<upstream::testing::LineLog>();
    std::shared_ptr<std::atomic<std::size_t>> finished_ = std::make_shared<std::atomic<std::size_t>>(0);
    std::shared_ptr<Pose> pose_ = std::make_shared<Pose>();
    base::SocketAddr listen_addr_;

protected:
    // Last: destroyed (and joined) first, so no client task outlives what it uses.
    rt::Runtime net_{4};
};

}  // namespace client::inbound::testing
