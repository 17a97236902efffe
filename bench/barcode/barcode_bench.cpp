// 100 generated 640 × 480 PNG files (QR codes of varied size, place and text, every tenth an
// EAN-13 barcode) read from disk and decoded to text: by the still-picture reader (picture decode,
// grey drawing, scan) and by one `zbarimg -q --raw` over all files. Each side reports
// frames_per_s and fails when a file's text is missing.
// The same pictures as 640 × 480 NV12 camera frames: through the capture reader's frame path
// (grey plane, scanner, symbol set, result hand-over) beside zbar's C API scanning the same grey
// planes in the same process and nothing else. Live frames: a GStreamer test source (a test
// pattern with a QR code drawn in) through a capture session's pipeline (frames handed to the
// reader's queue on the camera's thread), the capture reader and its result hand-over on the main
// loop, codes read per second, beside zbar's C API over the frames the same running source hands
// over (see liveZbarC). Every case runs warm (bench/WarmMedian.h), ten times, the repetitions of
// all cases interleaved, on one CPU (see main()); read the medians.
#include <benchmark/benchmark.h>
#include <zbar.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "barcode/ScanCaptureReader.h"
#include "barcode/ScanReaderController.h"
#include "bench/OneCpu.h"
#include "bench/TemporaryFolder.h"
#include "bench/WarmMedian.h"
#include "platform/media/CaptureSession.h"
#include "platform/media/Image.h"
#include "platform/media/PixelBuffer.h"
#include "platform/media/gstreamer/VideoPipeline.h"
#include "platform/notification/NotificationCenter.h"
#include "platform/runloop/fake/FakeRunLoop.h"
#include "platform/runloop/glib/GlibRunLoop.h"
#include "tests/barcode/BarcodeFixtures.h"

namespace fs = std::filesystem;
using namespace portico;

