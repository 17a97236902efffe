#pragma once

// The proxy resolver of the host filter's own connections. Included by its sources and tests
// only; it needs GIO.

#include <gio/gio.h>

#include <memory>

namespace portico::platform {

namespace net {
class ProxySettings;
}

// A proxy resolver (GProxyResolver) that answers "direct://" for the machine's loopback
// addresses (127.0.0.0/8, ::1, "localhost"): the application's own loopback servers are never
// reached through a proxy, which would carry their keys in clear text and could not reach them
// from another machine anyway. For any other address it answers what `desktop` answers (the
// desktop's proxy settings), asking it at most once every `seconds` for the same address:
// `desktop` may cost a settings lookup or a script per question, and a page opens many
// connections to the same few servers. At most 256 answers are kept. Returns a new reference;
// `desktop` is referenced. The lookups may come from any thread.
GProxyResolver* newCachingProxyResolver(GProxyResolver* desktop, unsigned seconds);

// A proxy resolver (GProxyResolver) that answers what `settings` say for an address ("direct://",
// "http://[user:password@]host:port", "socks5://host:port"), so that the pages' connections go
// where every other client of the program sends the same address; where they name a PAC script,
// what `pacRunner` answers: GLib's default resolver, which runs the desktop's script, when it is
// null, taken at the first such lookup. A lookup whose settings cannot be read fails. Returns a new
// reference; `pacRunner` (when given) is referenced. Asynchronous lookups run on GLib's worker
// threads.
GProxyResolver* newSettingsProxyResolver(std::shared_ptr<net::ProxySettings> settings,
                                         GProxyResolver* pacRunner);

}  // namespace portico::platform
