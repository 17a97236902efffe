/*
 * Drives the splash screen through whole container launches and checks its image, spinner,
 * advertisement view and end. A launch writes the settings and starts the delegate; the first
 * orientation notification after it builds the splash. The tests then finish, fail or time out
 * loads through fake web views and a loop whose clock they advance, and look at what is hidden,
 * alerted, loaded or logged. Recording fakes stand for the advertisement service. The device
 * profile must be set before the launch, and a test with several launches drops the delegate and
 * empties webViews between them, because a launch takes the first view as its page's.
 */
#include "container/SplashScreen.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "container/ContainerPlugins.h"
#include "container/PageEvents.h"
#include "container/PorticoDelegate.h"
#include "container/PorticoViewController.h"
#include "platform/device/DeviceProfile.h"
#include "platform/net/SocketAddress.h"
#include "platform/net/URLError.h"
#include "platform/net/fake/FakeReachabilityProvider.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Application.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Window.h"
#include "platform/webview/fake/FakeWebView.h"
#include "services/startad/api/StartAdFacade.h"
#include "tests/container/BridgeFixture.h"
#include "tests/support/LogCapture.h"

namespace portico::container {
namespace {

using base::Value;

// The advertisement service's side, recorded.
class FakeAdPage : public services::startad::ZLoadStartAdWebViewDelegate {
 public:
  void setAdItem(const base::DictionaryRef& item) override { items.push_back(item); }
  bool isWebViewLoaded() const override { return loaded; }
  // The splash passes true here when an item arrives before the page has loaded, so the tests read
  // this as an item that is waiting.
  void setIsAdLoaded(bool on) override { pending = on; }
  void writeJsWithDictionary(const base::DictionaryRef&, platform::WebView&) override {}
  // Set by hand: the fake does not follow the web view's load, so a test decides when the page
  // counts as ready.
  bool loaded = false;
  bool pending = false;
  std::vector<base::DictionaryRef> items;
};

class FakeAdManager : public services::startad::ZLoadStartAdManager {
 public:
  void loadAd() override {
    // Counted before the throw, so a failed attempt counts as well.
    ++loads;
    // The reason text matters: the splash screen's log line for the failure is expected to end
    // with it.
    if (raise) throw base::Exception(base::kInternalInconsistencyException, "no database");
  }
  bool raise = false;
  int loads = 0;
};

class FakeStartAd : public services::startad::StartAdFacade {
 public:
  std::shared_ptr<services::startad::ZLoadStartAdManager> makeLoadStartAdManager(
      std::weak_ptr<services::startad::StartAdHost> h, base::DictionaryRef s) override {
    // Held weakly, as it is handed in, so this record does not keep the splash screen alive after
    // its delegate has gone.
    host = h;
    settings = s;
    // The manager exists from the fixture's construction, so a test can set raise before the
    // launch and read the number of loads after it.
    return manager;
  }
  std::shared_ptr<services::startad::ZLoadStartAdWebViewDelegate> makeLoadStartAdWebViewDelegate(
      std::weak_ptr<services::startad::StartAdHost>) override {
    return page;
  }
  std::shared_ptr<FakeAdManager> manager = std::make_shared<FakeAdManager>();
  std::shared_ptr<FakeAdPage> page = std::make_shared<FakeAdPage>();
  std::weak_ptr<services::startad::StartAdHost> host;
  base::DictionaryRef settings;
};

class SplashScreenTest : public testing::BridgeFixture {
 protected:
  SplashScreenTest() {
    // The delegate receives services when it is constructed, so the fake has to be in place before
    // launchWithImages runs.
    services.startAd = ads;
    // Bundle images: "Default.png", a fallback image and the pad images.
    for (const char* name : {"Default.png", "Splash-750.png", "Default-Portrait.png",
                             "Default-Landscape.png", "Launch-Portrait.png"}) {
      // The content is no real picture; the tests compare paths, so it is enough that the files
      // exist.
      writeText(name, "png");
    }
  }

  // Installs the profile a test prepared. launchWithImages calls this after installPlatform and
  // before the delegate is made, so a change of device takes effect with the next launch.
  void beforeLaunch() override { platform().deviceProfile = device; }

  // Launches a container whose settings are the defaults below plus the given pairs, and leaves
  // delegate and webView pointing at it. The splash is not built yet when this returns; that takes
  // a call of orientationChanged.
  void launchWithImages(std::vector<std::pair<std::string, Value>> extra) {
    // The launch entries name downloaded files below Documents, the default entries name bundle
    // images without their extension. There is no launch entry for 750x1334: such a screen uses
    // the downloaded file of 640x1136. "Missing" has no file in the bundle on purpose, for the
    // case in which no image is found.
    base::DictionaryRef settings = base::Dictionary::make(
        {{"Plugins", base::makeDictionary({{"com.portico.splashscreen", "PTSplashScreen"}})},
         {"launchImages", base::makeDictionary({{"launch320480", "l1.png"},
                                                {"default320480", "Default"},
                                                {"launch640960", "l2.png"},
                                                {"default640960", "Default"},
                                                {"launch6401136", "ads/l3.png"},
                                                {"default6401136", "Default"},
                                                {"default7501334", "Splash-750"},
                                                {"default12422208", "Missing"}})}});
    // Applied after the defaults, so a pair with one of their keys takes the place of the default.
    for (auto& [key, value] : extra) settings->set(key, value);
    writeSettings(Value(settings));
    // The settings are written before this and the device is set after it; the delegate, which
    // depends on both, comes last.
    installPlatform();
    beforeLaunch();
    PluginRegistry registry;
    registerContainerPlugins(registry);
    delegate = std::make_shared<PorticoDelegate>(std::move(registry), services);
    ASSERT_TRUE(delegate->applicationDidFinishLaunchingWithOptions(nullptr));
    // The page's view is the first one made, as the advertisement's view comes with the splash.
    // This holds only if webViews was empty before the launch.
    webView = webViews.front();
  }

