// Response handling: headers, body blocks, the end of the response, redirects, stream errors
// and retries, temporary files.

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "base/Text.h"
#include "http/WireDataDecompressor.h"
#include "http/WireErrors.h"
#include "http/WireFileStream.h"
#include "http/WireHTTPContext.h"
#include "http/WireHTTPRequest.h"
#include "http/WireHTTPRequestInternal.h"
#include "platform/net/MIMEType.h"
#include "platform/text/TextEncoding.h"

namespace portico::http {

using base::Bytes;
using base::Error;
using platform::net::HTTPStreamEvent;
using platform::net::URL;

namespace {

constexpr const char* kSSLProblemSuffix =
    ": SSL problem (Possible causes may include a bad/expired/self-signed certificate, clock set "
    "to wrong date)";

std::chrono::steady_clock::duration toDuration(double seconds) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds));
}

Error moveError(const std::string& from, const std::string& to, int err) {
  return wireError(kFileManagementError, "Failed to move file from '" + from + "' to '" + to + "'",
                   posixError(err));
}

// Moves a file, copying across file systems.
std::optional<Error> moveFile(const std::string& from, const std::string& to) {
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  if (!ec) return std::nullopt;
  if (ec.value() != EXDEV) return moveError(from, to, ec.value());
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return moveError(from, to, ec.value());
  std::filesystem::remove(from, ec);
  return std::nullopt;
}

// The length a "Content-Length" header announces, read as the platform's scanner reads it: the
// base follows the prefix (0x.. hexadecimal, 0.. octal).
std::optional<uint64_t> announcedContentLength(const platform::net::HTTPHeaderFields& fields) {
  std::optional<std::string> length = fields.value("Content-Length");
  if (!length) return std::nullopt;
  return std::strtoull(length->c_str(), nullptr, 0);
}

// A minimal scanner with the defaults of the platform's: case-insensitive, skipping white space.
struct Scanner {
  std::string text;
  size_t pos = 0;
  void skipSpace() {
    while (pos < text.size() &&
           (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r')) {
      ++pos;
    }
  }
  bool scanString(std::string_view s) {
    skipSpace();
    if (text.compare(pos, s.size(), s) == 0) {
      pos += s.size();
      return true;
    }
    return false;
  }
  std::optional<long> scanInt() {
    skipSpace();
    size_t start = pos;
    if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) ++pos;
    size_t digits = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == digits) {
      pos = start;
      return std::nullopt;
    }
    return std::strtol(text.c_str() + start, nullptr, 10);
  }
  void scanUpTo(std::string_view s) {
    size_t at = text.find(s, pos);
    pos = at == std::string::npos ? text.size() : at;
  }
};

}  // namespace

// --- Stream events. ---

void WireHTTPRequest::handleNetworkEvent(HTTPStreamEvent event) {
  auto keep = self();
  {
    std::lock_guard<std::recursive_mutex> lock(cancelledLock_);
    WireMainThreadBatch::take(mainLoop(), heldReports_);
    if (complete_ || cancelled_) return;
    switch (event) {
      case platform::net::kHTTPStreamEventEndEncountered:
        handleStreamComplete();
        break;
      case platform::net::kHTTPStreamEventErrorOccurred:
        handleStreamError();
        break;
      case platform::net::kHTTPStreamEventHasBytesAvailable:
        handleBytesAvailable();
        break;
    }
    if (!complete_) performThrottling();
    // A response read whole ends in this same turn: its reports and those of its end reach the
    // main thread together.
    if (event == platform::net::kHTTPStreamEventHasBytesAvailable && !complete_ &&
        readStreamIsScheduled_ && readStream_ && readStream_->endFollows()) {
      WireMainThreadBatch::hold(mainLoop(), heldReports_);
    }
  }
  if (response_.downloadComplete && needsRedirect_) {
    if (!willAskDelegateToConfirmRedirect()) performRedirect();
  } else if (response_.downloadComplete && auth_.authenticationNeeded != 0) {
    attemptToApplyCredentialsAndResume();
  }
}

