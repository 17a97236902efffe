/*
 * Checks Value, which holds null, a boolean, a number, text, data, a date, an array or a
 * dictionary. Copying a Value shares its container, while deepCopy builds separate containers at
 * every depth and sets whether they may change; several tests tell the two apart by changing one
 * side and reading the other. An immutable container answers a change with an Exception. The typed
 * accessors give an empty or null result for another type, whereas intValue, doubleValue and
 * boolValue convert what they can and otherwise give zero or false.
 */
#include "base/Value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>

#include "base/Exception.h"
#include "base/ValueStorage.h"

namespace portico::base {
namespace {

TEST(ValueTest, DictionaryKeepsInsertionOrderThroughReplaceRemoveAndCopies) {
  DictionaryRef d = Dictionary::make();
  for (const char* k : {"zeta", "alpha", "mid", "beta", "omega"}) d->set(k, Value(k));
  d->set("alpha", Value(1));  // replacing keeps the position
  // Taking out an entry in the middle moves beta and omega up one place, so a lookup that relied
  // on their old positions would go wrong.
  d->remove("mid");
  d->set("mid", Value(2));  // re-adding goes to the end
  std::vector<std::string> expected = {"zeta", "alpha", "beta", "omega", "mid"};
  EXPECT_EQ(d->keys(), expected);
  // Lookups still find every key after the positions shifted.
  EXPECT_EQ(d->get("alpha"), Value(1));
  EXPECT_EQ(d->get("omega"), Value("omega"));
  EXPECT_EQ(d->get("mid"), Value(2));
  EXPECT_FALSE(d->contains("missing"));
  // A missing key reads as a null Value and does not throw.
  EXPECT_TRUE(d->get("missing").isNull());

  // Both kinds of copy have to carry the order over, not just the entries.
  EXPECT_EQ(d->copy(Mutability::Immutable)->keys(), expected);
  EXPECT_EQ(Value(d).deepCopy(Mutability::Mutable).asDictionary()->keys(), expected);
}

TEST(ValueTest, ASharedTextIsAStringLikeAnyOther) {
  const std::string text = "a text long enough to be worth sharing, 12";
  Value shared = ValueStorage::sharedText(TextRef(SharedText::make(text.data(), text.size())));
  Value copy = shared;
  EXPECT_EQ(shared.type(), ValueType::String);
  EXPECT_TRUE(copy.isString());
  ASSERT_TRUE(copy.asString().has_value());
  EXPECT_EQ(*copy.asString(), text);
  // Copies share the one text.
  EXPECT_EQ(copy.asString()->data(), shared.asString()->data());
  EXPECT_EQ(shared, Value(text));
  EXPECT_NE(shared, Value("other"));
  EXPECT_EQ(shared.intValue(), 0);
  // The conversions treat a shared text like an ordinary one: the leading 12 is read and "abc"
  // ignored.
  EXPECT_EQ(ValueStorage::sharedText(TextRef(SharedText::make("12abc", 5))).intValue(), 12);
  EXPECT_EQ(shared.debugDescription(), "\"" + text + "\"");
  Value moved = std::move(copy);
  EXPECT_EQ(*moved.asString(), text);
}

// Texts up to the length a value holds inside itself and beyond it, made every way, read back
// the same through copies, assignments and moves; a moved-from value is null.
TEST(ValueTest, TextsOfEveryLengthAroundTheInlineLimitSurviveCopiesAndMoves) {
  for (size_t n : {size_t{0}, size_t{1}, Value::kInlineText - 1, Value::kInlineText,
                   Value::kInlineText + 1, size_t{100}}) {
    std::string text(n, 'x');
    // A running alphabet instead of one repeated letter, so that bytes taken from the wrong offset
    // show up.
    for (size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + i % 26);
    SCOPED_TRACE(n);
    std::vector<Value> made = {Value(text.c_str()), Value(std::string(text)),
                               Value(std::string_view(text)),
                               Value(std::in_place_type<std::string>, text.data(), text.size())};
    for (const Value& v : made) {
      EXPECT_TRUE(v.isString());
      EXPECT_EQ(*v.asString(), text);
      Value copy = v;
      // Starts as an integer, so the assignment must also replace a value of another type.
      Value assigned(1);
      assigned = copy;
      Value moved = std::move(copy);
      // Reading copy after the move is intended: Value promises null here, where a moved-from
      // std::string promises no particular content.
      EXPECT_TRUE(copy.isNull());
      EXPECT_EQ(*assigned.asString(), text);
      EXPECT_EQ(*moved.asString(), text);
      EXPECT_EQ(moved, v);
    }
  }
}

TEST(ValueTest, ForEachStopsWhenTheVisitorSaysSo) {
  DictionaryRef d = Dictionary::make({{"a", 1}, {"b", 2}, {"c", 3}});
  std::vector<std::string> seen;
  // The visitor records a key before it answers, so "b" is seen although it ends the walk, and "c"
  // is not reached.
  d->forEach([&](const std::string& k, const Value&) {
    seen.push_back(k);
    return k != "b";
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

TEST(ValueTest, MutatingImmutableContainersThrows) {
  ArrayRef a = Array::make({Value(1), Value(2)}, Mutability::Immutable);
  DictionaryRef d = Dictionary::make({{"k", 1}}, Mutability::Immutable);
  // Wrapping each change in a function lets the loop run it in its own try block, so one that
  // fails to throw is reported by name and the others still run.
  std::vector<std::pair<const char*, std::function<void()>>> mutations = {
      {"append", [&] { a->append(Value(3)); }},
      {"insert", [&] { a->insert(0, Value(3)); }},
      {"removeAt", [&] { a->removeAt(0); }},
      {"replace", [&] { a->replace(0, Value(3)); }},
      {"removeAll array", [&] { a->removeAll(); }},
      {"set", [&] { d->set("k", Value(2)); }},
      {"remove", [&] { d->remove("k"); }},
      {"removeAll dictionary", [&] { d->removeAll(); }},
  };
  for (auto& [name, mutate] : mutations) {
    try {
      mutate();
      ADD_FAILURE() << name << " did not throw";
    } catch (const Exception& e) {
      EXPECT_EQ(e.name(), kInternalInconsistencyException) << name;
    }
  }
  // A change must be refused before it takes effect: after the eight attempts the array still has
  // both items and "k" is still 1.
  EXPECT_EQ(a->count(), 2u);
  EXPECT_EQ(d->get("k"), Value(1));
}

TEST(ValueTest, ImmutableCopiesOfMutableContainersRefuseMutationAtEveryDepth) {
  Value v = makeDictionary({{"list", makeArray({1, 2})}, {"inner", makeDictionary({{"x", 1}})}});
  Value frozen = v.deepCopy(Mutability::Immutable);
  // Freezing the outer dictionary alone would let this append through, since it goes straight to
  // the inner array.
  EXPECT_THROW(frozen.asDictionary()->get("list").asArray()->append(Value(3)), Exception);
  EXPECT_THROW(frozen.asDictionary()->get("inner").asDictionary()->set("y", Value(2)), Exception);
  // The mutable original is untouched and still mutable.
  v.asDictionary()->get("list").asArray()->append(Value(3));
  // The original's list now has three items; two here show that the frozen copy has a list of its
  // own.
  EXPECT_EQ(frozen.asDictionary()->get("list").asArray()->count(), 2u);
}

TEST(ValueTest, IndexPastTheEndThrowsRangeException) {
  ArrayRef a = Array::make({Value(1)});
  try {
    (void)a->at(1);
    ADD_FAILURE() << "at(1) did not throw";
  } catch (const Exception& e) {
    // The name is checked as well as the type, because a refused change throws the same Exception
    // type under another name.
    EXPECT_EQ(e.name(), kRangeException);
  }
  // insert takes positions 0 to count(), but at and removeAt stop at count() - 1. With one item, 2
  // and 1 are the first positions out of range.
  EXPECT_THROW(a->insert(2, Value(0)), Exception);
  EXPECT_THROW(a->removeAt(1), Exception);
  EXPECT_NO_THROW(a->insert(1, Value(0)));  // inserting at count() appends
}

TEST(ValueTest, IntegerWidthAndSignednessSurviveCopies) {
  // The shift binds tighter than the |, so this is 2^63 + 5. Read as a signed number it would be
  // negative.
  const uint64_t big = uint64_t{1} << 63 | 5;  // above INT64_MAX
  struct Case {
    Value value;
    IntegerWidth width;
    bool isUnsigned;
    // Holds 64 bits whatever the width. A negative number is sign-extended, so -7 has the same
    // bits at 32 and 64 bits and the width field alone tells them apart.
    uint64_t bits;
  };
  std::vector<Case> cases = {
      {Value(-7), IntegerWidth::k32, false, static_cast<uint64_t>(int64_t{-7})},
      {Value::integer(-7), IntegerWidth::k64, false, static_cast<uint64_t>(int64_t{-7})},
      {Value::integer(42, IntegerWidth::k32), IntegerWidth::k32, false, 42},
      {Value(int64_t{1} << 40), IntegerWidth::k64, false, uint64_t{1} << 40},
      {Value::unsignedInteger(big), IntegerWidth::k64, true, big},
      {Value(std::numeric_limits<uint64_t>::max()), IntegerWidth::k64, true,
       std::numeric_limits<uint64_t>::max()},
  };
  for (const Case& c : cases) {
    // Nesting the number in both kinds of container makes the copies below pass through an array
    // and a dictionary.
    Value container = makeDictionary({{"n", makeArray({c.value})}});
    // Tries a plain copy that shares, deep copies of both kinds, and a copy made by the dictionary
    // itself.
    for (const Value& copy : {container, container.deepCopy(Mutability::Mutable),
                              container.deepCopy(Mutability::Immutable),
                              Value(container.asDictionary()->copy(Mutability::Immutable))}) {
      // Kept in a variable because asInteger returns a pointer, and n has to live as long as i is
      // used.
      Value n = copy.asDictionary()->get("n").asArray()->at(0);
      const Integer* i = n.asInteger();
      ASSERT_NE(i, nullptr) << c.value.debugDescription();
      EXPECT_EQ(i->width, c.width) << c.value.debugDescription();
      EXPECT_EQ(i->isUnsigned, c.isUnsigned) << c.value.debugDescription();
      EXPECT_EQ(i->bits, c.bits) << c.value.debugDescription();
    }
  }
  Value huge = Value::unsignedInteger(big);
  EXPECT_EQ(huge.asUInt64(), big);
  // An integer outside the asked range gives an empty result instead of wrapping round: 2^63 + 5
  // is too large for int64_t, and -1 is too small for uint64_t.
  EXPECT_FALSE(huge.asInt64().has_value());
  EXPECT_FALSE(Value(-1).asUInt64().has_value());
  EXPECT_EQ(Value(-1).asInt64(), -1);
}

TEST(ValueTest, DeepCopySharesNoContainer) {
  Value original = makeArray({makeDictionary({{"k", makeArray({1})}})});
  Value copy = original.deepCopy(Mutability::Mutable);
  EXPECT_EQ(copy, original);
  // Changes the innermost of three nested containers, where a copy that was deep only at the top
  // would still be shared.
  copy.asArray()->at(0).asDictionary()->get("k").asArray()->append(Value(2));
  EXPECT_EQ(original.asArray()->at(0).asDictionary()->get("k").asArray()->count(), 1u);
  // A plain copy of the Value shares the container.
  Value shared = original;
  shared.asArray()->append(Value(9));
  EXPECT_EQ(original.asArray()->count(), 2u);
}

TEST(ValueTest, TypedAccessorsAreEmptyOnTheWrongType) {
  // A numeric text on purpose: intValue would convert it, but these accessors go by the type held.
  Value s("12");
  EXPECT_FALSE(s.asBool().has_value());
  EXPECT_EQ(s.asInteger(), nullptr);
  EXPECT_FALSE(s.asInt64().has_value());
  EXPECT_FALSE(s.asDouble().has_value());
  EXPECT_EQ(s.asData(), nullptr);
  EXPECT_FALSE(s.asDate().has_value());
  EXPECT_EQ(s.asArray(), nullptr);
  EXPECT_EQ(s.asDictionary(), nullptr);
  EXPECT_FALSE(Value(1).asString().has_value());
  // A boolean does not count as an integer here, although intValue turns true into 1.
  EXPECT_FALSE(Value(true).asInt64().has_value());
  EXPECT_FALSE(Value(1.5).asInt64().has_value());
  // A null container reference becomes a null Value, not an empty array or dictionary.
  EXPECT_TRUE(Value(ArrayRef()).isNull());
  EXPECT_TRUE(Value(DictionaryRef()).isNull());
}

TEST(ValueTest, Equality) {
  // Integers and doubles compare by numeric value, while booleans and texts stay apart from
  // numbers.
  EXPECT_EQ(Value(1), Value(1.0));
  EXPECT_EQ(Value(1), Value::integer(1));  // width does not take part
  EXPECT_NE(Value(true), Value(1));
  EXPECT_NE(Value(-1), Value(std::numeric_limits<uint64_t>::max()));  // same bits, other value
  EXPECT_NE(Value("1"), Value(1));
  EXPECT_EQ(Value(Bytes{1, 2}), Value::data("\x01\x02", 2));
  EXPECT_EQ(Value(Date{5}), Value(Date{5}));
  EXPECT_EQ(Value(), Value(nullptr));
  // Containers compare deeply; dictionary order does not matter for equality.
  EXPECT_EQ(makeDictionary({{"a", 1}, {"b", makeArray({2})}}),
            makeDictionary({{"b", makeArray({2})}, {"a", 1}}, Mutability::Immutable));
  // An extra key makes them differ, so comparing only the keys of the first dictionary would not
  // be enough.
  EXPECT_NE(makeDictionary({{"a", 1}}), makeDictionary({{"a", 1}, {"b", 2}}));
  EXPECT_NE(makeArray({1, 2}), makeArray({2, 1}));
}

TEST(ValueTest, MessageStyleConversionsOfText) {
  struct Case {
    const char* text;
    int64_t intValue;
    double doubleValue;
    bool boolValue;
  };
  // Each column follows its own rule. For "1e3" the integer reading stops at the e and gives 1,
  // while the double reading takes the exponent and gives 1000. The twenty nines exceed int64_t
  // and stop at its maximum. "YES" and "true" have no number in them yet count as true, so
  // boolValue cannot rest on intValue alone.
  const Case cases[] = {
      {"12abc", 12, 12, true},
      {"  -3.5x", -3, -3.5, true},
      {"abc", 0, 0, false},
      {"", 0, 0, false},
      {"YES", 0, 0, true},
      {"true", 0, 0, true},
      {"no", 0, 0, false},
      {"007", 7, 7, true},
      {"+0", 0, 0, false},
      {"1e3", 1, 1000, true},
      {"0x10", 0, 0, false},
      {"inf", 0, 0, false},
      {"99999999999999999999", std::numeric_limits<int64_t>::max(), 1e20, true},
  };
  for (const Case& c : cases) {
    Value v(c.text);
    EXPECT_EQ(v.intValue(), c.intValue) << c.text;
    EXPECT_DOUBLE_EQ(v.doubleValue(), c.doubleValue) << c.text;
    EXPECT_EQ(v.boolValue(), c.boolValue) << c.text;
  }
  EXPECT_EQ(Value().intValue(), 0);
  // The fraction is dropped, not rounded.
  EXPECT_EQ(Value(2.9).intValue(), 2);
  EXPECT_EQ(Value(true).intValue(), 1);
}

TEST(ValueTest, DebugDescriptionShowsWidthAndOrder) {
  Value v = makeDictionary({{"b", Value(1)}, {"a", Value::unsignedInteger(2)}, {"c", 1.5}});
  // The entries come out as inserted, "b" before "a", not sorted. 1i32 marks a 32-bit integer and
  // 2u an unsigned one, so a width or sign lost on the way would be visible in a log.
  EXPECT_EQ(v.debugDescription(), "{\"b\": 1i32, \"a\": 2u, \"c\": 1.5}");
}

}  // namespace
}  // namespace portico::base
