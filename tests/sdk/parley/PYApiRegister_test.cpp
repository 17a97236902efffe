/*
 * Checks how an application registers itself with Parley and which statistics that starts.
 * registerApp() writes an entry under the application's id to a shared pasteboard, next to the
 * entries of others, and passes the id to the statistics hook, which turns it into a key. The
 * tests read the pasteboard back through registered(), move the fixture's clock to see the times
 * change, and post a background notification to see an event reach the server. The last test
 * archives AppRegisterInfo and reads it back.
 */
#include "sdk/parley/PYApiRegister.h"

#include <fstream>

#include "platform/storage/KeyedArchiver.h"
#include "platform/storage/KeyedUnarchiver.h"
#include "platform/ui/Application.h"
#include "sdk/parley/AppRegisterInfo.h"
#include "sdk/parley/PYApi.h"
#include "sdk/parley/ParleyApiUtil.h"
#include "sdk/parley/TallyHook.h"
#include "sdk/stats/Tally.h"
#include "tests/sdk/stats/StatsFixture.h"

namespace portico::sdk::parley {
namespace {

using stats::kNoon;

class PYApiRegisterTest : public stats::StatsFixture {
 protected:
  // A Parley SDK over a started statistics SDK that reports at once.
  PYApi& parley() {
    if (!parley_) {
      // The statistics context is set up first, since the facade below points to it and its
      // settings decide when events are sent.
      stats::TallyContext& tally = start();
      tally.config().setReportStrategy(1);
      tally.config().setSmartReporting(false);
      // The deleter does nothing because the fixture owns the context. The pointer does not keep
      // it alive, so parley_ must be gone before the context is.
      std::shared_ptr<stats::TallyHelperFacade> facade(context_.get(), [](auto*) {});
      parley_ = std::make_unique<PYApi>(ParleyServices{
          pasteboards_, bundle_, platform().notificationCenter, clock_, device_, nullptr, facade});
    }
    return *parley_;
  }
  base::DictionaryRef registered() {
    // Passing false looks the pasteboard up without creating it, so a test can tell that nothing
    // was registered.
    auto pasteboard = pasteboards_->pasteboardWithName("parley_register", false);
    return pasteboard ? PYApiRegister::getRegisterDictionary(*pasteboard) : nullptr;
  }
  // Releases Parley while the fixture's context, which it reaches through the non-owning facade,
  // still exists.
  void TearDown() override { parley_.reset(); }

  std::unique_ptr<PYApi> parley_;
};

TEST_F(PYApiRegisterTest, RegistrationLeavesAnEntryOthersKeepTheirs) {
  auto pasteboard = pasteboards_->pasteboardWithName("parley_register", true);
  // Another application's entry, put there beforehand to show that registering adds to the
  // dictionary instead of replacing it.
  auto other = base::Dictionary::make({{"appID", base::Value("other")}});
  pasteboard->setData(*ParleyApiUtil::dataFromPropertyList(
                          base::Value(base::Dictionary::make({{"other", base::Value(other)}}))),
                      "content");
  {
    // The stream lives in its own block, so the file is flushed and closed before registration
    // reads the icon.
    std::ofstream icon(bundleFolder_ / "Icon@2x.png", std::ios::binary);
    icon << "icon bytes";
  }
  ASSERT_TRUE(parley().registerApp("py1"));
  base::DictionaryRef all = registered();
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->contains("other"));
  base::DictionaryRef entry = all->get("py1").asDictionary();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->get("appID"), base::Value("py1"));
  EXPECT_EQ(entry->get("appIdentifier"), base::Value("com.portico.demo"));
  EXPECT_FALSE(entry->contains("appName"));  // the fixture bundle has no name
  EXPECT_EQ(entry->get("firstLaunchTime"), base::Value(std::to_string(kNoon)));
  EXPECT_EQ(entry->get("laststLaunchTime"), base::Value(std::to_string(kNoon)));
  EXPECT_EQ(entry->get("appIcon"),
            base::Value(base::Bytes{'i', 'c', 'o', 'n', ' ', 'b', 'y', 't', 'e', 's'}));
  EXPECT_TRUE(pasteboards_->pasteboardWithName("parley_register", false)->isPersistent());

