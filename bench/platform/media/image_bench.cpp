// The camera plug-in's picture path and a PNG encode, by Image beside GdkPixbuf, in one run.
//
// camera_12mp_to_1024x768/...: decode a 4000 × 3000 JPEG (12 megapixels) from memory, scale it to
// fill 1024 × 768 (Image::scaledAndCropped; gdk_pixbuf_scale_simple, bilinear) and encode the
// result as JPEG at quality 0.5 (50). Target: Image ≤ 1.0 × GdkPixbuf's time.
// png_encode_2mp/...: encode a 1600 × 1250 RGBA picture (2 megapixels) as PNG. Target: Image ≤
// 1.2 × GdkPixbuf's time.
// Each side reports pictures_per_s; the pictures are made here (smooth gradients with fine noise,
// as a camera's are), the same bytes for both sides. Every case runs warm, five times
// (bench/WarmMedian.h); read the medians.
#include <benchmark/benchmark.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "bench/WarmMedian.h"
#include "platform/media/Image.h"

using portico::platform::Image;

namespace {

// Makes an opaque RGBA picture: red rises with x, green with y, blue along the diagonal, each with
// a little noise. The generator starts from a fixed seed, so the same size gives the same pixels
// in every run.
Image photo(uint32_t width, uint32_t height) {
  portico::base::Bytes pixels(size_t{width} * height * 4);
  uint32_t noise = 12345;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      // The unsigned product wraps by design. Bits 16 to 19 are used because the low bits of such
      // a generator repeat after a few steps.
      noise = noise * 1103515245u + 12345u;
      // Gives -8 to 7; one draw serves all three colours of the pixel, so the noise changes
      // brightness more than hue.
      const int n = static_cast<int>((noise >> 16) & 15) - 8;
      uint8_t* p = &pixels[(size_t{y} * width + x) * 4];
      // The sum is unsigned, so a negative one wraps; clamp<int> turns it back before comparing.
      // At x = 0 with n = -8 it becomes -8 again and is stored as 0; at x = 3999 of 4000 with n =
      // 7, 254 + 7 = 261 is stored as 255.
      p[0] = static_cast<uint8_t>(std::clamp<int>(x * 255 / width + n, 0, 255));
      p[1] = static_cast<uint8_t>(std::clamp<int>(y * 255 / height + n, 0, 255));
      // A ramp that climbs one step every 7 pixels and falls back to 0 at x + y = 1792, which puts
      // sharp diagonal edges among the smooth gradients.
      p[2] = static_cast<uint8_t>(std::clamp<int>(((x + y) / 7) % 256 + n, 0, 255));
      p[3] = 255;
    }
  }
  auto image = Image::fromRGBA(width, height, std::move(pixels));
  if (!image.ok()) std::abort();
  return *image;
}

// Encoded once, on the first call. Both camera cases call this before their loop, which keeps
// making the picture out of the measured time.
const portico::base::Bytes& cameraJpeg() {
  static const portico::base::Bytes bytes = [] {
    auto jpeg = photo(4000, 3000).JPEGRepresentation(0.9);
    if (!jpeg.ok()) std::abort();
    return *jpeg;
  }();
  return bytes;
}

const Image& pngSource() {
  static const Image image = photo(1600, 1250);
  return image;
}

void cameraPortico(benchmark::State& state) {
  const portico::base::Bytes& jpeg = cameraJpeg();
  for (auto _ : state) {
    auto picture = Image::decode(jpeg);
    if (!picture.ok()) state.SkipWithError("decode failed");
    // Source and target are both 4:3 (4000 / 1024 = 3000 / 768 = 3.90625), so filling the target
    // leaves nothing to crop, and GdkPixbuf's plain scale covers the same area.
    auto scaled = picture->scaledAndCropped(1024, 768);
    if (!scaled.ok() || scaled->pixelWidth() != 1024) state.SkipWithError("scale failed");
    auto out = scaled->JPEGRepresentation(0.5);
    if (!out.ok()) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out->data());
  }
  state.counters["pictures_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void cameraGdkPixbuf(benchmark::State& state) {
  const portico::base::Bytes& jpeg = cameraJpeg();
  for (auto _ : state) {
    // A loader takes a single image stream, so each iteration needs its own. Closing it marks the
    // end of the data and comes before the picture is fetched.
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("jpeg", nullptr);
    if (!gdk_pixbuf_loader_write(loader, jpeg.data(), jpeg.size(), nullptr) ||
        !gdk_pixbuf_loader_close(loader, nullptr)) {
      state.SkipWithError("decode failed");
    }
    // The loader owns this picture, so it gets no unref of its own; the scaled one is a new object
    // and does.
    GdkPixbuf* picture = gdk_pixbuf_loader_get_pixbuf(loader);
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(picture, 1024, 768, GDK_INTERP_BILINEAR);
    gchar* buffer = nullptr;
    gsize size = 0;
    if (!gdk_pixbuf_save_to_buffer(scaled, &buffer, &size, "jpeg", nullptr, "quality", "50",
                                   nullptr)) {
      state.SkipWithError("encode failed");
    }
    benchmark::DoNotOptimize(buffer);
    g_free(buffer);
    g_object_unref(scaled);
    g_object_unref(loader);
  }
  state.counters["pictures_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void pngPortico(benchmark::State& state) {
  const Image& image = pngSource();
  for (auto _ : state) {
    auto png = image.PNGRepresentation();
    if (!png.ok()) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(png->data());
  }
  state.counters["pictures_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void pngGdkPixbuf(benchmark::State& state) {
  const Image& image = pngSource();
  // Wraps the pixels without copying them, with rows of 1600 * 4 = 6400 bytes. The null destroy
  // function leaves the memory to the static image, which outlives the pixbuf.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
      image.rgba().data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.pixelWidth()),
      static_cast<int>(image.pixelHeight()), static_cast<int>(image.pixelWidth() * 4), nullptr,
      nullptr);
  for (auto _ : state) {
    gchar* buffer = nullptr;
    gsize size = 0;
    // The first null declines error details and the second ends the empty option list, so the PNG
    // is written with default settings.
    if (!gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr)) {
      state.SkipWithError("encode failed");
    }
    benchmark::DoNotOptimize(buffer);
    g_free(buffer);
  }
  g_object_unref(pixbuf);
  state.counters["pictures_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(cameraPortico)
    ->Name("camera_12mp_to_1024x768/portico")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(cameraGdkPixbuf)
    ->Name("camera_12mp_to_1024x768/gdkpixbuf")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(pngPortico)->Name("png_encode_2mp/portico")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(pngGdkPixbuf)
    ->Name("png_encode_2mp/gdkpixbuf")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

int main(int argc, char** argv) { return portico::bench::warmMedianMain(argc, argv); }
