/*
 * Tests how a bundle folder is opened, how its Info.plist is turned into typed values, and how
 * resource files are looked up inside it. The fixture writes a small bundle to a temporary folder,
 * and tests open it with Bundle::create, which yields either a bundle or an error. The failure
 * tests build their own folders instead, to separate an absent Info.plist, which is accepted, from
 * an unusable one, which is reported by path and reason.
 */
#include "platform/storage/Bundle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/storage/PropertyList.h"
#include "tests/support/Assertions.h"
#include "tests/support/PlantedFifo.h"
#include "tests/support/TempDir.h"

namespace portico::platform {
namespace {

using base::Value;

// GoogleTest builds a new fixture object for each test, so each one gets its own temporary folder
// and freshly written files, and changes made by one test don't reach another.
class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The middle entry of CFBundleURLTypes is deliberately a string, and the last one has no
    // CFBundleURLName, so parsing must cope with both a wrong type and a missing key.
    auto info = base::makeDictionary({
        {"CFBundleIdentifier", Value("com.example.portico")},
        {"CFBundleVersion", Value("42")},
        {"CFBundleShortVersionString", Value("1.2.3")},
        {"CFBundleName", Value("Portico")},
        {"CFBundleDisplayName", Value("Portico Demo")},
        {"CFBundleURLTypes",
         base::makeArray({
             base::makeDictionary(
                 {{"CFBundleURLName", Value("zuzurivApiIdentifier")},
                  {"CFBundleURLSchemes", base::makeArray({Value("zuzuriv123.content")})}}),
             Value("not a dictionary"),
             base::makeDictionary(
                 {{"CFBundleURLSchemes", base::makeArray({Value("portico"), Value("kk1")})}}),
         })},
        {"CFBundleIcons",
         base::makeDictionary(
             {{"CFBundlePrimaryIcon",
               base::makeDictionary(
                   {{"CFBundleIconFiles",
                     base::makeArray({Value("Icon.png"), Value("Icon@2x.png")})}})}})},
    });
    // A fatal failure here keeps the test body from running, so no test goes on without its
    // Info.plist.
    ASSERT_OK(PropertyList::writeFile(dir_ / "Info.plist", info, PropertyListFormat::Binary));
    std::filesystem::create_directories(dir_ / "www");
    std::filesystem::create_directories(dir_ / "Sdk.bundle");
    std::ofstream(dir_ / "www" / "index.html") << "<html></html>";
    std::ofstream(dir_ / "Sdk.bundle" / "local.html") << "<html></html>";
    std::ofstream(dir_ / "Portico.plist") << "";
    std::ofstream(dir_ / "README") << "";
  }

  testing::TempDir dir_;
};

TEST_F(BundleTest, InfoPlistValues) {
  auto bundle = Bundle::create(dir_.path());
  ASSERT_OK(bundle);
  // The first dereference takes the value out of the result, the second follows the pointer it
  // holds; the assertion above must come first.
  const Bundle& b = **bundle;
  EXPECT_EQ(b.bundleIdentifier(), "com.example.portico");
  EXPECT_EQ(b.version(), "42");
  EXPECT_EQ(b.shortVersion(), "1.2.3");
  EXPECT_EQ(b.displayName(), "Portico Demo");
  // Three entries were written but two are expected: the string is skipped without failing the
  // whole bundle.
  ASSERT_EQ(b.urlTypes().size(), 2u);
  EXPECT_EQ(b.urlTypes()[0].name, "zuzurivApiIdentifier");
  // Schemes are flattened across the URL types in file order: one from the first type, then two
  // from the last.
  EXPECT_EQ(b.urlSchemes(), (std::vector<std::string>{"zuzuriv123.content", "portico", "kk1"}));
  EXPECT_EQ(b.iconFiles(), (std::vector<std::string>{"Icon.png", "Icon@2x.png"}));
  EXPECT_FALSE(b.infoDictionary()->isMutable());
  EXPECT_EQ(b.objectForInfoDictionaryKey("CFBundleVersion"), Value("42"));
  EXPECT_TRUE(b.objectForInfoDictionaryKey("Missing").isNull());
}

