#pragma once

#include <cstdint>
#include <string>

namespace portico::testing {

// The bytes of a small QuickTime movie: an "ftyp" box, an "mdat" box of `mediaBytes` zero bytes,
// then the movie box with a movie header (version `version`, 0 or 1: 32- or 64-bit fields) of
// `timescale` and `duration`, a sound track first (handler "soun", size 0 × 0) and a video track
// ("vide") of width × height points. No real samples: enough for readers of the boxes.
inline std::string movieFile(uint32_t timescale, uint64_t duration, uint32_t width, uint32_t height,
                             int version = 0, size_t mediaBytes = 16) {
  auto u32 = [](uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (24 - 8 * i));
    return s;
  };
  auto u64 = [&](uint64_t v) {
    return u32(static_cast<uint32_t>(v >> 32)) + u32(static_cast<uint32_t>(v));
  };
  auto box = [&](const char* type, const std::string& body) {
    return u32(static_cast<uint32_t>(body.size() + 8)) + type + body;
  };
  const bool wide = version == 1;
  std::string mvhd = std::string(1, static_cast<char>(version)) + std::string(3, '\0');
  mvhd += wide ? u64(0) + u64(0) : u32(0) + u32(0);  // creation, modification
  mvhd += u32(timescale);
  mvhd += wide ? u64(duration) : u32(static_cast<uint32_t>(duration));
  mvhd += std::string(80, '\0');  // rate, volume, matrix, next track id, ...
  auto track = [&](const char* handler, uint32_t w, uint32_t h) {
    std::string tkhd = std::string(1, static_cast<char>(version)) + std::string(3, '\0');
    tkhd += wide ? u64(0) + u64(0) + u32(1) + u32(0) + u64(duration)
                 : u32(0) + u32(0) + u32(1) + u32(0) + u32(static_cast<uint32_t>(duration));
    tkhd += std::string(52, '\0');  // reserved, layer, group, volume, reserved, matrix
    tkhd += u32(w << 16) + u32(h << 16);
    std::string hdlr = std::string(8, '\0') + handler + std::string(12, '\0') + '\0';
    return box("trak", box("tkhd", tkhd) + box("mdia", box("hdlr", hdlr)));
  };
  return box("ftyp", "qt  " + u32(0) + "qt  ") + box("mdat", std::string(mediaBytes, '\0')) +
         box("moov", box("mvhd", mvhd) + track("soun", 0, 0) + track("vide", width, height));
}

}  // namespace portico::testing
