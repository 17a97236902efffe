/*
 * Carries the SDK's objects to and from the pasteboards shared with Koko. Each call looks up its
 * board through the context's manager and keeps no copy of the contents here. Messages and
 * advertisement items are wrapped in their coding classes on the way out and unwrapped on the way
 * in. Writers return 0, or -1 without a board, while readers answer with an empty value.
 */
#include "sdk/koko_message/KokoApiDatastore.h"

#include "sdk/koko_message/KokoApiCoding.h"
#include "sdk/koko_message/KokoApiContext.h"
#include "sdk/koko_message/KokoOpenApiUtility.h"
#include "sdk/koko_message/KokoPasteboard.h"

namespace portico::sdk::koko_message {

using platform::ArchiveObject;

int32_t KokoApiDatastore::registerWithMetadata(
    const std::shared_ptr<KokoPluginMetadata>& metadata) {
  auto board = context_.pasteboardMgr().getArrayPasteboardByName(kKokoRegisterPasteboard);
  if (!metadata || !board) return -1;
  if (auto records = board->objectArray()) {
    for (size_t i = 0; i < records->size(); ++i) {
      // An entry of another class is passed over but still counted, so i remains the position on
      // the board. With records A and B, registering B again replaces index 1, while registering C
      // falls through to the append below.
      auto record = (*records)[i].objectAs<KokoPluginMetadata>();
      if (record && record->bundleIdentifier == metadata->bundleIdentifier) {
        board->replaceObjectAtIndex(static_cast<int32_t>(i), ArchiveObject(metadata));
        return 0;
      }
    }
  }
  board->addObject(ArchiveObject(metadata));
  return 0;
}

int32_t KokoApiDatastore::setAdItemArray(
    const std::optional<std::vector<std::shared_ptr<KokoApiAdItem>>>& items) {
  auto board = context_.pasteboardMgr().getArrayPasteboardByName(kKokoAdItemsPasteboard);
  if (!board) return -1;
  // Clearing comes first, so a null list and an empty one both leave the board without items.
  board->clear();
  if (items) {
    for (const auto& item : *items) {
      if (item) board->addObject(ArchiveObject(std::make_shared<KokoApiAdItemCoding>(item)));
    }
  }
  return 0;
}

std::optional<std::vector<std::shared_ptr<KokoApiAdItem>>> KokoApiDatastore::getAdItemArray() {
  auto board = context_.pasteboardMgr().getArrayPasteboardByName(kKokoAdItemsPasteboard);
  if (!board) return std::nullopt;
  auto objects = board->objectArray();
  if (!objects) return std::nullopt;
  std::vector<std::shared_ptr<KokoApiAdItem>> items;
  for (const ArchiveObject& object : *objects) {
    auto coding = object.objectAs<KokoApiAdItemCoding>();
    // An entry that is not an advertisement item becomes null, so the result keeps the board's
    // count and order: three entries with a foreign second one give item, null, item. Callers must
    // test each element.
    items.push_back(coding ? coding->item : nullptr);
  }
  return items;
}

int32_t KokoApiDatastore::setApiMessage(const std::shared_ptr<KokoApiMessage>& message) {
  auto board = context_.pasteboardMgr().getObjectPasteboardByName(kKokoMessagePasteboard);
  if (!board) return -1;
  board->setObject(message ? ArchiveObject(std::make_shared<KokoApiMessageCoding>(message))
                           : ArchiveObject());
  return 0;
}

// Null stands alike for no board, no stored object and an object of another class; callers cannot
// tell these apart.
std::shared_ptr<KokoApiMessage> KokoApiDatastore::getApiMessage() {
  auto board = context_.pasteboardMgr().getObjectPasteboardByName(kKokoMessagePasteboard);
  if (!board) return nullptr;
  auto coding = board->object().objectAs<KokoApiMessageCoding>();
  return coding ? coding->message : nullptr;
}

void KokoApiDatastore::clearApiMessage() {
  if (auto board = context_.pasteboardMgr().getObjectPasteboardByName(kKokoMessagePasteboard)) {
    board->clear();
  }
}

int32_t KokoApiDatastore::setApiLargeData(const ArchiveObject& object) {
  auto board = context_.pasteboardMgr().getObjectPasteboardByName(kKokoLargeDataPasteboard);
  if (!board) return -1;
  // The route is chosen anew at each write and is not recorded. The two getters below do not
  // repeat this test, so the caller must pick the one that matches the route.
  if (isKokoSupportApiGeneralPastboard()) {
    board->setObjectByGeneralPastboard(object);
  } else {
    board->setObject(object);
  }
  return 0;
}

ArchiveObject KokoApiDatastore::getApiLargeData() {
  auto board = context_.pasteboardMgr().getObjectPasteboardByName(kKokoLargeDataPasteboard);
  return board ? board->object() : ArchiveObject();
}

ArchiveObject KokoApiDatastore::getApiLargeDataByGeneralPastboard() {
  auto board = context_.pasteboardMgr().getObjectPasteboardByName(kKokoLargeDataPasteboard);
  return board ? board->objectFromGeneralPastboard() : ArchiveObject();
}

void KokoApiDatastore::clearApiLargeData() {
  if (auto board = context_.pasteboardMgr().getObjectPasteboardByName(kKokoLargeDataPasteboard)) {
    board->clear();
  }
}

// Asks afresh on every call, so the answer follows whether the scheme can be opened at that
// moment.
bool KokoApiDatastore::isKokoSupportApiGeneralPastboard() {
  return KokoOpenApiUtility(context_).canOpenURL("mkokoopensdkapiV2://");
}

}  // namespace portico::sdk::koko_message
