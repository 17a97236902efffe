#include "platform/webview/webkitgtk/PageDownloads.h"

#include <exception>
#include <string>
#include <string_view>

#include "base/Log.h"

namespace portico::platform::page_downloads {
namespace {

// Called from WebKit's signals: a line that cannot be written (no memory for it) loses nothing
// else, and the download is stopped all the same.
void logStopped(const char* uri) noexcept {
  try {
    base::log(std::string("WebView: a page's download was stopped; nothing is saved: ") +
              base::logURL(uri != nullptr ? uri : ""));
  } catch (const std::exception&) {
  }
}

// A download that asks where to go is told nowhere: it is cancelled, and no destination is ever
// set, so WebKit makes no file and removes none. Returning true keeps WebKit's own choice (the
// Download folder) from running.
gboolean onDecideDestination(WebKitDownload* download, gchar*, gpointer) noexcept {
  webkit_download_cancel(download);
  return TRUE;
}

void onDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer) noexcept {
  // Whatever reaches WebKit's download machinery after this (the question where to save, should
  // the cancel come late) is refused too; and a name already taken is never overwritten.
  g_signal_connect(download, "decide-destination", G_CALLBACK(&onDecideDestination), nullptr);
  webkit_download_set_allow_overwrite(download, FALSE);
  WebKitURIRequest* request = webkit_download_get_request(download);
  logStopped(request != nullptr ? webkit_uri_request_get_uri(request) : nullptr);
  webkit_download_cancel(download);
}

// Whether `response` is sent as an attachment (its Content-Disposition says so), which WebKit
// downloads instead of showing.
bool isAttachment(WebKitURIResponse* response) {
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  if (headers == nullptr) return false;
  const char* disposition = soup_message_headers_get_one(headers, "Content-Disposition");
  if (disposition == nullptr) return false;
  std::string_view value(disposition);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  constexpr std::string_view kAttachment = "attachment";
  return value.size() >= kAttachment.size() &&
         g_ascii_strncasecmp(value.data(), kAttachment.data(), kAttachment.size()) == 0 &&
         (value.size() == kAttachment.size() || value[kAttachment.size()] == ';' ||
          value[kAttachment.size()] == ' ' || value[kAttachment.size()] == '\t');
}

}  // namespace

void stopAll(WebKitWebContext* context) {
  g_signal_connect(context, "download-started", G_CALLBACK(&onDownloadStarted), nullptr);
}

bool ignoreUnshowable(WebKitResponsePolicyDecision* decision) {
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
  if (response == nullptr) return false;
  if (webkit_response_policy_decision_is_mime_type_supported(decision) != FALSE &&
      !isAttachment(response)) {
    return false;
  }
  logStopped(webkit_uri_response_get_uri(response));
  webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
  return true;
}

}  // namespace portico::platform::page_downloads
