#include "platform/contacts/SavedPeopleCache.h"

#include <sys/stat.h>

#include <utility>
#include <vector>

namespace portico::platform::contacts {

namespace {

std::shared_ptr<const AddressBook::SavedPeople> readOnly(
    std::vector<std::shared_ptr<Person>> people) {
  auto saved = std::make_shared<AddressBook::SavedPeople>();
  saved->reserve(people.size());
  for (auto& person : people) saved->push_back(std::move(person));
  return saved;
}

// The device and inode of the file at `path`, or nothing when there is no such file.
std::optional<std::pair<uint64_t, uint64_t>> identityOf(const std::filesystem::path& path) {
  struct stat status {};
  if (path.empty() || ::stat(path.c_str(), &status) != 0) return std::nullopt;
  return std::pair<uint64_t, uint64_t>(status.st_dev, status.st_ino);
}

}  // namespace

SavedPeopleCache::SavedPeopleCache(const Sandbox& sandbox) : sandbox_(sandbox) {}

SavedPeopleCache::SavedPeopleCache(std::filesystem::path path) : path_(std::move(path)) {}

SavedPeopleCache::~SavedPeopleCache() = default;

void SavedPeopleCache::close() {
  people_.reset();
  watcher_.reset();
}

base::Result<std::shared_ptr<const AddressBook::SavedPeople>> SavedPeopleCache::savedPeople() {
  // The file is looked at before the connection opens it: a file put in place between the two is
  // then taken for a change at the next call, never the other way round.
  auto identity = identityOf(path_);
  if (!watcher_ || !identity || identity->first != device_ || identity->second != inode_) {
    close();
    if (sandbox_) {
      path_ = AddressBook::fileIn(*sandbox_);
      identity = identityOf(path_);
    }
    if (!identity) {
      // No file yet: it is started as any handle starts it, and looked at once it is there.
      auto started = AddressBook::open(path_);
      if (!started.ok()) return started.error();
      identity = identityOf(path_);
      // Gone again at once: answered from the handle that started it, and nothing kept.
      if (!identity) return readOnly((*started)->allPeople());
    }
    auto opened = AddressBook::open(path_);
    if (!opened.ok()) return opened.error();
    watcher_ = std::move(*opened);
    device_ = identity->first;
    inode_ = identity->second;
  }
  auto read =
      watcher_->readSavedPeople(people_ ? std::optional<int64_t>(dataVersion_) : std::nullopt);
  if (!read.ok()) {
    close();
    return read.error();
  }
  if (read->people) {
    people_ = readOnly(std::move(*read->people));
    dataVersion_ = read->dataVersion;
  }
  return people_;
}

}  // namespace portico::platform::contacts
