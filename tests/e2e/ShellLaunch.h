#pragma once

#include <memory>
#include <string>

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

}  // namespace portico::testing
