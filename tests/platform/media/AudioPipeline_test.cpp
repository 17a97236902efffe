// The player and the recorder on a real loop, through their GStreamer pipelines: the sound output
// is a file sink and the input GStreamer's test source, named the way a user names them
// ($PORTICO_AUDIO_SINK / $PORTICO_AUDIO_SOURCE).
#include "platform/media/gstreamer/AudioPipeline.h"

#include <fcntl.h>
#include <gst/base/gstbasesink.h>
#include <gst/base/gstbasetransform.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/device/SystemSound.h"
#include "platform/media/AudioPlayer.h"
#include "platform/media/AudioRecorder.h"
#include "platform/media/CaptureSession.h"
#include "platform/media/SystemSoundFile.h"
#include "platform/media/gstreamer/DeviceMonitor.h"
#include "platform/media/gstreamer/GstRuntime.h"
#include "platform/media/gstreamer/MovieRecorder.h"
#include "platform/media/gstreamer/VideoPipeline.h"
#include "platform/media/sndfile/SoundFile.h"
#include "platform/notification/NotificationCenter.h"
#include "platform/runloop/glib/GlibRunLoop.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PatientPipelines.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/Processes.h"
#include "tests/support/ScopedAudioElement.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"
#include "tests/support/WavFile.h"

// Sound devices the tests give GStreamer's device monitor: a device provider registered in the
// process before anything starts the monitor, whose devices make their elements from pipeline
// descriptions. It offers nothing until a test sets its devices; a started provider is told of
// every change, as a sound server's provider is, and counts how often it is started and stopped.
namespace {

struct TestSoundDevice {
  std::string name;
  std::string deviceClass;  // "Audio/Sink", "Audio/Source", "Audio/Source/Virtual"...
  std::string description;  // its element, in gst-launch syntax
  bool isDefault = false;
};

std::mutex gTestDevicesMutex;
// Guarded by gTestDevicesMutex.
std::vector<TestSoundDevice> gTestDevices;
std::vector<GstDeviceProvider*> gStartedProviders;
int gProviderStarts = 0;
int gProviderStops = 0;

// A sound output whose samples never get through and which cannot be stopped until the test lets
// it go: the first sample it is handed holds its streaming thread, which no flush or stop frees,
// as when GStreamer's PipeWire sink and PipeWire's own thread wait for each other. A filter does
// the same to the pictures or the sound that pass it.
struct Wedge {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;  // guarded by mutex
  int held = 0;       // guarded by mutex: the streaming threads held now
};
Wedge gWedge;

void holdStreamingThread() {
  std::unique_lock<std::mutex> lock(gWedge.mutex);
  ++gWedge.held;
  gWedge.changed.notify_all();
  gWedge.changed.wait(lock, [] { return gWedge.open; });
  --gWedge.held;
}

// Lets every held streaming thread go, for good.
void openWedge() {
  std::lock_guard<std::mutex> lock(gWedge.mutex);
  gWedge.open = true;
  gWedge.changed.notify_all();
}

// Whether `threads` streaming threads are held, waiting up to 30 s for them.
bool wedgeHolds(int threads) {
  std::unique_lock<std::mutex> lock(gWedge.mutex);
  return gWedge.changed.wait_for(lock, std::chrono::seconds(30),
                                 [threads] { return gWedge.held >= threads; });
}

// How many streaming threads are held now.
int wedgeHeld() {
  std::lock_guard<std::mutex> lock(gWedge.mutex);
  return gWedge.held;
}

// Gives a wedged element's class pads that take anything (and give it on, for a filter).
void describeWedged(GstElementClass* klass, const char* name, const char* kind, bool filter) {
  static GstStaticPadTemplate sinkTemplate =
      GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
  static GstStaticPadTemplate srcTemplate =
      GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
  gst_element_class_add_static_pad_template(klass, &sinkTemplate);
  if (filter) gst_element_class_add_static_pad_template(klass, &srcTemplate);
  gst_element_class_set_static_metadata(klass, name, kind, "Holds its first buffer for good",
                                        "Portico tests");
}

using PorticoWedgedSink = GstBaseSink;
using PorticoWedgedSinkClass = GstBaseSinkClass;
G_DEFINE_TYPE(PorticoWedgedSink, portico_wedged_sink, GST_TYPE_BASE_SINK)

GstFlowReturn wedgedRender(GstBaseSink*, GstBuffer*) {
  holdStreamingThread();
  return GST_FLOW_OK;
}

void portico_wedged_sink_class_init(PorticoWedgedSinkClass* klass) {
  describeWedged(GST_ELEMENT_CLASS(klass), "Wedged sink", "Sink/Audio", false);
  klass->render = wedgedRender;
}

void portico_wedged_sink_init(PorticoWedgedSink*) {}

using PorticoWedgedFilter = GstBaseTransform;
using PorticoWedgedFilterClass = GstBaseTransformClass;
G_DEFINE_TYPE(PorticoWedgedFilter, portico_wedged_filter, GST_TYPE_BASE_TRANSFORM)

GstFlowReturn wedgedTransform(GstBaseTransform*, GstBuffer*) {
  holdStreamingThread();
  return GST_FLOW_OK;
}

void portico_wedged_filter_class_init(PorticoWedgedFilterClass* klass) {
  describeWedged(GST_ELEMENT_CLASS(klass), "Wedged filter", "Filter", true);
  klass->transform_ip = wedgedTransform;
  klass->transform_ip_on_passthrough = TRUE;
}

void portico_wedged_filter_init(PorticoWedgedFilter* filter) {
  gst_base_transform_set_passthrough(filter, TRUE);
}

}  // namespace

struct PorticoTestDevice {
  GstDevice parent;
  char* description;
};
struct PorticoTestDeviceClass {
  GstDeviceClass parent_class;
};
G_DEFINE_TYPE(PorticoTestDevice, portico_test_device, GST_TYPE_DEVICE)

// One element is made as itself, as a sound server's device makes its element; a chain as a bin.
static GstElement* portico_test_device_create_element(GstDevice* device, const gchar*) {
  auto* self = reinterpret_cast<PorticoTestDevice*>(device);
  if (std::strchr(self->description, '!') == nullptr) {
    return gst_parse_launch(self->description, nullptr);
  }
  return gst_parse_bin_from_description(self->description, TRUE, nullptr);
}
static void portico_test_device_finalize(GObject* object) {
  g_free(reinterpret_cast<PorticoTestDevice*>(object)->description);
  G_OBJECT_CLASS(portico_test_device_parent_class)->finalize(object);
}
static void portico_test_device_class_init(PorticoTestDeviceClass* klass) {
  GST_DEVICE_CLASS(klass)->create_element = portico_test_device_create_element;
  G_OBJECT_CLASS(klass)->finalize = portico_test_device_finalize;
}
static void portico_test_device_init(PorticoTestDevice* self) { self->description = nullptr; }

static GstDevice* portico_test_device_new(const TestSoundDevice& test) {
  GstCaps* caps = gst_caps_new_any();
  GstStructure* properties = gst_structure_new("portico-test-device", "is-default", G_TYPE_BOOLEAN,
                                               test.isDefault ? TRUE : FALSE, nullptr);
  auto* device = static_cast<PorticoTestDevice*>(g_object_new(
      portico_test_device_get_type(), "display-name", test.name.c_str(), "device-class",
      test.deviceClass.c_str(), "caps", caps, "properties", properties, nullptr));
  gst_caps_unref(caps);
  gst_structure_free(properties);
  device->description = g_strdup(test.description.c_str());
  return GST_DEVICE(device);
}

struct PorticoTestDeviceProvider {
  GstDeviceProvider parent;
};
struct PorticoTestDeviceProviderClass {
  GstDeviceProviderClass parent_class;
};
G_DEFINE_TYPE(PorticoTestDeviceProvider, portico_test_device_provider, GST_TYPE_DEVICE_PROVIDER)

static GList* portico_test_device_provider_probe(GstDeviceProvider*) {
  std::lock_guard<std::mutex> lock(gTestDevicesMutex);
  GList* devices = nullptr;
  for (const TestSoundDevice& test : gTestDevices) {
    devices = g_list_append(devices, portico_test_device_new(test));
  }
  return devices;
}
static gboolean portico_test_device_provider_start(GstDeviceProvider* provider) {
  std::lock_guard<std::mutex> lock(gTestDevicesMutex);
  ++gProviderStarts;
  gStartedProviders.push_back(provider);
  for (const TestSoundDevice& test : gTestDevices) {
    gst_device_provider_device_add(provider, portico_test_device_new(test));
  }
  return TRUE;
}
static void portico_test_device_provider_stop(GstDeviceProvider* provider) {
  std::lock_guard<std::mutex> lock(gTestDevicesMutex);
  ++gProviderStops;
  std::erase(gStartedProviders, provider);
}
static void portico_test_device_provider_class_init(PorticoTestDeviceProviderClass* klass) {
  GstDeviceProviderClass* provider = GST_DEVICE_PROVIDER_CLASS(klass);
  provider->probe = portico_test_device_provider_probe;
  provider->start = portico_test_device_provider_start;
  provider->stop = portico_test_device_provider_stop;
  gst_device_provider_class_set_static_metadata(provider, "Portico test sound devices",
                                                "Sink/Source/Audio", "Sound devices of tests",
                                                "Portico");
}
static void portico_test_device_provider_init(PorticoTestDeviceProvider*) {}

namespace {

// Replaces the test devices, in the started providers too (each device they had goes, the new
// ones come).
void setTestDevices(std::vector<TestSoundDevice> devices) {
  std::lock_guard<std::mutex> lock(gTestDevicesMutex);
  gTestDevices = std::move(devices);
  for (GstDeviceProvider* provider : gStartedProviders) {
    GList* had = gst_device_provider_get_devices(provider);
    for (GList* item = had; item != nullptr; item = item->next) {
      gst_device_provider_device_remove(provider, GST_DEVICE(item->data));
    }
    g_list_free_full(had, gst_object_unref);
    for (const TestSoundDevice& test : gTestDevices) {
      gst_device_provider_device_add(provider, portico_test_device_new(test));
    }
  }
}

// The test provider joins GStreamer's registry before the first test, so that the process's
// device monitor, whichever test starts it, has it.
class TestSoundDevicesEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(portico::platform::ensureGStreamer());
    ASSERT_TRUE(gst_device_provider_register(nullptr, "porticotestsounddevices", GST_RANK_PRIMARY,
                                             portico_test_device_provider_get_type()));
  }
};
[[maybe_unused]] ::testing::Environment* const gTestSoundDevicesEnvironment =
    ::testing::AddGlobalTestEnvironment(new TestSoundDevicesEnvironment());

}  // namespace

