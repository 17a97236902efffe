#pragma once

#include <memory>
#include <string>

#include "tests/e2e/E2EFixture.h"

namespace portico::app {
class AppDelegate;
}  // namespace portico::app

namespace portico::platform {
class GtkShell;
struct Platform;
}  // namespace portico::platform

namespace portico::testing {

// Launches `delegate` on the installed bundle (the caller has given `platform` the web view
// factories the test needs) and shows the application's key window in a new GTK shell titled
// `title`, kept in `shell`. A launch that fails or a window that cannot be shown fails the
// running test fatally: wrap the call in ASSERT_NO_FATAL_FAILURE. Main (test) thread only.
void launchInShell(platform::Platform& platform, app::AppDelegate& delegate,
                   const std::string& title, std::unique_ptr<platform::GtkShell>& shell);

// End-to-end tests of the application in a GTK shell: launchApp() makes an application delegate
// of the registered plug-ins, gives the platform the container's web views, and launches it in a
// shell (launchInShell); the shell goes before the delegate at the end. Main (test) thread only.
class ShellAppFixture : public E2EFixture {
 protected:
  void TearDown() override;
  // Launches the application on the bundle written and shows its window titled `title`; wrap
  // the call in ASSERT_NO_FATAL_FAILURE.
  void launchApp(const std::string& title);

  std::shared_ptr<app::AppDelegate> delegate_;
  std::unique_ptr<platform::GtkShell> shell_;
};

}  // namespace portico::testing
