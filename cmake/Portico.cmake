# Shared helpers for module CMakeLists files.

# Precompiled headers. Most of a translation unit's compile time in the sanitizer build is spent
# parsing the standard library (and, in tests, GoogleTest and GoogleMock) again. Two headers are
# precompiled once for the whole build: one for the product's targets and one, with the test
# framework, for the tests; every C++ target reuses one of them. Sources still include what they
# use: a build with PORTICO_PCH=OFF (which CI does not run) is how a missing include shows.
option(PORTICO_PCH "Precompile the standard library (and test framework) headers once" ON)
set(PORTICO_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cstddef> <cstdint> <cstring> <filesystem> <fstream> <functional>
  <map> <memory> <mutex> <optional> <set> <sstream> <string> <string_view> <thread>
  <unordered_map> <utility> <variant> <vector>)

# A reused header is valid only where the compiler sees the same options as where it was made, and
# -pthread defines a macro: some targets get it from their packages, so every C++ file gets it.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-pthread>)

# portico_precompile(<target> [TEST]) makes <target> reuse the shared precompiled header (the test
# one with TEST), made by a target of its own the first time it is asked for.
function(portico_precompile target)
  cmake_parse_arguments(ARG "TEST" "" "" ${ARGN})
  if(NOT PORTICO_PCH)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  if(NOT sources)
    return()
  endif()
  set(host portico_pch)
  set(headers ${PORTICO_PCH_HEADERS})
  if(ARG_TEST)
    set(host portico_pch_test)
    list(APPEND headers <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  if(NOT TARGET ${host})
    set(source ${CMAKE_BINARY_DIR}/${host}.cpp)
    if(NOT EXISTS ${source})
      file(WRITE ${source} "// Makes the shared precompiled header; compiles to nothing.\n")
    endif()
    add_library(${host} OBJECT ${source})
    if(ARG_TEST)
      target_link_libraries(${host} PRIVATE GTest::gmock)
    endif()
    list(TRANSFORM headers PREPEND "$<$<COMPILE_LANGUAGE:CXX>:")
    list(TRANSFORM headers APPEND ">")
    target_precompile_headers(${host} PRIVATE ${headers})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${host})
endfunction()

# Unity builds (CMAKE_UNITY_BUILD=ON: the asan preset and scripts/test) compile a target's sources in
# batches, one translation unit each: the headers every source includes are read and their inline
# code generated once per batch instead of once per source. Listed here from the top of the tree,
# these compile on their own: sources whose file-local names clash with another source's of the
# same target, sources that include Xlib (whose macros, None and Status among them, break the
# sources after them in a batch), and the tests' main(), which must stay an object of its own in
# its library so that a program with a main() of its own never pulls it in.
set(PORTICO_UNITY_ALONE
  src/platform/ui/gtk/LostDisplay.cpp
  src/platform/ui/gtk/VisibleOnDesktop.cpp
  tests/support/TestMain.cpp
)

# portico_unity_alone(<target>) keeps <target>'s listed sources out of its unity batches.
function(portico_unity_alone target)
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    get_filename_component(full ${source} ABSOLUTE)
    file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${full})
    if(relative IN_LIST PORTICO_UNITY_ALONE)
      set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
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
  portico_unity_alone(portico_${name})
  if(ARG_DEPS)
    target_link_libraries(portico_${name} PUBLIC ${ARG_DEPS})
  endif()
  if(ARG_PKG)
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(PKG_${name} REQUIRED IMPORTED_TARGET ${ARG_PKG})
    target_link_libraries(portico_${name} PRIVATE PkgConfig::PKG_${name})
  endif()
endfunction()

