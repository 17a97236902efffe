#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Value.h"
#include "platform/contacts/AddressBook.h"
#include "platform/net/URL.h"

namespace portico::plugins {

// Where a contact's photos go and come from: photos read from a record are written to
// `temporaryDirectory`; photo URLs of a contact object are file URLs, read only inside
// `documentsDirectory` or `temporaryDirectory`, or http(s) URLs, whose bytes were loaded
// beforehand (off the main thread: see PTContacts::save) into `loadedPhotos`, by the URL text the
// page gave (none: it could not be loaded). An http(s) photo not in there is not loaded.
struct ContactPhotoPlaces {
  std::filesystem::path temporaryDirectory;
  std::filesystem::path documentsDirectory;
  std::map<std::string, std::optional<base::Bytes>> loadedPhotos;
};

// One person record of the address book and its page form, the W3C contact object ("id",
// "displayName", "name", "nickname", "phoneNumbers", "emails", "addresses", "ims",
// "organizations", "birthday", "note", "photos", "urls"): reading a record into a contact object,
// writing a contact object into a record, and matching a record against a search filter, always
// limited to the return fields the page asked for. The field tables are shared by all contacts,
// built on first use and dropped by releaseDefaults(). Main thread only.
class PTContact {
 public:
  // The http(s) URL of the photo a contact object sets (its first photo's value), if any, and
  // its text as the page gave it: what is to be loaded into ContactPhotoPlaces::loadedPhotos.
  static std::optional<std::pair<platform::net::URL, std::string>> remotePhotoURL(
      const base::Value& contact);

  // Wraps a new empty person record.
  explicit PTContact(ContactPhotoPlaces places = {});
  // Wraps `record` (shared with its address book handle).
  PTContact(std::shared_ptr<platform::contacts::Person> record, ContactPhotoPlaces places = {});

  // Replaces the wrapped record; null leaves none.
  void setRecord(std::shared_ptr<platform::contacts::Person> record) {
    record_ = std::move(record);
  }
  const std::shared_ptr<platform::contacts::Person>& record() const { return record_; }
  const base::DictionaryRef& returnFields() const { return returnFields_; }
  void setReturnFields(base::DictionaryRef fields) { returnFields_ = std::move(fields); }

  // The contact object of the record for `returnFields` (from calcReturnFields()): "id" always,
  // other keys only when asked for. Null when there is no person record.
  base::DictionaryRef toDictionary(base::DictionaryRef returnFields);
  // The date property `property` as milliseconds since 1970; null when the record has none.
  base::Value getDateAsNumber(platform::contacts::PropertyID property) const;
  // The extract operations: nothing when the field is not among the return fields, null when the
  // record holds no value of it.
  std::optional<base::Value> extractName() const;
  std::optional<base::Value> extractMultiValue(std::string_view fieldName) const;
  std::optional<base::Value> extractAddresses() const;
  std::optional<base::Value> extractIms() const;
  std::optional<base::Value> extractOrganizations() const;
  // Writes the record's image to the first free "photo_NNN.jpg" of the temporary directory and
  // answers [{"value": path, "type": "url", "pref": "false"}]; nothing without an image or when
  // the file cannot be written.
  std::optional<base::Value> extractPhotos() const;

  // Writes the contact object `contact` into the record, as a new record or as an update of the
  // record's current values. False when `contact` is no dictionary or the photo could not be set
  // or removed; other refused fields do not change the answer. Nothing is saved here: the caller
  // saves the address book.
  bool setFromContactDict(const base::Value& contact, bool asUpdate);
  bool setValue(const base::Value* value, platform::contacts::PropertyID property, bool asUpdate);
  bool setMultiValueStrings(const base::Array& entries, platform::contacts::PropertyID property,
                            bool asUpdate);
  bool setMultiValueDictionary(const base::Array& entries, platform::contacts::PropertyID property,
                               bool asUpdate);
  // The platform dictionary of one address or IM entry of a contact object; null when empty.
  static std::optional<platform::contacts::Dictionary> translateW3Dict(
      const base::Dictionary& entry, platform::contacts::PropertyID property);

  // True when the record matches `filter` (a non-empty text) in the fields of `returnFields`,
  // ignoring case and diacritics, or when the filter is the decimal text of the record's id.
  bool foundValue(const base::Value& filter, const base::DictionaryRef& returnFields) const;

  // A filter and return fields worked out once for testing many records: matches() answers what
  // foundValue() answers for a contact of the record. Main thread only, like the contacts.
  class Search {
   public:
    Search(const base::Value& filter, base::DictionaryRef returnFields);
    ~Search();
    Search(const Search&) = delete;
    Search& operator=(const Search&) = delete;

    bool matches(const platform::contacts::Person& record) const;

   private:
    struct Texts;
    bool testStringValue(const platform::contacts::Person& record,
                         std::string_view fieldName) const;
    bool testDateValue(const platform::contacts::Person& record, std::string_view fieldName) const;
    bool searchMultiStrings(const platform::contacts::Person& record, const base::Value& subFields,
                            platform::contacts::PropertyID property) const;
    bool searchMultiDictionaries(const platform::contacts::Person& record,
                                 const base::Value& subFields,
                                 platform::contacts::PropertyID property) const;

    // Null when the filter is no non-empty text (nothing matches).
    std::unique_ptr<Texts> texts_;
    long long asNumber_ = 0;
    base::DictionaryRef returnFields_;
    base::DictionaryRef w3cToAB_;
  };

  // The shared tables: field name to property id (number) or dictionary key (text) or null;
  // property id (decimal text) or key to field name; the page-only fields; object fields to their
  // sub-fields; the return fields meaning all.
  static base::DictionaryRef defaultW3CtoAB();
  static base::DictionaryRef defaultABtoW3C();
  static base::ArrayRef defaultW3CtoNull();
  static base::DictionaryRef defaultObjectAndProperties();
  static base::DictionaryRef defaultFields();
  // Drops the tables; the next use builds them again.
  static void releaseDefaults();

  // True only for "type".
  static bool needsConversion(std::string_view fieldName);
  // The platform label of a page type text (ignoring case); other texts give kABOtherLabel;
  // nothing for a value that is no text.
  static std::optional<std::string> convertContactTypeToPropertyLabel(const base::Value& type);
  // The page type of a platform label; "other" for an unknown label; null without a label.
  static base::Value convertPropertyLabelToContactType(std::string_view label);
  static bool isValidW3ContactType(const base::Value& type);
  // The return fields for the page's field list (see the class comment); null when none.
  static base::DictionaryRef calcReturnFields(const base::Value& fields);

 private:
  bool setImageFromURL(const std::string& text);
  // The text property `property` (empty when absent) and the list property `property` (null when
  // absent), both without a copy.
  std::string_view textOf(platform::contacts::PropertyID property) const;
  const platform::contacts::MultiValue* multiValueOf(platform::contacts::PropertyID property) const;

  std::shared_ptr<platform::contacts::Person> record_;
  base::DictionaryRef returnFields_;
  ContactPhotoPlaces places_;
};

}  // namespace portico::plugins
