#include "plugins/device/PTContacts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>

#include "platform/contacts/AddressBook.h"
#include "platform/device/DeviceProfile.h"
#include "platform/json/JSONSerialization.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/Application.h"
#include "platform/ui/Label.h"
#include "platform/ui/UIDriver.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "plugins/device/PTContact.h"
#include "tests/platform/contacts/OpenDescriptors.h"
#include "tests/plugins/device/DevicePage.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPluginContext.h"

namespace portico::plugins {
namespace {

namespace fs = std::filesystem;
namespace ab = platform::contacts;
using testing::Answer;

constexpr const char* kContacts = "com.portico.contacts";

using testing::parse;

std::string encode(const base::Value& value) {
  // Wrapped in an array so that texts and null encode too.
  auto text = platform::JSONSerialization::stringWithJSONObject(base::makeArray({value}));
  return text.ok() ? text->substr(1, text->size() - 2) : std::string();
}

class PTContactsTest : public testing::DevicePageFixture {
 protected:
  void SetUp() override {
    PTContact::releaseDefaults();
    startPage(base::Dictionary::make({{kContacts, "PTContacts"}}));
  }

  // A photo server on loopback shares a loaded machine with many other programs and may answer
  // late: from now on the loop waits for it rather than jumping its clock on to the load's timers
  // at once, and a photo is given up only when the test moves the clock past kPhotoWait.
  void awaitPhotoServer() {
    loop().setIdleRealWait(std::chrono::seconds(1));
    plugin()->setPhotoTimeout(kPhotoWait);
  }
  // Far beyond the waits for answers below, and short of the photo's deadline.
  static constexpr double kPhotoWait = 60;

  std::unique_ptr<ab::AddressBook> book() {
    auto opened = ab::AddressBook::create(platform::Sandbox(home()));
    EXPECT_TRUE(opened.ok());
    return std::move(*opened);
  }

  ab::RecordID addPerson(const std::string& first, const std::string& last = "",
                         std::vector<std::pair<std::string, const char*>> phones = {}) {
    auto addressBook = book();
    auto person = ab::Person::create();
    person->setValue(ab::kABPersonFirstNameProperty, first);
    if (!last.empty()) person->setValue(ab::kABPersonLastNameProperty, last);
    if (!phones.empty()) {
      ab::MultiValue list(ab::kABMultiStringPropertyType);
      for (auto& [number, label] : phones) list.addValueAndLabel(number, label);
      person->setValue(ab::kABPersonPhoneProperty, list);
    }
    addressBook->addRecord(person);
    EXPECT_TRUE(addressBook->save().ok());
    return person->recordID();
  }

  // The contact objects a search answers.
  std::vector<base::Value> search(const std::string& filter, bool multiple,
                                  const std::string& fields = R"(["name","phoneNumbers"])") {
    return searchJSON(encode(base::Value(filter)), multiple, fields);
  }

  // A search whose filter is the JSON text `filter` (empty: no filter at all).
  std::vector<base::Value> searchJSON(const std::string& filter, bool multiple,
                                      const std::string& fields = R"(["name","phoneNumbers"])") {
    std::string options = R"({"fields":)" + fields + R"(,"findOptions":{)" +
                          (filter.empty() ? "" : R"("filter":)" + filter + ",") + R"("multiple":)" +
                          (multiple ? "true" : "false") + "}}";
    Answer answer = answerTo(kContacts, "search", R"(["Contacts1"])", options);
    EXPECT_TRUE(answer.success);
    EXPECT_EQ(answer.cast, "navigator.contacts._findCallback");
    base::Value message = parse(answer.message());
    std::vector<base::Value> out;
    if (const base::Array* array = message.peekArray()) out = array->values();
    return out;
  }

