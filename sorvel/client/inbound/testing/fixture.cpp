/*
 * Runs a mixed listener on a loopback port for tests. start_listener settles the configuration,
 * rules, pools and shared context in that order, then spawns accept_loop with a copy of the
 * context. The loop starts a task for each client, which serves the connection and then raises the
 * finished count. The address set by pose_as is read under its mutex at each accept, so it can
 * change while the listener runs.
 */
#include "sorvel/client/inbound/testing/fixture.hpp"

#include "base/asio_net.hpp"
#include "base/text.hpp"
#include "sorvel/client/inbound/backoff.hpp"
#include "rt/socket_io.hpp"
#include "sorvel/client/inbound/mixed.hpp"
#include "sorvel/client/routing/load.hpp"

namespace client::inbound::testing {

namespace {

using asio::ip::tcp;

// Holds its own reference to the counter, and raises it only once serving has returned.
rt::Task<void> serve_and_count(tcp::socket sock, base::SocketAddr client, relay::InboundShared shared,
                               std::shared_ptr<std::atomic<std::size_t>> finished) {
    co_await serve_mixed_connection(std::move(sock), client, std::move(shared));
    finished->fetch_add(1);
}

template <class Pose>
rt::Task<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, relay::InboundShared shared, std::shared_ptr<Pose> pose,
                           std::shared_ptr<std::atomic<std::size_t>> finished, rt::Executor ex) {
    for (;;) {
        // The accepted socket is bound to a strand of its own, so one client's handlers do not
        // overlap while different clients can run in parallel.
        auto strand = rt::detail::new_strand(ex);
        auto [ec, sock] = co_await acceptor->async_accept(strand, rt::kAsTuple);
        if (ec) co_return;
        // With an error code, a client that has already gone away does not throw out of the loop.
        std::error_code pec;
        base::SocketAddr client = base::from_endpoint(sock.remote_endpoint(pec));
        {
            std::lock_guard lk(pose->mu);
            if (pose->addr) client = *pose->addr;
        }
        rt::spawn(strand, serve_and_count(std::move(sock), client, shared, finished));
    }
}

}  // namespace

InboundFixture::~InboundFixture() = default;

config::RoutingConfig InboundFixture::proxy_all() {
    config::RoutingConfig r;
    r.default_action = config::ActionConfig{"proxy", std::string("edge")};
    return r;
}

config::RuleConfig InboundFixture::rule(std::string kind) {
    config::RuleConfig r;
    r.action.kind = std::move(kind);
    return r;
}

void InboundFixture::start_listener(std::optional<config::RoutingConfig> routing,
                                    const std::function<void(config::ResolvedClientConfig&)>& tweak) {
    // A server the test started beforehand is kept, with its own resolver.
    if (!server_) {
        auto options = server_options();
        options.resolver = [](std::string_view name) -> std::vector<base::IpAddr> {
            if (base::ends_with_ascii_icase(name, ".test")) return {base::IpAddr(base::Ipv4Addr{{127, 0, 0, 1}})};
            return {};
        };
        start_server(std::move(options));
    }
    auto cfg = pools_config({good("edge")});
    cfg.routing = routing ? std::move(routing) : proxy_all();
    // Runs before the ids are collected and the rules loaded, so a test may change both upstreams
    // and routing.
    if (tweak) tweak(cfg);
    std::vector<std::string> ids;
    for (const auto& u : cfg.upstreams) ids.push_back(u.id);
    auto rules = routing::load_routing(cfg, ids);
    // On failure this returns from start_listener only; the calling test goes on unless it checks
    // for it.
    ASSERT_TRUE(rules.has_value()) << rules.error();

    shared_.pools = make_pools(std::move(cfg));
    shared_.config = cfg_;
    shared_.rules = std::make_shared<const ::routing::RuleSet>(std::move(*rules));
    // What a test put into shared_ before the call is kept here and below.
    if (!shared_.backoff) shared_.backoff = std::make_shared<InboundBackoff>();
    if (!shared_.active) shared_.active = std::make_shared<std::atomic<bool>>(true);
    if (!shared_.fake_ips) shared_.fake_ips = std::make_shared<dns::FakeIpPool>();
    if (!shared_.process_lookup) shared_.process_lookup = lookup_;  // a test may bring its own
    shared_.counters = inbound_counters_.get();
    shared_.env = inbound_env_.get();
    // The writer holds the log itself rather than the fixture, and locks it because lines can come
    // from several runtime threads.
    auto log = err_log_;
    shared_.err = [log](std::string_view line) {
        std::lock_guard lk(log->mu);
        log->lines.emplace_back(line);
    };

    // Only the accept loop holds the acceptor, so it goes with the runtime's tasks.
    auto acceptor = std::make_shared<tcp::acceptor>(net_.make_strand(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    // Port 0 let the system choose, so the real port is read back.
    listen_addr_ = base::from_endpoint(acceptor->local_endpoint());
    shared_.listen_addr = listen_addr_;
    // The loop gets a copy of shared_, so it must be complete by now; later assignments to its
    // members do not reach the loop.
    rt::spawn(acceptor->get_executor(), accept_loop(acceptor, shared_, pose_, finished_, net_.executor()));
}

void InboundFixture::pose_as(std::optional<base::SocketAddr> client) {
    std::lock_guard lk(pose_->mu);
    pose_->addr = client;
}

std::vector<std::string> InboundFixture::curl(std::vector<std::string> args) const {
    std::vector<std::string> argv{"curl", "-sS", "--max-time", "10"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

}  // namespace client::inbound::testing
