// Pictures printed in inks (CMYK and YCCK JPEGs, as print and scanning programs write them),
// written here by libjpeg's own compressor and read back through the image decoder.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// jpeglib.h needs FILE and size_t declared before it.
// clang-format off
#include <jpeglib.h>
// clang-format on

#include "platform/media/Image.h"
#include "tests/support/Assertions.h"

namespace portico::platform {
namespace {

struct Ink {
  uint8_t c, m, y, k;
};
struct Colour {
  int r, g, b;
};

// How the inks are written: as they are without an Adobe marker, or inverted (255 meaning no ink)
// with the marker, as Adobe's programs write them, in CMYK or in YCCK.
struct InkForm {
  const char* name;
  J_COLOR_SPACE space;
  bool adobe;
};

constexpr uint32_t kPatch = 16;  // whole blocks of every plane, so each patch stays flat

// A row of kPatch × kPatch patches, one per ink, written by libjpeg at quality 100.
base::Bytes writeInkJpeg(const std::vector<Ink>& inks, const InkForm& form) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = kPatch * static_cast<uint32_t>(inks.size());
  cinfo.image_height = kPatch;
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&cinfo);
  jpeg_set_colorspace(&cinfo, form.space);
  cinfo.write_Adobe_marker = form.adobe ? TRUE : FALSE;
  jpeg_set_quality(&cinfo, 100, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  base::Bytes row(size_t{cinfo.image_width} * 4);
  for (size_t i = 0; i < row.size(); i += 4) {
    const Ink& ink = inks[i / 4 / kPatch];
    for (int j = 0; j < 4; ++j) {
      const uint8_t amount = (&ink.c)[j];
      row[i + j] = form.adobe ? static_cast<uint8_t>(255 - amount) : amount;
    }
  }
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW line = row.data();
    jpeg_write_scanlines(&cinfo, &line, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  base::Bytes bytes(out, out + size);
  std::free(out);
  return bytes;
}

TEST(JpegDecodeTest, InkPicturesDecodeToTheColoursTheInksLeave) {
  struct Patch {
    Ink ink;
    Colour want;
  } const patches[] = {
      {{0, 0, 0, 0}, {255, 255, 255}},  {{255, 0, 0, 0}, {0, 255, 255}},
      {{0, 255, 0, 0}, {255, 0, 255}},  {{0, 0, 255, 0}, {255, 255, 0}},
      {{0, 0, 0, 255}, {0, 0, 0}},      {{0, 0, 0, 128}, {127, 127, 127}},
      {{255, 255, 0, 0}, {0, 0, 255}},  {{128, 0, 0, 128}, {64, 127, 127}},
      {{0, 255, 255, 64}, {191, 0, 0}},
  };
  std::vector<Ink> inks;
  for (const Patch& p : patches) inks.push_back(p.ink);
  const InkForm forms[] = {
      {"CMYK", JCS_CMYK, false},
      {"inverted CMYK with an Adobe marker", JCS_CMYK, true},
      {"inverted YCCK with an Adobe marker", JCS_YCCK, true},
  };
  for (const InkForm& form : forms) {
    SCOPED_TRACE(form.name);
    base::Result<Image> picture = Image::decode(writeInkJpeg(inks, form));
    ASSERT_OK(picture);
    ASSERT_EQ(picture->pixelWidth(), kPatch * inks.size());
    ASSERT_EQ(picture->pixelHeight(), kPatch);
    for (size_t i = 0; i < inks.size(); ++i) {
      const size_t at = (size_t{kPatch / 2} * picture->pixelWidth() + i * kPatch + kPatch / 2) * 4;
      const uint8_t* px = picture->rgba().data() + at;
      const Colour& want = patches[i].want;
      // Quality 100 leaves each flat patch within a step or two of its inks.
      EXPECT_NEAR(px[0], want.r, 3) << "patch " << i;
      EXPECT_NEAR(px[1], want.g, 3) << "patch " << i;
      EXPECT_NEAR(px[2], want.b, 3) << "patch " << i;
      EXPECT_EQ(px[3], 255) << "patch " << i;
    }
  }
}

}  // namespace
}  // namespace portico::platform
