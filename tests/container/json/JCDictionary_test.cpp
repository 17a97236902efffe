/*
 * Tests the open-addressing dictionary behind decoded JSON objects: its capacity steps, slot
 * placement, enumeration, and its refusal of changes while immutable or being enumerated.
 * Placement is judged against a small linear-probing model written here, and long runs of random
 * changes against std::map. The model and the shared-home test both take a key's home slot as
 * stringHash modulo capacity, so a change to hashing, probing or growth in the dictionary has to
 * be matched in them.
 */
#include "container/json/JCDictionary.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "container/json/JSON.h"
#include "tests/support/Assertions.h"

namespace portico::container::json {
namespace {

using base::Value;

std::shared_ptr<JCDictionary> decodeDictionary(std::string_view text, bool makeMutable) {
  base::Result<Value> result =
      makeMutable ? mutableObjectFromJSONString(text) : objectFromJSONString(text);
  EXPECT_OK(result);
  auto dictionary = std::dynamic_pointer_cast<JCDictionary>(result.value().asDictionary());
  EXPECT_NE(dictionary, nullptr);
  return dictionary;
}

TEST(JCDictionary, CapacityTable) {
  struct Case {
    size_t count;
    size_t capacity;
  };
  // The counts sit on both sides of the steps: 5 pairs still fit 7 slots but 6 need 13, and 95 fit
  // 127 but 96 need 191. Some slots stay free, which linear probing needs to end a search for an
  // absent key.
  for (const Case& c :
       {Case{0, 0}, Case{1, 3}, Case{2, 3}, Case{3, 7}, Case{5, 7}, Case{6, 13}, Case{10, 13},
        Case{11, 23}, Case{17, 23}, Case{18, 41}, Case{53, 71}, Case{54, 127}, Case{64, 127},
        Case{65, 127}, Case{95, 127}, Case{96, 191}, Case{355569362, 472907251}}) {
    EXPECT_EQ(JCDictionary::capacityForCount(c.count), c.capacity) << c.count;
  }
  // One pair beyond the last step gives an empty optional, not a clamped capacity.
  EXPECT_FALSE(JCDictionary::capacityForCount(355569363).has_value());
}

TEST(JCDictionary, EmptyObjectGrowsOnFirstSet) {
  auto d = decodeDictionary("{}", true);
  EXPECT_EQ(d->capacity(), 0u);
  // With capacity 0 there is no home slot, and a hash modulo 0 is undefined, so lookups must
  // answer null before probing.
  EXPECT_EQ(d->find("a"), nullptr);
  EXPECT_EQ(d->find(""), nullptr);
  d->set("a", Value(1));
  EXPECT_EQ(d->capacity(), 3u);
  d->set("b", Value(2));
  EXPECT_EQ(d->capacity(), 3u);
  d->set("c", Value(3));  // the third pair grows the table to 7 slots
  EXPECT_EQ(d->capacity(), 7u);
  for (const char* key : {"a", "b", "c"}) EXPECT_NE(d->find(key), nullptr) << key;
  EXPECT_EQ(d->get("b"), Value(2));
}

TEST(JCDictionary, ImmutableRefusesEveryMutation) {
  auto d = decodeDictionary(R"({"a":1})", false);
  uint64_t before = d->mutations();
  EXPECT_EQ(before, 0u);
  struct Mutation {
    const char* selector;
    std::function<void()> call;
  };
  // Each call would change the contents if let through: a new key, a key that is present, and a
  // table that is not empty.
  for (const Mutation& m : {Mutation{"setObject:forKey:", [&] { d->set("b", Value()); }},
                            Mutation{"removeObjectForKey:", [&] { d->remove("a"); }},
                            Mutation{"removeAllObjects", [&] { d->removeAll(); }}}) {
    try {
      m.call();
      ADD_FAILURE() << m.selector;
    } catch (const base::Exception& e) {
      EXPECT_EQ(e.name(), base::kInternalInconsistencyException);
      EXPECT_EQ(e.reason(), std::string("*** -[JCDictionary ") + m.selector +
                                "]: mutating method sent to immutable object");
    }
  }
  EXPECT_EQ(d->count(), 1u);
  EXPECT_EQ(d->mutations(), 0u);
}

TEST(JCDictionary, EnumeratesInSlotOrder) {
  auto d = decodeDictionary(R"({"one":1,"two":2,"three":3,"four":4,"five":5})", false);
  std::vector<std::string> bySlot;
  for (size_t slot = 0; slot < d->capacity(); ++slot) {
    if (const JCHashTableEntry* e = d->entryAtSlot(slot)) bySlot.push_back(e->key);
  }
  EXPECT_EQ(d->keys(), bySlot);
  auto enumerator = d->keyEnumerator();
  std::optional<std::string> firstKey = enumerator->nextObject();
  ASSERT_TRUE(firstKey.has_value());
  EXPECT_EQ(*firstKey, bySlot[0]);
  std::vector<std::string> rest(bySlot.begin() + 1, bySlot.end());
  // The enumerator keeps its position, so allObjects returns what follows the first key and leaves
  // nothing for nextObject.
  EXPECT_EQ(enumerator->allObjects(), rest);
  EXPECT_FALSE(enumerator->nextObject().has_value());
  // Neither text order nor sorted order for these keys.
  EXPECT_NE(bySlot, (std::vector<std::string>{"one", "two", "three", "four", "five"}));
}

// A decoded object's pairs sit where adding them in text order to an open-addressing table
// with linear probing puts them (a repeated key removing its earlier pair with a back-shift), for
// table sizes from the smallest to ones of thousands of slots.
TEST(JCDictionary, DecodedPairsTakeTheirLinearProbingSlots) {
  struct Model {
    std::vector<std::optional<std::string>> slots;
    size_t home(const std::string& key) const { return stringHash(key) % slots.size(); }
    // Probes from the home slot until the key finds an empty one. A repeated key is first taken
    // out and then placed again, so it may end in a different slot from before.
    void add(const std::string& key) {
      size_t n = slots.size();
      for (size_t i = 0, slot = home(key); i < n; ++i, slot = (slot + 1) % n) {
        // The back-shift can refill this slot at once, and then the probe goes on. With A, B and
        // C, all of home 4, in slots 4, 5 and 6, adding A again moves B to 4 and C to 5, and A
        // lands in 6.
        if (slots[slot] == key) remove(slot);
        if (!slots[slot]) {
          slots[slot] = key;
          return;
        }
      }
    }
    // Empties the slot, then places the rest of the run again up to the next empty slot. Without
    // this, a lookup would stop at the hole and miss keys that were displaced past it.
    void remove(size_t removed) {
      size_t n = slots.size();
      slots[removed].reset();
      for (size_t i = 0; i < n; ++i) {
        size_t slot = (removed + 1 + i) % n;
        if (!slots[slot]) break;
        std::string key = *slots[slot];
        // Emptied before probing, so that a key which cannot move closer to home falls back into
        // its own slot.
        slots[slot].reset();
        size_t to = home(key);
        while (slots[to]) to = (to + 1) % n;
        slots[to] = key;
      }
    }
  };
  // Values are numbers, or texts too long for a string's own buffer (each released once when
  // the dictionary or its document goes, also after a repeated key moved pairs).
  const auto valueOf = [](size_t i, bool texts) {
    return texts ? Value("a text too long to be kept inline, number " + std::to_string(i))
                 : Value(static_cast<int>(i));
  };
  // Decodes one object and compares it slot by slot with the model. Occurrence i of a key carries
  // value i, so a repeat that kept the wrong value shows up. A failed ASSERT here leaves the
  // lambda, not the whole test.
  const auto check = [&](const std::vector<std::string>& keys, bool makeMutable, bool texts) {
    std::string text = "{";
    for (size_t i = 0; i < keys.size(); ++i) {
      text += (i ? ",\"" : "\"") + keys[i] + "\":";
      text += texts ? "\"" + std::string(*valueOf(i, true).asString()) + "\"" : std::to_string(i);
    }
    text += "}";
    auto d = decodeDictionary(text, makeMutable);
    ASSERT_NE(d, nullptr);
    Model model;
    // Sized by all occurrences, repeats included: 9 distinct keys with 2 repeats make 11, which
    // gives 23 slots where 9 alone would get 13.
    model.slots.resize(*JCDictionary::capacityForCount(keys.size()));
    for (const std::string& key : keys) model.add(key);
    ASSERT_EQ(d->capacity(), model.slots.size()) << text;
    size_t count = 0;
    for (size_t slot = 0; slot < d->capacity(); ++slot) {
      const JCHashTableEntry* e = d->entryAtSlot(slot);
      ASSERT_EQ(e != nullptr, model.slots[slot].has_value()) << text << " slot " << slot;
      if (e == nullptr) continue;
      ++count;
      EXPECT_EQ(e->key.text(), *model.slots[slot]) << text << " slot " << slot;
      EXPECT_EQ(e->keyHash, stringHash(*model.slots[slot]));
    }
    EXPECT_EQ(d->count(), count);
    // Each key holds the value of its last occurrence.
    for (size_t i = 0; i < keys.size(); ++i) {
      // Searches from the end, and stops at i at the latest, where the key matches itself.
      size_t last = keys.size() - 1;
      while (keys[last] != keys[i]) --last;
      EXPECT_EQ(d->get(keys[i]), valueOf(last, texts)) << keys[i];
    }
  };
  for (size_t count : {1, 2, 4, 9, 17, 30, 32, 33, 54, 95, 150, 250, 330, 500, 800, 1300, 2100}) {
    // Objects of one shape (the same keys in the same order) met again and again, objects of
    // other shapes with as many keys in between, and shapes with repeated keys (each repeat moves
    // its pair).
    std::vector<std::vector<std::string>> shapes;
    for (size_t variant = 0; variant < 3; ++variant) {
      std::vector<std::string> keys;
      for (size_t i = 0; i < count; ++i) {
        // Since 10007 is prime, multiplying by 7919 modulo 10007 gives distinct numbers for these
        // counts, in scattered order: 0, 7919, 5831 and so on. Adding variant * 10007 keeps the
        // three variants' keys apart.
        keys.push_back("key" + std::to_string(i * 7919 % 10007 + variant * 10007));
      }
      shapes.push_back(keys);
      // Bounded by count and not by the growing size, so the keys repeated are the original ones
      // at 0, 5, 10 and so on.
      for (size_t i = 0; i < count; i += 5) keys.push_back(keys[i]);
      shapes.push_back(keys);
    }
    // The first round uses numbers as values and the second long texts, so the same shapes come
    // back with values that own memory.
    for (size_t round = 0; round < 2; ++round) {
      for (const auto& keys : shapes) {
        for (bool makeMutable : {false, true}) check(keys, makeMutable, round == 1);
      }
    }
  }
}

TEST(JCDictionary, MutatingDuringForEachThrows) {
  // Two pairs fill a 3-slot table as far as it goes, so the new key set inside the callback would
  // also call for a larger table.
  auto d = decodeDictionary(R"({"a":1,"b":2})", true);
  EXPECT_THROW(d->forEach([&](const std::string&, const Value&) {
    d->set("c", Value(3));
    return true;
  }),
               base::Exception);
}

// Keys that all share one home slot in a 13-slot table force long probe runs and back-shifts.
TEST(JCDictionary, RemovalKeepsDisplacedPairsReachable) {
  auto d = decodeDictionary("{}", true);
  std::vector<std::string> sameHome;
  for (int i = 0; sameHome.size() < 5; ++i) {
    std::string key = "k" + std::to_string(i);
    // Picks keys by their home in a 13-slot table; at another capacity they would scatter, hence
    // the capacity check below.
    if (stringHash(key) % 13 == 4) sameHome.push_back(key);
  }
  std::vector<std::string> others = {"x", "y", "z"};
  for (const auto& k : sameHome) d->set(k, Value(k));
  for (const auto& k : others) d->set(k, Value(k));
  ASSERT_EQ(d->capacity(), 13u);
  // Takes out the first and the third of the colliding keys, leaving 8 - 2 = 6 pairs, so the
  // others must be found again across both gaps.
  d->remove(sameHome[0]);
  d->remove(sameHome[2]);
  EXPECT_EQ(d->count(), 6u);
  for (size_t i : {1, 3, 4}) EXPECT_EQ(d->get(sameHome[i]), Value(sameHome[i])) << i;
  for (const auto& k : others) EXPECT_EQ(d->get(k), Value(k));
  EXPECT_EQ(d->find(sameHome[0]), nullptr);
}

TEST(JCDictionary, RandomisedAgainstStdMap) {
  // The fixed seed makes a failure repeatable, and 700 possible keys over 20000 steps make
  // overwrites and removals of present keys frequent.
  std::mt19937 random(12345);
  auto d = decodeDictionary(R"({"seed":0})", true);
  std::map<std::string, int> model{{"seed", 0}};
  for (int step = 0; step < 20000; ++step) {
    std::string key = "key" + std::to_string(random() % 700);
    int operation = static_cast<int>(random() % 10);
    if (operation < 6) {
      d->set(key, Value(step));
      model[key] = step;
    } else if (operation < 9) {
      d->remove(key);
      model.erase(key);
    } else if (step % 5000 == 0) {
      // Reached at steps 0, 5000, 10000 and 15000 at the most, and there only when the draw was 9,
      // so the table has long stretches in which to grow.
      d->removeAll();
      model.clear();
    }
    if (step % 997 == 0 || step == 19999) {
      ASSERT_EQ(d->count(), model.size()) << step;
      for (const auto& [k, v] : model) ASSERT_EQ(d->get(k), Value(v)) << k << " at " << step;
      size_t visited = 0;
      // The lookups above prove that the model's pairs are in the dictionary; this pass proves the
      // reverse, since model.at throws for a key the model lacks.
      d->forEach([&](const std::string& k, const Value& v) {
        ++visited;
        EXPECT_EQ(model.at(k), v.intValue());
        return true;
      });
      ASSERT_EQ(visited, model.size());
    }
  }
  EXPECT_NE(d->mutations(), 0u);
}

}  // namespace
}  // namespace portico::container::json
