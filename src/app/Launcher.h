#pragma once

#include "app/CommandLine.h"

namespace portico::app {

// Runs the application as `options` ask and returns the process's exit status.
//
// With --open-url, the URL first goes to the running application of the bundle, through its
// incoming-URL socket; when that works the call ends at once (status 0). Otherwise this process
// becomes the application: it installs the Linux platform set, launches the AppDelegate, shows
// its window with GTK and runs the main loop until the window is closed, delivering the URL once
// the application is up. URLs opened by other applications reach the delegate's
// applicationOpenURL(). With --screenshot or --exit-after-load, the first page load ends the
// run (status 1 when it failed or did not end within a minute). Status 1 also when there is no
// display or the launch fails. Main thread, once.
int runPortico(const CommandLineOptions& options);

}  // namespace portico::app
