/*
 * Keeps people and their contact details in an SQLite file and hands them out as shared in-memory
 * objects. A lookup loads a record from the tables and remembers the object, so edits made through
 * it are found again later. Additions, removals and edits stay in memory until save() writes them
 * in one transaction; revert() forgets them. The type of each property decides which values a
 * person accepts, which table holds them and how they are read back. Opening a file checks its
 * schema version first and replaces a damaged file with a new one.
 */
#include "platform/contacts/AddressBook.h"

#include <sqlite3.h>

#include <algorithm>
#include <thread>

#include "base/Log.h"
#include "base/Thread.h"
#include "platform/device/DeviceProfile.h"
#include "platform/storage/DamagedStore.h"
#include "platform/storage/Sandbox.h"
#include "platform/storage/SqliteDatabase.h"
#include "platform/text/Scripts.h"

namespace portico::platform::contacts {

namespace {

// Domain of the errors built here. open() compares it before it reads an error code as an SQLite
// result.
constexpr const char* kErrorDomain = "ABAddressBookErrorDomain";
// Compared with the user_version stored in the file. The last statement of kCreateSchema writes
// the same number as a literal, so the two have to change together.
constexpr int kSchemaVersion = 1;

// Text values hold their text; dates a real number of seconds. A multi-value entry of a dictionary
// list has a null value and its keys in multi_value_key.
constexpr const char* kCreateSchema =
    "CREATE TABLE IF NOT EXISTS person (id INTEGER PRIMARY KEY AUTOINCREMENT, image BLOB);"
    "CREATE TABLE IF NOT EXISTS single_value (person INTEGER NOT NULL REFERENCES person(id) ON "
    "DELETE CASCADE, property INTEGER NOT NULL, value, PRIMARY KEY (person, property));"
    "CREATE TABLE IF NOT EXISTS multi_value (person INTEGER NOT NULL REFERENCES person(id) ON "
    "DELETE CASCADE, property INTEGER NOT NULL, position INTEGER NOT NULL, identifier INTEGER NOT "
    "NULL, label TEXT, value TEXT, PRIMARY KEY (person, property, position));"
    "CREATE TABLE IF NOT EXISTS multi_value_key (person INTEGER NOT NULL REFERENCES person(id) ON "
    "DELETE CASCADE, property INTEGER NOT NULL, identifier INTEGER NOT NULL, key TEXT NOT NULL, "
    "value TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS multi_value_key_person ON multi_value_key (person);"
    "PRAGMA user_version = 1;";

// Reads the message and code of the connection's latest failure, so it has to be called before
// another statement runs on that connection. The code is the extended one; a caller that wants the
// general kind of failure has to mask it, as open() does.
base::Error sqliteError(sqlite3* db, std::string_view what) {
  std::string text(what);
  text += ": ";
  text += db ? sqlite3_errmsg(db) : "out of memory";
  return base::Error::withDescription(kErrorDomain,
                                      db ? sqlite3_extended_errcode(db) : SQLITE_NOMEM, text);
}

// A prepared statement, finalized on destruction.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    // A statement that fails to prepare stays null. step() then answers SQLITE_ERROR, so a reading
    // loop ends at once and readToTheEnd() is false, as for a read that broke off.
    if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK) statement_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return statement_ != nullptr; }
  void bind(int index, int64_t value) { sqlite3_bind_int64(statement_, index, value); }
  void bind(int index, double value) { sqlite3_bind_double(statement_, index, value); }
  void bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite take its own copy of the bytes, so the text may be gone before
    // the statement runs.
    sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()),
                      SQLITE_TRANSIENT);
  }
  void bindBlob(int index, const std::optional<std::vector<uint8_t>>& data) {
    if (!data) {
      sqlite3_bind_null(statement_, index);
    } else {
      // An empty blob must stay distinct from no image, so it never binds a null pointer.
      static const uint8_t kEmpty = 0;
      sqlite3_bind_blob(statement_, index, data->empty() ? &kEmpty : data->data(),
                        static_cast<int>(data->size()), SQLITE_TRANSIENT);
    }
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return last_ = statement_ ? sqlite3_step(statement_) : SQLITE_ERROR; }
  // True once the rows have been read to their end (not cut short by an error).
  bool readToTheEnd() const { return last_ == SQLITE_DONE; }
  // Runs a statement that returns no rows, then resets it for the next bindings.
  bool run() {
    // The result is kept before the reset. Resetting alone would leave the old parameters bound,
    // so they are cleared as well: a parameter not bound for the next row is then NULL, which
    // writeValues() relies on for entries that hold a dictionary.
    int code = step();
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
    return code == SQLITE_DONE;
  }
  int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }
  int type(int column) const { return sqlite3_column_type(statement_, column); }
  std::string text(int column) const {
    // The text is fetched before its length, because the fetch may convert the value and the
    // length must be that of the converted text. Taking the length from SQLite also keeps zero
    // bytes inside the text. NULL reads as an empty string.
    const unsigned char* text = sqlite3_column_text(statement_, column);
    return text ? std::string(reinterpret_cast<const char*>(text),
                              static_cast<size_t>(sqlite3_column_bytes(statement_, column)))
                : std::string();
  }
  double real(int column) const { return sqlite3_column_double(statement_, column); }
  std::vector<uint8_t> blob(int column) const {
    // SQLite gives a null pointer for a blob of no bytes as well as for NULL, and both become an
    // empty vector here. A caller that must tell them apart asks type() first, as load() does for
    // the image.
    auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(statement_, column));
    return bytes ? std::vector<uint8_t>(bytes, bytes + sqlite3_column_bytes(statement_, column))
                 : std::vector<uint8_t>();
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* statement_ = nullptr;
  int last_ = SQLITE_OK;
};

