#include "platform/ipc/SharedFolder.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <variant>

#include "base/Hex.h"
#include "base/Log.h"
#include "platform/crypto/Digest.h"
#include "platform/storage/PropertyList.h"
#include "platform/storage/ScopedFd.h"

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

// Whether `mode` lets users other than the owner write in a folder.
bool othersMayWrite(mode_t mode) { return (mode & (S_IWGRP | S_IWOTH)) != 0; }

// Opens the folder `name` inside the open folder `parent` without following a link, making it
// (mode 0700) when it is missing; why not when that fails, `described` naming it as the answer
// needs ("a/b/c" is "is a symbolic link"; one on the way is "is inside a/b, which is a symbolic
// link").
std::variant<int, std::string> openLevel(int parent, const std::string& name,
                                         const std::function<std::string(std::string)>& described) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int folder = ::openat(parent, name.c_str(), kFlags);
  if (folder < 0 && errno == ENOENT) {
    if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
      return described(std::string("cannot be made: ") + std::strerror(errno));
    }
    folder = ::openat(parent, name.c_str(), kFlags);
  }
  if (folder >= 0) return folder;
  const int error = errno;
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return described("is a symbolic link");
    if (!S_ISDIR(st.st_mode)) return described("is not a folder");
  }
  return described(std::string("cannot be opened: ") + std::strerror(error));
}

// Why `folder` is not this user's own (see ensurePrivateFolder()), made when missing; nothing when
// it is. The folder is reached from the root a level at a time, each opened from the one before
// without following a link and checked on its descriptor, so that what is checked is what is
// there: every level on the way belongs to this user or root, and none lets others replace what
// it holds (no write for others unless the sticky bit keeps them to their own entries, as in
// /tmp); the folder itself is this user's, and no one else can write it.
std::optional<std::string> whyNotPrivate(const fs::path& folder) {
  // "a/b/" names the folder b.
  std::error_code error;
  fs::path clean = fs::absolute(folder, error).lexically_normal();
  if (!clean.empty() && !clean.has_filename()) clean = clean.parent_path();
  if (error || folder.empty() || clean.empty() || clean == clean.root_path()) {
    return "names no folder";
  }
  const uid_t user = ::getuid();
  ScopedFd level(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  fs::path reached = clean.root_path();
  struct stat st {};
  if (level.get() < 0 || ::fstat(level.get(), &st) != 0) {
    return std::string("cannot be reached: ") + std::strerror(errno);
  }
  const fs::path levels = clean.relative_path();
  for (auto part = levels.begin(); part != levels.end(); ++part) {
    const bool last = std::next(part) == levels.end();
    if (othersMayWrite(st.st_mode) && (st.st_mode & S_ISVTX) == 0) {
      return "is inside " + base::logField(reached.native()) +
             ", which other users can write (mode " + octalMode(st.st_mode) + ")";
    }
    reached /= *part;
    std::variant<int, std::string> opened =
        openLevel(level.get(), part->native(), [&](std::string why) {
          return last ? why : "is inside " + base::logField(reached.native()) + ", which " + why;
        });
    if (const std::string* why = std::get_if<std::string>(&opened)) return *why;
    ScopedFd next(std::get<int>(opened));
    if (::fstat(next.get(), &st) != 0) {
      return std::string("cannot be read: ") + std::strerror(errno);
    }
    if (last) break;
    // Whoever owns a level may move what it holds away and put something of theirs in its place.
    if (st.st_uid != user && st.st_uid != 0) {
      return "is inside " + base::logField(reached.native()) + ", which belongs to user " +
             std::to_string(st.st_uid);
    }
    level.reset(next.release());
  }
  if (st.st_uid != user) return "belongs to user " + std::to_string(st.st_uid);
  if (othersMayWrite(st.st_mode)) {
    return "can be written by other users (mode " + octalMode(st.st_mode) + ")";
  }
  return std::nullopt;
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
  // The application's home may be reached through links of the user's own making (a home on
  // another disk): the stand-in is named by where it really is, each level of which is then
  // checked as the shared folder's are.
  std::error_code error;
  fs::path own = ownFolder();
  if (fs::path real = fs::weakly_canonical(own, error); !error) own = std::move(real);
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
