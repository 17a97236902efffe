/*
 * Draws barcode pictures for the scanner tests: a symbol is turned into black rectangles or copied
 * pixels on a white canvas, which then becomes an image. QR modules come from libqrencode, EAN-13
 * bars are built here from the code tables, and Interleaved 2 of 5 is drawn by the external zint
 * tool and pasted in. The white canvas around the symbol serves as its quiet zone, so a placement
 * must leave a margin.
 */
#include "tests/barcode/BarcodeFixtures.h"

#include <qrencode.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace portico::barcode::test {

namespace {

// A white RGBA canvas on which black rectangles are painted.
struct Canvas {
  uint32_t width, height;
  base::Bytes rgba;
  // Filling every byte with 255 gives opaque white. The product is widened to size_t first so that
  // it cannot wrap at 32 bits.
  Canvas(uint32_t w, uint32_t h) : width(w), height(h), rgba(size_t{w} * h * 4, 255) {}
  // Parts beyond the right or bottom edge are cut off, not written. Alpha keeps its 255.
  void black(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    for (uint32_t row = y; row < y + h && row < height; ++row) {
      for (uint32_t col = x; col < x + w && col < width; ++col) {
        uint8_t* p = &rgba[(size_t{row} * width + col) * 4];
        p[0] = p[1] = p[2] = 0;
      }
    }
  }
  // Copies the dark pixels of `picture` with its top-left corner at (x, y).
  void paste(const platform::Image& picture, uint32_t x, uint32_t y) {
    const base::Bytes& from = picture.rgba();
    for (uint32_t row = 0; row < picture.pixelHeight(); ++row) {
      for (uint32_t col = 0; col < picture.pixelWidth(); ++col) {
        const uint8_t* p = &from[(size_t{row} * picture.pixelWidth() + col) * 4];
        // Red alone decides what is dark; lighter pixels leave the canvas as it was.
        if (p[0] < 128) black(x + col, y + row, 1, 1);
      }
    }
  }
  // The pixels are moved out, so this must be the last use of the canvas.
  platform::Image image() { return *platform::Image::fromRGBA(width, height, std::move(rgba)); }
};

}  // namespace

platform::Image qrPicture(const std::string& text, Placement at) {
  // Version 0 lets the library choose the smallest symbol that fits the text.
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(
      QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M), QRcode_free);
  if (!code) return {};
  Canvas canvas(at.canvasWidth, at.canvasHeight);
  int n = code->width;
  for (int row = 0; row < n; ++row) {
    for (int col = 0; col < n; ++col) {
      // The lowest bit of each byte says whether the module is dark; the other bits hold unrelated
      // flags.
      if (code->data[row * n + col] & 1) {
        canvas.black(at.x + col * at.module, at.y + row * at.module, at.module, at.module);
      }
    }
  }
  return canvas.image();
}

char ean13CheckDigit(const std::string& digits) {
  int sum = 0;
  // Weights alternate 1 and 3 from the left. For 400638133393 the sum is 89, so the check digit is
  // 10 - 9 = 1.
  for (size_t i = 0; i < 12; ++i) sum += (digits[i] - '0') * (i % 2 == 0 ? 1 : 3);
  // The outer remainder turns 10 into 0 when the sum is already a multiple of ten.
  return char('0' + (10 - sum % 10) % 10);
}

platform::Image ean13Picture(const std::string& digits, Placement at) {
  static const char* kL[10] = {"0001101", "0011001", "0010011", "0111101", "0100011",
                               "0110001", "0101111", "0111011", "0110111", "0001011"};
  static const char* kG[10] = {"0100111", "0110011", "0011011", "0100001", "0011101",
                               "0111001", "0000101", "0010001", "0001001", "0010111"};
  static const char* kParity[10] = {"LLLLLL", "LLGLGG", "LLGGLG", "LLGGGL", "LGLLGG",
                                    "LGGLLG", "LGGGLL", "LGLGLG", "LGLGGL", "LGGLGL"};
  std::string all = digits + ean13CheckDigit(digits);
  std::string bits = "101";
  // The first digit has no bars of its own; it picks the L and G pattern of the next six. A
  // leading 4 gives LGLLGG.
  const char* parity = kParity[all[0] - '0'];
  for (int i = 1; i <= 6; ++i) bits += (parity[i - 1] == 'L' ? kL : kG)[all[i] - '0'];
  bits += "01010";
  for (int i = 7; i <= 12; ++i) {
    for (char c : std::string(kL[all[i] - '0'])) bits += c == '0' ? '1' : '0';  // R = ~L
  }
  bits += "101";
  Canvas canvas(at.canvasWidth, at.canvasHeight);
  // The bits number 3 + 42 + 5 + 42 + 3 = 95, so at 4 pixels per module the code is 380 pixels
  // wide.
  for (size_t i = 0; i < bits.size(); ++i) {
    if (bits[i] == '1')
      canvas.black(at.x + uint32_t(i) * at.module, at.y, at.module, 60 * at.module);
  }
  return canvas.image();
}

platform::Image i25Picture(const std::string& digits, Placement at) {
  // The counter and the process id together keep file names apart between calls and between test
  // processes running at once.
  static int made = 0;
  std::filesystem::path file =
      std::filesystem::temp_directory_path() /
      ("portico-i25-" + std::to_string(::getpid()) + "-" + std::to_string(made++) + ".png");
  std::string command = "zint -b 3 --notext --height=40 --scale=" + std::to_string(at.module) +
                        " -d '" + digits + "' -o '" + file.string() + "' >/dev/null 2>&1";
  // A missing zint also ends here, since the shell then returns a nonzero status.
  if (std::system(command.c_str()) != 0) return {};
  auto drawn = platform::Image::decodeFile(file);
  // Failing to delete the temporary file must not throw or spoil the picture, which is already
  // decoded.
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
  if (!drawn.ok()) return {};
  Canvas canvas(at.canvasWidth, at.canvasHeight);
  canvas.paste(*drawn, at.x, at.y);
  return canvas.image();
}

}  // namespace portico::barcode::test
