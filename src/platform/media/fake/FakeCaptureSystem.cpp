/*
 * Stands in for the camera system with values and frames supplied by a test. The system and the
 * source inside each session share one State, so a changed status or a refused preset reaches
 * sessions that already exist. Frames take another path: they are pushed straight into the running
 * sessions, never pulled from the source.
 */
#include "platform/media/fake/FakeCaptureSystem.h"

#include "platform/media/Image.h"

namespace portico::platform {

struct FakeCaptureSystem::State {
  CaptureAuthorizationStatus status = CaptureAuthorizationStatus::Authorized;
  // The transparent comparator lets contains() take a string_view without building a string.
  std::set<std::string, std::less<>> refusedPresets;
};

namespace {

class ScriptedSource final : public CaptureSession::Source {
 public:
  explicit ScriptedSource(std::shared_ptr<const void> state) : state_(std::move(state)) {}
  // Null because frames arrive through pushFrame() or deliverFrame().
  std::shared_ptr<PixelBuffer> nextFrame(Size) override { return nullptr; }
  double frameInterval() const override { return 0; }
  CaptureAuthorizationStatus authorizationStatus() const override;
  bool supportsPreset(std::string_view preset) const override;

 private:
  std::shared_ptr<const void> state_;
};

}  // namespace

FakeCaptureSystem::FakeCaptureSystem(std::shared_ptr<RunLoop> mainLoop,
                                     std::shared_ptr<NotificationCenter> notifications)
    : mainLoop_(std::move(mainLoop)),
      notifications_(std::move(notifications)),
      state_(std::make_shared<State>()),
      devices_{std::make_shared<CaptureDevice>("fake-back", CaptureDevicePosition::Back,
                                               CaptureDevice::Capabilities{}),
               std::make_shared<CaptureDevice>("fake-front", CaptureDevicePosition::Front,
                                               CaptureDevice::Capabilities{false, false, {0, 1}})} {
}

CaptureAuthorizationStatus FakeCaptureSystem::authorizationStatus() const { return state_->status; }

void FakeCaptureSystem::setAuthorizationStatus(CaptureAuthorizationStatus status) {
  state_->status = status;
}

void FakeCaptureSystem::refusePreset(std::string preset) {
  // Sessions made later refuse the preset too, since they read the same set.
  state_->refusedPresets.insert(std::move(preset));
}

namespace {
const FakeCaptureSystem::State* stateOf(const std::shared_ptr<const void>& state) {
  // Valid only while the pointer handed to ScriptedSource is a State, as makeSession() ensures.
  return static_cast<const FakeCaptureSystem::State*>(state.get());
}
}  // namespace

CaptureAuthorizationStatus ScriptedSource::authorizationStatus() const {
  return stateOf(state_)->status;
}

bool ScriptedSource::supportsPreset(std::string_view preset) const {
  return !stateOf(state_)->refusedPresets.contains(preset);
}

std::shared_ptr<CaptureSession> FakeCaptureSystem::makeSession() {
  auto session = std::make_shared<CaptureSession>(std::make_shared<ScriptedSource>(state_),
                                                  mainLoop_, notifications_);
  sessions_.push_back(session);
  return session;
}

void FakeCaptureSystem::pushFrame(const SampleBuffer& sample) {
  // Iterates over a copy, so a session made during delivery cannot invalidate the loop; it misses
  // this frame.
  std::vector<std::shared_ptr<CaptureSession>> sessions = sessions_;
  for (const auto& session : sessions) {
    // Checked at each session's turn, so one stopped during an earlier delivery is skipped.
    if (session->isRunning()) session->deliverFrame(sample);
  }
}

bool FakeCaptureSystem::pushPicture(const Image& picture) {
  if (sessions_.empty()) return false;
  // The newest session sets the size for all, even if it is not running itself.
  Size size = sessions_.back()->frameSize();
  SampleBuffer sample;
  sample.imageBuffer = PixelBuffer::fromImage(picture, uint32_t(size.width), uint32_t(size.height));
  if (!sample.imageBuffer) return false;
  pushFrame(sample);
  // True means the frame was made, even when no session was running to receive it.
  return true;
}

}  // namespace portico::platform
