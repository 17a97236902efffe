// GIF decoding with giflib: the first frame, composed onto the logical screen as 8-bit RGBA.
//
// giflib reads from memory through an input function and reports errors by return codes, so no
// jump crosses C++ frames. Only the first frame is taken (an animated GIF shows as its first
// picture); pixels the frame does not cover, and the frame's transparent colour, stay transparent.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/media/ImageCodecs.h"

namespace portico::platform::codec {
namespace {

struct Source {
  std::span<const uint8_t> data;
  size_t position = 0;
};

int readInput(GifFileType* gif, GifByteType* buffer, int length) noexcept {
  auto* source = static_cast<Source*>(gif->UserData);
  if (length <= 0) return 0;
  size_t left = source->data.size() - source->position;
  size_t n = std::min(left, static_cast<size_t>(length));
  if (n > 0) std::memcpy(buffer, source->data.data() + source->position, n);
  source->position += n;
  return static_cast<int>(n);
}

struct GifCloser {
  void operator()(GifFileType* gif) const noexcept {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};

base::Error gifError(int code) {
  const char* text = GifErrorString(code);
  return imageError(kImageErrorCorrupt,
                    std::string("The GIF picture is damaged: ") + (text ? text : "unknown error"));
}

}  // namespace

bool isGIF(std::span<const uint8_t> data) {
  return data.size() >= 6 && std::memcmp(data.data(), "GIF", 3) == 0;
}

base::Result<Image> decodeGIF(std::span<const uint8_t> data, uint64_t maxPixels) {
  Source source{data};
  int error = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&source, readInput, &error));
  if (!gif) return gifError(error);
  uint64_t width = static_cast<uint64_t>(std::max(gif->SWidth, 0));
  uint64_t height = static_cast<uint64_t>(std::max(gif->SHeight, 0));
  if (width == 0 || height == 0) {
    return imageError(kImageErrorCorrupt, "The GIF picture has no size");
  }
  if (width * height > maxPixels) return tooLargeError(width, height, maxPixels);

  // Records up to the first frame: extensions (the graphics control block names the transparent
  // colour), then the frame, read line by line so that its size is checked before its raster is
  // allocated.
  int transparent = NO_TRANSPARENT_COLOR;
  GifRecordType type = UNDEFINED_RECORD_TYPE;
  while (true) {
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return gifError(gif->Error);
    if (type == TERMINATE_RECORD_TYPE) {
      return imageError(kImageErrorCorrupt, "The GIF picture has no frame");
    }
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) return gifError(gif->Error);
      if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) {
        GraphicsControlBlock control;
        if (DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK) {
          transparent = control.TransparentColor;
        }
      }
      while (block) {
        if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) return gifError(gif->Error);
      }
      continue;
    }
    if (type == IMAGE_DESC_RECORD_TYPE) break;
  }
  if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return gifError(gif->Error);
  const GifImageDesc desc = gif->Image;
  if (desc.Width <= 0 || desc.Height <= 0) {
    return imageError(kImageErrorCorrupt, "The GIF frame has no size");
  }
  uint64_t frameWidth = static_cast<uint64_t>(desc.Width);
  uint64_t frameHeight = static_cast<uint64_t>(desc.Height);
  if (frameWidth * frameHeight > maxPixels) {
    return tooLargeError(frameWidth, frameHeight, maxPixels);
  }
  const ColorMapObject* colours = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
  if (!colours) return imageError(kImageErrorCorrupt, "The GIF picture has no colour table");

  std::vector<GifPixelType> raster(frameWidth * frameHeight);
  auto readLine = [&](uint64_t y) {
    return DGifGetLine(gif.get(), &raster[y * frameWidth], desc.Width) != GIF_ERROR;
  };
  if (desc.Interlace) {
    static constexpr uint64_t kOffsets[] = {0, 4, 2, 1};
    static constexpr uint64_t kSteps[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
      for (uint64_t y = kOffsets[pass]; y < frameHeight; y += kSteps[pass]) {
        if (!readLine(y)) return gifError(gif->Error);
      }
    }
  } else {
    for (uint64_t y = 0; y < frameHeight; ++y) {
      if (!readLine(y)) return gifError(gif->Error);
    }
  }

  base::Bytes rgba(width * height * 4, 0);
  for (uint64_t y = 0; y < frameHeight; ++y) {
    uint64_t canvasY = static_cast<uint64_t>(desc.Top) + y;
    if (desc.Top < 0 || canvasY >= height) continue;
    for (uint64_t x = 0; x < frameWidth; ++x) {
      uint64_t canvasX = static_cast<uint64_t>(desc.Left) + x;
      if (desc.Left < 0 || canvasX >= width) continue;
      int index = raster[y * frameWidth + x];
      if (index == transparent || index >= colours->ColorCount) continue;
      const GifColorType& c = colours->Colors[index];
      uint8_t* p = &rgba[(canvasY * width + canvasX) * 4];
      p[0] = c.Red;
      p[1] = c.Green;
      p[2] = c.Blue;
      p[3] = 255;
    }
  }
  return Image::fromRGBA(static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                         std::move(rgba));
}

}  // namespace portico::platform::codec