// Runs one or more statements and stops at the first that fails. The message is not returned here
// but stays with the connection, where sqliteError() finds it.
bool execute(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// The code is neither SQLITE_NOTADB nor SQLITE_CORRUPT, so open() reports such a file and leaves
// it in place instead of setting it aside as damaged.
base::Error newerSchemaError() {
  return base::Error::withDescription(kErrorDomain, SQLITE_MISMATCH,
                                      "the address book was written by a newer version");
}

}  // namespace

// The one table of known properties. setValue() checks new values against it and load() uses it to
// choose how a stored row is read, so a property added to the enumeration also needs a case here:
// with an invalid type its values are refused and its rows skipped.
PropertyType personPropertyType(PropertyID property) {
  switch (property) {
    case kABPersonFirstNameProperty:
    case kABPersonLastNameProperty:
    case kABPersonMiddleNameProperty:
    case kABPersonPrefixProperty:
    case kABPersonSuffixProperty:
    case kABPersonNicknameProperty:
    case kABPersonOrganizationProperty:
    case kABPersonJobTitleProperty:
    case kABPersonDepartmentProperty:
    case kABPersonNoteProperty:
      return kABStringPropertyType;
    case kABPersonBirthdayProperty:
      return kABDateTimePropertyType;
    case kABPersonEmailProperty:
    case kABPersonPhoneProperty:
    case kABPersonURLProperty:
      return kABMultiStringPropertyType;
    case kABPersonAddressProperty:
    case kABPersonInstantMessageProperty:
      return kABMultiDictionaryPropertyType;
    default:
      return kABInvalidPropertyType;
  }
}

// MultiValue

const MultiValueItem* MultiValue::valueAtIndex(int index) const {
  // The result points into the list's own entry, so it is to be used before the list is next
  // changed or destroyed. An index out of range gives null.
  if (index < 0 || index >= count()) return nullptr;
  return &entries_[static_cast<size_t>(index)].value;
}

std::string MultiValue::labelAtIndex(int index) const {
  // An index out of range gives the same empty text as an entry without a label.
  if (index < 0 || index >= count()) return {};
  return entries_[static_cast<size_t>(index)].label;
}

MultiValueIdentifier MultiValue::identifierAtIndex(int index) const {
  if (index < 0 || index >= count()) return kABMultiValueInvalidIdentifier;
  return entries_[static_cast<size_t>(index)].identifier;
}

int MultiValue::indexForIdentifier(MultiValueIdentifier identifier) const {
  // Identifiers stay with their entries while indexes shift when an earlier entry is removed, so a
  // caller that keeps a reference to an entry keeps the identifier and finds the current index
  // here.
  for (int i = 0; i < count(); ++i) {
    if (entries_[static_cast<size_t>(i)].identifier == identifier) return i;
  }
  return -1;
}

bool MultiValue::matchesType(const MultiValueItem& value) const {
  // A list holds one kind of value throughout: dictionaries for the dictionary type, text for
  // every other type.
  return type_ == kABMultiDictionaryPropertyType ? std::holds_alternative<Dictionary>(value)
                                                 : std::holds_alternative<std::string>(value);
}

bool MultiValue::addValueAndLabel(MultiValueItem value, std::string label,
                                  MultiValueIdentifier* outIdentifier) {
  // Checked before an identifier is taken, so a refused value uses none up and leaves
  // outIdentifier unwritten. The counter only moves forward, and removing an entry does not give
  // its number to the next one added to this list.
  if (!matchesType(value)) return false;
  MultiValueIdentifier identifier = nextIdentifier_++;
  entries_.push_back({std::move(value), std::move(label), identifier});
  if (outIdentifier) *outIdentifier = identifier;
  return true;
}

bool MultiValue::replaceValueAtIndex(MultiValueItem value, int index) {
  if (index < 0 || index >= count() || !matchesType(value)) return false;
  entries_[static_cast<size_t>(index)].value = std::move(value);
  return true;
}

bool MultiValue::replaceLabelAtIndex(std::string label, int index) {
  if (index < 0 || index >= count()) return false;
  entries_[static_cast<size_t>(index)].label = std::move(label);
  return true;
}

