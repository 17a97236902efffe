// A screen a plug-in shows for a call belongs to the document that made the call: it closes with
// that document (a frame removed, the page left), unanswered to anyone, while the end of another
// document leaves it shown.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/UIDriver.h"
#include "platform/webview/fake/FakeWebView.h"
#include "tests/plugins/device/DevicePage.h"

namespace portico::plugins {
namespace {

namespace fs = std::filesystem;

// A plug-in action that shows a screen.
struct DocumentScreen {
  const char* name;
  const char* service;
  const char* pluginClass;
  const char* action;
  const char* options;
};

void PrintTo(const DocumentScreen& c, std::ostream* out) { *out << c.name; }

class ScreensEndWithTheirDocumentTest : public testing::DevicePageFixture,
                                        public ::testing::WithParamInterface<DocumentScreen> {
 protected:
  void SetUp() override {
    startPage(base::Dictionary::make({{GetParam().service, GetParam().pluginClass}}));
    platform().browserWebViewFactory = []() -> std::shared_ptr<platform::WebView> {
      return std::make_shared<platform::FakeWebView>();
    };
    putPictureInCameraFolder();
    // A file for the viewer to show.
    fs::create_directories(home() / "Documents");
    std::ofstream(home() / "Documents" / "have.txt") << "text";
  }

  size_t screens() { return platform::UIDriver(platform().application).screens().size(); }
  void open(uint64_t frame, const std::string& callbackId) {
    const std::string arguments = "[\"" + callbackId + "\",\"hello\"]";
    if (frame == 0) {
      pageCalls(GetParam().service, GetParam().action, arguments, GetParam().options);
    } else {
      frameCalls(frame, GetParam().service, GetParam().action, arguments, GetParam().options);
    }
  }
};

TEST_P(ScreensEndWithTheirDocumentTest, AScreenClosesWithTheDocumentThatOpenedItOnly) {
  const size_t none = screens();
  // A frame's screen closes when the frame is removed, and when it moves on to another document.
  const uint64_t frame = addFrame();
  open(frame, "f1");
  EXPECT_EQ(screens(), none + 1);
  page->removeFrameDocument(frame);
  EXPECT_EQ(screens(), none);
  const uint64_t second = addFrame();
  open(second, "f2");
  EXPECT_EQ(screens(), none + 1);
  page->commitFrameDocument(page->pageDocument(), "about:blank", "file://", second);
  EXPECT_EQ(screens(), none);
  EXPECT_TRUE(answers().empty());

  // The page's own screen stays while a frame comes and goes, and closes with the page.
  open(0, "p1");
  EXPECT_EQ(screens(), none + 1);
  page->removeFrameDocument(addFrame());
  EXPECT_EQ(screens(), none + 1);
  followLink();
  EXPECT_EQ(screens(), none);
  EXPECT_TRUE(answers().empty());

  // Closed as cancelled: the next document's call shows it again.
  open(0, "p2");
  EXPECT_EQ(screens(), none + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Plugins, ScreensEndWithTheirDocumentTest,
    ::testing::Values(
        DocumentScreen{"alert", "com.portico.notification", "PTNotification", "alert", "{}"},
        DocumentScreen{"newContact", "com.portico.contacts", "PTContacts", "newContact", "{}"},
        DocumentScreen{"chooseContact", "com.portico.contacts", "PTContacts", "chooseContact",
                       "{}"},
        DocumentScreen{"picture", "com.portico.camera", "PTCamera", "getPicture", "{}"},
        DocumentScreen{"captureImage", "com.portico.capture", "PTCapture", "captureImage", "{}"},
        DocumentScreen{"captureVideo", "com.portico.capture", "PTCapture", "captureVideo", "{}"},
        DocumentScreen{"captureAudio", "com.portico.capture", "PTCapture", "captureAudio", "{}"},
        DocumentScreen{"viewer", "com.portico.filetransfer", "PTFileTransfer",
                       "downloadFileAndView",
                       R"({"url":"http://127.0.0.1:9/have.txt","filename":"have.txt"})"}),
    [](const ::testing::TestParamInfo<DocumentScreen>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace portico::plugins
