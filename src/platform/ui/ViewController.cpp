#include "platform/ui/ViewController.h"

namespace portico::platform {

const std::shared_ptr<View>& ViewController::view() {
  if (!view_) view_ = std::make_shared<View>();
  return view_;
}

}  // namespace portico::platform
