#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace portico::testing {

// The 44-byte header of a 16-bit PCM WAV file whose samples take `dataBytes` bytes.
inline std::string wavHeader(uint32_t sampleRate, uint16_t channels, uint32_t dataBytes) {
  std::string out;
  auto u32 = [&out](uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto u16 = [&out](uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
  };
  out += "RIFF";
  u32(36 + dataBytes);
  out += "WAVEfmt ";
  u32(16);
  u16(1);  // PCM
  u16(channels);
  u32(sampleRate);
  u32(sampleRate * 2 * channels);
  u16(static_cast<uint16_t>(2 * channels));
  u16(16);
  out += "data";
  u32(dataBytes);
  return out;
}

// Writes a 16-bit PCM WAV file of `samples` (interleaved, `channels` per frame) at `sampleRate`.
// Returns whether the file was written.
inline bool writeWavSamples(const std::filesystem::path& path, uint32_t sampleRate,
                            uint16_t channels, const std::vector<int16_t>& samples) {
  std::string out = wavHeader(sampleRate, channels, static_cast<uint32_t>(samples.size() * 2));
  for (int16_t sample : samples) {
    out += static_cast<char>(static_cast<uint16_t>(sample) & 0xFF);
    out += static_cast<char>(static_cast<uint16_t>(sample) >> 8);
  }
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
  return std::fclose(f) == 0 && ok;
}

// Writes a mono 16-bit PCM WAV file of `frames` silent samples at `sampleRate`: the header, then
// the file grown to its length (the zeros are a hole, so a long sound is made at once). Returns
// whether the file was written.
inline bool writeWavFile(const std::filesystem::path& path, uint32_t sampleRate, uint32_t frames) {
  const std::string header = wavHeader(sampleRate, 1, frames * 2);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(header.data(), 1, header.size(), f) == header.size();
  ok = std::fclose(f) == 0 && ok;
  std::error_code ec;
  if (ok) std::filesystem::resize_file(path, header.size() + uint64_t{frames} * 2, ec);
  return ok && !ec;
}

// The 16-bit samples of the "data" chunk of the WAV file at `path`; empty when it has none.
inline std::vector<int16_t> readWavSamples(const std::filesystem::path& path) {
  std::string bytes;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) bytes.append(chunk, n);
    std::fclose(f);
  }
  const size_t at = bytes.find("data");
  if (at == std::string::npos || at + 8 > bytes.size()) return {};
  std::vector<int16_t> out((bytes.size() - at - 8) / 2);
  if (!out.empty()) std::memcpy(out.data(), bytes.data() + at + 8, out.size() * 2);
  return out;
}

}  // namespace portico::testing
