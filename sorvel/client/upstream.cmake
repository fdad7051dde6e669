# Upstream connections (upstream/): address pinning, the connect with its Caps exchange,
# and the heartbeat watchdog.
if(NOT TARGET tavo_mux OR NOT TARGET tavo_vyre_tls OR NOT TARGET tavo_dns)
  message(STATUS "tavo_client_upstream skipped: it needs the sorvel, dns and rt folders")
  return()
endif()

tavo_library(tavo_client_upstream
  SOURCES
    upstream/addrs.cpp
    upstream/hex.cpp
    upstream/connect.cpp
    upstream/watchdog.cpp
  PUBLIC_LIBS tavo_mux tavo_vyre_tls tavo_transport tavo_kvxtp tavo_crypto tavo_dns tavo_config tavo_diag tavo_rt
  PRIVATE_LIBS tavo_platform fmt::fmt)

if(TARGET tavo_ref_upstream)
  # Against the reference upstream on loopback, and over an in-memory pipe for the watchdog.
  tavo_test(client_upstream_test
    SOURCES
      upstream/addrs_test.cpp
      upstream/connect_test.cpp
      upstream/watchdog_test.cpp
      upstream/test_fixture.cpp
      ${PROJECT_SOURCE_DIR}/dns/testing.cpp
    LIBS tavo_client_upstream tavo_ref_upstream
    TIMEOUT 120)
endif()
