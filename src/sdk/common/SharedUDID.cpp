/*
 * Settles on one 40-digit identifier that several applications can share, by comparing this
 * application's record in the user defaults with copies in a fixed number of named pasteboard
 * slots. A look-up goes from the cache to the local record, then surveys the slots, creates or
 * repairs what is missing, and caches the outcome. An opt-out is a date in the record; while it
 * counts, callers get forty zeros in place of the identifier. All objects share one lock, and
 * changing the opt-out drops the cache so that the next look-up starts from storage.
 */
#include "sdk/common/SharedUDID.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <span>
#include <vector>

#include "base/Hex.h"
#include "platform/crypto/UUID.h"
#include "platform/ipc/Pasteboard.h"
#include "platform/storage/KeyedArchiver.h"
#include "platform/storage/KeyedUnarchiver.h"
#include "platform/storage/UserDefaults.h"

namespace portico::sdk::common {
namespace {

// An absent key and a value of another type both give nullopt. The text is copied, so it outlives
// the dictionary, which in the slot survey lasts for one pass only.
std::optional<std::string> textFor(const base::Dictionary& dict, std::string_view key) {
  const base::Value* value = dict.find(key);
  if (!value) return std::nullopt;
  if (std::optional<std::string_view> text = value->asString()) return std::string(*text);
  return std::nullopt;
}

base::Error makeError(const SharedUDIDNames& names, int64_t code, std::string_view description) {
  return base::Error(names.domain, code,
                     base::Dictionary::make({{"description", base::Value(description)}},
                                            base::Mutability::Immutable));
}

std::string dateText(const base::Value& date) {
  // A null value prints as "(null)" and any other non-date as its debug description, so the
  // opt-out message can be built whatever the record holds.
  auto d = date.asDate();
  if (!d) return date.isNull() ? std::string("(null)") : date.debugDescription();
  time_t t = static_cast<time_t>(d->secondsSince1970);
  struct tm tm {};
  // UTC conversion is what makes the literal "+0000" in the format true.
  gmtime_r(&t, &tm);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S +0000", &tm);
  return buffer;
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // expanded again. `from` must not be empty: it would match at every position and the loop would
  // not end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

// The shared identifier is one pasteboard item for every SDK in the process (and other
// processes): its read-modify-write is serialised here.
std::mutex& sharedUDIDLock() {
  // One mutex serves all SharedUDID objects. It is not recursive, so code holding it must not call
  // valueWithError, resetCache or setOptOut.
  static std::mutex lock;
  return lock;
}

SharedUDID::SharedUDID(SharedUDIDVariant variant, SharedUDIDServices services)
    : variant_(std::move(variant)), services_(std::move(services)) {}

// Upper-case digits are refused, so two spellings of one identifier cannot be counted as different
// candidates.
bool SharedUDID::isWellFormed(std::string_view identifier) {
  return identifier.size() == 40 && std::all_of(identifier.begin(), identifier.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Sixteen digest bytes give 32 digits and the number adds 8, which makes the 40 that isWellFormed
// asks for; 255 becomes "000000ff". A shorter digest gives a shorter text.
std::string SharedUDID::format(const base::Bytes& digest, uint32_t number) {
  std::string out = base::toHex(std::span(digest).first(std::min<size_t>(16, digest.size())));
  char word[9];
  std::snprintf(word, sizeof word, "%08x", number);
  return out + word;
}

// The result is never null: missing, empty, undecodable or non-dictionary data gives a new empty
// dictionary, which the survey then treats as a slot without an identifier.
base::DictionaryRef SharedUDID::getDictFromPasteboard(platform::Pasteboard& pasteboard,
                                                      std::string_view type) {
  auto data = pasteboard.dataForPasteboardType(type);
  if (data && !data->empty()) {
    auto object = platform::KeyedUnarchiver::unarchiveObjectWithData(*data);
    if (object.ok()) {
      if (base::DictionaryRef dict = object->value().asDictionary()) {
        return dict->copy(base::Mutability::Mutable);
      }
    }
  }
  return base::Dictionary::make();
}

void SharedUDID::setDictForPasteboard(const base::Dictionary& dict,
                                      platform::Pasteboard& pasteboard, std::string_view type) {
  auto data = platform::KeyedArchiver::archivedDataWithRootObject(
      platform::ArchiveObject(base::Value(dict.copy(base::Mutability::Immutable))));
  // A record of texts and dates always archives; should it not, the slot simply stays as it was.
  if (data.ok()) pasteboard.setData(*data, type);
}

void SharedUDID::resetCache() {
  std::lock_guard lock(sharedUDIDLock());
  cache_.reset();
}

// `error` is filled on success too, so callers must look at its code: 0 for retrieved, 1 for opted
// out, 2 for a discrepancy with the slots. Once a value is cached, the code is 0 whatever the
// first look-up reported.
std::string SharedUDID::valueWithError(base::Error* error) {
  std::lock_guard lock(sharedUDIDLock());
  const SharedUDIDNames& names = variant_.names;
  if (cache_) {
    if (error) *error = makeError(names, 0, names.protocolName + " in cache from first call");
    return *cache_;
  }

  platform::UserDefaults& defaults = *services_.userDefaults;
  std::string appId = defaults.stringForKey(variant_.appIdDefaultsKey)
                          .value_or(platform::crypto::randomUUIDString());

  base::DictionaryRef local;
  if (base::DictionaryRef stored = defaults.dictionaryForKey(names.key)) {
    local = stored->copy(base::Mutability::Mutable);
  }
  std::optional<std::string> id;
  std::optional<std::string> mySlot;
  base::Value optOutDate;
  if (local) {
    id = textFor(*local, names.key);
    mySlot = textFor(*local, names.slotKey);
    optOutDate = local->get(names.optOutKey);
  }
  // The presence of a value is the flag; its content is used only for the message.
  bool optedOut = !optOutDate.isNull();

  // Survey the slots.
  std::map<std::string, int> counts;
  std::vector<std::string> firstSeen;  // identifiers in the order first met, for stable ties
  std::optional<std::string> freeSlot;
  for (int i = 0; i < kSharedUDIDSlotCount; ++i) {
    std::string name = names.slotPrefix + std::to_string(i);
    auto pasteboard = services_.pasteboards->pasteboardWithName(name, false);
    if (!pasteboard) {
      // Only the first usable slot is remembered, so slots fill from the lowest number up.
      if (!freeSlot) freeSlot = name;
      continue;
    }
    base::DictionaryRef dict = getDictFromPasteboard(*pasteboard, names.domain);
    auto slotId = textFor(*dict, names.key);
    // Slots come from other applications: only a well-formed identifier counts as one.
    if (!slotId || !isWellFormed(*slotId)) {
      if (!freeSlot) freeSlot = name;
    } else {
      if (counts[*slotId]++ == 0) firstSeen.push_back(*slotId);
    }
    if (textFor(*dict, variant_.appIdRecordKey) == appId) {
      // A slot bearing this application's id overrides the slot name kept in the local record.
      mySlot = name;
      if (variant_.optOutFromOwnSlotAlways) {
        // In this variant the application's own slot has the last word: its date replaces the
        // local one, and a slot without a date ends the opt-out for this look-up.
        optOutDate = dict->get(names.optOutKey);
        optedOut = !optOutDate.isNull();
      } else if (optedOut) {
        // The slot is written before an opt-out and never touched by it, so a slot without a
        // date must not cancel the opt-out the local record holds; it only supplies its date.
        if (base::Value date = dict->get(names.optOutKey); !date.isNull()) optOutDate = date;
      }
    }
  }

  std::optional<std::string> mostReliable;
  int best = 0;
  for (const auto& candidate : firstSeen) {
    // The strict comparison lets the identifier met first win a tie: with slots A, B, B, A both
    // count 2 and A is chosen.
    if (counts[candidate] > best) {
      best = counts[candidate];
      mostReliable = candidate;
    }
  }

  bool save = false;
  bool compromised = false;
  if (!id) {
    // Adopting the most frequent identifier lets a newly installed application join the others;
    // one is generated only when no slot offers any.
    id = mostReliable ? *mostReliable : variant_.generate();
    if (!local) {
      local = base::Dictionary::make({{names.key, base::Value(*id)},
                                      {variant_.appIdRecordKey, base::Value(appId)},
                                      {names.createdKey, base::Value(services_.now())}});
      if (variant_.newRecordCarriesOptOut && optedOut) local->set(names.optOutKey, optOutDate);
      save = true;
    }
  } else if (mostReliable && *mostReliable != *id) {
    // The stored identifier is kept even when the slots favour another; the disagreement only
    // changes the reported code to 2.
    compromised = true;
  }

  // Write only when the application has no slot yet, or when its own slot is the free one, meaning
  // it vanished or became unreadable. If its slot is 3 and slot 1 is free, nothing is written, so
  // it does not spread over several slots.
  if (freeSlot && (!mySlot || *freeSlot == *mySlot)) {
    auto pasteboard = services_.pasteboards->pasteboardWithName(*freeSlot, true);
    if (pasteboard) {
      pasteboard->setPersistent(true);
      if (local) {
        // The slot name goes into the record before the copy is made, so that the pasteboard and
        // the user defaults hold the same name.
        local->set(names.slotKey, base::Value(*freeSlot));
        save = true;
        setDictForPasteboard(*local, *pasteboard, names.domain);
      }
    }
  }

  if (local && save) {
    defaults.setObject(names.key, base::Value(local));
    // A failed write keeps the change pending for the next synchronisation; the identifier is
    // still good for this process.
    (void)defaults.synchronize();
  }

  if (optedOut) {
    if (error) {
      std::string text = replaceAll(variant_.optedOutDescription, "%1", appId);
      *error = makeError(names, 1, replaceAll(text, "%2", dateText(optOutDate)));
    }
    // Only the returned value is masked; the real identifier stays in the stored record.
    cache_ = std::string(40, '0');
  } else {
    if (error) {
      *error = compromised
                   ? makeError(names, 2,
                               "Found a discrepancy between stored " + names.protocolName +
                                   " (reliable) and redundant copies; one of the apps on the "
                                   "device is most likely corrupting the " +
                                   names.protocolName + " protocol")
                   : makeError(names, 0, names.protocolName + " succesfully retrieved");
    }
    cache_ = *id;
  }
  return *cache_;
}

void SharedUDID::setOptOut(bool optOut) {
  // This must come before the lock is taken, since a look-up locks the same mutex. The record is
  // then read afresh from the defaults.
  value();
  std::lock_guard lock(sharedUDIDLock());
  const SharedUDIDNames& names = variant_.names;
  platform::UserDefaults& defaults = *services_.userDefaults;
  base::DictionaryRef local;
  if (base::DictionaryRef stored = defaults.dictionaryForKey(names.key)) {
    local = stored->copy(base::Mutability::Mutable);
  } else {
    local = base::Dictionary::make();
  }
  if (optOut) {
    local->set(names.optOutKey, base::Value(services_.now()));
  } else {
    local->remove(names.optOutKey);
  }
  defaults.setObject(names.key, base::Value(local));
  // As in the look-up: a failed write stays pending and is retried at the next synchronisation.
  (void)defaults.synchronize();
  // Without this, later look-ups would keep returning the value from before the change.
  cache_.reset();
}

}  // namespace portico::sdk::common
