/*
 * Lets a user pick a picture or movie from a folder, or take one with a live camera, and hands the
 * result to the delegate. A source and the wanted media types decide between two modes: a table of
 * file names, or an empty list with a shutter button across its top. Changing either setting goes
 * through reloadFiles(), which rebuilds the list and then brings the button in line. A picked
 * file, a picture taken and a finished movie all end in handOver(), failures included. Callbacks
 * from views and camera check that the picker still exists before touching it.
 */
#include "platform/media/ImagePicker.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>

#include "base/Log.h"
#include "platform/Platform.h"
#include "platform/device/DeviceProfile.h"
#include "platform/media/CaptureSession.h"
#include "platform/media/PhotoAlbum.h"
#include "platform/storage/RegularFile.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/BarButtonItem.h"
#include "platform/ui/Button.h"
#include "platform/ui/Label.h"
#include "platform/ui/Screen.h"
#include "platform/ui/TableView.h"

namespace portico::platform {
namespace {

std::string lowercased(std::string text) {
  // The character goes through unsigned char because std::tolower is undefined for negative
  // values, which bytes above 127 become where char is signed.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

const char* titleOf(ImagePickerSourceType source) {
  switch (source) {
    case ImagePickerSourceType::Camera:
      return "Camera";
    case ImagePickerSourceType::SavedPhotosAlbum:
      return "Saved Photos";
    case ImagePickerSourceType::PhotoLibrary:
      break;
  }
  return "Photos";
}

// Copies `source` into `directory` under its own name, or "<stem>-2<ext>", "-3", ... when that
// is taken; the copy is created exclusively, so nothing there is overwritten. The source lies in a
// folder other programs fill: it is opened once as a regular file (openRegularFileForReading), so
// a FIFO or a link put in its place is refused, and the copy is read from that descriptor. A movie
// may be large; it is copied in pieces, never held whole. Empty on failure.
std::filesystem::path copyInto(const std::filesystem::path& source,
                               const std::filesystem::path& directory) {
  // The source is opened before the directory is made, so a refused source leaves nothing behind.
  base::Result<int> opened = openRegularFileForReading(source);
  if (!opened.ok()) return {};
  const int in = *opened;
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  const std::string stem = source.stem().string();
  const std::string extension = source.extension().string();
  // With "clip.mov" and "clip-2.mov" taken, n = 3 gives "clip-3.mov". After 999 taken names the
  // copy fails.
  for (int n = 1; n <= 999; ++n) {
    std::filesystem::path target =
        directory /
        (n == 1 ? source.filename().string() : stem + "-" + std::to_string(n) + extension);
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      // A taken name is the one error that another number can cure; a missing directory or a full
      // disk would fail the same way for each name, so the search ends there.
      if (errno == EEXIST) continue;
      break;
    }
    bool ok = true;
    char buffer[64 * 1024];
    for (;;) {
      const ssize_t got = ::read(in, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      // Zero bytes means the end of the file and leaves ok true; a negative count is a read error.
      ok = got >= 0;
      if (got <= 0) break;
      // write() may take fewer bytes than asked. If 65,536 were read and 40,000 written, the next
      // round writes the remaining 25,536 from offset 40,000.
      for (ssize_t done = 0; ok && done < got;) {
        const ssize_t wrote = ::write(fd, buffer + done, static_cast<size_t>(got - done));
        if (wrote < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as failure, since repeating it could loop forever.
        ok = wrote > 0;
        done += wrote > 0 ? wrote : 0;
      }
      if (!ok) break;
    }
    // close() stands first so that it runs even after a failure; it can also report a write error
    // that came late, which makes the copy fail.
    ok = ::close(fd) == 0 && ok;
    ::close(in);
    if (!ok) {
      // A partial copy is removed, so a path returned from here names a complete one.
      std::filesystem::remove(target, ec);
      return {};
    }
    return target;
  }
  ::close(in);
  return {};
}

// A new "movie_NNN<extension>" path in `directory`: the first number not taken, or empty.
std::filesystem::path newMoviePath(const std::filesystem::path& directory,
                                   const std::string& extension) {
  if (directory.empty()) return {};  // never a path relative to the working directory
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  for (int n = 1; n <= 999; ++n) {
    char name[32];
    // The numbers are padded to three digits, from "movie_001" to "movie_999". The extension is
    // appended as given and must bring its own dot.
    std::snprintf(name, sizeof name, "movie_%03d", n);
    std::filesystem::path path = directory / (name + extension);
    // The name is taken at once, so that no other picker or process writes the same file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      // The path names an empty file that already exists, so whoever records to it must accept
      // that.
      return path;
    }
    if (errno != EEXIST) return {};
  }
  return {};
}

// The live camera named by the platform's `--camera` form. Finding the desktop's cameras asks the
// device monitor, so the camera is shared while someone holds it, for the same form, loop and
// notification centre (it holds those two: the cache itself keeps nothing alive).
std::shared_ptr<CaptureSystem> liveCameraOf(const Platform& platform) {
  struct Kept {
    std::string form;
    std::weak_ptr<RunLoop> loop;
    std::weak_ptr<NotificationCenter> notifications;
    std::weak_ptr<CaptureSystem> camera;
  };
  static Kept kept;
  std::shared_ptr<CaptureSystem> camera = kept.camera.lock();
  // The owners are compared through weak pointers, not stored addresses, so a new run loop that
  // happens to reuse a dead one's address is not mistaken for it.
  if (camera && kept.form == platform.liveCamera && kept.loop.lock() == platform.mainRunLoop &&
      kept.notifications.lock() == platform.notificationCenter) {
    return camera;
  }
  camera = CaptureSystem::fromCamera(platform.liveCamera, platform.mainRunLoop,
                                     platform.notificationCenter);
  // A null camera is stored too, but lock() then gives null, so the next call tries again.
  kept = {platform.liveCamera, platform.mainRunLoop, platform.notificationCenter, camera};
  return camera;
}

}  // namespace

// Judges by the extension alone, in either case: "A.JPG" is an image. Other extensions, ".gif"
// among them, give an empty string, which keeps the file out of the lists.
std::string mediaTypeOfFile(const std::filesystem::path& path) {
  const std::string extension = lowercased(path.extension().string());
  if (extension == ".jpg" || extension == ".jpeg" || extension == ".png") return kMediaTypeImage;
  if (extension == ".mov" || extension == ".mp4") return kMediaTypeMovie;
  return {};
}

// A folder that cannot be read gives an empty list, and an error midway ends the walk with the
// files found so far. The directory's own order is unspecified, hence the sort; it compares
// characters, so "IMG_10.jpg" comes before "IMG_2.jpg".
std::vector<std::filesystem::path> mediaFilesIn(const std::filesystem::path& folder,
                                                const std::vector<std::string>& mediaTypes) {
  std::vector<std::filesystem::path> files;
  if (folder.empty()) return files;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // This error is kept apart from `ec`, so an entry that cannot be examined is skipped without
    // ending the walk.
    std::error_code typeError;
    if (!it->is_regular_file(typeError)) continue;
    const std::string type = mediaTypeOfFile(it->path());
    if (!type.empty() && std::find(mediaTypes.begin(), mediaTypes.end(), type) != mediaTypes.end())
      files.push_back(it->path());
  }
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.filename() < b.filename(); });
  return files;
}

