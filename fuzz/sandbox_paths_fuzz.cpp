// Hands arbitrary text to the device plug-ins' path checks as a name inside Documents and as an
// absolute path. Whatever they accept must lie inside the root (whole components) and never be
// the root itself when a name or a write target was asked for; a write target is never a link.
// The fixed tree holds a link that leads outside.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/Exception.h"
#include "plugins/common/SandboxPaths.h"

namespace {

namespace fs = std::filesystem;

struct Tree {
  std::string root;
  std::string documents;
};

const Tree& tree() {
  static const Tree made = [] {
    char pattern[] = "/tmp/portico-paths-fuzz-XXXXXX";
    PORTICO_CHECK(mkdtemp(pattern) != nullptr);
    fs::path root = pattern;
    fs::create_directories(root / "home/Documents/sub");
    fs::create_directories(root / "outside");
    std::error_code ec;
    fs::create_symlink(root / "outside", root / "home/Documents/link", ec);
    fs::create_symlink(root / "missing", root / "home/Documents/dangling", ec);
    Tree t;
    t.root = fs::weakly_canonical(root).string();
    static std::string removeAtExit = t.root;
    atexit([] {
      std::error_code ignored;
      fs::remove_all(removeAtExit, ignored);
    });
    t.documents = portico::plugins::normalisedRoot(root / "home/Documents");
    return t;
  }();
  return made;
}

bool inside(const std::string& path, const std::string& root) {
  return path == root || path.rfind(root + "/", 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const Tree& t = tree();
  if (std::optional<std::string> path = portico::plugins::pathInsideRoot(t.documents, text)) {
    PORTICO_CHECK(inside(*path, t.documents) && *path != t.documents);
  }
  std::string joined = t.documents + "/" + std::string(text);
  if (auto path = portico::plugins::resolveInsideRoots(joined, {t.documents})) {
    PORTICO_CHECK(inside(*path, t.documents));
  }
  if (auto path = portico::plugins::resolveInsideRoots(text, {t.documents})) {
    PORTICO_CHECK(inside(*path, t.documents));
  }
  // A write target is a name inside the root, and nothing there is a link.
  for (std::string_view given : {std::string_view(joined), text}) {
    if (auto path = portico::plugins::writablePathInsideRoots(given, {t.documents})) {
      std::error_code ec;
      PORTICO_CHECK(inside(*path, t.documents) && *path != t.documents &&
                    !fs::is_symlink(fs::symlink_status(*path, ec)));
    }
  }
  return 0;
}
