# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (the POSIX-threads variant,
# which std::thread and std::mutex need). scripts/build-windows.sh passes
# TAVO_WINDOWS_PREFIX: the folder its cross-built libraries and header copies sit in.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Try-compile projects get the cache variable too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TAVO_WINDOWS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
if(TAVO_WINDOWS_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH ${TAVO_WINDOWS_PREFIX})
  set(OPENSSL_ROOT_DIR ${TAVO_WINDOWS_PREFIX})
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  # pkg-config answers from the cross-built libraries only.
  set(ENV{PKG_CONFIG_LIBDIR} ${TAVO_WINDOWS_PREFIX}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The header-only libraries come with package files of our own (cmake/windows/): their
# Debian package files name the machine's own include folder and, for fmt and toml++,
# shared libraries built for Linux.
foreach(pkg fmt tomlplusplus nlohmann_json)
  set(${pkg}_DIR ${CMAKE_CURRENT_LIST_DIR}/windows)
endforeach()

# A program runs without the MinGW runtime DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
