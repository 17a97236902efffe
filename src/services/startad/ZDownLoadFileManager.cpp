/*
 * Streams an HTTP response body straight into a file under the caches folder and reports each
 * stage to a delegate as a dictionary of text. doOtherInit must run first, because it opens the
 * file that didReceiveData writes to; start then checks the names, the URL and the handle before
 * it builds the request. The connection's callbacks drive the rest: the response, the chunks, then
 * a finish or a failure. Both endings set ended_, release self_ and give up the delegate, so
 * callbacks that arrive later are ignored.
 */
#include "services/startad/ZDownLoadFileManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <regex>
#include <system_error>
#include <utility>

#include "platform/net/URL.h"
#include "platform/net/URLError.h"
#include "platform/net/URLLoader.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLResponse.h"
#include "platform/runloop/Clock.h"
#include "platform/runloop/RunLoop.h"
#include "services/startad/api/StartAdFacade.h"

namespace portico::services::startad {
namespace {

constexpr int64_t kDefaultTimeOut = 20;

// The file name the URL ends with, as the name-less initialiser takes it.
std::string fileNameOfURL(const std::string& url) {
  static const std::regex kName(R"(\w+\.[A-z|a-z]+$)");
  std::smatch match;
  if (std::regex_search(url, match, kName)) return match.str();
  return {};
}

// The offset of the local time zone from UTC at `unixSeconds`, in seconds.
int64_t localOffset(const platform::Clock& clock, int64_t unixSeconds) {
  platform::LocalTime local = clock.localTime(unixSeconds);
  // The local calendar fields are read as though they were UTC, so their distance from the real
  // count is the offset. In a zone eight hours ahead, unixSeconds 0 reads as 08:00:00 on 1 January
  // 1970, which counts as 28800, and 28800 is returned.
  std::chrono::sys_days day{std::chrono::year(local.year) / std::chrono::month(local.month) /
                            std::chrono::day(local.day)};
  int64_t localAsUTC =
      std::chrono::duration_cast<std::chrono::seconds>(day.time_since_epoch()).count() +
      local.hour * 3600 + local.minute * 60 + local.second;
  return localAsUTC - unixSeconds;
}

}  // namespace

ZDownLoadFileManager::ZDownLoadFileManager(StartAdServices services, std::string urlStr,
                                           int64_t callBackTimeOut, int64_t netTimeOut,
                                           int64_t callBackType, std::string folderName,
                                           std::string fileName,
                                           ZDownLoadFileManagerDelegate delegate)
    : services_(std::move(services)),
      urlStr_(std::move(urlStr)),
      callBackTimeOut_(callBackTimeOut),
      netTimeOut_(netTimeOut),
      callBackType_(callBackType),
      folderName_(std::move(folderName)),
      fileName_(std::move(fileName)),
      delegate_(std::move(delegate)) {}

std::shared_ptr<ZDownLoadFileManager> ZDownLoadFileManager::initWithUrlStr(
    StartAdServices services, std::string urlStr, int64_t callBackTimeOut, int64_t netTimeOut,
    int64_t callBackType, std::string folderName, std::string fileName,
    ZDownLoadFileManagerDelegate delegate) {
  // The constructor is private, so std::make_shared cannot reach it. The object must be owned by a
  // shared_ptr, or shared_from_this in start would throw.
  return std::shared_ptr<ZDownLoadFileManager>(new ZDownLoadFileManager(
      std::move(services), std::move(urlStr), callBackTimeOut, netTimeOut, callBackType,
      std::move(folderName), std::move(fileName), std::move(delegate)));
}

std::shared_ptr<ZDownLoadFileManager> ZDownLoadFileManager::initWithUrlStr(
    StartAdServices services, std::string urlStr, int64_t callBackTimeOut, int64_t callBackType,
    std::string folderName, std::string fileName, ZDownLoadFileManagerDelegate delegate) {
  return initWithUrlStr(std::move(services), std::move(urlStr), callBackTimeOut, kDefaultTimeOut,
                        callBackType, std::move(folderName), std::move(fileName),
                        std::move(delegate));
}

std::shared_ptr<ZDownLoadFileManager> ZDownLoadFileManager::initWithUrlStr(
    StartAdServices services, std::string urlStr, std::string folderName,
    ZDownLoadFileManagerDelegate delegate) {
  // Worked out before the call below moves urlStr away: the order in which arguments are evaluated
  // is not fixed, so inside the argument list this could read an emptied string.
  std::string fileName = fileNameOfURL(urlStr);
  return initWithUrlStr(std::move(services), std::move(urlStr), kDefaultTimeOut, kDefaultTimeOut,
                        kCallBackTypeCompletion, std::move(folderName), std::move(fileName),
                        std::move(delegate));
}

// The file name comes before the folder name here, while the full form takes the folder first.
// Both are strings, so the compiler accepts a swapped pair.
std::shared_ptr<ZDownLoadFileManager> ZDownLoadFileManager::initWithUrlStr(
    StartAdServices services, std::string urlStr, std::string fileName, std::string folderName,
    ZDownLoadFileManagerDelegate delegate) {
  return initWithUrlStr(std::move(services), std::move(urlStr), kDefaultTimeOut, kDefaultTimeOut,
                        kCallBackTypeCompletion, std::move(folderName), std::move(fileName),
                        std::move(delegate));
}

// self_ holds the object while a load runs and both endings close the file themselves, so a handle
// still open here comes from a doOtherInit with no load behind it.
ZDownLoadFileManager::~ZDownLoadFileManager() { closeFile(); }

void ZDownLoadFileManager::doOtherInit() {
  currentLength_ = 0;
  totalLength_ = 0;
  folderPath_ = services_.cachesDirectory.string() + "/" + folderName_;
  filePath_ = folderPath_ + "/" + fileName_;
  // Releases the handle of an earlier call, whose number the open below would overwrite, and
  // leaves -1 when the names are refused.
  closeFile();
  // The names come from the advertisement server: each must name one entry, or a download could
  // write anywhere (".." or "a/b") or empty the caches folder itself ("").
  if (!isPlainPathComponent(folderName_) || !isPlainPathComponent(fileName_)) return;
  std::error_code ignored;
  // Errors are dropped because a folder that could not be made shows up as a failed open, which
  // start turns into an error report.
  if (!std::filesystem::is_directory(folderPath_, ignored)) {
    std::filesystem::create_directories(folderPath_, ignored);
  }
  // O_NOFOLLOW makes the open fail when the last component is a symbolic link, so a link cannot
  // redirect the write. O_NONBLOCK keeps the open from waiting for a reader if the path is a FIFO.
  writeHandle_ = ::open(filePath_.c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  struct stat opened {};
  // Anything but a regular file is closed again and counts as not opened. The device and inode
  // identify the file itself rather than its path, which removeWrittenFile relies on.
  if (writeHandle_ >= 0 && ::fstat(writeHandle_, &opened) == 0 && S_ISREG(opened.st_mode)) {
    writtenDevice_ = static_cast<uint64_t>(opened.st_dev);
    writtenInode_ = static_cast<uint64_t>(opened.st_ino);
  } else {
    closeFile();
  }
}

void ZDownLoadFileManager::doGet() { start("GET", nullptr); }

void ZDownLoadFileManager::doPostWithParams(std::string_view params) {
  std::string body(params);
  start("POST", &body);
}

void ZDownLoadFileManager::start(std::string_view method, const std::string* body) {
  // self_ is tested as well as connection_ because a refused start has no connection while its
  // error report waits in the run loop; a second call then must not queue another.
  if (connection_ || ended_ || self_) return;
  self_ = shared_from_this();
  if (!isPlainPathComponent(folderName_) || !isPlainPathComponent(fileName_)) {
    failSoon("The folder or file name is not a single path component.");
    return;
  }
  std::optional<platform::net::URL> url = platform::net::URL::parse(urlStr_);
  if (!url || !(url->hasScheme("http") || url->hasScheme("https"))) {
    failSoon(platform::net::makeURLError(platform::net::kURLErrorUnsupportedURL, urlStr_)
                 .localizedDescription());
    return;
  }
  // The handle is -1 when doOtherInit was not called or could not open the file.
  if (writeHandle_ < 0) {
    failSoon("The file " + filePath_ + " cannot be written.");
    return;
  }
  platform::net::URLRequest request(
      *url, platform::net::URLRequestCachePolicy::kReloadIgnoringLocalAndRemoteCacheData,
      static_cast<double>(netTimeOut_));
  request.setHTTPMethod(std::string(method));
  // didReceiveData does not count bytes against a limit, so the size and time limits are handed to
  // the loader with the request.
  request.setMaximumBodyLength(kMaximumFileLength);
  request.setDeadlineInterval(kDownloadDeadlineSeconds);
  if (body != nullptr) request.setHTTPBody(std::string_view(*body));
  // A null body marks a GET. A POST leaves requestStarted_ empty, so withinCallBackTime is false
  // and no progress is reported, and its completion report carries "0" as requestTime.
  if (body == nullptr) {
    requestTime_ = getNowTime();
    requestStarted_ = services_.clock->monotonicNow();
  }

  // The callbacks hold a weak pointer so that they cannot form an ownership cycle through
  // connection_. Each lock keeps the object alive for the length of that callback.
  std::weak_ptr<ZDownLoadFileManager> weak = weak_from_this();
  platform::net::URLConnectionDelegate delegate;
  delegate.didReceiveResponse = [weak](const platform::net::URLResponse& response) {
    if (auto self = weak.lock()) self->didReceiveResponse(response);
  };
  delegate.didReceiveData = [weak](std::span<const uint8_t> data) {
    if (auto self = weak.lock()) self->didReceiveData(data);
  };
  delegate.didFinishLoading = [weak] {
    if (auto self = weak.lock()) self->connectionDidFinishLoading();
  };
  delegate.didFailWithError = [weak](const base::Error& error) {
    if (auto self = weak.lock()) self->fail(error.localizedDescription());
  };
  connection_ = services_.urlLoader->start(request, std::move(delegate));
}

uint64_t ZDownLoadFileManager::getNowTime() const {
  double seconds = std::chrono::duration<double>(services_.clock->now().time_since_epoch()).count();
  auto whole = static_cast<int64_t>(std::floor(seconds));
  // With a clock at 1000.5 seconds and an offset of 3600, this gives 4600500. The result is
  // therefore not a Unix timestamp, and it jumps when the zone's offset changes. Negative values
  // become 0, since converting them to an unsigned type would be undefined.
  double shifted = (seconds + static_cast<double>(localOffset(*services_.clock, whole))) * 1000.0;
  return shifted <= 0 ? 0 : static_cast<uint64_t>(shifted);
}

bool ZDownLoadFileManager::withinCallBackTime() const {
  // The limit itself is outside the window: with 20 seconds, 19.9 still reports and 20.0 does not.
  // A time-out of 0 or less turns progress off.
  return callBackType_ == kCallBackTypeProgress && callBackTimeOut_ > 0 && requestStarted_ &&
         services_.clock->elapsedSince(*requestStarted_) < std::chrono::seconds(callBackTimeOut_);
}

base::DictionaryRef ZDownLoadFileManager::progressReport(const char* status) const {
  return base::Dictionary::make({{"status", status},
                                 {"currentLength", std::to_string(currentLength_)},
                                 {"filePath", filePath_},
                                 {"folderPath", folderPath_},
                                 {"fileName", fileName_}});
}

void ZDownLoadFileManager::didReceiveResponse(const platform::net::URLResponse& response) {
  if (ended_) return;
  int status = response.statusCode();
  // 200 and 299 pass, 199 and 300 fail, and a status of 0 is let through.
  if (status != 0 && (status < 200 || status > 299)) {
    // An error page is not the file asked for: it is never stored or reported as complete.
    fail("The server answered with status " + std::to_string(status) + ".");
    return;
  }
  // Both values are stored whether or not progress is reported, because the completion report
  // carries them too.
  totalLength_ = response.expectedContentLength();
  responseTime_ = getNowTime();
  if (withinCallBackTime()) {
    base::DictionaryRef report = progressReport("1");
    report->set("totalLength", std::to_string(totalLength_));
    report->set("requestTime", std::to_string(requestTime_));
    report->set("responseTime", std::to_string(responseTime_));
    reportLoaded(report, false);
  }
}

void ZDownLoadFileManager::didReceiveData(std::span<const uint8_t> data) {
  if (ended_) return;
  size_t written = 0;
  while (written < data.size()) {
    // A write may take fewer bytes than offered: if 600 of 1000 are taken, the next turn offers
    // the remaining 400 from offset 600. An interrupted call is simply repeated.
    ssize_t n = ::write(writeHandle_, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 counts as a failure, since retrying without progress could loop forever.
    if (n <= 0) {
      fail(std::string("The file could not be written: ") +
           (n < 0 ? std::strerror(errno) : "no space"));
      return;
    }
    written += static_cast<size_t>(n);
  }
  // Counted once the whole chunk is written, so a progress report does not run ahead of the file.
  currentLength_ += static_cast<int64_t>(data.size());
  if (withinCallBackTime()) reportLoaded(progressReport("2"), false);
}

void ZDownLoadFileManager::connectionDidFinishLoading() {
  if (ended_) return;
  requestEndTime_ = getNowTime();
  // The image is recorded as downloaded after this report: it must be on disk by then, and so
  // must its entry in the folder and the folder's in the caches folder.
  int handle = std::exchange(writeHandle_, -1);
  bool synced = handle >= 0 && ::fsync(handle) == 0;
  // Saved at once, because the close below may overwrite errno.
  int syncError = errno;
  // The close comes before the test of synced, so the handle is closed even after a failed fsync,
  // and the first error is the one kept. writeHandle_ is already -1, so fail cannot close the same
  // number twice.
  if (handle >= 0 && ::close(handle) != 0 && synced) {
    synced = false;
    syncError = errno;
  }
  for (const std::string& folder : {folderPath_, services_.cachesDirectory.string()}) {
    if (!synced) break;
    int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The loop stops at the first folder that fails, which leaves syncError describing that
    // folder.
    synced = descriptor >= 0 && ::fsync(descriptor) == 0;
    syncError = errno;
    if (descriptor >= 0) ::close(descriptor);
  }
  if (!synced) {
    // ended_ is still false here, so fail runs in full and removes the file.
    fail(std::string("The file could not be written: ") + std::strerror(syncError));
    return;
  }
  base::DictionaryRef report =
      base::Dictionary::make({{"status", "3"},
                              {"totalLength", std::to_string(totalLength_)},
                              {"currentLength", std::to_string(currentLength_)},
                              {"requestTime", std::to_string(requestTime_)},
                              {"responseTime", std::to_string(responseTime_)},
                              {"requestEndTime", std::to_string(requestEndTime_)},
                              {"filePath", filePath_},
                              {"folderPath", folderPath_},
                              {"fileName", fileName_}});
  reportLoaded(report, true);
}

void ZDownLoadFileManager::closeFile() {
  if (writeHandle_ >= 0) ::close(writeHandle_);
  // Resetting to -1 makes repeated calls harmless; a second close could hit a descriptor number
  // the process has reused.
  writeHandle_ = -1;
}

void ZDownLoadFileManager::removeWrittenFile() {
  if (writtenInode_ == 0 && writtenDevice_ == 0) return;
  // Another writer may have put its own file at the path since (a download of the same image
  // that completed and was recorded): that file is not this download's to remove.
  struct stat standing {};
  // lstat looks at the entry itself, so a symbolic link now at the path does not match even if it
  // leads to this download's file. If inode 40 was opened and the path now names inode 41, the
  // file stays.
  if (::lstat(filePath_.c_str(), &standing) == 0 &&
      static_cast<uint64_t>(standing.st_dev) == writtenDevice_ &&
      static_cast<uint64_t>(standing.st_ino) == writtenInode_) {
    ::unlink(filePath_.c_str());
  }
  writtenDevice_ = 0;
  writtenInode_ = 0;
}

void ZDownLoadFileManager::fail(const std::string& description) {
  if (ended_) return;
  // Set before anything is cancelled or called, so a callback that re-enters finds the download
  // ended.
  ended_ = true;
  // Kept alive to the end of this call, which may come from the connection's own callback.
  std::shared_ptr<ZDownLoadFileManager> keep = std::move(self_);
  // The load is stopped before the file is closed, so no further chunk is written to a closed
  // handle.
  if (connection_) connection_->cancel();
  closeFile();
  removeWrittenFile();
  // Moved to a local so that the function stays alive while it runs and the receiver is let go on
  // return. The explicit reset is needed because a moved-from std::function has an unspecified
  // state.
  ZDownLoadFileManagerDelegate delegate = std::move(delegate_);
  delegate_ = {};
  if (delegate.zDownLoadFileManagerDelegateCallBackByError) {
    delegate.zDownLoadFileManagerDelegateCallBackByError(
        base::Dictionary::make({{"ERROR_DESC", description}}));
  }
}

// Defers the failure so that the caller of doGet has returned before its delegate is called. self_
// stays set until the posted call runs.
void ZDownLoadFileManager::failSoon(std::string description) {
  services_.mainRunLoop->post([self = shared_from_this(), description = std::move(description)] {
    self->fail(description);
  });
}

void ZDownLoadFileManager::reportLoaded(const base::DictionaryRef& report, bool last) {
  if (!last) {
    if (delegate_.zDownLoadFileManagerDelegateCallBackByLoaded) {
      // A copy: the receiver may drop the delegate while it runs.
      auto loaded = delegate_.zDownLoadFileManagerDelegateCallBackByLoaded;
      loaded(report);
    }
    return;
  }
  // From here a late fail does nothing, so the finished file is not removed. The file was closed
  // before this report, and there is no load left to cancel.
  ended_ = true;
  std::shared_ptr<ZDownLoadFileManager> keep = std::move(self_);
  ZDownLoadFileManagerDelegate delegate = std::move(delegate_);
  delegate_ = {};
  if (delegate.zDownLoadFileManagerDelegateCallBackByLoaded) {
    delegate.zDownLoadFileManagerDelegateCallBackByLoaded(report);
  }
}

}  // namespace portico::services::startad