namespace {

struct Fixture {
  fs::path dir;
  std::vector<fs::path> files;
  std::vector<std::string> texts;
};

const Fixture& fixture() {
  static const Fixture made = [] {
    static const bench::TemporaryFolder folder("barcode_bench");
    Fixture f;
    f.dir = folder.path();
    for (int i = 0; i < 100; ++i) {
      platform::Image picture;
      std::string text;
      if (i % 10 == 9) {
        std::string digits = "40063813" + std::to_string(1000 + i);
        text = digits + barcode::test::ean13CheckDigit(digits);
        picture =
            barcode::test::ean13Picture(digits, {.x = uint32_t(20 + i), .y = 60, .module = 3});
      } else {
        text = "https://example.com/item/" + std::to_string(i * 7919) +
               std::string(size_t(i % 5) * 12, 'q');
        uint32_t module = 3 + i % 4;
        picture = barcode::test::qrPicture(text, {.x = uint32_t(10 + (i * 37) % 200),
                                                  .y = uint32_t(10 + (i * 53) % 120),
                                                  .module = module});
      }
      fs::path file = f.dir / ("code" + std::to_string(100 + i) + ".png");
      auto png = picture.PNGRepresentation();
      std::ofstream(file, std::ios::binary)
          .write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
      f.files.push_back(file);
      f.texts.push_back(text);
    }
    return f;
  }();
  return made;
}

void scanPortico(benchmark::State& state) {
  const Fixture& f = fixture();
  barcode::ScanReaderController reader;
  for (auto _ : state) {
    for (size_t i = 0; i < f.files.size(); ++i) {
      auto picture = platform::Image::decodeFile(f.files[i]);
      auto symbols = picture.ok() ? reader.scanImage(*picture)
                                  : std::vector<std::shared_ptr<barcode::ScanSymbol>>{};
      if (symbols.empty() || symbols[0]->data() != f.texts[i]) {
        state.SkipWithError(("text missing: " + f.files[i].filename().string()).c_str());
        return;
      }
    }
  }
  state.counters["frames_per_s"] = benchmark::Counter(
      double(f.files.size()) * double(state.iterations()), benchmark::Counter::kIsRate);
}

void scanZbarimg(benchmark::State& state) {
  const Fixture& f = fixture();
  std::string command = "zbarimg -q --raw";
  for (const auto& file : f.files) command += " '" + file.string() + "'";
  for (auto _ : state) {
    std::unique_ptr<FILE, int (*)(FILE*)> out(popen(command.c_str(), "r"), pclose);
    std::set<std::string> read;
    char line[4096];
    while (out && std::fgets(line, sizeof line, out.get())) {
      std::string text(line);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      read.insert(text);
    }
    for (const auto& text : f.texts) {
      if (!read.count(text)) {
        state.SkipWithError(("zbarimg text missing: " + text).c_str());
        return;
      }
    }
  }
  state.counters["frames_per_s"] = benchmark::Counter(
      double(f.files.size()) * double(state.iterations()), benchmark::Counter::kIsRate);
}

// The fixture's pictures as camera frames, made once.
const std::vector<platform::SampleBuffer>& frames() {
  static const std::vector<platform::SampleBuffer> made = [] {
    std::vector<platform::SampleBuffer> all;
    for (const fs::path& file : fixture().files) {
      auto picture = platform::Image::decodeFile(file);
      all.push_back({1, true, true, platform::PixelBuffer::fromImage(*picture, 640, 480)});
    }
    return all;
  }();
  return made;
}

// Both sides scan every pixel line (density 1): the fixtures hold small codes.
std::shared_ptr<barcode::ScanImageScanner> denseScanner() {
  auto scanner = std::make_shared<barcode::ScanImageScanner>();
  scanner->setSymbology(0, barcode::kZbarConfigXDensity, 1);
  scanner->setSymbology(0, barcode::kZbarConfigYDensity, 1);
  return scanner;
}

void framesPortico(benchmark::State& state) {
  const Fixture& f = fixture();
  const auto& all = frames();
  auto loop = std::make_shared<platform::FakeRunLoop>();
  auto reader = barcode::ScanCaptureReader::create(denseScanner(), loop);
  auto delegate = std::make_shared<barcode::ScanCaptureDelegate>();
  std::string read;
  delegate->didReadNewSymbolsFromImage = [&](barcode::ScanCaptureReader&,
                                             const std::shared_ptr<barcode::ScanImage>& image) {
    auto symbols = image->symbols();
    auto list = symbols ? symbols->symbols() : std::vector<std::shared_ptr<barcode::ScanSymbol>>{};
    read = list.empty() ? std::string() : list[0]->data().value_or("");
  };
  reader->setCaptureDelegate(delegate);
  reader->setEnableCache(false);
  reader->setEnableReader(true);
  for (auto _ : state) {
    for (size_t i = 0; i < all.size(); ++i) {
      read.clear();
      reader->captureOutput(all[i]);
      loop->runUntilIdle();
      if (read != f.texts[i]) {
        state.SkipWithError(("frame text missing: " + f.files[i].filename().string()).c_str());
        return;
      }
    }
  }
  state.counters["frames_per_s"] = benchmark::Counter(
      double(all.size()) * double(state.iterations()), benchmark::Counter::kIsRate);
}

// zbar's C API alone: one dense (density 1) scanner and one Y800 image, reused frame after frame.
class ZbarFrameScanner {
 public:
  ZbarFrameScanner() {
    zbar::zbar_image_scanner_set_config(scanner_, zbar::ZBAR_NONE, zbar::ZBAR_CFG_X_DENSITY, 1);
    zbar::zbar_image_scanner_set_config(scanner_, zbar::ZBAR_NONE, zbar::ZBAR_CFG_Y_DENSITY, 1);
    zbar::zbar_image_set_format(image_, zbar_fourcc('Y', '8', '0', '0'));
  }
  ~ZbarFrameScanner() {
    zbar::zbar_image_destroy(image_);
    zbar::zbar_image_scanner_destroy(scanner_);
  }
  // The text of the first code in the frame's luma plane; empty when there is none.
  std::string read(platform::PixelBuffer& buffer) {
    buffer.lockBaseAddress(true);
    const unsigned w = unsigned(buffer.bytesPerRowOfPlane(0));
    const unsigned h = unsigned(buffer.heightOfPlane(0));
    zbar::zbar_image_set_size(image_, w, h);
    zbar::zbar_image_set_data(image_, buffer.baseAddressOfPlane(0), uint64_t(w) * h, nullptr);
    int n = zbar::zbar_scan_image(scanner_, image_);
    const zbar::zbar_symbol_t* symbol = n > 0 ? zbar::zbar_image_first_symbol(image_) : nullptr;
    std::string read = symbol ? zbar::zbar_symbol_get_data(symbol) : "";
    zbar::zbar_image_set_data(image_, nullptr, 0, nullptr);
    buffer.unlockBaseAddress();
    return read;
  }

