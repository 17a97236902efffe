/*
 * Carries messages both ways between a web view and the page extension running in its page
 * process. Incoming ones arrive through a GLib signal, are told apart by name, checked for shape
 * and unpacked, then go to the documents table or, for a frame's message, to the registered
 * receiver. Outgoing scripts are checked as text, paired with the extension's document id and sent
 * asynchronously, with or without a callback for the answer. Exceptions are logged and stopped
 * where WebKit's C code calls in.
 */
#include "platform/webview/webkitgtk/DocumentChannel.h"

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "base/Log.h"
#include "platform/webview/webkitgtk/PageExtensionProtocol.h"

namespace portico::platform {
namespace {

// `script` as the extension takes it: UTF-8 text (GVariant strings are); nullopt otherwise.
std::optional<std::string> scriptText(std::string_view script) {
  std::string text(script);
  // With an explicit length, a zero byte inside the text also fails, so c_str() later can't cut a
  // script short.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    base::log("WebView: a script for a frame is not UTF-8 text and was dropped");
    return std::nullopt;
  }
  return text;
}

}  // namespace

DocumentChannel::DocumentChannel(WebKitWebView* view, WebKitDocuments& documents)
    : view_(view), documents_(documents) {
  g_signal_connect(view_, "user-message-received", G_CALLBACK(&DocumentChannel::onUserMessage),
                   this);
}

// The signal holds a bare `this`, so the handler has to go before the object does. The view must
// still be alive here.
DocumentChannel::~DocumentChannel() { g_signal_handlers_disconnect_by_data(view_, this); }

gboolean DocumentChannel::onUserMessage(WebKitWebView*, WebKitUserMessage* message,
                                        gpointer data) noexcept {
  try {
    // TRUE ends the signal's emission; FALSE leaves the message to other handlers.
    return static_cast<DocumentChannel*>(data)->receive(message) ? TRUE : FALSE;
  } catch (const std::exception& e) {
    base::log(std::string("WebView: a message of the page extension was lost: ") + e.what());
    return TRUE;
  }
}

bool DocumentChannel::receive(WebKitUserMessage* message) {
  const char* name = webkit_user_message_get_name(message);
  if (name == nullptr) return false;
  const std::string_view kind(name);
  GVariant* parameters = webkit_user_message_get_parameters(message);
  // g_variant_get() needs a format that fits the value, so the type is tested before unpacking. A
  // message with a known name but another shape, or no parameters, is dropped and still counts as
  // handled.
  auto shaped = [parameters](const char* type) {
    return parameters != nullptr && g_variant_is_of_type(parameters, G_VARIANT_TYPE(type));
  };
  if (kind == page_extension::kDocumentStarted) {
    if (shaped(page_extension::kDocumentStartedType)) {
      guint64 id = 0;
      gboolean main = FALSE;
      guint64 parent = 0;
      const char* origin = nullptr;
      const char* address = nullptr;
      const char* voucher = nullptr;
      // "&s" lends pointers into the message's own data: nothing is freed here, and they last only
      // as long as the message. "b" writes a gboolean, which is wider than a bool. This format and
      // kDocumentStartedType must change together.
      g_variant_get(parameters, "(tbt&s&s&s)", &id, &main, &parent, &origin, &address, &voucher);
      documents_.started(id, main != FALSE, parent, origin, address, voucher);
    }
    return true;
  }
  if (kind == page_extension::kDocumentEnded) {
    if (shaped(page_extension::kDocumentEndedType)) {
      guint64 id = 0;
      gboolean removed = FALSE;
      g_variant_get(parameters, "(tb)", &id, &removed);
      documents_.frameEnded(id, removed != FALSE);
    }
    return true;
  }
  if (kind == page_extension::kDocumentLoaded) {
    if (shaped(page_extension::kDocumentLoadedType)) {
      guint64 id = 0;
      g_variant_get(parameters, "(t)", &id);
      documents_.loaded(id);
    }
    return true;
  }
  if (kind == page_extension::kFrameMessage) {
    if (shaped("(tss)")) {
      guint64 id = 0;
      const char* handler = nullptr;
      const char* body = nullptr;
      g_variant_get(parameters, "(t&s&s)", &id, &handler, &body);
      // A document the extension has not told of, or told gone, shows in no frame of this page.
      const uint64_t document = documents_.byExtensionId(id);
      // Id 0 means no such document. An empty receiver would throw when called, so messages are
      // dropped until one is set.
      if (document != 0 && frameMessage_) frameMessage_(handler, body, document);
    }
    return true;
  }
  return false;
}

void DocumentChannel::sendScript(uint64_t extensionId, std::string_view script) {
  std::optional<std::string> text = scriptText(script);
  if (!text) return;
  // The variant copies the text, so the local string may go before the send completes. Both new
  // objects start with floating references, which their takers claim, so nothing is released here.
  webkit_web_view_send_message_to_page(
      view_,
      webkit_user_message_new(
          page_extension::kFrameScript,
          g_variant_new("(ts)", static_cast<guint64>(extensionId), text->c_str())),
      nullptr, nullptr, nullptr);
}

void DocumentChannel::tell(const DeliveryDone& done, std::optional<bool> taken) noexcept {
  try {
    done(taken);
  } catch (const std::exception& e) {
    base::log(std::string("WebView: a delivery's answer was lost: ") + e.what());
  }
}

void DocumentChannel::deliver(uint64_t extensionId, std::string_view script, DeliveryDone done) {
  std::optional<std::string> text = scriptText(script);
  if (!text) {
    // Here the answer comes before deliver() returns, and an exception from `done` reaches the
    // caller, as tell() is not in between.
    done(false);
    return;
  }
  webkit_web_view_send_message_to_page(
      view_,
      webkit_user_message_new(
          page_extension::kFrameDelivery,
          g_variant_new("(ts)", static_cast<guint64>(extensionId), text->c_str())),
      nullptr,
      [](GObject* object, GAsyncResult* result, gpointer data) noexcept {
        // Takes back the callback allocated at the send, so it is freed on every path. Nothing
        // here uses the channel, which may already be gone.
        std::unique_ptr<DeliveryDone> done(static_cast<DeliveryDone*>(data));
        GError* error = nullptr;
        WebKitUserMessage* answer =
            webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(object), result, &error);
        if (error != nullptr) g_error_free(error);
        // Stays empty when the send failed or the answer is not a single boolean, so "no answer"
        // remains distinct from a refusal.
        std::optional<bool> taken;
        if (answer != nullptr) {
          GVariant* parameters = webkit_user_message_get_parameters(answer);
          if (parameters != nullptr && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) {
            gboolean value = FALSE;
            g_variant_get(parameters, "(b)", &value);
            taken = value != FALSE;
          }
          // The finish call hands over a reference to the answer; `taken` already holds a copy of
          // its value.
          g_object_unref(answer);
        }
        tell(*done, taken);
      },
      new DeliveryDone(std::move(done)));
}

}  // namespace portico::platform
