#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/Value.h"
#include "container/PTPlugin.h"
#include "container/ServicePlugins.h"
#include "platform/runloop/WeakFactory.h"

namespace portico::platform {
class OperationQueue;
}

namespace portico::plugins {

// FileError codes the file system answers with (the W3C file-system API's names).
enum class FileError : int {
  kNotFound = 1,
  kSecurity = 2,
  kAbort = 3,
  kNotReadable = 4,
  kEncoding = 5,
  kNoModificationAllowed = 6,
  kSyntax = 8,
  kInvalidModification = 9,
  kQuotaExceeded = 10,
  kTypeMismatch = 11,
  kPathExists = 12,
};

// A sandboxed file system for the pages, shaped after the W3C file-system API: two roots, the
// application's tmp folder (type 0, "temporary") and its Documents folder (type 1, "persistent"),
// entries as small dictionaries, listing, metadata, creation, copy, move, removal, reading as text
// or data URL, writing, truncating, existence tests and free space (service "com.portico.file").
// Every action answers once (at once, but for reads; see below): successes through the success
// callback, failures through the error callback with status 1, a FileError code and the cast
// "window.localFileSystem._castError".
//
// Every path a page gives is normalised ("." and "..", and symbolic links of its existing part,
// resolved) and must lie inside one of the two roots, compared by whole path components;
// otherwise the action answers FileError::kSecurity and touches nothing (the existence tests and
// truncateFile answer 0). A path is then opened once, from its root's descriptor without following
// links (ConfinedFile.h), and worked on through that descriptor, removals and copies too: FIFOs
// and devices are refused without waiting, files are written only when they have one name, and
// nothing outside the roots is read, written or removed. A change (a write, a created, moved or
// removed entry, a copy) is answered once it is on disk, its folder flushed too. A name holding
// U+FFFD (the page's U+0000 arrives so) is refused like one holding ":", and so is one longer than
// the 255 bytes a file system holds (getFile's path, copyTo's and moveTo's new name), with
// FileError::kEncoding. The temporary files of writes under way are never listed.
//
// A file's name is bytes. The URI resolveLocalFileSystemURI takes is read by net::URL's
// fileSystemPath: its path decoded once, so "keep%23old" is "keep#old", and a text that could name
// two entries is refused with FileError::kEncoding. Names that are not UTF-8 cannot reach a page
// unchanged: listings leave them out (one log line names the folder and how many), and an answer
// that would carry one (an entry, metadata) is FileError::kEncoding instead. Reads of up to
// kReadLimit bytes, copies and recursive removals run on worker threads, one at a time each, and
// are answered later; a bigger file answers FileError::kNotReadable. Main thread only.
class PTFile : public container::PTPlugin, public container::FileMimeTypeSource {
 public:
  explicit PTFile(const container::PluginContext& context);
  // Waits for a read, copy or removal still running on a worker; its answer is dropped.
  ~PTFile() override;

  // The roots, normalised (no trailing "/").
  const std::string& appDocsPath() const { return appDocsPath_; }
  const std::string& appTempPath() const { return appTempPath_; }
  // "/" followed by the roots' last path components ("/Documents", "/tmp").
  const std::string& persistentPath() const { return persistentPath_; }
  const std::string& temporaryPath() const { return temporaryPath_; }

