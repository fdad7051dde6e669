# Records and errors of the transport below the multiplexer, the mux frame codec and the
# auth record. The record read/write operations are header templates over the stream type.
if(NOT TARGET tavo_crypto)
  message(STATUS "tavo_transport skipped: it needs the crypto folder (add it to TAVO_ONLY_FOLDERS)")
  return()
endif()

tavo_library(tavo_transport
  SOURCES
    transport/errors.cpp
    transport/frame.cpp
    transport/auth.cpp
  PUBLIC_LIBS tavo_base tavo_crypto tavo_asio fmt::fmt)

tavo_test(transport_test
  SOURCES
    transport/errors_test.cpp
    transport/frame_test.cpp
    transport/auth_test.cpp
    transport/record_test.cpp
  LIBS tavo_transport)
