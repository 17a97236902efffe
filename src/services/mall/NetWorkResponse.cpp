/*
 * Hands a filled reply record to its observers under its operation's name.
 */
#include "services/mall/NetWorkResponse.h"

#include "platform/notification/NotificationCenter.h"

namespace portico::services::mall {

void NetWorkResponse::requestFinish(platform::NotificationCenter& center) {
  center.post(method_, this);
}

}  // namespace portico::services::mall
