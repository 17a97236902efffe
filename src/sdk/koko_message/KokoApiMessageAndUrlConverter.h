#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Value.h"
#include "sdk/koko_message/api/KokoApiObjects.h"

namespace portico::sdk::koko_message {

class KokoApiContext;

// Query pairs in the order they were first set; setting a key again replaces its value.
class KokoQueryItems {
 public:
  void set(std::string_view key, std::string value);
  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }
  const std::string* find(std::string_view key) const;
  bool empty() const { return pairs_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Assembles a Koko URL: "<scheme>://<host><path>?k=v&k=v". Values go in as the builders made
// them: Base64 values as they are ("+", "/" and "=" included, as Koko expects), every other value
// already percent-escaped one by one, so a value can never spill into another key. Nothing is
// escaped again. None without a scheme.
struct KokoApiURLEncoder {
  static std::optional<std::string> urlWithScheme(const std::optional<std::string>& scheme,
                                                  const std::optional<std::string>& host,
                                                  const std::optional<std::string>& path,
                                                  const KokoQueryItems& queryItem);
};

// An incoming URL split into scheme, host (none without an authority), path (decoded, as the
// platform reports it) and query pairs split at "&" and the first "=" (a piece without "=" is
// skipped; a later duplicate replaces an earlier one; values are not percent-decoded).
struct KokoApiURLDecoder {
  std::string scheme;
  std::optional<std::string> host;
  std::string path;
  std::map<std::string, std::string, std::less<>> queryItem;

  // None when the text is not a URL.
  static std::optional<KokoApiURLDecoder> decoderWithUrl(std::string_view url);
  const std::string* value(std::string_view key) const;
};

// Attaches a content object to the current thread while a URL is built, so that the share URL
// carries its "cflag"; detached when the guard goes. Thread-local: another thread never sees it.
class KokoApiAttachedObject {
 public:
  explicit KokoApiAttachedObject(std::shared_ptr<KokoApiObject> object);
  ~KokoApiAttachedObject();
  KokoApiAttachedObject(const KokoApiAttachedObject&) = delete;
  KokoApiAttachedObject& operator=(const KokoApiAttachedObject&) = delete;
  // The object attached to this thread, or null.
  static const std::shared_ptr<KokoApiObject>& current();

 private:
  std::shared_ptr<KokoApiObject> previous_;
};

// A message to the URL Koko is opened with (and its large data onto the pasteboard), and a URL
// from Koko back to a message. Refusals are none, with the reason in the SDK log. A light handle
// over the context; main thread only.
class KokoApiMessageAndUrlConverter {
 public:
  // Byte and length limits (lengths in UTF-16 units).
  static constexpr size_t kTitleLimit = 128;
  static constexpr size_t kDescriptionLimit = 512;
  static constexpr size_t kTextLimit = 1536;
  static constexpr size_t kDataLimit = 5242880;
  static constexpr size_t kPreviewLimit = 1048576;
  static constexpr size_t kURLLimit = 1024;

  explicit KokoApiMessageAndUrlConverter(KokoApiContext& context) : context_(context) {}

  std::optional<std::string> urlWithMessage(const std::shared_ptr<KokoApiMessage>& message);
  // The message of a URL from Koko (its requests "/view", "/pick", its "response_from_koko"
  // answers, and the web-share result URLs), or null.
  std::shared_ptr<KokoApiMessage> messageWithUrl(std::string_view url);
  // The message kept on the message pasteboard when the URL says "NeedToGetData=true".
  std::shared_ptr<KokoApiMessage> messageWithUrlUsedClipboard(std::string_view url);
  std::shared_ptr<KokoApiMessage> messageWithRequestFromKoko(const KokoApiURLDecoder& decoder);
  static std::shared_ptr<KokoApiMessage> messageWithResponseFromKoko(
      const KokoApiURLDecoder& decoder);
  // The content of a "/view" URL, its bytes from the large-data pasteboard.
  std::shared_ptr<KokoApiObject> getObjectByUrl(const KokoApiURLDecoder& decoder);
  // The same with the large-data dictionary given (null when there is none).
  static std::shared_ptr<KokoApiObject> objectWithDecoder(const KokoApiURLDecoder& decoder,
                                                          const base::DictionaryRef& large);

  // The builders (object checks, query, large data) and their target finishers.
  std::optional<std::string> urlWithTextObject(const KokoApiTextObject& object, uint64_t type);
  std::optional<std::string> urlWithExtendObject(const KokoApiExtendObject& object, uint64_t type);
  std::optional<std::string> urlWithImageObject(const KokoApiImageObject& object, uint64_t type);
  std::optional<std::string> urlWithGroupTribeImageObject(
      const KokoApiGroupTribeImageObject& object, uint64_t type);
  std::optional<std::string> urlWithFileObject(const KokoApiFileObject& object, uint64_t type);
  std::optional<std::string> urlWithURLObject(const KokoApiURLObject& object, uint64_t type);
  std::optional<std::string> urlWithCommonContentObject(const KokoApiCommonContentObject& object,
                                                        uint64_t type);
  std::optional<std::string> urlWithPayObject(const KokoApiPayObject& object, uint64_t type);
  std::optional<std::string> urlWithWPAObject(const KokoApiWPAObject& object, uint64_t type);
  std::optional<std::string> urlWithApiGameConsortiumBindingGroupObject(
      const KokoApiGameConsortiumBindingGroupObject& object, uint64_t type);
  std::optional<std::string> urlWithAddFriendObject(const KokoApiAddFriendObject& object,
                                                    uint64_t type);

  std::optional<std::string> urlWithQueryItem(KokoQueryItems& queryItem, uint64_t type);
  std::optional<std::string> urlWithQueryItemForPay(KokoQueryItems& queryItem, uint64_t type);
  std::optional<std::string> urlWithQueryItemForWPA(KokoQueryItems& queryItem, uint64_t type);
  std::optional<std::string> urlWithQueryItemForAddFriend(KokoQueryItems& queryItem, uint64_t type);
  std::optional<std::string> urlWithQueryItemForGameBindingGroup(KokoQueryItems& queryItem,
                                                                 uint64_t type);

  // Query helpers: Base64 of the UTF-8 text (nothing for none), raw text escaped one by one.
  static void setString(const Text& text, std::string_view key, KokoQueryItems& queryItem);
  static void setRawString(const Text& text, std::string_view key, KokoQueryItems& queryItem);
  static void setURL(const URLValue& url, std::string_view key, KokoQueryItems& queryItem);
  void setTitle(const KokoApiObject& object, bool withAppName, KokoQueryItems& queryItem);
  // The large-data dictionary ("previewimagedata", "file_data", "image_data_list") onto the
  // pasteboard.
  void setPasteBoardPrevImageData(const Data& preview, const Data& fileData,
                                  const DataArray& dataArray);
  static std::optional<std::string> smartURLString(const URLValue& url);

 private:
  // "src_type", "version", "callback_type", "callback_name" (when a scheme is registered).
  void setCommon(KokoQueryItems& queryItem);
  bool checkPreview(const Data& preview);
  // The data of an extend kind: present when `required`, at most 5 MiB ("param error: <what> is
  // nil / is too big").
  bool checkData(const Data& data, bool required, const char* what);
  // The share URL of an extend kind, its bytes on the large-data pasteboard.
  std::optional<std::string> pasteboardShare(const KokoApiExtendObject& object,
                                             const char* fileType, uint64_t type,
                                             const std::function<void(KokoQueryItems&)>& more = {});
  KokoApiContext& context_;
};

}  // namespace portico::sdk::koko_message
