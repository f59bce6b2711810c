# Helpers shared by every folder's CMakeLists.txt.
#
#   brx_library(<name> [SOURCES ...] [DEPS ...] [HEADER_ONLY])
#   brx_test(<name> SOURCES ... [DEPS ...] [LABELS ...])
#
# A library target is named after its folder (e.g. platform_core); tests
# are registered with CTest through gtest_discover_tests. GoogleTest is
# needed only when tests are built (BRX_BUILD_TESTS).

set(BRX_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
# g++ 12 reports false -Wrestrict and -Wmaybe-uninitialized warnings inside
# libstdc++ at -O2 and above.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND BRX_WARNINGS -Wno-restrict -Wno-maybe-uninitialized)
endif()

function(brx_library name)
  cmake_parse_arguments(ARG "HEADER_ONLY" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  if(ARG_HEADER_ONLY OR NOT ARG_SOURCES)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE $<BUILD_INTERFACE:${BRX_ROOT}>)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} ${ARG_PUBLIC_DEPS})
    target_compile_features(${name} INTERFACE cxx_std_23)
  else()
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${BRX_ROOT}>)
    target_compile_options(${name} PRIVATE ${BRX_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} ${ARG_PUBLIC_DEPS})
    # The headers need C++23 (std::expected): users of a library get it too.
    target_compile_features(${name} PUBLIC cxx_std_23)
  endif()
endfunction()

function(brx_test name)
  if(NOT BRX_BUILD_TESTS)
    # A placeholder that is never built, so that folders may still set
    # properties on the test target; it needs no GoogleTest.
    add_executable(${name} EXCLUDE_FROM_ALL ${BRX_ROOT}/cmake/skipped_target.cpp)
    return()
  endif()
  # ONE_PROCESS: the binary is one CTest test instead of one per case; for
  # large generated suites whose cases take less than the binary's start-up.
  cmake_parse_arguments(ARG "ONE_PROCESS" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${BRX_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE BRX_SOURCE_DIR="${BRX_ROOT}"
                                             BRX_BINARY_DIR="${BRX_BINARY_ROOT}")
  if(ARG_ONE_PROCESS)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()