  // A second registration 100 seconds later moves the last launch time to kNoon + 100 and leaves
  // the first at kNoon.
  clock_->advance(std::chrono::seconds(100));
  ASSERT_TRUE(parley().registerApp("py1"));
  entry = registered()->get("py1").asDictionary();
  EXPECT_EQ(entry->get("firstLaunchTime"), base::Value(std::to_string(kNoon)));
  EXPECT_EQ(entry->get("laststLaunchTime"), base::Value(std::to_string(kNoon + 100)));
}

TEST_F(PYApiRegisterTest, DescriptionsUpToTenTwentyFourAreKept) {
  struct Case {
    size_t length;
    bool kept;
  };
  // A description of 1025 characters or of none is left out, yet the registration itself succeeds.
  for (Case c : {Case{1024, true}, Case{1025, false}, Case{0, false}}) {
    SCOPED_TRACE(c.length);
    ASSERT_TRUE(parley().registerApp("py1", std::string(c.length, 'd')));
    EXPECT_EQ(registered()->get("py1").asDictionary()->contains("appDescriptionSDK"), c.kept);
  }
  ASSERT_TRUE(parley().registerApp("py1", "kept"));
  // The entry is written anew: registering without a description removes the one stored before.
  ASSERT_TRUE(parley().registerApp("py1"));
  EXPECT_FALSE(registered()->get("py1").asDictionary()->contains("appDescriptionSDK"));
}

TEST_F(PYApiRegisterTest, AnEmptyIdRegistersNothing) {
  EXPECT_FALSE(parley().registerApp(""));
  // The empty id is turned away early, before the pasteboard is created or the statistics start.
  EXPECT_FALSE(pasteboards_->pasteboardWithName("parley_register", false));
  EXPECT_FALSE(context().tally().started());
}

TEST_F(PYApiRegisterTest, IconsFollowTheScreenScale) {
  setInfo(base::Dictionary::make(
      {{"CFBundleIconFiles",
        base::Value(base::Array::make({base::Value("Icon.png"), base::Value("Icon@2x.png")}))}}));
  struct Case {
    double scale;
    const char* expected;
  };
  // The @2x file is chosen at scale 2 exactly; scales 1 and 3 both take the plain file.
  for (Case c : {Case{2, "Icon@2x.png"}, Case{1, "Icon.png"}, Case{3, "Icon.png"}}) {
    device_->setScreenScale(c.scale);
    // Drops the old instance so that parley() builds a new one after the scale has changed.
    parley_.reset();
    EXPECT_EQ(PYApiRegister({pasteboards_, bundle_, nullptr, clock_}, parley().util(),
                            parley().tallyHook())
                  .getIconString(),
              bundleFolder_.str() + "/" + c.expected);
  }
  setInfo(base::Dictionary::make(
      {{"CFBundleIconFiles",
        base::Value(base::Array::make({base::Value("A@2x.png"), base::Value("B@2x.png")}))}}));
  device_->setScreenScale(1);
  parley_.reset();
  EXPECT_EQ(
      PYApiRegister({pasteboards_, bundle_, nullptr, clock_}, parley().util(), parley().tallyHook())
          .getIconString(),
      bundleFolder_.str() + "/B@2x.png");
}

