/*
 * Exercises the contacts store against a real database file in a temporary folder. Person records
 * are filled in memory, added to a book handle and written by its save; a second handle on the
 * same file then shows what was stored, so handles share nothing but that file. Several tests also
 * change the file with the sqlite3 program, to check that a reader copes with writers outside this
 * process, and skip themselves where that program is missing. The cache of saved people is
 * compared with a fresh read after each kind of change, and the access request is checked without
 * a database.
 */
#include "platform/contacts/AddressBook.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <thread>

#include "base/Value.h"
#include "platform/contacts/SavedPeopleCache.h"
#include "platform/device/DeviceProfile.h"
#include "platform/storage/Sandbox.h"
#include "tests/support/SetAside.h"
#include "tests/support/SqliteSyncRecorder.h"
#include "tests/support/TempDir.h"

namespace portico::platform::contacts {
namespace {

// GoogleTest builds a new fixture for each test, so every test starts with an empty folder and
// cannot see another test's book.
class AddressBookTest : public ::testing::Test {
 protected:
  // Each call makes a separate handle on the same file. A test calls it again to see what was
  // saved, apart from what the first handle holds in memory.
  std::unique_ptr<AddressBook> openBook() {
    auto book = AddressBook::create(sandbox_);
    EXPECT_TRUE(book.ok());
    return std::move(*book);
  }