void WireHTTPRequest::readResponseHeaders() {
  auth_.authenticationNeeded = 0;
  const platform::net::HTTPResponseHead* head = readStream_ ? readStream_->responseHead() : nullptr;
  if (!head) return;
  HeaderFields fields;
  for (const auto& [name, value] : head->headers) fields.append(name, value);
  response_.responseHeaders = fields;
  response_.responseStatusCode = head->statusCode;
  response_.responseStatusMessage = head->statusLine;
  if (response_.responseStatusCode == 401) auth_.authenticationNeeded = 1;
  if (response_.responseStatusCode == 407) auth_.authenticationNeeded = 2;
  noteAcceptedBasicCredentials();
  parseStringEncodingFromHeaders();

  if (context_->services().cookieStorage && url_) {
    auto& storage = *context_->services().cookieStorage;
    response_.responseCookies =
        platform::net::HTTPCookie::cookiesWithResponseHeaderFields(fields, *url_, storage.now());
    if (useCookiePersistence_) {
      storage.setCookies(response_.responseCookies, *url_, URL());
      for (const auto& c : response_.responseCookies) context_->addSessionCookie(c);
    }
  }

  if (!willRedirect()) {
    std::shared_ptr<WireHTTPRequest> main = mainRequest_.lock();
    WireHTTPRequest& target = main ? *main : *this;
    if (std::optional<uint64_t> length = announcedContentLength(fields)) {
      const uint64_t n = *length;
      if (main && allowCompressedResponse_ && n == 20 && progress_.showAccurateProgress &&
          progress_.shouldResetDownloadProgress) {
        main->progress_.showAccurateProgress = false;
        main->incrementDownloadSizeBy(1);
      } else {
        target.response_.contentLength = n;
        if (progress_.showAccurateProgress && progress_.shouldResetDownloadProgress) {
          target.incrementDownloadSizeBy(static_cast<int64_t>(
              target.response_.contentLength + target.response_.partialDownloadSize));
        }
      }
    } else if (progress_.showAccurateProgress && progress_.shouldResetDownloadProgress) {
      target.progress_.showAccurateProgress = false;
      target.incrementDownloadSizeBy(1);
    }
  }

  connectionCanBeReused_ = false;
  if (attemptsPersistentConnection()) {
    std::string connection = base::text::toLower(fields.value("Connection").value_or(""));
    bool oneZero = head->httpVersion == "HTTP/1.0";
    if ((!oneZero || connection == "keep-alive") && connection != "close") {
      if (auto keepAlive = fields.value("Keep-Alive")) {
        Scanner s{base::text::toLower(*keepAlive)};
        long timeout = 0, max = 0;
        if (s.scanString("timeout=")) {
          timeout = s.scanInt().value_or(0);
        } else {
          timeout = s.scanInt().value_or(0);
        }
        s.scanUpTo("max=");
        if (s.scanString("max=")) max = s.scanInt().value_or(0);
        if (max > 5) {
          connectionCanBeReused_ = true;
          persistentConnectionTimeoutSeconds_ = static_cast<double>(timeout);
        }
      } else {
        connectionCanBeReused_ = true;
      }
    }
  }
  requestReceivedResponseHeaders(std::move(fields));
}

void WireHTTPRequest::parseStringEncodingFromHeaders() {
  uint64_t encoding = 0;
  std::string mime;
  if (auto contentType = response_.responseHeaders->value("Content-Type")) {
    parseMimeTypeAndResponseEncoding(*contentType, &mime, &encoding);
  }
  response_.encodingFromDocument = false;
  if (encoding == 0) {
    // A type whose own standard fixes its text's encoding is read by it when the reply names no
    // charset: JSON is UTF-8, and an XML document says its encoding itself (UTF-8 unless it
    // does). Other types take the request's default.
    if (platform::net::isJSONMIMEType(mime)) {
      encoding = static_cast<uint64_t>(platform::text::Encoding::UTF8);
    } else if (platform::net::isXMLMIMEType(mime)) {
      encoding = static_cast<uint64_t>(platform::text::Encoding::UTF8);
      response_.encodingFromDocument = true;
    }
  }
  response_.responseEncoding = encoding ? encoding : defaultResponseEncoding_;
}