bool MultiValue::removeValueAndLabelAtIndex(int index) {
  if (index < 0 || index >= count()) return false;
  entries_.erase(entries_.begin() + index);
  return true;
}

void MultiValue::restoreEntry(Entry entry) {
  // Keeps the counter above every identifier read from the file, whatever order they come in.
  // After entries with identifiers 5 and 2 it is at least 6, so the next added value cannot
  // collide with either.
  nextIdentifier_ = std::max(nextIdentifier_, entry.identifier + 1);
  entries_.push_back(std::move(entry));
}

// Person

std::shared_ptr<Person> Person::create() { return std::make_shared<Person>(); }

std::string Person::compositeName() const {
  std::string name;
  compositeName(name);
  return name;
}

void Person::compositeName(std::string& name) const {
  // The caller's string is emptied first and keeps its storage where it can, so one string can
  // serve for a long list of people.
  name.clear();
  // A name written in Han, Hangul or kana is written family name first, its parts side by side
  // ("张伟", "김민준", "山田太郎"); any other given name first, its parts apart ("Ann Lee").
  // The given, middle and family names decide: a title or suffix in Latin letters ("Dr.") does
  // not turn a Chinese name round.
  bool eastern = false;
  // The loop stops at the first part in another script, so the eastern order is chosen only when
  // every part present agrees. With the given name "Ann" and the family name "李" it stops at
  // "Ann", and the result is "Ann 李". With none of the three parts present the western order
  // applies.
  for (PropertyID property :
       {kABPersonFirstNameProperty, kABPersonMiddleNameProperty, kABPersonLastNameProperty}) {
    const std::string* part = peekText(property);
    if (!part || part->empty()) continue;
    eastern = text::writtenInHanHangulOrKana(*part);
    if (!eastern) break;
  }
  static constexpr PropertyID kWestern[] = {kABPersonPrefixProperty, kABPersonFirstNameProperty,
                                            kABPersonMiddleNameProperty, kABPersonLastNameProperty,
                                            kABPersonSuffixProperty};
  static constexpr PropertyID kEastern[] = {kABPersonPrefixProperty, kABPersonLastNameProperty,
                                            kABPersonMiddleNameProperty, kABPersonFirstNameProperty,
                                            kABPersonSuffixProperty};
  // For the title "Dr.", family name "张" and given name "伟", the eastern order writes "Dr.", then
  // a space because the title is not in those scripts, then the two names side by side: "Dr. 张伟".
  bool lastWasEastern = false;
  for (PropertyID property : eastern ? kEastern : kWestern) {
    const std::string* part = peekText(property);
    if (!part || part->empty()) continue;
    // Parts in those scripts join without a space; a space sets any other part apart.
    const bool partIsEastern = eastern && text::writtenInHanHangulOrKana(*part);
    if (!name.empty() && !(lastWasEastern && partIsEastern)) name += ' ';
    name += *part;
    lastWasEastern = partIsEastern;
  }
  // The organization stands in only when all five parts are absent or empty; a title alone is
  // enough to keep it out.
  if (!name.empty()) return;
  if (const std::string* organization = peekText(kABPersonOrganizationProperty)) {
    name = *organization;
  }
}

PropertyValue Person::value(PropertyID property) const {
  const PropertyValue* found = peekValue(property);
  return found ? *found : PropertyValue();
}

// Points into the person's own map and avoids the copy that value() makes. It is to be used before
// that property is next set or removed.
const PropertyValue* Person::peekValue(PropertyID property) const {
  auto it = values_.find(property);
  return it == values_.end() ? nullptr : &it->second;
}

const std::string* Person::peekText(PropertyID property) const {
  const PropertyValue* found = peekValue(property);
  // Null both for a property that is not set and for one whose value is not text.
  return found ? std::get_if<std::string>(found) : nullptr;
}

bool Person::setValue(PropertyID property, PropertyValue value) {
  // An empty value means removal. It is handled before the type check, so it succeeds for every
  // property, even one that is unknown or not set.
  if (std::holds_alternative<std::monostate>(value)) {
    removeValue(property);
    return true;
  }
  PropertyType type = personPropertyType(property);
  bool matches = false;
  switch (type) {
    case kABStringPropertyType:
      matches = std::holds_alternative<std::string>(value);
      break;
    case kABDateTimePropertyType:
      matches = std::holds_alternative<Date>(value);
      break;
    case kABMultiStringPropertyType:
    case kABMultiDictionaryPropertyType: {
      // The list must have been made for this very type: a list of texts is refused for the postal
      // address, even when it has no entries.
      const auto* list = std::get_if<MultiValue>(&value);
      matches = list && list->propertyType() == type;
      break;
    }
    default:
      break;
  }
  // A refused value leaves the old one in place and does not mark the person as changed, so save()
  // has nothing to write for it.
  if (!matches) return false;
  values_[property] = std::move(value);
  changed_ = true;
  return true;
}

