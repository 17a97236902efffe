// The player and the recorder on a real loop, through their GStreamer pipelines: the sound output
// is a file sink and the input GStreamer's test source, named the way a user names them
// ($PORTICO_AUDIO_SINK / $PORTICO_AUDIO_SOURCE).
#include "platform/media/gstreamer/AudioPipeline.h"

#include <fcntl.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "platform/device/SystemSound.h"
#include "platform/media/AudioPlayer.h"
#include "platform/media/AudioRecorder.h"
#include "platform/media/SystemSoundFile.h"
#include "platform/media/gstreamer/GstRuntime.h"
#include "platform/media/sndfile/SoundFile.h"
#include "platform/runloop/glib/GlibRunLoop.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"
#include "tests/support/WavFile.h"

// Sound devices the tests give GStreamer's device monitor: a device provider registered in the
// process, whose devices make their elements from pipeline descriptions. It offers nothing until
// a test sets its devices.
namespace {

struct TestSoundDevice {
  std::string name;
  std::string deviceClass;  // "Audio/Sink" or "Audio/Source"
  std::string description;  // its element, in gst-launch syntax
  bool isDefault = false;
};

std::mutex gTestDevicesMutex;
std::vector<TestSoundDevice> gTestDevices;  // guarded by gTestDevicesMutex

}  // namespace

struct PorticoTestDevice {
  GstDevice parent;
  char* description;
};
struct PorticoTestDeviceClass {
  GstDeviceClass parent_class;
};
G_DEFINE_TYPE(PorticoTestDevice, portico_test_device, GST_TYPE_DEVICE)

static GstElement* portico_test_device_create_element(GstDevice* device, const gchar*) {
  auto* self = reinterpret_cast<PorticoTestDevice*>(device);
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
    GstCaps* caps = gst_caps_new_any();
    GstStructure* properties =
        gst_structure_new("portico-test-device", "is-default", G_TYPE_BOOLEAN,
                          test.isDefault ? TRUE : FALSE, nullptr);
    auto* device = static_cast<PorticoTestDevice*>(g_object_new(
        portico_test_device_get_type(), "display-name", test.name.c_str(), "device-class",
        test.deviceClass.c_str(), "caps", caps, "properties", properties, nullptr));
    gst_caps_unref(caps);
    gst_structure_free(properties);
    device->description = g_strdup(test.description.c_str());
    devices = g_list_append(devices, device);
  }
  return devices;
}
static void portico_test_device_provider_class_init(PorticoTestDeviceProviderClass* klass) {
  GstDeviceProviderClass* provider = GST_DEVICE_PROVIDER_CLASS(klass);
  provider->probe = portico_test_device_provider_probe;
  gst_device_provider_class_set_static_metadata(provider, "Portico test sound devices",
                                                "Sink/Source/Audio", "Sound devices of tests",
                                                "Portico");
}
static void portico_test_device_provider_init(PorticoTestDeviceProvider*) {}

