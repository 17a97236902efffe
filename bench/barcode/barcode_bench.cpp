// 100 generated 640 × 480 PNG files (QR codes of varied size, place and text, every tenth an
// EAN-13 barcode) read from disk and decoded to text: by the still-picture reader (picture decode,
// grey drawing, scan) and by one `zbarimg -q --raw` over all files. Each side reports
// frames_per_s and fails when a file's text is missing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "barcode/ScanReaderController.h"
#include "platform/media/Image.h"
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
    Fixture f;
    f.dir = fs::temp_directory_path() / ("barcode_bench_" + std::to_string(::getpid()));
    fs::create_directories(f.dir);
    for (int i = 0; i < 100; ++i) {
      platform::Image picture;
      std::string text;
      if (i % 10 == 9) {
        std::string digits = "40063813" + std::to_string(1000 + i);
        text = digits + barcode::test::ean13CheckDigit(digits);
        picture = barcode::test::ean13Picture(digits, {.x = uint32_t(20 + i), .y = 60, .module = 3});
      } else {
        text = "https://example.com/item/" + std::to_string(i * 7919) +
               std::string(size_t(i % 5) * 12, 'q');
        uint32_t module = 3 + i % 4;
        picture = barcode::test::qrPicture(
            text, {.x = uint32_t(10 + (i * 37) % 200), .y = uint32_t(10 + (i * 53) % 120),
                   .module = module});
      }
      fs::path file = f.dir / ("code" + std::to_string(100 + i) + ".png");
      auto png = picture.PNGRepresentation();
      std::ofstream(file, std::ios::binary)
          .write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
      f.files.push_back(file);
      f.texts.push_back(text);
    }
    std::atexit([] { fs::remove_all(fixture().dir); });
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

}  // namespace

BENCHMARK(scanPortico)->Name("scan_640x480/portico")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(scanZbarimg)->Name("scan_640x480/zbarimg")->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
