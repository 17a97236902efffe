/*
 * These tests check how a reachability flag word is read, how the Linux routing rules produce one,
 * and how providers deliver changes to their targets. Hand-made routing states go straight into
 * linux_impl::reachabilityFlags, so those expectations don't depend on the host. The provider
 * tests create targets, attach callbacks, schedule them on a GLib loop and then change the fake's
 * flags or real kernel links. Callbacks run from that loop, so a test has to drive it before
 * looking at what a FlagLog recorded. The fixtures for live links work inside a network namespace
 * and skip when one cannot be made.
 */
#include "platform/net/Reachability.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <vector>

#include "platform/net/fake/FakeReachabilityProvider.h"
#include "platform/net/linux/LinuxReachabilityProvider.h"
#include "platform/net/linux/RoutingState.h"
#include "platform/runloop/glib/GlibRunLoop.h"
#include "tests/support/Assertions.h"
#include "tests/support/NetNamespace.h"

namespace portico::platform::net {
namespace {

// Short names keep the expectation tables readable. kLocal means the address belongs to this host;
// the local Wi-Fi reading depends on kDirect instead.
constexpr uint32_t kReachable = kReachabilityFlagsReachable;
constexpr uint32_t kDirect = kReachabilityFlagsIsDirect;
constexpr uint32_t kLocal = kReachabilityFlagsIsLocalAddress;
constexpr uint32_t kWWAN = kReachabilityFlagsIsWWAN;

// The numbers are spelled out as literals because the other tests use the named constants and
// would still pass if two bits were swapped. The word has a gap: the connection bits end at 0x20
// and the address and route bits start at 0x10000.
TEST(ReachabilityFlagsTest, BitValuesAreThePlatformOnes) {
  EXPECT_EQ(kReachabilityFlagsTransientConnection, 0x1u);
  EXPECT_EQ(kReachabilityFlagsReachable, 0x2u);
  EXPECT_EQ(kReachabilityFlagsConnectionRequired, 0x4u);
  EXPECT_EQ(kReachabilityFlagsConnectionOnTraffic, 0x8u);
  EXPECT_EQ(kReachabilityFlagsInterventionRequired, 0x10u);
  EXPECT_EQ(kReachabilityFlagsConnectionOnDemand, 0x20u);
  EXPECT_EQ(kReachabilityFlagsIsLocalAddress, 0x10000u);
  EXPECT_EQ(kReachabilityFlagsIsDirect, 0x20000u);
  EXPECT_EQ(kReachabilityFlagsIsWWAN, 0x40000u);
}

// The shared reading of a flag word: which route it names and whether it passes the local Wi-Fi
// test. The cases are the boundaries of each rule.
TEST(ReachabilityStateTest, RouteAndLocalWiFiReadings) {
  using Route = ReachabilityState::Route;
  constexpr uint32_t kTransient = kReachabilityFlagsTransientConnection;
  constexpr uint32_t kRequired = kReachabilityFlagsConnectionRequired;
  constexpr uint32_t kOnTraffic = kReachabilityFlagsConnectionOnTraffic;
  constexpr uint32_t kIntervention = kReachabilityFlagsInterventionRequired;
  constexpr uint32_t kOnDemand = kReachabilityFlagsConnectionOnDemand;
  struct Case {
    uint32_t flags;
    Route route;
    bool localWiFi;
  };
  // ConnectionRequired removes the Wi-Fi route unless OnDemand or OnTraffic can bring the
  // connection up, and InterventionRequired cancels that again: Reachable with Required gives
  // kNone, adding OnDemand gives kWiFi, adding Intervention gives kNone. WWAN outranks those
  // rules, so a reachable WWAN word stays kWWAN even with Required and Intervention. Local Wi-Fi
  // is true in the two rows that have both Reachable and Direct.
  const Case cases[] = {
      {0, Route::kNone, false},
      {kDirect | kWWAN, Route::kNone, false},  // nothing counts without Reachable
      {kReachable, Route::kWiFi, false},
      {kReachable | kDirect, Route::kWiFi, true},
      {kReachable | kLocal | kDirect, Route::kWiFi, true},
      {kReachable | kRequired, Route::kNone, false},
      {kReachable | kRequired | kOnDemand, Route::kWiFi, false},
      {kReachable | kRequired | kOnTraffic, Route::kWiFi, false},
      {kReachable | kRequired | kOnDemand | kIntervention, Route::kNone, false},
      {kReachable | kTransient, Route::kWiFi, false},
      {kReachable | kWWAN, Route::kWWAN, false},
      {kReachable | kWWAN | kRequired | kIntervention, Route::kWWAN, false},
  };
  for (const Case& c : cases) {
    // The rows have no names, so the flag word itself, printed in decimal, identifies a failing
    // one.
    SCOPED_TRACE(c.flags);
    ReachabilityState state = reachabilityState(c.flags);
    EXPECT_EQ(state.route, c.route);
    EXPECT_EQ(state.localWiFi, c.localWiFi);
  }
}

// Each field mirrors its own bit without regard to Reachable: 0x1 alone sets transientConnection
// although such a word names no route.
TEST(ReachabilityStateTest, EachFlagHasItsOwnField) {
  EXPECT_TRUE(reachabilityState(kReachabilityFlagsTransientConnection).transientConnection);
  EXPECT_TRUE(reachabilityState(kReachabilityFlagsReachable).reachable);
  EXPECT_TRUE(reachabilityState(kReachabilityFlagsConnectionRequired).connectionRequired);
  EXPECT_TRUE(reachabilityState(kReachabilityFlagsConnectionOnTraffic).connectionOnTraffic);
  EXPECT_TRUE(reachabilityState(kReachabilityFlagsInterventionRequired).interventionRequired);
  EXPECT_TRUE(reachabilityState(kReachabilityFlagsConnectionOnDemand).connectionOnDemand);
  EXPECT_TRUE(reachabilityState(kLocal).isLocalAddress);
  EXPECT_TRUE(reachabilityState(kDirect).isDirect);
  EXPECT_TRUE(reachabilityState(kWWAN).isWWAN);
  // The reverse check: with Reachable alone the other eight fields must stay false, which catches
  // a field that reads the wrong bit.
  ReachabilityState none = reachabilityState(kReachabilityFlagsReachable);
  EXPECT_FALSE(none.transientConnection || none.connectionRequired || none.connectionOnTraffic ||
               none.interventionRequired || none.connectionOnDemand || none.isLocalAddress ||
               none.isDirect || none.isWWAN);
}

// The layout string decides the order. Each letter is kept when its flag is set and becomes a dash
// when not, while the space is copied through. With R, c and d set, moving c to the front of the
// second group turns "-R -c----d" into "-R c-----d".
TEST(ReachabilityStateTest, FlagLettersFollowTheLayoutGiven) {
  const uint32_t flags =
      kReachabilityFlagsReachable | kReachabilityFlagsConnectionRequired | kDirect;
  EXPECT_EQ(reachabilityFlagLetters(flags, "WR tcCiDld"), "-R -c----d");
  EXPECT_EQ(reachabilityFlagLetters(flags, "WR ctiCDld"), "-R c-----d");
  // All 32 bits are set here, including ones without a letter; those must not add to or disturb
  // the output.
  EXPECT_EQ(reachabilityFlagLetters(0xffffffffu, "WR tcCiDld"), "WR tcCiDld");
  EXPECT_EQ(reachabilityFlagLetters(0, "WR tcCiDld"), "-- -------");
}

// The routing decisions of the Linux provider, on hand-made kernel states.
TEST(RoutingStateTest, FlagsFollowLinksAddressesAndRoutes) {
  using linux_impl::RoutingState;
  const SocketAddress internet = internetReachabilityAddress();
  const SocketAddress wifi = localWiFiReachabilityAddress();
  const SocketAddress lan = SocketAddress::ipv4(192, 168, 1, 20);
  const SocketAddress own = SocketAddress::ipv4(192, 168, 1, 10);
  const SocketAddress far = SocketAddress::ipv4(8, 8, 8, 8);
  const SocketAddress loopback = SocketAddress::loopback();

  // A link is its index, its name, and whether it is up, has carrier and is the loopback.
  // Addresses and routes refer to links by that index, so the numbers have to agree across the
  // tables below.
  RoutingState::Link lo{1, "lo", true, true, true};
  RoutingState::Link eth{2, "eth0", true, true, false};
  // Takes the place of eth under the same index 2, so the same address and routes attach to a link
  // that is up but has no carrier.
  RoutingState::Link ethNoCarrier{2, "eth0", true, false, false};
  // Differs from eth in index and name alone, so the WWAN flag expected below can come only from
  // the name.
  RoutingState::Link wwan{3, "wwan0", true, true, false};
  RoutingState::Address loAddress{1, loopback, 8};
  RoutingState::Address ethAddress{2, own, 24};
  RoutingState::Address wwanAddress{3, SocketAddress::ipv4(10, 64, 0, 5), 30};
  // A route is its destination, prefix length, whether it has a gateway, that gateway, the link
  // index and the metric. The destination is left empty for a default route, which has prefix
  // length 0.
  RoutingState::Route lanRoute{SocketAddress::ipv4(192, 168, 1, 0), 24, false, {}, 2, 100};
  RoutingState::Route ethDefault{{}, 0, true, SocketAddress::ipv4(192, 168, 1, 1), 2, 100};
  // This default has no gateway, yet a far host reached through it is not expected to be Direct.
  // Having no gateway is therefore not enough; the route must also be more specific than a
  // default.
  RoutingState::Route wwanDefault{{}, 0, false, {}, 3, 700};
  // The same route with metric 50, below the 100 of ethDefault, so it wins where wwanDefault with
  // 700 loses.
  RoutingState::Route wwanFirst{{}, 0, false, {}, 3, 50};

  struct Case {
    const char* name;
    RoutingState state;
    SocketAddress target;
    uint32_t expected;
  };
  const RoutingState loopbackOnly{{lo}, {loAddress}, {}};
  const RoutingState wired{{lo, eth}, {loAddress, ethAddress}, {lanRoute, ethDefault}};
  const RoutingState cellular{{lo, wwan}, {loAddress, wwanAddress}, {wwanDefault}};
  const RoutingState both{
      {lo, eth, wwan}, {loAddress, ethAddress, wwanAddress}, {lanRoute, ethDefault, wwanDefault}};
  const RoutingState cellularPreferred{
      {lo, eth, wwan}, {loAddress, ethAddress, wwanAddress}, {lanRoute, ethDefault, wwanFirst}};
  // Addresses and routes stay in place, so the zero flags expected for this state can come only
  // from the missing carrier.
  const RoutingState cableOut{{lo, ethNoCarrier}, {loAddress, ethAddress}, {lanRoute, ethDefault}};
  const RoutingState nothingUp{{RoutingState::Link{1, "lo", false, false, true}}, {}, {}};
  const Case cases[] = {
      {"loopback only: internet", loopbackOnly, internet, 0},
      {"loopback only: local Wi-Fi", loopbackOnly, wifi, 0},
      {"loopback only: 127.0.0.1", loopbackOnly, loopback, kReachable | kLocal | kDirect},
      {"loopback only: 127.0.0.53", loopbackOnly, SocketAddress::ipv4(127, 0, 0, 53),
       kReachable | kLocal | kDirect},
      {"loopback down: 127.0.0.1", nothingUp, loopback, 0},
      {"wired: internet", wired, internet, kReachable},
      {"wired: local Wi-Fi", wired, wifi, kReachable | kDirect},
      {"wired: neighbour", wired, lan, kReachable | kDirect},
      {"wired: far host", wired, far, kReachable},
      {"wired: own address", wired, own, kReachable | kLocal | kDirect},
      {"cellular: internet", cellular, internet, kReachable | kWWAN},
      {"cellular: local Wi-Fi", cellular, wifi, 0},
      {"cellular: far host", cellular, far, kReachable | kWWAN},
      {"both: lower metric wins", both, internet, kReachable},
      {"both: cellular metric lower", cellularPreferred, internet, kReachable | kWWAN},
      {"both: neighbour stays direct", cellularPreferred, lan, kReachable | kDirect},
      {"no carrier: internet", cableOut, internet, 0},
      {"no carrier: neighbour", cableOut, lan, 0},
      {"IPv6 target", wired, SocketAddress::parse("2001:db8::1").value(), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(linux_impl::reachabilityFlags(c.state, c.target), c.expected) << c.name;
  }
}

// IPv6 routes and addresses count as IPv4 ones do: an IPv6-only network is the internet.
TEST(RoutingStateTest, IPv6RoutesCountLikeIPv4Ones) {
  using linux_impl::RoutingState;
  auto v6 = [](const char* text) { return SocketAddress::parse(text).value(); };
  const SocketAddress internet = internetReachabilityAddress();
  const SocketAddress wifi = localWiFiReachabilityAddress();

  RoutingState::Link lo{1, "lo", true, true, true};
  RoutingState::Link eth{2, "eth0", true, true, false};
  RoutingState::Link ethNoCarrier{2, "eth0", true, false, false};
  RoutingState::Link wwan{3, "wwan0", true, true, false};
  RoutingState::Address loAddress{1, v6("::1"), 128};
  RoutingState::Address ethGlobal{2, v6("2001:db8:7::2"), 64};
  // A link-local address alone is enough for local Wi-Fi but not for the internet, as the noRouter
  // rows show.
  RoutingState::Address ethLinkLocal{2, v6("fe80::2"), 64};
  RoutingState::Address ethV4{2, SocketAddress::ipv4(192, 168, 1, 10), 24};
  RoutingState::Route lanV4{SocketAddress::ipv4(192, 168, 1, 0), 24, false, {}, 2, 100};
  RoutingState::Route defaultV4{{}, 0, true, SocketAddress::ipv4(192, 168, 1, 1), 2, 100};
  RoutingState::Route lan{v6("2001:db8:7::"), 64, false, {}, 2, 256};
  RoutingState::Route linkLocal{v6("fe80::"), 64, false, {}, 2, 256};
  // The gateway is link-local, and such an address means something only together with a link, here
  // index 2.
  RoutingState::Route defaultRoute{v6("::"), 0, true, v6("fe80::1"), 2, 1024};
  RoutingState::Route cellularDefault{v6("::"), 0, false, {}, 3, 50};

  struct Case {
    const char* name;
    RoutingState state;
    SocketAddress target;
    uint32_t expected;
  };
  const RoutingState ipv6Only{
      {lo, eth}, {loAddress, ethGlobal, ethLinkLocal}, {lan, linkLocal, defaultRoute}};
  const RoutingState noRouter{{lo, eth}, {loAddress, ethLinkLocal}, {linkLocal}};
  const RoutingState cableOut{
      {lo, ethNoCarrier}, {loAddress, ethGlobal, ethLinkLocal}, {lan, linkLocal, defaultRoute}};
  // The two defaults belong to different families: IPv4 over eth0 with metric 100 and IPv6 over
  // wwan0 with metric 50. The metrics are compared across families, so the internet target reads
  // as WWAN. Link 3 has no address in this state and its route still counts.
  const RoutingState cellularPreferred{{lo, eth, wwan},
                                       {loAddress, ethV4, ethLinkLocal},
                                       {lanV4, defaultV4, linkLocal, cellularDefault}};
  // The part after % in a link-local target is a link index. fe80::9%2 matches the fe80::/64 route
  // on link 2 and is direct, while %7 names a link with no such route and gives 0. A specific IPv4
  // host is unreachable here even though the internet target is reachable, because a specific
  // address needs a route of its own family.
  const Case cases[] = {
      {"IPv6 only: internet", ipv6Only, internet, kReachable},
      {"IPv6 only: internet as ::", ipv6Only, v6("::"), kReachable},
      {"IPv6 only: local Wi-Fi", ipv6Only, wifi, kReachable | kDirect},
      {"IPv6 only: neighbour", ipv6Only, v6("2001:db8:7::9"), kReachable | kDirect},
      {"IPv6 only: far host", ipv6Only, v6("2001:4860:4860::8888"), kReachable},
      {"IPv6 only: own address", ipv6Only, v6("2001:db8:7::2"), kReachable | kLocal | kDirect},
      {"IPv6 only: ::1", ipv6Only, v6("::1"), kReachable | kLocal | kDirect},
      {"IPv6 only: far IPv4 host", ipv6Only, SocketAddress::ipv4(8, 8, 8, 8), 0},
      {"IPv6 only: link-local neighbour on its link", ipv6Only, v6("fe80::9%2"),
       kReachable | kDirect},
      {"IPv6 only: link-local address of another link", ipv6Only, v6("fe80::9%7"), 0},
      {"no router: internet", noRouter, internet, 0},
      {"no router: local Wi-Fi", noRouter, wifi, kReachable | kDirect},
      {"no carrier: internet", cableOut, internet, 0},
      {"no carrier: local Wi-Fi", cableOut, wifi, 0},
      {"cellular IPv6 default of lower metric", cellularPreferred, internet, kReachable | kWWAN},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(linux_impl::reachabilityFlags(c.state, c.target), c.expected) << c.name;
  }
}

// The target's flags now, or a value no flag word has when they cannot be read.
uint32_t flagsOf(ReachabilityTarget& target) {
  auto flags = target.flags();
  // EXPECT rather than ASSERT, because ASSERT macros return without a value and cannot be used in
  // a function that returns one. The next line must therefore handle the failed result itself.
  EXPECT_OK(flags);
  return flags.ok() ? *flags : 0xFFFFFFFFu;
}

// Records the flags each callback reports.
struct FlagLog {
  std::vector<uint32_t> seen;
  // The returned callback holds a pointer to this log, so the log must neither move nor go away
  // while the loop can still call it.
  ReachabilityTarget::Callback callback() {
    return [this](uint32_t flags) { seen.push_back(flags); };
  }
};

// What every provider promises, whatever its source of truth.
class ReachabilityContractTest : public ::testing::TestWithParam<const char*> {
 protected:
  std::unique_ptr<ReachabilityProvider> makeProvider() {
    // GetParam() is a C string, and comparing it directly would compare pointers. Any value other
    // than "fake" selects the Linux provider.
    if (std::string_view(GetParam()) == "fake") return std::make_unique<FakeReachabilityProvider>();
    return std::make_unique<LinuxReachabilityProvider>();
  }
  // Providers and targets are locals of the test body, so they are destroyed before this loop.
  std::unique_ptr<GlibRunLoop> loop_ = GlibRunLoop::createForMainThread();
};

TEST_P(ReachabilityContractTest, CreatesTargetsAndSchedulesEachOnce) {
  auto provider = makeProvider();
  // An empty name must be refused as an error result at creation, not later when flags are read.
  auto empty = provider->createWithName("");
  ASSERT_FALSE(empty.ok());

  std::vector<base::Result<std::unique_ptr<ReachabilityTarget>>> targets;
  targets.push_back(provider->createWithAddress(internetReachabilityAddress()));
  targets.push_back(provider->createWithAddress(localWiFiReachabilityAddress()));
  targets.push_back(provider->createWithName("example.com"));
  targets.push_back(provider->createWithName("127.0.0.1"));
  for (auto& made : targets) {
    ASSERT_OK(made);
    auto& target = *made;
    // Only readability is checked, not the value: the Linux provider reports on whatever network
    // the test machine has, and "example.com" need not be reachable.
    ASSERT_OK(target->flags());
    ASSERT_OK(target->setCallback([](uint32_t) {}));
    ASSERT_OK(target->scheduleWithRunLoop(*loop_));
    // Scheduling again is an error with a definite code, not a silent second registration that
    // could double the callbacks.
    auto twice = target->scheduleWithRunLoop(*loop_);
    ASSERT_FALSE(twice.ok());
    EXPECT_EQ(twice.error().code(), EALREADY);
    // Unscheduling twice must do no harm, and the target must be schedulable again afterwards, so
    // the first unschedule has to clear the state behind EALREADY.
    target->unscheduleFromRunLoop();
    target->unscheduleFromRunLoop();
    ASSERT_OK(target->scheduleWithRunLoop(*loop_));
  }
}

// The names become test name suffixes, so each must be unique and made of letters, digits or
// underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Providers, ReachabilityContractTest, ::testing::Values("fake", "linux"),
                         [](const auto& info) { return std::string(info.param); });

class FakeReachabilityTest : public ::testing::Test {
 protected:
  // Runs the loop until everything posted so far has run.
  void settle() {
    bool done = false;
    // The marker joins the queue behind notifications already posted, so once it has run they have
    // too. The time limit turns a stuck loop into a failure instead of a hang.
    loop_->post([&] { done = true; });
    ASSERT_TRUE(loop_->runUntil([&] { return done; }, seconds(10)));
  }

