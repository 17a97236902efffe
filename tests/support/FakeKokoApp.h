#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/Value.h"
#include "platform/ipc/AppRouter.h"
#include "platform/ipc/Pasteboard.h"

namespace portico::testing {

// Koko installed beside the application. It declares the Koko schemes it is given (its
// capabilities), decodes every URL it is opened with as Koko would (Base64 values decoded, the
// other values percent-decoded), and reads the shared pasteboards — registration records, stored
// message, large data — by decoding their keyed archives itself. It answers as Koko does: by
// opening "<callback_name>://response_from_koko?…", or with its own "/view" and "/pick" requests.
class FakeKokoApp {
 public:
  // Every scheme Koko declares: all capabilities.
  static std::vector<std::string> allSchemes();
  // The names of the pasteboards Koko shares.
  static constexpr const char* kLargeDataBoard = "com.zuzuriv.mkoko.api.apiLargeData";
  static constexpr const char* kRegisterBoard = "com.zuzuriv.mkoko.api.registerAppPlugin";
  static constexpr const char* kMessageBoard = "com.zuzuriv.mkoko.api.apiMessage";

  FakeKokoApp(std::shared_ptr<platform::AppRouter> router,
              std::shared_ptr<platform::PasteboardServer> pasteboards,
              std::vector<std::string> schemes = allSchemes());
  ~FakeKokoApp();

  // One URL Koko was opened with, decoded.
  struct Opened {
    std::string url;
    std::string scheme, host, path;
    std::map<std::string, std::string> raw;      // the query values as they came
    std::map<std::string, std::string> decoded;  // Base64 keys decoded, the others unescaped
    base::Value largeData;         // the large-data board (named) at that moment, decoded
    base::Value generalLargeData;  // the same type on the general pasteboard
  };
  const std::vector<Opened>& opened() const { return opened_; }
  void clearOpened() { opened_.clear(); }

  // A keyed archive decoded into plain values: objects of named classes become dictionaries with
  // "$classname" and their keys; arrays, dictionaries, data and texts as they are; "$null" null.
  // Null when the bytes are not a keyed archive.
  static base::Value readArchive(std::span<const uint8_t> bytes);

  // The registration records on Koko's list pasteboard, decoded (each element's archive too).
  std::vector<base::Value> registrations() const;
  // The message on the message pasteboard, decoded (its "object" archive too).
  base::Value storedMessage() const;

  // Koko's answer to a share: "<callback>://response_from_koko?error=<error>" with the Base64
  // description and extend info when given.
  void respond(const std::string& callback, const std::string& error,
               const std::optional<std::string>& description = std::nullopt,
               const std::optional<std::string>& extendInfo = std::nullopt);
  // Koko asks the application to show content: the large data goes on Koko's board, then
  // "<callback>://request_from_koko/view?file_type=…&title=…&…" (Base64 values).
  void requestView(const std::string& callback, const std::string& fileType,
                   const std::map<std::string, std::string>& texts,
                   base::DictionaryRef largeData = nullptr);
  // Koko asks the application for content: "<callback>://request_from_koko/pick?src=koko".
  void requestPick(const std::string& callback);

 private:
  void received(const std::string& url);
  std::shared_ptr<platform::AppRouter> router_;
  std::shared_ptr<platform::PasteboardServer> pasteboards_;
  std::vector<Opened> opened_;
};

}  // namespace portico::testing