  void orientationChanged() {
    // The notification carries no sender and no information, so the orientation is read from the
    // device profile, and a test must set it there beforehand.
    notifications().post(platform::kDeviceOrientationDidChangeNotification, nullptr, nullptr);
  }

  std::string bundleImage(const std::string& name) const { return (bundleDir() / name).string(); }

  // Without changes the profile has a screen of 375 by 667 points, which the frames and the
  // spinner's centre expected below rely on.
  std::shared_ptr<platform::DeviceProfile> device = std::make_shared<platform::DeviceProfile>();
  std::shared_ptr<FakeStartAd> ads = std::make_shared<FakeStartAd>();
};

TEST_F(SplashScreenTest, PhoneImagesFollowTheScreenCodeAndTheDownloadedImage) {
  struct Case {
    const char* name;
    double width, height, scale;  // points
    bool dynamic;
    bool downloaded;
    std::optional<std::string> image;  // relative to the bundle, or "DOCS:" + Documents path
  };
  // The image is chosen by pixels, that is points times scale: 375 x 667 at 2 is 750x1334, and 414
  // x 736 at 3 is 1242x2208, whose default entry names the missing file. A downloaded file goes
  // before the bundle's. With the dynamic setting off, "Default.png" is used even where downloaded
  // files exist.
  const Case cases[] = {
      {"750x1334 downloaded", 375, 667, 2, true, true, "DOCS:ads/l3.png"},
      {"750x1334 bundle", 375, 667, 2, true, false, "Splash-750.png"},
      {"code 1", 320, 480, 1, true, false, "Default.png"},
      {"code 2", 320, 480, 2, true, true, "DOCS:l2.png"},
      {"code 3", 320, 568, 2, true, true, "DOCS:ads/l3.png"},
      {"code 61, its image missing", 414, 736, 3, true, false, std::nullopt},
      {"not dynamic", 375, 667, 2, false, true, "Default.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device = std::make_shared<platform::DeviceProfile>();
    device->setScreenSize(c.width, c.height);
    device->setScreenScale(c.scale);
    // Clears the downloads of the case before. The folders are made again in either case, so it is
    // the absence of the files, not of their folder, that leads to the bundle image.
    std::filesystem::remove_all(home() / "Documents");
    for (const char* file : {"l1.png", "l2.png", "ads/l3.png"}) {
      std::filesystem::path path = home() / "Documents" / file;
      std::filesystem::create_directories(path.parent_path());
      if (c.downloaded) std::ofstream(path) << "png";
    }
    launchWithImages({{"SplashImageDynamic", Value(c.dynamic)}});
    // Dropped after the launch, so that the warning looked for below can only come from the
    // building of the splash.
    logLines.clear();
    orientationChanged();
    const auto& image = delegate->splashScreen()->imageView();
    ASSERT_TRUE(image);
    std::optional<std::string> expected;
    if (c.image && c.image->starts_with("DOCS:")) {
      // The prefix "DOCS:" is five characters long; the rest is the path below Documents.
      expected = (home() / "Documents" / c.image->substr(5)).string();
    } else if (c.image) {
      expected = bundleImage(*c.image);
    }
    // Where no image is found the view is still made, but without a path, which equals the empty
    // optional.
    EXPECT_EQ(image->imagePath(), expected);
    EXPECT_EQ(image->tag(), 1);
    EXPECT_EQ(image->rotation(), 0);
    // Both directions are checked: the warning is there when no image was found and absent when
    // one was.
    EXPECT_EQ(logged("WARNING: Splash-screen image '(null)' was not found. Orientation: 1, "
                     "iPad: 0"),
              !c.image);
    // The next case launches anew. The old container goes first, and the list is emptied so that
    // its first view is again the page's.
    delegate.reset();
    webViews.clear();
  }
}

TEST_F(SplashScreenTest, PadImagesFollowTheOrientation) {
  struct Case {
    int orientation;
    platform::InterfaceOrientation statusBar;
    const char* image;
    double rotation;
  };
  const double pi = std::numbers::pi;
  // Orientations 3 and 4 give the landscape image although the status bar says portrait, so a
  // known device orientation goes first. 1 and 2 share the portrait image, with 2 turned by half a
  // circle. The last row ends with the same image and rotation as orientation 4.
  const Case cases[] = {
      {1, platform::InterfaceOrientation::Portrait, "Default-Portrait.png", 0},
      {2, platform::InterfaceOrientation::Portrait, "Default-Portrait.png", pi},
      {3, platform::InterfaceOrientation::Portrait, "Default-Landscape.png", pi / 2},
      {4, platform::InterfaceOrientation::Portrait, "Default-Landscape.png", -pi / 2},
      {5, platform::InterfaceOrientation::Portrait, "Default-Portrait.png", 0},
      // An unknown orientation falls back to the status bar's.
      {6, platform::InterfaceOrientation::LandscapeLeft, "Default-Landscape.png", -pi / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.orientation);
    device = std::make_shared<platform::DeviceProfile>();
    device->setUserInterfaceIdiom(platform::UserInterfaceIdiom::Pad);
    device->setScreenSize(768, 1024);
    device->setOrientation(c.orientation);
    launchWithImages({{"SplashImageDynamic", Value(true)}});
    // Has to come before the notification, since the splash is built, and its orientation settled,
    // in answer to that.
    platform().application->setStatusBarOrientation(c.statusBar);
    orientationChanged();
    ASSERT_TRUE(delegate->splashScreen()->imageView());
    EXPECT_EQ(delegate->splashScreen()->imageView()->imagePath(), bundleImage(c.image));
    EXPECT_DOUBLE_EQ(delegate->splashScreen()->imageView()->rotation(), c.rotation);
    // Pads fill the screen.
    EXPECT_EQ(delegate->splashScreen()->imageView()->frame(),
              (platform::Rect{{0, 0}, {768, 1024}}));
    delegate.reset();
    webViews.clear();
  }
  // The information dictionary's launch image name.
  writeText("Info.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>com.portico.test</string>
<key>UILaunchImageFile</key><string>Launch</string>
</dict></plist>
)");
  device = std::make_shared<platform::DeviceProfile>();
  device->setUserInterfaceIdiom(platform::UserInterfaceIdiom::Pad);
  device->setOrientation(2);
  // The dynamic setting is left out here and the image still follows the orientation: "Launch"
  // gets the suffix "-Portrait" for orientation 2, and the view is turned by pi.
  launchWithImages({});
  orientationChanged();
  EXPECT_EQ(delegate->splashScreen()->imageView()->imagePath(), bundleImage("Launch-Portrait.png"));
  EXPECT_DOUBLE_EQ(delegate->splashScreen()->imageView()->rotation(), std::numbers::pi);
}

TEST_F(SplashScreenTest, PlacementLeavesTheStatusBarOnOldSystems) {
  struct Case {
    const char* version;
    bool dynamic;
    platform::Rect frame;
  };
  // On 6.1 with the dynamic setting the image starts 20 points down and is shorter by the same
  // amount, 667 - 20 = 647. Without that setting, or from 7.0, it covers the whole screen.
  const Case cases[] = {
      {"6.1", true, {{0, 20}, {375, 647}}},
      {"6.1", false, {{0, 0}, {375, 667}}},
      {"7.0", true, {{0, 0}, {375, 667}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version) + (c.dynamic ? " dynamic" : ""));
    device = std::make_shared<platform::DeviceProfile>();
    device->setSystemVersion(c.version);
    launchWithImages({{"SplashImageDynamic", Value(c.dynamic)}});
    orientationChanged();
    EXPECT_EQ(delegate->splashScreen()->imageView()->frame(), c.frame);
    EXPECT_EQ(delegate->splashScreen()->imageView()->autoresizingMask(),
              platform::kAutoresizingNone);
    delegate.reset();
    webViews.clear();
  }
}

TEST_F(SplashScreenTest, SpinnerStyleAndPresence) {
  using Style = platform::ActivityIndicatorViewStyle;
  struct Case {
    Value top;
    Value shown;
    Style style;
    bool inWindow;
  };
  // A null Value stands for a key that is left out of the settings. The style names are
  // case-sensitive: "White" is not recognised and gives gray, as a missing key does.
  const Case cases[] = {
      {"whiteLarge", Value(), Style::WhiteLarge, true},
      {"white", true, Style::White, true},
      {"gray", Value(), Style::Gray, true},
      {"White", Value(), Style::Gray, true},
      {Value(), Value(), Style::Gray, true},
      {"white", false, Style::White, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.top.debugDescription() + " " + c.shown.debugDescription());
    std::vector<std::pair<std::string, Value>> extra;
    // Null values are not written at all, so these cases test an absent key and not a key with an
    // empty value.
    if (!c.top.isNull()) extra.emplace_back("TopActivityIndicator", c.top);
    if (!c.shown.isNull()) extra.emplace_back("ShowSplashScreenSpinner", c.shown);
    launchWithImages(extra);
    orientationChanged();
    const auto& spinner = delegate->splashScreen()->activityView();
    ASSERT_TRUE(spinner);
    EXPECT_EQ(spinner->style(), c.style);
    EXPECT_EQ(spinner->tag(), 2);
    EXPECT_TRUE(spinner->isAnimating());
    // The middle of the default screen: 375 / 2 and 667 / 2.
    EXPECT_EQ(spinner->center(), (platform::Point{187.5, 333.5}));
    // With the spinner turned off in the settings it is still made, styled and animating, and
    // merely not put into the window. Code that uses activityView can therefore count on it once
    // the splash is built.
    EXPECT_EQ(spinner->superview() == delegate->window(), c.inWindow);
    delegate.reset();
    webViews.clear();
  }
}

TEST_F(SplashScreenTest, OnlyTheFirstOrientationChangeBuildsTheSplash) {
  launchWithImages({});
  EXPECT_FALSE(delegate->splashScreen()->imageView());
  orientationChanged();
  // Holding the view keeps it alive, so the comparison after the second change cannot be met by a
  // new view at the same address.
  std::shared_ptr<platform::ImageView> first = delegate->splashScreen()->imageView();
  ASSERT_TRUE(first);
  size_t children = delegate->window()->subviews().size();
  // Root view, advertisement view, image, spinner.
  EXPECT_EQ(children, 4u);
  orientationChanged();
  EXPECT_EQ(delegate->splashScreen()->imageView(), first);
  EXPECT_EQ(delegate->window()->subviews().size(), children);
  // The second change must not start the advertisement manager again either.
  EXPECT_EQ(ads->manager->loads, 1);
}

TEST_F(SplashScreenTest, PageLoadHidesTheSplashUnlessToldNotTo) {
  // An absent key counts as true, so only an explicit false keeps the splash up after the page has
  // loaded.
  for (Value autoHide : {Value(), Value(true), Value(false)}) {
    SCOPED_TRACE(autoHide.debugDescription());
    std::vector<std::pair<std::string, Value>> extra;
    if (!autoHide.isNull()) extra.emplace_back("AutoHideSplashScreen", autoHide);
    writeText("www/index.html", "<html></html>");
    launchWithImages(extra);
    orientationChanged();
    webView->finishLoad();
    bool hides = autoHide.isNull() || autoHide.boolValue();
    EXPECT_EQ(delegate->splashScreen()->imageView()->isHidden(), hides);
    EXPECT_EQ(delegate->splashScreen()->activityView()->isHidden(), hides);
    if (hides) {
      // The last subview is the one in front, so the page's view has been raised above the splash
      // and the advertisement.
      EXPECT_EQ(delegate->window()->subviews().back(), delegate->viewController()->view());
    }
    delegate.reset();
    webViews.clear();
  }
}

// The start page whose document has committed ends its load (the splash goes, the page is told
// DeviceInfo) when its time-out passes, at the latest, whatever pictures it still loads; nothing
// of it is stopped, and its real end, when it comes, is the same end. Its scripts have run long
// before: a URL handed meanwhile reached it at once.
TEST_F(SplashScreenTest, TheStartPageLoadEndsAtItsTimeOutOnceItsDocumentHasCommitted) {
  writeText("www/index.html", "<html></html>");
  launchWithImages({});
  orientationChanged();
  const platform::Duration timeout = PorticoDelegate::kStartPageTimeout;
  // The commit decides what the time-out means. With it, the passing time ends the load as a
  // success; without it, the same time would bring up the error and its Try Again.
  webView->commitLoad();
  webView->documentContentLoaded();
  EXPECT_TRUE(delegate->applicationHandleOpenURL("portico-test://meanwhile"));
  // Stops one millisecond short. The splash must still be up here, and the single millisecond
  // added further down must be enough to end the load.
  loop().advance(timeout - std::chrono::milliseconds(1));
  EXPECT_EQ(webView->scriptsNotWaitedFor(),
            std::vector<std::string>{PageEvents::handleOpenURLScript("portico-test://meanwhile")});
  EXPECT_FALSE(delegate->splashScreen()->imageView()->isHidden());
  EXPECT_EQ(delegate->pageLoadEvents().webViewDidFinishLoadFlag(), 0);

  // Leaves just the scripts sent by the end of the load for the checks that follow.
  webView->clearEvaluatedScripts();
  loop().advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(delegate->splashScreen()->imageView()->isHidden());
  EXPECT_TRUE(delegate->splashScreen()->activityView()->isHidden());
  EXPECT_EQ(delegate->pageLoadEvents().webViewDidFinishLoadFlag(), 1);
  const std::vector<std::string> told = webView->evaluatedScripts();
  ASSERT_EQ(told.size(), 2u);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(told[1].rfind("DeviceInfo = ", 0), 0u);
  EXPECT_EQ(webView->stopLoadingCount(), 0);
  EXPECT_TRUE(application->alerts().empty());

  webView->clearEvaluatedScripts();
  // The real end arrives after the load was already ended by the time-out. It must send nothing,
  // or the page would be told DeviceInfo twice.
  webView->finishLoad();
  loop().runUntilIdle();
  EXPECT_TRUE(webView->evaluatedScripts().empty());
  // The next page's load ends as every load does.
  ASSERT_TRUE(webView->navigate(bundlePage("next.html"), platform::NavigationType::LinkClicked));
  webView->finishLoad();
  // Two scripts again, as many as the start page got: the early end swallows the start page's own
  // finish and not that of a later page.
  EXPECT_EQ(webView->evaluatedScripts().size(), 2u);
}

// A start page whose document does not come (its time-out passes first, or its server cannot be
// reached) leaves no splash up with nothing behind it: the splash goes, whatever the settings say,
// and the user sees the load's error, whose Try Again loads the start page again.
TEST_F(SplashScreenTest, AStartPageWhoseDocumentDoesNotComeShowsItsErrorAndTryAgainLoadsIt) {
  // The error carries the address, from which the alert takes the host; the port does not appear
  // in the message.
  const base::Error unreachable = platform::net::makeURLError(
      platform::net::kURLErrorCannotConnectToHost, "http://127.0.0.1:9/start");
  struct Case {
    const char* name;
    std::function<void()> fail;
    std::string message;
    int stops;  // the stops of the load the container asked for
  };
  // A time-out makes the container stop the load itself, hence one stop, while a load that failed
  // has ended already and needs none. The functions read webView when they are called, so each
  // acts on the view of its own launch and not on the one present when the table was built.
  const Case cases[] = {
      {"its time-out passed", [this] { loop().advance(PorticoDelegate::kStartPageTimeout); },
       "The page at 127.0.0.1 could not be loaded: The request timed out.", 1},
      {"its server could not be reached", [&] { webView->failLoad(unreachable); },
       "The page at 127.0.0.1 could not be loaded: " + unreachable.localizedDescription(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    webViews.clear();
    // The host has to be listed, or the start page would be refused at launch before either
    // failure could happen. Auto-hide is off to show that an error takes the splash down
    // regardless of it.
    launchWithImages({{"indexurl", Value("http://127.0.0.1:9/start")},
                      {"ExternalHosts", base::makeArray({"127.0.0.1"})},
                      {"AutoHideSplashScreen", Value(false)}});
    orientationChanged();
    ASSERT_FALSE(delegate->splashScreen()->imageView()->isHidden());
    c.fail();
    EXPECT_TRUE(delegate->splashScreen()->imageView()->isHidden());
    EXPECT_TRUE(delegate->splashScreen()->activityView()->isHidden());
    EXPECT_EQ(webView->stopLoadingCount(), c.stops);
    ASSERT_EQ(application->alerts().size(), 1u);
    const platform::AlertView& alert = *application->alerts().front();
    EXPECT_EQ(alert.title(), "Page Not Loaded");
    EXPECT_EQ(alert.message(), c.message);
    EXPECT_EQ(alert.buttonTitles(), std::vector<std::string>{"Try Again"});
    // Its end is that error: the time-out passing afterwards changes nothing.
    loop().advance(PorticoDelegate::kStartPageTimeout);
    EXPECT_EQ(application->alerts().size(), 1u);

    // Try Again is the only button, so its index is 0. The press must begin a second load, with
    // the address of the first.
    ASSERT_TRUE(application->pressAlertButton(alert, 0));
    ASSERT_EQ(webView->loads().size(), 2u);
    ASSERT_TRUE(webView->loads()[1].request);
    EXPECT_EQ(webView->loads()[1].request->url().absoluteString(), "http://127.0.0.1:9/start");
    webView->finishLoad();
    EXPECT_EQ(delegate->pageLoadEvents().webViewDidFinishLoadFlag(), 1);
    EXPECT_TRUE(application->alerts().empty());
    delegate.reset();
  }
}

// The start page's error says why it did not load, naming the host, as the log does: a start page
// the whitelist refuses fails at once (no load begins, and no time-out decides), and so does one
// whose redirect it refuses (a captive portal's login page), which the web view reports as an
// interrupted load; a server that cannot be reached while no route leads anywhere is offline.
TEST_F(SplashScreenTest, TheStartPagesErrorSaysWhyAndNamesTheHost) {
  namespace net = platform::net;
  struct Case {
    const char* name;
    std::string startPage;
    std::function<void(platform::FakeWebView&)> fail;  // none: the launch alone fails it
    std::string message;
    std::string logged;
  };
  // Imitates a refused redirect in its two steps: the whitelist turns the navigation down, then
  // the web view reports its load as interrupted. The alert must give the refusal as the reason,
  // not the text "Frame load interrupted", and name the portal's host instead of the start page's.
  auto refusedRedirect = [](platform::FakeWebView& view) {
    EXPECT_FALSE(view.navigate("http://portal.invalid/login", platform::NavigationType::Other));
    auto userInfo = base::Dictionary::make(
        {{base::kLocalizedDescriptionKey, Value("Frame load interrupted")},
         {net::kURLErrorFailingURLStringErrorKey, Value("http://portal.invalid/login")}});
    view.failLoad(base::Error(platform::kWebKitErrorDomain,
                              platform::kWebKitErrorFrameLoadInterruptedByPolicyChange, userInfo));
  };
  auto offline = [this](platform::FakeWebView& view) {
    // With flags of 0 for the server's address there is no route, and that turns the error for an
    // unreachable server into the offline message. The flags must be set before the load fails, as
    // the message is made then.
    std::dynamic_pointer_cast<net::FakeReachabilityProvider>(platform().reachability)
        ->setFlags(*net::SocketAddress::parse("10.99.0.1", 0), 0);
    view.failLoad(net::makeURLError(net::kURLErrorCannotConnectToHost, "http://10.99.0.1/start"));
  };
  const std::string notAllowed = PorticoDelegate::kNotAllowedDescription;
  // The first row has no function to call, because the refusal during the launch is the whole
  // failure. The other two hosts are on the list of external hosts, so their loads do begin.
  const Case cases[] = {
      {"a start page the whitelist refuses",
       "http://outside.invalid/start",
       {},
       "The page at outside.invalid could not be loaded: " + notAllowed,
       "Failed to load webpage with error: " + notAllowed + " (host: outside.invalid)"},
      {"a redirect the whitelist refuses", "http://127.0.0.1:9/start", refusedRedirect,
       "The page at portal.invalid could not be loaded: " + notAllowed,
       "Failed to load webpage with error: " + notAllowed + " (host: portal.invalid)"},
      {"no route to the server", "http://10.99.0.1/start", offline,
       "The page at 10.99.0.1 could not be loaded: The Internet connection appears to be offline.",
       "Failed to load webpage with error: The Internet connection appears to be offline. "
       "(host: 10.99.0.1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    webViews.clear();
    portico::testing::LogCapture log;
    // Started before the launch, since a refused start page writes its line while the launch is
    // still running.
    log.start();
    launchWithImages({{"indexurl", Value(c.startPage)},
                      {"ExternalHosts", base::makeArray({"127.0.0.1", "10.99.0.1"})}});
    if (c.fail) c.fail(*webView);
    loop().runUntilIdle();
    ASSERT_EQ(application->alerts().size(), 1u);
    EXPECT_EQ(application->alerts().front()->message(), c.message);
    EXPECT_TRUE(log.contains(c.logged)) << ::testing::PrintToString(log.lines());
    delegate.reset();
  }
}

// While the start page's error shows, the network coming back (the internet's reachability turns
// reachable) loads the start page again without a tap; a change that leaves it unreachable does
// not; Try Again still does.
TEST_F(SplashScreenTest, TheStartPageLoadsAgainWhenTheNetworkComesBack) {
  namespace net = platform::net;
  launchWithImages({{"indexurl", Value("http://10.99.0.1/start")},
                    {"ExternalHosts", base::makeArray({"10.99.0.1"})}});
  auto reachability =
      std::dynamic_pointer_cast<net::FakeReachabilityProvider>(platform().reachability);
  // The network is down before the load fails, so the later turn to reachable is a real change and
  // not the state the error began with.
  reachability->setDefaultFlags(0);
  webView->failLoad(net::makeURLError(net::kURLErrorCannotConnectToHost, "http://10.99.0.1/start"));
  ASSERT_EQ(application->alerts().size(), 1u);
  EXPECT_EQ(webView->loads().size(), 1u);

  // Reports a change while the flags are still 0. The reload depends on the flags having become
  // reachable and not on the mere arrival of a notice, so the load count stays at 1 and the alert
  // stays up.
  reachability->fireChanges();
  loop().runUntilIdle();
  EXPECT_EQ(webView->loads().size(), 1u);
  EXPECT_EQ(application->alerts().size(), 1u);

  // Setting the flags is enough here: running the loop delivers the change, which takes the alert
  // away and asks for the start page again.
  reachability->setDefaultFlags(net::kReachabilityFlagsReachable);
  loop().runUntilIdle();
  ASSERT_EQ(webView->loads().size(), 2u);
  EXPECT_TRUE(application->alerts().empty());
  EXPECT_EQ(webView->loads()[1].request->url().absoluteString(), "http://10.99.0.1/start");

  // The reload can fail like the first load and shows its error anew. As the network is reachable
  // by now, the message gives the time-out and not the missing connection.
  webView->failLoad(net::makeURLError(net::kURLErrorTimedOut, "http://10.99.0.1/start"));
  ASSERT_EQ(application->alerts().size(), 1u);
  EXPECT_EQ(application->alerts().front()->message(),
            "The page at 10.99.0.1 could not be loaded: The request timed out.");
  ASSERT_TRUE(application->pressAlertButton(*application->alerts().front(), 0));
  EXPECT_EQ(webView->loads().size(), 3u);
  webView->finishLoad();
  EXPECT_EQ(delegate->pageLoadEvents().webViewDidFinishLoadFlag(), 1);
}

// A test may shorten the start page's time-out while it loads: the load is timed anew from its
// request.
TEST_F(SplashScreenTest, AShorterStartPageTimeOutTimesTheLoadInProgressFromItsRequest) {
  writeText("www/index.html", "<html></html>");
  launchWithImages({});
  // Three seconds of the load have passed, so a time-out of five leaves two: nothing after 1999
  // ms, the error one millisecond later. Counted from the call instead, it would come only after
  // eight seconds.
  loop().advance(std::chrono::seconds(3));
  delegate->setStartPageTimeout(std::chrono::seconds(5));
  loop().advance(std::chrono::milliseconds(1999));
  EXPECT_TRUE(application->alerts().empty());
  loop().advance(std::chrono::milliseconds(1));
  EXPECT_EQ(application->alerts().size(), 1u);
  // Past its time already: at once. (The error of the container before goes with it.)
  webViews.clear();
  delegate.reset();
  EXPECT_TRUE(application->alerts().empty());
  launchWithImages({});
  loop().advance(std::chrono::seconds(3));
  // One second is less than the three already gone, so the error is due at once and the loop is
  // run without moving the clock.
  delegate->setStartPageTimeout(std::chrono::seconds(1));
  loop().runUntilIdle();
  EXPECT_EQ(application->alerts().size(), 1u);
}

TEST_F(SplashScreenTest, InlineErrorPageIsNeverCoveredByTheSplashImage) {
  // The launch loads its page first; the first orientation change builds the image afterwards.
  struct Case {
    const char* name;
    bool startPage;
    Value autoHide;
    bool imageHidden;  // once built, before any page load
  };
  // A missing start page puts up the inline error page during the launch, and the image built
  // later must start hidden whatever the auto-hide setting is. With a page present and auto-hide
  // off the image is visible, which shows that the setting alone does not hide it.
  const Case cases[] = {
      {"missing start page, no auto-hide", false, Value(false), true},
      {"missing start page, auto-hide", false, Value(), true},
      {"start page, no auto-hide", true, Value(false), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.startPage) {
      writeText("www/index.html", "<html></html>");
    } else {
      // The bundle is shared by the cases, so a page may be there already. Removing a file that
      // does not exist is no error.
      std::filesystem::remove(bundleDir() / "www" / "index.html");
    }
    std::vector<std::pair<std::string, Value>> extra;
    if (!c.autoHide.isNull()) extra.emplace_back("AutoHideSplashScreen", c.autoHide);
    launchWithImages(extra);
    // There is no image to hide when the error page appears, so the splash has to take account of
    // that page when it is built.
    EXPECT_FALSE(delegate->splashScreen()->imageView());
    orientationChanged();
    ASSERT_TRUE(delegate->splashScreen()->imageView());
    EXPECT_EQ(delegate->splashScreen()->imageView()->isHidden(), c.imageHidden);
    // Later orientation changes keep it as it is.
    orientationChanged();
    EXPECT_EQ(delegate->splashScreen()->imageView()->isHidden(), c.imageHidden);
    delegate.reset();
    webViews.clear();
  }
}

TEST_F(SplashScreenTest, AdvertisementPageIsHostedHiddenAndItsManagerStarted) {
  writeText("www/pages/main/loadStartAd.html", "<html></html>");
  // Makes the manager's start fail. The exception must be caught and logged within the building of
  // the splash, or the image checked below would not appear.
  ads->manager->raise = true;
  launchWithImages({});
  orientationChanged();
  EXPECT_TRUE(logged("init ZLoadStartAdManager:no database"));
  ASSERT_TRUE(delegate->splashScreen()->imageView());  // the splash shows anyway
  auto adView =
      std::dynamic_pointer_cast<platform::FakeWebView>(delegate->splashScreen()->webViewWithAd());
  ASSERT_TRUE(adView);
  // The view starts hidden and is shown once there is an item for a loaded page.
  EXPECT_TRUE(adView->isHidden());
  EXPECT_FALSE(adView->scrollEnabled());
  EXPECT_FALSE(adView->bounces());
  EXPECT_FALSE(adView->scrollsToTop());
  EXPECT_FALSE(adView->showsScrollIndicators());
  ASSERT_EQ(adView->loads().size(), 1u);
  const platform::net::URLRequest& request = *adView->loads()[0].request;
  EXPECT_EQ(request.url().absoluteString(),
            "file://" + (bundleDir() / "www/pages/main/loadStartAd.html").string());
  EXPECT_EQ(request.timeoutInterval(), 20.0);
  // Both sides are taken as pointers to the host interface, because a base class part may lie at
  // another address than the whole object.
  EXPECT_EQ(ads->host.lock().get(),
            static_cast<services::startad::StartAdHost*>(delegate->splashScreen().get()));
  // The manager reads its key from the settings the container launched with.
  EXPECT_EQ(ads->settings, delegate->settings());
}

TEST_F(SplashScreenTest, AdvertisementItemsAreShownOnlyWhileTheSplashIs) {
  launchWithImages({});
  base::DictionaryRef item = base::Dictionary::make({{"id", "ad 7"}, {"imageName", "a.png"}});
  // Before the splash (and its advertisement page) exists: nothing.
  delegate->splashScreen()->showAdWebViewWithItems(item);
  EXPECT_TRUE(ads->page->items.empty());
  orientationChanged();
  auto adView =
      std::dynamic_pointer_cast<platform::FakeWebView>(delegate->splashScreen()->webViewWithAd());
  ASSERT_TRUE(adView);

  // The page has not loaded: the item waits.
  delegate->splashScreen()->showAdWebViewWithItems(item);
  EXPECT_TRUE(ads->page->pending);
  EXPECT_TRUE(adView->evaluatedScripts().empty());

  // From here on an item goes straight to the page; the same item is handed over once more because
  // the earlier call ran no script.
  ads->page->loaded = true;
  delegate->splashScreen()->showAdWebViewWithItems(item);
  std::string caches = (home() / "Library" / "Caches").string();
  ASSERT_EQ(adView->evaluatedScripts().size(), 1u);
  // The script gets the item as indented JSON and the image as a file URL built from Caches, the
  // item's id and its imageName. The id is percent-encoded in the URL, so "ad 7" becomes "ad%207".
  EXPECT_EQ(adView->evaluatedScripts()[0],
            "showAd({\n  \"id\": \"ad 7\",\n  \"imageName\": \"a.png\"\n},'file://" + caches +
                "/ad%207/a.png')");
  EXPECT_FALSE(adView->isHidden());

  // Server texts that name other files are not shown.
  adView->setHidden(true);
  adView->clearEvaluatedScripts();
  // The id becomes a folder name below Caches, so it must be a single plain name: "../x" would
  // lead to Library/x, and "a/b" one level too deep. The same rule holds for imageName, as the
  // call after the loop shows.
  for (const char* id : {"../x", "a/b", "..", ""}) {
    delegate->splashScreen()->showAdWebViewWithItems(
        base::Dictionary::make({{"id", id}, {"imageName", "a.png"}}));
  }
  delegate->splashScreen()->showAdWebViewWithItems(
      base::Dictionary::make({{"id", "1"}, {"imageName", "../a"}}));
  EXPECT_TRUE(adView->evaluatedScripts().empty());
  EXPECT_TRUE(adView->isHidden());

  // After the splash was hidden: too late.
  delegate->splashScreen()->imageView()->setHidden(true);
  delegate->splashScreen()->showAdWebViewWithItems(item);
  EXPECT_TRUE(adView->evaluatedScripts().empty());
}

// When the advertisement page's process ends, the page comes back once per launch while the
// advertisement may still show (the splash is up) or shows; else the view stays without a page,
// and so without a process.
TEST_F(SplashScreenTest, TheAdvertisementsPageReturnsOnlyWhileItMayShow) {
  writeText("www/pages/main/loadStartAd.html", "<html></html>");
  struct Case {
    const char* name;
    bool splashUp;
    bool adShown;
    size_t loads;  // of the advertisement page, after two ends of its process
  };
  // The process ends twice in each case but the page returns at most once, so the count is 1 + 1 =
  // 2 where the advertisement may show and stays 1 where it may not.
  const Case cases[] = {
      {"the splash is up", true, false, 2},
      {"the advertisement shows over the page", false, true, 2},
      {"the splash has gone, no advertisement shows", false, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    launchWithImages({});
    orientationChanged();
    std::shared_ptr<platform::FakeWebView> adView =
        std::dynamic_pointer_cast<platform::FakeWebView>(delegate->splashScreen()->webViewWithAd());
    ASSERT_TRUE(adView);
    ASSERT_EQ(adView->loads().size(), 1u);
    adView->finishLoad();
    // The two views are set by hand to the state of the case, after the page has loaded and before
    // its process ends.
    delegate->splashScreen()->imageView()->setHidden(!c.splashUp);
    adView->setHidden(!c.adShown);
    for (int end = 0; end < 2; ++end) {
      adView->endWebProcess(platform::WebProcessEnd::Crashed);
      loop().runUntilIdle();
      // A page that came back is brought to the end of its load, so the second crash meets a
      // loaded page like the first. Where nothing was reloaded there is no load to finish.
      if (adView->loads().size() > 1) adView->finishLoad();
    }
    EXPECT_EQ(adView->loads().size(), c.loads);
    EXPECT_EQ(adView->loads().back().request->url().absoluteString(),
              "file://" + (bundleDir() / "www/pages/main/loadStartAd.html").string());
    EXPECT_TRUE(adView->shownErrors().empty());
    delegate.reset();
    webViews.clear();
  }
}

// Once the advertisement can no longer show (the splash has gone, its view is hidden), its view
// and with it its page's process are let go, and no other is made in this launch.
TEST_F(SplashScreenTest, TheAdvertisementsViewIsLetGoOnceItCanNoLongerShow) {
  writeText("www/pages/main/loadStartAd.html", "<html></html>");
  struct Case {
    const char* name;
    bool adShown;  // when the splash goes
  };
  for (const Case& c : {Case{"no advertisement showed", false},
                        Case{"the page closes the advertisement it showed", true}}) {
    SCOPED_TRACE(c.name);
    launchWithImages({});
    orientationChanged();
    // The weak pointer tells in the end whether the view was really destroyed, which a null from
    // webViewWithAd alone would not prove.
    std::weak_ptr<platform::FakeWebView> made =
        std::dynamic_pointer_cast<platform::FakeWebView>(delegate->splashScreen()->webViewWithAd());
    std::shared_ptr<platform::FakeWebView> adView = made.lock();
    ASSERT_TRUE(adView);
    adView->finishLoad();
    adView->setHidden(!c.adShown);
    // Hiding the splash is what lets the view go, unless the advertisement is showing at that
    // moment. The release is checked after the loop has run.
    delegate->splashScreen()->hideSplashImage();
    loop().runUntilIdle();
    if (c.adShown) {
      EXPECT_EQ(delegate->splashScreen()->webViewWithAd(), adView);
      // An advertisement that was showing outlives the splash. Its view goes once it is hidden and
      // the page has made its closing navigation.
      adView->setHidden(true);
      (void)adView->navigate("LumoAD:CLOSE", platform::NavigationType::Other);
      loop().runUntilIdle();
    }
    EXPECT_EQ(delegate->splashScreen()->webViewWithAd(), nullptr);
    // Nothing of the application's holds it any more (the fixture's record of the views made
    // aside).
    std::erase(webViews, adView);
    // The test's own reference goes as well, after the fixture's; with both gone, one still held
    // by the application would keep made from expiring.
    adView.reset();
    EXPECT_TRUE(made.expired());
    // A further orientation change must not build a second advertisement view in the same launch.
    orientationChanged();
    EXPECT_EQ(delegate->splashScreen()->webViewWithAd(), nullptr);
    delegate.reset();
    webViews.clear();
  }
}

}  // namespace
}  // namespace portico::container
