/*
 * Checks the plug-in's four DES actions through the page bridge, against ciphertexts made by
 * OpenSSL. encryptDES and decryptDES name a provider class, which supplies the key, and carry ECB
 * ciphertext as hex; AencryptDES and AdecryptDES take the key from the options and carry CBC
 * ciphertext as Base64. Answers have status 1 for success, 8 for too few options or a missing text
 * or key, and 9 when the provider or the decryption fails. launch() comes before the first call,
 * and settings given to it can change the provider's key.
 */
#include "plugins/utility/DESManager.h"

#include <gtest/gtest.h>

#include <string>

#include "plugins/common/DESKeyObject.h"
#include "tests/plugins/utility/UtilityFixture.h"

namespace portico::plugins {
namespace {

using base::Value;
using testing::Answer;
using testing::isAnswer;

constexpr const char* kDesService = "com.portico.des";
// Ciphertexts from `openssl enc -des-ecb|-des-cbc -provider legacy -provider default -nosalt`
// (CBC with -iv 5c19e2a7403bd86f), keys given with -K as the key text's first 8 bytes.
constexpr const char* kChinese = "\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x8C\xE4\xB8\x96\xE7\x95\x8C";
constexpr const char* kHelloWorldHex = "e4dd9e48d4fe9f371f7bfb8136e57614";  // key w7c3n9f1
constexpr const char* kHelloworldHex = "09f67432f00a7cfffb4e0649c56f7fa0";  // "helloworld"
constexpr const char* kChineseUtf8Hex = "9a5230a2e740df058d8ea76b0c877a24";
// The five characters take 10 bytes in GB and 15 in UTF-8; padding brings both to 16, so the two
// ciphertexts have the same length and only their bytes tell the encodings apart.
constexpr const char* kChineseGbHex = "d4ab8f3b214a489eeb8a2451466802f3";

class DESManagerTest : public testing::UtilityFixture {
 protected:
  Answer encryptDES(Value text, Value direction, Value className = "CurrentDESKey") {
    base::DictionaryRef options =
        base::Dictionary::make({{"encryptString", text}, {"className", className}});
    // A null direction is left out of the options altogether; the text and the class name still
    // make the two options the plug-in asks for.
    if (!direction.isNull()) options->set("direction", direction);
    return callOnce(kDesService, "encryptDES", Value(options));
  }
  Answer decryptDES(Value text, Value direction = 0, Value className = "CurrentDESKey") {
    return callOnce(
        kDesService, "decryptDES",
        base::makeDictionary(
            {{"decryptString", text}, {"direction", direction}, {"className", className}}));
  }
  Answer aencrypt(Value text, Value key) {
    return callOnce(kDesService, "AencryptDES",
                    base::makeDictionary({{"encryptString", text}, {"encryptKey", key}}));
  }
  Answer adecrypt(Value text, Value key) {
    return callOnce(kDesService, "AdecryptDES",
                    base::makeDictionary({{"decryptString", text}, {"decryptKey", key}}));
  }
};

TEST_F(DESManagerTest, ProvidersAreLookedUpOnlyInTheRegistry) {
  launch();
  struct Case {
    Value className;
    bool success;
    Value message;
  };
  // A registered class without getDESKey gets a message of its own; a name that is not in the
  // registry gets the other one, whether or not such a class exists.
  const Case cases[] = {
      {"CurrentDESKey", true, kHelloworldHex},
      {"DESKeyObject", false, "has no getDESKey Function"},
      {"NSObject", false, "has no DESKeyObject SubClass"},
      {"DESManager", false, "has no DESKeyObject SubClass"},  // a plug-in class
      {"NoSuchClass", false, "has no DESKeyObject SubClass"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.className.debugDescription());
    EXPECT_TRUE(isAnswer(encryptDES("hello world", 0, c.className), c.success, c.success ? 1 : 9,
                         c.message));
  }
  // No class named at all: the two options present are the text and the direction.
  EXPECT_TRUE(isAnswer(callOnce(kDesService, "encryptDES",
                                base::makeDictionary({{"encryptString", "x"}, {"direction", 0}})),
                       false, 9, Value("has no DESKeyObject SubClass")));
}

TEST_F(DESManagerTest, DirectionsChooseTheEncoding) {
  launch();
  const Value gb[] = {2, "1", -1, 1};
  for (const Value& direction : gb) {
    SCOPED_TRACE(direction.debugDescription());
    EXPECT_TRUE(isAnswer(encryptDES(kChinese, direction), true, 1, Value(kChineseGbHex)));
  }
  // Text that holds no number, and a direction left out, act as 0 and choose UTF-8; the nonzero
  // values above, as number or text, choose GB.
  const Value utf8[] = {0, "0", "abc", Value()};
  for (const Value& direction : utf8) {
    SCOPED_TRACE(direction.debugDescription());
    EXPECT_TRUE(isAnswer(encryptDES(kChinese, direction), true, 1, Value(kChineseUtf8Hex)));
  }
  EXPECT_TRUE(isAnswer(decryptDES(kChineseGbHex, 1), true, 1, Value(kChinese)));
  EXPECT_TRUE(isAnswer(decryptDES(kChineseUtf8Hex, 0), true, 1, Value(kChinese)));
}

TEST_F(DESManagerTest, ProviderTextsLoseTheirSpacesBothWays) {
  launch();
  // White space comes out of the hex before decoding, but the space in the decrypted text stays.
  // The loss is on the encrypting side: "hello world" goes in and comes back as "helloworld".
  EXPECT_TRUE(isAnswer(decryptDES(" \r\ne4dd9e48 d4fe9f37 1f7bfb81 36e57614\n\t"), true, 1,
                       Value("hello world")));
  EXPECT_TRUE(
      isAnswer(decryptDES("E4DD9E48D4FE9F371F7BFB8136E57614"), true, 1, Value("hello world")));
  // The plain text loses its spaces too, as the servers that decrypt it expect: with spaces
  // inside, or white space and line ends around, it encrypts as the text without them.
  for (const char* spaced :
       {"helloworld", "hello world", " hello  world ", "\r\n\thello world\n"}) {
    SCOPED_TRACE(spaced);
    EXPECT_TRUE(isAnswer(encryptDES(spaced, 0), true, 1, Value(kHelloworldHex)));
  }
  EXPECT_TRUE(isAnswer(decryptDES(kHelloworldHex), true, 1, Value("helloworld")));
  // A tab inside is no space and stays.
  EXPECT_NE(encryptDES("hello\tworld", 0).message, Value(kHelloworldHex));
  // A wrong key or a truncated text decrypts to nothing.
  EXPECT_TRUE(isAnswer(decryptDES("e4dd9e48d4fe9f37"), false, 9, Value("Decrypt Error")));
  // These two characters are no hex digits. The text above fails for another reason: it is one
  // whole block that decrypts to "hello wo", and "o" is no valid padding.
  EXPECT_TRUE(isAnswer(decryptDES("zz"), false, 9, Value("Decrypt Error")));
}

TEST_F(DESManagerTest, FewerThanTwoOptionsOrAMissingTextOrKeyAreRefused) {
  launch();
  const Value refused(std::string("Parameter Number<2"));
  for (const char* action : {"AencryptDES", "AdecryptDES", "encryptDES", "decryptDES"}) {
    SCOPED_TRACE(action);
    EXPECT_TRUE(
        isAnswer(callOnce(kDesService, action, base::makeDictionary({{"encryptString", "hello"}})),
                 false, 8, refused));
    EXPECT_TRUE(isAnswer(callOnce(kDesService, action), false, 8, refused));
  }
  EXPECT_TRUE(isAnswer(callOnce(kDesService, "AencryptDES",
                                base::makeDictionary({{"encryptString", "x"}, {"other", 1}})),
                       false, 8, refused));
  EXPECT_TRUE(isAnswer(aencrypt("x", 12345678), false, 8, refused));  // a key must be text
  EXPECT_TRUE(isAnswer(adecrypt("x", Value()), false, 8, refused));
  // Two options are there but the text is not, and the answer is 8 rather than 9: the missing text
  // counts before the unknown class does.
  EXPECT_TRUE(isAnswer(callOnce(kDesService, "decryptDES",
                                base::makeDictionary({{"direction", 0}, {"className", "x"}})),
                       false, 8, refused));
}

TEST_F(DESManagerTest, CbcMatchesOpenSslAndRoundTrips) {
  launch();
  const std::string mixed = std::string(kChinese) + " hello";
  // Only the first 8 bytes of this ten-character key count. The 21 bytes of text are padded to 24,
  // which makes 32 Base64 characters.
  EXPECT_TRUE(
      isAnswer(aencrypt(mixed, "w7c3n9f1q5"), true, 1, Value("cc7hF+IQlHU37MxMVRfvcDN2Bo+RO2TR")));
  // A 3-byte key is its zero-completed form.
  EXPECT_TRUE(isAnswer(aencrypt("hello", "abc"), true, 1, Value("jxHCw8jmvus=")));
  EXPECT_TRUE(isAnswer(adecrypt("jxHCw8jmvus=", "abc"), true, 1, Value("hello")));

  std::string big;
  for (int i = 0; i < 5000; ++i) big += static_cast<char>('a' + i % 26);
  for (const std::string& plain : {mixed, big, std::string("")}) {
    Answer encrypted = aencrypt(plain, "k3y");
    ASSERT_TRUE(encrypted.success);
    // The space in the mixed text survives the round trip: unlike encryptDES, AencryptDES encrypts
    // the text as given. The 5000-byte text fills its blocks exactly, so padding adds a whole one,
    // 5008 bytes in all.
    EXPECT_TRUE(isAnswer(adecrypt(encrypted.message, "k3y"), true, 1, Value(plain)));
    // DES itself does not notice a wrong key; it shows in the padding of the decrypted last block,
    // which by chance looks valid for about one key in 256. Other texts or keys put here may
    // therefore decrypt without an error.
    EXPECT_TRUE(isAnswer(adecrypt(encrypted.message, "other"), false, 9, Value("Decrypt Error")));
  }
  EXPECT_TRUE(isAnswer(adecrypt("not base64!", "abc"), false, 9, Value("Decrypt Error")));
}

TEST_F(DESManagerTest, TheSettingsEntryChangesTheProviderKey) {
  // The entry bears the provider class's name, and its "key" takes the place of the key that the
  // other tests' ciphertexts were made with.
  launch({{"CurrentDESKey", base::makeDictionary({{"key", "abc"}})}});
  EXPECT_TRUE(isAnswer(encryptDES("hello", 0), true, 1, Value("1d0af43a28f691ba")));
  auto plugin = std::dynamic_pointer_cast<DESManager>(delegate->getCommandInstance(kDesService));
  ASSERT_NE(plugin, nullptr);
  base::DictionaryRef reply = plugin->getDESKeyFromClientClass("CurrentDESKey");
  EXPECT_EQ(reply->get("result"), Value("YES"));
  EXPECT_EQ(reply->get("key"), Value("abc"));
  EXPECT_EQ(reply->get("reason"), Value("success"));
  reply = plugin->getDESKeyFromClientClass("DESKeyObject");
  EXPECT_EQ(reply->get("result"), Value("NO"));
  // A failed lookup leaves the key out of the reply altogether.
  EXPECT_FALSE(reply->contains("key"));
}

TEST_F(DESManagerTest, KeysAndTextsAreNeverLogged) {
  launch();
  // Drops the lines launch() wrote, so that only those of the two calls below are searched.
  // "secret" begins the text of both calls and the key of the first; the provider's own key is
  // looked for separately.
  logLines.clear();
  (void)aencrypt("secret-text", "secret-key");
  (void)encryptDES("secret-text", 0);
  for (const std::string& line : logLines) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    EXPECT_EQ(line.find("w7c3n9f1"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace portico::plugins
