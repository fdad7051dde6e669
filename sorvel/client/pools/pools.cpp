#include "sorvel/client/pools/pools.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include <asio/this_coro.hpp>
#include <fmt/core.h>

#include "rt/loops.hpp"
#include "rt/task_set.hpp"

namespace client::pools {
namespace {

using upstream::PooledConnection;

base::BoxError text_error(std::string text) { return base::BoxError::msg(std::move(text)); }

// A text built from other errors' texts, keeping those errors so that the end-of-connection
// rule can still tell an ordinary disconnect by its kind.
base::BoxError composed_error(std::string text, std::vector<base::BoxError> sources) {
    return base::ComposedError{std::move(text), std::move(sources)};
}

// The connect time as the round-trip sample: (seconds + nanoseconds / 10^9) x 1000.
double millis_of(base::Nanos d) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
    const auto nanos = d - secs;
    return (static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

// Whether the queue should forget this connection now: dead, idle past the timeout, or
// older than its rotation age. It is only dropped from the queue, not closed: its
// streams go on.
bool is_stale(const PooledConnection& c, base::MonoTime now, base::Nanos idle_timeout) {
    if (!c.dispatcher.is_alive()) return true;
    if (now - c.last_used > idle_timeout) return true;
    return c.max_age && now - c.created_at > *c.max_age;
}

class LockedHealth final : public control::LockedUpstreamHealth {
public:
    LockedHealth(rt::AsyncMutex<UpstreamHealth>::Guard guard, bool closes_by_trial)
        : guard_(std::move(guard)), closes_by_trial_(closes_by_trial) {}
    std::optional<base::MonoTime> open_until() const override { return guard_->open_until; }
    double rtt_ms() const override { return guard_->rtt_ms; }
    bool clear_breaker() override {
        // The trial's outcome alone closes it (or opens it again, counting on).
        if (closes_by_trial_) return false;
        guard_->open_until.reset();
        guard_->consecutive_failures = 0;
        return true;
    }

private:
    rt::AsyncMutex<UpstreamHealth>::Guard guard_;
    bool closes_by_trial_;
};

// Whether the configuration names a fallback for `id` that the pools serve: set, another
// upstream, and configured (the pools hold one pool per configured upstream).
bool has_usable_fallback(const config::ResolvedClientConfig& config, const std::string& id) {
    if (!config.fallback_upstream || *config.fallback_upstream == id) return false;
    return std::any_of(config.upstreams.begin(), config.upstreams.end(),
                       [&](const config::UpstreamConfig& u) { return u.id == *config.fallback_upstream; });
}

void write_out_line(const upstream::ErrLineSink& sink, std::string line) {
    if (sink) {
        sink(line);
        return;
    }
    line.push_back('\n');
    diag::write_line_to(stdout, line);
}

// A connect with its own copies of what it reads, so it stays valid while an aborted
// task unwinds after its caller is gone.
rt::Task<std::expected<PooledConnection, base::BoxError>> connect_with_copies(
    config::UpstreamConfig upstream, std::shared_ptr<const config::ResolvedClientConfig> config,
    std::shared_ptr<const PoolEnv> env) {
    auto conn = co_await upstream::connect_upstream(upstream, *config, env->connect);
    if (conn && env->connections) env->connections->add(conn->server, conn->dispatcher);
    co_return conn;
}

// Connects on the runtime's next loop in turn. The connection's driver, and later the
// relays of its streams, run on the loop it connected on, so connections made this way
// spread over the runtime's threads instead of piling onto the loop of whoever asked.
rt::Task<std::expected<PooledConnection, base::BoxError>> connect_on_next_loop(
    config::UpstreamConfig upstream, std::shared_ptr<const config::ResolvedClientConfig> config,
    std::shared_ptr<const PoolEnv> env) {
    const rt::Executor here = co_await asio::this_coro::executor;
    const rt::Executor there = rt::next_loop(here);
    if (rt::same_context(here, there))
        co_return co_await connect_with_copies(std::move(upstream), std::move(config), std::move(env));
    co_return co_await rt::run_on_boxed(there,
                                        connect_with_copies(std::move(upstream), std::move(config), std::move(env)));
}

}  // namespace

PoolEnv production_pool_env(const config::ResolvedClientConfig& config) {
    PoolEnv env;
    env.connect = upstream::production_connect_env(config);
    return env;
}

// ---- UpstreamPool ----------------------------------------------------------------------

UpstreamPool::UpstreamPool(config::UpstreamConfig upstream, std::shared_ptr<const config::ResolvedClientConfig> config,
                           std::shared_ptr<const PoolEnv> env)
    : upstream_(std::move(upstream)),
      config_(std::move(config)),
      env_(std::move(env)),
      slots_(std::make_shared<StreamSlots>(
          datagram_places_for(config_->pool_max_size, config_->pool_max_streams_per_conn), *env_->clock,
          env_->timing.flow_quiet_limit, env_->timing.full_pool_recheck)),
      has_fallback_(has_usable_fallback(*config_, upstream_.id)) {}

void UpstreamPool::err_line(std::string line) const { upstream::emit_err_line(env_->err, std::move(line)); }

bool UpstreamPool::breaker_open() {
    if (closes_by_trial()) {
        // Read, never cleared, and before the health lock, which a busy moment may hold:
        // the route decision and the openers agree on the fallback until the trial has
        // connected. The route decision is where a trial is due most often, since while
        // it sends everything to the fallback no opener asks here.
        start_trial_when_due(rt::next_loop(rt::Executor{}));
        return true;
    }
    auto health = health_.try_lock();
    if (!health) return false;
    if (!(*health)->open_until) return false;
    if (env_->clock->now() < *(*health)->open_until) return true;
    (*health)->open_until.reset();
    (*health)->consecutive_failures = 0;
    return false;
}

void UpstreamPool::throttled_err_line(std::string_view reason, std::string line) const {
    upstream::emit_throttled_err_line(env_->diag ? *env_->diag : diag::process_diag(), env_->err, reason, upstream_.id,
                                      std::move(line));
}

void UpstreamPool::trip(UpstreamHealth& health) {
    health.open_until = base::saturating_add(env_->clock->now(), env_->timing.breaker_open_for);
    trial_after_.store(health.open_until->time_since_epoch().count(), std::memory_order_release);
    trial_owed_.store(true, std::memory_order_release);
    // Written under the lock so the count in the line is the one that opened it.
    throttled_err_line("breaker tripped",
                       fmt::format("upstream health: circuit breaker tripped after {} consecutive failures; retrying in {} s",
                                   health.consecutive_failures,
                                   std::chrono::duration_cast<std::chrono::seconds>(env_->timing.breaker_open_for).count()));
}

rt::Task<void> UpstreamPool::record_failure() {
    auto health = co_await health_.lock();
    health->consecutive_failures += 1;
    if (health->consecutive_failures >= kBreakerFailureThreshold) trip(*health);
}

rt::Task<void> UpstreamPool::record_success(double sample_ms) {
    auto health = co_await health_.lock();
    health->consecutive_failures = 0;
    health->open_until.reset();
    trial_owed_.store(false, std::memory_order_release);
    health->rtt_ms = health->rtt_ms == 0.0 ? sample_ms : 0.1 * sample_ms + 0.9 * health->rtt_ms;
}

bool UpstreamPool::prefer_fallback(const rt::Executor& ex) {
    if (!trial_owed_.load(std::memory_order_acquire)) return breaker_open();
    start_trial_when_due(ex);
    return true;
}

void UpstreamPool::start_trial_when_due(const rt::Executor& ex) {
    if (!ex) return;
    const std::int64_t after = trial_after_.load(std::memory_order_acquire);
    if (env_->clock->now().time_since_epoch().count() >= after && !trial_running_.exchange(true))
        rt::spawn(ex, trial_connect());
}

rt::Task<void> UpstreamPool::trial_connect() {
    const auto self = shared_from_this();
    struct Running {
        std::atomic<bool>& flag;
        ~Running() { flag.store(false, std::memory_order_release); }
    } running{trial_running_};
    // The trial's connection joins the queue when there is room for it.
    const std::size_t place = co_await reserve_connects(1);
    double elapsed_ms = 0.0;
    auto conn = co_await connect(elapsed_ms);
    if (!conn) {
        release_connects(place);
        auto health = co_await health_.lock();
        health->consecutive_failures += 1;
        trip(*health);
        co_return;
    }
    co_await record_success(elapsed_ms);
    if (place > 0) co_await push_connection(std::move(*conn), true);
}

rt::Task<std::expected<PooledConnection, base::BoxError>> UpstreamPool::connect(double& elapsed_ms) {
    const base::MonoTime started = base::MonoClock::now();
    auto conn = co_await connect_on_next_loop(upstream_, config_, env_);
    elapsed_ms = millis_of(base::MonoClock::now() - started);
    if (conn) conn->created_at = conn->last_used = env_->clock->now();
    co_return conn;
}

rt::Task<std::expected<UpstreamPool::Acquired, base::BoxError>> UpstreamPool::acquire(
    std::optional<base::MonoTime>& wait_until) {
    const std::size_t max_streams = config_->pool_max_streams_per_conn;
    const std::size_t max_size = config_->pool_max_size;
    int attempts = 0;
    // Openers that find the pool full wait in arrival order: one that comes while others
    // wait queues behind them before it looks.
    StreamSlots::Ticket ticket(*slots_);
    if (ticket.join()) {
        if (!wait_until) wait_until = base::saturating_add(base::MonoClock::now(), env_->timing.acquire_wait_limit);
        co_await ticket.wait(*wait_until);
    }
    for (;;) {
        bool reserved = false;
        // When the first connection still taking streams turns quiet enough to be passed
        // over, which makes room for a new connect.
        base::MonoTime turns_quiet = base::far_future();
        {
            auto queue = co_await queue_.lock();
            ticket.looking();
            const base::MonoTime now = env_->clock->now();
            const base::Nanos idle_timeout = config_->pool_idle_timeout();
            std::erase_if(*queue, [&](const PooledConnection& c) { return is_stale(c, now, idle_timeout); });
            // Nor a connection whose bytes have waited for an ACK for a while: a stream
            // there would most likely share its path's death.
            const base::MonoTime real_now = base::MonoClock::now();
            const auto going_quiet = [&](const PooledConnection& c) {
                const std::optional<base::Nanos> silent = c.dispatcher.path_silent_for(real_now);
                if (silent && *silent > env_->timing.path_stale_after) return true;
                if (silent)
                    turns_quiet = std::min(turns_quiet, base::saturating_add(real_now - *silent,
                                                                             env_->timing.path_stale_after));
                return false;
            };
            const auto has_slot = [&](const PooledConnection& c) {
                return c.dispatcher.is_alive() && c.dispatcher.live_streams() < max_streams && !going_quiet(c);
            };
            // Such a connection takes no new stream, so it holds no place against a new
            // connect either: else a full pool whose path died would only wait for the
            // dead-path bound, counting no failure, while the connects that would trip the
            // breaker are never tried. Twice pool_max_size bounds the queue should a slow
            // path keep connections quiet that the dead-path bound never retires.
            const std::size_t quiet = static_cast<std::size_t>(std::count_if(queue->begin(), queue->end(), going_quiet));
            const bool full = occupied(*queue) - quiet >= max_size || occupied(*queue) >= 2 * max_size;
            // A connection whose reading is held up by a full stream would keep a new
            // stream waiting behind that one.
            auto free = std::find_if(queue->begin(), queue->end(), [&](const PooledConnection& c) {
                return has_slot(c) && !c.dispatcher.reader_waiting();
            });
            // When no other connection may be made and none is on its way, such a
            // connection still beats waiting: the stream that holds it up is reset once it
            // has kept others waiting behind it too long.
            if (free == queue->end() && full && connecting_.load(std::memory_order_acquire) == 0)
                free = std::find_if(queue->begin(), queue->end(), has_slot);
            if (free != queue->end()) {
                PooledConnection picked = std::move(*free);
                queue->erase(free);
                picked.last_used = now;
                Acquired out{picked.dispatcher, picked.caps};
                queue->push_back(std::move(picked));
                ticket.served();
                co_return out;
            }
            // The place of the connection about to be made is taken here, under the same
            // lock as the check, so openers that run at once never pass pool_max_size (nor
            // its double with the connections gone quiet). The opener leaves the line under
            // that lock too, as a served one does: not waiting while it connects, the next
            // in line looks too, and may connect beside this one.
            if (!full) {
                connecting_.fetch_add(1, std::memory_order_acq_rel);
                reserved = true;
                ticket.step_out();
            }
        }
        if (!reserved) {
            const base::MonoTime now = base::MonoClock::now();
            if (!wait_until) wait_until = base::saturating_add(now, env_->timing.acquire_wait_limit);
            if (now >= *wait_until) co_return std::unexpected(pool_full_error());
            // Woken when a slot comes free, a connection joins the queue or a connect
            // place comes back; the first in line also looks when a connection turns quiet.
            ticket.rejoin_front();
            co_await ticket.wait(*wait_until, turns_quiet);
            continue;
        }
        // The connect place: given back (and an opener woken for it) on every road but the
        // one where the new connection takes it in the queue, also when the task is
        // cancelled while it connects.
        struct ConnectPlace {
            UpstreamPool* pool;
            void give_back() {
                if (pool == nullptr) return;
                std::exchange(pool, nullptr)->release_connects(1);
            }
            ~ConnectPlace() { give_back(); }
        } connect_place{this};

        double elapsed_ms = 0.0;
        auto conn = co_await connect(elapsed_ms);
        if (!conn) {
            // Its place is free again: another opener may connect.
            connect_place.give_back();
            co_await record_failure();
            attempts += 1;
            if (attempts >= kAcquireConnectAttempts) co_return std::unexpected(std::move(conn.error()));
            const base::Nanos pause = env_->timing.connect_retry_step * attempts;
            throttled_err_line("acquire failed",
                               fmt::format("upstream `{}`: acquire failed (attempt {}/{}), retrying in {}ms: {}", upstream_.id,
                                 attempts, kAcquireConnectAttempts,
                                 std::chrono::duration_cast<std::chrono::milliseconds>(pause).count(),
                                 conn.error().display()));
            co_await rt::sleep(pause);
            continue;
        }
        co_await record_success(elapsed_ms);
        Acquired out{conn->dispatcher, conn->caps};
        {
            auto queue = co_await queue_.lock();
            queue->push_back(std::move(*conn));
            connecting_.fetch_sub(1, std::memory_order_acq_rel);
            connect_place.pool = nullptr;
        }
        // The rest of the new connection's slots go to those waiting.
        slots_->wake_next();
        co_return out;
    }
}

base::BoxError UpstreamPool::pool_full_error(std::optional<base::Nanos> waited) const {
    return base::BoxError(base::IoError::custom(
        base::IoErrorKind::TimedOut,
        fmt::format("pool full: no stream slot came free within {} ms",
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        waited.value_or(env_->timing.acquire_wait_limit))
                        .count())));
}

rt::Task<OpenResult> UpstreamPool::open_pooled_stream(kvxtp::Bytes open_payload, std::string label, StreamUse use) {
    const auto self = shared_from_this();
    const auto acquire_failed = [&](const base::BoxError& e) {
        return composed_error(fmt::format("{}: acquire upstream: {}", label, e.display()), {e});
    };
    // Real time, as the waits are: set when the opener first has to wait.
    std::optional<base::MonoTime> wait_until;
    // A datagram flow's place among the pool's datagram places, taken before any slot so
    // that datagram flows never hold more than their share. The lease gives it back on
    // every road out of here that does not hand it to the stream.
    SlotLease place;
    if (use != StreamUse::Connection) {
        const base::MonoTime now = base::MonoClock::now();
        wait_until = base::saturating_add(now, env_->timing.acquire_wait_limit);
        const base::Nanos place_wait = use == StreamUse::CapturedFlow
                                           ? std::min(env_->timing.captured_place_wait, env_->timing.acquire_wait_limit)
                                           : env_->timing.acquire_wait_limit;
        auto got = co_await slots_->take_datagram_place(use, base::saturating_add(now, place_wait));
        if (!got) {
            if (got.error() == StreamSlots::Refusal::TimedOut)
                co_return std::unexpected(acquire_failed(pool_full_error(place_wait)));
            throttled_err_line("flows waiting",
                               fmt::format("tun-udp: {} captured UDP flows already wait for a stream slot of upstream "
                                           "`{}`; dropping the datagrams of the one that waited longest",
                                           kMaxWaitingCapturedFlows, upstream_.id));
            co_return std::unexpected(
                acquire_failed(text_error("a newer captured UDP flow took its place in the line for a stream slot")));
        }
        place = std::move(*got);
    }
    for (int attempt = 1;; ++attempt) {
        auto acquired = co_await acquire(wait_until);
        if (!acquired) co_return std::unexpected(acquire_failed(acquired.error()));
        // A place that went to another flow meanwhile carries no stream: the datagram
        // streams would pass their share.
        if (place.given_up())
            co_return std::unexpected(acquire_failed(text_error("the datagram place went to a newer flow")));
        auto stream = co_await sorvel::mux::mux_open_stream(acquired->dispatcher, open_payload);
        if (stream) {
            OpenedStream opened{slots_->stream_lease(std::move(place)), std::move(*stream), acquired->caps,
                                std::nullopt};
            co_return opened;
        }
        const sorvel::transport::MuxError& err = stream.error();
        const bool closed = err.get_if<sorvel::transport::MuxError::Closed>() != nullptr;
        const bool full = err.get_if<sorvel::transport::MuxError::TooManyStreams>() != nullptr;
        if (!closed && !full) co_return std::unexpected(composed_error(fmt::format("{}: {}", label, err.display()), {err}));
        if (closed) co_await record_failure();
        if (attempt == kOpenStreamRetryAttempts)
            co_return std::unexpected(
                composed_error(fmt::format("{}: {} after {} attempts", label, err.display(), kOpenStreamRetryAttempts),
                               {err}));
        co_await rt::sleep(env_->timing.stream_retry_step * attempt);
    }
}

rt::Task<OpenResult> UpstreamPool::open_dedicated_stream(kvxtp::Bytes open_payload, std::string label,
                                                        std::shared_ptr<void> kept_until_closed) {
    const auto self = shared_from_this();
    double elapsed_ms = 0.0;
    auto conn = co_await connect(elapsed_ms);
    if (!conn) {
        co_await record_failure();
        co_return std::unexpected(
            composed_error(fmt::format("{}: acquire dedicated upstream: {}", label, conn.error().display()),
                           {conn.error()}));
    }
    co_await record_success(elapsed_ms);
    if (kept_until_closed) conn->dispatcher.hold_until_closed(std::move(kept_until_closed));
    auto stream = co_await sorvel::mux::mux_open_stream(conn->dispatcher, std::move(open_payload));
    if (!stream) {
        co_await record_failure();
        co_return std::unexpected(
            composed_error(fmt::format("{}: dedicated stream open failed: {}", label, stream.error().display()),
                           {stream.error()}));
    }
    OpenedStream opened{SlotLease{}, std::move(*stream), conn->caps, conn->dispatcher};
    co_return opened;
}

rt::Task<void> UpstreamPool::push_connection(PooledConnection connection, bool reserved) {
    connection.created_at = connection.last_used = env_->clock->now();
    auto queue = co_await queue_.lock();
    queue->push_back(std::move(connection));
    if (reserved) connecting_.fetch_sub(1, std::memory_order_acq_rel);
    queue.release();
    slots_->wake_next();
}

rt::Task<std::size_t> UpstreamPool::reserve_connects(std::size_t n) {
    auto queue = co_await queue_.lock();
    const std::size_t max_size = config_->pool_max_size;
    const std::size_t taken = occupied(*queue);
    const std::size_t room = taken < max_size ? max_size - taken : 0;
    const std::size_t got = std::min(n, room);
    connecting_.fetch_add(got, std::memory_order_acq_rel);
    co_return got;
}

void UpstreamPool::release_connects(std::size_t n) {
    if (n == 0) return;
    connecting_.fetch_sub(n, std::memory_order_acq_rel);
    // Each place may serve another opener's connect.
    slots_->wake_next(n);
}

rt::Task<std::size_t> UpstreamPool::queued_connections() {
    auto queue = co_await queue_.lock();
    co_return queue->size();
}

std::optional<std::size_t> UpstreamPool::try_queued_connections() const {
    auto queue = queue_.try_lock();
    if (!queue) return std::nullopt;
    return (*queue)->size();
}

std::unique_ptr<control::LockedUpstreamHealth> UpstreamPool::try_lock_health() const {
    auto health = health_.try_lock();
    if (!health) return nullptr;
    return std::make_unique<LockedHealth>(std::move(*health), closes_by_trial());
}

// ---- ConnectionRegistry ----------------------------------------------------------------

void ConnectionRegistry::forget_dead_locked() {
    std::erase_if(connections_, [](const auto& entry) { return !entry.second.is_alive(); });
}

void ConnectionRegistry::add(base::SocketAddr server, const sorvel::mux::MuxDispatcher& dispatcher) {
    std::lock_guard lk(mu_);
    forget_dead_locked();
    connections_.emplace_back(server, dispatcher.weak_handle());
}

std::size_t ConnectionRegistry::noted() const {
    std::lock_guard lk(mu_);
    return connections_.size();
}

void ConnectionRegistry::send_heartbeats_to(base::SocketAddr server) {
    std::lock_guard lk(mu_);
    forget_dead_locked();
    for (const auto& [to, dispatcher] : connections_)
        if (to == server) dispatcher.send_heartbeat_now();
}

// ---- UpstreamPools ---------------------------------------------------------------------

namespace {

rt::Task<void> count_dead_path(std::weak_ptr<UpstreamPools> weak, std::string upstream_id, base::SocketAddr server) {
    const std::shared_ptr<UpstreamPools> pools = weak.lock();
    if (!pools) co_return;
    if (const std::shared_ptr<UpstreamPool> pool = pools->get(upstream_id)) {
        co_await pool->record_failure();
        pool->connection_retired();
    }
    // Connections that are idle, or whose streams wait for answers, have nothing in flight
    // and would only be judged after their next heartbeat: their heartbeat goes now. Any
    // upstream's, since entries may share a server.
    pools->env().connections->send_heartbeats_to(server);
}

}  // namespace

std::shared_ptr<UpstreamPools> UpstreamPools::build(std::shared_ptr<const config::ResolvedClientConfig> config,
                                                    PoolEnv env) {
    auto pools = std::make_shared<UpstreamPools>();
    // A connection found dead by its driver counts as a failure of its upstream.
    if (!env.connect.diag) env.connect.diag = env.diag;
    env.connect.dead_path = [weak = std::weak_ptr<UpstreamPools>(pools)](std::string upstream_id,
                                                                          base::SocketAddr server) -> rt::Task<void> {
        return count_dead_path(weak, std::move(upstream_id), server);
    };
    if (!env.connections) env.connections = std::make_shared<ConnectionRegistry>();
    pools->env_ = std::make_shared<const PoolEnv>(std::move(env));
    for (const auto& upstream : config->upstreams) {
        if (pools->pools_.contains(upstream.id)) continue;
        pools->pools_.emplace(upstream.id, std::make_shared<UpstreamPool>(upstream, config, pools->env_));
    }
    return pools;
}

std::shared_ptr<UpstreamPool> UpstreamPools::get(std::string_view upstream_id) const {
    const auto it = pools_.find(upstream_id);
    return it == pools_.end() ? nullptr : it->second;
}

std::shared_ptr<const control::UpstreamPoolStatus> UpstreamPools::pool_status(std::string_view upstream_id) const {
    return get(upstream_id);
}

// ---- the fallback operations -----------------------------------------------------------

namespace {

// The texts of one fallback operation; the pooled and the dedicated one differ only here.
struct FallbackTexts {
    const char* degraded;         // label, id, fallback
    const char* fallback_failed;  // label, fallback, e, id
    const char* both_after_switch;  // label, fallback, e, id, e2
    const char* first_failed;     // label, id, e, fallback
    const char* both;             // label, id, e, fallback, e2
    const char* one;              // label, id, e
};

constexpr FallbackTexts kPooledTexts{
    "warn: {}: tunnel({}) degraded; opening on fallback tunnel({})",
    "warn: {}: fallback tunnel({}) failed ({}); probing original tunnel({}) once",
    "{}: fallback tunnel({}) failed: {}; original tunnel({}) failed: {}",
    "warn: {}: tunnel({}) failed ({}); trying fallback tunnel({})",
    "{}: tunnel({}) failed: {}; fallback tunnel({}) failed: {}",
    "{}: tunnel({}) failed: {}",
};

constexpr FallbackTexts kDedicatedTexts{
    "warn: {}: tunnel({}) degraded; opening dedicated stream on fallback tunnel({})",
    "warn: {}: dedicated fallback tunnel({}) failed ({}); probing original tunnel({}) once",
    "{}: dedicated fallback tunnel({}) failed: {}; original tunnel({}) failed: {}",
    "warn: {}: dedicated tunnel({}) failed ({}); trying fallback tunnel({})",
    "{}: dedicated tunnel({}) failed: {}; fallback tunnel({}) failed: {}",
    "{}: dedicated tunnel({}) failed: {}",
};

enum class OpenKind { Pooled, Dedicated };

rt::Task<OpenResult> open_on(UpstreamPool& pool, OpenKind kind, const kvxtp::Bytes& payload, const std::string& label,
                             StreamUse use, const std::shared_ptr<void>& kept_until_closed) {
    if (kind == OpenKind::Pooled) co_return co_await pool.open_pooled_stream(payload, label, use);
    co_return co_await pool.open_dedicated_stream(payload, label, kept_until_closed);
}

rt::Task<TunnelResult> open_with_fallback_as(const UpstreamPools& pools, const config::ResolvedClientConfig& config,
                                             std::string id, kvxtp::Bytes payload, std::string label, OpenKind kind,
                                             StreamUse use, std::shared_ptr<void> kept_until_closed = {}) {
    const FallbackTexts& texts = kind == OpenKind::Pooled ? kPooledTexts : kDedicatedTexts;
    const diag::Diag& diag = pools.diag();
    // The fallback counts only when it is set, differs from the requested upstream and has
    // a pool.
    std::optional<std::string> fallback;
    if (config.fallback_upstream && *config.fallback_upstream != id && pools.contains(*config.fallback_upstream))
        fallback = *config.fallback_upstream;

    // The lines an outage repeats once per opener are throttled per upstream and reason.
    const auto warn = [&](std::string_view reason, std::string_view upstream_id, std::string line) {
        if (auto text = upstream::throttled_line(diag, reason, upstream_id, std::move(line))) diag.log_line(*text);
    };

    std::string chosen = id;
    const std::shared_ptr<UpstreamPool> requested = pools.get(id);
    if (requested && fallback && requested->prefer_fallback(co_await asio::this_coro::executor)) {
        warn("degraded", id, fmt::format(fmt::runtime(texts.degraded), label, id, *fallback));
        chosen = *fallback;
    }

    const std::shared_ptr<UpstreamPool> first = pools.get(chosen);
    if (!first) co_return std::unexpected(text_error(fmt::format("{}: no pool for upstream `{}`", label, chosen)));

    auto opened = co_await open_on(*first, kind, payload, label, use, kept_until_closed);
    if (opened) {
        OpenedTunnel out{std::move(chosen), std::move(*opened)};
        co_return out;
    }
    const std::string e = opened.error().display();

    if (chosen != id) {
        warn("fallback failed", chosen, fmt::format(fmt::runtime(texts.fallback_failed), label, chosen, e, id));
        auto again = co_await open_on(*requested, kind, payload, label, use, kept_until_closed);
        if (again) {
            OpenedTunnel out{std::move(id), std::move(*again)};
            co_return out;
        }
        co_return std::unexpected(composed_error(
            fmt::format(fmt::runtime(texts.both_after_switch), label, chosen, e, id, again.error().display()),
            {opened.error(), again.error()}));
    }
    if (fallback) {
        warn("tunnel failed", id, fmt::format(fmt::runtime(texts.first_failed), label, id, e, *fallback));
        auto second = co_await open_on(*pools.get(*fallback), kind, payload, label, use, kept_until_closed);
        if (second) {
            OpenedTunnel out{std::move(*fallback), std::move(*second)};
            co_return out;
        }
        co_return std::unexpected(
            composed_error(fmt::format(fmt::runtime(texts.both), label, id, e, *fallback, second.error().display()),
                           {opened.error(), second.error()}));
    }
    co_return std::unexpected(composed_error(fmt::format(fmt::runtime(texts.one), label, chosen, e), {opened.error()}));
}

}  // namespace

rt::Task<TunnelResult> open_with_fallback(const UpstreamPools& pools, const config::ResolvedClientConfig& config,
                                          std::string upstream_id, kvxtp::Bytes open_payload, std::string label,
                                          StreamUse use) {
    return open_with_fallback_as(pools, config, std::move(upstream_id), std::move(open_payload), std::move(label),
                                 OpenKind::Pooled, use);
}

rt::Task<TunnelResult> open_dedicated_with_fallback(const UpstreamPools& pools,
                                                    const config::ResolvedClientConfig& config,
                                                    std::string upstream_id, kvxtp::Bytes open_payload,
                                                    std::string label, std::shared_ptr<void> kept_until_closed) {
    return open_with_fallback_as(pools, config, std::move(upstream_id), std::move(open_payload), std::move(label),
                                 OpenKind::Dedicated, StreamUse::Connection, std::move(kept_until_closed));
}

// ---- first-event wait ------------------------------------------------------------------

rt::Task<rt::Deadlined<std::optional<sorvel::mux::StreamEvent>>> recv_with_timeout(sorvel::mux::MuxStream& stream,
                                                                               bool long_wait,
                                                                               const PoolTiming& timing) {
    const base::MonoTime deadline =
        rt::deadline_after(long_wait ? timing.long_first_event : timing.short_first_event);
    // The receive is cancelled through its slot at the deadline; an event is either
    // delivered or stays queued for the next receive.
    co_return co_await rt::with_deadline(sorvel::mux::mux_stream_recv(stream), deadline);
}

// ---- warm pool -------------------------------------------------------------------------

namespace {

rt::Task<void> warm_one_upstream(UpstreamPool& pool) {
    const std::string id = pool.id();
    const PoolEnv& env = *pool.env();
    const std::uint64_t n = pool.config()->pool_min_size;
    if (n == 0) co_return;

    const base::MonoTime deadline = rt::deadline_after(env.timing.warm_limit);
    // The warm-up's connects count toward pool_max_size while they run, like an opener's.
    struct Places {
        UpstreamPool& pool;
        std::size_t held = 0;
        ~Places() { pool.release_connects(held); }
    } places{pool, co_await pool.reserve_connects(static_cast<std::size_t>(n))};
    rt::TaskSet<std::expected<PooledConnection, base::BoxError>> set(co_await asio::this_coro::executor);
    for (std::size_t i = 0; i < places.held; ++i)
        set.spawn(connect_on_next_loop(pool.upstream(), pool.config(), pool.env()));

    for (;;) {
        auto next = co_await rt::with_deadline(set.join_next(), deadline);
        if (!next) {
            // Dropping the set aborts the connects still running; queued ones stay.
            upstream::emit_err_line(
                env.err, fmt::format("upstream `{}`: pool warm-up timed out after {} s; will retry on demand", id,
                                     std::chrono::duration_cast<std::chrono::seconds>(env.timing.warm_limit).count()));
            co_return;
        }
        if (!*next) co_return;  // every task collected
        auto& result = **next;
        if (!result) continue;  // cancelled: nothing to report
        if (*result) {
            co_await pool.push_connection(std::move(**result), true);
            places.held -= 1;
        } else {
            pool.release_connects(1);
            places.held -= 1;
            upstream::emit_err_line(env.err, fmt::format("upstream `{}`: pool warmup skipped (will retry on demand): {}",
                                                         id, result->error().display()));
        }
    }
}

}  // namespace

rt::Task<void> warm_pool_task(std::shared_ptr<UpstreamPools> pools) {
    for (const auto& [id, pool] : pools->entries()) co_await warm_one_upstream(*pool);
    std::size_t total = 0;
    for (const auto& [id, pool] : pools->entries()) total += co_await pool->queued_connections();
    write_out_line(pools->env().out,
                   fmt::format("tavo-client warm pool: {} pre-handshaked Quorlin connection(s) across {} upstream(s)",
                               total, pools->size()));
}

void spawn_warm_pool(const rt::Executor& ex, std::shared_ptr<UpstreamPools> pools) {
    rt::spawn(ex, warm_pool_task(std::move(pools)));
}

}  // namespace client::pools
