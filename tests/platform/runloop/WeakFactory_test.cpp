/*
 * Exercises how callbacks tied to an owner stop working once the owner is destroyed, its factory
 * is invalidated, or its pending calls are cancelled. Each callback receives the owner as an
 * argument and appends to a vector kept outside the owner, so the result can still be read after
 * the owner is gone. Delayed calls go through a fake loop, where time moves when a test calls
 * advance.
 */
#include "platform/runloop/WeakFactory.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/runloop/fake/FakeRunLoop.h"

namespace portico::platform {
namespace {

using std::chrono::milliseconds;

// An owner as the code base writes them: the factory is its last member.
struct Owner {
  std::vector<std::string>* calls;
  WeakFactory<Owner> weakFactory{this};
};

TEST(WeakFactoryTest, ReferencesAndBoundCallsEndWithTheOwner) {
  std::vector<std::string> calls;
  auto owner = std::make_unique<Owner>(&calls);
  std::weak_ptr<Owner> weak = owner->weakFactory.weak();
  std::function<void(int, const std::string&)> bound =
      owner->weakFactory.bind([](Owner& self, int n, const std::string& text) {
        self.calls->push_back(std::to_string(n) + text);
      });
  EXPECT_EQ(weak.lock().get(), owner.get());
  bound(1, "a");
  owner.reset();
  EXPECT_TRUE(weak.expired());
  bound(2, "b");  // does nothing
  EXPECT_EQ(calls, std::vector<std::string>{"1a"});
}

// A destructor invalidates first so that nothing it tears down can call back into it.
TEST(WeakFactoryTest, InvalidateEndsEveryReferenceBeforeTheOwnerGoes) {
  FakeRunLoop loop;
  std::vector<std::string> calls;
  // This owner lives to the end of the test, so an empty vector is the result of invalidate alone,
  // not of destruction.
  Owner owner{&calls};
  auto before = owner.weakFactory.bind([](Owner& self) { self.calls->push_back("before"); });
  owner.weakFactory.postDelayed(loop, milliseconds(1),
                                [](Owner& self) { self.calls->push_back("delayed"); });
  EXPECT_TRUE(owner.weakFactory.isValid());
  owner.weakFactory.invalidate();
  EXPECT_FALSE(owner.weakFactory.isValid());
  EXPECT_EQ(owner.weakFactory.pendingCount(), 0u);
  // Binding after invalidate still yields something callable; calling it has no effect, just like
  // the one bound earlier.
  auto after = owner.weakFactory.bind([](Owner& self) { self.calls->push_back("after"); });
  before();
  after();
  loop.advance(milliseconds(5));
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(owner.weakFactory.weak().expired());
}

TEST(WeakFactoryTest, DelayedCallsRunWhileTheOwnerLivesAndCancelWithIt) {
  FakeRunLoop loop;
  std::vector<std::string> calls;
  auto kept = std::make_unique<Owner>(&calls);
  auto gone = std::make_unique<Owner>(&calls);
  auto record = [](const char* name) {
    return [name](Owner& self) { self.calls->push_back(name); };
  };
  kept->weakFactory.postDelayed(loop, milliseconds(5), record("kept"));
  gone->weakFactory.postDelayed(loop, milliseconds(5), record("gone"));
  kept->weakFactory.postDelayed(loop, milliseconds(5), record("cancelled"));
  // The count is per factory: "kept" and "cancelled" are included, while "gone" was posted through
  // the other owner.
  EXPECT_EQ(kept->weakFactory.pendingCount(), 2u);
  gone.reset();
  loop.advance(milliseconds(1));
  // A call that cancels its own factory's pending calls stops the later ones, not itself.
  kept->weakFactory.postDelayed(loop, milliseconds(1), [](Owner& self) {
    // Posted at 1 ms with a 1 ms delay, this runs at 2 ms, before the two calls due at 5 ms, which
    // cancelPending then drops.
    self.calls->push_back("first");
    self.weakFactory.cancelPending();
  });
  loop.advance(milliseconds(10));
  EXPECT_EQ(calls, std::vector<std::string>{"first"});
  EXPECT_EQ(kept->weakFactory.pendingCount(), 0u);
}

}  // namespace
}  // namespace portico::platform
