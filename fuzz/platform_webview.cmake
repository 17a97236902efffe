# The reading of the request heads WebKit's network process (or any local program) sends the web
# view's loopback servers, and the host filter's reading of what they ask. The reader's header
# needs libsoup's, which the web view module takes privately.
portico_fuzzer(host_filter_request DEPS portico_platform_webview_webkitgtk)
if(TARGET host_filter_request_fuzz)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(PORTICO_FUZZ_SOUP REQUIRED IMPORTED_TARGET libsoup-3.0)
  target_link_libraries(host_filter_request_fuzz PRIVATE PkgConfig::PORTICO_FUZZ_SOUP)
endif()
