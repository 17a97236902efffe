#include "platform/media/ImagePicker.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>

#include "base/Log.h"
#include "platform/Platform.h"
#include "platform/device/DeviceProfile.h"
#include "platform/media/PhotoAlbum.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/BarButtonItem.h"
#include "platform/ui/Label.h"
#include "platform/ui/TableView.h"

namespace portico::platform {
namespace {

std::string lowercased(std::string text) {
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
// is taken; the copy is created exclusively, so nothing there is overwritten. Empty on failure.
std::filesystem::path copyInto(const std::filesystem::path& source,
                               const std::filesystem::path& directory) {
  std::ifstream in(source, std::ios::binary);
  if (!in) return {};
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  const std::string stem = source.stem().string();
  const std::string extension = source.extension().string();
  for (int n = 1; n <= 999; ++n) {
    std::filesystem::path target =
        directory /
        (n == 1 ? source.filename().string() : stem + "-" + std::to_string(n) + extension);
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return {};
    }
    bool ok = true;
    char buffer[64 * 1024];
    while (ok && in) {
      in.read(buffer, sizeof buffer);
      for (std::streamsize done = 0; ok && done < in.gcount();) {
        const ssize_t n = ::write(fd, buffer + done, static_cast<size_t>(in.gcount() - done));
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        done += n > 0 ? n : 0;
      }
    }
    ok = ::close(fd) == 0 && ok && !in.bad();
    if (!ok) {
      std::filesystem::remove(target, ec);
      return {};
    }
    return target;
  }
  return {};
}

}  // namespace

std::string mediaTypeOfFile(const std::filesystem::path& path) {
  const std::string extension = lowercased(path.extension().string());
  if (extension == ".jpg" || extension == ".jpeg" || extension == ".png") return kMediaTypeImage;
  if (extension == ".mov" || extension == ".mp4") return kMediaTypeMovie;
  return {};
}

std::vector<std::filesystem::path> mediaFilesIn(const std::filesystem::path& folder,
                                                const std::vector<std::string>& mediaTypes) {
  std::vector<std::filesystem::path> files;
  if (folder.empty()) return files;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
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

ImagePickerSources ImagePickerSources::of(const Platform& platform) {
  ImagePickerSources sources;
  sources.camera = platform.cameraFolder;
  if (platform.deviceProfile) {
    sources.photoLibrary = platform.deviceProfile->pathValue("photoLibrary").value_or("");
  }
  if (platform.sandbox) {
    sources.savedPhotosAlbum = PhotoAlbum::folderIn(platform.sandbox->homeDirectory());
    sources.temporaryDirectory = platform.sandbox->temporaryDirectory();
  }
  return sources;
}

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
  const std::filesystem::path& path = folder(source);
  std::error_code ec;
  return !path.empty() && std::filesystem::is_directory(path, ec);
}

std::vector<std::string> ImagePickerSources::availableMediaTypes(
    ImagePickerSourceType source) const {
  if (!isSourceTypeAvailable(source)) return {};
  return {kMediaTypeImage, kMediaTypeMovie};
}

std::shared_ptr<ImagePicker> ImagePicker::make(ImagePickerSources sources) {
  std::shared_ptr<ImagePicker> picker(new ImagePicker());
  setUp(picker, std::move(sources));
  return picker;
}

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
  picker->reloadFiles();
  picker->pushViewController(picker->list_, false);
}

void ImagePicker::setSourceType(ImagePickerSourceType source) {
  sourceType_ = source;
  reloadFiles();
}

void ImagePicker::setMediaTypes(std::vector<std::string> types) {
  mediaTypes_ = std::move(types);
  reloadFiles();
}

void ImagePicker::reloadFiles() {
  files_ = mediaFilesIn(sources_.folder(sourceType_), mediaTypes_);
  list_->setTitle(titleOf(sourceType_));
  table_->reloadData();
}

void ImagePicker::pick(size_t index) {
  if (index >= files_.size()) return;
  ImagePickerInfo info = infoFor(files_[index]);
  if (delegate_.didFinishPickingMediaWithInfo) {
    // The delegate may drop its hold on the picker.
    std::shared_ptr<ImagePicker> keep = std::static_pointer_cast<ImagePicker>(shared_from_this());
    auto fn = delegate_.didFinishPickingMediaWithInfo;
    fn(*this, info);
  }
}

void ImagePicker::cancel() {
  if (!delegate_.didCancel) return;
  std::shared_ptr<ImagePicker> keep = std::static_pointer_cast<ImagePicker>(shared_from_this());
  auto fn = delegate_.didCancel;
  fn(*this);
}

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
  info.originalImage = *picture;
  if (allowsEditing_) {
    // The editor's crop box starts as the largest centred square of the picture as shown.
    const Image shown = picture->upright();
    const uint32_t side = std::min(shown.pixelWidth(), shown.pixelHeight());
    info.editedImage = shown.cropped((shown.pixelWidth() - side) / 2,
                                     (shown.pixelHeight() - side) / 2, side, side);
  }
  return info;
}

}  // namespace portico::platform
