/*
 * Writes the five analytics records to keyed archives, reads them back, and estimates how many
 * bytes each one takes there. Each encoder passes its texts through one helper, and the matching
 * decoder looks them up under the same keys, so those key strings are the stored format and
 * changing one loses the values already archived under it. The size estimate, the class registry
 * and the name list each keep their own list of fields or classes, so a new field or record has to
 * be entered in each of them by hand.
 */
#include "analytics/UsageRecords.h"

#include <algorithm>
#include <initializer_list>

#include "platform/storage/KeyedArchiver.h"
#include "platform/storage/KeyedUnarchiver.h"

namespace portico::analytics {
namespace {

// A null text is still written under its key, as an empty archive object, which keeps it distinct
// from the empty text.
void put(platform::KeyedArchiver& coder, std::string_view key, const Text& text) {
  coder.encodeObject(
      key, text ? platform::ArchiveObject(base::Value(*text)) : platform::ArchiveObject());
}

Text get(platform::KeyedUnarchiver& coder, std::string_view key) {
  return coder.decodeStringForKey(key);
}

}  // namespace

base::Value textValue(const Text& value) { return value ? base::Value(*value) : base::Value(); }

// The record classes are final, so at most one cast below succeeds and the order of the tests does
// not matter. A Tag with tags "a,b", a null deviceid and productkey "k1" gives 64 + 3 * 24 + 3 + 2
// = 141.
size_t usageRecordSize(const platform::Codable& record) {
  // A binary archive spends a few bytes on each key, its reference and the text's length besides
  // the text itself, and some more on the record's object and class.
  constexpr size_t kPerField = 24;
  constexpr size_t kPerRecord = 64;
  size_t size = kPerRecord;
  // Takes pointers so that no text is copied. A null text still costs its per-field share, because
  // its key is archived too.
  auto add = [&size](std::initializer_list<const Text*> texts) {
    for (const Text* text : texts) {
      size += kPerField;
      if (!*text) continue;
      // A text with a character beyond ASCII is archived as UTF-16: up to twice its UTF-8.
      const std::string& bytes = **text;
      // One character beyond ASCII doubles the whole text, not just that character. "é1" is 3
      // bytes in UTF-8 and counts as 6, though UTF-16 needs 4; twice the UTF-8 length is reached
      // only by ASCII characters, so it is an upper bound.
      bool ascii = std::all_of(bytes.begin(), bytes.end(),
                               [](char c) { return static_cast<unsigned char>(c) < 0x80; });
      size += ascii ? bytes.size() : 2 * bytes.size();
    }
  };
  if (auto* e = dynamic_cast<const Event*>(&record)) {
    add({&e->event_id, &e->time, &e->activity, &e->label, &e->version, &e->json});
    // The count is not a Text, so the lambda cannot take it and its share is added separately.
    size += kPerField;  // acc
  } else if (auto* t = dynamic_cast<const Tag*>(&record)) {
    add({&t->tags, &t->deviceid, &t->productkey});
  } else if (auto* l = dynamic_cast<const ErrorLog*>(&record)) {
    add({&l->stackTrace, &l->time, &l->activity, &l->appkey, &l->osVersion, &l->deviceID,
         &l->version});
  } else if (auto* c = dynamic_cast<const ClientData*>(&record)) {
    add({&c->platform, &c->os_version, &c->language, &c->resolution, &c->deviceid, &c->mccmnc,
         &c->version, &c->network, &c->devicename, &c->modulename, &c->time, &c->isjailbroken,
         &c->userid});
  } else if (auto* a = dynamic_cast<const ActivityLog*>(&record)) {
    add({&a->sessionMils, &a->startMils, &a->endMils, &a->duration, &a->activity, &a->version});
  } else {
    // Zero cannot be mistaken for a known record, whose size is at least the per-record share.
    return 0;
  }
  return size;
}

void Event::encodeWithCoder(platform::KeyedArchiver& coder) const {
  put(coder, "event_id", event_id);
  put(coder, "label", label);
  put(coder, "time", time);
  put(coder, "activity", activity);
  put(coder, "version", version);
  put(coder, "json", json);
  // Only the low 32 bits survive: a count of 4294967297 is archived as 1, and 2147483648 reads
  // back as -2147483648. Counts within the signed 32-bit range, negative ones included, come back
  // unchanged.
  coder.encodeInt32("acc", static_cast<int32_t>(static_cast<uint32_t>(acc)));
}

// The count is read before version and json although it is written last; lookups go by key, so the
// two orders need not agree.
std::shared_ptr<Event> Event::initWithCoder(platform::KeyedUnarchiver& coder) {
  auto e = std::make_shared<Event>();
  e->event_id = get(coder, "event_id");
  e->label = get(coder, "label");
  e->time = get(coder, "time");
  e->activity = get(coder, "activity");
  e->acc = coder.decodeInt32ForKey("acc");
  e->version = get(coder, "version");
  e->json = get(coder, "json");
  return e;
}

void Tag::encodeWithCoder(platform::KeyedArchiver& coder) const {
  put(coder, "deviceid", deviceid);
  put(coder, "productkey", productkey);
  put(coder, "tags", tags);
}

std::shared_ptr<Tag> Tag::initWithCoder(platform::KeyedUnarchiver& coder) {
  auto t = std::make_shared<Tag>();
  t->deviceid = get(coder, "deviceid");
  t->productkey = get(coder, "productkey");
  t->tags = get(coder, "tags");
  return t;
}

void ErrorLog::encodeWithCoder(platform::KeyedArchiver& coder) const {
  put(coder, "activity", activity);
  put(coder, "time", time);
  put(coder, "stackTrace", stackTrace);
  put(coder, "appkey", appkey);
  put(coder, "version", version);
  put(coder, "osVersion", osVersion);
  put(coder, "deviceID", deviceID);
}

std::shared_ptr<ErrorLog> ErrorLog::initWithCoder(platform::KeyedUnarchiver& coder) {
  auto e = std::make_shared<ErrorLog>();
  e->activity = get(coder, "activity");
  e->time = get(coder, "time");
  e->stackTrace = get(coder, "stackTrace");
  e->appkey = get(coder, "appkey");
  e->version = get(coder, "version");
  e->osVersion = get(coder, "osVersion");
  e->deviceID = get(coder, "deviceID");
  return e;
}

// The archive order of ClientData's fields (both ways).
#define PORTICO_CLIENT_DATA_FIELDS(X) \
  X(deviceid)                         \
  X(devicename)                       \
  X(isjailbroken)                     \
  X(language)                         \
  X(mccmnc)                           \
  X(modulename) X(network) X(os_version) X(platform) X(resolution) X(time) X(version) X(userid)

// The field list expands to one put per field with the member's name as its key, as in put(coder,
// "deviceid", deviceid). Renaming a member therefore changes the stored key. The member called
// platform does not hide the namespace in the parameter type, since a name before "::" is looked
// up only among namespaces and types.
void ClientData::encodeWithCoder(platform::KeyedArchiver& coder) const {
#define PORTICO_PUT(field) put(coder, #field, field);
  PORTICO_CLIENT_DATA_FIELDS(PORTICO_PUT)
#undef PORTICO_PUT
}

std::shared_ptr<ClientData> ClientData::initWithCoder(platform::KeyedUnarchiver& coder) {
  auto c = std::make_shared<ClientData>();
// Expanding the same list as the encoder means a field added there is both written and read.
#define PORTICO_GET(field) c->field = get(coder, #field);
  PORTICO_CLIENT_DATA_FIELDS(PORTICO_GET)
#undef PORTICO_GET
  return c;
}

void ActivityLog::encodeWithCoder(platform::KeyedArchiver& coder) const {
  put(coder, "sessionMils", sessionMils);
  put(coder, "startMils", startMils);
  put(coder, "endMils", endMils);
  put(coder, "duration", duration);
  put(coder, "activity", activity);
  put(coder, "version", version);
}

// Times and duration are restored as plain texts; nothing is parsed or checked here.
std::shared_ptr<ActivityLog> ActivityLog::initWithCoder(platform::KeyedUnarchiver& coder) {
  auto a = std::make_shared<ActivityLog>();
  a->sessionMils = get(coder, "sessionMils");
  a->startMils = get(coder, "startMils");
  a->endMils = get(coder, "endMils");
  a->duration = get(coder, "duration");
  a->activity = get(coder, "activity");
  a->version = get(coder, "version");
  return a;
}

// Built once, on the first call, even when several threads arrive together, and the reference
// stays valid afterwards. The names given here have to equal what each record's codingClassName()
// returns.
const platform::CodingRegistry& usageCodingRegistry() {
  static const platform::CodingRegistry registry = [] {
    platform::CodingRegistry r;
    r.add(platform::CodingClass::of<Event>("Event"));
    r.add(platform::CodingClass::of<Tag>("Tag"));
    r.add(platform::CodingClass::of<ErrorLog>("ErrorLog"));
    r.add(platform::CodingClass::of<ClientData>("ClientData"));
    r.add(platform::CodingClass::of<ActivityLog>("ActivityLog"));
    return r;
  }();
  return registry;
}

// Kept apart from the registry: a class added to only one of the two is missing from the other.
const std::vector<std::string>& usageCodingClassNames() {
  static const std::vector<std::string> names = {"Event", "Tag", "ErrorLog", "ClientData",
                                                 "ActivityLog"};
  return names;
}

}  // namespace portico::analytics