  // Saves `contact` and waits for the answer (a photo is loaded first).
  Answer save(std::string contact) {
    std::erase(contact, '\n');
    pageCalls(kContacts, "save", R"(["Contacts2"])", R"({"contact":)" + contact + "}");
    std::vector<Answer> all = answersWithin(1);
    EXPECT_EQ(all.size(), 1u) << contact;
    return all.empty() ? Answer{} : all.front();
  }
  // The answers the page got, once there are `count` (waiting for them at most a few seconds).
  std::vector<Answer> answersWithin(size_t count) {
    std::vector<Answer> all;
    spinUntil(
        [&] {
          for (Answer& answer : answers()) all.push_back(std::move(answer));
          return all.size() >= count;
        },
        std::chrono::seconds(10));
    return all;
  }
  std::shared_ptr<PTContacts> plugin() {
    return std::dynamic_pointer_cast<PTContacts>(delegate->getCommandInstance(kContacts));
  }
  Answer remove(const std::string& contact) {
    return answerTo(kContacts, "remove", R"(["Contacts3"])", R"({"contact":)" + contact + "}");
  }
};

TEST_F(PTContactsTest, CalcReturnFieldsTable) {
  base::DictionaryRef fields =
      PTContact::calcReturnFields(parse(R"(["phoneNumbers.value","name"])"));
  ASSERT_TRUE(fields);
  EXPECT_EQ(encode(base::Value(fields)),
            R"({"phoneNumbers":["value"],"name":["givenName","familyName","middleName",)"
            R"("honorificPrefix","honorificSuffix","formatted"]})");
  logLines.clear();
  EXPECT_FALSE(PTContact::calcReturnFields(parse(R"(["name.foo"])")));
  ASSERT_EQ(logLines.size(), 1u);
  EXPECT_NE(logLines[0].find("Contacts.find -- request for invalid property ignored: name.foo"),
            std::string::npos);
  EXPECT_EQ(PTContact::calcReturnFields(parse(R"(["*"])")), PTContact::defaultFields());
  base::DictionaryRef starAndNote = PTContact::calcReturnFields(parse(R"(["*","note"])"));
  ASSERT_TRUE(starAndNote);
  EXPECT_EQ(encode(base::Value(starAndNote)), R"({"note":null})");
  EXPECT_FALSE(PTContact::calcReturnFields(base::Value("name")));
}

TEST_F(PTContactsTest, EveryFieldSavedAndReadBackWithDefaultFields) {
  Answer answer = save(R"({"name":{"givenName":"Zoë","familyName":"Ng","honorificPrefix":"Dr."},
      "nickname":"Z","phoneNumbers":[{"type":"mobile","value":"+1 555 0100"}],
      "emails":[{"type":"work","value":"z@example.com"}],
      "urls":[{"type":"profile","value":"http://z.example"}],
      "addresses":[{"type":"home","streetAddress":"Ring 1","locality":"Köln","country":"DE"}],
      "ims":[{"type":"other","value":"zoe"},{"type":"aim","value":"zz"}],
      "organizations":[{"name":"Acme","title":"Boss"}],
      "birthday":0,"note":"hi"})");
  ASSERT_TRUE(answer.success) << answer.json;
  EXPECT_EQ(answer.cast, "navigator.contacts._contactCallback");
  base::Value contact = parse(answer.message());
  const base::Dictionary& c = *contact.peekDictionary();
  EXPECT_GT(c.get("id").intValue(), 0);
  EXPECT_EQ(c.get("displayName"), base::Value()) << "not part of the default fields";
  EXPECT_EQ(encode(c.get("name")),
            R"({"givenName":"Zoë","familyName":"Ng","middleName":null,"honorificPrefix":"Dr.",)"
            R"("honorificSuffix":null,"formatted":"Dr. Zoë Ng"})");
  EXPECT_EQ(encode(c.get("phoneNumbers")),
            R"([{"type":"mobile","value":"+1 555 0100","pref":false,"id":0}])");
  EXPECT_EQ(encode(c.get("emails")),
            R"([{"type":"work","value":"z@example.com","pref":false,"id":0}])");
  EXPECT_EQ(encode(c.get("urls")),
            R"([{"type":"profile","value":"http://z.example","pref":false,"id":0}])");
  EXPECT_EQ(encode(c.get("addresses")),
            R"([{"id":0,"type":"home","pref":"false","streetAddress":"Ring 1","locality":"Köln",)"
            R"("region":null,"postalCode":null,"country":"DE"}])");
  EXPECT_EQ(encode(c.get("ims")),
            R"([{"value":"zoe","type":null,"id":0},{"value":"zz","type":"aim","id":1}])");
  EXPECT_EQ(encode(c.get("organizations")),
            R"([{"name":"Acme","title":"Boss","department":null,"pref":"false","type":null}])");
  EXPECT_EQ(c.get("birthday").doubleValue(), 0.0);
  EXPECT_EQ(c.get("note"), base::Value("hi"));
  EXPECT_EQ(c.get("nickname"), base::Value("Z"));
  EXPECT_TRUE(c.get("photos").isNull());

  // The IM of type "other" is stored with an empty service.
  auto person = book()->personWithRecordID(static_cast<ab::RecordID>(c.get("id").intValue()));
  ASSERT_TRUE(person);
  auto ims = std::get<ab::MultiValue>(person->value(ab::kABPersonInstantMessageProperty));
  EXPECT_EQ(
      std::get<ab::Dictionary>(*ims.valueAtIndex(0)).at(ab::kABPersonInstantMessageServiceKey), "");
  EXPECT_EQ(std::get<ab::Date>(person->value(ab::kABPersonBirthdayProperty)).secondsSince1970, 0);
}

TEST_F(PTContactsTest, UpdateTable) {
  ab::RecordID id =
      addPerson("Ann", "Lee", {{"111", ab::kABPersonPhoneMobileLabel}, {"222", ab::kABWorkLabel}});
  std::string idText = std::to_string(id);
  // An entry with a current id and "" removes it; one without id is appended.
  Answer answer = save(R"({"id":)" + idText +
                       R"(,"phoneNumbers":[{"id":0,"value":""},{"type":"home","value":"333"}]})");
  ASSERT_TRUE(answer.success);
  base::Value contact = parse(answer.message());
  EXPECT_EQ(contact.peekDictionary()->get("id").intValue(), id);
  EXPECT_EQ(encode(contact.peekDictionary()->get("phoneNumbers")),
            R"([{"type":"work","value":"222","pref":false,"id":1},)"
            R"({"type":"home","value":"333","pref":false,"id":2}])");

  // Nickname "" clears on update; [] removes all phone numbers on update.
  save(R"({"id":)" + idText + R"(,"nickname":"Nick"})");
  answer = save(R"({"id":)" + idText + R"(,"nickname":"","phoneNumbers":[]})");
  contact = parse(answer.message());
  EXPECT_TRUE(contact.peekDictionary()->get("nickname").isNull());
  EXPECT_TRUE(contact.peekDictionary()->get("phoneNumbers").isNull());
  EXPECT_EQ(contact.peekDictionary()->get("name").peekDictionary()->get("givenName"),
            base::Value("Ann"));

  // On create, "" is stored and [] sets an empty list.
  answer = save(R"({"nickname":"","phoneNumbers":[]})");
  contact = parse(answer.message());
  EXPECT_EQ(contact.peekDictionary()->get("nickname"), base::Value(""));
  EXPECT_EQ(encode(contact.peekDictionary()->get("phoneNumbers")), "[]");

  // "displayName" becomes the nickname only without a name and with a null nickname.
  contact = parse(save(R"({"displayName":"Shown","nickname":null})").message());
  EXPECT_EQ(contact.peekDictionary()->get("nickname"), base::Value("Shown"));
  contact =
      parse(save(R"({"displayName":"Shown","nickname":null,"name":{"givenName":"G"}})").message());
  EXPECT_TRUE(contact.peekDictionary()->get("nickname").isNull());

  // Addresses of a record without any are added on update.
  contact = parse(save(R"({"id":)" + idText + R"(,"addresses":[{"locality":"Oslo"}]})").message());
  EXPECT_EQ(contact.peekDictionary()
                ->get("addresses")
                .peekArray()
                ->at(0)
                .peekDictionary()
                ->get("locality"),
            base::Value("Oslo"));
}

TEST_F(PTContactsTest, SearchThroughTheBridge) {
  EXPECT_TRUE(search("", false).empty());
  ab::RecordID ann = addPerson("Ann", "", {{"555 0100", ab::kABWorkLabel}});
  ab::RecordID zoe = addPerson("Zoë", "Ng", {{"555 0199", ab::kABPersonPhoneMobileLabel}});
  addPerson("Bob", "Zoellner");

  auto all = search("", false);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].peekDictionary()->get("id").intValue(), ann);
  EXPECT_EQ(search("", true).size(), 3u);

