#include "barcode/ScanCVImage.h"

#include <gtest/gtest.h>

#include <memory>

namespace portico::barcode {
namespace {

// A frame of one colour: every luma byte Y, every chroma pair (Cb, Cr).
struct Flat {
  base::Bytes luma, chroma;
  NV12Planes planes;
  Flat(uint32_t w, uint32_t h, uint8_t Y, uint8_t Cb, uint8_t Cr, size_t pad = 0) {
    size_t lumaRow = w + pad, chromaRow = 2 * ((w + 1) / 2) + pad;
    luma.assign(lumaRow * h, Y);
    chroma.resize(chromaRow * ((h + 1) / 2));
    for (size_t i = 0; i + 1 < chroma.size(); i += 2) chroma[i] = Cb, chroma[i + 1] = Cr;
    planes = {w, h, luma, lumaRow, chroma, chromaRow};
  }
};

TEST(ScanCVImage, ConvertsVideoRangeColours) {
  struct Case {
    uint8_t Y, Cb, Cr;
    base::Bytes rgb;
  } cases[] = {{16, 128, 128, {0, 0, 0}},
               {235, 128, 128, {255, 255, 255}},
               {126, 128, 128, {128, 128, 128}},
               {81, 90, 240, {254, 0, 0}},
               {255, 128, 128, {255, 255, 255}}};  // 278, stored as 255
  for (const auto& c : cases) {
    Flat frame(2, 2, c.Y, c.Cb, c.Cr);
    auto rgb = convertNV12ToRGB(frame.planes);
    ASSERT_TRUE(rgb);
    ASSERT_EQ(rgb->size(), 12u);
    for (int p = 0; p < 4; ++p) {
      EXPECT_EQ(base::Bytes(rgb->begin() + 3 * p, rgb->begin() + 3 * p + 3), c.rgb) << int(c.Y);
    }
  }
}

TEST(ScanCVImage, OddColumnsAndRowsShareTheChromaBeforeThem) {
  // A 3 × 3 frame with padded rows, held in exactly sized heap blocks so that ASan sees any read
  // past them: chroma pairs (Cb, Cr) differ per block.
  const uint32_t w = 3, h = 3;
  const size_t lumaRow = 5, chromaRow = 4;  // chroma needs 2 · ⌈3 / 2⌉ = 4
  auto luma = std::make_unique<uint8_t[]>(lumaRow * 2 + w);
  std::fill_n(luma.get(), lumaRow * 2 + w, 126);
  const uint8_t pairs[] = {128, 128, 90, 240, 90, 240, 128, 128};
  auto chroma = std::make_unique<uint8_t[]>(sizeof pairs);
  std::copy(std::begin(pairs), std::end(pairs), chroma.get());
  NV12Planes planes{
      w, h, {luma.get(), lumaRow * 2 + w}, lumaRow, {chroma.get(), sizeof pairs}, chromaRow};
  auto rgb = convertNV12ToRGB(planes);
  ASSERT_TRUE(rgb);
  ASSERT_EQ(rgb->size(), 27u);
  auto px = [&](int x, int y) {
    return base::Bytes(&(*rgb)[(y * w + x) * 3], &(*rgb)[(y * w + x) * 3] + 3);
  };
  EXPECT_EQ(px(0, 0), (base::Bytes{128, 128, 128}));
  EXPECT_EQ(px(1, 1), px(0, 0));  // same block
  EXPECT_EQ(px(2, 0), px(2, 1));  // odd row reuses chroma row 0
  EXPECT_NE(px(2, 0), px(0, 0));
  EXPECT_EQ(px(0, 2), px(2, 0));  // chroma row 1: the blocks swapped
  EXPECT_EQ(px(2, 2), px(0, 0));
}

TEST(ScanCVImage, RowsAreWidthTimesThreeBytesWithoutPadding) {
  Flat frame(640, 4, 235, 128, 128, /*pad=*/64);
  auto rgb = convertNV12ToRGB(frame.planes);
  ASSERT_TRUE(rgb);
  EXPECT_EQ(rgb->size(), 1920u * 4);
}

TEST(ScanCVImage, RefusesShortPlanes) {
  Flat ok(5, 3, 16, 128, 128);
  NV12Planes narrowLuma = ok.planes;
  narrowLuma.lumaBytesPerRow = 4;
  NV12Planes narrowChroma = ok.planes;
  narrowChroma.chromaBytesPerRow = 5;  // an odd width needs 6
  NV12Planes fewRows = ok.planes;
  fewRows.chroma = fewRows.chroma.first(6);
  NV12Planes noLuma = ok.planes;
  noLuma.luma = {};
  for (const NV12Planes* bad : {&narrowLuma, &narrowChroma, &fewRows, &noLuma}) {
    EXPECT_FALSE(convertNV12ToRGB(*bad));
  }
  EXPECT_TRUE(convertNV12ToRGB(ok.planes));
}

}  // namespace
}  // namespace portico::barcode
