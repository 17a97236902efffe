/*
 * Keeps the thumbnail encoding out of the header, which can then merely forward-declare the image
 * class.
 */
#include "sdk/parley/PYMessages.h"

#include "platform/media/Image.h"

namespace portico::sdk::parley::message {

void PYMediaMessage::setThumbImage(const platform::Image* image) {
  if (!image) return;
  auto jpeg = image->JPEGRepresentation(0.6);
  if (jpeg.ok()) thumbData = *jpeg;
}

}  // namespace portico::sdk::parley::message