void Person::setImageData(std::vector<uint8_t> data) {
  // Empty data still counts as an image, distinct from having none, and stays so through a save
  // and a load.
  image_ = std::move(data);
  changed_ = true;
}

void Person::removeImageData() {
  image_.reset();
  changed_ = true;
}

// AddressBook

base::Result<std::unique_ptr<AddressBook>> AddressBook::create(const Sandbox& sandbox) {
  return open(fileIn(sandbox));
}

std::filesystem::path AddressBook::fileIn(const Sandbox& sandbox) {
  return sandbox.directory("Library/AddressBook") / "AddressBook.sqlitedb";
}

base::Result<std::unique_ptr<AddressBook>> AddressBook::open(const std::filesystem::path& path) {
  base::Result<std::unique_ptr<AddressBook>> book = openOnce(path);
  if (book.ok()) {
    platform::storeReadable(path);
    return book;
  }
  // The low byte of an extended SQLite code is its general kind. SQLITE_CORRUPT_INDEX, for
  // instance, is 779, and 779 & 0xff is 11, which is SQLITE_CORRUPT. Without the mask such files
  // would not be recognized as damaged.
  int64_t code = book.error().code() & 0xff;
  if (book.error().domain() == kErrorDomain && (code == SQLITE_NOTADB || code == SQLITE_CORRUPT)) {
    // Kept aside for the user to look at, never written over; a new address book starts.
    if (setDamagedStoreAside(path, book.error().localizedDescription()).ok()) {
      return openOnce(path);
    }
  } else {
    logUnreadableStore(path, book.error().localizedDescription());
  }
  return book;
}

base::Result<std::unique_ptr<AddressBook>> AddressBook::openOnce(
    const std::filesystem::path& path) {
  // A handle is used on one thread at a time, so its connection needs no lock of its own.
  // Another handle may hold the write lock for a moment while it saves.
  base::Result<sqlite3*> opened =
      openSqliteDatabase(path, {.noMutex = true, .busyTimeoutMs = 5000});
  if (!opened.ok()) {
    return base::Error::withDescription(
        kErrorDomain, opened.error().code(),
        "cannot open the address book: " + opened.error().localizedDescription());
  }
  sqlite3* db = *opened;
  // The book owns the connection from here on, so each early return below closes it. The error is
  // built before that happens, while the connection can still be asked for its message.
  std::unique_ptr<AddressBook> book(new AddressBook(db, path));
  // SQLite enforces foreign keys only on connections that ask for it. save() deletes just the row
  // in person and leaves the person's values to ON DELETE CASCADE, so without this they would stay
  // behind.
  if (!execute(db, "PRAGMA foreign_keys = ON")) return sqliteError(db, "cannot set up");
  // A new file reports version 0. A failed read leaves 0 as well, so the schema script runs next
  // and its failure is what gets reported. The script sets the version last and creates only what
  // does not exist, so one that stopped halfway is completed at the next opening.
  int version = 0;
  {
    Statement statement(db, "PRAGMA user_version");
    if (statement.step() == SQLITE_ROW) version = static_cast<int>(statement.integer(0));
  }
  if (version > kSchemaVersion) return newerSchemaError();
  if (version < kSchemaVersion && !execute(db, kCreateSchema)) {
    return sqliteError(db, "cannot create the address book");
  }
  return book;
}

AddressBook::~AddressBook() { sqlite3_close(db_); }

bool AddressBook::accessGranted(const DeviceProfile& profile) {
  const base::Value* value = profile.value("contactsAccess");
  std::optional<std::string_view> text = value ? value->asString() : std::nullopt;
  // Access is refused only for the exact text "denied"; a missing setting, a value that is not
  // text or any other text grants it.
  return !(text && *text == "denied");
}

void AddressBook::requestAccess(const DeviceProfile& profile,
                                std::function<void(bool granted)> completion) {
  // The answer is taken on the calling thread, so the profile need not outlive this call. The
  // completion runs on the new thread, never inside the call, and must own or keep alive whatever
  // it uses.
  bool granted = accessGranted(profile);
  base::startThread([granted, completion = std::move(completion)] {
    if (completion) completion(granted);
  }).detach();
}

