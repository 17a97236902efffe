#include "http/WireDataCompressor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "http/WireDataDecompressor.h"
#include "http/WireErrors.h"
#include "tests/support/Assertions.h"
#include "tests/support/FileBytes.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TempDir.h"

namespace portico::http {
namespace {

using base::Bytes;

Bytes bytesOf(std::string_view s) { return testing::bytes(s); }

Bytes randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes b(n);
  // Half random, half repetitive, so the data compresses a little but not trivially.
  for (size_t i = 0; i < n; ++i) b[i] = (i / 64) % 2 ? static_cast<uint8_t>(gen()) : 'a' + i % 7;
  return b;
}

using testing::writeFile;

Bytes fileBytes(const std::filesystem::path& p) { return testing::bytes(testing::readFile(p)); }

TEST(WireDataCompressorTest, RoundTripsInMemoryWithGzipMagic) {
  for (size_t size : {size_t{3}, size_t{1}, size_t{100000}, size_t{1} << 20}) {
    Bytes input = size == 3 ? bytesOf("abc") : randomBytes(size, 7);
    base::Result<Bytes> gz = WireDataCompressor::compressData(input);
    ASSERT_OK(gz);
    ASSERT_GE(gz->size(), 2u);
    EXPECT_EQ((*gz)[0], 0x1f);
    EXPECT_EQ((*gz)[1], 0x8b);
    base::Result<Bytes> back = WireDataDecompressor::uncompressData(*gz);
    ASSERT_OK(back);
    EXPECT_EQ(*back, input) << "size " << size;
  }
}

TEST(WireDataDecompressorTest, AcceptsZlibStreamsAndArbitraryChunksAndDropsTrailingBytes) {
  // zlib-wrapped "hello hello hello" made with Python's zlib.compress.
  const Bytes zlibData = {0x78, 0x9c, 0xcb, 0x48, 0xcd, 0xc9, 0xc9, 0x57,
                          0xc8, 0x40, 0x90, 0x00, 0x3a, 0x2e, 0x06, 0x7d};
  base::Result<Bytes> plain = WireDataDecompressor::uncompressData(zlibData);
  ASSERT_OK(plain);
  EXPECT_EQ(*plain, bytesOf("hello hello hello"));

  Bytes input = randomBytes(300000, 3);
  Bytes gz = WireDataCompressor::compressData(input).value();
  gz.insert(gz.end(), {'j', 'u', 'n', 'k'});
  auto d = WireDataDecompressor::decompressor().value();
  Bytes joined;
  std::mt19937 gen(5);
  for (size_t at = 0; at < gz.size();) {
    size_t n = std::min<size_t>(gz.size() - at, 1 + gen() % 5000);
    base::Result<Bytes> part = d->uncompressBytes(gz.data() + at, n);
    ASSERT_OK(part);
    joined.insert(joined.end(), part->begin(), part->end());
    at += n;
  }
  EXPECT_TRUE(d->streamEnded());
  EXPECT_EQ(joined, input);
}

TEST(WireDataDecompressorTest, HighlyCompressedBodiesInflateWholeAndPiecewise) {
  // 32 MB of zeros shrink to about 32 KB: every input byte stands for a thousand output bytes.
  // Output that grows by a step tied to the input size copies itself over and over (this test
  // would not end); it grows geometrically instead.
  const Bytes zeros(32u << 20, 0);
  const Bytes gz = WireDataCompressor::compressData(zeros).value();
  ASSERT_LT(gz.size(), zeros.size() / 500);

  base::Result<Bytes> whole = WireDataDecompressor::uncompressData(gz);
  ASSERT_OK(whole);
  EXPECT_TRUE(*whole == zeros);

  auto d = WireDataDecompressor::decompressor().value();
  size_t total = 0;
  bool allZero = true;
  for (size_t at = 0; at < gz.size(); at += 16) {
    base::Result<Bytes> part =
        d->uncompressBytes(gz.data() + at, std::min<size_t>(16, gz.size() - at));
    ASSERT_OK(part);
    total += part->size();
    for (uint8_t b : *part) allZero &= b == 0;
  }
  EXPECT_TRUE(d->streamEnded());
  EXPECT_EQ(total, zeros.size());
  EXPECT_TRUE(allZero);
}

// A bomb (a few kilobytes that stand for 64 MiB) inflated under a maximum: never more than one
// byte past it is made, in pieces of any size, whole, or only counted; input that fits exactly
// comes out whole.
TEST(WireDataDecompressorTest, BoundedInflationStopsOneBytePastTheMaximum) {
  const std::string bombText = testing::deflated(std::string(size_t{1} << 20, '\0'), 31, 64);
  const Bytes bomb(bombText.begin(), bombText.end());
  const Bytes small = WireDataCompressor::compressData(randomBytes(5000, 2)).value();
  constexpr uint64_t kMax = 100000;

  for (size_t piece : {size_t{16}, bomb.size()}) {
    auto kept = WireDataDecompressor::decompressor().value();
    auto counted = WireDataDecompressor::decompressor().value();
    uint64_t keptTotal = 0, countedTotal = 0;
    for (size_t at = 0; at < bomb.size() && keptTotal <= kMax; at += piece) {
      const size_t n = std::min(piece, bomb.size() - at);
      base::Result<Bytes> part = kept->uncompressBytes(bomb.data() + at, n, kMax - keptTotal);
      ASSERT_OK(part);
      keptTotal += part->size();
      base::Result<uint64_t> count =
          counted->countUncompressedBytes(bomb.data() + at, n, kMax - countedTotal);
      ASSERT_OK(count);
      countedTotal += *count;
    }
    EXPECT_EQ(keptTotal, kMax + 1) << "pieces of " << piece;
    EXPECT_EQ(countedTotal, kMax + 1) << "pieces of " << piece;
  }

  base::Result<Bytes> whole = WireDataDecompressor::uncompressData(bomb, kMax);
  ASSERT_FALSE(whole.ok());
  EXPECT_EQ(whole.error().code(), kCompressionError);
  EXPECT_EQ(whole.error().localizedDescription(), "Decompressed data is larger than 100000 bytes");
  ASSERT_OK(WireDataDecompressor::uncompressData(small, 5000));
  EXPECT_FALSE(WireDataDecompressor::uncompressData(small, 4999).ok());
  auto d = WireDataDecompressor::decompressor().value();
  EXPECT_EQ(d->countUncompressedBytes(small.data(), small.size(), 5000).value(), 5000u);
  EXPECT_TRUE(d->streamEnded());
}

TEST(WireDataDecompressorTest, CorruptAndTruncatedInputFailWithZlibStatus) {
  base::Result<Bytes> bad = WireDataDecompressor::uncompressData(bytesOf("this is not gzip"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().domain(), kWireHTTPRequestErrorDomain);
  EXPECT_EQ(bad.error().code(), 11);
  EXPECT_EQ(bad.error().localizedDescription(), "Decompression of data failed with code -3");

  Bytes gz = WireDataCompressor::compressData(randomBytes(5000, 1)).value();
  gz.resize(gz.size() - 6);
  base::Result<Bytes> truncated = WireDataDecompressor::uncompressData(gz);
  ASSERT_FALSE(truncated.ok());
  EXPECT_EQ(truncated.error().code(), 11);
  EXPECT_EQ(truncated.error().localizedDescription(), "Decompression of data failed with code -5");
}

class GzipFileTest : public ::testing::TestWithParam<size_t> {
 protected:
  testing::TempDir dir_;
};

TEST_P(GzipFileTest, FileRoundTripReadableByGzipCommand) {
  const size_t size = GetParam();
  Bytes input = randomBytes(size, static_cast<unsigned>(size));
  writeFile(dir_ / "in", input);
  ASSERT_OK(
      WireDataCompressor::compressDataFromFile((dir_ / "in").string(), (dir_ / "in.gz").string()));
  ASSERT_OK(WireDataDecompressor::uncompressDataFromFile((dir_ / "in.gz").string(),
                                                         (dir_ / "out").string()));
  EXPECT_EQ(fileBytes(dir_ / "out"), input);

  std::string cmd =
      "gzip -dc '" + (dir_ / "in.gz").string() + "' > '" + (dir_ / "by-gzip").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "gzip refused our file";
  EXPECT_EQ(fileBytes(dir_ / "by-gzip"), input);
}

// Empty and whole-chunk sources have no short final read and must still get the gzip trailer.
INSTANTIATE_TEST_SUITE_P(Sizes, GzipFileTest,
                         ::testing::Values(size_t{0}, size_t{1}, size_t{262144}, size_t{524288},
                                           size_t{262145}, size_t{1000000}));

TEST(GzipFileErrorsTest, MissingSourceCorruptSourceAndTruncatedSource) {
  testing::TempDir dir;
  std::string missing = (dir / "missing").string();
  base::Status s = WireDataCompressor::compressDataFromFile(missing, (dir / "x.gz").string());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code(), 11);
  EXPECT_EQ(s.error().localizedDescription(),
            "Compression of " + missing + " failed the file does not exist");

  std::string out = (dir / "no-such-dir" / "x").string();
  writeFile(dir / "src", bytesOf("abc"));
  s = WireDataCompressor::compressDataFromFile((dir / "src").string(), out);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().localizedDescription(), "Compression of " + (dir / "src").string() +
                                                  " failed because we were to create a file at " +
                                                  out);

