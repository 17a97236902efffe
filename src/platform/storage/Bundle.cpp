/*
 * Opens an application folder, parses its Info.plist once, and then answers queries about it. The
 * parsed dictionary is kept for the object's life, so metadata getters read memory, while resource
 * lookups go to the file system on each call. Broken input is reported only while opening; after
 * that, absent or wrongly typed entries come back as empty values, or are skipped inside lists.
 */
#include "platform/storage/Bundle.h"

#include <system_error>

#include "platform/storage/PropertyList.h"
#include "platform/storage/plist/Errors.h"

#ifndef PORTICO_DEFAULT_BUNDLE_DIR
// Used when the build sets no path; being relative, it is resolved against the process's working
// directory.
#define PORTICO_DEFAULT_BUNDLE_DIR "bundle"
#endif

namespace portico::platform {
namespace {

// Elements that are not strings are dropped, so positions in the result may differ from those in
// the array; a value that is not an array gives an empty list.
std::vector<std::string> stringsOf(const base::Value& v) {
  std::vector<std::string> out;
  if (auto a = v.asArray()) {
    for (const base::Value& e : *a) {
      if (auto s = e.asString()) out.emplace_back(*s);
    }
  }
  return out;
}

// True when `relative` names something inside the folder it is appended to.
bool staysInside(const std::filesystem::path& relative) {
  if (relative.is_absolute() || relative.has_root_name()) return false;
  // Compares whole components without touching the disk: "a..b" passes, while "a/../b" is refused
  // even though it would end up inside.
  for (const auto& part : relative) {
    if (part == "..") return false;
  }
  return true;
}

}  // namespace

// A null `info` becomes an empty dictionary, which lets every getter dereference `info_`
// unchecked.
Bundle::Bundle(std::filesystem::path path, base::DictionaryRef info)
    : path_(std::move(path)),
      info_(info ? std::move(info) : base::Dictionary::make(base::Mutability::Immutable)) {}

std::filesystem::path Bundle::defaultPath() { return PORTICO_DEFAULT_BUNDLE_DIR; }

base::Result<std::shared_ptr<Bundle>> Bundle::create(const std::filesystem::path& path) {
  std::error_code ec;
  // With the error_code overload a failed query does not throw; it counts as a missing folder.
  if (!std::filesystem::is_directory(path, ec)) {
    return plist::fileError(kFileReadNoSuchFileError, path.string(), ENOENT);
  }
  const std::filesystem::path infoPath = path / "Info.plist";
  auto info = PropertyList::readFile(infoPath);
  if (!info) {
    if (info.error().code() != kFileReadNoSuchFileError) {
      // Domain and code are kept so that callers can still tell errors apart; only the text gains
      // the path.
      return base::Error::withDescription(
          info.error().domain(), info.error().code(),
          infoPath.string() + " cannot be read: " + info.error().localizedDescription());
    }
    return std::make_shared<Bundle>(path, nullptr);
  }
  base::DictionaryRef dict = info->asDictionary();
  if (!dict) return plist::corruptError(infoPath.string() + " is not a dictionary");
  return std::make_shared<Bundle>(path, std::move(dict));
}

std::optional<std::filesystem::path> Bundle::pathForResource(std::string_view name,
                                                             std::string_view type,
                                                             std::string_view subdirectory) const {
  if (name.empty()) return std::nullopt;
  std::string file(name);
  if (!type.empty()) {
    // "icon" with type "png" or ".png" gives "icon.png" either way.
    if (type.front() != '.') file += '.';
    file += type;
  }
  std::filesystem::path relative = subdirectory.empty()
                                       ? std::filesystem::path(file)
                                       : std::filesystem::path(std::string(subdirectory)) / file;
  // Checked after joining but before `path_` is prepended: appending an absolute path discards
  // what stands to its left, so "images" joined with "/x" is "/x" and is refused here.
  if (!staysInside(relative)) return std::nullopt;
  std::filesystem::path full = path_ / relative;
  std::error_code ec;
  if (!std::filesystem::exists(full, ec)) return std::nullopt;
  return full;
}

base::Value Bundle::objectForInfoDictionaryKey(std::string_view key) const {
  return info_->get(key);
}

std::string Bundle::infoString(std::string_view key) const {
  const base::Value* v = info_->find(key);
  std::optional<std::string_view> s = v != nullptr ? v->asString() : std::nullopt;
  return s ? std::string(*s) : std::string();
}

std::string Bundle::bundleIdentifier() const { return infoString("CFBundleIdentifier"); }
std::string Bundle::version() const { return infoString("CFBundleVersion"); }
std::string Bundle::shortVersion() const { return infoString("CFBundleShortVersionString"); }

std::string Bundle::displayName() const {
  std::string name = infoString("CFBundleDisplayName");
  // A display name that is present but empty, or not a string, falls back too.
  return name.empty() ? infoString("CFBundleName") : name;
}

std::vector<Bundle::URLType> Bundle::urlTypes() const {
  std::vector<URLType> out;
  auto types = info_->get("CFBundleURLTypes").asArray();
  if (!types) return out;
  for (const base::Value& t : *types) {
    auto d = t.asDictionary();
    if (!d) continue;
    URLType type;
    const base::Value* name = d->find("CFBundleURLName");
    if (name != nullptr && name->isString()) type.name = *name->asString();
    // A dictionary lacking a name or schemes still yields an entry, with those fields empty.
    type.schemes = stringsOf(d->get("CFBundleURLSchemes"));
    out.push_back(std::move(type));
  }
  return out;
}

std::vector<std::string> Bundle::urlSchemes() const {
  std::vector<std::string> out;
  // Duplicates stay: types with schemes {a, b} and {b} give a, b, b.
  for (URLType& t : urlTypes()) out.insert(out.end(), t.schemes.begin(), t.schemes.end());
  return out;
}

std::vector<std::string> Bundle::iconFiles() const {
  // The key's presence decides, not its content: an empty or wrongly typed top-level value gives
  // an empty list without trying CFBundleIcons.
  if (info_->contains("CFBundleIconFiles")) return stringsOf(info_->get("CFBundleIconFiles"));
  if (auto icons = info_->get("CFBundleIcons").asDictionary()) {
    if (auto primary = icons->get("CFBundlePrimaryIcon").asDictionary()) {
      return stringsOf(primary->get("CFBundleIconFiles"));
    }
  }
  return {};
}

}  // namespace portico::platform
