/*
 * Checks how an Error describes itself and compares with others, and how Result and Status carry
 * either a success or an Error.
 */
#include "base/Error.h"

#include <gtest/gtest.h>

#include "base/Result.h"

namespace portico::base {
namespace {

TEST(ErrorTest, LocalizedDescriptionFallsBackToDomainAndCode) {
  EXPECT_EQ(Error::withDescription("D", 3, "Broken").localizedDescription(), "Broken");
  EXPECT_EQ(Error("NSURLErrorDomain", -1001).localizedDescription(),
            "The operation couldn't be completed. (NSURLErrorDomain error -1001.)");
  // A description that is not text does not count.
  Error odd("D", 1, Dictionary::make({{kLocalizedDescriptionKey, Value(5)}}));
  EXPECT_EQ(odd.localizedDescription(), "The operation couldn't be completed. (D error 1.)");
  // An error made without user info still hands out a dictionary rather than null.
  EXPECT_NE(Error("D", 1).userInfo(), nullptr);
}

TEST(ErrorTest, EqualityComparesUserInfo) {
  EXPECT_EQ(Error::withDescription("D", 1, "x"), Error::withDescription("D", 1, "x"));
  // Domain and code match here, so the description alone has to make the two differ.
  EXPECT_NE(Error::withDescription("D", 1, "x"), Error::withDescription("D", 1, "y"));
  EXPECT_NE(Error("D", 1), Error("E", 1));
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> good(5);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  Result<int> bad(Error("D", 2));
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), 2);
  // The fallback 9 comes back because bad holds an error; a held value would win over it.
  EXPECT_EQ(bad.valueOr(9), 9);
  Status done = Status::success();
  EXPECT_TRUE(done.ok());
  Status failed(Error("D", 3));
  EXPECT_EQ(failed.error().domain(), "D");
}

}  // namespace
}  // namespace portico::base
