# The control pipe server (control/): the endpoint's server loop, the per-client tasks
# and the status report. The message types are the control library's own.

tavo_library(tavo_client_control
  SOURCES control/status.cpp control/server.cpp
  PUBLIC_LIBS tavo_base tavo_rt tavo_platform tavo_control tavo_config tavo_routing tavo_diag tavo_game
  PRIVATE_LIBS OpenSSL::Crypto fmt::fmt)

tavo_test(client_control_test
  SOURCES control/status_test.cpp control/server_test.cpp
  LIBS tavo_client_control
  LABELS tsan)
