#pragma once
// The upstream pools: per upstream a queue of long-lived multiplexed connections and a
// circuit breaker with a round-trip average, and the open operations every tunnelled
// path uses.
//
//   auto pools = client::pools::UpstreamPools::build(config, client::pools::production_pool_env(*config));
//   auto r = co_await client::pools::open_with_fallback(*pools, *config, "edge", payload, "open SOCKS TCP stream");
//   if (r) { r->upstream_id; r->opened.stream; ... }
//
// Locks: each pool has two asynchronous locks, its connection queue and its health
// record. Neither is held across a connect or a sleep, and the two are never held
// together. The breaker check (`breaker_open`, the route decision, the control pipe's
// status reply) only ever tries the health lock: a busy lock reads as a closed breaker,
// except while a trial connect is owed (below), which is read without the lock.
//
// The breaker only decides the ORDER in which the fallback operations try upstreams;
// `open_pooled_stream` and `open_dedicated_stream` connect whatever the breaker says.
// With a usable fallback the breaker does not close by itself when its open time has
// passed: one connect in the background, which carries no request, decides (its success
// closes it, its failure opens it again), and until it has succeeded every opener goes to
// the fallback at once, so no user request waits on a trial against a dead upstream.
//
// A connection that its driver finds dead (TCP has had bytes waiting to leave with no ACK
// at all for 10 s) counts as a failure of its upstream, and every other connection to the
// same server address (queued, in use, or dedicated to an association or a flow) sends a
// heartbeat at once, so that a path that died for all of them is found on each within the
// same bound rather than after their next heartbeat.
// New streams already keep off a connection whose bytes have waited 3 s without an ACK.
//
// The pools' lines that an outage repeats (breaker trips, failed acquires, the fallback
// "warn:" lines) are throttled per upstream and reason: see upstream/lines.hpp.
//
// Lifetime: the pools are built once at start-up, never changed, and shared by reference
// count. Every operation here must be called on pools (and a configuration) that outlive
// it; callers hold the shared handles.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "kvxtp/kvxtp.hpp"
#include "rt/runtime.hpp"
#include "rt/sync.hpp"
#include "rt/time.hpp"
#include "config/resolved.hpp"
#include "sorvel/client/control/pool_status.hpp"
#include "diag/log.hpp"
#include "sorvel/client/pools/slots.hpp"
#include "sorvel/client/upstream/connect.hpp"
#include "sorvel/client/upstream/lines.hpp"
#include "sorvel/mux/mux.hpp"

