#include "platform/storage/PropertyList.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "tests/support/Assertions.h"
#include "tests/support/CommaLocale.h"
#include "tests/support/FileBytes.h"
#include "tests/support/PlantedFifo.h"
#include "tests/support/Python.h"
#include "tests/support/TempDir.h"

namespace portico::platform {
namespace {

using base::Bytes;
using base::Value;

// 2001-01-01 plus a whole number of seconds, so the XML form (whole seconds) keeps it exactly.
constexpr double kDate = 978307200.0 + 123456789.0;

// One value of every type and the integer and real edges of each encoding width.
Value fixture() {
  auto integers = base::makeArray(
      {Value(0), Value(1), Value(-1), Value(255), Value(256), Value(65535), Value(65536),
       Value(std::numeric_limits<int32_t>::max()), Value(std::numeric_limits<int32_t>::min()),
       Value::integer(4294967296LL), Value::integer(std::numeric_limits<int64_t>::max()),
       Value::integer(std::numeric_limits<int64_t>::min()),
       Value::unsignedInteger(std::numeric_limits<uint64_t>::max()),
       Value::unsignedInteger(9223372036854775808ULL)});
  return base::makeDictionary({
      {"string", Value("plain text")},
      {"unicode", Value("\xE4\xB8\xAD\xE6\x96\x87 caf\xC3\xA9 \xF0\x9F\x98\x80")},
      {"markup", Value("<a href=\"x\">&amp;</a>")},
      {"empty string", Value("")},
      {"integers", integers},
      {"reals", base::makeArray({Value(0.5), Value(-1e300), Value(3.141592653589793)})},
      {"true", Value(true)},
      {"false", Value(false)},
      {"data", Value(Bytes{0, 1, 2, 0xFF, 0x80, 0x7F, 'a'})},
      {"empty data", Value(Bytes{})},
      {"date", Value(base::Date{kDate})},
      // Outside the 32-bit seconds around 2001 that some readers keep.
      {"far dates",
       base::makeArray({Value(base::Date{-2208988800.0}), Value(base::Date{4102444800.0})})},
      {"empty array", base::makeArray({})},
      {"empty dict", base::makeDictionary({})},
      {"nested", base::makeDictionary(
                     {{"list", base::makeArray({Value("a"), base::makeArray({Value(2)})})}})},
  });
}

// The same structure as fixture() in Python.
constexpr const char* kPythonFixture = R"PY(
import datetime, plistlib, sys
fixture = {
  "string": "plain text",
  "unicode": "\u4e2d\u6587 caf\u00e9 \U0001F600",
  "markup": "<a href=\"x\">&amp;</a>",
  "empty string": "",
  "integers": [0, 1, -1, 255, 256, 65535, 65536, 2**31 - 1, -2**31, 2**32, 2**63 - 1, -2**63,
               2**64 - 1, 2**63],
  "reals": [0.5, -1e300, 3.141592653589793],
  "true": True,
  "false": False,
  "data": bytes([0, 1, 2, 255, 128, 127, ord("a")]),
  "empty data": b"",
  "date": datetime.datetime(2001, 1, 1) + datetime.timedelta(seconds=123456789),
  "far dates": [datetime.datetime(1900, 1, 1), datetime.datetime(2100, 1, 1)],
  "empty array": [],
  "empty dict": {},
  "nested": {"list": ["a", [2]]},
}
)PY";

Bytes readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

using testing::writeFile;

class PropertyListFormatTest : public ::testing::TestWithParam<PropertyListFormat> {};

TEST_P(PropertyListFormatTest, EveryValueTypeRoundTrips) {
  auto bytes = PropertyList::write(fixture(), GetParam());
  ASSERT_OK(bytes);
  PropertyListFormat found{};
  auto back = PropertyList::read(*bytes, base::Mutability::Immutable, &found);
  ASSERT_OK(back);
  EXPECT_EQ(found, GetParam());
  EXPECT_EQ(*back, fixture()) << back->debugDescription();
  // Unsigned values above the signed range keep their sign through both formats.
  auto integers = back->asDictionary()->get("integers").asArray();
  EXPECT_EQ(integers->at(12).asUInt64(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(integers->at(11).asInt64(), std::numeric_limits<int64_t>::min());
}

TEST_P(PropertyListFormatTest, ContainersGetTheRequestedMutability) {
  auto bytes = PropertyList::write(fixture(), GetParam());
  ASSERT_OK(bytes);
  for (auto m : {base::Mutability::Immutable, base::Mutability::Mutable}) {
    auto v = PropertyList::read(*bytes, m);
    ASSERT_OK(v);
    bool isMutable = m == base::Mutability::Mutable;
    EXPECT_EQ(v->asDictionary()->isMutable(), isMutable);
    auto nested = v->asDictionary()->get("nested").asDictionary();
    EXPECT_EQ(nested->isMutable(), isMutable);
    EXPECT_EQ(nested->get("list").asArray()->isMutable(), isMutable);
  }
}

TEST_P(PropertyListFormatTest, PythonReadsOurOutputAndWeReadPython) {
  testing::TempDir dir;
  auto ours = PropertyList::write(fixture(), GetParam());
  ASSERT_OK(ours);
  writeFile(dir / "ours.plist", *ours);
  const char* fmt = GetParam() == PropertyListFormat::Binary ? "FMT_BINARY" : "FMT_XML";
  std::string script = std::string(kPythonFixture) + R"PY(
with open("ours.plist", "rb") as f:
    theirs = plistlib.load(f)
if theirs != fixture:
    print("mismatch:", theirs)
    sys.exit(1)
with open("python.plist", "wb") as f:
    plistlib.dump(fixture, f, fmt=plistlib.)PY" +
                       fmt + R"PY()
)PY";
  std::string output;
  ASSERT_EQ(testing::runPython(dir.path(), script, &output), 0) << output;
  auto back = PropertyList::readFile(dir / "python.plist");
  ASSERT_OK(back);
  EXPECT_EQ(*back, fixture()) << back->debugDescription();
}

INSTANTIATE_TEST_SUITE_P(Formats, PropertyListFormatTest,
                         ::testing::Values(PropertyListFormat::XML, PropertyListFormat::Binary),
                         [](const auto& info) {
                           return info.param == PropertyListFormat::XML ? "XML" : "Binary";
                         });

// The binary form stores an integer in the fewest bytes its value needs, except that negative
// values take eight and unsigned values above the signed range sixteen.
TEST(PropertyListTest, BinaryIntegersUseThePlatformWidths) {
  struct Case {
    Value value;
    std::vector<uint8_t> object;
  };
  const Case cases[] = {
      {Value(255), {0x10, 0xFF}},
      {Value(256), {0x11, 0x01, 0x00}},
      {Value(65536), {0x12, 0x00, 0x01, 0x00, 0x00}},
      {Value::integer(4294967296LL), {0x13, 0, 0, 0, 1, 0, 0, 0, 0}},
      {Value(-1), {0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {Value::unsignedInteger(std::numeric_limits<uint64_t>::max()),
       {0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    auto bytes = PropertyList::write(c.value, PropertyListFormat::Binary);
    ASSERT_OK(bytes);
    Bytes object(bytes->begin() + 8, bytes->begin() + 8 + static_cast<long>(c.object.size()));
    EXPECT_EQ(object, c.object) << c.value.debugDescription();
    auto back = PropertyList::read(*bytes);
    ASSERT_OK(back);
    EXPECT_EQ(back->asInteger()->bits, c.value.asInteger()->bits);
    EXPECT_EQ(back->asInteger()->isUnsigned, c.value.asInteger()->isUnsigned);
  }
}

TEST(PropertyListTest, NullHasNoPropertyListForm) {
  for (auto format : {PropertyListFormat::XML, PropertyListFormat::Binary}) {
    auto r = PropertyList::write(base::makeArray({Value("a"), Value()}), format);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), kPropertyListWriteInvalidError);
  }
}

// Reals are written and read in the C form whatever the process's locale, so a file written under
// one locale reads the same under another: the text is what printf("%.17g") gives in the C locale,
// and libplist's reader (which parses with the locale) is not given the chance to read "2.5" as 2.
TEST(PropertyListTest, RealsKeepTheCFormUnderACommaLocale) {
  portico::testing::CommaLocale comma;
  ASSERT_NO_FATAL_FAILURE(comma.enter());
  auto xml =
      PropertyList::write(base::makeArray({Value(1.5), Value(0.1), Value(-2.5e-7), Value(1e20)}),
                          PropertyListFormat::XML);
  ASSERT_OK(xml);
  const std::string text(xml->begin(), xml->end());
  EXPECT_NE(text.find("\t<real>1.5</real>\n"
                      "\t<real>0.10000000000000001</real>\n"
                      "\t<real>-2.4999999999999999e-07</real>\n"
                      "\t<real>1e+20</real>\n"),
            std::string::npos)
      << text;
  const std::string written = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><array><real>2.5</real><real>-0.125</real><real>1e3</real></array></plist>)";
  auto read = PropertyList::read(Bytes(written.begin(), written.end()));
  ASSERT_OK(read);
  EXPECT_EQ(*read, base::makeArray({Value(2.5), Value(-0.125), Value(1000.0)}));
}

// --- Malformed input --------------------------------------------------------------------------

// Assembles a binary property list from encoded objects, computing the offset table and trailer.
// `patch` may alter the trailer fields before they are written.
struct RawPlist {
  std::vector<std::string> objects;
  uint8_t refSize = 1;
  uint64_t top = 0;
  std::optional<uint64_t> count{};
  std::optional<uint64_t> tableOffset{};
  std::optional<uint8_t> offsetSize{};

  Bytes build() const {
    std::string out = "bplist00";
    std::vector<uint64_t> offsets;
    for (const auto& o : objects) {
      offsets.push_back(out.size());
      out += o;
    }
    uint64_t table = out.size();
    uint8_t width = table < 256 ? 1 : table < 65536 ? 2 : 4;
    for (uint64_t off : offsets) {
      for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>(off >> (8 * i)));
    }
    out.append(6, '\0');
    out.push_back(static_cast<char>(offsetSize.value_or(width)));
    out.push_back(static_cast<char>(refSize));
    auto put64 = [&](uint64_t v) {
      for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
    };
    put64(count.value_or(objects.size()));
    put64(top);
    put64(tableOffset.value_or(table));
    return Bytes(out.begin(), out.end());
  }
};

std::string ref2(uint64_t r) { return {static_cast<char>(r >> 8), static_cast<char>(r & 0xFF)}; }

// A chain of `depth` one-element arrays ending in an integer.
Bytes deepBinary(size_t depth) {
  RawPlist p;
  p.refSize = 2;
  for (size_t i = 0; i < depth; ++i) p.objects.push_back("\xA1" + ref2(i + 1));
  p.objects.push_back(std::string("\x10\x01", 2));
  return p.build();
}

// `levels` arrays each holding the next one twice: a few hundred bytes that would expand to
// 2^levels values.
Bytes exponentialBinary(size_t levels) {
  RawPlist p;
  for (size_t i = 0; i < levels; ++i) {
    p.objects.push_back(std::string("\xA2") + static_cast<char>(i + 1) + static_cast<char>(i + 1));
  }
  p.objects.push_back(std::string("\x10\x01", 2));
  return p.build();
}

std::string deepXml(size_t depth) {
  std::string s = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
  for (size_t i = 0; i < depth; ++i) s += "<array>";
  s += "<true/>";
  for (size_t i = 0; i < depth; ++i) s += "</array>";
  return s + "</plist>";
}

TEST(PropertyListTest, MalformedInputIsRejectedCleanly) {
  const std::string one("\x10\x01", 2);
  Bytes valid = RawPlist{{one}}.build();
  Bytes truncatedTrailer(valid.begin(), valid.end() - 5);
  Bytes xmlDeep;
  std::string deep = deepXml(10000);
  xmlDeep.assign(deep.begin(), deep.end());
  std::string unterminated = "<plist><dict><key>a</key><string>b</string>";

  struct Case {
    const char* name;
    Bytes data;
  };
  std::vector<Case> cases = {
      {"empty", {}},
      {"header only", Bytes{'b', 'p', 'l', 'i', 's', 't', '0', '0'}},
      {"truncated trailer", truncatedTrailer},
      {"offset table past the end", RawPlist{{one}, 1, 0, {}, 4096}.build()},
      {"object count past the table", RawPlist{{one}, 1, 0, 1000000}.build()},
      {"huge object count", RawPlist{{one}, 1, 0, ~uint64_t{0}}.build()},
      {"top object out of range", RawPlist{{one}, 1, 5}.build()},
      {"zero reference size", RawPlist{{one}, 0}.build()},
      {"zero offset size", RawPlist{{one}, 1, 0, {}, {}, 0}.build()},
      {"object offset past the objects", RawPlist{{"\xA1\x05", one}}.build()},
      {"array count past the end",
       RawPlist{{"\xAF\x13\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF", one}}.build()},
      // 2^63 + 1 pairs: twice the count wraps to 2 references, which would fit.
      {"dictionary count whose references overflow",
       RawPlist{{std::string("\xDF\x13\x80\x00\x00\x00\x00\x00\x00\x01\x01\x01", 12), "\x51k"}}
           .build()},
      {"text longer than the data", RawPlist{{"\x5F\x12\x7F\xFF\xFF\xFF"}}.build()},
      {"truncated integer", RawPlist{{"\x13\x01"}}.build()},
      {"integer wider than 128 bits", RawPlist{{"\x15\x01"}}.build()},
      {"dictionary key not a text", RawPlist{{"\xD1\x01\x01", one}}.build()},
      {"array holding itself", RawPlist{{"\xA1\x00"}}.build()},
      {"dictionary cycle through an array",
       RawPlist{{"\xD1\x01\x02", "\x51k", "\xA1\x00"}}.build()},
      {"depth 10,000", deepBinary(10000)},
      {"exponential sharing", exponentialBinary(48)},
      {"null object", RawPlist{{std::string(1, '\0')}}.build()},
      {"set object", RawPlist{{"\xC1\x01", one}}.build()},
      {"xml depth 10,000", xmlDeep},
      {"xml unterminated", Bytes(unterminated.begin(), unterminated.end())},
      {"xml garbage", Bytes{'<', '<', '>', 0, 0xFF}},
  };
  for (const Case& c : cases) {
    auto r = PropertyList::read(c.data);
    EXPECT_FALSE(r.ok()) << c.name;
    if (!r.ok()) {
      EXPECT_EQ(r.error().code(), kPropertyListReadCorruptError) << c.name;
    }
  }
  // Shared sub-trees that stay small and nesting within the bound are fine.
  EXPECT_OK(PropertyList::read(exponentialBinary(4)));
  EXPECT_OK(PropertyList::read(deepBinary(500)));
  std::string shallow = deepXml(500);
  EXPECT_OK(PropertyList::read(Bytes(shallow.begin(), shallow.end())));
}

// A bound on values counts every value the data expands to: a shared sub-tree each time it is
// reached, and a dictionary's keys, in both forms.
TEST(PropertyListTest, TheValueBoundCountsEveryValueProduced) {
  const std::string xml =
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key><array><true/><false/>"
      "</array></dict></plist>";
  struct Case {
    const char* name;
    Bytes data;
    size_t values;
  };
  const Case cases[] = {
      {"xml", Bytes(xml.begin(), xml.end()), 5},
      {"binary with shared arrays", exponentialBinary(4), 31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_OK(PropertyList::read(c.data, base::Mutability::Immutable, nullptr, c.values));
    auto over = PropertyList::read(c.data, base::Mutability::Immutable, nullptr, c.values - 1);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().code(), kPropertyListReadCorruptError);
  }
}

// Markup that libplist and a simple tag scanner split differently could hide elements from the
// depth check; libplist then frees a tree millions of levels deep by recursion and the process
// dies. Such markup is refused, and ordinary documents keep reading.
TEST(PropertyListTest, XmlMarkupThatCouldHideNestingIsRefused) {
  auto document = [](std::string_view head, size_t depth) {
    std::string s = "<?xml version=\"1.0\"?>" + std::string(head) + "<plist version=\"1.0\">";
    for (size_t i = 0; i < depth; ++i) s += "<array>";
    s += "<string>]]></string>";
    for (size_t i = 0; i < depth; ++i) s += "</array>";
    s += "</plist>";
    return Bytes(s.begin(), s.end());
  };
  struct Case {
    const char* name;
    std::string_view head;
  };
  const Case cases[] = {
      {"doctype with an internal subset", "<!DOCTYPE plist [ > <![CDATA[ ]>"},
      {"'>' in a quoted doctype identifier", "<!DOCTYPE plist PUBLIC \"a> <![CDATA[\" \"b\">"},
      {"processing instruction with an early '>'", "<?pi > <![CDATA[ ?>"},
      {"'<' inside a tag", "<!DOCTYPE plist <![CDATA[ >"},
      {"other declaration", "<!ENTITY x \"y\">"},
      {"unterminated comment", "<!-- "},
  };
  for (const Case& c : cases) {
    auto r = PropertyList::read(document(c.head, 2));
    EXPECT_FALSE(r.ok()) << c.name;
  }
  std::string quoted =
      "<plist version=\"1.0\"><array a=\"> <![CDATA[\"><string>]]></string></array></plist>";
  EXPECT_FALSE(PropertyList::read(Bytes(quoted.begin(), quoted.end())).ok());
  // Deep enough to exhaust the stack if libplist ever got to build it.
  EXPECT_FALSE(PropertyList::read(document(cases[0].head, 300000)).ok());

  std::string ordinary =
      "<?xml version='1.0' encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<!-- written by hand -->\n<plist version=\"1.0\"><dict>"
      "<key>page</key><string><![CDATA[<a href=\"x\">it's</a>]]></string></dict></plist>";
  auto read = PropertyList::read(Bytes(ordinary.begin(), ordinary.end()));
  ASSERT_OK(read);
  ASSERT_NE(read->asDictionary(), nullptr);
  EXPECT_EQ(read->asDictionary()->get("page"), Value("<a href=\"x\">it's</a>"));
}

// --- Files ------------------------------------------------------------------------------------

TEST(PropertyListTest, MissingFileIsNoSuchFile) {
  testing::TempDir dir;
  auto r = PropertyList::readFile(dir / "absent.plist");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), kFileReadNoSuchFileError);
}

