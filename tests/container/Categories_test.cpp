/*
 * Pins down helpers that use a plain array as a queue and read loosely typed options from a
 * dictionary. The edge cases matter most here: an empty queue, a missing key, a stored null and
 * values of the wrong type give defined results instead of errors. The tests share no state; each
 * builds its own containers.
 */
#include "container/Categories.h"

#include <gtest/gtest.h>

#include "base/Exception.h"

namespace portico::container {
namespace {

using base::Value;

// queueHead looks without removing, so the count is still 2 after it. pop and dequeue both take
// from the front: with "cb1" and 2 queued, pop gives "cb1" and dequeue then gives 2.
TEST(QueueTest, TakesFromTheFrontAndAppendsAtTheEnd) {
  base::ArrayRef queue = base::Array::make();
  EXPECT_TRUE(queueHead(*queue).isNull());
  EXPECT_TRUE(pop(*queue).isNull());  // empty: null, array left empty
  EXPECT_TRUE(queue->empty());

  enqueue(*queue, Value("cb1"));
  enqueue(*queue, Value(2));
  EXPECT_EQ(queueHead(*queue), Value("cb1"));
  EXPECT_EQ(queue->count(), 2u);
  EXPECT_EQ(pop(*queue), Value("cb1"));
  EXPECT_EQ(dequeue(*queue), Value(2));
  EXPECT_TRUE(queue->empty());
}

// Raises only when there is an element to remove. An empty immutable array gives null like a
// mutable one, because nothing has to change.
TEST(QueueTest, PopOnAnImmutableArrayRaises) {
  base::ArrayRef queue = base::Array::make({Value("x")}, base::Mutability::Immutable);
  EXPECT_THROW(pop(*queue), base::Exception);
  base::ArrayRef empty = base::Array::make(base::Mutability::Immutable);
  EXPECT_TRUE(pop(*empty).isNull());
}

// The stored value must itself be text: "TRUE" matches "true", but the boolean true does not, and
// the number 1 does not match "1".
TEST(OptionLookupTest, ExistsValueMatchesTextOnlyIgnoringCase) {
  base::DictionaryRef options = base::Dictionary::make({{"text", Value("TRUE")},
                                                        {"flag", Value(true)},
                                                        {"number", Value(1)},
                                                        {"other", Value("false")}});
  EXPECT_TRUE(existsValue(*options, "true", "text"));
  EXPECT_FALSE(existsValue(*options, "true", "flag"));
  EXPECT_FALSE(existsValue(*options, "1", "number"));
  EXPECT_FALSE(existsValue(*options, "true", "other"));
  EXPECT_FALSE(existsValue(*options, "true", "missing"));
}

TEST(OptionLookupTest, IntegerValueIsClampedWithUnsignedBounds) {
  // The two numbers are the lowest and highest result, not a start and a length: 5000 becomes
  // 1000, not 1040.
  const Range range{40, 1000};
  struct Case {
    const char* name;
    Value value;  // null: key absent
    int64_t expected;
  } cases[] = {
      {"below the lower bound", Value(10), 40},
      {"above the upper bound", Value(5000), 1000},
      {"inside", Value(500), 500},
      {"negative compares as very large", Value(-5), 1000},
      {"text by its leading number", Value("77px"), 77},
      {"real truncated", Value(99.9), 99},
      {"absent key takes the default", Value(), 100},
  };
  for (const auto& c : cases) {
    base::DictionaryRef options = base::Dictionary::make();
    // Leaves the key out for a null value, so that the row tests an absent key and not a stored
    // null.
    if (!c.value.isNull()) options->set("quality", c.value);
    EXPECT_EQ(integerValueForKey(*options, "quality", 100, range), c.expected) << c.name;
  }
  // The default is clamped as well.
  EXPECT_EQ(integerValueForKey(*base::Dictionary::make(), "quality", -1, range), 1000);
}

TEST(OptionLookupTest, TypeQueries) {
  base::DictionaryRef options = base::Dictionary::make({{"list", base::makeArray({Value(1)})},
                                                        {"nothing", Value()},
                                                        {"flag", Value(false)},
                                                        {"count", Value(3)},
                                                        {"name", Value("n")}});
  // Two rows are easy to get wrong: a boolean counts as a number, and a missing key is not null,
  // since only a stored null is.
  struct Case {
    const char* key;
    bool isArray, isNull, isNumber, isString;
  } cases[] = {
      {"list", true, false, false, false}, {"nothing", false, true, false, false},
      {"flag", false, false, true, false}, {"count", false, false, true, false},
      {"name", false, false, false, true}, {"missing", false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valueForKeyIsArray(*options, c.key), c.isArray) << c.key;
    EXPECT_EQ(valueForKeyIsNull(*options, c.key), c.isNull) << c.key;
    EXPECT_EQ(valueForKeyIsNumber(*options, c.key), c.isNumber) << c.key;
    EXPECT_EQ(valueForKeyIsString(*options, c.key), c.isString) << c.key;
  }

  // Present: every given out-parameter is written. Absent: they are left untouched.
  bool isArray = false, isNull = true, isNumber = true, isString = true;
  // The flags start out as the opposite of what "list" must give, so one that is not written fails
  // the checks below.
  EXPECT_TRUE(typeValueForKey(*options, "list", &isArray, &isNull, &isNumber, &isString));
  EXPECT_TRUE(isArray);
  EXPECT_FALSE(isNull || isNumber || isString);
  // The call returns true for the missing key as well, so its result does not tell whether the key
  // exists; only the untouched flags do.
  isArray = isNull = isNumber = isString = true;
  EXPECT_TRUE(typeValueForKey(*options, "missing", &isArray, &isNull, &isNumber, &isString));
  EXPECT_TRUE(isArray && isNull && isNumber && isString);
  // Null may be passed for an answer the caller does not need.
  EXPECT_TRUE(typeValueForKey(*options, "name", nullptr, nullptr, nullptr, &isString));
}

// "Camera" and "CAMERA" fold into one key, so three entries become two and the later value,
// PTCamera2, stays. Only keys are lowered; the values keep their case.
TEST(LowercaseKeysTest, LowerCasesKeysAndLaterDuplicatesWin) {
  base::DictionaryRef map = base::Dictionary::make({{"com.portico.File", Value("PTFile")},
                                                    {"Camera", Value("PTCamera")},
                                                    {"CAMERA", Value("PTCamera2")}});
  base::DictionaryRef lower = dictionaryWithLowercaseKeys(*map);
  EXPECT_TRUE(lower->isMutable());
  EXPECT_EQ(lower->count(), 2u);
  EXPECT_EQ(lower->get("com.portico.file"), Value("PTFile"));
  EXPECT_EQ(lower->get("camera"), Value("PTCamera2"));
  EXPECT_FALSE(lower->contains("Camera"));
}

}  // namespace
}  // namespace portico::container
