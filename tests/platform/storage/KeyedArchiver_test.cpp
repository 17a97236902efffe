/*
 * Checks that object graphs survive being written as keyed archives and read back, and that the
 * archives have the layout other readers of the format expect. Two small message classes go
 * through the archiver with a registry that maps class names to factories; the result is then read
 * by the unarchiver or by a short Python reader that shares no code with it. Archives also travel
 * the other way, written by Python and read here. The last part builds archives by hand from
 * numbered object tables, where every reference is an index, so that one broken detail or one
 * excessive size can be tested at a time.
 */
#include "platform/storage/KeyedArchiver.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "platform/storage/KeyedUnarchiver.h"
#include "platform/storage/PropertyList.h"
#include "tests/support/Assertions.h"
#include "tests/support/FileBytes.h"
#include "tests/support/Python.h"
#include "tests/support/TempDir.h"

namespace portico::platform {
namespace {

using base::Bytes;
using base::Value;

// A message class and a subclass with fields of every coder kind, registered as a module would.
class TestMessage : public Codable {
 public:
  // Has to equal the name the class is registered under in registry(), as that is the name the
  // archive and the allow lists use.
  std::string codingClassName() const override { return "TestMessage"; }
  virtual void encodeWithCoder(KeyedArchiver& a) const {
    a.encodeInt64("nVersion", version);
    // An absent name is archived as a null object and not skipped, so the key is in the archive
    // either way and decodes to nullopt.
    a.encodeObject("sName", name ? ArchiveObject(Value(*name)) : ArchiveObject());
    a.encodeObject("dictExpandInfo", info);
  }
  static std::shared_ptr<TestMessage> initWithCoder(KeyedUnarchiver& u) {
    auto m = std::make_shared<TestMessage>();
    m->decodeFields(u);
    return m;
  }
  // Kept apart from initWithCoder so that the subclass can fill the inherited fields of its own
  // object; the static factory above would create a plain TestMessage.
  void decodeFields(KeyedUnarchiver& u) {
    version = u.decodeInt64ForKey("nVersion");
    name = u.decodeStringForKey("sName");
    info = u.decodeObjectForKey("dictExpandInfo").value();
  }

  // These defaults are what a message holds when a field is null or absent, and the null-field
  // test depends on name and info starting out empty.
  int64_t version = 0;
  std::optional<std::string> name;
  Value info;
};

// Adds one field for each remaining kind of coder call, plus a list of child messages for nested
// and shared objects.
class TestImageMessage : public TestMessage {
 public:
  std::string codingClassName() const override { return "TestImageMessage"; }
  void encodeWithCoder(KeyedArchiver& a) const override {
    // The inherited fields go into the same keyed object as the ones below, so key names must not
    // repeat between the two classes.
    TestMessage::encodeWithCoder(a);
    // An empty image is archived as null. Decoding then finds no data and leaves the image empty,
    // so the two sides agree.
    a.encodeObject("dataImage", image.empty() ? ArchiveObject() : ArchiveObject(Value(image)));
    a.encodeFloat("imageWidth", width);
    a.encodeFloat("imageHeight", height);
    a.encodeInt32("nType", type);
    a.encodeBool("bShared", shared);
    a.encodeDouble("dRatio", ratio);
    a.encodeData("raw", raw);
    std::vector<ArchiveObject> nodes(children.begin(), children.end());
    a.encodeObject("children", ArchiveObject::array(std::move(nodes), base::Mutability::Mutable));
  }
  static std::shared_ptr<TestImageMessage> initWithCoder(KeyedUnarchiver& u) {
    auto m = std::make_shared<TestImageMessage>();
    m->decodeFields(u);
    // asData() gives a null pointer for anything but data, which covers the null written for an
    // empty image.
    if (const Bytes* d = u.decodeObjectForKey("dataImage").value().asData()) m->image = *d;
    m->width = u.decodeFloatForKey("imageWidth");
    m->height = u.decodeFloatForKey("imageHeight");
    m->type = u.decodeInt32ForKey("nType");
    m->shared = u.decodeBoolForKey("bShared");
    m->ratio = u.decodeDoubleForKey("dRatio");
    m->raw = u.decodeDataForKey("raw");
    ArchiveObject list = u.decodeObjectForKey("children");
    for (size_t i = 0; i < list.count(); ++i) {
      // Elements that are not messages are left out, so the decoded list may be shorter than the
      // archived one; the tests therefore check its size.
      if (auto child = list.at(i).objectAs<TestMessage>()) m->children.push_back(child);
    }
    return m;
  }

