/*
 * Registers a handler with the router and records what reaches it, so a test can compare what the
 * application sent with what it expected. Each opened URL goes to received(), which splits its
 * query, decodes the values and stores them in opened_ with a snapshot of the large data boards.
 * registrations() and storedMessage() instead read their boards afresh at each call. Board content
 * passes through readArchive(), where ArchiveReader follows the archive's references. In the other
 * direction, respond(), requestView() and requestPick() build a URL and open it through the same
 * router.
 */
#include "tests/support/FakeKokoApp.h"

#include <set>

#include "base/Base64.h"
#include "base/Text.h"
#include "platform/net/URL.h"
#include "platform/storage/KeyedArchiver.h"
#include "platform/storage/PropertyList.h"

namespace portico::testing {

namespace {

// The query keys whose values Koko reads as Base64.
const std::set<std::string, std::less<>> kBase64Keys = {"title",
                                                        "description",
                                                        "thirdAppDisplayName",
                                                        "file_data",
                                                        "url",
                                                        "previewimageUrl",
                                                        "flashurl",
                                                        "groupTribe_bid",
                                                        "groupTribe_name",
                                                        "addfriend_remark",
                                                        "addfriend_displayname",
                                                        "displayName"};

std::string base64(std::string_view text) {
  return base::base64Encode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Turns the flat object table of a keyed archive back into nested values. Objects refer to each
// other by index into `objects`, so resolve() and resolveInner() call each other until plain
// values remain. `objects` must not be null when resolving starts.
struct ArchiveReader {
  base::ArrayRef objects;
  int depth = 0;

  base::Value resolve(const base::Value& ref) {
    // Past 64 levels a reference resolves to null, which ends the recursion when an archive's
    // objects refer to each other in a ring.
    if (++depth > 64) return base::Value();
    base::Value out = resolveInner(ref);
    --depth;
    return out;
  }

  base::Value resolveInner(const base::Value& ref) {
    base::DictionaryRef uid = ref.asDictionary();
    // Only a dictionary whose single entry is "CF$UID" counts as a reference; another value is
    // already plain and returned as it is. With {"CF$UID": 2} the result comes from objects[2],
    // and an index outside the table gives null.
    if (!uid || uid->count() != 1 || !uid->contains("CF$UID")) return ref;
    int64_t index = uid->get("CF$UID").intValue();
    if (index < 0 || static_cast<size_t>(index) >= objects->count()) return base::Value();
    const base::Value& object = objects->at(static_cast<size_t>(index));
    if (std::optional<std::string_view> text = object.asString(); text && *text == "$null")
      return base::Value();
    base::DictionaryRef dict = object.asDictionary();
    // Objects without "$class" are plain values. A class description normally has none itself, so
    // resolving "$class" below stops here instead of recursing further.
    if (!dict || !dict->contains("$class")) return object;
    base::DictionaryRef classInfo = resolve(dict->get("$class")).asDictionary();
    std::string name;
    if (classInfo) {
      if (std::optional<std::string_view> n =
              (classInfo->find("$classname") ? classInfo->find("$classname")->asString()
                                             : std::nullopt))
        name = *n;
    }
    if (name == "NSArray" || name == "NSMutableArray") {
      auto array = base::Array::make();
      if (base::ArrayRef items = dict->get("NS.objects").asArray()) {
        for (const base::Value& item : *items) array->append(resolve(item));
      }
      return base::Value(array);
    }
    if (name == "NSDictionary" || name == "NSMutableDictionary") {
      auto out = base::Dictionary::make();
      base::ArrayRef keys = dict->get("NS.keys").asArray();
      base::ArrayRef values = dict->get("NS.objects").asArray();
      if (keys && values) {
        // Keys and values are parallel lists paired by position. The shorter one sets the end, and
        // a pair whose key is not a text is dropped.
        for (size_t i = 0; i < keys->count() && i < values->count(); ++i) {
          base::Value key = resolve(keys->at(i));
          if (std::optional<std::string_view> k = key.asString())
            out->set(*k, resolve(values->at(i)));
        }
      }
      return base::Value(out);
    }
    // Bytes and texts are taken from the object's own field without resolve(), so a reference
    // stored there would come back as the reference.
    if (name == "NSData" || name == "NSMutableData") return dict->get("NS.data");
    if (name == "NSString" || name == "NSMutableString") return dict->get("NS.string");
    auto out = base::Dictionary::make();
    // The name is empty when the class description could not be read, so such an object still
    // keeps its fields.
    out->set("$classname", name);
    for (const std::string& key : dict->keys()) {
      if (key != "$class") out->set(key, resolve(dict->get(key)));
    }
    return base::Value(out);
  }
};

}  // namespace

std::vector<std::string> FakeKokoApp::allSchemes() {
  return {"mkoko",
          "mkokoapi",
          "mkokoopensdkapiV2",
          "mkokoapiwallet",
          "mkokoopensdkfriend",
          "mkokowpa",
          "mkokogamebindinggroup",
          "mkokoopensdkdataline",
          "mkokoopensdkgrouptribeshare"};
}

FakeKokoApp::FakeKokoApp(std::shared_ptr<platform::AppRouter> router,
                         std::shared_ptr<platform::PasteboardServer> pasteboards,
                         std::vector<std::string> schemes)
    : router_(std::move(router)), pasteboards_(std::move(pasteboards)) {
  // The handler holds a bare `this`, so the object must stay at its address while installed; the
  // destructor removes the application from the router before the members go.
  router_->installApp({"com.koko.app", std::move(schemes),
                       [this](const std::string& url, const std::string&) { received(url); }});
}

FakeKokoApp::~FakeKokoApp() { router_->removeApp("com.koko.app"); }

// Checks that the property list names NSKeyedArchiver, then resolves each entry of "$top" against
// "$objects". The result keeps the names of "$top", so callers still take "root" out of it: with
// "$top" {"root": {"CF$UID": 1}} and "hi" at index 1 the result is {"root": "hi"}.
base::Value FakeKokoApp::readArchive(std::span<const uint8_t> bytes) {
  auto plist = platform::PropertyList::read(bytes);
  if (!plist) return base::Value();
  base::DictionaryRef root = plist->asDictionary();
  if (!root) return base::Value();
  std::optional<std::string_view> archiver =
      (root->find("$archiver") ? root->find("$archiver")->asString() : std::nullopt);
  if (!archiver || *archiver != "NSKeyedArchiver") return base::Value();
  ArchiveReader reader{root->get("$objects").asArray()};
  base::DictionaryRef top = root->get("$top").asDictionary();
  // Must come before the first resolve(), which uses the object table without checking it.
  if (!reader.objects || !top) return base::Value();
  auto out = base::Dictionary::make();
  for (const std::string& key : top->keys()) out->set(key, reader.resolve(top->get(key)));
  return base::Value(out);
}

// Records one Opened for each call, even when the text does not parse as a URL; then only the url
// field and the board contents are filled. The boards are read here because later writes could
// replace what accompanied this URL.
void FakeKokoApp::received(const std::string& text) {
  Opened opened;
  opened.url = text;
  if (auto url = platform::net::URL::parse(text)) {
    opened.scheme = url->scheme();
    opened.host = url->host();
    opened.path = url->path();
    std::string query = url->query();
    size_t start = 0;
    // For "a=1&b=2" the first round takes "a=1" and moves start to 4, and the second finds no
    // further '&', takes "b=2" and stops.
    while (start <= query.size() && !query.empty()) {
      size_t amp = query.find('&', start);
      std::string piece =
          query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
      // Splitting at the first '=' keeps Base64 padding in the value: "title=YQ==" gives the key
      // "title" and the value "YQ==", decoded to "a". A piece without '=' is skipped, and a
      // repeated key keeps its last value.
      size_t equals = piece.find('=');
      if (equals != std::string::npos) {
        std::string key = piece.substr(0, equals);
        std::string value = piece.substr(equals + 1);
        opened.raw[key] = value;
        if (kBase64Keys.count(key)) {
          base::Bytes bytes = base::base64DecodeLenient(value);
          opened.decoded[key] = std::string(bytes.begin(), bytes.end());
        } else {
          // A malformed escape leaves this marker in the decoded value, while raw still holds the
          // text as it came.
          opened.decoded[key] = base::text::percentUnescape(value).value_or("<bad escape>");
        }
      }
      if (amp == std::string::npos) break;
      start = amp + 1;
    }
  }
  auto named = pasteboards_->pasteboardWithName(kLargeDataBoard, false);
  if (named) {
    if (auto data = named->dataForPasteboardType(kLargeDataBoard)) {
      opened.largeData = readArchive(*data);
    }
  }
  if (auto data = pasteboards_->generalPasteboard()->dataForPasteboardType(kLargeDataBoard)) {
    opened.generalLargeData = readArchive(*data);
  }
  opened_.push_back(std::move(opened));
}

// Unpacks two layers: the board's archive holds a list under "root" and "array", and each element
// is the data of another archive with its own "root". A missing board or list gives an empty
// result.
std::vector<base::Value> FakeKokoApp::registrations() const {
  std::vector<base::Value> records;
  auto board = pasteboards_->pasteboardWithName(kRegisterBoard, false);
  if (!board) return records;
  auto data = board->dataForPasteboardType(kRegisterBoard);
  if (!data) return records;
  base::DictionaryRef list = readArchive(*data).asDictionary();
  base::DictionaryRef root = list ? list->get("root").asDictionary() : nullptr;
  base::ArrayRef elements = root ? root->get("array").asArray() : nullptr;
  if (!elements) return records;
  for (const base::Value& element : *elements) {
    const base::Bytes* archive = element.asData();
    base::DictionaryRef record = archive ? readArchive(*archive).asDictionary() : nullptr;
    // An unreadable element still adds a null, so positions match those of the list on the board.
    records.push_back(record ? record->get("root") : base::Value());
  }
  return records;
}

base::Value FakeKokoApp::storedMessage() const {
  auto board = pasteboards_->pasteboardWithName(kMessageBoard, false);
  if (!board) return base::Value();
  auto data = board->dataForPasteboardType(kMessageBoard);
  if (!data) return base::Value();
  base::DictionaryRef archive = readArchive(*data).asDictionary();
  base::DictionaryRef message = archive ? archive->get("root").asDictionary() : nullptr;
  if (!message) return base::Value();
  // The decoded message is reached through a read-only reference, so the nested "object" archive
  // is replaced in a mutable copy. An "object" that is not data stays unchanged, and one that does
  // not decode becomes null.
  auto out = message->copy(base::Mutability::Mutable);
  if (const base::Bytes* object =
          (message->find("object") ? message->find("object")->asData() : nullptr)) {
    base::DictionaryRef inner = readArchive(*object).asDictionary();
    out->set("object", inner ? inner->get("root") : base::Value());
  }
  return base::Value(out);
}

// Only the description and the extend info are Base64 encoded; callback and error enter the URL
// exactly as given.
void FakeKokoApp::respond(const std::string& callback, const std::string& error,
                          const std::optional<std::string>& description,
                          const std::optional<std::string>& extendInfo) {
  std::string url = callback + "://response_from_koko?error=" + error;
  if (description) url += "&error_description=" + base64(*description);
  if (extendInfo) url += "&error_extend_info=" + base64(*extendInfo);
  router_->openURL(url);
}

void FakeKokoApp::requestView(const std::string& callback, const std::string& fileType,
                              const std::map<std::string, std::string>& texts,
                              base::DictionaryRef largeData) {
  // The board is filled before the URL is opened, so the data is already there when the
  // application handles the request. Without largeData the board is left untouched, including
  // anything an earlier request put there.
  if (largeData) {
    auto archive = platform::KeyedArchiver::archivedDataWithRootObject(
        platform::ArchiveObject(base::Value(largeData)));
    auto board = pasteboards_->pasteboardWithName(kLargeDataBoard, true);
    board->setPersistent(true);
    board->setData(*archive, kLargeDataBoard);
  }
  std::string url = callback + "://request_from_koko/view?file_type=" + fileType;
  // Every value is encoded whatever its key, and the map puts the parameters in key order.
  for (const auto& [key, value] : texts) url += "&" + key + "=" + base64(value);
  router_->openURL(url);
}

void FakeKokoApp::requestPick(const std::string& callback) {
  router_->openURL(callback + "://request_from_koko/pick?src=koko");
}

}  // namespace portico::testing
