// The picker on a live camera (`--camera pipeline:...`): pictures are frames of the running
// pipeline at the camera's own size, and movies are recorded from the camera and the sound input
// into QuickTime files that GStreamer's own demuxer and discoverer read back.
#include <gst/gst.h>
#include <gst/pbutils/pbutils.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/media/CaptureSession.h"
#include "platform/media/ImagePicker.h"
#include "platform/media/MovieAsset.h"
#include "platform/media/gstreamer/AudioPipeline.h"
#include "platform/media/gstreamer/GstRuntime.h"
#include "platform/media/gstreamer/MovieRecorder.h"
#include "platform/runloop/glib/GlibRunLoop.h"
#include "platform/ui/Application.h"
#include "platform/ui/DisplayList.h"
#include "platform/ui/Screen.h"
#include "platform/ui/UIDriver.h"
#include "platform/ui/Window.h"
#include "tests/support/Assertions.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PatientPipelines.h"
#include "tests/support/PlatformFixture.h"
#include "tests/support/Processes.h"
#include "tests/support/ScopedAudioElement.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace portico::platform {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// A device provider for sound inputs that finds none and records which threads asked, installed
// beside the machine's own: the device monitor asks every provider of the class it looks for on
// the thread that asks it.
struct InputQueries {
  std::mutex mutex;
  std::vector<std::thread::id> threads;  // guarded by mutex
};

InputQueries& inputQueries() {
  static InputQueries* queries = new InputQueries();
  return *queries;
}

struct QueryRecorder {
  GstDeviceProvider parent;
};
struct QueryRecorderClass {
  GstDeviceProviderClass parent_class;
};

G_DEFINE_TYPE(QueryRecorder, query_recorder, GST_TYPE_DEVICE_PROVIDER)

GList* queryRecorderProbe(GstDeviceProvider*) {
  std::lock_guard lock(inputQueries().mutex);
  inputQueries().threads.push_back(std::this_thread::get_id());
  return nullptr;
}

void query_recorder_class_init(QueryRecorderClass* klass) {
  GstDeviceProviderClass* provider = GST_DEVICE_PROVIDER_CLASS(klass);
  provider->probe = queryRecorderProbe;
  gst_device_provider_class_set_static_metadata(provider, "Sound input queries", "Audio/Source",
                                                "Records who asks for sound inputs", "Portico");
}

void query_recorder_init(QueryRecorder*) {}

class LiveCameraPickerTest : public testing::PlatformFixture {
 protected:
  LiveCameraPickerTest() : PlatformFixture(GlibRunLoop::createForMainThread()) {
    window->setRootViewController(root);
    window->makeKeyAndVisible(application);
  }
  // The cameras' pipelines share the machine with many other test programs and may start late.
  portico::testing::PatientPipelines patience;

  // A picker on the camera source of the live camera `form`, shown over the root screen, whose
  // hand-overs land in `handed`.
  std::shared_ptr<ImagePicker> showPicker(const std::string& form, std::vector<std::string> types,
                                          bool allowsEditing = false) {
    ImagePickerSources sources;
    sources.temporaryDirectory = dir.path() / "tmp";
    sources.liveCamera =
        CaptureSystem::fromCamera(form, platform().mainRunLoop, platform().notificationCenter);
    EXPECT_TRUE(sources.isSourceTypeAvailable(ImagePickerSourceType::Camera));
    auto picker = ImagePicker::make(sources);
    picker->setSourceType(ImagePickerSourceType::Camera);
    picker->setMediaTypes(std::move(types));
    picker->setAllowsEditing(allowsEditing);
    picker->setDelegate({[this](ImagePicker&, const ImagePickerInfo& info) { handed = info; },
                         [](ImagePicker&) {}});
    root->presentViewController(picker, false);
    return picker;
  }
  bool waitForHandOver() {
    return platform().mainRunLoop->runUntil([&] { return handed.has_value(); },
                                            std::chrono::seconds(60));
  }

  testing::TempDir dir;
  std::shared_ptr<Application> application = std::make_shared<Application>();
  std::shared_ptr<Window> window = std::make_shared<Window>(Rect{{0, 0}, {768, 1024}});
  std::shared_ptr<ViewController> root = std::make_shared<ViewController>();
  UIDriver driver{application};
  std::optional<ImagePickerInfo> handed;
};