# portico_guarded_test(<name> [OWN_DISPLAY] <program> [arguments...]) registers the ctest entry
# <name>, which runs <program> under the test guard (tests/support/guard), so that the test fails
# when a process it started outlives it, and with what ends with it: a D-Bus session bus of its
# own (dbus-run-session, where it is installed), so that a program of the tests that looks for a
# session bus finds that one, never the desktop's nor one D-Bus would start for it and leave
# running; or, with OWN_DISPLAY, an X server of its own and no session bus named, as on a display
# without a desktop session (the bus D-Bus then starts for the display ends with it).
find_program(PORTICO_DBUS_RUN_SESSION dbus-run-session)
function(portico_guarded_test name)
  cmake_parse_arguments(ARG "OWN_DISPLAY" "" "" ${ARGN})
  if(ARG_OWN_DISPLAY)
    add_test(NAME ${name} COMMAND portico_test_guard
             ${CMAKE_SOURCE_DIR}/tests/support/guard/with-own-display.sh ${ARG_UNPARSED_ARGUMENTS})
  elseif(PORTICO_DBUS_RUN_SESSION)
    add_test(NAME ${name} COMMAND portico_test_guard ${PORTICO_DBUS_RUN_SESSION} --
             ${ARG_UNPARSED_ARGUMENTS})
  else()
    add_test(NAME ${name} COMMAND portico_test_guard ${ARG_UNPARSED_ARGUMENTS})
  endif()
endfunction()

# portico_test(<name> SOURCES <files...> [DEPS <targets...>] [TIMEOUT seconds] [LABELS ...]
#              [OWN_DISPLAY])
# Defines one GoogleTest program per module, registered as a single guarded ctest entry (see
# portico_guarded_test; OWN_DISPLAY passed on).
function(portico_test name)
  cmake_parse_arguments(ARG "OWN_DISPLAY" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name}_tests ${ARG_SOURCES})
  target_include_directories(${name}_tests PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name}_tests PRIVATE portico_test_support ${ARG_DEPS} GTest::gmock)
  portico_precompile(${name}_tests TEST)
  portico_unity_alone(${name}_tests)
  if(ARG_OWN_DISPLAY)
    portico_guarded_test(${name} OWN_DISPLAY $<TARGET_FILE:${name}_tests>)
  else()
    portico_guarded_test(${name} $<TARGET_FILE:${name}_tests>)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "PORTICO_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()

# portico_bench_smoke(<folder>) makes a test, labelled `bench`, of every benchmark program (an
# executable named *_bench, the name scripts/bench runs it by) defined in <folder> or a folder
# below it: the program runs each case once, briefly, and fails the test when it fails, runs no
# case, runs a case more than once or a case stops with an error (cmake/BenchSmoke.cmake). Target properties, set before this is called:
# PORTICO_BENCH_SMOKE_ARGS go to the program's smoke run after the generic flags (for cases too
# large to run even once in a test: a filter, a smaller count); PORTICO_BENCH_UNSANITIZED marks a
# program that cannot run in a sanitizer build, whose test is made only in other builds, labelled
# `bench_unsanitized` too, and which the target bench_unsanitized builds.
set(PORTICO_BENCH_SMOKE_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/BenchSmoke.cmake)
function(portico_bench_smoke folder)
  if(NOT TARGET bench_unsanitized)
    add_custom_target(bench_unsanitized)
  endif()
  get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "EXECUTABLE" OR NOT target MATCHES "_bench$")
      continue()
    endif()
    set(labels bench)
    get_target_property(unsanitized ${target} PORTICO_BENCH_UNSANITIZED)
    if(unsanitized)
      add_dependencies(bench_unsanitized ${target})
      if(PORTICO_SANITIZE)
        continue()
      endif()
      list(APPEND labels bench_unsanitized)
    endif()
    get_target_property(arguments ${target} PORTICO_BENCH_SMOKE_ARGS)
    if(NOT arguments)
      set(arguments "")
    endif()
    add_test(NAME bench_smoke_${target}
             COMMAND ${CMAKE_COMMAND} -DOUTPUT=${CMAKE_CURRENT_BINARY_DIR}/${target}.smoke.json
                     -P ${PORTICO_BENCH_SMOKE_SCRIPT} -- $<TARGET_FILE:${target}> ${arguments})
    set_tests_properties(bench_smoke_${target} PROPERTIES LABELS "${labels}" TIMEOUT 300
      ENVIRONMENT "${PORTICO_BENCH_SMOKE_ENVIRONMENT}")
  endforeach()
  get_property(folders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
  foreach(below IN LISTS folders)
    portico_bench_smoke(${below})
  endforeach()
endfunction()