namespace portico::platform {
namespace {

constexpr Duration kTimeLimit = std::chrono::seconds(30);

std::string bytesOf(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Whether a descriptor of the process is open on `path`.
bool holdsOpen(const std::filesystem::path& path) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code unreadable;
    if (std::filesystem::read_symlink(entry.path(), unreadable) == path) return true;
  }
  return false;
}

// The 16-bit samples of a file of raw samples.
std::vector<int16_t> rawSamples(const std::filesystem::path& path) {
  std::string bytes = bytesOf(path);
  std::vector<int16_t> out(bytes.size() / 2);
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

// How many log lines contain `text`.
size_t linesWith(const portico::testing::LogCapture& log, const std::string& text) {
  size_t count = 0;
  for (const std::string& line : log.lines()) count += line.find(text) != std::string::npos;
  return count;
}

// A ramp no two neighbouring samples of which are equal, so a lost, doubled or changed sample
// shows.
std::vector<int16_t> ramp(size_t frames) {
  std::vector<int16_t> samples(frames);
  for (size_t i = 0; i < frames; ++i) samples[i] = static_cast<int16_t>((i * 7) % 60000 - 30000);
  return samples;
}

// A ramp low enough not to startle anyone who hears it on a real sound server.
std::vector<int16_t> quietRamp(size_t frames) {
  std::vector<int16_t> samples(frames);
  for (size_t i = 0; i < frames; ++i) samples[i] = static_cast<int16_t>(i % 200);
  return samples;
}

// Whether GStreamer has the element `factory`.
bool hasElement(const char* factory) {
  if (!ensureGStreamer()) return false;
  GstElementFactory* found = gst_element_factory_find(factory);
  if (found != nullptr) gst_object_unref(found);
  return found != nullptr;
}

class PipeWireDesktop;

// The longest time the main thread went without running a loop's work since it was made or
// restarted: the widest gap between beats the loop runs every 50 ms, the one still open included.
class LoopGaps {
 public:
  explicit LoopGaps(RunLoop& loop)
      : beat_(loop.repeating(std::chrono::milliseconds(50), [this] {
          const auto now = std::chrono::steady_clock::now();
          longest_ = std::max(longest_, now - last_);
          last_ = now;
        })) {}

  void restart() {
    last_ = std::chrono::steady_clock::now();
    longest_ = {};
  }
  std::chrono::steady_clock::duration longest() const {
    return std::max(longest_, std::chrono::steady_clock::now() - last_);
  }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration longest_{};
  std::unique_ptr<Timer> beat_;
};

class AudioPipelineTest : public ::testing::Test {
 protected:
  // The pipelines and sound servers here share the machine with many other test programs and may
  // start or answer late; a test of the limits themselves sets the application's.
  portico::testing::PatientPipelines patience;

  // The sound output: raw 16-bit samples into `out`, at real speed.
  std::string fileSink(const std::filesystem::path& out) {
    return "audioconvert dithering=none ! audio/x-raw,format=S16LE ! filesink location=" +
           out.string() + " append=true sync=true";
  }

  std::unique_ptr<AudioPlayer> playerFor(const std::filesystem::path& sound) {
    base::Result<std::unique_ptr<AudioPlayer>> made = AudioPlayer::create(sound, loop);
    EXPECT_TRUE(made.ok());
    if (!made.ok()) return nullptr;
    std::unique_ptr<AudioPlayer> player = std::move(made).value();
    player->setDelegate({[this](AudioPlayer&, bool ok) { finishes.push_back(ok); }});
    return player;
  }

  std::unique_ptr<AudioRecorder> recorderFor(const std::filesystem::path& path,
                                             base::DictionaryRef settings,
                                             std::optional<std::filesystem::path> mic = {}) {
    base::Result<std::unique_ptr<AudioRecorder>> made =
        AudioRecorder::create(path, std::move(settings), loop, std::move(mic));
    EXPECT_TRUE(made.ok());
    if (!made.ok()) return nullptr;
    std::unique_ptr<AudioRecorder> recorder = std::move(made).value();
    recorder->setDelegate({[this](AudioRecorder&, bool ok) { recorded.push_back(ok); },
                           [this](AudioRecorder&, const base::Error& e) { errors.push_back(e); }});
    return recorder;
  }

  std::unique_ptr<AudioRecorder> recordingOfAQueuedInput(const std::filesystem::path& path);

  // Under a PipeWire desktop of the test's own (see PipeWireDesktop, below): plays `sound` to its
  // end while another thread looks for PipeWire feeding it to the default sink (the loop goes on
  // meanwhile), which it must, and releases it (aReleasedSoundIsStuck()). The sound must have been
  // heard, unless its pipeline is found stuck: then soundStopsAnswering() says so, and the caller
  // ends the copy with kPipeWireStopsAnswering.
  void playToTheDefault(const std::filesystem::path& sound);
  // Under a PipeWire desktop of the test's own, once the sounds played are released: runs the loop
  // until their streams have left PipeWire (their pipelines stopped) or one of them is found stuck
  // (within kAnswerLimit of its release), and answers whether one is. GStreamer's PipeWire elements
  // can deadlock on a sound's first samples (see PipelineCalls.h), more often on a loaded machine;
  // the sound then fails, and only the stop after it, which never answers, tells why. So the
  // question is asked once the answer is known, never at a moment picked in advance.
  bool aReleasedSoundIsStuck();
  // For a test that runs in copies of the test program, each with a PipeWire desktop of its own
  // (see runCopiesUnderPipeWire()) as the sound server: in the copy, brings that desktop up into
  // `desktop` (the sound going to it) and answers true, or ends the copy saying why it did not
  // come up. In the program's own process, runs the copies within `limit`, fails unless the last
  // passes, skips where PipeWire is missing or its desktop does not come up, and answers false:
  // the test returns then.
  bool inACopyWithItsOwnPipeWire(std::optional<PipeWireDesktop>& desktop,
                                 std::chrono::seconds limit);

  // Plays `sound`, the first sound of the test, to its end, and `out` holds `expected` then.
  void expectHeardAlone(const std::filesystem::path& sound, const std::filesystem::path& out,
                        const std::vector<int16_t>& expected) {
    std::unique_ptr<AudioPlayer> player = playerFor(sound);
    ASSERT_TRUE(player);
    ASSERT_TRUE(player->play());
    ASSERT_TRUE(waitFor([&] { return !finishes.empty(); }));
    EXPECT_EQ(finishes, std::vector<bool>{true});
    EXPECT_EQ(rawSamples(out), expected);
  }

  // One round of a page's use of the devices: plays `sound` to its end (calling `whilePlaying`
  // once it has started), records 0.2 s, and looks for cameras.
  void playRecordAndLookForCameras(const std::filesystem::path& sound,
                                   const std::function<void(AudioPlayer&)>& whilePlaying = {}) {
    const size_t played = finishes.size();
    const size_t ended = recorded.size();
    std::unique_ptr<AudioPlayer> player = playerFor(sound);
    ASSERT_TRUE(player);
    ASSERT_TRUE(player->play());
    if (whilePlaying) whilePlaying(*player);
    ASSERT_TRUE(waitFor([&] { return finishes.size() > played; }));
    std::unique_ptr<AudioRecorder> recorder = recorderFor(dir / "r.wav", nullptr);
    ASSERT_TRUE(recorder->recordForDuration(0.2));
    ASSERT_TRUE(waitFor([&] { return recorded.size() > ended; }));
    listCameras();
  }
  // After `rounds` of the above: every sound and recording succeeded, and the device providers
  // were started once in the process and never stopped.
  void expectEveryRoundOnOneMonitor(size_t rounds) {
    EXPECT_EQ(finishes, std::vector<bool>(rounds, true));
    EXPECT_EQ(recorded, std::vector<bool>(rounds, true));
    std::lock_guard<std::mutex> lock(gTestDevicesMutex);
    EXPECT_EQ(gProviderStarts, 1);
    EXPECT_EQ(gProviderStops, 0);
  }

  // Runs the loop until `done`, checked also every 10 ms for what no callback announces (the
  // position of a playing sound).
  bool waitFor(const std::function<bool()>& done) {
    std::unique_ptr<Timer> tick = loop->repeating(std::chrono::milliseconds(10), [] {});
    return loop->runUntil(done, kTimeLimit);
  }

  portico::testing::TempDir dir;
  std::shared_ptr<RunLoop> loop = GlibRunLoop::createForMainThread();
  std::vector<bool> finishes;
  std::vector<bool> recorded;
  std::vector<base::Error> errors;
};

TEST_F(AudioPipelineTest, APlayedWavReachesTheOutputWithItsExactSamplesAtRealSpeed) {
  const std::vector<int16_t> sound = ramp(4000);  // 0.5 s at 8 kHz
  ASSERT_TRUE(portico::testing::writeWavSamples(dir / "ramp.wav", 8000, 1, sound));
  portico::testing::ScopedAudioElement sink(gst::kAudioSinkVariable, fileSink(dir / "out.raw"));
  std::unique_ptr<AudioPlayer> player = playerFor(dir / "ramp.wav");
  ASSERT_TRUE(player);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(player->play());
  EXPECT_TRUE(player->isPlaying());
  ASSERT_TRUE(waitFor([&] { return !finishes.empty(); }));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(finishes, std::vector<bool>{true});
  EXPECT_GE(took.count(), 0.45);  // played at the sound's speed, not as fast as it could be read
  EXPECT_FALSE(player->isPlaying());
  EXPECT_EQ(player->currentTime(), 0);
  EXPECT_EQ(rawSamples(dir / "out.raw"), sound);
}

TEST_F(AudioPipelineTest, LoopsAndASeekBeforePlayingShapeWhatIsHeard) {
  const std::vector<int16_t> sound = ramp(1600);  // 0.2 s at 8 kHz
  ASSERT_TRUE(portico::testing::writeWavSamples(dir / "ramp.wav", 8000, 1, sound));
  {
    // Three plays of the sound, one after the other, and one finish report.
    portico::testing::ScopedAudioElement sink(gst::kAudioSinkVariable, fileSink(dir / "loops.raw"));
    std::unique_ptr<AudioPlayer> player = playerFor(dir / "ramp.wav");
    player->setNumberOfLoops(2);
    ASSERT_TRUE(player->play());
    ASSERT_TRUE(waitFor([&] { return !finishes.empty(); }));
    std::vector<int16_t> expected;
    for (int i = 0; i < 3; ++i) expected.insert(expected.end(), sound.begin(), sound.end());
    std::vector<int16_t> heard = rawSamples(dir / "loops.raw");
    ASSERT_EQ(heard.size(), expected.size());
    for (size_t i = 0; i < heard.size(); ++i) ASSERT_EQ(heard[i], expected[i]) << i;
    EXPECT_EQ(finishes, std::vector<bool>{true});
  }
  {
    // From 0.1 s: only the second half is heard.
    finishes.clear();
    portico::testing::ScopedAudioElement sink(gst::kAudioSinkVariable, fileSink(dir / "seek.raw"));
    std::unique_ptr<AudioPlayer> player = playerFor(dir / "ramp.wav");
    player->setCurrentTime(0.1);
    EXPECT_DOUBLE_EQ(player->currentTime(), 0.1);
    ASSERT_TRUE(player->play());
    ASSERT_TRUE(waitFor([&] { return !finishes.empty(); }));
    EXPECT_EQ(rawSamples(dir / "seek.raw"), std::vector<int16_t>(sound.begin() + 800, sound.end()));
  }
}

TEST_F(AudioPipelineTest, PauseHoldsThePositionAndStopEndsWithoutAReport) {
  ASSERT_TRUE(portico::testing::writeWavFile(dir / "long.wav", 8000, 8000 * 20));
  portico::testing::ScopedAudioElement sink(gst::kAudioSinkVariable, "fakesink sync=true");
  std::unique_ptr<AudioPlayer> player = playerFor(dir / "long.wav");
  EXPECT_DOUBLE_EQ(player->duration(), 20.0);
  ASSERT_TRUE(player->play());
  ASSERT_TRUE(waitFor([&] { return player->currentTime() >= 0.2; }));
  player->pause();
  EXPECT_FALSE(player->isPlaying());
  const double paused = player->currentTime();
  EXPECT_GE(paused, 0.2);
  EXPECT_LT(paused, 20.0);
  // A seek while paused moves the position; playing goes on from there.
  player->setCurrentTime(15);
  ASSERT_TRUE(waitFor([&] { return player->currentTime() == 15.0; }));
  ASSERT_TRUE(player->play());
  ASSERT_TRUE(waitFor([&] { return player->currentTime() > 15.1; }));
  player->stop();
  EXPECT_FALSE(player->isPlaying());
  EXPECT_GT(player->currentTime(), 15.0);
  EXPECT_TRUE(finishes.empty());
}

TEST_F(AudioPipelineTest, AnOutputThatCannotBeMadeRefusesToPlay) {
  ASSERT_TRUE(portico::testing::writeWavFile(dir / "s.wav", 8000, 800));
  for (const char* description : {"no-such-element", "fakesink ! fakesink"}) {
    SCOPED_TRACE(description);
    portico::testing::ScopedAudioElement sink(gst::kAudioSinkVariable, description);
    std::unique_ptr<AudioPlayer> player = playerFor(dir / "s.wav");
    EXPECT_FALSE(player->prepareToPlay());
    EXPECT_FALSE(player->play());
    EXPECT_FALSE(player->isPlaying());
  }
  EXPECT_TRUE(finishes.empty());
}

// A program the process starts while its media run (WebKit's web process above all) holds none
// of their descriptors: the socket pairs of the pipelines' and the device monitor's buses, the
// sound file read and the files GStreamer's elements write are closed on exec. Each case starts
// in a process where nothing of it ran before (the device monitor starts once per process).
TEST_F(AudioPipelineTest, RunningMediaHoldNoDescriptorAStartedProgramWouldInherit) {
  if (!portico::testing::runsInFreshProcess()) return;
  ASSERT_TRUE(ensureGStreamer());
  ASSERT_TRUE(portico::testing::writeWavFile(dir / "long.wav", 8000, 8000 * 20));
  struct Case {
    const char* what;
    std::function<std::shared_ptr<void>()> start;  // what it answers runs until the case ends
    // Only the files it opens are looked at: GStreamer's streaming threads give each buffer pool
    // of a video pipeline a socket pair without close-on-exec, out of the process's reach.
    bool filesOnly;
  } cases[] = {
      {"the device monitor",
       [] {
         listCameras();
         return nullptr;
       },
       false},
      {"a sound played into a file",
       [&]() -> std::shared_ptr<void> {
         portico::testing::ScopedAudioElement sink(gst::kAudioSinkVariable,
                                                   fileSink(dir / "held.raw"));
         std::shared_ptr<AudioPlayer> player = playerFor(dir / "long.wav");
         EXPECT_TRUE(player && player->play());
         EXPECT_TRUE(player && waitFor([&] { return player->currentTime() >= 0.1; }));
         return player;
       },
       false},
      {"a movie recorded into a file",
       [&]() -> std::shared_ptr<void> {
         if (movieFormat() == nullptr) return nullptr;  // no movie encoders (jpegenc and qtmux)
         base::Result<std::unique_ptr<MovieRecorder>> movie = MovieRecorder::start(
             VideoSource::fromDescription("videotestsrc is-live=true"), "audiotestsrc is-live=true",
             dir / "held.mov", loop, [](const std::string&) {});
         EXPECT_TRUE(movie.ok());
         if (!movie.ok()) return nullptr;
         // Started on the worker: the file is open once the muxer has written its start.
         EXPECT_TRUE(waitFor([&] { return !bytesOf(dir / "held.mov").empty(); }));
         return std::shared_ptr<MovieRecorder>(std::move(movie).value());
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::set<std::string> before = portico::testing::descriptorsWithoutCloseOnExec();
    std::shared_ptr<void> running = c.start();
    std::set<std::string> inherited;
    for (const std::string& open : portico::testing::descriptorsWithoutCloseOnExec()) {
      // A file's descriptor is open on its path; others on "socket:[...]", "pipe:[...]".
      if (before.contains(open) || (c.filesOnly && open.find(" /") == std::string::npos)) continue;
      inherited.insert(open);
    }
    EXPECT_EQ(inherited, std::set<std::string>());
  }
}

// A pipeline whose elements wait for each other never holds the main thread: the sound fails once
// its position stops moving, the pipeline that does not stop (on the worker) is left behind, and
// later sounds fail at once, saying why (the process's sound elements may share what is held).
// Once the stuck call returns after all, sounds are made again.
TEST_F(AudioPipelineTest, APipelineThatStopsAnsweringNeverHoldsTheMainThreadAndSoundComesBack) {
  if (!portico::testing::runsInFreshProcess()) return;  // the process makes no sound meanwhile
  patience.useTheApplications();
  ASSERT_TRUE(ensureGStreamer());
  ASSERT_TRUE(gst_element_register(nullptr, "porticowedgedsink", GST_RANK_NONE,
                                   portico_wedged_sink_get_type()));
  portico::testing::ScopedAudioElement sink(gst::kAudioSinkVariable, "porticowedgedsink");
  ASSERT_TRUE(portico::testing::writeWavSamples(dir / "ramp.wav", 8000, 1, ramp(8000)));
  portico::testing::LogCapture log;
  log.start();
  LoopGaps gaps(*loop);
  std::unique_ptr<AudioPlayer> player = playerFor(dir / "ramp.wav");
  ASSERT_TRUE(player);
  ASSERT_TRUE(player->play());
  ASSERT_TRUE(waitFor([&] { return !finishes.empty(); }));
  EXPECT_EQ(finishes, std::vector<bool>{false});
  EXPECT_EQ(player->failureReason(), "The sound device stopped taking or giving samples.");
  player.reset();
  // The stop that does not answer is found out on the worker, the loop running on meanwhile.
  ASSERT_TRUE(waitFor([] { return gst::soundStopsAnswering(); }));
  EXPECT_LT(gaps.longest(), std::chrono::seconds(2));
  EXPECT_EQ(linesWith(log, "AudioPlayer: The sound device stopped taking or giving samples."), 1u)
      << ::testing::PrintToString(log.lines());
  EXPECT_EQ(linesWith(log, "media: a sound pipeline does not answer; no more sounds are made"), 1u)
      << ::testing::PrintToString(log.lines());
  // The next sound fails at once, without a pipeline, and says why.
  std::unique_ptr<AudioPlayer> next = playerFor(dir / "ramp.wav");
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->play());
  EXPECT_EQ(next->failureReason(), gst::kAudioDeviceStopsAnsweringMessage);
  // The held thread goes on: the stop returns, the pipeline is released and sounds are made again.
  openWedge();
  ASSERT_TRUE(waitFor([] { return !gst::soundStopsAnswering(); }));
  EXPECT_EQ(linesWith(log, "media: a sound pipeline answers again; sounds are made again"), 1u)
      << ::testing::PrintToString(log.lines());
  ASSERT_TRUE(next->play());
  ASSERT_TRUE(waitFor([&] { return finishes.size() == 2; }));
  EXPECT_EQ(finishes, (std::vector<bool>{false, true}));
  EXPECT_LT(gaps.longest(), std::chrono::seconds(2));
}

// A camera's or a movie's pipeline whose elements wait for each other for good never holds the
// main loop, as a sound's does not: its stop is made on the worker, and the pipeline that does not
// stop is left behind there. The owner of the movie hears that it failed. A camera that is no
// PipeWire node holds nothing sounds use, so sounds go on; a movie (its sound is the sound
// server's) stops them. From then on a camera that is a PipeWire node is refused (it would wait on
// what is held), and other cameras still start.
TEST_F(AudioPipelineTest, CameraAndMoviePipelinesThatStopAnsweringNeverHoldTheMainLoop) {
  if (!portico::testing::runsInFreshProcess()) return;  // the process makes no sound after it
  patience.useTheApplications();
  ASSERT_TRUE(ensureGStreamer());
  if (movieFormat() == nullptr) GTEST_SKIP() << "no movie encoders (jpegenc and qtmux)";
  ASSERT_TRUE(gst_element_register(nullptr, "porticowedgedfilter", GST_RANK_NONE,
                                   portico_wedged_filter_get_type()));
  portico::testing::ScopedAudioElement input(gst::kAudioSourceVariable,
                                             "audiotestsrc is-live=true");
  portico::testing::LogCapture log;
  log.start();
  auto notifications = std::make_shared<NotificationCenter>();
  std::shared_ptr<CaptureSystem> system = CaptureSystem::fromCamera(
      "pipeline:videotestsrc is-live=true ! porticowedgedfilter", loop, notifications);
  ASSERT_TRUE(system);
  LoopGaps gaps(*loop);
  {
    SCOPED_TRACE("a camera");
    std::shared_ptr<CaptureSession> session = system->makeSession();
    session->addInput(*CaptureDeviceInput::create(system->defaultDevice()));
    session->startRunning();
    ASSERT_TRUE(wedgeHolds(1));
    gaps.restart();
    session->stopRunning();
    session.reset();
    ASSERT_TRUE(waitFor([&] {
      return linesWith(log, "media: a camera pipeline does not answer; it is left") > 0;
    })) << ::testing::PrintToString(log.lines());
    EXPECT_LT(gaps.longest(), std::chrono::seconds(2));
    EXPECT_FALSE(gst::soundStopsAnswering());
  }
  {
    SCOPED_TRACE("a movie");
    std::optional<base::Result<std::filesystem::path>> finished;
    base::Result<std::unique_ptr<MovieRecording>> movie = system->startMovie(
        dir / "wedged.mov",
        [&](base::Result<std::filesystem::path> result) { finished = std::move(result); });
    ASSERT_TRUE(movie.ok()) << movie.error().localizedDescription();
    // The recording starts once the sound input is known, on the loop.
    ASSERT_TRUE(waitFor([] { return wedgeHeld() == 2; }));
    gaps.restart();
    (*movie)->stop();
    ASSERT_TRUE(waitFor([&] { return finished.has_value(); }));
    EXPECT_FALSE(finished->ok());
    movie->reset();
    ASSERT_TRUE(waitFor([] { return gst::soundStopsAnswering(); }));
    EXPECT_LT(gaps.longest(), std::chrono::seconds(2));
    EXPECT_FALSE(std::filesystem::exists(dir / "wedged.mov"));
  }
  auto noFrames = [](std::shared_ptr<PixelBuffer>) {};
  auto noError = [](const std::string&) {};
  if (hasElement("pipewiresrc")) {
    base::Result<std::unique_ptr<VideoPipeline>> node = VideoPipeline::start(
        VideoSource::fromDescription("pipewiresrc"), Size{64, 48}, loop, noFrames, noError);
    ASSERT_FALSE(node.ok());
    EXPECT_EQ(node.error().code(), gst::kAudioDeviceStopsAnswering);
  }
  base::Result<std::unique_ptr<VideoPipeline>> other =
      VideoPipeline::start(VideoSource::fromDescription("videotestsrc is-live=true"), Size{64, 48},
                           loop, noFrames, noError);
  EXPECT_TRUE(other.ok());
  openWedge();
}

// A movie stopped in the usual way is reported once its file is complete and closed: the muxer
// has written its index, and no descriptor of the process is open on it any more.
TEST_F(AudioPipelineTest, AStoppedMovieIsReportedOnceItsFileIsCompleteAndClosed) {
  ASSERT_TRUE(ensureGStreamer());
  if (movieFormat() == nullptr) GTEST_SKIP() << "no movie encoders (jpegenc and qtmux)";
  const std::filesystem::path path = dir / "movie.mov";
  std::optional<std::string> failure;
  bool openWhenReported = true;
  std::string bytesWhenReported;
  base::Result<std::unique_ptr<MovieRecorder>> movie =
      MovieRecorder::start(VideoSource::fromDescription("videotestsrc is-live=true"),
                           "audiotestsrc is-live=true", path, loop, [&](const std::string& reason) {
                             failure = reason;
                             openWhenReported = holdsOpen(path);
                             bytesWhenReported = bytesOf(path);
                           });
  ASSERT_TRUE(movie.ok()) << movie.error().localizedDescription();
  // The recording runs once the muxer has written the start of the file.
  ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(path) && bytesOf(path).size() > 0; }));
  (*movie)->stop();
  ASSERT_TRUE(waitFor([&] { return failure.has_value(); }));
  EXPECT_EQ(*failure, "");
  EXPECT_FALSE(openWhenReported);
  EXPECT_NE(bytesWhenReported.find("moov"), std::string::npos);
  EXPECT_EQ(bytesWhenReported, bytesOf(path));
}