// "Take Photo" hands over a frame of the running camera at its own size (not a capture preset's),
// in its colours; with editing allowed, the centred square too.
TEST_F(LiveCameraPickerTest, TakePhotoHandsOverAFullSizeFrameOfTheLiveCamera) {
  // A phone-sized window.
  Screen::setWindowSize(Size{360, 720});
  struct Reset {
    ~Reset() { Screen::setWindowSize(std::nullopt); }
  } reset;
  auto picker =
      showPicker("pipeline:videotestsrc pattern=red ! video/x-raw,width=352,height=288 ! identity",
                 {kMediaTypeImage}, true);
  EXPECT_EQ(driver.screens().back().buttons, (Names{"Cancel", "Take Photo"}));
  EXPECT_TRUE(driver.screens().back().rows.empty());
  // The shutter is shown where a click reaches it: placed, inside the window.
  const DisplayList shown = DisplayList::build(picker->topViewController()->view());
  ASSERT_EQ(shown.controls.size(), 1u);
  const Rect& place = shown.controls.front().rect;
  EXPECT_EQ(shown.controls.front().name, "Take Photo");
  EXPECT_GT(place.size.width, 0);
  EXPECT_GT(place.size.height, 0);
  EXPECT_GE(place.origin.x, 0);
  EXPECT_LE(place.origin.x + place.size.width, 360);
  // The window made wider, then narrower again: the shutter spans the new width each time.
  for (const double width : {1024.0, 320.0}) {
    picker->viewWillTransitionToSize(Size{width, 600});
    const Rect moved =
        DisplayList::build(picker->topViewController()->view()).controls.front().rect;
    EXPECT_GE(moved.origin.x, 0);
    EXPECT_LE(moved.origin.x + moved.size.width, width);
    EXPECT_GT(moved.size.width, width / 2);
  }
  ASSERT_OK(driver.tap("Take Photo"));
  ASSERT_TRUE(waitForHandOver());
  EXPECT_EQ(handed->mediaType, kMediaTypeImage);
  ASSERT_TRUE(handed->originalImage);
  EXPECT_EQ(handed->originalImage->pixelWidth(), 352u);
  EXPECT_EQ(handed->originalImage->pixelHeight(), 288u);
  const base::Bytes& rgba = handed->originalImage->rgba();
  const size_t middle = (size_t{144} * 352 + 176) * 4;
  EXPECT_GT(rgba[middle], 200);
  EXPECT_LT(rgba[middle + 1], 60);
  EXPECT_LT(rgba[middle + 2], 60);
  ASSERT_TRUE(handed->editedImage);
  EXPECT_EQ(handed->editedImage->pixelWidth(), 288u);
  EXPECT_EQ(handed->editedImage->pixelHeight(), 288u);
  // A second picture comes from the same running camera.
  handed.reset();
  picker->pressShutter();
  ASSERT_TRUE(waitForHandOver());
  EXPECT_TRUE(handed->originalImage);
  root->dismissModalViewControllerAnimated(false);
}

// A camera that cannot give video hands over a picture with nothing in it, which callers answer as
// a failure: one that cannot start (no video pad), and one that starts and then fails (the frame
// file it reads is not there), whose error is what the picker is told.
TEST_F(LiveCameraPickerTest, ACameraThatFailsHandsOverNoPicture) {
  const std::string absent = (dir.path() / "absent-%05d.png").string();
  const struct {
    const char* what;
    std::string form;
    std::string told;  // in the picker's log line, from the camera's own error
  } cases[] = {
      {"no video pad", "pipeline:audiotestsrc", "the source gives no video"},
      {"fails once running", "pipeline:multifilesrc location=" + absent + " ! pngdec",
       (dir.path() / "absent-00000.png").string()},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.what);
    testing::LogCapture log;
    log.start();
    handed.reset();
    showPicker(each.form, {kMediaTypeImage});
    ASSERT_OK(driver.tap("Take Photo"));
    ASSERT_TRUE(waitForHandOver());
    EXPECT_EQ(handed->mediaType, kMediaTypeImage);
    EXPECT_FALSE(handed->originalImage);
    std::vector<std::string> told;
    for (const std::string& line : log.lines()) {
      if (line.find("ImagePicker: no picture: ") != std::string::npos) told.push_back(line);
    }
    ASSERT_EQ(told.size(), 1u) << ::testing::PrintToString(log.lines());
    EXPECT_NE(told[0].find(each.told), std::string::npos) << told[0];
    root->dismissModalViewControllerAnimated(false);
  }
}

