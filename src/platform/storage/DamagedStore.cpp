/*
 * Sorts store data that cannot be used by why the read failed, and moves it out of the way or
 * leaves it alone. readDictionaryStore passes a damaged file to setDamagedStoreAside and an
 * unreadable one to logUnreadableStore, and answers a missing file with null. setDamagedValueAside
 * copies a single value instead and does not touch the store itself. The functions share a
 * mutex-guarded set of paths: an unreadable file enters it, and a good read or a store set aside
 * takes it out.
 */
#include "platform/storage/DamagedStore.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <string>

#include "base/Log.h"
#include "platform/CocoaError.h"
#include "platform/storage/DurableFolder.h"
#include "platform/storage/PropertyList.h"

namespace portico::platform {
namespace {

// The store files already logged as unreadable. A file is the process's to log once, whichever of
// its store objects fails to read it, so the set is the process's, like the log it keeps quiet.
std::mutex unreadableMutex;
std::set<std::string> unreadable;  // guarded by unreadableMutex

// The stamp counts whole seconds, so two files set aside within one second get the same one; the
// callers' numbered suffix keeps their names apart.
std::string utcStamp() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return text;
}

// Renames `from` to `to` unless `to` exists. EEXIST when it does.
int renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int e = errno;
  // EINVAL and ENOSYS are the answers where the flag or the call is not supported; other errors go
  // to the caller, whose retry loop depends on seeing EEXIST.
  if (e != EINVAL && e != ENOSYS) return e;
  // A file system without RENAME_NOREPLACE: a hard link never replaces either.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  if (::unlink(from.c_str()) != 0) return errno;
  return 0;
}

}  // namespace

base::Result<std::filesystem::path> setDamagedStoreAside(const std::filesystem::path& file,
                                                         std::string_view why) {
  const std::string stamp = utcStamp();
  std::filesystem::path aside;
  // Starts as EEXIST so that the loop runs at all. Attempt 0 tries the bare stamp, attempt 1 adds
  // "-1", and so on up to "-99"; if all hundred names are taken, EEXIST itself is reported as the
  // failure.
  int e = EEXIST;
  for (int attempt = 0; attempt < 100 && e == EEXIST; ++attempt) {
    aside = file;
    aside += ".damaged-" + stamp + (attempt == 0 ? "" : "-" + std::to_string(attempt));
    e = renameNoReplace(file, aside);
  }
  if (e != 0) {
    base::log("ERROR: the damaged store " + base::logField(file.string()) + " (" +
              base::logField(why) + ") could not be set aside: " + std::strerror(e) +
              "; it is left as it is");
    return base::Error::withDescription(
        kCocoaErrorDomain, kFileWriteUnknownError,
        "The damaged store " + file.string() + " could not be set aside: " + std::strerror(e));
  }
  // Each companion follows the new base name: "a.db-wal" becomes "a.db.damaged-STAMP-wal", where
  // SQLite looks for it beside the renamed database.
  for (const char* companion : {"-journal", "-wal", "-shm"}) {
    std::filesystem::path from = file;
    from += companion;
    std::filesystem::path to = aside;
    to += companion;
    // A companion that is not there is the usual case; one that cannot move stays beside the new
    // store, where SQLite ignores a journal that does not belong to its database.
    (void)renameNoReplace(from, to);
  }
  (void)syncFolder(file.parent_path());  // the rename is done either way; this hurries it to disk
  base::log("The store " + base::logField(file.string()) + " is damaged (" + base::logField(why) +
            "); it was kept as " + base::logField(aside.filename().string()) +
            " and a new one is started");
  storeReadable(file);
  return aside;
}

