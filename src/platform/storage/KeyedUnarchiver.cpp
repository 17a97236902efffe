/*
 * Reads a keyed archive back into ArchiveObject nodes. The create function parses and checks the
 * property list and puts it into State; decode calls then look a key up in the innermost frame and
 * hand references to ObjectDecoder, which follows UIDs through $objects recursively. For a
 * registered class the decoder pushes the object's fields as a new frame and runs the class's
 * decode function, which calls back into the same KeyedUnarchiver. State is shared by these nested
 * calls. The first error sticks and makes later lookups find nothing, so callers have to check
 * error() to tell a failure from an absent key.
 */
#include "platform/storage/KeyedUnarchiver.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <unordered_map>

#include "platform/storage/PropertyList.h"
#include "platform/storage/plist/BinaryPropertyList.h"

namespace portico::platform {
namespace {

using base::Value;

// Bytes of text one archive may produce in total, as for property lists.
constexpr uint64_t kMaxTextBytes = plist::BinaryReadLimits{}.maxPayloadBytes;

base::Error archiveError(int64_t code, std::string_view why) {
  return base::Error::withDescription(
      kCocoaErrorDomain, code,
      "The data couldn't be read because it isn't in the correct format. (" + std::string(why) +
          ")");
}

// The UID a {"CF$UID": n} dictionary stands for.
std::optional<uint64_t> uidOf(const Value& v) {
  // The dictionary must have exactly this one entry with a non-negative integer: {"CF$UID": 5}
  // gives 5, while the same entry beside a second key is not a reference.
  auto d = v.asDictionary();
  if (!d || d->count() != 1) return std::nullopt;
  const Value* n = d->find(plist::kUidKey);
  if (n == nullptr || !n->isInteger() || n->asInteger()->isNegative()) return std::nullopt;
  return n->asInteger()->bits;
}

// Tells whether a node can be an element of a plain base::Value container; decodeArray and
// decodeDictionary choose their result form by it.
bool isPlain(const ArchiveObject& node) {
  return node.kind() == ArchiveObject::Kind::Null || node.kind() == ArchiveObject::Kind::Value;
}

enum class Builtin { None, Array, Dictionary, String, Data, Date, Null };

// Mutability is set from the name's prefix alone, even when the result is None. It matters to the
// caller only for arrays and dictionaries.
Builtin builtinNamed(std::string_view name, base::Mutability& mutability) {
  mutability =
      name.starts_with("NSMutable") ? base::Mutability::Mutable : base::Mutability::Immutable;
  if (name == "NSArray" || name == "NSMutableArray") return Builtin::Array;
  if (name == "NSDictionary" || name == "NSMutableDictionary") return Builtin::Dictionary;
  if (name == "NSString" || name == "NSMutableString") return Builtin::String;
  if (name == "NSData" || name == "NSMutableData") return Builtin::Data;
  if (name == "NSDate") return Builtin::Date;
  if (name == "NSNull") return Builtin::Null;
  return Builtin::None;
}

}  // namespace

// Everything that must outlast a single decode call. Each decodeObjectForKey call makes its own
// ObjectDecoder, also when called from a class's decode function, so depth, status and the text
// count work across nested calls only because they are kept here.
struct KeyedUnarchiver::State {
  State(const CodingRegistry& r, UnarchiveOptions o) : registry(r), options(std::move(o)) {}

