/*
 * Turns property list bytes and files into values and back, and replaces files by way of a
 * temporary one. Reading a file loads its bytes under a size limit and hands them to the parser
 * that the header selects. Writing serializes first, then fills a hidden file beside the target
 * and renames it into place. The sweep for leftovers recognises such files by name, so the
 * temporary name pattern and the sweep's filter must change together.
 */
#include "platform/storage/PropertyList.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/storage/DurableFolder.h"
#include "platform/storage/RegularFile.h"
#include "platform/storage/plist/BinaryPropertyList.h"
#include "platform/storage/plist/Errors.h"
#include "platform/storage/plist/XmlPropertyList.h"

namespace portico::platform {
namespace {

bool isBinary(std::span<const uint8_t> data) {
  // The eighth byte must exist but is not compared, so "bplist01" also goes to the binary reader.
  return data.size() >= 8 && std::memcmp(data.data(), "bplist0", 7) == 0;
}

// Closes a descriptor on every path out of a scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace

base::Result<base::Value> PropertyList::read(std::span<const uint8_t> data,
                                             base::Mutability mutability,
                                             PropertyListFormat* format, size_t maxValues) {
  if (isBinary(data)) {
    // Set before parsing, so the caller learns the format even when the parse fails.
    if (format != nullptr) *format = PropertyListFormat::Binary;
    plist::BinaryReadLimits limits;
    limits.maxNodes = maxValues;
    return plist::readBinary(data, mutability, limits);
  }
  if (format != nullptr) *format = PropertyListFormat::XML;
  return plist::readXml(data, mutability, maxValues);
}

base::Result<base::Bytes> PropertyList::write(const base::Value& value, PropertyListFormat format) {
  if (format == PropertyListFormat::XML) return plist::writeXml(value);
  plist::BinaryWriter writer;
  auto top = writer.addValue(value);
  if (!top) return top.error();
  return writer.finish(*top);
}

base::Result<base::Value> PropertyList::readFile(const std::filesystem::path& path,
                                                 base::Mutability mutability,
                                                 PropertyListFormat* format) {
  base::Result<base::Bytes> bytes = readRegularFile(path, kMaxFileSize);
  if (!bytes) return bytes.error();
  return read(*bytes, mutability, format);
}

base::Status PropertyList::writeFile(const std::filesystem::path& path, const base::Value& value,
                                     PropertyListFormat format,
                                     std::filesystem::perms permissions) {
  // Serializing comes first: a value that cannot be written leaves the disk untouched.
  auto bytes = write(value, format);
  if (!bytes) return bytes.error();
  return writeFileAtomically(path, *bytes, permissions);
}

base::Status writeFileAtomically(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                                 std::filesystem::perms permissions) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  // For /d/a.plist this is /d/.a.plist.XXXXXX. mkostemp fills in the X's in place, so afterwards
  // `pattern` names the real file for unlink and rename.
  std::string pattern = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  Fd fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (fd.get() < 0) return plist::fileError(kFileWriteUnknownError, path.string(), errno);
  // Takes the error as an argument because unlink may overwrite errno.
  auto fail = [&](int e) {
    ::unlink(pattern.c_str());
    return plist::fileError(kFileWriteUnknownError, path.string(), e);
  };
  if (::fchmod(fd.get(), static_cast<mode_t>(permissions)) != 0) return fail(errno);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes sets no errno, so it is reported as EIO instead of looping forever.
    if (n <= 0) return fail(n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
  // Must precede the rename, or a power cut could leave the new name on incomplete content.
  if (::fsync(fd.get()) != 0) return fail(errno);
  // Closed by hand because close can report a late write error. Releasing first keeps the
  // destructor from closing the same number again.
  if (::close(fd.release()) != 0) return fail(errno);
  if (::rename(pattern.c_str(), path.c_str()) != 0) return fail(errno);
  // The rename itself is durable only once the folder is flushed; until then a power cut brings
  // the old content back, so a failure here is the write's failure.
  if (!syncFolder(folder)) return plist::fileError(kFileWriteUnknownError, path.string(), errno);
  return base::Status::success();
}

std::vector<std::filesystem::path> interruptedWritesOf(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  // writeFileAtomically's temporary names: "." + the file's name + "." + six characters.
  const std::string prefix = "." + path.filename().string() + ".";
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  // A folder that cannot be opened or read on sets `ec` and ends the loop, giving whatever was
  // found so far.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // For a.plist the prefix has 9 characters, so only names of 15 pass, such as .a.plist.Ab12Cd.
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    std::error_code kind;
    // is_regular_file follows links, hence the separate symlink test.
    if (!it->is_regular_file(kind) || it->is_symlink(kind)) continue;
    found.push_back(it->path());
  }
  return found;
}

size_t removeInterruptedWrites(const std::filesystem::path& path) {
  size_t removed = 0;
  for (const std::filesystem::path& left : interruptedWritesOf(path)) {
    if (::unlink(left.c_str()) == 0) ++removed;
  }
  // Garbage only: a crash that brings a file back costs another sweep, nothing more.
  if (removed > 0) {
    std::filesystem::path folder = path.parent_path();
    (void)syncFolder(folder.empty() ? std::filesystem::path(".") : folder);
  }
  return removed;
}

}  // namespace portico::platform
