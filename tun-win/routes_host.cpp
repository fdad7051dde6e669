#include "tun-win/routes_host.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "diag/log.hpp"
#include "rt/blocking.hpp"

namespace tun_win {

using base::Ipv4Addr;

namespace detail {

struct HostRouteEntry {
    std::tuple<std::uint32_t, std::uint8_t, std::uint32_t> key;
    // Texts of the first holder's add, used for the delete too.
    std::string cidr;
    std::string gateway;
    // Held across every tool run of this route: one run at a time per key.
    std::mutex turn;
    // Guarded by the registry's mutex.
    std::size_t holders = 0;
    // Guarded by `turn`.
    bool installed = false;
};

}  // namespace detail

// ---- RouteGuard -------------------------------------------------------------------

RouteGuard::RouteGuard(std::shared_ptr<HostRouteRegistry> registry, std::shared_ptr<detail::HostRouteEntry> entry,
                       std::string cidr, std::string gateway)
    : registry_(std::move(registry)), entry_(std::move(entry)), cidr_(std::move(cidr)), gateway_(std::move(gateway)) {}

RouteGuard::RouteGuard(RouteGuard&& other) noexcept
    : registry_(std::move(other.registry_)),
      entry_(std::move(other.entry_)),
      cidr_(std::move(other.cidr_)),
      gateway_(std::move(other.gateway_)) {}

RouteGuard& RouteGuard::operator=(RouteGuard&& other) noexcept {
    if (this != &other) {
        release_now();
        registry_ = std::move(other.registry_);
        entry_ = std::move(other.entry_);
        cidr_ = std::move(other.cidr_);
        gateway_ = std::move(other.gateway_);
    }
    return *this;
}

RouteGuard::~RouteGuard() { release_now(); }

void RouteGuard::release_now() {
    if (!entry_) return;
    auto registry = std::move(registry_);
    auto entry = std::move(entry_);
    registry->release_now(entry);
}

rt::Task<void> RouteGuard::release() {
    if (!entry_) co_return;
    auto job = [registry = std::move(registry_), entry = std::move(entry_)] { registry->release_now(entry); };
    co_await rt::blocking(std::move(job));
}

// ---- HostRouteRegistry ------------------------------------------------------------

std::shared_ptr<HostRouteRegistry> HostRouteRegistry::create(RouteTools tools) {
    return std::shared_ptr<HostRouteRegistry>(new HostRouteRegistry(std::move(tools)));
}

std::expected<RouteGuard, RoutesError> HostRouteRegistry::acquire_now(std::string_view cidr, Ipv4Addr gateway) {
    const auto args = route_args_from_cidr(cidr);
    if (!args) return std::unexpected(args.error());
    const Key key{args->address.to_u32(), args->prefix, gateway.to_u32()};
    std::shared_ptr<detail::HostRouteEntry> entry;
    {
        std::lock_guard lk(mu_);
        auto& slot = entries_[key];
        if (!slot) {
            slot = std::make_shared<detail::HostRouteEntry>();
            slot->key = key;
            slot->cidr = std::string(cidr);
            slot->gateway = gateway.to_string();
        }
        entry = slot;
        ++entry->holders;
    }
    std::lock_guard turn(entry->turn);
    if (!entry->installed) {
        auto added = add_route_now(tools_, entry->cidr, entry->gateway);
        if (!added) {
            drop_holder(entry);
            return std::unexpected(std::move(added.error()));
        }
        entry->installed = true;
    }
    return RouteGuard(shared_from_this(), entry, std::string(cidr), gateway.to_string());
}

namespace {
// The add as a job for the blocking pool; it owns what it uses.
auto acquire_job(std::shared_ptr<HostRouteRegistry> self, std::string cidr, Ipv4Addr gateway) {
    return [self = std::move(self), cidr = std::move(cidr), gateway] { return self->acquire_now(cidr, gateway); };
}
}  // namespace

rt::Task<std::expected<RouteGuard, RoutesError>> HostRouteRegistry::acquire(std::string cidr, Ipv4Addr gateway) {
    // Refused before anything is queued.
    if (auto args = route_args_from_cidr(cidr); !args) co_return std::unexpected(args.error());
    co_return co_await rt::blocking(acquire_job(shared_from_this(), std::move(cidr), gateway));
}

rt::Task<std::expected<RouteGuard, RoutesError>> HostRouteRegistry::acquire_to_end(std::string cidr,
                                                                                 Ipv4Addr gateway) {
    if (auto args = route_args_from_cidr(cidr); !args) co_return std::unexpected(args.error());
    co_return co_await rt::blocking_to_end(acquire_job(shared_from_this(), std::move(cidr), gateway));
}

bool HostRouteRegistry::drop_holder(const std::shared_ptr<detail::HostRouteEntry>& entry) {
    std::lock_guard lk(mu_);
    if (--entry->holders != 0) return false;
    // A newcomer arriving after this finds no entry and starts a fresh one, whose add
    // then waits for nothing: this entry's runs are over once its turn is let go.
    auto it = entries_.find(entry->key);
    if (it != entries_.end() && it->second == entry) entries_.erase(it);
    return true;
}

void HostRouteRegistry::release_now(const std::shared_ptr<detail::HostRouteEntry>& entry) {
    std::lock_guard turn(entry->turn);
    bool last = false;
    {
        std::lock_guard lk(mu_);
        last = entry->holders == 1;
        // Still counted while the delete runs, so a newcomer joins this entry and waits
        // for the turn instead of adding the route alongside the delete.
        if (!last) --entry->holders;
    }
    if (!last) return;
    if (entry->installed) {
        (void)delete_route_now(tools_, entry->cidr, entry->gateway);
        entry->installed = false;
    }
    drop_holder(entry);
}

std::size_t HostRouteRegistry::holders(std::string_view cidr, Ipv4Addr gateway) const {
    const auto args = route_args_from_cidr(cidr);
    if (!args) return 0;
    std::lock_guard lk(mu_);
    const auto it = entries_.find(Key{args->address.to_u32(), args->prefix, gateway.to_u32()});
    return it == entries_.end() ? 0 : it->second->holders;
}

rt::Task<std::expected<RouteGuard, RoutesError>> add_host_route(std::shared_ptr<HostRouteRegistry> registry,
                                                                std::string cidr, Ipv4Addr gateway) {
    co_return co_await registry->acquire(std::move(cidr), gateway);
}

std::expected<RouteGuard, RoutesError> install_host_route_job(const std::shared_ptr<HostRouteRegistry>& registry,
                                                              std::string_view cidr, Ipv4Addr gateway) {
    return registry->acquire_now(cidr, gateway);
}

// ---- DnsRouteHook -----------------------------------------------------------------

DnsRouteHook::DnsRouteHook(std::shared_ptr<HostRouteRegistry> registry, Ipv4Addr gateway, HostRouteFilter filter)
    : registry_(std::move(registry)), gateway_(gateway), filter_(std::move(filter)) {}

DnsRouteHook::~DnsRouteHook() {
    // Nobody calls the hook any more (every call holds it), so the lock is free.
    if (auto routes = routes_.try_lock()) {
        for (auto& [addr, guard] : (*routes)->guards) guard.release_now();
    }
}

rt::Task<void> DnsRouteHook::add_dns_bypass_routes(std::shared_ptr<DnsRouteHook> hook,
                                                   std::vector<Ipv4Addr> addresses) {
    auto routes = co_await hook->routes_.lock();
    if (routes->closed) co_return;
    for (const Ipv4Addr addr : addresses) {
        if (routes->held.contains(addr.to_u32()) || hook->filter_.excluded(addr)) continue;
        // The lock stays held until the route tool has finished, also when this call is
        // cancelled meanwhile (a connect given up at its deadline): the next call would
        // otherwise run its own install beside this one. The route is kept like any other;
        // the cancellation ends the call at the next address.
        auto guard = co_await hook->registry_->acquire_to_end(fmt::format("{}/32", addr.to_string()), hook->gateway_);
        if (!guard) {
            diag::write_line_to(stderr, fmt::format("tavo-dns: /32 bypass route {}/32 via {} failed: {}\n",
                                                    addr.to_string(), hook->gateway_.to_string(),
                                                    guard.error().debug()));
            continue;
        }
        routes->held.insert(addr.to_u32());
        routes->guards.emplace_back(addr, std::move(*guard));
    }
}

rt::Task<void> DnsRouteHook::close(std::shared_ptr<DnsRouteHook> hook) {
    auto routes = co_await hook->routes_.lock();
    routes->closed = true;
    routes->held.clear();
    auto guards = std::move(routes->guards);
    routes->guards.clear();
    for (auto& held : guards) co_await held.second.release();
}

rt::Task<std::vector<Ipv4Addr>> DnsRouteHook::pinned() {
    auto routes = co_await routes_.lock();
    std::vector<Ipv4Addr> out;
    for (const auto& [addr, guard] : routes->guards) out.push_back(addr);
    co_return out;
}

DnsRouteHookFn make_dns_route_hook(std::shared_ptr<DnsRouteHook> hook) {
    return [hook = std::move(hook)](std::vector<Ipv4Addr> addresses) {
        return DnsRouteHook::add_dns_bypass_routes(hook, std::move(addresses));
    };
}

}  // namespace tun_win