  for (const char* filter : {"zoe", "ZOË", "Zoe"}) {
    auto found = search(filter, true);
    ASSERT_EQ(found.size(), 2u) << filter;
    EXPECT_EQ(found[0].peekDictionary()->get("id").intValue(), zoe);
    EXPECT_EQ(search(filter, false).size(), 1u);
  }
  // A record id's decimal text matches whatever the fields; "0" never does.
  auto byId = search(std::to_string(zoe), true, R"(["note"])");
  ASSERT_EQ(byId.size(), 1u);
  EXPECT_EQ(byId[0].peekDictionary()->get("id").intValue(), zoe);
  EXPECT_TRUE(search("0", true, R"(["note"])").empty());
  EXPECT_EQ(search("0100", true).size(), 1u);

  // Types: a valid type finds its label; "mob" and "profile" are no types.
  const char* typeOnly = R"(["phoneNumbers.type"])";
  auto mobile = search("Mobile", true, typeOnly);
  ASSERT_EQ(mobile.size(), 1u);
  EXPECT_EQ(mobile[0].peekDictionary()->get("id").intValue(), zoe);
  EXPECT_TRUE(search("mob", true, typeOnly).empty());
  EXPECT_TRUE(search("profile", true, typeOnly).empty());

  // Filter text never becomes SQL.
  EXPECT_TRUE(search("%' OR 1=1 --", true).empty());
  EXPECT_EQ(search("", true).size(), 3u);

  // Only a missing or null filter lists people without one; a filter that is not text, even the
  // number of a record id, matches no one.
  struct Case {
    std::string filter;
    size_t found;
  };
  for (const Case& c : {Case{"", 3}, Case{"null", 3}, Case{std::to_string(ann), 0}, Case{"0", 0},
                        Case{"true", 0}, Case{R"(["Ann"])", 0}, Case{R"({"name":"Ann"})", 0}}) {
    EXPECT_EQ(searchJSON(c.filter, true).size(), c.found) << c.filter;
    EXPECT_EQ(searchJSON(c.filter, false).size(), std::min<size_t>(c.found, 1)) << c.filter;
  }
}

// Names as their people write them: family name first with nothing between the parts in Han,
// Hangul and kana, given name first with a space otherwise (a mixed name too). The page reads
// the name so ("formatted", and "displayName" where it asks for no name object) and finds the
// person by it.
TEST_F(PTContactsTest, NamesAreComposedInTheirOwnOrderAndFoundSo) {
  struct Case {
    const char* given;
    const char* family;
    const char* formatted;
  };
  const std::vector<Case> cases = {
      {"伟", "张", "张伟"},
      {"娜娜", "欧阳", "欧阳娜娜"},
      {"Ann", "Lee", "Ann Lee"},
      {"David", "张", "David 张"},
      {"伟", "Zhang", "伟 Zhang"},
      {"민준", "김", "김민준"},
      {"たろう", "やまだ", "やまだたろう"},
      {"タロウ", "ヤマダ", "ヤマダタロウ"},
      {"太郎", "山田", "山田太郎"},
      {"", "张", "张"},
      {"伟", "", "伟"},
      {"", "Lee", "Lee"},
  };
  std::vector<ab::RecordID> ids;
  for (const Case& c : cases) ids.push_back(addPerson(c.given, c.family));
  const std::vector<base::Value> everyone = search("", true, R"(["displayName"])");
  ASSERT_EQ(everyone.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.formatted);
    EXPECT_EQ(everyone[i].peekDictionary()->get("displayName"), base::Value(c.formatted));
    // Found by the name as shown, which the answer gives as "formatted".
    const std::vector<base::Value> found = search(c.formatted, true, R"(["name.formatted"])");
    auto self = std::find_if(found.begin(), found.end(), [&](const base::Value& contact) {
      return contact.peekDictionary()->get("id").intValue() == ids[i];
    });
    ASSERT_NE(self, found.end()) << found.size() << " found";
    EXPECT_EQ(encode(self->peekDictionary()->get("name")),
              std::string(R"({"formatted":")") + c.formatted + R"("})");
  }
}

