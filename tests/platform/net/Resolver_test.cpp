/*
 * Exercises host look-ups through a real GLib loop, without needing an outside name server. The
 * fixture starts a request, turns the loop until the callback has stored a result, and hands that
 * result to the test. Success, failure and cancellation go through this loop, while the blocking
 * variant is called without one.
 */
#include "platform/net/Resolver.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <algorithm>
#include <optional>

#include "platform/runloop/glib/GlibRunLoop.h"
#include "tests/support/Assertions.h"

namespace portico::platform::net {
namespace {

class ResolverTest : public ::testing::Test {
 protected:
  using Answer = base::Result<std::vector<SocketAddress>>;

  // Gives an empty optional if 10 seconds pass without an answer, so callers assert has_value()
  // before looking at the result itself.
  std::optional<Answer> resolve(std::string_view host, uint16_t port, Resolver::Family family) {
    std::optional<Answer> answer;
    // The callback writes to a local by reference. The request is declared after that local and so
    // destroyed before it, and a dropped request no longer answers, which keeps a late answer from
    // writing to a dead variable.
    auto request = Resolver::resolve(*loop_, host, port, family,
                                     [&](Answer result) { answer.emplace(std::move(result)); });
    loop_->runUntil([&] { return answer.has_value(); }, seconds(10));
    return answer;
  }

  std::unique_ptr<GlibRunLoop> loop_ = GlibRunLoop::createForMainThread();
};

TEST_F(ResolverTest, ResolvesNamesAndNumericAddressesOnTheLoop) {
  struct Case {
    const char* host;
    Resolver::Family family;
    SocketAddress expected;
  };
  const Case cases[] = {
      {"localhost", Resolver::Family::kIPv4, SocketAddress::loopback(8080)},
      {"192.0.2.7", Resolver::Family::kAny, SocketAddress::ipv4(192, 0, 2, 7, 8080)},
      {"127.0.0.1", Resolver::Family::kIPv4, SocketAddress::loopback(8080)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto answer = resolve(c.host, 8080, c.family);
    ASSERT_TRUE(answer.has_value());
    ASSERT_OK(*answer);
    const auto& addresses = answer->value();
    // A name may resolve to several addresses in an order the system chooses, so the expected one
    // is searched for rather than compared with the first.
    EXPECT_NE(std::find(addresses.begin(), addresses.end(), c.expected), addresses.end());
    for (const auto& a : addresses) {
      if (c.family == Resolver::Family::kIPv4) {
        EXPECT_TRUE(a.isIPv4());
      }
      EXPECT_EQ(a.port(), 8080);
    }
    // No duplicates even though the system lists an address once per socket type.
    for (size_t i = 0; i < addresses.size(); ++i) {
      for (size_t j = i + 1; j < addresses.size(); ++j) EXPECT_NE(addresses[i], addresses[j]);
    }
  }
}

TEST_F(ResolverTest, UnknownNameFailsInTheNetworkDomainWithTheResolverCode) {
  auto answer = resolve("no-such-host.invalid", 80, Resolver::Family::kAny);
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->ok());
  const base::Error& error = answer->error();
  EXPECT_EQ(error.domain(), "kCFErrorDomainCFNetwork");
  // Without a name server the resolver may say "temporary failure" rather than "no such name".
  const base::Value* code = error.userInfo()->find(kGetAddrInfoFailureKey);
  ASSERT_NE(code, nullptr);
  ASSERT_TRUE(code->asInt64().has_value());
  int gai = static_cast<int>(*code->asInt64());
  EXPECT_NE(gai, 0);
  // Only EAI_NONAME becomes host-not-found; another failure, such as EAI_AGAIN, must give the
  // unknown code while userInfo keeps the original number.
  EXPECT_EQ(error.code(), gai == EAI_NONAME ? kHostErrorHostNotFound : kHostErrorUnknown);
  EXPECT_FALSE(error.localizedDescription().empty());
}

TEST_F(ResolverTest, DestroyedRequestNeverAnswers) {
  bool cancelledAnswered = false;
  auto cancelled = Resolver::resolve(*loop_, "localhost", 1, Resolver::Family::kAny,
                                     [&](Answer) { cancelledAnswered = true; });
  cancelled.reset();
  // A second look-up started later; by the time it answers the first one's worker has most
  // likely posted too, and that answer must have been dropped.
  auto answer = resolve("localhost", 2, Resolver::Family::kAny);
  ASSERT_TRUE(answer.has_value());
  bool drained = false;
  // One more posted task lets the loop turn again before the flag is checked.
  loop_->post([&] { drained = true; });
  loop_->runUntil([&] { return drained; }, seconds(10));
  EXPECT_FALSE(cancelledAnswered);
}

TEST_F(ResolverTest, ResolveNowAnswersOnTheCallingThread) {
  auto answer = Resolver::resolveNow("127.0.0.1", 53, Resolver::Family::kIPv4);
  ASSERT_OK(answer);
  EXPECT_EQ(answer->front(), SocketAddress::loopback(53));
}

}  // namespace
}  // namespace portico::platform::net
