/*
 * Plays the other app in an exchange made of a URL and a pasteboard record. An incoming URL
 * reaches the handler installed on the router, which stores it with the record found at that
 * moment; answer() goes the other way.
 */
#include "tests/support/FakeHalloApp.h"

#include "platform/storage/KeyedArchiver.h"
#include "platform/storage/KeyedUnarchiver.h"

namespace portico::testing {

FakeHalloApp::FakeHalloApp(std::shared_ptr<platform::AppRouter> router,
                           std::shared_ptr<platform::PasteboardServer> pasteboards,
                           std::vector<std::string> schemes)
    : router_(std::move(router)), pasteboards_(std::move(pasteboards)) {
  // The handler holds a raw `this`, so this object must outlive any opening of its URLs through
  // the router.
  router_->installApp(
      {"com.hallo.app", std::move(schemes), [this](const std::string& url, const std::string&) {
         opened_.push_back({url, readRecord()});
       }});
}

base::DictionaryRef FakeHalloApp::readRecord() const {
  auto data = pasteboards_->generalPasteboard()->dataForPasteboardType("pasteBoardDataType");
  if (!data) return nullptr;
  auto root = platform::KeyedUnarchiver::unarchiveObjectWithData(*data);
  if (!root) return nullptr;
  return root->value().asDictionary();
}

void FakeHalloApp::answer(const std::string& appId, base::DictionaryRef message,
                          base::DictionaryRef extra) {
  // Works on a copy, leaving the caller's `extra` unchanged; a given `message` replaces any
  // "dictInfoData" in it.
  auto record = extra ? extra->copy(base::Mutability::Mutable) : base::Dictionary::make();
  if (message) record->set("dictInfoData", base::Value(message));
  auto archive = platform::KeyedArchiver::archivedDataWithRootObject(
      platform::ArchiveObject(base::Value(record)));
  pasteboards_->generalPasteboard()->setData(*archive, "pasteBoardDataType");
  router_->openURL(appId + "://product=hallo");
}

}  // namespace portico::testing
