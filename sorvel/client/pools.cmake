# The upstream pools (pools/): connection queues, circuit breakers, the open operations
# with fallback and the warm pool; and the connection route decision (routing/route.cpp),
# a library of its own because it reads the pools' breakers.
if(NOT TARGET tavo_client_upstream)
  message(STATUS "tavo_client_pools skipped: it needs the upstream connection library")
  return()
endif()

tavo_library(tavo_client_pools
  SOURCES pools/pools.cpp
  PUBLIC_LIBS tavo_client_upstream tavo_mux tavo_kvxtp tavo_config tavo_diag tavo_rt tavo_base
  PRIVATE_LIBS fmt::fmt)

tavo_library(tavo_client_route
  SOURCES routing/route.cpp
  PUBLIC_LIBS tavo_client_pools tavo_routing tavo_kvxtp tavo_config tavo_diag
  PRIVATE_LIBS fmt::fmt)

if(TARGET tavo_ref_upstream)
  # Against the reference upstream on loopback, with its fault switches.
  tavo_test(client_pools_test
    SOURCES
      pools/pools_test.cpp
      pools/warm_test.cpp
      pools/test_fixture.cpp
      upstream/test_fixture.cpp
    LIBS tavo_client_pools tavo_ref_upstream
    LABELS tsan
    TIMEOUT 120)
endif()

tavo_test(client_route_test
  SOURCES routing/route_test.cpp
  LIBS tavo_client_route)