// Each search answers from what the book holds then: changes made through the page, by another
// handle and by another program since the last search are all seen.
TEST_F(PTContactsTest, ASearchSeesEveryChangeSinceTheLastOne) {
  if (std::system("sqlite3 -version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no sqlite3 tool";
  const fs::path file = home() / "Library/AddressBook/AddressBook.sqlitedb";
  ab::RecordID ann = addPerson("Ann", "", {{"555 0100", ab::kABWorkLabel}});
  ab::RecordID zed = 0;
  auto found = [&](const std::string& filter) {
    std::vector<int64_t> ids;
    for (const base::Value& contact : search(filter, true)) {
      ids.push_back(contact.peekDictionary()->get("id").intValue());
    }
    return ids;
  };
  EXPECT_TRUE(found("zed").empty());

  struct Step {
    const char* what;
    std::function<void()> change;
    std::function<std::vector<int64_t>()> expected;
  };
  const Step steps[] = {
      {"saved by the page",
       [&] {
         EXPECT_TRUE(
             save(R"({"id":)" + std::to_string(ann) + R"(,"name":{"familyName":"Zed"}})").success);
       },
       [&] { return std::vector<int64_t>{ann}; }},
      {"added by another handle", [&] { zed = addPerson("Zedda"); },
       [&] {
         return std::vector<int64_t>{ann, zed};
       }},
      {"written by the sqlite3 program",
       [&] {
         std::string command =
             "sqlite3 '" + file.string() +
             "' \"UPDATE single_value SET value = 'Ng' WHERE person = " + std::to_string(ann) +
             " AND property = 1\"";
         ASSERT_EQ(std::system(command.c_str()), 0);
       },
       [&] { return std::vector<int64_t>{zed}; }},
      {"removed by the page",
       [&] { EXPECT_TRUE(remove(R"({"id":)" + std::to_string(zed) + "}").success); },
       [] { return std::vector<int64_t>{}; }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    EXPECT_EQ(found("zed"), step.expected());
    EXPECT_EQ(found("zed"), step.expected());
  }
}

// Each plug-in searches its own sandbox's address book through saved people of its own: two
// plug-ins searched alternately each answer their own people, and a plug-in that goes closes its
// connection on its file and leaves the other one's searches as they were.
TEST_F(PTContactsTest, PluginsOfTwoSandboxesKeepTheirOwnPeople) {
  portico::testing::TempDir otherHome;
  auto otherSandbox = std::make_shared<platform::Sandbox>(otherHome.path());
  addPerson("Ann");
  {
    auto other = ab::AddressBook::create(*otherSandbox);
    ASSERT_TRUE(other.ok());
    auto person = ab::Person::create();
    person->setValue(ab::kABPersonFirstNameProperty, std::string("Bob"));
    (*other)->addRecord(person);
    ASSERT_TRUE((*other)->save().ok());
  }
  auto pluginOn = [this](std::shared_ptr<platform::Sandbox> sandbox) {
    container::PluginContext context = portico::testing::testPluginContext(page);
    context.platform.sandbox = std::move(sandbox);
    return std::make_unique<PTContacts>(context);
  };
  // The given names a plug-in's search for everyone answers.
  auto everyone = [this](PTContacts& plugin) {
    base::ArrayRef arguments = base::Array::make({base::Value("Find")});
    base::Value options = parse(R"({"fields":["name"],"findOptions":{"multiple":true}})");
    (*plugin.action("search"))(*arguments, *options.asDictionary());
    std::vector<std::string> names;
    std::vector<Answer> all = answers();
    EXPECT_EQ(all.size(), 1u);
    if (all.empty()) return names;
    const base::Value message = parse(all[0].message());
    const base::Array* contacts = message.peekArray();
    for (size_t i = 0; contacts && i < contacts->count(); ++i) {
      const base::Value name = contacts->at(i).peekDictionary()->get("name");
      names.push_back(std::string(name.peekDictionary()->get("givenName").asString().value_or("")));
    }
    return names;
  };
  const fs::path mineFile = ab::AddressBook::fileIn(platform::Sandbox(home()));
  const fs::path theirFile = ab::AddressBook::fileIn(*otherSandbox);
  auto mine = pluginOn(platform().sandbox);
  auto theirs = pluginOn(otherSandbox);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(everyone(*mine), std::vector<std::string>{"Ann"}) << round;
    EXPECT_EQ(everyone(*theirs), std::vector<std::string>{"Bob"}) << round;
  }
  addPerson("Cy");
  EXPECT_EQ(everyone(*mine), (std::vector<std::string>{"Ann", "Cy"}));
  EXPECT_EQ(everyone(*theirs), std::vector<std::string>{"Bob"});
  EXPECT_EQ(portico::testing::descriptorsOn(mineFile), 1);
  EXPECT_EQ(portico::testing::descriptorsOn(theirFile), 1);

  mine.reset();
  EXPECT_EQ(portico::testing::descriptorsOn(mineFile), 0);
  EXPECT_EQ(portico::testing::descriptorsOn(theirFile), 1);
  EXPECT_EQ(everyone(*theirs), std::vector<std::string>{"Bob"});
  theirs.reset();
  EXPECT_EQ(portico::testing::descriptorsOn(theirFile), 0);
}

TEST_F(PTContactsTest, SaveAndRemoveAnswers) {
  ab::RecordID id = addPerson("Ann");
  Answer removed = remove(R"({"id":)" + std::to_string(id) + R"(,"note":"x"})");
  ASSERT_TRUE(removed.success);
  EXPECT_EQ(removed.cast, "navigator.contacts._contactCallback");
  EXPECT_EQ(encode(parse(removed.message())), R"({"id":null,"note":"x"})");
  EXPECT_EQ(book()->personCount(), 0);

  // The id of a deleted record saves as a new record with a new id.
  Answer saved = save(R"({"id":)" + std::to_string(id) + R"(,"name":{"givenName":"Ann"}})");
  ASSERT_TRUE(saved.success);
  ab::RecordID newId =
      static_cast<ab::RecordID>(parse(saved.message()).peekDictionary()->get("id").intValue());
  EXPECT_GT(newId, id);

  struct Case {
    std::string call;
    std::string contact;
    int code;
  };
  for (const Case& c : {Case{"remove", R"({"id":-1})", 1}, Case{"remove", R"({"id":null})", 1},
                        Case{"remove", R"({"name":{}})", 1}, Case{"remove", R"({"id":9999})", 0},
                        Case{"save", "null", 4}}) {
    Answer answer = c.call == "remove" ? remove(c.contact) : save(c.contact);
    EXPECT_FALSE(answer.success) << c.call << " " << c.contact;
    EXPECT_EQ(answer.cast, "navigator.contacts._errCallback");
    EXPECT_EQ(answer.status(), 9);
    EXPECT_EQ(answer.message(), std::to_string(c.code)) << c.call << " " << c.contact;
  }
  Answer noContact = answerTo(kContacts, "save", R"(["Contacts4"])", "{}");
  EXPECT_EQ(noContact.message(), "4");
  EXPECT_EQ(book()->personCount(), 1);
  EXPECT_TRUE(book()->personWithRecordID(newId));
}

TEST_F(PTContactsTest, PhotosFromALoopbackServerAndTheirLimits) {
  portico::testing::LoopbackHttpServer server;
  server.route("/face.jpg", portico::testing::ScriptedResponse::ok("\xff\xd8jpeg", "image/jpeg"));
  awaitPhotoServer();
  fs::create_directories(home() / "tmp");
  std::ofstream(home() / "tmp" / "photo_001.jpg") << "taken";

  Answer saved = save(R"({"name":{"givenName":"P"},"photos":[{"value":")" +
                      server.url("/face.jpg") + R"("}]})");
  ASSERT_TRUE(saved.success) << saved.json;
  base::Value contact = parse(saved.message());
  ASSERT_TRUE(contact.peekDictionary()->get("photos").isArray()) << saved.message();
  const base::Dictionary& photo =
      *contact.peekDictionary()->get("photos").peekArray()->at(0).peekDictionary();
  std::string path(*photo.get("value").asString());
  EXPECT_EQ(fs::path(path).filename(), "photo_002.jpg");
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "\xff\xd8jpeg");
  EXPECT_EQ(photo.get("type"), base::Value("url"));
  EXPECT_EQ(photo.get("pref"), base::Value("false"));

  // A 404 and a file outside the application's folders leave the image as it was.
  std::string id = std::to_string(contact.peekDictionary()->get("id").intValue());
  fs::path outside = temp.path() / "secret.jpg";
  std::ofstream(outside) << "secret";
  // A FIFO under a photo's name in the application's folder (nobody writes to it) and a link
  // there to the file outside read as no photo, at once.
  fs::path fifo = home() / "tmp" / "photo_fifo.jpg";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::path link = home() / "tmp" / "photo_link.jpg";
  fs::create_symlink(outside, link);
  for (std::string url : {server.url("/missing.jpg"), "file://" + outside.string(),
                          "file://" + fifo.string(), "file://" + link.string()}) {
    Answer answer = save(R"({"id":)" + id + R"(,"photos":[{"value":")" + url + R"("}]})");
    ASSERT_TRUE(answer.success);
    auto person = book()->personWithRecordID(std::stoi(id));
    ASSERT_TRUE(person->hasImageData()) << url;
    auto data = *person->copyImageData();
    EXPECT_EQ(std::string(data.begin(), data.end()), "\xff\xd8jpeg") << url;
  }
}

