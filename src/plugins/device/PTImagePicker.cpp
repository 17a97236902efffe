/*
 * Compares dotted version texts number by number and lets a capture picker choose its
 * accessibility trait by that comparison, using the system version that make() stored.
 */
#include "plugins/device/PTImagePicker.h"

#include <cctype>

namespace portico::plugins {
namespace {

// The number at the front of `text`, and `text` past it and its dot.
uint64_t nextComponent(std::string_view& text) {
  uint64_t value = 0;
  size_t at = 0;
  while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
    value = value * 10 + static_cast<uint64_t>(text[at] - '0');
    // Capping after each digit keeps the next multiplication within 64 bits, however long the run
    // of digits is.
    if (value > UINT32_MAX) value = UINT32_MAX;
    ++at;
  }
  while (at < text.size() && text[at] != '.') ++at;
  text.remove_prefix(at < text.size() ? at + 1 : at);
  return value;
}

}  // namespace

int compareVersions(std::string_view a, std::string_view b) {
  // The loop runs until both texts are used up, and an empty one yields 0: "4" against "4.0"
  // compares 4 with 4, then 0 with 0, and gives 0.
  while (!a.empty() || !b.empty()) {
    const uint64_t x = nextComponent(a);
    const uint64_t y = nextComponent(b);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

std::shared_ptr<PTImagePicker> PTImagePicker::make(platform::ImagePickerSources sources,
                                                   std::string systemVersion) {
  std::shared_ptr<PTImagePicker> picker(new PTImagePicker());
  picker->systemVersion_ = std::move(systemVersion);
  setUp(picker, std::move(sources));
  return picker;
}

uint64_t PTImagePicker::accessibilityTraits() const {
  return compareVersions(systemVersion_, "4.0") >= 0 ? kAccessibilityTraitStartsMediaSession
                                                     : kAccessibilityTraitNone;
}

}  // namespace portico::plugins