// Movies only: "Record" starts recording the camera and the sound input, "Stop" completes the
// file, which is handed over as a movie: a QuickTime file with one video and one sound stream of
// about the recorded length, as GStreamer's discoverer and qtdemux and our own reader see it.
TEST_F(LiveCameraPickerTest, RecordAndStopHandOverACompleteQuickTimeMovie) {
  std::optional<testing::ScopedAudioElement> input(std::in_place, gst::kAudioSourceVariable,
                                                   "audiotestsrc is-live=true freq=440");
  auto picker = showPicker(
      "pipeline:videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=15/1 ! "
      "identity",
      {kMediaTypeMovie});
  ASSERT_TRUE(movieFormat());
  EXPECT_TRUE(picker->sources().liveCamera->canRecordMovies());
  EXPECT_EQ(driver.screens().back().buttons, (Names{"Cancel", "Record"}));
  ASSERT_OK(driver.tap("Record"));
  EXPECT_TRUE(picker->isRecording());
  EXPECT_EQ(driver.screens().back().buttons, (Names{"Cancel", "Stop"}));
  // Two seconds between the taps: the movie holds at least the 0.7 s checked below even when a
  // loaded machine is slow to start the recording.
  bool elapsed = false;
  auto timer =
      platform().mainRunLoop->postDelayed(std::chrono::seconds(2), [&] { elapsed = true; });
  ASSERT_TRUE(platform().mainRunLoop->runUntil([&] { return elapsed; }, std::chrono::seconds(60)));
  ASSERT_OK(driver.tap("Stop"));
  ASSERT_TRUE(waitForHandOver());
  input.reset();
  EXPECT_FALSE(picker->isRecording());
  EXPECT_EQ(driver.screens().back().buttons, (Names{"Cancel", "Record"}));
  EXPECT_EQ(handed->mediaType, kMediaTypeMovie);
  EXPECT_EQ(handed->mediaPath, dir.path() / "tmp/movie_001.mov");
  ASSERT_TRUE(fs::exists(handed->mediaPath));

  // Our own reader: the movie box's duration and the video track's size.
  auto asset = MovieAsset::open(handed->mediaPath);
  ASSERT_OK(asset);
  EXPECT_GT(asset->duration(), 0.7);
  EXPECT_LT(asset->duration(), 30.0);
  EXPECT_EQ(asset->naturalSize().width, 320);
  EXPECT_EQ(asset->naturalSize().height, 240);

  // GStreamer's discoverer: a QuickTime container with one video and one sound stream.
  GError* error = nullptr;
  GstDiscoverer* discoverer = gst_discoverer_new(60 * GST_SECOND, &error);
  ASSERT_NE(discoverer, nullptr);
  gchar* uri = gst_filename_to_uri(handed->mediaPath.c_str(), nullptr);
  GstDiscovererInfo* info = gst_discoverer_discover_uri(discoverer, uri, &error);
  g_free(uri);
  ASSERT_NE(info, nullptr) << (error ? error->message : "");
  EXPECT_EQ(gst_discoverer_info_get_result(info), GST_DISCOVERER_OK);
  const double seconds = double(gst_discoverer_info_get_duration(info)) / GST_SECOND;
  EXPECT_GT(seconds, 0.7);
  EXPECT_LT(seconds, 30.0);
  GList* videos = gst_discoverer_info_get_video_streams(info);
  GList* sounds = gst_discoverer_info_get_audio_streams(info);
  EXPECT_EQ(g_list_length(videos), 1u);
  EXPECT_EQ(g_list_length(sounds), 1u);
  if (videos) {
    auto* video = GST_DISCOVERER_VIDEO_INFO(videos->data);
    EXPECT_EQ(gst_discoverer_video_info_get_width(video), 320u);
    EXPECT_EQ(gst_discoverer_video_info_get_height(video), 240u);
  }
  GstDiscovererStreamInfo* top = gst_discoverer_info_get_stream_info(info);
  ASSERT_NE(top, nullptr);
  GstCaps* caps = gst_discoverer_stream_info_get_caps(top);
  gchar* container = gst_caps_to_string(caps);
  EXPECT_NE(std::string(container).find("video/quicktime"), std::string::npos) << container;
  g_free(container);
  gst_caps_unref(caps);
  gst_discoverer_stream_info_unref(top);
  gst_discoverer_stream_info_list_free(videos);
  gst_discoverer_stream_info_list_free(sounds);
  gst_discoverer_info_unref(info);
  g_object_unref(discoverer);

  // Leaving the screen while recording abandons the unfinished file.
  handed.reset();
  input.emplace(gst::kAudioSourceVariable, "audiotestsrc is-live=true");
  picker->pressShutter();
  input.reset();
  EXPECT_TRUE(picker->isRecording());
  EXPECT_TRUE(fs::exists(dir.path() / "tmp/movie_002.mov"));
  root->dismissModalViewControllerAnimated(false);
  EXPECT_FALSE(picker->isRecording());
  EXPECT_FALSE(fs::exists(dir.path() / "tmp/movie_002.mov"));
  EXPECT_FALSE(handed);
}

