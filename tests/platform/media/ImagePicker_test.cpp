/*
 * Drives the image picker, the photo album and the popover controller through a window, without a
 * real display, against folders in a temporary directory. The fixture names the source folders but
 * creates none, so a test decides which sources exist by what it writes. A picker's rows are read
 * back through the UI driver, which also picks and cancels, and the results reach the test through
 * delegate callbacks that append to local vectors or counters. A screen has to be presented from
 * the root controller before the driver can find it.
 */
#include "platform/media/ImagePicker.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/PhotoAlbum.h"
#include "platform/ui/Application.h"
#include "platform/ui/PopoverController.h"
#include "platform/ui/UIDriver.h"
#include "platform/ui/Window.h"
#include "tests/support/Assertions.h"
#include "tests/support/PlantedFifo.h"
#include "tests/support/SyscallRecorder.h"
#include "tests/support/TempDir.h"

namespace portico::platform {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// A w × h picture of one colour.
Image solid(uint32_t w, uint32_t h, uint8_t red, ImageOrientation o = ImageOrientation::Up) {
  // Widening `w` first makes the whole product a size_t, so it cannot wrap in 32 bits. The zero
  // fill leaves green and blue at 0; the loop then sets red and an opaque alpha in each group of
  // four bytes.
  base::Bytes pixels(size_t{w} * h * 4, 0);
  for (size_t i = 0; i < pixels.size(); i += 4) pixels[i] = red, pixels[i + 3] = 255;
  auto image = Image::fromRGBA(w, h, std::move(pixels), o);
  EXPECT_TRUE(image.ok());
  // A refused picture has already been recorded as a failure, so an empty one goes back instead of
  // dereferencing an error.
  return image.ok() ? *image : Image();
}

class ImagePickerTest : public ::testing::Test {
 protected:
  // These are paths alone: nothing is made on disk here, which the availability test relies on.
  // The window is made visible last, once it has a root controller to show.
  ImagePickerTest() {
    sources.camera = dir.path() / "camera";
    sources.photoLibrary = dir.path() / "library";
    sources.savedPhotosAlbum = PhotoAlbum::folderIn(dir.path() / "home");
    sources.temporaryDirectory = dir.path() / "home/tmp";
    window->setRootViewController(root);
    window->makeKeyAndVisible(application);
  }

