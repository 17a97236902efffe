#include "plugins/device/PTFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <clocale>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/json/JSONSerialization.h"
#include "platform/storage/Sandbox.h"
#include "plugins/common/ConfinedFile.h"
#include "tests/plugins/device/DevicePage.h"
#include "tests/support/FolderSwapper.h"
#include "tests/support/SyscallRecorder.h"
#include "tests/support/TempDir.h"

namespace portico::plugins {
namespace {

namespace fs = std::filesystem;
using testing::Answer;

constexpr const char* kFile = "com.portico.file";
constexpr const char* kCastError = "window.localFileSystem._castError";

using testing::json;

class PTFileTest : public testing::DevicePageFixture {
 protected:
  void SetUp() override {
    startPage();
    fs::create_directories(home() / "Documents");
    fs::create_directories(home() / "tmp");
    docs = fs::weakly_canonical(home() / "Documents").string();
    tmp = fs::weakly_canonical(home() / "tmp").string();
  }

  // The answer to a call; reads, copies and recursive removals are answered later, from a
  // worker, so those wait for it.
  Answer call(const std::string& action, const std::string& arguments,
              const std::string& options = "{}") {
    if (action != "readFile" && action != "readAsDataURL" && action != "copyTo" &&
        action != "removeRecursively") {
      return answerTo(kFile, action, arguments, options);
    }
    pageCalls(kFile, action, arguments, options);
    std::vector<Answer> got;
    spinUntil([&] {
      for (Answer& answer : answers()) got.push_back(std::move(answer));
      return !got.empty();
    });
    EXPECT_EQ(got.size(), 1u) << action << " " << arguments;
    return got.empty() ? Answer{} : got.front();
  }

  // Asserts that `answer` is the FileError `code`.
  static void expectError(const Answer& answer, int code) {
    EXPECT_FALSE(answer.success) << answer.json;
    EXPECT_EQ(answer.status(), 1);
    EXPECT_EQ(answer.cast, kCastError);
    EXPECT_EQ(answer.message(), std::to_string(code)) << answer.json;
  }

  static void put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string entry(const std::string& path, bool isDirectory) {
    return std::string("{\"isFile\":") + (isDirectory ? "false" : "true") +
           ",\"isDirectory\":" + (isDirectory ? "true" : "false") + ",\"fullPath\":" + json(path) +
           ",\"name\":" + json(fs::path(path).filename().string()) + "}";
  }

