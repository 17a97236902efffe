#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/Value.h"
#include "container/PTPlugin.h"
#include "container/PluginResult.h"
#include "plugins/common/ConfinedFile.h"

namespace portico::platform {
class NavigationController;
namespace net {
class URLConnection;
class URLRequest;
class URLResponse;
}  // namespace net
}  // namespace portico::platform

namespace portico::container {
class KWebViewController;
}

namespace portico::plugins {

class PTFileTransfer;

// One upload: answers the page with progress messages while the body is sent, then with the
// response body (any HTTP status) or the connection failure code 3. Owned by its plug-in until
// the connection ends. Main thread only.
class FileTransferDelegate {
 public:
  FileTransferDelegate(PTFileTransfer& command, std::string callbackId, std::string fileName);

  void didSendBodyData(int64_t totalBytesWritten, int64_t totalBytesExpectedToWrite);
  void didReceiveData(std::span<const uint8_t> data);
  void didFinishLoading();
  void didFailWithError();

  int64_t bytesWritten() const { return bytesWritten_; }

 private:
  PTFileTransfer& command_;
  std::string callbackId_;
  std::string fileName_;
  std::string responseData_;
  int64_t bytesWritten_ = 0;
  container::PluginResult aliveResult_;
};

// One download into the Documents folder. The body streams into a hidden temporary file beside the
// target, renamed into place when the load finishes and only when nothing is at the target by
// then; a failed or refused load removes it, so a partial body is never saved. Answers through
// `result`, status 1 with keep-callback set. When made for download-and-view it shows the file
// afterwards, for `caller`, and answers failures with status 9 instead. Owned by its plug-in until
// the connection ends. Main thread only.
class DownloadFileConnectionDelegate {
 public:
  DownloadFileConnectionDelegate(std::string fileName, std::string filePath, std::string callbackId,
                                 container::Caller caller, PTFileTransfer& command,
                                 bool viewAfterwards = false);
  ~DownloadFileConnectionDelegate();

  // Opens the temporary file; false when it cannot be made.
  bool open();
  // False when the response is not a success (status outside 200-299).
  bool didReceiveResponse(const platform::net::URLResponse& response);
  // False when the bytes cannot be written.
  bool didReceiveData(std::span<const uint8_t> data);
  void didFinishLoading();
  // The load failed (`saving`: the body could not be written).
  void didFailWithError(bool saving);

  // The response's Content-Length, 0 when absent or unusable.
  static int64_t getFileTotalLength(const platform::net::URLResponse& response);

 private:
  void discard();
  void answerFailure(std::string_view result, std::string_view viewText);
  std::string message(std::string_view result) const;

  std::string fileName_;
  std::string filePath_;
  std::string callbackId_;
  container::Caller caller_;
  PTFileTransfer& command_;
  bool viewAfterwards_;
  FileDescriptor folder_;      // the target's folder, opened inside Documents
  std::string targetName_;     // the target's name in folder_
  std::string temporaryName_;  // the body's file in folder_ while it loads
  FileDescriptor body_;
  int64_t received_ = 0;
  int64_t totalLength_ = 0;
  container::PluginResult result_;
};

// Moves files between the device and web servers for the pages and keeps a flat store of
// downloaded files in the application's Documents folder (service "com.portico.filetransfer"):
// multipart upload of a local file, download into Documents with progress messages,
// download-and-view in the in-app browser, and small file and folder actions on names relative
// to Documents. Names must be relative, without ".." components, and not name Documents itself;
// uploads read only files inside Documents or tmp and stream them from the file; downloads
// accept http and https URLs only. An upload to a host the loader's protocol hooks answer
// themselves (one off the whitelist), or redirected to one, fails with code 3 and sends nothing;
// the hooks govern downloads too. At most kMaximumRunningTransfers uploads and downloads run at
// once; later ones wait their turn (holding no descriptor) and are answered when they have run.
// Main thread only.
class PTFileTransfer : public container::PTPlugin {
 public:
  explicit PTFileTransfer(const container::PluginContext& context);
  ~PTFileTransfer() override;

  // True when a file or directory exists at the absolute `path` (the splash screen asks whether a
  // downloaded picture is there). Thread-safe.
  static bool isFileExist(std::string_view path);
  // True when a file or folder is at `path`, a path inside Documents a page named. The folders on
  // the way are opened and the entry is looked at without following any link, so a link planted
  // in Documents is no file here, whatever it points to: the page learns nothing of what lies
  // outside.
  bool fileExistsAtPath(std::string_view path) const;