// A photo file is the one its URI names, read by the reader every plug-in uses: an escaped '#' or
// '?' stays in the name, and a URI that could name two files leaves the image as it was.
TEST_F(PTContactsTest, APhotoFileIsTheOneItsURINames) {
  fs::create_directories(home() / "tmp");
  const std::string tmp = fs::weakly_canonical(home() / "tmp").string();
  std::ofstream(tmp + "/keep") << "keep";
  std::ofstream(tmp + "/keep#old") << "old";
  std::ofstream(tmp + "/keep?old") << "question";
  std::ofstream(tmp + "/[1] x.jpg") << "bracket";
  Answer saved = save(R"({"name":{"givenName":"P"}})");
  ASSERT_TRUE(saved.success) << saved.json;
  const std::string id =
      std::to_string(parse(saved.message()).peekDictionary()->get("id").intValue());
  struct Case {
    std::string url;
    std::string image;  // the image after the save
  };
  const std::vector<Case> cases = {
      {"file://" + tmp + "/keep%23old", "old"},
      {"file://" + tmp + "/keep", "keep"},
      {"file://" + tmp + "/keep#old", "keep"},  // a fragment, or the name's '#': not taken
      {"file://" + tmp + "/keep%3Fold", "question"},
      {"file://" + tmp + "/keep?old", "question"},  // a query, or the name's '?': not taken
      // No escape: the path as it is, read as the file plug-in reads it.
      {"file://" + tmp + "/[1] x.jpg", "bracket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Answer answer = save(R"({"id":)" + id + R"(,"photos":[{"value":")" + c.url + R"("}]})");
    ASSERT_TRUE(answer.success);
    auto person = book()->personWithRecordID(std::stoi(id));
    ASSERT_TRUE(person->hasImageData());
    auto data = *person->copyImageData();
    EXPECT_EQ(std::string(data.begin(), data.end()), c.image);
  }
}

// A photo server that never answers is given up after the photo time-out: the main loop runs
// meanwhile, the save then ends with the image as it was, and a save asked for after it is
// answered after it.
TEST_F(PTContactsTest, AStalledPhotoServerHoldsNeitherTheMainLoopNorTheOrderOfSaves) {
  // The request reaches the server on the server's threads: its arrival is posted to the loop,
  // which thus sees it at once.
  bool arrived = false;
  portico::testing::LoopbackHttpServer server;
  server.setHandler([&](const portico::testing::RecordedRequest&) {
    loop().post([&] { arrived = true; });
    return portico::testing::ScriptedResponse::stall();
  });
  awaitPhotoServer();
  Answer first = save(R"({"name":{"givenName":"S"}})");
  ASSERT_TRUE(first.success) << first.json;
  const std::string id =
      std::to_string(parse(first.message()).peekDictionary()->get("id").intValue());
  {
    auto addressBook = book();
    auto person = addressBook->personWithRecordID(std::stoi(id));
    ASSERT_TRUE(person);
    person->setImageData({0xff, 0xd8, 'o', 'l', 'd'});
    ASSERT_TRUE(addressBook->save().ok());
  }

  pageCalls(kContacts, "save", R"(["Contacts5"])",
            R"({"contact":{"id":)" + id + R"(,"photos":[{"value":")" + server.url("/stalled.jpg") +
                R"("}]}})");
  pageCalls(kContacts, "save", R"(["Contacts6"])", R"({"contact":{"name":{"givenName":"T"}}})");
  EXPECT_TRUE(answers().empty());  // the main loop goes on while the photo loads
  ASSERT_TRUE(spinUntil([&] { return arrived; }, std::chrono::seconds(10), "the photo's request"));
  EXPECT_TRUE(answers().empty());
  loop().advance(platform::seconds(kPhotoWait));
  std::vector<Answer> both = answersWithin(2);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].callbackId, "Contacts5");
  EXPECT_TRUE(both[0].success) << both[0].json;
  EXPECT_EQ(both[1].callbackId, "Contacts6");
  auto data = *book()->personWithRecordID(std::stoi(id))->copyImageData();
  EXPECT_EQ(std::string(data.begin(), data.end()), "\xff\xd8old");
  EXPECT_EQ(server.requestCount(), 1u);
}

