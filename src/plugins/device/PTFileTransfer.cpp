#include "plugins/device/PTFileTransfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/Number.h"
#include "container/ContainerLog.h"
#include "container/KWebViewController.h"
#include "container/json/JSON.h"
#include "platform/net/URL.h"
#include "platform/net/URLLoader.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLResponse.h"
#include "platform/runloop/RunLoop.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/ViewController.h"
#include "platform/webview/WebView.h"
#include "plugins/common/MultipartForm.h"
#include "plugins/common/PageFileNames.h"
#include "plugins/common/SandboxPaths.h"
#include "plugins/device/CallerWatches.h"

namespace portico::plugins {
namespace fs = std::filesystem;
namespace {

using container::CommandStatus;
using container::PluginResult;

constexpr std::string_view kBoundary = "*****com.portico.formBoundary";
constexpr const char* kCastTransferError = "navigator.fileTransfer._castTransferError";
constexpr const char* kCastUploadResult = "navigator.fileTransfer._castUploadResult";

std::string textOption(const base::Dictionary& options, std::string_view key) {
  const base::Value* value = options.find(key);
  std::optional<std::string_view> text;
  if (value) text = value->asString();
  return text ? std::string(*text) : std::string();
}

// The callback id at element 0 of the arguments, left where it is; empty when it is not a text.
std::string callbackIdInPlace(const base::Array& arguments) {
  if (arguments.empty()) return {};
  std::optional<std::string_view> text = arguments.at(0).asString();
  return text ? std::string(*text) : std::string();
}

// `text` as the content of a JSON string (without the quotes).
std::string jsonContent(std::string_view text) {
  base::Result<std::string> json = container::json::JSONStringWithOptions(
      base::Value(text), container::json::JCSerializeOptionNone, false);
  return json.ok() ? json.value() : std::string();
}

// The text a form value is written as: texts as they are, numbers by their value; nothing for
// other kinds.
std::optional<std::string> formValue(const base::Value& value) {
  if (std::optional<std::string_view> text = value.asString()) return std::string(*text);
  if (value.isBool()) return std::string(value.boolValue() ? "1" : "0");
  if (value.isInteger()) {
    if (auto u = value.asUInt64()) return std::to_string(*u);
    return std::to_string(value.intValue());
  }
  if (value.isReal()) return base::formatShortest(value.doubleValue());
  return std::nullopt;
}

bool isWebURL(const std::optional<platform::net::URL>& url) {
  return url && (url->hasScheme("http") || url->hasScheme("https")) && !url->host().empty();
}

int percentOf(int64_t done, int64_t total) {
  if (total <= 0) return 0;
  return static_cast<int>(static_cast<float>(done) / static_cast<float>(total) * 100.0f);
}

// A multipart body whose file part is read from the file as it is sent: the form text before
// the file's bytes, the file (its size as opened), and the text after. A file that shrinks
// meanwhile fails the read, so the server never gets fewer bytes than announced.
class MultipartFileBody final : public platform::net::URLRequestBodyStream {
 public:
  MultipartFileBody(std::string head, FileDescriptor file, uint64_t fileSize, std::string tail)
      : head_(std::move(head)),
        file_(std::move(file)),
        fileSize_(fileSize),
        tail_(std::move(tail)) {}

  uint64_t length() const override { return head_.size() + fileSize_ + tail_.size(); }

