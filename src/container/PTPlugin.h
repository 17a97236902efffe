#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Value.h"
#include "container/PageDocuments.h"
#include "container/PluginContext.h"
#include "container/PluginResult.h"
#include "platform/notification/NotificationCenter.h"

namespace portico::platform {
class WebView;
class ViewController;
namespace net {
class URL;
}
}  // namespace portico::platform

namespace portico::container {

// The notification every plug-in receives with a URL the application was opened with or the
// container could not handle; the URL text is in the user info under kPTPluginURLKey.
inline constexpr const char* kPTPluginHandleOpenURLNotification =
    "PTPluginHandleOpenURLNotification";
inline constexpr const char* kPTPluginURLKey = "url";

// The base class of every plug-in the page can call. A plug-in is made with its PluginContext:
// it belongs to the container's web view, gets its settings from the settings file (the entry
// under its class name, if any), reaches the platform services and SDK facades through the
// context only, and answers the page with callback scripts. From its creation it observes, in the
// context's notification center, the application's termination and memory warnings and
// kPTPluginHandleOpenURLNotification, and calls the matching hook. Its actions are entries of its
// action table, keyed by the action name and called by the command bridge with the call's arguments
// (element 0 is the callback id, a text) and options, while caller() names the document that made
// the call. Instances are made once per class by the container
// and live as long as it does. Main thread only (the entry points check it in debug and sanitizer
// builds).
class PTPlugin {
 public:
  // One page-callable action: (arguments, options); it answers, now or later, if at all, through
  // answerCall() (or success()/error()).
  using Action = std::function<void(base::Array& arguments, base::Dictionary& options)>;

  // A plug-in made with `context`, which must carry a notification center.
  explicit PTPlugin(PluginContext context);
  virtual ~PTPlugin();
  PTPlugin(const PTPlugin&) = delete;
  PTPlugin& operator=(const PTPlugin&) = delete;

  // The action named `name` (exact name), or null.
  const Action* action(std::string_view name) const;

  // Hooks for subclasses: the application was opened with `url` (every plug-in is told; a
  // notification without a valid URL is not passed on), it is about to terminate, or memory runs
  // low. The base versions do nothing.
  virtual void handleOpenURL(const platform::net::URL& url);
  virtual void onAppTerminate();
  virtual void onMemoryWarning();
  // The caller of the action running now: the document the bridge bound the call to (the page's
  // or a frame's, whatever the call's arguments hold), or the container (see Caller); the
  // container's own outside an action. Work that outlives the action keeps a copy.
  const Caller& caller() const { return caller_; }
  // Makes `caller` the caller of the plug-in's actions until the scope ends, when the caller
  // before it comes back (an action may lead into another). The container makes one around each
  // action it calls for a page (PorticoDelegate::execute); an action called without one is the
  // container's own. The plug-in outlives the scope.
  class CallerScope {
   public:
    CallerScope(PTPlugin& plugin, Caller caller)
        : plugin_(plugin), previous_(std::exchange(plugin.caller_, std::move(caller))) {}
    ~CallerScope() { plugin_.caller_ = std::move(previous_); }
    CallerScope(const CallerScope&) = delete;
    CallerScope& operator=(const CallerScope&) = delete;

   private:
    PTPlugin& plugin_;
    Caller previous_;
  };
  // Whether the caller of the running action has ended (a call run after its document went:
  // nobody hears its answers, and work started for it would be ended at once); never for the
  // container's own. Work that outlives the action asks its kept Caller (Caller::ended).
  bool callerEnded() const { return caller_.ended(); }
  // Ties work the plug-in has started for `caller` to its document: `end` runs once when that
  // document ends, unless the tie is dropped first (the work ended by itself). `end` ends exactly
  // that work, as the document can no longer hear of it or stop it: a recording stops and keeps
  // what it recorded, a watch stops, a screen closes as cancelled (its answer reaches no
  // document), a transfer or request is cancelled and its partial file removed. Tie work once it
  // is in place: for a caller that has ended, `end` runs before this returns and the tie is empty.
  // The container's own caller ties nothing: such work is the container's, and only the plug-in
  // ends it.
  [[nodiscard]] DocumentTie tieToCaller(const Caller& caller, std::function<void()> end);
  // The same for the caller of the running action.
  [[nodiscard]] DocumentTie tieToCaller(std::function<void()> end) {
    return tieToCaller(caller_, std::move(end));
  }
  // Hands `script` to the document of `caller`, for what the work started for it reports later (a
  // watch's readings, a sound's status): dropped once that document has ended. The container's
  // own work reports to the page's document shown now (the table's; without a table, to whatever
  // page shows, as writeJavascript()).
  void writeJavascriptFor(const Caller& caller, std::string_view script);

