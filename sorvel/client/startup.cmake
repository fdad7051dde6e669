# The start-up sequence and the accept loop (startup/): the normal run of tavo-client,
# which wires the pools, the control pipe, split DNS and the mixed listener together.
if(NOT TARGET tavo_client_http OR NOT TARGET tavo_client_control OR NOT TARGET tavo_dns)
  message(STATUS "tavo_client_startup skipped: it needs the mixed listener (SOCKS5 and HTTP), control pipe and dns libraries")
  return()
endif()

tavo_library(tavo_client_startup
  SOURCES startup/startup.cpp
  PUBLIC_LIBS tavo_config tavo_rt tavo_base
  PRIVATE_LIBS tavo_client_console tavo_client_http tavo_client_inbound tavo_client_pools tavo_client_control tavo_client_upstream tavo_client_routing
               tavo_dns tavo_platform tavo_routing tavo_game tavo_diag tavo_asio fmt::fmt)

tavo_test(client_startup_test
  SOURCES startup/startup_test.cpp
  LIBS tavo_client_startup)
