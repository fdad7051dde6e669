# What the Windows build leaves out, each with the reason. Every other test is built for
# Windows and runs under Wine (scripts/build-windows.sh --test, a stage of scripts/test.sh).
# A few build only their portable files for Windows (routing_test, client_control_test,
# platform_tun_test); their CMakeLists.txt says which files are left out and why. The
# POSIX backends' own tests (platform/CMakeLists.txt) have Windows counterparts there.

# Test-only libraries built from POSIX sources. tavo_test() leaves out, with no list entry
# and no guard of its own, every test that links one of these or a tavo_library that does.
set(TAVO_POSIX_ONLY_TEST_LIBS
  # Linux network namespaces, veth pairs and TUN devices (tests/support/child_netns).
  tavo_test_netns
  # The fake route, netsh and powershell tools are POSIX programs (tests/support/fake_tool*).
  tavo_fake_tools
  tavo_fake_tool_script
)

# Test binaries that link none of those and still cannot run on Windows.
set(TAVO_POSIX_ONLY_TESTS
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
