/*
 * Decodes small JSON arrays and drives them through the indexed operations, comparing contents,
 * capacity and exception text. The makeMutable choice at decoding decides what follows: a mutable
 * array carries a nonzero mutation marker that moves with its changes, while an immutable one
 * keeps 0 and throws. Exceptions are turned into one string so that name and reason are compared
 * together.
 */
#include "container/json/JCArray.h"

#include <gtest/gtest.h>

#include <string>

#include "base/Exception.h"
#include "container/json/JSON.h"
#include "tests/support/Assertions.h"

namespace portico::container::json {
namespace {

using base::Value;

std::shared_ptr<JCArray> decodeArray(std::string_view text, bool makeMutable) {
  base::Result<Value> result =
      makeMutable ? mutableObjectFromJSONString(text) : objectFromJSONString(text);
  EXPECT_OK(result);
  // The cast yields null if the decoder built some other kind of array, which the next check
  // reports.
  auto array = std::dynamic_pointer_cast<JCArray>(result.value().asArray());
  EXPECT_NE(array, nullptr);
  return array;
}

// Exceptions of other types pass through to the test runner instead of becoming a string.
std::string reasonOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const base::Exception& e) {
    return e.name() + ": " + e.reason();
  }
  return "no exception";
}

TEST(JCArray, InsertRemoveReplaceAndBounds) {
  auto a = decodeArray("[1,2,3]", true);
  EXPECT_EQ(a->capacity(), 3u);
  a->insert(3, Value(4));  // at count: appends
  // Growth added 16 slots to the old capacity: 3 + 16 = 19.
  EXPECT_EQ(a->capacity(), 19u);
  a->insert(0, Value(0));
  EXPECT_EQ(a->values(), (std::vector<Value>{0, 1, 2, 3, 4}));
  a->removeAt(2);
  a->replace(0, Value("zero"));
  EXPECT_EQ(a->values(), (std::vector<Value>{"zero", 1, 3, 4}));
  EXPECT_EQ(reasonOf([&] { a->insert(5, Value()); }),
            "NSRangeException: *** -[JCArray insertObject:atIndex:]: index (5) beyond bounds (4)");
  EXPECT_EQ(reasonOf([&] { (void)a->at(4); }),
            "NSRangeException: *** -[JCArray objectAtIndex:]: index (4) beyond bounds (4)");
  EXPECT_EQ(reasonOf([&] { a->removeAt(9); }),
            "NSRangeException: *** -[JCArray removeObjectAtIndex:]: index (9) beyond bounds (4)");
  Value out[2];
  a->getObjects(out, 2, 2);
  EXPECT_EQ(out[0], Value(3));
  EXPECT_EQ(out[1], Value(4));
  // The index reported is the end of the range, 3 + 2 = 5, although its start, 3, is valid.
  EXPECT_EQ(reasonOf([&] { a->getObjects(out, 3, 2); }),
            "NSRangeException: *** -[JCArray getObjects:range:]: index (5) beyond bounds (4)");
  for (int i = 0; i < 40; ++i) a->append(Value(i));
  EXPECT_EQ(a->count(), 44u);
  // Four values were there before the loop, so index 43 holds the loop's i = 39.
  EXPECT_EQ(a->at(43), Value(39));
  a->removeAll();
  EXPECT_TRUE(a->empty());
}

TEST(JCArray, ImmutableRefusesMutationBeforeCheckingArguments) {
  auto a = decodeArray("[1]", false);
  // Index 7 is out of bounds as well, so the exception text shows which check comes first.
  EXPECT_EQ(reasonOf([&] { a->insert(7, Value()); }),
            "NSInternalInconsistencyException: *** -[JCArray insertObject:atIndex:]: mutating "
            "method sent to immutable object");
  EXPECT_EQ(reasonOf([&] { a->removeAt(0); }),
            "NSInternalInconsistencyException: *** -[JCArray removeObjectAtIndex:]: mutating "
            "method sent to immutable object");
  EXPECT_EQ(reasonOf([&] { a->replace(0, Value()); }),
            "NSInternalInconsistencyException: *** -[JCArray replaceObjectAtIndex:withObject:]: "
            "mutating method sent to immutable object");
  EXPECT_EQ(a->count(), 1u);
  EXPECT_EQ(a->mutations(), 0u);
}

TEST(JCArray, MutationsMarkerChangesWithEveryMutation) {
  auto a = decodeArray("[]", true);
  uint64_t marker = a->mutations();
  EXPECT_NE(marker, 0u);
  a->append(Value(1));
  EXPECT_NE(a->mutations(), marker);
  marker = a->mutations();
  a->replace(0, Value(2));
  EXPECT_NE(a->mutations(), marker);
}

}  // namespace
}  // namespace portico::container::json