  // Declared before the sandbox, which is built from its path. Members are destroyed in reverse
  // order, so the folder also outlives the sandbox.
  testing::TempDir dir_;
  Sandbox sandbox_{dir_.path()};
};

// Two calls give separate records with equal content, so a test can save one and compare what it
// reads back with another. The values are picked to be hard to store: text beyond ASCII, quotes, a
// zero date, two kinds of list and raw bytes.
std::shared_ptr<Person> fullPerson() {
  auto person = Person::create();
  EXPECT_TRUE(person->setValue(kABPersonFirstNameProperty, std::string("Zoë")));
  EXPECT_TRUE(person->setValue(kABPersonLastNameProperty, std::string("O'Brien")));
  // The leading quote would end an SQL string literal if the text were pasted into a statement, so
  // it comes back whole only if it is stored as data.
  EXPECT_TRUE(person->setValue(kABPersonNoteProperty, std::string("'; DROP TABLE person; --")));
  // Zero is a date like the others here and must not come back as a missing value.
  EXPECT_TRUE(person->setValue(kABPersonBirthdayProperty, Date{0}));
  MultiValue phones(kABMultiStringPropertyType);
  EXPECT_TRUE(phones.addValueAndLabel(std::string("+1 555"), kABPersonPhoneMobileLabel));
  EXPECT_TRUE(phones.addValueAndLabel(std::string("+1 666"), kABWorkLabel));
  EXPECT_TRUE(person->setValue(kABPersonPhoneProperty, phones));
  MultiValue addresses(kABMultiDictionaryPropertyType);
  EXPECT_TRUE(addresses.addValueAndLabel(
      Dictionary{{kABPersonAddressCityKey, "Köln"}, {kABPersonAddressStreetKey, "Ring 1"}},
      kABHomeLabel));
  EXPECT_TRUE(person->setValue(kABPersonAddressProperty, addresses));
  // The zero byte in the middle would cut the data to two bytes if it were handled as a C string.
  person->setImageData({0xff, 0xd8, 0x00, 0xff});
  return person;
}

// The first handle is gone before the second opens, so what is compared at the end can only come
// from the file. Only the identifier is carried over.
TEST_F(AddressBookTest, SavedRecordsSurviveReopeningWithEveryKindOfValue) {
  RecordID id;
  {
    auto book = openBook();
    auto person = fullPerson();
    ASSERT_TRUE(book->addRecord(person));
    // Adding a record gives it no identifier yet; the save writes the new one into the same Person
    // object the caller holds.
    EXPECT_EQ(person->recordID(), kABRecordInvalidID);
    ASSERT_TRUE(book->save().ok());
    id = person->recordID();
    EXPECT_GT(id, 0);
  }
  auto book = openBook();
  auto person = book->personWithRecordID(id);
  ASSERT_TRUE(person);
  auto expected = fullPerson();
  EXPECT_EQ(person->values(), expected->values());
  EXPECT_EQ(person->copyImageData(), expected->copyImageData());
  EXPECT_EQ(person->compositeName(), "Zoë O'Brien");
  EXPECT_EQ(book->personCount(), 1);
  // The same handle hands out the same record object.
  EXPECT_EQ(book->personWithRecordID(id), person);
}

// A save is durable when it returns: every commit of the book's connection syncs the folder of
// the journal it removes, and another program reads the saved person.
TEST_F(AddressBookTest, ASaveIsDurableWhenItReturns) {
  // Created before the book is opened, so the connection's whole life falls within the recording.
  portico::testing::SqliteSyncRecorder recorder;
  {
    auto book = openBook();
    ASSERT_TRUE(book->addRecord(fullPerson()));
    ASSERT_TRUE(book->save().ok());
    // Without this check the comparison below would also pass as 0 == 0, with nothing recorded at
    // all.
    EXPECT_GT(recorder.journalRemovals(), 0u);
    EXPECT_EQ(recorder.durableJournalRemovals(), recorder.journalRemovals());
  }
  EXPECT_EQ(
      portico::testing::sqliteProgram(AddressBook::fileIn(sandbox_), "SELECT count(*) FROM person"),
      "1\n");
}

TEST_F(AddressBookTest, NothingIsWrittenBeforeSaveAndRemovedIdsAreNeverReused) {
  auto book = openBook();
  auto first = Person::create();
  first->setValue(kABPersonFirstNameProperty, std::string("Ann"));
  book->addRecord(first);
  // Opened before the save and used throughout: its count going from 0 to 1 shows that it looks at
  // the file again and does not keep what it found on opening.
  auto other = openBook();
  EXPECT_EQ(other->personCount(), 0);
  ASSERT_TRUE(book->save().ok());
  EXPECT_EQ(other->personCount(), 1);

  // Noted while the record is still in the book, since the lookups below need the number after the
  // removal.
  RecordID deadId = first->recordID();
  ASSERT_TRUE(book->removeRecord(first));
  // The handle that removed the record stops finding it at once, while the other handle still
  // counts it until the save.
  EXPECT_EQ(book->personWithRecordID(deadId), nullptr);
  EXPECT_EQ(other->personCount(), 1);
  ASSERT_TRUE(book->save().ok());
  EXPECT_EQ(other->personWithRecordID(deadId), nullptr);

  // The table is empty again here. A plain SQLite rowid is one more than the largest present, so
  // if the removed person had 1, the next would get 1 again; the check below demands a greater
  // number.
  auto second = Person::create();
  book->addRecord(second);
  ASSERT_TRUE(book->save().ok());
  EXPECT_GT(second->recordID(), deadId);
}

TEST_F(AddressBookTest, EditsAreWrittenAtSaveAndIdentifiersStayStable) {
  RecordID id;
  MultiValueIdentifier kept;
  {
    auto book = openBook();
    auto person = fullPerson();
    book->addRecord(person);
    ASSERT_TRUE(book->save().ok());
    id = person->recordID();
    // This is a copy of the list. The changes below reach the person only when the list is set
    // again with setValue.
    auto phones = std::get<MultiValue>(person->value(kABPersonPhoneProperty));
    // Identifies "+1 666", the second of two numbers. Removing the first moves it from index 1 to
    // index 0, but its identifier must stay the same, also after a save and a new read.
    kept = phones.identifierAtIndex(1);
    ASSERT_TRUE(phones.removeValueAndLabelAtIndex(0));
    MultiValueIdentifier added;
    ASSERT_TRUE(phones.addValueAndLabel(std::string("+1 777"), kABOtherLabel, &added));
    EXPECT_NE(added, kept);
    // A dictionary does not fit a list of strings. The refusal must leave the list alone, which
    // the count of 2 after reopening confirms.
    EXPECT_FALSE(phones.addValueAndLabel(Dictionary{}, kABOtherLabel));
    ASSERT_TRUE(person->setValue(kABPersonPhoneProperty, phones));
    person->removeValue(kABPersonNoteProperty);
    person->removeImageData();
    EXPECT_TRUE(book->hasUnsavedChanges());
    ASSERT_TRUE(book->save().ok());
    EXPECT_FALSE(book->hasUnsavedChanges());
  }
  // The temporary handle is destroyed at the end of this statement; the shared pointer keeps the
  // record usable without its book.
  auto person = openBook()->personWithRecordID(id);
  ASSERT_TRUE(person);
  auto phones = std::get<MultiValue>(person->value(kABPersonPhoneProperty));
  ASSERT_EQ(phones.count(), 2);
  EXPECT_EQ(phones.indexForIdentifier(kept), 0);
  EXPECT_EQ(std::get<std::string>(*phones.valueAtIndex(1)), "+1 777");
  EXPECT_EQ(phones.labelAtIndex(1), kABOtherLabel);
  // The empty alternative of the variant is how a removed property reads, as distinct from an
  // empty string.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(person->value(kABPersonNoteProperty)));
  EXPECT_FALSE(person->hasImageData());
}

TEST_F(AddressBookTest, AllPeopleInRecordIdOrderAndTypeChecks) {
  auto book = openBook();
  // Added out of alphabetical order on purpose: B, A, C must come back as B, A, C, in order of
  // identifier and not of name.
  for (const char* name : {"B", "A", "C"}) {
    auto person = Person::create();
    person->setValue(kABPersonOrganizationProperty, std::string(name));
    book->addRecord(person);
  }
  ASSERT_TRUE(book->save().ok());
  auto people = openBook()->allPeople();
  ASSERT_EQ(people.size(), 3u);
  EXPECT_EQ(people[0]->compositeName(), "B");
  EXPECT_EQ(people[2]->compositeName(), "C");
  EXPECT_LT(people[0]->recordID(), people[1]->recordID());

  auto person = Person::create();
  EXPECT_FALSE(person->setValue(kABPersonFirstNameProperty, Date{1}));
  // The list is empty, so it is refused for its declared element type and not for an entry in it.
  EXPECT_FALSE(
      person->setValue(kABPersonPhoneProperty, MultiValue(kABMultiDictionaryPropertyType)));
  EXPECT_FALSE(person->setValue(9999, std::string("x")));
  EXPECT_EQ(personPropertyType(kABPersonAddressProperty), kABMultiDictionaryPropertyType);
  EXPECT_EQ(personPropertyType(kABPersonBirthdayProperty), kABDateTimePropertyType);
  // The organization serves as the composite name only when no name part is set, as for the three
  // people above. With a prefix and a family name present, "TARDIS" is left out.
  person->setValue(kABPersonPrefixProperty, std::string("Dr."));
  person->setValue(kABPersonLastNameProperty, std::string("Who"));
  person->setValue(kABPersonOrganizationProperty, std::string("TARDIS"));
  EXPECT_EQ(person->compositeName(), "Dr. Who");
}

// The composite name in the name's own order: the given, middle and family names decide it, a
// title or suffix in Latin letters stands apart from a name written in Han or Hangul.
TEST(PersonTest, TheCompositeNameIsInTheNamesOwnOrder) {
  struct Case {
    std::vector<std::pair<PropertyID, const char*>> parts;
    const char* composite;
  };
  // The family name goes first and the parts are joined without spaces only when given, middle and
  // family names are all in Han or Hangul. The single Latin middle name "W." turns the whole name
  // to given-first order with spaces: "伟 W. 张". Prefix and suffix keep their ends and their space
  // either way.
  const Case cases[] = {
      {{{kABPersonPrefixProperty, "Dr."},
        {kABPersonFirstNameProperty, "伟"},
        {kABPersonLastNameProperty, "张"}},
       "Dr. 张伟"},
      {{{kABPersonFirstNameProperty, "伟"},
        {kABPersonMiddleNameProperty, "小"},
        {kABPersonLastNameProperty, "张"}},
       "张小伟"},
      {{{kABPersonFirstNameProperty, "민준"},
        {kABPersonLastNameProperty, "김"},
        {kABPersonSuffixProperty, "PhD"}},
       "김민준 PhD"},
      {{{kABPersonFirstNameProperty, "伟"},
        {kABPersonMiddleNameProperty, "W."},
        {kABPersonLastNameProperty, "张"}},
       "伟 W. 张"},
      {{{kABPersonPrefixProperty, "Dr."},
        {kABPersonFirstNameProperty, "Ann"},
        {kABPersonMiddleNameProperty, "Marie"},
        {kABPersonLastNameProperty, "Lee"},
        {kABPersonSuffixProperty, "Jr."}},
       "Dr. Ann Marie Lee Jr."},
      {{{kABPersonPrefixProperty, "Dr."}}, "Dr."},
      {{{kABPersonOrganizationProperty, "天津大学"}}, "天津大学"},
  };
  for (const Case& c : cases) {
    auto person = Person::create();
    for (const auto& [property, text] : c.parts) person->setValue(property, std::string(text));
    EXPECT_EQ(person->compositeName(), c.composite);
  }
}

// List entries come back in their positions and with their identifiers whatever order the rows
// have in the file (another program, or an older version, may have written them).
TEST_F(AddressBookTest, ListEntriesKeepTheirOrderWhateverTheOrderOfTheRows) {
  std::vector<std::shared_ptr<Person>> written;
  {
    auto book = openBook();
    for (const char* name : {"Ann", "Bob"}) {
      auto person = fullPerson();
      person->setValue(kABPersonFirstNameProperty, std::string(name));
      MultiValue phones(kABMultiStringPropertyType);
      // Leaves 2, 3, 4: the entry now at position 0 keeps the identifier given to the second one,
      // so a reader that numbered entries afresh by position would be caught. Each person also has
      // an address list, which must not get mixed with the phones.
      for (const char* number : {"1", "2", "3"}) {
        phones.addValueAndLabel(std::string(name) + number, kABWorkLabel);
      }
      phones.removeValueAndLabelAtIndex(0);
      phones.addValueAndLabel(std::string(name) + "4", kABHomeLabel);
      person->setValue(kABPersonPhoneProperty, phones);
      ASSERT_TRUE(book->addRecord(person));
      written.push_back(person);
    }
    ASSERT_TRUE(book->save().ok());
  }
  const std::string path = (dir_.path() / "Library/AddressBook/AddressBook.sqlitedb").string();
  // Rows in position order but lists apart, rows against position order, and rows as written.
  for (const char* order : {"position, person, property", "position DESC, person DESC", "rowid"}) {
    // The rows are copied out, deleted and put back, so that the ORDER BY clause decides the order
    // of insertion. The SQL stands in single quotes for the shell and therefore must not contain
    // any itself.
    std::string command = "sqlite3 '" + path +
                          "' 'CREATE TEMP TABLE t AS SELECT * FROM multi_value ORDER BY rowid; "
                          "DELETE FROM multi_value; INSERT INTO multi_value SELECT * FROM t ORDER "
                          "BY " +
                          order + "'";
    if (std::system(command.c_str()) != 0) GTEST_SKIP() << "no sqlite3 tool";
    auto book = openBook();
    auto people = book->allPeople();
    ASSERT_EQ(people.size(), 2u) << order;
    for (size_t i = 0; i < people.size(); ++i) {
      EXPECT_EQ(people[i]->values(), written[i]->values()) << order;
      // Loading one person by identifier is checked besides loading all of them, each time with a
      // fresh handle that has no records in memory.
      EXPECT_EQ(openBook()->personWithRecordID(written[i]->recordID())->values(),
                written[i]->values())
          << order;
    }
  }
}

// What a search goes through: the saved people, kept between calls and read again after every
// change of the file, whoever made it.
TEST_F(AddressBookTest, SavedPeopleAreKeptUntilTheFileChangesWhoeverChangesIt) {
  // Checked before anything else, because the changes below treat a failing sqlite3 command as a
  // test failure.
  if (std::system("sqlite3 -version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no sqlite3 tool";
  const std::filesystem::path path = dir_.path() / "Library/AddressBook/AddressBook.sqlitedb";
  std::vector<RecordID> ids;
  {
    auto book = openBook();
    std::vector<std::shared_ptr<Person>> added;
    for (const char* name : {"Ann", "Bob", "Cy"}) {
      added.push_back(fullPerson());
      added.back()->setValue(kABPersonFirstNameProperty, std::string(name));
      ASSERT_TRUE(book->addRecord(added.back()));
    }
    ASSERT_TRUE(book->save().ok());
    for (const auto& person : added) ids.push_back(person->recordID());
  }
  // The saved people are those a new handle reads, in the same order.
  auto expectAsInTheFile = [&](const AddressBook::SavedPeople& saved) {
    // Reads the file through a new handle and so past the cache, which makes it the reference for
    // what the cache returns.
    auto people = openBook()->allPeople();
    ASSERT_EQ(saved.size(), people.size());
    for (size_t i = 0; i < people.size(); ++i) {
      EXPECT_EQ(saved[i]->recordID(), people[i]->recordID());
      EXPECT_EQ(saved[i]->values(), people[i]->values());
      EXPECT_EQ(saved[i]->copyImageData(), people[i]->copyImageData());
    }
  };
  auto sqliteTool = [&](const std::string& sql) {
    std::string command = "sqlite3 '" + path.string() + "' \"" + sql + "\" > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << sql;
  };
  auto edit = [&](RecordID id,
                  const std::function<void(AddressBook&, const std::shared_ptr<Person>&)>& change) {
    // Loads, changes and saves through its own handle, so the cache has to notice a change it had
    // no part in. The callback gets the book as well, because removing a person goes through it.
    auto book = openBook();
    auto person = book->personWithRecordID(id);
    ASSERT_TRUE(person);
    change(*book, person);
    ASSERT_TRUE(book->save().ok());
  };

  SavedPeopleCache cache(sandbox_);
  auto savedPeople = [&cache] {
    auto saved = cache.savedPeople();
    EXPECT_TRUE(saved.ok()) << (saved.ok() ? "" : saved.error().localizedDescription());
    // A failed read is reported and gives an empty list, so callers can dereference the result
    // without a check of their own.
    return saved.ok() ? *saved : std::make_shared<const AddressBook::SavedPeople>();
  };
  // Whether the people were read again is told by comparing pointers. Holding the previous list
  // keeps its address in use, so a newly read list cannot happen to have the same one.
  auto previous = savedPeople();
  expectAsInTheFile(*previous);
  // Nothing changed: not read again, however often asked; a handle's unsaved changes are no
  // change of the file.
  {
    auto book = openBook();
    book->addRecord(fullPerson());
    book->personWithRecordID(ids[0])->setValue(kABPersonNoteProperty, std::string("unsaved"));
    EXPECT_EQ(savedPeople(), previous);
    EXPECT_EQ(savedPeople(), previous);
  }

  struct Change {
    const char* what;
    std::function<void()> make;
  };
  // The changes run in this order on one file, each on top of those before it. Each of the three
  // saved identifiers is edited or removed by one change only, so no edit looks for a person
  // already gone.
  const Change changes[] = {
      {"a person added by a handle",
       [&] {
         auto book = openBook();
         auto person = Person::create();
         person->setValue(kABPersonFirstNameProperty, std::string("Dee"));
         book->addRecord(person);
         ASSERT_TRUE(book->save().ok());
       }},
      {"a name edited by a handle",
       [&] {
         edit(ids[0], [](AddressBook&, const std::shared_ptr<Person>& person) {
           person->setValue(kABPersonLastNameProperty, std::string("Edited"));
         });
       }},
      {"a list edited by a handle",
       [&] {
         edit(ids[1], [](AddressBook&, const std::shared_ptr<Person>& person) {
           MultiValue phones(kABMultiStringPropertyType);
           phones.addValueAndLabel(std::string("+47 1"), kABHomeLabel);
           person->setValue(kABPersonPhoneProperty, phones);
         });
       }},
      {"a person removed by a handle",
       [&] {
         edit(ids[2], [](AddressBook& book, const std::shared_ptr<Person>& person) {
           ASSERT_TRUE(book.removeRecord(person));
         });
       }},
      {"a name written by the sqlite3 program",
       [&] { sqliteTool("UPDATE single_value SET value = 'Shell' WHERE property = 0"); }},
      {"a list entry removed by the sqlite3 program",
       [&] { sqliteTool("DELETE FROM multi_value WHERE position = 1"); }},
      {"a name written by the sqlite3 program in WAL mode",
       [&] {
         sqliteTool(
             "PRAGMA journal_mode = WAL; UPDATE single_value SET value = 'Wal' WHERE "
             "property = 1");
       }},
      {"another file put in its place",
       [&] {
         testing::TempDir other;
         auto book = AddressBook::open(other.path() / "AddressBook.sqlitedb");
         ASSERT_TRUE(book.ok());
         auto person = Person::create();
         person->setValue(kABPersonOrganizationProperty, std::string("Other"));
         (*book)->addRecord(person);
         ASSERT_TRUE((*book)->save().ok());
         // The path now leads to a different file, though nothing was written to the old one. A
         // cache that watched only the file it had already opened would miss this.
         std::filesystem::rename(other.path() / "AddressBook.sqlitedb", path);
       }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    change.make();
    auto saved = savedPeople();
    // A different pointer shows a new read, the comparison shows that it read the right content,
    // and the repeated call shows that the new list is then kept.
    EXPECT_NE(saved, previous);
    expectAsInTheFile(*saved);
    EXPECT_EQ(savedPeople(), saved);
    previous = saved;
  }

  // Another address book read in between is no change of this one: its people stay kept.
  testing::TempDir otherDir;
  // No file exists at this path yet, and the expected answer is an empty list, not an error.
  SavedPeopleCache other(otherDir.path() / "AddressBook.sqlitedb");
  auto otherPeople = other.savedPeople();
  ASSERT_TRUE(otherPeople.ok());
  EXPECT_TRUE((*otherPeople)->empty());
  EXPECT_EQ(savedPeople(), previous);
  expectAsInTheFile(*previous);
}

// Another handle saves a person's name and phone together, again and again: every read sees
// both from the same save.
TEST_F(AddressBookTest, AReadNeverMixesTwoSaves) {
  RecordID id;
  {
    auto book = openBook();
    auto person = fullPerson();
    ASSERT_TRUE(book->addRecord(person));
    ASSERT_TRUE(book->save().ok());
    id = person->recordID();
  }
  // Writes the same text as name and as phone number, so one read is enough to tell: name "7" with
  // phone "6" can only come from two different saves.
  auto saveBoth = [](AddressBook& book, Person& person, const std::string& text) {
    MultiValue phones(kABMultiStringPropertyType);
    phones.addValueAndLabel(text, kABPersonPhoneMobileLabel);
    person.setValue(kABPersonFirstNameProperty, text);
    person.setValue(kABPersonPhoneProperty, phones);
    return book.save().ok();
  };
  {
    auto book = openBook();
    // Makes name and phone equal before the reading starts. The values of fullPerson, "Zoë" and
    // "+1 555", would otherwise count as mixed.
    ASSERT_TRUE(saveBoth(*book, *book->personWithRecordID(id), "first"));
  }
  // In WAL mode reads and saves never wait for each other, so they overlap as often as can be.
  const std::string path = (dir_.path() / "Library/AddressBook/AddressBook.sqlitedb").string();
  // SQLite records WAL mode in the file itself, so handles opened later, in either thread, use it
  // too.
  const std::string wal = "sqlite3 '" + path + "' 'PRAGMA journal_mode = WAL' > /dev/null 2>&1";
  if (std::system(wal.c_str()) != 0) GTEST_SKIP() << "no sqlite3 tool";
  std::atomic<bool> stop{false};
  // The writer has its own handle and saves "0", "1", "2" and so on until it is told to stop. The
  // result of a save is ignored, as only what readers see is judged.
  std::thread writer([&] {
    auto book = openBook();
    auto person = book->personWithRecordID(id);
    for (int i = 0; !stop; ++i) (void)saveBoth(*book, *person, std::to_string(i));
  });
  // Mismatches are counted and checked after the join. An ASSERT inside the loop would return from
  // the test with the thread still joinable, and destroying such a thread ends the process.
  int mixed = 0;
  for (int read = 0; read < 400 && mixed == 0; ++read) {
    auto people = openBook()->allPeople();
    if (people.size() != 1) continue;
    const std::string* name = people[0]->peekText(kABPersonFirstNameProperty);
    const PropertyValue* phones = people[0]->peekValue(kABPersonPhoneProperty);
    const MultiValue* list = phones ? std::get_if<MultiValue>(phones) : nullptr;
    const MultiValueItem* phone = list ? list->valueAtIndex(0) : nullptr;
    // A missing name or phone, or a list with more than one entry, counts as mixed too, since each
    // save writes exactly one of both.
    if (!name || !phone || list->count() != 1 || std::get<std::string>(*phone) != *name) ++mixed;
  }
  // Must come before the join, as the writer loops until it sees the flag.
  stop = true;
  writer.join();
  EXPECT_EQ(mixed, 0);
}

TEST_F(AddressBookTest, ANewerSchemaIsRefused) {
  { openBook(); }
  auto path = dir_.path() / "Library/AddressBook/AddressBook.sqlitedb";
  ASSERT_TRUE(std::filesystem::exists(path));
  {
    // The same file opens before its version is raised, so the refusal at the end is due to the
    // version number alone.
    auto book = AddressBook::open(path);
    ASSERT_TRUE(book.ok());
  }
  // A file written by a later schema version is left alone rather than misread.
  std::string command = "sqlite3 '" + path.string() + "' 'PRAGMA user_version = 7'";
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "no sqlite3 tool";
  EXPECT_FALSE(AddressBook::open(path).ok());
}

// A file that is no address book is kept aside, as it was, and a new book starts; a file that
// cannot be opened (a folder in its place) is refused and left alone.
TEST_F(AddressBookTest, ADamagedFileIsKeptAsideAndAnUnopenableOneLeftAlone) {
  const std::filesystem::path folder = dir_.path() / "Library/AddressBook";
  const std::filesystem::path path = folder / "AddressBook.sqlitedb";
  // No book has been opened in this test yet, so the folder has to be made by hand.
  std::filesystem::create_directories(folder);
  const std::string garbage(4096, 'z');
  std::ofstream(path, std::ios::binary) << garbage;
  {
    auto book = openBook();
    ASSERT_TRUE(book);
    auto person = Person::create();
    ASSERT_TRUE(person->setValue(kABPersonNoteProperty, std::string("new")));
    ASSERT_TRUE(book->addRecord(person));
    ASSERT_TRUE(book->save().ok());
  }
  // This opening finds the new book and must not set anything aside again, hence exactly one copy
  // below.
  EXPECT_EQ(openBook()->allPeople().size(), 1u);
  std::vector<std::filesystem::path> asides = portico::testing::setAsideCopies(path);
  ASSERT_EQ(asides.size(), 1u);
  EXPECT_EQ(portico::testing::contentOf(asides[0]), garbage);

  std::filesystem::remove(path);
  // Makes a folder where the file belongs, with another folder inside it. The inner one shows
  // afterwards that the contents were not cleared away either.
  std::filesystem::create_directories(path / "inside");
  EXPECT_FALSE(AddressBook::open(path).ok());
  EXPECT_TRUE(std::filesystem::exists(path / "inside"));
}

TEST(AddressBookAccess, AnsweredFromTheProfileOnAWorkerThread) {
  struct Case {
    const char* value;
    bool granted;
  };
  // A null value leaves the key out of the profile, and access is then granted; "denied" is the
  // one case here that refuses it.
  for (Case c : {Case{nullptr, true}, Case{"granted", true}, Case{"denied", false}}) {
    auto dictionary = base::Dictionary::make();
    if (c.value) dictionary->set("contactsAccess", base::Value(std::string(c.value)));
    auto profile = DeviceProfile::fromDictionary(*dictionary, "com.example.app");
    // The callback refers to this promise on the stack. Waiting on its future before the loop body
    // ends keeps it alive until the answer arrives, and brings back the thread the callback ran
    // on.
    std::promise<std::pair<bool, std::thread::id>> answer;
    AddressBook::requestAccess(*profile, [&](bool granted) {
      answer.set_value({granted, std::this_thread::get_id()});
    });
    auto [granted, thread] = answer.get_future().get();
    EXPECT_EQ(granted, c.granted) << (c.value ? c.value : "(absent)");
    EXPECT_NE(thread, std::this_thread::get_id());
  }
}

}  // namespace
}  // namespace portico::platform::contacts
