#include "container/BridgeOriginRule.h"

#include <optional>
#include <string_view>
#include <system_error>

#include "base/Log.h"
#include "base/Text.h"
#include "container/PTWhitelist.h"
#include "platform/net/ProxySettings.h"
#include "platform/net/URL.h"
#include "platform/storage/PathBeneath.h"

namespace portico::container {
namespace {

// Whether any segment of `path` is "." or "..".
bool hasDotSegment(std::string_view path) {
  size_t from = 0;
  while (from <= path.size()) {
    size_t slash = path.find('/', from);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view segment = path.substr(from, slash - from);
    if (segment == "." || segment == "..") return true;
    from = slash + 1;
  }
  return false;
}

// Whether `url` takes its origin from another document rather than naming one of its own.
bool inheritsOrigin(std::string_view url) {
  auto startsWith = [url](std::string_view prefix) {
    return url.size() >= prefix.size() &&
           base::text::equalsIgnoringCase(url.substr(0, prefix.size()), prefix);
  };
  return startsWith("about:") || startsWith("blob:");
}

}  // namespace

BridgeOriginRule::BridgeOriginRule(Settings settings) : settings_(std::move(settings)) {
  if (settings_.bundleFolder.empty()) return;
  std::error_code error;
  std::filesystem::path real = std::filesystem::canonical(settings_.bundleFolder, error);
  if (!error) realBundleFolder_ = std::move(real);
}

BridgeOriginRule::Verdict BridgeOriginRule::judge(
    std::span<const platform::WebDocument> lineage) const {
  const Verdict own = judgeOwn(lineage);
  if (!admits(own)) return own;
  // Every document that holds the caller, up to the page's own, may call too.
  for (size_t holder = 1; holder < lineage.size(); ++holder) {
    if (!admits(judgeOwn(lineage.subspan(holder)))) return Verdict::kRefusedHolder;
  }
  // A holder the view did not report: its origin is not known.
  if (lineage.back().parent != 0) return Verdict::kRefusedHolder;
  return Verdict::kAdmitted;
}

BridgeOriginRule::Verdict BridgeOriginRule::judgeOwn(
    std::span<const platform::WebDocument> lineage) const {
  if (lineage.empty()) return Verdict::kUnknownOrigin;
  const platform::WebDocument& caller = lineage.front();
  if (caller.opaque()) return Verdict::kOpaqueOrigin;
  if (caller.origin.empty()) return Verdict::kUnknownOrigin;
  std::optional<platform::net::URL> origin = platform::net::URL::parse(caller.origin);
  if (!origin) return Verdict::kUnknownOrigin;

  if (origin->hasScheme("https")) return Verdict::kAdmitted;
  if (origin->hasScheme("http")) {
    const std::string host = origin->host();
    if (platform::net::isLoopbackHost(host)) return Verdict::kAdmitted;
    if (settings_.cleartextPages && settings_.whitelist && settings_.whitelist->allowsHost(host)) {
      return Verdict::kAdmitted;
    }
    return Verdict::kCleartext;
  }
  if (origin->hasScheme("file")) {
    // The origin of a file names no path: the address does, the caller's own or, for a document
    // written into a frame, the nearest one up the lineage that has one. That document must be of
    // the same file origin: a frame holding a document of another origin gave it none.
    for (const platform::WebDocument& document : lineage) {
      if (document.origin != caller.origin) return Verdict::kOutsideBundle;
      if (inheritsOrigin(document.url)) continue;
      return fileInBundle(document.url) ? Verdict::kAdmitted : Verdict::kOutsideBundle;
    }
    return Verdict::kOutsideBundle;
  }
  return Verdict::kOtherScheme;
}

bool BridgeOriginRule::fileInBundle(const std::string& url) const {
  if (realBundleFolder_.empty()) return false;
  std::optional<platform::net::URL> parsed = platform::net::URL::parse(url);
  if (!parsed) return false;
  std::optional<std::string> path = parsed->fileSystemPath();
  if (!path || hasDotSegment(*path)) return false;
  // The path as the application handed it to the engine (the bundle folder as given) or as the
  // engine resolved it; then where it really leads.
  const std::filesystem::path named(*path);
  if (!platform::pathLiesBeneath(named, settings_.bundleFolder.lexically_normal(), false) &&
      !platform::pathLiesBeneath(named, realBundleFolder_, false)) {
    return false;
  }
  std::error_code error;
  std::filesystem::path real = std::filesystem::canonical(named, error);
  return !error && platform::pathLiesBeneath(real, realBundleFolder_, false);
}

std::string BridgeOriginRule::refusal(const platform::WebDocument& caller, Verdict verdict) {
  std::string why;
  switch (verdict) {
    case Verdict::kAdmitted:
      why = "it may call";
      break;
    case Verdict::kOpaqueOrigin:
      why = "a document of an opaque origin has no bridge";
      break;
    case Verdict::kUnknownOrigin:
      why = "a document whose origin is not known has no bridge";
      break;
    case Verdict::kCleartext:
      why = "a page sent without TLS, which anyone on the network path can rewrite, has no bridge";
      break;
    case Verdict::kOutsideBundle:
      why = "a file outside the application's bundle has no bridge";
      break;
    case Verdict::kOtherScheme:
      why = "a document of this origin has no bridge";
      break;
    case Verdict::kRefusedHolder:
      why = "a frame inside a page or frame without a bridge has none";
      break;
  }
  return "Refusing the calls of " +
         (caller.url.empty() ? std::string("a document") : base::logURL(caller.url)) + ": " + why;
}

}  // namespace portico::container
