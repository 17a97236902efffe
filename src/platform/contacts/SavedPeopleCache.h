#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/Result.h"
#include "platform/contacts/AddressBook.h"
#include "platform/storage/Sandbox.h"

namespace portico::platform::contacts {

// The saved people of one address book file, kept between reads for a caller that goes through
// everyone often (a search), and read again only when the file changed: a save by any handle or
// program, or another file put in its place. The cache watches the file through a connection of
// its own, opened at the first read and closed when the cache goes: the connection's
// "PRAGMA data_version" moves with every commit of any other connection, and the file's device
// and inode tell when another file was put in its place. What one cache keeps is its owner's
// alone; two caches (two sandboxes, or two owners of the same one) share nothing. Used on one
// thread at a time.
class SavedPeopleCache {
 public:
  // A cache of the address book of `sandbox` (the file AddressBook::create() opens). Nothing is
  // opened or created before the first read.
  explicit SavedPeopleCache(const Sandbox& sandbox);
  // A cache of the address book file at `path` (tests, benchmarks).
  explicit SavedPeopleCache(std::filesystem::path path);
  ~SavedPeopleCache();
  SavedPeopleCache(const SavedPeopleCache&) = delete;
  SavedPeopleCache& operator=(const SavedPeopleCache&) = delete;

  // Every saved person as the file holds them now, in record id order, read-only: the people a
  // new handle's allPeople() gives, without any handle's pending changes. While the file is
  // unchanged the same list is given again without reading the file. When the cache holds no
  // connection on the file in place, it opens one as AddressBook::open() does (a missing file is
  // started, a damaged one set aside, a newer schema refused). Fails with that error, or when
  // the file cannot be read now (or now holds a newer schema); the connection is then closed, so
  // that nothing is ever answered from an unknown state, and the next call opens a new one.
  base::Result<std::shared_ptr<const AddressBook::SavedPeople>> savedPeople();

 private:
  // Closes the connection and forgets the people.
  void close();

  std::optional<Sandbox> sandbox_;
  // The file; for a sandbox's cache, found again (its folder made anew) whenever the connection
  // is opened.
  std::filesystem::path path_;
  // The connection on the file, and the device and inode the file had just before it opened.
  std::unique_ptr<AddressBook> watcher_;
  uint64_t device_ = 0;
  uint64_t inode_ = 0;
  // The people read last, and the data version they were read at.
  std::shared_ptr<const AddressBook::SavedPeople> people_;
  int64_t dataVersion_ = 0;
};

}  // namespace portico::platform::contacts
