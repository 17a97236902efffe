// The `portico` program of a sanitizer build (PORTICO_SANITIZE) only: what the shared libraries
// allocate while the dynamic linker loads them is theirs, not a leak of ours.
//
// GLib's constructor, for one, makes the first block of its quark table, which GLib drops unfreed
// once the table grows (so that its readers need no lock): a program that uses GStreamer makes
// that many names, and LeakSanitizer reports the block as it ends. The block's stack ends inside
// GLib, which is built without frame pointers, so a suppression that named it would name every
// GLib allocation, ours among them. Instead LeakSanitizer leaves alone whatever the program's
// libraries allocate before any code of ours runs: it is off from the program's preinit functions,
// which run before the libraries' constructors, to the program's first constructor of its own.

#include <sanitizer/lsan_interface.h>

namespace {

void ignoreTheLibrariesLoad() { __lsan_disable(); }

// Runs before the constructors of our own code (and their allocations are checked).
__attribute__((constructor(101))) void checkFromOurCodeOn() { __lsan_enable(); }

}  // namespace

// The sanitizer runtime's own preinit function comes first in the program (the compiler links it
// ahead of the program's objects), so LeakSanitizer is up when this runs.
__attribute__((section(".preinit_array"),
               used)) void (*const porticoIgnoreTheLibrariesLoad)() = &ignoreTheLibrariesLoad;