  std::string docs;
  std::string tmp;
};

TEST_F(PTFileTest, RequestFileSystemPicksTheRootAndChecksSpace) {
  Answer temporary = call("requestFileSystem", R"(["c1",0,0])");
  EXPECT_TRUE(temporary.success);
  EXPECT_EQ(temporary.cast, "window.localFileSystem._castFS");
  EXPECT_EQ(temporary.message(), "{\"name\":\"temporary\",\"root\":" + entry(tmp, true) + "}");
  Answer persistent = call("requestFileSystem", R"(["c2",-1,10])");
  EXPECT_EQ(persistent.message(), "{\"name\":\"persistent\",\"root\":" + entry(docs, true) + "}");
  expectError(call("requestFileSystem", R"(["c3",2,0])"), 1);
  expectError(call("requestFileSystem", R"(["c4",1,9000000000000000000])"), 10);
  expectError(call("requestFileSystem", R"(["c5",1,-5])"), 10);  // negative counts as huge
}

TEST_F(PTFileTest, GetFileAndDirectoryTable) {
  fs::create_directories(docs + "/dir");
  put(docs + "/file.txt", "x");
  struct Case {
    const char* action;
    std::string path;
    const char* options;
    int error;         // 0: success
    bool isDirectory;  // reported kind on success
  };
  const Case cases[] = {
      {"getFile", "dir", "{}", 11, false},
      {"getFile", "dir", R"({"create":true})", 0, false},  // the requested kind, unchecked
      {"getFile", "dir", R"({"create":true,"exclusive":true})", 12, false},
      {"getFile", "new.txt", R"({"create":"true"})", 1, false},  // a text is not a number
      {"getFile", "new.txt", R"({"create":1})", 0, false},
      {"getFile", "a:b", R"({"create":1})", 5, false},
      {"getDirectory", "file.txt", "{}", 11, true},
      {"getDirectory", "missing/deeper", R"({"create":true})", 3, true},
      {"getDirectory", "made", R"({"create":true})", 0, true},
      {"getFile", docs + "/file.txt", "{}", 0, false},  // a path holding the parent stands alone
      // U+0000 reaches the plug-in as U+FFFD: the entry would get another name than asked.
      {"getFile", "a\\u0000b", R"({"create":1})", 5, false},
      {"getDirectory", "a\\u0000b", R"({"create":1})", 5, true},
      {"getFile", "a\uFFFDb", R"({"create":1})", 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.path + " " + c.options);
    Answer answer = call(c.action, "[\"g\"," + json(docs) + "," + json(c.path) + "]", c.options);
    if (c.error != 0) {
      expectError(answer, c.error);
      continue;
    }
    EXPECT_TRUE(answer.success);
    std::string full = c.path.front() == '/' ? c.path : docs + "/" + c.path;
    EXPECT_EQ(answer.message(), entry(full, c.isDirectory));
    EXPECT_TRUE(fs::exists(full));
  }
  EXPECT_TRUE(fs::is_regular_file(docs + "/new.txt"));
  EXPECT_TRUE(fs::is_directory(docs + "/made"));
  EXPECT_FALSE(fs::exists(docs + "/missing"));
  expectError(call("copyTo", "[\"c\"," + json(docs + "/new.txt") + ",\"a\\u0000b\"]",
                   "{\"fullPath\":" + json(docs) + "}"),
              5);
  for (const auto& e : fs::directory_iterator(docs)) {
    EXPECT_EQ(e.path().filename().string().find("\xEF\xBF\xBD"), std::string::npos) << e.path();
  }
}

// A name longer than the 255 bytes a file system holds names nothing the page could make: it is
// refused as a name (the encoding error), not as a place outside the roots, and nothing is made;
// 255 bytes are made as asked.
TEST_F(PTFileTest, ANameLongerThanAFileSystemHoldsIsAnEncodingError) {
  put(docs + "/a.txt", "a");
  put(docs + "/b.txt", "b");
  const std::string longest(255, 'n');
  const std::string tooLong(256, 'n');
  const std::string into = "{\"fullPath\":" + json(docs) + "}";
  struct Case {
    const char* action;
    std::string arguments;
    std::string options;
    int error;  // 0: made
  };
  const Case cases[] = {
      {"copyTo", json(docs + "/a.txt") + "," + json(tooLong), into, 5},
      {"moveTo", json(docs + "/a.txt") + "," + json(tooLong), into, 5},
      {"copyTo", json(docs + "/a.txt") + "," + json("sub/" + tooLong), into, 5},
      {"getFile", json(docs) + "," + json(tooLong), R"({"create":1})", 5},
      {"getFile", json(docs) + "," + json(tooLong), "{}", 5},
      {"getDirectory", json(docs) + "," + json(tooLong + "/x"), R"({"create":1})", 5},
      {"copyTo", json(docs + "/a.txt") + "," + json(longest), into, 0},
      {"moveTo", json(docs + "/b.txt") + "," + json(std::string(254, 'm') + "b"), into, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.arguments.substr(0, 80));
    Answer answer = call(c.action, "[\"c\"," + c.arguments + "]", c.options);
    if (c.error != 0) {
      expectError(answer, c.error);
    } else {
      EXPECT_TRUE(answer.success) << answer.json;
    }
  }
  EXPECT_EQ(read(docs + "/a.txt"), "a");
  EXPECT_EQ(read(docs + "/" + longest), "a");
  EXPECT_EQ(read(docs + "/" + std::string(254, 'm') + "b"), "b");
  EXPECT_FALSE(fs::exists(docs + "/b.txt"));
  EXPECT_FALSE(fs::exists(docs + "/sub"));
}

TEST_F(PTFileTest, ParentMetadataAndListing) {
  put(docs + "/d/b.txt", "hello");
  fs::create_directories(docs + "/d/a");
  EXPECT_EQ(call("getParent", "[\"p\"," + json(docs) + "]").message(), entry(docs, true));
  EXPECT_EQ(call("getParent", "[\"p\"," + json(docs + "/d/b.txt") + "]").message(),
            entry(docs + "/d", true));
  expectError(call("getParent", "[\"p\"," + json(docs + "/gone/x") + "]"), 1);

  Answer listing = call("readEntries", "[\"r\"," + json(docs + "/d") + "]");
  EXPECT_EQ(listing.cast, "window.localFileSystem._castEntries");
  EXPECT_EQ(listing.message(),
            "[" + entry(docs + "/d/a", true) + "," + entry(docs + "/d/b.txt", false) + "]");
  expectError(call("readEntries", "[\"r\"," + json(docs + "/none") + "]"), 1);

  Answer metadata = call("getFileMetadata", "[\"m\"," + json(docs + "/d/b.txt") + "]");
  EXPECT_EQ(metadata.cast, "window.localFileSystem._castDate");
  EXPECT_NE(metadata.message().find("\"size\":5,\"fullPath\":" + json(docs + "/d/b.txt") +
                                    ",\"type\":\"\",\"name\":\"b.txt\",\"lastModifiedDate\":"),
            std::string::npos)
      << metadata.message();
  expectError(call("getFileMetadata", "[\"m\"," + json(docs + "/d") + "]"), 1);
  EXPECT_NE(call("getMetadata", "[\"m\"," + json(docs + "/d") + "]")
                .message()
                .find("{\"modificationTime\":"),
            std::string::npos);
  expectError(call("getMetadata", "[\"m\"," + json(docs + "/none") + "]"), 1);
}

TEST_F(PTFileTest, RemoveCopyAndMove) {
  put(docs + "/full/x.txt", "x");
  expectError(call("remove", "[\"r\"," + json(docs + "/full") + "]"), 9);
  expectError(call("remove", "[\"r\"," + json(docs) + "]"), 6);
  expectError(call("removeRecursively", "[\"r\"," + json(tmp) + "]"), 6);
  expectError(call("remove", "[\"r\"," + json(docs + "/none") + "]"), 1);

  // A directory cannot go into itself, but may go beside itself with a longer name.
  fs::create_directories(docs + "/full/sub");
  expectError(call("copyTo", "[\"c\"," + json(docs + "/full") + ",\"inner\"]",
                   "{\"fullPath\":" + json(docs + "/full/sub") + "}"),
              9);
  Answer beside = call("copyTo", "[\"c\"," + json(docs + "/full") + ",\"full-backup\"]",
                       "{\"fullPath\":" + json(docs) + "}");
  EXPECT_EQ(beside.message(), entry(docs + "/full-backup", true));
  EXPECT_EQ(read(docs + "/full-backup/x.txt"), "x");
  expectError(call("copyTo", "[\"c\"," + json(docs + "/full") + ",\"full-backup\"]",
                   "{\"fullPath\":" + json(docs) + "}"),
              12);
  expectError(call("copyTo", "[\"c\"," + json(docs + "/full") + "]"), 1);  // no destination

  // A file moved onto a directory: refused, both kept.
  put(docs + "/f.txt", "f");
  fs::create_directories(docs + "/target");
  expectError(call("moveTo", "[\"m\"," + json(docs + "/f.txt") + ",\"target\"]",
                   "{\"fullPath\":" + json(docs) + "}"),
              9);
  EXPECT_TRUE(fs::exists(docs + "/f.txt"));
  EXPECT_TRUE(fs::is_directory(docs + "/target"));
  // A directory moved onto an existing empty directory replaces it.
  Answer moved = call("moveTo", "[\"m\"," + json(docs + "/full-backup") + ",\"target\"]",
                      "{\"fullPath\":" + json(docs) + "}");
  EXPECT_EQ(moved.message(), entry(docs + "/target", true));
  EXPECT_EQ(read(docs + "/target/x.txt"), "x");
  EXPECT_FALSE(fs::exists(docs + "/full-backup"));

  Answer removed = call("removeRecursively", "[\"r\"," + json(docs + "/full") + "]");
  EXPECT_TRUE(removed.success);
  EXPECT_EQ(removed.message(), "\"OK\"");
  EXPECT_FALSE(fs::exists(docs + "/full"));
}

TEST_F(PTFileTest, ReadWriteAndTruncate) {
  put(docs + "/a.txt", "a b");
  EXPECT_EQ(call("readFile", "[\"r\"," + json(docs + "/a.txt") + "]").message(), "\"a%20b\"");
  expectError(call("readFile", "[\"r\"," + json(docs + "/none") + "]"), 1);

  put(docs + "/w.txt", "abcdef");
  EXPECT_EQ(call("write", "[\"w\"," + json(docs + "/w.txt") + ",\"xyz\",0]").message(), "3");
  EXPECT_EQ(read(docs + "/w.txt"), "xyz");
  EXPECT_EQ(call("write", "[\"w\"," + json(docs + "/w.txt") + ",\"Q\",2]").message(), "1");
  EXPECT_EQ(read(docs + "/w.txt"), "xyQ");
  expectError(call("write", "[\"w\"," + json(docs + "/w.txt") + ",\"\",1]"), 9);
  EXPECT_EQ(read(docs + "/w.txt"), "x");  // cut before the empty write failed
  // A new file is made under the name asked for or not at all: U+0000 reaches the plug-in as
  // U+FFFD, which no write may turn into a name.
  for (const char* name : {"n\\u0000m", "n\\ufffdm"}) {
    SCOPED_TRACE(name);
    expectError(call("write", "[\"w\",\"" + docs + "/" + name + "\",\"x\",0]"), 5);
  }
  EXPECT_FALSE(fs::exists(docs + "/n\xEF\xBF\xBDm"));

  EXPECT_EQ(call("truncateFile", "[\"t\"," + json(docs + "/none") + ",3]").message(), "0");
  EXPECT_FALSE(fs::exists(docs + "/none"));
  put(docs + "/t.txt", "123456");
  EXPECT_EQ(call("truncateFile", "[\"t\"," + json(docs + "/t.txt") + ",4]").message(), "4");
  EXPECT_EQ(read(docs + "/t.txt"), "1234");

  EXPECT_EQ(call("testFileExists", "[\"e\"," + json(docs + "/t.txt") + "]").message(), "1");
  EXPECT_EQ(call("testDirectoryExists", "[\"e\"," + json(docs + "/t.txt") + "]").message(), "0");
  EXPECT_EQ(call("testDirectoryExists", "[\"e\"," + json(docs) + "]").message(), "1");
  Answer space = call("getFreeDiskSpace", "[\"s\"]");
  EXPECT_TRUE(space.success);
  EXPECT_GT(std::stoull(space.message().substr(1)), 0u);
}

TEST_F(PTFileTest, DataURLsAndMimeTypes) {
  put(docs + "/x.wave", "RIFF");
  EXPECT_EQ(call("readAsDataURL", "[\"d\"," + json(docs + "/x.wave") + "]").message(),
            "\"data:audio/wav;base64,UklGRg==\"");
  put(docs + "/e.png", "");
  EXPECT_EQ(call("readAsDataURL", "[\"d\"," + json(docs + "/e.png") + "]").message(),
            "\"data:image/png;base64,\"");
  put(docs + "/x.unknownext", "z");
  expectError(call("readAsDataURL", "[\"d\"," + json(docs + "/x.unknownext") + "]"), 5);
  expectError(call("readAsDataURL", R"(["d",""])"), 8);
  expectError(call("readAsDataURL", "[\"d\"," + json(docs + "/none.png") + "]"), 1);

  auto* files = dynamic_cast<container::FileMimeTypeSource*>(
      delegate->getCommandInstance("com.portico.file").get());
  ASSERT_NE(files, nullptr);
  EXPECT_EQ(files->getMimeTypeFromPath("/a/b.M4A"), "audio/mp4");
  EXPECT_EQ(files->getMimeTypeFromPath("/a/b.wav"), "audio/x-wav");
  EXPECT_EQ(files->getMimeTypeFromPath("/a/b.JPG"), "image/jpeg");
  EXPECT_EQ(files->getMimeTypeFromPath(""), std::nullopt);
  EXPECT_EQ(files->getMimeTypeFromPath("/a/noext"), std::nullopt);
}

// Paths that leave the roots answer SECURITY_ERR (or 0) and touch nothing outside.
TEST_F(PTFileTest, ConfinementTable) {
  fs::path outside = home().parent_path() / "outside";
  put(outside / "secret.txt", "secret");
  fs::create_symlink(outside, docs + "/link");
  const std::string escape = docs + "/../../" + outside.filename().string() + "/secret.txt";
  const std::string viaLink = docs + "/link/secret.txt";
  const std::string absolute = (outside / "secret.txt").string();
  for (const std::string& path : {escape, viaLink, absolute}) {
    SCOPED_TRACE(path);
    expectError(call("readFile", "[\"r\"," + json(path) + "]"), 2);
    expectError(call("readAsDataURL", "[\"r\"," + json(path + ".png") + "]"), 2);
    expectError(call("write", "[\"w\"," + json(path) + ",\"pwned\",0]"), 2);
    expectError(call("remove", "[\"w\"," + json(path) + "]"), 2);
    expectError(call("removeRecursively", "[\"w\"," + json(outside.string()) + "]"), 2);
    expectError(call("getFileMetadata", "[\"w\"," + json(path) + "]"), 2);
    expectError(call("getFile", "[\"g\"," + json(docs) + "," + json(path) + "]", R"({"create":1})"),
                path == absolute ? 3 : 2);  // an absolute name is taken as a name inside docs
    expectError(
        call("copyTo", "[\"c\"," + json(path) + ",\"copy\"]", "{\"fullPath\":" + json(docs) + "}"),
        2);
    expectError(call("moveTo", "[\"c\"," + json(docs + "/link") + ",\"x\"]",
                     "{\"fullPath\":" + json(outside.string()) + "}"),
                2);
    EXPECT_EQ(call("truncateFile", "[\"t\"," + json(path) + ",0]").message(), "0");
    EXPECT_EQ(call("testFileExists", "[\"t\"," + json(path) + "]").message(), "0");
    EXPECT_EQ(call("testDirectoryExists", "[\"t\"," + json(outside.string()) + "]").message(), "0");
  }
  expectError(call("getFile", "[\"g\"," + json(docs) + ",\"../../evil.txt\"]", R"({"create":1})"),
              2);
  expectError(call("resolveLocalFileSystemURI",
                   "[\"u\",\"file://" + docs + "/%2e%2e/%2e%2e/outside/secret.txt\"]"),
              2);
  expectError(call("resolveLocalFileSystemURI", "[\"u\",\"http://x.test/a\"]"), 5);
  EXPECT_EQ(call("resolveLocalFileSystemURI", "[\"u\",\"file://" + docs + "/./\"]").message(),
            entry(docs, true));

  EXPECT_EQ(read(outside / "secret.txt"), "secret");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(home().parent_path() / "evil.txt"));
}

// Entries planted in Documents by another program: every entry point refuses them with its own
// error without waiting on them (a read of a FIFO would hold the reads queued after it), and the
// outside file stays as it was.
TEST_F(PTFileTest, PlantedPathsTable) {
  portico::testing::TempDir elsewhere;
  const fs::path outside = elsewhere.path() / "outside.txt";
  put(outside, "outside");
  fs::create_hard_link(outside, docs + "/hardlink.txt");
  ASSERT_EQ(::mkfifo((docs + "/fifo").c_str(), 0600), 0);
  fs::create_directories(docs + "/folder");
  put(docs + "/folder/inner.txt", "inner");
  // A folder swapped for a link to the outside folder: its state after the swap.
  fs::create_directory_symlink(elsewhere.path(), docs + "/swapped");

  struct Case {
    std::string action;
    std::string arguments;  // after the callback id
    int error;              // the FileError answered; -1: the success message below
    std::string message;
  };
  const std::string link = json(docs + "/hardlink.txt");
  const std::string fifo = json(docs + "/fifo");
  const std::string swapped = json(docs + "/swapped/outside.txt");
  const Case cases[] = {
      {"write", link + ",\"pwned\",0", 9, ""},
      {"write", link + ",\"pwned\",7", 9, ""},
      {"truncateFile", link + ",0", -1, "0"},
      {"readFile", link, -1, "\"outside\""},  // reading a second name is harmless
      {"write", fifo + ",\"x\",0", 9, ""},
      {"truncateFile", fifo + ",0", -1, "0"},
      {"readFile", fifo, 1, ""},
      {"readAsDataURL", json(docs + "/fifo"), 5, ""},
      {"write", swapped + ",\"pwned\",0", 2, ""},
      {"readFile", swapped, 2, ""},
      {"truncateFile", swapped + ",0", -1, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action + " " + c.arguments);
    Answer answer = call(c.action, "[\"p\"," + c.arguments + "]");
    if (c.error >= 0) {
      expectError(answer, c.error);
    } else {
      EXPECT_TRUE(answer.success) << answer.json;
      EXPECT_EQ(answer.message(), c.message);
    }
  }
  // A FIFO with a MIME type is opened (and refused) like any other.
  ASSERT_EQ(::mkfifo((docs + "/fifo.png").c_str(), 0600), 0);
  expectError(call("readAsDataURL", "[\"p\"," + json(docs + "/fifo.png") + "]"), 1);

  // A copied folder keeps its files but not a link planted in it.
  fs::create_symlink(outside, docs + "/folder/link.txt");
  Answer copied = call("copyTo", "[\"c\"," + json(docs + "/folder") + ",\"copy\"]",
                       "{\"fullPath\":" + json(docs) + "}");
  EXPECT_EQ(copied.message(), entry(docs + "/copy", true));
  EXPECT_EQ(read(docs + "/copy/inner.txt"), "inner");
  EXPECT_FALSE(fs::exists(fs::symlink_status(docs + "/copy/link.txt")));

  EXPECT_EQ(read(outside), "outside");
  EXPECT_EQ(fs::hard_link_count(outside), 2u);
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere.path()), fs::directory_iterator()), 1);
}

