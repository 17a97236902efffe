#include "container/NavigationPolicy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/net/URL.h"
#include "tests/support/PlatformFixture.h"
#include "tests/support/TempDir.h"

namespace portico::container {
namespace {

namespace fs = std::filesystem;

class NavigationPolicyTest : public portico::testing::PlatformFixture {};

// The main view loads the files of the bundle, and no other: the application's home (whatever
// servers sent), a file beside the bundle, one a ".." leads out to, and one a link inside leads
// out to are not allowed; a link outside that leads in names a file inside. A frame is held to the
// same.
TEST_F(NavigationPolicyTest, LoadsFilesOnlyFromTheBundle) {
  portico::testing::TempDir dir;
  const fs::path bundle = dir / "app bundle";
  const fs::path home = dir / "home";
  fs::create_directories(bundle / "www");
  fs::create_directories(home / "Documents");
  fs::create_directories(dir / "outside");
  fs::create_directories(dir / "home-other");
  fs::create_symlink(dir / "outside", bundle / "www/out");
  fs::create_symlink(home / "Documents", bundle / "www/documents");
  fs::create_symlink(bundle, dir / "bundle-link");

  NavigationPolicy policy;
  policy.bundleFolder = bundle;
  auto file = [](const fs::path& path) {
    return platform::net::URL::fileURLWithPath(path.string()).absoluteString();
  };
  struct Case {
    std::string address;
    NavigationDecision decision;
  };
  const std::vector<Case> cases = {
      {file(bundle / "www/index.html"), NavigationDecision::kLoad},
      {file(bundle / "www/missing.html"), NavigationDecision::kLoad},
      {file(home / "Documents/page.html"), NavigationDecision::kRefuseNotAllowed},
      {file(bundle / "www/documents/page.html"), NavigationDecision::kRefuseNotAllowed},
      {file(dir / "bundle-link/www/index.html"), NavigationDecision::kLoad},
      {file(dir / "outside/page.html"), NavigationDecision::kRefuseNotAllowed},
      {file(dir / "home-other/page.html"), NavigationDecision::kRefuseNotAllowed},
      {file(bundle / "www") + "/../../outside/page.html", NavigationDecision::kRefuseNotAllowed},
      {file(bundle / "www") + "/../www/index.html", NavigationDecision::kLoad},
      {file(bundle / "www/out/page.html"), NavigationDecision::kRefuseNotAllowed},
      {"file:///etc/passwd", NavigationDecision::kRefuseNotAllowed},
      {"file://elsewhere.test/page.html", NavigationDecision::kRefuseNotAllowed},
  };
  for (bool mainFrame : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.address + (mainFrame ? " (page)" : " (frame)"));
      std::optional<platform::net::URL> url = platform::net::URL::parse(c.address);
      ASSERT_TRUE(url);
      NavigationPolicy::Page page;
      page.mainFrame = mainFrame;
      page.pageURL = *platform::net::URL::parse(file(bundle / "www/index.html"));
      bool usedLoadFromString = false;
      EXPECT_EQ(policy.decide(*url, page, usedLoadFromString), c.decision);
    }
  }
}

}  // namespace
}  // namespace portico::container