TEST_F(PYApiRegisterTest, StatisticsStartOnceAndOneBackgroundMoveIsOneEvent) {
  // Three registrations must leave one key and one observer; otherwise the single notification
  // below would produce several events.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(parley().registerApp("py1"));
  EXPECT_EQ(context().config().appkey(), "ITLYPpy1");
  EXPECT_EQ(parley().tallyHook().appkey(), "ITLYPpy1");
  notifications().post(platform::kApplicationDidEnterBackgroundNotification);
  // Waits for the statistics to finish their work, so the event has reached the server before it
  // is counted.
  context().waitUntilIdle();
  auto events = server_.eventsOfType(1000);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->get("ei"), base::Value("onBackground_PY"));
  EXPECT_EQ(events[0]->get("ky"), base::Value("ITLYPpy1"));
  // A different id is appended as the statistics do; going back to an id joined earlier (not
  // the last one) joins nothing more.
  ASSERT_TRUE(parley().registerApp("py2"));
  ASSERT_TRUE(parley().registerApp("py1"));
  // The statistics list joins keys with a bar and keeps both, while the hook holds the key of the
  // latest registration.
  EXPECT_EQ(context().config().appkey(), "ITLYPpy1|ITLYPpy2");
  EXPECT_EQ(parley().tallyHook().appkey(), "ITLYPpy1");
}

TEST_F(PYApiRegisterTest, OnlyTheNilKeyWarningIsLoggedWithoutDebug) {
  captureLog();
  // The hook has no statistics to forward to, so starting and going to the background must pass
  // quietly.
  TallyHook hook(nullptr);
  EXPECT_FALSE(TallyHook::ConvertPYappkey(std::nullopt, false));
  EXPECT_EQ(TallyHook::ConvertPYappkey("py1", false), "ITLYPpy1");
  hook.startWithAppkey("py1");
  hook.onBackground();
  EXPECT_EQ(logLines(), std::vector<std::string>{"[WARN]appkey is nil"});
}

TEST_F(PYApiRegisterTest, RegisterInfoArchivesEveryFieldButTheRankWeight) {
  auto info = std::make_shared<AppRegisterInfo>();
  info->needUpdateWatermark = true;
  info->isNewApp = true;
  // Above 2147483647, the largest signed 32-bit number, so a signed conversion on the way would
  // show.
  info->lastUpdateIconTime = 4000000000u;
  info->appInfoFlag = 7;
  info->nextUpdateInfoTime = 9;
  info->rankWeight = 5;
  // Needs more than 32 bits, so a narrower archive field would lose it.
  info->appInfoVer = uint64_t{1} << 40;
  info->appName = "App";
  info->appID = "py1";
  info->appDownloadUrlMD5 = "md5";
  platform::CodingRegistry registry;
  // The class must be registered before archiving; the same registry is then used for reading
  // back.
  registerParleyCodingClasses(registry);
  auto data =
      platform::KeyedArchiver::archivedDataWithRootObject(platform::ArchiveObject(info), registry);
  ASSERT_TRUE(data.ok());
  auto back = platform::KeyedUnarchiver::unarchiveObjectWithData(
      *data, registry, platform::UnarchiveOptions{{"AppRegisterInfo"}});
  ASSERT_TRUE(back.ok());
  auto copy = back->objectAs<AppRegisterInfo>();
  ASSERT_TRUE(copy);
  EXPECT_TRUE(copy->needUpdateWatermark);
  EXPECT_TRUE(copy->isNewApp);
  EXPECT_FALSE(copy->needUpdateInfo);
  EXPECT_EQ(copy->lastUpdateIconTime, 4000000000u);
  EXPECT_EQ(copy->appInfoFlag, 7u);
  EXPECT_EQ(copy->nextUpdateInfoTime, 9u);
  // The weight was 5 before archiving and comes back as 0, the value of a new object.
  EXPECT_EQ(copy->rankWeight, 0u);
  EXPECT_EQ(copy->appInfoVer, uint64_t{1} << 40);
  EXPECT_EQ(copy->description(), "{ name:App appid:py1}");
  EXPECT_EQ(copy->appDownloadUrlMD5, "md5");
  // An address that was not set stays unset instead of coming back as an empty string.
  EXPECT_FALSE(copy->appIconUrl);
}

}  // namespace
}  // namespace portico::sdk::parley
