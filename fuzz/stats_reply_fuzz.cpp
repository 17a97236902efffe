// Feeds arbitrary bytes to the statistics SDK as the deciphered reply of a delivered report: the
// JSON decoding and the online configuration it may carry. Whatever comes, the report strategy
// stays one the SDK has, and nothing crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

#include "base/Exception.h"
#include "platform/device/DeviceProfile.h"
#include "platform/ipc/Pasteboard.h"
#include "platform/net/curl/CurlURLLoader.h"
#include "platform/net/fake/FakeReachabilityProvider.h"
#include "platform/net/fake/FakeWiFiNetwork.h"
#include "platform/notification/NotificationCenter.h"
#include "platform/runloop/fake/FakeClock.h"
#include "platform/runloop/fake/FakeRunLoop.h"
#include "platform/storage/Bundle.h"
#include "platform/storage/Sandbox.h"
#include "platform/storage/UserDefaults.h"
#include "sdk/stats/TallyContext.h"
#include "sdk/stats/TallyDataConfigHolder.h"
#include "sdk/stats/TallyDispatcher.h"
#include "sdk/stats/TallyHelper.h"

using namespace portico;

namespace {

// The SDK's home for this run, removed when the fuzzer exits.
std::filesystem::path& homeFolder() {
  static auto* home = new std::filesystem::path();
  return *home;
}

sdk::stats::TallyContext& context() {
  static sdk::stats::TallyContext* context = [] {
    char folder[] = "/tmp/stats-reply-fuzz-XXXXXX";
    PORTICO_CHECK(::mkdtemp(folder) != nullptr);
    std::filesystem::path home = folder;
    homeFolder() = home;
    // Every input has been handled (and the SDK is idle) when the fuzzer exits.
    std::atexit([] {
      std::error_code ignored;  // nothing more can be done about a folder that stays
      std::filesystem::remove_all(homeFolder(), ignored);
    });
    sdk::stats::TallyServices s;
    s.mainRunLoop = std::make_shared<platform::FakeRunLoop>();
    s.notificationCenter = std::make_shared<platform::NotificationCenter>();
    s.sandbox = std::make_shared<platform::Sandbox>(home);
    s.bundle = std::make_shared<platform::Bundle>(
        home, base::Dictionary::make({{"CFBundleIdentifier", base::Value("com.portico.fuzz")}}));
    s.userDefaults = std::make_shared<platform::UserDefaults>(home / "defaults.plist");
    s.pasteboards = *platform::PasteboardServer::create(home / "pasteboards");
    s.deviceProfile = std::make_shared<platform::DeviceProfile>("com.portico.fuzz");
    s.urlLoader = platform::net::CurlURLLoader::create();
    s.reachability = std::make_shared<platform::net::FakeReachabilityProvider>();
    s.wifi = std::make_shared<platform::net::FakeWiFiNetwork>();
    s.clock = std::make_shared<platform::FakeClock>();
    auto* made = new sdk::stats::TallyContext(std::move(s), {});
    made->configHolder().loadStored([] {});
    return made;
  }();
  return *context;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sdk::stats::TallyContext& c = context();
  c.dispatcher().handleReply(base::Bytes(data, data + size));
  c.waitUntilIdle();
  int32_t strategy = c.config().reportStrategy();
  PORTICO_CHECK(strategy >= 1 && strategy <= 7);
  // Start the next input from a running SDK.
  c.config().setStatEnable(true);
  c.config().setReportStrategy(3);
  c.helper().setTallyEnableFlag(true);
  return 0;
}
