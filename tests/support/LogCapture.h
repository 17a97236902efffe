#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/Log.h"

namespace portico::testing {

// Collects the lines written with base::log while it is capturing (from start() until it is
// destroyed, which restores the default sink). Thread-safe.
class LogCapture {
 public:
  LogCapture() = default;
  ~LogCapture() {
    if (capturing_) base::setLogSink({});
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void start() {
    capturing_ = true;
    base::setLogSink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  // True when a captured line contains `text`.
  bool contains(std::string_view text) const {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;  // guards lines_
  std::vector<std::string> lines_;
  bool capturing_ = false;
};

}  // namespace portico::testing
