#pragma once

// A bare WebKitGTK page with the bridge's reply transport and nothing else: the page posts each
// call as a JSON text to a message handler registered with replies, the handler answers at once
// with an array holding one script (the call's answer, "answer('<id>',{status,message,...})"), and
// the page runs the answer's scripts with an indirect eval, as the container's page does. It is
// what a round trip costs WebKit alone, the yardstick for the container's own share.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <string_view>

namespace portico::bench {

class BareBridge {
 public:
  // The page: chain(n) makes n calls, each from the answer of the one before, and then reports
  // the end with a message of its own ("finished"). chainTransport(n) does the same but leaves
  // each answer unread: no callback kept, no script run, no closure made per call, only WebKit's
  // post and reply; what that costs is WebKit's alone.
  static constexpr const char* kPage = R"(<html><body><script>
  var remaining = 0, serial = 0, callbacks = {};
  var globalEval = eval;
  function run(scripts) {
    if (!scripts) return;
    for (var i = 0; i < scripts.length; i++) {
      try { globalEval(scripts[i]); } catch (e) {}
    }
  }
  function ignore() {}
  function call(argument, done) {
    var id = 'bare' + (++serial);
    callbacks[id] = done;
    window.webkit.messageHandlers.bare.postMessage(JSON.stringify([id, argument]))
        .then(run, ignore);
  }
  function answer(id, result) {
    var callback = callbacks[id];
    delete callbacks[id];
    if (callback) callback(result.message);
  }
  function ping() {
    call(remaining, function () {
      if (--remaining > 0) ping();
      else window.webkit.messageHandlers.bare.postMessage('finished');
    });
  }
  function chain(n) { remaining = n; ping(); }
  function transportAnswered() {
    if (--remaining > 0) pingTransport();
    else window.webkit.messageHandlers.bare.postMessage('finished');
  }
  function pingTransport() {
    window.webkit.messageHandlers.bare.postMessage(JSON.stringify(['bare' + (++serial), remaining]))
        .then(transportAnswered, ignore);
  }
  function chainTransport(n) { remaining = n; pingTransport(); }
</script></body></html>)";

  // A bare page in a window of its own, on `context` (null: WebKit's default context).
  explicit BareBridge(WebKitWebContext* context = nullptr) {
    manager_ = webkit_user_content_manager_new();
    g_signal_connect(manager_, "script-message-with-reply-received::bare",
                     G_CALLBACK(&BareBridge::onMessage), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager_, "bare",
                                                                           nullptr);
    GtkWidget* view = context != nullptr
                          ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                    "user-content-manager", manager_, nullptr))
                          : webkit_web_view_new_with_user_content_manager(manager_);
    view_ = WEBKIT_WEB_VIEW(view);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&BareBridge::onLoadChanged), this);
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 320, 480);
    gtk_container_add(GTK_CONTAINER(window_), view);
    gtk_widget_show_all(window_);
    webkit_web_view_load_html(view_, kPage, "file:///");
  }
  ~BareBridge() {
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(manager_, this);
    gtk_widget_destroy(window_);
    g_object_unref(manager_);
  }
  BareBridge(const BareBridge&) = delete;
  BareBridge& operator=(const BareBridge&) = delete;

  WebKitWebView* view() const { return view_; }
  bool loaded() const { return loaded_; }
  // Chains finished so far, and calls answered.
  long chains = 0;
  long answered = 0;

  // Evaluates `script` and waits for its result as text (empty for none).
  std::string evaluate(const char* script) {
    struct Answer {
      bool done = false;
      std::string text;
    } answer;
    webkit_web_view_evaluate_javascript(
        view_, script, -1, nullptr, nullptr, nullptr,
        [](GObject* object, GAsyncResult* result, gpointer data) {
          auto* answer = static_cast<Answer*>(data);
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, nullptr);
          if (value != nullptr) {
            char* text = jsc_value_to_string(value);
            answer->text = text != nullptr ? text : "";
            g_free(text);
            g_object_unref(value);
          }
          answer->done = true;
        },
        &answer);
    while (!answer.done) g_main_context_iteration(nullptr, TRUE);
    return std::move(answer.text);
  }

  // Evaluates `script` until the page answers `expected`, for at most two minutes.
  bool waitForPage(const char* script, const std::string& expected) {
    gint64 deadline = g_get_monotonic_time() + 120 * G_USEC_PER_SEC;
    while (g_get_monotonic_time() < deadline) {
      if (evaluate(script) == expected) return true;
      g_usleep(10000);
    }
    return false;
  }

  // Starts `script` on the page without waiting for it.
  void start(const std::string& script) {
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

 private:
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_FINISHED) static_cast<BareBridge*>(data)->loaded_ = true;
  }

  // The call ["<id>", argument] answered with one script; "finished" ends a chain.
  static gboolean onMessage(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<BareBridge*>(data);
    JSCContext* context = jsc_value_get_context(value);
    char* text = jsc_value_to_string(value);
    std::string_view body(text != nullptr ? text : "");
    JSCValue* result = nullptr;
    size_t open = body.find('"');
    size_t close = open == std::string_view::npos ? open : body.find('"', open + 1);
    size_t comma = close == std::string_view::npos ? close : body.find(',', close);
    if (body == "finished" || comma == std::string_view::npos || body.back() != ']') {
      ++self->chains;
      result = jsc_value_new_null(context);
    } else {
      std::string script = "answer('";
      script.append(body.substr(open + 1, close - open - 1));
      script.append("',{\"status\":1,\"message\":");
      script.append(body.substr(comma + 1, body.size() - comma - 2));
      script.append(",\"keepCallback\":false});");
      result = jsc_value_new_array(context, G_TYPE_STRING, script.c_str(), G_TYPE_NONE);
      ++self->answered;
    }
    g_free(text);
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
    return TRUE;
  }

  WebKitUserContentManager* manager_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  bool loaded_ = false;
};

}  // namespace portico::bench