TEST_F(BundleTest, ResourceLookup) {
  auto bundle = Bundle::create(dir_.path());
  ASSERT_OK(bundle);
  const Bundle& b = **bundle;
  struct Case {
    const char* name;
    const char* type;
    const char* subdirectory;
    std::optional<std::filesystem::path> expected;
  };
  // The type works with or without its leading dot, and an empty type matches a file that has no
  // extension. The index.html in www is not found without naming that subdirectory, so the lookup
  // does not search downwards.
  const Case cases[] = {
      {"Portico", "plist", "", dir_ / "Portico.plist"},
      {"Portico", ".plist", "", dir_ / "Portico.plist"},
      {"README", "", "", dir_ / "README"},
      {"index", "html", "www", dir_ / "www" / "index.html"},
      {"local", "html", "Sdk.bundle", dir_ / "Sdk.bundle" / "local.html"},
      {"index", "html", "", std::nullopt},
      {"missing", "plist", "", std::nullopt},
      {"../Info", "plist", "www", std::nullopt},
      {"Info", "plist", "..", std::nullopt},
      {"/etc/passwd", "", "", std::nullopt},
      {"", "plist", "", std::nullopt},
  };
  for (const Case& c : cases) {
    // "../Info" under www would lead to the Info.plist that SetUp wrote, so the expected nullopt
    // shows the name is refused rather than the file being absent. "/etc/passwd" matters because
    // joining an absolute path with std::filesystem discards the folder before it.
    EXPECT_EQ(b.pathForResource(c.name, c.type, c.subdirectory), c.expected)
        << c.name << " " << c.type << " " << c.subdirectory;
  }
}

TEST_F(BundleTest, MissingInfoPlistAndMissingFolder) {
  testing::TempDir empty;
  auto bundle = Bundle::create(empty.path());
  ASSERT_OK(bundle);
  // A folder without Info.plist still makes a bundle, with an empty dictionary and an empty
  // identifier; only a missing folder is an error, as checked next.
  EXPECT_TRUE((*bundle)->infoDictionary()->empty());
  EXPECT_EQ((*bundle)->bundleIdentifier(), "");

  auto missing = Bundle::create(empty / "nowhere");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), kFileReadNoSuchFileError);

  // A bad Info.plist is named in the error, with the reason.
  std::ofstream(empty / "Info.plist") << "not a plist";
  auto corrupt = Bundle::create(empty.path());
  ASSERT_FALSE(corrupt.ok());
  EXPECT_TRUE(corrupt.error().localizedDescription().starts_with((empty / "Info.plist").string() +
                                                                 " cannot be read: "))
      << corrupt.error().localizedDescription();
  // Truncation replaces the earlier text, and the temporary stream closes at the end of the
  // statement, so the content is on disk before create reads it. This plist parses, but its root
  // is an array.
  std::ofstream(empty / "Info.plist", std::ios::trunc)
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>";
  auto notDictionary = Bundle::create(empty.path());
  ASSERT_FALSE(notDictionary.ok());
  EXPECT_NE(notDictionary.error().localizedDescription().find(
                "(" + (empty / "Info.plist").string() + " is not a dictionary)"),
            std::string::npos);
}

// An Info.plist that is no regular file is a bad bundle, like one that does not parse: named in
// the error, never waited on (a FIFO) or followed (a link).
TEST_F(BundleTest, AnInfoPlistThatIsNoFileIsABadBundle) {
  // The link points at a valid plist, so following it would make create succeed; the expected
  // failure therefore proves that it was not followed.
  const std::filesystem::path good = dir_ / "Info.plist";
  for (const std::string kind : {"fifo", "link", "folder"}) {
    SCOPED_TRACE(kind);
    testing::TempDir bundle;
    const std::filesystem::path info = bundle / "Info.plist";
    // Declared outside the branch so that the FIFO outlives the create call and can be asked
    // afterwards whether anything waited on it.
    std::optional<portico::testing::PlantedFifo> fifo;
    if (kind == "fifo") {
      fifo.emplace(info);
      ASSERT_TRUE(fifo->made());
    }
    if (kind == "link") std::filesystem::create_symlink(good, info);
    if (kind == "folder") std::filesystem::create_directory(info);
    auto made = Bundle::create(bundle.path());
    ASSERT_FALSE(made.ok());
    EXPECT_TRUE(
        made.error().localizedDescription().starts_with(info.string() + " cannot be read: "))
        << made.error().localizedDescription();
    if (fifo) {
      EXPECT_FALSE(fifo->waited());
    }
  }
}

TEST(BundleDefaultTest, DefaultPathIsTheCheckoutBundleFolder) {
  const char* source = std::getenv("PORTICO_SOURCE_DIR");
  // GTEST_SKIP returns from the test, so the null pointer never reaches the path constructor
  // below.
  if (source == nullptr) GTEST_SKIP() << "run through ctest, which sets PORTICO_SOURCE_DIR";
  EXPECT_EQ(Bundle::defaultPath(), std::filesystem::path(source) / "bundle");
}

}  // namespace
}  // namespace portico::platform