  // Declared before the provider, so it is destroyed after it.
  std::unique_ptr<GlibRunLoop> loop_ = GlibRunLoop::createForMainThread();
  FakeReachabilityProvider provider_;
};

TEST_F(FakeReachabilityTest, ScheduledTargetsHearChangesOfTheirOwnFlags) {
  auto internet = provider_.createWithAddress(internetReachabilityAddress());
  auto host = provider_.createWithName("push.example.net");
  // Same address as the first target but left unscheduled. It must get no callback, yet its
  // flags() has to show the new value.
  auto idle = provider_.createWithAddress(internetReachabilityAddress());
  ASSERT_OK(internet);
  ASSERT_OK(host);
  ASSERT_OK(idle);
  FlagLog internetLog, hostLog, idleLog;
  ASSERT_OK((*internet)->setCallback(internetLog.callback()));
  ASSERT_OK((*host)->setCallback(hostLog.callback()));
  ASSERT_OK((*idle)->setCallback(idleLog.callback()));
  ASSERT_OK((*internet)->scheduleWithRunLoop(*loop_));
  ASSERT_OK((*host)->scheduleWithRunLoop(*loop_));
  // Three targets exist and two are scheduled; the count covers the scheduled ones.
  EXPECT_EQ(provider_.scheduledCount(), 2u);
  EXPECT_EQ(flagsOf(**internet), kReachable);

  provider_.setFlags(internetReachabilityAddress(), kReachable | kWWAN);
  // Nothing is called inside the setter: notifications come from the loop.
  EXPECT_TRUE(internetLog.seen.empty());
  settle();
  EXPECT_EQ(internetLog.seen, std::vector<uint32_t>{kReachable | kWWAN});
  // The host's own flags did not change, so a change to another target's flags must not reach it.
  EXPECT_TRUE(hostLog.seen.empty());
  EXPECT_TRUE(idleLog.seen.empty());
  EXPECT_EQ(flagsOf(**idle), kReachable | kWWAN);

  // Same flags again: no change, no call; a forced change report calls with unchanged flags.
  provider_.setFlags(internetReachabilityAddress(), kReachable | kWWAN);
  settle();
  EXPECT_EQ(internetLog.seen.size(), 1u);
  provider_.fireChanges();
  settle();
  EXPECT_EQ(internetLog.seen.size(), 2u);
  // This is the host's first call, and it comes from fireChanges: a forced report reaches
  // scheduled targets whose flags were never set, with the default they start from.
  EXPECT_EQ(hostLog.seen, std::vector<uint32_t>{kReachable});

  // The default reaches targets without flags of their own.
  provider_.setDefaultFlags(0);
  settle();
  EXPECT_EQ(hostLog.seen.back(), 0u);
  // The internet target was given flags of its own above, so lowering the default to 0 does not
  // change it or call it.
  EXPECT_EQ(internetLog.seen.size(), 2u);
}

TEST_F(FakeReachabilityTest, NoCallbackAfterUnscheduleOrDestruction) {
  auto target = provider_.createWithName("192.168.1.1");
  ASSERT_OK(target);
  FlagLog log;
  ASSERT_OK((*target)->setCallback(log.callback()));
  ASSERT_OK((*target)->scheduleWithRunLoop(*loop_));

  // A numeric name is the same target as the address.
  provider_.setFlags(SocketAddress::ipv4(192, 168, 1, 1), kReachable | kDirect);
  (*target)->unscheduleFromRunLoop();
  // The notification was already pending when the target was unscheduled. Running the loop now
  // shows that unscheduling also withdraws calls not yet delivered.
  settle();
  EXPECT_TRUE(log.seen.empty());
  EXPECT_EQ(flagsOf(**target), kReachable | kDirect);

  ASSERT_OK((*target)->scheduleWithRunLoop(*loop_));
  // The target read Reachable and Direct until now, so 0 is a real change. Without one there would
  // be no pending notification for the destruction below to cancel.
  provider_.setFlags("192.168.1.1", 0);
  // This resets the unique_ptr held in the result, destroying the target itself while it is still
  // scheduled.
  target->reset();
  settle();
  EXPECT_TRUE(log.seen.empty());
  EXPECT_EQ(provider_.targetCount(), 0u);
}

TEST_F(FakeReachabilityTest, ScriptedFailures) {
  provider_.setCreationFails(true);
  EXPECT_FALSE(provider_.createWithAddress(internetReachabilityAddress()).ok());
  provider_.setCreationFails(false);
  auto target = provider_.createWithAddress(internetReachabilityAddress());
  ASSERT_OK(target);
  // The switch acts on a target that already exists, so failures can be scripted in the middle of
  // a test.
  provider_.setFlagsReadable(false);
  EXPECT_FALSE((*target)->flags().ok());
  provider_.setSchedulingFails(true);
  EXPECT_FALSE((*target)->scheduleWithRunLoop(*loop_).ok());
  // A failed schedule must not leave the target counted as scheduled.
  EXPECT_EQ(provider_.scheduledCount(), 0u);
}

// The Linux provider inside a network namespace of the test's own, where links can be made and
// removed without touching the host.
class LinuxReachabilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so the bodies can rely on the
    // namespace being there.
    if (!ns_.ok()) GTEST_SKIP() << "needs a network namespace: " << ns_.error();
  }

