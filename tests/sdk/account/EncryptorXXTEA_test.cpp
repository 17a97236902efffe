/*
 * Pins the exact output of the account SDK's XXTEA cipher, its HMAC-SHA1 signature, its query
 * parser and the signed parameter set that joins cipher and signature. Text is packed into 32-bit
 * words with a length word at the end, encrypted and written as hex; decryption goes back the same
 * way and gives no value when a step fails. One table of known ciphertexts serves the cipher tests
 * and, at the end, the signing test, so a change in the cipher's format shows up in both. The
 * tests keep no mutable state between them and can run in any order.
 */
#include "sdk/account/EncryptorXXTEA.h"

#include <gtest/gtest.h>

#include "sdk/account/OpAccountRequest.h"
#include "sdk/account/OpAccountUtil.h"

namespace portico::sdk::account {
namespace {

// Vectors printed by fixtures/xxtea_vectors.py, an implementation of its own.
struct CipherVector {
  const char* text;
  const char* key;
  const char* hex;
};
// Later tests pick entries by index (0, 1 and 2), so add new vectors at the end. The hex length
// follows the UTF-8 bytes, not the characters: the last text has two characters but six bytes,
// which makes two data words and the length word, 24 digits.
constexpr CipherVector kCipherVectors[] = {
    {"qwert", "mbtkrsw", "5e3944638b7eb5bf63ca62e8"},
    {"a=1", "Qm7rTz2wLp9vXc4kHn8dBs3fGy6jRa1e", "965112736619bab5"},
    {"result=0&accessToken=A&userToken=U", "0123456789abcdefXYZ",
     "83dfc5fd1c75dbb6dfdf2a83066e2831c0bfbf4bc93b18f036802afbe446e10a332ce2210fc73a37"},
    {"登录", "k", "af4bd30c621e1bf9c8a5e877"},
};

TEST(EncryptorXXTEATest, MatchesTheIndependentVectorsBothWays) {
  for (const CipherVector& v : kCipherVectors) {
    SCOPED_TRACE(v.text);
    EXPECT_EQ(EncryptorXXTEA::XXTEAEncryptStr(v.text, v.key), v.hex);
    EXPECT_EQ(EncryptorXXTEA::XXTEADEncryptStr(v.hex, v.key), v.text);
  }
  // Five bytes: two data words and the length word, 24 hex digits.
  EXPECT_EQ(EncryptorXXTEA::XXTEAEncryptStr("qwert", "mbtkrsw")->size(), 24u);
}

TEST(EncryptorXXTEATest, KeyIsItsFirstSixteenBytesFilledWithZeros) {
  // A key over 16 bytes: only the first 16 count.
  EXPECT_EQ(
      EncryptorXXTEA::XXTEAEncryptStr("result=0&accessToken=A&userToken=U", "0123456789abcdef"),
      kCipherVectors[2].hex);
  EXPECT_EQ(EncryptorXXTEA::XXTEAEncryptStr("result=0&accessToken=A&userToken=U",
                                            "0123456789abcdef-other-tail"),
            kCipherVectors[2].hex);
  // A short key behaves as if filled with zero bytes.
  const uint8_t text[] = {'q', 'w', 'e', 'r', 't'};
  // The seven letters leave nine elements, which the language sets to zero; this spells out the
  // padding that the string call does for the same key.
  const uint8_t padded[16] = {'m', 'b', 't', 'k', 'r', 's', 'w'};
  EXPECT_EQ(xxtea::hex_from_bytes(xxtea::xxtea_encrypt_bytes(text, padded)), kCipherVectors[0].hex);
}

TEST(EncryptorXXTEATest, UpperCaseHexDecryptsLikeLowerCase) {
  EXPECT_EQ(EncryptorXXTEA::XXTEADEncryptStr("5E3944638B7EB5BF63CA62E8", "mbtkrsw"), "qwert");
}

// Empty text is refused before any cipher work, although a zero length word inside a ciphertext is
// accepted by the byte layer.
TEST(EncryptorXXTEATest, EmptyInputsGiveNothing) {
  EXPECT_EQ(EncryptorXXTEA::XXTEAEncryptStr("", "k"), std::nullopt);
  EXPECT_EQ(EncryptorXXTEA::XXTEAEncryptStr("a", ""), std::nullopt);
  EXPECT_EQ(EncryptorXXTEA::XXTEADEncryptStr("", "k"), std::nullopt);
  EXPECT_EQ(EncryptorXXTEA::XXTEADEncryptStr("5e3944638b7eb5bf63ca62e8", ""), std::nullopt);
}

TEST(EncryptorXXTEATest, LengthWordMustFitTheDataBeforeIt) {
  // Decrypted words whose last word claims m bytes of n - 1 data words.
  struct Case {
    uint32_t length;
    bool accepted;
  };
  const uint32_t key[4] = {1, 2, 3, 4};
  // The same key as the four words above, in little-endian bytes, because encryption here takes
  // words and decryption takes bytes.
  const uint8_t keyBytes[16] = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0};
  // Two data words hold 8 bytes, so 8 is the largest length accepted and 9 the first refused. The
  // last value would be -1 if read as signed and could pass a plain upper-bound check.
  for (Case c : {Case{0, true}, Case{7, true}, Case{8, true}, Case{9, false}, Case{12, false},
                 Case{0x7FFFFFFF, false}, Case{0xFFFFFFFF, false}}) {
    SCOPED_TRACE(c.length);
    std::vector<uint32_t> words = {0x64636261, 0x68676665, c.length};
    xxtea::xxtea_encrypt_words(words, key);
    // With false every word is written out, the encrypted length word included, giving 12 bytes;
    // true would take the last word as a length.
    base::Bytes bytes = *xxtea::bytes_from_words(words, false);
    std::optional<base::Bytes> plain = xxtea::xxtea_decrypt_bytes(bytes, keyBytes);
    ASSERT_EQ(plain.has_value(), c.accepted);
    if (c.accepted) {
      // The result is the first `length` bytes of the data: 7 gives "abcdefg", and 0 gives an
      // empty value that is still present.
      EXPECT_EQ(std::string(plain->begin(), plain->end()), std::string("abcdefgh", c.length));
    }
  }
  // One word only: its length word has no data before it.
  EXPECT_EQ(xxtea::bytes_from_words(std::vector<uint32_t>{4}, true), std::nullopt);
}

TEST(EncryptorXXTEATest, HexReadingIsLenient) {
  // Digits of either case are read in pairs: "zz" counts as 00, and the lone last "1" becomes the
  // high half of its byte, 0x10.
  EXPECT_EQ(EncryptorXXTEA::dataForHexString("0aFfzz1"), (base::Bytes{0x0a, 0xff, 0x00, 0x10}));
  EXPECT_EQ(EncryptorXXTEA::hexStringForData(base::Bytes{0x0a, 0xff}), "0aff");
  // A text that decrypts to bytes that are not UTF-8.
  const uint8_t key[] = {'k'};
  const uint8_t bad[] = {0xff, 0xfe, 0x80};
  base::Bytes encrypted = xxtea::xxtea_encrypt_bytes(bad, key);
  EXPECT_EQ(EncryptorXXTEA::XXTEADEncryptData(encrypted, "k"), std::nullopt);
}

TEST(OpAccountUtilTest, HmacIsFortyUpperCaseDigits) {
  struct Vector {
    const char* key;
    const char* text;
    const char* digest;
  };
  for (const Vector& v : {Vector{"Qm7rTz2wLp9vXc4kHn8dBs3fGy6jRa1e", "12345678903jsonv1.3abcdef",
                                 "1642B7B2776A0BE92DAD20E9F8C48FA1FCD10E9B"},
                          Vector{"key", "The quick brown fox jumps over the lazy dog",
                                 "DE7C9B85B8B78AA6BC8A7A36F70A90701C9DB4D9"}}) {
    EXPECT_EQ(OpAccountUtil::hmacSha1WithKey(v.key, v.text), v.digest);
  }
  // The text ends at its first NUL, so both calls sign "ab". The explicit size is needed to get
  // the bytes after the NUL into the view at all.
  EXPECT_EQ(OpAccountUtil::hmacSha1WithKey("k", std::string_view("ab\0cd", 5)),
            OpAccountUtil::hmacSha1WithKey("k", "ab"));
}

TEST(OpAccountUtilTest, QueryParserTable) {
  struct Case {
    const char* text;
    std::vector<std::pair<std::string, std::string>> entries;
  };
  // Each pair splits at its first "=", so "c=x=y" keeps "x=y". Pairs with an empty value or no "="
  // are dropped, a repeated key keeps its last value, and percent escapes stay undecoded.
  const Case cases[] = {
      {"a=1&b=&c=x=y&", {{"a", "1"}, {"c", "x=y"}}},
      {"a=1&a=2", {{"a", "2"}}},
      {"a%20b=%41", {{"a%20b", "%41"}}},
      {"noequals&k=v", {{"k", "v"}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::DictionaryRef d = OpAccountUtil::getParamValueFromUrl(c.text);
    // The count shows that dropped pairs left no entry behind, which the look-ups below would not
    // notice.
    ASSERT_EQ(d->count(), c.entries.size());
    for (const auto& [key, value] : c.entries) EXPECT_EQ(*d->get(key).asString(), value);
  }
}

TEST(OpAccountRequestSigningTest, SignedSetEncryptsTheTextAndSignsIt) {
  base::DictionaryRef params = base::Dictionary::make({{"a", "1"}});
  params->set("pic", base::Value::data("\xff\xd8", 2));
  base::DictionaryRef set = OpAccountRequest::signedParams(
      *params, std::string("1234567890"), "Qm7rTz2wLp9vXc4kHn8dBs3fGy6jRa1e", "3", "json");
  // The keys are compared in this order, which is not alphabetical.
  EXPECT_EQ(set->keys(), (std::vector<std::string>{"appId", "paras", "sign", "clientType", "format",
                                                   "version"}));
  EXPECT_EQ(*set->get("paras").asString(), kCipherVectors[1].hex);  // "a=1": "pic" is left out
  // The signature covers the app id, client type, format, "v1.3" and the ciphertext, joined
  // without separators. It is taken over the encrypted hex, not over "a=1", so encryption has to
  // come first.
  EXPECT_EQ(
      *set->get("sign").asString(),
      OpAccountUtil::hmacSha1WithKey("Qm7rTz2wLp9vXc4kHn8dBs3fGy6jRa1e",
                                     std::string("12345678903jsonv1.3") + kCipherVectors[1].hex));
}

}  // namespace
}  // namespace portico::sdk::account
