/*
 * Opens libcurl on first use, looks up the functions by name and gives each caller the same filled
 * table. The table is returned only after global initialisation has run, so a caller cannot reach
 * libcurl through it too early.
 */
#include "platform/net/curl/CurlLibrary.h"

#include "platform/SharedLibrary.h"

namespace portico::platform::net::curl {

const CurlLibrary& curlLibrary() {
  // Threads that arrive during the first call wait until the lambda has finished; later calls only
  // return the reference.
  static const CurlLibrary library = [] {
    SharedLibrary shared = SharedLibrary::require("libcurl.so.4");
    CurlLibrary functions{};
    shared.bind(functions.easy_cleanup, "curl_easy_cleanup");
    shared.bind(functions.easy_getinfo, "curl_easy_getinfo");
    shared.bind(functions.easy_init, "curl_easy_init");
    shared.bind(functions.easy_setopt, "curl_easy_setopt");
    shared.bind(functions.multi_add_handle, "curl_multi_add_handle");
    shared.bind(functions.multi_cleanup, "curl_multi_cleanup");
    shared.bind(functions.multi_info_read, "curl_multi_info_read");
    shared.bind(functions.multi_init, "curl_multi_init");
    shared.bind(functions.multi_remove_handle, "curl_multi_remove_handle");
    shared.bind(functions.multi_setopt, "curl_multi_setopt");
    shared.bind(functions.multi_socket_action, "curl_multi_socket_action");
    shared.bind(functions.slist_append, "curl_slist_append");
    shared.bind(functions.slist_free_all, "curl_slist_free_all");
    // Before any other libcurl call, and once: the initialisation is not thread-safe, and the
    // static initialisation of `library` runs it exactly once.
    decltype(&::curl_global_init) globalInit = nullptr;
    // Held in a local rather than in the table, so users of the table have no pointer through
    // which to initialise again.
    shared.bind(globalInit, "curl_global_init");
    globalInit(CURL_GLOBAL_DEFAULT);
    return functions;
  }();
  return library;
}

}  // namespace portico::platform::net::curl
