#include "platform/ipc/SharedFolder.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "base/Hex.h"
#include "base/Log.h"
#include "platform/crypto/Digest.h"
#include "platform/ipc/ScopedFd.h"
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

namespace {

std::string octalMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Why the folder `name` inside the open folder `parent` is not this user's own; nothing when it
// is. The folder is opened without following a link and checked on its descriptor, so that what
// is checked is what is there.
std::optional<std::string> notOwnFolder(int parent, const std::string& name) {
  ScopedFd folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) {
    const int error = errno;
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) return std::string("is a symbolic link");
      if (!S_ISDIR(st.st_mode)) return std::string("is not a folder");
    }
    return std::string("cannot be opened: ") + std::strerror(error);
  }
  struct stat st {};
  if (::fstat(folder.get(), &st) != 0)
    return std::string("cannot be read: ") + std::strerror(errno);
  if (st.st_uid != ::getuid()) return "belongs to user " + std::to_string(st.st_uid);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "can be written by other users (mode " + octalMode(st.st_mode) + ")";
  }
  return std::nullopt;
}

// Why `folder` is not this user's own (see ensurePrivateFolder()), made when missing; nothing when
// it is.
std::optional<std::string> whyNotPrivate(const fs::path& folder) {
  // "a/b/" names the folder b.
  fs::path clean = folder.lexically_normal();
  if (!clean.empty() && !clean.has_filename()) clean = clean.parent_path();
  if (clean.empty() || clean == "." || clean == clean.root_path()) return "names no folder";
  // Each level this call makes is private to the user.
  fs::path partial;
  for (const fs::path& part : clean) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::string("cannot be made: ") + std::strerror(errno);
    }
  }
  const fs::path parentPath = clean.has_parent_path() ? clean.parent_path() : fs::path(".");
  ScopedFd parent(::open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (parent.get() < 0 || ::fstat(parent.get(), &st) != 0) {
    return std::string("is in a folder that cannot be opened: ") + std::strerror(errno);
  }
  if (st.st_uid != ::getuid() && st.st_uid != 0) {
    return "is inside " + base::logField(parentPath.native()) + ", which belongs to user " +
           std::to_string(st.st_uid);
  }
  return notOwnFolder(parent.get(), clean.filename().native());
}

}  // namespace

base::Status ensurePrivateFolder(const fs::path& folder) {
  if (std::optional<std::string> why = whyNotPrivate(folder)) {
    return base::Error::withDescription(kCocoaErrorDomain, kFileWriteUnknownError,
                                        "The folder " + base::logField(folder.native()) + " " +
                                            *why + ", so it is not this user's own.");
  }
  return base::Status::success();
}

base::Result<fs::path> sharedFolderOrOwn(std::string_view leaf,
                                         const std::function<fs::path()>& ownFolder,
                                         std::string_view what) {
  const fs::path shared = sharedFolder(leaf);
  std::optional<std::string> why = whyNotPrivate(shared);
  if (!why) return shared;
  const fs::path own = ownFolder();
  if (base::Status made = ensurePrivateFolder(own); !made.ok()) return made.error();
  base::log("The shared folder " + base::logField(shared.native()) + " " + *why +
            ", so it is not this user's own: " + std::string(what) + " go through " +
            base::logField(own.native()) + " instead.");
  return own;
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
