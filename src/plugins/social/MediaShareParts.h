#pragma once

#include <optional>
#include <string>

#include "base/Value.h"
#include "plugins/social/SocialValues.h"

namespace portico::plugins::social {

// The parts of a media share that the Parley and Hallo sharing plug-ins build alike from the
// page's options; their SDKs' content types have the same shape, so one template serves both.
// `Types` names the SDK's Req, MediaMessage, ImageObject, MusicObject, WebpageObject and
// VideoObject. Main thread only.
template <typename Types>
struct MediaShareParts {
  using Req = typename Types::Req;
  using MediaMessage = typename Types::MediaMessage;

  // A music object with each present URL, and the present title and description on `message`.
  // True when any of the six keys is present (an empty text counts).
  static bool music(const base::Dictionary& options, MediaMessage& message) {
    typename Types::MusicObject object;
    object.musicUrl = optionalText(options, "musicUrl");
    object.musicDataUrl = optionalText(options, "musicDataUrl");
    object.musicLowBandDataUrl = optionalText(options, "musicLowBandDataUrl");
    object.musicLowBandUrl = optionalText(options, "musicLowBandUrl");
    titleAndDescription(options, message);
    message.mediaObject = object;
    return object.musicUrl || object.musicDataUrl || object.musicLowBandDataUrl ||
           object.musicLowBandUrl || message.title || message.description;
  }

  // A web-page object for "webpageUrl", with the present title and description.
  static void webpage(const base::Dictionary& options, MediaMessage& message) {
    typename Types::WebpageObject object;
    object.webpageUrl = optionalText(options, "webpageUrl");
    message.mediaObject = object;
    titleAndDescription(options, message);
  }

  // A video object with each present URL, with the present title and description.
  static void video(const base::Dictionary& options, MediaMessage& message) {
    typename Types::VideoObject object;
    object.videoUrl = optionalText(options, "videoUrl");
    object.videoLowBandUrl = optionalText(options, "videoLowBandUrl");
    message.mediaObject = object;
    titleAndDescription(options, message);
  }

  // An image object: "url" as its address, the readable file "filePath" as its data.
  static void image(const container::PluginContext& context, const base::Dictionary& options,
                    MediaMessage& message) {
    typename Types::ImageObject object;
    object.imageUrl = optionalText(options, "url");
    if (std::optional<std::string_view> path = stringOption(options, "filePath")) {
      object.imageData = fileContents(context, *path);
    }
    message.mediaObject = object;
  }

  // The thumbnail of the image file "thum" when the option is not empty.
  static void thumbnail(const container::PluginContext& context, const base::Dictionary& options,
                        MediaMessage& message) {
    if (nonEmpty(options, "thum"))
      message.thumbData = thumbnailData(context, *stringOption(options, "thum"));
  }

  static void titleAndDescription(const base::Dictionary& options, MediaMessage& message) {
    if (auto title = optionalText(options, "title")) message.title = title;
    if (auto description = optionalText(options, "description")) message.description = description;
  }

  // A media request to the scene of the options.
  static Req request(const base::Dictionary& options, MediaMessage message) {
    Req request;
    request.scene = sceneOf(options);
    request.bText = false;
    request.message = std::move(message);
    return request;
  }
};

}  // namespace portico::plugins::social
