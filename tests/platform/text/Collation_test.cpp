#include "platform/text/Collation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/text/Scripts.h"
#include "tests/support/Processes.h"
#include "tests/support/ScopedEnv.h"

namespace portico::platform::text {
namespace {

// `texts` in the order of `locale`'s collator.
std::vector<std::string> sorted(std::vector<std::string> texts, const char* locale) {
  std::unique_ptr<Collator> collator = Collator::forLocale(locale);
  std::stable_sort(texts.begin(), texts.end(), [&](const std::string& a, const std::string& b) {
    return collator->sortKey(a) < collator->sortKey(b);
  });
  return texts;
}

// Chinese names by their pinyin under Chinese (li, ouyang, wang, zhang), by their characters
// elsewhere; Latin names alphabetically, case and accents second, whatever the character set or
// modifier the locale's name carries.
TEST(Collation, EachLocaleInItsOwnOrder) {
  const std::vector<std::string> han = {"张伟", "王芳", "欧阳娜娜", "李娜"};
  const std::vector<std::string> latin = {"bob", "Zoë", "Émile", "zoe", "Ann", "ann"};
  struct Case {
    const char* locale;
    std::vector<std::string> texts;
    std::vector<std::string> order;
  };
  for (const Case& c : {
           Case{"zh_CN.UTF-8", han, {"李娜", "欧阳娜娜", "王芳", "张伟"}},
           Case{"zh_CN", han, {"李娜", "欧阳娜娜", "王芳", "张伟"}},
           Case{"en_US.UTF-8", han, {"张伟", "李娜", "欧阳娜娜", "王芳"}},
           Case{"en_US.UTF-8", latin, {"ann", "Ann", "bob", "Émile", "zoe", "Zoë"}},
           Case{"de_DE@euro", latin, {"ann", "Ann", "bob", "Émile", "zoe", "Zoë"}},
           Case{"C", latin, {"ann", "Ann", "bob", "Émile", "zoe", "Zoë"}},
           Case{"", latin, {"ann", "Ann", "bob", "Émile", "zoe", "Zoë"}},
       }) {
    EXPECT_EQ(sorted(c.texts, c.locale), c.order) << c.locale;
  }
  // Texts a locale does not tell apart have equal keys; bad UTF-8 still has one.
  std::unique_ptr<Collator> english = Collator::forLocale("en_US");
  EXPECT_EQ(english->sortKey("Ann"), english->sortKey("Ann"));
  EXPECT_NE(english->sortKey("Ann"), english->sortKey("ann"));
  EXPECT_FALSE(english->sortKey("bad \xff").empty());
}

// The locale of the user's collation, as the C library picks its collation category's.
TEST(Collation, TheUsersLocaleIsTheCollationCategorys) {
  if (!testing::runsInFreshProcess()) return;  // it sets the environment
  struct Case {
    std::optional<std::string> all;
    std::optional<std::string> collate;
    std::optional<std::string> lang;
    const char* locale;
  };
  for (const Case& c :
       {Case{"zh_CN.UTF-8", "en_US.UTF-8", "de_DE.UTF-8", "zh_CN.UTF-8"},
        Case{"", "zh_CN.UTF-8", "en_US.UTF-8", "zh_CN.UTF-8"},
        Case{std::nullopt, std::nullopt, "zh_CN.UTF-8", "zh_CN.UTF-8"},
        Case{std::nullopt, "", "", "C"}, Case{std::nullopt, std::nullopt, std::nullopt, "C"}}) {
    testing::setEnvInOwnTestProcess("LC_ALL", c.all);
    testing::setEnvInOwnTestProcess("LC_COLLATE", c.collate);
    testing::setEnvInOwnTestProcess("LANG", c.lang);
    EXPECT_EQ(userCollationLocale(), c.locale) << c.locale;
  }
}

TEST(Scripts, WrittenInHanHangulOrKana) {
  struct Case {
    const char* text;
    bool written;
  };
  for (Case c :
       {Case{"张", true}, Case{"欧阳娜娜", true}, Case{"김민준", true}, Case{"김 민준", true},
        Case{"やまだ", true}, Case{"タロウ", true}, Case{"ミュー", true}, Case{"山田・太郎", true},
        Case{"ｱｲ", true}, Case{"佐々木", true}, Case{"Ann", false}, Case{"Zoë", false},
        Case{"张 Wei", false}, Case{"Dr.", false}, Case{"", false}, Case{"1990", false},
        Case{"Иван", false}, Case{"张\xff", false}}) {
    EXPECT_EQ(writtenInHanHangulOrKana(c.text), c.written) << c.text;
  }
}

}  // namespace
}  // namespace portico::platform::text
