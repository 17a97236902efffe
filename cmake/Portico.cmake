# Shared helpers for module CMakeLists files.

# Precompiled headers. Most of a translation unit's compile time in the sanitizer build is spent
# parsing the standard library (and, in tests, GoogleTest and GoogleMock) again; each target
# precompiles the headers nearly every file of it includes once. Sources still include what they
# use: a build with PORTICO_PCH=OFF (which CI does not run) is how a missing include shows.
option(PORTICO_PCH "Precompile the standard library (and test framework) headers per target" ON)
set(PORTICO_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cstddef> <cstdint> <cstring> <filesystem> <fstream> <functional>
  <map> <memory> <mutex> <optional> <set> <sstream> <string> <string_view> <thread>
  <unordered_map> <utility> <variant> <vector>)

# portico_precompile(<target> [TEST]) gives a target the precompiled headers above (and the test
# framework's with TEST). Only C++ sources use them; a target of one or two C++ files would spend
# more on making the header than it saves, so it goes without.
function(portico_precompile target)
  cmake_parse_arguments(ARG "TEST" "" "" ${ARGN})
  if(NOT PORTICO_PCH)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  list(LENGTH sources count)
  if(count LESS 3)
    return()
  endif()
  set(headers ${PORTICO_PCH_HEADERS})
  if(ARG_TEST)
    list(APPEND headers <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  list(TRANSFORM headers PREPEND "$<$<COMPILE_LANGUAGE:CXX>:")
  list(TRANSFORM headers APPEND ">")
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()

# portico_library(<name> SOURCES <files...> [DEPS <targets...>] [PKG <pkg-config modules...>])
# Defines the static library portico_<name> with `src/` as its include root.
function(portico_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PKG" ${ARGN})
  # Fakes build into libraries of their own (named *_fake) that only tests link.
  if(NOT name MATCHES "_fake$")
    foreach(source IN LISTS ARG_SOURCES)
      if(source MATCHES "(^|/)fake/")
        message(FATAL_ERROR "portico_${name}: ${source} is a fake; build it into a *_fake library")
      endif()
    endforeach()
  endif()
  add_library(portico_${name} STATIC ${ARG_SOURCES})
  target_include_directories(portico_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  portico_precompile(portico_${name})
  if(ARG_DEPS)
    target_link_libraries(portico_${name} PUBLIC ${ARG_DEPS})
  endif()
  if(ARG_PKG)
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(PKG_${name} REQUIRED IMPORTED_TARGET ${ARG_PKG})
    target_link_libraries(portico_${name} PRIVATE PkgConfig::PKG_${name})
  endif()
endfunction()

# portico_test(<name> SOURCES <files...> [DEPS <targets...>] [TIMEOUT seconds] [LABELS ...])
# Defines one GoogleTest program per module, registered as a single ctest entry.
function(portico_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name}_tests ${ARG_SOURCES})
  target_include_directories(${name}_tests PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name}_tests PRIVATE portico_test_support ${ARG_DEPS} GTest::gmock)
  portico_precompile(${name}_tests TEST)
  add_test(NAME ${name} COMMAND ${name}_tests)
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "PORTICO_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()
