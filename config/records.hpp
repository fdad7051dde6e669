#pragma once
// The configuration file's records as they are read: every key with its type and its
// default. Nothing here is validated beyond the value forms; lowering judges the values.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/net.hpp"

namespace config {

enum class NativeUdpOversizedPolicy : std::uint8_t { Log = 0, Drop = 1 };
enum class GameP2pFallbackPolicy : std::uint8_t { Balanced = 0, LowPing = 1, Privacy = 2 };

// The disguise mode an upstream entry gets when it names none.
std::string default_mode();

// One [[upstreams]] entry. Copies are deep (every pool and warm-up task keeps its own).
struct UpstreamConfig {
    std::string id;
    std::string server;
    std::string sni;
    std::string uuid;
    bool verify_cert = false;
    std::string mode = default_mode();
    std::optional<std::string> masquerade_domain;
    std::optional<std::string> reality_public_key;
    // A file path as UTF-8 text, read at each connection.
    std::optional<std::string> trusted_cert_der_path;
    // Never read from the file: start-up fills it with the addresses `server` resolved to.
    std::vector<base::SocketAddr> pinned_addrs;

    friend bool operator==(const UpstreamConfig&, const UpstreamConfig&) = default;
};

struct ActionConfig {
    std::string kind;
    std::optional<std::string> upstream;

    friend bool operator==(const ActionConfig&, const ActionConfig&) = default;
};

struct RuleConfig {
    std::vector<std::string> match_domain_exact;
    std::vector<std::string> match_domain_suffix;
    std::vector<std::string> match_cidr;
    std::vector<std::uint16_t> match_port;
    std::vector<std::string> match_process_name;
    std::vector<std::string> match_geosite;
    std::vector<std::string> match_geoip;
    ActionConfig action;

    friend bool operator==(const RuleConfig&, const RuleConfig&) = default;
};

struct RoutingConfig {
    ActionConfig default_action;
    std::vector<RuleConfig> rules;
    bool strict = false;
    std::vector<std::string> geosite_files;  // file paths as UTF-8 text
    std::optional<std::string> geoip_db_path;

    friend bool operator==(const RoutingConfig&, const RoutingConfig&) = default;
};

struct DnsConfig {
    std::string listen = "127.0.0.1:5353";  // parsed by its users
    std::optional<std::string> upstream_direct;
    std::optional<std::string> upstream_proxy;  // kept, used by nothing
    std::uint64_t fake_ip_capacity = 65536;
    std::uint32_t fake_ip_ttl_secs = 30;
    bool fake_direct = false;
    bool split_direct_real_dns = false;
    std::vector<std::string> geo_local_suffixes;
    std::optional<std::string> upstream_geo_local;

    friend bool operator==(const DnsConfig&, const DnsConfig&) = default;
};

struct TunConfig {
    bool enabled = false;
    std::string interface_name = "Korvane";
    std::string address = "10.7.0.2/24";
    std::uint16_t mtu = 0;  // 0: not set
    std::vector<std::string> bypass_routes;
    std::vector<base::IpAddr> dns_servers{base::Ipv4Addr{{127, 0, 0, 1}}};
    bool split_direct = false;

    friend bool operator==(const TunConfig&, const TunConfig&) = default;
};

// The top-level table. Fields without a value in the file keep the defaults below.
struct ClientConfig {
    std::optional<base::SocketAddr> mixed_listen;
    std::optional<base::SocketAddr> socks5_listen;      // deprecated
    std::optional<base::SocketAddr> http_proxy_listen;  // deprecated
    std::optional<std::string> server;                  // deprecated single upstream
    std::optional<std::string> sni;                     // deprecated single upstream
    std::optional<std::string> uuid;                    // deprecated single upstream
    std::optional<bool> verify_cert;                    // deprecated single upstream
    std::optional<std::string> default_upstream;
    std::optional<std::string> fallback_upstream;
    std::vector<UpstreamConfig> upstreams;
    std::uint64_t zero_rtt_max = 1024;
    std::uint64_t pool_min_size = 1;
    std::uint64_t pool_max_size = 4;
    std::uint16_t pool_max_streams_per_conn = 8;
    std::uint64_t pool_idle_timeout_secs = 90;
    std::uint64_t session_rotation_secs = 0;
    bool block_udp_443_quic = false;
    bool native_udp_enabled = false;
    std::uint64_t native_udp_max_payload = 1200;
    NativeUdpOversizedPolicy native_udp_oversized_policy = NativeUdpOversizedPolicy::Log;
    GameP2pFallbackPolicy game_p2p_fallback_policy = GameP2pFallbackPolicy::Balanced;
    std::uint32_t game_p2p_no_reply_packets = 3;
    std::uint64_t game_p2p_no_reply_timeout_ms = 2500;
    std::uint64_t game_p2p_suppress_ttl_secs = 60;
    bool game_services_direct_by_default = true;
    bool playrush_requires_explicit_opt_in = true;
    bool native_udp_game_realtime_enabled = false;
    bool game_realtime_udp_over_tunnel = false;
    bool native_udp_duplicate_realtime = false;
    std::vector<std::string> playrush_process_names;
    bool gpu_offload_experimental = false;
    std::optional<RoutingConfig> routing;
    std::optional<DnsConfig> dns;
    std::optional<TunConfig> tun;

    friend bool operator==(const ClientConfig&, const ClientConfig&) = default;
};

}  // namespace config