  Bytes image;
  float width = 0;
  float height = 0;
  int32_t type = 0;
  bool shared = false;
  double ratio = 0;
  Bytes raw;
  std::vector<std::shared_ptr<TestMessage>> children;
};

// The extra list names the ancestors that are written after the class's own name in its chain. An
// entry without one gets NSObject alone, as the Python test of the class chain shows.
CodingRegistry registry() {
  CodingRegistry r;
  r.add(CodingClass::of<TestMessage>("TestMessage"));
  r.add(CodingClass::of<TestImageMessage>("TestImageMessage", {"TestMessage", "NSObject"}));
  return r;
}

// Accepts both classes. Being registered is not enough for decoding; a class has to be on such a
// list too.
const UnarchiveOptions kBoth{{"TestMessage", "TestImageMessage"}};

std::shared_ptr<TestImageMessage> sampleImage() {
  auto m = std::make_shared<TestImageMessage>();
  m->version = 1;
  m->name = "picture";
  m->info = base::makeDictionary({{"k", Value("v")}});
  m->image = {0x89, 'P', 'N', 'G'};
  m->width = 1.5f;
  m->height = 320.25f;
  m->type = -7;
  m->shared = true;
  m->ratio = 0.1;
  m->raw = {1, 2, 3};
  auto child = std::make_shared<TestMessage>();
  child->version = std::numeric_limits<int64_t>::max();
  child->name = "child";
  m->children = {child, child};
  return m;
}

using testing::writeFile;

// A minimal keyed-archive reader in Python: resolves UIDs, turns the platform's container classes
// into lists and dicts and other objects into dicts with their "$classes" chain under "__classes".
constexpr const char* kPythonResolver = R"PY(
import datetime, plistlib, sys
with open("archive.plist", "rb") as f:
    archive = plistlib.load(f)
assert archive["$archiver"] == "NSKeyedArchiver", archive["$archiver"]
assert archive["$version"] == 100000
objects = archive["$objects"]
assert objects[0] == "$null"
def resolve(v):
    if isinstance(v, plistlib.UID):
        return None if v.data == 0 else resolve(objects[v.data])
    if isinstance(v, dict) and "$class" in v:
        cls = objects[v["$class"].data]
        name = cls["$classname"]
        if name in ("NSDictionary", "NSMutableDictionary"):
            return {resolve(k): resolve(o) for k, o in zip(v["NS.keys"], v["NS.objects"])}
        if name in ("NSArray", "NSMutableArray"):
            return [resolve(o) for o in v["NS.objects"]]
        if name == "NSDate":
            return datetime.datetime(2001, 1, 1) + datetime.timedelta(seconds=v["NS.time"])
        if name == "NSNull":
            return None
        out = {k: resolve(o) for k, o in v.items() if k != "$class"}
        out["__classes"] = cls["$classes"]
        return out
    return v
root = resolve(archive["$top"]["root"])
def check(condition, what):
    if not condition:
        print("failed:", what, root)
        sys.exit(1)
)PY";

// Covers plain values, which need no registry, and checks the archive from both sides: the Python
// reader for the layout, then the unarchiver for a faithful round trip.
TEST(KeyedArchiverTest, DictionaryRootReadsInPython) {
  // Dates here count seconds from 1970, while the archive counts from 2001. The two are 978307200
  // seconds apart, so adding 86400 gives 2 January 2001, which the script expects. The root is
  // mutable and the nested dictionary is not, to see both class names written.
  auto root = base::makeDictionary(
      {{"openid", Value("abc")},
       {"expires_in", Value(7200)},
       {"ratio", Value(0.25)},
       {"ok", Value(true)},
       {"token", Value(Bytes{1, 2, 3})},
       {"when", Value(base::Date{978307200.0 + 86400})},
       {"list", base::makeArray({Value("a"), Value(), Value(2)})},
       {"nested", base::makeDictionary({{"x", Value("abc")}}, base::Mutability::Immutable)}},
      base::Mutability::Mutable);
  auto bytes = KeyedArchiver::archivedDataWithRootObject(root);
  ASSERT_OK(bytes);
  testing::TempDir dir;
  writeFile(dir / "archive.plist", *bytes);
  // The script runs after the resolver and uses its names. Index 7 is the nested dictionary, the
  // last of eight entries, so this also relies on entries being stored in the order given.
  std::string script = std::string(kPythonResolver) + R"PY(
check(root == {"openid": "abc", "expires_in": 7200, "ratio": 0.25, "ok": True,
               "token": b"\x01\x02\x03", "when": datetime.datetime(2001, 1, 2),
               "list": ["a", None, 2], "nested": {"x": "abc"}}, "values")
top = objects[archive["$top"]["root"].data]
check(objects[top["$class"].data]["$classes"] == ["NSMutableDictionary", "NSDictionary", "NSObject"],
      "root class chain")
nested = objects[top["NS.objects"][7].data]
check(objects[nested["$class"].data]["$classes"] == ["NSDictionary", "NSObject"], "nested chain")
)PY";
  std::string output;
  ASSERT_EQ(testing::runPython(dir.path(), script, &output), 0) << output;

