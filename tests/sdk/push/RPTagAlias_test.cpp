/*
 * Checks the limits on tags and aliases and how set-tag-alias requests are compared and written.
 * One table maps inputs to the codes of validateTagsAlias, a second test shows which tags
 * filterValidTags keeps, and a third compares requests in pairs and reads their JSON. No state
 * passes from one test to the next.
 */
#include "sdk/push/RPTagAlias.h"

#include <gtest/gtest.h>

#include <string>

namespace portico::sdk::push {
namespace {

// Each character takes three UTF-8 bytes, so 13 of them make 39 bytes and 14 make 42. The table
// thus shows that the limit of 40 counts bytes, not characters.
std::string chinese(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "\xE4\xB8\xAD";  // U+4E2D
  return out;
}

TEST(RPTagAliasValidationTest, CodesTable) {
  struct Case {
    std::optional<TagSet> tags;
    std::optional<std::string> alias;
    int code;
  };
  // "t0" to "t100" come to only 294 characters, so the number of tags, not their size, draws code
  // 6007.
  TagSet hundredAndOne;
  for (int i = 0; i < 101; ++i) hundredAndOne.push_back("t" + std::to_string(i));
  const Case cases[] = {
      {std::nullopt, std::nullopt, 6001},
      {TagSet{}, std::nullopt, 0},
      {std::nullopt, std::string(40, 'a'), 0},
      {std::nullopt, std::string(41, 'a'), 6004},
      {std::nullopt, chinese(13), 0},
      {std::nullopt, chinese(14), 6004},
      {std::nullopt, "a b", 6003},
      {TagSet{"a-b"}, std::nullopt, 6005},
      {TagSet{std::string(41, 'x')}, std::nullopt, 6006},
      {hundredAndOne, std::nullopt, 6007},
      {TagSet{"ok", "bad!"}, "fine", 6005},  // the tags' code; the alias is not examined
      {TagSet{"ok"}, "bad alias", 6003},
      {TagSet{"ok_1", chinese(2)}, "A_z9", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RPTagAliasValidation::validateTagsAlias(c.tags, c.alias), c.code)
        << (c.alias ? *c.alias : "(no alias)");
  }
}

TEST(RPTagAliasValidationTest, FilterKeepsWhatFitsTheRequest) {
  // 120 one-character tags: 100 kept. 300 tags of 10 characters: 74 × 12 = 888, the 75th
  // would make 900.
  TagSet oneChar;
  // The tags are all alike, and 100 still come back: duplicates are not merged.
  for (int i = 0; i < 120; ++i) oneChar.push_back(std::string(1, 'a'));
  EXPECT_EQ(RPTagAliasValidation::filterValidTags(oneChar).size(), 100u);
  TagSet ten;
  for (int i = 0; i < 300; ++i) ten.push_back(std::string(10, 'a'));
  EXPECT_EQ(RPTagAliasValidation::filterValidTags(ten).size(), 74u);
  // A bad tag is skipped without ending the scan, so "fine" survives behind two rejected ones and
  // the order is kept.
  TagSet mixed = {"ok", "no-no", std::string(41, 'z'), "fine"};
  EXPECT_EQ(RPTagAliasValidation::filterValidTags(mixed), (TagSet{"ok", "fine"}));
}

TEST(RPSetTagAliasTest, ReplacementRuleAndJson) {
  RPSetTagAlias tagsOnly(1, TagSet{"a"}, std::nullopt);
  RPSetTagAlias aliasOnly(2, std::nullopt, "x");
  RPSetTagAlias both(3, TagSet{"a"}, "x");
  RPSetTagAlias otherTags(4, TagSet{"b"}, std::nullopt);
  EXPECT_TRUE(otherTags.isEqualToRequest(tagsOnly));  // both carry tags
  EXPECT_TRUE(aliasOnly.isEqualToRequest(tagsOnly));  // one carries tags, one an alias
  EXPECT_FALSE(both.isEqualToRequest(aliasOnly));     // one carries tags, both an alias
  EXPECT_EQ(both.requestJsonData(), R"({"platform":"i","tags":"a","alias":"x"})");
  // An empty set differs from an absent one: "tags" is written with an empty string, while the
  // absent alias leaves no key.
  RPSetTagAlias empty(5, TagSet{}, std::nullopt);
  EXPECT_EQ(empty.requestJsonData(), R"({"platform":"i","tags":""})");
}

}  // namespace
}  // namespace portico::sdk::push