TEST_F(AudioPipelineTest, SystemSoundsAreHeardExceptTheVibration) {
  SystemSound sounds;
  connectSystemSoundOutput(sounds, loop);
  const std::vector<int16_t> shutter = ramp(2000);
  ASSERT_TRUE(portico::testing::writeWavSamples(dir / "shutter.wav", 16000, 1, shutter));
  uint32_t shutterId = 0;
  ASSERT_EQ(createSystemSound(sounds, dir / "shutter.wav", &shutterId), 0);
  {
    portico::testing::ScopedAudioElement sink(gst::kAudioSinkVariable,
                                              fileSink(dir / "vibrate.raw"));
    sounds.play(kSystemSoundIdVibrate);
  }
  {
    portico::testing::ScopedAudioElement sink(gst::kAudioSinkVariable, fileSink(dir / "click.raw"));
    sounds.play(1106);
  }
  {
    portico::testing::ScopedAudioElement sink(gst::kAudioSinkVariable,
                                              fileSink(dir / "shutter.raw"));
    sounds.play(shutterId);
  }
  // The registered sound as it is; a numbered one as a short tone.
  ASSERT_TRUE(waitFor([&] { return rawSamples(dir / "shutter.raw").size() == shutter.size(); }));
  EXPECT_EQ(rawSamples(dir / "shutter.raw"), shutter);
  ASSERT_TRUE(waitFor([&] { return !rawSamples(dir / "click.raw").empty(); }));
  EXPECT_FALSE(std::filesystem::exists(dir / "vibrate.raw"));
  EXPECT_EQ(sounds.played(), (std::vector<uint32_t>{kSystemSoundIdVibrate, 1106, shutterId}));
}

