#pragma once

#include <string>
#include <vector>

#include "platform/ipc/ExternalURLOpener.h"

namespace portico::platform {

// Records the URLs handed to the desktop instead of opening them. `fail` makes every call fail.
// Main thread only.
class FakeURLOpener final : public ExternalURLOpener {
 public:
  base::Status openExternal(const std::string& url) override {
    if (fail) return base::Error::withDescription("PorticoTestErrorDomain", 1, "opener failed");
    opened.push_back(url);
    return base::Status::success();
  }

  std::vector<std::string> opened;
  bool fail = false;
};

}  // namespace portico::platform
