#include "app/LinuxPlatform.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "platform/device/DeviceProfile.h"
#include "platform/ipc/AppRouter.h"
#include "tests/support/Processes.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace portico::app {
namespace {

namespace fs = std::filesystem;

void writeText(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

using testing::ScopedEnv;

class LinuxPlatformSetTest : public ::testing::Test {
 protected:
  LinuxPlatformSetTest() {
    writeText(dir_ / "bundle/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
              "<key>CFBundleIdentifier</key><string>com.portico.linuxset</string>"
              "<key>CFBundleURLTypes</key><array><dict><key>CFBundleURLSchemes</key><array>"
              "<string>linuxset</string></array></dict></array></dict></plist>");
  }

  base::Result<std::unique_ptr<platform::Platform>> make(
      std::optional<fs::path> profile, std::optional<fs::path> camera = std::nullopt) {
    return makeLinuxPlatform(
        {dir_ / "bundle", dir_ / "home", std::move(profile), std::move(camera)});
  }

  testing::TempDir dir_;
  ScopedEnv dataHome_{"XDG_DATA_HOME", (dir_ / "data").string()};
  ScopedEnv dataDirs_{"XDG_DATA_DIRS", (dir_ / "system").string()};
};

// The application's set can be installed as it is: no service is missing, even one it could not
// make (the shared pasteboard folder falls back to one of its own).
// Its fixture sets the environment: each test runs in a process of its own, before any thread.
PORTICO_EACH_TEST_IN_ITS_OWN_PROCESS(LinuxPlatformSetTest);

TEST_F(LinuxPlatformSetTest, TheSetIsComplete) {
  ScopedEnv shared("PORTICO_SHARED", (dir_ / "not-a-folder").string());
  writeText(dir_ / "not-a-folder", "a file where the shared folder would be");
  auto services = make(std::nullopt);
  ASSERT_TRUE(services.ok()) << services.error().localizedDescription();
  EXPECT_EQ(platform::missingService(**services), nullptr);
  EXPECT_EQ((*services)->webViewFactory(), nullptr);  // until the launcher installs its own
  EXPECT_TRUE((*services)->cameraFolder.empty());     // no folder camera unless one is named
  EXPECT_EQ((*services)->liveCamera, "auto");         // the desktop's camera, if it has one
}

// The live forms of --camera are kept as given; anything else is a folder, as before.
TEST_F(LinuxPlatformSetTest, LiveCameraFormsAreNotFolders) {
  struct Case {
    fs::path argument;
    std::string live;
    fs::path folder;
  } cases[] = {
      {"none", "none", {}},
      {"auto", "auto", {}},
      {"/dev/video7", "/dev/video7", {}},
      {"pipeline:videotestsrc ! videoflip", "pipeline:videotestsrc ! videoflip", {}},
      {"shots", "", fs::current_path() / "shots"},
      {"./auto", "", fs::current_path() / "./auto"},
  };
  for (const Case& c : cases) {
    auto services = make(std::nullopt, c.argument);
    ASSERT_TRUE(services.ok()) << services.error().localizedDescription();
    EXPECT_EQ((*services)->liveCamera, c.live) << c.argument;
    EXPECT_EQ((*services)->cameraFolder, c.folder) << c.argument;
  }
}

// The camera's folder is kept absolute, and need not exist yet (the camera is then unavailable).
TEST_F(LinuxPlatformSetTest, TheCameraFolderIsKeptAbsolute) {
  auto services = make(std::nullopt, fs::path("shots"));
  ASSERT_TRUE(services.ok()) << services.error().localizedDescription();
  EXPECT_EQ((*services)->cameraFolder, fs::current_path() / "shots");
}

TEST_F(LinuxPlatformSetTest, TheDeviceProfileFileDescribesTheDevice) {
  writeText(dir_ / "profiles/pad.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
            "<key>machine</key><string>iPad4,1</string>"
            "<key>samples</key><string>motion.txt</string></dict></plist>");
  auto services = make(dir_ / "profiles/pad.plist");
  ASSERT_TRUE(services.ok()) << services.error().localizedDescription();
  const platform::DeviceProfile& device = *(*services)->deviceProfile;
  EXPECT_EQ(device.machine(), "iPad4,1");
  EXPECT_EQ(device.model(), "iPhone");  // the default under the profile
  EXPECT_EQ(device.pathValue("samples"), dir_ / "profiles/motion.txt");

  auto defaults = make(std::nullopt);
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ((*defaults)->deviceProfile->machine(), "iPhone7,2");

  // A profile asked for by name that is missing or damaged stops the launch.
  writeText(dir_ / "profiles/bad.plist", "<plist><dict>");
  for (const char* name : {"profiles/none.plist", "profiles/bad.plist", "profiles"}) {
    EXPECT_FALSE(make(dir_ / name).ok()) << name;
  }
}

// The desktop's applications come from GIO, which reads the XDG folders once per process.
TEST_F(LinuxPlatformSetTest, DesktopApplicationsAreTheInstalledPeers) {
  if (!testing::runsInFreshProcess()) return;
  writeText(dir_ / "data/applications/parley.desktop",
            "[Desktop Entry]\nType=Application\nName=Parley\nExec=true %u\n"
            "MimeType=x-scheme-handler/parley;x-scheme-handler/linuxset;\n"
            "X-Portico-BundleIdentifier=com.parley\n");
  writeText(dir_ / "system/applications/hallo.desktop",
            "[Desktop Entry]\nType=Application\nName=Hallo\nExec=true %u\n"
            "MimeType=x-scheme-handler/hallo;\n");
  ASSERT_TRUE(testing::updateDesktopDatabase(dir_ / "data/applications"));
  ASSERT_TRUE(testing::updateDesktopDatabase(dir_ / "system/applications"));
  auto services = make(std::nullopt);
  ASSERT_TRUE(services.ok()) << services.error().localizedDescription();
  platform::AppRouter& router = *(*services)->appRouter;
  EXPECT_TRUE(router.canOpenURL("parley://app/"));
  EXPECT_TRUE(router.canOpenURL("hallo://x"));
  EXPECT_FALSE(router.canOpenURL("koko://x"));
  ASSERT_TRUE(router.installedApp("com.parley").has_value());
  // The application's own scheme stays its own.
  EXPECT_EQ(router.installedApp("com.parley")->urlSchemes, std::vector<std::string>{"parley"});
  EXPECT_TRUE(router.canOpenURL("http://example.com/"));  // the desktop opener
}

}  // namespace
}  // namespace portico::app
