# The platform's JSON serialization: reading arbitrary bytes, then writing what was read.
portico_fuzzer(platform_json DEPS portico_platform_json)
if(TARGET platform_json_fuzz AND PORTICO_BUILD_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # RapidJSON 1.1's internal stack compares `null + size` before its first allocation, which
  # clang's pointer-overflow check reports on every text; nothing is read or written through it.
  target_compile_options(portico_platform_json PRIVATE -fno-sanitize=pointer-overflow)
endif()
