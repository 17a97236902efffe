// Feeds arbitrary bodies to the start-up advertisement's reply reader, in both forms: what it
// keeps must be a reply with "TSR_CODE" "0" and items that each name one plain file, never more
// than one item in the launch form.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "services/startad/StartAdReply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  portico::base::Bytes body(data, data + size);
  for (bool itemsForm : {false, true}) {
    portico::services::startad::StartAdReply read =
        portico::services::startad::readStartAdReply(body, itemsForm);
    if (!read.reply && !read.items.empty()) std::abort();
    if (read.reply && read.reply->get("TSR_CODE") != portico::base::Value("0")) std::abort();
    if (!itemsForm && read.items.size() > 1) std::abort();
    for (const auto& item : read.items) {
      if (!portico::services::startad::namesPlainFiles(*item)) {
        std::fprintf(stderr, "startad_reply_fuzz: an item naming no plain file was kept\n");
        std::abort();
      }
    }
  }
  return 0;
}
