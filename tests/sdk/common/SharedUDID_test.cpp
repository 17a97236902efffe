/*
 * Exercises an identifier that applications share through numbered persistent pasteboards, the
 * slots, with a copy in each application's own user defaults. Tests fill slots with putSlot, run
 * an engine, then read the outcome back through slot and local. Every engine() call without a
 * defaults argument opens the same file through a new object, so it acts like a later launch: only
 * what was stored carries over.
 */
#include "sdk/common/SharedUDID.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/crypto/Digest.h"
#include "platform/crypto/Random.h"
#include "platform/crypto/UUID.h"
#include "platform/ipc/Pasteboard.h"
#include "platform/storage/UserDefaults.h"
#include "tests/support/Assertions.h"
#include "tests/support/Processes.h"
#include "tests/support/TempDir.h"

namespace portico::sdk::common {
namespace {

// The 16 bytes of an md5 digest and the 4 bytes of the random number make 20 bytes, or 40
// hexadecimal digits, the same length as A and B below.
std::string fresh() {
  return SharedUDID::format(platform::crypto::md5(platform::crypto::randomUUIDString()),
                            platform::crypto::randomUInt32());
}

// The statistics SDK's variant and one shaped like the analytics agent's.
SharedUDIDVariant statistics() {
  return {"SharedUDID_appUID",
          "SharedUDID_appUID",
          "Application with unique id %1 is opted-out from SharedUDID as of %2",
          false,
          false,
          fresh};
}
// Differs from statistics() in its keys, its opt-out text and both flags, yet has to settle on the
// same identifier when the two run over the same slots.
SharedUDIDVariant analytics() {
  return {"app_guuid",
          "SharedUDID_guuid",
          "Application with GUUID %1 is opted-out from SharedUDID as of %2",
          true,
          true,
          fresh};
}

class SharedUDIDTest : public ::testing::Test {
 protected:
  SharedUDIDTest() { pasteboards_ = *platform::PasteboardServer::create(folder_.path()); }

  std::shared_ptr<platform::UserDefaults> defaults() {
    return std::make_shared<platform::UserDefaults>(home_ / "defaults.plist");
  }
  SharedUDID engine(SharedUDIDVariant variant = statistics(),
                    std::shared_ptr<platform::UserDefaults> d = nullptr) {
    // Every engine gets the same fixed clock, so no stored date depends on when the test runs.
    return SharedUDID(std::move(variant),
                      {d ? d : defaults(), pasteboards_, [] { return base::Date{1.7e9}; }});
  }
  // Leaves a slot as some other application would have: persistent, with an identifier and that
  // application's id. The id is written unchecked, so tests can plant malformed ones.
  void putSlot(int index, const std::string& id, const std::string& appId = "other-app") {
    auto pasteboard =
        pasteboards_->pasteboardWithName(kSharedUDIDSlotPrefix + std::to_string(index), true);
    pasteboard->setPersistent(true);
    SharedUDID::setDictForPasteboard(
        *base::Dictionary::make(
            {{kSharedUDIDKey, base::Value(id)}, {"SharedUDID_appUID", base::Value(appId)}}),
        *pasteboard);
  }
  // Gives null for a slot that nobody has made, which lets a test check that none was claimed.
  base::DictionaryRef slot(int index) {
    auto pasteboard =
        pasteboards_->pasteboardWithName(kSharedUDIDSlotPrefix + std::to_string(index), false);
    return pasteboard ? SharedUDID::getDictFromPasteboard(*pasteboard) : nullptr;
  }
  base::DictionaryRef local() { return defaults()->dictionaryForKey(kSharedUDIDKey); }