  auto back = KeyedUnarchiver::unarchiveObjectWithData(*bytes);
  ASSERT_OK(back);
  EXPECT_EQ(back->value(), root) << back->value().debugDescription();
  // Mutability is checked separately from the contents: it has to come back from the class name
  // stored for each container.
  EXPECT_TRUE(back->value().asDictionary()->isMutable());
  EXPECT_FALSE(back->value().asDictionary()->get("nested").asDictionary()->isMutable());
}

TEST(KeyedArchiverTest, RegisteredClassReadsInPythonWithItsClassChain) {
  CodingRegistry classes = registry();
  auto bytes = KeyedArchiver::archivedDataWithRootObject(sampleImage(), classes);
  ASSERT_OK(bytes);
  testing::TempDir dir;
  writeFile(dir / "archive.plist", *bytes);
  // Reads every field by its key with no knowledge of the C++ classes. The last check compares raw
  // references, because resolved children would look equal even if the child had been stored
  // twice.
  std::string script = std::string(kPythonResolver) + R"PY(
check(root["__classes"] == ["TestImageMessage", "TestMessage", "NSObject"], "class chain")
check(root["nType"] == -7 and root["nVersion"] == 1, "integers")
check(root["imageWidth"] == 1.5 and root["imageHeight"] == 320.25, "floats")
check(root["bShared"] is True and root["dRatio"] == 0.1, "bool and double")
check(root["sName"] == "picture" and root["dataImage"] == b"\x89PNG", "objects")
check(root["raw"] == b"\x01\x02\x03" and root["dictExpandInfo"] == {"k": "v"}, "data and dict")
child = root["children"][0]
check(child["__classes"] == ["TestMessage", "NSObject"] and child["nVersion"] == 2**63 - 1, "child")
# The shared child is stored once and referred to twice.
top = objects[archive["$top"]["root"].data]
refs = objects[top["children"].data]["NS.objects"]
check(refs[0] == refs[1], "shared child")
)PY";
  std::string output;
  ASSERT_EQ(testing::runPython(dir.path(), script, &output), 0) << output;

  // Single-precision fields are 4-byte reals (marker 0x22) in the archive.
  const uint8_t width[] = {0x22, 0x3F, 0xC0, 0x00, 0x00};  // 1.5f
  // Searches for the marker together with the value: 1.5 is 3FC00000 in single precision, stored
  // high byte first. Had the field been written as an 8-byte real, this sequence would not match.
  EXPECT_NE(std::search(bytes->begin(), bytes->end(), std::begin(width), std::end(width)),
            bytes->end());
}

