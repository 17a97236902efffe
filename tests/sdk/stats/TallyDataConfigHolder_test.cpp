#include "sdk/stats/TallyDataConfigHolder.h"

#include "platform/json/JSONSerialization.h"
#include "sdk/stats/Tally.h"
#include "sdk/stats/TallyEvent.h"
#include "sdk/stats/TallyHelper.h"
#include "tests/sdk/stats/StatsFixture.h"

namespace portico::sdk::stats {
namespace {

class TallyDataConfigHolderTest : public StatsFixture {
 protected:
  // A started SDK whose strategy keeps events (3) and whose smart reporting is off, so that
  // nothing leaves unless a test sends it.
  TallyContext& launch() {
    TallyContext& context = start();
    context.config().setSmartReporting(false);
    context.tally().startWithAppkey("ITLYPapp");
    context.waitUntilIdle();
    return context;
  }
  // Hands `reply` (JSON text) to the holder as the dispatcher would.
  void reply(const std::string& text) {
    auto parsed = platform::JSONSerialization::JSONObjectWithData(text);
    ASSERT_TRUE(parsed.ok()) << text;
    context().configHolder().updateOnlineConfig(*parsed->asDictionary());
    context().waitUntilIdle();
  }
  // Hands over a configuration of version 5 and checks that it is applied and is what the next
  // start holds.
  void expectVersion5Applies() {
    reply(R"({"cfg":{"1":{"c":{"rs":2},"v":5,"m":""}}})");
    EXPECT_EQ(context().config().reportStrategy(), 2);
    TallyContext& next = launch();
    ASSERT_TRUE(next.configHolder().sdkCfg());
    EXPECT_EQ(next.configHolder().sdkCfg()->version, 5u);
  }
};

TEST_F(TallyDataConfigHolderTest, AReplySetsTheStrategyStoresItAndItHoldsAfterARestart) {
  TallyContext& context = launch();
  EXPECT_EQ(context.config().reportStrategy(), 3);
  // Through the dispatcher: the server's reply to a report carries the configuration.
  server_.setReply({200, R"({"cfg": {"1": {"c": {"rs": 2}, "v": 1, "m": ""}}})", true});
  context.store().sendCachedEvents(-1);
  context.waitUntilIdle();
  ASSERT_GE(server_.reportCount(), 1u);
  EXPECT_EQ(context.config().reportStrategy(), 2);

  TallyContext& next = launch();
  EXPECT_EQ(next.config().reportStrategy(), 2);
  ASSERT_TRUE(next.configHolder().sdkCfg());
  EXPECT_EQ(next.configHolder().sdkCfg()->version, 1u);
  EXPECT_EQ(next.configHolder().sdkCfg()->content, R"({"rs":2})");

  // The same again only warns.
  captureLog();
  next.config().setReportStrategy(4);
  reply(R"({"cfg": {"1": {"c": {"rs": 2}, "v": 1, "m": ""}}})");
  EXPECT_EQ(next.config().reportStrategy(), 4);
  EXPECT_TRUE(logged("[WARN]Local has version:1 for config:1, while remote has version:1"));
}

TEST_F(TallyDataConfigHolderTest, HibernationFromTheRunningVersionOn) {
  struct Case {
    const char* version;
    bool enabled;
  };
  for (const Case& c : {Case{"1.4.1", false}, Case{"1.10", false}, Case{"1.4.0", true}}) {
    SCOPED_TRACE(c.version);
    launch();
    reply(std::string(R"({"cfg":{"1":{"c":{"__HIBERNATE__":")") + c.version +
          R"("},"v":1,"m":"x"}}})");
    EXPECT_EQ(context().config().statEnable(), c.enabled);
    context_.reset();
    std::filesystem::remove_all(home() / "Documents");
  }
}

TEST_F(TallyDataConfigHolderTest, AKillNamingThisApplicationVersionStopsTracking) {
  TallyContext& context = launch();
  reply(R"({"cfg":{"1":{"c":{"__TALLY_KILL__":{"av":"9.9"}},"v":1,"m":""}}})");
  EXPECT_TRUE(context.helper().TallyEnableFlag());
  reply(R"({"cfg":{"1":{"c":{"__TALLY_KILL__":{"av":"2.5"}},"v":2,"m":""}}})");
  EXPECT_FALSE(context.helper().TallyEnableFlag());
  size_t before = server_.reportCount();
  context.tally().trackCustomKeyValueEvent("e", nullptr, std::nullopt, true);
  context.waitUntilIdle();
  EXPECT_EQ(server_.reportCount(), before);
}

TEST_F(TallyDataConfigHolderTest, MalformedEntriesChangeNothing) {
  TallyContext& context = launch();
  const char* replies[] = {
      R"({"cfg":{"1":{"c":{"rs":2},"v":"1","m":""}}})",          // version as text
      R"({"cfg":{"1":{"c":{"rs":2},"v":1}}})",                   // no digest
      R"({"cfg":{"1":{"c":{"rs":2},"v":0,"m":""}}})",            // version 0
      R"({"mid":"x","cfg":{"1":{"c":{"rs":2},"v":5,"m":""}}})",  // a "mid" reply
      R"({"cfg":{"1":{"c":{"rs":8},"v":3,"m":""}}})",            // no strategy 8
      R"({"cfg":{"1":{"c":[1],"v":4,"m":""}}})",                 // content not an object
      R"({"cfg":"1"})",
      R"({"cfg":{"1":[],"2":7}})",
  };
  for (const char* text : replies) {
    SCOPED_TRACE(text);
    reply(text);
    EXPECT_EQ(context.config().reportStrategy(), 3);
    EXPECT_TRUE(context.config().statEnable());
  }
}