  base::Result<size_t> readAt(uint64_t offset, std::span<uint8_t> buffer) const override {
    size_t done = 0;
    while (done < buffer.size() && offset < length()) {
      std::span<uint8_t> rest = buffer.subspan(done);
      size_t n = 0;
      if (offset < head_.size()) {
        n = copyFrom(head_, offset, rest);
      } else if (offset < head_.size() + fileSize_) {
        const uint64_t at = offset - head_.size();
        const size_t want = static_cast<size_t>(std::min<uint64_t>(rest.size(), fileSize_ - at));
        const ssize_t got = ::pread(file_.get(), rest.data(), want, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return base::Error::withDescription("NSPOSIXErrorDomain", errno, "read");
        if (got == 0) break;  // the file ended before its size
        n = static_cast<size_t>(got);
      } else {
        n = copyFrom(tail_, offset - head_.size() - fileSize_, rest);
      }
      done += n;
      offset += n;
    }
    return done;
  }

 private:
  static size_t copyFrom(const std::string& text, uint64_t at, std::span<uint8_t> out) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), text.size() - at));
    std::memcpy(out.data(), text.data() + at, n);
    return n;
  }

  std::string head_;
  FileDescriptor file_;
  uint64_t fileSize_;
  std::string tail_;
};

}  // namespace

// A running connection and the object that answers for it.
struct PTFileTransfer::Transfer {
  std::unique_ptr<FileTransferDelegate> upload;
  std::unique_ptr<DownloadFileConnectionDelegate> download;
  std::unique_ptr<platform::net::URLConnection> connection;
  container::DocumentTie tie;  // cancels it with the document of its call
};

// ---- FileTransferDelegate

FileTransferDelegate::FileTransferDelegate(PTFileTransfer& command, std::string callbackId,
                                           std::string fileName)
    : command_(command),
      callbackId_(std::move(callbackId)),
      fileName_(std::move(fileName)),
      aliveResult_(PluginResult::resultWithStatus(CommandStatus::OK)) {
  aliveResult_.setKeepCallbackAsBool(true);
}

void FileTransferDelegate::didSendBodyData(int64_t totalBytesWritten,
                                           int64_t totalBytesExpectedToWrite) {
  bytesWritten_ = totalBytesWritten;
  aliveResult_.setMessage("{\"url\":\"" + jsonContent(fileName_) + "\",\"persent\":\"" +
                          std::to_string(percentOf(totalBytesWritten, totalBytesExpectedToWrite)) +
                          "\"}");
  command_.success(aliveResult_, callbackId_);
}

void FileTransferDelegate::didReceiveData(std::span<const uint8_t> data) {
  responseData_.append(reinterpret_cast<const char*>(data.data()), data.size());
}

void FileTransferDelegate::didFinishLoading() {
  auto done = base::Dictionary::make(
      {{"response", responseData_},
       {"bytesSent", static_cast<int>(std::min<int64_t>(bytesWritten_, INT32_MAX))},
       {"responseCode", nullptr}});
  command_.success(
      PluginResult::resultWithStatus(CommandStatus::OK, base::Value(done), kCastUploadResult),
      callbackId_);
}

void FileTransferDelegate::didFailWithError() {
  command_.error(PluginResult::resultWithStatus(CommandStatus::OK, 3, kCastTransferError),
                 callbackId_);
}

// ---- DownloadFileConnectionDelegate

DownloadFileConnectionDelegate::DownloadFileConnectionDelegate(
    std::string fileName, std::string filePath, std::string callbackId, container::Caller caller,
    PTFileTransfer& command, bool viewAfterwards)
    : fileName_(std::move(fileName)),
      filePath_(std::move(filePath)),
      callbackId_(std::move(callbackId)),
      caller_(std::move(caller)),
      command_(command),
      viewAfterwards_(viewAfterwards),
      result_(PluginResult::resultWithStatus(CommandStatus::OK)) {
  result_.setKeepCallbackAsBool(true);
}

DownloadFileConnectionDelegate::~DownloadFileConnectionDelegate() { discard(); }

bool DownloadFileConnectionDelegate::open() {
  // The folder is opened once inside Documents, following no link; the body goes to a file of
  // its own there and is put in place under the target's name only when complete.
  ConfinedEntry entry = openConfinedParent((fs::path(filePath_) / fileName_).string(), {filePath_});
  if (!entry.ok()) return false;
  body_ = createTemporaryFileAt(entry.folder.get(), &temporaryName_);
  if (!body_) return false;
  folder_ = std::move(entry.folder);
  targetName_ = std::move(entry.name);
  return true;
}

