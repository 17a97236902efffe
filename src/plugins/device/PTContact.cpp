/*
 * Turns address book records into the contact objects a page works with, writes such objects back
 * into records, and tests records against a search text. A few lazily built tables tie the two
 * vocabularies together, and reading, writing and searching all look names up in them. For
 * reading, calcReturnFields turns the page's field list into a dictionary, toDictionary keeps it
 * in the contact, and the extract methods then consult it. For writing, setFromContactDict hands
 * each part to a setter for texts, text lists, dictionary lists or the photo. For searching, one
 * Search prepares the filter once and is then asked about record after record.
 */
#include "plugins/device/PTContact.h"

#include <cstdlib>
#include <string>

#include "base/Log.h"
#include "base/Text.h"
#include "container/Categories.h"
#include "container/ContainerLog.h"
#include "platform/net/URL.h"
#include "platform/storage/RegularFile.h"
#include "platform/text/TextMatching.h"
#include "plugins/common/NumberedTemporaryFile.h"
#include "plugins/common/PageFileNames.h"

namespace portico::plugins {

namespace ab = platform::contacts;
namespace fs = std::filesystem;

namespace {

// The largest photo file a contact takes (a camera's picture is a few megabytes).
constexpr uint64_t kMaxPhotoFileBytes = 32ull << 20;

// The field tables. They are class-level (the class methods below build them on first use and
// releaseDefaults() drops them), so they are the process's, shared by every contact and plug-in.
// Main thread only, like the contacts.
struct Tables {
  // Maps a page field name to a number (a property of the record), a text (a key inside a
  // dictionary entry) or null (a name known without a counterpart). Readers tell the cases apart
  // with isNumber and isString, so a new row must have the right kind.
  base::DictionaryRef w3cToAB;
  // The reverse map. A property's key here is its number written as decimal text, which is why
  // lookups go through std::to_string.
  base::DictionaryRef abToW3C;
  // Names a page may ask for that have no row in w3cToAB; calcReturnFields accepts a name found in
  // either table.
  base::ArrayRef w3cToNull;
  // The sub-fields of each field that is an object or a list of objects. It drives what is read by
  // default and also which parts translateW3Dict and setMultiValueDictionary write.
  base::DictionaryRef objectAndProperties;
  // The answer to a request for "*": an array of sub-fields for object fields, null for plain
  // ones.
  base::DictionaryRef fields;
};

// A function-local static, so the tables exist from the first call on. Their handles start empty,
// and each default method fills its own when it finds it empty.
Tables& tables() {
  static Tables instance;
  return instance;
}

base::ArrayRef texts(std::initializer_list<const char*> items) {
  auto array = base::Array::make();
  for (const char* item : items) array->append(base::Value(item));
  return array;
}

// Elements that are not texts are passed over, so a mixed array from a page can be searched as it
// is.
bool containsText(const base::Array& array, std::string_view text) {
  for (const base::Value& value : array) {
    if (std::optional<std::string_view> s = value.asString(); s && *s == text) return true;
  }
  return false;
}

std::string lower(std::string_view text) { return base::text::toLower(text); }

// Gives null both when the key is absent and when its value is no array, so callers need one test.
// The pointer leads into the dictionary and must not outlive it.
const base::Array* arrayAt(const base::Dictionary& dictionary, std::string_view key) {
  const base::Value* value = dictionary.find(key);
  return value ? value->peekArray() : nullptr;
}

// An entry "id" of a contact object: the integer value of a number, else -1.
ab::MultiValueIdentifier identifierOf(const base::Dictionary& entry) {
  // An id sent as text, such as "3", is no number and gives -1. The update methods take a negative
  // id as "no existing entry" and add the entry as a new one.
  const base::Value* id = entry.find("id");
  if (!id || !id->isNumber()) return ab::kABMultiValueInvalidIdentifier;
  return static_cast<ab::MultiValueIdentifier>(id->intValue());
}

// Absent and null count the same here: for the setters both mean that the page said nothing about
// the value.
bool isPresent(const base::Value* value) { return value && !value->isNull(); }

// Null when the record has no value for the property or holds one of another kind. The pointer
// leads into the record, so it must not be used after that property is changed.
const ab::MultiValue* multiValueIn(const ab::Person& record, ab::PropertyID property) {
  const ab::PropertyValue* value = record.peekValue(property);
  return value ? std::get_if<ab::MultiValue>(value) : nullptr;
}

}  // namespace

// Starts with a fresh person, so setFromContactDict can fill it at once.
PTContact::PTContact(ContactPhotoPlaces places)
    : record_(ab::Person::create()), places_(std::move(places)) {}

// The record is shared with whoever passed it: what the setters write shows up there too. A null
// record is tolerated by toDictionary and foundValue only; the setters and the extract methods use
// it without a test.
PTContact::PTContact(std::shared_ptr<ab::Person> record, ContactPhotoPlaces places)
    : record_(std::move(record)), places_(std::move(places)) {}

// Tables

base::DictionaryRef PTContact::defaultW3CtoAB() {
  // The null rows for "pref" and "id" matter: they make calcReturnFields accept a request such as
  // "phoneNumbers.pref", while the kind tests in the readers keep them from being taken for a
  // property or key. "organizations" and "name" share one property, because the company name is
  // what stands for the organization in the record.
  Tables& t = tables();
  if (!t.w3cToAB) {
    t.w3cToAB = base::Dictionary::make({
        {"nickname", ab::kABPersonNicknameProperty},
        {"givenName", ab::kABPersonFirstNameProperty},
        {"familyName", ab::kABPersonLastNameProperty},
        {"middleName", ab::kABPersonMiddleNameProperty},
        {"honorificPrefix", ab::kABPersonPrefixProperty},
        {"honorificSuffix", ab::kABPersonSuffixProperty},
        {"phoneNumbers", ab::kABPersonPhoneProperty},
        {"addresses", ab::kABPersonAddressProperty},
        {"streetAddress", ab::kABPersonAddressStreetKey},
        {"locality", ab::kABPersonAddressCityKey},
        {"region", ab::kABPersonAddressStateKey},
        {"postalCode", ab::kABPersonAddressZIPKey},
        {"country", ab::kABPersonAddressCountryKey},
        {"emails", ab::kABPersonEmailProperty},
        {"ims", ab::kABPersonInstantMessageProperty},
        {"organizations", ab::kABPersonOrganizationProperty},
        {"name", ab::kABPersonOrganizationProperty},
        {"title", ab::kABPersonJobTitleProperty},
        {"department", ab::kABPersonDepartmentProperty},
        {"birthday", ab::kABPersonBirthdayProperty},
        {"note", ab::kABPersonNoteProperty},
        {"urls", ab::kABPersonURLProperty},
        {"value", ab::kABPersonInstantMessageUsernameKey},
        {"type", ab::kABPersonInstantMessageServiceKey},
        {"pref", nullptr},
        {"id", nullptr},
    });
  }
  return t.w3cToAB;
}

base::DictionaryRef PTContact::defaultABtoW3C() {
  // Calls defaultW3CtoAB itself, so the two tables can be asked for in either order, also after
  // releaseDefaults.
  Tables& t = tables();
  if (!t.abToW3C) {
    auto map = base::Dictionary::make();
    // The reverse of the property and address-key rows; the organization's parts and the IM keys
    // are never looked up this way.
    defaultW3CtoAB()->forEach([&](const std::string& field, const base::Value& value) {
      // "name" has the same property number as "organizations". Were it kept, the row visited last
      // would win, and looking up the organization property could give either name.
      if (field == "name" || field == "value" || field == "type") return true;
      // A property goes in under its number as text and an address key under the key itself. The
      // null rows for "pref" and "id" match neither branch and so leave no entry.
      if (value.isNumber()) {
        map->set(std::to_string(value.intValue()), base::Value(field));
      } else if (std::optional<std::string_view> key = value.asString()) {
        map->set(*key, base::Value(field));
      }
      return true;
    });
    t.abToW3C = map;
  }
  return t.abToW3C;
}

base::ArrayRef PTContact::defaultW3CtoNull() {
  Tables& t = tables();
  // These names are composed or unsupported rather than stored: "displayName" and "formatted" are
  // answered from the composite name, and "categories" is accepted in a request but adds nothing
  // to the contact.
  if (!t.w3cToNull) t.w3cToNull = texts({"displayName", "categories", "formatted"});
  return t.w3cToNull;
}

base::DictionaryRef PTContact::defaultObjectAndProperties() {
  // The names listed here must also be in w3cToAB or w3cToNull, otherwise a dotted request for
  // them is refused by calcReturnFields. Adding a sub-field to "addresses" or "ims" also makes the
  // writing code look for it in the page's entries.
  Tables& t = tables();
  if (!t.objectAndProperties) {
    t.objectAndProperties = base::Dictionary::make({
        {"name", texts({"givenName", "familyName", "middleName", "honorificPrefix",
                        "honorificSuffix", "formatted"})},
        {"addresses", texts({"streetAddress", "locality", "region", "postalCode", "country"})},
        {"organizations", texts({"name", "title", "department"})},
        {"phoneNumbers", texts({"type", "value", "pref"})},
        {"emails", texts({"type", "value", "pref"})},
        {"photos", texts({"type", "value", "pref"})},
        {"urls", texts({"type", "value", "pref"})},
        {"ims", texts({"value", "type"})},
    });
  }
  return t.objectAndProperties;
}

base::DictionaryRef PTContact::defaultFields() {
  Tables& t = tables();
  // "displayName" is not in this set, so a "*" request carries the composite name in
  // name.formatted alone. The object fields get mutable copies of their lists, which keeps a
  // change to one of them out of the objectAndProperties table.
  if (!t.fields) {
    auto objects = defaultObjectAndProperties();
    auto fields = base::Dictionary::make();
    for (const char* field : {"name", "addresses", "organizations", "phoneNumbers", "emails", "ims",
                              "photos", "urls"}) {
      fields->set(field,
                  base::Value(objects->find(field)->asArray()->copy(base::Mutability::Mutable)));
    }
    for (const char* field : {"nickname", "birthday", "note"}) fields->set(field, nullptr);
    t.fields = fields;
  }
  return t.fields;
}

// Empties the handles; the next call of each default method builds its table again, so this may be
// called at any time between uses.
void PTContact::releaseDefaults() { tables() = Tables{}; }

// "type" is the one sub-field whose page word differs from the platform's label, so its text must
// pass through the conversion table before it is stored.
bool PTContact::needsConversion(std::string_view fieldName) { return fieldName == "type"; }

// Three outcomes: no value when the type is not a text, the matching label when it is known in any
// letter case ("Work" and "work" give the same), and the "other" label for an unknown word.
// Callers rely on the first to leave an existing label alone when the page gave no usable type.
std::optional<std::string> PTContact::convertContactTypeToPropertyLabel(const base::Value& type) {
  std::optional<std::string_view> text = type.asString();
  if (!text) return std::nullopt;
  static const std::pair<const char*, const char*> kLabels[] = {
      {"work", ab::kABWorkLabel},
      {"home", ab::kABHomeLabel},
      {"other", ab::kABOtherLabel},
      {"mobile", ab::kABPersonPhoneMobileLabel},
      {"pager", ab::kABPersonPhonePagerLabel},
      {"aim", ab::kABPersonInstantMessageServiceAIM},
      {"icq", ab::kABPersonInstantMessageServiceICQ},
      {"msn", ab::kABPersonInstantMessageServiceMSN},
      {"yahoo", ab::kABPersonInstantMessageServiceYahoo},
      {"profile", ab::kABPersonHomePageLabel},
  };
  std::string key = lower(*text);
  for (const auto& [name, label] : kLabels) {
    if (key == name) return std::string(label);
  }
  return std::string(ab::kABOtherLabel);
}

base::Value PTContact::convertPropertyLabelToContactType(std::string_view label) {
  // An entry without a label reaches the page as a null type, distinct from "other", which stands
  // for a label that has no word of its own.
  if (label.empty()) return nullptr;
  // Several labels share a word: home and work fax both read as "fax", and Jabber reads as
  // "other". The way back to a label is therefore not one to one.
  static const std::pair<const char*, const char*> kTypes[] = {
      {ab::kABPersonPhoneMobileLabel, "mobile"},
      {ab::kABPersonPhoneHomeFAXLabel, "fax"},
      {ab::kABPersonPhoneWorkFAXLabel, "fax"},
      {ab::kABPersonPhonePagerLabel, "pager"},
      {ab::kABHomeLabel, "home"},
      {ab::kABWorkLabel, "work"},
      {ab::kABOtherLabel, "other"},
      {ab::kABPersonInstantMessageServiceAIM, "aim"},
      {ab::kABPersonInstantMessageServiceICQ, "icq"},
      {ab::kABPersonInstantMessageServiceJabber, "other"},
      {ab::kABPersonInstantMessageServiceMSN, "msn"},
      {ab::kABPersonInstantMessageServiceYahoo, "yahoo"},
      {ab::kABPersonHomePageLabel, "profile"},
  };
  for (const auto& [known, type] : kTypes) {
    if (label == known) return base::Value(type);
  }
  return base::Value("other");
}

// Needed beside convertContactTypeToPropertyLabel because that method turns an unknown word into
// the "other" label. A search for "smith" would otherwise be tested as a search for entries of
// type "other".
bool PTContact::isValidW3ContactType(const base::Value& type) {
  std::optional<std::string_view> text = type.asString();
  if (!text) return false;
  std::string key = lower(*text);
  for (const char* valid :
       {"work", "home", "other", "mobile", "pager", "aim", "icq", "msn", "yahoo"}) {
    if (key == valid) return true;
  }
  return false;
}

// Turns a list such as ["nickname", "name.givenName", "name.familyName"] into {"nickname": null,
// "name": ["givenName", "familyName"]}. Null comes back when the argument is no array or when
// nothing in it could be used; toDictionary then gives the id alone, and a search compares record
// ids only.
base::DictionaryRef PTContact::calcReturnFields(const base::Value& fields) {
  const base::Array* list = fields.peekArray();
  if (!list) return nullptr;
  // "*" has its meaning only when it stands alone. In a longer list it is an unknown name and is
  // dropped like any other.
  if (list->count() == 1) {
    std::optional<std::string_view> only = list->at(0).asString();
    if (only && *only == "*") return defaultFields();
  }
  auto objects = defaultObjectAndProperties();
  auto w3cToAB = defaultW3CtoAB();
  auto w3cToNull = defaultW3CtoNull();
  // Looks in the tables as a whole, not in the list of one object, so a sub-field passes when the
  // name is known anywhere.
  auto known = [&](const std::string& name) {
    return w3cToAB->contains(name) || containsText(*w3cToNull, name);
  };
  auto result = base::Dictionary::make();
  for (const base::Value& element : *list) {
    std::string text;
    if (std::optional<std::string_view> s = element.asString()) {
      text = *s;
    } else if (element.isNumber()) {
      // A number is read as a name too, by its digits; since no table has such a name, it ends up
      // ignored like an unknown text.
      text = std::to_string(element.intValue());
    } else {
      continue;
    }
    // Only the first two parts count: "emails.value.x" gives the field "emails" and the sub-field
    // "value". Without a dot, find gives npos, and substr(0, npos) is the whole text.
    size_t dot = text.find('.');
    std::string field = text.substr(0, dot);
    std::optional<std::string> subField;
    if (dot != std::string::npos) {
      std::string rest = text.substr(dot + 1);
      subField = rest.substr(0, rest.find('.'));
    }
    if (const base::Value* subFields = objects->find(field)) {
      if (!subField) {
        // Asking for the whole object replaces sub-fields gathered so far. The copy is essential:
        // a later "name.givenName" appends to this very array, which would otherwise be the list
        // in the process-wide table.
        result->set(field, base::Value(subFields->asArray()->copy(base::Mutability::Mutable)));
      } else if (known(*subField)) {
        const base::Value* current = result->find(field);
        if (current && current->isArray()) {
          // A sub-field already present is appended again; that does no harm, because the extract
          // methods set the same key twice with the same value.
          current->asArray()->append(base::Value(*subField));
        } else {
          result->set(field, base::Value(texts({subField->c_str()})));
        }
      } else {
        container::containerLog("Contacts.find -- request for invalid property ignored: " + field +
                                "." + *subField);
      }
    } else if (known(field)) {
      // A plain field carries null, and its presence as a key is what toDictionary and matches
      // test. A dotted suffix on such a field has no effect: "note.x" is read as "note".
      result->set(field, nullptr);
    }
  }
  return result->empty() ? nullptr : result;
}

// Reading

std::string_view PTContact::textOf(ab::PropertyID property) const {
  // Absent and empty text look alike here; code that must tell them apart asks peekText directly.
  const std::string* text = record_->peekText(property);
  return text ? std::string_view(*text) : std::string_view();
}

const ab::MultiValue* PTContact::multiValueOf(ab::PropertyID property) const {
  return multiValueIn(*record_, property);
}

// The contact holds the id in each case, as a page needs it to name the record later. A null
// result means there is no record or it is not a person; null returnFields gives the id and
// nothing else.
base::DictionaryRef PTContact::toDictionary(base::DictionaryRef returnFields) {
  if (!record_ || record_->recordType() != ab::kABPersonType) return nullptr;
  // Kept in the member before anything is read, because the extract methods take their sub-fields
  // from there. A second call replaces the choice of the first.
  returnFields_ = std::move(returnFields);
  auto contact = base::Dictionary::make({{"id", record_->recordID()}});
  if (!returnFields_) return contact;
  const base::Dictionary& fields = *returnFields_;
  // Gives null for a text the record lacks, so a requested field is present in the contact even
  // when it has no value.
  auto optionalText = [this](ab::PropertyID property) -> base::Value {
    const std::string* text = record_->peekText(property);
    return text ? base::Value(*text) : base::Value();
  };

  bool wantsDisplayName = fields.contains("displayName");
  if (wantsDisplayName) contact->set("displayName", nullptr);
  if (fields.contains("nickname")) {
    contact->set("nickname", optionalText(ab::kABPersonNicknameProperty));
  }
  // In this and the other extract methods, no value means the field was not requested and its key
  // is left out, while a null value means it was requested but the record has nothing, and the key
  // is set to null.
  std::optional<base::Value> name = extractName();
  if (name) contact->set("name", *name);
  if (wantsDisplayName) {
    const base::Dictionary* nameObject = name ? name->peekDictionary() : nullptr;
    const base::Value* formatted = nameObject ? nameObject->find("formatted") : nullptr;
    // The composite name is given as "displayName" only if name.formatted does not already carry
    // it; in that case "displayName" stays null. Asked for alone, it falls back to the nickname,
    // and to an empty text when there is none either.
    if (!nameObject || !formatted || formatted->isNull()) {
      std::string display = record_->compositeName();
      if (display.empty()) display = std::string(textOf(ab::kABPersonNicknameProperty));
      contact->set("displayName", base::Value(display));
    }
  }
  for (const char* field : {"phoneNumbers", "emails", "urls"}) {
    if (auto value = extractMultiValue(field)) contact->set(field, *value);
  }
  if (auto value = extractAddresses()) contact->set("addresses", *value);
  if (auto value = extractIms()) contact->set("ims", *value);
  if (auto value = extractOrganizations()) contact->set("organizations", *value);
  if (fields.contains("birthday")) {
    base::Value birthday = getDateAsNumber(ab::kABPersonBirthdayProperty);
    if (!birthday.isNull()) contact->set("birthday", birthday);
  }
  if (fields.contains("note")) contact->set("note", optionalText(ab::kABPersonNoteProperty));
  if (fields.contains("photos")) {
    // Unlike the other fields, a missing photo is turned into null here, since extractPhotos has
    // one answer for both "no image" and "could not be written".
    std::optional<base::Value> photos = extractPhotos();
    contact->set("photos", photos ? *photos : base::Value());
  }
  return contact;
}

base::Value PTContact::getDateAsNumber(ab::PropertyID property) const {
  // The page counts in milliseconds, the record in seconds since 1970: 86400 s, the second of
  // January 1970, is given as 86400000. Null when the property is unset or is no date.
  const ab::PropertyValue* value = record_->peekValue(property);
  const ab::Date* date = value ? std::get_if<ab::Date>(value) : nullptr;
  return date ? base::Value(date->secondsSince1970 * 1000.0) : base::Value();
}

std::optional<base::Value> PTContact::extractName() const {
  const base::Array* subFields = returnFields_ ? arrayAt(*returnFields_, "name") : nullptr;
  if (!subFields) return std::nullopt;
  auto w3cToAB = defaultW3CtoAB();
  auto name = base::Dictionary::make();
  for (const base::Value& item : *subFields) {
    std::optional<std::string_view> subField = item.asString();
    if (!subField) continue;
    // "formatted" has no row in w3cToAB, so it must be handled before the lookup; an empty
    // composite name becomes null.
    if (*subField == "formatted") {
      std::string composite = record_->compositeName();
      name->set("formatted", composite.empty() ? base::Value() : base::Value(composite));
      continue;
    }
    const base::Value* property = w3cToAB->find(*subField);
    // A sub-field whose row is no number, such as an address key, gives null instead of being read
    // as a property.
    const std::string* text =
        property && property->isNumber()
            ? record_->peekText(static_cast<ab::PropertyID>(property->intValue()))
            : nullptr;
    name->set(*subField, text ? base::Value(*text) : base::Value());
  }
  return base::Value(name);
}

// Serves the lists whose entries hold plain texts. An entry's "type" comes from its label and its
// "value" from its text; both appear only if asked for.
std::optional<base::Value> PTContact::extractMultiValue(std::string_view fieldName) const {
  const base::Array* subFields = returnFields_ ? arrayAt(*returnFields_, fieldName) : nullptr;
  if (!subFields) return std::nullopt;
  const base::Value* property = defaultW3CtoAB()->find(fieldName);
  if (!property || !property->isNumber()) return base::Value();
  const ab::MultiValue* list = multiValueOf(static_cast<ab::PropertyID>(property->intValue()));
  if (!list) return base::Value();
  auto entries = base::Array::make();
  for (const auto& entry : list->entries()) {
    auto object = base::Dictionary::make();
    if (containsText(*subFields, "type")) {
      object->set("type", convertPropertyLabelToContactType(entry.label));
    }
    if (containsText(*subFields, "value")) {
      const std::string* text = std::get_if<std::string>(&entry.value);
      object->set("value", text ? base::Value(*text) : base::Value());
    }
    if (containsText(*subFields, "pref")) object->set("pref", false);
    // Added whether or not it was requested: setMultiValueStrings finds the entry to change by
    // this id, and without it a saved contact would gain a second copy of each entry.
    object->set("id", base::Value::unsignedInteger(static_cast<uint32_t>(entry.identifier)));
    entries->append(base::Value(object));
  }
  return base::Value(entries);
}

std::optional<base::Value> PTContact::extractAddresses() const {
  const base::Array* subFields = returnFields_ ? arrayAt(*returnFields_, "addresses") : nullptr;
  if (!subFields) return std::nullopt;
  // Null for a record without an address list; a list that exists but is empty gives an empty
  // array instead.
  const ab::MultiValue* list = multiValueOf(ab::kABPersonAddressProperty);
  if (!list) return base::Value();
  auto w3cToAB = defaultW3CtoAB();
  auto entries = base::Array::make();
  for (const auto& entry : list->entries()) {
    auto object = base::Dictionary::make();
    object->set("id", base::Value::unsignedInteger(static_cast<uint32_t>(entry.identifier)));
    object->set("type", convertPropertyLabelToContactType(entry.label));
    object->set("pref", "false");
    // Null when the entry holds something other than a dictionary. The entry is still listed, with
    // its requested parts null.
    const auto* dictionary = std::get_if<ab::Dictionary>(&entry.value);
    for (const base::Value& item : *subFields) {
      std::optional<std::string_view> subField = item.asString();
      if (!subField) continue;
      // Only rows holding a text name a part of the address. A part the dictionary lacks stays
      // null, so the page finds the key it asked for.
      const base::Value* key = w3cToAB->find(*subField);
      std::optional<std::string_view> keyText;
      if (key) keyText = key->asString();
      base::Value text;
      if (keyText && dictionary) {
        if (auto found = dictionary->find(std::string(*keyText)); found != dictionary->end()) {
          text = base::Value(found->second);
        }
      }
      object->set(*subField, text);
    }
    entries->append(base::Value(object));
  }
  return base::Value(entries);
}

std::optional<base::Value> PTContact::extractIms() const {
  const base::Array* subFields = returnFields_ ? arrayAt(*returnFields_, "ims") : nullptr;
  if (!subFields) return std::nullopt;
  const ab::MultiValue* list = multiValueOf(ab::kABPersonInstantMessageProperty);
  if (!list) return base::Value();
  auto entries = base::Array::make();
  for (const auto& entry : list->entries()) {
    auto object = base::Dictionary::make();
    const auto* dictionary = std::get_if<ab::Dictionary>(&entry.value);
    // Gives null both for an entry that is no dictionary and for a missing key, so the two
    // sub-fields below need one test each.
    auto field = [&](const char* key) -> const std::string* {
      if (!dictionary) return nullptr;
      auto found = dictionary->find(key);
      return found == dictionary->end() ? nullptr : &found->second;
    };
    if (containsText(*subFields, "value")) {
      const std::string* user = field(ab::kABPersonInstantMessageUsernameKey);
      object->set("value", user ? base::Value(*user) : base::Value());
    }
    if (containsText(*subFields, "type")) {
      // The type is read from the service stored inside the dictionary, not from the entry's
      // label, because dictionaryLabel gives new instant message entries the same label whatever
      // the service.
      const std::string* service = field(ab::kABPersonInstantMessageServiceKey);
      object->set("type", service ? convertPropertyLabelToContactType(*service) : base::Value());
    }
    object->set("id", base::Value::unsignedInteger(static_cast<uint32_t>(entry.identifier)));
    entries->append(base::Value(object));
  }
  return base::Value(entries);
}

// The record has single properties for company, title and department, so the page's list has at
// most one organization, put together from those three.
std::optional<base::Value> PTContact::extractOrganizations() const {
  const base::Array* subFields = returnFields_ ? arrayAt(*returnFields_, "organizations") : nullptr;
  if (!subFields) return std::nullopt;
  auto w3cToAB = defaultW3CtoAB();
  auto organization = base::Dictionary::make();
  // Set as soon as one requested part has a text. If none has, the answer is null rather than an
  // organization made of nulls.
  bool any = false;
  for (const base::Value& item : *subFields) {
    std::optional<std::string_view> subField = item.asString();
    if (!subField) continue;
    const base::Value* property = w3cToAB->find(*subField);
    base::Value text;
    if (property && property->isNumber()) {
      if (const std::string* s =
              record_->peekText(static_cast<ab::PropertyID>(property->intValue()))) {
        text = base::Value(*s);
        any = true;
      }
    }
    organization->set(*subField, text);
  }
  if (!any) return base::Value();
  organization->set("pref", "false");
  organization->set("type", nullptr);
  return base::Value(base::Array::make({base::Value(organization)}));
}

std::optional<base::Value> PTContact::extractPhotos() const {
  // The image is written to a numbered file in the temporary directory, and the page gets that
  // file's path instead of the bytes. Without an image or a configured directory there is nothing
  // to hand over.
  std::optional<std::vector<uint8_t>> image = record_->copyImageData();
  if (!image || places_.temporaryDirectory.empty()) return std::nullopt;
  std::optional<fs::path> path =
      writeNumberedTemporaryFile(places_.temporaryDirectory, "photo_", ".jpg", *image);
  // A path that is no UTF-8 would reach the page as another path.
  if (!path || !isNameForPage(path->string())) return std::nullopt;
  auto photo =
      base::Dictionary::make({{"value", path->string()}, {"type", "url"}, {"pref", "false"}});
  return base::Value(base::Array::make({base::Value(photo)}));
}

// Writing

bool PTContact::setValue(const base::Value* value, ab::PropertyID property, bool asUpdate) {
  // A value the page left out or set to null leaves the record as it was and counts as success.
  if (!isPresent(value)) return true;
  if (std::optional<std::string_view> text = value->asString()) {
    // Emptying a text is how a page deletes a property during an update. For a new contact the
    // empty text is stored as given.
    if (asUpdate && text->empty()) {
      record_->removeValue(property);
      return true;
    }
    return record_->setValue(property, std::string(*text));
  }
  // The number is taken as seconds, while pages give milliseconds; setFromContactDict therefore
  // divides a birthday itself and does not send the number through here.
  if (value->isNumber() && ab::personPropertyType(property) == ab::kABDateTimePropertyType) {
    return record_->setValue(property, ab::Date{value->doubleValue()});
  }
  // The platform refuses values of another kind.
  return false;
}

namespace {

// Adds nothing and returns false when "value" is missing, null or not a text. A type that is not a
// text leaves the label empty.
bool addToMultiValue(ab::MultiValue& list, const base::Dictionary& entry) {
  const base::Value* value = entry.find("value");
  if (!isPresent(value) || !value->isString()) return false;
  std::optional<std::string> label =
      PTContact::convertContactTypeToPropertyLabel(entry.get("type"));
  return list.addValueAndLabel(std::string(*value->asString()), label.value_or(std::string()));
}

// Entries that are no objects, or have no text value, are dropped one by one, so a single bad
// entry does not cost the page the rest of its list.
ab::MultiValue stringMultiValueFromArray(const base::Array& entries) {
  ab::MultiValue list(ab::kABMultiStringPropertyType);
  for (const base::Value& item : entries) {
    if (const base::Dictionary* entry = item.peekDictionary()) addToMultiValue(list, *entry);
  }
  return list;
}

// Lists are written as a whole, since the setters edit a copy. A refusal by the record is logged
// here, because setFromContactDict does not look at the result.
bool setWholeValue(ab::Person& record, ab::PropertyID property, ab::PropertyValue value) {
  bool ok = record.setValue(property, std::move(value));
  if (!ok) container::containerLog("Error setting value for property: " + std::to_string(property));
  return ok;
}

}  // namespace

bool PTContact::setMultiValueStrings(const base::Array& entries, ab::PropertyID property,
                                     bool asUpdate) {
  // A new contact takes the entries as they come, and ids in them are ignored. The rest of the
  // method is for updates, where ids pick existing entries.
  if (!asUpdate) return setWholeValue(*record_, property, stringMultiValueFromArray(entries));
  // On update an empty array means "delete the list", unlike an absent field, for which this
  // method is not called at all.
  if (entries.empty()) {
    record_->removeValue(property);
    return true;
  }
  ab::PropertyValue current = record_->value(property);
  const ab::MultiValue* currentList = std::get_if<ab::MultiValue>(&current);
  if (!currentList) return setWholeValue(*record_, property, stringMultiValueFromArray(entries));
  // Changes are made on this copy and reach the record only through the setWholeValue at the end.
  // Existing entries the page did not mention stay in it untouched.
  ab::MultiValue list = *currentList;
  for (const base::Value& item : entries) {
    const base::Dictionary* entry = item.peekDictionary();
    if (!entry) continue;
    const base::Value* value = entry->find("value");
    // Without a value the entry is skipped entirely, so a page cannot change just the type of a
    // number: it must send the value along.
    if (!isPresent(value)) continue;
    ab::MultiValueIdentifier identifier = identifierOf(*entry);
    // The index is looked up afresh for each entry, since a removal earlier in the loop can shift
    // the positions of later ones. An id that the list does not know is handled as a new entry.
    int index = identifier >= 0 ? list.indexForIdentifier(identifier) : -1;
    if (index < 0) {
      addToMultiValue(list, *entry);
      continue;
    }
    std::optional<std::string_view> text = value->asString();
    // An empty text with a known id deletes that entry; {"id": 1, "value": ""} removes the entry
    // with identifier 1 and leaves its neighbours.
    if (text && text->empty()) {
      list.removeValueAndLabelAtIndex(index);
      continue;
    }
    if (text && std::get<std::string>(*list.valueAtIndex(index)) != *text) {
      list.replaceValueAtIndex(std::string(*text), index);
    }
    // A missing or non-text type gives no label, and the old one stays. Value and label are
    // replaced separately, each only if it differs.
    std::optional<std::string> label = convertContactTypeToPropertyLabel(entry->get("type"));
    if (label && *label != list.labelAtIndex(index)) list.replaceLabelAtIndex(*label, index);
  }
  return setWholeValue(*record_, property, std::move(list));
}

// Builds the platform dictionary for one address or instant message entry: the property number
// leads to the field name, that to its sub-fields, and each sub-field to its platform key. An
// address {"locality": "Oslo", "postalCode": 150} gives the city key "Oslo" and the ZIP key "150".
// No value is returned when the property has no sub-fields or the entry had nothing usable.
std::optional<ab::Dictionary> PTContact::translateW3Dict(const base::Dictionary& entry,
                                                         ab::PropertyID property) {
  const base::Value* fieldName = defaultABtoW3C()->find(std::to_string(property));
  const base::Value* subFields = fieldName && fieldName->isString()
                                     ? defaultObjectAndProperties()->find(*fieldName->asString())
                                     : nullptr;
  if (!subFields || !subFields->isArray()) return std::nullopt;
  auto w3cToAB = defaultW3CtoAB();
  ab::Dictionary result;
  for (const base::Value& item : *subFields->peekArray()) {
    std::optional<std::string_view> subField = item.asString();
    if (!subField) continue;
    const base::Value* value = entry.find(*subField);
    if (!isPresent(value)) continue;
    const base::Value* key = w3cToAB->find(*subField);
    // Also drops sub-fields that map to a property number or to null, which have no place inside a
    // dictionary entry.
    if (!key || !key->isString()) continue;
    std::string text;
    if (needsConversion(*subField)) {
      text = convertContactTypeToPropertyLabel(*value).value_or(std::string());
      // An unknown service would be converted to the "other" label, which is a label and not a
      // service name, so an empty service is stored in its place.
      if (property == ab::kABPersonInstantMessageProperty && text == ab::kABOtherLabel)
        text.clear();
    } else if (std::optional<std::string_view> s = value->asString()) {
      text = *s;
    } else if (value->isNumber()) {
      text = std::to_string(value->intValue());
    } else {
      continue;
    }
    result[std::string(*key->asString())] = text;
  }
  if (result.empty()) return std::nullopt;
  return result;
}

namespace {

// Instant messages keep their kind in the dictionary, so their label is fixed. For addresses a
// missing type gives "other", while a type that is present but not a text gives an empty label.
std::string dictionaryLabel(const base::Dictionary& entry, ab::PropertyID property) {
  if (property == ab::kABPersonInstantMessageProperty) return ab::kABOtherLabel;
  const base::Value* type = entry.find("type");
  if (!type) return ab::kABOtherLabel;
  return PTContact::convertContactTypeToPropertyLabel(*type).value_or(std::string());
}

ab::MultiValue dictionaryMultiValueFromArray(const base::Array& entries, ab::PropertyID property) {
  ab::MultiValue list(ab::kABMultiDictionaryPropertyType);
  for (const base::Value& item : entries) {
    const base::Dictionary* entry = item.peekDictionary();
    if (!entry) continue;
    // An entry with nothing to store is left out, so the finished list has no empty dictionaries.
    if (auto translated = PTContact::translateW3Dict(*entry, property)) {
      list.addValueAndLabel(std::move(*translated), dictionaryLabel(*entry, property));
    }
  }
  return list;
}

}  // namespace

bool PTContact::setMultiValueDictionary(const base::Array& entries, ab::PropertyID property,
                                        bool asUpdate) {
  // The same scheme as setMultiValueStrings: build anew for a new contact, delete on an empty
  // array, otherwise merge into a copy by id and write the copy back.
  if (!asUpdate) {
    return setWholeValue(*record_, property, dictionaryMultiValueFromArray(entries, property));
  }
  if (entries.empty()) {
    record_->removeValue(property);
    return true;
  }
  ab::PropertyValue current = record_->value(property);
  const ab::MultiValue* currentList = std::get_if<ab::MultiValue>(&current);
  // A record without a list yet gets a new one, so the page's entries are not dropped.
  if (!currentList) {
    return setWholeValue(*record_, property, dictionaryMultiValueFromArray(entries, property));
  }
  ab::MultiValue list = *currentList;
  const base::Value* fieldName = defaultABtoW3C()->find(std::to_string(property));
  // The sub-fields are worked out once before the loop, as they depend on the property alone; they
  // stay null for a property without a row in the reverse table.
  base::ArrayRef subFields;
  if (fieldName && fieldName->isString()) {
    if (const base::Value* found = defaultObjectAndProperties()->find(*fieldName->asString())) {
      subFields = found->asArray();
    }
  }
  auto w3cToAB = defaultW3CtoAB();
  for (const base::Value& item : entries) {
    const base::Dictionary* entry = item.peekDictionary();
    if (!entry) continue;
    ab::MultiValueIdentifier identifier = identifierOf(*entry);
    int index = identifier >= 0 ? list.indexForIdentifier(identifier) : -1;
    if (index < 0) {
      if (auto translated = translateW3Dict(*entry, property)) {
        list.addValueAndLabel(std::move(*translated), dictionaryLabel(*entry, property));
      }
      continue;
    }
    // Remembered because a changed label alone must keep the entry from being removed at the end
    // of this pass.
    bool labelUpdated = false;
    if (std::optional<std::string> label = convertContactTypeToPropertyLabel(entry->get("type"));
        label && *label != list.labelAtIndex(index)) {
      list.replaceLabelAtIndex(*label, index);
      labelUpdated = true;
    }
    const auto* currentValue = std::get_if<ab::Dictionary>(list.valueAtIndex(index));
    // The new dictionary is assembled from nothing: a part the page did not mention is carried
    // over, a non-empty text replaces it, and an empty or null one drops it. With {street "1
    // Main", city "Oslo"} stored, the entry {"id": 2, "streetAddress": "", "locality": "Bergen"}
    // leaves {city "Bergen"}.
    ab::Dictionary updated;
    if (subFields) {
      for (const base::Value& subItem : *subFields) {
        std::optional<std::string_view> subField = subItem.asString();
        if (!subField) continue;
        const base::Value* key = w3cToAB->find(*subField);
        if (!key || !key->isString()) continue;
        const std::string platformKey(*key->asString());
        const base::Value* value = entry->find(*subField);
        // Absent is tested here, not null: leaving a part out keeps the stored text, whereas an
        // explicit null falls through and loses it.
        if (!value) {
          if (currentValue) {
            if (auto found = currentValue->find(platformKey); found != currentValue->end()) {
              updated[platformKey] = found->second;
            }
          }
          continue;
        }
        std::optional<std::string_view> text = value->asString();
        if (!text || text->empty()) continue;
        updated[platformKey] =
            needsConversion(*subField)
                ? convertContactTypeToPropertyLabel(*value).value_or(std::string(*text))
                : std::string(*text);
      }
    }
    // If no part is left and the label did not change, the entry goes. That is how a page deletes
    // one address: it sends the id with each part empty.
    if (!updated.empty()) {
      list.replaceValueAtIndex(std::move(updated), index);
    } else if (!labelUpdated) {
      list.removeValueAndLabelAtIndex(index);
    }
  }
  return setWholeValue(*record_, property, std::move(list));
}

namespace {

// The URL of a photo value. Percent escapes are removed and added again so that both forms of a
// URL read the same.
std::optional<platform::net::URL> photoURL(const std::string& text) {
  // Text with broken escapes is used as it is. Unescaping first means "a b.jpg" and "a%20b.jpg"
  // are the same text before escaping, and an existing escape is not escaped twice.
  std::string unescaped = base::text::percentUnescape(text).value_or(text);
  std::string escaped = base::text::percentEscape(unescaped);
  std::optional<platform::net::URL> url = platform::net::URL::parse(escaped);
  // A second try with the page's own text, for a form that escaping made unreadable.
  if (!url) url = platform::net::URL::parse(text);
  return url;
}

bool isRemote(const platform::net::URL& url) {
  // URL schemes ignore letter case, so "HTTP" must be recognized like "http".
  const std::string scheme = lower(url.scheme());
  return scheme == "http" || scheme == "https";
}

// The value of the first photo of `contact`, when it is a text.
std::optional<std::string> firstPhotoValue(const base::Dictionary& contact) {
  // Only the first photo counts, as the record keeps a single image; later elements are not looked
  // at.
  const base::Array* photos = contact.get("photos").peekArray();
  if (photos == nullptr || photos->empty()) return std::nullopt;
  const base::Dictionary* photo = photos->at(0).peekDictionary();
  const base::Value* value = photo ? photo->find("value") : nullptr;
  if (value == nullptr || !value->isString()) return std::nullopt;
  return std::string(*value->asString());
}

}  // namespace

std::optional<std::pair<platform::net::URL, std::string>> PTContact::remotePhotoURL(
    const base::Value& contact) {
  // Tells a caller what must be fetched before the contact is saved. The text is returned beside
  // the URL because setImageFromURL looks the bytes up in loadedPhotos by exactly that text, not
  // by the normalized URL.
  const base::Dictionary* fields = contact.peekDictionary();
  std::optional<std::string> text = fields ? firstPhotoValue(*fields) : std::nullopt;
  if (!text || text->empty()) return std::nullopt;
  std::optional<platform::net::URL> url = photoURL(*text);
  if (!url || !isRemote(*url)) return std::nullopt;
  return std::make_pair(std::move(*url), std::move(*text));
}

bool PTContact::setImageFromURL(const std::string& text) {
  // A file's path is read by the one reader of file URIs, which every plug-in uses: decoded once
  // from the text as given, so an escaped '#' or '?' stays in its name. A file URL it refuses
  // names no one file, and gives no photo.
  std::optional<std::string> named = platform::net::URL::fileSystemPath(text);
  // The general URL reading is tried only when the text did not name a file. A file URL that still
  // turns up here was refused above, so it is dropped, and the answer is true as in the other
  // cases: a photo that cannot be used does not make saving the contact fail.
  std::optional<platform::net::URL> url = named ? std::nullopt : photoURL(text);
  if (!named && (!url || url->isFileURL())) return true;
  std::vector<uint8_t> data;
  if (named) {
    // Only the application's own folders may be read; anything else could copy a private file
    // into a contact photo that the page then reads back.
    std::error_code error;
    // Links and ".." are resolved before the folder comparison; compared as written,
    // "documents/../other" would seem to lie in "documents".
    fs::path path = fs::weakly_canonical(*named, error);
    if (error) return true;
    auto inside = [&](const fs::path& root) {
      if (root.empty()) return false;
      fs::path base = fs::weakly_canonical(root, error);
      auto [rootEnd, pathAt] = std::mismatch(base.begin(), base.end(), path.begin(), path.end());
      return rootEnd == base.end();
    };
    if (!inside(places_.documentsDirectory) && !inside(places_.temporaryDirectory)) return true;
    // Read once, without waiting: a FIFO or a link planted under the name reads as no photo.
    base::Result<base::Bytes> read = platform::readRegularFile(path, kMaxPhotoFileBytes);
    if (!read.ok()) return true;
    data = std::move(*read);
  } else if (isRemote(*url)) {
    // Nothing is fetched here: the bytes must have been placed in loadedPhotos beforehand. An
    // absent or null entry means the photo was not obtained, and the image stays as it is.
    auto loaded = places_.loadedPhotos.find(text);
    if (loaded == places_.loadedPhotos.end() || !loaded->second) return true;
    data = *loaded->second;
  } else {
    return true;
  }
  // An unreadable photo leaves the image as it is.
  if (data.empty()) return true;
  record_->setImageData(std::move(data));
  return true;
}

// Writes the parts of a page's contact one after another, and a refused part does not stop those
// after it. Fields missing from the contact leave the record alone, which lets a page send only
// what changed. False is returned when the argument is no object at all.
bool PTContact::setFromContactDict(const base::Value& contactValue, bool asUpdate) {
  const base::Dictionary* contact = contactValue.peekDictionary();
  if (!contact) return false;
  bool answer = true;
  auto w3cToAB = defaultW3CtoAB();
  // The field must have a numeric row in w3cToAB, as the result of find is used without a test;
  // the names passed below all have one.
  auto propertyOf = [&](std::string_view field) {
    return static_cast<ab::PropertyID>(w3cToAB->find(field)->intValue());
  };

  bool hasName = false;
  if (const base::Value* nameValue = contact->find("name");
      nameValue && nameValue->isDictionary()) {
    const base::Dictionary& name = *nameValue->peekDictionary();
    // Each part is set by itself, so an update with only "givenName" keeps the stored family name.
    for (const char* subField :
         {"givenName", "familyName", "middleName", "honorificPrefix", "honorificSuffix"}) {
      setValue(name.find(subField), propertyOf(subField), asUpdate);
    }
    hasName = true;
  }
  const base::Value* nickname = contact->find("nickname");
  if (!nickname || !nickname->isNull()) {
    setValue(nickname, ab::kABPersonNicknameProperty, asUpdate);
    hasName = true;
  }
  if (!hasName) setValue(contact->find("displayName"), ab::kABPersonNicknameProperty, asUpdate);

  // A field that is null or no array is passed over, so a list is cleared by sending an empty
  // array, not null.
  for (const char* field : {"phoneNumbers", "emails", "urls"}) {
    if (const base::Array* entries = arrayAt(*contact, field)) {
      setMultiValueStrings(*entries, propertyOf(field), asUpdate);
    }
  }
  for (const char* field : {"addresses", "ims"}) {
    if (const base::Array* entries = arrayAt(*contact, field)) {
      setMultiValueDictionary(*entries, propertyOf(field), asUpdate);
    }
  }
  // Only the first organization is stored, spread over three single properties, the counterpart of
  // extractOrganizations. An empty array changes nothing, also on update.
  if (const base::Array* organizations = arrayAt(*contact, "organizations");
      organizations && !organizations->empty() && organizations->at(0).isDictionary()) {
    const base::Dictionary& organization = *organizations->at(0).peekDictionary();
    setValue(organization.find("name"), ab::kABPersonOrganizationProperty, asUpdate);
    setValue(organization.find("title"), ab::kABPersonJobTitleProperty, asUpdate);
    setValue(organization.find("department"), ab::kABPersonDepartmentProperty, asUpdate);
  }
  if (const base::Value* birthday = contact->find("birthday")) {
    if (birthday->isNumber()) {
      // Undoes the scaling of getDateAsNumber: 86400000 from the page is stored as 86400 s, so a
      // birthday read and saved again is unchanged.
      record_->setValue(ab::kABPersonBirthdayProperty, ab::Date{birthday->doubleValue() / 1000.0});
    } else if (birthday->isString()) {
      // Handed over as it is: the address book takes dates only, so it refuses a text.
      setValue(birthday, ab::kABPersonBirthdayProperty, false);
    }
  }
  setValue(contact->find("note"), ab::kABPersonNoteProperty, asUpdate);

  if (const base::Array* photos = arrayAt(*contact, "photos")) {
    // On update the image is removed by an empty photos array or by a first photo with an empty
    // value. A photo without a text value is ignored.
    if (asUpdate && photos->empty()) {
      record_->removeImageData();
    } else if (std::optional<std::string> value = firstPhotoValue(*contact)) {
      if (asUpdate && value->empty()) {
        record_->removeImageData();
      } else {
        answer = setImageFromURL(*value);
      }
    }
  }
  return answer;
}

// Matching

// What one search compares, worked out once per search rather than once per record, field and
// entry.
struct PTContact::Search::Texts {
  explicit Texts(std::string_view text)
      : filter(text), folded(platform::text::foldCaseAndDiacritics(text)) {}