// A write at position 0 replaces the file whole (a new file renamed over it, so a crash leaves
// the old content or the new, never an empty file); a write at the end appends in place. Neither
// leaves anything beside the file.
TEST_F(PTFileTest, WritesReplaceWholeOrAppendInPlace) {
  put(docs + "/w.txt", "abcdef");
  struct stat before {};
  ASSERT_EQ(::stat((docs + "/w.txt").c_str(), &before), 0);
  EXPECT_EQ(call("write", "[\"w\"," + json(docs + "/w.txt") + ",\"xyz\",0]").message(), "3");
  struct stat replaced {};
  ASSERT_EQ(::stat((docs + "/w.txt").c_str(), &replaced), 0);
  EXPECT_NE(replaced.st_ino, before.st_ino);
  EXPECT_EQ(fs::hard_link_count(docs + "/w.txt"), 1u);
  EXPECT_EQ(call("write", "[\"w\"," + json(docs + "/w.txt") + ",\"-end\",3]").message(), "4");
  struct stat appended {};
  ASSERT_EQ(::stat((docs + "/w.txt").c_str(), &appended), 0);
  EXPECT_EQ(appended.st_ino, replaced.st_ino);
  EXPECT_EQ(read(docs + "/w.txt"), "xyz-end");
  // Past the end, the gap is zeros, as after a cut that grows the file.
  EXPECT_EQ(call("write", "[\"w\"," + json(docs + "/w.txt") + ",\"!\",9]").message(), "1");
  EXPECT_EQ(read(docs + "/w.txt"), std::string("xyz-end\0\0!", 10));
  // A new file is made with the text, wherever the position points.
  EXPECT_EQ(call("write", "[\"w\"," + json(tmp + "/new.txt") + ",\"new\",5]").message(), "3");
  EXPECT_EQ(read(tmp + "/new.txt"), "new");
  expectError(call("write", "[\"w\"," + json(docs + "/missing/x.txt") + ",\"x\",0]"), 9);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(docs)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"w.txt"});
}

