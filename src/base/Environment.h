#pragma once

#include <optional>
#include <string_view>

namespace portico::base {

// The process's environment changes only through setEnvironmentVariable().
//
// Other threads read the environment at any time: GLib, GStreamer and libcurl do, and the web
// engine's threads run from the moment its library loads, before main(). glibc's setenv() and
// unsetenv() are not safe beside them: they may move the array getenv() reads and free the old
// one, or shift its entries in place. setEnvironmentVariable() instead builds a new array and
// makes it the environment in one store, and keeps every array and entry it made until the process
// ends: a reader on any thread sees the environment as it was before a change or after it, whole.
//
// What the application sets for itself and for the programs it starts (WebKit's processes among
// them) is set at start, in the order app/Launcher.cpp's prepareEnvironment() gives, before
// anything reads it; a program of the user's own gets its environment as its own
// (platform::userProgramEnvironment()).

// Sets `name` to `value`, or removes it when `value` is nullopt, and returns true; false, with
// the environment as it was, when the name is empty or holds '=' or a NUL, or the value holds a
// NUL. Any thread; changes are made one at a time.
bool setEnvironmentVariable(std::string_view name, std::optional<std::string_view> value);

}  // namespace portico::base
