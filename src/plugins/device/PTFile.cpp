/*
 * Serves the page's file calls on two folders of the sandbox, documents and temporary. An action
 * takes its callback id off the arguments, turns the page's paths into normalised paths inside the
 * two roots, and hands an entry, a value or a FileError code back under that id. Recursive
 * removals, copies and whole-file reads go through answerFromWorker(), which runs them one at a
 * time on a queue and posts their answers to the main run loop; the other actions finish before
 * they return. So a call made later can be carried out before a copy or a recursive removal that
 * is still queued. The roots are set in the constructor and copied into each piece of work, so
 * that a worker need not touch the plug-in.
 */
#include "plugins/device/PTFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "base/Base64.h"
#include "base/Text.h"
#include "container/Categories.h"
#include "container/ContainerLog.h"
#include "container/PluginResult.h"
#include "platform/net/MIMEType.h"
#include "platform/net/URL.h"
#include "platform/runloop/OperationQueue.h"
#include "platform/runloop/RunLoop.h"
#include "platform/storage/Sandbox.h"
#include "plugins/common/ConfinedFile.h"
#include "plugins/common/PageFileNames.h"
#include "plugins/common/PageOptions.h"
#include "plugins/common/SandboxPaths.h"

namespace portico::plugins {
namespace fs = std::filesystem;
namespace {

using container::CommandStatus;
using container::PluginResult;

// Each of these goes out beside a result's value and names the page-side function meant for that
// kind of value.
constexpr const char* kCastError = "window.localFileSystem._castError";
constexpr const char* kCastFS = "window.localFileSystem._castFS";
constexpr const char* kCastEntry = "window.localFileSystem._castEntry";
constexpr const char* kCastEntries = "window.localFileSystem._castEntries";
constexpr const char* kCastDate = "window.localFileSystem._castDate";

// The platform's file error codes that the actions translate into FileError codes.
constexpr int kFileNoSuchFile = 4;
constexpr int kFileReadUnknown = 256;
constexpr int kFileReadTooLarge = 263;
constexpr int kFileWriteNoPermission = 513;
constexpr int kFileWriteOutOfSpace = 640;

// Groups errno values so that removalError() and copyMoveError() can each pick out the few they
// care about. 0 stands for everything not listed and lands in the caller's default: ENOTEMPTY, for
// example, becomes kAbort for a removal and kInvalidModification for a move.
int platformCodeFor(int error) {
  switch (error) {
    case ENOENT:
      return kFileNoSuchFile;
    case EACCES:
    case EPERM:
    case EROFS:
      return kFileWriteNoPermission;
    case ENOSPC:
    case EDQUOT:
      return kFileWriteOutOfSpace;
    case EFBIG:
      return kFileReadTooLarge;
    case EIO:
      return kFileReadUnknown;
    default:
      return 0;
  }
}

// Reads an argument as text without ever failing: a number 12 becomes "12", while a missing, null
// or otherwise typed argument becomes an empty string. The callers therefore can't tell a missing
// argument from an empty one. The bounds check has to stay ahead of at().
std::string textAt(const base::Array& arguments, size_t index) {
  if (index >= arguments.count()) return {};
  const base::Value& value = arguments.at(index);
  if (std::optional<std::string_view> text = value.asString()) return std::string(*text);
  if (value.isNumber()) return std::to_string(value.intValue());
  return {};
}

// The type check runs first, so find() is dereferenced only for a key that is there. A missing
// key, a value that doesn't count as a number, and 0 all read as false.
bool numberOption(const base::Dictionary& options, std::string_view key) {
  return container::valueForKeyIsNumber(options, key) && options.find(key)->boolValue();
}

// Trailing slashes are dropped first, so "/var/docs/" gives "docs" and not an empty name. The loop
// stops at one character, which leaves "/" itself; its name comes out empty.
std::string lastPathComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // A text without any slash is its own last component.
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// `base` joined with `component` as a path component: exactly one "/" between them.
std::string appendingPathComponent(std::string_view base, std::string_view component) {
  // "/a/" with "/b" gives "/a/b", and "/" with "b" gives "/b", because the base is never trimmed
  // below one character.
  std::string out(base);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  while (!component.empty() && component.front() == '/') component.remove_prefix(1);
  // An empty component, or one made of slashes alone, adds nothing: the trimmed base is returned
  // without a slash at its end.
  if (component.empty()) return out;
  // An empty base gets a slash too, so "" with "b" becomes "/b", an absolute path.
  if (out.empty() || out.back() != '/') out += '/';
  out.append(component);
  return out;
}

// Whether a name the page gives for a new entry can be made as asked. ":" is refused as the
// platform's path separator of old; U+FFFD stands for characters the page's text lost on its way
// in (U+0000 arrives so), and the entry would get another name than the page asked for. No file
// system here holds a name longer than 255 bytes: such a name is no path of the roots' either,
// and is refused as a name, not as a place outside them.
bool isMakeableName(std::string_view name) {
  // The limit is in bytes, not characters: 128 characters of two bytes each make 256 and are
  // refused, while a component of exactly 255 bytes passes.
  constexpr size_t kNameMaxBytes = 255;
  // The bytes since the last slash. The name may be a relative path such as "a/b", and each of its
  // components is measured by itself.
  size_t component = 0;
  for (char c : name) {
    component = c == '/' ? 0 : component + 1;
    if (component > kNameMaxBytes) return false;
  }
  // A NUL would also end the name early wherever it is handed to a system call as a C string.
  return name.find(':') == std::string_view::npos && name.find('\0') == std::string_view::npos &&
         name.find("\xEF\xBF\xBD") == std::string_view::npos;
}

// The FileError of a failed removal, logged (main thread: the log reads the settings).
FileError removalError(int error) {
  // Takes the error as a value instead of reading errno, because the failure may have happened on
  // a worker thread, whose errno is not visible here.
  container::containerLog(std::error_code(error, std::generic_category()).message());
  switch (platformCodeFor(error)) {
    case kFileNoSuchFile:
      return FileError::kNotFound;
    case kFileWriteNoPermission:
      return FileError::kNoModificationAllowed;
    // Whatever is neither missing nor forbidden, such as EBUSY or EIO, counts as an aborted
    // removal.
    default:
      return FileError::kAbort;
  }
}

// The FileError of a failed copy or move.
FileError copyMoveError(int error) {
  // Unlike removalError() this logs nothing, so a worker may call it too; doCopyMove() does so for
  // copies.
  switch (platformCodeFor(error)) {
    case kFileReadUnknown:
    case kFileReadTooLarge:
      return FileError::kNotReadable;
    case kFileWriteOutOfSpace:
      return FileError::kQuotaExceeded;
    case kFileWriteNoPermission:
      return FileError::kNoModificationAllowed;
    // ENOENT and EXDEV end here as well. The caller has already answered kNotFound for a source it
    // couldn't see, so ENOENT at this point means that something vanished in between.
    default:
      return FileError::kInvalidModification;
  }
}

using Roots = std::array<std::string, 2>;

// Copies (recursively) or renames `source` to `destination` (both normalised, inside `roots`)
// through their folders' descriptors, both folders flushed; 0, or the errno of the failure. A
// rename replaces a file or an empty folder at `destination` whole, in one step.
int copyOrMoveConfined(const std::string& source, const std::string& destination, bool isCopy,
                       const Roots& roots) {
  // Both folders are opened before anything changes. If either can't be reached inside the roots
  // the result is EXDEV, which platformCodeFor() doesn't list, so the page gets
  // kInvalidModification.
  ConfinedEntry from = openConfinedParent(source, {roots[0], roots[1]});
  ConfinedEntry to = openConfinedParent(destination, {roots[0], roots[1]});
  if (!from.ok() || !to.ok()) return EXDEV;
  // For a rename the folder that gains the entry is flushed before the one that loses it, so the
  // new name is asked onto the disk ahead of the old name's disappearance. The && chain stops at
  // the first failing call, which leaves that call's errno for the return below.
  bool done = isCopy ? copyTreeAt(from.folder.get(), from.name, to.folder.get(), to.name)
                     : ::renameat(from.folder.get(), from.name.c_str(), to.folder.get(),
                                  to.name.c_str()) == 0 &&
                           ::fsync(to.folder.get()) == 0 && ::fsync(from.folder.get()) == 0;
  // errno is read while both descriptors are still open; closing them, which happens after this
  // expression, could overwrite it.
  return done ? 0 : errno;
}

// 12 s and 500,000,000 ns give 12000 + 500 = 12500. The result is a double, so fractions of a
// millisecond are kept.
double millisecondsSinceEpoch(const struct timespec& time) {
  return static_cast<double>(time.tv_sec) * 1000.0 + static_cast<double>(time.tv_nsec) / 1e6;
}

}  // namespace

// The roots are normalised once here, since isRoot() later compares them with confined paths by
// plain string equality. persistentPath_ and temporaryPath_ hold just the last folder name behind
// a slash, the form getAppPath() looks for.
PTFile::PTFile(const container::PluginContext& context) : PTPlugin(context) {
  platform::Sandbox& sandbox = context.sandbox();
  appDocsPath_ = normalisedRoot(sandbox.documentsDirectory());
  appLibraryPath_ = normalisedRoot(sandbox.libraryDirectory());
  appTempPath_ = normalisedRoot(sandbox.temporaryDirectory());
  persistentPath_ = "/" + lastPathComponent(appDocsPath_);
  temporaryPath_ = "/" + lastPathComponent(appTempPath_);

  registerAction("requestFileSystem", &PTFile::requestFileSystem);
  registerAction("resolveLocalFileSystemURI", &PTFile::resolveLocalFileSystemURI);
  registerAction("getFile", &PTFile::getFile);
  registerAction("getDirectory", &PTFile::getDirectory);
  registerAction("getParent", &PTFile::getParent);
  registerAction("getMetadata", &PTFile::getMetadata);
  registerAction("getFileMetadata", &PTFile::getFileMetadata);
  registerAction("remove", &PTFile::remove);
  registerAction("removeRecursively", &PTFile::removeRecursively);
  registerAction("copyTo", &PTFile::copyTo);
  registerAction("moveTo", &PTFile::moveTo);
  registerAction("readEntries", &PTFile::readEntries);
  registerAction("readFile", &PTFile::readFile);
  registerAction("readAsDataURL", &PTFile::readAsDataURL);
  registerAction("truncateFile", &PTFile::truncateFile);
  registerAction("write", &PTFile::write);
  registerAction("testFileExists", &PTFile::testFileExists);
  registerAction("testDirectoryExists", &PTFile::testDirectoryExists);
  registerAction("getFreeDiskSpace", &PTFile::getFreeDiskSpace);
}

PTFile::~PTFile() {
  // No answer comes after this; the queue's destructor then waits for the running read.
  weak_.invalidate();
}

// Every path the page sends has to pass through here before it is used. An empty result means the
// path can't be placed inside either root; most actions answer that with kSecurity, while
// truncateFile() and the two tests answer 0.
std::optional<std::string> PTFile::confinedPath(std::string_view path) const {
  return resolveInsideRoots(path, {appDocsPath_, appTempPath_});
}

// An exact comparison, meant for a path that confinedPath() returned. The page's raw text could
// spell the same folder in another way and would not match.
bool PTFile::isRoot(std::string_view path) const {
  return path == appDocsPath_ || path == appTempPath_;
}

// The result carries status OK even here: the code travels as a plain number for kCastError to
// wrap, and sending it through error() is what makes it a failure for the page.
void PTFile::answerError(FileError code, std::string_view callbackId) {
  error(PluginResult::resultWithStatus(CommandStatus::OK, static_cast<int>(code), kCastError),
        callbackId);
}

void PTFile::answerEntry(std::string_view path, bool isDirectory, std::string_view callbackId) {
  // The page's text would carry another name than the entry's.
  if (!isNameForPage(path)) return answerError(FileError::kEncoding, callbackId);
  // The path goes out in full as fullPath, and it is this value that the page gives back, for
  // instance as the destination of copyTo or moveTo.
  success(PluginResult::resultWithStatus(
              CommandStatus::OK, base::Value(getDirectoryEntry(path, isDirectory)), kCastEntry),
          callbackId);
}

// isFile is simply the opposite of isDirectory, so anything that is no folder counts as a file.
// Nothing is looked up on disk: the caller has to know the kind already.
base::DictionaryRef PTFile::getDirectoryEntry(std::string_view path, bool isDirectory) {
  return base::Dictionary::make({{"isFile", !isDirectory},
                                 {"isDirectory", isDirectory},
                                 {"fullPath", std::string(path)},
                                 {"name", lastPathComponent(path)}});
}

// Multiplies the blocks open to ordinary processes by the fragment size, for example 1000 × 4096 =
// 4,096,000 bytes. Both factors are widened first, so the product can't overflow a 32-bit type.
// Without an answer from the system the result is empty, and the callers differ on that:
// requestFileSystem() goes ahead, getFreeDiskSpace() reports 0.
std::optional<uint64_t> PTFile::checkFreeDiskSpace(const std::string& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
}

// Goes by the name alone and never opens the file. The dot is sought in the last component, so
// "/a.b/c" has no extension, and neither has "name."; "photo.JPG" is looked up as "jpg".
std::optional<std::string> PTFile::getMimeTypeFromPath(std::string_view path) const {
  if (path.empty()) return std::nullopt;
  std::string name = lastPathComponent(path);
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot + 1 == name.size()) return std::nullopt;
  std::string extension = base::text::toLower(std::string_view(name).substr(dot + 1));
  // The platform's table has the first word; the two audio cases below apply just to extensions it
  // doesn't know.
  if (auto type = platform::net::knownMimeTypeForPathExtension(extension)) return type;
  if (extension == "m4a") return std::string("audio/mp4");
  // A match anywhere in the extension is enough, so "wave" is taken for audio/wav as well.
  if (extension.find("wav") != std::string::npos) return std::string("audio/wav");
  return std::nullopt;
}