// Reads run on a worker: the page's other calls are answered while one is under way, and a file
// above the limit (a 300 MB sparse file) is refused by its size, unread.
TEST_F(PTFileTest, ReadsAreAnsweredLaterAndBounded) {
  put(docs + "/r.txt", std::string(100000, 'r'));
  pageCalls(kFile, "readFile", "[\"r\"," + json(docs + "/r.txt") + "]");
  Answer meanwhile = answerTo(kFile, "testFileExists", "[\"e\"," + json(docs + "/r.txt") + "]");
  EXPECT_EQ(meanwhile.callbackId, "e");
  EXPECT_EQ(meanwhile.message(), "1");
  std::vector<Answer> later;
  ASSERT_TRUE(spinUntil([&] {
    for (Answer& answer : answers()) later.push_back(std::move(answer));
    return !later.empty();
  }));
  EXPECT_EQ(later.front().callbackId, "r");
  EXPECT_EQ(later.front().message(), "\"" + std::string(100000, 'r') + "\"");

  put(docs + "/big.png", "");
  EXPECT_EQ(call("truncateFile", "[\"t\"," + json(docs + "/big.png") + ",314572800]").message(),
            "314572800");
  expectError(call("readFile", "[\"b\"," + json(docs + "/big.png") + "]"), 4);
  expectError(call("readAsDataURL", "[\"b\"," + json(docs + "/big.png") + "]"), 4);
}

