# The container's JSON codec: decoding arbitrary bytes, then encoding what was decoded.
portico_fuzzer(json_decode DEPS portico_container_json)
if(TARGET json_decode_fuzz AND PORTICO_BUILD_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # Coverage feedback from inside the codec, not only from the fuzz target itself.
  target_compile_options(portico_container_json PRIVATE -fsanitize=fuzzer-no-link)
endif()