  const CodingRegistry& registry;
  UnarchiveOptions options;
  Value archive;  // keeps the parsed property list alive
  base::ArrayRef objects;
  std::vector<base::DictionaryRef> frames;  // frames[0] is $top
  // Indexed by UID, like status, and sized once in create; an entry is meaningful when its status
  // is 2.
  std::vector<ArchiveObject> decoded;
  std::vector<uint8_t> status;  // 0 not yet, 1 being decoded, 2 decoded
  size_t depth = 0;
  // Bytes of text handed out so far. Texts are copied wherever they are referenced, so a small
  // archive that refers to one long text many times would otherwise expand without bound.
  uint64_t textBytes = 0;
  // The class chosen for each class entry of "$objects" (null: not accepted).
  std::unordered_map<uint64_t, const CodingClass*> classes;
};

KeyedUnarchiver::KeyedUnarchiver(std::unique_ptr<State> state) : state_(std::move(state)) {}
KeyedUnarchiver::~KeyedUnarchiver() = default;

base::Result<std::unique_ptr<KeyedUnarchiver>> KeyedUnarchiver::create(
    std::span<const uint8_t> data, const CodingRegistry& registry, UnarchiveOptions options) {
  // Checked before parsing, so an oversized input costs no parsing work.
  if (data.size() > options.maxInputSize) {
    return archiveError(kCoderReadCorruptError, "archive too large");
  }
  auto parsed = PropertyList::read(data, base::Mutability::Immutable);
  if (!parsed) return archiveError(kCoderReadCorruptError, "not a property list");
  auto root = parsed->asDictionary();
  if (!root) return archiveError(kCoderReadCorruptError, "not an archive");
  const Value* archiver = root->find("$archiver");
  const Value* version = root->find("$version");
  // A version that is missing or does not fit asInt64 also differs from 100000 and is refused.
  if (archiver == nullptr || !archiver->asString() || *archiver->asString() != "NSKeyedArchiver" ||
      version == nullptr || version->asInt64() != 100000) {
    return archiveError(kCoderReadCorruptError, "not a keyed archive");
  }
  auto objects = root->get("$objects").asArray();
  auto top = root->get("$top").asDictionary();
  // An empty $objects is refused too. The object limit is applied here, before the per-object
  // tables are allocated below.
  if (!objects || !top || objects->empty() || objects->count() > options.maxObjects) {
    return archiveError(kCoderReadCorruptError, "bad $objects or $top");
  }
  // The options are moved from here on, so checks that read them have to come earlier.
  auto state = std::make_unique<State>(registry, std::move(options));
  state->archive = std::move(*parsed);
  state->objects = std::move(objects);
  state->frames.push_back(std::move(top));
  state->decoded.resize(state->objects->count());
  state->status.assign(state->objects->count(), 0);
  return std::unique_ptr<KeyedUnarchiver>(new KeyedUnarchiver(std::move(state)));
}

base::Result<ArchiveObject> KeyedUnarchiver::unarchiveObjectWithData(std::span<const uint8_t> data,
                                                                     const CodingRegistry& registry,
                                                                     UnarchiveOptions options,
                                                                     std::string_view key) {
  auto unarchiver = create(data, registry, std::move(options));
  if (!unarchiver) return unarchiver.error();
  // Without this test an absent key would look like a stored null, since decodeObjectForKey
  // returns a null node for both.
  if (!(*unarchiver)->containsValueForKey(key)) {
    return archiveError(kCoderValueNotFoundError, "no object under the key");
  }
  ArchiveObject object = (*unarchiver)->decodeObjectForKey(key);
  // A failed decode also returns a null node, so the error has to be looked at before the object
  // is handed out.
  if ((*unarchiver)->error()) return *(*unarchiver)->error();
  return object;
}

base::Result<ArchiveObject> KeyedUnarchiver::unarchiveObjectWithData(std::span<const uint8_t> data,
                                                                     std::string_view key) {
  return unarchiveObjectWithData(data, CodingRegistry::empty(), {}, key);
}

// Keeps the first reason; failures that follow while the nested calls unwind do not replace it.
void KeyedUnarchiver::fail(std::string_view why) {
  if (!error_) error_ = archiveError(kCoderReadCorruptError, why);
}

// Reads from the innermost frame: $top, or the fields of the object whose decode function is
// running. Once an error is set, each key appears absent, which lets decode functions run to their
// end without decoding more.
const Value* KeyedUnarchiver::lookup(std::string_view key) const {
  if (error_) return nullptr;
  return state_->frames.back()->find(key);
}

bool KeyedUnarchiver::containsValueForKey(std::string_view key) const {
  return lookup(key) != nullptr;
}

// Decoding of one "$objects" entry and what it refers to. A friend-free helper with access to
// the unarchiver through its public decode calls and the shared state.
class ObjectDecoder {
 public:
  ObjectDecoder(KeyedUnarchiver& owner, KeyedUnarchiver::State& state,
                const std::function<void(std::string_view)>& fail)
      : owner_(owner), state_(state), fail_(fail) {}

  // Decodes an entry at its first use and returns the kept node afterwards, so references to the
  // same UID share one object. UID 0 is null and needs no lookup.
  ArchiveObject decodeUid(uint64_t uid) {
    if (uid == 0) return {};
    if (uid >= state_.objects->count()) return failed("reference out of range");
    if (state_.status[uid] == 2) return charged(state_.decoded[uid]);
    // Status 1 means that the entry is further up the current call chain. If entry 4 is an array
    // whose NS.objects refers to UID 4, the inner call stops here instead of recursing.
    if (state_.status[uid] == 1) return failed("reference cycle");
    if (state_.depth >= state_.options.maxDepth) return failed("nesting too deep");
    state_.status[uid] = 1;
    ++state_.depth;
    ArchiveObject result = decodeEntry(state_.objects->at(uid));
    --state_.depth;
    // Set after a failure as well; the null node kept then does no harm, because the error already
    // blocks further lookups.
    state_.status[uid] = 2;
    state_.decoded[uid] = result;
    return charged(std::move(result));
  }

