/*
 * Pins down the SDK's default settings and exercises the helper routines that the reporting path
 * relies on: ciphering, compression, the device description, the user record, Wi-Fi details, JSON
 * text and the device token. Settings and ciphering are checked directly, while the tests that
 * depend on the device go through a context made by start() with fakes for screen, network and
 * pasteboard. Device properties, defaults and bundle info are set before start(), so that the
 * context is built over them. Where an outside reference exists (OpenSSL, the gzip program, the
 * pasteboard itself), the result is compared with that and not only with the helper's own inverse.
 */
#include "sdk/stats/TallyHelper.h"

#include <cstdio>
#include <fstream>

#include "platform/json/JSONSerialization.h"
#include "platform/storage/PropertyList.h"
#include "sdk/stats/TallyConfig.h"
#include "sdk/stats/TallyStore.h"
#include "tests/sdk/stats/StatsFixture.h"

namespace portico::sdk::stats {
namespace {

using testing::LoopbackStatsServer;

class TallyHelperTest : public StatsFixture {};

TEST_F(TallyHelperTest, SettingsStartWithTheirDefaults) {
  TallyConfig config;
  // The other tests lean on these values without setting them: 30 seconds away opens a new
  // session, the tenth failed send deletes a stored row, a loaded batch holds at most 30 events
  // and 1440 minutes make up strategy 5's period. Changing a default here means revisiting those
  // tests as well.
  EXPECT_EQ(config.reportStrategy(), 3);
  EXPECT_EQ(config.sessionTimeoutSecs(), 30u);
  EXPECT_EQ(config.maxStoreEventCount(), 1024u);
  EXPECT_EQ(config.maxLoadEventCount(), 30u);
  EXPECT_EQ(config.minBatchReportCount(), 30u);
  EXPECT_EQ(config.maxSendRetryCount(), 10u);
  EXPECT_EQ(config.sendPeriodMinutes(), 1440u);
  EXPECT_EQ(config.maxParallelTimingEvents(), 1024u);
  EXPECT_EQ(config.maxReportEventLength(), 4096u);
  EXPECT_EQ(config.channel(), "appstore");
  EXPECT_TRUE(config.statEnable());
  EXPECT_FALSE(config.debugEnable());
  EXPECT_TRUE(config.smartReporting());
  EXPECT_TRUE(config.autoExceptionCaught());
  // -1 leaves the session without a limit; a positive number caps its events, the session's own
  // event included.
  EXPECT_EQ(config.maxSessionStatReportCount(), -1);
  // Key and URL are unset rather than empty, so code that reads them has to handle an absent
  // value.
  EXPECT_FALSE(config.appkey());
  EXPECT_FALSE(config.statReportURL());
  EXPECT_EQ(config.reportKey(), "7e41c0b9d25a8f36e1940bd7c25f8a13");
}

TEST_F(TallyHelperTest, RegistrationsComeFromInfoPlistWithDefaults) {
  // A null dictionary is accepted and gives the same result as one without the two keys: both
  // defaults.
  TallyRegistrations none = TallyRegistrations::fromRegistrations(nullptr);
  EXPECT_EQ(none.reportKey, "7e41c0b9d25a8f36e1940bd7c25f8a13");
  EXPECT_EQ(none.reportURL, "http://127.0.0.1:9002/mstat/report");
  TallyRegistrations set = TallyRegistrations::fromRegistrations(
      base::Dictionary::make({{"StatisticsReportKey", base::Value("k2")},
                              {"StatisticsReportURL", base::Value("http://h/mstat/report")},
                              {"ParleyAppId", base::Value("x")}}));
  EXPECT_EQ(set.reportKey, "k2");
  EXPECT_EQ(set.reportURL, "http://h/mstat/report");
}

TEST_F(TallyHelperTest, Rc4MatchesOpenSslBothWaysAndDependsOnTheKey) {
  const std::string key = "7e41c0b9d25a8f36e1940bd7c25f8a13";
  // The last two bytes are not printable text, which shows that the cipher works on raw bytes and
  // does not stop at or alter unusual values.
  std::string text = "[{\"et\":2,\"ky\":\"ITLYPabc\"}] and some more bytes \x01\xff";
  base::Bytes ours(text.begin(), text.end());
  // The buffer is transformed in place, so the plain text has to be kept separately in `text` for
  // the comparison.
  TallyHelper::ChiperRC4(ours, key);
  EXPECT_EQ(std::string(ours.begin(), ours.end()), LoopbackStatsServer::rc4(text, key));
  // Deciphering OpenSSL's output gives the text back.
  std::string theirs = LoopbackStatsServer::rc4(text, key);
  base::Bytes back(theirs.begin(), theirs.end());
  // RC4 XORs the data with a key stream, so the same call with the same key both enciphers and
  // deciphers.
  TallyHelper::ChiperRC4(back, key);
  EXPECT_EQ(std::string(back.begin(), back.end()), text);
  // Another key gives other bytes.
  base::Bytes other(text.begin(), text.end());
  TallyHelper::ChiperRC4(other, "another key");
  EXPECT_NE(other, ours);
  EXPECT_EQ(std::string(other.begin(), other.end()), LoopbackStatsServer::rc4(text, "another key"));
  // An empty buffer is allowed and stays empty.
  base::Bytes empty;
  TallyHelper::ChiperRC4(empty, key);
  EXPECT_TRUE(empty.empty());
}

TEST_F(TallyHelperTest, GzipIsReadBySystemGunzipAndGunzipRefusesGarbage) {
  std::string text;
  // The loop overshoots 20000 bytes and the resize cuts the text to exactly that length. The
  // repeated words guarantee that it compresses, which the size check below needs.
  for (int i = 0; text.size() < 20000; ++i) text += "event " + std::to_string(i) + ", ";
  text.resize(20000);
  base::Bytes compressed;
  ASSERT_EQ(TallyHelper::GZip(base::Bytes(text.begin(), text.end()), &compressed), 0);
  EXPECT_LT(compressed.size(), text.size());

  testing::TempDir dir;
  {
    // The inner scope closes the stream, which flushes it; otherwise gzip could read a truncated
    // file.
    std::ofstream file(dir / "body.gz", std::ios::binary);
    file.write(reinterpret_cast<const char*>(compressed.data()), compressed.size());
  }
  std::string command = "gzip -dc '" + (dir / "body.gz").string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string restored;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) restored.append(buffer, n);
  // An exit status of 0 means gzip also accepted the checksum and length at the end of the stream,
  // not just the header.
  EXPECT_EQ(::pclose(pipe), 0);
  EXPECT_EQ(restored, text);

