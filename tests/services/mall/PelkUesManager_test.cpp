/*
 * Runs the shop plug-in the way a page would: a test queues bridge calls, signals the bridge, and
 * compares the answers with what a loopback mall server received and sent back. launchShop starts
 * the container with a settings entry that names the server, callOne does a full round trip for
 * one action, and flush alone serves calls that are answered at once or not at all. The tests and
 * the plug-in share one SharedNetworkManager slot, so a test can reach the manager that the
 * plug-in uses. Covered are the mapping from page options to service parameters, the matching of
 * answers to callback ids, failures, reply charsets and the settings entry.
 */
#include "services/mall/PelkUesManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "http/WireHTTPContext.h"
#include "platform/net/fake/FakeProxySettings.h"
#include "services/mall/MallPlugins.h"
#include "services/mall/NetworkManager.h"
#include "tests/plugins/utility/UtilityFixture.h"
#include "tests/services/mall/LoopbackMallServer.h"

namespace portico::services::mall {
namespace {

using base::Value;
using plugins::testing::Answer;
using plugins::testing::isAnswer;
using testing::LoopbackMallServer;
using testing::MallCall;
using testing::MallReply;

// The name the page calls. launchShop maps it to the PelkUesManager plug-in, and every queued call
// must use the same text to reach it.
constexpr const char* kService = "com.portico.shop";

// A container with the shop plug-in over the fake web view, an engine context of the test's own and
// a loopback mall server named by the plug-in's settings entry.
class PelkUesManagerTest : public plugins::testing::UtilityFixture {
 protected:
  PelkUesManagerTest() {
    http::WireHTTPContext::Services services = http::WireHTTPContext::servicesFrom(platform());
    services.proxySettings = std::make_shared<platform::net::FakeProxySettings>();
    // The shop's manager is made with this context; the engine's class-level calls made while
    // its requests run read the installed one.
    engine_ = http::WireHTTPContext::create(services);
    // The context that was installed before is kept here and put back by the destructor, so later
    // tests do not run on this fixture's engine.
    previousEngine_ = http::WireHTTPContext::install(engine_);
    // The slot is made with the same context that was installed, so the manager it creates later
    // and the engine's class-level calls agree on one set of services.
    networkManager_ = std::make_shared<SharedNetworkManager>(engine_);
  }
  ~PelkUesManagerTest() override {
    // Teardown goes from user to used: first the delegate, then the fixture's hold on the slot and
    // its manager, and only then is the earlier engine context restored. Restoring it sooner would
    // let the shop's objects be destroyed while a foreign context is installed.
    delegate.reset();
    networkManager_.reset();
    http::WireHTTPContext::install(std::move(previousEngine_));
  }

  void launchShop(base::DictionaryRef entry = nullptr) {
    // An entry passed by a test is used as it stands and not merged with this default, so such a
    // test has to name its ServiceBaseURL itself.
    if (!entry) entry = base::Dictionary::make({{"ServiceBaseURL", server.baseURL()}});
    // Three things are tied together here: the service name the page uses, the registration of the
    // plug-in under its class name, and the settings entry, which is filed under that same class
    // name.
    launchWith(base::makeDictionary({{kService, "PelkUesManager"}}),
               [this](container::PluginRegistry& registry) {
                 // The plug-in is given the fixture's slot instead of one of its own; this is what
                 // lets a test change the status of the manager the plug-in sends with.
                 registerMallPlugins(registry, networkManager_);
               },
               {{"PelkUesManager", Value(entry)}});
  }

  // Signals the bridge to run the queued calls; the answers written meanwhile.
  std::vector<Answer> flush() {
    // The bridge takes this address as its signal and refuses the navigation, hence the expected
    // false; the web view does not leave the page.
    EXPECT_FALSE(webView->navigate("portico://ready", platform::NavigationType::LinkClicked));
    return takeAnswers();
  }

  // Runs the queued calls and waits for `count` answers.
  std::vector<Answer> callAndWait(size_t count) {
    // An answer that depends on the network cannot exist yet when the queue has just been run, so
    // anything returned here is a failure. For that reason a call that is answered immediately has
    // to be tested with flush and not through this method.
    EXPECT_TRUE(flush().empty());
    return awaitAnswers(count);
  }

  // Queues one call and waits for its single answer. Since it returns only after that answer,
  // calls made through it reach the server one at a time and in the order of the test.
  Answer callOne(const std::string& action, base::DictionaryRef options,
                 const std::string& callbackId = "cb") {
    queue(kService, action, Value(options), base::makeArray({callbackId}));
    std::vector<Answer> answers = callAndWait(1);
    EXPECT_EQ(answers.size(), 1u) << action;
    // With no answer an empty Answer is returned, so the caller's comparison fails in an orderly
    // way instead of reading the front of an empty vector.
    return answers.empty() ? Answer{} : answers.front();
  }

