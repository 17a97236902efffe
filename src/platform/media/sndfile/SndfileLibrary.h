#pragma once

#include <sndfile.h>

namespace portico::platform::soundfile {

// The libsndfile functions the sound files call. libsndfile (and its codecs: FLAC, Ogg, Vorbis,
// Opus, MPEG audio) is opened at the first sound, not at start.
struct SndfileLibrary {
  decltype(&::sf_close) close;
  decltype(&::sf_command) command;
  decltype(&::sf_format_check) format_check;
  decltype(&::sf_open) open;
  decltype(&::sf_open_fd) open_fd;
  decltype(&::sf_open_virtual) open_virtual;
  decltype(&::sf_readf_int) readf_int;
  decltype(&::sf_readf_short) readf_short;
  decltype(&::sf_seek) seek;
  decltype(&::sf_strerror) strerror;
  decltype(&::sf_write_sync) write_sync;
  decltype(&::sf_writef_short) writef_short;
};

// libsndfile, opened on the first call (a missing libsndfile is logged and aborts, as it would
// have at start). Thread-safe.
const SndfileLibrary& sndfileLibrary();

}  // namespace portico::platform::soundfile