TEST(KeyedArchiverTest, RegisteredClassRoundTrips) {
  CodingRegistry classes = registry();
  auto bytes = KeyedArchiver::archivedDataWithRootObject(sampleImage(), classes);
  ASSERT_OK(bytes);
  // The same registry serves both directions: it names the classes when archiving and creates the
  // objects when decoding.
  auto back = KeyedUnarchiver::unarchiveObjectWithData(*bytes, classes, kBoth);
  ASSERT_OK(back);
  auto m = back->objectAs<TestImageMessage>();
  ASSERT_NE(m, nullptr);
  auto expected = sampleImage();
  EXPECT_EQ(m->version, 1);
  EXPECT_EQ(m->name, "picture");
  EXPECT_EQ(m->info, expected->info);
  EXPECT_EQ(m->image, expected->image);
  EXPECT_EQ(m->width, 1.5f);
  EXPECT_EQ(m->height, 320.25f);
  EXPECT_EQ(m->type, -7);
  EXPECT_TRUE(m->shared);
  EXPECT_EQ(m->ratio, 0.1);
  EXPECT_EQ(m->raw, expected->raw);
  ASSERT_EQ(m->children.size(), 2u);
  // Compares the pointers and not the contents, so two equal copies would fail.
  EXPECT_EQ(m->children[0], m->children[1]) << "one object referred to twice decodes once";
  EXPECT_EQ(m->children[0]->version, std::numeric_limits<int64_t>::max());
}

// A container reached through several references is stored once, so a graph that shares its
// containers (as decoded archives do) archives at its own size rather than as the tree it unfolds
// into, and decodes back to the same structure.
TEST(KeyedArchiverTest, SharedContainersAreStoredOnce) {
  // Each level refers twice to the one before. Stored once each, that is 17 arrays; unfolded it
  // would be 1 + 2 + 4 and so on up to 65536, or 131071 arrays.
  constexpr int kLevels = 16;  // 2^16 leaves once unfolded
  Value values = base::makeArray({Value("leaf")});
  ArchiveObject nodes = ArchiveObject::array({ArchiveObject(std::make_shared<TestMessage>())});
  for (int i = 0; i < kLevels; ++i) {
    values = base::makeArray({values, values});
    nodes = ArchiveObject::array({nodes, nodes});
  }
  CodingRegistry classes = registry();
  // Plain values and archive objects are two different kinds of container, so sharing is checked
  // for each.
  auto plain = KeyedArchiver::archivedDataWithRootObject(values);
  auto objects = KeyedArchiver::archivedDataWithRootObject(nodes, classes);
  ASSERT_OK(plain);
  ASSERT_OK(objects);
  // Far below what the unfolded tree would need, yet roomy enough that small changes in the
  // encoding do not break the test.
  EXPECT_LT(plain->size(), 4096u);
  EXPECT_LT(objects->size(), 4096u);

  auto back = KeyedUnarchiver::unarchiveObjectWithData(*plain);
  ASSERT_OK(back);
  EXPECT_EQ(back->value(), values);
  auto backNodes = KeyedUnarchiver::unarchiveObjectWithData(*objects, classes, kBoth);
  ASSERT_OK(backNodes);
  const ArchiveObject* leaf = &*backNodes;
  // Takes the second element at every level, since that is the repeated reference and the one that
  // would be wrong if only first uses were resolved.
  for (int i = 0; i < kLevels; ++i) {
    ASSERT_EQ(leaf->count(), 2u);
    leaf = &leaf->at(1);
  }
  // After 16 steps the innermost array is reached, the one that holds the single message.
  ASSERT_EQ(leaf->count(), 1u);
  EXPECT_NE(leaf->at(0).objectAs<TestMessage>(), nullptr);
}

TEST(KeyedArchiverTest, NullFieldsStayNullAndMissingKeysAreAbsent) {
  CodingRegistry classes = registry();
  auto m = std::make_shared<TestMessage>();  // name null, info null
  auto bytes = KeyedArchiver::archivedDataWithRootObject(m, classes);
  ASSERT_OK(bytes);
  // Creates the unarchiver itself instead of using the one-call form, so that its error state can
  // be looked at after each read.
  auto unarchiver = KeyedUnarchiver::create(*bytes, classes, kBoth);
  ASSERT_OK(unarchiver);
  auto back = (*unarchiver)->decodeObjectOfClassForKey<TestMessage>("root");
  ASSERT_NE(back, nullptr);
  EXPECT_FALSE(back->name.has_value());
  EXPECT_TRUE(back->info.isNull());
  EXPECT_FALSE((*unarchiver)->containsValueForKey("other"));
  // A missing key reads as zero and is not an error; the check below confirms that nothing was
  // recorded.
  EXPECT_EQ((*unarchiver)->decodeInt32ForKey("other"), 0);
  EXPECT_FALSE((*unarchiver)->error());
}