  bool loggedContaining(std::string_view text) const {
    return std::any_of(logLines.begin(), logLines.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    });
  }

  LoopbackMallServer server;
  std::shared_ptr<SharedNetworkManager> networkManager_;

 private:
  std::shared_ptr<http::WireHTTPContext> engine_;
  std::shared_ptr<http::WireHTTPContext> previousEngine_;
};

TEST_F(PelkUesManagerTest, EveryActionSendsItsOperationWithTheServiceKeysAndTypes) {
  launchShop();
  // The items mix types on purpose: a count given as text, a count with a fraction, and an id
  // given as a number.
  Value goods = base::makeArray({base::makeDictionary({{"vv1", "g2"}, {"vv2", "b2"}, {"vv3", "2"}}),
                                 base::makeDictionary({{"vv1", 7}, {"vv2", "b1"}, {"vv3", 1.9}})});
  // Each item's vv1, vv2 and vv3 become GoodsID, BSSID and GoodCount, in the order the page gave
  // the items. The count is converted to an integer, so "2" becomes 2 and 1.9 becomes 1, while the
  // ids keep their type and 7 stays a number.
  Value goodsLines =
      base::makeArray({base::makeDictionary({{"GoodsID", "g2"}, {"BSSID", "b2"}, {"GoodCount", 2}}),
                       base::makeDictionary({{"GoodsID", 7}, {"BSSID", "b1"}, {"GoodCount", 1}})});
  // How to read the rows: the digits of a value follow its option, so v1 is " 17px" or "s1", v2 is
  // " 27px" or "s2", and a swapped pair is visible at once. The padded form stands where an
  // integer is expected: the leading blank is skipped and "px" dropped, so " 17px" is sent as 17.
  // Plain texts are passed on unchanged. Option v99 belongs to no operation and must not turn up
  // among the parameters.
  struct Row {
    // Mostly the operation is the action without "get", but not in every row:
    // getVELKAddDeliveryAddressWithUserCode sends VELKAddDeliveryAddress. That is why both names
    // are written out.
    const char* action;
    const char* operation;
    base::DictionaryRef options;
    // The order of the members counts as well as their values and need not follow the option
    // numbers: when an address is added, v10 is sent as PhoneAreaCode ahead of v7 as TelePhone.
    Value parameters;  // null: "content" is ""
  } rows[] = {
      {"getVELKGetHotGoodsList", "VELKGetHotGoodsList",
       base::Dictionary::make(
           {{"v1", " 17px"}, {"v2", " 27px"}, {"v3", " 37px"}, {"v99", "extra"}}),
       Value(base::Dictionary::make({{"CategoryID", 17}, {"PageIndex", 27}, {"PageSize", 37}}))},
      {"getVELKGetGoodsOfCategory", "VELKGetGoodsOfCategory",
       base::Dictionary::make({{"v99", "extra"}}), Value()},
      {"getVELKAddDeliveryAddressWithUserCode", "VELKAddDeliveryAddress",
       base::Dictionary::make({{"v1", "s1"},
                               {"v2", "s2"},
                               {"v3", " 37px"},
                               {"v4", "s4"},
                               {"v5", "s5"},
                               {"v6", "s6"},
                               {"v7", "s7"},
                               {"v8", "s8"},
                               {"v9", "true"},
                               {"v10", "s10"},
                               {"v11", "s11"},
                               {"v12", "s12"},
                               {"v99", "extra"}}),
       Value(base::Dictionary::make({{"UserCode", "s1"},
                                     {"ToName", "s2"},
                                     {"Sex", 37},
                                     {"AreaCode", "s4"},
                                     {"Address", "s5"},
                                     {"ZipCode", "s6"},
                                     {"PhoneAreaCode", "s10"},
                                     {"TelePhone", "s7"},
                                     {"SubPhoneCode", "s11"},
                                     {"Mobile", "s8"},
                                     {"IsDefault", true},
                                     {"SafeEmail", "s12"}}))},
      {"getVELKCancelOrder", "VELKCancelOrder",
       base::Dictionary::make({{"v1", "s1"}, {"v99", "extra"}}),
       Value(base::Dictionary::make({{"OrderNum", "s1"}}))},
      {"getVELKCommitOrder", "VELKCommitOrder",
       base::Dictionary::make({{"v1", "s1"},
                               {"v2", "s2"},
                               {"v3", "s3"},
                               {"v4", "s4"},
                               {"v5", "s5"},
                               {"v6", "s6"},
                               {"v7", "s7"},
                               {"v8", "s8"},
                               {"v9", "s9"},
                               {"v10", "s10"},
                               {"v99", "extra"}}),
       Value(base::Dictionary::make({{"UserCode", "s1"},
                                     {"UserArea", "s2"},
                                     {"LoginType", "s3"},
                                     {"GoodsID", "s4"},
                                     {"BSSID", "s5"},
                                     {"GoodsCount", "s6"},
                                     {"DeliveryId", "s7"},
                                     {"Remark", "s8"},
                                     {"Cent", "s9"},
                                     {"Cash", "s10"}}))},
      {"getVELKDeleteDeliveryAddress", "VELKDeleteDeliveryAddress",
       base::Dictionary::make({{"v1", "s1"}, {"v99", "extra"}}),
       Value(base::Dictionary::make({{"DeliveryID", "s1"}}))},
      {"getVELKGetActivityGoods", "VELKGetActivityGoods",
       base::Dictionary::make({{"v1", "s1"}, {"v2", " 27px"}, {"v3", " 37px"}, {"v99", "extra"}}),
       Value(base::Dictionary::make({{"ActId", "s1"}, {"PageIndex", 27}, {"PageSize", 37}}))},
      {"getVELKGetActivityList", "VELKGetActivityList",
       base::Dictionary::make({{"v1", " 17px"}, {"v2", " 27px"}, {"v99", "extra"}}),
       Value(base::Dictionary::make({{"PageIndex", 17}, {"PageSize", 27}}))},
      {"getVELKGetAreaInfoList", "VELKGetAreaInfoList", base::Dictionary::make({{"v99", "extra"}}),
       Value()},
      {"getVELKGetDeliveryAddress", "VELKGetDeliveryAddress",
       base::Dictionary::make({{"v1", "s1"}, {"v99", "extra"}}),
       Value(base::Dictionary::make({{"UserCode", "s1"}}))},
      {"getVELKGetGoodsByCategory", "VELKGetGoodsByCategory",
       base::Dictionary::make({{"v1", " 17px"},
                               {"v2", " 27px"},
                               {"v3", " 37px"},
                               {"v4", "s4"},
                               {"v5", "s5"},
                               {"v6", "s6"},
                               {"v99", "extra"}}),
       Value(base::Dictionary::make({{"CateId", 17},
                                     {"PageIndex", 27},
                                     {"PageSize", 37},
                                     {"Type", "s4"},
                                     {"StartPrice", "s5"},
                                     {"EndPrice", "s6"}}))},
      {"getVELKGetGoodsDetail", "VELKGetGoodsDetail",
       base::Dictionary::make({{"v1", " 17px"}, {"v99", "extra"}}),
       Value(base::Dictionary::make({{"GoodsID", 17}}))},
      {"getVELKGetMultiGoodsDetail", "VELKGetMultiGoodsDetail",
       base::Dictionary::make({{"v1", "a,,b"}, {"v99", "extra"}}),
       Value(base::Dictionary::make({{"MultiGoodsId", base::makeArray({"a", "", "b"})}}))},
      {"getVELKGetUserOrders", "VELKGetUserOrders",
       base::Dictionary::make({{"v1", "s1"}, {"v2", " 27px"}, {"v3", " 37px"}, {"v99", "extra"}}),
       Value(base::Dictionary::make({{"UserCode", "s1"}, {"PageIndex", 27}, {"PageSize", 37}}))},
      {"getVELKGetUserPoint", "VELKGetUserPoint",
       base::Dictionary::make({{"v1", "s1"}, {"v2", "s2"}, {"v3", "s3"}, {"v99", "extra"}}),
       Value(
           base::Dictionary::make({{"UserCode", "s1"}, {"UserArea", "s2"}, {"LoginType", "s3"}}))},
      {"getVELKModifyDeliveryAddress", "VELKModifyDeliveryAddress",
       base::Dictionary::make({{"v1", "s1"},
                               {"v2", "s2"},
                               {"v3", "s3"},
                               {"v4", " 47px"},
                               {"v5", "s5"},
                               {"v6", "s6"},
                               {"v7", "s7"},
                               {"v8", "s8"},
                               {"v9", "s9"},
                               {"v10", "s10"},
                               {"v11", "s11"},
                               {"v12", "true"},
                               {"v13", "s13"},
                               {"v99", "extra"}}),
       Value(base::Dictionary::make({{"UserCode", "s1"},
                                     {"DeliveryID", "s2"},
                                     {"ToName", "s3"},
                                     {"Sex", 47},
                                     {"AreaCode", "s5"},
                                     {"Address", "s6"},
                                     {"ZipCode", "s7"},
                                     {"TelePhone", "s9"},
                                     {"Mobile", "s11"},
                                     {"IsDefault", true},
                                     {"PhoneAreaCode", "s8"},
                                     {"SubPhoneCode", "s10"},
                                     {"SafeEmail", "s13"}}))},
      {"getVELKReGetDetermine", "VELKReGetDetermine",
       base::Dictionary::make(
           {{"v1", "s1"}, {"v2", "s2"}, {"v3", "s3"}, {"v4", "s4"}, {"v99", "extra"}}),
       Value(base::Dictionary::make(
           {{"TransID", "s1"}, {"UserCode", "s2"}, {"LoginType", "s3"}, {"UserArea", "s4"}}))},
      {"getVELKSearchGoods", "VELKSearchGoods",
       base::Dictionary::make({{"v1", "s1"},
                               {"v2", " 27px"},
                               {"v3", " 37px"},
                               {"v4", " 47px"},
                               {"v5", " 57px"},
                               {"v99", "extra"}}),
       Value(base::Dictionary::make({{"KeyWord", "s1"},
                                     {"PageIndex", 27},
                                     {"PageSize", 37},
                                     {"StartCent", 47},
                                     {"EndCent", 57}}))},
      {"getVELKSecondDetermine", "VELKSecondDetermine",
       base::Dictionary::make({{"v1", "s1"},
                               {"v2", "s2"},
                               {"v3", "s3"},
                               {"v4", "s4"},
                               {"v5", "s5"},
                               {"v6", "s6"},
                               {"v99", "extra"}}),
       Value(base::Dictionary::make({{"OrderNum", "s5"},
                                     {"DetermineCode", "s6"},
                                     {"TransID", "s1"},
                                     {"UserCode", "s2"},
                                     {"LoginType", "s3"},
                                     {"UserArea", "s4"}}))},
      {"getVELKSafetyCertification", "VELKSafetyCertification",
       base::Dictionary::make(
           {{"v1", "s1"}, {"v2", "s2"}, {"v3", "s3"}, {"v4", "s4"}, {"v99", "extra"}}),
       Value(base::Dictionary::make({{"account", "s1"},
                                     {"cityCode", "s2"},
                                     {"typeCode", "s3"},
                                     {"token", "s4"},
                                     {"MobileSn", "K71962QWMM5830HTRZ415"}}))},
      {"getVELKTopByWeek", "VELKTopByWeek",
       base::Dictionary::make(
           {{"v1", " 17px"}, {"v2", " 27px"}, {"v3", " 37px"}, {"v99", "extra"}}),
       Value(base::Dictionary::make({{"CateyId", 17}, {"PageIndex", 27}, {"PageSize", 37}}))},
      {"getVELKRedeemCalls", "VELKRedeemCalls",
       base::Dictionary::make({{"v1", "s1"},
                               {"v2", "s2"},
                               {"v3", "s3"},
                               {"v4", " 47px"},
                               {"v5", " 57px"},
                               {"v99", "extra"}}),
       Value(base::Dictionary::make({{"OrderNum", "s1"},
                                     {"UserCode", "s2"},
                                     {"UserArea", "s3"},
                                     {"LoginType", 47},
                                     {"ChargeType", 57}}))},
      {"getVELKBusinessExchange", "VELKBusinessExchange",
       base::Dictionary::make(
           {{"v1", "s1"}, {"v2", "s2"}, {"v3", "s3"}, {"v4", " 47px"}, {"v99", "extra"}}),
       Value(base::Dictionary::make(
           {{"OrderNum", "s1"}, {"UserCode", "s2"}, {"UserArea", "s3"}, {"LoginType", 47}}))},
      {"getVELKGetHotGoodsListByPoint", "VELKGetHotGoodsListByPoint",
       base::Dictionary::make(
           {{"v1", " 17px"}, {"v2", " 27px"}, {"v3", " 37px"}, {"v4", " 47px"}, {"v99", "extra"}}),
       Value(base::Dictionary::make(
           {{"CateyID", 17}, {"PageIndex", 27}, {"PageSize", 37}, {"Point", 47}}))},
      {"getVELKUpdateOrderState", "VELKUpdateOrderState",
       base::Dictionary::make({{"v1", "s1"}, {"v99", "extra"}}),
       Value(base::Dictionary::make({{"OrderNum", "s1"}}))},
      {"getVELKUpdateOrderStateToReconciliation", "VELKUpdateOrderStateToReconciliation",
       base::Dictionary::make({{"v1", "s1"},
                               {"v2", "s2"},
                               {"v3", "s3"},
                               {"v4", "s4"},
                               {"v5", "s5"},
                               {"v99", "extra"}}),
       Value(base::Dictionary::make({{"OrderNum", "s1"},
                                     {"OrderAmount", "s2"},
                                     {"OrdereqTranseq", "s3"},
                                     {"Uptranseq", "s4"},
                                     {"TranDate", "s5"}}))},
      {"getVELKRedeemExCard", "VELKRedeemExCard",
       base::Dictionary::make({{"v1", "s1"},
                               {"v2", "s2"},
                               {"v3", "s3"},
                               {"v4", "s4"},
                               {"v5", "s5"},
                               {"v99", "extra"}}),
       Value(base::Dictionary::make({{"OrderNum", "s1"},
                                     {"UserCode", "s2"},
                                     {"UserArea", "s3"},
                                     {"LoginType", "s4"},
                                     {"ChargeNumber", "s5"}}))},
      {"getVELKGetGoodsAlbum", "VELKGetGoodsAlbum",
       base::Dictionary::make({{"v1", "s1"}, {"v99", "extra"}}),
       Value(base::Dictionary::make({{"GoodsID", "s1"}}))},
      {"getVELKAddUserFavorite", "VELKAddUserFavorite",
       base::Dictionary::make({{"v1", "s1"},
                               {"v2", "s2"},
                               {"v3", "s3"},
                               {"v4", "s4"},
                               {"v5", "s5"},
                               {"v99", "extra"}}),
       Value(base::Dictionary::make({{"UserCode", "s1"},
                                     {"UserArea", "s2"},
                                     {"LoginType", "s3"},
                                     {"GoodsID", "s4"},
                                     {"BSSID", "s5"}}))},
      {"getVELKDeleteUserFavorite", "VELKDeleteUserFavorite",
       base::Dictionary::make({{"v1", " 17px"}, {"v99", "extra"}}),
       Value(base::Dictionary::make({{"FavoreitesID", 17}}))},
      {"getVELKGetUserFavorite", "VELKGetUserFavorite",
       base::Dictionary::make({{"v1", "s1"},
                               {"v2", "s2"},
                               {"v3", "s3"},
                               {"v4", "s4"},
                               {"v5", " 57px"},
                               {"v6", " 67px"},
                               {"v99", "extra"}}),
       Value(base::Dictionary::make({{"UserCode", "s1"},
                                     {"AreaCode", "s2"},
                                     {"LoginType", "s3"},
                                     {"CategoryID", "s4"},
                                     {"PageIndex", 57},
                                     {"PageSize", 67}}))},
      {"getVELKCommitOrderForMultigoods", "VELKCommitOrderForMultigoods",
       base::Dictionary::make({{"v1", goods},
                               {"v2", "s2"},
                               {"v3", "s3"},
                               {"v4", "s4"},
                               {"v5", " 57px"},
                               {"v6", "s6"},
                               {"v7", " 77px"},
                               {"v8", "s8"},
                               {"v99", "extra"}}),
       Value(base::Dictionary::make({{"UserCode", "s2"},
                                     {"UserArea", "s3"},
                                     {"LoginType", "s4"},
                                     {"DeliveryId", 57},
                                     {"Remark", "s6"},
                                     {"Cent", 77},
                                     {"Cash", "s8"},
                                     {"array", goodsLines}}))},
  };
  // Guards the table itself: a row that is lost in an edit fails here instead of quietly leaving
  // an action untested. Adding an action means adding a row and raising this number.
  ASSERT_EQ(std::size(rows), 32u);
  server.setHandler([](const MallCall& call) {
    MallReply reply;
    // The reply repeats the operation's name, so each row's answer proves which operation the
    // server saw.
    reply.content = base::makeDictionary({{"op", call.operation}});
    return reply;
  });
  for (const Row& row : rows) {
    SCOPED_TRACE(row.action);
    // Calls pile up on the server over all the rows; the count taken here shows that this row
    // added exactly one.
    size_t before = server.calls().size();
    Answer answer = callOne(row.action, row.options);
    // The page receives the decrypted content as JSON text, not as an object, so the expected
    // value is a string such as {"op":"VELKCancelOrder"}.
    EXPECT_TRUE(
        isAnswer(answer, true, 1, Value(std::string("{\"op\":\"") + row.operation + "\"}")));
    ASSERT_EQ(server.calls().size(), before + 1);
    MallCall call = server.calls().back();
    EXPECT_EQ(call.operation, row.operation);
    base::DictionaryRef outer = call.outer.asDictionary();
    ASSERT_TRUE(outer);
    EXPECT_EQ(outer->get("method"), Value(row.operation));
    // An operation without parameters sends an empty string and not a sealed empty object. There
    // is then nothing to decrypt, so the parameter, order and key checks apply only to the other
    // rows.
    if (row.parameters.isNull()) {
      EXPECT_EQ(outer->get("content"), Value(""));
    } else {
      EXPECT_EQ(call.parameters, row.parameters) << call.parameters.debugDescription();
      // The keys travel in the service's order: the encrypted text depends on it.
      ASSERT_TRUE(call.parameters.asDictionary());
      // Equality of the two dictionaries does not show their order, so the key lists are compared
      // separately.
      EXPECT_EQ(call.parameters.asDictionary()->keys(), row.parameters.asDictionary()->keys());
      // Among the rows only the two order-state operations begin with this prefix, so it is enough
      // here to tell which of the two default keys to expect.
      EXPECT_EQ(call.key, std::string(row.operation).starts_with("VELKUpdateOrderState")
                              ? "qGwNuhRkZbTmLxEa"
                              : "7301946258314067");
    }
  }
}

TEST_F(PelkUesManagerTest, OptionConversionsAtTheirEdges) {
  launchShop();
  // Each case looks at a single member of what was sent. Integers are read from the start of a
  // text: "-42abc" gives -42, while "abc" and a missing option give 0. The number -3.7 is cut
  // towards zero to -3. IsDefault is true only for the exact text "true"; "TRUE", "1" and even the
  // JSON value true are sent as false. A list of ids is split at every comma and keeps empty
  // parts, so ",x," gives three entries, and missing goods give an empty array.
  struct Case {
    const char* action;
    base::DictionaryRef options;
    const char* member;
    Value expected;
  } cases[] = {
      {"getVELKGetGoodsDetail", base::Dictionary::make({}), "GoodsID", 0},
      {"getVELKGetGoodsDetail", base::Dictionary::make({{"v1", "-42abc"}}), "GoodsID", -42},
      {"getVELKGetGoodsDetail", base::Dictionary::make({{"v1", "abc"}}), "GoodsID", 0},
      {"getVELKGetGoodsDetail", base::Dictionary::make({{"v1", -3.7}}), "GoodsID", -3},
      {"getVELKModifyDeliveryAddress", base::Dictionary::make({{"v12", "TRUE"}}), "IsDefault",
       false},
      {"getVELKModifyDeliveryAddress", base::Dictionary::make({{"v12", "1"}}), "IsDefault", false},
      {"getVELKModifyDeliveryAddress", base::Dictionary::make({{"v12", true}}), "IsDefault", false},
      {"getVELKModifyDeliveryAddress", base::Dictionary::make({{"v12", "true"}}), "IsDefault",
       true},
      // A missing option of an unconverted member is sent as null.
      {"getVELKModifyDeliveryAddress", base::Dictionary::make({}), "SafeEmail", Value()},
      // Other JSON types pass unchanged.
      {"getVELKCancelOrder", base::Dictionary::make({{"v1", 12}}), "OrderNum", 12},
      {"getVELKGetMultiGoodsDetail", base::Dictionary::make({{"v1", "1"}}), "MultiGoodsId",
       base::makeArray({"1"})},
      {"getVELKGetMultiGoodsDetail", base::Dictionary::make({{"v1", ",x,"}}), "MultiGoodsId",
       base::makeArray({"", "x", ""})},
      {"getVELKCommitOrderForMultigoods", base::Dictionary::make({}), "array", base::makeArray({})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.member);
    // The answer is of no interest here; the call is made for the parameters that the server
    // records, and callOne already checks that an answer came.
    callOne(c.action, c.options);
    base::DictionaryRef parameters = server.calls().back().parameters.asDictionary();
    ASSERT_TRUE(parameters);
    // Presence is checked on its own because one case expects null: a member that was sent as null
    // must be told from one that was left out.
    ASSERT_TRUE(parameters->contains(c.member));
    EXPECT_EQ(parameters->get(c.member), c.expected);
    // The type is checked besides the value, so that a number sent in floating-point form does not
    // pass for an integer.
    if (c.expected.isInteger()) {
      EXPECT_TRUE(parameters->get(c.member).isInteger());
    }
  }
}

TEST_F(PelkUesManagerTest, CallsInFlightAnswerTheirOwnCallbackIds) {
  launchShop();
  // The first call's reply waits until the second call has arrived, so both are in flight.
  std::atomic<int> arrived{0};
  server.setHandler([&](const MallCall& call) {
    // Counted before the wait below, so the first call includes itself and a value of 2 means that
    // both are in.
    ++arrived;
    base::DictionaryRef p = call.parameters.asDictionary();
    std::string user = p ? std::string(*p->get("UserCode").asString()) : "";
    if (user == "u1") {
      // The limit keeps the handler from waiting for ever if the second call does not come.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (arrived < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    }
    MallReply reply;
    // One call succeeds and the other is refused, with different contents. If the callback ids
    // were mixed up, both the success flag and the message would be wrong.
    reply.result = user == "u1";
    reply.content =
        user == "u1" ? Value(base::makeDictionary({{"user", user}})) : Value("refused u2");
    return reply;
  });
  // Both calls are queued before the bridge is signalled, so a single run of the queue starts the
  // two requests.
  queue(kService, "getVELKGetUserPoint",
        Value(base::Dictionary::make({{"v1", "u1"}, {"v2", "area"}, {"v3", "1"}})),
        base::makeArray({"first"}));
  queue(kService, "getVELKGetUserPoint",
        Value(base::Dictionary::make({{"v1", "u2"}, {"v2", "area"}, {"v3", "1"}})),
        base::makeArray({"second"}));
  std::vector<Answer> answers = callAndWait(2);
  ASSERT_EQ(answers.size(), 2u);
  // Replies may finish in either order, so the answers are sorted by callback id; "first" sorts
  // before "second", which gives the indexes used below.
  std::sort(answers.begin(), answers.end(),
            [](const Answer& a, const Answer& b) { return a.callbackId < b.callbackId; });
  EXPECT_EQ(answers[0].callbackId, "first");
  EXPECT_TRUE(isAnswer(answers[0], true, 1, Value("{\"user\":\"u1\"}")));
  EXPECT_EQ(answers[1].callbackId, "second");
  EXPECT_TRUE(isAnswer(answers[1], false, 1, Value("refused u2")));
  // Neither a parameter value nor the verify token reaches the log.
  EXPECT_TRUE(loggedContaining("content string is : ("));
  // Each secret is looked for next to a quotation mark, before or after it. Texts as short as "u1"
  // could appear by chance inside other words of the log, but as a JSON value they would stand
  // between quotes.
  for (const char* secret : {"u1", "u2", "area", "WTPD259AW21PTA928764"}) {
    EXPECT_FALSE(loggedContaining(std::string("\"") + secret)) << secret;
    EXPECT_FALSE(loggedContaining(secret + std::string("\""))) << secret;
  }
}

TEST_F(PelkUesManagerTest, FailuresAnswerTheErrorCallbackWithStatusOne) {
  launchShop();
  struct Case {
    MallReply reply;
    Value message;
  };
  MallReply http500;
  http500.status = 500;
  http500.rawBody = "fault";
  MallReply notJson;
  // Only the body is replaced and the status keeps its default, so this failure comes from the
  // parse of the envelope and not from HTTP.
  notJson.rawBody = "<html/>";
  MallReply refusedObject;
  refusedObject.result = false;
  refusedObject.content = base::makeDictionary({{"code", 3}});
  MallReply undecryptable;
  // This text is not a sealed content, and result keeps its default, so the plug-in is told of
  // success and then fails to open the content.
  undecryptable.content = "bm90IHNlYWxlZA==";
  MallReply empty;
  empty.content = "";
  // The message is the reply object's content string, passed on as it is. It is "" for the HTTP
  // error and the content that cannot be opened, null when the envelope cannot be read, and JSON
  // text for a refusal that carries an object. The last case is the counterpart: an empty content
  // also gives "", but as a success.
  std::vector<std::pair<MallReply, std::pair<bool, Value>>> cases = {
      {http500, {false, Value("")}},
      {notJson, {false, Value()}},
      {refusedObject, {false, Value("{\"code\":3}")}},
      {undecryptable, {false, Value("")}},
      {empty, {true, Value("")}},
  };
  for (const auto& [reply, expected] : cases) {
    // The handler gets its own copy of the reply and so does not depend on the loop's variable.
    server.setHandler([reply = reply](const MallCall&) { return reply; });
    Answer answer = callOne("getVELKGetAreaInfoList", base::Dictionary::make({}));
    EXPECT_TRUE(isAnswer(answer, expected.first, 1, expected.second));
  }
  // An unreachable service is answered at once, without traffic.
  size_t before = server.requestCount();
  // The slot holds the plug-in's manager by now, so the status set here is the one consulted for
  // the next call; 0 makes it refuse to send.
  networkManager_->manager()->setHostStatus(0);
  queue(kService, "getVELKGetAreaInfoList", Value(base::Dictionary::make({})),
        base::makeArray({"offline"}));
  // flush and not callOne, because this answer is written while the queue is being run, and
  // callOne would report it as coming too early.
  std::vector<Answer> answers = flush();
  ASSERT_EQ(answers.size(), 1u);
  // The page sees an empty message and no mention of the network, just as it does for an HTTP
  // error.
  EXPECT_TRUE(isAnswer(answers.front(), false, 1, Value("")));
  EXPECT_EQ(server.requestCount(), before);
}

// The service's own text (its refusal message) reaches the page as written, in the charset the
// reply names; a JSON reply that names none is UTF-8.
TEST_F(PelkUesManagerTest, RepliesReachThePageInTheirCharset) {
  launchShop();
  // "你好，世界": characters every one of the charsets has.
  const std::string message = "\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x8C\xE4\xB8\x96\xE7\x95\x8C";
  struct Case {
    // The header and the encoding of the body are set separately, because the header is what the
    // client goes by and the other tells the server how to write the bytes. In each row the two
    // agree.
    const char* contentType;
    const char* bodyCharset;  // "" for UTF-8
  };
  // The first two rows compare a missing charset with an explicit utf-8. The text/plain and
  // text/html rows show that the charset counts whatever the media type is.
  const Case cases[] = {
      {"application/json", ""},
      {"application/json; charset=utf-8", ""},
      {"application/json; charset=GBK", "GBK"},
      {"application/json; charset=gb2312", "gb2312"},
      {"application/json; charset=GB18030", "GB18030"},
      {"application/json; charset=Big5", "Big5"},
      {"text/plain; charset=GBK", "GBK"},
      {"text/html; charset=Big5", "Big5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contentType);
    MallReply reply;
    // A refusal is used because its text travels unsealed. The characters are then in the body
    // itself and depend on its charset, while sealed content would hide them from that conversion.
    reply.result = false;
    reply.content = message;
    reply.contentType = c.contentType;
    reply.bodyCharset = c.bodyCharset;
    server.setHandler([reply](const MallCall&) { return reply; });
    EXPECT_TRUE(isAnswer(callOne("getVELKGetAreaInfoList", base::Dictionary::make({})), false, 1,
                         Value(message)));
  }
}

TEST_F(PelkUesManagerTest, SettingsEntryChoosesKeysAndTokens) {
  // The general key has 17 characters and loses its last one to the 16-byte rule; the order-state
  // key has 5 and is padded with zero bytes.
  LoopbackMallServer keyed({"G-key-from-plist!", "O-key"});
  // Every value that has a built-in default is replaced here, so a default that was still in use
  // anywhere would show in the checks below.
  launchShop(base::Dictionary::make({{"ServiceBaseURL", keyed.baseURL()},
                                     {"GeneralKey", "G-key-from-plist!"},
                                     {"OrderStateKey", "O-key"},
                                     {"Verify", "V-TOKEN"},
                                     {"DeviceIdentifier", "D-ID"}}));
  keyed.setHandler([](const MallCall&) {
    MallReply reply;
    reply.content = base::makeArray({"ok"});
    // Replies are opened with the configured general key whatever the operation, so this one key
    // serves both calls, including the one sent under the order-state key.
    reply.sealKey = "G-key-from-plist!";
    return reply;
  });
  EXPECT_TRUE(isAnswer(callOne("getVELKUpdateOrderState", base::Dictionary::make({{"v1", "9"}})),
                       true, 1, Value("[\"ok\"]")));
  // Sent without options on purpose: MobileSn is not taken from the page but filled in from the
  // configured device identifier.
  EXPECT_TRUE(isAnswer(callOne("getVELKSafetyCertification", base::Dictionary::make({})), true, 1,
                       Value("[\"ok\"]")));
  std::vector<MallCall> calls = keyed.calls();
  ASSERT_EQ(calls.size(), 2u);
  // Safe to check by index, since callOne waited for the first answer before the second call was
  // queued.
  EXPECT_EQ(calls[0].key, "O-key");
  EXPECT_EQ(calls[1].key, "G-key-from-plist!");
  EXPECT_EQ(calls[1].parameters.asDictionary()->get("MobileSn"), Value("D-ID"));
  // The token and the identifier belong to the envelope, so they are the same for both calls
  // although the contents are sealed with different keys.
  for (const MallCall& call : calls) {
    EXPECT_EQ(call.outer.asDictionary()->get("verify"), Value("V-TOKEN"));
    EXPECT_EQ(call.outer.asDictionary()->get("phone"), Value("D-ID"));
  }
  EXPECT_FALSE(loggedContaining("V-TOKEN"));
}

// A page's call must name its callback: the bridge refuses one without, before the shop sees it.
TEST_F(PelkUesManagerTest, ACallWithoutACallbackIdIsIgnored) {
  launchShop();
  // The call is complete except for its callback array, which is empty, so the missing id is the
  // only reason to refuse it.
  queue(kService, "getVELKGetAreaInfoList", Value(base::Dictionary::make({})), base::makeArray({}));
  EXPECT_TRUE(flush().empty());
  // The log line shows that the call was refused for its id; without this check, a call that was
  // simply lost would look the same.
  EXPECT_TRUE(loggedContaining("its callback id is not a text"));
  // No request at all was made, which confirms that the call stopped at the bridge.
  EXPECT_EQ(server.requestCount(), 0u);
}

}  // namespace
}  // namespace portico::services::mall
