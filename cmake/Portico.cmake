# Shared helpers for module CMakeLists files.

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
  if(ARG_DEPS)
    target_link_libraries(portico_${name} PUBLIC ${ARG_DEPS})
  endif()
  if(ARG_PKG)
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(PKG_${name} REQUIRED IMPORTED_TARGET ${ARG_PKG})
    target_link_libraries(portico_${name} PRIVATE PkgConfig::PKG_${name})
  endif()
endfunction()

# portico_test(<name> SOURCES <files...> [DEPS <targets...>] [TIMEOUT seconds] [LABELS ...]
#              [GSTREAMER])
# Defines one GoogleTest program per module, registered as a single ctest entry. GSTREAMER marks a
# program that loads many GStreamer plug-ins: GLib drops its first block of quarks, allocated while
# it loads, once more than fit in it are registered (as GStreamer's libav plug-in registers
# itself). tests/e2e/lsan.supp names that memory by the loader's frame, which only the full
# unwinder finds through GLib; it makes every allocation slower, so such a program may need a
# longer TIMEOUT.
function(portico_test name)
  cmake_parse_arguments(ARG "GSTREAMER" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name}_tests ${ARG_SOURCES})
  target_include_directories(${name}_tests PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name}_tests PRIVATE portico_test_support ${ARG_DEPS} GTest::gmock)
  add_test(NAME ${name} COMMAND ${name}_tests)
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "PORTICO_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  if(ARG_GSTREAMER)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT
      "PORTICO_SOURCE_DIR=${CMAKE_SOURCE_DIR};ASAN_OPTIONS=fast_unwind_on_malloc=0;LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/e2e/lsan.supp:print_suppressions=0")
  endif()
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()
