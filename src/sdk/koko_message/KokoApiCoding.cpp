/*
 * Converts messages, content objects and advertisement items to keyed archives and back, and
 * common content to a dictionary and back. A message archive has two layers: the outer one holds
 * the type and a byte buffer, and that buffer is a complete archive of the content object. The
 * content's class travels as a name from kRows, and the same row decides which fields are written
 * and which are read, so a field added on one side needs its partner on the other. Archive reading
 * is lenient and leaves what it cannot read absent, while reading common content is all or
 * nothing. Both layers share one class registry and one set of limits.
 */
#include "sdk/koko_message/KokoApiCoding.h"

#include <utility>
#include <vector>

#include "platform/storage/KeyedArchiver.h"
#include "sdk/koko_message/KokoPasteboard.h"

namespace portico::sdk::koko_message {

namespace {

using platform::ArchiveObject;
using platform::KeyedArchiver;
using platform::KeyedUnarchiver;

// Archives and unarchives are at most this large (pasteboard data is outside input; the largest
// message Koko takes is 5 MiB of data with a 1 MiB preview, Base64-free).
constexpr size_t kMaxArchiveSize = size_t{16} << 20;

// An absent text is written as an empty object under its key, so the archive still tells it apart
// from a text that is present but empty. encodeData() and encodeURL() do the same for their kinds.
void encodeText(KeyedArchiver& archiver, std::string_view key, const Text& text) {
  archiver.encodeObject(key, text ? ArchiveObject(base::Value(*text)) : ArchiveObject());
}
void encodeData(KeyedArchiver& archiver, std::string_view key, const Data& data) {
  archiver.encodeObject(key, data ? ArchiveObject(base::Value(*data)) : ArchiveObject());
}
void encodeURL(KeyedArchiver& archiver, std::string_view key, const URLValue& url) {
  // The URL is stored as a nested NSURLCoding object and not as text, which is why that class has
  // to be in the registry and among the allowed classes.
  archiver.encodeObject(key,
                        url ? ArchiveObject(std::make_shared<NSURLCoding>(*url)) : ArchiveObject());
}

Text decodeText(KeyedUnarchiver& unarchiver, std::string_view key) {
  return unarchiver.decodeStringForKey(key);
}
Data decodeData(KeyedUnarchiver& unarchiver, std::string_view key) {
  ArchiveObject node = unarchiver.decodeObjectForKey(key);
  // A value of any kind but data reads as absent and does not fail the whole object.
  if (const base::Bytes* bytes = node.value().asData()) return *bytes;
  return std::nullopt;
}
URLValue decodeURL(KeyedUnarchiver& unarchiver, std::string_view key) {
  if (auto url = unarchiver.decodeObjectOfClassForKey<NSURLCoding>(key)) return url->url;
  return std::nullopt;
}

// The rows of the object archive, in the order the class tests run.
enum class Row { Text, Image, Extend, Audio, Video, News, URL, Result, Object };

struct RowName {
  Row row;
  const char* name;
};
// These names are the objectType values inside archives. Changing one would make archives that
// hold the former name decode to no object at all.
constexpr RowName kRows[] = {
    {Row::Text, "KokoApiTextObject"},     {Row::Image, "KokoApiImageObject"},
    {Row::Extend, "KokoApiExtendObject"}, {Row::Audio, "KokoApiAudioObject"},
    {Row::Video, "KokoApiVideoObject"},   {Row::News, "KokoApiNewsObject"},
    {Row::URL, "KokoApiURLObject"},       {Row::Result, "KokoApiResultObject"},
    {Row::Object, "KokoApiObject"},
};

// The order matters because the tests also match subclasses: an image is an extend object too, and
// audio, video and news are URL objects, so the narrower class has to be tested first. A class
// without a row of its own takes the first kind it matches, or Row::Object, and fields that only
// it has are not written.
Row rowOf(const KokoApiObject* object) {
  if (isKindOf<KokoApiTextObject>(object)) return Row::Text;
  if (isKindOf<KokoApiImageObject>(object)) return Row::Image;
  if (isKindOf<KokoApiExtendObject>(object)) return Row::Extend;
  if (isKindOf<KokoApiAudioObject>(object)) return Row::Audio;
  if (isKindOf<KokoApiVideoObject>(object)) return Row::Video;
  if (isKindOf<KokoApiNewsObject>(object)) return Row::News;
  if (isKindOf<KokoApiURLObject>(object)) return Row::URL;
  if (isKindOf<KokoApiResultObject>(object)) return Row::Result;
  return Row::Object;
}

const char* nameOf(Row row) {
  for (const RowName& r : kRows) {
    if (r.row == row) return r.name;
  }
  return "KokoApiObject";
}

// Has to create the class that the casts in initWithCoder() expect for the same row. A new row
// needs a case here, an entry in kRows and a test in rowOf().
std::shared_ptr<KokoApiObject> makeRow(Row row) {
  switch (row) {
    case Row::Text:
      return std::make_shared<KokoApiTextObject>();
    case Row::Image:
      return std::make_shared<KokoApiImageObject>();
    case Row::Extend:
      return std::make_shared<KokoApiExtendObject>();
    case Row::Audio:
      return std::make_shared<KokoApiAudioObject>();
    case Row::Video:
      return std::make_shared<KokoApiVideoObject>();
    case Row::News:
      return std::make_shared<KokoApiNewsObject>();
    case Row::URL:
      return std::make_shared<KokoApiURLObject>();
    case Row::Result:
      return std::make_shared<KokoApiResultObject>();
    case Row::Object:
      return std::make_shared<KokoApiObject>();
  }
  return nullptr;
}

// These four rows share the fields of KokoApiURLObject, and the casts to that class rely on this
// test. A row whose class does not derive from it must not be added.
bool isURLRow(Row row) {
  return row == Row::Audio || row == Row::Video || row == Row::News || row == Row::URL;
}

// Lists the same six classes as allowedClasses in kokoUnarchiveOptions(). A new archived class
// belongs in both, since this registry serves writing and reading while the other list limits
// reading.
platform::CodingRegistry makeRegistry() {
  platform::CodingRegistry registry;
  registry.add(platform::CodingClass::of<NSURLCoding>(NSURLCoding::kClassName));
  registry.add(
      platform::CodingClass::of<KokoApiObjectCoderImpl>(KokoApiObjectCoderImpl::kClassName));
  registry.add(platform::CodingClass::of<KokoApiMessageCoding>(KokoApiMessageCoding::kClassName));
  registry.add(platform::CodingClass::of<KokoApiAdItemCoding>(KokoApiAdItemCoding::kClassName));
  registry.add(platform::CodingClass::of<KokoPluginMetadata>(KokoPluginMetadata::kClassName));
  registry.add(platform::CodingClass::of<KokoDataArray>(KokoDataArray::kClassName));
  return registry;
}

}  // namespace

const platform::CodingRegistry& kokoCodingRegistry() {
  // Built on the first call and then shared; the language guarantees that this happens once even
  // if several threads arrive together.
  static const platform::CodingRegistry registry = makeRegistry();
  return registry;
}

platform::UnarchiveOptions kokoUnarchiveOptions() {
  platform::UnarchiveOptions options;
  options.allowedClasses = {NSURLCoding::kClassName,          KokoApiObjectCoderImpl::kClassName,
                            KokoApiMessageCoding::kClassName, KokoApiAdItemCoding::kClassName,
                            KokoPluginMetadata::kClassName,   KokoDataArray::kClassName};
  // The limits hold for one unarchive call. A message's content is a second archive inside the
  // first, so its size and depth are measured afresh when KokoApiMessageCoding reads it.
  options.maxInputSize = kMaxArchiveSize;
  options.maxDepth = 32;
  return options;
}

base::Result<base::Bytes> kokoArchive(const platform::ArchiveObject& root) {
  return KeyedArchiver::archivedDataWithRootObject(root, kokoCodingRegistry());
}

platform::ArchiveObject kokoUnarchive(std::span<const uint8_t> data) {
  auto root =
      KeyedUnarchiver::unarchiveObjectWithData(data, kokoCodingRegistry(), kokoUnarchiveOptions());
  // Every failure becomes an empty object, so callers see damaged data and a root of the wrong
  // class alike: the class lookup on the result gives null.
  if (!root) return ArchiveObject();
  return *root;
}

// NSURL.

void NSURLCoding::encodeWithCoder(KeyedArchiver& archiver) const {
  // The whole address goes under NS.relative and the base is left empty, so reading it back needs
  // no second URL.
  archiver.encodeObject("NS.base", ArchiveObject());
  archiver.encodeObject("NS.relative", ArchiveObject(base::Value(url.absoluteString())));
}

// Also reads archives that do carry a base: "b" with a base whose path is "/a/" gives the path
// "/a/b". The base is itself an NSURLCoding and may have its own, within the allowed depth. A
// missing or unparsable address gives null, which decodeURL() turns into an absent URL.
std::shared_ptr<NSURLCoding> NSURLCoding::initWithCoder(KeyedUnarchiver& unarchiver) {
  std::optional<std::string> relative = unarchiver.decodeStringForKey("NS.relative");
  if (!relative) return nullptr;
  std::optional<platform::net::URL> url;
  if (auto base = unarchiver.decodeObjectOfClassForKey<NSURLCoding>("NS.base")) {
    url = platform::net::URL::parse(*relative, base->url);
  } else {
    url = platform::net::URL::parse(*relative);
  }
  if (!url) return nullptr;
  return std::make_shared<NSURLCoding>(std::move(*url));
}

// Content objects.

void KokoApiObjectCoderImpl::encodeWithCoder(KeyedArchiver& archiver) const {
  // A null object writes no keys at all. The reader then finds no objectType and returns a wrapper
  // around null, so null survives the round trip.
  if (!obj) return;
  Row row = rowOf(obj.get());
  archiver.encodeObject("objectType", ArchiveObject(base::Value(nameOf(row))));
  // A 32-bit value here but a 64-bit one in KokoApiMessageCoding; each reader uses the call of
  // matching width.
  archiver.encodeInt32("ApiVersion", 1);
  encodeText(archiver, "title", obj->title);
  encodeText(archiver, "description", obj->description);
  if (row == Row::Text) {
    encodeText(archiver, "text", static_cast<const KokoApiTextObject&>(*obj).text);
  } else if (row == Row::Image || row == Row::Extend) {
    // Image and extend rows have the same two fields, so both are written through the class they
    // share.
    const auto& extend = static_cast<const KokoApiExtendObject&>(*obj);
    encodeData(archiver, "data", extend.data);
    encodeData(archiver, "previewImageData", extend.previewImageData);
  } else if (isURLRow(row)) {
    const auto& link = static_cast<const KokoApiURLObject&>(*obj);
    archiver.encodeInt32("targetContentType", link.targetContentType);
    encodeURL(archiver, "url", link.url);
    encodeData(archiver, "previewImageData", link.previewImageData);
  } else if (row == Row::Result) {
    const auto& result = static_cast<const KokoApiResultObject&>(*obj);
    encodeText(archiver, "error", result.error);
    encodeText(archiver, "errorDescription", result.errorDescription);
  }
}

// Never returns null: a missing or unknown class name gives a wrapper whose obj is null, and the
// caller has to look at obj.
std::shared_ptr<KokoApiObjectCoderImpl> KokoApiObjectCoderImpl::initWithCoder(
    KeyedUnarchiver& unarchiver) {
  auto coder = std::make_shared<KokoApiObjectCoderImpl>(nullptr);
  std::optional<std::string> type = unarchiver.decodeStringForKey("objectType");
  int32_t version = unarchiver.decodeInt32ForKey("ApiVersion");
  if (!type) return coder;
  for (const RowName& r : kRows) {
    if (*type != r.name) continue;
    coder->obj = makeRow(r.row);
    // The object keeps its class, but its fields stay at their defaults when the version reads
    // below 1.
    if (version < 1) return coder;
    KokoApiObject& object = *coder->obj;
    object.title = decodeText(unarchiver, "title");
    object.description = decodeText(unarchiver, "description");
    if (r.row == Row::Text) {
      static_cast<KokoApiTextObject&>(object).text = decodeText(unarchiver, "text");
    } else if (r.row == Row::Image || r.row == Row::Extend) {
      // The cast rests on makeRow() having just built the object from this same row.
      auto& extend = static_cast<KokoApiExtendObject&>(object);
      extend.data = decodeData(unarchiver, "data");
      extend.previewImageData = decodeData(unarchiver, "previewImageData");
    } else if (isURLRow(r.row)) {
      auto& link = static_cast<KokoApiURLObject&>(object);
      link.targetContentType = unarchiver.decodeInt32ForKey("targetContentType");
      link.url = decodeURL(unarchiver, "url");
      link.previewImageData = decodeData(unarchiver, "previewImageData");
    } else if (r.row == Row::Result) {
      auto& result = static_cast<KokoApiResultObject&>(object);
      result.error = decodeText(unarchiver, "error");
      result.errorDescription = decodeText(unarchiver, "errorDescription");
    }
    return coder;
  }
  return coder;
}

// Messages.

void KokoApiMessageCoding::encodeWithCoder(KeyedArchiver& archiver) const {
  archiver.encodeInt64("ApiVersion", 1);
  // A null message is written as type 0 with a wrapper around no object, so it reads back as an
  // empty message and not as null.
  archiver.encodeInt32("type", message ? static_cast<int32_t>(message->type) : 0);
  auto coder = std::make_shared<KokoApiObjectCoderImpl>(message ? message->object : nullptr);
  // The content becomes a separate archive stored as bytes, so damaged content can be dropped on
  // reading without losing the message type.
  auto bytes = kokoArchive(ArchiveObject(coder));
  // The wrapper's classes are all registered, so the archive is always made.
  archiver.encodeObject("object",
                        bytes ? ArchiveObject(base::Value(std::move(*bytes))) : ArchiveObject());
}

std::shared_ptr<KokoApiMessageCoding> KokoApiMessageCoding::initWithCoder(
    KeyedUnarchiver& unarchiver) {
  auto message = std::make_shared<KokoApiMessage>();
  // Holds the same message that is filled in below, so the early return for an old version hands
  // out an empty message and not null.
  auto coding = std::make_shared<KokoApiMessageCoding>(message);
  if (unarchiver.decodeInt64ForKey("ApiVersion") < 1) return coding;
  // Goes through uint32_t so that a type with its top bit set is not sign-extended: 2147483648 is
  // stored as -2147483648 and comes back as 2147483648.
  message->type =
      static_cast<uint64_t>(static_cast<uint32_t>(unarchiver.decodeInt32ForKey("type")));
  ArchiveObject bytes = unarchiver.decodeObjectForKey("object");
  if (const base::Bytes* data = bytes.value().asData()) {
    // Content that cannot be read leaves the object unset while the type stays, so a decoded
    // message may have a valid type and no object.
    if (auto coder = kokoUnarchive(*data).objectAs<KokoApiObjectCoderImpl>()) {
      message->object = coder->obj;
    }
  }
  return coding;
}

base::Result<base::Bytes> archiveMessage(const std::shared_ptr<KokoApiMessage>& message) {
  return kokoArchive(ArchiveObject(std::make_shared<KokoApiMessageCoding>(message)));
}

// Null means that the data held no message coding at its root. A message that is returned may
// still lack its object.
std::shared_ptr<KokoApiMessage> unarchiveMessage(std::span<const uint8_t> data) {
  auto coding = kokoUnarchive(data).objectAs<KokoApiMessageCoding>();
  return coding ? coding->message : nullptr;
}

// Advertisement items.

void KokoApiAdItemCoding::encodeWithCoder(KeyedArchiver& archiver) const {
  archiver.encodeInt64("version", 1);
  // With no item only the version is written, and the reader makes an item with absent fields out
  // of it.
  if (!item) return;
  encodeText(archiver, "title", item->title);
  encodeText(archiver, "desc", item->description);
  encodeData(archiver, "imgdata", item->imageData);
  encodeURL(archiver, "target", item->target);
}

std::shared_ptr<KokoApiAdItemCoding> KokoApiAdItemCoding::initWithCoder(
    KeyedUnarchiver& unarchiver) {
  auto item = std::make_shared<KokoApiAdItem>();
  // Unlike the "below 1" tests above, this accepts version 1 alone: an item of version 2 comes
  // back blank, while a message of version 2 is still read.
  if (unarchiver.decodeInt64ForKey("version") == 1) {
    item->title = decodeText(unarchiver, "title");
    item->description = decodeText(unarchiver, "desc");
    item->imageData = decodeData(unarchiver, "imgdata");
    item->target = decodeURL(unarchiver, "target");
  }
  return std::make_shared<KokoApiAdItemCoding>(std::move(item));
}

// Common content.

base::DictionaryRef toDictionary(const KokoApiCommonContentObject& object) {
  auto dictionary = base::Dictionary::make();
  // An absent list leaves its key out, while an empty one is written as an empty array; the reader
  // below keeps that difference.
  if (object.textArray) {
    std::vector<base::Value> texts(object.textArray->begin(), object.textArray->end());
    dictionary->set("textArray", base::Value(base::Array::make(std::move(texts))));
  }
  if (object.pictureDataArray) {
    std::vector<base::Value> pictures;
    for (const base::Bytes& picture : *object.pictureDataArray) pictures.emplace_back(picture);
    dictionary->set("pictureArray", base::Value(base::Array::make(std::move(pictures))));
  }
  // Stored as a signed 32-bit number and cast back to unsigned on reading, so 4294967295 is
  // written as -1 and restored unchanged.
  dictionary->set("layoutType", base::Value::integer(static_cast<int32_t>(object.layoutType),
                                                     base::IntegerWidth::k32));
  if (object.previewImageData)
    dictionary->set("previewimageData", base::Value(*object.previewImageData));
  return dictionary;
}

std::shared_ptr<KokoApiCommonContentObject> commonContentWithDictionary(
    const base::Dictionary& dictionary) {
  const base::Value* texts = dictionary.find("textArray");
  const base::Value* pictures = dictionary.find("pictureArray");
  // At least one of the two arrays has to be there. A dictionary made from content with neither
  // text nor pictures is therefore not read back.
  if (!texts && !pictures) return nullptr;
  // A value of the wrong kind is what raised in the original reading; it yields nothing.
  TextArray textArray;
  if (texts) {
    base::ArrayRef array = texts->asArray();
    if (!array) return nullptr;
    // Makes the list present before filling it, so an empty array gives an empty list and not an
    // absent one.
    textArray.emplace();
    for (const base::Value& text : *array) {
      // One entry of the wrong kind rejects the whole content, so a caller never gets a shortened
      // list; the pictures below follow the same rule.
      if (!text.asString()) return nullptr;
      textArray->emplace_back(*text.asString());
    }
  }
  DataArray pictureArray;
  if (pictures) {
    base::ArrayRef array = pictures->asArray();
    if (!array) return nullptr;
    pictureArray.emplace();
    for (const base::Value& picture : *array) {
      if (!picture.asData()) return nullptr;
      pictureArray->push_back(*picture.asData());
    }
  }
  uint32_t layoutType = 0;
  if (const base::Value* layout = dictionary.find("layoutType")) {
    // A number or a text is accepted, and both are read through intValue(). A missing key leaves
    // the layout at 0, while another kind of value rejects the content.
    if (!layout->isNumber() && !layout->isString()) return nullptr;
    layoutType = static_cast<uint32_t>(layout->intValue());
  }
  Data preview;
  // The key is spelled with a small "i" in "image", exactly as toDictionary() writes it; the two
  // spellings have to stay the same or the preview is lost.
  if (const base::Value* data = dictionary.find("previewimageData")) {
    if (!data->asData()) return nullptr;
    preview = *data->asData();
  }
  return KokoApiCommonContentObject::objectWithLayoutType(
      layoutType, std::move(textArray), std::move(pictureArray), std::move(preview));
}

}  // namespace portico::sdk::koko_message