  // A value stored in an object's field or in a container: a UID, or a plain inline scalar.
  ArchiveObject decodeReference(const Value& v) {
    // A reference is itself a dictionary, so it must be recognized before the test that rejects
    // inline containers.
    if (auto uid = uidOf(v)) return decodeUid(*uid);
    if (v.isArray() || v.isDictionary()) return failed("container stored inline");
    return ArchiveObject(v);
  }

 private:
  ArchiveObject failed(std::string_view why) {
    fail_(why);
    return {};
  }

  // Counts a decoded node's text against the bound on text produced.
  ArchiveObject charged(ArchiveObject node) {
    // Counted at each reference, not once per entry: a text of 1000 bytes referred to 50 times
    // adds 50000. Containers and objects add nothing themselves, as their texts were counted when
    // their elements were decoded.
    if (auto text = node.value().asString()) {
      state_.textBytes += text->size();
      if (state_.textBytes > kMaxTextBytes) return failed("too much text");
    }
    return node;
  }

  ArchiveObject decodeEntry(const Value& entry) {
    // Texts, numbers, booleans and data stand in $objects as they are; a dictionary here describes
    // an object and must name its class.
    if (!entry.isDictionary()) {
      if (entry.isArray()) return failed("array entry");
      if (auto s = entry.asString(); s && *s == "$null") return {};
      return ArchiveObject(entry);
    }
    auto fields = entry.asDictionary();
    if (uidOf(entry)) return failed("reference in place of an object");
    const Value* classRef = fields->find("$class");
    auto classUid = classRef != nullptr ? uidOf(*classRef) : std::nullopt;
    // UID 0 is "$null" and cannot be a class description. The range is checked here because the
    // class entry is read directly, without decodeUid.
    if (!classUid || *classUid == 0 || *classUid >= state_.objects->count()) {
      return failed("object without a class");
    }
    auto classInfo = state_.objects->at(*classUid).asDictionary();
    const Value* nameValue = classInfo ? classInfo->find("$classname") : nullptr;
    if (nameValue == nullptr || !nameValue->isString()) return failed("bad class");
    // The view points into the parsed archive, which State keeps alive while decoding runs.
    std::string_view name = *nameValue->asString();

    base::Mutability mutability{};
    // Built-in names are handled before the registry is asked, so the allow-list governs
    // registered classes only, and a class registered under one of these names is not reached from
    // here.
    switch (builtinNamed(name, mutability)) {
      case Builtin::Array:
        return decodeArray(*fields, mutability);
      case Builtin::Dictionary:
        return decodeDictionary(*fields, mutability);
      case Builtin::String: {
        // The text may be inline or a reference. If this yields no text, the bytes under NS.bytes
        // are taken over unchanged.
        ArchiveObject s = decodeReference(fields->get("NS.string"));
        if (s.value().isString()) return s;
        if (const base::Bytes* b = fields->get("NS.bytes").asData()) {
          return ArchiveObject(Value(std::string(b->begin(), b->end())));
        }
        return failed("bad string object");
      }
      case Builtin::Data: {
        ArchiveObject d = decodeReference(fields->get("NS.data"));
        if (d.value().isData()) return d;
        return failed("bad data object");
      }
      case Builtin::Date: {
        const Value* t = fields->find("NS.time");
        // A whole number of seconds may have been stored as an integer, so both number types are
        // accepted.
        if (t == nullptr || !(t->isReal() || t->isInteger())) return failed("bad date object");
        // Reverses the archiver's shift: an NS.time of 0 becomes kSecondsFrom1970To2001 seconds
        // after 1970.
        return ArchiveObject(Value(base::Date{t->doubleValue() + plist::kSecondsFrom1970To2001}));
      }
      case Builtin::Null:
        return {};
      case Builtin::None:
        break;
    }
    // The UID of the class entry is passed along as the key under which the chosen class is
    // remembered.
    return decodeRegistered(fields, *classUid, name, classInfo->get("$classes").asArray());
  }

