/*
 * Tests the screen on which a user frames a picture and hands it over as a head image, first alone
 * and then opened by a ZuzurivOAuth session. In the tests of the screen alone, a delegate records
 * the cropped images and answers with a sequence number that stands for an accepted or refused
 * upload. A tap on the select button is handled in two steps: the button changes at once, and the
 * crop is handed over when the loop advances. Statistics reports are read back from the requests
 * the local server recorded.
 */
#include "sdk/koko_openapi/ui/SetHeadImageViewController.h"

#include <algorithm>
#include <cmath>

#include "platform/media/Image.h"
#include "platform/net/Reachability.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/UIDriver.h"
#include "platform/ui/Window.h"
#include "sdk/koko_openapi/ZuzurivDelegates.h"
#include "sdk/koko_openapi/ZuzurivOAuth.h"
#include "sdk/koko_openapi/net/APIResponse.h"
#include "sdk/koko_openapi/ui/UINotifyView.h"
#include "sdk/koko_openapi/ui/ZZUiKit.h"
#include "tests/sdk/koko_openapi/KokoFixture.h"

namespace portico::sdk::koko_openapi {
namespace {

std::shared_ptr<platform::Image> picture(uint32_t w, uint32_t h) {
  // Widening to size_t first keeps the product from being computed in 32 bits.
  base::Bytes rgba(size_t{w} * h * 4);
  // Red holds the column and green the row, so pixels differ by position. With w = 640, i = 2564
  // is pixel 641: column 1, row 1. Values above 255 wrap around.
  for (size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = static_cast<uint8_t>((i / 4) % w);
    rgba[i + 1] = static_cast<uint8_t>((i / 4) / w);
    rgba[i + 3] = 0xff;
  }
  return std::make_shared<platform::Image>(*platform::Image::fromRGBA(w, h, std::move(rgba)));
}

class SetHeadImageTest : public KokoFixture {
 protected:
  SetHeadImageTest() {
    // This window is key before the screen opens, so a test can check that it becomes key again
    // afterwards.
    appWindow_ = std::make_shared<platform::Window>(platform::Rect{{0, 0}, {375, 667}});
    appWindow_->setRootViewController(std::make_shared<platform::ViewController>());
    appWindow_->makeKeyAndVisible(platform().application);
  }
  // A screen on a `width` × `height` device, loaded, with a delegate that records what it gets.
  std::shared_ptr<SetHeadImageViewController> screen(double width, double height) {
    // Has to precede loading the view, since the zoom limits and the layout follow the screen's
    // width.
    device_->setScreenSize(width, height);
    auto s = std::make_shared<SetHeadImageViewController>(context().uiServices(),
                                                          context().dataReport());
    delegate_ = std::make_shared<SetHeadImageDelegate>();
    // The returned number becomes the screen's seq(); a negative one refuses the picture.
    delegate_->didFinishedSetUserLocalPic = [this](SetHeadImageViewController&,
                                                   const platform::Image& image,
                                                   const std::string& name) {
      handed_.push_back({static_cast<double>(image.width()), static_cast<double>(image.height())});
      names_.push_back(name);
      return nextSeq_;
    };
    delegate_->didCancelled = [this](int32_t seq) {
      cancelled_.push_back(seq);
      return true;
    };
    s->setDelegate(delegate_);
    (void)s->view();
    return s;
  }
  std::vector<std::string> reportedActions() {
    std::vector<std::string> actions;
    for (const auto& r : server_.requests()) {
      // The marker is 8 characters long and an action has 5 digits, so "&nValue=10654" yields
      // "10654".
      const size_t at = r.target.find("&nValue=");
      if (r.target.rfind("/report/report?", 0) == 0 && at != std::string::npos) {
        actions.push_back(r.target.substr(at + 8, 5));
      }
    }
    return actions;
  }

  // The "elt" (seconds) of the first report of `action` among the requests from the `from`th on,
  // if any.
  std::optional<std::string> reportedTime(const std::string& action, size_t from) {
    const std::vector<testing::RecordedRequest> requests = server_.requests();
    for (size_t i = from; i < requests.size(); ++i) {
      const testing::RecordedRequest& r = requests[i];
      if (r.target.rfind("/report/report?", 0) != 0 ||
          r.target.find("&nValue=" + action) == std::string::npos) {
        continue;
      }
      const size_t at = r.target.find("elt=");
      // A report without the time returns an empty string, not nothing: a waiting test stops and
      // its comparison fails, instead of waiting for a report that already came.
      if (at == std::string::npos) return std::string();
      // The length runs up to the next "&". In "elt=7&" the marker is at 0 and the "&" at 5, so
      // one character is taken; if no "&" follows, substr takes the rest.
      return r.target.substr(at + 4, r.target.find('&', at) - (at + 4));
    }
    return std::nullopt;
  }