namespace client::pools {

// Consecutive failures that open an upstream's circuit breaker.
inline constexpr std::uint32_t kBreakerFailureThreshold = 3;
// Connect attempts of one acquire before it gives up.
inline constexpr int kAcquireConnectAttempts = 2;
// Stream-open attempts of `open_pooled_stream` (OPEN_STREAM_RETRY_ATTEMPTS).
inline constexpr int kOpenStreamRetryAttempts = 4;

struct PoolTiming {
    // How long a breaker stays open after a failure that (re-)opens it.
    base::Nanos breaker_open_for = std::chrono::seconds(30);
    // Openers of a full pool are woken when a slot comes free or a connection joins; the
    // longest waiter also looks again this often, should a slot come free unannounced.
    base::Nanos full_pool_recheck = std::chrono::milliseconds(500);
    // How long an opener waits for a free stream slot in a full pool before it fails
    // (datagram flows: the wait for a datagram place included).
    base::Nanos acquire_wait_limit = std::chrono::seconds(10);
    // A new stream does not go to a connection whose bytes have waited this long to leave
    // with no ACK from the server: its path is likely going the way of a dead one, which
    // is retired once the wait reaches the driver's dead-path bound.
    base::Nanos path_stale_after = std::chrono::seconds(3);
    // A captured UDP flow never answered and quiet this long gives its datagram place to a
    // new captured flow when every place is taken. On the pools' clock.
    base::Nanos flow_quiet_limit = std::chrono::seconds(2);
    // How long a captured UDP flow waits for a datagram place at most: about as long as its
    // first datagram is worth to the application, which by then has tried again (as a new
    // flow, served first) or given up.
    base::Nanos captured_place_wait = std::chrono::seconds(2);
    // Pause after the n-th failed connect of an acquire: n times this.
    base::Nanos connect_retry_step = std::chrono::milliseconds(750);
    // Pause after the n-th refused stream open: n times this.
    base::Nanos stream_retry_step = std::chrono::milliseconds(15);
    // First-event waits of `recv_with_timeout`.
    base::Nanos long_first_event = std::chrono::seconds(10);
    base::Nanos short_first_event = std::chrono::milliseconds(250);
    // The warm-up of one upstream as a whole.
    base::Nanos warm_limit = std::chrono::seconds(8);
};

// Every connection the pools made that may still be alive (queued, in use off the queue,
// dedicated), by server address: a dead path has all the others to its server send their
// heartbeat at once. Holds handles that do not keep a connection open; dead ones are
// forgotten whenever a connection is added or the heartbeats go, so it never holds more
// than the connections alive at once.
class ConnectionRegistry {
public:
    void add(base::SocketAddr server, const sorvel::mux::MuxDispatcher& dispatcher);
    // Every live connection to `server` sends its heartbeat now.
    void send_heartbeats_to(base::SocketAddr server);
    // Connections noted and not yet forgotten (dead ones go at the next add or nudge).
    std::size_t noted() const;

private:
    void forget_dead_locked();