 private:
  zbar::zbar_image_scanner_t* scanner_ = zbar::zbar_image_scanner_create();
  zbar::zbar_image_t* image_ = zbar::zbar_image_create();
};

void framesZbarC(benchmark::State& state) {
  const Fixture& f = fixture();
  const auto& all = frames();
  ZbarFrameScanner zbar;
  for (auto _ : state) {
    for (size_t i = 0; i < all.size(); ++i) {
      if (zbar.read(*all[i].imageBuffer) != f.texts[i]) {
        state.SkipWithError(("zbar frame text missing: " + f.files[i].filename().string()).c_str());
        break;
      }
    }
  }
  state.counters["frames_per_s"] = benchmark::Counter(
      double(all.size()) * double(state.iterations()), benchmark::Counter::kIsRate);
}

// --- live frames: a GStreamer test source through a capture session ---

// A test pattern with a QR code drawn in, made once and repeated as 640 × 480 NV12 frames at up to
// 2000 frames per second: the source outruns either reader, so both sides are limited by their own
// work. The capture reader, which drops the frames that come while it reads one or while its result
// is on the way to the main thread, waits for the next frame after that, half a frame interval on
// average (0.25 ms here); a slower source would lengthen that wait, a faster one would take more
// of the CPU that both sides share with it (see main()) for frames nobody reads.
const std::string& liveText() {
  static const std::string text = "https://example.com/live/640x480";
  return text;
}

const std::string& liveDescription() {
  static const std::string made = [] {
    static const bench::TemporaryFolder folder("barcode_bench_live");
    const fs::path qr = folder.path() / "qr.png";
    auto png =
        barcode::test::qrPicture(
            liveText(), {.canvasWidth = 240, .canvasHeight = 240, .x = 20, .y = 20, .module = 5})
            .PNGRepresentation();
    std::ofstream(qr, std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
    return "videotestsrc num-buffers=1 pattern=smpte ! "
           "video/x-raw,format=NV12,width=640,height=480 ! gdkpixbufoverlay location=\"" +
           qr.string() +
           "\" offset-x=200 offset-y=120 ! imagefreeze ! "
           "capsfilter caps=video/x-raw,framerate=2000/1";
  }();
  return made;
}

void livePortico(benchmark::State& state) {
  std::shared_ptr<platform::RunLoop> loop = platform::GlibRunLoop::createForMainThread();
  auto notifications = std::make_shared<platform::NotificationCenter>();
  auto system =
      platform::CaptureSystem::fromCamera("pipeline:" + liveDescription(), loop, notifications);
  auto session = system->makeSession();
  session->setSessionPreset(platform::kCaptureSessionPreset640x480);
  session->addInput(*platform::CaptureDeviceInput::create(system->defaultDevice()));
  auto reader = barcode::ScanCaptureReader::create(denseScanner(), loop);
  auto delegate = std::make_shared<barcode::ScanCaptureDelegate>();
  int64_t read = 0, wrong = 0;
  delegate->didReadNewSymbolsFromImage = [&](barcode::ScanCaptureReader&,
                                             const std::shared_ptr<barcode::ScanImage>& image) {
    auto symbols = image->symbols();
    auto list = symbols ? symbols->symbols() : std::vector<std::shared_ptr<barcode::ScanSymbol>>{};
    if (!list.empty() && list[0]->data().value_or("") == liveText()) {
      ++read;
    } else {
      ++wrong;
    }
  };
  reader->setCaptureDelegate(delegate);
  reader->setEnableCache(false);
  reader->setEnableReader(true);
  session->addOutput(reader->captureOutput());
  session->startRunning();
  // The source's start is not timed: the first code read comes before the clock starts.
  loop->runUntil([&] { return read > 0 || wrong > 0; }, std::chrono::seconds(30));
  constexpr int64_t kPerIteration = 20;
  for (auto _ : state) {
    const int64_t until = read + kPerIteration;
    if (!loop->runUntil([&] { return read >= until || wrong > 0; }, std::chrono::seconds(30)) ||
        wrong > 0) {
      state.SkipWithError("the live code was not read");
      break;
    }
  }
  session->stopRunning();
  state.counters["frames_per_s"] = benchmark::Counter(
      double(kPerIteration) * double(state.iterations()), benchmark::Counter::kIsRate);
}

// zbar's C API over the same source while it runs, as a bare live reader: the source's pipeline
// (the one a capture session runs, on the same CPU) keeps the newest frame it handed over, and
// each iteration scans a frame it has not scanned before. Both sides pay for the running source;
// what the capture reader pays beyond it is its own way from the camera to the delegate.
void liveZbarC(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable handed;
  std::shared_ptr<platform::PixelBuffer> newest;  // guarded by mutex
  // A failure would reach the loop, which this side never runs: a failed source shows as frames
  // that stop coming.
  auto pipeline = platform::VideoPipeline::start(
      platform::VideoSource::fromDescription(liveDescription()), {640, 480},
      platform::GlibRunLoop::createForMainThread(),
      [&](std::shared_ptr<platform::PixelBuffer> frame) {
        std::lock_guard lock(mutex);
        newest = std::move(frame);
        handed.notify_all();
      },
      [&](const std::string&) {});
  if (!pipeline.ok()) {
    state.SkipWithError(
        ("the test source does not start: " + pipeline.error().localizedDescription()).c_str());
    return;
  }
  ZbarFrameScanner zbar;
  std::shared_ptr<platform::PixelBuffer> read;
  {
    // The source's start is not timed (nor is the capture session's).
    std::unique_lock lock(mutex);
    handed.wait_for(lock, std::chrono::seconds(30), [&] { return newest != nullptr; });
  }
  for (auto _ : state) {
    std::shared_ptr<platform::PixelBuffer> frame;
    {
      std::unique_lock lock(mutex);
      if (!handed.wait_for(lock, std::chrono::seconds(30), [&] { return newest != read; })) {
        state.SkipWithError("no frames from the test source");
        break;
      }
      frame = newest;
    }
    read = frame;
    if (zbar.read(*frame) != liveText()) {
      state.SkipWithError("zbar: the live code was not read");
      break;
    }
  }
  pipeline->reset();
  state.counters["frames_per_s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(livePortico)->Name("live_640x480/portico")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(liveZbarC)->Name("live_640x480/zbar_c")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(framesPortico)
    ->Name("frames_640x480/portico")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(framesZbarC)->Name("frames_640x480/zbar_c")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(scanPortico)->Name("scan_640x480/portico")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(scanZbarimg)->Name("scan_640x480/zbarimg")->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  // Both sides of a case run on one CPU (see bench/OneCpu.h): a live frame's way from the source
  // to the reader crosses threads, each hand-over to an idle CPU waits for it to wake, and the
  // CPUs of this virtual machine are not alike from run to run. The repetitions of all cases run
  // interleaved in a random order, so that whatever else the machine does in the meantime falls
  // on both sides alike; ten of them rather than five, as the CPU itself (the host's other work
  // behind it) may run slower for seconds at a time.
  portico::bench::runOnOneCpu();
  return portico::bench::warmMedianMain(
      argc, argv, {"--benchmark_enable_random_interleaving=true", "--benchmark_repetitions=10"});
}
