# The stream multiplexer: dispatcher and stream handles, and the connection driver (a
# header template over the stream type, so tests run it over in-memory and TLS streams).
if(NOT TARGET tavo_rt OR NOT TARGET tavo_crypto)
  message(STATUS "tavo_mux skipped: it needs the rt and crypto folders (add them to TAVO_ONLY_FOLDERS)")
  return()
endif()

tavo_library(tavo_mux
  SOURCES
    mux/mux.cpp
  PUBLIC_LIBS tavo_transport tavo_rt tavo_base tavo_asio)

# The handles and the driver over an in-memory pipe; the full-duplex transfer also over
# the TLS stream on a loopback connection.
tavo_test(mux_test
  SOURCES
    mux/mux_test.cpp
    mux/driver_test.cpp
    mux/duplex_test.cpp
  LIBS tavo_mux tavo_vyre_tls
  LABELS tsan
  TIMEOUT 180)
