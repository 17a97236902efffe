// The people picker of the real program lists the address book by the names as they are written,
// in the order of the user's language as the user's environment names it (LANG, LC_COLLATE,
// LC_ALL), whether or not the C library has that locale's data.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/Value.h"
#include "platform/contacts/AddressBook.h"
#include "platform/json/JSONSerialization.h"
#include "platform/storage/Sandbox.h"
#include "tests/e2e/E2EFixture.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace portico::app {
namespace {

namespace ab = platform::contacts;

class ContactPickerProgramTest : public testing::E2EFixture {};

// The rows of the top screen in the UI driver's answer `screens`.
std::vector<std::string> rowsIn(const std::string& screens) {
  std::vector<std::string> rows;
  auto parsed = platform::JSONSerialization::JSONObjectWithData(screens);
  if (!parsed.ok() || !parsed->asDictionary()) return rows;
  const base::Value* stack = parsed->asDictionary()->find("screens");
  if (stack == nullptr || !stack->asArray() || stack->asArray()->count() == 0) return rows;
  const base::ArrayRef all = stack->asArray();
  const base::DictionaryRef top = all->at(all->count() - 1).asDictionary();
  const base::Value* found = top ? top->find("rows") : nullptr;
  if (found == nullptr || !found->asArray()) return rows;
  for (const base::Value& row : *found->asArray()) rows.emplace_back(row.asString().value_or(""));
  return rows;
}

TEST_F(ContactPickerProgramTest, ThePickerListsNamesAsWrittenInTheOrderOfTheUsersLanguage) {
  struct Case {
    const char* variable;
    const char* locale;
    std::vector<std::string> rows;
  };
  // Under Chinese the Chinese names first, by their pinyin (li, ouyang, wang, zhang), then the
  // Latin ones; under English the Latin names first, by the alphabet (accents second), then the
  // Chinese by their characters.
  const Case cases[] = {
      {"LANG",
       "zh_CN.UTF-8",
       {"李娜", "欧阳娜娜", "王芳", "张伟", "Ann Lee", "bob Burns", "Émile Zola"}},
      {"LC_COLLATE",
       "en_US.UTF-8",
       {"Ann Lee", "bob Burns", "Émile Zola", "张伟", "李娜", "欧阳娜娜", "王芳"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    testing::TempDir dir;
    const testing::KeepingPage page = testing::writeKeepingPage(
        dir.path(), "Portico.exec('com.portico.contacts', 'chooseContact', [], {});");
    {
      auto book = ab::AddressBook::create(platform::Sandbox(page.home));
      ASSERT_TRUE(book.ok());
      // Saved in an order that is neither's.
      for (const auto& [given, family] :
           std::vector<std::pair<std::string, std::string>>{{"伟", "张"},
                                                            {"Émile", "Zola"},
                                                            {"芳", "王"},
                                                            {"bob", "Burns"},
                                                            {"娜娜", "欧阳"},
                                                            {"Ann", "Lee"},
                                                            {"娜", "李"}}) {
        auto person = ab::Person::create();
        person->setValue(ab::kABPersonFirstNameProperty, given);
        person->setValue(ab::kABPersonLastNameProperty, family);
        (*book)->addRecord(person);
      }
      ASSERT_TRUE((*book)->save().ok());
    }
    // The user's language as the environment names it; nothing above it overrides it.
    testing::ScopedChildEnv all("LC_ALL", std::nullopt);
    testing::ScopedChildEnv collate("LC_COLLATE", std::nullopt);
    testing::ScopedChildEnv named(c.variable, c.locale);
    const std::filesystem::path socket = dir.path() / "driver.sock";
    pid_t pid = testing::startPortico({"--bundle", page.bundle.string(), "--home",
                                       page.home.string(), "--ui-driver", socket.string()},
                                      dir.path() / "app.log");
    ASSERT_GT(pid, 0);
    const std::string screens = testing::screensOnceShown(socket, "All Contacts");
    kill(pid, SIGTERM);
    testing::waitFor(pid);
    EXPECT_EQ(rowsIn(screens), c.rows) << screens << testing::readFile(dir.path() / "app.log");
  }
}

}  // namespace
}  // namespace portico::app
