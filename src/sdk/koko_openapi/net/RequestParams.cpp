/*
 * Keeps call parameters in a vector of pairs searched from the front, because they have to stay in
 * the order they were first set, which a sorted map would lose. Each lookup is linear. Writing
 * through set leaves one entry per key, which find and take rely on when they stop at the first
 * match.
 */
#include "sdk/koko_openapi/net/RequestParams.h"

#include <algorithm>
#include <cstdio>

#include "base/Number.h"

namespace portico::sdk::koko_openapi {

RequestParams::RequestParams(
    std::initializer_list<std::pair<std::string_view, std::string_view>> texts) {
  // Going through set means a repeated key keeps its first place and takes the last value: {a,1},
  // {b,2}, {a,3} becomes a=3, b=2.
  for (const auto& [key, value] : texts) set(key, std::string(value));
}

const ParamValue* RequestParams::find(std::string_view key) const {
  for (const Entry& e : entries_) {
    if (e.first == key) return &e.second;
  }
  return nullptr;
}

std::optional<std::string> RequestParams::text(std::string_view key) const {
  const ParamValue* v = find(key);
  if (!v) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  // A text may also be held inside a base::Value. A number or boolean held there gives none here,
  // while textForm converts it.
  if (const auto* value = std::get_if<base::Value>(v)) {
    if (std::optional<std::string_view> s = value->asString()) return std::string(*s);
  }
  return std::nullopt;
}

void RequestParams::set(std::string_view key, ParamValue value) {
  for (Entry& e : entries_) {
    if (e.first == key) {
      e.second = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::string(key), std::move(value));
}

void RequestParams::remove(std::string_view key) {
  std::erase_if(entries_, [&](const Entry& e) { return e.first == key; });
}

std::optional<ParamValue> RequestParams::take(std::string_view key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      // The value is moved out first, since erase destroys the entry.
      ParamValue v = std::move(it->second);
      entries_.erase(it);
      return v;
    }
  }
  return std::nullopt;
}

std::vector<std::string> RequestParams::keys() const {
  std::vector<std::string> out;
  for (const Entry& e : entries_) out.push_back(e.first);
  return out;
}

bool RequestParams::isFile(const ParamValue& value) {
  return std::holds_alternative<base::Bytes>(value) ||
         std::holds_alternative<platform::Image>(value);
}

std::optional<std::string> RequestParams::textForm(const ParamValue& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  const auto* v = std::get_if<base::Value>(&value);
  if (!v) return std::nullopt;
  if (std::optional<std::string_view> s = v->asString()) return std::string(*s);
  if (v->isBool()) return std::string(*v->asBool() ? "1" : "0");
  if (v->isInteger()) {
    const base::Integer* i = v->asInteger();
    // An unsigned value above the signed maximum would print as a negative number if it went
    // through asSigned, so the two cases stay apart.
    return i->isUnsigned ? std::to_string(i->bits) : std::to_string(i->asSigned());
  }
  if (v->isReal()) {
    return base::formatGeneral(v->doubleValue());
  }
  return std::nullopt;
}

}  // namespace portico::sdk::koko_openapi
