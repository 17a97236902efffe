#include "platform/contacts/SavedPeopleCache.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/contacts/AddressBook.h"
#include "platform/storage/Sandbox.h"
#include "tests/platform/contacts/OpenDescriptors.h"
#include "tests/support/TempDir.h"

namespace portico::platform::contacts {
namespace {

using portico::testing::descriptorsOn;

// Saves people with these first names to the address book of `sandbox`.
void addPeople(const Sandbox& sandbox, const std::vector<std::string>& names) {
  auto book = AddressBook::create(sandbox);
  ASSERT_TRUE(book.ok());
  for (const std::string& name : names) {
    auto person = Person::create();
    person->setValue(kABPersonFirstNameProperty, name);
    ASSERT_TRUE((*book)->addRecord(person));
  }
  ASSERT_TRUE((*book)->save().ok());
}

std::vector<std::string> namesOf(const AddressBook::SavedPeople& people) {
  std::vector<std::string> names;
  for (const auto& person : people) names.push_back(person->compositeName());
  return names;
}

std::shared_ptr<const AddressBook::SavedPeople> read(SavedPeopleCache& cache) {
  auto people = cache.savedPeople();
  EXPECT_TRUE(people.ok()) << (people.ok() ? "" : people.error().localizedDescription());
  return people.ok() ? *people : std::make_shared<const AddressBook::SavedPeople>();
}

// Two sandboxes read alternately, and a second owner of one of them: each cache answers its own
// file's people, keeps them whatever the others read, and closes its connection when it goes
// without disturbing the others.
TEST(SavedPeopleCacheTest, OwnersShareNothingAndEachClosesItsConnection) {
  testing::TempDir homeA, homeB;
  const Sandbox sandboxA(homeA.path()), sandboxB(homeB.path());
  addPeople(sandboxA, {"Ann"});
  addPeople(sandboxB, {"Bob", "Cy"});
  const std::filesystem::path fileA = AddressBook::fileIn(sandboxA);
  const std::filesystem::path fileB = AddressBook::fileIn(sandboxB);

  auto first = std::make_unique<SavedPeopleCache>(sandboxA);
  auto second = std::make_unique<SavedPeopleCache>(sandboxB);
  auto alsoA = std::make_unique<SavedPeopleCache>(sandboxA);
  EXPECT_EQ(descriptorsOn(fileA), 0) << "nothing is opened before the first read";

  std::shared_ptr<const AddressBook::SavedPeople> keptA, keptB;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto peopleA = read(*first);
    auto peopleB = read(*second);
    EXPECT_EQ(namesOf(*peopleA), std::vector<std::string>{"Ann"});
    EXPECT_EQ(namesOf(*peopleB), (std::vector<std::string>{"Bob", "Cy"}));
    if (round == 0) {
      keptA = peopleA;
      keptB = peopleB;
    }
    // Neither read made the other cache read its file again.
    EXPECT_EQ(peopleA, keptA);
    EXPECT_EQ(peopleB, keptB);
  }
  // The second owner of the same file reads it for itself.
  auto alsoPeople = read(*alsoA);
  EXPECT_NE(alsoPeople, keptA);
  EXPECT_EQ(namesOf(*alsoPeople), std::vector<std::string>{"Ann"});
  EXPECT_EQ(descriptorsOn(fileA), 2);
  EXPECT_EQ(descriptorsOn(fileB), 1);

  // A change of one file is read again by its owners only.
  addPeople(sandboxA, {"Dee"});
  auto changedA = read(*first);
  EXPECT_EQ(namesOf(*changedA), (std::vector<std::string>{"Ann", "Dee"}));
  EXPECT_EQ(read(*second), keptB);

