#pragma once

#include <string_view>

#include "base/Log.h"  // base::logField, for the outside text in a line

namespace portico::container {

// Writes one log line of the container or one of its plug-ins, but only while logging is on
// (ContainerResources::isLogOutput: the settings file's "LogOutput", on when absent). Main thread,
// or any thread for lines that must not wait (the check re-reads the settings file). Lines given
// a `kind` are bounded together, as base::log(message, kind) bounds them.
void containerLog(std::string_view message, std::string_view kind = {});

}  // namespace portico::container
