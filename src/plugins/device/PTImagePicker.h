#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/media/ImagePicker.h"

namespace portico::plugins {

// The accessibility traits the capture picker reports, as the platform numbers them.
inline constexpr uint64_t kAccessibilityTraitNone = 0;
inline constexpr uint64_t kAccessibilityTraitStartsMediaSession = 1u << 11;

// The media capture plug-in's camera picker, carrying the request in flight. Use make(). Main
// thread only.
class PTImagePicker : public platform::ImagePicker {
 public:
  // A picker over `sources` on a system of version `systemVersion` (for its accessibility
  // traits).
  static std::shared_ptr<PTImagePicker> make(platform::ImagePickerSources sources,
                                             std::string systemVersion);

  // No operation sets it.
  int64_t quality() const { return quality_; }
  void setQuality(int64_t v) { quality_ = v; }
  // The capture request's wanted picture type ("image/png", ...), or none.
  const std::optional<std::string>& mimeType() const { return mimeType_; }
  void setMimeType(std::optional<std::string> v) { mimeType_ = std::move(v); }
  // The page's callback id of the request.
  const std::string& callbackId() const { return callbackId_; }
  void setCallbackId(std::string v) { callbackId_ = std::move(v); }

  // kAccessibilityTraitStartsMediaSession from system version 4.0 on (compared numerically),
  // kAccessibilityTraitNone before.
  uint64_t accessibilityTraits() const;

 private:
  PTImagePicker() = default;

  int64_t quality_ = 0;
  std::optional<std::string> mimeType_;
  std::string callbackId_;
  std::string systemVersion_;
};

// -1, 0 or 1 as version text `a` compares with `b` numerically, component by component ("10.0"
// after "4.0"; a missing component counts as 0).
int compareVersions(std::string_view a, std::string_view b);

}  // namespace portico::plugins