void DownloadFileConnectionDelegate::discard() {
  body_ = FileDescriptor();
  if (folder_ && !temporaryName_.empty()) {
    (void)::unlinkat(folder_.get(), temporaryName_.c_str(), 0);  // nothing to answer for it
  }
  temporaryName_.clear();
}

int64_t DownloadFileConnectionDelegate::getFileTotalLength(
    const platform::net::URLResponse& response) {
  std::optional<std::string> header = response.allHeaderFields().value("Content-Length");
  if (!header) return 0;
  int64_t length = 0;
  auto [end, ec] = std::from_chars(header->data(), header->data() + header->size(), length);
  return ec == std::errc() && length > 0 ? length : 0;
}

bool DownloadFileConnectionDelegate::didReceiveResponse(
    const platform::net::URLResponse& response) {
  int status = response.statusCode();
  if (status != 0 && (status < 200 || status > 299)) return false;
  // A new response (after a redirect) starts the body afresh.
  if (body_ && ::ftruncate(body_.get(), 0) != 0) return false;
  received_ = 0;
  totalLength_ = getFileTotalLength(response);
  return true;
}

bool DownloadFileConnectionDelegate::didReceiveData(std::span<const uint8_t> data) {
  if (!body_ || !writeAllAt(body_.get(), data, static_cast<uint64_t>(received_))) return false;
  received_ += static_cast<int64_t>(data.size());
  if (!viewAfterwards_) {
    result_.setMessage("{\"fileName\":\"" + jsonContent(fileName_) + "\",\"persent\":" +
                       std::to_string(percentOf(received_, totalLength_)) + "}");
    command_.success(result_, callbackId_);
  }
  return true;
}

std::string DownloadFileConnectionDelegate::message(std::string_view result) const {
  return "{\"fileName\":\"" + jsonContent(fileName_) + "\",\"result\":\"" + std::string(result) +
         "\"}";
}

void DownloadFileConnectionDelegate::answerFailure(std::string_view result,
                                                   std::string_view viewText) {
  discard();
  if (viewAfterwards_) {
    command_.error(PluginResult::resultWithStatus(CommandStatus::Error, viewText), callbackId_);
    return;
  }
  result_.setMessage(message(result));
  command_.error(result_, callbackId_);
}

void DownloadFileConnectionDelegate::didFinishLoading() {
  std::string target = (fs::path(filePath_) / fileName_).string();
  // Answered saved only once the file and its name are on disk. A file that appeared under the
  // name meanwhile is never replaced; it is what the page finds there.
  bool saved = body_ && ::fsync(body_.get()) == 0;
  if (body_ && ::close(body_.release()) != 0) saved = false;
  if (saved && !publishFileAt(folder_.get(), temporaryName_, targetName_, true) &&
      errno != EEXIST) {
    saved = false;
  }
  if (saved) temporaryName_.clear();  // published (or, with a file there, removed)
  if (!saved) return answerFailure("Failed to Download File", "Failed to Save file");
  discard();
  if (viewAfterwards_) {
    command_.openFileWithKWebViewController(target, caller_);
    return;
  }
  result_.setMessage(message("OK"));
  command_.success(result_, callbackId_);
}

void DownloadFileConnectionDelegate::didFailWithError(bool saving) {
  if (saving) return answerFailure("Failed to Download File", "Failed to Save file");
  answerFailure("Download File Failed", "Network Connection Failed!");
}

// ---- PTFileTransfer

