/*
 * Stands in for the pool side of the status interfaces, so a test can set what a status reply
 * reads and choose when a pool looks busy. A test changes a pool through the setters and the hold
 * methods, and the code under test reaches the same object through the const interface. The
 * fixture ties two such pools to a compiled rule set, a configuration and a shared flag. Busy is
 * only a boolean guarded by a briefly held mutex, so a held pool answers at once and does not
 * block its caller.
 */
#pragma once
// Test doubles for the control pipe: pools whose locks a test can hold, and the shared
// handles over a small configuration.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "sorvel/client/control/status.hpp"

namespace client::control::testing {

// A pool with a queue length and a health record, each behind a lock that a test can
// hold to make the status reply find it busy.
class FakePool final : public UpstreamPoolStatus {
public:
    struct Health {
        std::optional<base::MonoTime> open_until;
        double rtt_ms = 0.0;
        std::uint32_t consecutive_failures = 0;
    };

    std::optional<std::size_t> try_queued_connections() const override {
        std::lock_guard lock(mu_);
        if (queue_held_) return std::nullopt;
        return queued_;
    }

    // The flag, not the mutex, stands for the health lock: it stays set until the returned object
    // is destroyed, so a second call in the meantime gets null. The mutex is released on return,
    // which leaves the setters and health() usable while the lock object is alive.
    std::unique_ptr<LockedUpstreamHealth> try_lock_health() const override {
        std::lock_guard lock(mu_);
        if (health_held_) return nullptr;
        health_held_ = true;
        return std::make_unique<Locked>(*this);
    }

    void set_queued(std::size_t n) {
        std::lock_guard lock(mu_);
        queued_ = n;
    }
    void set_health(Health h) {
        std::lock_guard lock(mu_);
        health_ = h;
    }
    Health health() const {
        std::lock_guard lock(mu_);
        return health_;
    }
    void hold_queue(bool held) {
        std::lock_guard lock(mu_);
        queue_held_ = held;
    }
    // Works on the same flag that a lock object sets and clears, so passing true makes
    // try_lock_health() return null without a lock object existing. A lock object destroyed later
    // clears the flag too.
    void hold_health(bool held) {
        std::lock_guard lock(mu_);
        health_held_ = held;
    }
    bool health_held() const {
        std::lock_guard lock(mu_);
        return health_held_;
    }

private:
    class Locked final : public LockedUpstreamHealth {
    public:
        // Must not take the pool's mutex, since try_lock_health() constructs this object while
        // holding it and std::mutex is not recursive.
        explicit Locked(const FakePool& pool) : pool_(pool) {}
        ~Locked() override {
            std::lock_guard lock(pool_.mu_);
            pool_.health_held_ = false;
        }
        std::optional<base::MonoTime> open_until() const override {
            std::lock_guard lock(pool_.mu_);
            return pool_.health_.open_until;
        }
        double rtt_ms() const override {
            std::lock_guard lock(pool_.mu_);
            return pool_.health_.rtt_ms;
        }
        // Resets the open time and the failure count but leaves rtt_ms as it was, so a test can
        // tell a cleared breaker from a wiped record. It reports success each time.
        bool clear_breaker() override {
            std::lock_guard lock(pool_.mu_);
            pool_.health_.open_until.reset();
            pool_.health_.consecutive_failures = 0;
            return true;
        }

    private:
        // A plain reference that does not keep the pool alive, so the pool must outlive the lock
        // object.
        const FakePool& pool_;
    };

    mutable std::mutex mu_;
    std::size_t queued_ = 0;
    // Mutable because the lock object holds a const pool, yet clear_breaker() has to write here.
    mutable Health health_;
    bool queue_held_ = false;
    mutable bool health_held_ = false;
};

class FakePools final : public UpstreamPoolsStatus {
public:
    std::shared_ptr<const UpstreamPoolStatus> pool_status(std::string_view upstream_id) const override {
        const auto it = pools_.find(std::string(upstream_id));
        return it == pools_.end() ? nullptr : it->second;
    }
    // Adding an id again replaces its pool, and the old reference then dangles unless someone else
    // shares that pool. Adding other ids leaves earlier references valid, as each pool has its own
    // heap allocation.
    FakePool& add(const std::string& id) { return *(pools_[id] = std::make_shared<FakePool>()); }

private:
    std::map<std::string, std::shared_ptr<FakePool>> pools_;
};

inline config::UpstreamConfig upstream(std::string id, std::string server, std::string uuid, std::string mode) {
    config::UpstreamConfig u;
    u.id = std::move(id);
    u.server = std::move(server);
    u.sni = "relay.example";
    u.uuid = std::move(uuid);
    u.mode = std::move(mode);
    return u;
}

// Three upstreams ("main" is the default and the routing default's target) and the
// handles around them, with `active` true.
struct HandlesFixture {
    HandlesFixture() {
        auto cfg = std::make_shared<config::ResolvedClientConfig>();
        // The entries differ on purpose-relevant points: an upper-case uuid, a bracketed IPv6
        // server, and the mode spelled "Reality" beside "reality".
        cfg->upstreams = {upstream("main", "relay.example:443", "3F2504E0-4F89-11D3-9A0C-0305E82C3301", "reality"),
                          upstream("spare", "[2001:db8::1]:8443", "6ba7b810-9dad-11d1-80b4-00c04fd430c8", "standard"),
                          upstream("nopool", "10.0.0.9:443", "f47ac10b-58cc-4372-a567-0e02b2c3d479", "Reality")};
        cfg->default_upstream = "main";
        config = cfg;

        config::RoutingConfig routing_cfg;
        routing_cfg.default_action = config::ActionConfig{"proxy", "main"};
        const std::vector<std::string> ids{"main", "spare", "nopool"};
        auto rules = ::routing::RuleSet::compile(routing_cfg, ids, {}, std::nullopt);
        EXPECT_TRUE(rules.has_value());
        rule_set = std::make_shared<const ::routing::RuleSet>(std::move(*rules));

        // "nopool" is configured and known to the rules but gets no pool, so pool_status("nopool")
        // returns null.
        main_pool = &pools->add("main");
        spare_pool = &pools->add("spare");
    }

    ControlHandles handles() const { return ControlHandles{pools, config, rule_set, active}; }

    std::shared_ptr<FakePools> pools = std::make_shared<FakePools>();
    std::shared_ptr<config::ResolvedClientConfig> config;
    std::shared_ptr<const ::routing::RuleSet> rule_set;
    std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(true);
    // Borrowed from `pools`, and valid only while that map still holds the same entries.
    FakePool* main_pool = nullptr;
    FakePool* spare_pool = nullptr;
};

}  // namespace client::control::testing
