#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Value.h"
#include "platform/Geometry.h"
#include "sdk/koko_openapi/api/KokoURLCoding.h"

namespace portico::platform {
class Application;
class Bundle;
class View;
class ViewController;
class Window;
class DeviceProfile;
class RunLoop;
class Timer;
}  // namespace portico::platform

namespace portico::sdk::koko_openapi {

// The SDK version sent as "sdkv" and in the reports.
inline constexpr const char* kKokoSdkVersion = "2.8";

// The tool's own sequence numbers, apart from the Open API call numbers: 1 first, then one more per
// number, wrapping to 0 after 2^32 - 1. One per SDK context. Thread-safe (callers never share a
// number).
class ZzToolSeq {
 public:
  ZzToolSeq() = default;
  ZzToolSeq(const ZzToolSeq&) = delete;
  ZzToolSeq& operator=(const ZzToolSeq&) = delete;

  uint32_t next() { return value_.fetch_add(1, std::memory_order_relaxed) + 1; }

 private:
  std::atomic<uint32_t> value_{0};
};

// The small services the Koko SDKs share: the SDK description, the query builder, the scheme check,
// the application's name and OS version, and the coding of the web login's access token. Stateless
// apart from what the arguments carry; thread-safe.
class ZzApiTool {
 public:
  // The SDK description sent with every Open API request: "sdkv" "2.8", "sdkp" "i", "status_os"
  // (the OS version text), "status_machine" (the hardware model, "i386" when empty) and
  // "status_version" (the OS version's leading integer). A new dictionary on every call.
  static base::DictionaryRef SDKInfo(const platform::DeviceProfile& device);
  // The hardware model ("hw.machine"); "i386" when the profile has none.
  static std::string ZZOSDKdeviceMachine(const platform::DeviceProfile& device);

  // `base` followed by "?" before the first pair and "&" before every other one (a second "?"
  // when the base already has a query), each pair as the key unescaped, "=" and the value escaped
  // with valueEscaped(). No pairs: the base unchanged. None when there is no base.
  static std::optional<std::string> GetURLWithParam(const std::optional<std::string>& base,
                                                    const QueryPairs& params);
  // The query builder's value escaping: everything that may not stand in a URL and every
  // character of "!*’();:&=+$,/?%#[]" becomes %XX of its UTF-8 bytes; the ASCII apostrophe and
  // "@" stay.
  static std::string valueEscaped(std::string_view value);

  // True when the bundle's "CFBundleURLTypes" registers `scheme` (exact, case-sensitive).
  static bool isRegistSchemeInfoPlistFile(const platform::Bundle& bundle,
                                          const std::optional<std::string>& scheme);
  // The localized or Info.plist "CFBundleDisplayName", else "CFBundleName"; none when neither.
  static std::optional<std::string> getAppDisplayName(const platform::Bundle& bundle);
  // The OS version text as the device reports it ("7.1.2"), and its value as a single-precision
  // float widened to double (7.1 for "7.1.2").
  static std::string systemVersionString(const platform::DeviceProfile& device);
  static double systemVersion(const platform::DeviceProfile& device);
  // The Info.plist "zuzurivSDKResource" when it is a dictionary.
  static base::DictionaryRef getAppDefinePath(const platform::Bundle& bundle);

  // Codes `token` with `key`: each UTF-16 unit XOR the key's unit at the same index modulo the
  // key's length, as two (or more) lower-case hex digits. None for no token or an empty key.
  static std::optional<std::string> encryAccessToken(const std::optional<std::string>& token,
                                                     std::string_view key);
  // Reverses encryAccessToken for tokens of 8-bit characters. None for no token, an empty key or
  // an odd length.
  static std::optional<std::string> decodeAccessToken(const std::optional<std::string>& token,
                                                      std::string_view key);
  // The byte of two hex digits ("0"-"9", "a"-"f", "A"-"F"); 0 for any other length.
  static int NSString16toNSNumber(std::string_view pair);
  // A random lower-case hex key of even length from 2 to 16, from the platform's cryptographic
  // random source.
  static std::string random16Str();
  // The next number of `counter` as decimal text ("1" first).
  static std::string seq(ZzToolSeq& counter) { return std::to_string(counter.next()); }

  // ---- Windows (main thread only).

  // `view`'s frame moved sideways by one frame width: right for a non-zero `direction`, left
  // for 0.
  static platform::Rect calcFrameByOrientation(int direction, const platform::View& view);
  // Moves every window of `application` but those in `keep` one width to the right (off the
  // screen), over 0.3 s when `animated`; IntoScreen moves them one width back to the left.
  static void MoveAllWindowOutOfScreen(platform::Application& application, platform::RunLoop& loop,
                                       const std::vector<std::shared_ptr<platform::Window>>& keep,
                                       bool animated);
  static void MoveAllWindowIntoScreen(platform::Application& application, platform::RunLoop& loop,
                                      const std::vector<std::shared_ptr<platform::Window>>& keep,
                                      bool animated);
  // One named view animation of `duration` seconds that sets `window`'s frame to `rect` (only
  // for animation id 0); `didStop` (may be empty) hears its end.
  static void MoveWindowAnimation(
      platform::Window& window, int animationId, platform::Rect rect, double duration,
      const std::string& name, platform::RunLoop& loop,
      std::function<void(const std::string& name, bool finished)> didStop = {});
  // The windows of `application` none of whose four corners lies inside `screen` (a corner on
  // the right or bottom edge lies outside), in the application's order.
  static std::vector<std::shared_ptr<platform::Window>> windowsOffScreen(
      const platform::Application& application, platform::Rect screen);
  // The controller shown on top of `controller`: down the chain of presented controllers and
  // the top of each navigation stack.
  static std::shared_ptr<platform::ViewController> topViewController(
      std::shared_ptr<platform::ViewController> controller);
};

// The second copy of the query builder, used by the social dialogs; the same function.
struct URLTools {
  static std::optional<std::string> GetURLWithParam(const std::optional<std::string>& base,
                                                    const QueryPairs& params) {
    return ZzApiTool::GetURLWithParam(base, params);
  }
};

// Runs `block` on `loop` after `delay`; the call is dropped when the returned timer is destroyed.
// Main thread only.
[[nodiscard]] std::unique_ptr<platform::Timer> performBlock(platform::RunLoop& loop,
                                                            std::function<void()> block,
                                                            std::chrono::milliseconds delay);

}  // namespace portico::sdk::koko_openapi
