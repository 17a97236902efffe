/*
 * Writes an answer record to a keyed archive and reads it back field by field. Both directions
 * must use the same six keys with matching types, because nothing but the key string ties a stored
 * entry to its field. userData takes no part, so a decoded record carries a default one.
 */
#include "sdk/koko_openapi/net/APIResponse.h"

#include "platform/storage/KeyedArchiver.h"
#include "platform/storage/KeyedUnarchiver.h"

namespace portico::sdk::koko_openapi {

void APIResponse::encodeWithCoder(platform::KeyedArchiver& archiver) const {
  archiver.encodeInt32("detailRetCode", detailRetCode);
  archiver.encodeInt32("retCode", retCode);
  archiver.encodeInt32("seq", seq);
  // An unset text is stored as a null value, not as an empty text, so the archive keeps the two
  // apart.
  archiver.encodeObject("errorMsg", errorMsg ? base::Value(*errorMsg) : base::Value());
  archiver.encodeObject("jsonResponse", base::Value(jsonResponse));
  archiver.encodeObject("message", message ? base::Value(*message) : base::Value());
}

std::shared_ptr<APIResponse> APIResponse::initWithCoder(platform::KeyedUnarchiver& unarchiver) {
  auto response = std::make_shared<APIResponse>();
  response->detailRetCode = unarchiver.decodeInt32ForKey("detailRetCode");
  response->retCode = unarchiver.decodeInt32ForKey("retCode");
  response->seq = unarchiver.decodeInt32ForKey("seq");
  response->errorMsg = unarchiver.decodeStringForKey("errorMsg");
  response->jsonResponse = unarchiver.decodeObjectForKey("jsonResponse").value().asDictionary();
  response->message = unarchiver.decodeStringForKey("message");
  return response;
}

}  // namespace portico::sdk::koko_openapi