// A camera folder takes precedence: the live camera is looked up only without one. A missing
// profile or sandbox leaves its paths empty, which isSourceTypeAvailable() reports as unavailable.
ImagePickerSources ImagePickerSources::of(const Platform& platform) {
  ImagePickerSources sources;
  sources.camera = platform.cameraFolder;
  if (platform.cameraFolder.empty()) sources.liveCamera = liveCameraOf(platform);
  if (platform.deviceProfile) {
    sources.photoLibrary = platform.deviceProfile->pathValue("photoLibrary").value_or("");
  }
  if (platform.sandbox) {
    sources.savedPhotosAlbum = PhotoAlbum::folderIn(platform.sandbox->homeDirectory());
    sources.temporaryDirectory = platform.sandbox->temporaryDirectory();
  }
  return sources;
}

// The reference points into this object and is valid no longer than it.
const std::filesystem::path& ImagePickerSources::folder(ImagePickerSourceType source) const {
  switch (source) {
    case ImagePickerSourceType::Camera:
      return camera;
    case ImagePickerSourceType::SavedPhotosAlbum:
      return savedPhotosAlbum;
    case ImagePickerSourceType::PhotoLibrary:
      break;
  }
  return photoLibrary;
}

bool ImagePickerSources::isSourceTypeAvailable(ImagePickerSourceType source) const {
  if (source == ImagePickerSourceType::Camera && cameraIsLive()) return true;
  const std::filesystem::path& path = folder(source);
  std::error_code ec;
  return !path.empty() && std::filesystem::is_directory(path, ec);
}

