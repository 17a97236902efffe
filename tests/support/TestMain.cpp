#include <gtest/gtest.h>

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
#endif

int main(int argc, char** argv) {
#if defined(PORTICO_SANITIZE_BUILD)
  ignoreGlibQuarkBlock();
#endif
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