base::Result<std::filesystem::path> setDamagedValueAside(const std::filesystem::path& file,
                                                         std::string_view key,
                                                         std::span<const uint8_t> bytes,
                                                         std::string_view why) {
  const std::string stamp = utcStamp();
  std::filesystem::path aside;
  int fd = -1;
  int e = EEXIST;
  for (int attempt = 0; attempt < 100 && e == EEXIST; ++attempt) {
    aside = file;
    aside += "." + std::string(key) + ".damaged-" + stamp +
             (attempt == 0 ? "" : "-" + std::to_string(attempt));
    // O_EXCL makes a taken name fail with EEXIST, which moves the loop on to the next one, so an
    // existing copy is never overwritten.
    fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    e = fd >= 0 ? 0 : errno;
  }
  // A write may be partial: if 6 of 10 bytes are taken, the next round offers the 4 from offset 6.
  // A failed open skips the loop through e, and an empty value gives an empty file.
  for (size_t done = 0; e == 0 && done < bytes.size();) {
    ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (written < 0 && errno == EINTR) continue;
    // A write of zero bytes sets no errno and could repeat forever, so it is counted as EIO.
    if (written <= 0) {
      e = written < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(written);
  }
  if (e == 0 && ::fsync(fd) != 0) e = errno;
  if (fd >= 0 && ::close(fd) != 0 && e == 0) e = errno;
  // The caller removes the value once this succeeds, so the new name must be on disk as well as
  // the bytes flushed above.
  if (e == 0 && !syncFolder(file.parent_path())) e = errno;
  if (e != 0) {
    // A part written is no copy: the value stays where it is, whole.
    if (fd >= 0) (void)::unlink(aside.c_str());
    base::log("ERROR: the damaged value " + base::logField(std::string(key)) + " of " +
              base::logField(file.string()) + " (" + base::logField(why) +
              ") could not be set aside: " + std::strerror(e) + "; it is left as it is");
    return base::Error::withDescription(kCocoaErrorDomain, kFileWriteUnknownError,
                                        "The damaged value " + std::string(key) + " of " +
                                            file.string() +
                                            " could not be set aside: " + std::strerror(e));
  }
  base::log("The value " + base::logField(std::string(key)) + " of " +
            base::logField(file.string()) + " is damaged (" + base::logField(why) +
            "); it was kept as " + base::logField(aside.filename().string()) +
            " and a new one is started");
  return aside;
}

void logUnreadableStore(const std::filesystem::path& file, std::string_view why) {
  {
    std::lock_guard lock(unreadableMutex);
    // insert gives false for a path already present. The lock ends with this block, so it is not
    // held while logging.
    if (!unreadable.insert(file.string()).second) return;
  }
  base::log("ERROR: the store " + base::logField(file.string()) + " cannot be read (" +
            base::logField(why) + "); it is left as it is and nothing is written over it");
}

void storeReadable(const std::filesystem::path& file) {
  std::lock_guard lock(unreadableMutex);
  unreadable.erase(file.string());
}

bool isDamagedStoreError(const base::Error& error) {
  if (error.domain() != kCocoaErrorDomain) return false;
  return error.code() == kPropertyListReadCorruptError ||
         error.code() == kFileReadCorruptFileError || error.code() == kFileReadTooLargeError;
}

base::Result<base::DictionaryRef> readDictionaryStore(const std::filesystem::path& file) {
  auto stored = PropertyList::readFile(file, base::Mutability::Immutable);
  if (stored.ok()) {
    // A file that parses to something else gives null here and falls through to be set aside;
    // stored is still ok then, which selects the reason below.
    if (base::DictionaryRef d = stored->asDictionary()) {
      storeReadable(file);
      return d;
    }
  } else if (stored.error().code() == kFileReadNoSuchFileError) {
    return base::DictionaryRef();
  } else if (!isDamagedStoreError(stored.error())) {
    logUnreadableStore(file, stored.error().localizedDescription());
    return stored.error();
  }
  auto aside = setDamagedStoreAside(
      file, stored.ok() ? "it holds no dictionary" : stored.error().localizedDescription());
  // An error rather than null tells the caller that the damaged file is still in place; null would
  // let it start a new store over it.
  if (!aside) return aside.error();
  return base::DictionaryRef();
}

}  // namespace portico::platform