  // Declared before pasteboards_, so the folder is removed only after the fixture has let go of
  // the server; members are destroyed in reverse order.
  testing::TempDir folder_;
  testing::TempDir home_;
  std::shared_ptr<platform::PasteboardServer> pasteboards_;
};

// Forty lower-case hexadecimal digits each, so both count as identifiers, unlike the forty 'Z'
// characters used below.
const std::string A(40, 'a');
const std::string B(40, 'b');

TEST_F(SharedUDIDTest, FirstLaunchWithoutSlotsMakesAnIdentifierAndClaimsSlotZero) {
  SharedUDID udid = engine();
  base::Error error;
  std::string id = udid.valueWithError(&error);
  EXPECT_TRUE(SharedUDID::isWellFormed(id)) << id;
  EXPECT_EQ(error.code(), 0);
  EXPECT_EQ(error.userInfo()->get("description"), base::Value("SharedUDID succesfully retrieved"));
  ASSERT_TRUE(local());
  EXPECT_EQ(local()->get(kSharedUDIDKey), base::Value(id));
  EXPECT_EQ(local()->get(kSharedUDIDSlotKey), base::Value("org.SharedUDID.slot.0"));
  EXPECT_TRUE(local()->get(kSharedUDIDCreatedKey).isDate());
  ASSERT_TRUE(slot(0));
  EXPECT_EQ(slot(0)->get(kSharedUDIDKey), base::Value(id));
  EXPECT_TRUE(pasteboards_->pasteboardWithName("org.SharedUDID.slot.0", false)->isPersistent());

  // The same object answers from memory the second time; only the description tells the two calls
  // apart.
  EXPECT_EQ(udid.valueWithError(&error), id);
  EXPECT_EQ(error.userInfo()->get("description"),
            base::Value("SharedUDID in cache from first call"));
}

TEST_F(SharedUDIDTest, AdoptsWhatMostSlotsHoldAndIgnoresMalformedOnes) {
  // A has two votes and B one, while the malformed slots 3 and 4 have none. Slot 3 is the lowest
  // free one, so the engine claims it and overwrites its content; one slot is enough, so slot 4
  // keeps its text.
  putSlot(0, A);
  putSlot(1, A);
  putSlot(2, B);
  putSlot(3, std::string(40, 'Z'));  // not lower-case hexadecimal: a free slot
  putSlot(4, "'); drop table x; --");
  EXPECT_EQ(engine().value(), A);
  EXPECT_EQ(slot(3)->get(kSharedUDIDKey), base::Value(A));
  EXPECT_EQ(local()->get(kSharedUDIDSlotKey), base::Value("org.SharedUDID.slot.3"));
  EXPECT_EQ(slot(4)->get(kSharedUDIDKey), base::Value("'); drop table x; --"));
}

TEST_F(SharedUDIDTest, KeepsItsOwnSlotAndReportsADiscrepancy) {
  std::string first = engine().value();
  // B now outnumbers the identifier in slot 0 by two to one. The one already stored still wins,
  // and code 2 only reports the disagreement.
  putSlot(1, B);
  putSlot(2, B);
  base::Error error;
  EXPECT_EQ(engine().valueWithError(&error), first);
  EXPECT_EQ(error.code(), 2);
  EXPECT_EQ(error.domain(), "org.SharedUDID");
  // Slot 0 is ours: no other slot is claimed.
  EXPECT_FALSE(slot(3));
}

TEST_F(SharedUDIDTest, OptOutGivesZerosWithCodeOneAndBack) {
  auto d = defaults();
  d->setObject("SharedUDID_appUID", base::Value("my-app"));
  // Must come before the first engine, which opens the same file through an object of its own.
  ASSERT_OK(d->synchronize());
  std::string id = engine().value();
  // Each step uses a new engine, so the choice has to survive in storage and not just in the
  // object that was told.
  engine().setOptOut(true);
  base::Error error;
  EXPECT_EQ(engine().valueWithError(&error), std::string(40, '0'));
  EXPECT_EQ(error.code(), 1);
  EXPECT_NE(error.userInfo()->get("description").asString()->find("my-app"), std::string::npos);
  engine().setOptOut(false);
  EXPECT_EQ(engine().valueWithError(&error), id);
  EXPECT_EQ(error.code(), 0);
}

TEST_F(SharedUDIDTest, HundredFullSlotsAdoptTheMajorityAndWriteNothing) {
  // Slots 0 to 59 hold A and 60 to 99 hold B, so A wins by 60 to 40. With no slot free, the
  // identifier is still stored locally, but without a slot name.
  for (int i = 0; i < 100; ++i) putSlot(i, i < 60 ? A : B);
  EXPECT_EQ(engine().value(), A);
  ASSERT_TRUE(local());
  EXPECT_FALSE(local()->contains(kSharedUDIDSlotKey));
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(slot(i)->get(kSharedUDIDKey), base::Value(i < 60 ? A : B));
}

TEST_F(SharedUDIDTest, BothVariantsAgreeInOneProcessAndAcrossProcesses) {
  putSlot(5, B);
  auto d = defaults();
  SharedUDID stats = engine(statistics(), d);
  SharedUDID usage = engine(analytics(), d);
  std::string a;
  std::string b;
  // Two threads go through the same defaults object at once. Both strings are read only after the
  // joins, so the comparison itself does not race.
  std::thread first([&] { a = stats.value(); });
  std::thread second([&] { b = usage.value(); });
  first.join();
  second.join();
  EXPECT_EQ(a, B);
  EXPECT_EQ(b, B);

  // Other processes (other applications with their own defaults) agree with the slots.
  testing::TempDir others;
  // Even indexes run the statistics variant and odd ones the analytics variant. Each child has a
  // defaults file of its own, so B can reach it only through the slots; a child that disagrees
  // returns 1 and counts as a failure.
  int failures = testing::runInChildProcesses(4, [&](int index) {
    auto theirs =
        std::make_shared<platform::UserDefaults>(others / (std::to_string(index) + ".plist"));
    SharedUDID engine(index % 2 ? analytics() : statistics(),
                      {theirs, pasteboards_, [] { return base::Date{1.7e9}; }});
    return engine.value() == B ? 0 : 1;
  });
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace portico::sdk::common
