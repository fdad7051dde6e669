# The program: its entry, command line and check command (a library, so the parts can be
# tested in-process), and the tavo-client executable. The end-to-end tests that run the
# binary live in tests/e2e.

tavo_library(tavo_client_entry
  SOURCES cli.cpp config_source.cpp check.cpp console.cpp entry.cpp
  PUBLIC_LIBS tavo_base tavo_rt tavo_config
  PRIVATE_LIBS tavo_client_routing tavo_diag tavo_routing fmt::fmt)

add_executable(tavo-client main.cpp)
target_compile_options(tavo-client PRIVATE ${TAVO_WARNINGS})
target_link_libraries(tavo-client PRIVATE tavo_client_entry)

tavo_test(client_entry_test
  SOURCES cli_test.cpp check_test.cpp
  LIBS tavo_client_entry)
