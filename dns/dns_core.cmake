# DNS messages and the fake-IP pool: the pure core of the split-DNS server.
tavo_library(tavo_dns_core
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/wire.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fake_ip_pool.cpp
  PUBLIC_LIBS tavo_base)

tavo_test(dns_wire_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/wire_test.cpp
  LIBS tavo_dns_core)

# The pool is shared by every DNS and connection task: its tests also run under TSan.
tavo_test(dns_fake_ip_pool_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fake_ip_pool_test.cpp
  LIBS tavo_dns_core
  LABELS tsan)
