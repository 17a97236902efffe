#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/Value.h"
#include "container/InvokedUrlCommand.h"
#include "platform/runloop/RunLoop.h"
#include "platform/runloop/WeakFactory.h"

namespace portico::platform {
class WebView;
}

namespace portico::container {

// The message handler pages post their command queue to (window.webkit.messageHandlers.portico),
// where the web view offers one; the "portico:" navigation works everywhere.
inline constexpr const char* kCommandQueueMessageHandler = "portico";
// The same for pages that run the scripts the web view answers a message with
// (platform::MessageAnswer::Scripts): the answers to the calls come back with the post.
inline constexpr const char* kCommandQueueAnsweringHandler = "porticoAnswering";

// What the container evaluates to read the page's queue.
inline constexpr const char* kReadQueueScript = "Portico.getAndClearQueuedCommands()";

// How much one slice of a command-queue drain does at most.
struct DrainLimits {
  size_t commands = 1000;
  platform::Duration time = std::chrono::milliseconds(50);
};

// The native end of the command bridge: reads the page's command queue out of the web view,
// decodes it with the container's JSON codec and hands each call to `execute` (the container's
// PorticoDelegate::execute, which finds the plug-in and calls the action). Holds no plug-in and
// no page state beyond the drain that runs. Main thread only.
//
// A drain runs in slices: one slice runs at most DrainLimits::commands entries or for
// DrainLimits::time, then the rest waits for the next turn of the loop, so that window events,
// timers and termination get their turn even when a page refills its queue forever. The page's
// "Portico.commandQueueFlushing" stays true from the first slice until the queue is empty.
//
// The bridge runs every queue it is handed: whether the document a queue comes from may call the
// plug-ins at all is the container's to decide before it hands it over (BridgeOriginRule).
//
// Every call is bound to the document that queued it (see PageCallbackId.h): a queue read from the
// page, to the document the web view says answered the read (a document may commit while the read
// waits for the page); a queue a document posted, to that document (the web view tags every
// message with its document), whose calls are answered in that document. Calls decoded and run
// later, in another slice, keep their document.
class CommandBridge {
 public:
  // Runs one call; true when an action was called. Unknown services and actions are the
  // callee's to log.
  using Execute = std::function<bool(const InvokedUrlCommand& command)>;
  // A plug-in action as the bridge calls it.
  using Action = std::function<void(base::Array& arguments, base::Dictionary& options)>;

  explicit CommandBridge(Execute execute, DrainLimits limits = {})
      : execute_(std::move(execute)), limits_(limits) {}
  ~CommandBridge();
  CommandBridge(const CommandBridge&) = delete;
  CommandBridge& operator=(const CommandBridge&) = delete;

  // Drains the queue of `webView` until the page gives no more calls, with
  // "Portico.commandQueueFlushing" true on the page exactly while the drain runs; the slices after
  // the first run from `loop`. A drain asked for while one runs (an action that makes the page
  // navigate to "portico:" again, or a signal between slices) is left to the running one, which
  // then reads the page's queue too.
  void flushCommandQueue(const std::shared_ptr<platform::WebView>& webView,
                         const std::shared_ptr<platform::RunLoop>& loop);
  // Runs one batch of queued calls; returns the number of queued texts read (0 when the page
  // returned nothing usable).
  size_t executeQueuedCommands(platform::WebView& webView);
  // Runs the calls of a queue the page posted to the message handler kCommandQueueMessageHandler
  // or kCommandQueueAnsweringHandler (the queue's JSON text, as
  // "Portico.getAndClearQueuedCommands()" returns it), with the flag set on the page as in a drain,
  // in slices as a drain; nothing is read back from the page. A queue posted while a drain runs is
  // run by that drain, before it ends.
  void receiveCommandQueue(const std::shared_ptr<platform::WebView>& webView,
                           const std::shared_ptr<platform::RunLoop>& loop,
                           std::string_view queueText, uint64_t document);
  // True while a drain runs.
  bool isDraining() const { return draining_; }
  // The number of queued calls taken so far (run or logged as unusable).
  uint64_t callsTaken() const { return callsTaken_; }

  // Calls `action` of the plug-in behind `serviceName`; an exception it raises is logged and ends
  // only that call.
  static void callAction(const std::string& serviceName, const std::string& actionName,
                         Action action, base::Array& arguments, base::Dictionary& options);

 private:
  // Starts a drain unless one runs.
  void startDrain(const std::shared_ptr<platform::WebView>& webView,
                  const std::shared_ptr<platform::RunLoop>& loop);
  // Runs one slice of the drain; ends it when nothing is left, else schedules the next slice.
  void runSlice(const std::shared_ptr<platform::WebView>& webView,
                const std::shared_ptr<platform::RunLoop>& loop);
  // Fills pending_ from the posted queues, else (when the drain reads the page) from the page;
  // false when no call is left anywhere.
  bool refill(platform::WebView& webView);
  // Decodes one queue text of the document `document` into pending_, logging what cannot run;
  // returns the number of texts.
  size_t enqueue(std::string_view queueText, uint64_t document);
  // The page's queue, read from its main frame, and the document it came from.
  struct QueueRead {
    std::string text;
    uint64_t document;
  };
  QueueRead readQueue(platform::WebView& webView);
  // Runs one decoded entry; a skipped one is logged and, when its callback id could be read,
  // answered in `webView` with an error (status 8, the reason as message).
  void run(const QueuedCommand& entry, platform::WebView& webView);
  void endDrain(platform::WebView* webView);

  Execute execute_;
  DrainLimits limits_;
  bool draining_ = false;
  uint64_t callsTaken_ = 0;
  bool readsPage_ = false;  // the running drain reads the page's queue
  struct ReceivedQueue {
    std::string text;
    uint64_t document;  // the document that posted it
  };
  std::deque<ReceivedQueue> receivedQueues_;          // posted queues not yet decoded
  std::deque<QueuedCommand> pending_;                 // decoded calls not yet run
  platform::WeakFactory<CommandBridge> alive_{this};  // ends the callbacks handed out
};

}  // namespace portico::container
