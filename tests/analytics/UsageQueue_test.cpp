// The agent's archives while the server is away: capped, the oldest dropped first, written back
// by the store queue and at the end, damaged ones set aside; replies that are error pages; the
// crash log read up to its cap.
#include <gtest/gtest.h>

#include <fstream>

#include "analytics/UsageAgent.h"
#include "analytics/UsageCrashReporter.h"
#include "platform/storage/KeyedArchiver.h"
#include "platform/storage/KeyedUnarchiver.h"
#include "platform/storage/Sandbox.h"
#include "tests/analytics/UsageFixture.h"
#include "tests/support/FileBytes.h"

namespace portico::analytics {
namespace {

class UsageQueueTest : public UsageFixture {
 protected:
  // Stores `count` events "old-0", "old-1", ... each with an attachment of `attachment` bytes as
  // the archive "eventArray", written to the defaults file as an earlier run left it. Gives the
  // archive's size.
  size_t plantEvents(size_t count, size_t attachment) {
    std::vector<platform::ArchiveObject> events;
    events.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      auto event = std::make_shared<Event>();
      event->event_id = "old-" + std::to_string(i);
      event->time = "2026-03-10 11:00:00";
      event->activity = "com.portico.demo";
      event->label = "";
      event->acc = 1;
      event->version = "2.5";
      // Texts of their own: the archive stores a text met twice once.
      event->json = attachment == 0 ? "" : std::to_string(i) + std::string(attachment, 'j');
      events.emplace_back(platform::CodableRef(std::move(event)));
    }
    base::Result<base::Bytes> data = platform::KeyedArchiver::archivedDataWithRootObject(
        platform::ArchiveObject::array(std::move(events), base::Mutability::Mutable),
        usageCodingRegistry());
    EXPECT_TRUE(data.ok());
    size_t size = data->size();
    defaults().setObject("eventArray", base::Value(std::move(*data)));
    EXPECT_TRUE(defaults().synchronize().ok());
    return size;
  }

  // The event ids of the archive under "eventArray" in the defaults file as it is on disk now,
  // and the archive's size.
  std::vector<std::string> storedEventIds(size_t* size = nullptr) {
    platform::UserDefaults onDisk(defaults().path());
    std::optional<base::Bytes> data = onDisk.dataForKey("eventArray");
    if (size) *size = data ? data->size() : 0;
    std::vector<std::string> ids;
    if (!data) return ids;
    platform::UnarchiveOptions options;
    options.allowedClasses = usageCodingClassNames();
    auto root =
        platform::KeyedUnarchiver::unarchiveObjectWithData(*data, usageCodingRegistry(), options);
    EXPECT_TRUE(root.ok()) << "the stored archive cannot be read";
    if (!root.ok()) return ids;
    for (size_t i = 0; i < root->count(); ++i) {
      auto event = root->at(i).objectAs<Event>();
      ids.push_back(event && event->event_id ? *event->event_id : "<none>");
    }
    return ids;
  }

  size_t loggedCount(std::string_view text) {
    std::lock_guard lock(logMutex_);
    size_t count = 0;
    for (const auto& line : log_) count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
  }

  // The files beside the defaults file whose names hold `part`.
  std::vector<std::filesystem::path> besideDefaults(std::string_view part) {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(defaults().path().parent_path())) {
      if (entry.path().filename().string().find(part) != std::string::npos) {
        found.push_back(entry.path());
      }
    }
    return found;
  }
};

