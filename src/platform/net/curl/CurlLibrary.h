#pragma once

#include <curl/curl.h>

namespace portico::platform::net::curl {

// The libcurl functions the URL loader calls. libcurl (and what it pulls in: TLS stacks, LDAP,
// SSH, RTMP, Kerberos) is opened at the first native load rather than at start, which most
// starts never reach before their first page shows.
struct CurlLibrary {
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_setopt) multi_setopt;
  decltype(&::curl_multi_socket_action) multi_socket_action;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

// libcurl, opened and globally initialised on the first call (a missing libcurl is logged and
// aborts, as it would have at start). Thread-safe.
const CurlLibrary& curlLibrary();

}  // namespace portico::platform::net::curl
