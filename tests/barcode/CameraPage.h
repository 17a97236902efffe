#pragma once

#include <memory>
#include <vector>

#include "platform/media/Image.h"
#include "platform/media/fake/FakeCaptureSystem.h"
#include "platform/runloop/fake/FakeRunLoop.h"
#include "tests/container/BridgeFixture.h"

namespace portico::barcode::test {

// A container over the fake web view (BridgeFixture) whose camera is a scripted one.
class CameraPageFixture : public container::testing::BridgeFixture {
 protected:
  CameraPageFixture()
      : camera(std::make_shared<platform::FakeCaptureSystem>(platform().mainRunLoop,
                                                             platform().notificationCenter)) {}

  // Shows `picture` to the camera 30 times a (loop) second until the page hears an answer or
  // `limit` of loop time passes; the answers heard (none after the limit).
  std::vector<container::testing::Answer> showUntilAnswered(
      const platform::Image& picture, platform::Duration limit = std::chrono::seconds(5)) {
    std::vector<container::testing::Answer> got;
    std::unique_ptr<platform::Timer> frames =
        loop().repeating(platform::seconds(1.0 / 30), [&] { camera->pushPicture(picture); });
    loop().runUntil(
        [&] {
          for (auto& answer : takeAnswers()) got.push_back(answer);
          return !got.empty();
        },
        limit);
    return got;
  }

  std::shared_ptr<platform::FakeCaptureSystem> camera;
};

}  // namespace portico::barcode::test