  std::shared_ptr<platform::Window> appWindow_;
  std::shared_ptr<SetHeadImageDelegate> delegate_;
  std::vector<platform::Size> handed_;
  std::vector<std::string> names_;
  std::vector<int32_t> cancelled_;
  // Accepted by default; a test sets -1 to make the delegate refuse.
  int32_t nextSeq_ = 7;
};

TEST_F(SetHeadImageTest, ZoomLimitsAndCropsFollowTheHole) {
  // The minimum zoom fits the picture's shorter side to the screen's width, and the maximum is
  // twice that but at least 1. The hole is 2 points narrower than the screen: at 320 wide and zoom
  // 320/480 it covers 318 / 0.667 = 477 pixels. Larger crops are scaled down to 640, as with 4000
  // × 3000, where the hole covers about 1526 pixels.
  struct {
    double width, height;
    uint32_t w, h;
    double minZoom, maxZoom;
    double cropSide;  // at the minimum zoom, in picture pixels
    platform::Size handed;
  } const cases[] = {
      {320, 568, 640, 480, 320.0 / 480, 640.0 / 480, 318 / (320.0 / 480), {478, 478}},
      {320, 568, 4000, 3000, 320.0 / 1536, 1.0, 318 / (320.0 / 1536), {640, 640}},
      {375, 667, 640, 480, 375.0 / 480, 750.0 / 480, 373 / (375.0 / 480), {478, 478}},
      {375, 667, 2048, 2048, 375.0 / 2048, 1.0, 373 / (375.0 / 2048), {640, 640}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " " + std::to_string(c.w));
    // The rows share this vector, and each expects exactly one picture of its own.
    handed_.clear();
    auto s = screen(c.width, c.height);
    s->setImage(picture(c.w, c.h));
    // Pictures of more than 2048 × 2048 pixels are reduced first: 4000 × 3000 becomes 2048 × 1536,
    // while exactly 2048 × 2048 stays as it is.
    const bool big = uint64_t{c.w} * c.h > 2048u * 2048u;
    EXPECT_EQ(s->image()->width(), big ? 2048u : c.w);
    EXPECT_EQ(s->image()->height(), big ? 1536u : c.h);
    EXPECT_NEAR(s->scrollView()->minimumZoomScale(), c.minZoom, 1e-6);
    EXPECT_NEAR(s->scrollView()->maximumZoomScale(), c.maxZoom, 1e-6);
    EXPECT_NEAR(s->scrollView()->zoomScale(), c.minZoom, 1e-6);
    const platform::Rect crop = s->cropRect();
    EXPECT_NEAR(crop.size.width, c.cropSide, 1e-3);
    // The square framed at the start is the picture's middle.
    EXPECT_NEAR(crop.origin.x + crop.size.width / 2, s->image()->width() / 2.0, 2);
    EXPECT_NEAR(crop.origin.y + crop.size.height / 2, s->image()->height() / 2.0, 2);
    s->selectBtnClick();
    // Disabled at once, before the picture is handed over, so a second tap can't start another
    // upload.
    EXPECT_FALSE(s->selectBtn()->isEnabled());
    loop().advance(std::chrono::milliseconds(10));
    ASSERT_EQ(handed_.size(), 1u);
    EXPECT_NEAR(handed_[0].width, c.handed.width, 1);
    EXPECT_NEAR(handed_[0].height, c.handed.height, 1);
    EXPECT_EQ(names_.back(), "kokoPic");
    EXPECT_EQ(s->seq(), 7);
  }
}

TEST_F(SetHeadImageTest, NicknamesAreShortenedByWeight) {
  // A Latin letter weighs 1 and a Chinese character 2, against a limit of 24. Exactly 24 stays
  // whole, as 24 letters or 12 characters. Longer names leave room for the ellipsis: 26 letters
  // keep 23, and 13 characters keep 11, because a twelfth would already fill the limit.
  struct {
    std::string in, out;
  } const cases[] = {
      {"abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnopqrstuvw…"},
      {"abcdefghijklmnopqrstuvwx", "abcdefghijklmnopqrstuvwx"},
      {"一二三四五六七八九十一二", "一二三四五六七八九十一二"},
      {"一二三四五六七八九十一二三", "一二三四五六七八九十一…"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SetHeadImageViewController::stringByZZOSDKTruncateWithDotAtLimit(24, c.in), c.out);
  }
  auto s = screen(320, 568);
  EXPECT_TRUE(s->setViewControllerData(base::Dictionary::make({{"nick", "abcd"}})));
  // An empty nickname is refused and the label keeps the previous one.
  EXPECT_FALSE(s->setViewControllerData(base::Dictionary::make({{"nick", ""}})));
  EXPECT_EQ(s->nickLabel()->text(), "abcd");
  // Icon (18 points) and 36 points of text, 3.5 apart, centred together.
  EXPECT_EQ(s->kokoImage()->frame().origin.x, (320 - 36 - 18) / 2);
  // The gap isn't part of the centring: the icon starts at (320 - 54) / 2 = 133, and the text at
  // 133 + 18 + 3.5 = 154.5.
  EXPECT_EQ(s->nickLabel()->frame().origin.x, (320 - 36 - 18) / 2 + 18 + 3.5);
}

TEST_F(SetHeadImageTest, ReturningDuringAnUploadHandsOverAgainAndAMemoryWarningCancels) {
  auto s = screen(320, 568);
  s->setImage(picture(640, 480));
  s->selectBtnClick();
  loop().advance(std::chrono::milliseconds(10));
  ASSERT_EQ(handed_.size(), 1u);
  EXPECT_TRUE(s->isSetUserPic());
  // The upload hasn't been answered yet, so coming back to the foreground hands the picture over a
  // second time.
  platform().notificationCenter->post(platform::kApplicationDidBecomeActiveNotification, nullptr);
  loop().advance(std::chrono::milliseconds(10));
  EXPECT_EQ(handed_.size(), 2u);
  // The delegate refuses twice (the crop, then the middle): the button comes back, silently.
  nextSeq_ = -1;
  s->selectBtnClick();
  loop().advance(std::chrono::milliseconds(10));
  // Two earlier hand-overs plus two refused attempts from this one tap.
  EXPECT_EQ(handed_.size(), 4u);
  EXPECT_TRUE(s->selectBtn()->isEnabled());
  EXPECT_FALSE(s->notify());
  s->didReceiveMemoryWarning();
  EXPECT_EQ(cancelled_, std::vector<int32_t>{-1});
}

TEST_F(SetHeadImageTest, UnreachableHostShowsTheToastAndSendsNothing) {
  auto s = screen(320, 568);
  s->setImage(picture(640, 480));
  // Only this host is made unreachable, and before the tap, because the tap is what consults it.
  reachability_->setFlags("web.koko.invalid", 0);
  s->selectBtnClick();
  loop().advance(std::chrono::milliseconds(10));
  EXPECT_TRUE(handed_.empty());
  ASSERT_TRUE(s->notify());
  EXPECT_EQ(s->notify()->text(), "网络有问题，检查一下网络再重试:)");
  EXPECT_EQ(s->selectBtn()->title(), "重试");
  EXPECT_TRUE(s->selectBtn()->isEnabled());
  // After a success the screen would ask to close by now; after a network failure it must stay
  // open.
  loop().advance(std::chrono::milliseconds(1100));
  EXPECT_TRUE(cancelled_.empty());
  // A drag and "取消" are reported; the cancel asks the delegate to close, with no upload.
  s->scrollView()->drag(5, 5);
  s->cancelBtnClick();
  EXPECT_EQ(cancelled_, std::vector<int32_t>{-1});
  // Reports reach the server in their own time and in no fixed order, so the test waits until both
  // are there.
  waitFor(
      [&] {
        auto a = reportedActions();
        return std::find(a.begin(), a.end(), "10654") != a.end() &&
               std::find(a.begin(), a.end(), "10656") != a.end();
      },
      "the drag and cancel reports");
}

// The time on the screen the statistics server gets is the time it was shown: setting the wall
// clock changes nothing, and a machine asleep meanwhile (nobody sees the screen) adds nothing.
TEST_F(SetHeadImageTest, TheTimeOnTheScreenIsTheTimeItWasShown) {
  struct {
    const char* name;
    // `step` moves the wall clock only, and `asleep` is time the machine spends suspended.
    std::chrono::seconds step, asleep;
  } const cases[] = {
      {"clock back a day", std::chrono::hours(-24), std::chrono::seconds(0)},
      {"clock forward a year", std::chrono::hours(366 * 24), std::chrono::seconds(0)},
      {"an hour asleep", std::chrono::seconds(0), std::chrono::hours(1)},
  };
  const char* const buttons[] = {"10656", "10655"};  // "取消", "选取"
  for (const auto& c : cases) {
    for (const char* action : buttons) {
      SCOPED_TRACE(std::string(c.name) + ", " + action);
      // The server keeps the reports of earlier rounds, so the search starts at this round's first
      // request.
      const size_t before = server_.requestCount();
      auto s = screen(320, 568);
      s->setImage(picture(640, 480));
      // Four seconds here and three after the disturbance make the expected 7. Measured by the
      // wall clock, a day back would give a negative time; counting the sleep would give 3607.
      clock_->advance(std::chrono::seconds(4));
      clock_->step(c.step);
      clock_->suspend(c.asleep);
      clock_->advance(std::chrono::seconds(3));
      if (std::string(action) == "10656") {
        s->cancelBtnClick();
      } else {
        s->selectBtnClick();
      }
      waitFor([&] { return reportedTime(action, before).has_value(); }, "the report");
      EXPECT_EQ(reportedTime(action, before), "7");
    }
  }
}

TEST_F(SetHeadImageTest, TheSessionUploadsAndTheScreenClosesAfterSuccess) {
  std::string answer = "{\"ret\":100}";
  // The handler reads `answer` by reference, so changing the string later changes the next
  // upload's reply. Other requests, such as reports, get an empty object.
  server_.setHandler([&answer](const testing::RecordedRequest& r) {
    if (r.target.find("/user/set_user_face") == 0) {
      return testing::ScriptedResponse::ok(answer, "application/json");
    }
    return testing::ScriptedResponse::ok("{}", "application/json");
  });
  auto delegate = std::make_shared<ZuzurivSessionDelegate>();
  std::vector<int64_t> answers;
  delegate->setUserHeadpicResponse = [&answers](const APIResponseRef& r) {
    answers.push_back(r->detailRetCode);
  };
  int closed = 0;
  delegate->zuzurivOAuthDoCloseViewController =
      [&closed](const std::shared_ptr<platform::ViewController>&) { ++closed; };
  auto session = ZuzurivOAuth::initWithAppId(context(), "222222", delegate);
  session->setAccessToken("T");
  // Counted from the test's own clock, so the token is still valid for an hour.
  session->setExpirationDate(clock_->now() + std::chrono::hours(1));
  session->setOpenIdValue("O");
  session->setUserNick("Nick");
  RequestParams params;
  params.set("pic", *picture(640, 480));
  ASSERT_TRUE(session->setUserHeadpic(params));
  auto kit = session->tcUiKit();
  ASSERT_TRUE(kit->window());
  // The session shows the screen in a window of its own, which takes over as key window from
  // appWindow_.
  EXPECT_EQ(platform().application->keyWindow(), kit->window());
  loop().advance(std::chrono::milliseconds(10));
  platform::UIDriver driver(platform().application);
  auto screens = driver.screens();
  ASSERT_FALSE(screens.empty());
  EXPECT_EQ(screens.back().className, "SetHeadImageViewController");
  EXPECT_EQ(screens.back().buttons, (std::vector<std::string>{"取消", "选取"}));

  // "ret" 100: the error toast, the screen stays with "重试".
  ASSERT_OK(driver.tap("选取"));
  loop().advance(std::chrono::milliseconds(10));
  waitFor([&] { return !answers.empty(); }, "the upload's answer");
  // The cast relies on the class name checked above. Holding the pointer also lets the test read
  // the toast after the second upload.
  auto screen =
      std::static_pointer_cast<SetHeadImageViewController>(kit->window()->rootViewController());
  ASSERT_TRUE(screen->notify());
  EXPECT_EQ(screen->notify()->text(), "设置出错了，请重新登录再尝试下呢:)");
  EXPECT_EQ(screen->selectBtn()->title(), "重试");
  // Longer than the 1.2 seconds in which a successful upload closes the screen, so the window
  // still being there shows that an error doesn't close it.
  loop().advance(std::chrono::milliseconds(1300));
  EXPECT_TRUE(kit->window());

  // "ret" 0: "设置成功", and 1.1 s later the screen asks to close; 0.1 s after, it is gone.
  answer = "{\"ret\":0}";
  // The button is found by its title, which the failure changed from "选取" to "重试".
  ASSERT_OK(driver.tap("重试"));
  loop().advance(std::chrono::milliseconds(10));
  waitFor([&] { return answers.size() == 2; }, "the second answer");
  EXPECT_EQ(screen->notify()->text(), "设置成功");
  // The wait is split in two to catch the moment between asking to close and closing: after 1.1
  // seconds the window must still exist, and 0.1 seconds later it must not.
  loop().advance(std::chrono::milliseconds(1100));
  EXPECT_TRUE(kit->window());
  loop().advance(std::chrono::milliseconds(100));
  EXPECT_FALSE(kit->window());
  EXPECT_EQ(closed, 1);
  // Closing gives the key status back to the application's own window.
  EXPECT_EQ(platform().application->keyWindow(), appWindow_);
  const std::vector<std::string> expected = {"10653", "10655", "10660", "10657", "10658", "10659"};
  // Waits for the number of reports first, then looks for each action without regard to order.
  waitFor([&] { return reportedActions().size() >= expected.size(); }, "reports");
  std::vector<std::string> actions = reportedActions();
  for (const auto& a : expected) {
    EXPECT_NE(std::find(actions.begin(), actions.end(), a), actions.end()) << a;
  }
}

}  // namespace
}  // namespace portico::sdk::koko_openapi