// --- Redirects. ---

bool WireHTTPRequest::willRedirect() {
  if (!shouldRedirect_ || !response_.responseHeaders) return false;
  auto location = response_.responseHeaders->value("Location");
  int s = response_.responseStatusCode;
  if (!location || !(s == 301 || s == 302 || s == 303 || s == 307 || s == 308)) return false;
  std::optional<URL> target = URL::parse(*location, *url_);
  if (!target) return false;

  requestRedirected();
  // As browsers do: a 307 or 308 repeats the request as it was, a HEAD stays a HEAD, and a 301
  // or 302 turns only a POST into a GET (a PUT, DELETE or PATCH is repeated with its body); a GET
  // or HEAD is sent afresh with rebuilt headers, and a 303 makes anything else a GET.
  const bool head = requestMethod_ == "HEAD";
  const bool keepsRequest =
      s == 307 || s == 308 || (shouldUseRFC2616RedirectBehaviour_ && s != 303) ||
      (s != 303 && !head && requestMethod_ != "GET" && requestMethod_ != "POST");
  if (keepsRequest) {
    // Every header stays, but the cookies are those of the new URL, picked when it is followed.
    applyCookiesAfterRedirect_ = true;
  } else {
    std::lock_guard<std::recursive_mutex> lock(cancelledLock_);
    requestMethod_ = head ? "HEAD" : "GET";
    postBody_.reset();
    compressedPostBody_.reset();
    shouldStreamPostDataFromDisk_ = false;  // a body file is not sent with the GET either
    postLength_ = 0;
    base::DictionaryRef kept = base::Dictionary::make();
    if (requestHeaders_) {
      for (const char* name : {"User-Agent", "Accept"}) {
        if (const base::Value* v = requestHeaders_->find(name)) kept->set(name, *v);
      }
    }
    requestHeaders_ = kept;
    cookieHeaderFromCookies_ = false;
    haveBuiltRequestHeaders_ = false;
  }
  redirectURL_ = *target;
  needsRedirect_ = true;
  requestCookies_.clear();
  return true;
}

bool WireHTTPRequest::willAskDelegateToConfirmRedirect() {
  std::lock_guard<std::recursive_mutex> lock(cancelledLock_);
  auto d = delegate_.lock();
  bool asks = (d && willRedirectSelector_ && d.get()->*willRedirectSelector_) ||
              (queue_ && queue_->requestWillRedirectToURL);
  if (!asks || !redirectURL_) return false;
  URL target = *redirectURL_;
  redirectURL_.reset();
  requestWillRedirectToURL(target);
  return true;
}

void WireHTTPRequest::redirectToURL(URL url) {
  {
    std::lock_guard<std::recursive_mutex> lock(cancelledLock_);
    redirectURL_ = std::move(url);
  }
  auto request = self();
  requestLoop().post([request] { request->performRedirect(); });
}

void WireHTTPRequest::performRedirect() {
  // A confirmation that arrives after the request was cancelled goes nowhere.
  if (!redirectURL_ || cancelled_) return;
  URL target = *redirectURL_;
  const bool otherOrigin = url_ && !isSameOrigin(*url_, target);
  setURL(target);
  complete_ = true;
  needsRedirect_ = false;
  ++redirectCount_;
  if (otherOrigin) {
    // Credentials and cookies the caller meant for one origin never go to another: not the
    // headers, not the credentials applied to the last challenge. The request's own user name
    // and password stay for its original origin (see findCredentials).
    if (requestHeaders_) {
      requestHeaders_->remove("Authorization");
      requestHeaders_->remove("Cookie");
    }
    cookieHeaderFromCookies_ = false;
    auth_.requestCredentials.reset();
  }
  if (applyCookiesAfterRedirect_) {
    applyCookiesAfterRedirect_ = false;
    // The cookies of the last URL make way for those of this one, each sent once.
    if (cookieHeaderFromCookies_ && requestHeaders_) requestHeaders_->remove("Cookie");
    cookieHeaderFromCookies_ = false;
    applyCookieHeader();
  }
  if (redirectCount_ < 6) {
    prepare();
  } else {
    // A body file kept for the next request is not needed any more.
    if (didCreateTemporaryPostDataFile_) {
      removeTemporaryUploadFile();
      removeTemporaryCompressedUploadFile();
      didCreateTemporaryPostDataFile_ = false;
    }
    failWithError(tooMuchRedirectionError());
    complete_ = true;
  }
}

