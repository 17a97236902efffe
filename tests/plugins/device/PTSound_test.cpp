#include "plugins/device/PTSound.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "platform/media/AudioPlayer.h"
#include "platform/media/fake/FakeAudioSession.h"
#include "platform/media/gstreamer/AudioPipeline.h"
#include "platform/net/URL.h"
#include "platform/runloop/fake/FakeRunLoop.h"
#include "platform/runloop/glib/GlibRunLoop.h"
#include "platform/storage/Sandbox.h"
#include "platform/webview/fake/FakeWebView.h"
#include "plugins/device/KAudioRecorder.h"
#include "tests/plugins/device/DevicePage.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/PatientPipelines.h"
#include "tests/support/Processes.h"
#include "tests/support/ScopedAudioElement.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"
#include "tests/support/WavFile.h"

namespace portico::plugins {
namespace {

namespace fs = std::filesystem;

// The status call of the page for `id`: Portico.Media.onStatus("<id>",<kind>,<value>);
std::string status(const std::string& id, int kind, const std::string& value) {
  return "Portico.Media.onStatus(\"" + id + "\"," + std::to_string(kind) + "," + value + ");";
}

class PTSoundTest : public testing::DevicePageFixture {
 protected:
  using DevicePageFixture::DevicePageFixture;
  PTSoundTest() = default;

