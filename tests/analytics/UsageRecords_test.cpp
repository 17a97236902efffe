/*
 * Archives usage records and reads them back, to show which values survive the trip. Each record
 * goes through roundTrip, which writes it with the usage coding registry and reads it with the
 * same registry, and the tests then compare fields of the copy with what was set. Empty strings
 * and null fields are compared separately, because the two must not turn into each other.
 */
#include "analytics/UsageRecords.h"

#include <gtest/gtest.h>

#include "platform/storage/KeyedArchiver.h"
#include "platform/storage/KeyedUnarchiver.h"

namespace portico::analytics {
namespace {

template <typename T>
std::shared_ptr<T> roundTrip(const std::shared_ptr<T>& record) {
  auto data = platform::KeyedArchiver::archivedDataWithRootObject(platform::ArchiveObject(record),
                                                                  usageCodingRegistry());
  EXPECT_TRUE(data.ok());
  platform::UnarchiveOptions options;
  // Reading is limited to the class names the usage records list for themselves.
  options.allowedClasses = usageCodingClassNames();
  auto object =
      platform::KeyedUnarchiver::unarchiveObjectWithData(*data, usageCodingRegistry(), options);
  EXPECT_TRUE(object.ok());
  return object->template objectAs<T>();
}

TEST(UsageRecords, EventKeepsItsFieldsAndAccAs32Bits) {
  // 4294967297 is 2^32 + 1, so keeping its low 32 bits leaves 1, while 5 and -1 fit and come back
  // unchanged.
  for (auto [acc, back] : {std::pair<int64_t, int64_t>{5, 5}, {4294967297, 1}, {-1, -1}}) {
    auto event = std::make_shared<Event>();
    event->event_id = "E";
    event->json = "{\"k\":1}";
    event->label = "";
    event->acc = acc;
    auto copy = roundTrip(event);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->acc, back);
    EXPECT_EQ(copy->event_id, "E");
    EXPECT_EQ(copy->json, "{\"k\":1}");
    EXPECT_EQ(copy->label, "");
    EXPECT_EQ(copy->time, std::nullopt);  // null stays null
  }
}

TEST(UsageRecords, EveryRecordRoundTrips) {
  auto client = std::make_shared<ClientData>();
  client->deviceid = "d";
  client->mccmnc = std::nullopt;
  client->resolution = "750x1334";
  auto c = roundTrip(client);
  EXPECT_EQ(c->deviceid, "d");
  EXPECT_EQ(c->resolution, "750x1334");
  EXPECT_EQ(c->mccmnc, std::nullopt);
  EXPECT_EQ(c->userid, std::nullopt);

  auto error = std::make_shared<ErrorLog>();
  error->stackTrace = "boom\nframe";
  error->deviceID = "x86_64";
  auto e = roundTrip(error);
  EXPECT_EQ(e->stackTrace, "boom\nframe");
  EXPECT_EQ(e->deviceID, "x86_64");

  auto tag = std::make_shared<Tag>();
  tag->tags = "t";
  tag->productkey = "k";
  EXPECT_EQ(roundTrip(tag)->productkey, "k");

  auto activity = std::make_shared<ActivityLog>();
  activity->duration = "1500.000000";
  activity->activity = "page";
  EXPECT_EQ(roundTrip(activity)->duration, "1500.000000");

  // CommonReturn is not archived here; only the starting values of a new one are checked.
  CommonReturn fresh;
  EXPECT_EQ(fresh.flag, 0);
  EXPECT_TRUE(fresh.msg.isNull());
}

}  // namespace
}  // namespace portico::analytics