  std::unique_ptr<ReachabilityTarget> scheduled(const SocketAddress& address, FlagLog& log) {
    auto target = provider_.createWithAddress(address);
    // EXPECT is used because this helper returns a value. A failed creation gives null, which
    // callers must test before using the target; the log has to outlive the scheduling.
    EXPECT_OK(target);
    if (!target.ok()) return nullptr;
    EXPECT_OK((*target)->setCallback(log.callback()));
    EXPECT_OK((*target)->scheduleWithRunLoop(*loop_));
    return std::move(*target);
  }

  bool waitFor(const FlagLog& log, uint32_t flags) {
    // Only the latest report is compared, so earlier ones may differ. Waiting for 0 cannot succeed
    // on an empty log: a real callback must have arrived.
    return loop_->runUntil([&] { return !log.seen.empty() && log.seen.back() == flags; },
                           seconds(10));
  }

  // Declared first so that it is set up before the loop and the provider and torn down after them.
  testing::NetNamespace ns_;
  std::unique_ptr<GlibRunLoop> loop_ = GlibRunLoop::createForMainThread();
  LinuxReachabilityProvider provider_;
};

TEST_F(LinuxReachabilityTest, LoopbackOnlyIsNotTheInternet) {
  FlagLog internetLog, loopbackLog;
  auto internet = scheduled(internetReachabilityAddress(), internetLog);
  auto loopback = scheduled(SocketAddress::loopback(), loopbackLog);
  ASSERT_TRUE(internet && loopback);
  EXPECT_EQ(flagsOf(*internet), 0u);
  EXPECT_EQ(flagsOf(*loopback), 0u);  // a new namespace starts with its loopback down

  ASSERT_TRUE(ns_.setLoopbackUp(true));
  ASSERT_TRUE(waitFor(loopbackLog, kReachable | kLocal | kDirect));
  EXPECT_EQ(flagsOf(*internet), 0u);
  // Bringing up the loopback is a routing change, but the internet target's flags stay 0, so it
  // must not be called.
  EXPECT_TRUE(internetLog.seen.empty());

  // The mixed case shows that the localhost name is matched without regard to case. The other name
  // below reads as unreachable, with its flags still readable.
  auto localhost = provider_.createWithName("LocalHost");
  ASSERT_OK(localhost);
  EXPECT_EQ(flagsOf(**localhost), kReachable | kLocal | kDirect);
  auto named = provider_.createWithName("portico.example");
  ASSERT_OK(named);
  EXPECT_EQ(flagsOf(**named), 0u);
}

