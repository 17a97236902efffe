#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/Result.h"

struct sqlite3;

namespace portico::platform {
class DeviceProfile;
class Sandbox;
}  // namespace portico::platform

namespace portico::platform::contacts {

using RecordID = int32_t;
using PropertyID = int32_t;
using MultiValueIdentifier = int32_t;
using PropertyType = int32_t;

inline constexpr RecordID kABRecordInvalidID = -1;
inline constexpr MultiValueIdentifier kABMultiValueInvalidIdentifier = -1;
inline constexpr int32_t kABPersonType = 0;

// Property type codes.
inline constexpr PropertyType kABInvalidPropertyType = 0;
inline constexpr PropertyType kABStringPropertyType = 1;
inline constexpr PropertyType kABDateTimePropertyType = 4;
inline constexpr PropertyType kABMultiStringPropertyType = 257;
inline constexpr PropertyType kABMultiDictionaryPropertyType = 261;

// Person properties. The numbers are stored in the address book file and never change.
inline constexpr PropertyID kABPersonFirstNameProperty = 0;
inline constexpr PropertyID kABPersonLastNameProperty = 1;
inline constexpr PropertyID kABPersonMiddleNameProperty = 6;
inline constexpr PropertyID kABPersonPrefixProperty = 7;
inline constexpr PropertyID kABPersonSuffixProperty = 8;
inline constexpr PropertyID kABPersonNicknameProperty = 9;
inline constexpr PropertyID kABPersonOrganizationProperty = 10;
inline constexpr PropertyID kABPersonJobTitleProperty = 18;
inline constexpr PropertyID kABPersonDepartmentProperty = 11;
inline constexpr PropertyID kABPersonEmailProperty = 4;      // multi-value of texts
inline constexpr PropertyID kABPersonBirthdayProperty = 17;  // date
inline constexpr PropertyID kABPersonNoteProperty = 14;
inline constexpr PropertyID kABPersonAddressProperty = 5;          // multi-value of dictionaries
inline constexpr PropertyID kABPersonPhoneProperty = 3;            // multi-value of texts
inline constexpr PropertyID kABPersonInstantMessageProperty = 13;  // multi-value of dictionaries
inline constexpr PropertyID kABPersonURLProperty = 22;             // multi-value of texts

// Labels of multi-value entries. The texts are stored in the address book file and never change.
inline constexpr const char* kABWorkLabel = "_$<Work>$_";
inline constexpr const char* kABHomeLabel = "_$<Home>$_";
inline constexpr const char* kABOtherLabel = "_$<Other>$_";
inline constexpr const char* kABPersonPhoneMobileLabel = "_$<Mobile>$_";
inline constexpr const char* kABPersonPhoneHomeFAXLabel = "_$<HomeFAX>$_";
inline constexpr const char* kABPersonPhoneWorkFAXLabel = "_$<WorkFAX>$_";
inline constexpr const char* kABPersonPhonePagerLabel = "_$<Pager>$_";
inline constexpr const char* kABPersonHomePageLabel = "_$<HomePage>$_";

// Keys of address dictionaries.
inline constexpr const char* kABPersonAddressStreetKey = "Street";
inline constexpr const char* kABPersonAddressCityKey = "City";
inline constexpr const char* kABPersonAddressStateKey = "State";
inline constexpr const char* kABPersonAddressZIPKey = "ZIP";
inline constexpr const char* kABPersonAddressCountryKey = "Country";

// Keys and services of instant-message dictionaries.
inline constexpr const char* kABPersonInstantMessageServiceKey = "service";
inline constexpr const char* kABPersonInstantMessageUsernameKey = "username";
inline constexpr const char* kABPersonInstantMessageServiceAIM = "AIM";
inline constexpr const char* kABPersonInstantMessageServiceICQ = "ICQ";
inline constexpr const char* kABPersonInstantMessageServiceJabber = "Jabber";
inline constexpr const char* kABPersonInstantMessageServiceMSN = "MSN";
inline constexpr const char* kABPersonInstantMessageServiceYahoo = "Yahoo";

// The type code of `property`: kABStringPropertyType, kABDateTimePropertyType,
// kABMultiStringPropertyType, kABMultiDictionaryPropertyType, or kABInvalidPropertyType for a
// number that is no person property.
PropertyType personPropertyType(PropertyID property);

// A point in time as seconds since 1970-01-01 00:00 UTC.
struct Date {
  double secondsSince1970 = 0;
  friend bool operator==(const Date&, const Date&) = default;
};

using Dictionary = std::map<std::string, std::string>;
// One value of a multi-value list: a text (kABMultiStringPropertyType) or a dictionary of texts
// (kABMultiDictionaryPropertyType).
using MultiValueItem = std::variant<std::string, Dictionary>;

// An ordered list of labelled values of one kind, each with an identifier that is unique within the
// list and stays the same across edits of the list (and when the list is saved and read again).
// Value type: copying gives the mutable copy. Not thread-safe.
class MultiValue {
 public:
  explicit MultiValue(PropertyType type = kABMultiStringPropertyType) : type_(type) {}

