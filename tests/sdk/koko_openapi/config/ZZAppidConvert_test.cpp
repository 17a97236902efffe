/*
 * Checks the conversion of a decimal connection id into the "Koko" id built from eight uppercase
 * hex digits. Each test writes a property list of number pairs as a resource before it fetches the
 * converter from the context, then feeds ids to InitWithAppId and reads both getters. An id with a
 * row takes the number paired with it; an id without one is turned into hex itself. The converter
 * keeps the last result between calls, so the order of calls matters.
 */
#include "sdk/koko_openapi/config/ZZAppidConvert.h"

#include "tests/sdk/koko_openapi/KokoFixture.h"

namespace portico::sdk::koko_openapi {
namespace {

class ZZAppidConvertTest : public KokoFixture {
 protected:
  // The Koko number comes first and the connection id second. Both are stored unsigned because
  // values such as 2385541168 do not fit a signed 32-bit integer.
  base::Value row(uint64_t koko, uint64_t connection) {
    return base::Value(base::Array::make(
        {base::Value::unsignedInteger(koko), base::Value::unsignedInteger(connection)}));
  }
  void writeTable() {
    writeResource(
        "KokoAppIdTable.plist",
        base::Value(base::Array::make(
            {row(624521252, 100393032), row(2307959860, 100393033), row(2385541168, 100393034)})));
  }
};

TEST_F(ZZAppidConvertTest, ConversionTable) {
  writeTable();
  ZZAppidConvert& convert = context().appidConvert();
  // 100393032 is paired with 624521252, which is 0x25397024; 222222 has no row and becomes its own
  // hex, 0003640E. Leading zeros are dropped and an empty id counts as 0. The limit is 32 bits:
  // 4294967295 passes, one more is refused.
  struct {
    std::optional<std::string> id;
    bool ok;
    std::optional<std::string> connection;
    std::optional<std::string> koko;
  } const cases[] = {
      {"100393032", true, "100393032", "Koko25397024"},
      {"100393033", true, "100393033", "Koko8990AC34"},
      {"100393034", true, "100393034", "Koko8E307830"},
      {"222222", true, "222222", "Koko0003640E"},
      {"00123", true, "123", "Koko0000007B"},
      {"", true, "0", "Koko00000000"},
      {"4294967295", true, "4294967295", "KokoFFFFFFFF"},
      {"12a", false, std::nullopt, std::nullopt},
      {"-1", false, std::nullopt, std::nullopt},
      {" 1", false, std::nullopt, std::nullopt},
      {"12345678901", false, std::nullopt, std::nullopt},
      {"4294967296", false, std::nullopt, std::nullopt},
      {std::nullopt, false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // A refused id also clears what an earlier call set.
    ASSERT_TRUE(convert.InitWithAppId("5"));
    EXPECT_EQ(convert.InitWithAppId(c.id), c.ok) << c.id.value_or("(nil)");
    EXPECT_EQ(convert.GetConnectionAppId(), c.connection) << c.id.value_or("(nil)");
    EXPECT_EQ(convert.GetMKokoAppId(), c.koko) << c.id.value_or("(nil)");
  }
  // Sets the id through a second lookup and reads it through the first reference, which only works
  // if the context hands out the same converter both times.
  ASSERT_TRUE(context().appidConvert().InitWithAppId("100393032"));
  EXPECT_EQ(convert.GetMKokoAppId(), "Koko25397024");
}

TEST_F(ZZAppidConvertTest, MalformedAndRepeatedRowsAreSkipped) {
  writeResource("KokoAppIdTable.plist",
                base::Value(base::Array::make({row(624521252, 100393032), base::Value("not a row"),
                                               row(1, 0), row(uint64_t{1} << 33, 7),
                                               base::Value(base::Array::make({base::Value(1)})),
                                               row(99, 100393032), row(16, 8)})));
  // Capturing starts before the converter is fetched, so that messages about bad rows are caught
  // whenever the table is read.
  captureLog();
  ZZAppidConvert& convert = context().appidConvert();
  ASSERT_TRUE(convert.InitWithAppId("100393032"));
  EXPECT_EQ(convert.GetMKokoAppId(), "Koko25397024");  // the first row wins
  ASSERT_TRUE(convert.InitWithAppId("8"));
  EXPECT_EQ(convert.GetMKokoAppId(), "Koko00000010");
  // The row for 7 holds 2^33, too large for 32 bits, so it is dropped and 7 converts to its own
  // hex.
  ASSERT_TRUE(convert.InitWithAppId("7"));
  EXPECT_EQ(convert.GetMKokoAppId(), "Koko00000007");
  EXPECT_TRUE(logged("row 1 of KokoAppIdTable.plist is malformed"));
  EXPECT_TRUE(logged("row 5 of KokoAppIdTable.plist repeats id 100393032"));
  // Rows 0 and 6 remain of the seven.
  EXPECT_EQ(convert.table().size(), 2u);
}

}  // namespace
}  // namespace portico::sdk::koko_openapi
