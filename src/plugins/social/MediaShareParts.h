#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/Value.h"
#include "container/PTPlugin.h"
#include "platform/runloop/WeakFactory.h"
#include "plugins/social/ShareMedia.h"
#include "plugins/social/SocialValues.h"

namespace portico::plugins::social {

// The parts of a media share that the Parley and Hallo sharing plug-ins build alike from the
// page's options; their SDKs' content types have the same shape, so one template serves both.
// `Types` names the SDK's Req, MediaMessage, ImageObject, MusicObject, WebpageObject and
// VideoObject. Files are not read here: the parts name them in a ShareMediaInputs, and fill()
// puts what a ShareMediaLoader read into the message. Main thread only.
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

  // An image object with "url" as its address; its data is the file "filePath", which `inputs`
  // is told to read (see fill()).
  static void image(const base::Dictionary& options, MediaMessage& message,
                    ShareMediaInputs& inputs) {
    typename Types::ImageObject object;
    object.imageUrl = optionalText(options, "url");
    inputs.imagePath = optionalText(options, "filePath");
    message.mediaObject = object;
  }

  // The thumbnail is the picture of the file "thum" when the option is not empty: `inputs` is
  // told to read it.
  static void thumbnail(const base::Dictionary& options, ShareMediaInputs& inputs) {
    if (nonEmpty(options, "thum")) inputs.thumbPath = optionalText(options, "thum");
  }

  // Puts what was read into the message: the image data into its image object (when it has
  // one), and the thumbnail when one was asked for.
  static void fill(MediaMessage& message, ShareMedia media, const ShareMediaInputs& inputs) {
    if (auto* object = std::get_if<typename Types::ImageObject>(&message.mediaObject)) {
      if (inputs.imagePath) object->imageData = std::move(media.imageData);
    }
    if (inputs.thumbPath || inputs.thumbURL) message.thumbData = std::move(media.thumbData);
  }

  // Has `loader` read what `inputs` names, then fills the request's message with it and hands
  // the request to `send` of `plugin`, on the main loop and only while `alive` lives. The share
  // belongs to the caller of the running action (PTPlugin::caller), as whom `send` runs: when its
  // document ends first, nothing is sent (nobody would hear how it went).
  template <typename Plugin>
  static void sendWithMedia(Plugin& plugin, ShareMediaLoader& loader,
                            const platform::WeakFactory<Plugin>& alive, Req request,
                            ShareMediaInputs inputs, const std::string& callbackId,
                            void (Plugin::*send)(const Req&, const std::string&)) {
    ShareMediaInputs asked = inputs;
    const uint64_t load =
        loader.load(std::move(inputs),
                    alive.bind([request = std::move(request), asked, callbackId, send,
                                caller = plugin.caller()](Plugin& self, ShareMedia media) mutable {
                      fill(*request.message, std::move(media), asked);
                      container::PTPlugin::CallerScope scope(self, caller);
                      (self.*send)(request, callbackId);
                    }));
    if (load == 0) return;  // sent already
    // The loader keeps the tie, so the cleanup never outlives it.
    loader.keepTie(load, plugin.tieToCaller([&loader, load] { loader.cancel(load); }));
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