// Property lists in places other programs can write are read only when a regular file is there:
// a FIFO is neither opened nor waited on, a link is not followed, and a file past the bound is
// refused; a folder cannot be read.
TEST(PropertyListTest, OnlyARegularFileIsRead) {
  testing::TempDir dir;
  ASSERT_OK(PropertyList::writeFile(dir / "good.plist", base::makeDictionary({{"a", 1}}),
                                    PropertyListFormat::XML));
  portico::testing::PlantedFifo fifo(dir / "fifo.plist");
  ASSERT_TRUE(fifo.made());
  std::filesystem::create_symlink(dir / "good.plist", dir / "link.plist");
  std::filesystem::create_directory(dir / "folder.plist");
  std::ofstream(dir / "big.plist").close();
  std::filesystem::resize_file(dir / "big.plist", PropertyList::kMaxFileSize + 1);
  struct Case {
    const char* name;
    int64_t code;
  };
  const Case cases[] = {
      {"fifo.plist", kFileReadCorruptFileError},
      {"link.plist", kFileReadCorruptFileError},
      {"folder.plist", kFileReadUnknownError},
      {"big.plist", kFileReadTooLargeError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = PropertyList::readFile(dir / c.name);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().code(), c.code);
    EXPECT_NE(read.error().localizedDescription().find((dir / c.name).string()), std::string::npos);
  }
  EXPECT_FALSE(fifo.waited());
  EXPECT_OK(PropertyList::readFile(dir / "good.plist"));
}

