// Feeds arbitrary bodies to the device-maker look-up's reply reader: it must name a maker (a text
// the reply held) or the unknown one, never crash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "plugins/utility/WifiManagerNetTool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string company = portico::plugins::WifiManagerNetTool::companyFromReply(
      portico::base::Bytes(data, data + size));
  if (company.size() > size && company != "未知设备") {
    std::fprintf(stderr, "maker_lookup_reply_fuzz: a maker longer than the reply\n");
    std::abort();
  }
  return 0;
}