// --- Body bytes. ---

void WireHTTPRequest::handleBytesAvailable() {
  if (!response_.responseHeaders) {
    readResponseHeaders();
    if (complete_) return;
    // A body announced longer than the request may keep is refused before any of it is read.
    // A HEAD response, a 204 and a 304 announce a length but carry no body.
    const int status = response_.responseStatusCode;
    if (requestMethod_ != "HEAD" && status != 204 && status != 304 &&
        announcedContentLength(*response_.responseHeaders).value_or(0) > maximumResponseBodySize_ &&
        !downloadDestinationPath_ && !passesOnResponseData()) {
      failWithBodyTooLarge();
      return;
    }
  }
  if (!readStream_ || !readStream_->hasBytesAvailable()) return;
  size_t block = response_.contentLength > 262144  ? 262144
                 : response_.contentLength > 65536 ? 65536
                                                   : 16384;
  block = context_->throttle().downloadReadLength(block);
  // Nothing is due: the bytes wait in the stream, which the budget takes off the loop until the
  // wake-up time (performThrottling, after this event).
  if (block == 0) return;
  // One buffer per thread serves every request that thread reads for.
  thread_local std::vector<uint8_t> readBuffer;
  if (readBuffer.size() < block) readBuffer.resize(block);
  base::Result<size_t> n = readStream_->read(readBuffer.data(), block);
  if (!n.ok()) {
    handleStreamError();
    return;
  }
  if (*n == 0) return;
  const uint8_t* raw = readBuffer.data();

  // What the body may still grow by in memory: the bytes kept are counted after decoding, and
  // inflation never makes more than fits.
  const bool takesData = passesOnResponseData();
  const bool inMemory = !takesData && !downloadDestinationPath_;
  const uint64_t kept = response_.rawResponseData ? response_.rawResponseData->size() : 0;
  const uint64_t room = kept < maximumResponseBodySize_ ? maximumResponseBodySize_ - kept : 0;
  // A body inflated as it comes is inflated here whole when it is kept in memory (the room
  // bounds it); one that is not kept goes on a bounded piece at a time below, so that a block
  // that decodes to hundreds of megabytes never stands whole in memory.
  const bool inflates = isResponseCompressed() && !shouldWaitToInflateCompressedResponses_;
  std::optional<Bytes> inflated;
  if (inflates) {
    if (!response_.dataDecompressor) {
      base::Result<std::unique_ptr<WireDataDecompressor>> made =
          WireDataDecompressor::decompressor();
      if (!made.ok()) {
        failWithError(made.error());
        return;
      }
      response_.dataDecompressor = std::move(*made);
    }
    if (inMemory) {
      base::Result<Bytes> out = response_.dataDecompressor->uncompressBytes(raw, *n, room);
      if (!out.ok()) {
        failWithError(out.error());
        return;
      }
      inflated = std::move(*out);
    }
  } else if (inMemory && isResponseCompressed() && !countInflatedBodySize(raw, *n)) {
    return;
  }
  if (inMemory && (inflated ? inflated->size() : *n) > room) {
    failWithBodyTooLarge();
    return;
  }
  response_.totalBytesRead += *n;
  context_->throttle().incrementBandwidthUsedInLastSecond(*n);
  lastActivityTime_ = Clock::now();

  // The body of a redirect must not land in a resumable file. What it decodes to is still
  // inflated, and dropped, so that its stream ends as it did.
  if (needsRedirect_ && shouldRedirect_ && allowResumeForFileDownloads_) {
    if (inflates && !inMemory)
      inflateBodyInPieces(raw, *n, [](const uint8_t*, size_t) { return true; });
    return;
  }

  if (takesData) {
    if (!inflates) {
      passOnReceivedData(Bytes(raw, raw + *n));
      return;
    }
    passOnInflatedData(raw, *n, true);
  } else if (downloadDestinationPath_) {
    writeDownloadBytes(raw, *n, inflates);
  } else {
    if (!response_.rawResponseData) response_.rawResponseData = Bytes();
    if (inflated) {
      response_.rawResponseData->insert(response_.rawResponseData->end(), inflated->begin(),
                                        inflated->end());
    } else {
      response_.rawResponseData->insert(response_.rawResponseData->end(), raw, raw + *n);
    }
  }
}

