#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/Value.h"
#include "platform/ipc/AppRouter.h"
#include "platform/ipc/Pasteboard.h"

namespace portico::testing {

// Hallo installed beside the application: it declares Hallo's schemes, reads the exchange record
// off the general pasteboard for every URL it is opened with (decoding the keyed archive itself)
// and answers by writing a record of its own and opening "<app id>://product=hallo".
class FakeHalloApp {
 public:
  FakeHalloApp(std::shared_ptr<platform::AppRouter> router,
               std::shared_ptr<platform::PasteboardServer> pasteboards,
               std::vector<std::string> schemes = {"hallo", "halloopenapi", "hallooauth",
                                                   "hallofav"});

  struct Opened {
    std::string url;
    base::DictionaryRef record;  // the whole record as read (null: none or unreadable)
  };
  const std::vector<Opened>& opened() const { return opened_; }

  // Writes a record holding `message` (plus `extra` entries) and opens `<appId>://product=hallo`.
  void answer(const std::string& appId, base::DictionaryRef message,
              base::DictionaryRef extra = nullptr);
  // The record on the pasteboard decoded as Hallo reads it (null: none or unreadable).
  base::DictionaryRef readRecord() const;

 private:
  std::shared_ptr<platform::AppRouter> router_;
  std::shared_ptr<platform::PasteboardServer> pasteboards_;
  std::vector<Opened> opened_;
};

}  // namespace portico::testing
