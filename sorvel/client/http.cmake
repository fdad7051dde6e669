# The HTTP proxy side of the mixed listener (http/): the head reader and its parsers, the
# request-by-request forwarding reader, and the handler with its relays.
tavo_library(tavo_client_http_wire
  SOURCES http/head.cpp http/forward.cpp
  PUBLIC_LIBS tavo_kvxtp tavo_base)

tavo_test(client_http_wire_test
  SOURCES http/head_test.cpp http/forward_test.cpp
  LIBS tavo_client_http_wire)

if(NOT TARGET tavo_client_inbound)
  message(STATUS "tavo_client_http skipped: it needs the mixed listener's library")
  return()
endif()

tavo_library(tavo_client_http
  SOURCES http/proxy.cpp http/forward_relay.cpp
  PUBLIC_LIBS tavo_client_http_wire tavo_client_dispatch tavo_client_relay tavo_client_route tavo_client_pools tavo_mux
              tavo_dns_core tavo_rt tavo_base tavo_asio
  PRIVATE_LIBS fmt::fmt)

if(TARGET tavo_ref_upstream)
  # curl and raw clients through the handler, direct and through the reference upstream.
  tavo_test(client_http_proxy_test
    SOURCES
      http/proxy_test.cpp
      inbound/testing/fixture.cpp
      pools/test_fixture.cpp
      upstream/test_fixture.cpp
    LIBS tavo_client_http tavo_client_inbound tavo_client_inbound_testing tavo_client_routing tavo_ref_upstream
    TIMEOUT 120)
endif()
