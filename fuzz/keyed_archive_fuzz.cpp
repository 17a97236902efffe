// Feeds arbitrary bytes to the keyed unarchiver with a small registry and allow-list, the way
// pasteboard and URL payloads from other applications reach it. Whatever decodes must archive
// again.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/Exception.h"
#include "platform/storage/KeyedArchiver.h"
#include "platform/storage/KeyedUnarchiver.h"

namespace {

using portico::platform::ArchiveObject;
using portico::platform::Codable;
using portico::platform::CodingClass;
using portico::platform::CodingRegistry;
using portico::platform::KeyedArchiver;
using portico::platform::KeyedUnarchiver;

// Runs one unarchive and re-archive cycle per input. The entry point decodes the bytes through the
// shared registry, which leads to the initWithCoder methods here, then archives the result through
// the same registry. The two coder methods must agree on key and type for each field they share.
class FuzzMessage : public Codable {
 public:
  std::string codingClassName() const override { return "FuzzMessage"; }
  void encodeWithCoder(KeyedArchiver& a) const {
    a.encodeInt32("nType", type);
    a.encodeInt64("nSeq", seq);
    a.encodeFloat("width", width);
    a.encodeDouble("ratio", ratio);
    a.encodeBool("flag", flag);
    a.encodeData("raw", raw);
    a.encodeObject("object", object);
  }
  // Reads the "text" key only to exercise string decoding; the result is dropped and
  // encodeWithCoder writes no such key.
  static std::shared_ptr<FuzzMessage> initWithCoder(KeyedUnarchiver& u) {
    auto m = std::make_shared<FuzzMessage>();
    m->type = u.decodeInt32ForKey("nType");
    m->seq = u.decodeInt64ForKey("nSeq");
    m->width = u.decodeFloatForKey("width");
    m->ratio = u.decodeDoubleForKey("ratio");
    m->flag = u.decodeBoolForKey("flag");
    m->raw = u.decodeDataForKey("raw");
    (void)u.decodeStringForKey("text");
    m->object = u.decodeObjectForKey("object");
    return m;
  }

  int32_t type = 0;
  int64_t seq = 0;
  float width = 0;
  double ratio = 0;
  bool flag = false;
  portico::base::Bytes raw;
  ArchiveObject object;
};

// Reads nothing from the coder, so the inherited encodeWithCoder writes the field defaults, such
// as nType 0.
class FuzzSubMessage : public FuzzMessage {
 public:
  std::string codingClassName() const override { return "FuzzSubMessage"; }
  static std::shared_ptr<FuzzSubMessage> initWithCoder(KeyedUnarchiver&) {
    return std::make_shared<FuzzSubMessage>();
  }
};

// Built on the first call and reused for every later input, so the returned reference stays valid
// between runs.
const CodingRegistry& registry() {
  static const CodingRegistry r = [] {
    CodingRegistry c;
    c.add(CodingClass::of<FuzzMessage>("FuzzMessage"));
    c.add(CodingClass::of<FuzzSubMessage>("FuzzSubMessage", {"FuzzMessage", "NSObject"}));
    return c;
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The list names FuzzMessage alone; FuzzSubMessage is registered with it as a base name but is
  // not listed itself.
  portico::platform::UnarchiveOptions options{{"FuzzMessage"}, true};
  // A message's object field may hold another message, so input can nest.
  options.maxDepth = 64;
  auto decoded =
      KeyedUnarchiver::unarchiveObjectWithData(std::span(data, size), registry(), options);
  // Rejected input is an ordinary outcome, not a finding.
  if (!decoded.ok()) return 0;
  auto again = KeyedArchiver::archivedDataWithRootObject(*decoded, registry());
  PORTICO_CHECK(again.ok());
  return 0;
}