  first.reset();
  EXPECT_EQ(descriptorsOn(fileA), 1);
  EXPECT_EQ(descriptorsOn(fileB), 1);
  EXPECT_EQ(read(*second), keptB);
  EXPECT_EQ(namesOf(*read(*alsoA)), (std::vector<std::string>{"Ann", "Dee"}));
  second.reset();
  alsoA.reset();
  EXPECT_EQ(descriptorsOn(fileA), 0);
  EXPECT_EQ(descriptorsOn(fileB), 0);
}

// A file that can no longer be read as an address book is never answered from: the connection
// closes, and every read fails until the file is readable again. A file (and folder) removed is
// started again as a handle would start it.
TEST(SavedPeopleCacheTest, AnUnreadableFileIsNeverAnsweredFromAndAMissingOneIsStarted) {
  if (std::system("sqlite3 -version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no sqlite3 tool";
  testing::TempDir home;
  const Sandbox sandbox(home.path());
  addPeople(sandbox, {"Ann"});
  const std::filesystem::path file = AddressBook::fileIn(sandbox);
  auto sqliteTool = [&](const std::string& sql) {
    std::string command = "sqlite3 '" + file.string() + "' '" + sql + "' > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << sql;
  };

  SavedPeopleCache cache(sandbox);
  EXPECT_EQ(namesOf(*read(cache)), std::vector<std::string>{"Ann"});
  EXPECT_EQ(descriptorsOn(file), 1);

  // Written in place by a newer version: same file, a newer schema.
  sqliteTool("PRAGMA user_version = 7");
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto people = cache.savedPeople();
    EXPECT_FALSE(people.ok()) << attempt;
    EXPECT_EQ(descriptorsOn(file), 0) << attempt;
  }
  sqliteTool("PRAGMA user_version = 1");
  EXPECT_EQ(namesOf(*read(cache)), std::vector<std::string>{"Ann"});
  EXPECT_EQ(descriptorsOn(file), 1);

  std::filesystem::remove_all(home.path() / "Library");
  EXPECT_TRUE(read(cache)->empty());
  EXPECT_TRUE(std::filesystem::is_regular_file(file));
  EXPECT_EQ(descriptorsOn(file), 1);
  addPeople(sandbox, {"Bob"});
  EXPECT_EQ(namesOf(*read(cache)), std::vector<std::string>{"Bob"});
}

// A damaged page in one of the tables (the phones' here) fails the read instead of answering
// people with what the page held left out.
TEST(SavedPeopleCacheTest, ADamagedTableFailsTheReadInsteadOfLeavingPeopleOut) {
  if (std::system("sqlite3 -version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no sqlite3 tool";
  testing::TempDir home;
  const Sandbox sandbox(home.path());
  {
    auto book = AddressBook::create(sandbox);
    ASSERT_TRUE(book.ok());
    for (int i = 0; i < 200; ++i) {
      auto person = Person::create();
      person->setValue(kABPersonFirstNameProperty, "person " + std::to_string(i));
      MultiValue phones(kABMultiStringPropertyType);
      phones.addValueAndLabel(std::string(40, static_cast<char>('0' + i % 10)), kABHomeLabel);
      person->setValue(kABPersonPhoneProperty, phones);
      ASSERT_TRUE((*book)->addRecord(person));
    }
    ASSERT_TRUE((*book)->save().ok());
  }
  const std::filesystem::path file = AddressBook::fileIn(sandbox);
  // The real sqlite3 program says where the phones' table starts.
  const std::string query = "sqlite3 '" + file.string() +
                            "' \"SELECT (rootpage - 1) * (SELECT page_size FROM pragma_page_size) "
                            "FROM sqlite_master WHERE name = 'multi_value'\"";
  FILE* pipe = popen(query.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  long offset = -1;
  ASSERT_EQ(fscanf(pipe, "%ld", &offset), 1);
  pclose(pipe);
  ASSERT_GT(offset, 0);
  {
    std::fstream damaged(file, std::ios::in | std::ios::out | std::ios::binary);
    damaged.seekp(offset);
    const std::string garbage(4096, '\x7f');
    damaged.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  SavedPeopleCache cache(sandbox);
  auto people = cache.savedPeople();
  EXPECT_FALSE(people.ok()) << (people.ok() ? std::to_string((*people)->size()) + " people" : "");
}

}  // namespace
}  // namespace portico::platform::contacts
