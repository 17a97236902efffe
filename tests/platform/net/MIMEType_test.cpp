#include "platform/net/MIMEType.h"

#include <gtest/gtest.h>

namespace portico::platform::net {
namespace {

TEST(MIMETypeTest, MapsExtensionsIgnoringCase) {
  struct Case {
    const char* extension;
    const char* type;
  };
  const Case cases[] = {
      {"html", "text/html"},       {"JPG", "image/jpeg"},
      {"Plist", "application/x-plist"}, {"json", "application/json"},
      {"", "application/octet-stream"}, {"unknownext", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mimeTypeForPathExtension(c.extension), c.type) << c.extension;
  }
}

}  // namespace
}  // namespace portico::platform::net