  ArchiveObject decodeRegistered(const base::DictionaryRef& fields, uint64_t classUid,
                                 std::string_view name, const base::ArrayRef& chain) {
    // Many objects share one class entry, whose "$classes" chain may be long: it is looked
    // through once per entry, not once per object.
    auto [known, added] = state_.classes.try_emplace(classUid, nullptr);
    if (added) {
      const CodingClass* chosen = accepted(name);
      if (chosen == nullptr && state_.options.decodeAsAncestor && chain) {
        // Position 0 is skipped because the chain starts with the class itself, which was tried
        // above. For a chain B, A, NSObject the order is A, then NSObject, and the first accepted
        // one wins.
        for (size_t i = 1; i < chain->count() && chosen == nullptr; ++i) {
          if (auto ancestor = chain->at(i).asString()) chosen = accepted(*ancestor);
        }
      }
      // A refusal is remembered as null too, so the chain is not searched again for the same class
      // entry.
      known->second = chosen;
    }
    const CodingClass* chosen = known->second;
    if (chosen == nullptr) return failed("class \"" + std::string(name) + "\" is not accepted");
    // While the decode function runs, its lookups must see this object's fields. The pop has to
    // follow directly, or the enclosing object would read the wrong frame.
    state_.frames.push_back(fields);
    CodableRef object = chosen->decode(owner_);
    state_.frames.pop_back();
    // The decode function may return an object although one of its fields failed; such an object
    // is dropped. A null result without an error becomes a null node.
    if (owner_.error()) return {};
    return ArchiveObject(std::move(object));
  }

  // A class must be on the allow-list and also be registered with a decode function; otherwise the
  // result is null.
  const CodingClass* accepted(std::string_view name) const {
    const auto& allowed = state_.options.allowedClasses;
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) return nullptr;
    const CodingClass* c = state_.registry.find(name);
    return c != nullptr && c->decode ? c : nullptr;
  }

  // The elements under "NS.objects" (or "NS.keys"), decoded.
  bool decodeList(const base::Dictionary& fields, std::string_view key,
                  std::vector<ArchiveObject>& out) {
    auto list = fields.get(key).asArray();
    if (!list) {
      fail_("container without its elements");
      return false;
    }
    out.reserve(list->count());
    for (const Value& e : *list) {
      // Elements must be references. An inline scalar, which decodeReference would accept in a
      // field, is an error here.
      auto uid = uidOf(e);
      if (!uid) {
        fail_("container element is not a reference");
        return false;
      }
      out.push_back(decodeUid(*uid));
      // Stops at the first failure, since the remaining elements would be decoded for nothing.
      if (owner_.error()) return false;
    }
    return true;
  }

  ArchiveObject decodeArray(const base::Dictionary& fields, base::Mutability m) {
    std::vector<ArchiveObject> elements;
    if (!decodeList(fields, "NS.objects", elements)) return {};
    // One element that is an object, or a container holding one, keeps the whole array as a node,
    // because base::Value cannot hold it. Otherwise the array becomes a plain value, and NSNull
    // elements become null values.
    if (!std::all_of(elements.begin(), elements.end(), isPlain)) {
      return ArchiveObject::array(std::move(elements), m);
    }
    std::vector<Value> values;
    values.reserve(elements.size());
    for (const ArchiveObject& e : elements) values.push_back(e.value());
    return ArchiveObject(Value(base::Array::make(std::move(values), m)));
  }

  ArchiveObject decodeDictionary(const base::Dictionary& fields, base::Mutability m) {
    std::vector<ArchiveObject> keyNodes;
    std::vector<ArchiveObject> elements;
    // Keys are decoded first; if they fail, the elements are not touched.
    if (!decodeList(fields, "NS.keys", keyNodes) || !decodeList(fields, "NS.objects", elements)) {
      return {};
    }
    // Keys and elements are paired by position, so the loops below rely on equal counts.
    if (keyNodes.size() != elements.size()) return failed("keys and objects differ in count");
    std::vector<std::string> keys;
    keys.reserve(keyNodes.size());
    for (const ArchiveObject& k : keyNodes) {
      std::optional<std::string_view> s = k.value().asString();
      if (!s) return failed("dictionary key is not a text");
      keys.emplace_back(*s);
    }
    // The same choice as in decodeArray. Only the elements matter, as the keys are known to be
    // texts by now.
    if (!std::all_of(elements.begin(), elements.end(), isPlain)) {
      return ArchiveObject::dictionary(std::move(keys), std::move(elements), m);
    }
    // Filled through set, so it has to start out mutable; an immutable result is made by the copy
    // at the end.
    auto dict = base::Dictionary::make(base::Mutability::Mutable);
    for (size_t i = 0; i < keys.size(); ++i) dict->set(keys[i], elements[i].value());
    return ArchiveObject(Value(m == base::Mutability::Mutable ? dict : dict->copy(m)));
  }

