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

// Servers spell media types in any case; a suffix names the family only after a subtype of its
// own.
TEST(MIMETypeTest, TellsJSONAndXMLTypes) {
  struct Case {
    const char* type;
    bool json;
    bool xml;
  };
  const Case cases[] = {
      {"application/json", true, false},
      {"Application/JSON", true, false},
      {" text/json ", true, false},
      {"application/problem+json", true, false},
      {"text/xml", false, true},
      {"APPLICATION/XML", false, true},
      {"application/soap+xml", false, true},
      {"image/svg+XML", false, true},
      {"application/+json", false, false},
      {"+xml", false, false},
      {"application/jsonp", false, false},
      {"text/xmlish", false, false},
      {"text/html", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isJSONMIMEType(c.type), c.json) << c.type;
    EXPECT_EQ(isXMLMIMEType(c.type), c.xml) << c.type;
  }
}

}  // namespace
}  // namespace portico::platform::net
