/*
 * Tests picture and movie capture, the list of supported modes and the reading of format data, as
 * the page sees them. A capture opens a picker over the camera folder; the chosen file ends up in
 * the temporary folder and a media-file record describing it is answered, while failures carry a
 * numeric code. Modes come back as a script run on the page and not as an answer. Format data
 * needs no picker: it is read from files the test places itself, including broken and special
 * ones.
 */
#include "plugins/device/PTCapture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/json/JSONSerialization.h"
#include "platform/media/PhotoAlbum.h"
#include "platform/ui/UIDriver.h"
#include "plugins/device/PTImagePicker.h"
#include "tests/plugins/device/DevicePage.h"
#include "tests/support/Assertions.h"
#include "tests/support/MovieFile.h"
#include "tests/support/WavFile.h"

namespace portico::plugins {
namespace {

namespace fs = std::filesystem;
using platform::Image;
using testing::Answer;

constexpr const char* kCapture = "com.portico.capture";
constexpr const char* kCast = "navigator.device.capture._castMediaFile";

Image solid(uint32_t w, uint32_t h) {
  base::Bytes pixels(size_t{w} * h * 4, 255);
  // Red counts up with the pixel index and wraps at 251, while the other channels stay 255: pixel
  // 250 has red 250, pixel 251 has 0. The variation lets a comparison of pixels notice moved or
  // lost ones.
  for (size_t i = 0; i < pixels.size(); i += 4) pixels[i] = static_cast<uint8_t>(i / 4 % 251);
  auto image = Image::fromRGBA(w, h, std::move(pixels));
  EXPECT_TRUE(image.ok());
  return image.ok() ? *image : Image();
}

using testing::parse;

class PTCaptureTest : public testing::DevicePageFixture {
 protected:
  void SetUp() override { startPage(base::Dictionary::make({{kCapture, "PTCapture"}})); }

  fs::path camera() { return platform().cameraFolder; }
  fs::path tmp() { return fs::weakly_canonical(platform().sandbox->temporaryDirectory()); }
  void write(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    // A string view is written by its length, so zero bytes inside a movie or picture do not cut
    // it short.
    std::ofstream(path, std::ios::binary) << bytes;
  }
  void writePicture(const fs::path& path, const Image& picture) {
    auto png = picture.PNGRepresentation();
    ASSERT_OK(png);
    write(path, std::string(png->begin(), png->end()));
  }
  base::Bytes read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return base::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  platform::UIDriver driver() { return platform::UIDriver(platform().application); }

  // The one media-file record answered to a capture that picks the first row.
  base::DictionaryRef capture(const std::string& action, const std::string& options = "{}") {
    size_t before = driver().screens().size();
    pageCalls(kCapture, action, R"(["Cap1"])", options);
    EXPECT_EQ(driver().screens().size(), before + 1);
    // The explicit type picks the overload that takes a row number; select also accepts a row's
    // text, as the movie test uses.
    EXPECT_TRUE(driver().select(size_t{0}).ok());
    EXPECT_EQ(driver().screens().size(), before);
    std::vector<Answer> all = answers();
    EXPECT_EQ(all.size(), 1u);
    // Without an answer the result is null, as it is for a list that does not hold exactly one
    // record, so callers should test it before reading fields.
    if (all.empty()) return nullptr;
    EXPECT_TRUE(all[0].success);
    EXPECT_EQ(all[0].cast, kCast);
    base::Value records = parse(all[0].message());
    base::ArrayRef array = records.asArray();
    EXPECT_TRUE(array && array->count() == 1);
    return array && array->count() == 1 ? array->at(0).asDictionary() : nullptr;
  }

  // The scripts the page received for the capture modes.
  std::vector<std::string> modeScripts() {
    std::vector<std::string> out;
    // Scripts are handed over once: the modes test calls this twice and expects just the newer
    // script the second time. Other scripts the page received are dropped by the prefix.
    for (const std::string& script : scripts()) {
      if (script.starts_with("navigator.device.capture.")) out.push_back(script);
    }
    return out;
  }