    mutable std::mutex mu_;
    std::vector<std::pair<base::SocketAddr, sorvel::mux::MuxDispatcher>> connections_;
};

// Everything the pools use besides the configuration. Tests shrink the timings, move the
// breaker's clock by hand and record the lines.
struct PoolEnv {
    upstream::ConnectEnv connect;
    PoolTiming timing;
    // Breaker times, idle and age checks of pooled connections. Must outlive the pools.
    const base::MonotonicClock* clock = &base::system_clock();
    // The route lines and the fallback "warn:" lines. Null: the process-wide writer.
    const diag::Diag* diag = nullptr;
    // The pools' own lines on standard error (breaker trips, acquire retries, warm-up).
    upstream::ErrLineSink err;
    // The warm pool's summary line on standard output (without its line end).
    upstream::ErrLineSink out;
    // Where every connection made is noted; UpstreamPools::build makes it.
    std::shared_ptr<ConnectionRegistry> connections;
};

// The production environment: connect_upstream's production environment, default timing,
// the steady clock, the process-wide diagnostic writer, standard error and output.
PoolEnv production_pool_env(const config::ResolvedClientConfig& config);

// One upstream's circuit breaker and round-trip estimate.
struct UpstreamHealth {
    // The breaker is open while now is before this; none: closed.
    std::optional<base::MonoTime> open_until;
    // Moving average of successful connect times in ms; 0.0 before the first sample.
    double rtt_ms = 0.0;
    std::uint32_t consecutive_failures = 0;
};

// A stream from one of the open operations.
struct OpenedStream {
    // A pooled stream's part in its pool's slot accounting; empty for a dedicated one.
    // First, so that it goes after the stream: the slot is free by the time it wakes the
    // next opener.
    SlotLease slot;
    sorvel::mux::MuxStream stream;
    // The Caps agreed on the stream's connection (flag 0x20: long CONNECT confirmation).
    upstream::NegotiatedCaps caps;
    // A dedicated connection's handle, which keeps that connection open while the caller
    // holds it; none for a pooled connection.
    std::optional<sorvel::mux::MuxDispatcher> connection;
};

// The result of the fallback operations: the upstream that actually carries the stream.
struct OpenedTunnel {
    std::string upstream_id;
    OpenedStream opened;
};

using OpenResult = std::expected<OpenedStream, base::BoxError>;
using TunnelResult = std::expected<OpenedTunnel, base::BoxError>;

class UpstreamPools;

// One upstream's pool: its connection queue (front = looked at first) and its health.
class UpstreamPool final : public control::UpstreamPoolStatus,
                           public std::enable_shared_from_this<UpstreamPool> {
public:
    UpstreamPool(config::UpstreamConfig upstream, std::shared_ptr<const config::ResolvedClientConfig> config,
                 std::shared_ptr<const PoolEnv> env);

    const config::UpstreamConfig& upstream() const { return upstream_; }
    const std::string& id() const { return upstream_.id; }
    const std::shared_ptr<const config::ResolvedClientConfig>& config() const { return config_; }
    const std::shared_ptr<const PoolEnv>& env() const { return env_; }

    // Whether the breaker is open now. While a trial is owed (see prefer_fallback) true,
    // read without the health lock; else it tries the lock only, and busy reads as closed.
    // Without a usable fallback, an open time that has passed is cleared here (no open
    // time, failure count 0; the round-trip average stays). With one, the breaker stays
    // open past its open time until the background trial connect decides, which the first
    // read after the open time starts (on the calling runtime's next loop). Never suspends.
    bool breaker_open();

    // One failed connect or stream open: counts it and, from the third in a row on,
    // (re-)opens the breaker for 30 s from now with the "circuit breaker tripped" line. From
    // then on a trial connect is owed before openers that have a fallback come back here.
    rt::Task<void> record_failure();
    // One successful connect that took `sample_ms`: closes the breaker, resets the count
    // and folds the sample into the round-trip average (weight 0.1; the first one is taken
    // as it is). No trial is owed any more.
    rt::Task<void> record_success(double sample_ms);

    // For an opener that has a usable fallback: whether it goes there. True while the
    // breaker is open, and after its open time until a trial connect has succeeded; the
    // first call after the open time has passed starts that trial on `ex` (one at a time).
    // Otherwise what breaker_open says. Never suspends.
    bool prefer_fallback(const rt::Executor& ex);

    // A stream on a pooled connection: a queued connection with a free stream slot whose
    // reading is not held up (least recently handed out first; never one whose bytes have
    // waited past path_stale_after without an ACK), else a new connection while
    // the queued and the connecting ones are fewer than pool_max_size, else (with no connect
    // on its way) one with a free slot whose reading is held up, else a wait of at most
    // acquire_wait_limit, which then fails with "pool full: no stream slot came free within
    // {} ms". A refused open (dead connection, or full by the time the SYN is queued) is
    // retried on a fresh acquire, 4 attempts in all. `label` is the caller's context, used
    // only in error texts: "{label}: acquire upstream: {err}", "{label}: {err} after 4
    // attempts", "{label}: {err}". Openers wait in arrival order. A datagram flow (`use`)
    // first takes one of the pool's datagram places (see slots.hpp), within the same wait
    // limit; a captured flow beyond the waiting ones that may wait fails at once with
    // "too many captured UDP flows wait for a stream slot" and a throttled line.
    rt::Task<OpenResult> open_pooled_stream(kvxtp::Bytes open_payload, std::string label,
                                            StreamUse use = StreamUse::Connection);

    // A stream on a new connection of its own that never enters the queue; the result
    // holds the connection, which closes once the stream and the result are gone. Errors:
    // "{label}: acquire dedicated upstream: {err}", "{label}: dedicated stream open failed: {err}".
    // `kept_until_closed` (a descriptor's place) is kept by the connection once it is made,
    // until its socket is closed, whether the stream opens or not.
    rt::Task<OpenResult> open_dedicated_stream(kvxtp::Bytes open_payload, std::string label,
                                               std::shared_ptr<void> kept_until_closed = {});

    // Appends a ready connection (the warm pool's), stamping it as made now. `reserved`:
    // it fills a place taken with reserve_connects, which is given back now.
    rt::Task<void> push_connection(upstream::PooledConnection connection, bool reserved = false);
    // Takes places for up to `n` connections about to be made (the warm pool's), so they
    // count toward pool_max_size while they connect; returns how many it took. Each place
    // is given back by push_connection(..., true) or release_connects.
    rt::Task<std::size_t> reserve_connects(std::size_t n);
    void release_connects(std::size_t n);
    // The queue's length, waiting for its lock.
    rt::Task<std::size_t> queued_connections();
    // A connection was found dead: it leaves the queue at the next look, and its place may
    // serve a waiting opener's connect.
    void connection_retired() { slots_->wake_next(); }

    // The pool's stream slots: the line of openers and the datagram places.
    const StreamSlots& slots() const { return *slots_; }

    // UpstreamPoolStatus: try-locks only.
    std::optional<std::size_t> try_queued_connections() const override;
    std::unique_ptr<control::LockedUpstreamHealth> try_lock_health() const override;

private:
    struct Acquired {
        sorvel::mux::MuxDispatcher dispatcher;
        upstream::NegotiatedCaps caps;
    };

    // A dispatcher with a free stream slot, from the queue or newly connected. `wait_until`
    // is set when the opener first has to wait, and bounds every later wait of its open.
    rt::Task<std::expected<Acquired, base::BoxError>> acquire(std::optional<base::MonoTime>& wait_until);
    // connect_upstream on this pool's entry, with the connection stamped on the pool's
    // clock; `elapsed_ms` receives the connect time on the steady clock.
    rt::Task<std::expected<upstream::PooledConnection, base::BoxError>> connect(double& elapsed_ms);
    void err_line(std::string line) const;
    // "pool full: no stream slot came free within {} ms".
    // "pool full: ..." after waiting `waited` (the acquire wait limit unless said).
    base::BoxError pool_full_error(std::optional<base::Nanos> waited = std::nullopt) const;
    // err_line for a line an outage repeats, throttled under `reason` and this upstream.
    void throttled_err_line(std::string_view reason, std::string line) const;
    // Opens the breaker again from now with the trip line; the caller holds the health lock.
    void trip(UpstreamHealth& health);
    // The background connect that decides whether an owed trial closes the breaker.
    rt::Task<void> trial_connect();
    // For a breaker whose close a trial decides: starts the trial on `ex` once the open
    // time has passed (one at a time; not at all with an empty `ex`).
    void start_trial_when_due(const rt::Executor& ex);
    // Whether a trial connect, not the open time, closes this upstream's breaker now.
    bool closes_by_trial() const { return has_fallback_ && trial_owed_.load(std::memory_order_acquire); }
    // Queued connections plus those being connected; read under the queue lock.
    std::size_t occupied(const std::deque<upstream::PooledConnection>& queue) const {
        return queue.size() + connecting_.load(std::memory_order_acquire);
    }

    config::UpstreamConfig upstream_;
    std::shared_ptr<const config::ResolvedClientConfig> config_;
    std::shared_ptr<const PoolEnv> env_;
    mutable rt::AsyncMutex<std::deque<upstream::PooledConnection>> queue_;
    // Connections being made for the queue. Taken only under the queue lock, together with
    // the check against pool_max_size; given back without it (a cancelled connect gives
    // its place back from a destructor), which can only leave room, never exceed the limit.
    std::atomic<std::size_t> connecting_{0};
    mutable rt::AsyncMutex<UpstreamHealth> health_;
    // Who waits for a stream slot, and the datagram flows' share of the slots.
    std::shared_ptr<StreamSlots> slots_;
    // Set when the breaker trips, cleared by a successful connect: the breaker closes only
    // through a connect that worked (for openers that have a fallback). Atomics, so the
    // choice of upstream never depends on winning the health lock.
    std::atomic<bool> trial_owed_{false};
    // The breaker's open time, on the pools' clock in nanoseconds, while a trial is owed.
    std::atomic<std::int64_t> trial_after_{0};
    std::atomic<bool> trial_running_{false};
    // A fallback_upstream is configured that differs from this upstream and has a pool.
    bool has_fallback_ = false;
};

// Every configured upstream's pool, by exact id. Built once, read-only afterwards.
class UpstreamPools final : public control::UpstreamPoolsStatus {
public:
    // One pool per entry of `config->upstreams` (a repeated id keeps its first entry).
    static std::shared_ptr<UpstreamPools> build(std::shared_ptr<const config::ResolvedClientConfig> config,
                                                PoolEnv env);