TEST_F(LinuxReachabilityTest, LinkUpAndDownAreNotified) {
  ASSERT_TRUE(ns_.setLoopbackUp(true));
  FlagLog internetLog, wifiLog, neighbourLog;
  auto internet = scheduled(internetReachabilityAddress(), internetLog);
  auto wifi = scheduled(localWiFiReachabilityAddress(), wifiLog);
  auto neighbour = scheduled(SocketAddress::ipv4(10, 7, 0, 9), neighbourLog);
  ASSERT_TRUE(internet && wifi && neighbour);

  if (!ns_.runCommand("ip link add wan0 type veth peer name wan1 && ip link set wan1 up && "
                      "ip addr add 10.7.0.2/24 dev wan0 && ip link set wan0 up && "
                      "ip route add default via 10.7.0.1")) {
    GTEST_SKIP() << "the ip tool cannot make a veth pair here";
  }
  ASSERT_TRUE(waitFor(internetLog, kReachable));
  ASSERT_TRUE(waitFor(wifiLog, kReachable | kDirect));
  ASSERT_TRUE(waitFor(neighbourLog, kReachable | kDirect));
  auto far = provider_.createWithAddress(SocketAddress::ipv4(203, 0, 113, 1));
  ASSERT_OK(far);
  EXPECT_EQ(flagsOf(**far), kReachable);

  ASSERT_TRUE(ns_.runCommand("ip link set wan0 down"));
  ASSERT_TRUE(waitFor(internetLog, 0));
  ASSERT_TRUE(waitFor(wifiLog, 0));
  ASSERT_TRUE(waitFor(neighbourLog, 0));
  // One call per change: up, then down.
  EXPECT_EQ(internetLog.seen, (std::vector<uint32_t>{kReachable, 0}));
}