PTFileTransfer::PTFileTransfer(const container::PluginContext& context) : PTPlugin(context) {
  documentsPath_ = normalisedRoot(context.sandbox().documentsDirectory());
  temporaryPath_ = normalisedRoot(context.sandbox().temporaryDirectory());
  registerAction("upload", &PTFileTransfer::upload);
  registerAction("downloadFile", &PTFileTransfer::downloadFile);
  registerAction("downloadFileAndView", &PTFileTransfer::downloadFileAndView);
  registerAction("deleteFile", &PTFileTransfer::deleteFile);
  registerAction("getExistFiles", &PTFileTransfer::getExistFiles);
  registerAction("getFilePath", &PTFileTransfer::getFilePath);
  registerAction("isFileExist",
                 static_cast<void (PTFileTransfer::*)(base::Array&, base::Dictionary&)>(
                     &PTFileTransfer::isFileExist));
  registerAction("createFolder", &PTFileTransfer::createFolder);
  registerAction("isFolderExist", &PTFileTransfer::isFolderExist);
  registerAction("removeFolder", &PTFileTransfer::removeFolder);
}

PTFileTransfer::~PTFileTransfer() = default;

bool PTFileTransfer::isFileExist(std::string_view path) {
  std::error_code ec;
  return !path.empty() && fs::exists(fs::path(std::string(path)), ec);
}

