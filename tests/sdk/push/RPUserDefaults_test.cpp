/*
 * Exercises what the push client reads and keeps on the device: its configuration, the environment
 * named in the provisioning profile, the stored registration state and the shared device id. The
 * configuration test collects log lines as well as results, since the messages are part of what it
 * checks. The profile and state tests work on files in the fixture's library folder; state is
 * changed through one object and then read back through a newly loaded one or straight from the
 * property list. The device id test works through pasteboards and user defaults instead.
 */
#include "sdk/push/RPUserDefaults.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/Log.h"
#include "platform/ipc/Pasteboard.h"
#include "platform/storage/PropertyList.h"
#include "platform/storage/Sandbox.h"
#include "platform/storage/UserDefaults.h"
#include "sdk/common/SharedUDID.h"
#include "sdk/push/RPClient.h"
#include "sdk/push/RPPushConfig.h"
#include "sdk/push/RPUtilities.h"
#include "tests/support/InterruptedWrites.h"
#include "tests/support/PlantedFifo.h"
#include "tests/support/PlatformFixture.h"

namespace portico::sdk::push {
namespace {

// An environment of 2 stands for production, 1 for development and 0 for a dictionary without
// RPS_FOR_PRODUCTION. Strings and booleans are both accepted for that key. Without CHANNEL the
// channel is the one-character string "\x10". In rows that must not load, the last two fields are
// fillers, because the loop moves on before comparing them.
TEST(RPPushConfigTest, ConfigurationTable) {
  struct Case {
    base::DictionaryRef dictionary;
    bool loads;
    int environment;
    std::string channel;
  };
  auto make = [](std::initializer_list<std::pair<std::string_view, base::Value>> entries) {
    return base::Dictionary::make(entries);
  };
  const Case cases[] = {
      {make({{"APP_KEY", base::Value("abc123")}, {"RPS_FOR_PRODUCTION", base::Value("1")}}), true,
       2, "\x10"},
      {make({{"APP_KEY", base::Value("abc123")}, {"RPS_FOR_PRODUCTION", base::Value(true)}}), true,
       2, "\x10"},
      {make({{"APP_KEY", base::Value("abc123")}, {"RPS_FOR_PRODUCTION", base::Value("0")}}), true,
       1, "\x10"},
      {make({{"APP_KEY", base::Value("abc123")}, {"RPS_FOR_PRODUCTION", base::Value(false)}}), true,
       1, "\x10"},
      {make({{"APP_KEY", base::Value("abc123")}, {"CHANNEL", base::Value("store")}}), true, 0,
       "store"},
      // Strings other than "0" and "1" mean development, as the warning says.
      {make({{"APP_KEY", base::Value("abc123")}, {"RPS_FOR_PRODUCTION", base::Value("yes")}}), true,
       1, "\x10"},
      {make({{"APP_KEY", base::Value("abc-123")}}), false, 0, ""},
      {make({{"APP_KEY", base::Value("")}}), false, 0, ""},
      {make({{"APP_KEY", base::Value(12)}}), false, 0, ""},
      {make({}), false, 0, ""},
      {nullptr, false, 0, ""},
  };
  std::vector<std::string> lines;
  // The sink receives a view, so each line is copied into a string that can be searched after the
  // logging call has returned.
  base::setLogSink([&](std::string_view line) { lines.emplace_back(line); });
  for (const Case& c : cases) {
    RPPushConfig config;
    EXPECT_EQ(config.loadWithDictionary(c.dictionary), c.loads);
    if (!c.loads) continue;
    EXPECT_EQ(config.configApsEnvironment(), c.environment);
    EXPECT_EQ(config.pushChanel(), c.channel);
  }
  // Loaded while the sink is still in place, because the message about the missing file is looked
  // for below.
  RPPushConfig missing;
  EXPECT_FALSE(missing.loadWithUrl(std::nullopt));
  // The sink refers to the local vector, so it must be removed before the test returns. The checks
  // above use EXPECT for that reason too: a failing ASSERT would return early and leave the sink
  // behind.
  base::setLogSink(nullptr);
  // Searches for a substring within one line at a time, so a message split over two lines would
  // not be found.
  auto logged = [&](std::string_view text) {
    for (const auto& line : lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(logged("“abc-123”不是合法的APP_KEY。"));
  EXPECT_TRUE(logged("APP_KEY不能为空。"));
  EXPECT_TRUE(logged("配置文件错误。"));
  EXPECT_TRUE(logged("Unkown string value for RPS_FOR_PRODUCTION yes"));
  // Each message is one line: its title in front, its own line break written as a space.
  EXPECT_TRUE(logged("RPush ERROR: 配置文件不存在。 （有关配置文件的说明请参考开发文档"));
  for (const auto& line : lines) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
}

// The results tell the failures apart: -3 means that the key is absent, -4 that the key is there
// but no known value follows it. The upper-case sample shows that tags and key match regardless of
// case, and the first sample that white space may stand between key and value.
TEST(RPClientTest, ApsEnvironmentOfTheProvisioningProfile) {
  EXPECT_EQ(RPClient::apsEnvironmentOfProfile(
                "<key>aps-environment</key>\n\t<string>development</string>"),
            1);
  EXPECT_EQ(
      RPClient::apsEnvironmentOfProfile("<KEY>APS-ENVIRONMENT</KEY><string>production</string>"),
      2);
  EXPECT_EQ(RPClient::apsEnvironmentOfProfile("<key>aps-environment</key><string>other</string>"),
            -4);
  // The value must follow within the closing tag (or 50 characters without one).
  EXPECT_EQ(
      RPClient::apsEnvironmentOfProfile("<key>aps-environment</key><string>x</string>development"),
      -4);
  EXPECT_EQ(RPClient::apsEnvironmentOfProfile("no key here"), -3);
  // Every byte becomes two lower-case digits with its leading zero kept: 0x0a gives "0a", not "a".
  EXPECT_EQ(RPClient::stringWithDeviceToken(base::Bytes{0x0a, 0xff}), "0aff");
}

class RPClientProfileTest : public testing::PlatformFixture {};

// The provisioning profile is a file of the bundle: only a regular file is read, and nothing else
// planted in its place (a FIFO with no writer, a link) holds the worker or is followed.
TEST_F(RPClientProfileTest, OnlyARegularProfileIsRead) {
  const std::filesystem::path folder = platform().sandbox->libraryDirectory();
  std::ofstream(folder / "real.mobileprovision")
      << "<key>aps-environment</key><string>production</string>";
  // The link leads to a valid production profile, so following it would give 2 instead of the
  // expected -2.
  std::filesystem::create_symlink(folder / "real.mobileprovision", folder / "link.mobileprovision");
  testing::PlantedFifo fifo(folder / "fifo.mobileprovision");
  ASSERT_TRUE(fifo.made());
  struct Case {
    const char* name;
    std::optional<std::filesystem::path> path;
    int expected;
  };
  // No path at all gives -1; a path that does not lead to a regular file gives -2, whether it is
  // missing or of another kind.
  const Case cases[] = {
      {"regular file", folder / "real.mobileprovision", 2},
      {"none", std::nullopt, -1},
      {"missing", folder / "missing.mobileprovision", -2},
      {"link", folder / "link.mobileprovision", -2},
      {"FIFO", folder / "fifo.mobileprovision", -2},
      {"folder", folder, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RPClientFacts facts;
    facts.emProvisionUrl = c.path;
    // A new client for each row keeps the environment found for one path from showing up in the
    // next.
    RPClient client(RPClientServices{}, facts);
    client.loadApsEnvironment();
    EXPECT_EQ(client.apsEvironment(), c.expected);
  }
  // Opening a FIFO for reading normally blocks until a writer appears, so the test also asks the
  // FIFO itself, beyond checking the code returned for it.
  EXPECT_FALSE(fifo.waited());
}

class RPUserDefaultsTest : public testing::PlatformFixture {
 protected:
  // Each call builds a new object over the same library folder and application identifier, which
  // stands in for a restart of the application. Tests vary only the key or the device id to see
  // whether the stored state still applies.
  std::unique_ptr<RPUserDefaults> load(std::string key = "KEY1", std::string udid = "iPhoneA") {
    return std::make_unique<RPUserDefaults>(library(), "com.example.app", std::move(key),
                                            std::move(udid));
  }
  std::filesystem::path library() { return platform().sandbox->libraryDirectory(); }
  // Reads the stored dictionary itself, bypassing the getters; null if it cannot be read. It is
  // not a passive look, because it loads a state with the default key and device id to learn the
  // path, and loading acts on the folder.
  base::DictionaryRef file() {
    auto read = platform::PropertyList::readFile(load()->path());
    return read.ok() ? read->asDictionary() : nullptr;
  }
};

TEST_F(RPUserDefaultsTest, StateFollowsTokenKeyAndDeviceId) {
  {
    // The block ends this object's life before the next load, so the values checked afterwards can
    // only come from storage.
    auto state = load();
    EXPECT_FALSE(state->verified());
    state->setCurrentDeviceToken("aa");
    state->setUid(7, "pw");
    state->setUploadedDeviceToken("aa");
  }
  // Same key and device id: verified at load, the uploaded token is current.
  auto state = load();
  EXPECT_TRUE(state->verified());
  EXPECT_EQ(state->uid(), 7u);
  EXPECT_EQ(state->password(), "pw");
  EXPECT_EQ(state->currentDeviceToken(), "aa");
  // The same token keeps the registration; another one clears it and the password key.
  state->setCurrentDeviceToken("aa");
  EXPECT_EQ(state->uid(), 7u);
  state->setCurrentDeviceToken("bb");
  EXPECT_EQ(state->uid(), 0u);
  EXPECT_FALSE(state->password());
  // Looks in the file because a getter without a value would not prove that the password has left
  // the disk.
  EXPECT_FALSE(file()->contains("kPasswordKey"));

  // Another device id: not verified until a token arrives.
  EXPECT_FALSE(load("KEY1", "iPhoneB")->verified());
  // Another application key discards the state.
  auto other = load("KEY2");
  EXPECT_EQ(other->uid(), 0u);
  EXPECT_FALSE(other->uploadedDeviceToken());
  EXPECT_FALSE(other->verified());
}

// A crash in the middle of a write leaves its temporary file beside the state's file: loading
// removes it, and only it, and the state is the one last written.
TEST_F(RPUserDefaultsTest, LoadingRemovesWhatInterruptedWritesLeft) {
  std::filesystem::path path;
  {
    auto state = load();
    state->setUid(7, "pw");
    path = state->path();
  }
  // Planted only after the first state is written and gone, so the load that follows is the one
  // that has to clean up.
  portico::testing::InterruptedWrites left(path);
  left.plant();
  auto state = load();
  EXPECT_EQ(state->uid(), 7u);
  EXPECT_EQ(state->password(), "pw");
  left.expectSwept();
}

// The old layout nests the application key under kRPConfigKey and the uploaded token under
// kDeviceTokenGroupKey. Both must be found there, and the key must match the one passed to load,
// for the state to count as verified.
TEST_F(RPUserDefaultsTest, OldLayoutIsMigrated) {
  std::filesystem::path folder = library() / kRPStateIdentifier / "com.example.app";
  std::filesystem::create_directories(folder);
  base::DictionaryRef old = base::Dictionary::make(
      {{"kRPConfigKey", base::Value(base::Dictionary::make({{"APP_KEY", base::Value("KEY1")}}))},
       {"kDeviceTokenGroupKey",
        base::Value(base::Dictionary::make({{"kUploadedDeviceTokenKey", base::Value("cc")}}))},
       {"kSharedUdidKey", base::Value("iPhoneA")},
       {"kUIDKey", base::Value(9)},
       {"kPasswordKey", base::Value("p")}});
  ASSERT_TRUE(platform::PropertyList::writeFile(folder / "RPUserDefaults.plist", base::Value(old),
                                                platform::PropertyListFormat::XML)
                  .ok());
  auto state = load();
  EXPECT_TRUE(state->verified());
  EXPECT_EQ(state->uploadedDeviceToken(), "cc");
  EXPECT_EQ(state->uid(), 9u);
  // Changes the state after migration, so the file read next has to show the new layout: APP_KEY
  // at the top level and both groups gone.
  state->setSisHostIndex(2);
  base::DictionaryRef written = file();
  EXPECT_EQ(written->get("APP_KEY"), base::Value("KEY1"));
  EXPECT_FALSE(written->contains("kRPConfigKey"));
  EXPECT_FALSE(written->contains("kDeviceTokenGroupKey"));

  base::DictionaryRef dictionary = base::Dictionary::make({{"a", base::Value(1)}});
  // No value means removal of the entry; a property list has no null to store in its place.
  RPUserDefaults::setOrRemoveObject(*dictionary, "a", std::nullopt);
  EXPECT_FALSE(dictionary->contains("a"));
}

TEST_F(RPUserDefaultsTest, DeviceIdSlots) {
  auto pasteboards = platform().pasteboards;
  // The clock is fixed, so the outcome does not depend on when the test runs.
  auto make = [&] {
    common::SharedUDIDServices services{platform().userDefaults, pasteboards,
                                        [] { return base::Date{1.4e9}; }};
    return common::SharedUDID(RPSharedUDIDVariant(), services);
  };
  common::SharedUDIDVariant variant = RPSharedUDIDVariant();
  // Another application left a slot without a well-formed id: it counts as a free slot.
  auto foreign = pasteboards->pasteboardWithName(variant.names.slotPrefix + "0", true);
  // Planted before the first request for an id, since that request is what picks a slot.
  common::SharedUDID::setDictForPasteboard(
      *base::Dictionary::make({{variant.names.key, base::Value("NOT-HEX")}}), *foreign,
      variant.names.domain);
  auto udid = make();
  // This object is filled on success too: code 0 comes with a description of where the id came
  // from, so callers must look at the code to tell the outcomes apart.
  base::Error error;
  std::string id = udid.valueWithError(&error);
  EXPECT_TRUE(common::SharedUDID::isWellFormed(id));
  EXPECT_EQ(error.code(), 0);
  // The identifier is the six characters of "iPhone" followed by 18 more, 24 in all.
  EXPECT_EQ(RPDeviceIdentifier(id).size(), 24u);
  EXPECT_EQ(RPDeviceIdentifier(id).substr(0, 6), "iPhone");
  // The first free slot (0) now holds this application's record.
  auto slot = pasteboards->pasteboardWithName(variant.names.slotPrefix + "0", false);
  ASSERT_TRUE(slot);
  EXPECT_EQ(common::SharedUDID::getDictFromPasteboard(*slot, variant.names.domain)
                ->get(variant.names.key),
            base::Value(id));
  udid.valueWithError(&error);
  EXPECT_EQ(error.userInfo()->get("description"),
            base::Value("RPSharedUDID in cache from first call"));
  EXPECT_EQ(error.domain(), "com.portico.RPS_UDID_7D1A3B52-0E4F-4C6A-9B8E-5F2C1D0A3E77");
  // Opted out: 40 zeros.
  udid.setOptOut(true);
  EXPECT_EQ(udid.valueWithError(&error), std::string(40, '0'));
  EXPECT_EQ(error.code(), 1);
}

}  // namespace
}  // namespace portico::sdk::push
