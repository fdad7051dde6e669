#pragma once
// What every client task of the mixed listener shares: the shared handles the accept loop
// hands over, the time limits of the handlers, and where their lines and counts go.

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/ip/tcp.hpp>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "base/net.hpp"
#include "dns/fake_ip_pool.hpp"
#include "platform/process_lookup.hpp"
#include "routing/rule_set.hpp"
#include "rt/runtime.hpp"
#include "config/resolved.hpp"
#include "diag/counters.hpp"
#include "diag/log.hpp"
#include "sorvel/client/relay/direct.hpp"
#include "sorvel/client/pools/pools.hpp"
#include "sorvel/client/upstream/lines.hpp"

namespace client::relay {

// What the mixed listener asks of its backoff before and after it reads a client's first
// byte (the listener's /24 backoff implements it). Only the listener reads it.
class ClientBackoff {
public:
    virtual ~ClientBackoff() = default;
    // True when connections from `client` are refused now.
    virtual bool refuses(const base::IpAddr& client) = 0;
    // Counts a classifying error of `client`: the warning line when that engaged a backoff.
    virtual std::optional<std::string> count_classifying_error(const base::IpAddr& client) = 0;
};

struct InboundTiming {
    // The first byte of a new client, which picks the protocol.
    base::Nanos classify = std::chrono::seconds(2);
    // The SOCKS5 greeting and request, from the start of the handler.
    base::Nanos socks_handshake = std::chrono::seconds(5);
    // The one read of data a client sends before the CONNECT reply.
    base::Nanos early_data = std::chrono::milliseconds(50);
    // The server's confirmation of a UDP association.
    base::Nanos udp_ready = std::chrono::seconds(10);
    // After a refusal: how long what the client still sends is read and dropped, so that
    // closing with unread bytes does not reset the connection under the reply.
    base::Nanos refusal_drain = std::chrono::seconds(2);
    // The whole first HTTP request head, from the start of the HTTP handler.
    base::Nanos http_head = std::chrono::seconds(5);
};

// A protocol handler's end: success, or the error for the end-of-connection line.
using HandlerResult = std::expected<void, base::BoxError>;

struct InboundShared {
    std::shared_ptr<const config::ResolvedClientConfig> config;
    std::shared_ptr<pools::UpstreamPools> pools;
    std::shared_ptr<const ::routing::RuleSet> rules;
    // Null: no backoff.
    std::shared_ptr<ClientBackoff> backoff;
    // Off: every new client is closed at once without a reply (the control pipe sets it).
    std::shared_ptr<std::atomic<bool>> active;
    std::shared_ptr<dns::FakeIpPool> fake_ips;
    std::shared_ptr<platform::ProcessLookup> process_lookup;

    // The listener's own address: a target that would reach it is refused. None: unknown.
    std::optional<base::SocketAddr> listen_addr;

    InboundTiming timing;
    // Name lookups of direct connections. Empty: the operating system's resolver.
    DirectResolver direct_resolver;
    // Null: the process-wide counters.
    diag::TransportCounters* counters = nullptr;
    // Lines the listener writes directly (end of connection, backoff, UDP fallback).
    // Empty: standard error.
    upstream::ErrLineSink err;
    // Where verbose mode is read. Null: the process environment.
    const base::Env* env = nullptr;

    diag::TransportCounters& transport_counters() const {
        return counters ? *counters : diag::transport_counters();
    }
    bool verbose() const { return diag::verbose_routes_on(env ? *env : base::process_env()); }
    void err_line(std::string line) const { upstream::emit_err_line(err, std::move(line)); }
};

}  // namespace client::relay
