/*
 * Keeps header fields as a flat list of name and value pairs in order of arrival and finds them by
 * a linear scan that ignores ASCII case. Reading joins repeated names without touching the list,
 * while set() and add() fold the repeats into one entry. Only append() and the initializer list
 * leave repeats side by side, which is what values() relies on to return them separately.
 */
#include "platform/net/URLRequest.h"

#include <algorithm>

#include "base/Text.h"

namespace portico::platform::net {

using base::text::equalsIgnoringCase;

HTTPHeaderFields::HTTPHeaderFields(std::initializer_list<Entry> entries) {
  for (const auto& [name, value] : entries) append(name, value);
}

std::optional<std::string> HTTPHeaderFields::value(std::string_view name) const {
  std::optional<std::string> joined;
  for (const auto& [n, v] : entries_) {
    if (!equalsIgnoringCase(n, name)) continue;
    if (joined) {
      *joined += ", " + v;
    } else {
      // A present field with an empty value still yields an engaged optional, so callers can tell
      // it from an absent one.
      joined = v;
    }
  }
  return joined;
}

std::vector<std::string> HTTPHeaderFields::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : entries_) {
    if (equalsIgnoringCase(n, name)) out.push_back(v);
  }
  return out;
}

bool HTTPHeaderFields::contains(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return equalsIgnoringCase(e.first, name); });
}

void HTTPHeaderFields::set(std::string_view name, std::string_view value) {
  auto first = std::find_if(entries_.begin(), entries_.end(),
                            [&](const Entry& e) { return equalsIgnoringCase(e.first, name); });
  if (first == entries_.end()) {
    entries_.emplace_back(std::string(name), std::string(value));
    return;
  }
  // Only the value changes, so the entry keeps its position and its first spelling; the erase
  // below starts one past it to drop later repeats but not this entry.
  first->second = std::string(value);
  const auto firstIndex = first - entries_.begin();
  entries_.erase(std::remove_if(entries_.begin() + firstIndex + 1, entries_.end(),
                                [&](const Entry& e) { return equalsIgnoringCase(e.first, name); }),
                 entries_.end());
}

void HTTPHeaderFields::add(std::string_view name, std::string_view value) {
  // Reads the joined value first, so repeats survive the folding in set(): with "A: 1" and "A: 2",
  // adding "3" under "a" leaves the single entry "A: 1, 2, 3".
  auto current = this->value(name);
  set(name, current ? *current + ", " + std::string(value) : std::string(value));
}

void HTTPHeaderFields::append(std::string_view name, std::string_view value) {
  entries_.emplace_back(std::string(name), std::string(value));
}

void HTTPHeaderFields::appendToLast(std::string_view text) {
  // Last means last by position: set() on an existing name does not move its entry here.
  if (!entries_.empty()) entries_.back().second += text;
}

void HTTPHeaderFields::remove(std::string_view name) {
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const Entry& e) { return equalsIgnoringCase(e.first, name); }),
                 entries_.end());
}

base::DictionaryRef HTTPHeaderFields::toDictionary() const {
  auto dict = base::Dictionary::make();
  for (const auto& [name, unused] : entries_) {
    // The first spelling of a name is the key; repeats are joined under it.
    bool seen = false;
    for (const auto& key : dict->keys()) seen = seen || equalsIgnoringCase(key, name);
    // The name comes from entries_, so value() always finds it and the dereference is valid.
    if (!seen) dict->set(name, *value(name));
  }
  return dict;
}

URLRequest::URLRequest(URL url, URLRequestCachePolicy cachePolicy, double timeoutInterval)
    : url_(std::move(url)), cachePolicy_(cachePolicy), timeoutInterval_(timeoutInterval) {}

}  // namespace portico::platform::net
