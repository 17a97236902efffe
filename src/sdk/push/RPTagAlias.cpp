/*
 * Checks tags and aliases, builds the request that carries them, and matches each server answer to
 * the call that waits for it. A call is entered in the pending map under its request id before it
 * is validated, so a validation failure, an oversized packet, a server answer and the time-out all
 * end in doTagAliasCallbackForSeq. That method removes the entry first and then posts the callback
 * to the main loop. A call without a callback gets no entry, and finishing it does nothing.
 */
#include "sdk/push/RPTagAlias.h"

#include "base/Text.h"
#include "sdk/push/RPUtilities.h"

namespace portico::sdk::push {
namespace {

// Counted in UTF-8 bytes, not characters: 13 characters of three bytes each make 39 and pass, a
// 14th makes 42 and fails.
constexpr size_t kMaxTagAliasBytes = 40;
constexpr size_t kMaxTags = 100;
// Applied by filterValidTags only. Tags that pass validateTags may hold more text, and then
// kMaxPacket is what stops the request.
constexpr size_t kMaxTagText = 894;
constexpr size_t kMaxPacket = 1024;
constexpr auto kTimeout = std::chrono::seconds(20);

// The next code point of UTF-8 `text` at `at` (advanced), or -1 for a malformed sequence.
int32_t nextCodePoint(std::string_view text, size_t& at) {
  // Needs `at` below the text's size; the caller's loop condition ensures it.
  unsigned char c = static_cast<unsigned char>(text[at++]);
  if (c < 0x80) return c;
  int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
  if (extra < 0 || at + static_cast<size_t>(extra) > text.size()) return -1;
  // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for one, two or three further
  // bytes. E4 B8 AD gives 4, then 0x138, then 0x4E2D.
  int32_t value = c & (0x3F >> extra);
  for (int i = 0; i < extra; ++i) {
    unsigned char next = static_cast<unsigned char>(text[at++]);
    if ((next & 0xC0) != 0x80) return -1;
    value = value << 6 | (next & 0x3F);
  }
  return value;
}

}  // namespace

bool RPTagAliasValidation::isValidTagAlias(std::string_view text) {
  size_t at = 0;
  while (at < text.size()) {
    int32_t c = nextCodePoint(text, at);
    // The -1 of a malformed sequence lies in none of these ranges, so broken UTF-8 is refused here
    // too.
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
              c == '_' || (c >= 0x4E00 && c <= 0x9FFF);
    if (!ok) return false;
  }
  return true;
}

// The first failure decides the code: the count before any tag, then for each tag its length
// before its characters. An empty list passes.
int RPTagAliasValidation::validateTags(const TagSet& tags) {
  if (tags.size() > kMaxTags) return kTagAliasTooManyTags;
  for (const std::string& tag : tags) {
    if (tag.size() > kMaxTagAliasBytes) return kTagAliasTagTooLong;
    if (!isValidTagAlias(tag)) return kTagAliasInvalidTags;
  }
  return 0;
}

int RPTagAliasValidation::validateAlias(const std::string& alias) {
  if (alias.size() > kMaxTagAliasBytes) return kTagAliasAliasTooLong;
  if (!isValidTagAlias(alias)) return kTagAliasInvalidAlias;
  return 0;
}

int RPTagAliasValidation::validateTagsAlias(const std::optional<TagSet>& tags,
                                            const std::optional<std::string>& alias) {
  if (!tags && !alias) return kTagAliasNothingGiven;
  if (tags) {
    int code = validateTags(*tags);
    if (code != 0 || !alias) return code;
  }
  // `alias` is set here: without tags the first check ensures it, and with tags the line above has
  // returned if it was missing.
  return validateAlias(*alias);
}

TagSet RPTagAliasValidation::filterValidTags(const TagSet& tags) {
  TagSet kept;
  size_t total = 0;
  for (const std::string& tag : tags) {
    if (kept.size() >= kMaxTags) break;
    if (tag.size() > kMaxTagAliasBytes || !isValidTagAlias(tag)) continue;
    total += base::text::utf16Length(tag) + 2;
    // Ends the loop rather than skipping the tag, so a shorter one further on is not tried. With
    // 40-letter tags each counts 42: 21 make 882 and are kept, the 22nd would make 924.
    if (total > kMaxTagText) break;
    kept.push_back(tag);
  }
  return kept;
}

RPSetTagAlias::RPSetTagAlias(uint16_t rid, std::optional<TagSet> tags,
                             std::optional<std::string> alias)
    : RPRequest(rid, kRPCommandTagAlias, 4,
                kRPLoginRequired | kRPExclusive | kRPCanBeQueuedIfNotLogin |
                    kRPAckOrRespRequiredForVersion1),
      tags_(std::move(tags)),
      alias_(std::move(alias)) {}

// Absent tags leave the key out, while a present but empty list sends "tags" as an empty string.
// The comma is not an allowed tag character, so joined tags that passed validation stay separable.
std::string RPSetTagAlias::requestJsonData() const {
  base::DictionaryRef body = base::Dictionary::make({{"platform", base::Value("i")}});
  if (tags_) {
    std::string joined;
    for (size_t i = 0; i < tags_->size(); ++i) {
      if (i > 0) joined += ',';
      joined += (*tags_)[i];
    }
    body->set("tags", base::Value(joined));
  }
  if (alias_) body->set("alias", base::Value(*alias_));
  return RPJSONDataFromObject(base::Value(body)).value_or(std::string());
}

bool RPSetTagAlias::packData(base::Bytes& packet, const RPPacketContext& context) {
  if (!RPRequest::packData(packet, context)) return false;
  RPAppendInt32(packet, context.uid);
  RPAppendString(packet, context.applicationKey);
  std::string json = requestJsonData();
  RPAppendString(packet, json);
  return packet.size() < kMaxPacket;
}

bool RPSetTagAlias::isEqualToRequest(const RPRequest& waiting) const {
  const auto* other = dynamic_cast<const RPSetTagAlias*>(&waiting);
  if (other == nullptr) return false;
  bool myTags = tags_.has_value();
  bool otherTags = other->tags_.has_value();
  if (myTags == otherTags) return true;
  return alias_.has_value() != other->alias_.has_value();
}

RPTagAlias::RPTagAlias(platform::RunLoop& worker, platform::RunLoop& main,
                       std::function<uint16_t()> makeRequestId,
                       std::function<void(std::unique_ptr<RPRequest>)> send,
                       std::function<RPPacketContext()> packetContext)
    : worker_(worker),
      main_(main),
      makeRequestId_(std::move(makeRequestId)),
      send_(std::move(send)),
      packetContext_(std::move(packetContext)) {}

// Timer calls that still come find the weak pointer expired and do nothing. Callbacks already
// posted to the main loop own their data and still run.
RPTagAlias::~RPTagAlias() { alive_.invalidate(); }

void RPTagAlias::setTagAlias(RPSetTagAliasArg arg) {
  auto request = std::make_unique<RPSetTagAlias>(makeRequestId_(), arg.tags, arg.alias);
  uint16_t sequence = request->rid();
  arg.sequence = sequence;
  // Copied because `arg` is moved into the pending map below, before validation reads them.
  std::optional<TagSet> tags = arg.tags;
  std::optional<std::string> alias = arg.alias;
  bool hasCallback = static_cast<bool>(arg.callback);
  if (hasCallback) {
    std::weak_ptr<RPTagAlias> alive = alive_.weak();
    // The 20 s run from this call, so time the request spends queued before login counts towards
    // them.
    arg.timeoutTimer = worker_.postDelayed(kTimeout, [this, alive, sequence] {
      if (alive.lock()) doTagAliasCallbackForSeq(sequence, kTagAliasTimedOut);
    });
    pending_[sequence] = std::move(arg);
  }
  int code = RPTagAliasValidation::validateTagsAlias(tags, alias);
  if (code != 0) {
    doTagAliasCallbackForSeq(sequence, code);
    return;
  }
  // A request that cannot fit its packet is answered at once and never sent: the server would
  // not get it, and waiting for its answer would only end in the time-out.
  RPPacketContext context = packetContext_ ? packetContext_() : RPPacketContext{};
  if (!request->packetData(context)) {
    RPLog(kRPLogError, "setTagsAlias request is too long and is not sent");
    doTagAliasCallbackForSeq(sequence, kTagAliasRequestTooLong);
    return;
  }
  send_(std::move(request));
}

void RPTagAlias::doSetTagsAliasCallbackWithRetJson(std::string_view json) {
  std::optional<base::Value> value = RPJSONObjectFromData(json);
  base::DictionaryRef result = value ? value->asDictionary() : nullptr;
  if (!result) return;
  const base::Value* sequence = result->find("sequence");
  const base::Value* code = result->find("code");
  if (sequence == nullptr || !sequence->isNumber()) return;
  // An answer without "code" counts as 0, success; one without a numeric "sequence" matches no
  // call and was dropped above.
  doTagAliasCallbackForSeq(static_cast<uint16_t>(sequence->intValue()),
                           code != nullptr ? static_cast<int>(code->intValue()) : 0);
}

void RPTagAlias::doTagAliasCallbackForSeq(uint16_t sequence, int code) {
  auto it = pending_.find(sequence);
  if (it == pending_.end()) return;
  RPSetTagAliasArg arg = std::move(it->second);
  // Erasing before the callback is posted keeps it to one call: if the time-out has finished a
  // sequence, a server answer arriving later finds no entry and returns above.
  pending_.erase(it);
  if (arg.timeoutTimer) {
    arg.timeoutTimer->cancel();
    // This may run inside the timer's own call: release the handle after it.
    worker_.deleteSoon(std::move(arg.timeoutTimer));
  }
  // The callback is not empty, since only calls that have one are entered in the map. It is posted
  // even for a validation failure, so it never runs inside setTagAlias, and it gets back the tags
  // and alias the caller passed.
  main_.post([callback = std::move(arg.callback), tags = std::move(arg.tags),
              alias = std::move(arg.alias), code] { callback(code, tags, alias); });
}

}  // namespace portico::sdk::push