// Builds new Person objects straight from the tables, without looking at records_ or removed_; the
// callers combine the two. With an id the result has one person or none. `complete` may be null;
// otherwise it tells whether every row was read.
std::vector<std::shared_ptr<Person>> AddressBook::load(std::optional<RecordID> only,
                                                       bool* complete) {
  bool failed = false;
  struct Report {
    bool* complete;
    const bool& failed;
    // Runs on every return path, and after the statements and the transaction below have ended,
    // because it was declared before them.
    ~Report() {
      if (complete) *complete = !failed;
    }
  } report{complete, failed};
  // One statement per table, for one record or for all of them, merged in record id order.
  const char* personSql = only ? "SELECT id, image FROM person WHERE id = ?1"
                               : "SELECT id, image FROM person ORDER BY id";
  const char* singleSql = only
                              ? "SELECT person, property, value FROM single_value WHERE person = ?1"
                              : "SELECT person, property, value FROM single_value";
  // All entries are read in the order they were written, which save() makes the order of their
  // positions; the ordered read (through the index, several times slower) is the fallback for a
  // file where that does not hold.
  const char* multiSql =
      only ? "SELECT person, property, identifier, label, value, position FROM multi_value WHERE "
             "person = ?1 ORDER BY property, position"
           : "SELECT person, property, identifier, label, value, position FROM multi_value";
  const char* orderedMultiSql =
      "SELECT person, property, identifier, label, value, position FROM multi_value ORDER BY "
      "person, property, position";
  const char* keySql = only ? "SELECT person, property, identifier, key, value FROM "
                              "multi_value_key WHERE person = ?1 ORDER BY rowid"
                            : "SELECT person, property, identifier, key, value FROM "
                              "multi_value_key ORDER BY rowid";

  // The tables are read as one state of the file: a commit of another handle or program between
  // two of the statements would otherwise give people half of it. (A caller inside a transaction
  // of its own already reads one state.)
  struct ReadTransaction {
    sqlite3* db;
    bool open;
    // The statements are declared after the transaction and so are finalized before this commit.
    // Autocommit is off inside a caller's transaction, such as the one in readSavedPeople();
    // `open` is then false and the caller ends what it began.
    ~ReadTransaction() {
      if (open && !execute(db, "COMMIT")) execute(db, "ROLLBACK");
    }
  } transaction{db_, sqlite3_get_autocommit(db_) != 0 && execute(db_, "BEGIN")};

  std::vector<std::shared_ptr<Person>> ordered;
  Statement persons(db_, personSql);
  if (only) persons.bind(1, static_cast<int64_t>(*only));
  while (persons.step() == SQLITE_ROW) {
    auto person = Person::create();
    person->recordID_ = static_cast<RecordID>(persons.integer(0));
    // Tested by type because blob() gives an empty vector for NULL too, which would turn a person
    // without an image into one with an empty image.
    if (persons.type(1) != SQLITE_NULL) person->image_ = persons.blob(1);
    ordered.push_back(std::move(person));
  }
  failed |= !persons.readToTheEnd();
  // Nothing could be attached without people, and personWithID below reads the first element
  // before any check, so it must not be called on an empty list.
  if (ordered.empty()) return ordered;

  // The people are in record id order; the rows of the other tables come mostly grouped by
  // person, so the person of the previous row is tried before a binary search.
  size_t lastFound = 0;
  auto personWithID = [&](int64_t column) -> Person* {
    auto id = static_cast<RecordID>(column);
    if (ordered[lastFound]->recordID_ == id) return ordered[lastFound].get();
    // With people 1, 4 and 9, a row for 4 is found at index 1 and further rows for 4 match at
    // once. A row for 5 lands on 9, does not match and gives null, so its caller skips it; the
    // remembered index stays where it was.
    auto it = std::lower_bound(ordered.begin(), ordered.end(), id,
                               [](const std::shared_ptr<Person>& person, RecordID wanted) {
                                 return person->recordID_ < wanted;
                               });
    if (it == ordered.end() || (*it)->recordID_ != id) return nullptr;
    lastFound = static_cast<size_t>(it - ordered.begin());
    return it->get();
  };

  Statement singles(db_, singleSql);
  if (only) singles.bind(1, static_cast<int64_t>(*only));
  while (singles.step() == SQLITE_ROW) {
    Person* person = personWithID(singles.integer(0));
    if (!person) continue;
    auto property = static_cast<PropertyID>(singles.integer(1));
    PropertyType type = personPropertyType(property);
    if (type == kABStringPropertyType) {
      person->values_[property] = singles.text(2);
    } else if (type == kABDateTimePropertyType) {
      person->values_[property] = Date{singles.real(2)};
    }
  }
  failed |= !singles.readToTheEnd();

  // Filled before the entries are read, since each dictionary entry looks its keys up here by
  // person, property and identifier. Rows come in rowid order, so if a key occurs twice for one
  // entry the later row wins.
  std::map<std::tuple<RecordID, PropertyID, MultiValueIdentifier>, Dictionary> dictionaries;
  Statement keys(db_, keySql);
  if (only) keys.bind(1, static_cast<int64_t>(*only));
  while (keys.step() == SQLITE_ROW) {
    dictionaries[{static_cast<RecordID>(keys.integer(0)), static_cast<PropertyID>(keys.integer(1)),
                  static_cast<MultiValueIdentifier>(keys.integer(2))}][keys.text(3)] = keys.text(4);
  }
  failed |= !keys.readToTheEnd();

  // Reads the entries with `sql`; false (with entries of some lists read) when the rows of one
  // list are not together in position order.
  auto readEntries = [&](const char* sql) {
    Statement multis(db_, sql);
    if (only) multis.bind(1, static_cast<int64_t>(*only));
    const Person* previousPerson = nullptr;
    PropertyID previousProperty = 0;
    int64_t previousPosition = 0;
    while (multis.step() == SQLITE_ROW) {
      Person* person = personWithID(multis.integer(0));
      if (!person) continue;
      auto property = static_cast<PropertyID>(multis.integer(1));
      PropertyType type = personPropertyType(property);
      if (type != kABMultiStringPropertyType && type != kABMultiDictionaryPropertyType) continue;
      int64_t position = multis.integer(5);
      auto& slot = person->values_[property];
      bool sameList = person == previousPerson && property == previousProperty;
      // Within a list the position must grow: 0, 2, 1 fails at the third row. At a change of list
      // the slot must still be empty: if rows of person 2 stand between two rows of person 1's
      // phone list, the second of these finds a list already there and fails.
      if (sameList ? position <= previousPosition : std::holds_alternative<MultiValue>(slot)) {
        return false;
      }
      previousPerson = person;
      previousProperty = property;
      previousPosition = position;
      if (!std::holds_alternative<MultiValue>(slot)) slot = MultiValue(type);
      MultiValue::Entry entry;
      entry.identifier = static_cast<MultiValueIdentifier>(multis.integer(2));
      entry.label = multis.text(3);
      if (type == kABMultiDictionaryPropertyType) {
        auto found = dictionaries.find({person->recordID_, property, entry.identifier});
        // Copied: the fallback may read the same entry again.
        entry.value = found == dictionaries.end() ? Dictionary() : found->second;
      } else {
        entry.value = multis.text(4);
      }
      std::get<MultiValue>(slot).restoreEntry(std::move(entry));
    }
    failed |= !multis.readToTheEnd();
    return true;
  };
  // The unfinished lists are removed before the second read, because restoreEntry() appends and
  // would otherwise double the entries already taken. Text and date values come from another table
  // and stay.
  if (!readEntries(multiSql)) {
    for (const auto& person : ordered) {
      std::erase_if(person->values_, [](const auto& entry) {
        return std::holds_alternative<MultiValue>(entry.second);
      });
    }
    readEntries(orderedMultiSql);
  }
  return ordered;
}