  base::Bytes unzipped;
  ASSERT_EQ(TallyHelper::GUnzip(compressed, &unzipped), 0);
  EXPECT_EQ(std::string(unzipped.begin(), unzipped.end()), text);

  // These three bytes are a marker: a failed call must leave the caller's output as it was.
  base::Bytes untouched = {1, 2, 3};
  std::string garbage = "this is not a zlib or gzip stream";
  EXPECT_EQ(TallyHelper::GUnzip(base::Bytes(garbage.begin(), garbage.end()), &untouched), -1);
  EXPECT_EQ(untouched, (base::Bytes{1, 2, 3}));
  // Empty input is an error in both directions, as is a null output pointer, and each gives -1
  // rather than a crash or an empty success.
  EXPECT_EQ(TallyHelper::GZip({}, &untouched), -1);
  EXPECT_EQ(TallyHelper::GUnzip({}, &untouched), -1);
  EXPECT_EQ(TallyHelper::GZip(compressed, nullptr), -1);
}

TEST_F(TallyHelperTest, EnvironmentDescribesTheDeviceAndApplication) {
  device_->setScreenSize(320, 568);
  device_->setScreenScale(2);
  device_->setSystemVersion("5.1");
  defaults().setObject("AppleLanguages", base::Value(base::Array::make({base::Value("de-DE")})));
  ASSERT_OK(defaults().synchronize());
  const TallyEnv& env = start().helper().getEnv();
  // The resolution is in pixels, points times scale: 320 x 2 = 640 and 568 x 2 = 1136.
  EXPECT_EQ(env.resolution, "640x1136");
  EXPECT_EQ(env.app_version, "2.5");
  EXPECT_EQ(env.sdk_version, "1.4.1");
  EXPECT_EQ(env.platform, "iOS");
  EXPECT_EQ(env.os_version, "5.1");
  EXPECT_EQ(env.devicename, "iPhone7,2");
  EXPECT_EQ(env.modulename, "iPhone");
  EXPECT_EQ(env.language, "de-DE");
  EXPECT_EQ(env.timezone, "UTC");
  EXPECT_EQ(env.mccmnc, "");
  EXPECT_FALSE(env.ifv);  // before 6.0
  EXPECT_FALSE(env.jailbroken);
  EXPECT_EQ(env.deviceid.size(), 40u);
}

TEST_F(TallyHelperTest, ApplicationVersionFallsBackToBundleVersionThenUnknown) {
  // The dictionary holds CFBundleVersion and nothing else, so the preferred version is absent and
  // the build number is used. With the empty dictionary below, neither is there and the text
  // becomes "unknown".
  setInfo(base::Dictionary::make({{"CFBundleVersion", base::Value("1234")}}));
  EXPECT_EQ(start().helper().getEnv().app_version, "1234");
  setInfo(base::Dictionary::make());
  EXPECT_EQ(start().helper().getEnv().app_version, "unknown");
}

TEST_F(TallyHelperTest, UserTypeFollowsDaysAndVersions) {
  struct Case {
    const char* name;
    int32_t typeBefore;
    int64_t tagTime;
    const char* version;
    int32_t typeAfter;
    bool stored;
  };
  // A new day contributes 1 and a new version 2, so a row tagged 86400 seconds earlier with "2.4"
  // becomes 3 when "2.5" runs. A row dated later than the clock is left alone, as is one whose day
  // and version both match.
  const Case cases[] = {
      {"yesterday, same version", 0, kNoon - 86400, "2.5", 1, true},
      {"same day, new version", 0, kNoon - 60, "2.4", 2, true},
      {"yesterday, new version", 0, kNoon - 86400, "2.4", 3, true},
      {"same day, same version", 1, kNoon - 60, "2.5", 1, false},
      {"same day of another year", 0, kNoon - 365 * 86400, "2.5", 0, false},
      {"a later day in the store (clock set back)", 0, kNoon + 86400, "2.5", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The first context only prepares the table; the next start() then meets the row as a later
      // launch would. The existing row is deleted first so that the seeded one is the only user.
      TallyContext& context = start();
      context.store().updateDatabase("delete from user");
      context.store().updateDatabase(
          "insert into user values(?, ?, ?, ?)",
          {std::string("uid-1"), int64_t{c.typeBefore}, std::string(c.version), c.tagTime});
    }
    TallyContext& context = start();
    auto user = context.helper().getUser();
    ASSERT_TRUE(user);
    EXPECT_EQ(user->userType, c.typeAfter);
    EXPECT_EQ(user->appVer, "2.5");
    // The updated row is written through the store's queue, so it has to drain before another
    // context reads the table.
    context.waitUntilIdle();
    auto stored = start().store().loadUser();
    ASSERT_TRUE(stored);
    // When nothing changed, the old type and the old time must both survive. When something did,
    // the time moves to the present along with the type.
    EXPECT_EQ(stored->userType, c.stored ? c.typeAfter : c.typeBefore);
    EXPECT_EQ(stored->tagTime,
              c.stored ? static_cast<uint32_t>(kNoon) : static_cast<uint32_t>(c.tagTime));
  }
}

TEST_F(TallyHelperTest, MacAddressAndNetworkNameReportTheirFailures) {
  TallyContext& context = start();
  TallyHelper& helper = context.helper();
  using platform::net::LinkAddressFailure;
  using platform::net::LinkAddressLookup;
  // A failure is reported as a text in place of the address, one for each step of the lookup that
  // can fail, so callers always get a non-empty string here.
  EXPECT_EQ(helper.getMacAddress(), "if_nametoindex failure");
  wifi_->setInterface(3, LinkAddressLookup{std::nullopt, LinkAddressFailure::kNoInterfaceEntry});
  EXPECT_EQ(helper.getMacAddress(), "sysctl mgmtInfoBase failure");
  wifi_->setInterface(3, LinkAddressLookup{std::nullopt, LinkAddressFailure::kNoBuffer});
  EXPECT_EQ(helper.getMacAddress(), "buffer allocation failure");
  wifi_->setInterface(3, LinkAddressLookup{std::nullopt, LinkAddressFailure::kNoLinkAddress});
  EXPECT_EQ(helper.getMacAddress(), "sysctl msgBuffer failure");
  // The lookup carries an address and a failure code together; the address wins. Each byte is
  // written as two upper-case digits, so 0 gives "00" and 2 gives "02".
  wifi_->setInterface(3,
                      LinkAddressLookup{platform::net::HardwareAddress{0x0a, 0x1b, 0, 0xff, 2, 3},
                                        LinkAddressFailure::kNoLinkAddress});
  EXPECT_EQ(helper.getMacAddress(), "0A:1B:00:FF:02:03");

  EXPECT_EQ(helper.fetchSSIDInfo(), R"({"ss":"Not Found","bs":"Not Found"})");
  // The quotes in the name have to be escaped for the text to remain valid JSON, and only the
  // missing half falls back to "Not Found".
  wifi_->setCurrentNetwork(platform::net::WiFiNetworkInfo{"Office \"5G\"", std::nullopt});
  EXPECT_EQ(helper.fetchSSIDInfo(), R"({"ss":"Office \"5G\"","bs":"Not Found"})");
  wifi_->setCurrentNetwork(platform::net::WiFiNetworkInfo{"Home", "aa:bb:cc:dd:ee:ff"});
  EXPECT_EQ(helper.fetchSSIDInfo(), R"({"ss":"Home","bs":"aa:bb:cc:dd:ee:ff"})");
  // Availability follows the IPv4 address, not the network name: "Home" is still the current
  // network here, yet the answer is false.
  EXPECT_FALSE(helper.isWiFiAvailable());
  wifi_->setHasIPv4Address(true);
  EXPECT_TRUE(helper.isWiFiAvailable());
}