TEST_F(AudioPipelineTest, AnInputThatCannotBeMadeOrFailsEndsTheRecording) {
  {
    // An input that cannot be made: nothing starts.
    portico::testing::ScopedAudioElement source(gst::kAudioSourceVariable, "no-such-element");
    std::unique_ptr<AudioRecorder> recorder = recorderFor(dir / "a.wav", nullptr);
    EXPECT_FALSE(recorder->record());
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_NE(recorder->failureReason(), "");
  }
  {
    // An input that fails once started: the recording ends unsuccessfully.
    portico::testing::ScopedAudioElement source(
        gst::kAudioSourceVariable,
        "filesrc location=" + (dir / "absent").string() + " ! rawaudioparse");
    std::unique_ptr<AudioRecorder> recorder = recorderFor(dir / "b.wav", nullptr);
    ASSERT_TRUE(recorder->recordForDuration(1));
    ASSERT_TRUE(waitFor([&] { return !recorded.empty(); }));
    EXPECT_EQ(recorded, std::vector<bool>{false});
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_NE(recorder->failureReason(), "");
  }
  EXPECT_TRUE(errors.empty());
}

// The number of times `samples` cross zero upward.
int upwardCrossings(const std::vector<int16_t>& samples) {
  int crossings = 0;
  for (size_t i = 1; i < samples.size(); ++i) crossings += samples[i - 1] < 0 && samples[i] >= 0;
  return crossings;
}

TEST_F(AudioPipelineTest, ARecordingOfTheTestToneHasItsLengthAndPitch) {
  portico::testing::ScopedAudioElement source(
      gst::kAudioSourceVariable, "audiotestsrc is-live=true wave=sine freq=440 volume=0.5");
  base::DictionaryRef settings = base::Dictionary::make({{kAVSampleRateKey, base::Value(16000.0)}});
  std::unique_ptr<AudioRecorder> recorder = recorderFor(dir / "tone.wav", settings);
  ASSERT_TRUE(recorder->recordForDuration(1.0));
  EXPECT_TRUE(recorder->isRecording());
  ASSERT_TRUE(waitFor([&] { return !recorded.empty(); }));
  EXPECT_EQ(recorded, std::vector<bool>{true});
  EXPECT_FALSE(recorder->isRecording());
  EXPECT_TRUE(errors.empty());

  base::Result<std::unique_ptr<AudioPlayer>> played = AudioPlayer::create(dir / "tone.wav");
  ASSERT_TRUE(played.ok());
  EXPECT_DOUBLE_EQ((*played)->duration(), 1.0);
  EXPECT_EQ((*played)->settings()->get(kAVSampleRateKey).doubleValue(), 16000.0);
  const std::vector<int16_t> samples = portico::testing::readWavSamples(dir / "tone.wav");
  ASSERT_EQ(samples.size(), 16000u);
  EXPECT_NEAR(upwardCrossings(samples), 440, 2);
  int16_t peak = 0;
  for (int16_t sample : samples)
    peak = std::max<int16_t>(peak, static_cast<int16_t>(std::abs(sample)));
  EXPECT_NEAR(peak, 16384, 400);  // half of full scale
}

// A recording from the sound input into a file given open lands in that file, not in what was
// put at its name meanwhile (a second name of another file), and GStreamer reads it back as the
// WAV it is: one second of the 440 Hz tone.
TEST_F(AudioPipelineTest, ARecordingIntoAnOpenFileIsAWavOfThatFileAlone) {
  portico::testing::ScopedAudioElement source(
      gst::kAudioSourceVariable, "audiotestsrc is-live=true wave=sine freq=440 volume=0.5");
  std::ofstream(dir / "victim.txt") << "keep";
  std::ofstream(dir / "tone.wav") << "";
  std::filesystem::create_hard_link(dir / "tone.wav", dir / "kept.wav");
  const int fd = ::open((dir / "tone.wav").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  base::Result<std::unique_ptr<AudioRecorder>> made = AudioRecorder::createWithDescriptor(
      fd, dir / "tone.wav", base::Dictionary::make({{kAVSampleRateKey, base::Value(16000.0)}}),
      loop);
  ::close(fd);
  ASSERT_TRUE(made.ok());
  std::unique_ptr<AudioRecorder> recorder = std::move(made).value();
  recorder->setDelegate({[this](AudioRecorder&, bool ok) { recorded.push_back(ok); }, {}});
  std::filesystem::remove(dir / "tone.wav");
  std::filesystem::create_hard_link(dir / "victim.txt", dir / "tone.wav");
  ASSERT_TRUE(recorder->recordForDuration(1.0));
  ASSERT_TRUE(waitFor([&] { return !recorded.empty(); }));
  EXPECT_EQ(recorded, std::vector<bool>{true});

  std::ifstream victim(dir / "victim.txt");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(victim)), {}), "keep");
  const std::string decode = "gst-launch-1.0 -q filesrc location=" + (dir / "kept.wav").string() +
                             " ! wavparse ! audioconvert ! audio/x-raw,format=S16LE,channels=1 ! "
                             "filesink location=" +
                             (dir / "kept.raw").string();
  ASSERT_EQ(std::system(decode.c_str()), 0);
  const std::vector<int16_t> samples = rawSamples(dir / "kept.raw");
  ASSERT_EQ(samples.size(), 16000u);
  EXPECT_NEAR(upwardCrossings(samples), 440, 2);
}