std::shared_ptr<Person> AddressBook::personWithRecordID(RecordID id) {
  // A record removed through this handle is gone for its callers at once, although its row stays
  // in the file until save(). A record not found is not remembered, so a later call asks the file
  // again.
  if (id < 0 || removed_.contains(id)) return nullptr;
  if (auto it = records_.find(id); it != records_.end()) return it->second;
  auto found = load(id);
  if (found.empty()) return nullptr;
  // Remembering the object gives later calls the same person, and save() looks for edits only
  // among the remembered ones.
  records_[id] = found.front();
  return found.front();
}

// Lists the people in the file, less those removed here. People added but not yet saved are not
// among them. A record already handed out is returned as it stands in memory, even if another
// handle has since saved other values for it.
std::vector<std::shared_ptr<Person>> AddressBook::allPeople() {
  std::vector<std::shared_ptr<Person>> people;
  for (auto& person : load(std::nullopt)) {
    RecordID id = person->recordID_;
    if (removed_.contains(id)) continue;
    // Records this handle already handed out keep their identity (and their unsaved edits). The
    // ids come in order, so each new one goes at the end.
    auto it = records_.try_emplace(records_.end(), id, person);
    people.push_back(it->second);
  }
  return people;
}

// Reads what the file holds, apart from this handle's unsaved changes: the people are new objects
// that are not entered in records_, so editing them has no effect on save().
base::Result<AddressBook::VersionedPeople> AddressBook::readSavedPeople(
    std::optional<int64_t> knownVersion) {
  // The transaction begins before the version is read, so the version and the people belong to one
  // state of the file. load() sees the open transaction and does not start its own.
  if (!execute(db_, "BEGIN")) return sqliteError(db_, "cannot read");
  // Ends the read transaction on every path; a transaction that cannot be ended leaves the
  // connection in a state the caller must not trust.
  auto finish = [this](base::Result<VersionedPeople> result) -> base::Result<VersionedPeople> {
    if (execute(db_, "COMMIT")) return result;
    base::Error error = sqliteError(db_, "cannot read");
    execute(db_, "ROLLBACK");
    return error;
  };
  VersionedPeople read;
  {
    // SQLite changes this number when another connection commits, not when this one does. It can
    // be compared only with a number read earlier through the same handle.
    Statement statement(db_, "PRAGMA data_version");
    if (statement.step() != SQLITE_ROW) return finish(sqliteError(db_, "cannot read"));
    read.dataVersion = statement.integer(0);
  }
  // When nothing has changed the list of people is left empty; the caller recognizes this by the
  // equal version and must not take it for an empty address book.
  if (knownVersion && *knownVersion == read.dataVersion) return finish(std::move(read));
  // Another program may have changed the schema since the file was opened.
  int version = 0;
  {
    Statement statement(db_, "PRAGMA user_version");
    if (statement.step() != SQLITE_ROW) return finish(sqliteError(db_, "cannot read"));
    version = static_cast<int>(statement.integer(0));
  }
  if (version > kSchemaVersion) return finish(newerSchemaError());
  bool complete = false;
  read.people = load(std::nullopt, &complete);
  // Rows a statement could not read (a damaged page) would leave people out or half read.
  if (!complete) return finish(sqliteError(db_, "cannot read"));
  return finish(std::move(read));
}