  PropertyType propertyType() const { return type_; }
  int count() const { return static_cast<int>(entries_.size()); }
  // The value, label and identifier at `index`; null, empty or kABMultiValueInvalidIdentifier when
  // `index` is out of range. The label may be empty (no label).
  const MultiValueItem* valueAtIndex(int index) const;
  std::string labelAtIndex(int index) const;
  MultiValueIdentifier identifierAtIndex(int index) const;
  // The index of the entry with `identifier`, or -1.
  int indexForIdentifier(MultiValueIdentifier identifier) const;

  // Appends `value` with `label` and gives the new entry's identifier; false (and nothing added)
  // when the value's kind does not match the list's type.
  bool addValueAndLabel(MultiValueItem value, std::string label,
                        MultiValueIdentifier* outIdentifier = nullptr);
  // Replace the value or label at `index`; false when out of range or of the wrong kind.
  bool replaceValueAtIndex(MultiValueItem value, int index);
  bool replaceLabelAtIndex(std::string label, int index);
  bool removeValueAndLabelAtIndex(int index);

  struct Entry {
    MultiValueItem value;
    std::string label;
    MultiValueIdentifier identifier = 0;
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  const std::vector<Entry>& entries() const { return entries_; }
  // Appends an entry with a given identifier (used when reading the file); identifiers handed out
  // later stay above it.
  void restoreEntry(Entry entry);

  friend bool operator==(const MultiValue&, const MultiValue&) = default;

 private:
  bool matchesType(const MultiValueItem& value) const;

  PropertyType type_;
  std::vector<Entry> entries_;
  MultiValueIdentifier nextIdentifier_ = 0;
};

// A property's value: absent, a text, a date, or a multi-value list.
using PropertyValue = std::variant<std::monostate, std::string, Date, MultiValue>;

// A person record. A record made with create() has no id until an address book that it was added
// to is saved; a record read from an address book belongs to that handle, and changes to it are
// written when the handle is saved. Not thread-safe: use it on the thread that uses its handle.
class Person {
 public:
  static std::shared_ptr<Person> create();

  RecordID recordID() const { return recordID_; }
  int32_t recordType() const { return kABPersonType; }
  // The name as its people write it (empty parts left out): when the first, middle and last
  // names present are all written in Han, Hangul or kana, prefix, last, middle and first name and
  // suffix, with no space between two parts written so ("张伟", "Dr. 张伟"); otherwise prefix,
  // first, middle, last name and suffix joined by single spaces ("Dr. Ann Lee"). The organization
  // when all of them are empty; empty when that is empty too.
  std::string compositeName() const;
  // The same into `name` (replacing its text), so that a caller testing many records reuses one
  // buffer.
  void compositeName(std::string& name) const;

  // The value of `property`; std::monostate when absent.
  PropertyValue value(PropertyID property) const;
  // The value of `property` without a copy, or null when absent. The pointer is valid until the
  // property is set or removed.
  const PropertyValue* peekValue(PropertyID property) const;
  // The text of the text property `property`, or null when it has none.
  const std::string* peekText(PropertyID property) const;
  // Sets `property`; false (nothing changed) when the value's kind does not match the property's
  // type code. std::monostate removes the value.
  bool setValue(PropertyID property, PropertyValue value);
  void removeValue(PropertyID property) {
    values_.erase(property);
    changed_ = true;
  }
  const std::map<PropertyID, PropertyValue>& values() const { return values_; }

  bool hasImageData() const { return image_.has_value(); }
  std::optional<std::vector<uint8_t>> copyImageData() const { return image_; }
  void setImageData(std::vector<uint8_t> data);
  void removeImageData();

 private:
  friend class AddressBook;