// An M4A file (AAC in an MP4 container), which libsndfile cannot read: decoded by GStreamer into
// memory and played like a WAV file. The file is made here with GStreamer's own AAC encoder: one
// second of a 440 Hz tone, stereo at 44.1 kHz.
TEST_F(AudioPipelineTest, AnM4AFileIsDecodedAndPlayedToItsEnd) {
  ASSERT_TRUE(ensureGStreamer());
  GstElementFactory* encoder = gst_element_factory_find("avenc_aac");
  if (encoder == nullptr) GTEST_SKIP() << "no AAC encoder (gstreamer1.0-libav)";
  gst_object_unref(encoder);
  const std::filesystem::path m4a = dir / "tone.m4a";
  const std::string make =
      "gst-launch-1.0 -q audiotestsrc num-buffers=44 samplesperbuffer=1000 wave=sine freq=440 "
      "volume=0.5 ! audio/x-raw,rate=44100,channels=2 ! avenc_aac ! mp4mux ! filesink location=" +
      m4a.string();
  ASSERT_EQ(std::system(make.c_str()), 0);
  constexpr int64_t kToneFrames = 44000;
  // The decoded sound may be longer than the tone by the encoder's delay (1024 priming frames)
  // and the padding of its last 1024-frame block, where the container does not trim them.
  constexpr int64_t kEncoderSlack = 2 * 1024;

  // Its format, from the file and from its bytes alike.
  std::ifstream in(m4a, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  for (const base::Result<AudioPlayer::Format>& format :
       {soundfile::readFormat(m4a), soundfile::readFormat(bytes)}) {
    ASSERT_TRUE(format.ok()) << format.error().localizedDescription();
    EXPECT_EQ(format->settings->get(kAVSampleRateKey).doubleValue(), 44100.0);
    EXPECT_EQ(format->settings->get(kAVNumberOfChannelsKey).asInt64(), 2);
    EXPECT_GE(format->duration, 1.0 - 1e-9);
    EXPECT_LE(format->duration, (kToneFrames + kEncoderSlack) / 44100.0);
  }

  // Its start only: a container GStreamer cannot decode either fails as libsndfile's failures do.
  const std::vector<uint8_t> head(bytes.begin(), bytes.begin() + 64);
  std::ofstream(dir / "head.m4a", std::ios::binary)
      .write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
  for (const base::Result<AudioPlayer::Format>& format :
       {soundfile::readFormat(dir / "head.m4a"), soundfile::readFormat(head)}) {
    ASSERT_FALSE(format.ok());
    EXPECT_EQ(format.error().domain(), kAudioPlayerErrorDomain);
  }
  EXPECT_FALSE(soundfile::SoundReader::open(head).ok());

  // Its samples: the tone's length and pitch, the same from the file and its bytes; a seek
  // moves to the frame asked for.
  base::Result<std::unique_ptr<soundfile::SoundReader>> reader = soundfile::SoundReader::open(m4a);
  ASSERT_TRUE(reader.ok()) << reader.error().localizedDescription();
  const int64_t frames = (*reader)->frames();
  EXPECT_EQ((*reader)->sampleRate(), 44100);
  ASSERT_EQ((*reader)->channels(), 2);
  EXPECT_EQ((*reader)->sampleBits(), 16);
  EXPECT_GE(frames, kToneFrames);
  EXPECT_LE(frames, kToneFrames + kEncoderSlack);
  std::vector<int16_t> samples(static_cast<size_t>(frames + 10) * 2);
  ASSERT_EQ((*reader)->read(samples.data(), frames + 10), frames);
  EXPECT_EQ((*reader)->read(samples.data(), 10), 0);
  samples.resize(static_cast<size_t>(frames) * 2);
  std::vector<int16_t> left;
  for (size_t i = 0; i < samples.size(); i += 2) left.push_back(samples[i]);
  EXPECT_NEAR(upwardCrossings(left), 440.0 * frames / 44100, 3);
  base::Result<std::unique_ptr<soundfile::SoundReader>> fromBytes =
      soundfile::SoundReader::open(bytes);
  ASSERT_TRUE(fromBytes.ok()) << fromBytes.error().localizedDescription();
  ASSERT_EQ((*fromBytes)->frames(), frames);
  std::vector<int16_t> again(samples.size());
  ASSERT_EQ((*fromBytes)->read(again.data(), frames), frames);
  EXPECT_EQ(again, samples);
  ASSERT_TRUE((*reader)->seek(frames - 100));
  std::vector<int16_t> tail(200 * 2);
  ASSERT_EQ((*reader)->read(tail.data(), 200), 100);
  EXPECT_TRUE(std::equal(tail.begin(), tail.begin() + 200, samples.end() - 200));

  // Played twice over (one loop) from 0.5 s: the second half and then the whole sound reach the
  // output, and one finish report ends it.
  portico::testing::ScopedAudioElement sink(gst::kAudioSinkVariable, fileSink(dir / "out.raw"));
  std::unique_ptr<AudioPlayer> player = playerFor(m4a);
  ASSERT_TRUE(player);
  EXPECT_DOUBLE_EQ(player->duration(), static_cast<double>(frames) / 44100);
  player->setNumberOfLoops(1);
  player->setCurrentTime(0.5);
  ASSERT_TRUE(player->play());
  ASSERT_TRUE(waitFor([&] { return !finishes.empty(); }));
  EXPECT_EQ(finishes, std::vector<bool>{true});
  EXPECT_FALSE(player->isPlaying());
  EXPECT_EQ(player->currentTime(), 0);
  std::vector<int16_t> expected(samples.begin() + 22050 * 2, samples.end());
  expected.insert(expected.end(), samples.begin(), samples.end());
  EXPECT_EQ(rawSamples(dir / "out.raw"), expected);
}

// A recording into `path` from an input that gives half a second (a 400 Hz tone at 16 kHz) at
// once, which a queue holds while the recorder takes it at real speed: returned running, with its
// first two buffers written and the rest still in the queue. (Two, not one: the input's thread has
// then had a buffer's time to hand over the rest, however loaded the machine.)
std::unique_ptr<AudioRecorder> AudioPipelineTest::recordingOfAQueuedInput(
    const std::filesystem::path& path) {
  portico::testing::ScopedAudioElement source(
      gst::kAudioSourceVariable,
      "audiotestsrc num-buffers=4 samplesperbuffer=2000 wave=sine freq=400 volume=0.5 ! "
      "queue max-size-buffers=0 max-size-bytes=0 max-size-time=0");
  base::DictionaryRef settings = base::Dictionary::make({{kAVSampleRateKey, base::Value(16000.0)}});
  std::unique_ptr<AudioRecorder> recorder = recorderFor(path, settings);
  EXPECT_TRUE(recorder->record());
  EXPECT_TRUE(waitFor([&] { return recorder->currentTime() > 0.2; }));
  EXPECT_LT(recorder->currentTime(), 0.5);
  return recorder;
}

// Stopping ends the input instead of cutting the pipeline off: the samples the input gave before
// the stop are all in the file, also those still on their way. The main thread does not wait
// for them meanwhile.
TEST_F(AudioPipelineTest, AStoppedRecordingKeepsTheSamplesStillInThePipeline) {
  std::unique_ptr<AudioRecorder> recorder = recordingOfAQueuedInput(dir / "tail.wav");
  recorder->stop();
  // Still writing what is in flight; a second stop changes nothing.
  EXPECT_TRUE(recorder->isRecording());
  EXPECT_TRUE(recorded.empty());
  recorder->stop();
  ASSERT_TRUE(waitFor([&] { return !recorded.empty(); }));
  EXPECT_EQ(recorded, std::vector<bool>{true});
  EXPECT_FALSE(recorder->isRecording());
  EXPECT_TRUE(errors.empty());
  const std::vector<int16_t> samples = portico::testing::readWavSamples(dir / "tail.wav");
  EXPECT_EQ(samples.size(), 8000u);
  EXPECT_NEAR(upwardCrossings(samples), 200, 2);
}

// A recorder destroyed while it waits for the last samples leaves a complete file of what it had,
// without a report.
TEST_F(AudioPipelineTest, ARecorderDestroyedWhileStoppingCompletesItsFile) {
  std::unique_ptr<AudioRecorder> recorder = recordingOfAQueuedInput(dir / "cut.wav");
  recorder->stop();
  recorder.reset();
  EXPECT_TRUE(recorded.empty());
  base::Result<std::unique_ptr<AudioPlayer>> played = AudioPlayer::create(dir / "cut.wav");
  ASSERT_TRUE(played.ok());
  EXPECT_GT((*played)->duration(), 0);
  EXPECT_LT((*played)->duration(), 0.5);
}

TEST_F(AudioPipelineTest, TheMicrophoneFileIsLoopedThroughThePipelineUntilStopped) {
  // Four stereo frames, both channels alike, recorded as one channel at the file's own rate.
  ASSERT_TRUE(portico::testing::writeWavSamples(dir / "mic.wav", 8000, 2,
                                                {100, 100, 200, 200, 300, 300, 400, 400}));
  base::DictionaryRef settings = base::Dictionary::make({{kAVSampleRateKey, base::Value(8000.0)}});
  std::unique_ptr<AudioRecorder> recorder = recorderFor(dir / "m.wav", settings, dir / "mic.wav");
  ASSERT_TRUE(recorder->record());
  ASSERT_TRUE(waitFor([&] { return recorder->currentTime() >= 0.3; }));
  recorder->stop();
  ASSERT_TRUE(waitFor([&] { return !recorded.empty(); }));
  EXPECT_EQ(recorded, std::vector<bool>{true});
  const std::vector<int16_t> samples = portico::testing::readWavSamples(dir / "m.wav");
  ASSERT_GE(samples.size(), 2400u);
  for (size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(samples[i], 100 * (1 + i % 4)) << i;
}

// The devices the monitor finds are this process's test devices while the fixture lives; the
// device choice starts afresh before and after.
class SoundDevicesTest : public AudioPipelineTest {
 protected:
  SoundDevicesTest() { gst::forgetSoundDevices(); }
  ~SoundDevicesTest() override {
    setDevices({});
    gst::forgetSoundDevices();
  }
  static void setDevices(std::vector<TestSoundDevice> devices) {
    setTestDevices(std::move(devices));
  }
  portico::testing::ScopedAudioElement noSink{gst::kAudioSinkVariable, std::nullopt};
  portico::testing::ScopedAudioElement noSource{gst::kAudioSourceVariable, std::nullopt};
};

// A sound server's element that cannot reach its server (PulseAudio's without pipewire-pulse)
// must not swallow the sound: the next device that starts plays it, the default tried first.
// Its fixture sets the environment: each test runs in a process of its own, before any thread.
PORTICO_EACH_TEST_IN_ITS_OWN_PROCESS(SoundDevicesTest);

TEST_F(SoundDevicesTest, TheFirstDeviceThatStartsPlaysTheSound) {
  const std::vector<int16_t> sound = ramp(1600);
  ASSERT_TRUE(portico::testing::writeWavSamples(dir / "ramp.wav", 8000, 1, sound));
  // The test process reaches no sound server (tests/support/TestMain.cpp).
  setDevices({{"Speakers", "Audio/Sink", fileSink(dir / "speakers.raw"), false},
              {"Unreachable server", "Audio/Sink", "pulsesink", true},
              {"Headphones", "Audio/Sink", fileSink(dir / "headphones.raw"), false}});
  portico::testing::LogCapture log;
  log.start();
  ASSERT_NO_FATAL_FAILURE(expectHeardAlone(dir / "ramp.wav", dir / "speakers.raw", sound));
  EXPECT_FALSE(std::filesystem::exists(dir / "headphones.raw"));
  EXPECT_EQ(linesWith(log, "Unreachable server"), 1u);
}

// With devices and none that starts, a sound fails rather than play into nothing, for the
// output and the input alike, and the log says why once.
TEST_F(SoundDevicesTest, WhenNoDeviceStartsSoundsFailAndTheLogSaysWhyOnce) {
  ASSERT_TRUE(portico::testing::writeWavFile(dir / "s.wav", 8000, 800));
  setDevices({{"Unreachable output", "Audio/Sink", "pulsesink", true},
              {"Unreachable input", "Audio/Source", "pulsesrc", true}});
  portico::testing::LogCapture log;
  log.start();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::unique_ptr<AudioPlayer> player = playerFor(dir / "s.wav");
    ASSERT_TRUE(player);
    // The devices are looked for off the main thread: what starts before they are known fails
    // when they are.
    const size_t finished = finishes.size();
    if (player->play()) {
      ASSERT_TRUE(waitFor([&] { return finishes.size() > finished; }));
    }
    EXPECT_FALSE(player->isPlaying());
    std::unique_ptr<AudioRecorder> recorder = recorderFor(dir / "r.wav", nullptr);
    ASSERT_TRUE(recorder);
    const size_t ended = recorded.size();
    if (recorder->record()) {
      ASSERT_TRUE(waitFor([&] { return recorded.size() > ended; }));
    }
    EXPECT_FALSE(recorder->isRecording());
  }
  EXPECT_TRUE(std::all_of(finishes.begin(), finishes.end(), [](bool ok) { return !ok; }));
  EXPECT_TRUE(std::all_of(recorded.begin(), recorded.end(), [](bool ok) { return !ok; }));
  EXPECT_EQ(linesWith(log, "no sound output device starts (Unreachable output: "), 1u)
      << ::testing::PrintToString(log.lines());
  EXPECT_EQ(linesWith(log, "no sound input device starts (Unreachable input: "), 1u)
      << ::testing::PrintToString(log.lines());
}

// Sound devices come and go and the page plays and records again and again, but the process starts
// one device monitor: its providers (a sound server's client among them) are started once and
// never stopped while it runs. Cameras are looked for through the same monitor.
TEST_F(SoundDevicesTest, PlayingAndRecordingOverAndOverStartTheDevicesOnce) {
  const std::vector<int16_t> sound = ramp(800);  // 0.1 s at 8 kHz
  ASSERT_TRUE(portico::testing::writeWavSamples(dir / "ramp.wav", 8000, 1, sound));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Each round finds other devices, which the running monitor has been told of.
    const std::filesystem::path out = dir / ("speakers" + std::to_string(round) + ".raw");
    setDevices(
        {{"Speakers", "Audio/Sink", fileSink(out), true},
         {"Microphone", "Audio/Source", "audiotestsrc is-live=true wave=sine freq=440", true}});
    gst::forgetSoundDevices();
    ASSERT_NO_FATAL_FAILURE(playRecordAndLookForCameras(dir / "ramp.wav"));
    EXPECT_EQ(rawSamples(out), sound);
  }
  expectEveryRoundOnOneMonitor(3);
}

