/*
 * Looks up libsndfile's functions by name at run time and keeps their addresses in one table that
 * all callers share by const reference.
 */
#include "platform/media/sndfile/SndfileLibrary.h"

#include "platform/SharedLibrary.h"

namespace portico::platform::soundfile {

const SndfileLibrary& sndfileLibrary() {
  static const SndfileLibrary library = [] {
    SharedLibrary shared = SharedLibrary::require("libsndfile.so.1");
    // The braces start every pointer at null, so a function added to the struct also needs its own
    // bind line below, or calling it would jump through a null pointer.
    SndfileLibrary functions{};
    shared.bind(functions.close, "sf_close");
    shared.bind(functions.command, "sf_command");
    shared.bind(functions.format_check, "sf_format_check");
    shared.bind(functions.open, "sf_open");
    shared.bind(functions.open_fd, "sf_open_fd");
    shared.bind(functions.open_virtual, "sf_open_virtual");
    shared.bind(functions.readf_int, "sf_readf_int");
    shared.bind(functions.readf_short, "sf_readf_short");
    shared.bind(functions.seek, "sf_seek");
    shared.bind(functions.strerror, "sf_strerror");
    shared.bind(functions.write_sync, "sf_write_sync");
    shared.bind(functions.writef_short, "sf_writef_short");
    return functions;
  }();
  return library;
}

}  // namespace portico::platform::soundfile