  s = WireDataDecompressor::uncompressDataFromFile((dir / "src").string(), (dir / "o").string());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().localizedDescription(), "Decompression of data failed with code -3");

  Bytes gz = WireDataCompressor::compressData(randomBytes(400000, 2)).value();
  gz.resize(gz.size() / 2);
  writeFile(dir / "half.gz", gz);
  s = WireDataDecompressor::uncompressDataFromFile((dir / "half.gz").string(),
                                                   (dir / "o").string());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().localizedDescription(), "Decompression of data failed with code -5");
}

TEST(WireDataCompressorTest, SetupAndCloseAreIdempotent) {
  auto c = WireDataCompressor::compressor().value();
  EXPECT_TRUE(c->streamReady());
  EXPECT_FALSE(c->setupStream().has_value());
  EXPECT_FALSE(c->closeStream().has_value());
  EXPECT_FALSE(c->streamReady());
  EXPECT_FALSE(c->closeStream().has_value());
  base::Result<Bytes> empty = c->compressBytes(nullptr, 0, false);
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace portico::http

namespace portico::http {
namespace {

// A gzip bomb: 1 MiB of compressed zeros that stand for 1 GiB.
std::string gigabyteBomb() {
  return testing::deflated(std::string(size_t{1} << 20, '\0'), 31, 1024);
}

// Inflating in pieces hands every decoded byte on, in order and whatever the ratio, never more
// than the piece length at a time (the read size of a download: 256 KiB of a bomb would decode
// to about 256 MB at once); a receiver that answers false stops the inflation there.
TEST(WireDataDecompressorTest, InflatingInPiecesBoundsEachPieceWhateverTheRatio) {
  const std::string bomb = gigabyteBomb();
  const auto* in = reinterpret_cast<const uint8_t*>(bomb.data());
  struct Case {
    size_t block;
    size_t pieceLength;
  };
  for (Case c : {Case{262144, WireDataDecompressor::kPieceLength}, Case{bomb.size(), 100000}}) {
    const std::string label = "block " + std::to_string(c.block);
    auto d = WireDataDecompressor::decompressor().value();
    uint64_t total = 0;
    size_t largest = 0;
    bool allZero = true;
    for (size_t at = 0; at < bomb.size(); at += c.block) {
      base::Result<uint64_t> made = d->uncompressBytesInPieces(
          in + at, std::min(c.block, bomb.size() - at),
          [&](const uint8_t* p, size_t n) {
            EXPECT_GT(n, 0u);
            largest = std::max(largest, n);
            total += n;
            allZero = allZero && p[0] == 0 && p[n - 1] == 0;
            return true;
          },
          c.pieceLength);
      ASSERT_OK(made);
    }
    EXPECT_TRUE(d->streamEnded()) << label;
    EXPECT_EQ(total, uint64_t{1} << 30) << label;
    EXPECT_EQ(largest, c.pieceLength) << label;
    EXPECT_TRUE(allZero) << label;
  }

  // The text of a small body comes out whole across pieces, and stopping takes no more input.
  const std::string text = "hello, pieces";
  const std::string gz = testing::deflated(text, 31);
  auto d = WireDataDecompressor::decompressor().value();
  std::string got;
  ASSERT_OK(d->uncompressBytesInPieces(
      reinterpret_cast<const uint8_t*>(gz.data()), gz.size(),
      [&](const uint8_t* p, size_t n) {
        got.append(p, p + n);
        return true;
      },
      4));
  EXPECT_EQ(got, text);
  // A stopped inflation goes on from the input it did not take, and then without input for what
  // the stream still holds: the whole bomb comes out, four pieces at a time.
  auto resumed = WireDataDecompressor::decompressor().value();
  uint64_t total = 0;
  const std::string sixtyFour = testing::deflated(std::string(size_t{1} << 20, '\0'), 31, 64);
  std::string_view rest(sixtyFour);
  for (int steps = 0; !resumed->streamEnded() && steps < 10000; ++steps) {
    int pieces = 0;
    ASSERT_OK(resumed->uncompressBytesInPieces(reinterpret_cast<const uint8_t*>(rest.data()),
                                               rest.size(), [&](const uint8_t*, size_t n) {
                                                 total += n;
                                                 return ++pieces < 4;
                                               }));
    rest = rest.substr(rest.size() - resumed->inputNotTaken());
  }
  EXPECT_TRUE(resumed->streamEnded());
  EXPECT_EQ(total, uint64_t{64} << 20);

  auto stopped = WireDataDecompressor::decompressor().value();
  int calls = 0;
  base::Result<uint64_t> made = stopped->uncompressBytesInPieces(
      in, 262144, [&](const uint8_t*, size_t) { return ++calls < 3; });
  ASSERT_OK(made);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(*made, 3 * WireDataDecompressor::kPieceLength);
}

// The file helper inflates a bomb into its destination a piece at a time (into /dev/null here,
// so the test writes nothing), and a destination that refuses the writes fails with the write
// error instead of a short file.
TEST(GzipFileErrorsTest, FileInflationOfABombAndAFullDestination) {
  testing::TempDir dir;
  writeFile(dir / "bomb.gz", testing::bytes(gigabyteBomb()));
  ASSERT_OK(WireDataDecompressor::uncompressDataFromFile((dir / "bomb.gz").string(), "/dev/null"));

  base::Status s =
      WireDataDecompressor::uncompressDataFromFile((dir / "bomb.gz").string(), "/dev/full");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().localizedDescription(),
            "Decompression of " + (dir / "bomb.gz").string() +
                " failed because we were unable to write to the destination data file at "
                "/dev/full");
}

}  // namespace
}  // namespace portico::http