// A sound server may list, among the inputs, a virtual node whose element is a sink, and devices
// whose element cannot be linked into a sound pipeline; among the outputs, a source. Such devices
// are passed over, default or not, for the next one that serves, and the log says why once.
TEST_F(SoundDevicesTest, DevicesThatFaceTheOtherWayOrDoNotLinkArePassedOver) {
  const std::vector<int16_t> sound = ramp(800);
  ASSERT_TRUE(portico::testing::writeWavSamples(dir / "ramp.wav", 8000, 1, sound));
  setDevices({{"Monitor of Speakers", "Audio/Source/Virtual", "fakesink", true},
              {"Webcam", "Audio/Source", "videotestsrc is-live=true", false},
              {"Microphone", "Audio/Source",
               "audiotestsrc is-live=true wave=sine freq=440 volume=0.5", false},
              {"Loopback", "Audio/Sink", "audiotestsrc", true},
              {"Speakers", "Audio/Sink", fileSink(dir / "speakers.raw"), false}});
  portico::testing::LogCapture log;
  log.start();
  base::DictionaryRef settings = base::Dictionary::make({{kAVSampleRateKey, base::Value(16000.0)}});
  std::unique_ptr<AudioRecorder> recorder = recorderFor(dir / "tone.wav", settings);
  ASSERT_TRUE(recorder->recordForDuration(0.5));
  ASSERT_TRUE(waitFor([&] { return !recorded.empty(); }));
  EXPECT_EQ(recorded, std::vector<bool>{true});
  EXPECT_TRUE(errors.empty());
  const std::vector<int16_t> samples = portico::testing::readWavSamples(dir / "tone.wav");
  ASSERT_EQ(samples.size(), 8000u);
  EXPECT_NEAR(upwardCrossings(samples), 220, 2);

  ASSERT_NO_FATAL_FAILURE(expectHeardAlone(dir / "ramp.wav", dir / "speakers.raw", sound));

  EXPECT_EQ(linesWith(log,
                      "the sound input is Microphone, the devices before it do not start "
                      "(Monitor of Speakers: it gives no sound: not an input; Webcam: it "
                      "cannot be linked to the sound pipeline)"),
            1u)
      << ::testing::PrintToString(log.lines());
  EXPECT_EQ(linesWith(log,
                      "the sound output is Speakers, the devices before it do not start "
                      "(Loopback: it takes no sound: not an output)"),
            1u)
      << ::testing::PrintToString(log.lines());
}

// Where a device is PipeWire's, PipeWire's own sink without a target is tried first, so that
// PipeWire plays into the desktop's default; when PipeWire cannot be reached (the tests' case)
// neither it nor the device starts, and the next device plays the sound.
TEST_F(SoundDevicesTest, WhenPipeWireDoesNotStartTheNextDevicePlays) {
  if (!hasElement("pipewiresink")) GTEST_SKIP() << "no PipeWire element (gstreamer1.0-pipewire)";
  const std::vector<int16_t> sound = ramp(800);
  ASSERT_TRUE(portico::testing::writeWavSamples(dir / "ramp.wav", 8000, 1, sound));
  setDevices({{"PipeWire speakers", "Audio/Sink", "pipewiresink target-object=speakers", true},
              {"Headphones", "Audio/Sink", fileSink(dir / "headphones.raw"), false}});
  portico::testing::LogCapture log;
  log.start();
  ASSERT_NO_FATAL_FAILURE(expectHeardAlone(dir / "ramp.wav", dir / "headphones.raw", sound));
  EXPECT_EQ(linesWith(log,
                      "the sound output is Headphones, the devices before it do not start "
                      "(the default of pipewiresink: "),
            1u)
      << ::testing::PrintToString(log.lines());
  EXPECT_EQ(linesWith(log, "; PipeWire speakers: "), 1u) << ::testing::PrintToString(log.lines());
}

// The tests' sound never reaches the desktop's sound server, and what the server's client
// library keeps is not reported as our leak.
TEST_F(SoundDevicesTest, TestsReachNoSoundServer) {
  GstElement* sink = gst_element_factory_make("pulsesink", nullptr);
  if (sink == nullptr) GTEST_SKIP() << "no PulseAudio element";
  gst_object_ref_sink(sink);
  EXPECT_EQ(gst_element_set_state(sink, GST_STATE_READY), GST_STATE_CHANGE_FAILURE);
  gst_element_set_state(sink, GST_STATE_NULL);
  gst_object_unref(sink);
}