  std::string formatData(const std::string& arguments) {
    Answer answer = answerTo(kCapture, "getFormatData", arguments);
    // Success and failure are folded into one text so that a single comparison covers both; a
    // failure reads like error {"code":2}.
    return (answer.success ? "" : "error ") + answer.message();
  }
};

TEST_F(PTCaptureTest, CapturedPicturesAreNumberedFilesWithTheirType) {
  const Image picture = solid(64, 48);
  writePicture(camera() / "shot.png", picture);

  base::DictionaryRef png = capture("captureImage", R"({"mode":"image/png"})");
  ASSERT_TRUE(png);
  EXPECT_EQ(png->get("name").asString() ? *png->get("name").asString() : "", "photo_001.png");
  EXPECT_EQ(*png->get("fullPath").asString(), (tmp() / "photo_001.png").string());
  EXPECT_EQ(*png->get("type").asString(), "image/png");
  EXPECT_EQ(png->get("size").intValue(),
            static_cast<int64_t>(fs::file_size(tmp() / "photo_001.png")));
  struct stat info {};
  ASSERT_EQ(::stat((tmp() / "photo_001.png").c_str(), &info), 0);
  // The date is in milliseconds with the fraction kept: 1 s and 500000000 ns give 1000 + 500 =
  // 1500.
  EXPECT_DOUBLE_EQ(png->get("lastModifiedDate").doubleValue(),
                   info.st_mtim.tv_sec * 1000.0 + info.st_mtim.tv_nsec / 1e6);
  auto back = Image::decodeFile(tmp() / "photo_001.png");
  ASSERT_OK(back);
  // PNG is lossless, so the pixels must come back unchanged.
  EXPECT_EQ(back->rgba(), picture.rgba());

  // No mode: JPEG at quality 0.5, the type from the file plug-in.
  base::DictionaryRef jpeg = capture("captureImage");
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(*jpeg->get("name").asString(), "photo_001.jpg");
  EXPECT_EQ(*jpeg->get("type").asString(), "image/jpeg");
  auto expected = picture.JPEGRepresentation(0.5);
  ASSERT_OK(expected);
  // Comparing whole files works because the same pixels at the same quality encode to the same
  // bytes; another quality in the plug-in would show here.
  EXPECT_EQ(read(tmp() / "photo_001.jpg"), *expected);
  // A mode that is neither PNG nor JPEG falls back to JPEG. It takes the second JPEG number, as
  // PNG files are counted apart.
  EXPECT_EQ(*capture("captureImage", R"({"mode":"image/gif"})")->get("name").asString(),
            "photo_002.jpg");

  // Every captured picture is also stored in the photo album.
  fs::path album = platform::PhotoAlbum::folderIn(platform().sandbox->homeDirectory());
  // Three captures were made above, one PNG and two JPEG, hence three album entries.
  EXPECT_EQ(std::distance(fs::directory_iterator(album), fs::directory_iterator()), 3);
}

TEST_F(PTCaptureTest, MoviesCancelAndNoCamera) {
  // This must run before anything is written to the camera folder, since the folder's existence is
  // what makes a camera available.
  for (const char* action : {"captureImage", "captureVideo"}) {
    Answer none = answerTo(kCapture, action, R"(["Cap0"])");
    EXPECT_FALSE(none.success);
    EXPECT_EQ(none.message(), R"({"code":20})") << action;
  }

  write(camera() / "clip.mov", portico::testing::movieFile(600, 1200, 320, 240));
  writePicture(camera() / "still.png", solid(4, 4));
  pageCalls(kCapture, "captureVideo", R"(["Vid1"])");
  // Both files lie in the same folder, so this list and the one for pictures below show that each
  // action filters by kind.
  EXPECT_EQ(driver().screens().back().rows, std::vector<std::string>{"clip.mov"});
  ASSERT_OK(driver().select("clip.mov"));
  std::vector<Answer> all = answers();
  ASSERT_EQ(all.size(), 1u);
  base::Value record = parse(all[0].message());
  base::DictionaryRef movie = record.asArray()->at(0).asDictionary();
  // The movie keeps its own name in the temporary folder, where pictures get a number.
  EXPECT_EQ(*movie->get("fullPath").asString(), (tmp() / "clip.mov").string());
  EXPECT_EQ(*movie->get("type").asString(), "video/quicktime");

  pageCalls(kCapture, "captureImage", R"(["Img1"])");
  EXPECT_EQ(driver().screens().back().rows, std::vector<std::string>{"still.png"});
  ASSERT_OK(driver().tap("Cancel"));
  all = answers();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_FALSE(all[0].success);
  EXPECT_EQ(all[0].callbackId, "Img1");
  EXPECT_EQ(all[0].message(), R"({"code":3})");

  auto capture = std::dynamic_pointer_cast<PTCapture>(delegate->getCommandInstance(kCapture));
  // The picker object is still held after Cancel, so its presence does not mean that a capture is
  // running; inUse, checked at the end, tells that.
  ASSERT_TRUE(capture && capture->pickerController());
  EXPECT_EQ(capture->pickerController()->accessibilityTraits(),
            kAccessibilityTraitStartsMediaSession);  // the default system, 8.4
  EXPECT_FALSE(capture->inUse());
}

TEST_F(PTCaptureTest, MediaModesWithAndWithoutACamera) {
  pageCalls(kCapture, "getMediaModes", R"(["m"])");
  EXPECT_EQ(modeScripts(),
            std::vector<std::string>{R"(navigator.device.capture.setSupportedModes({"image":null,)"
                                     R"("video":null,"audio":null});)"});
  // An empty folder is enough to report picture and video modes; no file has to be in it. Audio
  // stays null either way.
  fs::create_directories(camera());
  pageCalls(kCapture, "getMediaModes", R"(["m"])");
  EXPECT_EQ(modeScripts(),
            std::vector<std::string>{
                R"(navigator.device.capture.setSupportedModes({"image":[{"type":"image/jpeg",)"
                R"("width":0,"height":0},{"type":"image/png","width":0,"height":0}],)"
                R"("video":[{"type":"video/quicktime","width":0,"height":0}],"audio":null});)"});
}

TEST_F(PTCaptureTest, FormatDataOfPicturesSoundsAndMovies) {
  const fs::path dir = tmp();
  // writePicture stores PNG data whatever the name says, so the size expected below has to come
  // from the contents while the type comes from the name or the argument.
  writePicture(dir / "wide.jpg", solid(640, 480));
  // 16000 samples at 8000 per second last 2 seconds.
  ASSERT_TRUE(portico::testing::writeWavFile(dir / "two.wav", 8000, 16000));
  write(dir / "broken.wav", "RIFF not really");
  // The length is given in units of 1/600 second: 3000 / 600 = 5 seconds.
  write(dir / "m.mov", portico::testing::movieFile(600, 3000, 640, 480));
  write(dir / "notes.xyz", "?");
  // Builds the argument list with the type left out when empty: the name two.wav with audio/wav
  // gives the id F1, the full path and the type, while notes.xyz alone gives two elements.
  auto args = [&](const std::string& name, const std::string& type = "") {
    return R"(["F1",")" + (dir / name).string() + "\"" + (type.empty() ? "" : ",\"" + type + "\"") +
           "]";
  };
  EXPECT_EQ(formatData(args("wide.jpg", "image/jpeg")),
            R"({"codecs":null,"bitrate":0,"height":480,"width":640,"duration":0})");
  EXPECT_EQ(formatData(args("wide.jpg")),  // the type from the file plug-in
            R"({"codecs":null,"bitrate":0,"height":480,"width":640,"duration":0})");
  EXPECT_EQ(formatData(args("two.wav", "audio/wav")),  // 8 kHz × 1 channel × 16 bits
            R"({"codecs":null,"bitrate":128000,"height":0,"width":0,"duration":2})");
  // A sound that cannot be read is still a success with zeros; an error is kept for a file whose
  // type is not known, as with notes.xyz.
  EXPECT_EQ(formatData(args("broken.wav", "audio/wav")),
            R"({"codecs":null,"bitrate":0,"height":0,"width":0,"duration":0})");
  EXPECT_EQ(formatData(args("m.mov", "video/quicktime")),
            R"({"codecs":null,"bitrate":0,"height":480,"width":640,"duration":5})");
  EXPECT_EQ(formatData(args("notes.xyz")), R"(error {"code":2})");
  // FIFOs are answered at once with the starting values, whatever type they claim.
  for (const char* type : {"image/png", "video/mp4", "audio/wav"}) {
    SCOPED_TRACE(type);
    // The first five letters, such as image, name the file; the full type has a slash, which would
    // make it a path into another folder.
    const fs::path fifo = dir / ("fifo-" + std::string(type).substr(0, 5));
    // Opening a FIFO for reading normally blocks until a writer appears, and there is none here. A
    // plug-in that simply opened the path would hang this test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(formatData(args(fifo.filename().string(), type)),
              R"({"codecs":null,"bitrate":0,"height":0,"width":0,"duration":0})");
  }
  // A link in a picture's place is not followed: the starting values too.
  fs::create_symlink(dir / "wide.jpg", dir / "link.jpg");
  // The link's target is 640 × 480, as checked above, so zeros here prove that it was not read
  // through the link.
  EXPECT_EQ(formatData(args("link.jpg", "image/jpeg")),
            R"({"codecs":null,"bitrate":0,"height":0,"width":0,"duration":0})");
}

}  // namespace
}  // namespace portico::plugins