  RecordID recordID_ = kABRecordInvalidID;
  std::map<PropertyID, PropertyValue> values_;
  std::optional<std::vector<uint8_t>> image_;
  bool changed_ = false;
};

// A handle on the address book: a SQLite file "AddressBook.sqlitedb" in the sandbox's
// "Library/AddressBook" folder. Record ids are 32-bit and never reused: the id of a removed record
// stays dead. A handle keeps the records it handed out; adds, removals and edits of its records are
// written together, in one transaction, by save() and nothing is written before. Several handles
// (on any threads) may share the file; each handle is used on one thread at a time.
class AddressBook {
 public:
  // Opens (creating when needed) the address book in `sandbox`. A file that is no database (or a
  // damaged one) is set aside as "<name>.damaged-<time>" (logged) and a new book is started.
  // Fails with the SQLite error text when the file cannot be opened or read (logged once while it
  // stays so; nothing is written over it) or was written by a newer schema.
  static base::Result<std::unique_ptr<AddressBook>> create(const Sandbox& sandbox);
  // The address book file of `sandbox` (the one create() opens), its folder created when missing.
  static std::filesystem::path fileIn(const Sandbox& sandbox);
  // The same for the file at `path` (tests, benchmarks).
  static base::Result<std::unique_ptr<AddressBook>> open(const std::filesystem::path& path);
  ~AddressBook();
  AddressBook(const AddressBook&) = delete;
  AddressBook& operator=(const AddressBook&) = delete;

  // Asks whether the application may use the address book: the profile key "contactsAccess"
  // ("granted", the default, or "denied"). `completion` runs once, on a worker thread, with the
  // answer, so a caller may wait for it on the main thread.
  static void requestAccess(const DeviceProfile& profile,
                            std::function<void(bool granted)> completion);
  // The answer requestAccess() gives, without a thread.
  static bool accessGranted(const DeviceProfile& profile);

  // The person with `id`, or null when there is none (or its removal is pending in this handle).
  std::shared_ptr<Person> personWithRecordID(RecordID id);
  // Every saved person, in record id order (removals pending in this handle left out).
  std::vector<std::shared_ptr<Person>> allPeople();
  // Saved people shared read-only, as SavedPeopleCache keeps them.
  using SavedPeople = std::vector<std::shared_ptr<const Person>>;
  int personCount();

  // Marks `person` for adding at the next save(); false when it already has an id.
  bool addRecord(const std::shared_ptr<Person>& person);
  // Marks `person` for removal at the next save() (or forgets a pending add); false when the
  // record is not in this address book.
  bool removeRecord(const std::shared_ptr<Person>& person);
  bool hasUnsavedChanges() const;
  // Writes pending adds (assigning their ids), edits of this handle's records and removals in one
  // transaction. On failure nothing is written and the changes stay pending.
  base::Result<void> save();
  // Drops pending changes and the records handed out.
  void revert();

 private:
  friend class SavedPeopleCache;

  // What readSavedPeople() found: the file's data version and, when it was read, every saved
  // person.
  struct VersionedPeople {
    int64_t dataVersion = 0;
    std::optional<std::vector<std::shared_ptr<Person>>> people;
  };

  static base::Result<std::unique_ptr<AddressBook>> openOnce(const std::filesystem::path& path);
  // In one read transaction, so that both are of the same state of the file: its data version
  // ("PRAGMA data_version", which moves with every commit of another connection) and, unless that
  // equals `knownVersion`, every saved person in record id order. Fails when the transaction or
  // the version cannot be read, or when the file now holds a newer schema. For a handle with no
  // pending changes and no transaction of its own.
  base::Result<VersionedPeople> readSavedPeople(std::optional<int64_t> knownVersion);
  AddressBook(sqlite3* db, std::filesystem::path path) : db_(db), path_(std::move(path)) {}
  // The saved people (or the one with id `only`), in record id order. `complete`, when given, is
  // set to false when a statement ended with an error (a damaged page): some people or values
  // are then missing.
  std::vector<std::shared_ptr<Person>> load(std::optional<RecordID> only, bool* complete = nullptr);
  base::Result<void> writeValues(const Person& person);

  sqlite3* db_;
  std::filesystem::path path_;
  std::map<RecordID, std::shared_ptr<Person>> records_;
  std::vector<std::shared_ptr<Person>> added_;
  std::set<RecordID> removed_;
};

}  // namespace portico::platform::contacts