int AddressBook::personCount() {
  Statement statement(db_, "SELECT count(*) FROM person");
  int count = statement.step() == SQLITE_ROW ? static_cast<int>(statement.integer(0)) : 0;
  int removed = 0;
  // Only removed people still in the file are subtracted. With five rows left and ids 2 and 8
  // removed here, where another handle has already deleted 8, only 2 is found, and the count is 4
  // rather than 3. People waiting to be added are not counted.
  for (RecordID id : removed_) {
    if (!load(id).empty()) ++removed;
  }
  return count - removed;
}

bool AddressBook::addRecord(const std::shared_ptr<Person>& person) {
  // A person who has a record id already belongs to a saved record and is refused, even after
  // removal. Adding the same waiting person twice succeeds but keeps one entry, so save() inserts
  // one row.
  if (!person || person->recordID_ != kABRecordInvalidID) return false;
  if (std::find(added_.begin(), added_.end(), person) != added_.end()) return true;
  added_.push_back(person);
  return true;
}

bool AddressBook::removeRecord(const std::shared_ptr<Person>& person) {
  if (!person) return false;
  // A person without an id has no row yet, so removal just takes them off the waiting list and
  // leaves nothing for save() to delete.
  if (person->recordID_ == kABRecordInvalidID) {
    auto it = std::find(added_.begin(), added_.end(), person);
    if (it == added_.end()) return false;
    added_.erase(it);
    return true;
  }
  if (removed_.contains(person->recordID_)) return false;
  auto it = records_.find(person->recordID_);
  // Only the object this handle gave out is accepted. Another object with the same id, such as one
  // from readSavedPeople() or from before revert(), is refused.
  if (it == records_.end() || it->second != person) return false;
  // The id is enough to delete the row later. Taking the person out of records_ keeps save() from
  // writing their edits.
  removed_.insert(person->recordID_);
  records_.erase(it);
  return true;
}

bool AddressBook::hasUnsavedChanges() const {
  if (!added_.empty() || !removed_.empty()) return true;
  return std::any_of(records_.begin(), records_.end(),
                     [](const auto& entry) { return entry.second->changed_; });
}

void AddressBook::revert() {
  // Nothing is undone in the Person objects themselves. Callers that still hold them keep their
  // edits, but these are no longer saved; the next lookup loads new objects from the file.
  added_.clear();
  removed_.clear();
  records_.clear();
}

// Replaces all stored values of one person instead of working out what changed. It must run inside
// the transaction of save(), since a failure after the deletions would otherwise lose the old
// values. The person needs a record id and a row in person by then.
base::Result<void> AddressBook::writeValues(const Person& person) {
  int64_t id = person.recordID_;
  for (const char* sql :
       {"DELETE FROM single_value WHERE person = ?1", "DELETE FROM multi_value WHERE person = ?1",
        "DELETE FROM multi_value_key WHERE person = ?1"}) {
    Statement statement(db_, sql);
    statement.bind(1, id);
    if (!statement.run()) return sqliteError(db_, "cannot save");
  }
  Statement image(db_, "UPDATE person SET image = ?2 WHERE id = ?1");
  image.bind(1, id);
  image.bindBlob(2, person.image_);
  if (!image.run()) return sqliteError(db_, "cannot save");

  Statement single(db_, "INSERT INTO single_value (person, property, value) VALUES (?1, ?2, ?3)");
  Statement multi(db_,
                  "INSERT INTO multi_value (person, property, position, identifier, label, value) "
                  "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  Statement key(db_,
                "INSERT INTO multi_value_key (person, property, identifier, key, value) VALUES "
                "(?1, ?2, ?3, ?4, ?5)");
  for (const auto& [property, value] : person.values_) {
    if (const auto* text = std::get_if<std::string>(&value)) {
      single.bind(1, id);
      single.bind(2, static_cast<int64_t>(property));
      single.bind(3, std::string_view(*text));
      if (!single.run()) return sqliteError(db_, "cannot save");
    } else if (const auto* date = std::get_if<Date>(&value)) {
      single.bind(1, id);
      single.bind(2, static_cast<int64_t>(property));
      single.bind(3, date->secondsSince1970);
      if (!single.run()) return sqliteError(db_, "cannot save");
    } else if (const auto* list = std::get_if<MultiValue>(&value)) {
      // Positions are numbered anew at each save, while identifiers keep their values: entries
      // with identifiers 0 and 3 get positions 0 and 1. Writing them in this order is what lets
      // load() read the table without sorting.
      int64_t position = 0;
      for (const auto& entry : list->entries()) {
        multi.bind(1, id);
        multi.bind(2, static_cast<int64_t>(property));
        multi.bind(3, position++);
        multi.bind(4, static_cast<int64_t>(entry.identifier));
        multi.bind(5, std::string_view(entry.label));
        // For a dictionary the sixth parameter stays unbound and is stored as NULL; its content
        // goes into multi_value_key below, joined to the entry by its identifier.
        if (const auto* text = std::get_if<std::string>(&entry.value)) {
          multi.bind(6, std::string_view(*text));
        }
        if (!multi.run()) return sqliteError(db_, "cannot save");
        if (const auto* dictionary = std::get_if<Dictionary>(&entry.value)) {
          for (const auto& [k, v] : *dictionary) {
            key.bind(1, id);
            key.bind(2, static_cast<int64_t>(property));
            key.bind(3, static_cast<int64_t>(entry.identifier));
            key.bind(4, std::string_view(k));
            key.bind(5, std::string_view(v));
            if (!key.run()) return sqliteError(db_, "cannot save");
          }
        }
      }
    }
  }
  return base::Result<void>::success();
}

