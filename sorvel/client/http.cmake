# The HTTP proxy side of the mixed listener (http/): the head reader and its parsers, the
# request-by-request forwarding reader, and the handler with its relays.
tavo_library(tavo_client_http_wire
  SOURCES http/head.cpp http/forward.cpp
  PUBLIC_LIBS tavo_kvxtp tavo_base)

tavo_test(client_http_wire_test
  SOURCES http/head_test.cpp http/forward_test.cpp
  LIBS tavo_client_http_wire)

if(NOT TARGET tavo_client_dispatch)
  message(STATUS "tavo_client_http skipped: it needs the connection dispatch library")
  return()
endif()

tavo_library(tavo_client_http
  SOURCES http/proxy.cpp http/forward_relay.cpp
  PUBLIC_LIBS tavo_client_http_wire tavo_client_dispatch tavo_client_relay tavo_client_route tavo_client_pools tavo_mux
              tavo_dns_core tavo_rt tavo_base tavo_asio
  PRIVATE_LIBS fmt::fmt)

# Its test runs the handler behind the mixed listener: see inbound.cmake.