// On a network of IPv6 only the internet is reachable, and losing and regaining the IPv6 default
// route are both reported.
TEST_F(LinuxReachabilityTest, AnIPv6OnlyNetworkIsOnline) {
  ASSERT_TRUE(ns_.setLoopbackUp(true));
  FlagLog internetLog;
  auto internet = scheduled(internetReachabilityAddress(), internetLog);
  ASSERT_TRUE(internet);
  if (!ns_.addIPv6OnlyUplink("netqueue0")) {
    GTEST_SKIP() << "the ip tool cannot make an IPv6 uplink here";
  }
  ASSERT_TRUE(waitFor(internetLog, kReachable));
  EXPECT_EQ(flagsOf(*internet), kReachable);
  auto far = provider_.createWithAddress(SocketAddress::parse("2001:4860:4860::8888").value());
  ASSERT_OK(far);
  EXPECT_EQ(flagsOf(**far), kReachable);
  auto wifi = provider_.createWithAddress(localWiFiReachabilityAddress());
  ASSERT_OK(wifi);
  // The uplink gives local Wi-Fi without any IPv4 address, since an IPv6 network on the link is
  // enough.
  EXPECT_EQ(flagsOf(**wifi), kReachable | kDirect);

  // Only the default route goes; the link and its address stay. The internet must be reported lost
  // although the link never went down.
  ASSERT_TRUE(ns_.runCommand("ip -6 route del default"));
  ASSERT_TRUE(waitFor(internetLog, 0));
  ASSERT_TRUE(ns_.runCommand(std::string("ip -6 route add default via ") +
                             testing::NetNamespace::kIPv6UplinkGateway + " dev netqueue0"));
  ASSERT_TRUE(waitFor(internetLog, kReachable));
  // waitFor looks at the last report alone, so this comparison is what rules out repeated or
  // intermediate calls along the way.
  EXPECT_EQ(internetLog.seen, (std::vector<uint32_t>{kReachable, 0, kReachable}));
}

