# The disguised TLS 1.3 client: key schedule, record protection, the stream over a
# connection, the ClientHello profile, the handshake and the server certificate check.
tavo_library(tavo_vyre_tls
  SOURCES
    vyre_tls/error.cpp
    vyre_tls/key_schedule.cpp
    vyre_tls/record_protection.cpp
    vyre_tls/stream.cpp
    vyre_tls/client_hello.cpp
    vyre_tls/x25519.cpp
    vyre_tls/cert_check.cpp
    vyre_tls/builtin_roots.cpp
    vyre_tls/handshake.cpp
  PUBLIC_LIBS tavo_base tavo_asio OpenSSL::Crypto fmt::fmt
  PRIVATE_LIBS tavo_rt)

tavo_test(vyre_tls_test
  SOURCES
    vyre_tls/key_schedule_test.cpp
    vyre_tls/record_protection_test.cpp
    vyre_tls/stream_test.cpp
    vyre_tls/client_hello_test.cpp
    vyre_tls/cert_check_test.cpp
    vyre_tls/handshake_test.cpp
    vyre_tls/handshake_script_test.cpp
  LIBS tavo_vyre_tls OpenSSL::SSL)
