/*
 * Checks the helper functions behind requests and logins: query building and escaping, the
 * reversible token coding with its random keys, sequence numbers, device facts, the lookup of URL
 * schemes and names in a bundle, and delayed blocks. Tables of input and expected output cover
 * most of the text functions. The sequence test adds threads, and the timer test advances a fake
 * run loop, so no real waiting takes place.
 */
#include "sdk/koko_openapi/ZzApiTool.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/device/DeviceProfile.h"
#include "platform/runloop/fake/FakeRunLoop.h"
#include "platform/storage/Bundle.h"
#include "sdk/koko_openapi/net/RequestParams.h"
#include "tests/support/CommaLocale.h"

namespace portico::sdk::koko_openapi {
namespace {

TEST(ZzApiToolTest, QueryBuilderAndEscapers) {
  // A missing base gives no result, while an empty parameter list returns the base unchanged. The
  // last row shows that values are escaped but keys are not: the space in "k y" stays.
  struct {
    std::optional<std::string> base;
    QueryPairs params;
    std::optional<std::string> expected;
  } const cases[] = {
      {std::nullopt, {{"a", "1"}}, std::nullopt},
      {"http://h/p", {}, "http://h/p"},
      // A second "?" after an existing query; %20 for a space.
      {"http://h/p?x=1", {{"a", "b c"}, {"k", "v"}}, "http://h/p?x=1?a=b%20c&k=v"},
      // The ASCII apostrophe and "@" stay; U+2019 and the reserved characters are escaped.
      {"u", {{"q", "it's a@b"}}, "u?q=it's%20a@b"},
      {"u",
       {{"q", "\xE2\x80\x99!*();:&=+$,/?%#[]"}},
       "u?q=%E2%80%99%21%2A%28%29%3B%3A%26%3D%2B%24%2C%2F%3F%25%23%5B%5D"},
      {"u", {{"k y", ""}}, "u?k y="},
  };
  for (const auto& c : cases) {
    auto got = ZzApiTool::GetURLWithParam(c.base, c.params);
    EXPECT_EQ(got, c.expected);
    // Both classes offer the builder and have to agree on each row.
    EXPECT_EQ(URLTools::GetURLWithParam(c.base, c.params), got);
  }
  // This escaper is stricter than the query builder: it turns the apostrophe and "@" into %27 and
  // %40, and leaves "~", "-", "_" and "." alone.
  EXPECT_EQ(URLEncodedString("it's a@b~-_."), "it%27s%20a%40b~-_.");
  EXPECT_EQ(URLEncodedString("\xE4\xBD\xA0"), "%E4%BD%A0");
  // A plus sign is read as a space, in addition to the percent escapes.
  EXPECT_EQ(URLDecodedString("a%20b+c"), "a b+c");
  EXPECT_EQ(URLDecodedString("%E4%BD%A0"), "\xE4\xBD\xA0");
  // %FF decodes to a byte that is not valid UTF-8, and %2 is an escape cut short; both give no
  // result instead of partial text.
  EXPECT_EQ(URLDecodedString("%FF"), std::nullopt);
  EXPECT_EQ(URLDecodedString("%2"), std::nullopt);
}

TEST(ZzApiToolTest, TokenCoding) {
  // Each byte is combined with the key by exclusive or and written as two hex digits, so equal
  // characters give 00. An empty token stays empty, but a missing token or an empty key has no
  // result.
  EXPECT_EQ(ZzApiTool::encryAccessToken("a", "a"), "00");
  EXPECT_EQ(ZzApiTool::encryAccessToken("", "k"), "");
  EXPECT_EQ(ZzApiTool::encryAccessToken(std::nullopt, "k"), std::nullopt);
  EXPECT_EQ(ZzApiTool::encryAccessToken("abc", ""), std::nullopt);
  // 'A' ^ '1' = 0x70, 'B' ^ '2' = 0x70, 'C' ^ '1' = 0x72.
  EXPECT_EQ(ZzApiTool::encryAccessToken("ABC", "12"), "707072");
  EXPECT_EQ(ZzApiTool::decodeAccessToken("707072", "12"), "ABC");
  // Five digits cannot form whole pairs, so the text is refused.
  EXPECT_EQ(ZzApiTool::decodeAccessToken("70707", "12"), std::nullopt);
  EXPECT_EQ(ZzApiTool::decodeAccessToken("", "12"), "");
  EXPECT_EQ(ZzApiTool::decodeAccessToken("7070", ""), std::nullopt);
  for (int i = 0; i < 20; ++i) {
    const std::string key = ZzApiTool::random16Str();
    // The token has at least 24 characters and a key at most 16, so the key has to repeat in each
    // round.
    const std::string token = "9F3A2B7C4D1E00FF-token_" + std::to_string(i);
    EXPECT_EQ(ZzApiTool::decodeAccessToken(ZzApiTool::encryAccessToken(token, key), key), token);
  }
  // Exactly two digits are read, in either case: 7a is 7 * 16 + 10 = 122. Any other length in the
  // table gives 0, which cannot be told apart from "00".
  struct {
    const char* pair;
    int value;
  } const digits[] = {{"00", 0}, {"ff", 255}, {"FF", 255}, {"7a", 122}, {"a", 0}, {"abc", 0}};
  for (const auto& d : digits)
    EXPECT_EQ(ZzApiTool::NSString16toNSNumber(d.pair), d.value) << d.pair;
}

TEST(ZzApiToolTest, RandomKeysHaveEvenLengthsFromTwoToSixteen) {
  std::set<size_t> lengths;
  for (int i = 0; i < 400; ++i) {
    const std::string key = ZzApiTool::random16Str();
    EXPECT_EQ(key.size() % 2, 0u);
    EXPECT_GE(key.size(), 2u);
    EXPECT_LE(key.size(), 16u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
    lengths.insert(key.size());
  }
  // The even lengths from 2 to 16 are eight in number.
  EXPECT_EQ(lengths.size(), 8u);  // every length occurs in 400 draws
}

// The tool's numbers count from 1 on their own counter, and callers on several threads never
// share one.
TEST(ZzApiToolTest, SequenceNumbersCountFromOne) {
  // The count lives in the object passed in, so "other" starts at 1 although "counter" has already
  // moved on.
  ZzToolSeq counter, other;
  EXPECT_EQ(ZzApiTool::seq(counter), "1");
  EXPECT_EQ(ZzApiTool::seq(counter), "2");
  EXPECT_EQ(ZzApiTool::seq(other), "1");
  std::mutex mutex;
  std::set<std::string> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        // The number is drawn outside the lock, which protects just the set. The threads therefore
        // really compete inside seq.
        std::string n = ZzApiTool::seq(counter);
        std::lock_guard lock(mutex);
        seen.insert(std::move(n));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Four threads with 500 draws give 2000 different numbers. Two were used up before, so they run
  // from 3 to 2002.
  EXPECT_EQ(seen.size(), 2000u);
  EXPECT_TRUE(seen.contains("3") && seen.contains("2002"));
}

TEST(ZzApiToolTest, SDKInfoAndVersions) {
  platform::DeviceProfile device("com.portico.demo");
  device.setSystemVersion("8.0");
  device.setMachine("iPhone7,2");
  auto info = ZzApiTool::SDKInfo(device);
  EXPECT_EQ(info->keys(), (std::vector<std::string>{"sdkv", "sdkp", "status_os", "status_machine",
                                                    "status_version"}));
  EXPECT_EQ(info->get("sdkv"), base::Value("2.8"));
  EXPECT_EQ(info->get("sdkp"), base::Value("i"));
  EXPECT_EQ(info->get("status_os"), base::Value("8.0"));
  EXPECT_EQ(info->get("status_machine"), base::Value("iPhone7,2"));
  // status_version is the major number alone: "8.0" gives 8 and "7.1.2" gives 7.
  EXPECT_EQ(info->get("status_version"), base::Value("8"));
  device.setSystemVersion("7.1.2");
  device.setMachine("");
  EXPECT_EQ(ZzApiTool::SDKInfo(device)->get("status_version"), base::Value("7"));
  // An empty machine name is reported as "i386".
  EXPECT_EQ(ZzApiTool::SDKInfo(device)->get("status_machine"), base::Value("i386"));
  // The version passes through a float, and 7.1f widened to double differs from 7.1, so the
  // expected value must take the same path. The third component is lost.
  EXPECT_DOUBLE_EQ(ZzApiTool::systemVersion(device), static_cast<double>(7.1f));
}

// Under a locale with a decimal comma the system version and request parameters keep the C form.
TEST(ZzApiToolTest, NumbersKeepTheCFormUnderACommaLocale) {
  portico::testing::CommaLocale comma;
  // enter() can fail inside the helper; the macro ends this test then, so the checks do not run
  // under the wrong locale.
  ASSERT_NO_FATAL_FAILURE(comma.enter());
  platform::DeviceProfile device("com.portico.demo");
  device.setSystemVersion("7.1.2");
  EXPECT_EQ(ZzApiTool::systemVersion(device), static_cast<double>(7.1f));
  EXPECT_EQ(RequestParams::textForm(base::Value(0.25)), "0.25");
  // Numbers are written with six significant digits, so 1234567 is rounded to 1.23457e+06.
  EXPECT_EQ(RequestParams::textForm(base::Value(1234567.0)), "1.23457e+06");
}

TEST(ZzApiToolTest, SchemeCheckIsCaseSensitiveAndNamesComeFromInfo) {
  // Of the three entries the last one alone has the expected form. The first is not a dictionary
  // and the second holds its scheme as a plain string, not in an array, so "zuzuriv1" is not
  // found; nor does it match as the beginning of "zuzuriv123".
  auto types = base::Array::make(
      {base::Value("not a dictionary"),
       base::Value(base::Dictionary::make({{"CFBundleURLSchemes", "zuzuriv1"}})),
       base::Value(base::Dictionary::make(
           {{"CFBundleURLSchemes", base::Value(base::Array::make({"other", "zuzuriv123"}))}}))});
  platform::Bundle bundle(
      "/nonexistent", base::Dictionary::make(
                          {{"CFBundleURLTypes", base::Value(types)}, {"CFBundleName", "Portico"}}));
  EXPECT_TRUE(ZzApiTool::isRegistSchemeInfoPlistFile(bundle, "zuzuriv123"));
  EXPECT_FALSE(ZzApiTool::isRegistSchemeInfoPlistFile(bundle, "Zuzuriv123"));
  EXPECT_FALSE(ZzApiTool::isRegistSchemeInfoPlistFile(bundle, "zuzuriv1"));
  EXPECT_FALSE(ZzApiTool::isRegistSchemeInfoPlistFile(bundle, std::nullopt));
  EXPECT_EQ(ZzApiTool::getAppDisplayName(bundle), "Portico");
  platform::Bundle named("/nonexistent", base::Dictionary::make({{"CFBundleDisplayName", "门户"},
                                                                 {"CFBundleName", "Portico"}}));
  // The display name wins over the bundle name when both are present.
  EXPECT_EQ(ZzApiTool::getAppDisplayName(named), "门户");
  EXPECT_EQ(ZzApiTool::getAppDisplayName(platform::Bundle("/x", base::Dictionary::make())),
            std::nullopt);
}

TEST(ZzApiToolTest, PerformBlockRunsAfterTheDelayUnlessDropped) {
  platform::FakeRunLoop loop;
  int runs = 0;
  // The returned handle keeps the block scheduled, so it must be held until the block has run.
  auto timer = performBlock(
      loop, [&] { ++runs; }, std::chrono::milliseconds(1500));
  auto dropped = performBlock(
      loop, [&] { runs += 10; }, std::chrono::milliseconds(1500));
  // Releasing the handle cancels the block. Had it run, it would have added 10 and the final count
  // of 1 would not hold.
  dropped.reset();
  // Stops one millisecond short of the delay, so the next step shows that the block runs at
  // exactly 1500.
  loop.advance(std::chrono::milliseconds(1499));
  EXPECT_EQ(runs, 0);
  loop.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace portico::sdk::koko_openapi
