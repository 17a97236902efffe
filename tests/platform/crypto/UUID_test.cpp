/*
 * Checks that random UUID text has the uppercase form with version digit 4 and a variant digit of
 * 8, 9, A or B, and that parsing takes lowercase text which formatting gives back in uppercase.
 */
#include "platform/crypto/UUID.h"

#include <gtest/gtest.h>

#include <regex>

namespace portico::platform::crypto {
namespace {

TEST(UUIDTest, RandomTextHasThePlatformForm) {
  const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  const std::string a = randomUUIDString();
  const std::string b = randomUUIDString();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_TRUE(std::regex_match(b, form)) << b;
  EXPECT_NE(a, b);
}

TEST(UUIDTest, ParsesAndFormats) {
  const std::string text = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
  std::optional<UUIDBytes> bytes = parseUUID("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ((*bytes)[0], 0xE6);
  EXPECT_EQ((*bytes)[15], 0x5F);
  EXPECT_EQ(formatUUID(*bytes), text);
  // In order: empty, no hyphens, one digit short, a hyphen one place late (the length is still
  // 36), and a digit outside hexadecimal.
  for (const char* bad :
       {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5",
        "E621E1F8-C36C-495A-93FC0-C247A3E6E5F", "G621E1F8-C36C-495A-93FC-0C247A3E6E5F"}) {
    EXPECT_FALSE(parseUUID(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace portico::platform::crypto