// Every change the page is told about is on disk when the answer comes: the files flushed, and
// the folders holding every entry made, moved or removed. What a power cut would lose is taken
// at the moment each answer reaches the page.
TEST_F(PTFileTest, ChangesAreOnDiskWhenAnswered) {
  put(docs + "/old.txt", "old");
  fs::create_directories(docs + "/gone/inner");
  put(docs + "/gone/inner/x.txt", "x");
  put(docs + "/loose.txt", "loose");
  portico::testing::SyscallRecorder recorder;
  std::vector<std::pair<std::string, std::string>> lostAtAnswer;  // the answer, what was lost
  page->setScriptHandler([&](std::string_view script) -> std::optional<std::string> {
    if (script.find("Portico.callback") != std::string_view::npos) {
      std::string lost;
      for (const std::string& line : recorder.notDurable(home())) lost += line + "\n";
      lostAtAnswer.emplace_back(std::string(script), lost);
    }
    return std::nullopt;
  });
  const std::string into = "{\"fullPath\":" + json(docs) + "}";
  struct Case {
    std::string service;
    std::string action;
    std::string arguments;  // after the callback id
    std::string options;
  };
  const Case cases[] = {
      {kFile, "getDirectory", json(docs) + ",\"made\"", R"({"create":1})"},
      {kFile, "getFile", json(docs + "/made") + ",\"new.txt\"", R"({"create":1})"},
      {kFile, "write", json(docs + "/made/new.txt") + ",\"abc\",0", "{}"},
      {kFile, "write", json(docs + "/made/new.txt") + ",\"def\",3", "{}"},
      {kFile, "write", json(docs + "/made/other.txt") + ",\"o\",0", "{}"},
      {kFile, "truncateFile", json(docs + "/made/new.txt") + ",2", "{}"},
      {kFile, "copyTo", json(docs + "/made") + ",\"copied\"", into},
      {kFile, "copyTo", json(docs + "/old.txt") + ",\"copied.txt\"", into},
      {kFile, "moveTo", json(docs + "/copied.txt") + ",\"old.txt\"", into},  // over a file
      {kFile, "moveTo", json(docs + "/copied") + ",\"moved\"", into},
      {kFile, "remove", json(docs + "/loose.txt"), "{}"},
      {kFile, "removeRecursively", json(docs + "/gone"), "{}"},
      {"com.portico.filetransfer", "createFolder", "", R"({"folderName":"f/g"})"},
      {"com.portico.filetransfer", "removeFolder", "", R"({"folderName":"f"})"},
      {"com.portico.filetransfer", "deleteFile", "", R"({"filename":"moved"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action + " " + c.arguments + " " + c.options);
    lostAtAnswer.clear();
    pageCalls(c.service, c.action, "[\"d\"" + (c.arguments.empty() ? "" : "," + c.arguments) + "]",
              c.options);
    ASSERT_TRUE(spinUntil([&] { return !lostAtAnswer.empty(); }));
    ASSERT_EQ(lostAtAnswer.size(), 1u);
    EXPECT_NE(lostAtAnswer.front().first.find("callbackSuccess"), std::string::npos)
        << lostAtAnswer.front().first;
    EXPECT_EQ(lostAtAnswer.front().second, "");
  }
  EXPECT_EQ(read(docs + "/made/new.txt"), "ab");
  EXPECT_EQ(read(docs + "/old.txt"), "old");
  EXPECT_FALSE(fs::exists(docs + "/gone"));
  EXPECT_FALSE(fs::exists(docs + "/moved"));
  EXPECT_FALSE(fs::exists(docs + "/f"));
}

// Another program swaps Documents/a, a folder, with a link to a folder outside the roots while
// the page removes it, again and again, with each action that removes: nothing outside is ever
// removed, and each call is answered once.
TEST_F(PTFileTest, RemovalsNeverLeaveTheRootsWhileAFolderIsSwappedForALink) {
  portico::testing::TempDir elsewhere;
  const fs::path outside = elsewhere.path() / "outside";
  put(outside / "keep.txt", "keep");
  put(outside / "sub" / "keep.txt", "keep");
  auto outsideIntact = [&] {
    return fs::exists(outside / "keep.txt") && fs::exists(outside / "sub" / "keep.txt");
  };
  const fs::path a = fs::path(docs) / "a";
  portico::testing::FolderSwapper swapper(a, fs::path(docs) / "next", outside);
  // Each action removes the swapped folder itself, and a folder inside it (reached through it).
  const std::string removals[][3] = {
      {kFile, "removeRecursively", "[\"r\"," + json(a.string()) + "]"},
      {kFile, "removeRecursively", "[\"r\"," + json((a / "sub").string()) + "]"},
      {"com.portico.filetransfer", "deleteFile", R"({"filename":"a"})"},
      {"com.portico.filetransfer", "deleteFile", R"({"filename":"a/sub"})"},
      {"com.portico.filetransfer", "removeFolder", R"({"folderName":"a"})"},
      {"com.portico.filetransfer", "removeFolder", R"({"folderName":"a/sub"})"},
  };
  int calls = 0;
  for (int round = 0; round < 300 && outsideIntact(); ++round) {
    const auto& removal = removals[round % std::size(removals)];
    bool isFile = removal[0] == kFile;
    pageCalls(removal[0], removal[1], isFile ? removal[2] : "[\"r\"]", isFile ? "{}" : removal[2]);
    std::vector<Answer> got;
    ASSERT_TRUE(spinUntil([&] {
      for (Answer& answer : answers()) got.push_back(std::move(answer));
      return !got.empty();
    }));
    EXPECT_EQ(got.size(), 1u);
    ++calls;
  }
  EXPECT_EQ(calls, 300);
  EXPECT_TRUE(outsideIntact());
  EXPECT_EQ(read(outside / "keep.txt"), "keep");
}

// A copy runs on a worker: the call answers nothing at once, the page's other calls are answered
// meanwhile, and the one answer comes once the copy is on disk. A sparse file keeps its holes:
// copying 2 GB that hold 8 bytes writes 8 bytes.
TEST_F(PTFileTest, CopiesRunOnAWorkerAndKeepHoles) {
  const uint64_t size = uint64_t{2} << 30;
  const std::string source = docs + "/sparse.bin";
  {
    int fd = ::open(source.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
    ASSERT_EQ(::pwrite(fd, "tail", 4, static_cast<off_t>(size - 4)), 4);
    ::close(fd);
  }
  pageCalls(kFile, "copyTo", "[\"c\"," + json(source) + ",\"copy.bin\"]",
            "{\"fullPath\":" + json(docs) + "}");
  EXPECT_TRUE(answers().empty());
  Answer meanwhile = answerTo(kFile, "testFileExists", "[\"e\"," + json(source) + "]");
  EXPECT_EQ(meanwhile.message(), "1");
  std::vector<Answer> later;
  ASSERT_TRUE(spinUntil([&] {
    for (Answer& answer : answers()) later.push_back(std::move(answer));
    return !later.empty();
  }));
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later.front().callbackId, "c");
  EXPECT_EQ(later.front().message(), entry(docs + "/copy.bin", false));

  struct stat copied {};
  ASSERT_EQ(::stat((docs + "/copy.bin").c_str(), &copied), 0);
  EXPECT_EQ(static_cast<uint64_t>(copied.st_size), size);
  EXPECT_LT(static_cast<uint64_t>(copied.st_blocks) * 512, uint64_t{1} << 20);
  int fd = ::open((docs + "/copy.bin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char head[4] = {}, middle[4] = {1, 1, 1, 1}, tail[4] = {};
  EXPECT_EQ(::pread(fd, head, 4, 0), 4);
  EXPECT_EQ(::pread(fd, middle, 4, static_cast<off_t>(size / 2)), 4);
  EXPECT_EQ(::pread(fd, tail, 4, static_cast<off_t>(size - 4)), 4);
  ::close(fd);
  EXPECT_EQ(std::string(head, 4), "head");
  EXPECT_EQ(std::string(middle, 4), std::string(4, '\0'));
  EXPECT_EQ(std::string(tail, 4), "tail");

  // Two copies to one new name, the second asked for before the first is done: one copies, the
  // other finds the name taken, whichever of them sees it first.
  put(docs + "/small.txt", "small");
  for (const char* id : {"c1", "c2"}) {
    pageCalls(kFile, "copyTo",
              "[\"" + std::string(id) + "\"," + json(docs + "/small.txt") + ",\"twice.txt\"]",
              "{\"fullPath\":" + json(docs) + "}");
  }
  std::vector<Answer> both;
  ASSERT_TRUE(spinUntil([&] {
    for (Answer& answer : answers()) both.push_back(std::move(answer));
    return both.size() >= 2;
  }));
  ASSERT_EQ(both.size(), 2u);
  std::sort(both.begin(), both.end(),
            [](const Answer& x, const Answer& y) { return x.callbackId < y.callbackId; });
  EXPECT_EQ(both[0].message(), entry(docs + "/twice.txt", false));
  expectError(both[1], 12);
  EXPECT_EQ(read(docs + "/twice.txt"), "small");
}

// The temporary file of a write under way (or one a crash cut short) is never listed to the page,
// nor copied with its folder.
TEST_F(PTFileTest, TemporaryFilesOfWritesAreNeverListed) {
  const std::string temporary = ".portico-write-0123456789abcdef";
  put(docs + "/d/" + temporary, "half");
  put(docs + "/d/.portico-write-other", "listed");
  put(docs + "/" + temporary, "half");
  EXPECT_TRUE(isTemporaryFileName(temporary));
  EXPECT_EQ(call("readEntries", "[\"r\"," + json(docs + "/d") + "]").message(),
            "[" + entry(docs + "/d/.portico-write-other", false) + "]");
  Answer copied = call("copyTo", "[\"c\"," + json(docs + "/d") + ",\"e\"]",
                       "{\"fullPath\":" + json(docs) + "}");
  EXPECT_TRUE(copied.success);
  EXPECT_FALSE(fs::exists(docs + "/e/" + temporary));
  EXPECT_TRUE(fs::exists(docs + "/e/.portico-write-other"));
  Answer listed = answerTo("com.portico.filetransfer", "getExistFiles", "[\"l\"]");
  EXPECT_EQ(listed.message(), "\"FileList = {\\\"filelist\\\":[\\\"d\\\",\\\"e\\\"]};\"");
}

// The URI a page makes of a path: every segment through encodeURIComponent, byte by byte.
std::string encodedFileURI(const std::string& path) {
  static constexpr std::string_view kKept = "-_.!~*'()";
  std::string uri = "file://";
  for (char c : path) {
    auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || kKept.find(c) != std::string_view::npos || c == '/') {
      uri.push_back(c);
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      uri += {'%', kHex[byte >> 4], kHex[byte & 15]};
    }
  }
  return uri;
}

// Documents holds names with the bytes a URI gives a meaning ('#', '?', '%'), spaces and UTF-8,
// among names they could be taken for; each encoded URI resolves to its own entry, which reads
// its own content and is removed alone.
TEST_F(PTFileTest, EveryNameResolvesReadsAndRemovesItsOwnFile) {
  const std::vector<std::string> names = {
      "keep",    "keep#old",        "keep?old",   "caf?.txt", "??.bin", "50% off #1?.txt",
      "a b.txt", "caf\xC3\xA9.txt", "100%41.txt", "100A.txt", "x%2Fy",  "%",
  };
  for (size_t i = 0; i < names.size(); ++i) put(docs + "/" + names[i] + "/own", std::to_string(i));
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string path = docs + "/" + names[i];
    SCOPED_TRACE(path);
    EXPECT_EQ(
        call("resolveLocalFileSystemURI", "[\"u\"," + json(encodedFileURI(path)) + "]").message(),
        entry(path, true));
    Answer own =
        call("resolveLocalFileSystemURI", "[\"u\"," + json(encodedFileURI(path + "/own")) + "]");
    EXPECT_EQ(own.message(), entry(path + "/own", false));
    EXPECT_EQ(call("readFile", "[\"r\"," + json(path + "/own") + "]").message(),
              "\"" + std::to_string(i) + "\"");
  }
  Answer listing = call("readEntries", "[\"r\"," + json(docs) + "]");
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  std::string expected = "[";
  for (const std::string& name : sorted) {
    expected += (expected.size() > 1 ? "," : "") + entry(docs + "/" + name, true);
  }
  EXPECT_EQ(listing.message(), expected + "]");

  // The page removes what "keep%23old" resolved to: "keep#old" goes, "keep" stays whole.
  Answer old =
      call("resolveLocalFileSystemURI", "[\"u\"," + json(encodedFileURI(docs + "/keep#old")) + "]");
  base::Result<base::Value> resolved =
      platform::JSONSerialization::JSONObjectWithData(std::string_view(old.message()));
  ASSERT_TRUE(resolved.ok() && resolved->peekDictionary()) << old.message();
  const std::string fullPath(
      resolved->peekDictionary()->get("fullPath").asString().value_or(std::string_view()));
  EXPECT_TRUE(call("removeRecursively", "[\"r\"," + json(fullPath) + "]").success);
  EXPECT_FALSE(fs::exists(docs + "/keep#old"));
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == "keep#old") continue;
    EXPECT_EQ(read(docs + "/" + names[i] + "/own"), std::to_string(i)) << names[i];
  }
}