// The sound input of a movie is found by the sound worker, never on the main thread (the device
// monitor's query can take long): a movie started before it is known waits for it, and is then
// recorded as usual; one stopped before it is known is handed over as no movie. In a process of
// its own, where nothing has looked for the sound devices yet.
TEST_F(LiveCameraPickerTest, AMovieWaitsForTheSoundInputWithoutTheMainThreadAskingForIt) {
  if (!testing::runsInFreshProcess()) return;
  testing::ScopedAudioElement input(gst::kAudioSourceVariable, std::nullopt);
  ASSERT_TRUE(ensureGStreamer());
  // PulseAudio's device provider loses its connection to the library when asked for sound inputs
  // without a sound server (a leak of its own, reported when the process ends): this process goes
  // without it.
  GstRegistry* registry = gst_registry_get();
  if (GstPluginFeature* pulse = gst_registry_lookup_feature(registry, "pulsedeviceprovider")) {
    gst_registry_remove_feature(registry, pulse);
    gst_object_unref(pulse);
  }
  ASSERT_TRUE(gst_device_provider_register(nullptr, "porticoqueryrecorder", GST_RANK_PRIMARY,
                                           query_recorder_get_type()));
  ASSERT_FALSE(gst::soundReady());
  const std::thread::id mainThread = std::this_thread::get_id();

  auto picker = showPicker(
      "pipeline:videotestsrc is-live=true ! video/x-raw,width=160,height=120,framerate=15/1 ! "
      "identity",
      {kMediaTypeMovie});
  ASSERT_OK(driver.tap("Record"));
  EXPECT_TRUE(picker->isRecording());
  ASSERT_OK(driver.tap("Stop"));
  ASSERT_TRUE(handed);
  EXPECT_EQ(handed->mediaType, kMediaTypeMovie);
  EXPECT_TRUE(handed->mediaPath.empty());
  EXPECT_FALSE(fs::exists(dir.path() / "tmp/movie_001.mov"));
  EXPECT_FALSE(picker->isRecording());

  handed.reset();
  ASSERT_OK(driver.tap("Record"));
  EXPECT_TRUE(picker->isRecording());
  // Asked after the recording: answered after its own wait for the sound input.
  bool known = false;
  gst::whenSoundReady(platform().mainRunLoop, [&] { known = true; });
  ASSERT_TRUE(platform().mainRunLoop->runUntil([&] { return known; }, std::chrono::seconds(60)));
  {
    std::lock_guard lock(inputQueries().mutex);
    ASSERT_FALSE(inputQueries().threads.empty());
    for (std::thread::id thread : inputQueries().threads) EXPECT_NE(thread, mainThread);
  }
  EXPECT_TRUE(picker->isRecording());

  // Two seconds of recording: a loaded machine may take more than half a second to bring the
  // camera's first frame, and a movie stopped before it has no picture size.
  bool elapsed = false;
  auto timer =
      platform().mainRunLoop->postDelayed(std::chrono::seconds(2), [&] { elapsed = true; });
  ASSERT_TRUE(platform().mainRunLoop->runUntil([&] { return elapsed; }, std::chrono::seconds(60)));
  ASSERT_OK(driver.tap("Stop"));
  ASSERT_TRUE(waitForHandOver());
  EXPECT_EQ(handed->mediaType, kMediaTypeMovie);
  EXPECT_EQ(handed->mediaPath, dir.path() / "tmp/movie_001.mov");
  auto asset = MovieAsset::open(handed->mediaPath);
  ASSERT_OK(asset);
  EXPECT_EQ(asset->naturalSize().width, 160);
}

}  // namespace
}  // namespace portico::platform
