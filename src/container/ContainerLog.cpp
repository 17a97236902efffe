#include "container/ContainerLog.h"

#include "container/PorticoSettings.h"
#include "platform/Platform.h"

namespace portico::container {

void containerLog(std::string_view message, std::string_view kind) {
  // A line may come before any container exists and from any plug-in: the switch is read from the
  // installed bundle's settings file (read again only when it changed).
  if (PorticoSettings::forBundle(*platform::current().bundle)->isLogOutput())
    base::log(message, kind);
}

}  // namespace portico::container