// A version is a whole number from 0 to 4294967295: any other is refused, never wrapped into
// range, and nothing is stored, so it can never hold back the versions after it.
TEST_F(TallyDataConfigHolderTest, AVersionOutOfRangeIsRefusedAndStoresNothing) {
  TallyContext& context = launch();
  for (const char* version :
       {"-1", "-0.5", "1.5", "4294967296", "4294967295.5", "18446744073709551615", "1e300"}) {
    SCOPED_TRACE(version);
    reply(std::string(R"({"cfg":{"1":{"c":{"rs":2},"v":)") + version + R"(,"m":""}}})");
    EXPECT_EQ(context.config().reportStrategy(), 3);
    EXPECT_FALSE(context.configHolder().sdkCfg());
  }
  EXPECT_FALSE(launch().configHolder().sdkCfg());
  expectVersion5Applies();
}

// Every unsigned 32-bit version is taken as itself, compared unsigned, stored, and read back as
// itself by the next start, which reports it to the server as it came.
TEST_F(TallyDataConfigHolderTest, VersionsUpTo4294967295RoundTripThroughTheStore) {
  struct Case {
    const char* sent;
    uint32_t version;
  };
  // Ascending: each replaces the one before it.
  for (const Case& c :
       {Case{"1", 1u}, Case{"2147483647", 2147483647u}, Case{"2147483648", 2147483648u},
        Case{"3000000000.0", 3000000000u}, Case{"4294967295", 4294967295u}}) {
    SCOPED_TRACE(c.sent);
    launch();
    reply(std::string(R"({"cfg":{"2":{"c":{"at":")") + c.sent + R"("},"v":)" + c.sent +
          R"(,"m":""}}})");
    ASSERT_TRUE(context().configHolder().appCfg());
    EXPECT_EQ(context().configHolder().appCfg()->version, c.version);

    TallyContext& next = launch();
    ASSERT_TRUE(next.configHolder().appCfg());
    EXPECT_EQ(next.configHolder().appCfg()->version, c.version);
    EXPECT_EQ(next.configHolder().getAppProperty("at"), base::Value(c.sent));
    base::DictionaryRef dict = base::Dictionary::make();
    next.configHolder().encode(*dict);
    EXPECT_EQ(*platform::JSONSerialization::stringWithJSONObject(dict->get("cfg")),
              R"({"1":{},"2":{"v":)" + std::to_string(c.version) + "}}");
  }
}

// A stored version above the signed 32-bit range reads back as itself and holds older versions
// back.
TEST_F(TallyDataConfigHolderTest, AStoredVersionAboveTheSignedRangeHoldsOlderOnesBack) {
  {
    TallyContext& context = start();
    context.store().storeConfig({1, 4294967295u, R"({"rs":6})", ""});
    context.waitUntilIdle();
  }
  TallyContext& context = launch();
  EXPECT_EQ(context.config().reportStrategy(), 6);
  ASSERT_TRUE(context.configHolder().sdkCfg());
  EXPECT_EQ(context.configHolder().sdkCfg()->version, 4294967295u);
  reply(R"({"cfg":{"1":{"c":{"rs":2},"v":5,"m":""}}})");
  EXPECT_EQ(context.config().reportStrategy(), 6);
  EXPECT_EQ(context.configHolder().sdkCfg()->version, 4294967295u);
}

TEST_F(TallyDataConfigHolderTest, ApplicationPropertiesAndVersionsInSessionEvents) {
  TallyContext& context = launch();
  auto event = std::make_shared<TallySessionEnv>(*clock_);
  base::DictionaryRef dict = base::Dictionary::make();
  context.configHolder().encode(*dict);
  EXPECT_EQ(*platform::JSONSerialization::stringWithJSONObject(dict->get("cfg")),
            R"({"1":{},"2":{}})");
  reply(R"({"cfg":{"2":{"c":{"greeting":"hi"},"v":7,"m":"d"},"1":{"c":{},"v":2,"m":""}}})");
  EXPECT_EQ(context.config().getCustomProperty(context.configHolder(), "greeting", "none"), "hi");
  EXPECT_EQ(context.config().getCustomProperty(context.configHolder(), "other", "none"), "none");
  context.configHolder().encode(*dict);
  EXPECT_EQ(*platform::JSONSerialization::stringWithJSONObject(dict->get("cfg")),
            R"({"1":{"v":2},"2":{"v":7}})");
}

TEST_F(TallyDataConfigHolderTest, UndecodableStoredContentIsReportedAsAnError) {
  {
    TallyContext& context = start();
    context.store().storeConfig({1, 3, "{not json", ""});
    context.waitUntilIdle();
  }
  TallyContext& context = start();
  context.config().setReportStrategy(1);
  context.config().setSmartReporting(false);
  context.tally().startWithAppkey("ITLYPapp");
  context.waitUntilIdle();
  auto errors = server_.eventsOfType(3);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]->get("er").asString()->rfind("Decode response config JSON error :", 0), 0u);
  EXPECT_EQ(errors[0]->get("ea"), base::Value(0));

  // A switch of the wrong kind is reported as an exception.
  reply(R"({"cfg":{"1":{"c":{"__HIBERNATE__":5},"v":9,"m":""}}})");
  context.waitUntilIdle();
  errors = server_.eventsOfType(3);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[1]->get("ea"), base::Value(1));
  EXPECT_TRUE(context.config().statEnable());
}

}  // namespace
}  // namespace portico::sdk::stats
