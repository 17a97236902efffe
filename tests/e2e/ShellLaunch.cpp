/*
 * Brings the application up in a GTK shell for end-to-end tests and takes it down again: launchApp
 * prepares the delegate and the web view factory, then launchInShell launches and fills shell_.
 */
#include "tests/e2e/ShellLaunch.h"

#include <gtest/gtest.h>

#include "app/AppDelegate.h"
#include "app/LinuxPlatform.h"
#include "platform/Platform.h"
#include "platform/ui/Application.h"
#include "platform/ui/gtk/GtkShell.h"
#include "platform/webview/webkitgtk/WebKitGtkWebView.h"

namespace portico::testing {

void launchInShell(platform::Platform& platform, app::AppDelegate& delegate,
                   const std::string& title, std::unique_ptr<platform::GtkShell>& shell) {
  ASSERT_TRUE(delegate.applicationDidFinishLaunchingWithOptions(nullptr));
  base::Result<std::unique_ptr<platform::GtkShell>> made =
      platform::GtkShell::create(platform.application, &platform::WebKitGtkWebView::widgetOf);
  ASSERT_TRUE(made.ok());
  // Stored before show(), so the shell stays with the caller even when showing the window fails.
  shell = std::move(*made);
  shell->setInputMethodOf(&platform::WebKitGtkWebView::inputMethodTakes);
  ASSERT_TRUE(shell->show(platform.application->keyWindow(), title).ok());
}

void ShellAppFixture::TearDown() {
  // Resetting an empty pointer does nothing, so this also works after a launch that stopped half
  // way.
  shell_.reset();
  delegate_.reset();
  E2EFixture::TearDown();
}

void ShellAppFixture::launchApp(const std::string& title) {
  delegate_ = std::make_shared<app::AppDelegate>(app::AppDelegate::pluginRegistry(nullptr));
  platform().webViewFactory = app::webViewFactoryFor(delegate_);
  launchInShell(platform(), *delegate_, title, shell_);
}

}  // namespace portico::testing
