#include "sdk/koko_openapi/config/ConfigManager.h"

#include <algorithm>
#include <fstream>
#include <functional>

#include "sdk/koko_openapi/api/KokoOpenApiClasses.h"
#include "tests/sdk/koko_openapi/KokoFixture.h"
#include "tests/support/InterruptedWrites.h"
#include "tests/support/SetAside.h"

namespace portico::sdk::koko_openapi {
namespace {

using testing::RecordedRequest;
using testing::ScriptedResponse;

constexpr const char* kPolicyPath = "/kokoconnectopen/openapi/policy_conf";
constexpr const char* kLimitPath = "/cgi-bin/kconn_share/check_app_limit.cgi";

class ConfigManagerTest : public KokoFixture {
 protected:
  ConfigManagerTest() {
    server_.setHandler([this](const RecordedRequest& r) {
      std::lock_guard lock(bodiesMutex_);
      return ScriptedResponse::ok(r.path() == kPolicyPath ? policy_ : limit_);
    });
    // A statistics library that records its switch.
    auto settings = std::make_shared<TallyLibConfigObject>();
    settings->setStatEnable = [this](bool on) { statEnable_.push_back(on); };
    auto config = std::make_shared<TallyLibConfigClass>();
    config->getInstance = [settings] { return settings; };
    context().classes().install(kTallyLibConfigClassName, config);
  }
  void answers(std::string policy, std::string limit) {
    std::lock_guard lock(bodiesMutex_);
    policy_ = std::move(policy);
    limit_ = std::move(limit);
  }
  ConfigManager& config() { return context().configManager(); }
  std::filesystem::path file() { return home() / "Documents/ZZSdkConfig.plist"; }
  base::DictionaryRef fileContents() {
    auto v = platform::PropertyList::readFile(file());
    return v.ok() ? v->asDictionary() : nullptr;
  }
  // Sends both requests and waits until both answers were handled.
  void refresh() {
    config().requestConfig();
    config().requestSDKWebViewConfig();
    waitFor([&] { return config().requestsInFlight() == 0; }, "answers");
  }

  // With a frequency of one hour: after an hour (the wall clock set by `step` halfway, the first
  // half spent asleep when `firstHalfAsleep`) no refresh is asked for yet; a second later it is.
  void expectRefreshAfterAnHour(std::chrono::seconds step = std::chrono::seconds(0),
                                bool firstHalfAsleep = false) {
    const size_t before = server_.requestCount();
    if (firstHalfAsleep) {
      clock_->suspend(std::chrono::seconds(1800));
    } else {
      clock_->advance(std::chrono::seconds(1800));
    }
    clock_->step(step);
    clock_->advance(std::chrono::seconds(1800));
    config().updateConfig();
    settle();
    EXPECT_EQ(server_.requestCount(), before);
    clock_->advance(std::chrono::seconds(1));
    config().updateConfig();
    waitForRequests(before + 2);
    waitFor([&] { return config().requestsInFlight() == 0; });
  }