  void SetUp() override {
    session = std::make_shared<platform::FakeAudioSession>();
    platform().audioSession = session;
    // 1.5 s of sound at 8 kHz in the web folder.
    ASSERT_TRUE(portico::testing::writeWavFile(bundleDir() / "www" / "a.wav", 8000, 12000));
    startPage(base::Dictionary::make({{"com.portico.media", base::Value("PTSound")}}));
  }
  void media(const std::string& action, const std::string& arguments,
             const std::string& options = "{}") {
    pageCalls("com.portico.media", action, arguments, options);
  }
  // The page scripts since the last look, without the bridge's own.
  std::vector<std::string> pageScripts() {
    std::vector<std::string> out;
    for (std::string& script : scripts()) {
      if (script.rfind("Portico.commandQueueFlushing", 0) == 0 ||
          script == container::kReadQueueScript) {
        continue;
      }
      out.push_back(std::move(script));
    }
    return out;
  }
  // The page scripts written later, by the loop: waits for the first. A player is set up in the
  // background (a file read, a network source loaded), so play and prepare answer this way.
  std::vector<std::string> scriptsToCome() {
    EXPECT_TRUE(pageScripts().empty());  // nothing was written at once
    EXPECT_TRUE(spinUntil([&] { return !page->evaluatedScripts().empty(); }));
    return pageScripts();
  }
  std::shared_ptr<PTSound> plugin() {
    return std::dynamic_pointer_cast<PTSound>(delegate->getCommandInstance("com.portico.media"));
  }
  // The plug-in's key of the page's media id `id`.
  std::string key(const std::string& id) {
    return PTSound::mediaKey(container::Caller(page->pageDocument(), nullptr), id);
  }
  // A sound server on loopback shares a loaded machine with many other programs and may answer
  // late: from now on the loop waits for it in real time instead of moving its clock on to the
  // load's time-out (kNetworkSourceTimeout) meanwhile.
  void awaitServersInRealTime() { loop().setIdleRealWait(std::chrono::seconds(30)); }
  std::shared_ptr<platform::FakeAudioSession> session;
};

TEST_F(PTSoundTest, PlayWritesDurationAndRunningThenStoppedAtTheEnd) {
  media("play", R"(["c","m1","a.wav"])");
  EXPECT_EQ(scriptsToCome(),
            std::vector<std::string>{status("m1", 2, "1.500") + "\n" + status("m1", 1, "2")});
  EXPECT_TRUE(session->isActive());
  EXPECT_EQ(session->category(), platform::kAudioSessionCategoryPlayback);
  loop().advance(platform::seconds(1.499));
  EXPECT_TRUE(pageScripts().empty());
  loop().advance(platform::seconds(0.002));
  EXPECT_EQ(pageScripts(), std::vector<std::string>{status("m1", 1, "4")});
  EXPECT_FALSE(session->isActive());
}

TEST_F(PTSoundTest, NumberOfLoopsByTotalPlayTime) {
  struct Case {
    const char* options;
    double seconds;
  };
  const Case cases[] = {
      {R"({"numberOfLoops":1})", 1.5}, {"{}", 1.5}, {R"({"numberOfLoops":3})", 4.5}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const std::string id = "m" + std::to_string(++n);
    media("play", R"(["c",")" + id + R"(","a.wav"])", c.options);
    scriptsToCome();
    loop().advance(platform::seconds(c.seconds - 0.01));
    EXPECT_TRUE(pageScripts().empty());
    loop().advance(platform::seconds(0.02));
    EXPECT_EQ(pageScripts(), std::vector<std::string>{status(id, 1, "4")});
  }
}

TEST_F(PTSoundTest, PlayWhilePlayingRestartsAndASecondSourceIsIgnored) {
  ASSERT_TRUE(portico::testing::writeWavFile(bundleDir() / "www" / "long.wav", 8000, 80000));
  media("play", R"(["c","m1","a.wav"])");
  scriptsToCome();
  loop().advance(platform::seconds(1));
  media("play", R"(["c","m1","long.wav"])");
  // Still the first source (1.5 s), from the beginning.
  EXPECT_EQ(pageScripts(),
            (std::vector<std::string>{status("m1", 2, "1.500") + "\n" + status("m1", 1, "2")}));
  loop().advance(platform::seconds(1.4));
  EXPECT_TRUE(pageScripts().empty());
  loop().advance(platform::seconds(0.2));
  EXPECT_EQ(pageScripts(), std::vector<std::string>{status("m1", 1, "4")});
}

TEST_F(PTSoundTest, SeekPositionPauseAndStop) {
  media("seekTo", R"(["c","m1",null,1500])");
  EXPECT_TRUE(pageScripts().empty());  // no record yet
  media("play", R"(["c","m1","a.wav"])", R"({"numberOfLoops":0})");
  scriptsToCome();
  media("seekTo", R"(["c","m1",null,0])");
  EXPECT_TRUE(pageScripts().empty());
  media("seekTo", R"(["c","m1",null,1000])");
  EXPECT_EQ(pageScripts(), std::vector<std::string>{status("m1", 3, "1.000000")});
  loop().advance(platform::seconds(0.25));
  media("getCurrentPosition", R"(["p1","m1"])");
  EXPECT_EQ(
      pageScripts(),
      std::vector<std::string>{
          status("m1", 3, "1.250") + "\n" +
          R"(Portico.callbackSuccess('p1',{"status":1,"message":1.25,"keepCallback":false});)"});
  media("pause", R"(["c","m1"])");
  EXPECT_EQ(pageScripts(), std::vector<std::string>{status("m1", 1, "3")});
  media("getCurrentPosition", R"(["p2","m1"])");
  std::vector<std::string> paused = pageScripts();
  ASSERT_EQ(paused.size(), 1u);
  EXPECT_EQ(paused[0].substr(0, paused[0].find('\n')), status("m1", 3, "-1.000"));
  media("seekTo", R"(["c","m1",null,1500])");
  EXPECT_EQ(pageScripts(), std::vector<std::string>{status("m1", 3, "1.500000")});
  media("stop", R"(["c","m1"])");
  EXPECT_EQ(pageScripts(), std::vector<std::string>{status("m1", 1, "4")});
  media("stop", R"(["c","other"])");
  media("pause", R"(["c","other"])");
  EXPECT_TRUE(pageScripts().empty());
}

TEST_F(PTSoundTest, BadSourcesGiveTheirTexts) {
  struct Case {
    const char* arguments;
    std::string error;
  };
  const Case cases[] = {
      {R"(["c","m1","https://127.0.0.1/a.wav"])",
       R"({"code":1,"message":"Cannot use audio file from resource 'https://127.0.0.1/a.wav'"})"},
      {R"(["c","m2",""])", R"({"code":1,"message":"invalid media src argument"})"},
      {R"(["c","m3",5])", R"({"code":1,"message":"invalid media src argument"})"},
      {R"(["c","m4"])", R"({"code":1,"message":"invalid media src argument"})"},
      {R"(["c","m5","documents://..%2F..%2Fescape.wav"])",
       R"({"code":1,"message":"Cannot use audio file from resource 'documents://..%2F..%2Fescape.wav'"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    media("play", c.arguments);
    std::vector<std::string> out = pageScripts();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NE(out[0].find("," + std::string("9,") + c.error + ");"), std::string::npos) << out[0];
  }
  // A file that is no sound: the player cannot be set up (code 4), and prepare reports 4 too.
  std::ofstream(bundleDir() / "www" / "text.wav") << "no sound";
  media("play", R"(["c","t","text.wav"])");
  EXPECT_EQ(scriptsToCome(),
            std::vector<std::string>{status("t", 9, R"({"code":4,"message":""})")});
  media("prepare", R"(["c","u",""])");
  EXPECT_EQ(pageScripts(),
            (std::vector<std::string>{
                status("u", 9, R"({"code":1,"message":"invalid media src argument"})"),
                status("u", 9, R"({"code":4,"message":""})")}));
  // A session that cannot be activated is a set-up failure too.
  session->setActivationFailure(base::Error::withDescription("S", 1, "busy"));
  media("play", R"(["c","v","a.wav"])");
  EXPECT_EQ(pageScripts(), std::vector<std::string>{status("v", 9, R"({"code":4,"message":""})")});
}

TEST_F(PTSoundTest, PrepareAnswersItsCallbackWithTheState) {
  media("prepare", R"(["p1","m1","a.wav"])");
  EXPECT_EQ(
      scriptsToCome(),
      std::vector<std::string>{
          status("m1", 1, "1") + "\n" +
          R"(Portico.callbackSuccess('p1',{"status":1,"message":null,"keepCallback":false});)"});
  media("play", R"(["c","m1","ignored.wav"])");
  pageScripts();
  media("prepare", R"(["p2","m1","a.wav"])");
  std::vector<std::string> running = pageScripts();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].rfind(status("m1", 1, "2"), 0), 0u);
}

TEST_F(PTSoundTest, AnHttpSourceIsFetchedInTheBackgroundAndA404IsCodeFour) {
  std::ifstream in(bundleDir() / "www" / "a.wav", std::ios::binary);
  std::string wav((std::istreambuf_iterator<char>(in)), {});
  portico::testing::LoopbackHttpServer server;
  server.route("/s.wav", portico::testing::ScriptedResponse::ok(wav, "audio/wav"));
  awaitServersInRealTime();
  media("play", R"(["c","net",")" + server.url("/s.wav") + R"("])");
  std::vector<std::string> played = scriptsToCome();
  EXPECT_EQ(played,
            std::vector<std::string>{status("net", 2, "1.500") + "\n" + status("net", 1, "2")});
  ASSERT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(server.requests()[0].method, "GET");
  EXPECT_EQ(server.requests()[0].path(), "/s.wav");

  // prepare answers its callback once the sound has arrived and the player is set up.
  media("prepare", R"(["p1","ready",")" + server.url("/s.wav") + R"("])");
  std::vector<std::string> prepared = scriptsToCome();
  EXPECT_EQ(
      prepared,
      std::vector<std::string>{
          status("ready", 1, "1") + "\n" +
          R"(Portico.callbackSuccess('p1',{"status":1,"message":null,"keepCallback":false});)"});

  media("play", R"(["c","missing",")" + server.url("/missing.wav") + R"("])");
  std::vector<std::string> missing = scriptsToCome();
  EXPECT_EQ(missing, std::vector<std::string>{status("missing", 9, R"({"code":4,"message":""})")});
}

TEST_F(PTSoundTest, AStalledSourceLeavesTheMainLoopRunning) {
  portico::testing::LoopbackHttpServer server;
  // The request reaches the server on the server's threads: its arrival is posted to the loop,
  // which waits for it in real time instead of moving its clock on to the load's time-out.
  bool arrived = false;
  server.setHandler([&](const portico::testing::RecordedRequest&) {
    loop().post([&] { arrived = true; });
    return portico::testing::ScriptedResponse::stall();
  });
  const platform::Duration idleWait = loop().idleRealWait();
  awaitServersInRealTime();
  media("play", R"(["c","net",")" + server.url("/slow.wav") + R"("])");
  // The call returned without an outcome, and the loop goes on with other work meanwhile.
  EXPECT_TRUE(pageScripts().empty());
  bool ran = false;
  loop().post([&] { ran = true; });
  ASSERT_TRUE(spinUntil([&] { return ran && arrived; }));
  loop().setIdleRealWait(idleWait);
  EXPECT_EQ(server.requestCount(), 1u);
  EXPECT_TRUE(pageScripts().empty());
  // Releasing the media cancels the load: nothing is reported for it afterwards.
  media("release", R"(["c","net"])");
  loop().advance(platform::seconds(PTSound::kNetworkSourceTimeout + 1));
  EXPECT_TRUE(pageScripts().empty());
}

// A sound a server sends is bounded like a file: past the limit the set-up fails, though the bytes
// would play.
TEST_F(PTSoundTest, AnHttpSourceLargerThanTheLimitIsCodeFour) {
  std::ifstream in(bundleDir() / "www" / "a.wav", std::ios::binary);
  std::string wav((std::istreambuf_iterator<char>(in)), {});
  wav.resize(PTSound::kSoundFileLimit + 1);
  ASSERT_TRUE(platform::AudioPlayer::createWithData(
                  std::span(reinterpret_cast<const uint8_t*>(wav.data()), wav.size()))
                  .ok());
  portico::testing::LoopbackHttpServer server;
  server.route("/huge.wav", portico::testing::ScriptedResponse::ok(std::move(wav), "audio/wav"));
  awaitServersInRealTime();
  media("play", R"(["c","huge",")" + server.url("/huge.wav") + R"("])");
  EXPECT_EQ(scriptsToCome(),
            std::vector<std::string>{status("huge", 9, R"({"code":4,"message":""})")});
}

// A sound file is opened, read and decoded on a worker: the main loop turns while a large one is
// read, and the set-up answers afterwards. While it runs, a release abandons it (a waiting prepare
// hears once that it failed, and the late result is dropped), a play after the release wins, and
// a stop cancels the play.
class PTSoundLargeFileTest : public PTSoundTest {
 protected:
  void SetUp() override {
    PTSoundTest::SetUp();
    // 60 MB of sound: 3750 s at 8 kHz.
    fs::create_directories(home() / "Documents");
    ASSERT_TRUE(portico::testing::writeWavFile(home() / "Documents" / "big.wav", 8000, 30'000'000));
    // The loop waits for the worker in real time instead of moving its clock on meanwhile.
    idleWait_ = loop().idleRealWait();
    loop().setIdleRealWait(std::chrono::seconds(30));
  }
  void TearDown() override { loop().setIdleRealWait(idleWait_); }

