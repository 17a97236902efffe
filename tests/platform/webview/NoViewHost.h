#pragma once

#include <functional>

#include "platform/webview/WebProcessRecovery.h"

namespace portico::platform {

// A recovery's host with no view behind it: the sequence's counts, texts and questions alone.
struct NoViewHost final : WebProcessRecovery::Host {
  bool ownerTakesOver(WebProcessEnd) override { return false; }
  void loadAgain(const WebProcessRecovery::Load&) override {}
  void reloadCurrentEntry(bool) override {}
  void loadEntryWithoutForm() override {}
  void runSoon(std::function<void()>) override {}
  void endProcess() override {}
};

}  // namespace portico::platform
