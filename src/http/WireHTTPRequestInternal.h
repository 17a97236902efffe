#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/WireFileStream.h"
#include "platform/net/HTTPStream.h"
#include "platform/net/URL.h"

namespace portico::platform {
class RunLoop;
struct URLProtectionSpace;
}  // namespace portico::platform

namespace portico::http {

// Engine state shared by the requests of one context (WireHTTPContext). Internal to the engine.

// One kept-alive connection record of the pool.
struct WireConnectionRecord {
  int32_t id = 0;
  std::string host;
  int32_t port = 0;  // the port written in the URL, 0 when none
  std::string scheme;
  std::optional<uint32_t> request;  // the request using it; empty while idle
  std::shared_ptr<platform::net::HTTPStream> stream;
  std::optional<std::chrono::steady_clock::time_point> expires;
};

// True when `a` and `b` have the same origin: scheme and host (letter case ignored) and port
// (the scheme's default when none is written).
bool isSameOrigin(const platform::net::URL& a, const platform::net::URL& b);
// True when `a` and `b` have the same host text, written port (an explicit port never equals an
// absent one) and scheme.
bool isSameHostPortScheme(const platform::net::URL& a, const platform::net::URL& b);

// Gathers the calls one step of a request's thread makes for the main thread (reports, the
// activity indicator) and posts them there together when the step ends, in the order they were
// made: the main thread wakes once per step instead of once per call. Scopes nest on a thread;
// the outermost one for a loop posts. Calls made outside any scope are posted at once. On the
// main thread itself calls run at once, unless a scope opened there with kDeferOnMainThread
// collects them: a request started from the main thread prepares there, and its reports must not
// run inside the caller's start call.
class WireMainThreadBatch {
 public:
  enum Mode { kOffMainThread, kDeferOnMainThread };
  explicit WireMainThreadBatch(platform::RunLoop& main, Mode mode = kOffMainThread);
  ~WireMainThreadBatch();
  WireMainThreadBatch(const WireMainThreadBatch&) = delete;
  WireMainThreadBatch& operator=(const WireMainThreadBatch&) = delete;

  // Runs `fn` on `main`: with the batch open for `main` on this thread (on the main thread only
  // a deferring one), else at once on the main thread, else in a post of its own. Any thread.
  static void run(platform::RunLoop& main, std::function<void()> fn);
  // True when run() would call at once: on the main thread with no deferring scope open there.
  static bool runsAtOnce(platform::RunLoop& main);

  // Moves what the scope collecting for `main` on this thread holds into `held`, so that it is
  // not posted when that scope ends (a step whose next step follows in the same turn); take()
  // puts held calls back first into the collecting scope of a later step. Without such a scope
  // (on the main thread, or outside any scope) hold() keeps nothing and take() posts at once.
  static void hold(platform::RunLoop& main, std::vector<std::function<void()>>& held);
  static void take(platform::RunLoop& main, std::vector<std::function<void()>>& held);

  // While it lives, the calling thread has no batch open: what the open ones hold is posted now,
  // and calls go out one by one (a nested loop run inside a step must not hold back the reports
  // of the steps it runs).
  class Pause {
   public:
    Pause();
    ~Pause();
    Pause(const Pause&) = delete;
    Pause& operator=(const Pause&) = delete;

   private:
    WireMainThreadBatch* paused_;
  };

 private:
  void flush();
  // The scope collecting for `main` on this thread off the main thread, if any.
  static WireMainThreadBatch* collectingOffMain(platform::RunLoop& main);

  platform::RunLoop& main_;
  WireMainThreadBatch* outer_;  // the scope this one is inside on the same thread
  bool collecting_;             // no outer scope collects for the same loop
  bool onMainThread_;           // opened on `main_`'s own thread with kDeferOnMainThread
  std::vector<std::function<void()>> calls_;
};

// The protection spaces of the permanent credential storage: a server's (host, port — 0 for
// none —, protocol, realm) and an HTTP proxy's (the protocol takes no part).
platform::URLProtectionSpace wireServerSpace(const std::string& host, int32_t port,
                                             const std::string& protocol,
                                             const std::optional<std::string>& realm);
platform::URLProtectionSpace wireProxySpace(const std::string& host, int32_t port,
                                            const std::optional<std::string>& realm);

// A new file of the engine's own (WireFileStream::create) with a name no other of this process
// has ("wire-<pid>-<ns>-<n>") in `folder`, the application's temporary folder (the system's when
// empty), open for writing. A name something else already holds is passed over for the next.
// Fails with the system's error when no file can be made there. Any thread.
struct WireTemporaryFile {
  std::string path;
  std::unique_ptr<WireFileStream> stream;
};
base::Result<WireTemporaryFile> wireTemporaryFile(const std::filesystem::path& folder);

}  // namespace portico::http