// An IPv6 address of this host is the host's own from the moment the kernel takes connections on
// it: at once when it is made optimistic, only after its duplicate check when not.
TEST_F(LinuxReachabilityTest, AnAddressIsThisHostsOnceTheKernelTakesConnectionsOnIt) {
  ASSERT_TRUE(ns_.setLoopbackUp(true));
  if (!ns_.runCommand("ip link add dad0 type veth peer name dad1 && ip link set dad1 up && "
                      "ip link set dad0 up")) {
    GTEST_SKIP() << "the ip tool cannot make a veth pair here";
  }
  // A check that runs for minutes: both addresses stay tentative throughout.
  ASSERT_TRUE(ns_.writeSysctl("/proc/sys/net/ipv6/conf/dad0/dad_transmits", "200"));
  // Both settings are written before the addresses are added, because the duplicate check starts
  // as soon as an address is.
  ASSERT_TRUE(ns_.writeSysctl("/proc/sys/net/ipv6/conf/dad0/optimistic_dad", "1"));
  // The two greps confirm that the kernel really holds ::2 as optimistic and ::3 as tentative.
  // Otherwise the cases below could be checking addresses in some other state.
  ASSERT_TRUE(ns_.runCommand(
      "ip -6 addr add 2001:db8:d::2/64 dev dad0 optimistic && "
      "ip -6 addr add 2001:db8:d::3/64 dev dad0 && "
      "ip -6 addr show dev dad0 | grep -q '2001:db8:d::2/64 .*optimistic.*tentative' && "
      "ip -6 addr show dev dad0 | grep '2001:db8:d::3/64' | grep -q tentative"));
  struct Case {
    const char* address;
    uint32_t flags;
  } cases[] = {
      {"2001:db8:d::2", kReachable | kLocal | kDirect},
      {"2001:db8:d::3", kReachable | kDirect},  // on the link, not yet this host's
  };
  // One reading serves both cases, so they are judged against the same kernel state.
  base::Result<linux_impl::RoutingState> state = linux_impl::readRoutingState();
  ASSERT_OK(state);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(linux_impl::reachabilityFlags(*state, SocketAddress::parse(c.address).value()),
              c.flags);
  }
}

