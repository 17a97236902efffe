/*
 * Checks ParleySharing, HalloSharing and KokoSharing, which turn page calls into share requests
 * for a messaging SDK and report the result to the page. Recording fakes take the place of the
 * SDKs; the fixture hands them to the plugins through the context. A share goes through call,
 * which returns whatever was answered during the action, or through share, which also waits for
 * the SDK to receive the request because files and web thumbnails load off the main loop. The
 * callback id a plugin still holds marks the share that waits for a late answer, so many tests
 * check when it is kept, replaced or dropped.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "container/PageCallbackId.h"
#include "platform/media/Image.h"
#include "platform/runloop/fake/FakeRunLoop.h"
#include "platform/storage/Bundle.h"
#include "platform/storage/Sandbox.h"
#include "plugins/social/HalloSharing.h"
#include "plugins/social/KokoSharing.h"
#include "plugins/social/ParleySharing.h"
#include "sdk/koko_message/api/KokoApiInterfaceFacade.h"
#include "tests/plugins/social/SocialTestSupport.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/PlatformFixture.h"
#include "tests/support/TestPluginContext.h"

namespace portico::plugins {
namespace {

namespace py = sdk::parley::api;

// Parley as the plug-ins see it: installed or not, recording every request.
class RecordingParley : public sdk::parley::PYApiFacade {
 public:
  bool isPYAppInstalled() const override { return installed; }
  bool sendReq(const py::PYReq& request) override {
    // Throws before recording, so a raising send leaves requests unchanged.
    if (raises) throw std::runtime_error("refused");
    requests.push_back(request);
    return true;
  }
  bool registerApp(std::string_view appId) override {
    // Builds an owned string, since the view may not outlive the call.
    registered.emplace_back(appId);
    return true;
  }
  bool handleOpenURL(std::string_view, const sdk::parley::PYApiDelegate&) override { return false; }
  bool installed = true;
  bool raises = false;
  std::vector<py::PYReq> requests;
  std::vector<std::string> registered;
};

class RecordingHallo : public sdk::hallo::HLApiFacade {
 public:
  bool registerApp(std::string_view appId) override {
    registered.emplace_back(appId);
    return true;
  }
  bool isHLAppInstalled() override { return installed; }
  // Accepts a request whatever installed says, so a refusal for a missing client has to come from
  // the plugin.
  bool sendReq(const sdk::hallo::SendMessageToHLReq& request) override {
    requests.push_back(request);
    return true;
  }
  bool handleOpenURL(std::string_view, const sdk::hallo::HLApiDelegate&) override { return false; }
  bool installed = true;
  std::vector<sdk::hallo::SendMessageToHLReq> requests;
  std::vector<std::string> registered;
};

// Koko as the plug-in sees it: installed or not, answering sends with a scripted code.
class ScriptedKoko : public sdk::koko_message::KokoApiInterfaceFacade {
 public:
  int32_t sendReq(const std::shared_ptr<sdk::koko_message::KokoBaseReq>& r) override {
    // The flag tells the two routes apart: false for a send to Koko, true for one to the Plaza.
    // The request is recorded even when the scripted code is a refusal.
    requests.push_back({false, r});
    return code;
  }
  int32_t SendReqToPlaza(const std::shared_ptr<sdk::koko_message::KokoBaseReq>& r) override {
    requests.push_back({true, r});
    return code;
  }
  int32_t SendReqToKokoGroupTribe(const std::shared_ptr<sdk::koko_message::KokoBaseReq>&) override {
    return -1;
  }
  int32_t sendResp(const std::shared_ptr<sdk::koko_message::KokoBaseResp>&) override { return -1; }
  bool handleOpenURL(std::string_view,
                     const sdk::koko_message::KokoApiInterfaceDelegate&) override {
    return false;
  }
  bool isKokoInstalled() override { return installed; }
  bool isKokoSupportApi() override { return installed; }
  bool openKoko() override { return false; }
  std::string getKokoInstallUrl() override { return {}; }
  void getKokoUinOnlineStatues(
      std::vector<std::string>,
      std::weak_ptr<sdk::koko_message::KokoApiInterfaceDelegate>) override {}
  // Keeps whenSent without calling it, then goes through the normal route. A test can therefore
  // let the send return a code first and report the deferred outcome later, in an order of its
  // choosing.
  int32_t sendReqReportingDeferred(const std::shared_ptr<sdk::koko_message::KokoBaseReq>& r,
                                   bool toPlaza, DeferredSendResult whenSent) override {
    deferred.push_back(std::move(whenSent));
    return toPlaza ? SendReqToPlaza(r) : sendReq(r);
  }
  bool installed = true;
  int32_t code = 0;
  std::vector<std::pair<bool, std::shared_ptr<sdk::koko_message::KokoBaseReq>>> requests;
  std::vector<DeferredSendResult> deferred;  // one per share, in order
};

class SharingPluginsTest : public testing::PlatformFixture {
 protected:
  SharingPluginsTest() {
    // A picture inside the home, and one outside it.
    auto image = platform::Image::fromRGBA(2, 2, base::Bytes(16, 200));
    // The 16 bytes above are 2 x 2 pixels of 4 bytes each. It has to be a real picture, because a
    // local thumbnail is decoded again in a test.
    auto png = image->PNGRepresentation();
    picture_ = (home() / "Documents" / "pic.png").string();
    std::filesystem::create_directories(home() / "Documents");
    std::ofstream(picture_, std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()), png->size());
    // Same content as the picture inside the home, so when a share lacks this one, the location is
    // the reason and not the data.
    outside_ = (outsideDir_.path() / "secret.png").string();
    std::ofstream(outside_, std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()), png->size());
  }
  container::PluginContext context() {
    // Reads page_ at this moment, so a test that replaces the page must do so before it builds its
    // plugins.
    container::PluginContext c = testing::testPluginContext(page_);
    c.services.parley = parley_;
    c.services.hallo = hallo_;
    c.services.kokoMessage = koko_;
    return c;
  }
  template <typename Plugin>
  PageAnswer call(Plugin& plugin, const std::string& action, base::DictionaryRef options,
                  const std::string& id = "cb") {
    // The page keeps all its answers, so only growth shows that this call got one. With none, the
    // default PageAnswer has an empty text, which some tests check for.
    size_t before = pageAnswers(*page_).size();
    base::ArrayRef arguments = base::Array::make({base::Value(id)});
    // Stays alive until the helper returns, so the action runs with the caller derived from the id
    // in place.
    container::PTPlugin::CallerScope scope(plugin, testing::callerOfId(plugin, id));
    (*plugin.action(action))(*arguments, *options);
    std::vector<PageAnswer> answers = pageAnswers(*page_);
    return answers.size() > before ? answers.back() : PageAnswer{};
  }
  size_t answerCount() { return pageAnswers(*page_).size(); }
  // A share that names files or a web thumbnail: they are read off the main loop first, so the
  // test waits until `sdk` received the request; the answer of the call, if one came.
  template <typename Plugin, typename Sdk>
  PageAnswer share(Plugin& plugin, Sdk& sdk, const std::string& action, base::DictionaryRef options,
                   const std::string& id) {
    // Both counts are taken before the call, so a request or an answer that comes during the call
    // itself is noticed too.
    size_t before = sdk.requests.size();
    size_t answers = answerCount();
    call(plugin, action, std::move(options), id);
    spinUntil([&] { return sdk.requests.size() > before; }, std::chrono::seconds(30), "the share");
    std::vector<PageAnswer> all = pageAnswers(*page_);
    // Looks only at answers that had come by the time the request was seen; a share still waiting
    // for the SDK gives an empty one.
    return all.size() > answers ? all.back() : PageAnswer{};
  }

  std::shared_ptr<platform::FakeWebView> page_ = std::make_shared<platform::FakeWebView>();
  std::shared_ptr<RecordingParley> parley_ = std::make_shared<RecordingParley>();
  std::shared_ptr<RecordingHallo> hallo_ = std::make_shared<RecordingHallo>();
  std::shared_ptr<ScriptedKoko> koko_ = std::make_shared<ScriptedKoko>();
  testing::TempDir outsideDir_;
  std::string picture_;
  std::string outside_;
};

using Options = std::initializer_list<std::pair<std::string_view, base::Value>>;
base::DictionaryRef opts(Options entries) { return base::Dictionary::make(entries); }

TEST_F(SharingPluginsTest, ParleyErrorTable) {
  ParleySharing plugin(context());
  struct Case {
    const char* action;
    Options options;
    bool installed;
    const char* error;
  };
  // Rows also pin down the order of checks. The two sendMusic rows differ only in installed: with
  // no options and no client, the missing client is reported, so here installation is checked
  // before content. An empty webpageUrl counts as no address.
  const Case cases[] = {
      {"sendTxt", {}, true, "分享内容不能为空"},
      {"sendTxt", {{"text", "hi"}}, false, "畅聊客户端尚未安装"},
      {"sendPic", {}, true, "分享内容不能为空"},
      {"sendPic", {{"url", "http://x/p.png"}}, true, "分享图片不存在时，thum图片不存在"},
      {"sendPic", {{"url", "http://x/p.png"}}, false, "畅聊客户端尚未安装"},
      {"sendMusic", {}, true, "分享内容不能为空"},
      {"sendMusic", {}, false, "畅聊客户端尚未安装"},
      {"sendWebPage", {{"webpageUrl", ""}}, true, "分享地址不能为空"},
      {"sendWebPage", {{"webpageUrl", "http://x"}}, false, "畅聊客户端尚未安装"},
      {"sendVideo", {{"title", "t"}}, true, "分享地址不能为空"},
      {"registerApp", {{"appId", "py1"}}, false, "畅聊客户端尚未安装"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action + std::string(" ") + c.error);
    parley_->installed = c.installed;
    // No waiting is needed, since each of these calls is refused before anything is loaded.
    PageAnswer answer = call(plugin, c.action, opts(c.options));
    EXPECT_FALSE(answer.success);
    EXPECT_EQ(answer.status, 9);
    EXPECT_EQ(answer.text(), c.error);
  }
  // A refusal must leave no trace: no request, no registration and no id waiting for a late
  // answer.
  EXPECT_TRUE(parley_->requests.empty());
  EXPECT_TRUE(parley_->registered.empty());
  EXPECT_EQ(plugin.callbackId(), "");
}

TEST_F(SharingPluginsTest, ParleySharesCarryTheirContentAndKeepTheLastId) {
  ParleySharing plugin(context());
  // An empty text is content; scenes: missing → 0, any non-zero → 1.
  struct SceneCase {
    Options options;
    int32_t scene;
  };
  // The scene arrives as text and is folded to 0 or 1: "2" and "-1" both become 1, while "x" is
  // not a number and gives 0, like a missing one.
  for (const SceneCase& c :
       {SceneCase{{{"text", ""}}, 0}, SceneCase{{{"text", "a"}, {"sceneType", "1"}}, 1},
        SceneCase{{{"text", "a"}, {"sceneType", "2"}}, 1},
        SceneCase{{{"text", "a"}, {"sceneType", "-1"}}, 1},
        SceneCase{{{"text", "a"}, {"sceneType", "x"}}, 0}}) {
    size_t before = answerCount();
    // Ids follow the number of requests made so far, so the five calls are t0 to t4 and the last
    // id kept is t4.
    call(plugin, "sendTxt", opts(c.options), "t" + std::to_string(parley_->requests.size()));
    EXPECT_EQ(answerCount(), before);  // the answer comes later
    const auto& share = std::get<py::SendMessageToPYReq>(parley_->requests.back());
    EXPECT_TRUE(share.bText);
    EXPECT_EQ(share.scene, c.scene);
  }
  EXPECT_EQ(plugin.callbackId(), "t4");

  share(plugin, *parley_, "sendPic", opts({{"filePath", picture_}}), "pic");
  // Refers into the requests vector, which the next share may reallocate, so it must not be used
  // after sharing again.
  auto& pic = std::get<py::SendMessageToPYReq>(parley_->requests.back());
  ASSERT_TRUE(pic.message);
  auto& image = std::get<py::PYImageObject>(pic.message->mediaObject);
  EXPECT_TRUE(image.imageData && !image.imageData->empty());
  // Without a thum option no thumbnail is derived from the shared picture.
  EXPECT_FALSE(pic.message->thumbData);
  EXPECT_EQ(plugin.callbackId(), "pic");

  share(plugin, *parley_, "sendPic", opts({{"url", "http://x/p.png"}, {"thum", picture_}}), "pic2");
  auto& pic2 = std::get<py::SendMessageToPYReq>(parley_->requests.back());
  auto thumb = platform::Image::decode(*pic2.message->thumbData);
  ASSERT_TRUE(thumb.ok());  // a JPEG of the picture
  // A JPEG begins with 0xFF and a PNG with 0x89, so the thumbnail was encoded anew and is not the
  // file's own bytes.
  EXPECT_EQ((*pic2.message->thumbData)[0], 0xFF);
  EXPECT_EQ(std::get<py::PYImageObject>(pic2.message->mediaObject).imageUrl, "http://x/p.png");

  // A title alone is enough content for music. No file or web thumbnail is named, so the request
  // is recorded within the call.
  call(plugin, "sendMusic", opts({{"title", "only"}}), "m");
  auto& music = std::get<py::SendMessageToPYReq>(parley_->requests.back());
  EXPECT_EQ(music.message->title, "only");
  EXPECT_FALSE(music.bText);
  EXPECT_FALSE(music.text);

  share(plugin, *parley_, "sendVideo",
        opts({{"videoUrl", "http://v"}, {"description", "d"}, {"sceneType", "1"}}), "v");
  auto& video = std::get<py::SendMessageToPYReq>(parley_->requests.back());
  EXPECT_EQ(std::get<py::PYVideoObject>(video.message->mediaObject).videoUrl, "http://v");
  EXPECT_EQ(video.scene, 1);
  EXPECT_EQ(plugin.callbackId(), "v");
}

TEST_F(SharingPluginsTest, FilesOutsideTheHomeCountAsMissing) {
  ParleySharing plugin(context());
  // Both paths lie outside the home, yet the share is still sent; only the parts that could not be
  // read are absent.
  share(plugin, *parley_, "sendPic", opts({{"filePath", outside_}, {"thum", outside_}}), "p");
  auto& pic = std::get<py::SendMessageToPYReq>(parley_->requests.back());
  EXPECT_FALSE(std::get<py::PYImageObject>(pic.message->mediaObject).imageData);
  EXPECT_FALSE(pic.message->thumbData);
  // The text begins inside the home, but the first ".." leads from Documents back to the home and
  // the second to its parent. Comparing only the start of the path would let it through, so the
  // resolved location has to decide.
  std::string sneaky =
      (home() / "Documents" / ".." / ".." / outsideDir_.path().filename()).string() + "/secret.png";
  share(plugin, *parley_, "sendWebPage", opts({{"webpageUrl", "http://w"}, {"thum", sneaky}}), "w");
  auto& page = std::get<py::SendMessageToPYReq>(parley_->requests.back());
  EXPECT_FALSE(page.message->thumbData);
}

TEST_F(SharingPluginsTest, ParleyWebPageThumbnailMayBeAWebAddress) {
  testing::LoopbackHttpServer server;
  server.route("/t.jpg", testing::ScriptedResponse::ok("JPEGBYTES", "image/jpeg"));
  // The server shares a loaded machine with many other programs and may answer late: the loop
  // waits for it in real time instead of moving its clock on to the fetch's deadline meanwhile.
  loop().setIdleRealWait(std::chrono::seconds(30));
  ParleySharing plugin(context());
  share(plugin, *parley_, "sendWebPage",
        opts({{"webpageUrl", "http://w"}, {"title", "T"}, {"thum", server.url("/t.jpg")}}), "w");
  auto& page = std::get<py::SendMessageToPYReq>(parley_->requests.back());
  ASSERT_TRUE(page.message->thumbData);
  // These bytes are no decodable picture and still arrive unchanged, so a web thumbnail is passed
  // on as fetched, unlike a local one, which is encoded as JPEG.
  EXPECT_EQ(std::string(page.message->thumbData->begin(), page.message->thumbData->end()),
            "JPEGBYTES");
  EXPECT_EQ(page.message->title, "T");
  EXPECT_EQ(std::get<py::PYWebpageObject>(page.message->mediaObject).webpageUrl, "http://w");
}

// An HTTP server on 127.0.0.1 that answers one request with a head announcing 100,000 bytes and
// then sends one byte every 50 ms until it is destroyed.
class TricklingServer {
 public:
  TricklingServer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, which lets the system pick a free one; getsockname then reads back the
    // choice for url().
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(listen(listener_, 1), 0);
    EXPECT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
    // Started last, once the listener is listening and the port is known, because the thread uses
    // the listener straight away.
    thread_ = std::thread([this] {
      int peer = accept(listener_, nullptr, nullptr);
      if (peer < 0) return;
      char request[4096];
      (void)!read(peer, request, sizeof request);  // the request itself does not matter
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
      bool open = write(peer, head.data(), head.size()) > 0;
      // At most 2000 bytes over about 100 seconds, far short of the 100,000 announced, so the body
      // never completes and the client has to give up by itself.
      for (int i = 0; open && !stop_ && i < 2000; ++i) {
        open = write(peer, "x", 1) == 1;
        if (open) ++sent_;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      close(peer);
    });
  }
  ~TricklingServer() {
    // The order matters: the flag ends the sending loop at its next step, the shutdown wakes an
    // accept that nobody connected to, and the listener is closed only after the join because the
    // thread may still be using it.
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The body bytes sent so far.
  int sent() const { return sent_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  // Atomic, like the byte count below, because the test's thread and the server's thread both
  // touch them.
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

// Nothing a share names holds the main loop or fills memory: a thumbnail address that trickles a
// byte at a time ends at the fetch's deadline, and a FIFO, a 512 MB file, a link out of the home
// and a file outside it are all refused on the worker; each share then goes without that part.
TEST_F(SharingPluginsTest, HostileShareInputsNeitherBlockNorGrowAndTheShareStillGoes) {
  ParleySharing plugin(context());
  TricklingServer trickle;
  size_t before = parley_->requests.size();
  // Uses call and not share, since the test has to look at the state before the share goes out.
  call(plugin, "sendWebPage", opts({{"webpageUrl", "http://w"}, {"thum", trickle.url("/t.jpg")}}),
       "slow");
  // The call returned at once; the main loop goes on turning while the thumbnail trickles.
  EXPECT_EQ(parley_->requests.size(), before);
  bool turned = false;
  // This can run only if the loop keeps turning while the thumbnail is being fetched.
  loop().post([&] { turned = true; });
  ASSERT_TRUE(spinUntil([&] { return parley_->requests.size() > before; }, std::chrono::seconds(60),
                        "the trickling share"));
  EXPECT_TRUE(turned);
  EXPECT_GT(trickle.sent(), 0);  // the page's address was really being fetched
  // The deadline costs the share its thumbnail, not the share itself, and its id goes on waiting
  // as usual.
  EXPECT_FALSE(std::get<py::SendMessageToPYReq>(parley_->requests.back()).message->thumbData);
  EXPECT_EQ(plugin.callbackId(), "slow");

  const std::filesystem::path documents = home() / "Documents";
  // Opening a FIFO for reading normally blocks until someone opens it for writing, and here nobody
  // does.
  ASSERT_EQ(mkfifo((documents / "pipe.png").c_str(), 0600), 0);
  { std::ofstream big(documents / "big.png", std::ios::binary); }
  // Sets the length to 512 x 2^20 = 536,870,912 bytes without writing them, so the file is huge to
  // a reader but cheap to create.
  std::filesystem::resize_file(documents / "big.png", uint64_t{512} << 20);  // sparse
  // The link itself sits in the home and only its target does not, so the check has to follow it.
  std::filesystem::create_symlink(outside_, documents / "link.png");
  for (const std::filesystem::path& path :
       {documents / "pipe.png", documents / "big.png", documents / "link.png",
        std::filesystem::path(outside_)}) {
    SCOPED_TRACE(path.string());
    // The same path serves as picture and as thumbnail, so both loads meet each case.
    share(plugin, *parley_, "sendPic", opts({{"filePath", path.string()}, {"thum", path.string()}}),
          "p");
    const auto& pic = std::get<py::SendMessageToPYReq>(parley_->requests.back());
    EXPECT_FALSE(std::get<py::PYImageObject>(pic.message->mediaObject).imageData);
    EXPECT_FALSE(pic.message->thumbData);
  }
}

TEST_F(SharingPluginsTest, ParleyRegistrationAndInstallationAndRaisingSdk) {
  ParleySharing plugin(context());
  PageAnswer registered = call(plugin, "registerApp", opts({{"appId", "py1"}}));
  EXPECT_TRUE(registered.success);
  EXPECT_EQ(registered.text(), "OK");
  EXPECT_EQ(parley_->registered, std::vector<std::string>{"py1"});

  PageAnswer yes = call(plugin, "isInstalled", opts({}));
  EXPECT_TRUE(yes.success);
  // The state is wrapped in text: 0 comes as a success, while -1 for a missing client comes as an
  // error with status 9.
  EXPECT_EQ(yes.text(), "({state:0,msg:'畅聊已安装'})");
  parley_->installed = false;
  PageAnswer no = call(plugin, "isInstalled", opts({}));
  EXPECT_FALSE(no.success);
  EXPECT_EQ(no.status, 9);
  EXPECT_EQ(no.text(), "({state:-1,msg:'畅聊客户端尚未安装!'})");

  parley_->installed = true;
  parley_->raises = true;
  // The exception must not leave the plugin: it becomes an ordinary failure answer, and the id is
  // dropped since no late answer can follow.
  EXPECT_EQ(call(plugin, "sendTxt", opts({{"text", "x"}}), "r").text(), "分享失败");
  EXPECT_EQ(plugin.callbackId(), "");
}

TEST_F(SharingPluginsTest, HalloDiffersInOrderAndAnswersMediaAtOnce) {
  HalloSharing plugin(context());
  hallo_->installed = false;
  // Content is checked before installation for music; registration needs no Hallo.
  EXPECT_EQ(call(plugin, "sendMusic", opts({})).text(), "分享内容不能为空");
  EXPECT_EQ(call(plugin, "sendWebPage", opts({})).text(), "分享地址不能为空");
  // The address is given, so this call passes the content check and fails on installation instead.
  EXPECT_EQ(call(plugin, "sendVideo", opts({{"videoUrl", "v"}})).text(), "哈喽客户端尚未安装");
  EXPECT_TRUE(call(plugin, "registerApp", opts({{"appId", "hl1"}})).success);
  EXPECT_EQ(hallo_->registered, std::vector<std::string>{"hl1"});
  PageAnswer no = call(plugin, "isInstalled", opts({}));
  EXPECT_EQ(no.text(), "({state:-1,msg:'哈喽客户端尚未安装'})");

  hallo_->installed = true;
  EXPECT_EQ(call(plugin, "isInstalled", opts({})).text(), "({state:0,msg:'哈喽已安装安装'})");
  size_t before = answerCount();
  // A text share gets no answer during the call; its id is kept until Hallo reports back.
  call(plugin, "sendTxt", opts({{"text", "hello"}, {"sceneType", "1"}}), "text1");
  EXPECT_EQ(answerCount(), before);
  EXPECT_EQ(plugin.callbackId(), "text1");
  EXPECT_EQ(hallo_->requests.back().text, "hello");
  EXPECT_EQ(hallo_->requests.back().scene, 1);

  // A media share is answered under its own id once the request has been handed over, so share can
  // return that answer.
  PageAnswer pic = share(plugin, *hallo_, "sendPic", opts({{"filePath", picture_}}), "pic");
  EXPECT_TRUE(pic.success);
  EXPECT_EQ(pic.callbackId, "pic");
  EXPECT_EQ(plugin.callbackId(), "text1");  // only text shares wait for Hallo
  EXPECT_TRUE(
      std::get<sdk::hallo::HLImageObject>(hallo_->requests.back().message->mediaObject).imageData);
  EXPECT_TRUE(share(plugin, *hallo_, "sendWebPage",
                    opts({{"webpageUrl", "http://w"}, {"thum", picture_}}), "w")
                  .success);
  EXPECT_TRUE(hallo_->requests.back().message->thumbData);
  // Two media shares have gone out since, and neither replaced the waiting text share.
  EXPECT_EQ(plugin.callbackId(), "text1");
}

// A share answered 7 whose message then cannot go (Koko refused its preview, code 5) is answered
// with that failure once; one that went waits for Koko's answer; a share a later one replaced is
// not answered by the failure of its deferred send.
TEST_F(SharingPluginsTest, KokoDeferredSendFailureAnswersTheWaitingShareOnce) {
  KokoSharing plugin(context());
  auto share = [&](const std::string& id) {
    // With code 7 the call is left unanswered, hence the empty text expected below, and its
    // outcome depends on the deferred callback.
    koko_->code = 7;
    EXPECT_EQ(
        call(plugin, "sendURLToKoko",
             opts({{"title", "T"}, {"url", "http://news/1"}, {"imageUrl", "http://img/1"}}), id)
            .text(),
        "");
    // Hands out this share's own callback, so the test can report several shares in any order.
    return koko_->deferred.back();
  };
  size_t before = answerCount();
  auto first = share("k1");
  // Zero means the message went, so k1 stays held for Koko's later answer.
  first(0);
  EXPECT_EQ(answerCount(), before);
  EXPECT_EQ(plugin.callbackId(), "k1");

  auto second = share("k2");
  auto third = share("k3");
  // k3 has replaced k2 by now, so the failure of k2's send must neither answer anyone nor clear
  // k3.
  second(5);
  EXPECT_EQ(answerCount(), before);
  EXPECT_EQ(plugin.callbackId(), "k3");
  // This one belongs to the waiting share, so code 5 becomes an error answer with the same text an
  // immediate 5 would give.
  third(5);
  ASSERT_EQ(answerCount(), before + 1);
  PageAnswer answer = pageAnswers(*page_).back();
  EXPECT_EQ(answer.callbackId, "k3");
  EXPECT_EQ(answer.status, 9);
  EXPECT_EQ(answer.text(), "发送内容不合法");
  // Answering the failure also cleared the id, so a late answer from Koko would find nobody.
  EXPECT_EQ(plugin.takeCallbackId(), "");
  // Reporting the same failure again must not produce a second answer.
  third(5);
  EXPECT_EQ(answerCount(), before + 1);
}

// A share waiting for the messaging application's late answer belongs to the document that made
// it: when that document ends, nobody waits any more (the late answer finds no call), while the
// end of another document (a frame, when the page's share waits) leaves the waiting share alone.
TEST_F(SharingPluginsTest, AWaitingShareIsDroppedWithItsDocument) {
  // Replaced before any context is built, so that all three plugins work on this page.
  page_ = platform::FakeWebView::showingAPage();
  koko_->code = 0;
  ParleySharing parley(context());
  HalloSharing hallo(context());
  KokoSharing koko(context());
  // Both references name the same object: one is used to run the action, the other to take the
  // waiting id.
  struct Plugin {
    const char* name;
    container::PTPlugin& plugin;
    container::SharingPlugin& sharing;
    const char* action;
  };
  const Plugin plugins[] = {{"Parley", parley, parley, "sendTxt"},
                            {"Hallo", hallo, hallo, "sendTxt"},
                            {"Koko", koko, koko, "sendURLToKoko"}};
  struct Case {
    const char* name;
    std::vector<bool> callers;  // in order: true for the frame, false for the page
    bool pageWaits;
  };
  const Case cases[] = {{"the frame's share", {true}, false},
                        {"the page's share", {false}, true},
                        {"the page's share after the frame's", {true, false}, true}};
  for (const Plugin& p : plugins) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(p.name) + ": " + c.name);
      const uint64_t page = page_->pageDocument();
      // Each case commits a new frame, because the one before was removed at the end of its case.
      const uint64_t frame =
          page_->commitFrameDocument(page, "https://frame.test/", "https://frame.test");
      for (bool byFrame : c.callers) {
        // The options hold both a text and an address, so one set suits sendTxt as well as
        // sendURLToKoko. Binding the id to its document is what lets the plugin tell whose share
        // is waiting.
        call(p.plugin, p.action, opts({{"text", "hi"}, {"url", "http://news/1"}}),
             container::bindCallbackId(byFrame ? frame : page, byFrame ? "frame" : "page"));
      }
      page_->removeFrameDocument(frame);
      // Taking the id also clears it, so the next case starts with nobody waiting. In the third
      // case the page's share had already replaced the frame's, so removing the frame must not
      // touch it.
      EXPECT_EQ(p.sharing.takeCallbackId(),
                c.pageWaits ? container::bindCallbackId(page, "page") : "");
    }
  }
  EXPECT_TRUE(page_->scriptsForOtherPages().empty());
}

// A share still fetching its thumbnail when its document ends is not sent (nobody would hear how it
// went) and its fetch stops; a frame's end leaves the page's share to go.
TEST_F(SharingPluginsTest, AMediaShareOfAnEndedDocumentIsNotSent) {
  page_ = platform::FakeWebView::showingAPage();
  testing::LoopbackHttpServer stalling;
  // The server takes the request but never completes it, which holds the share in its loading
  // phase for as long as the test needs.
  stalling.setHandler(
      [](const testing::RecordedRequest&) { return testing::ScriptedResponse::stall(); });
  ParleySharing plugin(context());
  for (const bool byFrame : {true, false}) {
    SCOPED_TRACE(byFrame ? "the frame's share" : "the page's share");
    const uint64_t page = page_->pageDocument();
    const uint64_t frame =
        page_->commitFrameDocument(page, "https://frame.test/", "https://frame.test");
    const size_t before = parley_->requests.size();
    const size_t fetches = stalling.requestCount();
    call(plugin, "sendWebPage", opts({{"webpageUrl", "http://w"}, {"thum", stalling.url("/t")}}),
         container::bindCallbackId(byFrame ? frame : page, "share"));
    // The document may end only once the fetch is under way; otherwise the test would not cover a
    // share that is still loading. The count is compared with its earlier value because one server
    // serves both rounds.
    spinUntil([&] { return stalling.requestCount() > fetches; }, std::chrono::seconds(30),
              "the thumbnail's fetch");
    page_->removeFrameDocument(frame);
    // Past the fetch's deadline: a share still loading would go now, without its thumbnail.
    loop().advance(platform::seconds(social::ShareMediaLoader::kFetchSeconds + 1));
    loop().runUntilIdle();
    // The removed frame made the share in the first round, so nothing is sent. In the second round
    // the page made it, so it goes out at the deadline without its thumbnail: one more request.
    EXPECT_EQ(parley_->requests.size(), before + (byFrame ? 0 : 1));
  }
  EXPECT_TRUE(page_->scriptsForOtherPages().empty());
}

TEST_F(SharingPluginsTest, KokoCodeTableKeepsTheIdOnlyForZeroAndSeven) {
  KokoSharing plugin(context());
  struct Case {
    int32_t code;
    const char* error;  // null: kept for the late answer
  };
  // Codes 0 and 7 are the two that leave the call waiting. The codes 3, 5, 10000 and 10001 share
  // one text about invalid content, and -1, 2 and 8 share the general failure.
  const Case cases[] = {{-1, "发送失败"},
                        {0, nullptr},
                        {1, "未安装Koko"},
                        {2, "发送失败"},
                        {3, "发送内容不合法"},
                        {4, "发送内容为空"},
                        {5, "发送内容不合法"},
                        {6, "应用未注册"},
                        {7, nullptr},
                        {8, "发送失败"},
                        {10000, "发送内容不合法"},
                        {10001, "发送内容不合法"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    koko_->code = c.code;
    // A separate id per code shows whether this very call is the one being held.
    std::string id = "k" + std::to_string(c.code);
    size_t before = answerCount();
    PageAnswer answer = call(plugin, "sendURLToKoko",
                             opts({{"title", "T"},
                                   {"content", "C"},
                                   {"url", "http://news/1"},
                                   {"imageUrl", "http://img/1.png"}}),
                             id);
    if (c.error) {
      EXPECT_EQ(answer.text(), c.error);
      // Compares with this call's id and not with an empty string: the point is that a refused
      // share does not stay waiting.
      EXPECT_NE(plugin.callbackId(), id);
    } else {
      EXPECT_EQ(answerCount(), before);
      EXPECT_EQ(plugin.callbackId(), id);
    }
  }
  // The first request belongs to code -1. It was recorded although it was refused, so its content
  // can still be checked here.
  auto request =
      std::dynamic_pointer_cast<sdk::koko_message::SendMessageToKokoReq>(koko_->requests[0].second);
  auto news = std::dynamic_pointer_cast<sdk::koko_message::KokoApiNewsObject>(request->message);
  ASSERT_TRUE(news);
  EXPECT_EQ(news->url->absoluteString(), "http://news/1");
  EXPECT_EQ(news->title, "T");
  EXPECT_EQ(news->description, "C");
  EXPECT_EQ(news->previewImageURL->absoluteString(), "http://img/1.png");
  // False marks the route to Koko itself; the Plaza action below has to set the flag.
  EXPECT_FALSE(koko_->requests[0].first);

  koko_->code = 0;
  // The address alone is enough; title, content and preview may be missing.
  call(plugin, "sendURLToPlaza", opts({{"url", "http://n"}}), "plaza");
  EXPECT_TRUE(koko_->requests.back().first);
  EXPECT_EQ(plugin.callbackId(), "plaza");

  EXPECT_EQ(call(plugin, "isInstalled", opts({})).text(), "({state:0,msg:'Koko已安装'})");
  koko_->installed = false;
  // The scripted code is still 0, so this refusal can only come from the plugin's own installation
  // check.
  EXPECT_EQ(call(plugin, "sendURLToKoko", opts({{"url", "http://n"}})).text(), "Koko未安装!");
  PageAnswer no = call(plugin, "isInstalled", opts({}));
  EXPECT_EQ(no.status, 9);
  EXPECT_EQ(no.text(), "({state:-1,msg:'Koko未安装!'})");
}

}  // namespace
}  // namespace portico::plugins