namespace {

// What one step hands a data delegate or block of an inflated body at most: the main thread
// takes it before the next step inflates more, so a body that decodes to gigabytes holds no more
// than this in the main thread's queue.
constexpr uint64_t kInflationStepLength = 4 * WireDataDecompressor::kPieceLength;

}  // namespace

void WireHTTPRequest::passOnInflatedData(const uint8_t* bytes, size_t length, bool reportEmpty) {
  uint64_t handed = 0;
  bool stopped = false;
  const bool inflatedWell =
      inflateBodyInPieces(bytes, length, [&](const uint8_t* piece, size_t pieceLength) {
        handed += pieceLength;
        passOnReceivedData(Bytes(piece, piece + pieceLength));
        stopped = handed >= kInflationStepLength;
        return !stopped;
      });
  if (!inflatedWell) return;
  // A block that decodes to nothing yet (a gzip header) is still reported, as an empty one.
  if (handed == 0 && reportEmpty) passOnReceivedData(Bytes());
  if (!stopped) return;
  const size_t left = response_.dataDecompressor->inputNotTaken();
  response_.inflationBacklog.assign(bytes + length - left, bytes + length);
  response_.inflationWaitsForMainThread = true;
  unscheduleReadStream();
  // Runs on the main thread after the pieces handed so far; the step that goes on follows.
  performOnMainThread([weak = std::weak_ptr<WireHTTPRequest>(self())] {
    auto request = weak.lock();
    if (!request) return;
    request->requestLoop().post([request] {
      WireMainThreadBatch reports(request->mainLoop());
      std::lock_guard<std::recursive_mutex> lock(request->cancelledLock_);
      request->resumeInflation();
    });
  });
}

void WireHTTPRequest::resumeInflation() {
  if (!response_.inflationWaitsForMainThread) return;
  Bytes backlog = std::move(response_.inflationBacklog);
  response_.inflationBacklog = Bytes();
  response_.inflationWaitsForMainThread = false;
  if (complete_ || cancelled_ || !readStream_ || !response_.dataDecompressor) return;
  passOnInflatedData(backlog.data(), backlog.size(), false);
  if (complete_ || response_.inflationWaitsForMainThread) return;
  // The stream goes on where it stopped: with the bytes it holds, or its end.
  scheduleReadStream();
  performThrottling();
}

bool WireHTTPRequest::inflateBodyInPieces(
    const uint8_t* bytes, size_t length, const std::function<bool(const uint8_t*, size_t)>& piece) {
  base::Result<uint64_t> inflated =
      response_.dataDecompressor->uncompressBytesInPieces(bytes, length, piece);
  if (complete_) return false;  // `piece` failed the request
  if (!inflated.ok()) {
    failWithError(inflated.error());
    return false;
  }
  return true;
}

bool WireHTTPRequest::passesOnResponseData() {
  std::lock_guard<std::recursive_mutex> lock(cancelledLock_);
  auto d = delegate_.lock();
  return (d && didReceiveDataSelector_ && d.get()->*didReceiveDataSelector_) ||
         (blocks_ && blocks_->dataReceived);
}