  std::mutex bodiesMutex_;
  std::string policy_ = "{\"ret\":0}";
  std::string limit_ = "{\"ret\":0}";
  std::vector<bool> statEnable_;
};

TEST_F(ConfigManagerTest, FirstStartUsesTheDefaultsAndAsksAtOnce) {
  config().setAppid("222");
  EXPECT_TRUE(config().isDataReportEnable());
  EXPECT_EQ(config().getServerSDKWebKokoShare(), 0);
  EXPECT_EQ(config().getThirdAppSDKWebKokoShare(), 2);
  EXPECT_EQ(config().config()->get("CommonSSOPlazaSchema"), base::Value("mkoko"));
  config().updateConfig();
  auto requests = waitForRequests(2);
  std::map<std::string, std::string> targets;
  for (const auto& r : requests) targets[r.path()] = r.target;
  EXPECT_EQ(targets[kPolicyPath],
            std::string(kPolicyPath) +
                "?client_id=222&sdkv=2.8&sdkp=i&status_os=8.4&status_version=8&status_machine="
                "iPhone7%2C2&format=json&oauth_consumer_key=222");
  EXPECT_EQ(targets[kLimitPath],
            std::string(kLimitPath) +
                "?appid=222&sdkv=2.8&sdkp=i&status_os=8.4&status_machine=iPhone7%2C2&"
                "status_version=8&format=json&oauth_consumer_key=222");
  waitFor([&] { return config().requestsInFlight() == 0; });
  // Answers without known keys change nothing and write nothing.
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(statEnable_, (std::vector<bool>{true, true}));
}

TEST_F(ConfigManagerTest, AnswerTable) {
  config().setAppid("1");
  struct {
    std::string policy;
    std::string limit;
    const char* key;
    base::Value expected;
    bool written;
  } const cases[] = {
      {"{\"ret\":0,\"Common_SSO_PlazaSchema\":5}", "{\"ret\":0}", "CommonSSOPlazaSchema",
       base::Value("mkoko"), false},
      {"{\"ret\":\"1\",\"Common_SSO\":0}", "{\"ret\":0}", "CommonSSo", base::Value(0), true},
      {"{\"ret\":3,\"Common_SSO\":5}", "{\"ret\":0}", "CommonSSo", base::Value(0), false},
      {"{\"ret\":0,\"Common_SSO_PlazaSchema\":\"mk2\",\"Common_ta_enable\":false}", "{\"ret\":0}",
       "CommonSSOPlazaSchema", base::Value("mk2"), true},
      {"{\"ret\":0}", "{\"ret\":0,\"subcode\":0}", "SDKWebViewKokoShare", base::Value(1), true},
      {"{\"ret\":0}", "{\"ret\":0,\"subcode\":-3}", "SDKWebViewKokoShare", base::Value(2), true},
      {"{\"ret\":0}", "{\"ret\":0}", "SDKWebViewKokoShare", base::Value(2), false},
      {"not json", "[]", "SDKWebViewKokoShare", base::Value(2), false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(file());
    answers(c.policy, c.limit);
    refresh();
    EXPECT_EQ(config().config()->get(c.key).intValue(), c.expected.intValue()) << c.policy;
    if (c.expected.isString()) {
      EXPECT_EQ(config().config()->get(c.key), c.expected) << c.policy;
    }
    EXPECT_EQ(std::filesystem::exists(file()), c.written) << c.policy << " " << c.limit;
    if (c.written) {
      // The file holds the settings with their types, stamped with now.
      auto saved = fileContents();
      ASSERT_TRUE(saved);
      const base::Value inFile = saved->get(c.key), inMemory = config().config()->get(c.key);
      EXPECT_EQ(inFile.type(), inMemory.type());
      EXPECT_EQ(
          inFile.isString() ? std::string(*inFile.asString()) : std::to_string(inFile.intValue()),
          inMemory.isString() ? std::string(*inMemory.asString())
                              : std::to_string(inMemory.intValue()));
      EXPECT_EQ(saved->get("ConfigTimeStamp"), base::Value(static_cast<double>(kKokoNoon)));
      EXPECT_TRUE(saved->get("DataReportEnable").isBool());
    }
  }
  EXPECT_FALSE(config().isDataReportEnable());
  EXPECT_EQ(statEnable_.back(), false);
}

// The refresh follows the time that passed since the settings were stamped, whatever is done to
// the wall clock; a stamp an earlier run left with a date after now (the clock was set back since)
// is due at once.
TEST_F(ConfigManagerTest, TheRefreshFollowsTheTimeThatPassedWhenTheClockIsSet) {
  config().setAppid("1");
  answers("{\"ret\":0,\"Common_frequency\":1}", "{\"ret\":0}");
  refresh();
  for (std::chrono::seconds step :
       {std::chrono::seconds(-86400), std::chrono::seconds(366 * 86400)}) {
    SCOPED_TRACE(step.count());
    expectRefreshAfterAnHour(step);
  }
  const size_t before = server_.requestCount();
  context_.reset();  // a new process reads the stamp from the file
  clock_->step(std::chrono::hours(-24));
  context().configManager().updateConfig();
  waitForRequests(before + 2);
  waitFor([&] { return context().configManager().requestsInFlight() == 0; });
}

// A machine suspended (a laptop closed for the night) lets the time pass all the same: the refresh
// is due once the hours have passed, asleep or awake, not held back by the time asleep.
TEST_F(ConfigManagerTest, TimeAsleepCountsTowardTheRefresh) {
  config().setAppid("1");
  answers("{\"ret\":0,\"Common_frequency\":8}", "{\"ret\":0}");
  refresh();
  const size_t before = server_.requestCount();
  clock_->suspend(std::chrono::hours(9));
  config().updateConfig();
  waitForRequests(before + 2);
  waitFor([&] { return config().requestsInFlight() == 0; });
  // Half an hour asleep and half an hour awake make the hour.
  answers("{\"ret\":0,\"Common_frequency\":1}", "{\"ret\":0}");
  refresh();
  expectRefreshAfterAnHour(std::chrono::seconds(0), true);
}

TEST_F(ConfigManagerTest, FrequencyDecidesTheNextRefresh) {
  config().setAppid("1");
  answers("{\"ret\":0,\"Common_frequency\":1}", "{\"ret\":0}");
  refresh();
  EXPECT_EQ(config().config()->get("ConfigTimeFrequency"), base::Value(1));
  expectRefreshAfterAnHour();
  // A new process reads the file: the loaded dictionary replaces the defaults whole.
  context_.reset();
  auto& reloaded = context().configManager();
  EXPECT_EQ(reloaded.config()->get("ConfigTimeFrequency"), base::Value(1));
  reloaded.updateServerSDKWebKokoShare(0);  // unchanged: no write
  clock_->advance(std::chrono::seconds(10));
  reloaded.updateServerSDKWebKokoShare(2);
  EXPECT_EQ(fileContents()->get("SDKWebViewKokoShare"), base::Value(2));
  EXPECT_EQ(fileContents()->get("ConfigTimeStamp"),
            base::Value(static_cast<double>(kKokoNoon + 3611)));
}

// A settings file that does not parse is set aside (kept for a look) and the next save starts a
// new one; a file that cannot be read may be good and is never written over.
TEST_F(ConfigManagerTest, ADamagedFileIsSetAsideAndAnUnreadableOneIsLeftAlone) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> damage;
    bool setAside;  // else unreadable: left as it is
  };
  auto writeText = [](std::string content) {
    return [content](const std::filesystem::path& path) { std::ofstream(path) << content; };
  };
  const Case cases[] = {
      {"no property list", writeText("this is no property list"), true},
      {"a list, not a dictionary", writeText("<?xml version=\"1.0\"?><plist><array/></plist>"),
       true},
      // A link is no file of the store's own, whatever it leads to: it is set aside as it
      // stands, never followed.
      {"a link that loops",
       [](const std::filesystem::path& path) {
         std::filesystem::create_symlink(path.filename(), path);
       },
       true},
      // A folder may hold anything and is no file that was damaged: it stays as it is.
      {"a folder",
       [](const std::filesystem::path& path) { std::filesystem::create_directory(path); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    context_.reset();
    std::filesystem::remove_all(file().parent_path());
    std::filesystem::create_directories(file().parent_path());
    c.damage(file());
    const std::string damaged =
        std::filesystem::is_regular_file(std::filesystem::symlink_status(file()))
            ? testing::contentOf(file())
            : std::string();
    captureLog();
    ConfigManager& manager = context().configManager();
    EXPECT_TRUE(logged("ZZSdkConfig.plist"));
    EXPECT_EQ(base::Value(manager.config()), base::Value(ConfigManager::defaultConfig()));
    manager.updateServerSDKWebKokoShare(1);
    EXPECT_EQ(manager.getServerSDKWebKokoShare(), 1);  // in memory either way
    std::vector<std::filesystem::path> asides = testing::setAsideCopies(file());
    if (c.setAside) {
      ASSERT_EQ(asides.size(), 1u);
      if (std::filesystem::is_symlink(asides[0])) {
        EXPECT_EQ(std::filesystem::read_symlink(asides[0]), file().filename());
      } else {
        EXPECT_EQ(testing::contentOf(asides[0]), damaged);
      }
      ASSERT_TRUE(fileContents());
      EXPECT_EQ(fileContents()->get("SDKWebViewKokoShare"), base::Value(1));
    } else {
      EXPECT_TRUE(asides.empty());
      EXPECT_TRUE(std::filesystem::is_directory(file()));
    }
  }
}

// A crash in the middle of a save leaves its temporary file beside the settings in Documents,
// where the page would list it: loading removes it, and only it, and reads the settings saved.
TEST_F(ConfigManagerTest, LoadingRemovesWhatInterruptedWritesLeft) {
  context().configManager().updateServerSDKWebKokoShare(1);
  ASSERT_TRUE(fileContents());
  context_.reset();
  portico::testing::InterruptedWrites left(file());
  left.plant();
  EXPECT_EQ(context().configManager().getServerSDKWebKokoShare(), 1);
  left.expectSwept();
}

TEST_F(ConfigManagerTest, RefreshesInFlightAreKeyedApart) {
  config().setAppid("1");
  config().requestConfig();
  config().requestConfig();
  EXPECT_EQ(config().requestsInFlight(), 2u);
  waitFor([&] { return config().requestsInFlight() == 0; });
  EXPECT_EQ(server_.requestCount(), 2u);
}

// A server without an address, or with a placeholder under the reserved domain "invalid" (where no
// host can ever exist), is not asked; that is logged.
TEST_F(ConfigManagerTest, UnsetAndPlaceholderServersSendNothing) {
  KokoOpenApiSettings placeholders;
  placeholders.connectURL = "http://openmobile.koko.INVALID.";
  placeholders.shareURL = "http://share.koko.invalid:8080";
  captureLog();
  size_t round = 0;
  for (const KokoOpenApiSettings& settings : {KokoOpenApiSettings{}, placeholders}) {
    context_ = std::make_unique<KokoOpenApiContext>(services(), settings);
    context().configManager().updateConfig();
    context().configManager().updateConfig();
    settle();
    EXPECT_EQ(server_.requestCount(), 0u);
    // Once per context and server.
    ++round;
    for (const char* key :
         {"\"KokoConnectURL\" is not configured", "\"KokoShareURL\" is not configured"}) {
      std::vector<std::string> lines = logLines();
      EXPECT_EQ(std::count_if(
                    lines.begin(), lines.end(),
                    [key](const std::string& line) { return line.find(key) != std::string::npos; }),
                static_cast<long>(round))
          << key << " " << settings.connectURL;
    }
  }
}

}  // namespace
}  // namespace portico::sdk::koko_openapi