  // The folded text a sub-field is tested with: for "type" the label of the filter when it is a
  // valid type, for any other sub-field the filter itself; null (the sub-field is not tested)
  // when a "type" filter is no valid type.
  const std::string* textFor(std::string_view subField) const {
    // The filter applies to a value sub-field as it is. With a filter of "work", "value" is tested
    // for "work" itself, but "type" is tested for the folded work label, which is what the entries
    // hold.
    if (subField != "type") return folded.empty() ? nullptr : &folded;
    // Worked out at the first "type" test and kept, as a search may never need it. An empty label
    // records that the filter is no valid type, so the check is not repeated.
    if (!typeLabel) {
      base::Value filterValue(filter);
      typeLabel = isValidW3ContactType(filterValue)
                      ? platform::text::foldCaseAndDiacritics(
                            convertContactTypeToPropertyLabel(filterValue).value_or(std::string()))
                      : std::string();
    }
    return typeLabel->empty() ? nullptr : &*typeLabel;
  }

  // Kept unfolded for the constructor's number reading and for the type conversion, which does its
  // own lowering.
  std::string filter;
  std::string folded;
  // No value means not worked out yet; an empty text means worked out and not a type. It changes
  // inside const methods, so one Search must not be used by two threads at once.
  mutable std::optional<std::string> typeLabel;
  // Room for the joined texts of a list or the composite name, kept from one record to the next.
  mutable std::string joined;
};

PTContact::Search::Search(const base::Value& filter, base::DictionaryRef returnFields)
    : returnFields_(std::move(returnFields)) {
  std::optional<std::string_view> filterText = filter.asString();
  // Without texts_ the search matches no record, so an empty filter finds nothing rather than
  // everything.
  if (!filterText || filterText->empty()) return;
  texts_ = std::make_unique<Texts>(*filterText);
  // Lets a page find a record by its id. atoll reads leading digits, so "12" and "12abc" both give
  // 12, and "smith" gives 0, which matches takes as "no number".
  asNumber_ = std::atoll(texts_->filter.c_str());
  // The test methods use this table without a check; they are reached only from matches, which
  // returns earlier when returnFields_ is null.
  if (returnFields_) w3cToAB_ = defaultW3CtoAB();
}

PTContact::Search::~Search() = default;

bool PTContact::Search::testStringValue(const ab::Person& record,
                                        std::string_view fieldName) const {
  const base::Value* property = w3cToAB_->find(fieldName);
  if (!property || !property->isNumber()) return false;
  auto id = static_cast<ab::PropertyID>(property->intValue());
  // The kind check keeps sub-fields that lead to a list or date property out of the text
  // comparison.
  if (ab::personPropertyType(id) != ab::kABStringPropertyType) return false;
  const std::string* text = record.peekText(id);
  return text && !text->empty() && platform::text::containsFolded(*text, texts_->folded);
}

bool PTContact::Search::testDateValue(const ab::Person& record, std::string_view fieldName) const {
  const base::Value* property = w3cToAB_->find(fieldName);
  if (!property || !property->isNumber()) return false;
  auto id = static_cast<ab::PropertyID>(property->intValue());
  if (ab::personPropertyType(id) != ab::kABDateTimePropertyType) return false;
  const ab::PropertyValue* value = record.peekValue(id);
  const ab::Date* date = value ? std::get_if<ab::Date>(value) : nullptr;
  if (!date) return false;
  // The filter is compared with the date written out in full in the user's language, not with the
  // number the page receives, so a month name can match while a millisecond count does not.
  return platform::text::containsFolded(
      platform::text::localizedFullDateDescription(date->secondsSince1970), texts_->folded);
}

bool PTContact::Search::searchMultiStrings(const ab::Person& record, const base::Value& subFields,
                                           ab::PropertyID property) const {
  const base::Array* list = subFields.peekArray();
  // The kind check comes first because the loop below takes each value as a text without testing
  // it.
  if (!list || ab::personPropertyType(property) != ab::kABMultiStringPropertyType) return false;
  const ab::MultiValue* values = multiValueIn(record, property);
  if (!values) return false;
  for (const base::Value& item : *list) {
    std::optional<std::string_view> subField = item.asString();
    // "pref" says nothing a text could match, so only labels and values are compared.
    if (!subField || (*subField != "type" && *subField != "value")) continue;
    const std::string* test = texts_->textFor(*subField);
    if (!test) continue;
    // The entries are tested as one text, joined by spaces.
    std::string& joined = texts_->joined;
    // The buffer is shared with the composite name test and keeps the last text, so it must be
    // emptied first. Because the entries are joined, a filter can span two of them: values "1555"
    // and "6667" become "1555 6667", which contains "555 666".
    joined.clear();
    for (const auto& entry : values->entries()) {
      const std::string& part =
          *subField == "type" ? entry.label : std::get<std::string>(entry.value);
      if (*subField == "type" && part.empty()) continue;
      if (!joined.empty()) joined += ' ';
      joined += part;
    }
    if (platform::text::containsFolded(joined, *test)) return true;
  }
  return false;
}

bool PTContact::Search::searchMultiDictionaries(const ab::Person& record,
                                                const base::Value& subFields,
                                                ab::PropertyID property) const {
  const base::Array* list = subFields.peekArray();
  if (!list) return false;
  const ab::MultiValue* values = multiValueIn(record, property);
  if (!values) return false;
  // Here each part of each entry is tested alone, so a filter of "1 Main Oslo" does not match a
  // street "1 Main" with a city "Oslo".
  for (const auto& entry : values->entries()) {
    const auto* dictionary = std::get_if<ab::Dictionary>(&entry.value);
    if (!dictionary) continue;
    for (const base::Value& item : *list) {
      std::optional<std::string_view> subField = item.asString();
      if (!subField) continue;
      const base::Value* key = w3cToAB_->find(*subField);
      if (!key || !key->isString()) continue;
      // For an instant message "type" this is the label form of the filter, comparable with the
      // stored service because translateW3Dict writes services through the same conversion.
      const std::string* test = texts_->textFor(*subField);
      if (!test) continue;
      auto found = dictionary->find(std::string(*key->asString()));
      if (found != dictionary->end() && platform::text::containsFolded(found->second, *test)) {
        return true;
      }
    }
  }
  return false;
}

// True at the first hit. The id is compared before the fields and without regard to them, so a
// search by id works even with no field requested; after that only requested fields are looked at.
bool PTContact::Search::matches(const ab::Person& record) const {
  if (!texts_) return false;
  if (asNumber_ != 0 && asNumber_ == record.recordID()) return true;
  if (!returnFields_) return false;
  const base::Dictionary& fields = *returnFields_;
  const std::string& folded = texts_->folded;

  if (fields.contains("nickname") && testStringValue(record, "nickname")) return true;
  if (const base::Array* name = arrayAt(fields, "name")) {
    for (const base::Value& item : *name) {
      std::optional<std::string_view> subField = item.asString();
      if (!subField) continue;
      // The composite name goes into the shared buffer, saving an allocation per record. It lets
      // "ann lee" match a person whose first and last names hold one word each.
      if (*subField == "formatted") {
        std::string& composite = texts_->joined;
        record.compositeName(composite);
        if (!composite.empty() && platform::text::containsFolded(composite, folded)) return true;
      } else if (testStringValue(record, *subField)) {
        return true;
      }
    }
  }
  // The list fields, in the order they are tested: texts, then dictionaries.
  struct ListField {
    const char* name;
    ab::PropertyID property;
    // Chooses between the two list searches and must agree with the kind of the property:
    // searchMultiStrings rejects a property that is no list of texts.
    bool dictionaries;
  };
  static constexpr ListField kLists[] = {
      {"phoneNumbers", ab::kABPersonPhoneProperty, false},
      {"emails", ab::kABPersonEmailProperty, false},
      {"addresses", ab::kABPersonAddressProperty, true},
      {"ims", ab::kABPersonInstantMessageProperty, true},
  };
  for (const ListField& list : kLists) {
    const base::Value* subFields = fields.find(list.name);
    if (!subFields || !subFields->isArray()) continue;
    if (list.dictionaries ? searchMultiDictionaries(record, *subFields, list.property)
                          : searchMultiStrings(record, *subFields, list.property)) {
      return true;
    }
  }
  if (const base::Array* organizations = arrayAt(fields, "organizations")) {
    // The sub-fields lead to the record's single properties, so they are tested like a nickname;
    // here "name" is the company, as in w3cToAB.
    for (const base::Value& item : *organizations) {
      std::optional<std::string_view> subField = item.asString();
      if (subField && testStringValue(record, *subField)) return true;
    }
  }
  if (fields.contains("note") && testStringValue(record, "note")) return true;
  if (fields.contains("birthday") && testDateValue(record, "birthday")) return true;
  if (const base::Value* urls = fields.find("urls");
      urls && urls->isArray() && searchMultiStrings(record, *urls, ab::kABPersonURLProperty)) {
    return true;
  }
  return false;
}

bool PTContact::foundValue(const base::Value& filterValue,
                           const base::DictionaryRef& returnFields) const {
  // Prepares a whole Search for one record. To go through many records, build one Search and call
  // matches on each, so that folding the filter is not repeated.
  return record_ && Search(filterValue, returnFields).matches(*record_);
}

}  // namespace portico::plugins