// Every call waits behind the saves asked for before it, whatever they wait for: a search in the
// same turn as a save whose photo comes late finds the saved contact, a remove of a record being
// saved removes it (it is not saved again after it), and a call that needs no book at all is
// answered after them too.
TEST_F(PTContactsTest, CallsWaitBehindTheSavesAskedBeforeThem) {
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  auto letThePhotoGo = [&] {
    {
      std::lock_guard<std::mutex> lock(mutex);
      release = true;
    }
    released.notify_all();
  };
  portico::testing::LoopbackHttpServer server;  // stopped before the state its handler uses
  server.setHandler([&](const portico::testing::RecordedRequest&) {
    std::unique_lock<std::mutex> lock(mutex);
    released.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
    return portico::testing::ScriptedResponse::ok("\xff\xd8jpeg", "image/jpeg");
  });
  awaitPhotoServer();
  const std::string kept = std::to_string(addPerson("Kept"));
  const std::string photo = R"("photos":[{"value":")" + server.url("/face.jpg") + R"("}])";

  pageCalls(kContacts, "save", R"(["Save1"])",
            R"({"contact":{"name":{"givenName":"Orla","familyName":"Quist"},)" + photo + "}}");
  pageCalls(kContacts, "search", R"(["Search2"])",
            R"({"fields":["name"],"findOptions":{"filter":"quist","multiple":true}})");
  pageCalls(kContacts, "save", R"(["Save3"])", R"({"contact":{"id":)" + kept + "," + photo + "}}");
  pageCalls(kContacts, "remove", R"(["Remove4"])", R"({"contact":{"id":)" + kept + "}}");
  pageCalls(kContacts, "displayContact", R"(["Display5",9999])");
  std::vector<Answer> all = answers();
  letThePhotoGo();
  EXPECT_TRUE(all.empty()) << all.front().callbackId << " answered before the photo came";

  for (Answer& answer : answersWithin(5 - all.size())) all.push_back(std::move(answer));
  ASSERT_EQ(all.size(), 5u);
  const char* order[] = {"Save1", "Search2", "Save3", "Remove4", "Display5"};
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].callbackId, order[i]) << i;
  base::Value found = parse(all[1].message());
  ASSERT_TRUE(found.isArray()) << all[1].json;
  ASSERT_EQ(found.peekArray()->count(), 1u) << all[1].json;
  EXPECT_EQ(found.peekArray()->at(0).peekDictionary()->get("id"),
            parse(all[0].message()).peekDictionary()->get("id"));
  EXPECT_TRUE(all[3].success) << all[3].json;
  EXPECT_EQ(book()->personCount(), 1);  // Orla; the kept record is gone for good
  EXPECT_FALSE(book()->personWithRecordID(std::stoi(kept)));
}

}  // namespace
}  // namespace portico::plugins