bool WireHTTPRequest::countInflatedBodySize(const uint8_t* bytes, size_t length) {
  if (response_.inflatedSizeCountStopped) return true;
  if (!response_.inflatedSizeCounter) {
    base::Result<std::unique_ptr<WireDataDecompressor>> made = WireDataDecompressor::decompressor();
    if (!made.ok()) {
      // A body that cannot be counted is not kept.
      failWithError(made.error());
      return false;
    }
    response_.inflatedSizeCounter = std::move(*made);
  }
  const uint64_t room = response_.inflatedBodySize < maximumResponseBodySize_
                            ? maximumResponseBodySize_ - response_.inflatedBodySize
                            : 0;
  base::Result<uint64_t> counted =
      response_.inflatedSizeCounter->countUncompressedBytes(bytes, length, room);
  if (!counted.ok()) {
    // A body that does not decode here does not inflate when it is read either: past this
    // point it is bounded by what it holds.
    response_.inflatedSizeCounter.reset();
    response_.inflatedSizeCountStopped = true;
    return true;
  }
  if (*counted > room) {
    failWithBodyTooLarge();
    return false;
  }
  response_.inflatedBodySize += *counted;
  return true;
}

void WireHTTPRequest::failWithBodyTooLarge() {
  // The rest of the body is never read, so the connection cannot carry another request.
  connectionCanBeReused_ = false;
  cancelLoad();  // closes the stream and lets go of what was kept
  failWithError(wireError(kConnectionFailureErrorType,
                          "A connection failure occurred: the response body is larger than " +
                              std::to_string(maximumResponseBodySize_) + " bytes"));
}

bool WireHTTPRequest::writeDownloadBytes(const uint8_t* raw, size_t rawLength, bool inflate) {
  auto openStream = [&](std::optional<std::string>& path, bool append,
                        std::unique_ptr<WireFileStream>& stream) -> bool {
    if (!path) {
      base::Result<WireTemporaryFile> made =
          wireTemporaryFile(context_->services().temporaryFolder);
      if (!made.ok()) {
        failWithError(wireError(kFileManagementError, "Failed to create a file for the download",
                                made.error()));
        return false;
      }
      path = std::move(made->path);
      stream = std::move(made->stream);
      return true;
    }
    auto opened = WireFileStream::open(*path, append);
    if (!opened.ok()) {
      failWithError(wireError(kFileManagementError,
                              "Failed to write to file at path '" + *path + "'", opened.error()));
      return false;
    }
    stream = std::move(*opened);
    return true;
  };
  if (!response_.fileDownloadOutputStream) {
    bool append = false;
    if (temporaryFileDownloadPath_ && allowResumeForFileDownloads_ && requestHeaders_ &&
        requestHeaders_->contains("Range")) {
      if (response_.responseHeaders->value("Content-Range")) {
        append = true;
      } else {
        // The server sent the whole body again: the file is rewritten.
        incrementDownloadSizeBy(-static_cast<int64_t>(response_.partialDownloadSize));
        response_.partialDownloadSize = 0;
      }
    }
    response_.fileAppend = append;
    if (!openStream(temporaryFileDownloadPath_, append, response_.fileDownloadOutputStream))
      return false;
  }
  base::Status written = response_.fileDownloadOutputStream->write(raw, rawLength);
  if (!written.ok()) {
    failWithError(wireError(kFileManagementError,
                            "Failed to write to file at path '" + *temporaryFileDownloadPath_ + "'",
                            written.error()));
    return false;
  }
  if (inflate) {
    if (!response_.inflatedFileDownloadOutputStream &&
        !openStream(response_.temporaryUncompressedDataDownloadPath, response_.fileAppend,
                    response_.inflatedFileDownloadOutputStream)) {
      return false;
    }
    return inflateBodyInPieces(raw, rawLength, [this](const uint8_t* bytes, size_t length) {
      base::Status piece = response_.inflatedFileDownloadOutputStream->write(bytes, length);
      if (!piece.ok()) {
        failWithError(wireError(kFileManagementError,
                                "Failed to write to file at path '" +
                                    *response_.temporaryUncompressedDataDownloadPath + "'",
                                piece.error()));
        return false;
      }
      return true;
    });
  }
  return true;
}

