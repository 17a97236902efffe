#include "app/LaunchPaths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "app/LinuxPlatform.h"
#include "base/Log.h"
#include "base/Text.h"
#include "platform/storage/Sandbox.h"

namespace portico::app {
namespace {

// `path` as the process reaches it from its working folder (WebKit is given absolute names).
std::filesystem::path absoluteOf(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return ec ? path : absolute;
}

base::Error refusal(const std::string& text) {
  return base::Error::withDescription(kLaunchErrorDomain, kLaunchRefused, text);
}

}  // namespace

std::optional<std::string> unusableHome(const std::filesystem::path& home) {
  if (base::text::isValidUtf8(absoluteOf(home).native())) return std::nullopt;
  return "the app home " + base::logField(home.native()) +
         " is named in bytes that are not UTF-8, and the web view keeps its data only in folders "
         "named in UTF-8; name another home with --home DIR or PORTICO_HOME.";
}

base::Result<std::filesystem::path> bundleReachableByWebView(const std::filesystem::path& bundle,
                                                             const std::filesystem::path& home) {
  const std::filesystem::path absolute = absoluteOf(bundle);
  if (base::text::isValidUtf8(absolute.native())) return bundle;
  const std::filesystem::path link = home / kBundleLinkName;
  auto failed = [&](const std::string& why) {
    return refusal("the bundle folder " + base::logField(absolute.native()) +
                   " is named in bytes that are not UTF-8, which the web view cannot open, and "
                   "the link to it in the app home, " +
                   base::logField(link.native()) + ", " + why + ".");
  };
  struct stat st {};
  if (::lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    return failed("is taken by something that is not a link");
  }
  (void)platform::Sandbox(home).libraryDirectory();  // a failure shows in symlink() below
  // Made under a name of its own and renamed over the link an earlier launch left, so that the
  // link is never missing or half made.
  std::filesystem::path fresh = link;
  fresh += ".new";
  (void)::unlink(fresh.c_str());  // a leftover of a launch cut short; none is the usual case
  if (::symlink(absolute.c_str(), fresh.c_str()) != 0 ||
      ::rename(fresh.c_str(), link.c_str()) != 0) {
    const int error = errno;
    (void)::unlink(fresh.c_str());
    return failed(std::string("cannot be made: ") + std::strerror(error));
  }
  return link;
}

std::optional<std::string> unusableTemporaryFolder(std::string_view folder) {
  const std::string path(folder);
  if (path.empty() || path.front() != '/') return "is not an absolute path";
  if (!base::text::isValidUtf8(path)) {
    return "is named in bytes that are not UTF-8 (the web view's temporary files need a UTF-8 "
           "name)";
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? std::string("does not exist")
                           : std::string("cannot be reached: ") + std::strerror(errno);
  }
  if (!S_ISDIR(st.st_mode)) return "is not a folder";
  if (::access(path.c_str(), W_OK | X_OK) != 0) return "is not writable";
  return std::nullopt;
}

base::Status useUsableTemporaryFolder(const std::filesystem::path& homeTemporary) {
  const char* value = std::getenv("TMPDIR");
  const bool set = value != nullptr && *value != '\0';
  const std::string folder = set ? value : "/tmp";
  std::optional<std::string> problem = unusableTemporaryFolder(folder);
  if (!problem) return {};
  const std::string named = set ? "TMPDIR " + base::logField(folder)
                                : std::string("the temporary folder /tmp (TMPDIR is not set)");
  const std::filesystem::path own = absoluteOf(homeTemporary);
  if (std::optional<std::string> ownProblem = unusableTemporaryFolder(own.native())) {
    return refusal(named + " " + *problem + ", and the app home's temporary folder " +
                   base::logField(own.native()) + " " + *ownProblem + " either.");
  }
  // No thread runs yet (see the header): nobody reads the environment meanwhile.
  ::setenv("TMPDIR", own.c_str(), 1);
  base::log(named + " " + *problem + "; temporary files go to the app home's " +
            base::logField(own.native()) + " instead.");
  return {};
}

}  // namespace portico::app