// A queue left near or past what the archive reader takes (by size), or with more records than
// the cap, plus new events: the newest stay, the oldest go, and the queue is never emptied, in
// memory, on disk and in the next run.
TEST_F(UsageQueueTest, AFullQueueKeepsItsNewestEventsAndDropsTheOldest) {
  const UsageArchiveCap cap = usageArchiveCap("eventArray");
  struct Case {
    const char* name;
    size_t planted;
    size_t attachment;
    bool pastTheReader;  // larger than the archive reader takes by default
  } cases[] = {
      {"near the reader's 16 MiB", 14000, 1050, false},
      {"past the reader's 16 MiB, as a queue without a cap grew", 16000, 1050, true},
      {"more records than the cap", cap.records + 2000, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.setReply("", {200, "", true});  // the server drops every connection
    agent_.reset();
    size_t planted = plantEvents(c.planted, c.attachment);
    {
      std::lock_guard lock(logMutex_);
      log_.clear();
    }
    if (c.attachment > 0) {
      EXPECT_GT(planted, size_t{15} << 20);
    }
    EXPECT_EQ(planted > size_t{16} << 20, c.pastTheReader);
    captureLog();
    UsageAgent& agent = start(1);
    for (const char* id : {"new-0", "new-1", "new-2"}) agent.postEvent(id);
    agent.waitUntilIdle();

    size_t stored = 0;
    std::vector<std::string> ids = storedEventIds(&stored);
    ASSERT_GE(ids.size(), 4u);
    EXPECT_LE(ids.size(), cap.records);
    EXPECT_LE(stored, cap.bytes);  // well below the reader's 16 MiB
    // The newest last, and before them an unbroken run of the newest old ones.
    EXPECT_EQ(std::vector<std::string>(ids.end() - 3, ids.end()),
              (std::vector<std::string>{"new-0", "new-1", "new-2"}));
    EXPECT_EQ(ids[ids.size() - 4], "old-" + std::to_string(c.planted - 1));
    EXPECT_EQ(ids.front(), "old-" + std::to_string(c.planted - (ids.size() - 3)));
    EXPECT_EQ(archived("eventArray"), ids.size());
    EXPECT_EQ(loggedCount("\"eventArray\" is full"), 1u);  // once in the run
    EXPECT_TRUE(besideDefaults(".damaged-").empty());

    // The next run reads what this one wrote.
    UsageAgent& next = start(1);
    next.postEvent("new-3");
    next.waitUntilIdle();
    std::vector<std::string> after = storedEventIds();
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back(), "new-3");
    EXPECT_EQ(after[after.size() - 2], "new-2");
    EXPECT_LE(after.size(), cap.records);
    agent_.reset();
    defaults().removeObject("eventArray");
    ASSERT_TRUE(defaults().synchronize().ok());
  }
}

TEST_F(UsageQueueTest, EveryArchiveHasACapWellBelowTheReader) {
  for (const char* key : {"eventArray", "tagArray", "activityLog", "errorLog", "clientDataArray"}) {
    UsageArchiveCap cap = usageArchiveCap(key);
    EXPECT_GT(cap.records, 0u) << key;
    EXPECT_LE(cap.bytes, size_t{4} << 20) << key;
    EXPECT_LE(cap.records, size_t{20000}) << key;
  }
}

// A record too large for its archive on its own is dropped, not the archive with it.
TEST_F(UsageQueueTest, ARecordLargerThanItsArchiveLeavesTheOthers) {
  UsageAgent& agent = start(1);
  agent.postEvent("small");
  agent.postEventJSON("huge", std::string(usageArchiveCap("eventArray").bytes + 1, 'x'));
  agent.postEvent("after");
  agent.waitUntilIdle();
  EXPECT_EQ(storedEventIds(), (std::vector<std::string>{"small", "after"}));
}

// What was added reaches the defaults file with the agent's end at the latest.
TEST_F(UsageQueueTest, TheEndWritesEveryEventAdded) {
  UsageAgent& agent = start(1);
  for (int i = 0; i < 50; ++i) agent.postEvent("e" + std::to_string(i));
  agent_.reset();
  std::vector<std::string> ids = storedEventIds();
  ASSERT_EQ(ids.size(), 50u);
  EXPECT_EQ(ids.front(), "e0");
  EXPECT_EQ(ids.back(), "e49");
}

