#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/Value.h"

namespace portico::platform {
class Bundle;
}

namespace portico::container {

// The container's settings file "Portico.plist", kept in memory: read on first use and read again
// only when the file changed on disk (another file put in its place, or a different size or
// modification or change time), so that every answer is the one a fresh read would give. A
// missing or unreadable file answers as an empty one (each key's default). Thread-safe: the log
// switch is read from any thread.
class PorticoSettings {
 public:
  // The settings file of `bundle`, one object per bundle folder for the whole process.
  static std::shared_ptr<PorticoSettings> forBundle(const platform::Bundle& bundle);

  // The settings kept in the property-list file `file`.
  explicit PorticoSettings(std::filesystem::path file);
  PorticoSettings(const PorticoSettings&) = delete;
  PorticoSettings& operator=(const PorticoSettings&) = delete;

  // The file's top-level dictionary, immutable; null when the file is missing, unreadable or not
  // a dictionary.
  base::DictionaryRef dictionary();
  // Why dictionary() gave null although the file exists (it does not parse, or holds no
  // dictionary); empty when the file is missing or was read well.
  std::string readProblem();
  const std::filesystem::path& file() const { return file_; }

  // "LogOutput"; true when absent.
  bool isLogOutput() { return boolValue(dictionary(), "LogOutput", true); }
  // "UseRPush"; false when absent.
  bool isUsingRPush() { return boolValue(dictionary(), "UseRPush", false); }
  // "SplashImageDynamic"; false when absent.
  bool isSplashImageDynamic() { return boolValue(dictionary(), "SplashImageDynamic", false); }
  // "AllowPluginsOnCleartextPages": the plug-ins answer http pages of the hosts "ExternalHosts"
  // allows, which anyone on the network path can rewrite; false unless present and true.
  static constexpr const char* kAllowPluginsOnCleartextPages = "AllowPluginsOnCleartextPages";
  bool allowsPluginsOnCleartextPages() {
    return boolValue(dictionary(), kAllowPluginsOnCleartextPages, false);
  }
  // "indexurl" when it is a text, else "index.html".
  std::string startPage();
  // "PushFunctionName"[key] when it is a text; empty otherwise.
  std::string getPushFunction(std::string_view key);

  // The boolean value of `settings`[key], `whenAbsent` without the key (or without settings).
  static bool boolValue(const base::DictionaryRef& settings, std::string_view key, bool whenAbsent);

  // How many times the file has been read so far.
  size_t readCount();

 private:
  // What tells one state of the file from another.
  struct FileStamp {
    bool exists = false;
    unsigned long long device = 0, inode = 0;
    long long size = 0, modifiedNanos = 0, changedNanos = 0;
    bool operator==(const FileStamp&) const = default;
  };
  static FileStamp stampOf(const std::filesystem::path& file);

  const std::filesystem::path file_;
  std::mutex mutex_;   // guards what follows
  bool read_ = false;  // whether dictionary_ and stamp_ describe a read
  FileStamp stamp_;
  base::DictionaryRef dictionary_;
  std::string problem_;
  size_t readCount_ = 0;
};

}  // namespace portico::container
