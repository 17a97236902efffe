#include "plugins/social/ShareMedia.h"

#include <utility>

#include "container/PluginContext.h"
#include "platform/media/Image.h"
#include "platform/net/URL.h"
#include "platform/net/URLLoader.h"
#include "platform/runloop/RunLoop.h"
#include "platform/storage/Bundle.h"
#include "platform/storage/Sandbox.h"
#include "plugins/common/ConfinedFile.h"
#include "plugins/common/SandboxPaths.h"

namespace portico::plugins::social {

namespace {

// The bytes of the file at `path` inside one of `roots`; nothing when refused or unreadable.
// Worker thread.
std::optional<base::Bytes> confinedContents(const std::string& path, const std::string& home,
                                            const std::string& www) {
  ConfinedFile file = openConfined(path, {home, www}, ConfinedAccess::kReadFile);
  if (!file.ok()) return std::nullopt;
  return readAllBounded(file.fd.get(), ShareMediaLoader::kFileLimit, nullptr);
}

// The picture of the file at `path` as JPEG of quality 1.0; nothing when it is no picture.
// Worker thread.
std::optional<base::Bytes> confinedThumbnail(const std::string& path, const std::string& home,
                                             const std::string& www) {
  std::optional<base::Bytes> bytes = confinedContents(path, home, www);
  if (!bytes) return std::nullopt;
  base::Result<platform::Image> image = platform::Image::decode(*bytes);
  if (!image.ok()) return std::nullopt;
  base::Result<base::Bytes> jpeg = image->JPEGRepresentation(1.0);
  if (!jpeg.ok()) return std::nullopt;
  return *jpeg;
}

}  // namespace

// One thumbnail address being loaded: the connection, its overall deadline, what came so far.
struct ShareMediaLoader::Fetch {
  ShareMediaInputs inputs;
  std::unique_ptr<platform::net::URLConnection> connection;
  std::unique_ptr<platform::Timer> deadline;
  base::Bytes received;
  bool accepted = false;  // the response was a 2xx
};

ShareMediaLoader::ShareMediaLoader(const container::PluginContext& context) : context_(context) {}

ShareMediaLoader::~ShareMediaLoader() {
  // The answers of work still running expire first (alive_ goes first); the fetches are
  // cancelled with their connections, and the queue waits for a read in progress.
  fetches_.clear();
}

uint64_t ShareMediaLoader::load(ShareMediaInputs inputs,
                                std::function<void(ShareMedia media)> done) {
  if (inputs.empty()) {
    done(ShareMedia{});
    return 0;
  }
  const uint64_t id = ++lastLoad_;
  pending_[id].done = std::move(done);
  std::optional<platform::net::URL> url =
      inputs.thumbURL ? platform::net::URL::parse(*inputs.thumbURL) : std::nullopt;
  if (!url) {
    inputs.thumbURL.reset();
    readFiles(id, std::move(inputs), ShareMedia{});
    return id;
  }
  auto fetch = std::make_unique<Fetch>();
  fetch->inputs = std::move(inputs);
  Fetch* raw = fetch.get();
  // The fetch belongs to this loader: destroying it cancels the connection and the deadline, so
  // no callback outlives `raw`.
  platform::net::URLConnectionDelegate delegate;
  delegate.didReceiveResponse = [raw](const platform::net::URLResponse& response) {
    raw->accepted = response.statusCode() >= 200 && response.statusCode() < 300;
    raw->received.clear();
  };
  delegate.didReceiveData = [this, raw, id](std::span<const uint8_t> data) {
    if (raw->received.size() + data.size() > kFetchLimit) {
      fetchEnded(id, std::nullopt);
      return;
    }
    raw->received.insert(raw->received.end(), data.begin(), data.end());
  };
  delegate.didFinishLoading = [this, raw, id] {
    fetchEnded(id,
               raw->accepted ? std::optional<base::Bytes>(std::move(raw->received)) : std::nullopt);
  };
  delegate.didFailWithError = [this, id](const base::Error&) { fetchEnded(id, std::nullopt); };
  fetch->deadline = context_.platform.mainRunLoop->postDelayed(
      platform::seconds(kFetchSeconds), [this, id] { fetchEnded(id, std::nullopt); });
  platform::net::URLRequest request(*url);
  fetch->connection = context_.platform.urlLoader->start(request, std::move(delegate));
  fetches_[id] = std::move(fetch);
  return id;
}

void ShareMediaLoader::cancel(uint64_t id) {
  // Taken out before they go: a tie's cleanup may be what runs this.
  auto pending = pending_.find(id);
  if (pending != pending_.end()) {
    Pending dropped = std::move(pending->second);
    pending_.erase(pending);
  }
  auto fetch = fetches_.find(id);
  if (fetch != fetches_.end()) {
    std::unique_ptr<Fetch> stopped = std::move(fetch->second);
    fetches_.erase(fetch);
  }
}

void ShareMediaLoader::keepTie(uint64_t id, container::DocumentTie tie) {
  auto pending = pending_.find(id);
  if (pending != pending_.end()) pending->second.tie = std::move(tie);
}

void ShareMediaLoader::finish(uint64_t id, ShareMedia media) {
  auto pending = pending_.find(id);
  if (pending == pending_.end()) return;  // cancelled
  Pending ended = std::move(pending->second);
  pending_.erase(pending);
  ended.tie.reset();
  ended.done(std::move(media));
}

void ShareMediaLoader::fetchEnded(uint64_t id, std::optional<base::Bytes> bytes) {
  auto found = fetches_.find(id);
  if (found == fetches_.end()) return;
  // Taken out first: the connection may be destroyed inside its own callback.
  std::unique_ptr<Fetch> fetch = std::move(found->second);
  fetches_.erase(found);
  fetch->connection.reset();
  fetch->deadline.reset();
  ShareMedia media;
  media.thumbData = std::move(bytes);
  ShareMediaInputs inputs = std::move(fetch->inputs);
  inputs.thumbURL.reset();
  readFiles(id, std::move(inputs), std::move(media));
}

void ShareMediaLoader::readFiles(uint64_t id, ShareMediaInputs inputs, ShareMedia media) {
  if (!inputs.imagePath && !inputs.thumbPath) {
    finish(id, std::move(media));
    return;
  }
  if (!readers_) {
    // One share's files at a time: a page sharing many holds one share's bytes, not all.
    readers_ = std::make_unique<platform::OperationQueue>("share files");
    readers_->setMaxConcurrentOperationCount(1);
    homeRoot_ = normalisedRoot(context_.sandbox().homeDirectory());
    wwwRoot_ = normalisedRoot(context_.bundle().bundlePath() / "www");
  }
  std::shared_ptr<platform::RunLoop> loop = context_.platform.mainRunLoop;
  auto answer = alive_.bind(
      [id](ShareMediaLoader& self, ShareMedia read) { self.finish(id, std::move(read)); });
  readers_->addOperationWithBlock([inputs = std::move(inputs), media = std::move(media), loop,
                                   answer, home = homeRoot_, www = wwwRoot_]() mutable {
    if (inputs.imagePath) media.imageData = confinedContents(*inputs.imagePath, home, www);
    if (inputs.thumbPath) media.thumbData = confinedThumbnail(*inputs.thumbPath, home, www);
    loop->post([answer, media = std::move(media)]() mutable { answer(std::move(media)); });
  });
}

}  // namespace portico::plugins::social