TEST_F(LinuxReachabilityTest, CellularDefaultRouteIsWWAN) {
  ASSERT_TRUE(ns_.setLoopbackUp(true));
  FlagLog internetLog;
  auto internet = scheduled(internetReachabilityAddress(), internetLog);
  ASSERT_TRUE(internet);
  // This is an ordinary veth pair, so the name wwan0 is what makes it count as cellular. The
  // default route names a device and no gateway, like wwanDefault in the hand-made states.
  if (!ns_.runCommand("ip link add wwan0 type veth peer name modem0 && ip link set modem0 up && "
                      "ip addr add 10.64.0.5/30 dev wwan0 && ip link set wwan0 up && "
                      "ip route add default dev wwan0")) {
    GTEST_SKIP() << "the ip tool cannot make a veth pair here";
  }
  ASSERT_TRUE(waitFor(internetLog, kReachable | kWWAN));

  // A wired default with a lower metric takes over; the target hears that it is no longer WWAN.
  ASSERT_TRUE(
      ns_.runCommand("ip link add eth9 type veth peer name eth9p && ip link set eth9p up && "
                     "ip addr add 10.8.0.2/24 dev eth9 && ip link set eth9 up && "
                     "ip route replace default via 10.8.0.1 dev eth9 metric 0"));
  // The comparison is for the exact word, so it succeeds only once the WWAN bit is gone.
  ASSERT_TRUE(waitFor(internetLog, kReachable));
}

TEST_F(LinuxReachabilityTest, OwnerMayDestroyTheTargetInsideItsCallback) {
  auto made = provider_.createWithAddress(SocketAddress::loopback());
  ASSERT_OK(made);
  std::unique_ptr<ReachabilityTarget> target = std::move(*made);
  int calls = 0;
  // The count is raised before the reset because destroying the target may also destroy this
  // closure and the references it holds. The provider, for its part, must not touch the target
  // after the callback returns.
  ASSERT_OK(target->setCallback([&](uint32_t) {
    ++calls;
    target.reset();
  }));
  ASSERT_OK(target->scheduleWithRunLoop(*loop_));
  ASSERT_TRUE(ns_.setLoopbackUp(true));
  ASSERT_TRUE(loop_->runUntil([&] { return target == nullptr; }, seconds(10)));
  // A second change, which would call again if the destroyed target had left a registration
  // behind.
  ASSERT_TRUE(ns_.setLoopbackUp(false));
  bool done = false;
  loop_->post([&] { done = true; });
  loop_->runUntil([&] { return done; }, seconds(10));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace portico::platform::net
