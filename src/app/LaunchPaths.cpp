#include "app/LaunchPaths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "app/LinuxPlatform.h"
#include "base/Environment.h"
#include "base/Log.h"
#include "base/Text.h"
#include "platform/storage/Sandbox.h"
#include "platform/storage/SqliteDatabase.h"

namespace portico::app {
namespace {

// `path` as the process reaches it from its working folder (WebKit is given absolute names).
std::filesystem::path absoluteOf(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return ec ? path : absolute;
}

// The longest path of a SQLite store in the home, relative to it: the web view's IndexedDB
// database of the bundle's own pages (their file: origin; the folder is the database name's
// SHA-256 in hexadecimal). The application's own databases (the address book, the statistics
// and advertisement stores), the pages' cookies (Library/Cookies/Cookies.sqlite) and the web
// view's HSTS and local storage are all shorter. A page names its storage plug-in databases
// itself and is answered with an error for a name too long.
constexpr std::string_view kLongestStoreFolder = "Library/WebKit/databases/indexeddb/v1/file__0/";
constexpr std::string_view kLongestStoreName = "/IndexedDB.sqlite3";
constexpr size_t kLongestStoreLength = kLongestStoreFolder.size() + 64 + kLongestStoreName.size();

base::Error refusal(const std::string& text) {
  return base::Error::withDescription(kLaunchErrorDomain, kLaunchRefused, text);
}

// Why no file can be made and written in the folder `path`; nothing when one can. Existence and
// permission bits do not tell: a full disk takes no data, and a folder of a kernel file system
// (/proc, /sys) passes access() for root and refuses every new name. A file of one block is
// made, written and removed again.
std::optional<std::string> cannotHoldAFile(const std::string& path) {
  std::string probe = path + "/.portico-probe-XXXXXX";
  const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
  if (fd < 0) return std::string("cannot hold a file: ") + std::strerror(errno);
  char block[4096] = {};
  size_t written = 0;
  int error = 0;
  while (written < sizeof block) {
    const ssize_t n = ::write(fd, block + written, sizeof block - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : ENOSPC;
      break;
    }
    written += static_cast<size_t>(n);
  }
  ::close(fd);
  (void)::unlink(probe.c_str());  // the file is empty or small; a failure leaves only that
  if (error != 0) return std::string("cannot hold a file: ") + std::strerror(error);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> unusableHome(const std::filesystem::path& home) {
  const std::filesystem::path absolute = absoluteOf(home);
  if (!base::text::isValidUtf8(absolute.native())) {
    return "the app home " + base::logField(home.native()) +
           " is named in bytes that are not UTF-8, and the web view keeps its data only in "
           "folders named in UTF-8; name another home with --home DIR or PORTICO_HOME.";
  }
  // SQLite resolves links before it opens a file, so the length that counts is the home's own.
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, ec);
  if (ec) resolved = absolute.lexically_normal();
  const size_t length = resolved.native().size();
  const size_t longest = platform::longestSqliteDatabasePath();
  const size_t store = kLongestStoreLength;
  if (length + 1 + store <= longest) return std::nullopt;
  return "the app home " + base::logField(resolved.native()) + " is " + std::to_string(length) +
         " bytes long, and the longest store kept in it, " + std::string(kLongestStoreFolder) +
         "<SHA-256 in hexadecimal>" + std::string(kLongestStoreName) + ", would be " +
         std::to_string(length + 1 + store) + " bytes long where SQLite opens databases of at " +
         "most " + std::to_string(longest) + " bytes; name a home of at most " +
         std::to_string(longest > store + 1 ? longest - store - 1 : 0) +
         " bytes with --home DIR or PORTICO_HOME.";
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
  return cannotHoldAFile(path);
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
  if (!base::setEnvironmentVariable("TMPDIR", own.native())) {
    return refusal(named + " " + *problem + ", and TMPDIR cannot name the app home's " +
                   base::logField(own.native()) + ".");
  }
  base::log(named + " " + *problem + "; temporary files go to the app home's " +
            base::logField(own.native()) + " instead.");
  return {};
}

}  // namespace portico::app
