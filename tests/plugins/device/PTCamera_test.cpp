/*
 * Runs the camera plug-in inside a test page and checks what the page gets back. Picture and movie
 * files are written to folders that act as camera, library and album; the page calls getPicture, a
 * driver picks a row or taps Cancel on the picker, and the collected answer is compared with the
 * files left in the temporary folder. Taking the answers also removes them, so a test that leaves
 * one uncollected spoils the count of the next pick. The upload test skips the page and calls the
 * plug-in object directly against a local HTTP server.
 */
#include "plugins/device/PTCamera.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "container/Base64.h"
#include "platform/device/DeviceProfile.h"
#include "platform/json/JSONSerialization.h"
#include "platform/media/PhotoAlbum.h"
#include "platform/net/URL.h"
#include "platform/ui/PopoverController.h"
#include "platform/ui/UIDriver.h"
#include "plugins/device/CameraPicker.h"
#include "tests/plugins/device/DevicePage.h"
#include "tests/support/Assertions.h"
#include "tests/support/LoopbackHttpServer.h"

namespace portico::plugins {
namespace {

namespace fs = std::filesystem;
using platform::Image;
using testing::Answer;

constexpr const char* kCamera = "com.portico.camera";

// 400 × 300 with four vertical bands, 100 pixels each: red, green, blue, white.
Image bands() {
  // Filling with 255 makes the alpha byte opaque; the loop then overwrites the three colour bytes
  // of each pixel.
  base::Bytes pixels(400 * 300 * 4, 255);
  const uint8_t colours[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
  for (size_t i = 0; i < 400 * 300; ++i) {
    // The column is i % 400 and each band is 100 wide: i = 650 is column 250, so band 2, blue.
    const uint8_t* c = colours[(i % 400) / 100];
    std::copy(c, c + 3, &pixels[i * 4]);
  }
  auto image = Image::fromRGBA(400, 300, std::move(pixels));
  EXPECT_TRUE(image.ok());
  // ASSERT macros need a void function, so a failure is recorded with EXPECT and an empty image is
  // returned.
  return image.ok() ? *image : Image();
}

// The answer's message, a JSON text, decoded.
std::string textOf(const Answer& answer) {
  const std::string wrapped = "[" + answer.message() + "]";  // a text alone is no JSON document
  auto value = platform::JSONSerialization::JSONObjectWithData(std::string_view(wrapped));
  base::ArrayRef array = value.ok() ? value->asArray() : nullptr;
  std::optional<std::string_view> text;
  // A message such as 1,2 would become two elements once wrapped, hence the check for exactly one.
  // The view points into the decoded value, so it is copied into a string before that value goes
  // away.
  if (array && array->count() == 1) text = array->at(0).asString();
  return text ? std::string(*text) : std::string("<not a text>");
}

class PTCameraTest : public testing::DevicePageFixture {
 protected:
  void SetUp() override { startPage(base::Dictionary::make({{kCamera, "PTCamera"}})); }

  fs::path camera() { return platform().cameraFolder; }
  fs::path library() { return home().parent_path() / "library"; }
  // The folder is resolved through symbolic links so that URLs built from it have the same text as
  // those the plug-in answers.
  fs::path tmp() { return fs::weakly_canonical(platform().sandbox->temporaryDirectory()); }

  // Describes the device (before the plug-in is first used): a phone or a tablet with a photo
  // library folder.
  void device(bool pad) {
    platform().deviceProfile = platform::DeviceProfile::fromDictionary(
        *base::Dictionary::make(
            {{"userInterfaceIdiom", pad ? "pad" : "phone"}, {"photoLibrary", library().string()}}),
        "com.portico.test");
  }

  void write(const fs::path& path, const base::Bytes& bytes) {
    // Creating the parent folder matters beyond the write itself: a source counts as available
    // once its folder exists, so the first picture written also switches that source on.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  void writePicture(const fs::path& path, const Image& picture) {
    auto png = picture.PNGRepresentation();
    // ASSERT_OK leaves just this helper; the calling test goes on with no file written.
    ASSERT_OK(png);
    write(path, *png);
  }
  base::Bytes read(const fs::path& path) {
    // A missing file reads as empty bytes, so callers check the size or compare with known
    // contents.
    std::ifstream in(path, std::ios::binary);
    return base::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  platform::UIDriver driver() { return platform::UIDriver(platform().application); }
  size_t screenCount() { return driver().screens().size(); }

  // Calls getPicture and picks `row` of the picker it shows; the one answer.
  Answer pick(const std::string& id, const std::string& options, size_t row = 0) {
    // The picker must add exactly one screen, and choosing a row must remove it again. Comparing
    // with the count taken beforehand keeps this independent of the screens already there.
    size_t before = screenCount();
    // The id is pasted into the JSON text without escaping, so it must hold no quotes or
    // backslashes.
    pageCalls(kCamera, "getPicture", "[\"" + id + "\"]", options);
    EXPECT_EQ(screenCount(), before + 1) << options;
    EXPECT_TRUE(driver().select(row).ok());
    EXPECT_EQ(screenCount(), before);
    std::vector<Answer> all = answers();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? Answer{} : all.front();
  }

  std::shared_ptr<PTCamera> plugin() {
    return std::dynamic_pointer_cast<PTCamera>(delegate->getCommandInstance(kCamera));
  }
};

TEST_F(PTCameraTest, WithoutTheSourcesFolderThereIsNoCameraAndCancelSelectsNothing) {
  size_t before = screenCount();
  Answer none = answerTo(kCamera, "getPicture", R"(["Cam1"])");
  EXPECT_FALSE(none.success);
  // A successful answer has status 1 as well, as the next test shows, so the success flag is what
  // tells the two apart.
  EXPECT_EQ(none.status(), 1);
  EXPECT_EQ(textOf(none), "no camera available");
  EXPECT_EQ(screenCount(), before);
  EXPECT_EQ(answerTo(kCamera, "getPicture", R"(["Cam2"])", R"({"sourceType":0})").message(),
            "\"no camera available\"");  // no photo library on the default phone
  EXPECT_EQ(answerTo(kCamera, "getPicture", R"(["Cam3"])", R"({"sourceType":7})").message(),
            "\"no camera available\"");

  // This creates the camera folder after three refusals by the same page. The next call must
  // succeed, so availability has to be looked up per call and not remembered.
  writePicture(camera() / "shot.png", bands());
  pageCalls(kCamera, "getPicture", R"(["Cam4"])");
  auto screens = driver().screens();
  ASSERT_EQ(screens.size(), before + 1);
  EXPECT_EQ(screens.back().title, "Camera");
  EXPECT_EQ(screens.back().rows, std::vector<std::string>{"shot.png"});
  EXPECT_FALSE(screens.back().popover);
  ASSERT_OK(driver().tap("Cancel"));
  std::vector<Answer> cancelled = answers();
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_FALSE(cancelled[0].success);
  EXPECT_EQ(cancelled[0].callbackId, "Cam4");
  EXPECT_EQ(textOf(cancelled[0]), "no image selected");
  EXPECT_EQ(screenCount(), before);
  // The plug-in drops its picker once the request is over; a cancelled request must not leave it
  // behind.
  EXPECT_FALSE(plugin()->pickerController());
}

TEST_F(PTCameraTest, AnswersBase64OrNumberedFilesScaledAndCropped) {
  writePicture(camera() / "bands.png", bands());
  Answer base64 = pick("Cam1", R"({"targetWidth":100,"targetHeight":100})");
  EXPECT_TRUE(base64.success);
  EXPECT_EQ(base64.status(), 1);
  base::Bytes jpeg = container::base64Decode(textOf(base64));
  ASSERT_GE(jpeg.size(), 3u);
  // FF D8 are the two bytes that start a JPEG stream.
  EXPECT_EQ(jpeg[0], 0xFF);
  EXPECT_EQ(jpeg[1], 0xD8);
  auto decoded = Image::decode(jpeg);
  ASSERT_OK(decoded);
  EXPECT_EQ(decoded->pixelWidth(), 100u);
  EXPECT_EQ(decoded->pixelHeight(), 100u);
  // Cropped evenly: the red band's visible third on the left, the white band's on the right.
  const uint8_t* left = &decoded->rgba()[(50 * 100 + 5) * 4];
  // Covering 100 × 100 from 400 × 300 takes a scale of 1/3, which gives 133 × 100 and removes
  // about 17 columns on each side. Red then fills about columns 0 to 16 and white 83 to 99, so
  // columns 5 and 95 of row 50 lie well inside them.
  const uint8_t* right = &decoded->rgba()[(50 * 100 + 95) * 4];
  // The limits are loose because JPEG does not keep exact colours. High green and blue on the
  // right rule out the red and blue bands.
  EXPECT_GT(left[0], 200);
  EXPECT_LT(left[1], 60);
  EXPECT_GT(right[1], 200);
  EXPECT_GT(right[2], 200);

  // Only one of the two sizes: no scaling. Files: numbered in tmp, JPEG then PNG for any
  // encodingType but 0.
  const std::string asFile = R"({"destinationType":1,"targetWidth":100)";
  Answer first = pick("Cam2", asFile + "}");
  Answer second = pick("Cam3", asFile + "}");
  // PNG files are numbered apart from JPEG files: two JPEGs exist by now, yet this one is
  // photo_001.png.
  Answer png = pick("Cam4", asFile + R"(,"encodingType":5})");
  EXPECT_EQ(
      textOf(first),
      platform::net::URL::fileURLWithPath((tmp() / "photo_001.jpg").string()).absoluteString());
  EXPECT_EQ(
      textOf(second),
      platform::net::URL::fileURLWithPath((tmp() / "photo_002.jpg").string()).absoluteString());
  EXPECT_EQ(
      textOf(png),
      platform::net::URL::fileURLWithPath((tmp() / "photo_001.png").string()).absoluteString());
  auto full = Image::decodeFile(tmp() / "photo_001.jpg");
  ASSERT_OK(full);
  // With targetWidth alone the picture keeps its full 400 columns.
  EXPECT_EQ(full->pixelWidth(), 400u);
  base::Bytes pngBytes = read(tmp() / "photo_001.png");
  ASSERT_GE(pngBytes.size(), 8u);
  // A PNG signature has the letters PNG from its second byte on.
  EXPECT_EQ(pngBytes[1], 'P');

  // Quality: 100 when absent, the option's percentage otherwise (clamped to 0-100).
  pick("Cam5", R"({"destinationType":1,"quality":10})");
  pick("Cam6", R"({"destinationType":1,"quality":150})");
  // The numbers follow the order of the picks above: 001 and 002 had no quality, 003 had 10 and
  // 004 had 150. Adding a JPEG file pick earlier in this test shifts them.
  EXPECT_LT(fs::file_size(tmp() / "photo_003.jpg"), fs::file_size(tmp() / "photo_001.jpg"));
  EXPECT_EQ(fs::file_size(tmp() / "photo_004.jpg"), fs::file_size(tmp() / "photo_001.jpg"));
  // destinationType 7 is brought to 2: Base64.
  Answer clamped = pick("Cam7", R"({"destinationType":7})");
  // The Base64 answer decodes to the same bytes as the first file, since both are unscaled JPEGs
  // at the default quality.
  EXPECT_EQ(container::base64Decode(textOf(clamped)), read(tmp() / "photo_001.jpg"));
}

TEST_F(PTCameraTest, LibraryMoviesAnswerTheirURLAndTheAlbumAndOrientationOptionsApply) {
  device(false);
  // Four bytes that are no real movie are enough, because the file is passed on byte for byte. The
  // size and encoding options in the call below must have no effect on it.
  write(library() / "clip.mov", base::Bytes{'m', 'o', 'o', 'v'});
  writePicture(library() / "still.png", bands());
  Answer movie = pick("Lib1", R"({"sourceType":0,"mediaType":1,"targetWidth":10,)"
                              R"("targetHeight":10,"encodingType":1})");
  EXPECT_TRUE(movie.success);
  // The movie is copied to the temporary folder under its own name, outside the photo numbering.
  EXPECT_EQ(textOf(movie),
            platform::net::URL::fileURLWithPath((tmp() / "clip.mov").string()).absoluteString());
  EXPECT_EQ(read(tmp() / "clip.mov"), (base::Bytes{'m', 'o', 'o', 'v'}));
  // mediaType 2 lists both kinds; 0 pictures only.
  pageCalls(kCamera, "getPicture", R"(["Lib2"])", R"({"sourceType":0,"mediaType":2})");
  EXPECT_EQ(driver().screens().back().rows, (std::vector<std::string>{"clip.mov", "still.png"}));
  ASSERT_OK(driver().tap("Cancel"));
  // Discards the answer to the cancelled Lib2 request; otherwise the next pick would count two
  // answers.
  answers();

  // Saved to the album (which then is a source), drawn upright from the camera's EXIF 6.
  auto turned = bands().withOrientation(platform::ImageOrientation::Right).JPEGRepresentation(1.0);
  // The pixels stay 400 × 300 and the orientation is just recorded in the file. Turning them
  // upright swaps the sides, hence the 300 × 400 expected below.
  ASSERT_OK(turned);
  write(camera() / "turned.jpg", *turned);
  Answer upright = pick("Cam1", R"({"destinationType":1,"encodingType":1,)"
                                R"("correctOrientation":true,"saveToPhotoAlbum":true})");
  EXPECT_TRUE(upright.success);
  auto answered = Image::decodeFile(tmp() / "photo_001.png");
  ASSERT_OK(answered);
  EXPECT_EQ(answered->pixelWidth(), 300u);
  EXPECT_EQ(answered->pixelHeight(), 400u);
  fs::path album = platform::PhotoAlbum::folderIn(platform().sandbox->homeDirectory());
  // The album copy has a JPEG name although the page asked for a PNG file.
  EXPECT_TRUE(fs::exists(album / "IMG_0001.JPG"));
  // One entry in all: the movie picked earlier did not ask to be saved.
  EXPECT_EQ(std::distance(fs::directory_iterator(album), fs::directory_iterator()), 1);
  pageCalls(kCamera, "getPicture", R"(["Album"])", R"({"sourceType":2})");
  EXPECT_EQ(driver().screens().back().rows, std::vector<std::string>{"IMG_0001.JPG"});
}

TEST_F(PTCameraTest, ATabletShowsLibrariesInAPopoverAndTheCameraModally) {
  device(true);
  writePicture(library() / "a.png", bands());
  writePicture(camera() / "b.png", bands());
  pageCalls(kCamera, "getPicture", R"(["Pad1"])", R"({"sourceType":0})");
  auto shown = driver().screens().back();
  // The popover rectangle is optional, so this must hold before it is dereferenced in the next
  // check.
  ASSERT_TRUE(shown.popover);
  // The call gives no position, so this is the rectangle used by default.
  EXPECT_EQ(*shown.popover, (platform::Rect{{0, 32}, {320, 480}}));
  EXPECT_EQ(shown.title, "Photos");
  // The plug-in has to hold the picker while it is shown, as the step below reaches the popover
  // through it.
  ASSERT_TRUE(plugin()->pickerController());
  // The user touches outside the popover: the request is cancelled.
  plugin()->pickerController()->popoverController()->touchOutside();
  std::vector<Answer> closed = answers();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(textOf(closed[0]), "no image selected");
  EXPECT_FALSE(plugin()->pickerController());

  // A new request works after the popover was dismissed, so the cancelled one left nothing
  // blocking the plug-in.
  Answer picked = pick("Pad2", R"({"sourceType":0})");
  EXPECT_TRUE(picked.success);
  pageCalls(kCamera, "getPicture", R"(["Pad3"])", R"({"sourceType":1})");
  // The same tablet shows the camera without a popover: the source decides, not the device alone.
  EXPECT_FALSE(driver().screens().back().popover);
  EXPECT_EQ(driver().screens().back().title, "Camera");
}

TEST_F(PTCameraTest, PostImageSendsOneFormPartAndItsClosingDelimiter) {
  portico::testing::LoopbackHttpServer server;
  server.route("/upload", portico::testing::ScriptedResponse::ok("thanks"));
  auto tiny = Image::fromRGBA(1, 1, base::Bytes{1, 2, 3, 255});
  ASSERT_OK(tiny);
  auto url = platform::net::URL::parse(server.url("/upload"));
  ASSERT_TRUE(url);
  // The file name has a quote and a line break on purpose. Left as they are, the quote would end
  // the filename value and the break would end the header line, so the body must carry them as %22
  // and %0D%0A.
  plugin()->postImage(*tiny, "a\"b\r\n.png", *url);
  // The count is read straight after the call with no waiting, so postImage must have completed
  // its request by the time it returns.
  ASSERT_EQ(server.requestCount(), 1u);
  portico::testing::RecordedRequest request = server.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.header("Content-type"), "multipart/form-data; boundary=----BOUNDARY_IS_I");
  auto png = tiny->PNGRepresentation();
  ASSERT_OK(png);
  // A delimiter is two dashes plus the boundary, which itself starts with four, so six dashes
  // appear here; the closing one has two more at its end. The PNG is added as a byte range because
  // it can contain zero bytes.
  EXPECT_EQ(request.body,
            "\r\n------BOUNDARY_IS_I\r\n"
            "Content-Disposition: form-data; name=\"upload\"; filename=\"a%22b%0D%0A.png\"\r\n"
            "Content-Type: image/png\r\n\r\n" +
                std::string(png->begin(), png->end()) + "\r\n------BOUNDARY_IS_I--\r\n");
}

}  // namespace
}  // namespace portico::plugins
