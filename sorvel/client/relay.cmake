# What SOCKS5 and HTTP share below their protocols (relay/): the stream relays, direct
# connections, the listener's own address as a target, the end-of-connection rule and
# the handles every client task of the mixed listener is given.
if(NOT TARGET tavo_client_pools OR NOT TARGET tavo_process_lookup)
  message(STATUS "tavo_client_relay skipped: it needs the pools and dns libraries")
  return()
endif()

tavo_library(tavo_client_relay
  SOURCES
    inbound/io.cpp
    relay/conn_end.cpp
    relay/relay.cpp
    relay/own_addr.cpp
    relay/direct.cpp
  PUBLIC_LIBS tavo_client_pools tavo_mux tavo_kvxtp tavo_dns_core tavo_process_lookup tavo_routing tavo_config
              tavo_diag tavo_rt tavo_base tavo_asio
  PRIVATE_LIBS fmt::fmt)

# The relays against the multiplexer's fake server over an in-memory pipe.
tavo_test(client_relay_test
  SOURCES relay/relay_test.cpp relay/direct_test.cpp
  LIBS tavo_client_relay tavo_client_inbound_testing
  LABELS tsan)
