#pragma once

#include <functional>
#include <string>

#include "container/PageDocuments.h"

namespace portico::container {
class PTPlugin;
}

namespace portico::plugins::social {

// The one call a plug-in keeps waiting for a late answer (another application's reply, a
// service's result), tied to the document that made it: when that document ends, the call waits
// no more, so the late answer finds nobody waiting and is never handed to a later document. A
// later call replaces the waiting one (which then stays unanswered). Not copied or moved: the tie's
// cleanup refers to it. Main thread only.
class PendingCall {
 public:
  PendingCall() = default;
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;

  // Keeps `callbackId`, the call `plugin` runs an action for (its caller is PTPlugin::caller), as
  // the waiting call in place of the one kept before, tied to its caller's document; when that
  // document ends while the call still waits, the call is forgotten and then `dropped` (if any)
  // runs, to end what the plug-in still does for it. A call whose document has ended replaces
  // nothing (nobody waits for it), and false says so.
  bool keep(container::PTPlugin& plugin, std::string callbackId,
            std::function<void()> dropped = {});
  // Hands over the waiting call's id and forgets it; empty when none waits.
  std::string take();
  // The waiting call's id; empty when none waits.
  const std::string& id() const { return id_; }
  bool empty() const { return id_.empty(); }

 private:
  std::string id_;
  container::DocumentTie tie_;
};

}  // namespace portico::plugins::social
