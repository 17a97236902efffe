/*
 * Covers how DeviceProfile gets its values: built-in defaults, a dictionary laid over them, or a
 * property list file. The two ways in differ in strictness, which the tests pin down:
 * fromDictionary() keeps the default for a value it cannot use, while load() also refuses files
 * with numbers out of range or sample paths that are not readable files. The rest checks path
 * resolution, the vendor identifier, and the names taken from the real machine.
 */
#include "platform/device/DeviceProfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <vector>

#include "platform/storage/PropertyList.h"
#include "tests/support/Assertions.h"
#include "tests/support/TempDir.h"

namespace portico::platform {
namespace {

// Accepts any version digit; the derivation test checks the 4 separately.
const std::regex kUUIDForm("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");

TEST(DeviceProfileTest, DefaultsDescribeAPhone) {
  DeviceProfile device("com.portico.app");
  EXPECT_EQ(device.model(), "iPhone");
  EXPECT_EQ(device.machine(), "iPhone7,2");
  EXPECT_EQ(device.systemName(), "iOS");
  EXPECT_EQ(device.systemVersion(), "8.4");
  EXPECT_EQ(device.userInterfaceIdiom(), UserInterfaceIdiom::Phone);
  // The screen size is in points, and the scale turns it into pixels: 375 * 2 = 750 across.
  EXPECT_EQ(device.screenWidth() * device.screenScale(), 750);
  EXPECT_EQ(device.screenHeight() * device.screenScale(), 1334);
  EXPECT_FALSE(device.carrier().has_value());
  EXPECT_EQ(device.name(), DeviceProfile::hostName());
  EXPECT_TRUE(std::regex_match(device.identifierForVendor(), kUUIDForm));
  // Stable across objects (and so across launches) for the same vendor.
  EXPECT_EQ(device.identifierForVendor(), DeviceProfile("com.portico.other").identifierForVendor());
}

TEST(DeviceProfileTest, ProfileOverridesDefaults) {
  testing::TempDir dir;
  // The height is a real number and the width an integer, and both must be accepted. The
  // identifier is given in lowercase and comes back in uppercase.
  base::Value profile = base::makeDictionary({
      {"model", "iPad"},
      {"machine", "iPad4,1"},
      {"systemVersion", "7.1.2"},
      {"userInterfaceIdiom", "pad"},
      {"screenWidth", 768},
      {"screenHeight", 1024.0},
      {"screenScale", 2},
      {"name", "Test Pad"},
      {"identifierForVendor", "e621e1f8-c36c-495a-93fc-0c247a3e6e5f"},
      {"carrier", base::makeDictionary({{"carrierName", "Carrovia"},
                                        {"mobileCountryCode", "460"},
                                        {"mobileNetworkCode", "03"}})},
  });
  const auto path = dir / "DeviceProfile.plist";
  ASSERT_OK(PropertyList::writeFile(path, profile, PropertyListFormat::XML));
  auto loaded = DeviceProfile::load(path, "com.portico.app");
  ASSERT_OK(loaded);
  // Two steps: the first dereference opens the result, the second the pointer to the profile it
  // holds.
  const DeviceProfile& device = **loaded;
  EXPECT_EQ(device.model(), "iPad");
  EXPECT_EQ(device.localizedModel(), "iPhone");  // not in the profile
  EXPECT_EQ(device.machine(), "iPad4,1");
  EXPECT_EQ(device.systemVersion(), "7.1.2");
  EXPECT_EQ(device.userInterfaceIdiom(), UserInterfaceIdiom::Pad);
  EXPECT_EQ(device.screenWidth(), 768);
  EXPECT_EQ(device.screenHeight(), 1024);
  EXPECT_EQ(device.name(), "Test Pad");
  EXPECT_EQ(device.identifierForVendor(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  ASSERT_TRUE(device.carrier().has_value());
  EXPECT_EQ(device.carrier()->carrierName, "Carrovia");
  EXPECT_EQ(device.carrier()->mobileNetworkCode, "03");
  // A key missing from the carrier dictionary stays empty and does not invalidate the rest of the
  // carrier.
  EXPECT_EQ(device.carrier()->isoCountryCode, std::nullopt);
}

TEST(DeviceProfileTest, WrongTypesKeepDefaults) {
  // Each entry is unusable in its own way, by type, by unknown word or by range, and falls back by
  // itself. A negative scale keeps the default of 2 here, whereas load() refuses it.
  auto profile = base::Dictionary::make({
      {"model", 5},
      {"userInterfaceIdiom", "watch"},
      {"screenScale", -1},
      {"screenWidth", "wide"},
      {"identifierForVendor", "not-a-uuid"},
      {"carrier", "none"},
  });
  auto device = DeviceProfile::fromDictionary(*profile, "com.portico.app");
  DeviceProfile defaults("com.portico.app");
  EXPECT_EQ(device->model(), "iPhone");
  EXPECT_EQ(device->userInterfaceIdiom(), UserInterfaceIdiom::Phone);
  EXPECT_EQ(device->screenScale(), 2);
  EXPECT_EQ(device->screenWidth(), 375);
  EXPECT_EQ(device->identifierForVendor(), defaults.identifierForVendor());
  EXPECT_FALSE(device->carrier().has_value());
}

TEST(DeviceProfileTest, LoadingMissingAndDamagedFiles) {
  testing::TempDir dir;
  // A missing file is no error: the profile is then made of the defaults.
  auto missing = DeviceProfile::load(dir / "none.plist", "com.portico.app");
  ASSERT_OK(missing);
  EXPECT_EQ((*missing)->machine(), "iPhone7,2");

  // Cut off in the middle of the dictionary, so the parse fails, and the error keeps the Cocoa
  // domain rather than the profile's own.
  std::ofstream(dir / "bad.plist") << "<plist><dict><key>model</key>";
  auto bad = DeviceProfile::load(dir / "bad.plist", "com.portico.app");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().domain(), kCocoaErrorDomain);

  // A well-formed property list is still refused when its root is an array and not a dictionary.
  ASSERT_OK(
      PropertyList::writeFile(dir / "array.plist", base::makeArray({1}), PropertyListFormat::XML));
  EXPECT_FALSE(DeviceProfile::load(dir / "array.plist", "com.portico.app").ok());

  // A profile that is no file is refused with what it is, at once (a pipe without a writer
  // included).
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  // The link's target is its own name in the same folder, so following it ends in the system's
  // error for too many links.
  std::filesystem::create_symlink("loop", dir / "loop");
  const struct {
    std::filesystem::path path;
    std::string reason;
  } refused[] = {
      {dir / "pipe", (dir / "pipe").string() + " is a pipe (FIFO), not a file"},
      {"/dev/zero", "/dev/zero is a device, not a file"},
      {dir.path(), dir.path().string() + " is a folder, not a file"},
      {dir / "loop",
       (dir / "loop").string() + " cannot be read: Too many levels of symbolic links"},
  };
  for (const auto& c : refused) {
    auto loaded = DeviceProfile::load(c.path, "com.portico.app");
    ASSERT_FALSE(loaded.ok()) << c.path;
    EXPECT_EQ(loaded.error().domain(), kDeviceProfileErrorDomain);
    EXPECT_EQ(loaded.error().localizedDescription(), c.reason);
  }
}

// A profile file whose numbers are out of range or whose sample files cannot be sample files is
// refused with a one-line reason that names the key; values of another type still keep the
// defaults, and a profile within every range loads.
TEST(DeviceProfileTest, LoadingRefusesNumbersOutOfRangeAndUnusableSampleFiles) {
  testing::TempDir dir;
  std::ofstream(dir / "fixes.txt") << "0 1 2\n";
  // Four bytes are no complete sound file, yet the microphone case below loads: the check at load
  // time does not need valid audio.
  std::ofstream(dir / "sound.wav") << "RIFF";
  struct Case {
    const char* key;
    base::Value value;
    std::string reason;  // empty: loads
  };
  // The size and scale ranges exclude 0, so a width of 0 is refused. An orientation of 2.5 lies
  // between 1 and 6 but is refused too, since it is not a whole number. Relative sample paths
  // appear in the reason joined to the profile's folder, absolute ones as given. A word for the
  // width or a boolean for the orientation is a wrong type, not a bad number, and so loads.
  const std::vector<Case> cases = {
      {"screenWidth", base::Value(0), "screenWidth: 0 is out of range (above 0 to 10000)"},
      {"screenHeight", base::Value(1e12), "screenHeight: 1e+12 is out of range (above 0 to 10000)"},
      {"screenScale", base::Value(-1.5), "screenScale: -1.5 is out of range (above 0 to 10)"},
      {"orientation", base::Value(7), "orientation: 7 is out of range (1 to 6)"},
      {"orientation", base::Value(2.5), "orientation: 2.5 is out of range (1 to 6)"},
      {"locationAuthorization", base::Value(-1),
       "locationAuthorization: -1 is out of range (0 to 4)"},
      {"accelerometerSamples", base::Value("/dev/zero"),
       "accelerometerSamples: /dev/zero is a device, not a file"},
      {"microphone", base::Value("none.wav"),
       "microphone: " + (dir / "none.wav").string() + " cannot be read: No such file or directory"},
      {"headingSource", base::Value("."),
       "headingSource: " + (dir / ".").string() + " is a folder, not a file"},
      {"screenWidth", base::Value("wide"), ""},
      {"orientation", base::Value(true), ""},
      {"screenScale", base::Value(3), ""},
      {"locationSource", base::Value("fixes.txt"), ""},
      {"microphone", base::Value("sound.wav"), ""},
  };
  for (const Case& c : cases) {
    const auto path = dir / "profile.plist";
    // Each case overwrites the same file with a single key, so a refusal can come from that key
    // alone.
    ASSERT_OK(PropertyList::writeFile(path, base::Dictionary::make({{c.key, c.value}}),
                                      PropertyListFormat::XML));
    auto loaded = DeviceProfile::load(path, "com.portico.app");
    if (c.reason.empty()) {
      // The text after << is evaluated only if the expectation fails, so error() is not asked of a
      // result that is good.
      EXPECT_TRUE(loaded.ok()) << c.key << ": " << loaded.error().localizedDescription();
      continue;
    }
    ASSERT_FALSE(loaded.ok()) << c.key;
    EXPECT_EQ(loaded.error().domain(), kDeviceProfileErrorDomain);
    EXPECT_EQ(loaded.error().localizedDescription(), c.reason);
  }
}

TEST(DeviceProfileTest, PathsInAProfileFileResolveAgainstItsFolder) {
  testing::TempDir dir;
  auto profile = base::Dictionary::make({
      {"relative", "samples/motion.txt"},
      {"absolute", "/var/samples/gps.txt"},
      {"empty", ""},
      {"number", 3},
  });
  // The profile sits one folder below the test's own, which tells its folder apart from the others
  // a relative path could be resolved against.
  const auto path = dir / "profiles" / "phone.plist";
  std::filesystem::create_directories(path.parent_path());
  ASSERT_OK(PropertyList::writeFile(path, profile, PropertyListFormat::XML));
  auto loaded = DeviceProfile::load(path, "com.portico.app");
  ASSERT_OK(loaded);
  const DeviceProfile& device = **loaded;
  EXPECT_EQ(device.pathValue("relative"), dir / "profiles" / "samples/motion.txt");
  EXPECT_EQ(device.pathValue("absolute"), std::filesystem::path("/var/samples/gps.txt"));
  // No path comes from an empty string, from a value of another type, or from a key that is
  // absent.
  for (const char* key : {"empty", "number", "missing"}) {
    EXPECT_EQ(device.pathValue(key), std::nullopt) << key;
  }
  // value() gives the raw entry whatever its type, so the number that is no path can still be read
  // here.
  ASSERT_NE(device.value("number"), nullptr);
  EXPECT_EQ(device.value("number")->intValue(), 3);
  // Defaults are not entries: model() would answer "iPhone" here, but value() sees just what a
  // profile supplied and returns null.
  EXPECT_EQ(DeviceProfile("com.portico.app").value("model"), nullptr);
}

// The identifier depends on the machine id and on the vendor part of the application id.
// "com.vendor.one" and "com.vendor.two" share "com.vendor" and get the same one; another vendor or
// another machine id changes it.
TEST(DeviceProfileTest, VendorIdentifierDerivation) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  const std::string a = DeviceProfile::vendorIdentifierFor(id, "com.vendor.one");
  EXPECT_TRUE(std::regex_match(a, kUUIDForm)) << a;
  // Index 14 is the first digit of the third group: 8 digits, a hyphen, 4 digits and a hyphen come
  // before it.
  EXPECT_EQ(a[14], '4');  // a version 4 form
  EXPECT_EQ(a, DeviceProfile::vendorIdentifierFor(id, "com.vendor.two"));
  EXPECT_NE(a, DeviceProfile::vendorIdentifierFor(id, "org.other.one"));
  EXPECT_NE(
      a, DeviceProfile::vendorIdentifierFor("fedcba9876543210fedcba9876543210", "com.vendor.one"));
  EXPECT_EQ(a.find("01234567"), std::string::npos);  // the machine id does not show through
}

TEST(DeviceProfileTest, RealMachineComesFromTheSystem) {
  EXPECT_FALSE(DeviceProfile::realMachineName().empty());
  // The real machine name must differ from the default that machine() reports, which would show a
  // mix-up of the two.
  EXPECT_NE(DeviceProfile::realMachineName(), "iPhone7,2");
  EXPECT_FALSE(DeviceProfile::hostName().empty());
}

}  // namespace
}  // namespace portico::platform
