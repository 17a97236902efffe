/*
 * Judges documents against the rule that decides which of them may call native code, and checks
 * the wording of a refusal. The fixture lays real files and links on disk, because the verdict on
 * a file page depends on what its address leads to there. Each test hands judge() a lineage, the
 * calling document first and then the documents that hold it, outward, and compares the verdict.
 * The large table goes through two rules that differ only in the cleartext setting, so a row shows
 * at once what that setting changes and what it must leave alone.
 */
#include "container/BridgeOriginRule.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/Value.h"
#include "container/PTWhitelist.h"
#include "tests/support/PlatformFixture.h"
#include "tests/support/TempDir.h"

namespace portico::container {
namespace {

using Verdict = BridgeOriginRule::Verdict;

// A bundle with a page, a link inside it that leads out of it, a file beside it, and another name
// for the bundle folder.
class BridgeOriginRuleTest : public portico::testing::PlatformFixture {
 protected:
  // The folders come first: an output stream does not create missing folders and fails silently,
  // and the links need their parent folder too. The body may use `temp` although it is declared
  // last, since members are built before the constructor body runs.
  BridgeOriginRuleTest() {
    std::filesystem::create_directories(bundle() / "www");
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before a rule looks at it.
    std::ofstream(bundle() / "www" / "index.html") << "<p>in";
    std::ofstream(temp / "outside.html") << "<p>out";
    // The link's own path lies in the bundle and its target does not, so a comparison of the path
    // text alone would give the wrong verdict for it.
    std::filesystem::create_symlink(temp / "outside.html", bundle() / "www" / "out.html");
    std::filesystem::create_symlink(bundle(), temp / "alias.app");
  }

  std::filesystem::path bundle() const { return temp / "Portico.app"; }
  std::string fileURL(const std::filesystem::path& path) const { return "file://" + path.string(); }

  // An empty `bundleFolder` selects the fixture's bundle, so this helper cannot build a rule
  // without a bundle. The tests use a default-constructed rule for that.
  BridgeOriginRule rule(bool cleartextPages,
                        std::filesystem::path bundleFolder = std::filesystem::path()) const {
    base::ArrayRef hosts = base::Array::make();
    hosts->append(base::Value("site.test"));
    hosts->append(base::Value("*.site.test"));
    BridgeOriginRule::Settings settings;
    settings.bundleFolder = bundleFolder.empty() ? bundle() : bundleFolder;
    settings.cleartextPages = cleartextPages;
    settings.whitelist = std::make_shared<PTWhitelist>(hosts);
    return BridgeOriginRule(std::move(settings));
  }