 private:
  platform::Duration idleWait_{};
};

TEST_F(PTSoundLargeFileTest, TheMainLoopTurnsWhileItIsRead) {
  media("play", R"(["c","big","documents://big.wav"])");
  std::vector<std::string> order;
  loop().post([&] { order.push_back("posted"); });
  ASSERT_TRUE(spinUntil([&] {
    for (std::string& script : pageScripts()) order.push_back(std::move(script));
    return order.size() >= 2;
  }));
  EXPECT_EQ(order, (std::vector<std::string>{
                       "posted", status("big", 2, "3750.000") + "\n" + status("big", 1, "2")}));
}

TEST_F(PTSoundLargeFileTest, ReleaseAndStopWhileItIsRead) {
  media("play", R"(["c","m","documents://big.wav"])");
  media("release", R"(["c","m"])");
  media("play", R"(["c","m","a.wav"])");
  media("prepare", R"(["p1","p","documents://big.wav"])");
  media("release", R"(["c","p"])");
  EXPECT_EQ(pageScripts(), std::vector<std::string>{status("p", 9, R"({"code":4,"message":""})")});
  media("play", R"(["c","s","documents://big.wav"])");
  media("stop", R"(["c","s"])");
  EXPECT_TRUE(pageScripts().empty());
  // The files are read one after another, so every earlier result has come back by now.
  ASSERT_TRUE(spinUntil([&] { return !plugin()->isLoading(key("s")); }));
  EXPECT_EQ(pageScripts(),
            std::vector<std::string>{status("m", 2, "1.500") + "\n" + status("m", 1, "2")});
  EXPECT_EQ(plugin()->audioFile(key("p")), nullptr);
  std::shared_ptr<PTAudioFile> stopped = plugin()->audioFile(key("s"));
  ASSERT_TRUE(stopped && stopped->player());
  EXPECT_FALSE(stopped->player()->isPlaying());
}

TEST_F(PTSoundTest, RecordingToDocumentsGivesAWavAsLongAsTheRecording) {
  media("startAudioRecord", R"(["c","r","documents://r.wav"])");
  EXPECT_EQ(pageScripts(), std::vector<std::string>{status("r", 1, "2")});
  EXPECT_EQ(session->category(), platform::kAudioSessionCategoryRecord);
  loop().advance(platform::seconds(2.5));
  media("stopAudioRecord", R"(["c","r"])");
  EXPECT_EQ(pageScripts(), std::vector<std::string>{status("r", 1, "4")});
  base::Result<std::unique_ptr<platform::AudioPlayer>> recorded =
      platform::AudioPlayer::create(home() / "Documents" / "r.wav");
  ASSERT_TRUE(recorded.ok());
  EXPECT_DOUBLE_EQ((*recorded)->duration(), 2.5);
  // The recorded file plays under the same id.
  media("play", R"(["c","r","documents://r.wav"])");
  EXPECT_EQ(scriptsToCome(),
            std::vector<std::string>{status("r", 2, "2.500") + "\n" + status("r", 1, "2")});

  session->setActivationFailure(base::Error::withDescription("S", 1, "the device is busy"));
  media("startAudioRecord", R"(["c","r2","documents://r2.wav"])");
  EXPECT_EQ(pageScripts(),
            std::vector<std::string>{status(
                "r2", 9, R"({"code":1,"message":"Unable to record audio: the device is busy"})")});
}

// A name in Documents is decoded once: an escaped '#' stays in the name recorded into, and a raw
// '#' (which could end the name or be part of it) is refused rather than cutting the name there.
TEST_F(PTSoundTest, ADocumentsNameKeepsItsHash) {
  const fs::path documents = home() / "Documents";
  media("startAudioRecord", R"(["c","h","documents://keep%23old.wav"])");
  EXPECT_EQ(pageScripts(), std::vector<std::string>{status("h", 1, "2")});
  loop().advance(platform::seconds(0.5));
  media("stopAudioRecord", R"(["c","h"])");
  pageScripts();
  EXPECT_TRUE(fs::exists(documents / "keep#old.wav"));
  media("startAudioRecord", R"(["c","f","documents://keep#old.wav"])");
  EXPECT_EQ(
      pageScripts(),
      std::vector<std::string>{status(
          "f", 9,
          R"({"code":1,"message":"Cannot use audio file from resource 'documents://keep#old.wav'"})")});
  loop().advance(platform::seconds(0.5));
  media("stopAudioRecord", R"(["c","f"])");
  EXPECT_FALSE(fs::exists(documents / "keep"));
}

// A '?' in a Documents name is read as every plug-in reads a file URI: escaped, it stays in the
// name, which plays and is recorded into; raw (a query, or the name's own '?'), the source is
// refused. A file address that the reader refuses is refused as badly encoded: it names no one
// file, which says nothing of the application's folders.
TEST_F(PTSoundTest, ADocumentsNameKeepsItsQuestionMark) {
  const fs::path documents = home() / "Documents";
  fs::create_directories(documents);
  ASSERT_TRUE(portico::testing::writeWavFile(documents / "a?b.wav", 8000, 12000));
  media("play", R"(["c","q","documents://a%3Fb.wav"])");
  EXPECT_EQ(scriptsToCome(),
            std::vector<std::string>{status("q", 2, "1.500") + "\n" + status("q", 1, "2")});
  media("play", R"(["c","r","documents://a?b.wav"])");
  EXPECT_EQ(
      pageScripts(),
      std::vector<std::string>{status(
          "r", 9,
          R"({"code":1,"message":"Cannot use audio file from resource 'documents://a?b.wav'"})")});
  media("startAudioRecord", R"(["c","w","documents://w%3F.wav"])");
  EXPECT_EQ(pageScripts(), std::vector<std::string>{status("w", 1, "2")});
  loop().advance(platform::seconds(0.5));
  media("stopAudioRecord", R"(["c","w"])");
  pageScripts();
  EXPECT_TRUE(fs::exists(documents / "w?.wav"));

  // The record of a sound whose address holds a raw '?': a URL with a query to the URL parser.
  base::Value source("documents://a%3Fb.wav");
  std::shared_ptr<PTAudioFile> record = plugin()->audioFileForResource(&source, key("u"));
  ASSERT_NE(record, nullptr);
  record->setResourceURL("file://" + documents.string() + "/a?b.wav");
  portico::testing::LogCapture log;
  log.start();
  media("play", R"(["c","u","documents://a%3Fb.wav"])");
  EXPECT_EQ(pageScripts(), std::vector<std::string>{status("u", 9, R"({"code":4,"message":""})")});
  EXPECT_TRUE(log.contains("The sound file's address is badly encoded"));
  EXPECT_FALSE(log.contains("outside the application's folders"));
}

// Recording writes only files of the Documents and temporary folders, never through a link at the
// file's own name; every other target is refused as an unusable source and left as it was.
TEST_F(PTSoundTest, RecordingElsewhereIsRefusedAndLeavesTheFileAsItWas) {
  portico::testing::TempDir outside;
  const fs::path victim = outside / "victim.txt";
  std::ofstream(victim) << "keep me";
  const fs::path documents = home() / "Documents";
  fs::create_directories(documents);
  std::ofstream(documents / "keep.wav") << "kept";
  fs::create_symlink(victim, documents / "out.wav");
  fs::create_symlink(documents / "keep.wav", documents / "in.wav");
  fs::create_symlink(outside / "new.wav", documents / "dangling.wav");
  const fs::path web = bundleDir() / "www" / "a.wav";

  struct Case {
    std::string source;
    fs::path untouched;
  };
  const std::string relativeOut =
      fs::relative(victim, fs::current_path()).string();  // "../../…/victim.txt"
  const Case cases[] = {
      {victim.string(), victim},
      {(documents / ".." / ".." / fs::relative(victim, home().parent_path())).string(), victim},
      {relativeOut, victim},
      {"documents://out.wav", victim},
      {(documents / "out.wav").string(), victim},
      {"documents://in.wav", documents / "keep.wav"},
      {(documents / "in.wav").string(), documents / "keep.wav"},
      {"documents://dangling.wav", outside / "new.wav"},
      {"a.wav", web},
      {web.string(), web},
  };
  auto bytes = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const std::string before = bytes(c.untouched);
    const bool existed = fs::exists(c.untouched);
    const std::string id = "r" + std::to_string(++n);
    media("startAudioRecord", "[\"c\",\"" + id + "\",\"" + c.source + "\"]");
    loop().advance(platform::seconds(0.5));
    media("stopAudioRecord", "[\"c\",\"" + id + "\"]");
    EXPECT_EQ(pageScripts(), std::vector<std::string>{status(
                                 id, 9,
                                 R"({"code":1,"message":"Cannot use audio file from resource ')" +
                                     c.source + R"('"})")});
    EXPECT_EQ(fs::exists(c.untouched), existed);
    EXPECT_EQ(bytes(c.untouched), before);
  }
  // A media id first played from the web folder is not recorded into either.
  media("play", R"(["c","w","a.wav"])");
  scriptsToCome();
  const std::string before = bytes(web);
  media("startAudioRecord", R"(["c","w","documents://w.wav"])");
  loop().advance(platform::seconds(0.5));
  media("stopAudioRecord", R"(["c","w"])");
  EXPECT_EQ(bytes(web), before);
  EXPECT_FALSE(fs::exists(documents / "w.wav"));
  // A file of the temporary folder named by its path is recorded into.
  const fs::path tmp = fs::weakly_canonical(platform().sandbox->temporaryDirectory());
  std::ofstream(tmp / "t.wav") << "old";
  media("startAudioRecord", R"(["c","t",")" + (tmp / "t.wav").string() + R"("])");
  loop().advance(platform::seconds(0.5));
  media("stopAudioRecord", R"(["c","t"])");
  base::Result<std::unique_ptr<platform::AudioPlayer>> recorded =
      platform::AudioPlayer::create(tmp / "t.wav");
  ASSERT_TRUE(recorded.ok());
  EXPECT_DOUBLE_EQ((*recorded)->duration(), 0.5);
}

// Playing reads only the web, Documents and temporary folders.
TEST_F(PTSoundTest, PlayingFromElsewhereIsRefused) {
  portico::testing::TempDir outside;
  ASSERT_TRUE(portico::testing::writeWavFile(outside / "secret.wav", 8000, 8000));
  const fs::path documents = home() / "Documents";
  fs::create_directories(documents);
  fs::create_symlink(outside / "secret.wav", documents / "link.wav");
  fs::create_symlink(outside / "secret.wav", bundleDir() / "www" / "weblink.wav");
  const std::string sources[] = {
      (outside / "secret.wav").string(),
      (documents / ".." / ".." / fs::relative(outside / "secret.wav", home().parent_path()))
          .string(),
      fs::relative(outside / "secret.wav", fs::current_path()).string(),
      "documents://link.wav",
      (documents / "link.wav").string(),
      "weblink.wav",
  };
  int n = 0;
  for (const std::string& source : sources) {
    SCOPED_TRACE(source);
    const std::string id = "p" + std::to_string(++n);
    media("play", "[\"c\",\"" + id + "\",\"" + source + "\"]");
    EXPECT_EQ(pageScripts(), std::vector<std::string>{status(
                                 id, 9,
                                 R"({"code":1,"message":"Cannot use audio file from resource ')" +
                                     source + R"('"})")});
  }
  // Files of Documents and the temporary folder play by their paths.
  ASSERT_TRUE(portico::testing::writeWavFile(documents / "d.wav", 8000, 8000));
  const fs::path tmp = platform().sandbox->temporaryDirectory();
  ASSERT_TRUE(portico::testing::writeWavFile(tmp / "t.wav", 8000, 8000));
  for (const fs::path& path : {documents / "d.wav", tmp / "t.wav"}) {
    media("play", "[\"c\",\"ok\",\"" + path.string() + "\"]");
    EXPECT_EQ(scriptsToCome(),
              std::vector<std::string>{status("ok", 2, "1.000") + "\n" + status("ok", 1, "2")});
    media("release", R"(["c","ok"])");
  }
}

TEST_F(PTSoundTest, AMediaIdWithQuotesArrivesIntact) {
  const std::string id = R"(a"b'c)";
  media("play", R"(["c","a\"b'c","a.wav"])");
  std::vector<std::string> out = scriptsToCome();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].rfind(R"(Portico.Media.onStatus("a\"b\'c",2,1.500);)", 0), 0u) << out[0];
  ASSERT_TRUE(plugin() && plugin()->audioFile(key(id)));
}

TEST_F(PTSoundTest, ReleaseAndMemoryWarningForgetTheMedia) {
  media("play", R"(["c","m1","a.wav"])");
  media("release", R"(["c","m1"])");
  pageScripts();
  EXPECT_FALSE(session->isActive());
  loop().advance(platform::seconds(5));
  EXPECT_TRUE(pageScripts().empty());  // the player went with its record
  media("play", R"(["c","m2","a.wav"])");
  notifications().post(platform::kApplicationDidReceiveMemoryWarningNotification);
  pageScripts();
  EXPECT_EQ(plugin()->audioFile(key("m2")), nullptr);
}

// Entries planted in Documents by another program: a FIFO is refused at once (no waiting for a
// writer), a file with a second name outside is never recorded into, and a recording without a
// sample is no recording.
TEST_F(PTSoundTest, PlantedFilesAreRefusedAtOnce) {
  portico::testing::TempDir outside;
  const fs::path victim = outside / "victim.wav";
  std::ofstream(victim) << "keep me";
  const fs::path documents = home() / "Documents";
  fs::create_directories(documents);
  fs::create_hard_link(victim, documents / "hard.wav");
  ASSERT_EQ(::mkfifo((documents / "fifo.wav").c_str(), 0600), 0);

  struct Case {
    std::string action;
    std::string source;
    std::string error;
  };
  const std::string cannotUse = R"({"code":1,"message":"Cannot use audio file from resource ')";
  const Case cases[] = {
      {"play", "documents://fifo.wav", R"({"code":4,"message":""})"},
      {"prepare", (documents / "fifo.wav").string(), R"({"code":4,"message":""})"},
      {"startAudioRecord", "documents://fifo.wav", cannotUse + "documents://fifo.wav'\"}"},
      {"startAudioRecord", "documents://hard.wav", cannotUse + "documents://hard.wav'\"}"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action + " " + c.source);
    const std::string id = "p" + std::to_string(++n);
    media(c.action, "[\"c\",\"" + id + "\",\"" + c.source + "\"]");
    // A sound file is opened on the worker: the refusal comes from there, without waiting.
    std::vector<std::string> out = pageScripts();
    if (out.empty()) out = scriptsToCome();
    EXPECT_EQ(out, std::vector<std::string>{status(id, 9, c.error)});
  }
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");

  // Stopped before a sample came: reported as failed, not as a recording.
  media("startAudioRecord", R"(["c","e","documents://empty.wav"])");
  EXPECT_EQ(pageScripts(), std::vector<std::string>{status("e", 1, "2")});
  media("stopAudioRecord", R"(["c","e"])");
  EXPECT_EQ(pageScripts(),
            std::vector<std::string>{status(
                "e", 9,
                R"({"code":3,"message":"Unable to record audio: the recording holds no sound"})")});
}

// The media and audio-record plug-ins record from one input: while one records, the other's start
// is refused with its own error, and once it has finished the other may record.
class TwoRecordersTest : public testing::DevicePageFixture {
 protected:
  void SetUp() override {
    platform().audioSession = std::make_shared<platform::FakeAudioSession>();
    startPage(
        base::Dictionary::make({{"com.portico.media", base::Value("PTSound")},
                                {"com.portico.audiorecorder", base::Value("KAudioRecorder")}}));
  }
  std::vector<std::string> statusScripts() {
    std::vector<std::string> out;
    for (std::string& script : scripts()) {
      if (script.rfind("Portico.Media.onStatus", 0) == 0) out.push_back(std::move(script));
    }
    return out;
  }
  double seconds(const fs::path& file) {
    base::Result<std::unique_ptr<platform::AudioPlayer>> player =
        platform::AudioPlayer::create(file);
    return player.ok() ? (*player)->duration() : -1;
  }
};

TEST_F(TwoRecordersTest, TheSecondRecordingIsRefusedUntilTheFirstEnds) {
  const fs::path documents = home() / "Documents";
  const fs::path tmp = platform().sandbox->temporaryDirectory().lexically_normal();
  pageCalls("com.portico.media", "startAudioRecord", R"(["c","m","documents://m.wav"])");
  EXPECT_EQ(statusScripts(), std::vector<std::string>{status("m", 1, "2")});
  testing::Answer refused = answerTo("com.portico.audiorecorder", "startRecord", R"(["s1"])");
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.message(),
            R"("{\"audiofile\":\"\",\"result\":\"Another recording is in progress.\"}")");
  EXPECT_FALSE(fs::exists(tmp / "audio_001.wav"));
  loop().advance(platform::seconds(1));
  pageCalls("com.portico.media", "stopAudioRecord", R"(["c","m"])");
  EXPECT_EQ(statusScripts(), std::vector<std::string>{status("m", 1, "4")});
  EXPECT_DOUBLE_EQ(seconds(documents / "m.wav"), 1.0);

  testing::Answer started = answerTo("com.portico.audiorecorder", "startRecord", R"(["s2"])");
  EXPECT_TRUE(started.success);
  pageCalls("com.portico.media", "startAudioRecord", R"(["c","m2","documents://m2.wav"])");
  EXPECT_EQ(
      statusScripts(),
      std::vector<std::string>{status(
          "m2", 9,
          R"({"code":1,"message":"Unable to record audio: Another recording is in progress."})")});
  EXPECT_FALSE(fs::exists(documents / "m2.wav"));
  loop().advance(platform::seconds(2));
  pageCalls("com.portico.audiorecorder", "stopRecord", R"(["t2"])");
  answers();
  EXPECT_DOUBLE_EQ(seconds(tmp / "audio_001.wav"), 2.0);
}

// A recording ends with the document that started it, whichever plug-in records and however the
// document goes: the page's by a link or the end of its process, a frame's when the frame is
// removed or moves on to another document, the page staying. Its file keeps what was recorded and
// grows no more, nothing more is written for it, and the page shown records at once.
TEST_F(TwoRecordersTest, ARecordingEndsWithTheDocumentThatStartedIt) {
  const fs::path documents = home() / "Documents";
  struct Ending {
    const char* what;
    bool frame;  // a frame records, else the page
    std::function<void(uint64_t frame)> end;
  };
  const std::vector<Ending> endings = {
      {"a link", false, [&](uint64_t) { followLink(); }},
      {"the process's end", false,
       [&](uint64_t) {
         page->endWebProcess(platform::WebProcessEnd::Crashed);
         page->finishLoad();
       }},
      {"a frame removed", true, [&](uint64_t frame) { page->removeFrameDocument(frame); }},
      {"a frame moved on", true,
       [&](uint64_t frame) {
         page->commitFrameDocument(page->pageDocument(), "about:blank", "file://", frame);
       }},
  };
  int n = 0;
  for (const Ending& ending : endings) {
    for (const bool media : {true, false}) {
      SCOPED_TRACE(std::string(ending.what) + (media ? ", media" : ", audio recorder"));
      const uint64_t frame = ending.frame ? addFrame() : 0;
      auto call = [&](const std::string& service, const std::string& action,
                      const std::string& arguments) {
        if (frame != 0) {
          frameCalls(frame, service, action, arguments);
        } else {
          pageCalls(service, action, arguments);
        }
      };
      // What the recording document was told since the last look.
      auto told = [&] {
        std::vector<std::string> out = frame != 0 ? frameScripts(frame) : scripts();
        if (frame != 0) scripts();  // the bridge's own, on the page
        return out;
      };
      const std::string name = "p" + std::to_string(++n);
      fs::path file = documents / (name + ".wav");
      if (media) {
        call("com.portico.media", "startAudioRecord",
             R"(["c",")" + name + R"(","documents://)" + name + R"(.wav"])");
        std::vector<std::string> statuses;
        for (std::string& script : told()) {
          if (script.rfind("Portico.Media.onStatus", 0) == 0) statuses.push_back(script);
        }
        EXPECT_EQ(statuses, std::vector<std::string>{status(name, 1, "2")});
      } else {
        call("com.portico.audiorecorder", "startRecord", R"(["s"])");
        std::vector<testing::Answer> started = testing::answersIn(told());
        ASSERT_EQ(started.size(), 1u);
        EXPECT_TRUE(started[0].success);
        file = std::dynamic_pointer_cast<KAudioRecorder>(
                   delegate->getCommandInstance("com.portico.audiorecorder"))
                   ->currentAudioFilePath();
      }
      loop().advance(platform::seconds(1));
      ending.end(frame);
      loop().advance(platform::seconds(1));
      EXPECT_DOUBLE_EQ(seconds(file), 1.0);
      EXPECT_TRUE(statusScripts().empty());
      EXPECT_TRUE(page->scriptsForOtherPages().empty());
      pageCalls("com.portico.media", "startAudioRecord", R"(["c","next","documents://next.wav"])");
      EXPECT_EQ(statusScripts(), std::vector<std::string>{status("next", 1, "2")});
      loop().advance(platform::seconds(0.5));
      pageCalls("com.portico.media", "stopAudioRecord", R"(["c","next"])");
      EXPECT_EQ(statusScripts(), std::vector<std::string>{status("next", 1, "4")});
    }
  }
}

// The page's calls name the page's own: its media ids name its own media objects, and its stop is
// not a frame's. A frame's recording goes on through them, and the frame's stop ends it.
TEST_F(TwoRecordersTest, ThePagesCallsLeaveAFramesRecordingAlone) {
  const fs::path documents = home() / "Documents";
  const uint64_t frame = addFrame();
  frameCalls(frame, "com.portico.media", "startAudioRecord", R"(["c","m","documents://m.wav"])");
  EXPECT_EQ(frameScripts(frame), std::vector<std::string>{status("m", 1, "2")});
  pageCalls("com.portico.media", "stopAudioRecord", R"(["c","m"])");
  pageCalls("com.portico.media", "release", R"(["c","m"])");
  EXPECT_TRUE(statusScripts().empty());
  loop().advance(platform::seconds(1));
  frameCalls(frame, "com.portico.media", "stopAudioRecord", R"(["c","m"])");
  EXPECT_EQ(frameScripts(frame), std::vector<std::string>{status("m", 1, "4")});
  EXPECT_DOUBLE_EQ(seconds(documents / "m.wav"), 1.0);

  frameCalls(frame, "com.portico.audiorecorder", "startRecord", R"(["s"])");
  ASSERT_EQ(frameAnswers(frame).size(), 1u);
  const fs::path file = std::dynamic_pointer_cast<KAudioRecorder>(
                            delegate->getCommandInstance("com.portico.audiorecorder"))
                            ->currentAudioFilePath();
  testing::Answer notOurs = answerTo("com.portico.audiorecorder", "stopRecord", R"(["t"])");
  EXPECT_EQ(notOurs.message(),
            R"("{\"audiofile\":\"null\",\"result\":\"no file need to be stopped\"}")");
  loop().advance(platform::seconds(2));
  frameCalls(frame, "com.portico.audiorecorder", "stopRecord", R"(["u"])");
  std::vector<testing::Answer> stopped = frameAnswers(frame);
  ASSERT_EQ(stopped.size(), 2u);
  EXPECT_EQ(stopped[0].callbackId, "s");
  EXPECT_EQ(stopped[1].callbackId, "u");
  EXPECT_DOUBLE_EQ(seconds(file), 2.0);
}

// From the sound input: an input that cannot be made, or fails once started, gives the page the
// error with the input's reason, never an empty message.
class PTSoundOnInputTest : public PTSoundTest {
 protected:
  PTSoundOnInputTest() : PTSoundTest(platform::GlibRunLoop::createForMainThread()) {}

  // The input's pipeline shares the machine with many other test programs and may start late.
  portico::testing::PatientPipelines patience;

  // The first error script (kind 9) among `written` and the page scripts to come, running the
  // loop up to 30 s for it; empty when none came.
  std::string errorToCome(std::vector<std::string> written) {
    const bool came = platform().mainRunLoop->runUntil(
        [&] {
          for (std::string& script : pageScripts()) written.push_back(std::move(script));
          return !written.empty() && written.back().find(",9,") != std::string::npos;
        },
        std::chrono::seconds(30));
    return came ? written.back() : std::string();
  }
};

TEST_F(PTSoundOnInputTest, AFailingInputGivesTheErrorWithItsReason) {
  const std::string failing[] = {
      "no-such-element",
      "filesrc location=" + (home() / "absent").string() + " ! rawaudioparse",
  };
  for (size_t i = 0; i < std::size(failing); ++i) {
    SCOPED_TRACE(failing[i]);
    portico::testing::ScopedAudioElement input(platform::gst::kAudioSourceVariable, failing[i]);
    const std::string id = "in" + std::to_string(i);
    (void)pageScripts();
    media("startAudioRecord", "[\"c\",\"" + id + "\",\"documents://" + id + ".wav\"]");
    const std::string error = errorToCome(pageScripts());
    ASSERT_NE(error, "");
    const std::string prefix = "Portico.Media.onStatus(\"" + id +
                               "\",9,{\"code\":3,\"message\":\"Unable to record audio: ";
    EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
    EXPECT_GT(error.size(), prefix.size() + 5) << error;  // a reason follows
  }
}

// To the sound output likewise: an output that cannot be made fails the play (error 4), again
// when the page plays the media once more, and one that fails once started ends the sound
// (error 3); each time the page hears the output's reason, never an empty message.
class PTSoundOnOutputTest : public PTSoundOnInputTest {};

TEST_F(PTSoundOnOutputTest, AFailingOutputGivesTheErrorWithItsReason) {
  // The output is looked for once; a sound asked before it is known fails later, as a play that
  // ended.
  platform::gst::prepareSound();
  ASSERT_TRUE(platform().mainRunLoop->runUntil([] { return platform::gst::soundReady(); },
                                               std::chrono::seconds(30)));
  struct Case {
    std::string output;
    int plays;          // how often the page plays the media
    std::string error;  // the start of the error written for each
  };
  const Case cases[] = {
      {"no-such-element", 2,
       R"({"code":4,"message":"The sound output \"no-such-element\" cannot be made: )"},
      {"filesink location=" + (home() / "absent" / "out.raw").string(), 1,
       R"({"code":3,"message":")"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.output);
    portico::testing::ScopedAudioElement output(platform::gst::kAudioSinkVariable, c.output);
    const std::string id = "out" + std::to_string(i);
    for (int play = 0; play < c.plays; ++play) {
      SCOPED_TRACE(play);
      (void)pageScripts();
      media("play", "[\"c\",\"" + id + "\",\"a.wav\"]");
      const std::string error = errorToCome({});
      ASSERT_NE(error, "");
      const std::string prefix = "Portico.Media.onStatus(\"" + id + "\",9," + c.error;
      EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
      EXPECT_GT(error.size(), prefix.size() + 5) << error;  // a reason follows
    }
  }
}

}  // namespace
}  // namespace portico::plugins
