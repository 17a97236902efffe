#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/Value.h"
#include "container/PageDocuments.h"
#include "platform/runloop/OperationQueue.h"
#include "platform/runloop/WeakFactory.h"

namespace portico::container {
struct PluginContext;
}
namespace portico::platform {
class Timer;
namespace net {
class URLConnection;
}
}  // namespace portico::platform

namespace portico::plugins::social {

// What a share needs read from a file or fetched before it can go.
struct ShareMediaInputs {
  std::optional<std::string> imagePath;  // its bytes become the image data
  std::optional<std::string> thumbPath;  // its picture, as JPEG, becomes the thumbnail
  std::optional<std::string> thumbURL;   // the bytes it answers become the thumbnail
  bool empty() const { return !imagePath && !thumbPath && !thumbURL; }
};

// What was read: nothing for a file that is refused, missing, too large or (for the thumbnail)
// no picture, and for an address that failed, answered no 2xx, sent too much or took too long.
struct ShareMedia {
  std::optional<base::Bytes> imageData;
  std::optional<base::Bytes> thumbData;
};

// Reads and fetches what shares need without holding the main loop: files are opened confined
// to the application's home and the bundle's "www" folder (without following links, regular
// files only, never waiting on a FIFO) and read on a worker, at most kFileLimit bytes each; a
// thumbnail address is loaded through the URL loading system (so the allow-list applies to it
// and to every redirect) with at most kFetchLimit bytes and kFetchSeconds in all. A load can be
// cancelled (its share's document has ended): its fetch stops and nothing is reported for it.
// Owned by its plug-in: nothing is reported after it is gone. Main thread only.
class ShareMediaLoader {
 public:
  // The largest file a share carries (the messaging SDKs' own limit for a file).
  static constexpr uint64_t kFileLimit = uint64_t{10} << 20;
  static constexpr uint64_t kFetchLimit = uint64_t{10} << 20;
  static constexpr double kFetchSeconds = 20;

  explicit ShareMediaLoader(const container::PluginContext& context);
  ~ShareMediaLoader();
  ShareMediaLoader(const ShareMediaLoader&) = delete;
  ShareMediaLoader& operator=(const ShareMediaLoader&) = delete;

  // Gets `inputs` and hands the result to `done` on the main loop: at once, inside this call,
  // when there is nothing to get (the result is 0 then); later otherwise, and the result numbers
  // the load for cancel() and keepTie().
  uint64_t load(ShareMediaInputs inputs, std::function<void(ShareMedia media)> done);
  // Ends the load `id`: a fetch of it stops, and its `done` is never called (a file read already
  // under way finishes unheard). Nothing for a load that has ended.
  void cancel(uint64_t id);
  // Keeps `tie` (what ends the load with its share's document) until the load ends; dropped at
  // once for a load that has ended.
  void keepTie(uint64_t id, container::DocumentTie tie);

 private:
  struct Fetch;
  // A load not finished yet: what to call with its result, and its tie.
  struct Pending {
    std::function<void(ShareMedia media)> done;
    container::DocumentTie tie;
  };
  void fetchEnded(uint64_t id, std::optional<base::Bytes> bytes);
  void readFiles(uint64_t id, ShareMediaInputs inputs, ShareMedia media);
  // Hands `media` to the load `id`, unless it was cancelled.
  void finish(uint64_t id, ShareMedia media);

  const container::PluginContext& context_;
  std::string homeRoot_, wwwRoot_;
  std::unique_ptr<platform::OperationQueue> readers_;  // made by the first file to read
  std::map<uint64_t, Pending> pending_;
  std::map<uint64_t, std::unique_ptr<Fetch>> fetches_;  // the loads fetching a thumbnail
  uint64_t lastLoad_ = 0;
  platform::WeakFactory<ShareMediaLoader> alive_{this};  // last: goes first
};

}  // namespace portico::plugins::social