  // Making the parent folder has a side effect: the first file put into a source also makes that
  // source available. The stream is a temporary, so the bytes are flushed and the file closed
  // before the call returns.
  void put(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  // ASSERT_OK leaves this helper alone on failure; the calling test runs on, without the file.
  void putPicture(const fs::path& path, const Image& picture) {
    auto png = picture.PNGRepresentation();
    ASSERT_OK(png);
    put(path, std::string(png->begin(), png->end()));
  }

  // Members are built in this order and destroyed in reverse: `dir` must come before the
  // constructor body derives paths from it, and outlives the objects below. `driver` is
  // initialised from `application`, so it has to stay after it.
  testing::TempDir dir;
  ImagePickerSources sources;
  std::shared_ptr<Application> application = std::make_shared<Application>();
  std::shared_ptr<Window> window = std::make_shared<Window>(Rect{{0, 0}, {768, 1024}});
  std::shared_ptr<ViewController> root = std::make_shared<ViewController>();
  UIDriver driver{application};
};

TEST_F(ImagePickerTest, ASourceIsAvailableWhileItsFolderExists) {
  using S = ImagePickerSourceType;
  for (S s : {S::Camera, S::PhotoLibrary, S::SavedPhotosAlbum}) {
    EXPECT_FALSE(sources.isSourceTypeAvailable(s));
    EXPECT_TRUE(sources.availableMediaTypes(s).empty());
  }
  fs::create_directories(sources.camera);
  EXPECT_TRUE(sources.isSourceTypeAvailable(S::Camera));
  EXPECT_EQ(sources.availableMediaTypes(S::Camera), (Names{kMediaTypeImage, kMediaTypeMovie}));
  // The path now exists but is a regular file, so a bare existence check would wrongly report the
  // library as available.
  put(sources.photoLibrary, "a file, not a folder");
  EXPECT_FALSE(sources.isSourceTypeAvailable(S::PhotoLibrary));
  ImagePickerSources none;
  EXPECT_FALSE(none.isSourceTypeAvailable(S::Camera));  // no camera folder named
}

// One picker stays on screen through all the picks, as the delegate never dismisses it. `picked`
// therefore grows by one each time, and the indices 0 to 3 follow the order of the selections.
TEST_F(ImagePickerTest, ListsTheSourcesFilesByNameWithCancelAndHandsOverWhatIsPicked) {
  putPicture(sources.photoLibrary / "b.PNG", solid(40, 20, 200));
  putPicture(sources.photoLibrary / "a.jpg", solid(4, 4, 10));  // PNG bytes: decoded by content
  put(sources.photoLibrary / "c.jpeg", "not a picture");
  put(sources.photoLibrary / "clip.mov", "movie bytes");
  put(sources.photoLibrary / "film.MP4", "mp4 bytes");
  put(sources.photoLibrary / "notes.txt", "text");
  // A folder whose name ends like a picture's must not become a row.
  fs::create_directories(sources.photoLibrary / "folder.jpg");
  put(sources.temporaryDirectory / "clip.mov", "an earlier copy");

  auto picker = ImagePicker::make(sources);
  std::vector<ImagePickerInfo> picked;
  int cancels = 0;
  // The lambdas hold `picker` by reference; capturing the shared pointer by value would make the
  // picker own itself through its delegate.
  picker->setDelegate({[&](ImagePicker& p, const ImagePickerInfo& info) {
                         EXPECT_EQ(&p, picker.get());
                         picked.push_back(info);
                       },
                       [&](ImagePicker&) { ++cancels; }});
  root->presentViewController(picker, true);
  auto top = driver.screens().back();
  EXPECT_EQ(top.className, "UIViewController");
  EXPECT_EQ(top.title, "Photos");
  EXPECT_EQ(top.buttons, Names{"Cancel"});
  EXPECT_EQ(top.rows, (Names{"a.jpg", "b.PNG", "c.jpeg"}));  // pictures only by default

  // Changed while the picker is showing: the rows must follow without presenting it again.
  picker->setMediaTypes({kMediaTypeImage, kMediaTypeMovie});
  EXPECT_EQ(driver.screens().back().rows,
            (Names{"a.jpg", "b.PNG", "c.jpeg", "clip.mov", "film.MP4"}));

  ASSERT_OK(driver.select("b.PNG"));
  ASSERT_EQ(picked.size(), 1u);
  EXPECT_EQ(picked[0].mediaType, kMediaTypeImage);
  ASSERT_TRUE(picked[0].originalImage);
  EXPECT_EQ(picked[0].originalImage->width(), 40u);
  EXPECT_FALSE(picked[0].editedImage);

  picker->setAllowsEditing(true);
  ASSERT_OK(driver.select("b.PNG"));
  // Of 40 × 20 the shorter side, 20, sets the square's size.
  ASSERT_TRUE(picked[1].editedImage);  // the centred square
  EXPECT_EQ(picked[1].editedImage->width(), 20u);
  EXPECT_EQ(picked[1].editedImage->height(), 20u);

  ASSERT_OK(driver.select("c.jpeg"));  // cannot be decoded: a picture without pixels
  EXPECT_EQ(picked[2].mediaType, kMediaTypeImage);
  EXPECT_FALSE(picked[2].originalImage);

  ASSERT_OK(driver.select("clip.mov"));  // copied into tmp beside the earlier copy
  EXPECT_EQ(picked[3].mediaType, kMediaTypeMovie);
  EXPECT_EQ(picked[3].mediaPath, sources.temporaryDirectory / "clip-2.mov");
  std::ifstream copy(picked[3].mediaPath);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copy), {}), "movie bytes");
  std::ifstream earlier(sources.temporaryDirectory / "clip.mov");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(earlier), {}), "an earlier copy");

  ASSERT_OK(driver.tap("Cancel"));
  EXPECT_EQ(cancels, 1);
  picker->setSourceType(ImagePickerSourceType::Camera);  // no folder: nothing listed
  EXPECT_EQ(driver.screens().back().title, "Camera");
  EXPECT_TRUE(driver.screens().back().rows.empty());
}

// Other programs fill the source folders, so a listed file may have been replaced by the time it
// is picked. A FIFO nobody writes to or a link to a file elsewhere is neither read, copied nor
// waited on: the picture comes without pixels, the movie without a copy.
TEST_F(ImagePickerTest, WhatReplacedAListedFileIsNeitherReadNorWaitedOn) {
  putPicture(dir.path() / "elsewhere.png", solid(4, 4, 10));
  put(dir.path() / "elsewhere.mov", "movie bytes");
  struct Case {
    const char* name;
    bool fifo;  // else a link to the file of its kind elsewhere
  };
  const Case cases[] = {
      {"fifo.png", true}, {"fifo.mov", true}, {"link.png", false}, {"link.mov", false}};
  // Ordinary files stand here first so that all four names get listed; the swap in the loop below
  // comes after the listing.
  for (const Case& c : cases) put(sources.photoLibrary / c.name, "listed");

  auto picker = ImagePicker::make(sources);
  picker->setMediaTypes({kMediaTypeImage, kMediaTypeMovie});
  std::vector<ImagePickerInfo> picked;
  picker->setDelegate(
      {[&](ImagePicker&, const ImagePickerInfo& info) { picked.push_back(info); }, nullptr});
  root->presentViewController(picker, true);
  ASSERT_EQ(driver.screens().back().rows, (Names{"fifo.mov", "fifo.png", "link.mov", "link.png"}));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = sources.photoLibrary / c.name;
    fs::remove(file);
    std::optional<testing::PlantedFifo> fifo;
    if (c.fifo) {
      fifo.emplace(file);
      ASSERT_TRUE(fifo->made());
    } else {
      // The link takes its target by extension: link.png leads to elsewhere.png, link.mov to
      // elsewhere.mov. Both targets are readable, so an absent result comes from refusing the
      // link, not from bad content.
      fs::create_symlink(dir.path() / ("elsewhere" + file.extension().string()), file);
    }
    // Emptied each round, so index 0 is this case's pick and a second callback would show in the
    // size.
    picked.clear();
    ASSERT_OK(driver.select(c.name));
    ASSERT_EQ(picked.size(), 1u);
    EXPECT_EQ(picked[0].mediaType, mediaTypeOfFile(file));
    EXPECT_FALSE(picked[0].originalImage);
    EXPECT_TRUE(picked[0].mediaPath.empty());
    EXPECT_FALSE(fs::exists(sources.temporaryDirectory / c.name));
    if (fifo) {
      EXPECT_FALSE(fifo->waited());
    }
  }
}

