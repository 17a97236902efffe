#include "platform/device/SampleFiles.h"

#include <charconv>
#include <fstream>
#include <string>

#include "base/Text.h"

namespace portico::platform {

bool takeSampleNumber(std::string_view& text, double& out) {
  std::string_view rest = base::text::trim(text);
  if (!rest.empty() && rest.front() == ',') rest = base::text::trim(rest.substr(1));
  auto result = std::from_chars(rest.data(), rest.data() + rest.size(), out);
  if (result.ec != std::errc()) return false;
  rest.remove_prefix(static_cast<size_t>(result.ptr - rest.data()));
  text = rest;
  return true;
}

base::Status readSampleLines(const std::filesystem::path& path, const char* domain,
                             const std::function<void(std::string_view line)>& line) {
  std::ifstream in(path);
  if (!in) return base::Error::withDescription(domain, 1, "The sample file cannot be read.");
  std::string text;
  while (std::getline(in, text)) {
    std::string_view trimmed = base::text::trim(text);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    line(trimmed);
  }
  return {};
}

}  // namespace portico::platform