TEST(PropertyListTest, WriteFileReplacesAtomicallyWithTheGivenMode) {
  testing::TempDir dir;
  auto path = dir / "settings.plist";
  ASSERT_OK(PropertyList::writeFile(path, Value("first"), PropertyListFormat::XML));
  ASSERT_OK(PropertyList::writeFile(
      path, fixture(), PropertyListFormat::Binary,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write));
  auto back = PropertyList::readFile(path);
  ASSERT_OK(back);
  EXPECT_EQ(*back, fixture());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only the target is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// Written without a mode, the file is its user's alone, whatever the umask lets through.
TEST(PropertyListTest, WriteFileKeepsTheFileToItsOwnerByDefault) {
  testing::TempDir dir;
  const auto path = dir / "settings.plist";
  const mode_t umaskBefore = ::umask(0);
  const auto written = PropertyList::writeFile(path, Value("x"), PropertyListFormat::XML);
  ::umask(umaskBefore);
  ASSERT_OK(written);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A write that fails half-way (here: the file size limit is hit) leaves the old file as it was
// and removes its temporary file.
TEST(PropertyListTest, FailedWriteLeavesTheOldFileIntact) {
  testing::TempDir dir;
  auto path = dir / "state.plist";
  ASSERT_OK(PropertyList::writeFile(path, Value("old"), PropertyListFormat::XML));
  Bytes before = readAll(path);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {
      4096, 4096
    };
    setrlimit(RLIMIT_FSIZE, &limit);
    Bytes big(1 << 20, 'x');
    auto status = PropertyList::writeFile(path, Value(big), PropertyListFormat::Binary);
    _exit(status.ok() ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(readAll(path), before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

}  // namespace
}  // namespace portico::platform