    // The pool of exactly this id, or null.
    std::shared_ptr<UpstreamPool> get(std::string_view upstream_id) const;
    bool contains(std::string_view upstream_id) const { return pools_.find(upstream_id) != pools_.end(); }
    std::size_t size() const { return pools_.size(); }
    // Iteration in id order.
    const std::map<std::string, std::shared_ptr<UpstreamPool>, std::less<>>& entries() const { return pools_; }

    const PoolEnv& env() const { return *env_; }
    const base::MonotonicClock& clock() const { return *env_->clock; }
    // Where route lines and "warn:" lines go.
    const diag::Diag& diag() const { return env_->diag ? *env_->diag : diag::process_diag(); }

    // UpstreamPoolsStatus.
    std::shared_ptr<const control::UpstreamPoolStatus> pool_status(std::string_view upstream_id) const override;

private:
    std::shared_ptr<const PoolEnv> env_;
    std::map<std::string, std::shared_ptr<UpstreamPool>, std::less<>> pools_;
};

// A stream on upstream `upstream_id`, moving once to `fallback_upstream` (when it is set,
// differs and has a pool). An open breaker on `upstream_id` makes the fallback go first
// (with a "warn: {label}: tunnel(..) degraded; ..." line); a failure on the first
// upstream tries the other once. At most two upstreams are tried, each with the whole
// `open_pooled_stream`. Errors name every tunnel tried with its own error:
// "{label}: no pool for upstream `{id}`", "{label}: tunnel({id}) failed: {e}",
// "{label}: tunnel({id}) failed: {e}; fallback tunnel({fb}) failed: {e2}",
// "{label}: fallback tunnel({fb}) failed: {e}; original tunnel({id}) failed: {e2}".
// `use`: what the stream carries, for the pools' slot accounting.
rt::Task<TunnelResult> open_with_fallback(const UpstreamPools& pools, const config::ResolvedClientConfig& config,
                                          std::string upstream_id, kvxtp::Bytes open_payload, std::string label,
                                          StreamUse use = StreamUse::Connection);

// The same over `open_dedicated_stream`: a fresh connection of its own for the stream
// (texts say "dedicated": "{label}: dedicated tunnel({id}) failed: {e}", ...). Every
// connection it makes keeps `kept_until_closed` until its socket is closed.
rt::Task<TunnelResult> open_dedicated_with_fallback(const UpstreamPools& pools,
                                                    const config::ResolvedClientConfig& config,
                                                    std::string upstream_id, kvxtp::Bytes open_payload,
                                                    std::string label, std::shared_ptr<void> kept_until_closed = {});

// The stream's next event (or nothing once its queue has ended), waiting at most 10 s
// when `long_wait`, else 250 ms. A timeout consumes nothing: the event that arrives later
// is delivered by the next receive.
rt::Task<rt::Deadlined<std::optional<sorvel::mux::StreamEvent>>> recv_with_timeout(sorvel::mux::MuxStream& stream,
                                                                               bool long_wait,
                                                                               const PoolTiming& timing = {});

// Fills every upstream's queue with pool_min_size ready connections, one upstream after
// another, each upstream's connections in parallel under the 8 s warm-up limit; failures
// are written and not retried; then the summary line on standard output. Touches no
// breaker. Keeps `pools` alive until it ends.
rt::Task<void> warm_pool_task(std::shared_ptr<UpstreamPools> pools);

// Starts warm_pool_task detached on `ex`.
void spawn_warm_pool(const rt::Executor& ex, std::shared_ptr<UpstreamPools> pools);

}  // namespace client::pools
