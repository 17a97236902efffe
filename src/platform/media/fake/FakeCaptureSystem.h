#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/media/CaptureSession.h"

namespace portico::platform {

// A capture system for tests: a back and a front camera, a scripted authorisation status, presets
// that can be refused, and sessions whose frames the test hands over (pushFrame(), or
// CaptureSession::deliverFrame()). Notifications are scripted through the sessions
// (raiseRuntimeError(), interrupt(), endInterruption()) and lock refusals through the devices
// (CaptureDevice::refuseLocks()). Main thread only.
class FakeCaptureSystem final : public CaptureSystem {
 public:
  FakeCaptureSystem(std::shared_ptr<RunLoop> mainLoop,
                    std::shared_ptr<NotificationCenter> notifications);

  std::vector<std::shared_ptr<CaptureDevice>> devices() const override { return devices_; }
  void setDevices(std::vector<std::shared_ptr<CaptureDevice>> devices) {
    devices_ = std::move(devices);
  }
  CaptureAuthorizationStatus authorizationStatus() const override;
  void setAuthorizationStatus(CaptureAuthorizationStatus status);
  std::shared_ptr<CaptureSession> makeSession() override;

  // Sessions made so far refuse `preset` from now on.
  void refusePreset(std::string preset);
  // The sessions made, oldest first (kept alive by the system).
  const std::vector<std::shared_ptr<CaptureSession>>& sessions() const { return sessions_; }
  // Hands `sample` to every running session.
  void pushFrame(const SampleBuffer& sample);
  // `picture` as a '420v' frame of the newest session's preset size, handed to every running
  // session. False when there is no session or the picture cannot be drawn.
  bool pushPicture(const Image& picture);

  // What the sessions' sources read (authorisation, refused presets).
  struct State;

 private:
  std::shared_ptr<RunLoop> mainLoop_;
  std::shared_ptr<NotificationCenter> notifications_;
  std::shared_ptr<State> state_;
  std::vector<std::shared_ptr<CaptureDevice>> devices_;
  std::vector<std::shared_ptr<CaptureSession>> sessions_;
};

}  // namespace portico::platform
