# Shared compile settings and helpers for the project's own targets.

set(TAVO_WARNINGS -Wall -Wextra -Wshadow=local -Wnon-virtual-dtor -Wimplicit-fallthrough
    -Wno-missing-field-initializers)
if(TAVO_WERROR)
  list(APPEND TAVO_WARNINGS -Werror)
endif()
# g++ 12 at -O3 (the Release build that scripts/run.sh makes) reports two warnings on
# correct code once libstdc++ is inlined: -Wrestrict on a string literal + std::string
# (GCC bug 105329) and -Wstringop-overflow on std::vector growth (GCC bug 106199). Only
# that compiler and that build type lose them; every other build keeps both.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND TAVO_WARNINGS $<$<CONFIG:Release>:-Wno-restrict> $<$<CONFIG:Release>:-Wno-stringop-overflow>)
  # g++ 12 with optimisation reports the release of a coroutine frame as mismatched with
  # its allocation, although both are Asio's awaitable frame operators: a false positive
  # of its inlining (seen in every file that co_awaits large frames).
  list(APPEND TAVO_WARNINGS -Wno-mismatched-new-delete)
endif()

# The debug builds' trees (the plain one, ASan's and TSan's) copy their debug sections into
# every test binary: 15 GB together uncompressed, 9 GB compressed, which lets the whole suite
# fit on a machine with little disk. Symbolizers and debuggers read them as they are.
if(NOT WIN32 AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_compile_options(-gz)
  add_link_options(-gz)
endif()

set(TAVO_SAN_FLAGS "")
if(TAVO_SANITIZE STREQUAL "address,undefined")
  set(TAVO_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  # With optimisation, g++ 12's flow analysis under ASan reports variants and vectors
  # that are always set as "may be used uninitialized", and the sizes it derives through
  # the sanitizer's checks (a vector resized by a computed length, say) as overflowing
  # memset/memcpy bounds; ASan checks every access at run time instead.
  list(APPEND TAVO_WARNINGS -Wno-maybe-uninitialized -Wno-stringop-overflow -Wno-restrict -Wno-array-bounds)
elseif(TAVO_SANITIZE STREQUAL "thread")
  # libstdc++'s atomic_thread_fence makes g++ 12 warn under TSan.
  set(TAVO_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
  list(APPEND TAVO_WARNINGS -Wno-tsan)
elseif(NOT TAVO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "unknown TAVO_SANITIZE value '${TAVO_SANITIZE}'")
endif()
if(TAVO_SAN_FLAGS)
  add_compile_options(${TAVO_SAN_FLAGS})
  add_link_options(${TAVO_SAN_FLAGS})
endif()

# tavo_library(name SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A static library whose public headers are included as "<folder>/<header>".
function(tavo_library name)
  cmake_parse_arguments(A "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  tavo_posix_only_links(posix_only ${A_PUBLIC_LIBS} ${A_PRIVATE_LIBS})
  if(WIN32 AND posix_only)
    # Built on Linux only, like the POSIX-only library it links; whatever links it in
    # turn is left out of the Windows build by the same rule.
    set_property(GLOBAL APPEND PROPERTY TAVO_POSIX_ONLY_LIBS ${name})
    return()
  endif()
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${TAVO_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_LIBS} PRIVATE ${A_PRIVATE_LIBS})
  tavo_note_links(${name} ${A_PUBLIC_LIBS} ${A_PRIVATE_LIBS})
endfunction()

# CMake takes a link name that is no target for a system library and fails only when the
# linker runs, or links nothing at all for a generator expression. The project's own
# libraries are all called tavo_*: each one a target names is noted here and checked once
# every folder has been read.
function(tavo_note_links name)
  foreach(lib IN LISTS ARGN)
    if(lib MATCHES "^tavo_")
      set_property(GLOBAL APPEND PROPERTY TAVO_LINKS "${name}=${lib}")
    endif()
  endforeach()
endfunction()

function(tavo_check_links)
  get_property(links GLOBAL PROPERTY TAVO_LINKS)
  foreach(link IN LISTS links)
    string(REPLACE "=" ";" pair "${link}")
    list(GET pair 0 user)
    list(GET pair 1 lib)
    if(NOT TARGET ${lib})
      message(FATAL_ERROR "${user} needs the library ${lib}, which no folder of this build defines")
    endif()
  endforeach()
endfunction()

# A library is POSIX-only when cmake/windows/posix-only-tests.cmake names it, or when it
# is a tavo_library that links one (noted as it is defined). On Linux nothing is.
function(tavo_posix_only_links out)
  set(${out} FALSE PARENT_SCOPE)
  if(NOT WIN32)
    return()
  endif()
  get_property(posix_only GLOBAL PROPERTY TAVO_POSIX_ONLY_LIBS)
  foreach(lib IN LISTS ARGN)
    if(lib IN_LIST posix_only OR lib IN_LIST TAVO_POSIX_ONLY_TEST_LIBS)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

# tavo_test(name SOURCES ... [LIBS ...] [DEFINITIONS ...] [LABELS label] [TIMEOUT seconds])
# On Windows a test is left out when posix-only-tests.cmake names it or when it links a
# POSIX-only library (see tavo_posix_only_links): no guard of its own is needed.
# A GoogleTest binary; each test case becomes a ctest entry, listed when ctest runs
# (inside the test network namespace), not at build time.
function(tavo_test name)
  if(NOT TAVO_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS;LABELS;DEFINITIONS" ${ARGN})
  tavo_posix_only_links(posix_only ${A_LIBS})
  if(WIN32 AND (posix_only OR name IN_LIST TAVO_POSIX_ONLY_TESTS))
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${TAVO_WARNINGS})
  if(WIN32)
    # A Windows test program with the debug sections of everything it links statically is
    # some 200 MB; compiling and linking those for about a hundred of them took half the
    # Windows build's time. The program keeps its own (see split-debug.cmake).
    target_compile_options(${name} PRIVATE -g0)
    target_link_options(${name} PRIVATE -Wl,--strip-debug)
  endif()
  target_link_libraries(${name} PRIVATE ${A_LIBS} tavo_test_main GTest::gmock GTest::gtest)
  tavo_note_links(${name} ${A_LIBS})
  if(A_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${A_DEFINITIONS})
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  # One label per test: gtest_discover_tests re-splits a list-valued property.
  set(labels unit)
  if(A_LABELS)
    set(labels ${A_LABELS})
  endif()
  # LABELS tsan is the one place that puts a test in the TSan stage of scripts/test.sh,
  # which builds the target tsan_tests (see tavo_tsan_target) and runs the label.
  if("tsan" IN_LIST labels)
    set_property(GLOBAL APPEND PROPERTY TAVO_TSAN_TESTS ${name})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${labels}")
endfunction()

# The target tsan_tests: every test binary labelled tsan.
function(tavo_tsan_target)
  get_property(tests GLOBAL PROPERTY TAVO_TSAN_TESTS)
  add_custom_target(tsan_tests)
  if(tests)
    add_dependencies(tsan_tests ${tests})
  endif()
endfunction()
