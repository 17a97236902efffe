#include <gtest/gtest.h>

#include <cstdlib>

#include "base/Environment.h"
#include "tests/support/Processes.h"
#include "tests/support/ScopedEnv.h"

#if defined(PORTICO_SANITIZE_BUILD)
#include <glib.h>
#include <link.h>
#include <sanitizer/lsan_interface.h>

#include <cstdint>
#include <cstring>

// The allocator's answers about a pointer (GCC ships no header for them).
extern "C" int __sanitizer_get_ownership(const volatile void* p);
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* p);

namespace {

// GLib keeps the names of its quarks in one block and, once a process has made more quarks than
// it holds (2048: GTK, WebKit and GStreamer together do), copies them to a larger block and
// abandons the first on purpose, since readers may still hold it. LeakSanitizer reports that
// first block at exit, with no stack past g_malloc. Here it is found at start-up — the 16 KiB
// heap block GLib's own data points at, whose entry for a quark made here is that quark's static
// name — and marked as not leaked. Nothing else is exempted.
constexpr const char* kQuarkName = "portico-test-quark-block";
constexpr size_t kQuarkBlockBytes = 2048 * sizeof(char*);

int ignoreQuarkBlock(dl_phdr_info* info, size_t, void* data) {
  const GQuark quark = *static_cast<GQuark*>(data);
  if (info->dlpi_name == nullptr || std::strstr(info->dlpi_name, "libglib-2.0.so") == nullptr) {
    return 0;
  }
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) == 0) continue;
    auto* word = reinterpret_cast<const uintptr_t*>(info->dlpi_addr + segment.p_vaddr);
    const size_t words = segment.p_memsz / sizeof(uintptr_t);
    for (size_t w = 0; w < words; ++w) {
      auto* candidate = reinterpret_cast<const void*>(word[w]);
      if (candidate == nullptr || !__sanitizer_get_ownership(candidate) ||
          __sanitizer_get_allocated_size(candidate) != kQuarkBlockBytes) {
        continue;
      }
      if (static_cast<const char* const*>(candidate)[quark] == kQuarkName) {
        __lsan_ignore_object(candidate);
        return 1;
      }
    }
  }
  return 1;
}

void ignoreGlibQuarkBlock() {
  GQuark quark = g_quark_from_static_string(kQuarkName);
  if (quark == 0 || quark >= 2048) return;  // already moved: nothing to find
  dl_iterate_phdr(ignoreQuarkBlock, &quark);
}

}  // namespace

// The sound servers' client libraries keep allocations for the life of the process (their
// connection and configuration state; GStreamer's device monitor and PulseAudio or PipeWire
// elements load them whether or not a server answers; GStreamer's PipeWire elements drop a copy of
// their buffer pool's configuration for each stream they play). Those are theirs, and named by
// library only, so a leak of ours that merely passes through them still shows when it is ours at
// the top.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libpulse.so\n"
         "leak:libpulsecommon-\n"
         "leak:libpipewire-0.3.so\n"
         "leak:libgstpipewire.so\n"
         "leak:libspa-\n"
         "leak:libasound.so\n";
}

// What is suppressed is not listed after every run (LSAN_OPTIONS can ask for it).
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif

namespace {

// Tests never reach the user's sound server (a test's sound must not play on the desktop, and
// the server's answers would make them depend on the machine), nor a geocoding service on the
// network: every client is pointed at an address where nothing can answer. Tests that need
// these services start their own and name them.
void keepOffTheDesktopsServers() {
  // Under /proc, where nothing can be made, and not under a file: WebKit binds the sound server's
  // socket into the page processes' sandbox, which bubblewrap skips when it is missing but
  // refuses (failing the page process) when its folder is a file.
  using portico::base::setEnvironmentVariable;
  (void)setEnvironmentVariable("PULSE_SERVER", "unix:/proc/portico-tests-no-sound-server");
  (void)setEnvironmentVariable("PIPEWIRE_REMOTE", "/dev/null/portico-tests-no-sound-server");
  (void)setEnvironmentVariable("PORTICO_GEOCODER_URL", "http://127.0.0.1:9");
  // Nor the desktop's accessibility bus: programs of the tests that share one display would
  // otherwise meet buses other tests' sessions started and left behind. Tests of accessibility
  // start a bus of their own (tests/e2e/Atspi.h), which lets the bridge in again while it lives.
  (void)setEnvironmentVariable("NO_AT_BRIDGE", "1");  // constant, valid names: never refused
}

}  // namespace

int main(int argc, char** argv) {
  // The threads the libraries started as they loaded (the web engine's) are not the tests'.
  portico::testing::recordThreadsAtStart();
  // A copy of the program that runs one test has its environment from the program that started
  // it, which kept off the desktop's servers already or named a server of the test's own.
  if (!portico::testing::inOwnTestProcess()) keepOffTheDesktopsServers();
#if defined(PORTICO_SANITIZE_BUILD)
  ignoreGlibQuarkBlock();
#endif
  ::testing::InitGoogleTest(&argc, argv);
  return portico::testing::runAllTests();
}
