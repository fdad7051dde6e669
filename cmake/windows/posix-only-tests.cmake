# Tests and test helpers left out of the Windows build, each with the reason. Every test
# not named here is built for Windows and runs under Wine (scripts/build-windows.sh --test).
# A few build only their portable files for Windows (routing_test, client_control_test,
# platform_tun_test); their CMakeLists.txt says which files are left out and why.

# Test binaries: tavo_test() skips these names when building for Windows.
set(TAVO_POSIX_ONLY_TESTS
  # Linux network namespaces and veth pairs (tests/support/child_netns).
  test_netns_test
  client_tun_flows_test
  client_tun_direct_udp_test
  tun_win_wintun_test
  tun_win_packet_pump_system_test
  client_tun_native_relay_test
  client_tun_udp_assoc_system_test
  # Direct egress's exchanges run against the scripted DNS resolver and the fake route
  # tools, its system test beside a TUN device in child namespaces.
  tun_win_direct_egress_test
  # The fake route/netsh/powershell tools and the owner-table helper are POSIX programs.
  tun_win_routes_test
  tun_win_routes_host_test
  client_tun_startup_test
  # Their cases run curl and python3 (with python3-socks) as real clients, programs of the
  # Linux machine only.
  client_http_proxy_test
  client_inbound_test
  # Its loopback targets wake a thread blocked in accept() by shutting the listening socket
  # down, which Winsock refuses (and reads /proc/net/tcp through tests/support/sockets.hpp).
  client_pools_test
  # Child processes by fork/exec and POSIX signals (tests/e2e/child_process).
  client_e2e_test
  client_fault_e2e_test
  client_run_e2e_test
  ref_upstream_test
  # Its rule-file loads share routing/testing/files.hpp, which makes a FIFO (mkfifo).
  client_routing_test
)

# Test-only libraries built from POSIX sources: kept out of the default Windows build.
set(TAVO_POSIX_ONLY_TEST_LIBS
  tavo_test_netns
)
