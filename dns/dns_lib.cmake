# The split-DNS server: answer policy, serving tasks and the upstream DNS client.
tavo_library(tavo_dns
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/client.cpp
    ${CMAKE_CURRENT_LIST_DIR}/policy.cpp
    ${CMAKE_CURRENT_LIST_DIR}/server.cpp
  PUBLIC_LIBS tavo_dns_core tavo_rt tavo_routing tavo_kvxtp tavo_diag
  PRIVATE_LIBS fmt::fmt)

tavo_test(dns_client_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/client_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/testing.cpp
  LIBS tavo_dns)

tavo_test(dns_policy_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/policy_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/testing.cpp
  LIBS tavo_dns)

# Runs the server on loopback and talks to it with dig, dnsperf and plain sockets. Every
# query task sends through the one shared UDP socket: these tests also run under TSan.
tavo_test(dns_server_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/server_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/testing.cpp
  LIBS tavo_dns
  LABELS tsan
  TIMEOUT 60)
