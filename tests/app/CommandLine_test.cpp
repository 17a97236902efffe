/*
 * Checks how an argument list becomes an options value or an error, and what the help and version
 * texts contain. The tests hand their arguments to one small wrapper and read the result: on
 * success the option fields, on refusal the exact message. No state is shared between the tests,
 * so they may run in any order. Success is asserted before a field is read, and failure before the
 * message is.
 */
#include "app/CommandLine.h"

#include <gtest/gtest.h>

#include <vector>

namespace portico::app {
namespace {

// Taking the vector by value lets a test write its arguments as a braced list, and an empty list
// stands for a bare command line. The views point at string literals, so they stay valid after the
// vector is gone.
base::Result<CommandLineOptions> parse(std::vector<std::string_view> arguments) {
  return parseCommandLine(arguments);
}

TEST(CommandLineTest, ReadsEveryOptionInBothSpellings) {
  // Only --home uses the joined spelling here; the other values follow as separate arguments. The
  // URL and the JSON show that '=' and quotes inside a separate value are kept, and "b dir" that a
  // space does not split it.
  base::Result<CommandLineOptions> options =
      parse({"--bundle", "b dir", "--home=/h", "--open-url", "portico-app://x?a=b", "--screenshot",
             "out.png", "--exit-after-load", "--push", R"({"a":"1"})", "--device-profile",
             "profiles/pad.plist", "--camera", "shots"});
  ASSERT_TRUE(options.ok()) << options.error().localizedDescription();
  EXPECT_EQ(options->bundle, std::filesystem::path("b dir"));
  EXPECT_EQ(options->home, std::filesystem::path("/h"));
  EXPECT_EQ(options->openURL, "portico-app://x?a=b");
  EXPECT_EQ(options->screenshot, std::filesystem::path("out.png"));
  EXPECT_EQ(options->push, R"({"a":"1"})");
  EXPECT_EQ(options->deviceProfile, std::filesystem::path("profiles/pad.plist"));
  EXPECT_EQ(options->camera, std::filesystem::path("shots"));
  EXPECT_TRUE(options->exitAfterLoad);
  EXPECT_FALSE(options->help);
  EXPECT_FALSE(options->version);

  base::Result<CommandLineOptions> none = parse({});
  ASSERT_TRUE(none.ok());
  // An option not given must stay an empty optional, so one that wrongly got a default would make
  // this expression true.
  EXPECT_FALSE(none->bundle || none->home || none->openURL || none->screenshot || none->push ||
               none->deviceProfile || none->camera);
  EXPECT_FALSE(none->exitAfterLoad);
}

// --help and --version end the program with their text; --help names every option it reads and
// the environment variables a newcomer may need.
TEST(CommandLineTest, HelpAndVersionSayWhatTheProgramReads) {
  for (const char* asked : {"--help", "-h", "--version"}) {
    SCOPED_TRACE(asked);
    base::Result<CommandLineOptions> options = parse({asked});
    ASSERT_TRUE(options.ok());
    // The string_view makes this a comparison of text; comparing two const char pointers would
    // compare addresses. For "-h" it is false, so the next line expects help to be set.
    EXPECT_EQ(options->version, std::string_view(asked) == "--version");
    EXPECT_EQ(options->help, !options->version);
  }
  const std::string usage = usageText();
  for (const char* named :
       {"--bundle", "--home", "--device-profile", "--camera", "--open-url", "--push",
        "--screenshot", "--exit-after-load", "--ui-driver", "--version", "--help", "PORTICO_HOME",
        "PORTICO_AUDIO_SINK", "PORTICO_AUDIO_SOURCE", "PORTICO_GEOCODER_URL",
        "PORTICO_SYSTEM_BUS_ADDRESS", "PORTICO_SHARED", "PORTICO_START_FAILURE_DIALOG",
        "PORTICO_REQUIRE_SANDBOX"}) {
    EXPECT_NE(usage.find(named), std::string::npos) << named;
  }
  const std::string version = versionText();
  EXPECT_TRUE(version.starts_with("portico ")) << version;
  // "portico \n" is 9 characters long, so a text of 10 or more has something between the prefix
  // and the newline.
  EXPECT_GT(version.size(), std::string("portico \n").size()) << version;
  EXPECT_TRUE(version.ends_with("\n")) << version;
}

TEST(CommandLineTest, RefusesWhatItDoesNotKnow) {
  struct Case {
    std::vector<std::string_view> arguments;
    const char* problem;
  };
  // Messages are compared whole, so a change of wording in the parser must be repeated here. An
  // empty value, as in "--home=", is refused just like a missing one.
  const Case cases[] = {
      {{"--bundle"}, "--bundle needs a value"},
      {{"--home="}, "--home needs a value"},
      {{"--camera"}, "--camera needs a value"},
      {{"--exit-after-load=yes"}, "--exit-after-load takes no value"},
      {{"--version=2"}, "--version takes no value"},
      {{"--verbose"}, "unknown argument: --verbose"},
      {{"stray"}, "unknown argument: stray"},
      // Only one URL: a second lone one, or a lone one beside --open-url, is refused.
      {{"portico-app://a", "portico-app://b"}, "unknown argument: portico-app://b"},
      {{"portico-app://a", "--open-url", "portico-app://b"}, "--open-url repeats the URL given"},
      {{"--open-url", "portico-app://b", "portico-app://a"}, "unknown argument: portico-app://a"},
  };
  for (const Case& c : cases) {
    base::Result<CommandLineOptions> options = parse(c.arguments);
    ASSERT_FALSE(options.ok()) << c.problem;
    EXPECT_EQ(options.error().localizedDescription(), c.problem);
  }
}

// The desktop entry starts the program as "portico %u": a lone URL argument is the URL to open,
// whatever it holds, and none at all (from the menu) opens nothing.
TEST(CommandLineTest, ALoneURLIsTheURLToOpen) {
  // The first URL has a space in its query and the second nothing after its scheme; both must come
  // through unchanged.
  for (std::string_view url : {"opAccount1000012345://x?a=b c", "portico-app:"}) {
    base::Result<CommandLineOptions> options = parse({"--home", "/h", url});
    ASSERT_TRUE(options.ok()) << options.error().localizedDescription();
    EXPECT_EQ(options->openURL, url);
    EXPECT_EQ(options->home, std::filesystem::path("/h"));
  }
}

TEST(CommandLineTest, AValueMayLookLikeAnOption) {
  // --open-url takes the next argument whatever it looks like. Were --home read as an option here,
  // it would lack a value and the parse would fail.
  base::Result<CommandLineOptions> options = parse({"--open-url", "--home"});
  ASSERT_TRUE(options.ok());
  EXPECT_EQ(options->openURL, "--home");
  EXPECT_FALSE(options->home);
}

}  // namespace
}  // namespace portico::app