bool ImagePickerSources::cameraIsLive() const { return camera.empty() && liveCamera != nullptr; }

// A folder source offers both types whatever files it holds; a live camera that cannot record
// offers pictures alone.
std::vector<std::string> ImagePickerSources::availableMediaTypes(
    ImagePickerSourceType source) const {
  if (!isSourceTypeAvailable(source)) return {};
  if (source == ImagePickerSourceType::Camera && cameraIsLive() && !liveCamera->canRecordMovies()) {
    return {kMediaTypeImage};
  }
  return {kMediaTypeImage, kMediaTypeMovie};
}

std::shared_ptr<ImagePicker> ImagePicker::make(ImagePickerSources sources) {
  std::shared_ptr<ImagePicker> picker(new ImagePicker());
  setUp(picker, std::move(sources));
  return picker;
}

// Runs after construction because the callbacks need a weak pointer to an already shared picker.
// The picker owns the list and table, so a strong capture would form a cycle and keep it alive
// forever.
void ImagePicker::setUp(const std::shared_ptr<ImagePicker>& picker, ImagePickerSources sources) {
  picker->sources_ = std::move(sources);
  std::weak_ptr<ImagePicker> weak = picker;
  picker->list_ = std::make_shared<ViewController>();
  picker->table_ = std::make_shared<TableView>(Rect{}, TableView::Style::Plain);
  TableView::DataSource source;
  source.numberOfRows = [weak](int) {
    auto self = weak.lock();
    return self ? static_cast<int>(self->files_.size()) : 0;
  };
  source.cell = [weak](int, int row) -> std::shared_ptr<View> {
    auto self = weak.lock();
    if (!self) return nullptr;
    return std::make_shared<Label>(self->files_[static_cast<size_t>(row)].filename().string());
  };
  picker->table_->setDataSource(std::move(source));
  picker->table_->setOnSelectRow([weak](int, int row) {
    if (auto self = weak.lock(); self && row >= 0) self->pick(static_cast<size_t>(row));
  });
  picker->list_->view()->addSubview(picker->table_);
  picker->list_->navigationItem().rightBarButtonItem =
      std::make_shared<BarButtonItem>(BarButtonSystemItem::Cancel, [weak] {
        if (auto self = weak.lock()) self->cancel();
      });
  // Needs list_ and table_, so it follows their creation.
  picker->reloadFiles();
  picker->pushViewController(picker->list_, false);
}

// Switching to the live camera does not open it here; that happens when the screen appears or at
// the first press of the shutter.
void ImagePicker::setSourceType(ImagePickerSourceType source) {
  sourceType_ = source;
  reloadFiles();
}

void ImagePicker::setMediaTypes(std::vector<std::string> types) {
  mediaTypes_ = std::move(types);
  reloadFiles();
}

ImagePicker::ImagePicker() = default;

ImagePicker::~ImagePicker() {
  // Invalidated first, so that a callback arriving while the camera is being stopped does not
  // reach a half-destroyed picker.
  alive_.invalidate();
  stopLiveCamera();
}

void ImagePicker::reloadFiles() {
  // Replaced before reloadData(), since the table's callbacks read their row count and names from
  // files_.
  files_ = isLive() ? std::vector<std::filesystem::path>()
                    : mediaFilesIn(sources_.folder(sourceType_), mediaTypes_);
  list_->setTitle(titleOf(sourceType_));
  table_->reloadData();
  updateShutter();
}