// --- The end of the response. ---

void WireHTTPRequest::handleStreamComplete() {
  setStatusTimer(false);
  response_.downloadComplete = true;
  if (!response_.responseHeaders) readResponseHeaders();
  std::optional<Error> fileError;
  {
    std::lock_guard<std::recursive_mutex> progress(context_->progressLock);
    progress_.lastBytesSent = progress_.totalBytesSent;
    if (readStream_) progress_.totalBytesSent = readStream_->bytesWritten();
    complete_ = true;
    if (response_.contentLength == 0) response_.contentLength = response_.totalBytesRead;
    updateProgressIndicators();
    if (response_.dataDecompressor) {
      // A compressed body that stops before its end is an error, not a shorter body.
      if (response_.totalBytesRead > 0 && !response_.dataDecompressor->streamEnded() &&
          !needsRedirect_) {
        fileError = WireDataDecompressor::truncatedStreamError();
      }
      response_.dataDecompressor.reset();
    }
    response_.inflatedSizeCounter.reset();
    // A redirect that repeats the request sends the body file again; it goes with the last
    // response.
    if (didCreateTemporaryPostDataFile_ && auth_.authenticationNeeded == 0 && !needsRedirect_) {
      removeTemporaryUploadFile();
      removeTemporaryCompressedUploadFile();
      didCreateTemporaryPostDataFile_ = false;
    }
    if (temporaryFileDownloadPath_) {
      for (auto* stream :
           {&response_.fileDownloadOutputStream, &response_.inflatedFileDownloadOutputStream}) {
        if (*stream) {
          base::Status closed = (*stream)->close();
          if (!closed.ok() && !fileError) {
            fileError =
                wireError(kFileManagementError,
                          "Failed to write to file at path '" + *temporaryFileDownloadPath_ + "'",
                          closed.error());
          }
          stream->reset();
        }
      }
      if (!(shouldRedirect_ && needsRedirect_ && allowResumeForFileDownloads_) && !fileError &&
          downloadDestinationPath_) {
        const std::string& destination = *downloadDestinationPath_;
        if (isResponseCompressed() && shouldWaitToInflateCompressedResponses_) {
          base::Status s = WireDataDecompressor::uncompressDataFromFile(*temporaryFileDownloadPath_,
                                                                        destination);
          if (!s.ok()) fileError = s.error();
          removeTemporaryDownloadFile();
        } else if (isResponseCompressed()) {
          if (response_.temporaryUncompressedDataDownloadPath) {
            fileError = moveFile(*response_.temporaryUncompressedDataDownloadPath, destination);
          }
          response_.temporaryUncompressedDataDownloadPath.reset();
          removeTemporaryDownloadFile();
        } else {
          base::Status removed = removeFileAtPath(destination);
          if (!removed.ok()) {
            fileError = removed.error();
          } else {
            fileError = moveFile(*temporaryFileDownloadPath_, destination);
          }
          temporaryFileDownloadPath_.reset();
        }
      }
    } else if (downloadDestinationPath_ && !needsRedirect_ && !fileError &&
               auth_.authenticationNeeded == 0 && response_.totalBytesRead == 0 &&
               !(allowResumeForFileDownloads_ && response_.partialDownloadSize > 0)) {
      // An empty body still leaves an (empty) file behind.
      auto created = WireFileStream::open(*downloadDestinationPath_, false);
      if (!created.ok()) {
        fileError = wireError(kFileManagementError,
                              "Failed to write to file at path '" + *downloadDestinationPath_ + "'",
                              created.error());
      }
    }
  }
  {
    std::lock_guard<std::recursive_mutex> lock(context_->connectionLock);
    if (!connectionCanBeReused_) unscheduleReadStream();
    if (connectionInfo_) {
      // A challenged request keeps its connection for the answer (an NTLM handshake is bound to
      // it); it is let go when the request ends.
      if (auth_.authenticationNeeded == 0) connectionInfo_->request.reset();
      connectionInfo_->expires = Clock::now() + toDuration(persistentConnectionTimeoutSeconds_);
    }
  }
  if (auth_.authenticationNeeded == 0) destroyReadStream();
  if (!needsRedirect_ && auth_.authenticationNeeded == 0) {
    if (fileError) {
      failWithError(*fileError);
    } else {
      requestFinished();
    }
    markAsFinished();
  }
}