// What `command` (a shell command) prints, within ten seconds; with `errors`, what it writes to
// its error output too.
std::string outputOf(const std::string& command, bool errors = false) {
  std::string output;
  FILE* pipe = popen(("timeout 10 " + command + (errors ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  for (size_t got = 0; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    output.append(buffer, got);
  }
  pclose(pipe);
  return output;
}

// Asks `done` every 50 ms for up to `seconds` seconds, while an outside program gets ready (it
// says so by no event this process could wait on).
bool pollFor(const std::function<bool()>& done, int seconds = 10) {
  const gint64 deadline = g_get_monotonic_time() + gint64{seconds} * G_USEC_PER_SEC;
  while (g_get_monotonic_time() < deadline) {
    if (done()) return true;
    usleep(50'000);
  }
  return done();
}

// The variable that hands the private PipeWire's socket to the copy of the test program.
constexpr const char* kPipeWireSocketVariable = "PORTICO_TEST_PIPEWIRE_SOCKET";
// The exit status of a copy in which a sound pipeline stopped answering.
constexpr int kPipeWireStopsAnswering = 75;

// A desktop's sound server: PipeWire and WirePlumber on a runtime folder and a session bus of their
// own, with two null sinks, "portico-first" and "portico-second", the second made the default.
// When the outside programs do not get there, why() tells where they stopped and what they said.
class PipeWireDesktop {
 public:
  PipeWireDesktop() {
    runtime_ = dir_ / "run";
    std::filesystem::create_directories(runtime_);
    std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
    env_.emplace_back("XDG_RUNTIME_DIR", runtime_.string());
    env_.emplace_back("PIPEWIRE_RUNTIME_DIR", runtime_.string());
    env_.emplace_back("XDG_CONFIG_HOME", (dir_ / "config").string());
    env_.emplace_back("XDG_STATE_HOME", (dir_ / "state").string());
    env_.emplace_back("PIPEWIRE_REMOTE", socket().string());
    bringUp();
  }

  // Stops WirePlumber and PipeWire, and starts them again, as an upgrade or a user resetting the
  // sound does; ready() and why() then tell how they came up. From any thread (the environment
  // is left as it is).
  void stop() {
    for (pid_t program : {wirePlumber_, pipeWire_}) {
      if (program > 0) bus_.stop(program);
    }
    ready_ = false;
  }
  void start() {
    why_.clear();
    bringUp();
  }

  // Stops PipeWire where it is (SIGSTOP): it stays alive and answers nobody until resume()
  // (SIGCONT), as a daemon that hangs.
  void pause() { ::kill(pipeWire_, SIGSTOP); }
  void resume() { ::kill(pipeWire_, SIGCONT); }

  bool ready() const { return ready_; }
  const std::string& why() const { return why_; }
  std::filesystem::path socket() const { return runtime_ / "pipewire-0"; }

 private:
  void bringUp() {
    // A loaded machine (a whole test run beside this test) can take its time over each step.
    constexpr int kSeconds = 30;
    pipeWire_ = bus_.start({"pipewire"});
    if (pipeWire_ < 0) {
      why_ = "pipewire did not start";
      return;
    }
    if (!pollFor([&] { return outputOf("pw-cli info 0").find("id: 0") != std::string::npos; },
                 kSeconds)) {
      why_ = "pipewire never answered: " + outputOf("pw-cli info 0", true);
      return;
    }
    wirePlumber_ = bus_.start({"wireplumber"});
    if (wirePlumber_ < 0) {
      why_ = "wireplumber did not start";
      return;
    }
    for (const char* name : {"portico-first", "portico-second"}) {
      const std::string made = outputOf(
          std::string("pw-cli create-node adapter '{ factory.name=support.null-audio-sink "
                      "node.name=") +
              name + " media.class=Audio/Sink object.linger=true audio.position=[FL FR] }'",
          true);
      if (made.find("error") != std::string::npos) why_ += made;
    }
    // The node's id, and WirePlumber taking it for the default once it is up.
    std::string second;
    std::string nodes;
    pollFor(
        [&] {
          nodes = outputOf("pw-cli ls Node");
          const size_t named = nodes.find("node.name = \"portico-second\"");
          const size_t id = named == std::string::npos ? named : nodes.rfind("\tid ", named);
          if (id == std::string::npos) return false;
          second = std::to_string(std::atoi(nodes.c_str() + id + 4));
          return true;
        },
        kSeconds);
    if (second.empty()) {
      why_ += "the sinks were not made; the nodes:\n" + nodes;
      return;
    }
    std::string said;
    ready_ = pollFor(
        [&] {
          said = outputOf("wpctl set-default " + second, true);
          return outputOf("wpctl inspect @DEFAULT_AUDIO_SINK@").find("portico-second") !=
                 std::string::npos;
        },
        kSeconds);
    if (!ready_) {
      why_ += "WirePlumber did not take portico-second (" + second + ") for the default: " + said +
              "\n" + outputOf("wpctl status", true);
    }
  }

  portico::testing::TempDir dir_;
  std::filesystem::path runtime_;
  std::list<portico::testing::ScopedEnv> env_;
  portico::testing::PrivateBus bus_;
  pid_t pipeWire_ = -1;
  pid_t wirePlumber_ = -1;
  bool ready_ = false;
  std::string why_;
};

// Why the tests on a real PipeWire cannot run here (an outside program or GStreamer's PipeWire
// elements are not installed); empty when they can.
std::string pipeWireMissing() {
  for (const char* program : {"pipewire", "wireplumber", "pw-cli", "pw-link", "wpctl"}) {
    gchar* found = g_find_program_in_path(program);
    if (found == nullptr) return std::string(program) + " is not installed (PipeWire, WirePlumber)";
    g_free(found);
  }
  if (!hasElement("pipewiresink")) return "no PipeWire element (gstreamer1.0-pipewire)";
  return {};
}

// Runs the current test in a fresh copy of the test program, within `limit`, and another copy
// when one reports that PipeWire's elements deadlocked (their fault, now and then: see
// PipelineCalls.h), at most three. GStreamer's PipeWire elements keep allocations of their own
// (suppressed by library); the allocator records whole stacks in the copies so that the library
// shows in them. Returns the last copy's wait status.
int runCopiesUnderPipeWire(std::chrono::seconds limit) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  portico::testing::ScopedChildEnv fullStacks(
      "ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":fast_unwind_on_malloc=0");
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(test->test_suite_name()) + "." + test->name();
  int status = -1;
  for (int copy = 0; copy < 3; ++copy) {
    status = portico::testing::runTestInFreshProcess(name, limit);
    if (!(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == kPipeWireStopsAnswering)) {
      break;
    }
  }
  return status;
}

// Whether PipeWire links the sink `sink`'s input (its left channel) to any stream now.
bool pipeWireFeeds(const std::string& sink) {
  const std::string links = outputOf("pw-link -l");
  const size_t port = links.find(sink + ":playback_FL\n");
  if (port == std::string::npos) return false;
  const size_t next = port + sink.size() + 13;
  return links.compare(next, 5, "  |<-") == 0;
}

// The real sound server of a desktop: the process's first sound under PipeWire, then recordings
// and sounds again, with the device monitor started once (run in a copy of the test program, so
// that the monitor starts there with PipeWire reachable); the sound goes to PipeWire's default
// sink, not the first one listed.
TEST_F(AudioPipelineTest, UnderPipeWireSoundsGoToTheDefaultAndTheMonitorStartsOnce) {
  // The desktop it makes is named in the environment, before any thread starts.
  if (!portico::testing::runsInFreshProcess()) return;
  const char* socket = std::getenv(kPipeWireSocketVariable);
  if (socket == nullptr) {
    if (const std::string missing = pipeWireMissing(); !missing.empty()) GTEST_SKIP() << missing;
    PipeWireDesktop desktop;
    // The outside programs are installed but cannot make a desktop of their own here (a sandbox
    // without what they need): there is nothing of ours to try yet.
    if (!desktop.ready())
      GTEST_SKIP() << "the private PipeWire desktop did not come up: " << desktop.why();
    portico::testing::ScopedChildEnv handed(kPipeWireSocketVariable, desktop.socket().string());
    const int status = runCopiesUnderPipeWire(std::chrono::seconds(60));
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the test failed in its own process (wait status " << status << ")";
    return;
  }
  // The copy: started with the desktop's PIPEWIRE_REMOTE in its environment.
  gst::setAudioElement(gst::kAudioSinkVariable, std::nullopt);
  // The private server has no microphone: recordings take a test tone.
  gst::setAudioElement(gst::kAudioSourceVariable, "audiotestsrc is-live=true");
  const std::vector<int16_t> sound = quietRamp(16000 * 2);  // two seconds
  ASSERT_TRUE(portico::testing::writeWavSamples(dir / "long.wav", 16000, 1, sound));
  ASSERT_TRUE(portico::testing::writeWavSamples(
      dir / "short.wav", 16000, 1, std::vector<int16_t>(sound.begin(), sound.begin() + 1600)));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    if (round > 0) {
      playRecordAndLookForCameras(dir / "short.wav");
      if (aReleasedSoundIsStuck()) _exit(kPipeWireStopsAnswering);
      ASSERT_FALSE(HasFatalFailure());
      continue;
    }
    // While the first sound plays, PipeWire feeds it to the default sink only.
    playRecordAndLookForCameras(dir / "long.wav", [&](AudioPlayer& player) {
      // (A sound that fails ends the wait too.)
      ASSERT_TRUE(waitFor([&] { return player.currentTime() > 0 || !finishes.empty(); }));
      EXPECT_TRUE(pollFor([] { return pipeWireFeeds("portico-second"); }))
          << outputOf("pw-link -l");
      EXPECT_FALSE(pipeWireFeeds("portico-first")) << outputOf("pw-link -l");
    });
    if (aReleasedSoundIsStuck()) _exit(kPipeWireStopsAnswering);
    ASSERT_FALSE(HasFatalFailure());
  }
  expectEveryRoundOnOneMonitor(3);
}

// The variable that hands the copy of the test program the file where it says why its private
// PipeWire desktop did not come up.
constexpr const char* kPipeWireWhyVariable = "PORTICO_TEST_PIPEWIRE_WHY";
// The exit status of a copy whose private PipeWire desktop did not come up.
constexpr int kNoPipeWireDesktop = 76;

// PipeWire and WirePlumber restart while the app runs (an upgrade, a user resetting the sound):
// the next sound goes to the new daemon's default output, and a sound pipeline that stopped
// answering under the old daemon no longer keeps sound off. The main loop never stops for long
// meanwhile. Run in a copy of the test program, which starts and restarts a desktop of its own.

// Runs `step` (a desktop stopping or starting) on a thread of its own while `loop` runs, up to
// 120 s: whether it ended.
bool whileTheLoopRuns(RunLoop& loop, const std::function<void()>& step) {
  std::atomic<bool> done{false};
  std::thread stepping([&] {
    step();
    done = true;
  });
  const bool finished = loop.runUntil([&] { return done.load(); }, std::chrono::seconds(120));
  stepping.join();
  return finished;
}

bool AudioPipelineTest::inACopyWithItsOwnPipeWire(std::optional<PipeWireDesktop>& desktop,
                                                  std::chrono::seconds limit) {
  if (const char* whyFile = std::getenv(kPipeWireWhyVariable)) {
    gst::setAudioElement(gst::kAudioSinkVariable, std::nullopt);
    desktop.emplace();
    if (desktop->ready()) return true;
    std::ofstream(whyFile) << desktop->why();
    desktop.reset();
    _exit(kNoPipeWireDesktop);
  }
  [&] {
    if (const std::string missing = pipeWireMissing(); !missing.empty()) GTEST_SKIP() << missing;
    portico::testing::ScopedChildEnv handed(kPipeWireWhyVariable, (dir / "why").string());
    const int status = runCopiesUnderPipeWire(limit);
    // The outside programs are installed but cannot make a desktop of their own here.
    if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == kNoPipeWireDesktop) {
      GTEST_SKIP() << "the private PipeWire desktop did not come up: " << bytesOf(dir / "why");
    }
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the test failed in its own process (wait status " << status << ")";
  }();
  return false;
}

void AudioPipelineTest::playToTheDefault(const std::filesystem::path& sound) {
  const size_t played = finishes.size();
  std::unique_ptr<AudioPlayer> player = playerFor(sound);
  ASSERT_TRUE(player);
  ASSERT_TRUE(player->play()) << player->failureReason();
  std::atomic<bool> fed{false};
  std::atomic<bool> ended{false};
  std::thread looking([&] {
    while (!ended && !fed) {
      fed = pipeWireFeeds("portico-second");
      if (!fed) usleep(100'000);
    }
  });
  const bool finished = waitFor([&] { return finishes.size() > played; });
  ended = true;
  looking.join();
  ASSERT_TRUE(finished);
  const std::string failure = player->failureReason();
  player.reset();
  if (aReleasedSoundIsStuck()) return;
  EXPECT_TRUE(finishes.back()) << "the sound failed: " << failure;
  EXPECT_TRUE(fed) << outputOf("pw-link -l");
}

bool AudioPipelineTest::aReleasedSoundIsStuck() {
  // Another thread asks PipeWire (an outside program, which may take its time), so that the loop
  // goes on meanwhile.
  std::atomic<bool> left{false};
  std::atomic<bool> done{false};
  std::thread looking([&] {
    while (!done && !left) {
      left = !pipeWireFeeds("portico-second");
      if (!left) usleep(100'000);
    }
  });
  const bool settled = waitFor([&] { return left || gst::soundStopsAnswering(); });
  done = true;
  looking.join();
  EXPECT_TRUE(settled) << "a released sound neither left PipeWire nor was found stuck\n"
                       << outputOf("pw-link -l");
  return gst::soundStopsAnswering();
}

TEST_F(AudioPipelineTest, AfterPipeWireRestartsTheNextSoundIsHeardWithoutStoppingTheMainLoop) {
  std::optional<PipeWireDesktop> desktop;
  // Two desktops come up, each in up to three 30 s steps on a loaded machine.
  if (!inACopyWithItsOwnPipeWire(desktop, std::chrono::seconds(240))) return;
  // Ends the copy at once with `status`, its daemons first (a stuck pipeline may keep the process
  // from ending otherwise).
  auto leave = [&desktop](int status) {
    desktop.reset();
    _exit(status);
  };
  ASSERT_TRUE(ensureGStreamer());
  ASSERT_TRUE(gst_element_register(nullptr, "porticowedgedsink", GST_RANK_NONE,
                                   portico_wedged_sink_get_type()));
  // Two seconds.
  ASSERT_TRUE(portico::testing::writeWavSamples(dir / "long.wav", 16000, 1, quietRamp(16000 * 2)));
  portico::testing::LogCapture log;
  log.start();
  LoopGaps gaps(*loop);
  // A sound played to its end while PipeWire feeds it to the default sink.
  auto playToTheDefault = [&] {
    ASSERT_NO_FATAL_FAILURE(this->playToTheDefault(dir / "long.wav"));
    if (gst::soundStopsAnswering()) leave(kPipeWireStopsAnswering);
  };
  ASSERT_NO_FATAL_FAILURE(playToTheDefault());
  EXPECT_LT(gaps.longest(), std::chrono::seconds(2));
  patience.useTheApplications();
  {
    // A sound whose pipeline stops answering: sound is off under this daemon.
    portico::testing::ScopedAudioElement wedged(gst::kAudioSinkVariable, "porticowedgedsink");
    std::unique_ptr<AudioPlayer> player = playerFor(dir / "long.wav");
    ASSERT_TRUE(player);
    ASSERT_TRUE(player->play());
    ASSERT_TRUE(waitFor([&] { return finishes.size() == 2; }));
  }
  // Its stop does not answer either (found out on the worker).
  ASSERT_TRUE(waitFor([] { return gst::soundStopsAnswering(); }));
  // The daemons stop and start again while the loop runs; a sound is played while they are away
  // (where it goes then does not matter).
  gaps.restart();
  ASSERT_TRUE(whileTheLoopRuns(*loop, [&] { desktop->stop(); }));
  ASSERT_TRUE(waitFor([] { return gst::pipeWireDepartures() == 1; }));
  EXPECT_FALSE(gst::soundStopsAnswering());
  {
    std::unique_ptr<AudioPlayer> player = playerFor(dir / "long.wav");
    ASSERT_TRUE(player);
    if (player->play()) {
      ASSERT_TRUE(waitFor([&] { return finishes.size() == 3; }));
    }
  }
  ASSERT_TRUE(whileTheLoopRuns(*loop, [&] { desktop->start(); }));
  if (!desktop->ready()) {
    std::ofstream(std::getenv(kPipeWireWhyVariable)) << desktop->why();
    leave(kNoPipeWireDesktop);
  }
  patience.usePatient();
  ASSERT_NO_FATAL_FAILURE(playToTheDefault());
  EXPECT_LT(gaps.longest(), std::chrono::seconds(2));
  EXPECT_EQ(finishes.front(), true);
  EXPECT_EQ(finishes.back(), true);
  EXPECT_EQ(linesWith(log, "media: the PipeWire daemon went away"), 1u)
      << ::testing::PrintToString(log.lines());
  openWedge();
}

// PipeWire hangs (alive, answering nobody) while a sound is asked of it: the sound fails and its
// stop that does not answer is left behind on the worker, the main loop never pausing for it;
// later sounds fail at once, saying why. Once PipeWire answers again, the stop returns and sounds
// are heard again. Run in a copy of the test program, which starts a desktop of its own.
TEST_F(AudioPipelineTest, WhilePipeWireHangsTheMainLoopRunsOnAndOnceItAnswersSoundComesBack) {
  std::optional<PipeWireDesktop> desktop;
  if (!inACopyWithItsOwnPipeWire(desktop, std::chrono::seconds(150))) return;
  ASSERT_TRUE(portico::testing::writeWavSamples(dir / "long.wav", 16000, 1, quietRamp(16000 * 2)));
  portico::testing::LogCapture log;
  log.start();
  ASSERT_NO_FATAL_FAILURE(playToTheDefault(dir / "long.wav"));
  if (gst::soundStopsAnswering()) {
    desktop.reset();
    _exit(kPipeWireStopsAnswering);
  }
  // Once the worker has released that sound (its stream has left PipeWire), PipeWire hangs.
  EXPECT_TRUE(pollFor([] { return !pipeWireFeeds("portico-second"); })) << outputOf("pw-link -l");
  desktop->pause();
  patience.useTheApplications();
  LoopGaps gaps(*loop);
  std::unique_ptr<AudioPlayer> player = playerFor(dir / "long.wav");
  ASSERT_TRUE(player);
  ASSERT_TRUE(player->play());
  ASSERT_TRUE(waitFor([&] { return finishes.size() == 2; }));
  EXPECT_FALSE(finishes.back());
  EXPECT_NE(player->failureReason(), "");
  player.reset();
  ASSERT_TRUE(waitFor([] { return gst::soundStopsAnswering(); }));
  std::unique_ptr<AudioPlayer> next = playerFor(dir / "long.wav");
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->play());
  EXPECT_EQ(next->failureReason(), gst::kAudioDeviceStopsAnsweringMessage);
  EXPECT_LT(gaps.longest(), std::chrono::seconds(2));
  desktop->resume();
  ASSERT_TRUE(waitFor([] { return !gst::soundStopsAnswering(); }));
  patience.usePatient();
  EXPECT_EQ(linesWith(log, "media: a sound pipeline answers again; sounds are made again"), 1u)
      << ::testing::PrintToString(log.lines());
  ASSERT_NO_FATAL_FAILURE(playToTheDefault(dir / "long.wav"));
  if (gst::soundStopsAnswering()) {
    desktop.reset();
    _exit(kPipeWireStopsAnswering);
  }
  EXPECT_EQ(finishes.back(), true);
  EXPECT_LT(gaps.longest(), std::chrono::seconds(2));
}

// PipeWire goes away while a sound plays: the rest of the sound is heard nowhere, so the sound
// fails, saying why, rather than ending as if it had been heard to its end.
TEST_F(AudioPipelineTest, ASoundCutShortByPipeWireGoingAwayFails) {
  std::optional<PipeWireDesktop> desktop;
  if (!inACopyWithItsOwnPipeWire(desktop, std::chrono::seconds(120))) return;
  ASSERT_TRUE(portico::testing::writeWavSamples(dir / "long.wav", 16000, 1, quietRamp(16000 * 4)));
  std::unique_ptr<AudioPlayer> player = playerFor(dir / "long.wav");
  ASSERT_TRUE(player);
  ASSERT_TRUE(player->play());
  ASSERT_TRUE(waitFor([&] { return player->currentTime() > 0.5 || !finishes.empty(); }));
  if (!finishes.empty()) {
    // GStreamer's PipeWire elements can deadlock on a sound's first samples, more often on a
    // loaded machine (see aReleasedSoundIsStuck()): the sound stands still and fails, and its stop
    // never answers. This copy then ends, and another one tries again.
    const std::string failure = player->failureReason();
    player.reset();
    if (aReleasedSoundIsStuck()) {
      desktop.reset();
      _exit(kPipeWireStopsAnswering);
    }
    FAIL() << failure;
  }
  ASSERT_TRUE(whileTheLoopRuns(*loop, [&] { desktop->stop(); }));
  ASSERT_TRUE(waitFor([&] { return !finishes.empty(); }));
  EXPECT_EQ(finishes, std::vector<bool>{false});
  EXPECT_EQ(player->failureReason(), "The sound server went away; the sound was cut short.");
}

}  // namespace
}  // namespace portico::platform
