#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "platform/net/CookieMirror.h"

// WebKit's types, declared here so that this header needs no WebKit header.
typedef struct _WebKitCookieManager WebKitCookieManager;
typedef struct _WebKitWebsiteDataManager WebKitWebsiteDataManager;
typedef struct _WebKitWebView WebKitWebView;

namespace portico::platform {

// The cookies of one WebKit website data manager (the pages' cookies) as a store a CookieMirror
// keeps in step with the process's CookieStorage. Adds and deletes go to WebKit's network process
// in the order they are made; fetch answers and change reports come from WebKit's callbacks on
// the main thread, at once, also while a web view waits for WebKit (the mirror only reads WebKit
// and fills the thread-safe CookieStorage, so nothing of the application runs inside the wait).
// Cookies made here carry no SameSite restriction, as the process's own cookies have none. Main
// thread only.
class WebKitCookieStore final : public net::MirroredCookieStore {
 public:
  // A store over the cookies of `dataManager` (kept alive while calls to it run, also after the
  // store is gone). With `file` given, WebKit
  // keeps persistent cookies in that SQLite file (its folder is made when missing): they survive
  // restarts, while session cookies end with the process.
  WebKitCookieStore(WebKitWebsiteDataManager* dataManager, const std::filesystem::path& file);
  ~WebKitCookieStore() override;
  WebKitCookieStore(const WebKitCookieStore&) = delete;
  WebKitCookieStore& operator=(const WebKitCookieStore&) = delete;

  // Has WebKit keep the persistent cookies of `manager` in the SQLite file `file`, making its
  // folder when missing; with `file` empty, does nothing.
  static void keepPersistentCookies(WebKitCookieManager* manager,
                                    const std::filesystem::path& file);

  // Tells `mirror` of every response the pages of `view` receive, redirects included
  // (CookieMirror::storeMayHaveChanged): a response may set cookies, and WebKit can report that
  // change after the page, having read the response, has already called a plug-in whose native
  // request must send them. Set-Cookie fields never reach the application (WebKit keeps them
  // from the pages' processes), so every response counts. Holds `mirror` weakly, for as long
  // as the view lives. Main thread only.
  static void watchPageResponses(WebKitWebView* view, std::weak_ptr<net::CookieMirror> mirror);

  void addCookie(const net::HTTPCookie& cookie) override;
  void deleteCookie(const net::HTTPCookie& cookie) override;
  void setAcceptPolicy(net::HTTPCookieAcceptPolicy policy) override;
  void fetchAllCookies(FetchDone done) override;
  void setChangeHandler(std::function<void()> changed) override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace portico::platform