  // GoogleTest builds a new fixture for each test, so one test's files and links are not shared
  // with the next.
  portico::testing::TempDir temp;
};

// Leaves `parent` at its default, which the table relies on: a lineage that ends in such a
// document counts as complete. Setting `parent` on the last document says that a further holder
// exists.
platform::WebDocument document(std::string url, std::string origin) {
  platform::WebDocument d;
  d.url = std::move(url);
  d.origin = std::move(origin);
  return d;
}

// Each row is judged on its own, with no state carried over. The caller's own verdict is settled
// first and its holders are looked at after that, so a caller that fails by itself reports its own
// reason and not kRefusedHolder.
TEST_F(BridgeOriginRuleTest, AdmitsOnlyWhatNobodyOnTheWayCanRewrite) {
  const std::string in = fileURL(bundle() / "www" / "index.html");
  const std::string out = fileURL(temp / "outside.html");
  // Works on a copy and gives it a parent that no entry of the lineage stands for. The https page
  // would be admitted alone; with a holder nobody described it must end as kRefusedHolder.
  auto unreported = [](platform::WebDocument d) {
    d.parent = 7;
    return d;
  };
  struct Case {
    const char* name;
    // Order matters here. For about:srcdoc and about:blank with a file origin the address says
    // nothing about the file, so the verdict has to come from the documents after it: blank, then
    // srcdoc, then index.html in the bundle is admitted, while a blank one with nothing after it
    // is kOutsideBundle.
    std::vector<platform::WebDocument> lineage;  // the caller first
    Verdict off;                                 // without the cleartext opt-in
    Verdict on;                                  // with it
  };
  const std::vector<Case> cases = {
      {"https page of an allowed host",
       {document("https://site.test/a", "https://site.test")},
       Verdict::kAdmitted,
       Verdict::kAdmitted},
      {"https frame of another host",
       {document("https://other.test:8443/f", "https://other.test:8443")},
       Verdict::kAdmitted,
       Verdict::kAdmitted},
      {"http page of an allowed host",
       {document("http://site.test/a", "http://site.test")},
       Verdict::kCleartext,
       Verdict::kAdmitted},
      {"http page of an allowed subdomain on a port",
       {document("http://www.site.test:8080/a", "http://www.site.test:8080")},
       Verdict::kCleartext,
       Verdict::kAdmitted},
      {"http page of a host the list does not allow",
       {document("http://other.test/a", "http://other.test")},
       Verdict::kCleartext,
       Verdict::kCleartext},
      {"http page of a name that only starts like loopback",
       {document("http://localhost.other.test/", "http://localhost.other.test")},
       Verdict::kCleartext,
       Verdict::kCleartext},
      {"http localhost",
       {document("http://localhost:8080/a", "http://localhost:8080")},
       Verdict::kAdmitted,
       Verdict::kAdmitted},
      {"http 127.0.0.1",
       {document("http://127.0.0.1:8080/a", "http://127.0.0.1:8080")},
       Verdict::kAdmitted,
       Verdict::kAdmitted},
      {"http elsewhere in 127/8",
       {document("http://127.9.8.7/a", "http://127.9.8.7")},
       Verdict::kAdmitted,
       Verdict::kAdmitted},
      {"http [::1]",
       {document("http://[::1]:8080/a", "http://[::1]:8080")},
       Verdict::kAdmitted,
       Verdict::kAdmitted},
      {"file in the bundle", {document(in, "file://")}, Verdict::kAdmitted, Verdict::kAdmitted},
      {"file in the bundle with a query and a fragment",
       {document(in + "?x=1#top", "file://")},
       Verdict::kAdmitted,
       Verdict::kAdmitted},
      {"file outside the bundle",
       {document(out, "file://")},
       Verdict::kOutsideBundle,
       Verdict::kOutsideBundle},
      {"file named through the bundle with ..",
       {document(fileURL(bundle() / "www" / ".." / ".." / "outside.html"), "file://")},
       Verdict::kOutsideBundle,
       Verdict::kOutsideBundle},
      {"file named through the bundle with an escaped ..",
       {document(fileURL(bundle()) + "/www/%2e%2e/%2E%2E/outside.html", "file://")},
       Verdict::kOutsideBundle,
       Verdict::kOutsideBundle},
      {"file in the bundle named with .",
       {document(fileURL(bundle()) + "/./www/index.html", "file://")},
       Verdict::kOutsideBundle,
       Verdict::kOutsideBundle},
      {"link in the bundle that leads out",
       {document(fileURL(bundle() / "www" / "out.html"), "file://")},
       Verdict::kOutsideBundle,
       Verdict::kOutsideBundle},
      {"file in the bundle that does not exist",
       {document(fileURL(bundle() / "www" / "gone.html"), "file://")},
       Verdict::kOutsideBundle,
       Verdict::kOutsideBundle},
      {"the bundle folder itself",
       {document(fileURL(bundle()), "file://")},
       Verdict::kOutsideBundle,
       Verdict::kOutsideBundle},
      {"file of another machine",
       {document("file://host.test" + (bundle() / "www" / "index.html").string(), "file://")},
       Verdict::kOutsideBundle,
       Verdict::kOutsideBundle},
      {"srcdoc frame of a bundle page",
       {document("about:srcdoc", "file://"), document(in, "file://")},
       Verdict::kAdmitted,
       Verdict::kAdmitted},
      {"blank frame in a srcdoc frame of a bundle page",
       {document("about:blank", "file://"), document("about:srcdoc", "file://"),
        document(in, "file://")},
       Verdict::kAdmitted,
       Verdict::kAdmitted},
      {"srcdoc frame of a file outside the bundle",
       {document("about:srcdoc", "file://"), document(out, "file://")},
       Verdict::kOutsideBundle,
       Verdict::kOutsideBundle},
      {"blank file-origin frame in an https page",
       {document("about:blank", "file://"), document("https://site.test/", "https://site.test")},
       Verdict::kOutsideBundle,
       Verdict::kOutsideBundle},
      {"blank page of a file origin with no lineage",
       {document("about:blank", "file://")},
       Verdict::kOutsideBundle,
       Verdict::kOutsideBundle},
      {"blob of an https page",
       {document("blob:https://site.test/5f0c", "https://site.test")},
       Verdict::kAdmitted,
       Verdict::kAdmitted},
      {"blob of an http page of an allowed host",
       {document("blob:http://site.test/5f0c", "http://site.test")},
       Verdict::kCleartext,
       Verdict::kAdmitted},
      {"srcdoc frame of an http page of an allowed host",
       {document("about:srcdoc", "http://site.test"),
        document("http://site.test/", "http://site.test")},
       Verdict::kCleartext,
       Verdict::kAdmitted},
      {"sandboxed frame of a bundle page",
       {document("about:srcdoc", platform::kOpaqueOrigin), document(in, "file://")},
       Verdict::kOpaqueOrigin,
       Verdict::kOpaqueOrigin},
      {"data: document",
       {document("data:text/html,x", platform::kOpaqueOrigin)},
       Verdict::kOpaqueOrigin,
       Verdict::kOpaqueOrigin},
      {"origin not known", {document(in, "")}, Verdict::kUnknownOrigin, Verdict::kUnknownOrigin},
      {"no document", {}, Verdict::kUnknownOrigin, Verdict::kUnknownOrigin},
      {"ftp page of an allowed host",
       {document("ftp://site.test/a", "ftp://site.test")},
       Verdict::kOtherScheme,
       Verdict::kOtherScheme},
      // A frame calls only when every page or frame that holds it may: a refused holder may
      // script it or point and cover it as it likes. A holder the view did not report is unknown.
      {"bundle page in a file outside the bundle",
       {document(in, "file://"), document(out, "file://")},
       Verdict::kRefusedHolder,
       Verdict::kRefusedHolder},
      {"bundle page two frames down in a file outside the bundle",
       {document(in, "file://"), document(in + "?middle", "file://"), document(out, "file://")},
       Verdict::kRefusedHolder,
       Verdict::kRefusedHolder},
      {"srcdoc of a bundle page in a file outside the bundle",
       {document("about:srcdoc", "file://"), document(in, "file://"), document(out, "file://")},
       Verdict::kRefusedHolder,
       Verdict::kRefusedHolder},
      {"https page in an http page of an allowed host",
       {document("https://site.test/f", "https://site.test"),
        document("http://site.test/", "http://site.test")},
       Verdict::kRefusedHolder,
       Verdict::kAdmitted},
      {"https page in an opaque frame of a bundle page",
       {document("https://site.test/f", "https://site.test"),
        document("about:srcdoc", platform::kOpaqueOrigin), document(in, "file://")},
       Verdict::kRefusedHolder,
       Verdict::kRefusedHolder},
      {"https page in a document whose origin is not known",
       {document("https://site.test/f", "https://site.test"), document(in, "")},
       Verdict::kRefusedHolder,
       Verdict::kRefusedHolder},
      {"https page whose holder was not reported",
       {unreported(document("https://site.test/f", "https://site.test"))},
       Verdict::kRefusedHolder,
       Verdict::kRefusedHolder},
      {"a refused frame is refused for itself first",
       {document("http://other.test/", "http://other.test"), document(out, "file://")},
       Verdict::kCleartext,
       Verdict::kCleartext},
      {"https page in a bundle page",
       {document("https://site.test/f", "https://site.test"), document(in, "file://")},
       Verdict::kAdmitted,
       Verdict::kAdmitted},
      {"bundle page in a frame of a bundle page",
       {document(in + "?inner", "file://"), document(in + "?frame", "file://"),
        document(in, "file://")},
       Verdict::kAdmitted,
       Verdict::kAdmitted},
      {"loopback page in an https page",
       {document("http://127.0.0.1:8080/", "http://127.0.0.1:8080"),
        document("https://site.test/", "https://site.test")},
       Verdict::kAdmitted,
       Verdict::kAdmitted},
  };
  // Both rules share the bundle folder and the host list, so a difference between the two columns
  // can come only from the cleartext setting.
  const BridgeOriginRule off = rule(false);
  const BridgeOriginRule on = rule(true);
  for (const Case& c : cases) {
    // Adds the row's name to a failure message; without it a mismatch in this loop would show two
    // numbers and no hint of the row.
    SCOPED_TRACE(c.name);
    // The casts make a mismatch print as plain numbers, in the order in which the verdicts are
    // declared.
    EXPECT_EQ(static_cast<int>(off.judge(c.lineage)), static_cast<int>(c.off));
    EXPECT_EQ(static_cast<int>(on.judge(c.lineage)), static_cast<int>(c.on));
  }
}

// The bundle folder may be named through a link: its files are the bundle's by either name, and
// nothing outside it is.
TEST_F(BridgeOriginRuleTest, ABundleNamedThroughALinkKeepsItsFiles) {
  // The rule gets the link as its folder, while the pages below come by the link's name and by the
  // real one. Both must be admitted, so the names have to be resolved on both sides before they
  // are compared.
  const BridgeOriginRule viaAlias = rule(false, temp / "alias.app");
  struct Case {
    std::string url;
    Verdict verdict;
  };
  // The third row combines two links: alias.app leads to the bundle, and out.html inside it leads
  // out again. It is the final target that counts, so the verdict is kOutsideBundle.
  const std::vector<Case> cases = {
      {fileURL(temp / "alias.app" / "www" / "index.html"), Verdict::kAdmitted},
      {fileURL(bundle() / "www" / "index.html"), Verdict::kAdmitted},
      {fileURL(temp / "alias.app" / "www" / "out.html"), Verdict::kOutsideBundle},
      {fileURL(temp / "outside.html"), Verdict::kOutsideBundle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // A lineage of one document has no holder to refuse, so the verdict is about the file alone.
    const std::vector<platform::WebDocument> lineage{document(c.url, "file://")};
    EXPECT_EQ(static_cast<int>(viaAlias.judge(lineage)), static_cast<int>(c.verdict));
  }
  // Without a bundle no file is the bundle's.
  const std::vector<platform::WebDocument> page{
      document(fileURL(bundle() / "www" / "index.html"), "file://")};
  // The same page is admitted by the rule above, so the missing bundle folder is what turns the
  // verdict.
  EXPECT_EQ(static_cast<int>(BridgeOriginRule().judge(page)),
            static_cast<int>(Verdict::kOutsideBundle));
  // Loopback needs neither a bundle nor a host list: a rule with default settings still admits it.
  EXPECT_EQ(static_cast<int>(BridgeOriginRule().judge(
                std::vector<platform::WebDocument>{document("http://[::1]/", "http://[::1]")})),
            static_cast<int>(Verdict::kAdmitted));
}

// Calls refusal() without a rule object: the text depends on the document and the verdict passed
// in, not on settings. The user name, password, query and fragment must be gone, while scheme,
// host, port and path stay so that the page can still be found.
TEST_F(BridgeOriginRuleTest, TheRefusalNamesTheAddressWithoutItsSecrets) {
  EXPECT_EQ(BridgeOriginRule::refusal(document("http://user:pw@site.test:8080/pay?token=s3cret#k",
                                               "http://site.test:8080"),
                                      Verdict::kCleartext),
            "Refusing the calls of http://site.test:8080/pay: a page sent without TLS, which "
            "anyone on the network path can rewrite, has no bridge");
  // With no address to show, the text falls back to "a document" instead of leaving a gap in the
  // sentence.
  EXPECT_EQ(BridgeOriginRule::refusal(document("", ""), Verdict::kUnknownOrigin),
            "Refusing the calls of a document: a document whose origin is not known has no bridge");
}

}  // namespace
}  // namespace portico::container
