#include "platform/ipc/SharedFolder.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/Hex.h"
#include "platform/crypto/Digest.h"
#include "platform/storage/PropertyList.h"

namespace portico::platform {

namespace fs = std::filesystem;

fs::path sharedFolder(std::string_view leaf) {
  if (const char* shared = std::getenv("PORTICO_SHARED"); shared && *shared) {
    return fs::path(shared) / leaf;
  }
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    return fs::path(runtime) / ("portico-" + std::string(leaf));
  }
  return fs::path("/tmp") / ("portico-" + std::to_string(::getuid())) / leaf;
}

base::Status ensurePrivateFolder(const fs::path& folder) {
  auto failure = [&](std::string_view why) {
    return base::Error::withDescription(
        kCocoaErrorDomain, kFileWriteUnknownError,
        "Shared folder " + folder.string() + ": " + std::string(why));
  };
  if (folder.empty()) return failure("no folder");
  // Each level this call makes is private to the user.
  fs::path partial;
  for (const fs::path& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return failure("cannot create");
  }
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return failure("not a folder");
  if (st.st_uid != ::getuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return failure("not a private folder of this user");
  }
  struct stat parent;
  fs::path parentPath = folder.parent_path();
  if (!parentPath.empty() && ::stat(parentPath.c_str(), &parent) == 0 &&
      parent.st_uid != ::getuid() && parent.st_uid != 0) {
    return failure("inside a folder of another user");
  }
  return base::Status::success();
}

std::string safeFileName(std::string_view name, std::string_view suffix, size_t maxLength) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '_' || c == '-' || (c == '.' && i > 0);
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      base::appendHex(out, c, base::HexCase::Upper);
    }
  }
  if (out.size() > maxLength) {
    // Cut on a whole escape so the prefix stays readable.
    size_t keep = maxLength / 2;
    while (keep > 0 && (out[keep - 1] == '%' || (keep > 1 && out[keep - 2] == '%'))) --keep;
    out.resize(keep);
    // 128 bits of the hash are plenty to tell names apart and keep socket paths short.
    base::Bytes hash = crypto::sha256(name);
    out += "~" + base::toHex(std::span(hash).first(16));
  }
  return out + std::string(suffix);
}

}  // namespace portico::platform
