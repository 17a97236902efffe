/*
 * Passes keyed records between applications over system pasteboards, with a property-list
 * dictionary from app id to record stored under one pasteboard type. The constructor's flag picks
 * the route: the general pasteboard alone, or two named pasteboards, one for records and one for
 * file bytes. Writing goes from the typed record to a dictionary to serialized data, and reading
 * reverses this and empties what it reads, so a record can be taken once. The free functions at
 * the end convert text for URL arguments and hold no state.
 */
#include "sdk/parley/AppCommunicate.h"

#include "base/Text.h"
#include "platform/ipc/Pasteboard.h"
#include "sdk/parley/AppCommunicateData.h"
#include "sdk/parley/ParleyApiUtil.h"

namespace portico::sdk::parley {
namespace {

constexpr const char* kContent = "content";

}  // namespace

AppCommunicate::AppCommunicate(std::shared_ptr<platform::PasteboardServer> pasteboards,
                               bool iOS7plus)
    : pasteboards_(std::move(pasteboards)), iOS7plus_(iOS7plus) {}

std::shared_ptr<platform::Pasteboard> AppCommunicate::getDataPasteboard() {
  auto pasteboard = pasteboards_->pasteboardWithName(getDataPasteboardName(), true);
  // A persistent named pasteboard outlives the application that made it, so the receiver can still
  // read the record after the sender has quit.
  if (pasteboard) pasteboard->setPersistent(true);
  return pasteboard;
}

std::shared_ptr<platform::Pasteboard> AppCommunicate::getDataPasteboardForiOS7Plus() {
  return pasteboards_->generalPasteboard();
}

std::shared_ptr<platform::Pasteboard> AppCommunicate::getFilePasteboard() {
  auto pasteboard = pasteboards_->pasteboardWithName(getFilePasteboardName(), true);
  if (pasteboard) pasteboard->setPersistent(true);
  return pasteboard;
}

// Content that does not decode as a property list gives null and stays on the pasteboard; it is
// cleared only after decoding succeeds.
base::DictionaryRef AppCommunicate::takeAll(platform::Pasteboard& pasteboard) {
  base::Value all = ParleyApiUtil::propertyListFromData(pasteboard.dataForPasteboardType(kContent));
  if (all.isNull()) return nullptr;
  // Emptied: the platform keeps no empty entry, so the content is gone.
  pasteboard.setData({}, kContent);
  return all.asDictionary();
}

// Merges into what is already there: with {A: r1} stored, writing r2 for B leaves {A: r1, B: r2},
// while writing for A again replaces r1.
bool AppCommunicate::setPropertyList(const base::Dictionary& record, std::string_view appId) {
  auto pasteboard = getDataPasteboard();
  if (!pasteboard || appId.empty()) return false;
  base::DictionaryRef existing = takeAll(*pasteboard);
  base::DictionaryRef all =
      existing ? existing->copy(base::Mutability::Mutable) : base::Dictionary::make();
  all->set(appId, base::Value(record.copy(base::Mutability::Immutable)));
  auto data = ParleyApiUtil::dataFromPropertyList(base::Value(all));
  if (!data) return false;
  pasteboard->setData(*data, kContent);
  return true;
}

// Starts from an empty dictionary, so the content written holds this one record and nothing is
// merged.
bool AppCommunicate::setPropertyListForiOS7Plus(const base::Dictionary& record,
                                                std::string_view appId) {
  if (appId.empty()) return false;
  auto all = base::Dictionary::make();
  all->set(appId, base::Value(record.copy(base::Mutability::Immutable)));
  auto data = ParleyApiUtil::dataFromPropertyList(base::Value(all));
  if (!data) return false;
  getDataPasteboardForiOS7Plus()->setData(*data, kContent);
  return true;
}

bool AppCommunicate::setFileData(const std::optional<base::Bytes>& data) {
  auto pasteboard = getFilePasteboard();
  if (!pasteboard) return false;
  // A record without a file still writes, as empty bytes, so a file from an earlier record cannot
  // be taken for this one's.
  pasteboard->setData(data.value_or(base::Bytes{}), kContent);
  return true;
}

std::optional<base::Bytes> AppCommunicate::fileData() {
  auto pasteboard = getFilePasteboard();
  if (!pasteboard) return std::nullopt;
  auto data = pasteboard->dataForPasteboardType(kContent);
  pasteboard->setData({}, kContent);
  return data;
}

bool AppCommunicate::setAppCommunicateData(const AppCommunicateData& record,
                                           std::string_view appId) {
  base::DictionaryRef dict = record.propertList();
  if (!dict || appId.empty()) return false;
  // This route never touches the file pasteboard; the reader looks for the file inside the
  // record's own dictionary, under "fileData".
  if (iOS7plus_) return setPropertyListForiOS7Plus(*dict, appId);
  if (!setPropertyList(*dict, appId)) return false;
  return setFileData(record.fileData());
}

std::unique_ptr<AppCommunicateData> AppCommunicate::appCommunicateDataForAppID(
    std::string_view appId) {
  if (appId.empty()) return nullptr;
  if (iOS7plus_) {
    base::DictionaryRef all = takeAll(*getDataPasteboardForiOS7Plus());
    base::DictionaryRef entry = all ? all->get(appId).asDictionary() : nullptr;
    if (!entry) return nullptr;
    auto record = AppCommunicateData::initWithPropertList(*entry, true);
    base::Value file = entry->get("fileData");
    if (const base::Bytes* bytes = file.asData()) record->setFileData(*bytes);
    return record;
  }
  auto pasteboard = getDataPasteboard();
  if (!pasteboard) return nullptr;
  base::DictionaryRef all = takeAll(*pasteboard);
  if (!all) return nullptr;
  base::DictionaryRef entry = all->get(appId).asDictionary();
  // With {A, B} and A requested, 2 > 1 and {B} is written back; with {A} alone, 1 > 1 fails and
  // the pasteboard stays empty; with {B} alone, 1 > 0 puts B back.
  if (all->count() > (entry ? 1u : 0u)) {
    // Records Parley left for other applications stay for them.
    base::DictionaryRef others = all->copy(base::Mutability::Mutable);
    others->remove(appId);
    if (auto data = ParleyApiUtil::dataFromPropertyList(base::Value(others))) {
      pasteboard->setData(*data, kContent);
    }
  }
  // Leaving here, after the write-back, keeps a miss from consuming the file pasteboard, which
  // carries no app id to tell whose file it holds.
  if (!entry) return nullptr;
  auto record = AppCommunicateData::initWithPropertList(*entry, false);
  record->setFileData(fileData());
  return record;
}

std::string pyApi_stringByEscapingForURLArgument(std::string_view text) {
  return base::text::percentEscape(text, "!*'();:@&=+$,/?%#[]");
}

std::string pyApi_stringByEscapingForURLArgumentOnly(std::string_view text) {
  return base::text::percentEscape(text, {}, ";/?:@=&$-_.+!*'(),%");
}

std::optional<std::string> pyApi_stringByUnescapingFromURLArgument(std::string_view text) {
  std::string spaced(text);
  // Plus signs must become spaces before percent-decoding, or an encoded plus would be lost:
  // "a+b%2Bc" gives "a b+c".
  for (char& c : spaced) {
    if (c == '+') c = ' ';
  }
  return base::text::percentUnescape(spaced);
}

// Rewrites "\x" or "\X" to "%" and then percent-decodes, so "\x41+b" becomes "%41 b" and then "A
// b". A backslash before any other character, or at the very end, is copied unchanged.
std::optional<std::string> pyApi_stringByEncodeByJsonAndUrlEncode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '\\' && i + 1 < text.size() &&
               (text[i + 1] == 'X' || text[i + 1] == 'x')) {
      out += '%';
      ++i;
    } else {
      out += text[i];
    }
  }
  return base::text::percentUnescape(out);
}

}  // namespace portico::sdk::parley
