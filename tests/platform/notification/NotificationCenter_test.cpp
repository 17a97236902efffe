#include "platform/notification/NotificationCenter.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/Platform.h"

namespace portico::platform {
namespace {

class NotificationCenterTest : public ::testing::Test {
 protected:
  // An observer that records "<label>:<name>" for each delivery.
  NotificationCenter::Callback record(const std::string& label) {
    return [this, label](const Notification& n) { log_.push_back(label + ":" + n.name); };
  }

  NotificationCenter center_;
  std::vector<std::string> log_;
  int senderA_ = 0, senderB_ = 0;  // posting objects, by identity
};

TEST_F(NotificationCenterTest, ObserversFilterByNameAndObject) {
  auto any = center_.addObserver("Changed", nullptr, record("any"));
  auto onlyA = center_.addObserver("Changed", &senderA_, record("onlyA"));
  auto everything = center_.addObserver("", nullptr, record("everything"));
  center_.post("Changed", &senderA_);
  center_.post("Changed", &senderB_);
  center_.post("Other", &senderA_);
  center_.post("Changed");
  EXPECT_EQ(log_, (std::vector<std::string>{"any:Changed", "onlyA:Changed", "everything:Changed",
                                            "any:Changed", "everything:Changed", "everything:Other",
                                            "any:Changed", "everything:Changed"}));
}

TEST_F(NotificationCenterTest, DeliversTheObjectAndUserInfo) {
  const void* object = nullptr;
  base::Value info;
  auto token = center_.addObserver("N", nullptr, [&](const Notification& n) {
    object = n.object;
    info = base::Value(n.userInfo);
  });
  center_.post("N", &senderB_, base::Dictionary::make({{"key", 7}}));
  EXPECT_EQ(object, &senderB_);
  EXPECT_EQ(info, base::makeDictionary({{"key", 7}}));
}

TEST_F(NotificationCenterTest, RemovingAnObserverDuringDeliveryStopsDeliveryToIt) {
  ObserverToken second;
  auto first = center_.addObserver("N", nullptr, [&](const Notification& n) {
    log_.push_back("first:" + n.name);
    second.remove();  // registered after us, not yet called in this delivery
  });
  second = center_.addObserver("N", nullptr, record("second"));
  ObserverToken self;
  self = center_.addObserver("N", nullptr, [&](const Notification& n) {
    log_.push_back("self:" + n.name);
    self.remove();  // removing oneself inside the callback is safe
  });
  center_.post("N");
  center_.post("N");
  EXPECT_EQ(log_, (std::vector<std::string>{"first:N", "self:N", "first:N"}));
}

TEST_F(NotificationCenterTest, ObserverAddedDuringDeliveryStartsWithTheNextPost) {
  std::vector<ObserverToken> added;
  auto adder = center_.addObserver("N", nullptr, [&](const Notification&) {
    log_.push_back("adder");
    if (added.empty()) added.push_back(center_.addObserver("N", nullptr, record("late")));
  });
  center_.post("N");
  center_.post("N");
  EXPECT_EQ(log_, (std::vector<std::string>{"adder", "adder", "late:N"}));
}

TEST_F(NotificationCenterTest, RemoveObserverByOwnerRemovesItsRegistrations) {
  int owner = 0, otherOwner = 0;
  center_.addObserver(&owner, "A", nullptr, record("owner"));
  center_.addObserver(&owner, "B", &senderA_, record("owner"));
  center_.addObserver(&otherOwner, "A", nullptr, record("other"));
  center_.removeObserver(&owner, "B", nullptr);
  center_.post("B", &senderA_);
  center_.post("A");
  center_.removeObserver(&owner);
  center_.post("A");
  EXPECT_EQ(log_, (std::vector<std::string>{"owner:A", "other:A", "other:A"}));
}

TEST_F(NotificationCenterTest, TokensEndRegistrationsAndMayOutliveTheCenter) {
  auto center = std::make_unique<NotificationCenter>();
  ObserverToken token = center->addObserver("N", nullptr, record("t"));
  ObserverToken moved = std::move(token);
  EXPECT_FALSE(token.isActive());
  EXPECT_TRUE(moved.isActive());
  center->post("N");
  { ObserverToken scoped = center->addObserver("N", nullptr, record("scoped")); }
  center->post("N");
  EXPECT_EQ(log_, (std::vector<std::string>{"t:N", "t:N"}));
  center.reset();
  moved.remove();
  EXPECT_FALSE(moved.isActive());
}

TEST_F(NotificationCenterTest, PostingFromAnotherThreadDeliversOnThatThread) {
  std::thread::id deliveredOn;
  auto token = center_.addObserver(
      "N", nullptr, [&](const Notification&) { deliveredOn = std::this_thread::get_id(); });
  std::thread::id poster;
  std::thread t([&] {
    poster = std::this_thread::get_id();
    center_.post("N");
  });
  t.join();
  EXPECT_EQ(deliveredOn, poster);
}

}  // namespace
}  // namespace portico::platform
