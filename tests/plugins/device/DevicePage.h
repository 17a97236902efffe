#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/Value.h"
#include "container/PluginRegistry.h"
#include "container/PorticoDelegate.h"
#include "platform/json/JSONSerialization.h"
#include "platform/media/Image.h"
#include "platform/net/URL.h"
#include "plugins/device/DevicePlugins.h"
#include "tests/container/ContainerFixture.h"

namespace portico::plugins::testing {

// One callback script the page received, taken apart.
struct Answer {
  bool success = false;  // callbackSuccess (else callbackError)
  std::string callbackId;
  std::string cast;  // empty without a cast
  std::string json;  // the result object
  // The text of the result's "message" member.
  std::string message() const {
    size_t from = json.find("\"message\":");
    size_t to = json.rfind(",\"keepCallback\":");
    if (from == std::string::npos || to == std::string::npos) return {};
    return json.substr(from + 10, to - from - 10);
  }
  bool keepCallback() const { return json.find("\"keepCallback\":true") != std::string::npos; }
  int status() const {
    size_t at = json.find("\"status\":");
    return at == std::string::npos ? -1 : std::atoi(json.c_str() + at + 9);
  }
};

// The callbacks among `scripts`, taken apart.
inline std::vector<Answer> answersIn(const std::vector<std::string>& scripts) {
  std::vector<Answer> out;
  for (const std::string& script : scripts) {
    for (const char* function : {"Portico.callbackSuccess('", "Portico.callbackError('"}) {
      size_t at = script.find(function);
      if (at == std::string::npos) continue;
      Answer answer;
      answer.success = std::string(function).find("Success") != std::string::npos;
      size_t idStart = at + std::string(function).size();
      size_t idEnd = script.find('\'', idStart);
      answer.callbackId = script.substr(idStart, idEnd - idStart);
      size_t temp = script.find("var temp = ");
      if (temp != std::string::npos && temp < at) {
        size_t open = script.find('(', temp);
        answer.cast = script.substr(temp + 11, open - temp - 11);
        size_t close = script.rfind(");\nPortico.");
        answer.json = script.substr(open + 1, close - open - 1);
      } else {
        size_t close = script.rfind(");");
        answer.json = script.substr(idEnd + 2, close - idEnd - 2);
        if (answer.json.size() >= 2 && answer.json.substr(answer.json.size() - 2) == ");") {
          answer.json.resize(answer.json.size() - 2);
        }
      }
      out.push_back(answer);
    }
  }
  return out;
}

// A page on the fake web view with the device plug-ins registered and the bundle's service map,
// talking to the container's bridge. Frames inside the page may call the plug-ins too.
class DevicePageFixture : public container::testing::ContainerFixture {
 protected:
  using ContainerFixture::ContainerFixture;

  // `extraSettings` are added to the settings file (the plug-ins and the hosts are set here).
  void startPage(base::DictionaryRef extraPlugins = nullptr,
                 base::DictionaryRef extraSettings = nullptr) {
    registerDevicePlugins(registry);
    writeText("www/index.html", "<html></html>");
    auto plugins = base::Dictionary::make({{"com.portico.file", "PTFile"},
                                           {"com.portico.filetransfer", "PTFileTransfer"},
                                           {"com.portico.battery", "PTBattery"},
                                           {"com.portico.accelerometer", "PTAccelerometer"},
                                           {"com.portico.motion", "PTMotion"}});
    if (extraPlugins) {
      extraPlugins->forEach([&](const std::string& key, const base::Value& value) {
        plugins->set(key, value);
        return true;
      });
    }
    auto settings = base::Dictionary::make(
        {{"Plugins", base::Value(plugins)}, {"ExternalHosts", base::makeArray({"127.0.0.1"})}});
    if (extraSettings) {
      extraSettings->forEach([&](const std::string& key, const base::Value& value) {
        settings->set(key, value);
        return true;
      });
    }
    writeSettings(base::Value(settings));
    installPlatform();
    delegate = std::make_shared<container::PorticoDelegate>(registry);
    ASSERT_TRUE(delegate->applicationDidFinishLaunchingWithOptions(nullptr));
    ASSERT_FALSE(webViews.empty());
    page = webViews.front();
    page->onScript(container::kReadQueueScript, [this] {
      if (batches.empty()) return std::string("[]");
      std::string next = batches.front();
      batches.pop_front();
      return next;
    });
    page->finishLoad();
    page->clearEvaluatedScripts();
  }

