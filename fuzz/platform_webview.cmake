# The host filter's reading of the request heads WebKit's network process (or any local program)
# sends it.
portico_fuzzer(host_filter_request DEPS portico_platform_webview_webkitgtk)
