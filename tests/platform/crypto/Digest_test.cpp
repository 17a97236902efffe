/*
 * Checks the digest and HMAC functions against published answers, and constantTimeEquals against
 * pairs of equal and unequal secrets. Digests come back as raw bytes and are turned into hex for
 * comparison, except from hmacSha256Hex, which returns the text itself. Several functions accept
 * either text or bytes, and the tests call both forms, because a length lost on the way would show
 * up only with NUL bytes in the input.
 */
#include "platform/crypto/Digest.h"
#include "platform/crypto/Mac.h"

#include <gtest/gtest.h>

#include <string>

#include "base/ByteView.h"
#include "base/Hex.h"

namespace portico::platform::crypto {
namespace {

using base::fromHex;
using base::toHex;

struct DigestCase {
  const char* name;
  // The pointer type selects the string_view form where a function such as md5 is overloaded, so
  // the table can name it without a cast.
  base::Bytes (*fn)(std::string_view);
  std::string input;
  const char* hex;
};

TEST(DigestTest, KnownAnswers) {
  // The 56-character message matters for its length: with one marker byte and the 8-byte length it
  // needs 65 bytes, one more than a 64-byte block, so the padding runs into a second block.
  const DigestCase cases[] = {
      {"md5 empty", md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {"md5 abc", md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"md5 fox", md5, "The quick brown fox jumps over the lazy dog",
       "9e107d9d372bb6826bd81d3542a419d6"},
      {"sha1 empty", sha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"sha1 abc", sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"sha1 two blocks", sha1, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"sha256 abc", sha256, "abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const DigestCase& c : cases) {
    EXPECT_EQ(toHex(c.fn(c.input)), c.hex) << c.name;
  }
}

TEST(DigestTest, Md4KnownAnswersFromTheLegacyProvider) {
  // RFC 1320 test suite.
  auto md4Of = [](std::string_view s) { return toHex(md4(base::Bytes(s.begin(), s.end()))); };
  EXPECT_EQ(md4Of(""), "31d6cfe0d16ae931b73c59d7e0c089c0");
  EXPECT_EQ(md4Of("abc"), "a448017aaf21d8525fc10ae87aa6729d");
  EXPECT_EQ(md4Of("message digest"), "d9130a8164549fe818874806e1c7014b");
}

TEST(DigestTest, BinaryInputWithNulBytes) {
  // The byte-span form digests every byte, NULs included.
  const base::Bytes data = {'a', 0, 'b'};
  // Had the digest stopped at the NUL, it would have equalled that of "a" alone.
  EXPECT_NE(toHex(md5(data)), toHex(md5(std::string_view("a"))));
  // The explicit length of 3 keeps the NUL and the "b" in the view; from a bare literal it would
  // end after the "a".
  EXPECT_EQ(toHex(md5(data)), toHex(md5(std::string_view("a\0b", 3))));
}

TEST(DigestTest, HmacKnownAnswers) {
  // RFC 2202 (HMAC-SHA1) and RFC 4231 (HMAC-SHA256) test cases.
  const base::Bytes key20(20, 0x0b);
  EXPECT_EQ(toHex(hmacSha1(key20, base::Bytes{'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e'})),
            "b617318655057264e28bc0b6fb378c8ef146be00");
  // Text arguments here, byte arguments above: both forms of hmacSha1 are covered.
  EXPECT_EQ(toHex(hmacSha1("Jefe", "what do ya want for nothing?")),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  // A key longer than the hash block is hashed first.
  const base::Bytes key80(80, 0xaa);
  const std::string text = "Test Using Larger Than Block-Size Key - Hash Key First";
  // The 80-byte key exceeds SHA-1's 64-byte block, so its 20-byte digest takes its place as the
  // key.
  EXPECT_EQ(toHex(hmacSha1(key80, base::Bytes(text.begin(), text.end()))),
            "aa4ae5e15272d00e95705637ce8a3b55ed402112");
  const std::string jefe = "Jefe";
  const std::string what = "what do ya want for nothing?";
  EXPECT_EQ(toHex(hmacSha256(base::Bytes(jefe.begin(), jefe.end()),
                             base::Bytes(what.begin(), what.end()))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // The same in text, from the source the page extension compiles too.
  EXPECT_EQ(hmacSha256Hex(jefe, what),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // Empty key and empty message together still give a full 64-digit result, not an error or an
  // empty string.
  EXPECT_EQ(hmacSha256Hex("", ""),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  // RFC 2104's HMAC-MD5 example.
  EXPECT_EQ(
      toHex(hmacMd5(base::Bytes(jefe.begin(), jefe.end()), base::Bytes(what.begin(), what.end()))),
      "750c783e6ab0b503eaa86e310a5db738");
  // An empty key is a valid key.
  EXPECT_EQ(toHex(hmacSha1("", "")), "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d");
}

TEST(DigestTest, ConstantTimeEqualsComparesWholeSecrets) {
  // Only the answers are checked here, not the timing. The pairs of different length appear with
  // the longer secret on either side, so a comparison that stopped at the end of the shorter one
  // would fail.
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  } cases[] = {
      {"0f1e2d3c", "0f1e2d3c", true},
      {"", "", true},
      {"0f1e2d3c", "1f1e2d3c", false},  // the first byte differs
      {"0f1e2d3c", "0f1e2d3d", false},  // the last byte differs
      {"0f1e2d3c", "0f1e2d", false},    // a prefix
      {"0f1e2d3c", "0f1e2d3c0", false},
      {"", "0", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},  // past a zero byte
  };
  for (const Case& c : cases) {
    // The views cover the full length of each string, so the pair that differs only after a zero
    // byte is compared to its end.
    EXPECT_EQ(constantTimeEquals(base::bytesOf(c.a), base::bytesOf(c.b)), c.equal)
        << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace portico::platform::crypto
