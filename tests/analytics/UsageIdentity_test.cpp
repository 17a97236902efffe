/*
 * Tests which identifier an agent settles on when values already sit in numbered pasteboard slots,
 * user defaults or the keychain, and what it writes back when nothing is there. A test plants its
 * values first, then builds an agent with make(), which leaves it unstarted, and asks it. The
 * order matters because an agent answers later calls from a cache. A keychain item answers
 * getUsageUDID() before the slots are looked at. The last test needs no agent and runs the
 * keychain helpers on a keychain of its own.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "analytics/UsageAgent.h"
#include "analytics/ZarnKeychainUtils.h"
#include "platform/ipc/Pasteboard.h"
#include "platform/storage/Keychain.h"
#include "tests/analytics/UsageFixture.h"
#include "tests/support/Processes.h"

namespace portico::analytics {
namespace {

// Two different values of 40 characters that a slot lookup accepts, unlike the malformed text
// planted in AMalformedSlotIsNotAdopted.
constexpr const char* kX = "1111111111111111111111111111111111111111";
constexpr const char* kY = "2222222222222222222222222222222222222222";

class UsageIdentityTest : public UsageFixture {
 protected:
  std::string slotName(int i) {
    return std::string(sdk::common::kSharedUDIDSlotPrefix) + std::to_string(i);
  }
  // Fills slot i as another application would, creating the pasteboard when absent. The second
  // entry differs per slot ("other-0", "other-1"), so two slots can agree on the value and still
  // carry different records.
  void putSlot(int i, const std::string& value) {
    auto slot = platform().pasteboards->pasteboardWithName(slotName(i), true);
    sdk::common::SharedUDID::setDictForPasteboard(
        *base::Dictionary::make({{"SharedUDID", base::Value(value)},
                                 {"SharedUDID_guuid", base::Value("other-" + std::to_string(i))}}),
        *slot);
  }
  // Opens the slot without creating it, so that looking leaves the pasteboards unchanged; null
  // when the slot does not exist.
  base::DictionaryRef slot(int i) {
    auto pasteboard = platform().pasteboards->pasteboardWithName(slotName(i), false);
    return pasteboard ? sdk::common::SharedUDID::getDictFromPasteboard(*pasteboard) : nullptr;
  }
  // Looks under the account and service the agent itself uses. No error is asked for, so a missing
  // item and a failed read both come back empty.
  std::optional<std::string> keychainValue() {
    return ZarnKeychainUtils::getPasswordForUsername(
        *platform().keychain, kUsageAgentKeychainAccount, kUsageAgentKeychainService, nullptr);
  }
};

TEST_F(UsageIdentityTest, FirstUseMakesAValueAndWritesSlotRecordAndKeychain) {
  UsageAgent& agent = make();
  std::string id = agent.getUsageUDID();
  EXPECT_TRUE(sdk::common::SharedUDID::isWellFormed(id)) << id;
  auto pasteboard = platform().pasteboards->pasteboardWithName(slotName(0), false);
  ASSERT_TRUE(pasteboard);
  EXPECT_TRUE(pasteboard->isPersistent());
  EXPECT_EQ(*slot(0)->get("SharedUDID").asString(), id);
  base::DictionaryRef local = defaults().dictionaryForKey("SharedUDID");
  ASSERT_TRUE(local);
  // A missing string becomes "" here, which fails the comparison instead of dereferencing nothing.
  EXPECT_EQ(local->get("SharedUDID").asString() ? *local->get("SharedUDID").asString() : "", id);
  EXPECT_EQ(*local->get("SharedUDID_slot").asString(), slotName(0));
  EXPECT_TRUE(local->contains("SharedUDID_guuid"));
  EXPECT_TRUE(local->get("SharedUDID_createdTS").isDate());
  EXPECT_EQ(keychainValue(), id);
  base::Error error;
  // The error is filled in on success too: code 0, with a description of where the value came
  // from. The same agent must be asked again, since the cache being checked is its own.
  EXPECT_EQ(agent.sharedUDIDValue(&error), id);
  EXPECT_EQ(error.domain(), "org.SharedUDID");
  EXPECT_EQ(error.code(), 0);
  EXPECT_EQ(*error.userInfo()->get("description").asString(),
            "SharedUDID in cache from first call");
  EXPECT_EQ(agent.getUsageUDID(), id);
}

TEST_F(UsageIdentityTest, TheMostFrequentSlotValueWinsAndTheNextFreeSlotIsTaken) {
  // Two slots for kX against one for kY, so kX wins by 2 to 1.
  putSlot(0, kX);
  putSlot(1, kX);
  putSlot(2, kY);
  UsageAgent& agent = make();
  base::Error error;
  EXPECT_EQ(agent.sharedUDIDValue(&error), kX);
  EXPECT_EQ(*error.userInfo()->get("description").asString(), "SharedUDID succesfully retrieved");
  // Slots 0 to 2 are occupied, so the agent's own record goes into slot 3 and holds the winning
  // value, not a new one.
  ASSERT_TRUE(slot(3));
  EXPECT_EQ(*slot(3)->get("SharedUDID").asString(), kX);
  EXPECT_EQ(agent.getUsageUDID(), kX);
}

TEST_F(UsageIdentityTest, ADifferingLocalValueIsKeptAndReported) {
  // The local record holds kY while both slots hold kX. The local value is returned even against
  // that majority, and code 2 reports the disagreement.
  defaults().setObject("SharedUDID",
                       base::Value(base::Dictionary::make({{"SharedUDID", base::Value(kY)}})));
  putSlot(0, kX);
  putSlot(1, kX);
  base::Error error;
  EXPECT_EQ(make().sharedUDIDValue(&error), kY);
  EXPECT_EQ(error.code(), 2);
}

TEST_F(UsageIdentityTest, AMalformedSlotIsNotAdopted) {
  // A slot with a malformed value counts as free, so the new identifier lands in slot 0, not slot
  // 1.
  putSlot(0, "NOT-A-DEVICE-ID");
  std::string id = make().getUsageUDID();
  EXPECT_TRUE(sdk::common::SharedUDID::isWellFormed(id));
  EXPECT_EQ(*slot(0)->get("SharedUDID").asString(), id);  // the free slot is rewritten
}

TEST_F(UsageIdentityTest, AKeychainItemIsUsedWithoutTouchingThePasteboards) {
  ASSERT_TRUE(ZarnKeychainUtils::storeUsername(*platform().keychain, kUsageAgentKeychainAccount,
                                               std::string("stored-id"), kUsageAgentKeychainService,
                                               false, nullptr));
  EXPECT_EQ(make().getUsageUDID(), "stored-id");
  // Passing false is essential: creating the pasteboard here would defeat the check.
  EXPECT_FALSE(platform().pasteboards->pasteboardWithName(slotName(0), false));
  EXPECT_FALSE(defaults().dictionaryForKey("SharedUDID"));
}

TEST_F(UsageIdentityTest, AnotherApplicationAgreesThroughTheSlots) {
  std::string id = make().getUsageUDID();
  agent_.reset();
  std::filesystem::path folder = platform().pasteboards->folder();
  testing::TempDir otherHome;
  // The child process shares just the pasteboard folder with the first agent and has its own user
  // defaults, so an equal value can only have come through the slots. It returns 0 for agreement,
  // 1 for a different value and 2 when the pasteboards cannot be opened.
  int failures = testing::runInChildProcesses(1, [&](int) {
    auto pasteboards = platform::PasteboardServer::create(folder);
    if (!pasteboards.ok()) return 2;
    sdk::common::SharedUDID other(
        Usage_SharedUDID::variant(),
        {std::make_shared<platform::UserDefaults>(otherHome.path() / "prefs.plist"), *pasteboards,
         [] { return base::Date{0}; }});
    return other.value() == id ? 0 : 1;
  });
  EXPECT_EQ(failures, 0);
}

// One error object serves the whole test, so each code checked is the one left by the latest call
// that was given it.
TEST(ZarnKeychainUtils, GetStoreAndDeleteFollowTheirStatusTable) {
  testing::TempDir folder;
  platform::Keychain keychain(folder.path() / "keychain.plist");
  base::Error error;
  EXPECT_FALSE(
      ZarnKeychainUtils::getPasswordForUsername(keychain, std::nullopt, std::string("s"), &error));
  EXPECT_EQ(error.domain(), kZarnKeychainUtilsErrorDomain);
  EXPECT_EQ(error.code(), -2000);
  EXPECT_FALSE(ZarnKeychainUtils::storeUsername(keychain, std::string("a"), std::nullopt,
                                                std::string("s"), true, &error));
  EXPECT_EQ(error.code(), -2000);
  // The error still holds -2000 from the refused store, so the 0 below shows that a lookup finding
  // nothing resets it.
  EXPECT_FALSE(ZarnKeychainUtils::getPasswordForUsername(keychain, std::string("a"),
                                                         std::string("s"), &error));
  EXPECT_EQ(error.code(), 0);  // no item is no error

  EXPECT_TRUE(ZarnKeychainUtils::storeUsername(keychain, std::string("a"), std::string("p1"),
                                               std::string("s"), false, &error));
  EXPECT_EQ(ZarnKeychainUtils::getPasswordForUsername(keychain, std::string("a"), std::string("s"),
                                                      nullptr),
            "p1");
  std::vector<platform::KeychainItem> items;
  // The empty query matches every item. Only one has been stored, so items[0] is it, labelled with
  // the service name.
  ASSERT_EQ(keychain.copyMatching({}, &items), platform::errSecSuccess);
  EXPECT_EQ(items[0].label, "s");
  // Not updated without the flag; updated with it.
  EXPECT_TRUE(ZarnKeychainUtils::storeUsername(keychain, std::string("a"), std::string("p2"),
                                               std::string("s"), false, &error));
  // The store above returned true though it kept "p1", so its result alone does not tell whether
  // the password changed.
  EXPECT_EQ(ZarnKeychainUtils::getPasswordForUsername(keychain, std::string("a"), std::string("s"),
                                                      nullptr),
            "p1");
  EXPECT_TRUE(ZarnKeychainUtils::storeUsername(keychain, std::string("a"), std::string("p2"),
                                               std::string("s"), true, &error));
  EXPECT_EQ(ZarnKeychainUtils::getPasswordForUsername(keychain, std::string("a"), std::string("s"),
                                                      nullptr),
            "p2");

  // An item whose data cannot be read is reported, then replaced by a store.
  ASSERT_EQ(keychain.add({"s", "b", "s", base::Bytes{0xFF}}), platform::errSecSuccess);
  // The byte 0xFF is never valid in UTF-8, so the item exists but yields no text: -1999, distinct
  // from the 0 of an absent item.
  EXPECT_FALSE(ZarnKeychainUtils::getPasswordForUsername(keychain, std::string("b"),
                                                         std::string("s"), &error));
  EXPECT_EQ(error.code(), -1999);
  // The update flag is false, yet the unreadable item is replaced; the flag protects only a
  // password that can be read, as "p1" was.
  EXPECT_TRUE(ZarnKeychainUtils::storeUsername(keychain, std::string("b"), std::string("ok"),
                                               std::string("s"), false, &error));
  EXPECT_EQ(ZarnKeychainUtils::getPasswordForUsername(keychain, std::string("b"), std::string("s"),
                                                      nullptr),
            "ok");

  EXPECT_TRUE(ZarnKeychainUtils::deleteItemForUsername(keychain, std::string("a"), std::string("s"),
                                                       &error));
  // Deleting an absent item is an error, whereas looking one up is not.
  EXPECT_FALSE(ZarnKeychainUtils::deleteItemForUsername(keychain, std::string("a"),
                                                        std::string("s"), &error));
  EXPECT_EQ(error.code(), platform::errSecItemNotFound);
}

}  // namespace
}  // namespace portico::analytics
