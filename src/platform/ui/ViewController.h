#pragma once

#include <memory>

#include "platform/ui/View.h"

namespace portico::platform {

// Interface orientations and their mask bits.
enum class InterfaceOrientation : int {
  Unknown = 0,
  Portrait = 1,
  PortraitUpsideDown = 2,
  LandscapeRight = 3,
  LandscapeLeft = 4,
};
inline constexpr unsigned kInterfaceOrientationMaskPortrait = 1u << 1;
inline constexpr unsigned kInterfaceOrientationMaskAll = 30;

// Owns one view (created on first use) and answers the window's questions about rotation.
// Subclasses override the questions. Main thread only.
class ViewController {
 public:
  ViewController() = default;
  virtual ~ViewController() = default;

  // The controller's root view, made on first use.
  const std::shared_ptr<View>& view();
  void setView(std::shared_ptr<View> view) { view_ = std::move(view); }

  // The orientations the controller supports, as a mask (all but upside down by default).
  virtual unsigned supportedInterfaceOrientations() const { return 26; }
  virtual bool shouldAutorotate() const { return true; }
  // Told after the interface has rotated from `from`.
  virtual void didRotateFromInterfaceOrientation(InterfaceOrientation from) { (void)from; }

 private:
  std::shared_ptr<View> view_;
};

}  // namespace portico::platform