  // One picture in the camera folder, for the pickers to list.
  void putPictureInCameraFolder() {
    auto picture = platform::Image::fromRGBA(2, 2, base::Bytes(16, 255));
    ASSERT_TRUE(picture.ok());
    auto png = picture->PNGRepresentation();
    ASSERT_TRUE(png.ok());
    std::filesystem::create_directories(platform().cameraFolder);
    std::ofstream(platform().cameraFolder / "shot.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()),
               static_cast<std::streamsize>(png->size()));
  }

  // The page calls `action` of `service`.
  void pageCalls(const std::string& service, const std::string& action,
                 const std::string& arguments, const std::string& options = "{}") {
    batches.push_back(container::testing::queueOf(
        {container::testing::call(service, action, arguments, options)}));
    EXPECT_FALSE(page->navigate("portico://ready", platform::NavigationType::LinkClicked));
  }

  // The scripts the page received since the last look, cleared.
  std::vector<std::string> scripts() {
    std::vector<std::string> out = page->evaluatedScripts();
    page->clearEvaluatedScripts();
    return out;
  }

  // The callbacks among scripts(), taken apart.
  std::vector<Answer> answers() { return answersIn(scripts()); }

  // The page follows a link to the start page: its document ends, with its frames', and a new
  // one shows.
  void followLink() {
    EXPECT_TRUE(page->navigate(
        platform::net::URL::fileURLWithPath((bundleDir() / "www/index.html").string())
            .absoluteString(),
        platform::NavigationType::LinkClicked));
    page->finishLoad();
  }

  // A frame in the page, showing a document of the page's own origin; returns its document.
  uint64_t addFrame() {
    return page->commitFrameDocument(page->pageDocument(), "about:srcdoc", "file://");
  }
  // The document `frame` calls `action` of `service`, as the bridge script in it would.
  void frameCalls(uint64_t frame, const std::string& service, const std::string& action,
                  const std::string& arguments, const std::string& options = "{}") {
    EXPECT_TRUE(page->postScriptMessage("portico",
                                        container::testing::queueOf({container::testing::call(
                                            service, action, arguments, options)}),
                                        frame));
  }
  // The scripts the document `frame` received since the last look.
  std::vector<std::string> frameScripts(uint64_t frame) {
    const std::vector<std::string>& all = page->scriptsOfDocument(frame);
    size_t& seen = frameScriptsSeen_[frame];
    std::vector<std::string> out(
        all.begin() + static_cast<std::ptrdiff_t>(std::min(seen, all.size())), all.end());
    seen = all.size();
    return out;
  }
  // The callbacks among frameScripts(frame), taken apart.
  std::vector<Answer> frameAnswers(uint64_t frame) { return answersIn(frameScripts(frame)); }

  // The one answer to a call made now.
  Answer answerTo(const std::string& service, const std::string& action,
                  const std::string& arguments, const std::string& options = "{}") {
    pageCalls(service, action, arguments, options);
    std::vector<Answer> all = answers();
    EXPECT_EQ(all.size(), 1u) << service << "." << action << " " << arguments;
    return all.empty() ? Answer{} : all.front();
  }

  container::PluginRegistry registry;
  std::shared_ptr<container::PorticoDelegate> delegate;
  std::shared_ptr<platform::FakeWebView> page;
  std::deque<std::string> batches;

 private:
  std::map<uint64_t, size_t> frameScriptsSeen_;
};

// The value of the JSON `text` (a failed expectation, and null, when it is none).
inline base::Value parse(const std::string& text) {
  auto value = platform::JSONSerialization::JSONObjectWithData(std::string_view(text));
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? *value : base::Value();
}

// `s` as a JSON string literal, for texts with nothing to escape.
inline std::string json(const std::string& s) { return "\"" + s + "\""; }

}  // namespace portico::plugins::testing
