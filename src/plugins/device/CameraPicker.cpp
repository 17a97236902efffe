/*
 * Creates the camera picker in two steps and stores the popover shared with it.
 */
#include "plugins/device/CameraPicker.h"

#include "platform/ui/PopoverController.h"

namespace portico::plugins {

std::shared_ptr<CameraPicker> CameraPicker::make(platform::ImagePickerSources sources) {
  // std::make_shared cannot reach the private constructor, hence the plain new.
  std::shared_ptr<CameraPicker> picker(new CameraPicker());
  setUp(picker, std::move(sources));
  return picker;
}

CameraPicker::~CameraPicker() = default;

void CameraPicker::setPopoverController(std::shared_ptr<platform::PopoverController> v) {
  popoverController_ = std::move(v);
}

}  // namespace portico::plugins