TEST(KeyedArchiverTest, ClassesOutsideTheAllowListFailCleanly) {
  CodingRegistry classes = registry();
  auto bytes = KeyedArchiver::archivedDataWithRootObject(sampleImage(), classes);
  ASSERT_OK(bytes);

  // The root's chain contains TestMessage, but that does not help: without the ancestor option the
  // object's own class must be on the list.
  auto refused = KeyedUnarchiver::unarchiveObjectWithData(*bytes, classes, {{"TestMessage"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), kCoderReadCorruptError);
  // Registered but not allowed is refused as well as unregistered.
  CodingRegistry none;
  // The reverse case: both names are allowed, but an empty registry has no way to create them.
  EXPECT_FALSE(KeyedUnarchiver::unarchiveObjectWithData(*bytes, none, kBoth).ok());

  // Asked for, the unknown subclass decodes as its nearest accepted ancestor.
  UnarchiveOptions ancestor{{"TestMessage"}, true};
  // The keys the base class knows are still read, and those of the subclass are ignored.
  auto base = KeyedUnarchiver::unarchiveObjectWithData(*bytes, classes, ancestor);
  ASSERT_OK(base);
  auto m = base->objectAs<TestMessage>();
  ASSERT_NE(m, nullptr);
  // Shows that a real TestMessage was created and not a TestImageMessage handed out under its base
  // type.
  EXPECT_EQ(base->objectAs<TestImageMessage>(), nullptr);
  EXPECT_EQ(m->name, "picture");
  EXPECT_EQ(m->version, 1);
}

// Without a registry the object cannot be written, and the whole archive fails instead of coming
// out with a gap.
TEST(KeyedArchiverTest, UnregisteredClassDoesNotEncode) {
  auto bytes = KeyedArchiver::archivedDataWithRootObject(sampleImage());
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error().code(), kPropertyListWriteInvalidError);
}

TEST(KeyedArchiverTest, CallerKeysAndIntegerRanges) {
  // Used directly here, so the values sit at the top level under keys of the caller's choosing and
  // there is no root entry.
  KeyedArchiver archiver;
  archiver.encodeObject("object", Value("payload"));
  archiver.encodeInt64("big", std::numeric_limits<int64_t>::max());
  archiver.encodeInt32("small", std::numeric_limits<int32_t>::min());
  auto bytes = archiver.finishEncoding();
  ASSERT_OK(bytes);
  EXPECT_FALSE(KeyedUnarchiver::unarchiveObjectWithData(*bytes).ok()) << "no \"root\" key";
  // This overload names the top-level key to start from, so the same bytes that failed just above
  // now decode.
  auto object = KeyedUnarchiver::unarchiveObjectWithData(*bytes, "object");
  ASSERT_OK(object);
  EXPECT_EQ(object->value(), Value("payload"));

  auto u = KeyedUnarchiver::create(*bytes, CodingRegistry());
  ASSERT_OK(u);
  EXPECT_EQ((*u)->decodeInt32ForKey("small"), std::numeric_limits<int32_t>::min());
  EXPECT_EQ((*u)->decodeInt64ForKey("big"), std::numeric_limits<int64_t>::max());
  // Has to come before the out-of-range read, which sets the error. It shows that both extremes
  // are accepted when read at a fitting width.
  EXPECT_FALSE((*u)->error());
  // A 64-bit value read as 32 bits is out of range: absent, and the unarchiver says why.
  EXPECT_EQ((*u)->decodeInt32ForKey("big"), 0);
  EXPECT_TRUE((*u)->error());
}