  KeyedUnarchiver& owner_;
  KeyedUnarchiver::State& state_;
  const std::function<void(std::string_view)>& fail_;
};

// An absent key, a stored null and a failure all give a null node; containsValueForKey and error()
// tell them apart.
ArchiveObject KeyedUnarchiver::decodeObjectForKey(std::string_view key) {
  const Value* v = lookup(key);
  if (v == nullptr) return {};
  // A named variable, because the decoder keeps a reference to it and would be left with a
  // dangling one if given a temporary.
  std::function<void(std::string_view)> onFail = [this](std::string_view why) { fail(why); };
  ObjectDecoder decoder(*this, *state_, onFail);
  ArchiveObject result = decoder.decodeReference(*v);
  // A partly decoded result is replaced by a null node when something failed on the way.
  return error_ ? ArchiveObject() : result;
}

// A value of another type gives nullopt and sets no error by itself.
std::optional<std::string> KeyedUnarchiver::decodeStringForKey(std::string_view key) {
  ArchiveObject o = decodeObjectForKey(key);
  if (auto s = o.value().asString()) return std::string(*s);
  return std::nullopt;
}

// An absent key gives nullopt without an error, which callers turn into 0, while a present value
// that is not a number is recorded as a failure.
std::optional<double> KeyedUnarchiver::number(std::string_view key) {
  const Value* v = lookup(key);
  if (v == nullptr) return std::nullopt;
  Value n = *v;
  // The number may be stored in $objects, in which case the field holds only its UID.
  if (uidOf(n)) n = decodeObjectForKey(key).value();
  if (!n.isNumber()) {
    if (!error_) fail("not a number");
    return std::nullopt;
  }
  return n.doubleValue();
}

int64_t KeyedUnarchiver::decodeInt64ForKey(std::string_view key) {
  const Value* v = lookup(key);
  // Inline integers are returned directly, because going through double would lose precision above
  // 2^53: 9007199254740993 would come back as 9007199254740992.
  if (v != nullptr && v->isInteger()) {
    if (auto i = v->asInt64()) return *i;
    fail("value too large for a 64-bit integer");
    return 0;
  }
  auto d = number(key);
  if (!d) return 0;
  // The bound is 2^63. The negated comparison also catches NaN, for which a plain "greater or
  // equal" test would be false and let an undefined conversion through.
  if (!(std::fabs(*d) < 9.2233720368547758e18)) {
    fail("value too large for a 64-bit integer");
    return 0;
  }
  // The fraction is cut off towards zero: 2.9 gives 2 and -2.9 gives -2.
  return static_cast<int64_t>(*d);
}

// Goes through the 64-bit form and fails instead of wrapping: 2147483648 is one above the largest
// accepted value and gives 0 with an error.
int32_t KeyedUnarchiver::decodeInt32ForKey(std::string_view key) {
  int64_t v = decodeInt64ForKey(key);
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    fail("value too large for a 32-bit integer");
    return 0;
  }
  return static_cast<int32_t>(v);
}

double KeyedUnarchiver::decodeDoubleForKey(std::string_view key) { return number(key).value_or(0); }

// A stored 1e39 exceeds the largest float, about 3.4e38, and gives infinity; NaN is passed on as
// NaN. An absent key gives 0.
float KeyedUnarchiver::decodeFloatForKey(std::string_view key) {
  double d = number(key).value_or(0);
  // Out-of-range doubles become infinities rather than undefined conversions.
  if (std::fabs(d) > std::numeric_limits<float>::max() && !std::isnan(d)) {
    return d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(d);
}

// An inline boolean is taken as it is; otherwise a number counts as true when it is not 0, and an
// absent key gives false.
bool KeyedUnarchiver::decodeBoolForKey(std::string_view key) {
  const Value* v = lookup(key);
  if (v != nullptr && v->isBool()) return *v->asBool();
  return number(key).value_or(0) != 0;
}

// Bytes stored inline are copied straight from the field; otherwise the value is decoded, which
// covers references and NSData objects. An absent key or another type gives empty bytes.
base::Bytes KeyedUnarchiver::decodeDataForKey(std::string_view key) {
  const Value* v = lookup(key);
  if (v == nullptr) return {};
  if (const base::Bytes* b = v->asData()) return *b;
  ArchiveObject o = decodeObjectForKey(key);
  if (const base::Bytes* b = o.value().asData()) return *b;
  return {};
}

}  // namespace portico::platform
