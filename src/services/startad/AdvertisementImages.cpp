#include "services/startad/AdvertisementImages.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/Value.h"
#include "plugins/common/ConfinedFile.h"
#include "plugins/common/PageOptions.h"
#include "services/startad/ZDBHelper.h"
#include "services/startad/api/StartAdFacade.h"

namespace portico::services::startad {
namespace {

constexpr const char* kAllImageRows = "select * from welcomeImagesTbl";
constexpr const char* kImageRowCount = "select count(*) as n from welcomeImagesTbl";
constexpr const char* kImageRowDelete = "delete from welcomeImagesTbl where id=?";

// Folders of the caches folder that other parts of the application keep; never an image folder
// whatever they hold.
constexpr std::array<std::string_view, 6> kOwnCacheFolders = {
    "WebKit", "WebKitBrowser", "Pasteboards", "ContentFilters", "apps", "Bundle"};
// An image folder holds the image of its advertisement (one more when the server renamed it).
constexpr size_t kMostFilesOfAnImageFolder = 4;
// The caches folder's entries looked at in one clean-up: enough for years of launches.
constexpr size_t kMostCacheEntries = 20000;

// Seconds from 10^11 on are read as milliseconds (10^11 s is in the year 5138).
constexpr uint64_t kFirstMilliseconds = 100'000'000'000ULL;

// The time of a compact local date of 8, 12 or 14 digits, or nothing when the digits form no
// date. A day alone ends at its end.
std::optional<platform::WallTime> compactDate(std::string_view digits) {
  auto field = [&](size_t at, size_t length) {
    int value = 0;
    for (size_t i = at; i < at + length; ++i) value = value * 10 + (digits[i] - '0');
    return value;
  };
  std::tm date{};
  date.tm_year = field(0, 4) - 1900;
  date.tm_mon = field(4, 2) - 1;
  date.tm_mday = field(6, 2);
  const bool dayOnly = digits.size() == 8;
  date.tm_hour = dayOnly ? 0 : field(8, 2);
  date.tm_min = dayOnly ? 0 : field(10, 2);
  date.tm_sec = digits.size() == 14 ? field(12, 2) : 0;
  date.tm_isdst = -1;
  if (date.tm_year < 70 || date.tm_mon < 0 || date.tm_mon > 11 || date.tm_mday < 1 ||
      date.tm_mday > 31 || date.tm_hour > 23 || date.tm_min > 59 || date.tm_sec > 60) {
    return std::nullopt;
  }
  const int month = date.tm_mon;
  const std::time_t when = std::mktime(&date);
  // A day past the month's last (the 31st of April) comes back in the next month.
  if (when == static_cast<std::time_t>(-1) || date.tm_mon != month) return std::nullopt;
  return std::chrono::system_clock::from_time_t(when) + std::chrono::hours(dayOnly ? 24 : 0);
}

bool isImageSignature(std::string_view head) {
  return head.empty() || head.starts_with("\x89PNG") || head.starts_with("\xFF\xD8\xFF") ||
         head.starts_with("GIF8") ||
         (head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP");
}

// Whether the folder `name` of the caches folder open as `caches` holds nothing but at most a
// few regular files, each an image by its first bytes (or empty: a download that got nothing),
// as the image downloader leaves it. Links are not followed.
bool isImageFolder(int caches, const std::string& name) {
  const int fd =
      ::openat(caches, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  bool image = true;
  size_t files = 0;
  while (const struct dirent* entry = ::readdir(dir)) {
    const std::string_view file = entry->d_name;
    if (file == "." || file == "..") continue;
    if (++files > kMostFilesOfAnImageFolder) {
      image = false;
      break;
    }
    const int descriptor = ::openat(::dirfd(dir), entry->d_name,
                                    O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat st {};
    char head[12];
    ssize_t n = -1;
    if (descriptor >= 0 && ::fstat(descriptor, &st) == 0 && S_ISREG(st.st_mode)) {
      n = ::read(descriptor, head, sizeof head);
    }
    if (descriptor >= 0) ::close(descriptor);
    if (n < 0 || !isImageSignature(std::string_view(head, static_cast<size_t>(n)))) {
      image = false;
      break;
    }
  }
  ::closedir(dir);
  return image;
}

// Removes the image folder `name` of the caches folder, and all it holds, by the walk that keeps
// inside it (no link followed, no other mount entered). False when something stayed.
bool removeImageFolderAt(const std::filesystem::path& caches, const std::string& name) {
  plugins::FileDescriptor folder(
      ::open(caches.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  return folder && (plugins::removeEntryAt(folder.get(), name, true) || errno == ENOENT);
}

}  // namespace

std::optional<platform::WallTime> advertisementEnd(std::string_view endTime) {
  if (endTime.empty() || endTime.size() > 19) return std::nullopt;
  uint64_t value = 0;
  for (char c : endTime) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value == 0) return std::nullopt;
  const size_t digits = endTime.size();
  if (digits == 8 || digits == 12 || digits == 14) {
    if (std::optional<platform::WallTime> date = compactDate(endTime)) return date;
    if (digits != 12) return std::nullopt;  // 12 digits that are no date are milliseconds
  }
  if (value >= kFirstMilliseconds) {
    return platform::WallTime(std::chrono::duration_cast<platform::WallTime::duration>(
        std::chrono::milliseconds(static_cast<int64_t>(value))));
  }
  return platform::WallTime(std::chrono::duration_cast<platform::WallTime::duration>(
      std::chrono::seconds(static_cast<int64_t>(value))));
}

bool removeAdvertisementImage(ZDBHelper& database, const std::filesystem::path& caches,
                              const std::string& id) {
  const std::string values[] = {id};
  if (!database.remove(kImageRowDelete, values)) return false;
  // A page can store any id: only one that names a single folder entry has its folder removed
  // ("" would name the caches folder itself, ".." the library).
  if (isPlainPathComponent(id)) {
    (void)removeImageFolderAt(caches, id);  // what stays is an orphan, removed later
  }
  return true;
}

RemovedAdvertisements removeEndedAdvertisements(ZDBHelper& database,
                                                const std::filesystem::path& caches,
                                                platform::WallTime now,
                                                const std::set<std::string>& inUse) {
  RemovedAdvertisements removed;
  std::set<std::string> named;
  base::ArrayRef rows = database.queryList(kAllImageRows);
  // The list reads as empty, or cut short, when the database fails: only a count that agrees
  // shows that every row was read, and only then can a folder be told to have no row.
  base::DictionaryRef counted = database.query(kImageRowCount);
  const bool everyRow =
      rows && counted && counted->get("n").intValue() == static_cast<int64_t>(rows->count());
  for (size_t i = 0; rows && i < rows->count(); ++i) {
    base::DictionaryRef row = rows->at(i).asDictionary();
    if (!row) continue;
    const std::string id = plugins::descriptionOf(row->find("id"));
    std::optional<platform::WallTime> end =
        advertisementEnd(plugins::descriptionOf(row->find("endTime")));
    if (!inUse.contains(id) && end && *end < now &&
        removeAdvertisementImage(database, caches, id)) {
      ++removed.ended;
      continue;
    }
    named.insert(id);
  }
  if (!everyRow) return removed;
  const int fd = ::open(caches.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (dir == nullptr) {
    if (fd >= 0) ::close(fd);
    return removed;
  }
  std::vector<std::string> orphans;
  size_t seen = 0;
  while (const struct dirent* entry = ::readdir(dir)) {
    if (++seen > kMostCacheEntries) break;
    const std::string name = entry->d_name;
    if (!isPlainPathComponent(name) || name.front() == '.' || named.contains(name) ||
        inUse.contains(name)) {
      continue;
    }
    bool own = false;
    for (std::string_view folder : kOwnCacheFolders) own = own || folder == name;
    struct stat st {};
    if (own || ::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode) || !isImageFolder(::dirfd(dir), name)) {
      continue;
    }
    orphans.push_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : orphans) {
    if (removeImageFolderAt(caches, name)) ++removed.orphans;
  }
  return removed;
}

}  // namespace portico::services::startad