// An archive laid out the way the platform's own archiver writes it: mutable strings with
// "NS.string", NSNull elements, dates, UIDs for every object.
TEST(KeyedArchiverTest, ReadsPlatformArchivesWrittenByPython) {
  testing::TempDir dir;
  // References are positions in the object list. Object 1 is the root, with keys at 2 to 5 and
  // values at 6, 8, 9 and 12, and the class entries are at 7 and 13 to 16. The date at 9 is used
  // twice: as the value of when and as the first element of the list.
  std::string script = R"PY(
import plistlib
from plistlib import UID
archive = {
  "$version": 100000, "$archiver": "NSKeyedArchiver", "$top": {"root": UID(1)},
  "$objects": [
    "$null",
    {"NS.keys": [UID(2), UID(3), UID(4), UID(5)], "NS.objects": [UID(6), UID(8), UID(9), UID(12)],
     "$class": UID(13)},
    "name", "list", "when", "blob",
    {"NS.string": "mutable text", "$class": UID(7)},
    {"$classname": "NSMutableString", "$classes": ["NSMutableString", "NSString", "NSObject"]},
    {"NS.objects": [UID(9), UID(10), UID(11), UID(0)], "$class": UID(14)},
    {"NS.time": 3600.5, "$class": UID(15)},
    42,
    {"$class": UID(16)},
    b"\x00\xff",
    {"$classname": "NSMutableDictionary", "$classes": ["NSMutableDictionary", "NSDictionary", "NSObject"]},
    {"$classname": "NSArray", "$classes": ["NSArray", "NSObject"]},
    {"$classname": "NSDate", "$classes": ["NSDate", "NSObject"]},
    {"$classname": "NSNull", "$classes": ["NSNull", "NSObject"]},
  ],
}
with open("archive.plist", "wb") as f:
    plistlib.dump(archive, f, fmt=plistlib.FMT_BINARY)
)PY";
  std::string output;
  ASSERT_EQ(testing::runPython(dir.path(), script, &output), 0) << output;
  // Parsing the file first separates a bad property list from a bad archive; the decoding below
  // works on the raw bytes.
  auto bytes = PropertyList::readFile(dir / "archive.plist");
  ASSERT_OK(bytes);
  std::ifstream in(dir / "archive.plist", std::ios::binary);
  Bytes raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto back = KeyedUnarchiver::unarchiveObjectWithData(raw);
  ASSERT_OK(back);
  // The archive's 3600.5 seconds since 2001 become seconds since 1970. The list ends in two nulls
  // of different origin, one from an NSNull object and one from a reference to entry 0, and both
  // decode to the same null value.
  Value expected = base::makeDictionary({
      {"name", Value("mutable text")},
      {"list",
       base::makeArray({Value(base::Date{978307200.0 + 3600.5}), Value(42), Value(), Value()})},
      {"when", Value(base::Date{978307200.0 + 3600.5})},
      {"blob", Value(Bytes{0x00, 0xFF})},
  });
  EXPECT_EQ(back->value(), expected) << back->value().debugDescription();
  EXPECT_TRUE(back->value().asDictionary()->isMutable());
}

// --- Malformed archives -----------------------------------------------------------------------

Value uid(uint64_t n) { return base::makeDictionary({{"CF$UID", Value::unsignedInteger(n)}}); }

// Wraps an object table in a valid frame. Unless a top is given, the root is object 1, so callers
// put a null text at 0 and their root next.
Value archiveWith(std::vector<Value> objects, Value top = Value()) {
  if (top.isNull()) top = base::makeDictionary({{"root", uid(1)}});
  return base::makeDictionary({{"$version", Value(100000)},
                               {"$archiver", Value("NSKeyedArchiver")},
                               {"$top", top},
                               {"$objects", Value(base::Array::make(std::move(objects)))}});
}

// Makes a class entry whose chain is the name itself followed by NSObject, which is enough for the
// container classes used below.
Value classInfo(const char* name) {
  return base::makeDictionary({{"$classname", Value(name)},
                               {"$classes", base::makeArray({Value(name), Value("NSObject")})}});
}

// An array object (at index 1) whose element refers to `element`.
Value arrayArchive(uint64_t element) {
  // The choice of element makes the case: 0 is the null entry and decodes, 1 is the array itself
  // and forms a cycle, and anything above 2 lies outside the table.
  return archiveWith(
      {Value("$null"),
       base::makeDictionary({{"NS.objects", base::makeArray({uid(element)})}, {"$class", uid(2)}}),
       classInfo("NSArray")});
}

