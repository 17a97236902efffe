#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/runloop/RunLoop.h"
#include "platform/runloop/WeakFactory.h"
#include "sdk/push/RPPacket.h"
#include "sdk/push/api/PushFacade.h"

namespace portico::sdk::push {

// Checks of tags and alias. Allowed characters: 0-9, A-Z, a-z, "_" and U+4E00 to U+9FFF; at most
// 40 UTF-8 bytes each; at most 100 tags. Pure functions.
class RPTagAliasValidation {
 public:
  // 6001 when neither is given; else the tags' code, then the alias's; 0 when valid.
  static int validateTagsAlias(const std::optional<TagSet>& tags,
                               const std::optional<std::string>& alias);
  static int validateTags(const TagSet& tags);
  static int validateAlias(const std::string& alias);
  // True when every UTF-16 unit of `text` is an allowed character (the empty text is).
  static bool isValidTagAlias(std::string_view text);
  // The tags that pass, in order, stopping at 100 kept or when the request's tag text (each tag's
  // UTF-16 length plus 2) would pass 894.
  static TagSet filterValidTags(const TagSet& tags);
};

// One pending call.
struct RPSetTagAliasArg {
  uint16_t sequence = 0;
  std::optional<TagSet> tags;
  std::optional<std::string> alias;
  // Empty: the caller gave no usable callback.
  std::function<void(int code, const std::optional<TagSet>&, const std::optional<std::string>&)>
      callback;
  std::unique_ptr<platform::Timer> timeoutTimer;
};

// The tag/alias request (command 10, version 4): uid, the application key and the JSON
// {"platform": "i", "tags": "a,b", "alias": "x"}.
class RPSetTagAlias final : public RPRequest {
 public:
  RPSetTagAlias(uint16_t rid, std::optional<TagSet> tags, std::optional<std::string> alias);
  // False (no packet) when the packet would be 1024 bytes or more.
  bool packData(base::Bytes& packet, const RPPacketContext& context) override;
  // Replaces a waiting tag/alias request when both or neither carry tags, or, when exactly one
  // carries tags, exactly one carries an alias.
  bool isEqualToRequest(const RPRequest& waiting) const override;
  std::string requestJsonData() const;

  const std::optional<TagSet>& tags() const { return tags_; }
  const std::optional<std::string>& alias() const { return alias_; }

 private:
  std::optional<TagSet> tags_;
  std::optional<std::string> alias_;
};

// The client's tags/alias manager: starts calls, matches the server's answers (dispatches of
// message type 20) to them by sequence, and answers each call with a callback exactly once: a
// validation code at once, the server's code, or 6002 after 20 s. Worker thread only; callbacks
// are posted to the main loop.
class RPTagAlias {
 public:
  // `makeRequestId` gives the session's next request id, `send` hands a request to the session,
  // `packetContext` gives the state a packet is built with.
  RPTagAlias(platform::RunLoop& worker, platform::RunLoop& main,
             std::function<uint16_t()> makeRequestId,
             std::function<void(std::unique_ptr<RPRequest>)> send,
             std::function<RPPacketContext()> packetContext);
  ~RPTagAlias();

  void setTagAlias(RPSetTagAliasArg arg);
  // A server answer: JSON {"sequence": n, "code": c}; anything else is ignored.
  void doSetTagsAliasCallbackWithRetJson(std::string_view json);
  // Finishes the pending call `sequence` with `code`; nothing when none is pending.
  void doTagAliasCallbackForSeq(uint16_t sequence, int code);

  size_t pendingCount() const { return pending_.size(); }

 private:
  platform::RunLoop& worker_;
  platform::RunLoop& main_;
  std::function<uint16_t()> makeRequestId_;
  std::function<void(std::unique_ptr<RPRequest>)> send_;
  std::function<RPPacketContext()> packetContext_;
  std::map<uint16_t, RPSetTagAliasArg> pending_;
  platform::WeakFactory<RPTagAlias> alive_{this};  // ends the callbacks handed out
};

}  // namespace portico::sdk::push
