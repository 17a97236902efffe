/*
 * Exercises encrypt and decrypt with DES and AES-128 against fixed vectors, by round trip, and
 * against the openssl command line. Both calls return a result holding either the bytes or an
 * error, so each test checks success or failure before it looks at the output. The refusal tests
 * compare the error code, and so pin which check turned the input down. The comparison with
 * openssl passes data through files in a temporary directory and a child process, and is skipped
 * when that process fails.
 */
#include "platform/crypto/Cipher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/Hex.h"
#include "tests/support/Assertions.h"
#include "tests/support/TempDir.h"

namespace portico::platform::crypto {
namespace {

using base::fromHex;
using base::toHex;

base::Bytes hex(std::string_view text) { return fromHex(text).value(); }
// A bare literal ends at its first NUL here, so text containing one needs a string_view with an
// explicit length.
base::Bytes bytes(std::string_view text) { return base::Bytes(text.begin(), text.end()); }

TEST(CipherTest, KnownAnswerBlocks) {
  // The first ciphertext block of a padded message is the raw block cipher of the first
  // plaintext block: the classic DES example and the FIPS-197 / SP 800-38A AES vectors.
  struct Case {
    CipherAlgorithm algorithm;
    const char* key;
    const char* plain;
    const char* cipherBlock;
  };
  const Case cases[] = {
      {CipherAlgorithm::DES, "133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
      {CipherAlgorithm::DES, "0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},
      {CipherAlgorithm::AES128, "000102030405060708090a0b0c0d0e0f",
       "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {CipherAlgorithm::AES128, "2b7e151628aed2a6abf7158809cf4f3c",
       "6bc1bee22e409f96e93d7e117393172a", "3ad77bb40d7a3660a89ecaf32466ef97"},
  };
  for (const Case& c : cases) {
    // ECB encrypts the first block without any chaining, so the result can be compared with a
    // single-block vector. The empty IV is accepted because ECB uses none.
    auto out = encrypt(c.algorithm, CipherMode::ECB, hex(c.key), {}, hex(c.plain));
    ASSERT_OK(out);
    // A whole block of input gets a whole block of padding.
    ASSERT_EQ(out->size(), 2 * blockLength(c.algorithm));
    // Only the first block is compared. For DES, 8 bytes of input give 16 of output, and the
    // second 8 are encrypted padding that the vectors do not cover.
    EXPECT_EQ(toHex(std::span(*out).first(blockLength(c.algorithm))), c.cipherBlock) << c.plain;
    // Decrypting takes the whole output, padding block included, since the padding is what tells
    // decrypt where the plaintext ends.
    auto back = decrypt(c.algorithm, CipherMode::ECB, hex(c.key), {}, *out);
    ASSERT_OK(back);
    EXPECT_EQ(toHex(*back), c.plain);
  }
}

TEST(CipherTest, PaddingLengths) {
  const base::Bytes key = bytes("12345678");
  const base::Bytes iv = bytes("abcdefgh");
  // The lengths sit on both sides of the 8-byte block boundary, plus the empty input and a longer
  // one.
  for (size_t n : {0u, 1u, 7u, 8u, 9u, 100u}) {
    base::Bytes plain(n, 'x');
    for (CipherMode mode : {CipherMode::ECB, CipherMode::CBC}) {
      auto out = encrypt(CipherAlgorithm::DES, mode, key, iv, plain);
      ASSERT_OK(out);
      // Padding is always added, from 1 to 8 bytes: 0 and 7 bytes become 8, 8 and 9 become 16, and
      // 100 becomes 104.
      EXPECT_EQ(out->size(), (n / 8 + 1) * 8) << n;
      auto back = decrypt(CipherAlgorithm::DES, mode, key, iv, *out);
      ASSERT_OK(back);
      EXPECT_EQ(*back, plain);
    }
  }
}

TEST(CipherTest, Failures) {
  const base::Bytes key8 = bytes("12345678");
  const base::Bytes iv8 = bytes("abcdefgh");
  // A block whose decryption ends in a zero byte cannot carry valid padding.
  const base::Bytes zeroEnded = bytes(std::string_view("ABCDEFG\0", 8));
  // The plaintext fills one block, so this gives two: the encrypted text, then a block of padding.
  auto full = encrypt(CipherAlgorithm::DES, CipherMode::ECB, key8, {}, zeroEnded);
  ASSERT_OK(full);
  // Keeping only the first block drops the real padding. ECB blocks stand alone, so this one still
  // decrypts to "ABCDEFG" and a zero, and the zero is read as a padding length, which must be 1 to
  // 8.
  const base::Bytes badPadding(full->begin(), full->begin() + 8);

  struct Case {
    const char* name;
    bool encrypting;
    CipherAlgorithm algorithm;
    CipherMode mode;
    base::Bytes key, iv, input;
    int64_t code;
  };
  // Each row breaks one rule and keeps the rest valid, so the code can only come from that rule.
  // The ragged input, for example, has a good key and IV, but its 12 bytes are one block and a
  // half.
  const Case cases[] = {
      {"short DES key",
       true,
       CipherAlgorithm::DES,
       CipherMode::ECB,
       bytes("1234567"),
       {},
       bytes("x"),
       kCryptoParamError},
      {"AES key of 17 bytes",
       true,
       CipherAlgorithm::AES128,
       CipherMode::ECB,
       base::Bytes(17, 1),
       {},
       bytes("x"),
       kCryptoParamError},
      {"CBC without IV",
       true,
       CipherAlgorithm::DES,
       CipherMode::CBC,
       key8,
       {},
       bytes("x"),
       kCryptoParamError},
      {"empty ciphertext",
       false,
       CipherAlgorithm::DES,
       CipherMode::ECB,
       key8,
       {},
       {},
       kCryptoAlignmentError},
      {"ragged ciphertext", false, CipherAlgorithm::DES, CipherMode::CBC, key8, iv8,
       base::Bytes(12, 0), kCryptoAlignmentError},
      {"bad padding",
       false,
       CipherAlgorithm::DES,
       CipherMode::ECB,
       key8,
       {},
       badPadding,
       kCryptoDecodeError},
  };
  for (const Case& c : cases) {
    auto out = c.encrypting ? encrypt(c.algorithm, c.mode, c.key, c.iv, c.input)
                            : decrypt(c.algorithm, c.mode, c.key, c.iv, c.input);
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_EQ(out.error().domain(), kCryptoErrorDomain) << c.name;
    EXPECT_EQ(out.error().code(), c.code) << c.name;
  }
}

// An input longer than OpenSSL's int lengths would be cut short and the rest silently dropped;
// it is refused instead. The input is a mapping that is never touched.
TEST(CipherTest, InputsBeyondIntLengthsAreRefused) {
  // Cut to 32 bits this length becomes 16, a plausible size that would succeed on the wrong amount
  // of data. It is also a multiple of the AES block, so decrypt cannot refuse it for alignment
  // instead.
  const size_t length = (size_t{1} << 32) + 16;
  // MAP_NORESERVE asks for address space without reserving swap for it, which lets a mapping of
  // over 4 GiB succeed on a small machine. Failure is reported as MAP_FAILED, not as null.
  void* mapped =
      mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  std::span<const uint8_t> huge(static_cast<const uint8_t*>(mapped), length);
  const base::Bytes key = bytes("0123456789abcdef");
  for (bool encrypting : {true, false}) {
    auto out = encrypting ? encrypt(CipherAlgorithm::AES128, CipherMode::ECB, key, {}, huge)
                          : decrypt(CipherAlgorithm::AES128, CipherMode::ECB, key, {}, huge);
    ASSERT_FALSE(out.ok()) << encrypting;
    EXPECT_EQ(out.error().code(), kCryptoParamError) << encrypting;
  }
  munmap(mapped, length);
}

// Runs `argv` with stdin from `inputPath` and stdout to `outputPath`; true when it exits with 0.
bool runTool(const std::vector<std::string>& argv, const std::string& inputPath,
             const std::string& outputPath) {
  // The child only redirects its descriptors and executes the tool; the parent waits for it and
  // judges the exit status.
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int in = open(inputPath.c_str(), O_RDONLY);
    int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int null = open("/dev/null", O_WRONLY);
    // _exit leaves without running the exit handlers or flushing the stdio buffers that the child
    // copied from the test process.
    if (in < 0 || out < 0 || null < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(null, 2);
    std::vector<char*> args;
    // The pointers refer to the strings in argv, which stay alive until execvp replaces the
    // process image. The list must end with a null pointer.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp fails, for instance because the program is not on the PATH. The
    // caller then sees a nonzero status.
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  // A child killed by a signal has no exit status and counts as a failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Stream buffer iterators keep whitespace bytes, which formatted reading would skip. A file that
// cannot be opened reads as empty.
base::Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return base::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(CipherTest, DesMatchesOpensslCommandLine) {
  testing::TempDir dir;
  const std::string input = (dir / "in").string();
  const std::string output = (dir / "out").string();
  const std::string plainText = "Portico DES check: 中文 text of 37 bytes+";
  { std::ofstream(input, std::ios::binary) << plainText; }
  const std::string keyHex = "0123456789abcdef";
  const std::string ivHex = "fedcba9876543210";
  struct Case {
    CipherMode mode;
    const char* cipherName;
  };
  for (Case c : {Case{CipherMode::ECB, "-des-ecb"}, Case{CipherMode::CBC, "-des-cbc"}}) {
    // Naming any provider stops OpenSSL 3 from loading the default one by itself, so both are
    // listed; single DES is in the legacy one. -K gives the raw key in hex, so none is derived
    // from a password.
    std::vector<std::string> argv = {"openssl",   "enc",     c.cipherName, "-provider", "legacy",
                                     "-provider", "default", "-nosalt",    "-K",        keyHex};
    if (c.mode == CipherMode::CBC) {
      argv.push_back("-iv");
      argv.push_back(ivHex);
    }
    if (!runTool(argv, input, output)) GTEST_SKIP() << "openssl command line not usable";
    // The IV is passed in ECB mode too, while the tool gets none there, so equal output also shows
    // that ECB ignores it.
    auto ours = encrypt(CipherAlgorithm::DES, c.mode, hex(keyHex), hex(ivHex), bytes(plainText));
    ASSERT_OK(ours);
    EXPECT_EQ(toHex(*ours), toHex(readFile(output))) << c.cipherName;

    // And the other way: what the tool encrypts we decrypt.
    auto back = decrypt(CipherAlgorithm::DES, c.mode, hex(keyHex), hex(ivHex), readFile(output));
    ASSERT_OK(back);
    EXPECT_EQ(std::string(back->begin(), back->end()), plainText);
  }
}

}  // namespace
}  // namespace portico::platform::crypto
