# Tests and test helpers left out of the Windows build, each with the reason. Every test
# not named here is built for Windows and runs under Wine (scripts/build-windows.sh --test).

# Test binaries: tavo_test() skips these names when building for Windows.
set(TAVO_POSIX_ONLY_TESTS
  # Linux network namespaces and veth pairs (tests/support/child_netns).
  test_netns_test
  client_tun_flows_test
  client_tun_direct_udp_test
  tun_win_wintun_test
  tun_win_tun_proxy_system_test
  client_tun_native_relay_test
  # Direct egress's exchanges run against the scripted DNS resolver and the fake route
  # tools, its system test beside a TUN device in child namespaces.
  tun_win_direct_egress_test
  # The fake route/netsh/powershell tools and the owner-table helper are POSIX programs.
  tun_win_routes_test
  tun_win_routes_host_test
  client_tun_startup_test
  # The scripted DNS resolver, the SOCKS/HTTP client helpers and the upstream fixture drive
  # sockets with POSIX calls (poll, fcntl, non-blocking file descriptors).
  dns_client_test
  dns_policy_test
  dns_server_test
  client_upstream_test
  client_http_proxy_test
  client_inbound_test
  client_relay_test
  client_tun_tcp_test
  client_pools_test
  # Child processes by fork/exec and POSIX signals (tests/e2e/child_process).
  client_e2e_test
  client_fault_e2e_test
  client_run_e2e_test
  ref_upstream_test
  # Its descriptor-limit case lowers RLIMIT_NOFILE (sys/resource.h).
  client_control_test
  # Compares with mmdblookup through popen and reads a FIFO; the Windows copy of the
  # database has a test of its own (routing/geoip_copy_test.cpp).
  routing_test
  # Its rule-file loads share routing/testing/files.hpp, which makes a FIFO (mkfifo).
  client_routing_test
)

# Test-only libraries built from POSIX sources: kept out of the default Windows build.
set(TAVO_POSIX_ONLY_TEST_LIBS
  tavo_test_netns
  tavo_dns_testing
  tavo_client_inbound_testing
  tavo_client_upstream_testing
  tavo_client_pools_testing
)