TEST_F(ImagePickerTest, ThePhotoAlbumSavesUnderTheFirstFreeNumber) {
  PhotoAlbum album(sources.savedPhotosAlbum);
  EXPECT_EQ(album.folder(), dir.path() / "home/Media/DCIM");
  // Held in an optional so that recording can end before the test writes its own file into the
  // album, and covers the first save alone.
  std::optional<portico::testing::SyscallRecorder> recorder(std::in_place);
  auto first = album.savePicture(solid(8, 6, 255, ImageOrientation::Right));
  ASSERT_OK(first);
  EXPECT_EQ(*first, album.folder() / "IMG_0001.JPG");
  // A saved picture outlasts a power cut: its bytes, its name and the folders made for it.
  EXPECT_EQ(recorder->notDurable(album.folder()), std::vector<std::string>{});
  recorder.reset();
  // Takes the next number from outside the album object, so counting its own saves would give 2
  // and collide; the name has to be found from what is in the folder.
  put(album.folder() / "IMG_0002.JPG", "someone else's");
  auto third = album.savePicture(solid(8, 6, 0));
  ASSERT_OK(third);
  EXPECT_EQ(third->filename(), "IMG_0003.JPG");
  auto back = Image::decodeFile(*first);
  ASSERT_OK(back);
  EXPECT_EQ(back->orientation(), ImageOrientation::Right);
  // Still 8 wide: the pixels are stored unturned and the orientation travels beside them. Turned
  // pixels would be 6 wide.
  EXPECT_EQ(back->pixelWidth(), 8u);
  // The album is the saved-photos source, listed like any other.
  auto picker = ImagePicker::make(sources);
  picker->setSourceType(ImagePickerSourceType::SavedPhotosAlbum);
  // IMG_0002.JPG counts too, though its content is no picture: listing does not depend on
  // decoding.
  EXPECT_EQ(picker->files().size(), 3u);
  EXPECT_FALSE(album.savePicture(Image()).ok());
  // The parent becomes a regular file on the next line, so no DCIM folder can be made under it.
  // The failure has to come back as a result from the save.
  PhotoAlbum unwritable(dir.path() / "file" / "DCIM");
  put(dir.path() / "file", "x");
  EXPECT_FALSE(unwritable.savePicture(solid(2, 2, 0)).ok());
}

TEST_F(ImagePickerTest, APopoverShowsItsContentPointingAtTheRectangle) {
  auto picker = ImagePicker::make(sources);
  auto cover = std::make_shared<ViewController>();
  // With `cover` on top, `root` is no longer the topmost screen, though the popover is still asked
  // to present from it.
  root->presentViewController(cover, false);
  PopoverController popover(picker);
  int closedByUser = 0;
  popover.setDelegate({[&](PopoverController& p) {
    EXPECT_EQ(&p, &popover);
    ++closedByUser;
  }});
  popover.presentPopoverFromRect(Rect{{0, 32}, {320, 480}}, root, kPopoverArrowDirectionAny, true);
  ASSERT_TRUE(popover.isPopoverVisible());
  EXPECT_EQ(cover->presentedViewController(), picker);  // over the topmost screen
  EXPECT_EQ(popover.permittedArrowDirections(), kPopoverArrowDirectionAny);
  auto screens = driver.screens();
  // From the bottom up: root, cover, then the picker in its popover.
  ASSERT_EQ(screens.size(), 3u);
  EXPECT_FALSE(screens[1].popover);
  ASSERT_TRUE(screens[2].popover);
  EXPECT_EQ(*screens[2].popover, (Rect{{0, 32}, {320, 480}}));

  popover.dismissPopoverAnimated(true);  // by the program: the delegate is not told
  EXPECT_FALSE(popover.isPopoverVisible());
  EXPECT_EQ(driver.screens().size(), 2u);
  EXPECT_EQ(closedByUser, 0);

  // The same controller is presented a second time, now to be closed from the user's side, which
  // does tell the delegate.
  popover.presentPopoverFromRect(Rect{{1, 2}, {3, 4}}, root, kPopoverArrowDirectionUp, false);
  popover.touchOutside();
  EXPECT_EQ(closedByUser, 1);
  EXPECT_FALSE(popover.isPopoverVisible());
  // The anchor goes with the popover, so the picker keeps no stale rectangle.
  EXPECT_FALSE(picker->popoverAnchor());
}

}  // namespace
}  // namespace portico::platform