std::optional<bool> PTFileTransfer::folderAt(std::string_view path) const {
  // A link on the way or at the end is refused by the walk and the look, so what it points to
  // never changes the answer.
  ConfinedEntry entry = openConfinedParent(path, {documentsPath_});
  struct stat info {};
  if (!entry.ok() ||
      ::fstatat(entry.folder.get(), entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
      S_ISLNK(info.st_mode)) {
    return std::nullopt;
  }
  return S_ISDIR(info.st_mode);
}

bool PTFileTransfer::fileExistsAtPath(std::string_view path) const {
  return folderAt(path).has_value();
}

void PTFileTransfer::answer(const PluginResult& result, std::string_view callbackId, bool asError) {
  if (asError) {
    error(result, callbackId);
  } else {
    success(result, callbackId);
  }
}

void PTFileTransfer::finished(uint64_t id) {
  // The connection calls back from inside itself: let it return before it is destroyed.
  auto it = transfers_.find(id);
  if (it == transfers_.end()) return;
  std::shared_ptr<Transfer> done(std::move(it->second));
  transfers_.erase(it);
  done->tie.reset();
  if (done->connection) done->connection->cancel();
  context().mainRunLoop().post([done] {});
  startWaiting();
}

void PTFileTransfer::startWhenFree(std::function<void()> start) {
  // A document that has ended transfers nothing.
  if (callerEnded()) return;
  const uint64_t serial = ++lastWaiting_;
  // It starts as its caller, whenever it starts; while it waits, it never starts once its
  // document has ended.
  auto startAsCaller = [this, start = std::move(start), held = caller()] {
    CallerScope scope(*this, held);
    start();
  };
  waiting_.push_back(Waiting{serial, std::move(startAsCaller), tieToCaller([this, serial] {
                               std::erase_if(waiting_, [serial](const Waiting& waiting) {
                                 return waiting.serial == serial;
                               });
                             })});
  startWaiting();
}

void PTFileTransfer::startWaiting() {
  // A start that fails at once answers and returns without a transfer; the next one may go.
  if (startingWaiting_) return;
  startingWaiting_ = true;
  while (!waiting_.empty() && transfers_.size() < kMaximumRunningTransfers) {
    Waiting next = std::move(waiting_.front());
    waiting_.pop_front();
    next.tie.reset();  // the running transfer is tied anew
    next.start();
  }
  startingWaiting_ = false;
}

void PTFileTransfer::tieTransfer(uint64_t id) {
  // Looked up once tied: for a document that has ended, the tie cancels the transfer at once.
  container::DocumentTie tie = tieToCaller([this, id] { cancelTransfer(id); });
  if (auto it = transfers_.find(id); it != transfers_.end()) it->second->tie = std::move(tie);
}

void PTFileTransfer::cancelTransfer(uint64_t id) {
  auto it = transfers_.find(id);
  if (it == transfers_.end()) return;
  std::unique_ptr<Transfer> transfer = std::move(it->second);
  transfers_.erase(it);
  // Cancelled first, so the connection calls nothing back; the download's delegate then removes
  // its partial file as it goes.
  if (transfer->connection) transfer->connection->cancel();
  transfer.reset();
  startWaiting();
}

bool PTFileTransfer::isRefused(const platform::net::URLRequest& request) const {
  const std::shared_ptr<platform::net::URLLoader>& loader = context().platform.urlLoader;
  return loader && loader->protocolClassForRequest(request) != nullptr;
}

void PTFileTransfer::upload(base::Array& arguments, base::Dictionary& options) {
  // The file is opened when the upload starts: a waiting upload holds no descriptor.
  const std::string callbackId = callbackIdInPlace(arguments);
  startWhenFree([this, callbackId, options = options.copy(base::Mutability::Immutable)] {
    startUpload(callbackId, *options);
  });
}

void PTFileTransfer::startUpload(const std::string& callbackId, const base::Dictionary& options) {
  // Its document may have ended while it waited, inside the end of another transfer's.
  if (callerEnded()) return;
  auto fail = [&](int code, std::string_view log) {
    if (!log.empty()) container::containerLog(log);
    error(PluginResult::resultWithStatus(CommandStatus::OK, code, kCastTransferError), callbackId);
  };
  std::string filePath = textOption(options, "filePath");
  std::optional<platform::net::URL> server =
      platform::net::URL::parse(textOption(options, "server"));
  if (!isWebURL(server)) return fail(2, "File Transfer Error: Invalid server URL");
  // A path is taken as it is; a file URI's path is decoded once, and a URI that could name two
  // files names none.
  std::optional<std::string> named = !filePath.empty() && filePath.front() == '/'
                                         ? std::optional(filePath)
                                         : platform::net::URL::fileSystemPath(filePath);
  if (!named) return fail(1, "File Transfer Error: Invalid file path or URL");
  std::optional<std::string> path = resolveInsideRoots(*named, {documentsPath_, temporaryPath_});
  if (!path) return fail(1, {});
  // Opened once, following no link; a FIFO or a device is refused without waiting on it.
  ConfinedFile file =
      openConfined(*path, {documentsPath_, temporaryPath_}, ConfinedAccess::kReadFile);
  if (!file.ok()) return fail(1, {});

  platform::net::URLRequest request(*server);
  // A host the loader's hooks answer themselves (one off the whitelist) is not the page's
  // server: the upload fails as a connection would, and nothing is sent.
  if (isRefused(request)) return fail(3, {});
  request.setHTTPMethod("POST");
  base::DictionaryRef params = base::Dictionary::make();
  if (const base::Value* given = options.find("params")) {
    if (const base::Dictionary* dictionary = given->peekDictionary()) {
      params = dictionary->copy(base::Mutability::Mutable);
    }
  }
  if (const base::Value* cookie = params->find("__cookie")) {
    if (std::optional<std::string> text = formValue(*cookie)) request.setValue(*text, "Cookie");
    params->remove("__cookie");
    request.setHTTPShouldHandleCookies(false);
  }
  std::string boundary(kBoundary);
  request.setValue("multipart/form-data; boundary=" + boundary, "Content-Type");
  request.setValue("XMLHttpRequest", "X-Requested-With");
  if (webView()) {
    if (std::optional<platform::net::URLRequest> current = webView()->request()) {
      if (std::optional<std::string> agent = current->valueForHTTPHeaderField("User-agent")) {
        request.setValue(*agent, "User-Agent");
      }
    }
  }
  std::string body;
  params->forEach([&](const std::string& key, const base::Value& value) {
    if (value.isNull()) return true;
    std::optional<std::string> text = formValue(value);
    if (!text) return true;
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + escapeFormName(key) + "\"\r\n\r\n";
    body += *text + "\r\n";
    return true;
  });
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"" +
          escapeFormName(textOption(options, "fileKey")) + "\"; filename=\"" +
          escapeFormName(textOption(options, "fileName")) + "\"\r\n";
  body += "Content-Type: " + textOption(options, "mimeType") + "\r\n\r\n";
  request.setHTTPBodyStream(std::make_shared<MultipartFileBody>(
      std::move(body), std::move(file.fd), file.size, "\r\n--" + boundary + "--\r\n"));

  uint64_t id = nextTransfer_++;
  auto transfer = std::make_unique<Transfer>();
  transfer->upload =
      std::make_unique<FileTransferDelegate>(*this, callbackId, textOption(options, "fileName"));
  FileTransferDelegate* delegate = transfer->upload.get();
  platform::net::URLConnectionDelegate callbacks;
  callbacks.willSendRequest =
      [this, delegate, id](
          const platform::net::URLRequest& next,
          const platform::net::URLResponse&) -> std::optional<platform::net::URLRequest> {
    // A redirect may not carry the upload where the page could not send it.
    if (isRefused(next)) {
      delegate->didFailWithError();
      finished(id);
    }
    return next;
  };
  callbacks.didSendBodyData = [delegate](int64_t, int64_t total, int64_t expected) {
    delegate->didSendBodyData(total, expected);
  };
  callbacks.didReceiveData = [delegate](std::span<const uint8_t> data) {
    delegate->didReceiveData(data);
  };
  callbacks.didFinishLoading = [this, delegate, id] {
    delegate->didFinishLoading();
    finished(id);
  };
  callbacks.didFailWithError = [this, delegate, id](const base::Error&) {
    delegate->didFailWithError();
    finished(id);
  };
  transfer->connection = context().platform.urlLoader->start(request, std::move(callbacks));
  transfers_.emplace(id, std::move(transfer));
  tieTransfer(id);
}

void PTFileTransfer::startDownload(const std::string& url, const std::string& name,
                                   const std::string& callbackId, bool viewAfterwards) {
  // The body's file is made when the download starts: a waiting download holds no descriptor.
  startWhenFree([this, url, name, callbackId, viewAfterwards] {
    startDownloadNow(url, name, callbackId, viewAfterwards);
  });
}

void PTFileTransfer::startDownloadNow(const std::string& url, const std::string& name,
                                      const std::string& callbackId, bool viewAfterwards) {
  // Its document may have ended while it waited, inside the end of another transfer's.
  if (callerEnded()) return;
  uint64_t id = nextTransfer_++;
  auto transfer = std::make_unique<Transfer>();
  transfer->download = std::make_unique<DownloadFileConnectionDelegate>(
      name, documentsPath_, callbackId, caller(), *this, viewAfterwards);
  DownloadFileConnectionDelegate* delegate = transfer->download.get();
  std::optional<platform::net::URL> parsed = platform::net::URL::parse(url);
  if (!isWebURL(parsed)) return delegate->didFailWithError(false);
  if (!delegate->open()) return delegate->didFailWithError(true);

  platform::net::URLConnectionDelegate callbacks;
  callbacks.didReceiveResponse = [this, delegate, id](const platform::net::URLResponse& response) {
    if (!delegate->didReceiveResponse(response)) {
      delegate->didFailWithError(false);
      finished(id);
    }
  };
  callbacks.didReceiveData = [this, delegate, id](std::span<const uint8_t> data) {
    if (!delegate->didReceiveData(data)) {
      delegate->didFailWithError(true);
      finished(id);
    }
  };
  callbacks.didFinishLoading = [this, delegate, id] {
    delegate->didFinishLoading();
    finished(id);
  };
  callbacks.didFailWithError = [this, delegate, id](const base::Error&) {
    delegate->didFailWithError(false);
    finished(id);
  };
  transfer->connection =
      context().platform.urlLoader->start(platform::net::URLRequest(*parsed), std::move(callbacks));
  transfers_.emplace(id, std::move(transfer));
  tieTransfer(id);
}

void PTFileTransfer::downloadFile(base::Array& arguments, base::Dictionary& options) {
  callbackId_ = callbackIdInPlace(arguments);
  std::string name = textOption(options, "filename");
  std::optional<std::string> target = pathInsideRoot(documentsPath_, name);
  if (!target) {
    PluginResult refused = PluginResult::resultWithStatus(
        CommandStatus::OK,
        "{\"fileName\":\"" + jsonContent(name) + "\",\"result\":\"Failed to Download File\"}");
    refused.setKeepCallbackAsBool(true);
    return error(refused, callbackId_);
  }
  if (fileExistsAtPath(*target)) {
    return success(
        PluginResult::resultWithStatus(CommandStatus::OK, "{\"fileName\":\"" + jsonContent(name) +
                                                              "\",\"result\":\"File Exist\"}"),
        callbackId_);
  }
  startDownload(textOption(options, "url"), name, callbackId_, false);
}

void PTFileTransfer::downloadFileAndView(base::Array& arguments, base::Dictionary& options) {
  callbackId_ = callbackIdInPlace(arguments);
  if (!options.contains("filename")) {
    return error(PluginResult::resultWithStatus(CommandStatus::Error, "File Name is NULL!"),
                 callbackId_);
  }
  std::string name = textOption(options, "filename");
  std::optional<std::string> target = pathInsideRoot(documentsPath_, name);
  if (!target) {
    return error(PluginResult::resultWithStatus(CommandStatus::Error, "Failed to Save file"),
                 callbackId_);
  }
  if (fileExistsAtPath(*target)) return openFileWithKWebViewController(*target, caller());
  startDownload(textOption(options, "url"), name, callbackId_, true);
}

void PTFileTransfer::openFileWithKWebViewController(const std::string& path,
                                                    const container::Caller& caller) {
  std::shared_ptr<platform::ViewController> main = appViewController();
  if (!main || caller.ended()) return;
  auto browser = container::KWebViewController::present(main, path, 0, context().platform);
  if (!browser) return;
  viewer_ = browser;
  std::erase_if(viewers_, [](const Viewer& shown) { return shown.viewer.expired(); });
  std::weak_ptr<container::KWebViewController> shown = browser;
  viewers_.push_back(Viewer{shown, tieToCaller(caller, [shown] {
                              std::shared_ptr<container::KWebViewController> open = shown.lock();
                              if (open && open->isOpen()) open->cancel();
                            })});
}

std::shared_ptr<platform::NavigationController> PTFileTransfer::nvgController() const {
  std::shared_ptr<container::KWebViewController> viewer = viewer_.lock();
  return viewer ? viewer->nvgController() : nullptr;
}

void PTFileTransfer::deleteFile(base::Array& arguments, base::Dictionary& options) {
  callbackId_ = callbackIdInPlace(arguments);
  std::optional<std::string> target =
      pathInsideRoot(documentsPath_, textOption(options, "filename"));
  // Removed through descriptors, never by name, so a folder swapped for a link meanwhile cannot
  // lead the removal out of Documents.
  int failure = target ? removeConfined(*target, {documentsPath_}, true) : ENOENT;
  if (failure == 0) {
    return success(PluginResult::resultWithStatus(CommandStatus::OK, "OK"), callbackId_);
  }
  std::string text = failure != ENOENT ? std::generic_category().message(failure) : "Fail";
  error(PluginResult::resultWithStatus(CommandStatus::Error, text), callbackId_);
}

void PTFileTransfer::getExistFiles(base::Array& arguments, base::Dictionary&) {
  callbackId_ = callbackIdInPlace(arguments);
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(documentsPath_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // A download under way is not a file of the page's yet.
    if (!isTemporaryFileName(name)) names.push_back(std::move(name));
  }
  // A name that is no UTF-8 would reach the page as another name, maybe another file's.
  if (std::string line = keepNamesForPage(names, documentsPath_); !line.empty()) {
    container::containerLog(line);
  }
  std::sort(names.begin(), names.end());
  base::ArrayRef list = base::Array::make();
  for (std::string& name : names) list->append(std::move(name));
  base::Result<std::string> json = container::json::JSONString(
      base::Value(base::Dictionary::make({{"filelist", base::Value(list)}})));
  success(PluginResult::resultWithStatus(CommandStatus::OK,
                                         "FileList = " + (json.ok() ? json.value() : "") + ";"),
          callbackId_);
}

void PTFileTransfer::getFilePath(base::Array& arguments, base::Dictionary& options) {
  std::string callbackId = callbackIdInPlace(arguments);
  std::optional<std::string> target =
      options.empty() ? std::nullopt
                      : pathInsideRoot(documentsPath_, textOption(options, "fileName"));
  // A path that is no UTF-8 would reach the page as another path.
  if (!target || !isNameForPage(*target)) {
    return error(PluginResult::resultWithStatus(CommandStatus::Error), callbackId);
  }
  success(PluginResult::resultWithStatus(CommandStatus::OK, *target), callbackId);
}

void PTFileTransfer::isFileExist(base::Array& arguments, base::Dictionary& options) {
  std::string callbackId = callbackIdInPlace(arguments);
  if (options.empty())
    return error(PluginResult::resultWithStatus(CommandStatus::Error), callbackId);
  std::optional<std::string> target =
      pathInsideRoot(documentsPath_, textOption(options, "fileName"));
  bool exists = target && fileExistsAtPath(*target);
  success(PluginResult::resultWithStatus(CommandStatus::OK, exists ? "true" : "false"), callbackId);
}

void PTFileTransfer::createFolder(base::Array& arguments, base::Dictionary& options) {
  std::string callbackId = callbackIdInPlace(arguments);
  std::optional<std::string> target =
      pathInsideRoot(documentsPath_, textOption(options, "folderName"));
  // Each folder made is flushed into the one holding it before the answer; links on the way are
  // not followed.
  ConfinedFile folder;
  if (target) folder = makeFoldersConfined(*target, {documentsPath_}, 0755);
  if (target && folder.ok()) {
    return success(PluginResult::resultWithStatus(CommandStatus::OK, "OK"), callbackId);
  }
  std::string text =
      target && folder.errorNumber ? std::generic_category().message(folder.errorNumber) : "Fail";
  error(PluginResult::resultWithStatus(CommandStatus::Error, text), callbackId);
}

void PTFileTransfer::isFolderExist(base::Array& arguments, base::Dictionary& options) {
  std::string callbackId = callbackIdInPlace(arguments);
  std::optional<std::string> target =
      pathInsideRoot(documentsPath_, textOption(options, "folderName"));
  if (target && folderAt(*target).value_or(false)) {
    return success(PluginResult::resultWithStatus(CommandStatus::OK, "true"), callbackId);
  }
  error(PluginResult::resultWithStatus(CommandStatus::Error, "false"), callbackId);
}

void PTFileTransfer::removeFolder(base::Array& arguments, base::Dictionary& options) {
  std::string callbackId = callbackIdInPlace(arguments);
  std::optional<std::string> target =
      pathInsideRoot(documentsPath_, textOption(options, "folderName"));
  int failure = target ? removeConfined(*target, {documentsPath_}, true) : ENOENT;
  if (failure == 0) {
    return success(PluginResult::resultWithStatus(CommandStatus::OK, "true"), callbackId);
  }
  std::string text = failure != ENOENT ? std::generic_category().message(failure) : "false";
  error(PluginResult::resultWithStatus(CommandStatus::Error, text), callbackId);
}

}  // namespace portico::plugins