TEST_F(TallyHelperTest, JsonOfAnInvalidObjectIsEmptyAndLogged) {
  TallyContext& context = start(false);
  captureLog();
  // Raw bytes have no JSON form. The caller gets an empty string, which it must treat as a failure
  // and not as content.
  EXPECT_EQ(context.helper().getJson(
                base::Value(base::Dictionary::make({{"d", base::Value(base::Bytes{1})}}))),
            "");
  EXPECT_TRUE(logged("error json format"));
  EXPECT_EQ(context.helper().getJson(base::Value(base::Array::make({base::Value(1)}))), "[1]");
}

TEST_F(TallyHelperTest, DeviceTokenLivesOnTheCompanyPasteboard) {
  TallyContext& context = start();
  // "0" stands for a token that has not been saved yet.
  EXPECT_EQ(context.helper().getMid(), "0");
  context.helper().saveMid("token-1");
  EXPECT_EQ(context.helper().getMid(), "token-1");
  // Reading the pasteboard directly proves that the token was written there and is not merely
  // remembered by the helper.
  auto pasteboard = pasteboards_->pasteboardWithName("com.portico", false);
  ASSERT_TRUE(pasteboard);
  EXPECT_TRUE(pasteboard->isPersistent());
  auto data = pasteboard->dataForPasteboardType("zzDeviceToken");
  ASSERT_TRUE(data);
  EXPECT_EQ(std::string(data->begin(), data->end()), "token-1");
}

}  // namespace
}  // namespace portico::sdk::stats
