#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Result.h"
#include "base/Value.h"

namespace portico::platform {

class PasteboardStore;

// The pasteboard type of plain text (UTF-8).
inline constexpr const char* kPasteboardTypeUTF8PlainText = "public.utf8-plain-text";

// One typed entry of a pasteboard: a type name chosen by the writer and a property-list value
// (usually data or a text).
struct PasteboardItem {
  std::string type;
  base::Value value;
};

// A pasteboard: a named set of typed entries shared between applications. Each type has at most
// one entry. The object holds only its name; every call reads or writes the shared store, so a
// change made by another process is seen at once. A pasteboard that another process removed reads
// as empty and is made again (not persistent) by the next write.
//
// Pasteboard contents are outside input: entries another application wrote may hold anything, so
// callers check the types of the values they read.
//
// Thread-safe: each call takes the store's lock. Failures to read or write the store are logged
// and make reads empty and writes do nothing (the platform's pasteboards report no errors).
class Pasteboard {
 public:
  Pasteboard(std::shared_ptr<PasteboardStore> store, std::string name);
  ~Pasteboard();

  const std::string& name() const { return name_; }

  // Persistent pasteboards outlive the process that made them. A named pasteboard starts not
  // persistent and is removed when its maker ends; the general pasteboard is always persistent
  // and ignores setPersistent(false).
  bool isPersistent() const;
  void setPersistent(bool persistent);

  // The data of the entry of `type`: data as stored, a text as its UTF-8 bytes; empty when there
  // is no such entry or it holds another kind of value.
  std::optional<base::Bytes> dataForPasteboardType(std::string_view type) const;
  // Replaces the entry of `type` with `data`, leaving other types alone. Empty data removes the
  // entry.
  void setData(const base::Bytes& data, std::string_view type);

  // The value of the entry of `type` as stored (immutable containers); null when absent.
  base::Value valueForPasteboardType(std::string_view type) const;
  // Replaces the entry of `type` with `value` (any property-list value). A null value, empty data
  // or a value that is not a property list removes the entry.
  void setValue(const base::Value& value, std::string_view type);

  // The text entry (kPasteboardTypeUTF8PlainText); empty when absent or not valid UTF-8.
  std::optional<std::string> string() const;
  // Sets the text entry; an empty text removes it.
  void setString(std::string_view text);

  // The types of the entries, in the order they were first written.
  std::vector<std::string> pasteboardTypes() const;
  // All entries, in order.
  std::vector<PasteboardItem> items() const;
  // Replaces all entries with `items` (a later item wins over an earlier one of the same type;
  // items that setValue() would drop are dropped). An empty list clears the pasteboard.
  void setItems(const std::vector<PasteboardItem>& items);

 private:
  std::shared_ptr<PasteboardStore> store_;
  std::string name_;
};

// The pasteboards of one user, kept as files in a shared folder so that every process of the user
// (every "application") sees the same pasteboards. Each pasteboard is one binary property-list
// file whose file name is derived from the pasteboard name (escaped, or hashed when long), so a
// name never reaches the file system as a path. Every access takes an advisory lock (flock) on
// the folder's lock file and writes replace files atomically.
//
// Not-persistent pasteboards belong to the process that made them: this object removes its own
// when destroyed, and a lookup treats one whose maker has ended as absent (and removes it).
//
// Thread-safe. Tests use a temporary folder as the shared folder.
class PasteboardServer {
 public:
  // Uses `folder` as the shared folder, creating it (mode 0700) when missing. Fails when the
  // folder cannot be made or is not a folder of this user that only this user can write.
  static base::Result<std::shared_ptr<PasteboardServer>> create(
      const std::filesystem::path& folder);

  // The default shared folder: "$PORTICO_SHARED/pasteboards", else
  // "$XDG_RUNTIME_DIR/portico-pasteboards", else "/tmp/portico-<uid>/pasteboards" (the shared
  // folder kSharedFolderName, see sharedFolder()).
  static std::filesystem::path defaultFolder();
  static constexpr const char* kSharedFolderName = "pasteboards";

  ~PasteboardServer();
  PasteboardServer(const PasteboardServer&) = delete;
  PasteboardServer& operator=(const PasteboardServer&) = delete;

  // The name of the general pasteboard.
  static constexpr const char* kGeneralPasteboardName = "portico.pboard.general";

  // The system-wide general pasteboard (persistent).
  std::shared_ptr<Pasteboard> generalPasteboard();

  // The pasteboard named `name`. When none exists: with `create`, a new not-persistent pasteboard
  // of that name; without, null and nothing is made. The general pasteboard's name always gives
  // the general pasteboard. Null for an empty name or when the store cannot be written.
  std::shared_ptr<Pasteboard> pasteboardWithName(std::string_view name, bool create);

  // A new not-persistent pasteboard with a name no other pasteboard has (a UUID text).
  std::shared_ptr<Pasteboard> pasteboardWithUniqueName();

  // Removes the pasteboard named `name` with its contents; other holders of it then read nothing.
  // The general pasteboard is never removed (it is cleared instead).
  void removePasteboardWithName(std::string_view name);

  const std::filesystem::path& folder() const;

 private:
  explicit PasteboardServer(std::shared_ptr<PasteboardStore> store);
  std::shared_ptr<PasteboardStore> store_;
};

}  // namespace portico::platform
