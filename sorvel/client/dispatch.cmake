# The road of one TCP connection (dispatch/): target in, refusal, direct socket or opened
# tunnel stream out; used by SOCKS5 and HTTP.
if(NOT TARGET tavo_client_relay OR NOT TARGET tavo_client_route)
  message(STATUS "tavo_client_dispatch skipped: it needs the relay and route decision libraries")
  return()
endif()

tavo_library(tavo_client_dispatch
  SOURCES dispatch/dispatch.cpp
  PUBLIC_LIBS tavo_client_relay tavo_client_route tavo_client_pools tavo_kvxtp tavo_dns_core tavo_rt tavo_base
              tavo_asio)

tavo_test(client_dispatch_test
  SOURCES dispatch/dispatch_test.cpp
  LIBS tavo_client_dispatch)
