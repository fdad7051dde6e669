# The program: its entry, command line and check command (a library, so the parts can be
# tested in-process), and the tavo-client executable. The end-to-end tests that run the
# binary live in tests/e2e.

# The program's own output lines, shared with the start-up sequence.
tavo_library(tavo_client_console
  SOURCES console.cpp
  PRIVATE_LIBS tavo_diag)

tavo_library(tavo_client_entry
  SOURCES cli.cpp config_source.cpp check.cpp entry.cpp
  PUBLIC_LIBS tavo_base tavo_rt tavo_config tavo_client_console
  PRIVATE_LIBS tavo_client_routing tavo_diag tavo_routing tavo_platform fmt::fmt)
# The normal run (startup.cmake) needs the pools, the inbound side, the control pipe and
# split DNS; a build configured without those folders keeps a program that can only check.
target_link_libraries(tavo_client_entry PRIVATE $<TARGET_NAME_IF_EXISTS:tavo_client_startup>)
target_compile_definitions(tavo_client_entry PRIVATE
  $<$<TARGET_EXISTS:tavo_client_startup>:TAVO_CLIENT_HAS_PROXY=1>)

add_executable(tavo-client main.cpp)
target_compile_options(tavo-client PRIVATE ${TAVO_WARNINGS})
target_link_libraries(tavo-client PRIVATE tavo_client_entry)

tavo_test(client_entry_test
  SOURCES cli_test.cpp check_test.cpp
  LIBS tavo_client_entry)