bool ImagePicker::isLive() const {
  return sourceType_ == ImagePickerSourceType::Camera && sources_.cameraIsLive();
}

// True for an empty list as well. When both types are asked for it is false, so the live camera
// then takes pictures.
bool ImagePicker::takesMoviesOnly() const {
  return std::find(mediaTypes_.begin(), mediaTypes_.end(), kMediaTypeImage) == mediaTypes_.end();
}

// Brings the button and the camera objects in line with the current settings. It may be called
// repeatedly: an existing button is kept and only placed and titled anew.
void ImagePicker::updateShutter() {
  if (!isLive()) {
    stopLiveCamera();
    if (shutter_) shutter_->removeFromSuperview();
    shutter_.reset();
    return;
  }
  if (!shutter_) {
    std::weak_ptr<ImagePicker> alive = alive_.weak();
    shutter_ = std::make_shared<Button>(std::string(), [this, alive] {
      if (!alive.expired()) pressShutter();
    });
    list_->view()->addSubview(shutter_);
  }
  const std::optional<Size> window = Screen::windowSize();
  placeShutter(window ? window->width : 320);
  if (takesMoviesOnly()) {
    // A picture camera left running would hold the device the recording needs.
    stillCamera_.reset();
    shutter_->setTitle(recording_ ? "Stop" : "Record");
  } else {
    // A recording under way when pictures are asked for again is left, and its file with it.
    recording_.reset();
    shutter_->setTitle("Take Photo");
  }
}

// Across the top of a screen `width` wide (a live camera lists no files), within that width.
void ImagePicker::placeShutter(double width) {
  constexpr double kMargin = 16;
  constexpr double kHeight = 44;
  // On a screen 320 wide the button is 320 - 32 = 288 wide. Below a width of 120 the minimum of 88
  // applies.
  shutter_->setFrame(Rect{{kMargin, kMargin}, {std::max(88.0, width - 2 * kMargin), kHeight}});
}

void ImagePicker::viewWillTransitionToSize(Size size) {
  NavigationController::viewWillTransitionToSize(size);
  if (shutter_) placeShutter(size.width);
}

void ImagePicker::stopLiveCamera() {
  stillCamera_.reset();
  recording_.reset();
  // updateShutter() is not run on every path here, so a "Stop" title left by the dropped recording
  // is put back.
  if (shutter_ && takesMoviesOnly()) shutter_->setTitle("Record");
}

void ImagePicker::viewDidAppear(bool animated) {
  NavigationController::viewDidAppear(animated);
  // The camera starts with the screen, so that the first picture need not wait for it.
  if (isLive() && !takesMoviesOnly() && !stillCamera_) {
    base::Result<std::unique_ptr<StillCamera>> camera = sources_.liveCamera->openStillCamera();
    if (camera.ok()) {
      stillCamera_ = std::move(*camera);
    } else {
      // A failure is only logged at this point; pressShutter() tries again and reports its failure
      // to the delegate.
      base::log("ImagePicker: " + camera.error().localizedDescription());
    }
  }
}

void ImagePicker::viewDidDisappear(bool animated) {
  NavigationController::viewDidDisappear(animated);
  stopLiveCamera();
}

// Takes a picture, or starts or stops a movie. Results come back through tookPicture() and
// finishedMovie(), and early failures take the same way, so the delegate hears of them too.
void ImagePicker::pressShutter() {
  if (!isLive()) return;
  std::weak_ptr<ImagePicker> alive = alive_.weak();
  if (!takesMoviesOnly()) {
    if (!stillCamera_) {
      base::Result<std::unique_ptr<StillCamera>> camera = sources_.liveCamera->openStillCamera();
      if (!camera.ok()) {
        tookPicture(camera.error());
        return;
      }
      stillCamera_ = std::move(*camera);
    }
    stillCamera_->takePicture([this, alive](base::Result<Image> picture) {
      if (!alive.expired()) tookPicture(std::move(picture));
    });
    return;
  }
  if (recording_) {
    // recording_ is kept after stop(); finishedMovie() clears it when the result arrives.
    recording_->stop();
    return;
  }
  std::filesystem::path path =
      newMoviePath(sources_.temporaryDirectory, sources_.liveCamera->movieExtension());
  if (path.empty()) {
    finishedMovie(base::Error::withDescription(kCaptureErrorDomain, kCaptureErrorMediaServicesReset,
                                               "No free movie name in the temporary folder."));
    return;
  }
  base::Result<std::unique_ptr<MovieRecording>> recording = sources_.liveCamera->startMovie(
      path, [this, alive](base::Result<std::filesystem::path> movie) {
        if (!alive.expired()) finishedMovie(std::move(movie));
      });
  if (!recording.ok()) {
    finishedMovie(recording.error());
    return;
  }
  recording_ = std::move(*recording);
  // Turns the title to "Stop", now that recording_ is set.
  updateShutter();
}