// Raw spellings (the path as it is) resolve where they cannot name another entry; a text that
// could name two entries is refused, and nothing is taken in its place.
TEST_F(PTFileTest, RawSpellingsResolveOnlyWhereUnambiguous) {
  for (const char* name : {"keep", "keep#old", "a b.txt", "a%20b.txt", "caf\xC3\xA9.txt",
                           "50% off.txt", "cafA.txt", "caf%41.txt"}) {
    put(docs + "/" + name, name);
  }
  struct Case {
    std::string uri;
    std::string named;  // empty: refused with kEncoding
  };
  const std::vector<Case> cases = {
      {"file://" + docs + "/a b.txt", docs + "/a b.txt"},
      {"file://" + docs + "/caf\xC3\xA9.txt", docs + "/caf\xC3\xA9.txt"},
      {"file://" + docs + "/50% off.txt", docs + "/50% off.txt"},
      {"file://localhost" + docs + "/cafA.txt", docs + "/cafA.txt"},
      {"FILE:" + docs + "/caf%41.txt", docs + "/cafA.txt"},  // a URI: "%41" is an escape
      {"file://" + docs + "/keep#old", ""},                  // a fragment, or a name's '#'
      {"file://" + docs + "/keep?old", ""},
      {"file://" + docs + "/a%20b.txt#x", ""},
      {"file://" + docs + "/a b%20x.txt", ""},  // raw space beside an escape
      {"file://" + docs + "/50%25 off.txt", ""},
      {"file://" + docs + "/x%2F..%2Fkeep", ""},
      {"file://" + docs + "/x%00", ""},
      {"file://elsewhere" + docs + "/keep", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    Answer answer = call("resolveLocalFileSystemURI", "[\"u\"," + json(c.uri) + "]");
    if (c.named.empty()) {
      expectError(answer, 5);
    } else {
      EXPECT_EQ(answer.message(), entry(c.named, false));
    }
  }
}

// Names that are not UTF-8, put there by another program: no answer spells them so that they
// name another entry. Listings leave them out and say so in the log; their URIs are refused.
TEST_F(PTFileTest, NamesThatAreNotUtf8NeverReachThePageAsAnotherName) {
  put(docs + "/caf?.txt", "real");
  const std::vector<std::string> latin1 = {"caf\xE8.txt", "caf\xE9.txt", "\xFF\xFE.bin"};
  for (const std::string& name : latin1) put(docs + "/" + name, "latin-1");
  fs::create_directories(docs + "/dir\xE9");
  logLines.clear();
  EXPECT_EQ(call("readEntries", "[\"r\"," + json(docs) + "]").message(),
            "[" + entry(docs + "/caf?.txt", false) + "]");
  EXPECT_EQ(std::count_if(logLines.begin(), logLines.end(),
                          [&](const std::string& line) {
                            return line.find(docs) != std::string::npos &&
                                   line.find(" 4 ") != std::string::npos;
                          }),
            1)
      << ::testing::PrintToString(logLines);
  for (const char* uri : {"caf%E9.txt", "caf%E8.txt", "%FF%FE.bin", "dir%E9"}) {
    SCOPED_TRACE(uri);
    expectError(
        call("resolveLocalFileSystemURI", "[\"u\"," + json(encodedFileURI(docs) + "/" + uri) + "]"),
        5);
  }
  // What the page may have been shown for them names none of them.
  const std::string replaced = docs + "/caf\xEF\xBF\xBD.txt";
  expectError(call("remove", "[\"r\"," + json(replaced) + "]"), 1);
  expectError(call("readFile", "[\"r\"," + json(replaced) + "]"), 1);
  EXPECT_EQ(read(docs + "/caf?.txt"), "real");
  for (const std::string& name : latin1) EXPECT_EQ(read(docs + "/" + name), "latin-1");
  EXPECT_TRUE(fs::is_directory(docs + "/dir\xE9"));
}

// A home whose path holds '#', '?' and "%41": the roots, entries and answers are its own.
TEST_F(PTFileTest, AHomeHoldingUriCharactersIsItsOwn) {
  const fs::path odd = home() / "Data" / "h#1?q=%41";
  fs::create_directories(odd / "Documents");
  fs::create_directories(home() / "Data" / "h" / "Documents");  // what a cut path would name
  put(odd / "Documents" / "mine.txt", "mine");
  put(home() / "Data" / "h" / "Documents" / "mine.txt", "other");
  platform().sandbox = std::make_shared<platform::Sandbox>(odd);
  const std::string oddDocs = fs::weakly_canonical(odd / "Documents").string();

  EXPECT_EQ(call("requestFileSystem", R"(["c",1,0])").message(),
            "{\"name\":\"persistent\",\"root\":" + entry(oddDocs, true) + "}");
  EXPECT_EQ(call("resolveLocalFileSystemURI",
                 "[\"u\"," + json(encodedFileURI(oddDocs + "/mine.txt")) + "]")
                .message(),
            entry(oddDocs + "/mine.txt", false));
  // The raw spelling reads as a fragment or as the name's '#': refused, not taken either way.
  expectError(
      call("resolveLocalFileSystemURI", "[\"u\"," + json("file://" + oddDocs + "/mine.txt") + "]"),
      5);
  EXPECT_EQ(call("readEntries", "[\"r\"," + json(oddDocs) + "]").message(),
            "[" + entry(oddDocs + "/mine.txt", false) + "]");
  EXPECT_EQ(call("readFile", "[\"r\"," + json(oddDocs + "/mine.txt") + "]").message(), "\"mine\"");
  EXPECT_TRUE(call("remove", "[\"r\"," + json(oddDocs + "/mine.txt") + "]").success);
  EXPECT_FALSE(fs::exists(odd / "Documents" / "mine.txt"));
  EXPECT_EQ(read(home() / "Data" / "h" / "Documents" / "mine.txt"), "other");
}

}  // namespace
}  // namespace portico::plugins