base::Result<void> AddressBook::save() {
  if (!hasUnsavedChanges()) return base::Result<void>::success();
  // Takes the write lock at the start, so waiting for another handle happens here, before any work
  // is done, and not in the middle of the changes.
  if (!execute(db_, "BEGIN IMMEDIATE")) {
    base::Error error = sqliteError(db_, "cannot save");
    base::log("The address book was not saved: " + error.localizedDescription());
    return error;
  }
  std::vector<std::pair<std::shared_ptr<Person>, RecordID>> assigned;
  // The error arrives already built, because the rollback would replace the connection's message.
  // Ids given out during this attempt are taken back, since their rows are gone; added_, removed_
  // and the change marks are still as they were, so save() can be called again.
  auto fail = [&](base::Error error) -> base::Result<void> {
    base::log("The address book was not saved: " + error.localizedDescription());
    execute(db_, "ROLLBACK");
    for (auto& [person, id] : assigned) person->recordID_ = kABRecordInvalidID;
    return error;
  };

  for (RecordID id : removed_) {
    Statement remove(db_, "DELETE FROM person WHERE id = ?1");
    remove.bind(1, static_cast<int64_t>(id));
    // Deleting a row that another handle has already removed affects no rows and still succeeds.
    if (!remove.run()) return fail(sqliteError(db_, "cannot remove"));
  }
  for (const auto& person : added_) {
    Statement insert(db_, "INSERT INTO person (image) VALUES (NULL)");
    if (!insert.run()) return fail(sqliteError(db_, "cannot add"));
    // AUTOINCREMENT does not give the id of a deleted person to a new one, so an old id held
    // elsewhere cannot come to mean somebody else. SQLite counts in 64 bits, hence the range check
    // before the number becomes a RecordID.
    int64_t rowid = sqlite3_last_insert_rowid(db_);
    if (rowid > INT32_MAX) {
      return fail(base::Error::withDescription(kErrorDomain, SQLITE_FULL,
                                               "the address book has no record ids left"));
    }
    // The id is set first because writeValues() takes it from the person, and it is noted in
    // `assigned` before the values are written so that a failure there resets it too.
    person->recordID_ = static_cast<RecordID>(rowid);
    assigned.emplace_back(person, person->recordID_);
    if (auto written = writeValues(*person); !written) return fail(written.error());
  }
  for (const auto& [id, person] : records_) {
    if (!person->changed_) continue;
    // A record another handle removed meanwhile stays removed.
    Statement exists(db_, "SELECT 1 FROM person WHERE id = ?1");
    exists.bind(1, static_cast<int64_t>(id));
    // Writing the values without this check would insert rows that refer to a missing person, and
    // the foreign key would make the whole save fail.
    if (exists.step() != SQLITE_ROW) continue;
    if (auto written = writeValues(*person); !written) return fail(written.error());
  }
  if (!execute(db_, "COMMIT")) return fail(sqliteError(db_, "cannot save"));

  // The state in memory changes only after the commit has succeeded. The new people move to
  // records_ under their ids, so later lookups return the same objects the caller added.
  for (const auto& person : added_) {
    person->changed_ = false;
    records_[person->recordID_] = person;
  }
  // This includes edited records that were skipped because their row is gone; their marks would
  // otherwise keep hasUnsavedChanges() true after every save.
  for (auto& [id, person] : records_) person->changed_ = false;
  added_.clear();
  removed_.clear();
  return base::Result<void>::success();
}

}  // namespace portico::platform::contacts
