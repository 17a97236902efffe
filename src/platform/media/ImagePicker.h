#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/Image.h"
#include "platform/runloop/WeakFactory.h"
#include "platform/ui/ViewController.h"

namespace portico::platform {

struct Platform;
class Button;
class CaptureSystem;
class MovieRecording;
class StillCamera;
class TableView;

// The picker's sources, with the phone platform's numbers.
enum class ImagePickerSourceType : int { PhotoLibrary = 0, Camera = 1, SavedPhotosAlbum = 2 };

// Media types: pictures (.jpg, .jpeg, .png) and movies (.mov, .mp4), by file extension in any
// case.
inline constexpr const char* kMediaTypeImage = "public.image";
inline constexpr const char* kMediaTypeMovie = "public.movie";

// The media type of the file at `path` by its extension; empty for any other file.
std::string mediaTypeOfFile(const std::filesystem::path& path);
// The regular files directly inside `folder` whose media type is among `mediaTypes`, sorted by
// name; empty when the folder cannot be read.
std::vector<std::filesystem::path> mediaFilesIn(const std::filesystem::path& folder,
                                                const std::vector<std::string>& mediaTypes);

// What a picker hands over when the user picked a file.
struct ImagePickerInfo {
  // kMediaTypeImage or kMediaTypeMovie.
  std::string mediaType;
  // A picture: the picture as decoded (none when the file cannot be decoded) and, when the
  // picker allows editing, the edited one: the centred square the editor proposes, upright.
  std::optional<Image> originalImage;
  std::optional<Image> editedImage;
  // A movie: the copy made of it in the temporary folder (its file URL is the media URL); empty
  // when the copy failed, or when what the name holds by now is no regular file (a FIFO, a
  // device, a symbolic link), which is neither copied nor waited on.
  std::filesystem::path mediaPath;

  // The info of a picture handed over alone (the older delegate call): only the original.
  static ImagePickerInfo withOriginalImage(Image image) {
    ImagePickerInfo info;
    info.originalImage = std::move(image);
    return info;
  }
};

// Where the sources keep their files. A source is available while its folder exists; the camera
// also while there is a live camera.
struct ImagePickerSources {
  std::filesystem::path camera;              // Platform::cameraFolder (empty: no camera folder)
  std::filesystem::path photoLibrary;        // the device profile's "photoLibrary" folder
  std::filesystem::path savedPhotosAlbum;    // the photo album (PhotoAlbum::folderIn)
  std::filesystem::path temporaryDirectory;  // where picked and recorded movies go
  // The live camera (Platform::liveCamera) when there is no camera folder; null without one.
  std::shared_ptr<CaptureSystem> liveCamera;

  // The sources of the platform set `platform`.
  static ImagePickerSources of(const Platform& platform);

  const std::filesystem::path& folder(ImagePickerSourceType source) const;
  bool isSourceTypeAvailable(ImagePickerSourceType source) const;
  // Whether the camera source is the live camera (no camera folder there).
  bool cameraIsLive() const;
  // Both media types for an available source (cameras record movies too, a live camera where it
  // can: CaptureSystem::canRecordMovies()); none otherwise.
  std::vector<std::string> availableMediaTypes(ImagePickerSourceType source) const;
};

// The image picker: a modal screen listing the files of one source by name (the rows of a table,
// which the UI driver selects) with Cancel. Selecting a row hands the delegate the info of that
// file; Cancel tells the delegate. The delegate dismisses the picker. The list is read again
// whenever the source or the media types change.
//
// On a live camera the screen lists no files and has one button instead. Taking pictures, it is
// "Take Photo": the camera runs at its own size while the picker is shown, and the button hands
// over the newest frame as the picture. Taking movies only, it is "Record", then "Stop": the
// camera's video and the sound input are recorded into "movie_NNN.mov" in the temporary folder,
// handed over as the movie when the file is complete. A picture or movie that cannot be taken is
// handed over as media of its type with nothing in it. Leaving the screen stops the camera and
// abandons an unfinished recording. Use make(). Main thread only.
class ImagePicker : public NavigationController {
 public:
  struct Delegate {
    std::function<void(ImagePicker& picker, const ImagePickerInfo& info)>
        didFinishPickingMediaWithInfo;
    std::function<void(ImagePicker& picker)> didCancel;
  };

  static std::shared_ptr<ImagePicker> make(ImagePickerSources sources);
  // Sets up a picker of a subclass (made with make_shared or equivalent) over `sources`.
  static void setUp(const std::shared_ptr<ImagePicker>& picker, ImagePickerSources sources);

  std::string className() const override { return "UIImagePickerController"; }

  const ImagePickerSources& sources() const { return sources_; }
  void setDelegate(Delegate delegate) { delegate_ = std::move(delegate); }
  const Delegate& delegate() const { return delegate_; }
  ImagePickerSourceType sourceType() const { return sourceType_; }
  void setSourceType(ImagePickerSourceType source);
  bool allowsEditing() const { return allowsEditing_; }
  void setAllowsEditing(bool allows) { allowsEditing_ = allows; }
  // The media types listed; pictures only by default.
  const std::vector<std::string>& mediaTypes() const { return mediaTypes_; }
  void setMediaTypes(std::vector<std::string> types);

  // The files listed, in row order.
  const std::vector<std::filesystem::path>& files() const { return files_; }
  // Reads the source's folder again.
  void reloadFiles();
  // What selecting row `index` does: the info of that file goes to the delegate. Nothing for an
  // index past the list.
  void pick(size_t index);
  // What Cancel does.
  void cancel();

  // The info for `file` as this picker hands it over (a picture decoded, a movie copied).
  ImagePickerInfo infoFor(const std::filesystem::path& file) const;

  // What the live camera's button does (see the class comment); nothing on other sources.
  void pressShutter();
  // Whether a live camera's movie is being recorded.
  bool isRecording() const { return recording_ != nullptr; }

  void viewDidAppear(bool animated) override;
  void viewDidDisappear(bool animated) override;
  // The live camera's button follows the screen's new width.
  void viewWillTransitionToSize(Size size) override;
  ~ImagePicker() override;

 protected:
  ImagePicker();

 private:
  ImagePickerSources sources_;
  Delegate delegate_;
  ImagePickerSourceType sourceType_ = ImagePickerSourceType::PhotoLibrary;
  bool allowsEditing_ = false;
  std::vector<std::string> mediaTypes_{kMediaTypeImage};
  std::vector<std::filesystem::path> files_;
  // The info of a picture as this picker hands it over.
  ImagePickerInfo infoForPicture(const Image& picture) const;
  bool isLive() const;
  bool takesMoviesOnly() const;
  // Shows the shutter button as the source and media types ask, and stops the camera when the
  // source is not live any more.
  void updateShutter();
  void placeShutter(double width);
  void stopLiveCamera();
  void handOver(const ImagePickerInfo& info);
  void tookPicture(base::Result<Image> picture);
  void finishedMovie(base::Result<std::filesystem::path> movie);

  std::shared_ptr<ViewController> list_;
  std::shared_ptr<TableView> table_;
  std::shared_ptr<Button> shutter_;
  std::unique_ptr<StillCamera> stillCamera_;
  std::unique_ptr<MovieRecording> recording_;
  WeakFactory<ImagePicker> alive_{this};  // ends the shutter's and the camera's callbacks
};

}  // namespace portico::platform
