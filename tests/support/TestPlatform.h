#pragma once

#include <filesystem>
#include <memory>

#include "platform/Platform.h"

namespace portico::platform {
class RunLoop;
}

namespace portico::testing {

// The bundle identifier of the test platform's bundle, defaults and router.
inline constexpr const char* kTestBundleIdentifier = "com.portico.test";

// A complete platform set for tests (and benchmarks) over `mainRunLoop`, keeping its files under
// `root` (which must exist): a fresh notification center; the sandbox at root/home; a bundle at
// root/bundle (no files; Info.plist names kTestBundleIdentifier); user defaults and a keychain in
// the sandbox; pasteboards shared in root/pasteboards; an application router with no peer
// applications whose desktop opener records the URLs it is given (platform::FakeURLOpener); the
// default device profile; system sounds that are only listed; a cookie jar; the libcurl URL loader
// using that jar (tests stand their servers up on loopback); a scripted reachability provider
// (platform::net:: FakeReachabilityProvider, everything reachable); a headless application; and a
// web-view factory making platform::FakeWebView; a device without a modem
// (platform::FakeTelephony); the camera folder root/camera, not made (no camera until a test
// creates it). Fixtures replace members they need otherwise (never with null).
std::unique_ptr<platform::Platform> makeTestPlatform(
    const std::filesystem::path& root, std::shared_ptr<platform::RunLoop> mainRunLoop);

}  // namespace portico::testing
