// Feeds arbitrary text to the desktop-entry reader. Whatever parses must expand to a command whose
// URL argument is the URL given, untouched.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/Exception.h"
#include "platform/ipc/linux/DesktopEntries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entry = portico::platform::parseDesktopEntry(text);
  if (!entry.ok() || entry->exec.empty()) return 0;
  const std::string url = "peer://x?a=%u b";
  std::vector<std::string> command = portico::platform::commandForURL(entry->exec, url);
  PORTICO_CHECK(!command.empty());
  bool standalone = std::find(entry->exec.begin(), entry->exec.end(), "%u") != entry->exec.end();
  if (standalone) PORTICO_CHECK(std::find(command.begin(), command.end(), url) != command.end());
  return 0;
}