void ImagePicker::tookPicture(base::Result<Image> picture) {
  if (!picture.ok()) {
    base::log("ImagePicker: no picture: " + picture.error().localizedDescription());
    // The delegate is told of a failure by an info that has the media type but no picture.
    ImagePickerInfo info;
    info.mediaType = kMediaTypeImage;
    handOver(info);
    return;
  }
  handOver(infoForPicture(*picture));
}

void ImagePicker::finishedMovie(base::Result<std::filesystem::path> movie) {
  // Cleared before updateShutter(), which would otherwise title the button "Stop".
  recording_.reset();
  updateShutter();
  ImagePickerInfo info;
  info.mediaType = kMediaTypeMovie;
  if (movie.ok()) {
    info.mediaPath = *movie;
  } else {
    base::log("ImagePicker: no movie: " + movie.error().localizedDescription());
  }
  handOver(info);
}

void ImagePicker::handOver(const ImagePickerInfo& info) {
  if (!delegate_.didFinishPickingMediaWithInfo) return;
  // The delegate may drop its hold on the picker.
  std::shared_ptr<ImagePicker> keep = std::static_pointer_cast<ImagePicker>(shared_from_this());
  // The function is copied because the delegate may replace delegate_ during the call, which would
  // destroy the function while it runs.
  auto fn = delegate_.didFinishPickingMediaWithInfo;
  fn(*this, info);
}

void ImagePicker::pick(size_t index) {
  // Guards against a row that no longer exists in the current list.
  if (index >= files_.size()) return;
  handOver(infoFor(files_[index]));
}

void ImagePicker::cancel() {
  if (!delegate_.didCancel) return;
  std::shared_ptr<ImagePicker> keep = std::static_pointer_cast<ImagePicker>(shared_from_this());
  auto fn = delegate_.didCancel;
  fn(*this);
}

// A movie is handed over as a copy in the temporary directory, so the delegate never gets the path
// of the source file. On failure the info still has its media type, but an empty path or no
// picture.
ImagePickerInfo ImagePicker::infoFor(const std::filesystem::path& file) const {
  ImagePickerInfo info;
  info.mediaType = mediaTypeOfFile(file);
  if (info.mediaType == kMediaTypeMovie) {
    info.mediaPath = copyInto(file, sources_.temporaryDirectory);
    if (info.mediaPath.empty()) base::log("ImagePicker: cannot copy " + file.filename().string());
    return info;
  }
  base::Result<Image> picture = Image::decodeFile(file);
  if (!picture.ok()) {
    base::log("ImagePicker: cannot read " + file.filename().string() + ": " +
              picture.error().localizedDescription());
    return info;
  }
  return infoForPicture(*picture);
}

ImagePickerInfo ImagePicker::infoForPicture(const Image& picture) const {
  ImagePickerInfo info;
  info.mediaType = kMediaTypeImage;
  info.originalImage = picture;
  if (allowsEditing_) {
    // The editor's crop box starts as the largest centred square of the picture as shown.
    const Image shown = picture.upright();
    const uint32_t side = std::min(shown.pixelWidth(), shown.pixelHeight());
    info.editedImage = shown.cropped((shown.pixelWidth() - side) / 2,
                                     (shown.pixelHeight() - side) / 2, side, side);
  }
  return info;
}

}  // namespace portico::platform
