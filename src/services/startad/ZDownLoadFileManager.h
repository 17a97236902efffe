#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/Value.h"
#include "platform/runloop/Clock.h"
#include "services/startad/StartAdServices.h"

namespace portico::platform::net {
class URLConnection;
class URLResponse;
}  // namespace portico::platform::net

namespace portico::services::startad {

// The receiver of a download's reports. Every value of a report is text. An empty member is a
// report the receiver does not take. The downloader owns its delegate (its functions may hold the
// receiver) until its last report, and lets go of it then.
struct ZDownLoadFileManagerDelegate {
  // Progress ("status" "1" at the response, "2" per chunk; mode 2 only) and the completion report
  // ("status" "3").
  std::function<void(const base::DictionaryRef& report)>
      zDownLoadFileManagerDelegateCallBackByLoaded;
  // {"ERROR_DESC": the failure's description}.
  std::function<void(const base::DictionaryRef& error)> zDownLoadFileManagerDelegateCallBackByError;
};

// Downloads one file over http or https into a folder of the caches directory and reports to its
// delegate: in mode 1 exactly one completion or error report, in mode 2 progress reports as well
// while fewer than callBackTimeOut seconds have passed since the request. The folder and file
// names must each be one plain path component; the URL must be http or https; the answer must
// have a status from 200 to 299. Any failure (a refused name or URL, the connection, the status,
// a file that cannot be written) ends in one error report, with the file handle closed and the
// partly written file removed (only the file this download opened, never one that stands at the
// path in its place). The completion report comes once the file and its folder are on disk. Made
// with one of the initWithUrlStr functions; then doOtherInit and doGet (or doPostWithParams). One
// object serves one download; while it runs the load keeps it alive. Main thread only: reports
// arrive on the main run loop, never from inside doGet.
class ZDownLoadFileManager : public std::enable_shared_from_this<ZDownLoadFileManager> {
 public:
  // Reports: 1 completion and errors only; 2 progress as well.
  static constexpr int64_t kCallBackTypeCompletion = 1;
  static constexpr int64_t kCallBackTypeProgress = 2;
  // An advertisement's file is an image: a server that sends more than this, or takes longer than
  // kDownloadDeadlineSeconds from the request to the last byte, however steadily the bytes come,
  // fails the download (an ordinary failure: nothing is recorded, the file is removed).
  static constexpr uint64_t kMaximumFileLength = uint64_t{32} << 20;
  static constexpr double kDownloadDeadlineSeconds = 120;

  // Every property given.
  static std::shared_ptr<ZDownLoadFileManager> initWithUrlStr(
      StartAdServices services, std::string urlStr, int64_t callBackTimeOut, int64_t netTimeOut,
      int64_t callBackType, std::string folderName, std::string fileName,
      ZDownLoadFileManagerDelegate delegate);
  // A time-out of 20 seconds.
  static std::shared_ptr<ZDownLoadFileManager> initWithUrlStr(
      StartAdServices services, std::string urlStr, int64_t callBackTimeOut, int64_t callBackType,
      std::string folderName, std::string fileName, ZDownLoadFileManagerDelegate delegate);
  // Mode 1, 20 seconds each; the file is named after the end of the URL that the expression
  // "\w+\.[A-z|a-z]+$" matches (a word, a dot and a run of letters), none when nothing matches.
  static std::shared_ptr<ZDownLoadFileManager> initWithUrlStr(
      StartAdServices services, std::string urlStr, std::string folderName,
      ZDownLoadFileManagerDelegate delegate);
  // Mode 1, 20 seconds each, the file name given (the advertisement manager's form).
  static std::shared_ptr<ZDownLoadFileManager> initWithUrlStr(
      StartAdServices services, std::string urlStr, std::string fileName, std::string folderName,
      ZDownLoadFileManagerDelegate delegate);
  ~ZDownLoadFileManager();
  ZDownLoadFileManager(const ZDownLoadFileManager&) = delete;
  ZDownLoadFileManager& operator=(const ZDownLoadFileManager&) = delete;

  // Sets the lengths to 0, makes the folder (and its parents) and an empty file in it, replacing
  // one that was there, and opens it for writing. Names that are not plain path components touch
  // nothing; the download then fails at its start.
  void doOtherInit();
  // Starts the GET (reloading, ignoring caches; netTimeOut seconds) and records requestTime.
  void doGet();
  // Starts the same transfer as a POST whose body is `params` in UTF-8; requestTime is not set.
  void doPostWithParams(std::string_view params);
  // The local wall-clock time in milliseconds since 1970: the current time shifted by the local
  // time zone's offset from UTC.
  uint64_t getNowTime() const;

  const std::string& urlStr() const { return urlStr_; }
  int64_t callBackTimeOut() const { return callBackTimeOut_; }
  int64_t netTimeOut() const { return netTimeOut_; }
  int64_t callBackType() const { return callBackType_; }
  int64_t totalLength() const { return totalLength_; }
  int64_t currentLength() const { return currentLength_; }
  const std::string& folderName() const { return folderName_; }
  const std::string& fileName() const { return fileName_; }
  const std::string& folderPath() const { return folderPath_; }
  const std::string& filePath() const { return filePath_; }
  uint64_t requestTime() const { return requestTime_; }
  uint64_t responseTime() const { return responseTime_; }
  uint64_t requestEndTime() const { return requestEndTime_; }

 private:
  ZDownLoadFileManager(StartAdServices services, std::string urlStr, int64_t callBackTimeOut,
                       int64_t netTimeOut, int64_t callBackType, std::string folderName,
                       std::string fileName, ZDownLoadFileManagerDelegate delegate);

  void start(std::string_view method, const std::string* body);
  void didReceiveResponse(const platform::net::URLResponse& response);
  void didReceiveData(std::span<const uint8_t> data);
  void connectionDidFinishLoading();
  // Ends the download with an error report: the load stops, the file is closed and removed.
  void fail(const std::string& description);
  // Posts the error report to the loop (a download that never started).
  void failSoon(std::string description);
  void closeFile();
  // Removes the file this download opened, when the path still names it.
  void removeWrittenFile();
  // True while progress is reported: a GET in progress mode, less than the call-back time after
  // its request was made (time that passed, whatever is done to the wall clock).
  bool withinCallBackTime() const;
  base::DictionaryRef progressReport(const char* status) const;
  // Hands `report` to the delegate; the last one also ends the download.
  void reportLoaded(const base::DictionaryRef& report, bool last);

  StartAdServices services_;
  std::string urlStr_;
  int64_t callBackTimeOut_ = 20;
  int64_t netTimeOut_ = 20;
  int64_t callBackType_ = kCallBackTypeCompletion;
  int64_t totalLength_ = 0;
  int64_t currentLength_ = 0;
  std::string folderName_;
  std::string fileName_;
  std::string folderPath_;
  std::string filePath_;
  int writeHandle_ = -1;
  // The device and inode of the file doOtherInit opened; 0 and 0 when it opened none.
  uint64_t writtenDevice_ = 0;
  uint64_t writtenInode_ = 0;
  uint64_t requestTime_ = 0;
  std::optional<platform::MonotonicTime> requestStarted_;  // when the GET was made
  uint64_t responseTime_ = 0;
  uint64_t requestEndTime_ = 0;
  ZDownLoadFileManagerDelegate delegate_;
  bool ended_ = false;  // the last report was sent
  std::unique_ptr<platform::net::URLConnection> connection_;
  std::shared_ptr<ZDownLoadFileManager> self_;  // keeps the object alive while the load runs
};

}  // namespace portico::services::startad