// A match anywhere in the text counts, and the temporary folder's name is tried first: a path
// holding both names gives the temporary folder, one holding neither gives an empty string.
std::string PTFile::getAppPath(std::string_view path) const {
  if (path.find(temporaryPath_) != std::string_view::npos) return appTempPath_;
  if (path.find(persistentPath_) != std::string_view::npos) return appDocsPath_;
  return {};
}

// Returns the file's length after the cut, read back from the descriptor. A file of 100 bytes cut
// at 40 gives 40; cut at 150 it grows to 150, the new part reading as zeros. 0 is the answer for a
// file that can't be opened as well as for one that is now empty.
uint64_t PTFile::truncateFileAtPosition(const std::string& path, uint64_t position) const {
  ConfinedFile file = openConfined(path, {appDocsPath_, appTempPath_}, ConfinedAccess::kWriteFile);
  if (!file.ok()) return 0;
  // A length the file system refuses leaves the file as it was; its length is the answer then.
  if (::ftruncate(file.fd.get(), static_cast<off_t>(position)) == 0) (void)::fsync(file.fd.get());
  struct stat info {};
  return ::fstat(file.fd.get(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

// Tells whether a folder may go to `destination`, which must be neither the folder itself nor
// anything below it. Both paths have to be normalised, as they are compared as text.
bool PTFile::canCopyMoveSrc(std::string_view source, std::string_view destination) {
  if (destination == source) return false;
  // The slash at the end keeps siblings apart: with source "/d/a" the prefix is "/d/a/", which
  // refuses "/d/a/b" but lets "/d/ab" through.
  std::string prefix(source);
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  return destination.substr(0, prefix.size()) != prefix;
}

void PTFile::requestFileSystem(base::Array& arguments, base::Dictionary&) {
  std::string callbackId = popCallbackId(arguments);
  if (!verifyArguments(arguments, 2, callbackId, __FILE__, "requestFileSystem:withDict:")) return;
  auto type = static_cast<int32_t>(arguments.at(0).intValue());
  int64_t size = arguments.at(1).intValue();
  if (type > 1) return answerError(FileError::kNotFound, callbackId);
  // Type 0 is the temporary file system and type 1 the persistent one; the name sent below follows
  // the same test.
  const std::string& root = type == 0 ? appTempPath_ : appDocsPath_;
  if (!isNameForPage(root)) return answerError(FileError::kEncoding, callbackId);
  // The size is compared with the free space and nothing is reserved. If the free space can't be
  // told, the request is granted. A negative size turns into a huge unsigned number, so it exceeds
  // any known free space.
  std::optional<uint64_t> freeSpace = checkFreeDiskSpace(root);
  if (freeSpace && *freeSpace < static_cast<uint64_t>(size)) {
    return answerError(FileError::kQuotaExceeded, callbackId);
  }
  auto fileSystem = base::Dictionary::make({{"name", type == 0 ? "temporary" : "persistent"},
                                            {"root", base::Value(getDirectoryEntry(root, true))}});
  success(PluginResult::resultWithStatus(CommandStatus::OK, base::Value(fileSystem), kCastFS),
          callbackId);
}

void PTFile::resolveLocalFileSystemURI(base::Array& arguments, base::Dictionary&) {
  std::string callbackId = popCallbackId(arguments);
  if (!verifyArguments(arguments, 1, callbackId, __FILE__, "resolveLocalFileSystemURI:withDict:")) {
    return;
  }
  // The path is decoded once, as bytes: an escaped '#' or '?' stays in the name it is part of, and
  // a text that could name two files names none.
  std::optional<std::string> named = platform::net::URL::fileSystemPath(textAt(arguments, 0));
  // A text that can't be decoded to one path is an encoding error; a path that decodes well but
  // leads outside the roots is a security error below.
  if (!named) return answerError(FileError::kEncoding, callbackId);
  std::optional<std::string> path = confinedPath(*named);
  if (!path) return answerError(FileError::kSecurity, callbackId);
  std::error_code ec;
  // The overload with an error code doesn't throw; a failed lookup yields a status that doesn't
  // count as existing.
  fs::file_status status = fs::status(*path, ec);
  if (!fs::exists(status)) return answerError(FileError::kNotFound, callbackId);
  answerEntry(*path, fs::is_directory(status), callbackId);
}

// Shares all of getFile() by setting a marker in the options. The callback id must stay in
// `arguments`, because getFile() takes it off itself.
void PTFile::getDirectory(base::Array& arguments, base::Dictionary& options) {
  options.set("getDir", 1);
  getFile(arguments, options);
}

void PTFile::getFile(base::Array& arguments, base::Dictionary& options) {
  std::string callbackId = popCallbackId(arguments);
  if (!verifyArguments(arguments, 2, callbackId, __FILE__, "getFile:withDict:")) return;
  std::string parent = textAt(arguments, 0);
  std::string requested = textAt(arguments, 1);
  bool create = numberOption(options, "create");
  bool exclusive = numberOption(options, "exclusive");
  bool getDir = numberOption(options, "getDir");

  // Checked before any path is built, so an unusable name is reported as such even if the folder
  // is wrong too.
  if (!isMakeableName(requested)) return answerError(FileError::kEncoding, callbackId);
  // The page may send a full path in place of a name. With parent "/r/docs", "/r/docs/a.txt"
  // contains the parent and is used as it stands, while "a.txt" becomes "/r/docs/a.txt".
  std::string target = !parent.empty() && requested.find(parent) != std::string::npos
                           ? requested
                           : appendingPathComponent(parent, requested);
  std::optional<std::string> confined = confinedPath(target);
  // The target is judged after joining, so a name such as "../x" is measured by where it ends up.
  // The parent must lie inside the roots as well, even when the target was taken from the name
  // alone.
  if (!confined || !confinedPath(parent)) return answerError(FileError::kSecurity, callbackId);

  std::error_code ec;
  fs::file_status status = fs::status(*confined, ec);
  bool exists = fs::exists(status);
  bool isDirectory = fs::is_directory(status);
  // A plain lookup demands the right kind of entry. The checks after it settle the rest: a missing
  // entry is an error unless `create` is set, and `exclusive` has an effect just together with
  // `create`.
  if (exists && !create && isDirectory != getDir) {
    return answerError(FileError::kTypeMismatch, callbackId);
  }
  if (!exists && !create) return answerError(FileError::kNotFound, callbackId);
  if (exists && create && exclusive) return answerError(FileError::kPathExists, callbackId);
  if (!exists) {
    // Made inside the folder as opened, so a folder swapped for a link meanwhile is refused.
    bool created = false;
    ConfinedEntry entry = openConfinedParent(*confined, {appDocsPath_, appTempPath_});
    // Either is answered once its folder is flushed, so the new entry outlasts a power cut.
    if (getDir) {
      created = entry.ok() && makeFolderAt(entry.folder.get(), entry.name, 0755);
      if (!created) {
        // errno belongs to makeFolderAt() here and is read before logging can change it. If the
        // parent folder was refused without an error number, ELOOP is logged.
        int failure = entry.ok() ? errno : (entry.errorNumber ? entry.errorNumber : ELOOP);
        container::containerLog("error creating directory: " +
                                std::error_code(failure, std::generic_category()).message());
      }
    } else if (entry.ok()) {
      // The file must be new: one that appeared since the lookup above makes this fail with
      // kAbort. EINVAL from fsync means that the descriptor doesn't support flushing, and that is
      // no reason to report a file that was made as failed.
      created =
          openConfinedAt(entry.folder.get(), entry.name, ConfinedAccess::kCreateNewFile).ok() &&
          (::fsync(entry.folder.get()) == 0 || errno == EINVAL);
    }
    if (!created) return answerError(FileError::kAbort, callbackId);
  }
  answerEntry(*confined, getDir, callbackId);
}

void PTFile::getParent(base::Array& arguments, base::Dictionary&) {
  std::string callbackId = popCallbackId(arguments);
  if (!verifyArguments(arguments, 1, callbackId, __FILE__, "getParent:withDict:")) return;
  std::optional<std::string> path = confinedPath(textAt(arguments, 0));
  if (!path) return answerError(FileError::kSecurity, callbackId);
  // A root is its own parent, so the page can't climb out of the roots. Any other confined path
  // loses its last component: "/r/docs/a" gives "/r/docs".
  std::string parent = isRoot(*path) ? *path : path->substr(0, path->rfind('/'));
  std::error_code ec;
  fs::file_status status = fs::status(parent, ec);
  if (!fs::exists(status)) return answerError(FileError::kNotFound, callbackId);
  answerEntry(parent, fs::is_directory(status), callbackId);
}

// Works for files and folders alike, whereas getFileMetadata() answers kNotFound for a folder.
void PTFile::getMetadata(base::Array& arguments, base::Dictionary&) {
  std::string callbackId = popCallbackId(arguments);
  if (!verifyArguments(arguments, 1, callbackId, __FILE__, "getMetadata:withDict:")) return;
  std::optional<std::string> path = confinedPath(textAt(arguments, 0));
  if (!path) return answerError(FileError::kSecurity, callbackId);
  struct stat info {};
  if (::stat(path->c_str(), &info) != 0) {
    // Kept in a variable because building and writing the log line may change errno before the
    // answer is chosen.
    int failure = errno;
    container::containerLog("error getting metadata: " +
                            std::error_code(failure, std::generic_category()).message());
    return answerError(failure == ENOENT ? FileError::kNotFound : FileError::kAbort, callbackId);
  }
  auto metadata =
      base::Dictionary::make({{"modificationTime", millisecondsSinceEpoch(info.st_mtim)}});
  success(PluginResult::resultWithStatus(CommandStatus::OK, base::Value(metadata), kCastDate),
          callbackId);
}

void PTFile::getFileMetadata(base::Array& arguments, base::Dictionary&) {
  std::string callbackId = popCallbackId(arguments);
  if (!verifyArguments(arguments, 1, callbackId, __FILE__, "getFileMetadata:withDict:")) return;
  std::optional<std::string> path = confinedPath(textAt(arguments, 0));
  if (!path) return answerError(FileError::kSecurity, callbackId);
  struct stat info {};
  // Every failure of stat(), a denied permission included, reads as not found here; there is no
  // closer distinction as in getMetadata().
  if (::stat(path->c_str(), &info) != 0 || S_ISDIR(info.st_mode)) {
    return answerError(FileError::kNotFound, callbackId);
  }
  // This answer carries the name without passing through answerEntry(), so the check on the name
  // has to be made here.
  if (!isNameForPage(*path)) return answerError(FileError::kEncoding, callbackId);
  // The type is left empty whatever the extension is; the size goes out unsigned so that large
  // files keep their length.
  auto metadata = base::Dictionary::make(
      {{"size", base::Value::unsignedInteger(static_cast<uint64_t>(info.st_size))},
       {"fullPath", *path},
       {"type", ""},
       {"name", lastPathComponent(*path)},
       {"lastModifiedDate", millisecondsSinceEpoch(info.st_mtim)}});
  success(PluginResult::resultWithStatus(CommandStatus::OK, base::Value(metadata), kCastDate),
          callbackId);
}

void PTFile::remove(base::Array& arguments, base::Dictionary&) {
  std::string callbackId = popCallbackId(arguments);
  if (!verifyArguments(arguments, 1, callbackId, __FILE__, "remove:withDict:")) return;
  std::optional<std::string> path = confinedPath(textAt(arguments, 0));
  if (!path) return answerError(FileError::kSecurity, callbackId);
  // The roots themselves must survive, as every later call needs them.
  if (isRoot(*path)) return answerError(FileError::kNoModificationAllowed, callbackId);
  std::error_code ec;
  // Looks at the entry itself and not at what a link leads to, so a link whose target is gone can
  // still be removed and a link to a folder isn't taken for a folder.
  fs::file_status status = fs::symlink_status(*path, ec);
  if (!fs::exists(status)) return answerError(FileError::kNotFound, callbackId);
  // is_empty() gives false when the folder can't be read, so such a folder is refused like a full
  // one.
  if (fs::is_directory(status) && !fs::is_empty(*path, ec)) {
    return answerError(FileError::kInvalidModification, callbackId);
  }
  doRemove(*path, callbackId, false);
}

// Does not look whether the entry exists; the answer follows from what the removal on the worker
// returns.
void PTFile::removeRecursively(base::Array& arguments, base::Dictionary&) {
  std::string callbackId = popCallbackId(arguments);
  if (!verifyArguments(arguments, 1, callbackId, __FILE__, "removeRecursively:withDict:")) return;
  std::optional<std::string> path = confinedPath(textAt(arguments, 0));
  if (!path) return answerError(FileError::kSecurity, callbackId);
  if (isRoot(*path)) return answerError(FileError::kNoModificationAllowed, callbackId);
  doRemove(*path, callbackId, true);
}

void PTFile::doRemove(const std::string& path, std::string_view callbackId, bool recursive) {
  // A copy of the roots that the work below can own, since it runs after this method has returned.
  Roots roots{appDocsPath_, appTempPath_};
  if (!recursive) {
    int failure = removeConfined(path, {roots[0], roots[1]}, false);
    if (failure == 0) return success(PluginResult::resultWithStatus(CommandStatus::OK), callbackId);
    // A folder that filled meanwhile is still not empty.
    return answerError(
        failure == ENOTEMPTY ? FileError::kInvalidModification : removalError(failure), callbackId);
  }
  // A whole tree takes as long as it is large: its removal runs on a worker.
  answerFromWorker(
      changers_, "PTFile changes", [path, roots, id = std::string(callbackId)]() -> Answering {
        // The error number travels to the main thread inside the answer, where removalError() may
        // log it.
        int failure = removeConfined(path, {roots[0], roots[1]}, true);
        if (failure != 0) {
          return [failure, id](PTFile& self) { self.answerError(removalError(failure), id); };
        }
        return [id](PTFile& self) {
          self.success(PluginResult::resultWithStatus(CommandStatus::OK), id);
        };
      });
}

void PTFile::copyTo(base::Array& arguments, base::Dictionary& options) {
  doCopyMove(arguments, options, true);
}

void PTFile::moveTo(base::Array& arguments, base::Dictionary& options) {
  doCopyMove(arguments, options, false);
}

void PTFile::doCopyMove(base::Array& arguments, base::Dictionary& options, bool isCopy) {
  std::string callbackId = popCallbackId(arguments);
  if (!verifyArguments(arguments, 1, callbackId, __FILE__,
                       isCopy ? "copyTo:withDict:" : "moveTo:withDict:")) {
    return;
  }
  std::string sourceText = textAt(arguments, 0);
  // Without a second argument the entry keeps its name: "/r/docs/a.txt" goes to "a.txt" in the
  // destination folder.
  std::string newName =
      arguments.count() >= 2 ? textAt(arguments, 1) : lastPathComponent(sourceText);
  // The destination folder comes in the options, as the entry's fullPath, not among the arguments.
  // The check also makes the dereferences below valid.
  if (!container::valueForKeyIsString(options, "fullPath")) {
    return answerError(FileError::kNotFound, callbackId);
  }
  std::string destinationText(*options.find("fullPath")->asString());
  if (!isMakeableName(newName)) return answerError(FileError::kEncoding, callbackId);

  std::optional<std::string> source = confinedPath(sourceText);
  std::optional<std::string> destination = confinedPath(destinationText);
  std::optional<std::string> newPath =
      confinedPath(appendingPathComponent(destinationText, newName));
  if (!source || !destination || !newPath) return answerError(FileError::kSecurity, callbackId);
  // Both paths are normalised by now, so two spellings of the same place are recognised as one.
  if (*newPath == *source) return answerError(FileError::kInvalidModification, callbackId);

  std::error_code ec;
  // Source and new path are looked at without following links, so a link counts as a non-folder;
  // the destination is followed, so a link to a folder counts as one. A failed lookup shows up as
  // a missing entry, which is why `ec` isn't read.
  fs::file_status sourceStatus = fs::symlink_status(*source, ec);
  bool sourceIsDirectory = fs::is_directory(sourceStatus);
  bool destinationExists = fs::is_directory(fs::status(*destination, ec));
  fs::file_status newStatus = fs::symlink_status(*newPath, ec);
  bool newExists = fs::exists(newStatus);
  bool newIsDirectory = fs::is_directory(newStatus);

  if (!fs::exists(sourceStatus) || !destinationExists) {
    return answerError(FileError::kNotFound, callbackId);
  }
  // Applies to copy and move alike: a folder can't take the place of something that is no folder.
  if (sourceIsDirectory && newExists && !newIsDirectory) {
    return answerError(FileError::kInvalidModification, callbackId);
  }
  Roots roots{appDocsPath_, appTempPath_};
  if (isCopy) {
    // A folder copied into itself could go on meeting its own copy while it is being read.
    if (sourceIsDirectory && !canCopyMoveSrc(*source, *newPath)) {
      return answerError(FileError::kInvalidModification, callbackId);
    }
    // A copy never replaces anything, not even an empty folder; a move may, see below.
    if (newExists) return answerError(FileError::kPathExists, callbackId);
    // A copy takes as long as the source is large: it runs on a worker and is answered once it
    // is on disk.
    answerFromWorker(
        changers_, "PTFile changes",
        [from = *source, to = *newPath, roots, sourceIsDirectory, id = callbackId]() -> Answering {
          // Everything the work needs was captured by value; the plug-in is reached again only
          // through `self` in the answer, on the main thread.
          int failure = copyOrMoveConfined(from, to, true, roots);
          if (failure != 0) {
            // A copy queued before this one may have taken the name meanwhile.
            FileError code = failure == EEXIST ? FileError::kPathExists : copyMoveError(failure);
            return [code, id](PTFile& self) { self.answerError(code, id); };
          }
          return [to, sourceIsDirectory, id](PTFile& self) {
            self.answerEntry(to, sourceIsDirectory, id);
          };
        });
    return;
  }
  // Together with the checks around it this leaves three cases for the rename: nothing at the new
  // path, a non-folder over a non-folder, or a folder over an empty folder.
  if (!sourceIsDirectory && newIsDirectory) {
    return answerError(FileError::kInvalidModification, callbackId);
  }
  if (sourceIsDirectory && !canCopyMoveSrc(*source, *newPath)) {
    return answerError(FileError::kInvalidModification, callbackId);
  }
  // An unreadable folder counts as not empty here too, as is_empty() gives false on an error.
  if (newIsDirectory && !fs::is_empty(*newPath, ec)) {
    return answerError(FileError::kInvalidModification, callbackId);
  }
  // An entry at the new path (a file, or an empty folder) is replaced by the rename itself, so
  // nothing is removed by name and a failed move leaves it in place.
  if (int failure = copyOrMoveConfined(*source, *newPath, false, roots); failure != 0) {
    return answerError(copyMoveError(failure), callbackId);
  }
  answerEntry(*newPath, sourceIsDirectory, callbackId);
}

void PTFile::readEntries(base::Array& arguments, base::Dictionary&) {
  std::string callbackId = popCallbackId(arguments);
  if (!verifyArguments(arguments, 1, callbackId, __FILE__, "readEntries:withDict:")) return;
  std::optional<std::string> path = confinedPath(textAt(arguments, 0));
  if (!path) return answerError(FileError::kSecurity, callbackId);
  // The folder as opened, listed through its descriptor.
  ConfinedFile folder =
      openConfined(*path, {appDocsPath_, appTempPath_}, ConfinedAccess::kReadDirectory);
  if (!folder.ok()) return answerError(FileError::kNotFound, callbackId);
  std::error_code ec;
  fs::directory_iterator it(descriptorPath(folder.fd.get()), ec);
  if (ec) return answerError(FileError::kNotFound, callbackId);
  std::vector<std::string> names;
  // The overload with an error code doesn't throw: on a failure the iterator becomes the end
  // iterator and the loop stops.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    // A write under way (or one a crash cut short) is the writer's, not an entry of the page's.
    if (!isTemporaryFileName(name)) names.push_back(std::move(name));
  }
  // The entries carry this path at the front of their fullPath, so a folder path the page can't
  // represent fails the whole listing, whereas a single bad name is just left out.
  if (!isNameForPage(*path)) return answerError(FileError::kEncoding, callbackId);
  // A name that is no UTF-8 would reach the page as another name, maybe another entry's.
  if (std::string line = keepNamesForPage(names, *path); !line.empty()) {
    container::containerLog(line);
  }
  // The file system hands out names in no promised order; sorting by bytes gives the page the same
  // order each time.
  std::sort(names.begin(), names.end());
  base::ArrayRef entries = base::Array::make();
  for (const std::string& name : names) {
    struct stat info {};
    // Looked up relative to the open folder, so the names belong to the folder that was listed.
    // Links are followed, and an entry that vanished meanwhile or a link to nowhere is reported as
    // a file.
    bool isDirectory =
        ::fstatat(folder.fd.get(), name.c_str(), &info, 0) == 0 && S_ISDIR(info.st_mode);
    entries->append(
        base::Value(getDirectoryEntry(appendingPathComponent(*path, name), isDirectory)));
  }
  success(PluginResult::resultWithStatus(CommandStatus::OK, base::Value(entries), kCastEntries),
          callbackId);
}

void PTFile::readFile(base::Array& arguments, base::Dictionary&) {
  std::string callbackId = popCallbackId(arguments);
  if (!verifyArguments(arguments, 1, callbackId, __FILE__, "readFile:withDict:")) return;
  std::optional<std::string> path = confinedPath(textAt(arguments, 0));
  if (!path) return answerError(FileError::kSecurity, callbackId);
  // The renderer runs on the worker and uses nothing but the bytes it is given. It answers with
  // percent-escaped text, so the page receives the bytes in a form that fits into a string.
  readInBackground(*path, callbackId, [](const base::Bytes& bytes) {
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return base::text::percentEscape(text);
  });
}

void PTFile::readAsDataURL(base::Array& arguments, base::Dictionary&) {
  std::string callbackId = popCallbackId(arguments);
  if (!verifyArguments(arguments, 1, callbackId, __FILE__, "readAsDataURL:withDict:")) return;
  std::string given = textAt(arguments, 0);
  if (given.empty()) return answerError(FileError::kSyntax, callbackId);
  std::optional<std::string> path = confinedPath(given);
  if (!path) return answerError(FileError::kSecurity, callbackId);
  // Settled from the name before the file is opened, so a missing file with an unknown extension
  // is answered with kEncoding, not kNotFound.
  std::optional<std::string> mimeType = getMimeTypeFromPath(*path);
  if (!mimeType) return answerError(FileError::kEncoding, callbackId);
  // The type is copied into the renderer, which outlives this method. If the type is text/plain,
  // the three bytes "abc" come out as "data:text/plain;base64,YWJj".
  readInBackground(*path, callbackId, [type = *mimeType](const base::Bytes& bytes) {
    return "data:" + type + ";base64," + base::base64Encode(bytes);
  });
}

void PTFile::readInBackground(const std::string& path, const std::string& callbackId,
                              std::function<std::string(const base::Bytes&)> render) {
  // The file is opened, read and rendered on the worker, so the page's other calls are answered
  // meanwhile; a FIFO or a device is refused there without being opened, so the worker never
  // waits either. One read at a time: a page asking for many holds one file's bytes in memory,
  // not all.
  answerFromWorker(
      readers_, "PTFile readers",
      [path, roots = Roots{appDocsPath_, appTempPath_}, id = callbackId,
       render = std::move(render)]() -> Answering {
        // The answer for everything not singled out below: a file that can't be opened and a read
        // that breaks off are both reported as not found. A path found to lead outside becomes
        // kSecurity, a file above kReadLimit kNotReadable.
        FileError failure = FileError::kNotFound;
        ConfinedFile file = openConfined(path, {roots[0], roots[1]}, ConfinedAccess::kReadFile);
        if (file.failure == ConfinedFailure::kOutside) failure = FileError::kSecurity;
        if (file.ok()) {
          ConfinedFailure why = ConfinedFailure::kNone;
          std::optional<base::Bytes> bytes = readAllBounded(file.fd.get(), kReadLimit, &why);
          if (bytes) {
            // render() runs right here, while the answer is being built on the worker; what
            // crosses to the main thread is the finished text, not the file's bytes.
            return [text = render(*bytes), id](PTFile& self) {
              self.success(PluginResult::resultWithStatus(CommandStatus::OK, text), id);
            };
          }
          if (why == ConfinedFailure::kTooLarge) failure = FileError::kNotReadable;
        }
        return [failure, id](PTFile& self) { self.answerError(failure, id); };
      });
}

// Runs `work` on `queue` and its result on the main run loop. `work` must not use the plug-in,
// which belongs to the main thread; whatever needs it goes into the Answering that `work` returns.
void PTFile::answerFromWorker(std::unique_ptr<platform::OperationQueue>& queue, const char* name,
                              std::function<Answering()> work) {
  // Each queue is made at its first use. With one operation at a time the work on a queue keeps
  // its order, but readers_ and changers_ are independent: a read can overtake a copy asked for
  // before it.
  if (!queue) {
    queue = std::make_unique<platform::OperationQueue>(name);
    queue->setMaxConcurrentOperationCount(1);
  }
  // Fetched here, on the main thread, so that the worker holds just the loop and a weak handle.
  // Once the destructor has invalidated weak_, a late answer does nothing.
  platform::RunLoop* loop = &context().mainRunLoop();
  auto answer = weak_.bind([](PTFile& self, const Answering& give) { give(self); });
  queue->addOperationWithBlock([loop, answer, work = std::move(work)]() mutable {
    Answering give = work();
    loop->post([answer, give = std::move(give)]() mutable { answer(give); });
  });
}

void PTFile::truncateFile(base::Array& arguments, base::Dictionary&) {
  std::string callbackId = popCallbackId(arguments);
  if (!verifyArguments(arguments, 2, callbackId, __FILE__, "truncateFile:withDict:")) return;
  std::optional<std::string> path = confinedPath(textAt(arguments, 0));
  // A negative position survives the trip through the unsigned type: -1 becomes -1 again for
  // ftruncate(), which refuses it, and the answer is the length the file already has.
  uint64_t position = static_cast<uint64_t>(arguments.at(1).intValue());
  // Nothing is reported as an error from here on: a path outside the roots and a file that can't
  // be opened both give a success with length 0.
  uint64_t length = path ? truncateFileAtPosition(*path, position) : 0;
  success(PluginResult::resultWithStatus(CommandStatus::OK, base::Value::unsignedInteger(length)),
          callbackId);
}

void PTFile::write(base::Array& arguments, base::Dictionary&) {
  std::string callbackId = popCallbackId(arguments);
  if (!verifyArguments(arguments, 3, callbackId, __FILE__, "write:withDict:")) return;
  std::string given = textAt(arguments, 0);
  if (given.empty()) return answerError(FileError::kNotFound, callbackId);
  std::optional<std::string> path = confinedPath(given);
  if (!path) return answerError(FileError::kSecurity, callbackId);
  uint64_t position = static_cast<uint64_t>(arguments.at(2).intValue());
  // The data is read with textAt(), so a number is written as its decimal text, and anything else
  // that is no text counts as empty data.
  writeToFile(*path, textAt(arguments, 1), position, callbackId);
}

void PTFile::writeToFile(const std::string& path, std::string_view data, uint64_t position,
                         std::string_view callbackId) {
  // The file as it is: opened once, through folders that are no links, a regular file with one
  // name (a hard link would carry the write out of the roots).
  ConfinedEntry entry = openConfinedParent(path, {appDocsPath_, appTempPath_});
  if (!entry.ok()) {
    // A missing folder gives no stream to write through.
    return answerError(entry.failure == ConfinedFailure::kOutside ? FileError::kSecurity
                                                                  : FileError::kInvalidModification,
                       callbackId);
  }
  // Opened relative to the folder already held. kNotFound is the one failure that goes on, since
  // the write then makes the file; a folder, a link or anything else that is refused ends here.
  ConfinedFile file = openConfinedAt(entry.folder.get(), entry.name, ConfinedAccess::kWriteFile);
  if (!file.ok() && file.failure != ConfinedFailure::kNotFound) {
    return answerError(FileError::kInvalidModification, callbackId);
  }
  // A write that makes the file makes it under the name asked for, or not at all.
  if (!file.ok() && !isMakeableName(entry.name)) {
    return answerError(FileError::kEncoding, callbackId);
  }
  // A missing file counts as length 0, so the replacing branch below keeps nothing of it.
  const uint64_t oldLength = file.ok() ? file.size : 0;
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  if (data.empty()) {
    // Nothing to write fails, after the cut the write begins with.
    if (file.ok() && ::ftruncate(file.fd.get(), static_cast<off_t>(position)) == 0) {
      (void)::fsync(file.fd.get());  // the answer is a failure either way
    }
    return answerError(FileError::kInvalidModification, callbackId);
  }
  // Position and old length choose the way. On a file of 100 bytes, position 100 or 150 appends in
  // place, while 40 replaces the file. Position 0 replaces too, even for an empty file, which is
  // why the test asks for more than 0.
  bool written;
  if (file.ok() && position >= oldLength && position > 0) {
    // Past the end: appended in place, flushed, and cut back to the old length on failure.
    written = appendDurably(file.fd.get(), bytes, position, oldLength);
  } else {
    // The content changes before its end (or the file is new): the kept head and the new bytes
    // go to a new file that replaces the old one whole, so a crash leaves one or the other.
    struct stat info {};
    // The replacement is a new file, so the old one's permission bits have to be carried over;
    // 07777 strips the file type from st_mode. A file made by this write gets 0644.
    unsigned mode = file.ok() && ::fstat(file.fd.get(), &info) == 0 ? info.st_mode & 07777 : 0644;
    // Writing 10 bytes at 40 into a file of 100 keeps the first 40 and leaves 50; the old tail is
    // gone. min() stops the kept head at what exists: a new file asked for position 40 keeps 0
    // bytes and starts with the data. -1 says that there is no old file to take a head from.
    written = replaceFileAt(entry.folder.get(), entry.name, file.ok() ? file.fd.get() : -1,
                            std::min(position, oldLength), bytes, mode);
  }
  if (!written) {
    container::containerLog("error writing file: " +
                            std::error_code(errno, std::generic_category()).message());
    return answerError(FileError::kInvalidModification, callbackId);
  }
  // The number of bytes written, which for text beyond ASCII is more than its number of
  // characters.
  success(PluginResult::resultWithStatus(CommandStatus::OK,
                                         base::Value::integer(static_cast<int64_t>(data.size()))),
          callbackId);
}

void PTFile::testFileExists(base::Array& arguments, base::Dictionary&) {
  std::string callbackId = popCallbackId(arguments);
  if (!verifyArguments(arguments, 1, callbackId, __FILE__, "testFileExists:withDict:")) return;
  std::optional<std::string> path = confinedPath(textAt(arguments, 0));
  std::error_code ec;
  // Any existing entry counts, folders included. A path outside the roots answers 0 like a missing
  // one, without an error.
  bool exists = path && fs::exists(*path, ec);
  success(PluginResult::resultWithStatus(CommandStatus::OK, exists ? 1 : 0), callbackId);
}

void PTFile::testDirectoryExists(base::Array& arguments, base::Dictionary&) {
  std::string callbackId = popCallbackId(arguments);
  if (!verifyArguments(arguments, 1, callbackId, __FILE__, "testDirectoryExists:withDict:")) {
    return;
  }
  std::optional<std::string> path = confinedPath(textAt(arguments, 0));
  std::error_code ec;
  // Follows links, so a link to a folder counts as a folder; a file, a missing entry and a path
  // outside the roots all answer 0.
  bool exists = path && fs::is_directory(*path, ec);
  success(PluginResult::resultWithStatus(CommandStatus::OK, exists ? 1 : 0), callbackId);
}

void PTFile::getFreeDiskSpace(base::Array& arguments, base::Dictionary&) {
  std::string callbackId = popCallbackId(arguments);
  // Measured on the volume of the documents folder. The number goes out as text, and "0" also
  // stands for a size that couldn't be found out.
  std::optional<uint64_t> freeSpace = checkFreeDiskSpace(appDocsPath_);
  success(PluginResult::resultWithStatus(CommandStatus::OK, std::to_string(freeSpace.value_or(0))),
          callbackId);
}

}  // namespace portico::plugins
