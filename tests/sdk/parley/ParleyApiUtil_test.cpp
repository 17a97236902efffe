/*
 * Checks the helpers the Parley code is built on: version and screen tests, Base64, URL forms, the
 * version of an installed Parley, and thumbnails. Most are pure functions compared with fixed
 * results. The version lookup is different: it depends on the router and a pasteboard store in a
 * temporary folder, and is followed through three states in turn.
 */
#include "sdk/parley/ParleyApiUtil.h"

#include <gtest/gtest.h>

#include "platform/device/DeviceProfile.h"
#include "platform/ipc/AppRouter.h"
#include "platform/ipc/Pasteboard.h"
#include "platform/media/Image.h"
#include "platform/runloop/fake/FakeRunLoop.h"
#include "sdk/parley/PYApi.h"
#include "sdk/parley/PYMessages.h"
#include "tests/support/TempDir.h"

namespace portico::sdk::parley {
namespace {

TEST(ParleyApiUtilTest, VersionsAndScales) {
  struct Case {
    const char* version;
    double scale;
    bool iOS7plus;
    bool twoX;
  };
  // is2xScreen needs both iOS 7 and a scale of exactly 2: version 6.1 fails at scale 2, and 7.0.1
  // fails at scale 3.
  for (Case c : {Case{"6.1", 2, false, true}, Case{"7.0", 1, true, false},
                 Case{"7.0.1", 3, true, false}, Case{"8.4", 2, true, true}}) {
    platform::DeviceProfile device;
    device.setSystemVersion(c.version);
    device.setScreenScale(c.scale);
    ParleyApiUtil util(device);
    EXPECT_EQ(util.isiOS7plus(), c.iOS7plus) << c.version;
    EXPECT_EQ(util.is2xScreen(), c.twoX) << c.version;
  }
}

TEST(ParleyApiUtilTest, Base64DecodesWholeGroupsOnly) {
  EXPECT_EQ(ParleyApiUtil::DecodeWithBase64("QQ=="), (base::Bytes{'A'}));
  // The fifth character starts a group that is never completed, so it is dropped and "QUJD" gives
  // ABC. Three characters hold no whole group, so the next line gets nothing.
  EXPECT_EQ(ParleyApiUtil::DecodeWithBase64("QUJDR"), (base::Bytes{'A', 'B', 'C'}));
  EXPECT_FALSE(ParleyApiUtil::DecodeWithBase64("QUJ"));
  EXPECT_FALSE(ParleyApiUtil::DecodeWithBase64(""));
  // "QQBC" decodes to the bytes 0x41, 0x00, 0x42. The text form stops at the zero, while the byte
  // form above has no such limit.
  EXPECT_EQ(ParleyApiUtil::DecodeBase64("QQBC"), "A");  // up to the first zero byte
  EXPECT_EQ(ParleyApiUtil::EncodeBase64("ABC"), "QUJD");
  EXPECT_FALSE(ParleyApiUtil::EncodeBase64(""));
  EXPECT_EQ(ParleyApiUtil::NsDataEncodeBase64(base::Bytes{0xff}), "/w==");
}

TEST(ParleyApiUtilTest, URLFormsAndTheInstalledVersion) {
  EXPECT_EQ(PYApi::getParleyUrl("py1"), "parley://app/py1/");
  EXPECT_EQ(PYApi::getParleyUrl("py1", "sendreq/?"), "parley://app/py1/sendreq/?");
  EXPECT_TRUE(PYApi::isAppOpenUrl("py1://anything", "py1"));
  // The scheme alone is not enough; "://" has to follow it.
  EXPECT_FALSE(PYApi::isAppOpenUrl("py1:/x", "py1"));
  EXPECT_FALSE(PYApi::isAppOpenUrl("py2://x", "py1"));
  EXPECT_EQ(ParleyApiUtil::getAppUrlWithPlatformId("s", "a=1"), "s://platformId=parley/a=1");
  EXPECT_EQ(ParleyApiUtil::getAppUrlWithPlatformId("s"), "s://platformId=parley");

  auto loop = std::make_shared<platform::FakeRunLoop>();
  platform::AppRouter router(loop, "com.portico.demo");
  testing::TempDir folder;
  auto pasteboards = *platform::PasteboardServer::create(folder.path());
  // The order matters: without the application the version is empty, with it but without a
  // published version it is "1.0", and the version on the pasteboard wins once it is there. The
  // SDK's own version stays 1.5 throughout.
  EXPECT_EQ(ParleyApiUtil::getSDKVersion(*pasteboards, router), "");
  router.installApp({"com.parley.app", {"parley"}, {}});
  EXPECT_EQ(ParleyApiUtil::getSDKVersion(*pasteboards, router), "1.0");
  EXPECT_TRUE(ParleyApiUtil::isAppInstalled(router, "parley"));
  auto info = pasteboards->pasteboardWithName("parley_sdk_infomation", true);
  info->setData(*ParleyApiUtil::dataFromPropertyList(
                    base::Value(base::Dictionary::make({{"version", base::Value("1.6")}}))),
                "content");
  EXPECT_EQ(ParleyApiUtil::getSDKVersion(*pasteboards, router), "1.6");
  EXPECT_EQ(PYApi::getApiVersion(), "1.5");
}

TEST(ParleyApiUtilTest, ThumbnailsAreJpegAtSixTenths) {
  auto image = platform::Image::fromRGBA(16, 16, base::Bytes(16 * 16 * 4, 90));
  ASSERT_TRUE(image.ok());
  auto message = message::PYMediaMessage::message();
  // A marker byte that is no real image: it shows that a null image leaves the old thumbnail alone
  // instead of clearing it.
  message->thumbData = base::Bytes{1};
  message->setThumbImage(nullptr);
  EXPECT_EQ(message->thumbData, (base::Bytes{1}));
  message->setThumbImage(&*image);
  // Equal bytes fix the quality at 0.6, and decoding them again shows that the result is a usable
  // image.
  EXPECT_EQ(message->thumbData, *image->JPEGRepresentation(0.6));
  EXPECT_TRUE(platform::Image::decode(*message->thumbData).ok());
}

}  // namespace
}  // namespace portico::sdk::parley