// `depth` arrays, each holding the next.
Value deepArchive(size_t depth) {
  // Arrays start at index 2, so array i is at i + 2 and refers to i + 3; the last one refers to 0
  // instead. For depth 2, the array at 2 holds a reference to 3, and the one at 3 holds a
  // reference to the null entry.
  std::vector<Value> objects{Value("$null"), classInfo("NSArray")};
  for (size_t i = 0; i < depth; ++i) {
    objects.push_back(
        base::makeDictionary({{"NS.objects", base::makeArray({uid(i + 3 < depth + 2 ? i + 3 : 0)})},
                              {"$class", uid(1)}}));
  }
  return archiveWith(std::move(objects), base::makeDictionary({{"root", uid(2)}}));
}

// Many objects of one class entry whose "$classes" chain is long and ends in an accepted class:
// every object decodes as that ancestor. The chain is looked through once for the entry; once per
// object, this archive of under two megabytes would take many minutes.
TEST(KeyedUnarchiverTest, ObjectsSharingALongClassChainDecodeAsTheAncestor) {
  // Walking the chain for every object would take 40000 times 40000, or 1.6 billion, name
  // comparisons. There is no timer here: a slow lookup shows as a test that does not finish in
  // reasonable time.
  constexpr size_t kObjects = 40000;
  constexpr size_t kChain = 40000;
  // The accepted name comes last, after 40000 unknown ones, so the search has to go through the
  // entire chain to find it.
  std::vector<Value> chain{Value("TestMessageFromTheFuture")};
  chain.insert(chain.end(), kChain, Value("NSUnknownBase"));
  chain.push_back(Value("TestMessage"));
  std::vector<Value> elements;
  // Entry 1 is held by a null for the root array, whose elements are known only after the loop.
  // Entry 2 is the array class and entry 3 the class all the messages share.
  std::vector<Value> objects{
      Value("$null"), Value(), classInfo("NSArray"),
      base::makeDictionary({{"$classname", Value("TestMessageFromTheFuture")},
                            {"$classes", Value(base::Array::make(std::move(chain)))}})};
  for (size_t i = 0; i < kObjects; ++i) {
    // The size before the push is the index the next object will get, beginning at 4, so these two
    // lines must stay in this order.
    elements.push_back(uid(objects.size()));
    objects.push_back(base::makeDictionary({{"$class", uid(3)}}));
  }
  objects[1] = base::makeDictionary(
      {{"NS.objects", Value(base::Array::make(std::move(elements)))}, {"$class", uid(2)}});
  auto bytes = PropertyList::write(archiveWith(std::move(objects)), PropertyListFormat::Binary);
  ASSERT_OK(bytes);
  // Keeps the input small, so that the work comes from the shape of the archive and not from its
  // size.
  ASSERT_LT(bytes->size(), size_t{2} << 20);

  UnarchiveOptions ancestors{{"TestMessage"}, true};
  auto back = KeyedUnarchiver::unarchiveObjectWithData(*bytes, registry(), ancestors);
  ASSERT_OK(back);
  ASSERT_EQ(back->count(), kObjects);
  for (size_t i = 0; i < kObjects; ++i) {
    ASSERT_NE(back->at(i).objectAs<TestMessage>(), nullptr) << i;
  }
}

