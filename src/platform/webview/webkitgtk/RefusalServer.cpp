#include "platform/webview/webkitgtk/RefusalServer.h"

#include <gio/gio.h>

#include <exception>
#include <optional>

#include "base/ByteView.h"
#include "base/Hex.h"
#include "base/Log.h"
#include "platform/crypto/Digest.h"
#include "platform/crypto/Random.h"
#include "platform/webview/webkitgtk/PageExtensionProtocol.h"
#include "platform/webview/webkitgtk/RequestHeadServer.h"

namespace portico::platform {
namespace {

// Pages reach the endpoint once per refused redirect, one at a time each; when other local
// programs fill the places, their connections are the ones closed (see RequestHeadServer).
constexpr size_t kMaxConnections = 64;
// The random bytes of the key.
constexpr size_t kKeyBytes = 16;

}  // namespace

RefusalAnswer RefusalAnswer::of(std::string_view refusedURL, const Asked& asked) {
  RefusalAnswer answer;
  answer.headers.emplace_back("Access-Control-Allow-Origin",
                              asked.origin.empty() ? "*" : asked.origin);
  if (!asked.origin.empty()) {
    answer.headers.emplace_back("Access-Control-Allow-Credentials", "true");
    answer.headers.emplace_back("Vary", "Origin");
  }
  answer.headers.emplace_back("Cache-Control", "no-store");
  if (asked.method == "OPTIONS" && !asked.requestMethod.empty()) {
    answer.status = 204;
    answer.reason = "No Content";
    answer.headers.emplace_back("Access-Control-Allow-Methods", asked.requestMethod);
    if (!asked.requestHeaders.empty()) {
      answer.headers.emplace_back("Access-Control-Allow-Headers", asked.requestHeaders);
    }
    return answer;
  }
  answer.status = 401;
  answer.reason = "Unauthorized";
  answer.headers.emplace_back("WWW-Authenticate", "Digest realm = \"Portico.plist/ExternalHosts\"");
  answer.headers.emplace_back("Access-Control-Expose-Headers", "WWW-Authenticate");
  answer.headers.emplace_back("Content-Type", "text/plain; charset=us-ascii");
  answer.headers.emplace_back("X-Content-Type-Options", "nosniff");
  answer.body = "ERROR whitelist rejection: url='" + std::string(refusedURL) + "'";
  return answer;
}

std::string RefusalAnswer::response(std::string_view method) const {
  std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  for (const auto& [name, value] : headers) reply += name + ": " + value + "\r\n";
  reply += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  reply += "Connection: close\r\n\r\n";
  if (method != "HEAD") reply += body;
  return reply;
}

struct RefusalServer::Impl {
  // One connection: its request head is read, answered once, and the connection closed.
  struct Connection : RequestHeadServer::Connection {
    std::string reply;
  };

  std::unique_ptr<RequestHeadServer> heads;
  uint16_t port = 0;
  std::string key;
  Handler handler;

  void onHead(const std::shared_ptr<RequestHeadServer::Connection>& head,
              std::optional<RequestHead> request) {
    auto connection = std::static_pointer_cast<Connection>(head);
    try {
      answer(connection, request);
    } catch (const std::exception& e) {
      base::log(std::string("WebView: a refusal went unanswered: ") + e.what());
      heads->end(connection.get());
    }
  }

  // The page and the address `target` asks to be refused, when its query carries their MAC. The
  // comparison takes the same time wherever a guess differs, so that timing answers tells nothing
  // of the MAC.
  std::optional<Request> verified(const std::string& target) const {
    std::string_view path = target;
    size_t query = path.find('?');
    if (query == std::string_view::npos || path.substr(0, query) != page_extension::kEndpointPath) {
      return std::nullopt;
    }
    GHashTable* params =
        g_uri_parse_params(target.c_str() + query + 1, -1, "&", G_URI_PARAMS_NONE, nullptr);
    if (params == nullptr) return std::nullopt;
    auto param = [params](const char* name) {
      auto* value = static_cast<const char*>(g_hash_table_lookup(params, name));
      return std::string_view(value != nullptr ? value : "");
    };
    std::string_view page = param(page_extension::kPageParameter);
    std::string_view url = param(page_extension::kURLParameter);
    std::string_view mac = param(page_extension::kMacParameter);
    std::optional<Request> request;
    guint64 id = 0;
    if (!url.empty() &&
        g_ascii_string_to_unsigned(std::string(page).c_str(), 10, 0, G_MAXUINT64, &id, nullptr) &&
        crypto::constantTimeEquals(base::bytesOf(mac),
                                   base::bytesOf(page_extension::refusalMac(key, id, url)))) {
      request = Request{id, std::string(url), {}};
    }
    g_hash_table_unref(params);
    return request;
  }

  // Answers `head` (none when it could not be taken: 404, as anything else without a valid MAC).
  void answer(const std::shared_ptr<Connection>& connection,
              const std::optional<RequestHead>& head) {
    std::optional<Request> request = head ? verified(head->target) : std::nullopt;
    std::optional<RefusalAnswer> answer;
    if (request) {
      heads->prove(*connection);
      auto header = [&head](const char* name) {
        const char* value = head->header(name);
        return std::string(value != nullptr ? value : "");
      };
      request->asked.method = head->method;
      request->asked.origin = header("Origin");
      request->asked.requestMethod = header("Access-Control-Request-Method");
      request->asked.requestHeaders = header("Access-Control-Request-Headers");
      if (handler) answer = handler(*request);
    }
    if (!answer) {
      answer = RefusalAnswer{};
      answer->status = 404;
      answer->reason = "Not Found";
    }
    std::string& reply = connection->reply;
    reply = answer->response(head ? head->method : "");
    g_output_stream_write_all_async(g_io_stream_get_output_stream(G_IO_STREAM(connection->client)),
                                    reply.data(), reply.size(), G_PRIORITY_DEFAULT,
                                    connection->cancel, &Impl::onWritten,
                                    RequestHeadServer::callback(connection));
  }

  static void onWritten(GObject* stream, GAsyncResult* result, gpointer data) noexcept {
    GError* error = nullptr;
    g_output_stream_write_all_finish(G_OUTPUT_STREAM(stream), result, nullptr, &error);
    std::shared_ptr<Connection> connection = RequestHeadServer::calledBack<Connection>(data, error);
    if (connection) connection->server->end(connection.get());
  }
};

base::Result<std::unique_ptr<RefusalServer>> RefusalServer::start(Handler handler) {
  auto impl = std::make_unique<Impl>();
  impl->key = base::toHex(crypto::randomBytes(kKeyBytes));
  impl->handler = std::move(handler);
  PORTICO_TRY_ASSIGN(GSocket * listening,
                     RequestHeadServer::listenOnLoopback("The refusal endpoint"));
  impl->port = RequestHeadServer::portOf(listening);
  Impl* answering = impl.get();
  impl->heads = std::make_unique<RequestHeadServer>(
      listening, RequestHeadServer::Limits{.maxConnections = kMaxConnections},
      [] { return std::make_shared<Impl::Connection>(); },
      [answering](const std::shared_ptr<RequestHeadServer::Connection>& connection,
                  std::optional<RequestHead> head) {
        answering->onHead(connection, std::move(head));
      });
  g_object_unref(listening);
  return std::unique_ptr<RefusalServer>(new RefusalServer(std::move(impl)));
}

RefusalServer::RefusalServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RefusalServer::~RefusalServer() = default;

uint16_t RefusalServer::port() const { return impl_->port; }

const std::string& RefusalServer::key() const { return impl_->key; }

}  // namespace portico::platform
