#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// GIO's types, declared here so that this header needs no GIO header.
typedef struct _GInetAddress GInetAddress;
typedef struct _GSocketConnectable GSocketConnectable;

namespace portico::platform {

namespace net {
class OwnAddresses;
}

// Whether a connection to `address` ends on this machine itself: an address of 127.0.0.0/8, ::1,
// the unspecified 0.0.0.0 and :: (which the kernel takes for the machine's own), an address of
// one of the machine's interfaces as `own` has them now (link-local ones included), and the
// IPv4-mapped forms (::ffff:a.b.c.d) of all these. Addresses of other machines of the local
// network are not. Any thread.
bool reachesThisMachine(GInetAddress* address, net::OwnAddresses& own);

// A connectable (GSocketConnectable) for `host` (a name, or an address, IPv6 without brackets)
// and `port` that enumerates the addresses `host` resolves to, each time it is enumerated (so a
// name that moves is looked up anew), leaving out every address that reaches this machine
// (reachesThisMachine(), with `own` as it is as each address comes): a name that leads there is
// dialled nowhere. Meant for connections a page asks for by a name that is not the machine's
// loopback itself. Dial it with a GSocketClient without proxies (GIO's own SOCKS client would
// hand the name to the proxy, which resolves it). Returns a new reference. Thread-safe, like
// GIO's own connectables.
GSocketConnectable* newGuardedAddress(const std::string& host, uint16_t port,
                                      std::shared_ptr<net::OwnAddresses> own);

// When `guarded` (made by newGuardedAddress()) has left out addresses and passed on none, as for a
// name that leads only to this machine: the first it left out, as text. Nullopt when it has left
// out none, or passed one on (a dial that then fails, fails for its own reasons), and for any
// other connectable. Thread-safe.
std::optional<std::string> guardedAddressLeadsOnlyHere(GSocketConnectable* guarded);

}  // namespace portico::platform
