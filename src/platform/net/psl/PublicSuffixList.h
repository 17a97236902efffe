#pragma once

#include <string>
#include <string_view>

// The public suffix list (libpsl): which domains are open to registration by anyone ("com",
// "co.uk", "github.io"), as cookies and origins need to know. The list is the newer of the one
// built into libpsl and the system's copy, loaded on first use and never changed. Domains are
// given in lower case, ASCII or punycode. Thread-safe.
namespace portico::platform::net::psl {

// True when `domain` is a public suffix, by the list's rules including its default rule that any
// unlisted top-level name ("test", "localhost") is one.
bool isPublicSuffix(std::string_view domain);

// The registrable domain `domain` belongs to: the public suffix and one label before it
// ("example.co.uk" for "www.example.co.uk"). Empty when it has none (a public suffix itself).
std::string registrableDomain(std::string_view domain);

}  // namespace portico::platform::net::psl