  // Page actions; the callback id is element 0 of `arguments` (read, not removed).
  void upload(base::Array& arguments, base::Dictionary& options);
  void downloadFile(base::Array& arguments, base::Dictionary& options);
  void downloadFileAndView(base::Array& arguments, base::Dictionary& options);
  void deleteFile(base::Array& arguments, base::Dictionary& options);
  void getExistFiles(base::Array& arguments, base::Dictionary& options);
  void getFilePath(base::Array& arguments, base::Dictionary& options);
  void isFileExist(base::Array& arguments, base::Dictionary& options);
  void createFolder(base::Array& arguments, base::Dictionary& options);
  void isFolderExist(base::Array& arguments, base::Dictionary& options);
  void removeFolder(base::Array& arguments, base::Dictionary& options);
  // isFileExist and isFolderExist look without following links (see fileExistsAtPath()).
  // deleteFile and removeFolder remove through descriptors and never follow a link; createFolder
  // makes its folders inside Documents only, without following links. Each answers success once
  // its change is on disk. getExistFiles leaves out the temporary files of downloads under way.

  // Shows the file at the absolute `path` in the in-app browser (location type 0), in a new
  // navigation controller presented over the application's view controller, for `caller`: it
  // closes with that caller's document, and a caller that has ended is shown nothing.
  void openFileWithKWebViewController(const std::string& path,
                                      const container::Caller& caller = {});
  // The navigation controller of the last viewer shown, while it is open (a closed viewer is
  // not kept).
  std::shared_ptr<platform::NavigationController> nvgController() const;

  // The Documents folder, normalised.
  const std::string& documentsPath() const { return documentsPath_; }
  // The number of transfers running, and of those waiting to start.
  size_t runningTransfers() const { return transfers_.size(); }
  size_t waitingTransfers() const { return waiting_.size(); }
  static constexpr size_t kMaximumRunningTransfers = 16;

 private:
  friend class FileTransferDelegate;
  friend class DownloadFileConnectionDelegate;
  struct Transfer;

  void startUpload(const std::string& callbackId, const base::Dictionary& options);
  void startDownload(const std::string& url, const std::string& name, const std::string& callbackId,
                     bool viewAfterwards);
  void startDownloadNow(const std::string& url, const std::string& name,
                        const std::string& callbackId, bool viewAfterwards);
  // Runs `start`, for the running action's call, now when fewer than kMaximumRunningTransfers
  // run, otherwise once one ends, unless the call's document has ended by then; `start` runs as
  // that call's caller (caller()).
  void startWhenFree(std::function<void()> start);
  void startWaiting();
  // Ties the running transfer `id` to the document of the caller.
  void tieTransfer(uint64_t id);
  // Cancels the running transfer `id` (its document has ended): nobody is answered, and a
  // download's partial file is removed.
  void cancelTransfer(uint64_t id);
  bool isRefused(const platform::net::URLRequest& request) const;
  void finished(uint64_t id);
  void answer(const container::PluginResult& result, std::string_view callbackId, bool asError);
  // What is at `path` inside Documents, looked at as fileExistsAtPath() does: true for a folder,
  // false for another entry, nothing when nothing (or a link) is there.
  std::optional<bool> folderAt(std::string_view path) const;

  std::string documentsPath_;
  std::string temporaryPath_;
  std::string callbackId_;
  std::weak_ptr<container::KWebViewController> viewer_;  // the last one shown
  // The viewers shown, while they live, each tied to the document of its call.
  struct Viewer {
    std::weak_ptr<container::KWebViewController> viewer;
    container::DocumentTie tie;
  };
  std::vector<Viewer> viewers_;
  uint64_t nextTransfer_ = 1;
  std::map<uint64_t, std::unique_ptr<Transfer>> transfers_;
  // A transfer waiting for its turn, tied to the document of its call.
  struct Waiting {
    uint64_t serial = 0;
    std::function<void()> start;
    container::DocumentTie tie;
  };
  std::deque<Waiting> waiting_;
  uint64_t lastWaiting_ = 0;
  bool startingWaiting_ = false;
};

}  // namespace portico::plugins
