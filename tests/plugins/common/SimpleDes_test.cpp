#include "plugins/common/SimpleDes.h"

#include <gtest/gtest.h>

#include "plugins/common/DESKeyObject.h"

namespace portico::plugins {
namespace {

// Expected ciphertexts come from `openssl enc -des-ecb -provider legacy -provider default -K ..
// -nosalt` over the UTF-8 or GB 18030 bytes of the text.
struct Vector {
  const char* plain;
  const char* key;
  int32_t direction;
  const char* hex;
};
const Vector kVectors[] = {
    {"", "w7c3n9f1", 0, "e12c4a7ef00b87f6"},
    {"hello world", "w7c3n9f1", 0, "e4dd9e48d4fe9f371f7bfb8136e57614"},
    {"helloworld", "w7c3n9f1q5", 0, "09f67432f00a7cfffb4e0649c56f7fa0"},
    {"\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x8C\xE4\xB8\x96\xE7\x95\x8C", "w7c3n9f1", 0,
     "9a5230a2e740df058d8ea76b0c877a24"},
    {"\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x8C\xE4\xB8\x96\xE7\x95\x8C", "w7c3n9f1", 1,
     "d4ab8f3b214a489eeb8a2451466802f3"},
    // A 3-byte key is completed with zero bytes.
    {"hello", "abc", 0, "1d0af43a28f691ba"},
};

TEST(SimpleDesTest, MatchesOpenSslInBothEncodings) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.plain);
    EXPECT_EQ(SimpleDes().encrypt(v.plain, v.key, v.direction), v.hex);
    EXPECT_EQ(SimpleDes().decrypt(v.hex, v.key, v.direction), v.plain);
  }
  EXPECT_EQ(SimpleDes().encrypt("hello", std::string("abc\0\0\0\0\0", 8), 0), "1d0af43a28f691ba");
}

TEST(SimpleDesTest, ReadsHexLeniently) {
  SimpleDes des;
  // Either case, and an unpaired last digit is dropped.
  EXPECT_EQ(des.decrypt("E4DD9E48D4FE9F371F7BFB8136E57614", "w7c3n9f1", 0), "hello world");
  EXPECT_EQ(des.decrypt("e4dd9e48d4fe9f371f7bfb8136e57614f", "w7c3n9f1", 0), "hello world");
  // Any character counts by the value rule: 'g' is 16, so "0g" is the byte 0x10.
  EXPECT_EQ(des.hexString2ParseByte("0g1A1a"), (base::Bytes{0x10, 0x1A, 0x1A}));
  EXPECT_EQ(des.hexString2ParseByte("f"), base::Bytes{});
}

TEST(SimpleDesTest, FailsAsNilNotAsEmptyText) {
  const std::string hex = "e4dd9e48d4fe9f371f7bfb8136e57614";
  EXPECT_EQ(SimpleDes().decrypt(hex, "wrongkey", 0), std::nullopt);
  EXPECT_EQ(SimpleDes().decrypt(hex.substr(0, 14), "w7c3n9f1", 0), std::nullopt);
  EXPECT_EQ(SimpleDes().decrypt("", "w7c3n9f1", 0), std::nullopt);
  // GB 18030 ciphertext decrypted as UTF-8 is not valid text.
  EXPECT_EQ(SimpleDes().decrypt("d4ab8f3b214a489eeb8a2451466802f3", "w7c3n9f1", 0), std::nullopt);
}

TEST(SimpleDesTest, OtherDirectionsKeepThePreviousEncoding) {
  const char* chinese = "\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x8C\xE4\xB8\x96\xE7\x95\x8C";
  SimpleDes des;
  EXPECT_EQ(des.encrypt("x", "w7c3n9f1", 2), std::nullopt);  // a fresh object has no encoding
  EXPECT_EQ(des.ecEncoding(), SimpleDes::kNoEncoding);
  ASSERT_TRUE(des.encrypt(chinese, "w7c3n9f1", 1));
  EXPECT_EQ(des.encrypt(chinese, "w7c3n9f1", 2), "d4ab8f3b214a489eeb8a2451466802f3");
  EXPECT_EQ(des.ecEncoding(), SimpleDes::kGB18030Encoding);
  EXPECT_EQ(des.direction(), 2);
}

TEST(SimpleDesTest, RendersEveryByteAsTwoLowerCaseDigits) {
  const uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(SimpleDes::parseByte2HexString(bytes, 4), "000fa0ff");
  EXPECT_EQ(SimpleDes::parseByte2HexString(nullptr, 4), "");
}

TEST(DESKeyProvidersTest, LooksUpOnlyRegisteredProviders) {
  auto providers = DESKeyProviders::withDefaults();
  struct Case {
    const char* name;
    std::optional<std::string> key;
    const char* reason;
  };
  const Case cases[] = {
      {"CurrentDESKey", "w7c3n9f1q5", "success"},
      {"DESKeyObject", std::nullopt, "has no getDESKey Function"},
      {"NSObject", std::nullopt, "has no DESKeyObject SubClass"},
      {"DESManager", std::nullopt, "has no DESKeyObject SubClass"},
      {"", std::nullopt, "has no DESKeyObject SubClass"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DESKeyLookup lookup = providers->lookup(c.name);
    EXPECT_EQ(lookup.key, c.key);
    EXPECT_EQ(lookup.reason, c.reason);
  }
  EXPECT_EQ(DESKeyProviders::withDefaults("k")->lookup("CurrentDESKey").key, "k");
}

}  // namespace
}  // namespace portico::plugins
