#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/Error.h"
#include "base/Result.h"

// WebKit's web context type, declared here so that this header needs no WebKit header.
typedef struct _WebKitWebContext WebKitWebContext;

namespace portico::platform {

namespace net {
class HostPatterns;
class URL;
}

// The host filter (HostFilterProxy) of the network sessions. Every connection of a web context's
// network session (its website data manager, shared by the views over the same storage folders)
// goes through the session's filter for the rest of the session's life, which the session alone
// may use (the filter's address carries a secret), and which reaches hosts off the machine through
// the desktop's proxy settings. Whatever a session's pages may reach, no name they ask for leads
// them to this machine (see HostFilterProxy). Until a page of the session keeps inside an
// allow-list, the filter lets every host through; from then on, the hosts the allow-list of any
// page restricted there allows, those of pages gone included (their last loads may still be under
// way), and the refusal endpoint. It tells each address it refuses to the observer of the page
// restricted there last that is still open.
//
// Every view of a restricted session is restricted with its pages: a view whose pages may go
// anywhere needs a session of its own (storage folders of its own). Main thread only.
class NetworkSessionFilter {
 public:
  using Observer = std::function<void(std::string_view refusedURL)>;

  // Puts every connection of `context`'s network session through the session's filter from now
  // on; nothing when it has one. Call it before the session connects anywhere. When no filter can
  // listen, fails, and the session's connections go to a proxy that takes none: its pages load
  // nothing rather than load unguarded.
  static base::Status start(WebKitWebContext* context);

  // Restricts the network session of `context` from now on (started when it has no filter yet),
  // letting through the hosts `hosts` allows and 127.0.0.1 at `endpointPort` (none when 0), with
  // those of the pages restricted there before. `observer` (may be empty) stands for page `page`
  // until forget(). Fails when the session has no filter yet and none can listen.
  static base::Status add(WebKitWebContext* context, uint64_t page,
                          std::shared_ptr<const net::HostPatterns> hosts, uint16_t endpointPort,
                          Observer observer);

  // Page `page` of `context` is gone: its observer hears of nothing more. Its hosts stay allowed.
  static void forget(WebKitWebContext* context, uint64_t page);

  // Why the filter of `context`'s session could not connect to the server of `url` lately (see
  // HostFilterProxy::failureFor), which WebKit's own error for the load cannot say: it only sees
  // the filter. Nullopt when the session has no filter, or the filter knows of no such failure.
  static std::optional<base::Error> failureFor(WebKitWebContext* context, const net::URL& url);
};

}  // namespace portico::platform