  // Page actions; each takes the callback id off the front of `arguments`.
  void requestFileSystem(base::Array& arguments, base::Dictionary& options);
  void resolveLocalFileSystemURI(base::Array& arguments, base::Dictionary& options);
  void getFile(base::Array& arguments, base::Dictionary& options);
  void getDirectory(base::Array& arguments, base::Dictionary& options);
  void getParent(base::Array& arguments, base::Dictionary& options);
  void getMetadata(base::Array& arguments, base::Dictionary& options);
  void getFileMetadata(base::Array& arguments, base::Dictionary& options);
  void remove(base::Array& arguments, base::Dictionary& options);
  void removeRecursively(base::Array& arguments, base::Dictionary& options);
  void copyTo(base::Array& arguments, base::Dictionary& options);
  void moveTo(base::Array& arguments, base::Dictionary& options);
  void readEntries(base::Array& arguments, base::Dictionary& options);
  void readFile(base::Array& arguments, base::Dictionary& options);
  void readAsDataURL(base::Array& arguments, base::Dictionary& options);
  void truncateFile(base::Array& arguments, base::Dictionary& options);
  void write(base::Array& arguments, base::Dictionary& options);
  void testFileExists(base::Array& arguments, base::Dictionary& options);
  void testDirectoryExists(base::Array& arguments, base::Dictionary& options);
  void getFreeDiskSpace(base::Array& arguments, base::Dictionary& options);

  // The entry dictionary {"isFile", "isDirectory", "fullPath", "name"} of `path`.
  static base::DictionaryRef getDirectoryEntry(std::string_view path, bool isDirectory);
  // Free bytes of the file system holding `path`; nothing when the system cannot tell.
  static std::optional<uint64_t> checkFreeDiskSpace(const std::string& path);
  // The MIME type for the extension of `path`: the platform's mapping, else "audio/mp4" for
  // "m4a", else "audio/wav" for an extension containing "wav"; nothing otherwise.
  std::optional<std::string> getMimeTypeFromPath(std::string_view path) const override;
  // appDocsPath when `path` contains persistentPath, appTempPath when it contains temporaryPath
  // (appTempPath when it contains both); empty when neither.
  std::string getAppPath(std::string_view path) const;
  // The most bytes a read for the page takes.
  static constexpr uint64_t kReadLimit = uint64_t{64} << 20;

  // Cuts the file at `path` (inside the roots) at `position` and answers the resulting length; 0
  // when the file cannot be opened for writing (it is never created).
  uint64_t truncateFileAtPosition(const std::string& path, uint64_t position) const;
  // False when `destination` is `source` or lies inside it (whole path components).
  static bool canCopyMoveSrc(std::string_view source, std::string_view destination);

  // `path` normalised, when it lies inside one of the roots; nothing otherwise.
  std::optional<std::string> confinedPath(std::string_view path) const;

 private:
  void answerError(FileError code, std::string_view callbackId);
  void answerEntry(std::string_view path, bool isDirectory, std::string_view callbackId);
  // Removes `path` (normalised, inside the roots, not a root) through its folder's descriptor:
  // an entry or an empty folder at once, a whole folder (`recursive`) on a worker, answered then.
  void doRemove(const std::string& path, std::string_view callbackId, bool recursive);
  void doCopyMove(base::Array& arguments, base::Dictionary& options, bool isCopy);
  void writeToFile(const std::string& path, std::string_view data, uint64_t position,
                   std::string_view callbackId);
  // Reads the file at `path` on a worker and answers `render` of its bytes (or the error).
  void readInBackground(const std::string& path, const std::string& callbackId,
                        std::function<std::string(const base::Bytes&)> render);
  // Runs `work` on the worker `queue` (made on first use; one task at a time) and gives the page
  // the answer `work` returns, on the main loop, while the plug-in lives.
  using Answering = std::function<void(PTFile&)>;
  void answerFromWorker(std::unique_ptr<platform::OperationQueue>& queue, const char* name,
                        std::function<Answering()> work);
  bool isRoot(std::string_view path) const;

  std::string appDocsPath_;
  std::string appLibraryPath_;
  std::string appTempPath_;
  std::string persistentPath_;
  std::string temporaryPath_;
  bool userHasAllowed_ = false;
  std::unique_ptr<platform::OperationQueue> readers_;   // made on the first read
  std::unique_ptr<platform::OperationQueue> changers_;  // copies and recursive removals
  platform::WeakFactory<PTFile> weak_{this};            // last: goes first
};

}  // namespace portico::plugins
