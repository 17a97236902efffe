/*
 * Checks two lookups: copying a registered text over a caller's default, and finding the
 * dictionary of registrations in a bundle's info. Both treat a value of the wrong type like a
 * missing one, so the caller's defaults stay in force.
 */
#include "sdk/common/Registrations.h"

#include <gtest/gtest.h>

#include "platform/storage/Bundle.h"

namespace portico::sdk::common {
namespace {

TEST(RegistrationsTest, OnlyANonEmptyTextReplacesTheDefault) {
  base::DictionaryRef registrations =
      base::Dictionary::make({{"Text", base::Value("http://h")},
                              {"Empty", base::Value("")},
                              {"Number", base::Value(int64_t{7})},
                              {"List", base::Value(base::makeArray({"http://h"}))}});
  struct Case {
    base::DictionaryRef registrations;
    const char* key;
    const char* expected;
  } cases[] = {
      {registrations, "Text", "http://h"},   {registrations, "Empty", "default"},
      {registrations, "Number", "default"},  {registrations, "List", "default"},
      {registrations, "Missing", "default"}, {nullptr, "Text", "default"},
  };
  for (const Case& c : cases) {
    std::string value = "default";
    readRegisteredText(c.registrations, c.key, value);
    EXPECT_EQ(value, c.expected) << c.key;
  }
}

TEST(RegistrationsTest, TheBundleKeepsThemUnderPorticoRegistrations) {
  auto registrations = base::Dictionary::make({{"ParleyAppId", base::Value("py")}});
  platform::Bundle with(
      "/nonexistent",
      base::Dictionary::make({{"PorticoRegistrations", base::Value(registrations)}}));
  ASSERT_TRUE(registrationsOf(with));
  EXPECT_EQ(registrationsOf(with)->get("ParleyAppId"), base::Value("py"));
  // No entry and an entry that is not a dictionary look the same to the caller: both give a null
  // result.
  platform::Bundle without("/nonexistent", base::Dictionary::make());
  EXPECT_FALSE(registrationsOf(without));
  platform::Bundle wrongType(
      "/nonexistent", base::Dictionary::make({{"PorticoRegistrations", base::Value("text")}}));
  EXPECT_FALSE(registrationsOf(wrongType));
}

}  // namespace
}  // namespace portico::sdk::common
