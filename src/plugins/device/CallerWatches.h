#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "container/PageDocuments.h"

namespace portico::container {
class PTPlugin;
}

namespace portico::plugins {

// The callers watching one device through a plug-in (the accelerometer, the battery, the
// position): one watch per calling document, holding the callback id of that document's latest
// start, and one for the container's own calls. The caller is the one the container ran the
// action for (PTPlugin::caller), never read from the call's arguments. A document's watch ends
// with the document or when the plug-in ends it for that document; the container's own ends only
// by the plug-in. The device runs while any watch does; what it reports goes to each watching
// document. Main thread only.
class CallerWatches {
 public:
  // Watches of `plugin`, which outlives them. `lastEnded` runs when the end of a document left no
  // watch at all (the plug-in lets the device go then); never from the plug-in's own calls.
  CallerWatches(container::PTPlugin& plugin, std::function<void()> lastEnded);
  CallerWatches(const CallerWatches&) = delete;
  CallerWatches& operator=(const CallerWatches&) = delete;

  // Starts or renews the watch of `caller`, which keeps `callbackId`. False when the caller's
  // document has ended: nothing watches for it.
  bool add(const container::Caller& caller, std::string_view callbackId);
  // Ends the watch of `caller` (its only: another document's and the container's go on); returns
  // the callback id the watch kept, or nothing without one.
  std::optional<std::string> remove(const container::Caller& caller);
  // Ends every watch (the device failed or went).
  void clear() { watches_.clear(); }
  bool empty() const { return watches_.empty(); }
  // The callback ids the watches keep: the container's first, then by document.
  std::vector<std::string> callbackIds() const;
  // Writes `script` once to every watching document (PTPlugin::writeJavascriptFor). The
  // container's own watch writes to the page's document shown now (the document table's), which
  // then does not hear it twice for a watch of its own.
  void write(std::string_view script);

 private:
  struct Watch {
    container::Caller caller;
    std::string callbackId;
    container::DocumentTie tie;
  };
  void endedWith(uint64_t document);

  container::PTPlugin& plugin_;
  std::function<void()> lastEnded_;
  std::map<uint64_t, Watch> watches_;  // by the calling document; 0 for the container
};

}  // namespace portico::plugins
