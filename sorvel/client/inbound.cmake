# The mixed listener's connection side (inbound/): the per-client task with its backoff,
# SOCKS5 (CONNECT and UDP ASSOCIATE); its relays and direct connections are in relay/
if(NOT TARGET tavo_client_http OR NOT TARGET tavo_client_dispatch OR NOT TARGET tavo_client_route OR NOT TARGET tavo_game OR NOT TARGET tavo_process_lookup)
  message(STATUS "tavo_client_inbound skipped: it needs the HTTP handler, pools, route decision, game and dns libraries")
  return()
endif()

tavo_library(tavo_client_inbound
  SOURCES
    inbound/backoff.cpp
    inbound/socks_wire.cpp
    inbound/socks.cpp
    inbound/socks_udp.cpp
    inbound/mixed.cpp
  PUBLIC_LIBS tavo_client_http tavo_client_dispatch tavo_client_relay tavo_client_route tavo_client_pools tavo_mux tavo_kvxtp tavo_dns_core tavo_process_lookup
              tavo_routing tavo_config tavo_diag tavo_rt tavo_base tavo_asio
  PRIVATE_LIBS tavo_game fmt::fmt)

# Test peers: a blocking application socket, loopback HTTP and UDP echo servers, and a
# runner for curl and python3.
tavo_library(tavo_client_inbound_testing
  SOURCES inbound/testing/support.cpp
  PUBLIC_LIBS tavo_base)

# Pure parts: SOCKS byte layouts, the backoff table, the end-of-connection rule.
tavo_test(client_inbound_unit_test
  SOURCES inbound/socks_wire_test.cpp inbound/backoff_test.cpp
  LIBS tavo_client_inbound)

if(TARGET tavo_ref_upstream)
  # Through a real listener, with curl, python3-socks and raw sockets as clients, and the
  # reference upstream behind the pools.
  tavo_test(client_inbound_test
    SOURCES
      inbound/socks_test.cpp
      inbound/mixed_test.cpp
      inbound/udp_test.cpp
      inbound/tunnel_limits_test.cpp
      inbound/testing/fixture.cpp
      pools/test_fixture.cpp
      upstream/test_fixture.cpp
    LIBS tavo_client_inbound tavo_client_inbound_testing tavo_client_routing tavo_ref_upstream
    TIMEOUT 180)

  # curl and raw clients through the HTTP handler behind the listener, direct and through
  # the reference upstream.
  tavo_test(client_http_proxy_test
    SOURCES
      http/proxy_test.cpp
      inbound/testing/fixture.cpp
      pools/test_fixture.cpp
      upstream/test_fixture.cpp
    LIBS tavo_client_http tavo_client_inbound tavo_client_inbound_testing tavo_client_routing tavo_ref_upstream
    TIMEOUT 120)
endif()