namespace portico::platform {
namespace {

constexpr Duration kTimeLimit = std::chrono::seconds(30);

std::string bytesOf(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The 16-bit samples of a file of raw samples.
std::vector<int16_t> rawSamples(const std::filesystem::path& path) {
  std::string bytes = bytesOf(path);
  std::vector<int16_t> out(bytes.size() / 2);
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

// A ramp no two neighbouring samples of which are equal, so a lost, doubled or changed sample
// shows.
std::vector<int16_t> ramp(size_t frames) {
  std::vector<int16_t> samples(frames);
  for (size_t i = 0; i < frames; ++i) samples[i] = static_cast<int16_t>((i * 7) % 60000 - 30000);
  return samples;
}

class AudioPipelineTest : public ::testing::Test {
 protected:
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
  portico::testing::ScopedEnv sink(gst::kAudioSinkVariable, fileSink(dir / "out.raw"));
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
    portico::testing::ScopedEnv sink(gst::kAudioSinkVariable, fileSink(dir / "loops.raw"));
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
    portico::testing::ScopedEnv sink(gst::kAudioSinkVariable, fileSink(dir / "seek.raw"));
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
  portico::testing::ScopedEnv sink(gst::kAudioSinkVariable, "fakesink sync=true");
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
    portico::testing::ScopedEnv sink(gst::kAudioSinkVariable, description);
    std::unique_ptr<AudioPlayer> player = playerFor(dir / "s.wav");
    EXPECT_FALSE(player->prepareToPlay());
    EXPECT_FALSE(player->play());
    EXPECT_FALSE(player->isPlaying());
  }
  EXPECT_TRUE(finishes.empty());
}

TEST_F(AudioPipelineTest, SystemSoundsAreHeardExceptTheVibration) {
  SystemSound sounds;
  connectSystemSoundOutput(sounds, loop);
  const std::vector<int16_t> shutter = ramp(2000);
  ASSERT_TRUE(portico::testing::writeWavSamples(dir / "shutter.wav", 16000, 1, shutter));
  uint32_t shutterId = 0;
  ASSERT_EQ(createSystemSound(sounds, dir / "shutter.wav", &shutterId), 0);
  {
    portico::testing::ScopedEnv sink(gst::kAudioSinkVariable, fileSink(dir / "vibrate.raw"));
    sounds.play(kSystemSoundIdVibrate);
  }
  {
    portico::testing::ScopedEnv sink(gst::kAudioSinkVariable, fileSink(dir / "click.raw"));
    sounds.play(1106);
  }
  {
    portico::testing::ScopedEnv sink(gst::kAudioSinkVariable, fileSink(dir / "shutter.raw"));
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
    portico::testing::ScopedEnv source(gst::kAudioSourceVariable, "no-such-element");
    std::unique_ptr<AudioRecorder> recorder = recorderFor(dir / "a.wav", nullptr);
    EXPECT_FALSE(recorder->record());
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_NE(recorder->failureReason(), "");
  }
  {
    // An input that fails once started: the recording ends unsuccessfully.
    portico::testing::ScopedEnv source(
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
  portico::testing::ScopedEnv source(gst::kAudioSourceVariable,
                                     "audiotestsrc is-live=true wave=sine freq=440 volume=0.5");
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
  portico::testing::ScopedEnv source(gst::kAudioSourceVariable,
                                     "audiotestsrc is-live=true wave=sine freq=440 volume=0.5");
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
  portico::testing::ScopedEnv sink(gst::kAudioSinkVariable, fileSink(dir / "out.raw"));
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
  portico::testing::ScopedEnv source(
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
  SoundDevicesTest() {
    EXPECT_TRUE(ensureGStreamer());
    static const bool registered =
        gst_device_provider_register(nullptr, "porticotestsounddevices", GST_RANK_PRIMARY,
                                     portico_test_device_provider_get_type());
    EXPECT_TRUE(registered);
    gst::forgetSoundDevices();
  }
  ~SoundDevicesTest() override {
    setDevices({});
    gst::forgetSoundDevices();
  }
  static void setDevices(std::vector<TestSoundDevice> devices) {
    std::lock_guard<std::mutex> lock(gTestDevicesMutex);
    gTestDevices = std::move(devices);
  }
  // How many log lines contain `text`.
  static size_t linesWith(const portico::testing::LogCapture& log, const std::string& text) {
    size_t count = 0;
    for (const std::string& line : log.lines()) count += line.find(text) != std::string::npos;
    return count;
  }

  portico::testing::ScopedEnv noSink{gst::kAudioSinkVariable, std::nullopt};
  portico::testing::ScopedEnv noSource{gst::kAudioSourceVariable, std::nullopt};
};

// A sound server's element that cannot reach its server (PulseAudio's without pipewire-pulse)
// must not swallow the sound: the next device that starts plays it, the default tried first.
TEST_F(SoundDevicesTest, TheFirstDeviceThatStartsPlaysTheSound) {
  const std::vector<int16_t> sound = ramp(1600);
  ASSERT_TRUE(portico::testing::writeWavSamples(dir / "ramp.wav", 8000, 1, sound));
  // The test process reaches no sound server (tests/support/TestMain.cpp).
  setDevices({{"Speakers", "Audio/Sink", fileSink(dir / "speakers.raw"), false},
              {"Unreachable server", "Audio/Sink", "pulsesink", true},
              {"Headphones", "Audio/Sink", fileSink(dir / "headphones.raw"), false}});
  portico::testing::LogCapture log;
  log.start();
  std::unique_ptr<AudioPlayer> player = playerFor(dir / "ramp.wav");
  ASSERT_TRUE(player);
  ASSERT_TRUE(player->play());
  ASSERT_TRUE(waitFor([&] { return !finishes.empty(); }));
  EXPECT_EQ(finishes, std::vector<bool>{true});
  EXPECT_EQ(rawSamples(dir / "speakers.raw"), sound);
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

}  // namespace
}  // namespace portico::platform
