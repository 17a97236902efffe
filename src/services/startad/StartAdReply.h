#pragma once

#include <string>
#include <vector>

#include "base/Value.h"

namespace portico::services::startad {

// What the advertisement manager reads of the advertisement server's reply.
struct StartAdReply {
  // The reply when it is a JSON object whose "TSR_CODE" is the text "0"; null otherwise (an empty
  // object included).
  base::DictionaryRef reply;
  // The advertisement items to act on, in order: the reply itself (launch form) or the objects of
  // its "items" list (items form), each naming its image with an "id" and an "imageName" that are
  // one plain path component each.
  std::vector<base::DictionaryRef> items;
  // One line per thing dropped (the reply or an item), fit for the log.
  std::vector<std::string> problems;
};

// Reads `body` (the container's JSON codec; only an object is a reply) in the launch form or, with
// `itemsForm`, the items form. Reentrant, no state.
StartAdReply readStartAdReply(const base::Bytes& body, bool itemsForm);

// True when the item's "id" and "imageName" are texts naming one folder entry each.
bool namesPlainFiles(const base::Dictionary& item);

}  // namespace portico::services::startad