namespace portico::plugins {
namespace {

class PTContactsScreensTest : public PTContactsTest {
 protected:
  platform::UIDriver driver() { return platform::UIDriver(platform().application); }
  platform::UIDriver::Screen top() {
    auto screens = driver().screens();
    EXPECT_FALSE(screens.empty());
    return screens.empty() ? platform::UIDriver::Screen{} : screens.back();
  }
  size_t screenCount() { return driver().screens().size(); }
  // The one answer of the calls so far.
  Answer onlyAnswer() {
    std::vector<Answer> all = answers();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? Answer{} : all.front();
  }
};

TEST_F(PTContactsScreensTest, NewContactCancelledAndDone) {
  size_t base = screenCount();
  pageCalls(kContacts, "newContact", R"(["New1"])");
  EXPECT_EQ(screenCount(), base + 1);
  EXPECT_EQ(top().className, "ABNewPersonViewController");
  ASSERT_TRUE(driver().tap("Cancel").ok());
  Answer cancelled = onlyAnswer();
  EXPECT_TRUE(cancelled.success);
  EXPECT_EQ(cancelled.callbackId, "New1");
  EXPECT_EQ(cancelled.message(), "-1");
  EXPECT_EQ(screenCount(), base);

  pageCalls(kContacts, "newContact", R"(["New2"])");
  ASSERT_TRUE(driver().type("First", "Ann").ok());
  ASSERT_TRUE(driver().type("Phone", "555 0100").ok());
  ASSERT_TRUE(driver().tap("Done").ok());
  Answer done = onlyAnswer();
  EXPECT_EQ(done.callbackId, "New2");
  int id = std::stoi(done.message());
  EXPECT_GT(id, 0);
  auto person = book()->personWithRecordID(id);
  ASSERT_TRUE(person);
  EXPECT_EQ(person->compositeName(), "Ann");
  EXPECT_EQ(screenCount(), base);
}

TEST_F(PTContactsScreensTest, ChooseContactOneStepAndCancel) {
  ab::RecordID ann = addPerson("Ann");
  ab::RecordID bob = addPerson("Bob", "Lee");
  size_t base = screenCount();
  pageCalls(kContacts, "chooseContact", R"(["Pick1"])");
  EXPECT_EQ(top().rows, (std::vector<std::string>{"Ann", "Bob Lee"}));
  ASSERT_TRUE(driver().tap("Cancel").ok());
  EXPECT_EQ(onlyAnswer().message(), "-1");
  EXPECT_EQ(screenCount(), base);

  pageCalls(kContacts, "chooseContact", R"(["Pick2"])");
  ASSERT_TRUE(driver().select("Bob Lee").ok());
  Answer picked = onlyAnswer();
  EXPECT_EQ(picked.callbackId, "Pick2");
  EXPECT_EQ(picked.message(), std::to_string(bob));
  EXPECT_EQ(screenCount(), base);
  pageCalls(kContacts, "chooseContact", R"(["Pick3"])");
  ASSERT_TRUE(driver().select(size_t{0}).ok());
  EXPECT_EQ(onlyAnswer().message(), std::to_string(ann));
}

TEST_F(PTContactsScreensTest, ChooseContactTwoStepsWithAndWithoutEditing) {
  platform().deviceProfile->setSystemVersion("7.1");
  ab::RecordID ann = addPerson("Ann");
  size_t base = screenCount();
  pageCalls(kContacts, "chooseContact", R"(["Pick1"])");
  ASSERT_TRUE(driver().select("Ann").ok());
  EXPECT_EQ(onlyAnswer().message(), std::to_string(ann));
  EXPECT_EQ(screenCount(), base);

  pageCalls(kContacts, "chooseContact", R"(["Pick2"])", R"({"allowsEditing":"true"})");
  ASSERT_TRUE(driver().select("Ann").ok());
  EXPECT_TRUE(answers().empty());
  EXPECT_EQ(top().className, "ABPersonViewController");
  ASSERT_TRUE(driver().type("Last", "Ames").ok());
  ASSERT_TRUE(driver().tap("Done").ok());
  ASSERT_TRUE(driver().tap("Cancel").ok());
  Answer answer = onlyAnswer();
  EXPECT_EQ(answer.callbackId, "Pick2");
  EXPECT_EQ(answer.message(), std::to_string(ann));
  EXPECT_EQ(book()->personWithRecordID(ann)->compositeName(), "Ann Ames");
}

TEST_F(PTContactsScreensTest, DeniedAccessShowsNothingAndAnswersNothing) {
  auto profile = base::Dictionary::make({{"contactsAccess", "denied"}});
  platform().deviceProfile = platform::DeviceProfile::fromDictionary(*profile, "com.portico.test");
  addPerson("Ann");
  size_t base = screenCount();
  pageCalls(kContacts, "chooseContact", R"(["Pick1"])");
  EXPECT_EQ(screenCount(), base);
  EXPECT_TRUE(answers().empty());
  // The loop keeps running: the next call is answered.
  EXPECT_TRUE(answerTo(kContacts, "search", R"(["S"])", "{}").success);
}

TEST_F(PTContactsScreensTest, DisplayContact) {
  Answer unknown = answerTo(kContacts, "displayContact", R"(["Show1", 4242])");
  EXPECT_FALSE(unknown.success);
  EXPECT_EQ(unknown.status(), 1);
  EXPECT_EQ(unknown.message(), "0");

  ab::RecordID ann = addPerson("Ann", "", {{"555", ab::kABWorkLabel}});
  size_t base = screenCount();
  logLines.clear();
  pageCalls(kContacts, "displayContact", R"(["Show2", )" + std::to_string(ann) + "]");
  EXPECT_TRUE(answers().empty());
  EXPECT_EQ(top().className, "ABPersonViewController");
  EXPECT_EQ(top().title, "Ann");
  EXPECT_EQ(screenCount(), base + 1);
  ASSERT_FALSE(logLines.empty());
  EXPECT_NE(logLines[0].find("displayContact"), std::string::npos);
  // Its disappearance dismisses the whole presentation.
  auto root = platform().application->keyWindow()->rootViewController();
  auto navigation =
      std::dynamic_pointer_cast<platform::NavigationController>(root->presentedViewController());
  ASSERT_TRUE(navigation);
  navigation->popViewControllerAnimated(true);
  EXPECT_EQ(screenCount(), base);

  pageCalls(kContacts, "displayContact", R"(["Show3", )" + std::to_string(ann) + "]",
            R"({"allowsEditing":"true"})");
  EXPECT_EQ(top().fields.size(), 5u);
  EXPECT_EQ(top().fields[0].text, "Ann");
}

// The contact's screen shows every value of the contact, each list's every entry among them, on
// lines of their own, in the order of a contact card.
TEST_F(PTContactsScreensTest, DisplayContactShowsEveryValue) {
  // Noon of 1 January 1970 in UTC: that day in every time zone the test may run in.
  Answer saved = save(R"({"name":{"givenName":"伟","familyName":"张","honorificPrefix":"Dr."},
      "nickname":"Wei","phoneNumbers":[{"type":"mobile","value":"111"},{"type":"work","value":"222"},
      {"type":"home","value":"333"}],
      "emails":[{"type":"work","value":"a@example.cn"},{"type":"home","value":"b@example.cn"}],
      "urls":[{"type":"profile","value":"http://w.example"}],
      "addresses":[{"type":"home","streetAddress":"Ring 1","locality":"Köln","postalCode":"50667"},
      {"type":"work","locality":"北京","country":"中国"}],
      "ims":[{"type":"aim","value":"zw"},{"type":"other","value":"wei"}],
      "organizations":[{"name":"Acme","title":"Boss","department":"Sales"}],
      "birthday":43200000,"note":"two\nlines"})");
  ASSERT_TRUE(saved.success) << saved.json;
  const std::string id =
      std::to_string(parse(saved.message()).peekDictionary()->get("id").intValue());
  pageCalls(kContacts, "displayContact", R"(["Show1", )" + id + "]");
  EXPECT_EQ(top().title, "Dr. 张伟");
  auto root = platform().application->keyWindow()->rootViewController();
  auto navigation =
      std::dynamic_pointer_cast<platform::NavigationController>(root->presentedViewController());
  ASSERT_TRUE(navigation);
  std::vector<std::string> lines;
  for (const auto& view : navigation->topViewController()->view()->subviews()) {
    if (auto label = std::dynamic_pointer_cast<platform::Label>(view))
      lines.push_back(label->text());
  }
  ASSERT_EQ(lines.size(), 19u);
  EXPECT_NE(lines[17].find("Birthday: "), std::string::npos) << lines[17];
  EXPECT_NE(lines[17].find("1970"), std::string::npos) << lines[17];
  lines.erase(lines.begin() + 17);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Prefix: Dr.", "First: 伟", "Last: 张", "Nickname: Wei", "Company: Acme",
                       "Job title: Boss", "Department: Sales", "Phone: 111", "Phone: 222",
                       "Phone: 333", "E-mail: a@example.cn", "E-mail: b@example.cn",
                       "Address: Ring 1, Köln, 50667", "Address: 北京, 中国", "IM: zw (AIM)",
                       "IM: wei", "URL: http://w.example", "Note: two\nlines"}));
}

}  // namespace
}  // namespace portico::plugins