// An archive that cannot be read is kept in a file of its own beside the defaults and leaves the
// defaults; the archive starts anew, and the next run finds nothing to complain about.
TEST_F(UsageQueueTest, AnUnreadableArchiveIsSetAsideOnce) {
  struct Case {
    const char* key;
    base::Value stored;
  } cases[] = {
      {"eventArray", base::Value(base::Bytes{'j', 'u', 'n', 'k'})},
      {"errorLog", base::Value(base::Bytes(1000, 0x42))},
      {"clientDataArray", base::Value("a text, not an archive")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    agent_.reset();
    defaults().setObject(c.key, c.stored);
    ASSERT_TRUE(defaults().synchronize().ok());
    captureLog();
    UsageAgent& agent = start(1);
    agent.postEvent("E");
    agent.saveErrorLog("boom");
    agent.waitUntilIdle();
    std::vector<std::filesystem::path> aside = besideDefaults(std::string(c.key) + ".damaged-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(std::filesystem::status(aside[0]).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    if (const base::Bytes* bytes = c.stored.asData()) {
      EXPECT_EQ(testing::bytes(testing::readFile(aside[0])), *bytes);
    }
    EXPECT_EQ(loggedCount("is damaged"), 1u);
    // The key now holds a readable archive or nothing.
    EXPECT_EQ(archived("eventArray"), 1u);
    EXPECT_EQ(archived("errorLog"), 1u);

    {
      std::lock_guard lock(logMutex_);
      log_.clear();
    }
    UsageAgent& next = start(1);
    next.waitUntilIdle();
    EXPECT_EQ(loggedCount("is damaged"), 0u);
    EXPECT_EQ(loggedCount("cannot be read"), 0u);
    EXPECT_EQ(besideDefaults(std::string(c.key) + ".damaged-").size(), 1u);
    agent_.reset();
    std::filesystem::remove(aside[0]);
    for (const char* key : {"eventArray", "errorLog", "clientDataArray"}) {
      defaults().removeObject(key);
    }
    ASSERT_TRUE(defaults().synchronize().ok());
  }
}

// A reply with an HTTP status outside 2xx is no answer: the event is kept and sent with the next
// upload. A 2xx reply that cannot be read drops it, as it always has.
TEST_F(UsageQueueTest, AnErrorPageKeepsTheEventForTheNextUpload) {
  struct Case {
    int status;
    const char* body;
    bool kept;
  } cases[] = {
      {500, "<html><body>Internal Server Error</body></html>", true},
      {503, "{\"flag\":1,\"msg\":\"ok\"}", true},  // an error status, whatever the body says
      {404, "", true},
      {200, "<html>not the server's reply</html>", false},
      {204, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    agent_.reset();
    server_.setReply("", {});
    server_.setReply("/usage/event.php", {c.status, c.body});
    size_t before = server_.uploadsTo("/usage/uploadlog.php").size();
    UsageAgent& agent = start(0);
    agent.postEvent("E" + std::to_string(c.status));
    agent.waitUntilIdle();
    EXPECT_EQ(archived("eventArray"), c.kept ? 1u : 0u);

    server_.setReply("/usage/event.php", {});
    activate();
    std::vector<testing::UsageUpload> batches = server_.uploadsTo("/usage/uploadlog.php");
    bool delivered = false;
    for (size_t i = before; i < batches.size(); ++i) {
      base::ArrayRef events =
          batches[i].content ? batches[i].content->get("eventInfo").asArray() : nullptr;
      for (size_t j = 0; events && j < events->count(); ++j) {
        base::Value id = events->at(j).asDictionary()->get("event_identifier");
        delivered |= id.isString() && *id.asString() == "E" + std::to_string(c.status);
      }
    }
    EXPECT_EQ(delivered, c.kept);
    EXPECT_EQ(archived("eventArray"), 0u);
  }
}

// A crash log of 20 MiB gives an error log of the log's end, at most the cap.
TEST_F(UsageQueueTest, AHugeCrashLogIsReadUpToItsCapFromItsEnd) {
  std::filesystem::path file = platform().sandbox->cachesDirectory() / kUsageCrashFileName;
  {
    std::ofstream out(file, std::ios::binary);
    out << kNoon - 60 << "\nstd::runtime_error: the start of a long story\n";
    std::string line(1023, 'f');
    line += '\n';
    for (int i = 0; i < 20 * 1024; ++i) out << line;
    out << "\xC3\xA9the last frame\n";
  }
  ASSERT_GT(std::filesystem::file_size(file), size_t{20} << 20);
  server_.setReply("", {200, "", true});  // no batch upload takes the error log away
  captureLog();
  UsageAgent& agent = start(1);
  std::vector<base::DictionaryRef> errors = agent.getArchiveErrorLog();
  ASSERT_EQ(errors.size(), 1u);
  base::Value trace = errors[0]->get("stacktrace");
  ASSERT_TRUE(trace.isString());
  std::string_view text = *trace.asString();
  EXPECT_LE(text.size(), UsageCrashReporter::kMaxTextBytes);
  EXPECT_GT(text.size(), UsageCrashReporter::kMaxTextBytes - 4);
  EXPECT_TRUE(text.ends_with("\xC3\xA9the last frame")) << text.substr(text.size() - 40);
  EXPECT_EQ(errors[0]->get("time").asString().value_or(""), "2026-03-10 11:59:00");
  EXPECT_EQ(std::filesystem::file_size(file), 0u);  // taken, and opened anew for this run
  EXPECT_TRUE(logged("bytes more than are kept"));
  agent.waitUntilIdle();
  std::optional<base::Bytes> errorLog =
      platform::UserDefaults(defaults().path()).dataForKey("errorLog");
  ASSERT_TRUE(errorLog);
  // A text beyond ASCII is archived as UTF-16.
  EXPECT_LT(errorLog->size(), 2 * UsageCrashReporter::kMaxTextBytes + 4096);
}

}  // namespace
}  // namespace portico::analytics