  // Hands `script` to the plug-in's web view without waiting for the page (the result is
  // dropped); it runs before any script evaluated after it. Nothing happens without a web view.
  // For scripts that are not answers and may be lost, which go to whatever page shows (loaded or
  // not); a call is answered with answerCall(), which reaches only the page that made it, what its
  // work reports goes with writeJavascriptFor(), and what every page must hear once (the network
  // coming and going) goes through the container's page events (PluginHost::deliverPageEvent).
  void writeJavascript(std::string_view script);
  // Answers the page's call `callbackId` with `result` through the page's `kind` callback, now or
  // on the page's next turn; `lead` is a script of the plug-in's run just before it, in the same
  // script (see answerPage). Nothing happens without a web view. The callback id is the one the
  // call's arguments gave the plug-in: the bridge bound it to the document that made the call
  // (PageCallbackId.h), so an answer that comes once that document has gone reaches none; an id
  // without a binding is the container's own call's, answered to the page shown.
  void answerCall(std::string_view callbackId, const PluginResult& result, AnswerKind kind,
                  Answer when, std::string_view lead = {});
  // Sends `result` as a success callback for `callbackId` on the page's next turn
  // (answerCall(callbackId, result, AnswerKind::Success, Answer::NextTurn)).
  void success(const PluginResult& result, std::string_view callbackId);
  // The same with the error callback.
  void error(const PluginResult& result, std::string_view callbackId);

  // True when `arguments` holds at least `expectedCount` elements. Otherwise the message
  // "Incorrect no. of arguments for plugin: was <n>, expected <m>" is sent as a status-9 error
  // callback to `callbackId` (Answer::Now) or, without a callback id, logged as
  // "<file>::<function> - Error: <message>" with the last path component of `callerFileName`.
  bool verifyArguments(const base::Array& arguments, size_t expectedCount,
                       std::optional<std::string_view> callbackId, std::string_view callerFileName,
                       std::string_view callerFunctionName);

  // The view controller where plug-in screens are presented (the context's: the container's
  // root view controller); null without one.
  std::shared_ptr<platform::ViewController> appViewController() const {
    return context_.viewController;
  }

  // What the plug-in was made with.
  const PluginContext& context() const { return context_; }

  const std::shared_ptr<platform::WebView>& webView() const { return context_.webView; }
  void setWebView(std::shared_ptr<platform::WebView> webView) {
    context_.webView = std::move(webView);
  }
  const base::DictionaryRef& settings() const { return context_.settings; }
  void setSettings(base::DictionaryRef settings) { context_.settings = std::move(settings); }

 protected:
  // Adds (or replaces) the action `name`.
  void registerAction(std::string name, Action action);
  // Adds the member function `method` of the subclass as the action `name`.
  template <typename T>
  void registerAction(std::string name, void (T::*method)(base::Array&, base::Dictionary&)) {
    T* self = static_cast<T*>(this);
    registerAction(std::move(name),
                   [self, method](base::Array& arguments, base::Dictionary& options) {
                     (self->*method)(arguments, options);
                   });
  }

 private:
  PluginContext context_;
  Caller caller_;  // of the action running now
  std::map<std::string, Action, std::less<>> actions_;
  std::vector<platform::ObserverToken> observations_;
};

}  // namespace portico::container