void WireHTTPRequest::markAsFinished() {
  haveRequest_ = false;
  if (auto ended = std::exchange(proxy_.PACFileRequestEnded, nullptr)) ended(*this);
  auth_.requestAuthentication.reset();
  auth_.proxyAuthentication.reset();
  {
    std::lock_guard<std::recursive_mutex> lock(context_->connectionLock);
    if (connectionInfo_ && requestID_ && connectionInfo_->request == requestID_) {
      connectionInfo_->request.reset();
    }
  }
  bool wasFinished = finished_.exchange(true);
  inProgress_ = false;
  finished_.notify_all();
  if (!wasFinished && !beingDestroyed()) {
    auto keep = self();
    finish();  // lets an operation queue go on
    if (WireRequestQueue* queue = std::exchange(requestQueue_, nullptr)) {
      queue->operationDidFinish(this);
    }
  }
}

// --- Stream errors and the retry on a new connection. ---

void WireHTTPRequest::handleStreamError() {
  std::optional<Error> streamError = readStream_ ? readStream_->error() : std::nullopt;
  if (error_) {
    cancelLoad();
    checkRequestStatus();
    return;
  }
  if (streamError && readStream_ && readStream_->reusedConnection()) {
    // A kept-alive connection the server closed while it was idle: one more try on a fresh
    // connection. A fresh connection that drops is not tried again (its request may have been
    // acted on).
    bool dead = (streamError->domain() == platform::net::kHTTPStreamPOSIXErrorDomain &&
                 (streamError->code() == ENOTCONN || streamError->code() == EPIPE ||
                  streamError->code() == ECONNRESET)) ||
                (streamError->domain() == platform::net::kHTTPStreamNetworkErrorDomain &&
                 streamError->code() == platform::net::kHTTPStreamErrorNetworkConnectionLost);
    if (dead && retryUsingNewConnection()) return;
  }
  std::string reason = "A connection failure occurred";
  if (streamError && streamError->domain() == platform::net::kHTTPStreamTLSErrorDomain &&
      streamError->code() >= platform::net::kTLSErrorFirst &&
      streamError->code() <= platform::net::kTLSErrorLast) {
    reason += kSSLProblemSuffix;
  }
  cancelLoad();
  failWithError(wireError(kConnectionFailureErrorType, reason, streamError));
  checkRequestStatus();
}

bool WireHTTPRequest::retryUsingNewConnection() {
  if (retryCount_ != 0) return false;
  willRetryRequest_ = true;
  cancelLoad();
  willRetryRequest_ = false;
  {
    std::lock_guard<std::recursive_mutex> lock(context_->connectionLock);
    if (connectionInfo_) {
      connectionInfo_->request.reset();
      context_->removeFromPool(connectionInfo_);
    }
    connectionInfo_.reset();
  }
  ++retryCount_;
  startRequest();
  return true;
}

// --- Temporary files. ---

bool WireHTTPRequest::removeTemporaryFile(std::optional<std::string>& path) {
  if (!path) return true;
  base::Status s = removeFileAtPath(*path);
  path.reset();
  if (!s.ok()) {
    failWithError(s.error());
    return false;
  }
  return true;
}

bool WireHTTPRequest::removeTemporaryDownloadFile() {
  return removeTemporaryFile(temporaryFileDownloadPath_);
}
bool WireHTTPRequest::removeTemporaryUncompressedDownloadFile() {
  return removeTemporaryFile(response_.temporaryUncompressedDataDownloadPath);
}
bool WireHTTPRequest::removeTemporaryUploadFile() { return removeTemporaryFile(postBodyFilePath_); }
bool WireHTTPRequest::removeTemporaryCompressedUploadFile() {
  return removeTemporaryFile(compressedPostBodyFilePath_);
}

}  // namespace portico::http
