#pragma once

#include <string>

#include "platform/ui/ViewController.h"

namespace portico::http {

// A view controller that turns with the device to every orientation. Main thread only.
class WireAutorotatingViewController : public platform::ViewController {
 public:
  std::string className() const override { return "WireAutorotatingViewController"; }
  unsigned supportedInterfaceOrientations() const override {
    return platform::kInterfaceOrientationMaskAll;
  }
  bool shouldAutorotate() const override { return true; }
};

}  // namespace portico::http