TEST(KeyedUnarchiverTest, MalformedArchivesDecodeAsAbsent) {
  // A well-formed archive of an array holding one null. The first cases each change one key of it,
  // so a refusal can be put down to that key.
  Value frame = arrayArchive(0);
  auto without = [&](const char* key) {
    // Works on a copy, because frame is used again by the cases that follow.
    auto d = frame.asDictionary()->copy(base::Mutability::Mutable);
    d->remove(key);
    return Value(d);
  };
  auto replaced = [&](const char* key, Value v) {
    auto d = frame.asDictionary()->copy(base::Mutability::Mutable);
    d->set(key, std::move(v));
    return Value(d);
  };
  struct Case {
    const char* name;
    Value archive;
  };
  // The first cases break the frame, the next ones the references and the nesting, and the rest
  // the objects themselves: a missing, false or unknown class, elements that are not references,
  // unequal counts of keys and values, and a number used as a key.
  std::vector<Case> cases = {
      {"no $objects", without("$objects")},
      {"no $top", without("$top")},
      {"wrong archiver", replaced("$archiver", Value("NSArchiver"))},
      {"wrong version", replaced("$version", Value(99))},
      {"empty objects", replaced("$objects", base::makeArray({}))},
      {"root out of range", archiveWith({Value("$null")})},
      {"element out of range", arrayArchive(1000000)},
      {"array holding itself", arrayArchive(1)},
      {"depth 10,000", deepArchive(10000)},
      {"object without class",
       archiveWith({Value("$null"), base::makeDictionary({{"NS.objects", base::makeArray({})}})})},
      {"class is not a class",
       archiveWith({Value("$null"), base::makeDictionary({{"$class", uid(0)}}), Value("NSArray")})},
      {"unknown class", archiveWith({Value("$null"), base::makeDictionary({{"$class", uid(2)}}),
                                     classInfo("NSFileHandle")})},
      {"elements not references",
       archiveWith(
           {Value("$null"),
            base::makeDictionary({{"NS.objects", base::makeArray({Value(1)})}, {"$class", uid(2)}}),
            classInfo("NSArray")})},
      {"keys and objects differ",
       archiveWith({Value("$null"),
                    base::makeDictionary({{"NS.keys", base::makeArray({uid(3)})},
                                          {"NS.objects", base::makeArray({})},
                                          {"$class", uid(2)}}),
                    classInfo("NSDictionary"), Value("k")})},
      {"key not a text",
       archiveWith({Value("$null"),
                    base::makeDictionary({{"NS.keys", base::makeArray({uid(3)})},
                                          {"NS.objects", base::makeArray({uid(3)})},
                                          {"$class", uid(2)}}),
                    classInfo("NSDictionary"), Value(5)})},
  };
  for (const Case& c : cases) {
    // Every case must still be a valid property list, so that the refusal comes from reading it as
    // an archive and not from parsing the file.
    auto bytes = PropertyList::write(c.archive, PropertyListFormat::Binary);
    ASSERT_OK(bytes) << c.name;
    auto r = KeyedUnarchiver::unarchiveObjectWithData(*bytes);
    EXPECT_FALSE(r.ok()) << c.name;
  }
  // Within the bounds the same shapes decode.
  auto shallow = PropertyList::write(deepArchive(100), PropertyListFormat::Binary);
  ASSERT_OK(shallow);
  EXPECT_OK(KeyedUnarchiver::unarchiveObjectWithData(*shallow));

  // One long text referred to by every element of an array: each reference is a copy, so the
  // copies count towards a bound instead of growing without one.
  std::vector<Value> refs(300, uid(3));
  // 300 references to one text of 1 MiB would decode to about 300 MiB, from an archive that holds
  // the text once and stays under 2 MiB.
  auto repeated = PropertyList::write(
      archiveWith({Value("$null"),
                   base::makeDictionary({{"NS.objects", Value(base::Array::make(std::move(refs)))},
                                         {"$class", uid(2)}}),
                   classInfo("NSArray"), Value(std::string(size_t{1} << 20, 'x'))}),
      PropertyListFormat::Binary);
  ASSERT_OK(repeated);
  ASSERT_LT(repeated->size(), size_t{2} << 20);
  EXPECT_FALSE(KeyedUnarchiver::unarchiveObjectWithData(*repeated).ok());

  // Size and object-count limits.
  auto ok = PropertyList::write(arrayArchive(0), PropertyListFormat::Binary);
  // This archive is well formed, so the two refusals below come from the lowered limits.
  ASSERT_OK(ok);
  UnarchiveOptions small;
  small.maxInputSize = 16;
  EXPECT_FALSE(KeyedUnarchiver::unarchiveObjectWithData(*ok, CodingRegistry(), small).ok());
  UnarchiveOptions few;
  // The archive has three entries, the null, the array and its class, which is one more than
  // allowed.
  few.maxObjects = 2;
  EXPECT_FALSE(KeyedUnarchiver::unarchiveObjectWithData(*ok, CodingRegistry(), few).ok());
  // Just the first six letters of a binary property list, with no version or content after them,
  // must be refused like any other bad input.
  EXPECT_FALSE(KeyedUnarchiver::unarchiveObjectWithData(Bytes{'b', 'p', 'l', 'i', 's', 't'}).ok());
}

}  // namespace
}  // namespace portico::platform
